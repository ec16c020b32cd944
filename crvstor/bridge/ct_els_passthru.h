// CT and ELS pass-through and the unsolicited-CT receive channels: the records the management
// layer and the management bridge driver share with the bridge, and the bridge's routines.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/iocb.h"

struct FcNodeObject;

#define CRV_CHANNEL_SLOT_NONE 0xFFFFFFFFU
#define CRV_CT_TAG_NONE 0xFFFF
#define CRV_CT_RPI_NONE 0xFFFF

// Pass-through status reported to the requester.
#define CRV_PASSTHRU_SUCCESS 1U
#define CRV_PASSTHRU_FAILURE 0xFFFFFFFCU
#define CRV_PASSTHRU_REJECT_REASON_1 0xFFFFFFFBU
#define CRV_PASSTHRU_REJECT_REASON_2 0U

// A 12-byte buffer descriptor of a client list: bits 0-23 the length; a length of 0 ends the
// list. Addresses are physical: lists come only from the kernel partner.
typedef DhiBde CrvBufferDescriptor;

struct CrvCtResponseRecord;

typedef void CRV_CT_RECYCLE(CrvDeviceExtension* Adapter, PVOID ChannelRecord);
typedef void CRV_CT_RESPONSE_COMPLETION(CrvCtResponseRecord* Response);
typedef BOOLEAN CRV_CT_RESPONSE_DOWNCALL(CrvDeviceExtension* Adapter, CrvCtResponseRecord* Response,
                                         CRV_CT_RESPONSE_COMPLETION* Completion);

// What the bridge writes when a frame arrives on a channel.
#define CRV_CT_FRAME_CONSUMED 0
#define CRV_CT_FRAME_NOT_PROCESSED 2  // set by the upper handler

struct CrvCtFrameDescriptor {
    ULONG status;
    ULONG exchangeTag;
    ULONG payloadLength;
    UCHAR frameValid;
    CRV_CT_RECYCLE* recycle;
    CRV_CT_RESPONSE_DOWNCALL* respond;
};

// Runs under the adapter lock, in the receive completion.
typedef void CRV_CT_UPPER_HANDLER(CrvCtFrameDescriptor* Frame);

// The client's channel record (kernel partner only).
struct CrvCtChannelRecord {
    CrvBufferDescriptor* bufferList;
    CrvCtFrameDescriptor* frame;
    CRV_CT_UPPER_HANDLER* upperHandler;
    IocbContext* context;         // written by the bridge when it posts
    CrvDeviceExtension* adapter;  // written by the bridge when it posts
};

// The upper handler's answer on a received exchange.
#define CRV_CT_RESPONSE_SENT 0
#define CRV_CT_RESPONSE_FAILED 2

struct CrvCtResponseRecord {
    ULONG exchangeTag;
    CrvBufferDescriptor* responseList;
    ULONG responseLength;
    ULONG status;
    UCHAR done;
    IocbContext* context;
    CRV_CT_RESPONSE_COMPLETION* completion;
};

// The management bridge driver's CT command.
struct CrvCtDownCallRequest;
typedef void CRV_CT_COMMAND_COMPLETION(CrvCtDownCallRequest* Request);

struct CrvCtDownCallPayload {
    // The request and response lengths and the target's WWPN, as the management request's
    // payload carries them.
    ULONG requestLength;
    ULONG responseLength;
    UCHAR wwpn[8];  // wire order
};

struct CrvCtDownCallRequest {
    CrvBufferDescriptor* requestList;
    CrvBufferDescriptor* responseList;
    ULONG responsePayloadLength;  // out
    ULONG status;                 // out: pass-through status
    UCHAR issued;                 // out
    UCHAR timeout;                // seconds
    SRB_IO_CONTROL header;        // its return code is set on refusal
    CrvCtDownCallPayload payload;
    CRV_CT_COMMAND_COMPLETION* completion;
};

// The completion the management layer gives the SRB requests.
typedef void CRV_PASSTHRU_SRB_COMPLETION(CrvDeviceExtension* Adapter, PVOID Srb);

// Receive channels.
BOOLEAN CrvBridgeEnableCtReceive(CrvDeviceExtension* Adapter, CrvCtChannelRecord* Channel);
BOOLEAN CrvBridgeRegisterChannel(PVOID LockArgument, PVOID Context);
void CrvBridgeCtReceived(IocbContext* Context, PVOID Argument);
void CrvBridgeRecycleCtReceive(CrvDeviceExtension* Adapter, PVOID ChannelRecord);
BOOLEAN CrvBridgeCancelCtReceive(PVOID LockArgument, PVOID Srb);
BOOLEAN CrvBridgeRestartCTReceives(CrvDeviceExtension* Adapter, RingObject* Ring);
BOOLEAN CrvBridgeRepostReceive(CrvDeviceExtension* Adapter, IocbContext* Context);
BOOLEAN CrvBridgeIssueReceive(PVOID LockArgument, PVOID Context);
// The receive IOCB (QUEUE_RECEIVE over the context's BDE list of `Count` entries, its I/O tag and
// the receive time-out) of the unsolicited-CT channels and the diagnostic tests.
void CrvBridgeBuildQueueReceive(IocbContext* Context, ULONG Count);

// CT responses on a received exchange.
BOOLEAN CrvBridgeCtResponseDowncall(CrvDeviceExtension* Adapter, CrvCtResponseRecord* Response,
                                    CRV_CT_RESPONSE_COMPLETION* Completion);
BOOLEAN CrvBridgeSendCtResponse(CrvDeviceExtension* Adapter, CrvCtResponseRecord* Response,
                                IocbContext* Context, CRV_CT_RESPONSE_COMPLETION* Completion);
void CrvBridgeCtResponseSent(IocbContext* Context, PVOID Argument);

// CT and ELS requests.
BOOLEAN CrvBridgeCtCommandDowncall(CrvDeviceExtension* Adapter, CrvCtDownCallRequest* Request,
                                   CRV_CT_COMMAND_COMPLETION* Completion);
BOOLEAN CrvBridgeIssueCtCommand(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Did,
                                CRV_PASSTHRU_SRB_COMPLETION* Completion);
void CrvBridgeIssueCtHaveRpi(IocbContext* Context, FcNodeObject* Node);
void CrvBridgeIssueCtHaveRpiAndSgl(IocbContext* Context, FcNodeObject* Node);
BOOLEAN CrvBridgeIssueElsCommand(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Did,
                                 CRV_PASSTHRU_SRB_COMPLETION* Completion);
void CrvBridgeIssueElsHaveRpi(IocbContext* Context, FcNodeObject* Node);
BOOLEAN CrvBridgeSendRnid(CrvDeviceExtension* Adapter, PVOID Srb,
                          CRV_PASSTHRU_SRB_COMPLETION* Completion);
void CrvBridgeSendRnidHaveRpi(IocbContext* Context, FcNodeObject* Node);
void CrvBridgeSendRnidComplete(IocbContext* Context, PVOID Argument);
void CrvBridgeIssuePassthruComplete(IocbContext* Context, PVOID Argument);
