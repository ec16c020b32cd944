// FC-SP DH-CHAP authentication of the physical port with the fabric: the driver-wide key table,
// the AUTH_ELS frames, the handlers of received frames in both roles and the ELS pass-through
// entry every frame is sent with. Routines here touch only the adapter's FC-SP fields, its FC-SP
// message region and the key table; no key or secret is ever traced.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/core/mailbox.h"
#include "tvport/discovery/md5.h"

#define TV_FCSP_KEY_ENTRIES 32
#define TV_FCSP_KEY_DATABASE_BYTES 776  // 8-byte header and 32 entries of 24 bytes
#define TV_FCSP_MSG_BYTES 248           // ELS payload of an AUTH_ELS frame, sent or received
#define TV_FCSP_RCV_OFFSET 4            // payload offset in a receive buffer
#define TV_FCSP_RCV_BYTES (TV_FCSP_RCV_OFFSET + TV_FCSP_MSG_BYTES)

// AUTH_ELS header and message codes.
#define TV_ELS_AUTH 0x90
#define TV_AUTH_VERSION 1
#define TV_AUTH_HEADER_BYTES 12
#define TV_AUTH_REJECT 0x0A
#define TV_AUTH_NEGOTIATE 0x0B
#define TV_AUTH_DONE 0x0C
#define TV_DHCHAP_CHALLENGE 0x10
#define TV_DHCHAP_REPLY 0x11
#define TV_DHCHAP_SUCCESS 0x12
#define TV_AUTH_NAME_TAG 0x0001
#define TV_AUTH_PROTOCOL_DHCHAP 1
#define TV_AUTH_TAG_HASH_LIST 0x0001
#define TV_AUTH_TAG_GROUP_LIST 0x0002
#define TV_AUTH_HASH_MD5 5
#define TV_AUTH_GROUP_NULL 0
#define TV_AUTH_GROUP_1536 3
#define TV_AUTH_DH_1536_BYTES 192
#define TV_FCSP_FABRIC_HANDLE 0x07FE

// AUTH_Reject reasons and explanations.
#define TV_AUTH_RJT_FAILURE 1
#define TV_AUTH_RJT_LOGICAL 2
#define TV_AUTH_RJT_MECH_UNUSABLE 1
#define TV_AUTH_RJT_DH_GROUP 2
#define TV_AUTH_RJT_HASH 3
#define TV_AUTH_RJT_IN_PROGRESS 4
#define TV_AUTH_RJT_AUTHENTICATION 5
#define TV_AUTH_RJT_BAD_PROTOCOL_MSG 7

// Results of the senders and handlers.
#define TV_FCSP_SENT 0
#define TV_FCSP_ENDED 1  // the frame ends the transaction; a Negotiate not sent on a collision
#define TV_FCSP_SEND_FAILED 2
#define TV_FCSP_NOT_PREPARED 3

// A key table entry (24 bytes, as the registry value stores it).
struct TvFcspKeyEntry {
    UCHAR Name[8];
    UCHAR Key[TV_FCSP_KEY_BYTES];
};
static_assert(sizeof(TvFcspKeyEntry) == 24);

// ELS pass-through entry (64 bytes, type 0x53), as the firmware reads it.
#define TV_ET_ELS_PASSTHROUGH 0x53
#define TV_ELS_PT_AUTH_CONTROL 0x0800  // originate an ELS and take its answer
#define TV_ELS_PT_ACCEPT_CONTROL 0x2000
#pragma pack(push, 1)
struct TvElsPassThroughIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT Status;
    USHORT NPortHandle;
    USHORT TxDsdCount;
    UCHAR VpIndex;
    UCHAR SofType;
    ULONG RxExchangeAddress;
    USHORT RxDsdCount;
    UCHAR ElsOpcode;
    UCHAR Reserved1;
    UCHAR DestinationId[3];  // AL_PA first
    UCHAR Reserved2[3];
    USHORT ControlFlags;
    ULONG RxByteCount;
    ULONG TxByteCount;
    ULONG64 TxAddress;
    ULONG TxLength;
    ULONG64 RxAddress;
    ULONG RxLength;
};
#pragma pack(pop)
static_assert(sizeof(TvElsPassThroughIocb) == 64);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, Handle) == 4);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, NPortHandle) == 10);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, TxDsdCount) == 12);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, SofType) == 15);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, RxExchangeAddress) == 16);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, RxDsdCount) == 20);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, ElsOpcode) == 22);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, DestinationId) == 24);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, ControlFlags) == 30);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, RxByteCount) == 32);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, TxByteCount) == 36);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, TxAddress) == 40);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, TxLength) == 48);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, RxAddress) == 52);
static_assert(FIELD_OFFSET(TvElsPassThroughIocb, RxLength) == 60);

// Fields of a received PURE entry (type 0x51) this code reads.
#define TV_PURE_HANDLE 10
#define TV_PURE_EXCHANGE 16
#define TV_PURE_FRAME 20     // frame header and payload as byte-reversed 32-bit words
#define TV_PURE_S_ID 24      // the header's S_ID, AL_PA first (reversed word 1)
#define TV_PURE_ELS_CODE 47  // the ELS command, the payload's first byte (reversed word 6)

// PASSIVE (start-up). Fills the unpublished key table from "KeyDatabase" and publishes it.
VOID TvFcspGetKeyDatabase(TvDeviceExtension* Adapter);
// The published entry whose name equals all 8 bytes of Name; NULL for an all-zero name or none.
const TvFcspKeyEntry* TvFcspGetKeyEntry(const UCHAR Name[8]);
// A fresh 16-byte challenge: the digest of the running value, the time, the performance counter
// and a per-call count.
VOID TvFcspGenerateChallenge(TvDeviceExtension* Adapter, UCHAR Challenge[TV_FCSP_CHALLENGE_BYTES]);

// The senders. The frame is in the adapter's FC-SP message region; results TV_FCSP_*.
ULONG TvFcspSendAuthNegotiate(TvDeviceExtension* Adapter);
ULONG TvFcspPrepareIocb(TvDeviceExtension* Adapter, TvElsPassThroughIocb* Entry, ULONG MsgLength);
// In a polled transaction by EXECUTE_COMMAND_IOCB, else by TvFcspSendMsCommandToRcp.
ULONG TvFcspSendCommand(TvDeviceExtension* Adapter, TvElsPassThroughIocb* Entry);
ULONG TvFcspSendAcceptMsIocb(TvDeviceExtension* Adapter, const UCHAR* Pure);
ULONG TvFcspSendReject(TvDeviceExtension* Adapter, ULONG TransactionId);

// Run time, under queue 0's ring lock (response path, adapter DPC). The entry goes on queue 0's
// request ring with AQ_IOCB_SIG_FCSP in its handle slot, the owed marker first: TV_FCSP_SENT,
// TV_FCSP_ENDED when the marker could not go, TV_FCSP_SEND_FAILED when the ring or the handle
// table is full (nothing left behind).
ULONG TvFcspSendMsCommandToRcp(TvDeviceExtension* Adapter, TvElsPassThroughIocb* Entry);
// A mailbox-style command (Words as TvSendSrblessMbxCommandToRcp takes them) the same way.
ULONG TvFcspSendMbxIocb(TvDeviceExtension* Adapter, const TvMailboxWords Words);
// The status entry of an entry sent with AQ_IOCB_SIG_FCSP: traced only; 0.
ULONG TvFcspProcessIOSB(TvDeviceExtension* Adapter, PUCHAR Entry);
// After success: the name-server login and the state-change registration, polled by mailbox in
// a polled transaction, else as request entries.
VOID TvFcspLoginToNameServer24(TvDeviceExtension* Adapter);
VOID TvFcspSendChangeRequest(TvDeviceExtension* Adapter);

// TRUE when the PURE entry carries an AUTH_ELS frame.
BOOLEAN TvFcspIsAuthFrame(const UCHAR* Pure);
// Run time: the frame of the PURE entry Pure (in queue 0's ring, the queue's position just past
// it, its whole set arrived) into Msg (252 bytes, payload from offset 4); its continuations are
// consumed, at most 24 + 248 bytes kept.
VOID TvFcspRetrieveReceivedMessage24(TvDeviceExtension* Adapter, PUCHAR Pure, PUCHAR Msg);

// The polled transaction of start-up: GET_RETRY_COUNT for R_A_TOV, the port's Negotiate unless
// the switch started, then queue 0 polled for the switch's frames until the transaction ends or
// a poll times out. Runs in the event handler's context while bit 5 is set; busy-waits.
VOID TvFcspStartAuthentication(TvDeviceExtension* Adapter);
// Waits on queue 0 for a PURE entry within the poll budget; copies it to Entry (64 bytes) and its
// frame's payload to Msg (252 bytes, from offset 4). 0 when a frame was taken, 1 on time-out.
ULONG TvFcspPollingForPureIocb(TvDeviceExtension* Adapter, UCHAR* Entry, UCHAR* Msg);

// A received frame: Pure is its 64-byte PURE entry, Msg the 252-byte receive buffer (payload
// from offset 4). 0 when handled; otherwise the failed send or 1 when the frame ends the
// transaction. Runs in the polled transaction's context.
ULONG TvFcspReceiveAuthentication(TvDeviceExtension* Adapter, const UCHAR* Pure, const UCHAR* Msg);
