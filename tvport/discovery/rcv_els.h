// Received link services the firmware passes up (RDP, RLIR, EVFP, anything else refused), the
// received ABTS of such an exchange, the port's own EVFP exchanges and the deferred RDP answer:
// the entries exchanged with the firmware and the routines the response path, the retry timer
// and the event handler call.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/mgmt/request.h"

// ELS codes answered here; every other one gets LS_RJT.
#define TV_ELS_RDP 0x18
#define TV_ELS_RLIR 0x79
#define TV_ELS_EVFP 0x7F
#define TV_LS_ACC 0x02
#define TV_LS_RJT 0x01

// ELS pass-through control flags on a received exchange.
#define TV_ELS_PT_ACCEPT 0x2000
#define TV_ELS_PT_REJECT 0x4000
#define TV_ELS_PT_TERMINATE 0x6000
#define TV_EXCHANGE_NONE 0xFFFFFFFF

// EVFP operations.
#define TV_EVFP_GET_VSAN_PARAMETERS 0x10
#define TV_EVFP_START_INITIATE 0x20
#define TV_EVFP_START_RESPONSE 0x40
#define TV_EVFP_SYNC_REJECT 0x80

#pragma pack(push, 1)
// PURE_IOCB (type 0x51): a received ELS frame, the first 44 frame bytes as little-endian words.
struct TvPureIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT StatusFlags;
    USHORT NPortHandle;
    USHORT FrameSize;
    USHORT SofType;  // bits 12-15
    ULONG RxExchangeAddress;
    UCHAR Frame[40];  // header (D_ID at 0, S_ID at 4) and the first payload bytes: 44 in all
    ULONG Processed;  // the frame's last 4 bytes until the driver stamps the consumed entry
};
static_assert(sizeof(TvPureIocb) == 64);
static_assert(FIELD_OFFSET(TvPureIocb, StatusFlags) == 8);
static_assert(FIELD_OFFSET(TvPureIocb, NPortHandle) == 10);
static_assert(FIELD_OFFSET(TvPureIocb, FrameSize) == 12);
static_assert(FIELD_OFFSET(TvPureIocb, SofType) == 14);
static_assert(FIELD_OFFSET(TvPureIocb, RxExchangeAddress) == 16);
static_assert(FIELD_OFFSET(TvPureIocb, Frame) == 20);
static_assert(FIELD_OFFSET(TvPureIocb, Processed) == 60);
#define TV_PURE_VP_INDEX 6
#define TV_PURE_ELS_AT 47  // the ELS code: the first payload byte of a reversed word

// CONT_IOCB (type 0x10): 60 further frame bytes.
struct TvContIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    UCHAR Data[56];
    ULONG Processed;  // the last 4 of the 60 data bytes until consumed
};
static_assert(sizeof(TvContIocb) == 64);
static_assert(FIELD_OFFSET(TvContIocb, Data) == 4);

// IOCB_ABTS_RECEIVED_54: an ABTS for a passed-up exchange.
struct TvAbtsReceivedIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT Reserved0;
    USHORT NPortHandle;
    USHORT Reserved1;
    UCHAR VpIndex;
    UCHAR SofType;  // bits 4-7
    ULONG ExchangeAddress;
    UCHAR DId[3];
    UCHAR RCtl;
    UCHAR SId[3];
    UCHAR CsCtl;
    UCHAR FCtl[3];
    UCHAR Type;
    ULONG SeqWord;
    USHORT RxId;
    USHORT OxId;
    UCHAR Reserved2[20];
    ULONG ExchangeToAbort;
};
static_assert(sizeof(TvAbtsReceivedIocb) == 64);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, NPortHandle) == 10);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, VpIndex) == 14);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, ExchangeAddress) == 16);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, DId) == 20);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, SId) == 24);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, CsCtl) == 27);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, FCtl) == 28);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, RxId) == 36);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, OxId) == 38);
static_assert(FIELD_OFFSET(TvAbtsReceivedIocb, ExchangeToAbort) == 60);

// TvAbtsResponseIocb (type 0x55): the BA_ACC for a received ABTS.
struct TvAbtsResponseIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT Reserved0;
    USHORT NPortHandle;
    USHORT ControlFlags;
    UCHAR VpIndex;
    UCHAR SofType;
    ULONG ExchangeAddress;
    UCHAR DId[3];
    UCHAR RCtl;
    UCHAR SId[3];
    UCHAR CsCtl;
    USHORT FCtlLow;
    UCHAR FCtlHigh;
    UCHAR Type;
    ULONG SeqWord;
    USHORT RxId;
    USHORT OxId;
    ULONG Parameter;
    ULONG BaAccWord0;
    USHORT BaAccRxId;
    USHORT BaAccOxId;
    USHORT HighSeqCnt;
    USHORT LowSeqCnt;
    ULONG Reserved1;
    ULONG ExchangeToAbort;
};
static_assert(sizeof(TvAbtsResponseIocb) == 64);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, NPortHandle) == 10);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, ControlFlags) == 12);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, VpIndex) == 14);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, SofType) == 15);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, ExchangeAddress) == 16);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, DId) == 20);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, RCtl) == 23);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, SId) == 24);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, CsCtl) == 27);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, FCtlLow) == 28);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, FCtlHigh) == 30);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, Type) == 31);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, RxId) == 36);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, OxId) == 38);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, BaAccWord0) == 44);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, BaAccRxId) == 48);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, BaAccOxId) == 50);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, HighSeqCnt) == 52);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, LowSeqCnt) == 54);
static_assert(FIELD_OFFSET(TvAbtsResponseIocb, ExchangeToAbort) == 60);

// The firmware's status of a TvAbtsResponseIocb, returned in an entry of the same type: the
// completion status and the three error subcodes.
struct TvAbtsResponseStatus {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT CompletionStatus;
    UCHAR Reserved0[34];
    USHORT ErrorSubcode3;
    UCHAR Reserved1[6];
    USHORT ErrorSubcode1;
    UCHAR Reserved2[2];
    USHORT ErrorSubcode2;
    UCHAR Reserved3[6];
};
static_assert(sizeof(TvAbtsResponseStatus) == 64);
static_assert(FIELD_OFFSET(TvAbtsResponseStatus, CompletionStatus) == 8);
static_assert(FIELD_OFFSET(TvAbtsResponseStatus, ErrorSubcode3) == 44);
static_assert(FIELD_OFFSET(TvAbtsResponseStatus, ErrorSubcode1) == 52);
static_assert(FIELD_OFFSET(TvAbtsResponseStatus, ErrorSubcode2) == 56);

// IOCB_ET_79_EVFP: an EVFP operation.
struct TvEvfpIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT Status;
    USHORT NPortHandle;
    USHORT Parameter;
    USHORT VpWord;  // VP index; bits 12-15 the requester's SOF type in a response
    USHORT Timeout;
    USHORT Operation;
    USHORT ResponseWord;
    USHORT Reserved0;
    ULONG RxExchangeAddress;
    ULONG Word28;
    ULONG Word32;
    ULONG Word36;
    ULONG64 TxAddress;
    ULONG TxLength;
    ULONG64 RxAddress;
    ULONG RxLength;
};
static_assert(sizeof(TvEvfpIocb) == 64);
static_assert(FIELD_OFFSET(TvEvfpIocb, NPortHandle) == 10);
static_assert(FIELD_OFFSET(TvEvfpIocb, Parameter) == 12);
static_assert(FIELD_OFFSET(TvEvfpIocb, VpWord) == 14);
static_assert(FIELD_OFFSET(TvEvfpIocb, Timeout) == 16);
static_assert(FIELD_OFFSET(TvEvfpIocb, Operation) == 18);
static_assert(FIELD_OFFSET(TvEvfpIocb, ResponseWord) == 20);
static_assert(FIELD_OFFSET(TvEvfpIocb, RxExchangeAddress) == 24);
static_assert(FIELD_OFFSET(TvEvfpIocb, Word28) == 28);
static_assert(FIELD_OFFSET(TvEvfpIocb, Word32) == 32);
static_assert(FIELD_OFFSET(TvEvfpIocb, Word36) == 36);
static_assert(FIELD_OFFSET(TvEvfpIocb, TxAddress) == 40);
static_assert(FIELD_OFFSET(TvEvfpIocb, TxLength) == 48);
static_assert(FIELD_OFFSET(TvEvfpIocb, RxAddress) == 52);
static_assert(FIELD_OFFSET(TvEvfpIocb, RxLength) == 60);

// Optical Element Data descriptor of the RDP answer (big-endian on the wire).
struct TvRdpOpticalElement {
    ULONG Tag;
    ULONG Length;
    USHORT Thresholds[4];  // high alarm, low alarm, high warning, low warning
    ULONG Flags;           // type in bits 28-31, alarm and warning bits 3-0
};
static_assert(sizeof(TvRdpOpticalElement) == 20);

// The RDP LS_ACC payload: 324 bytes in full, the first 136 when truncated.
struct TvRdpLsAcc {
    ULONG Command;
    ULONG ListLength;
    ULONG LsriTag, LsriLength, LsriWord;
    ULONG SfpTag, SfpLength;
    USHORT Temperature, Voltage, TxBias, TxPower, RxPower, SfpFlags;
    ULONG SpeedTag, SpeedLength;
    USHORT SpeedCapabilities, OperatingSpeed;
    ULONG LesbTag, LesbLength;
    ULONG LinkErrors[6];
    UCHAR PhyType;
    UCHAR Reserved0[3];
    ULONG PortNameTag, PortNameLength;
    UCHAR NodeName[8], PortName[8];
    ULONG AttachedTag, AttachedLength;
    UCHAR AttachedNodeName[8], AttachedPortName[8];
    ULONG CreditTag, CreditLength;
    ULONG BbCredit, AttachedBbCredit, RoundTrip;
    TvRdpOpticalElement Elements[5];
    ULONG ProductTag, ProductLength;
    UCHAR VendorName[16], PartNumber[16], SerialNumber[16], Revision[4], DateCode[8];
};
#pragma pack(pop)
static_assert(sizeof(TvRdpLsAcc) == 324);
static_assert(FIELD_OFFSET(TvRdpLsAcc, LsriTag) == 8);
static_assert(FIELD_OFFSET(TvRdpLsAcc, LsriWord) == 16);
static_assert(FIELD_OFFSET(TvRdpLsAcc, SfpTag) == 20);
static_assert(FIELD_OFFSET(TvRdpLsAcc, Temperature) == 28);
static_assert(FIELD_OFFSET(TvRdpLsAcc, SfpFlags) == 38);
static_assert(FIELD_OFFSET(TvRdpLsAcc, SpeedTag) == 40);
static_assert(FIELD_OFFSET(TvRdpLsAcc, SpeedCapabilities) == 48);
static_assert(FIELD_OFFSET(TvRdpLsAcc, OperatingSpeed) == 50);
static_assert(FIELD_OFFSET(TvRdpLsAcc, LesbTag) == 52);
static_assert(FIELD_OFFSET(TvRdpLsAcc, LinkErrors) == 60);
static_assert(FIELD_OFFSET(TvRdpLsAcc, PhyType) == 84);
static_assert(FIELD_OFFSET(TvRdpLsAcc, PortNameTag) == 88);
static_assert(FIELD_OFFSET(TvRdpLsAcc, NodeName) == 96);
static_assert(FIELD_OFFSET(TvRdpLsAcc, PortName) == 104);
static_assert(FIELD_OFFSET(TvRdpLsAcc, AttachedTag) == 112);
static_assert(FIELD_OFFSET(TvRdpLsAcc, AttachedNodeName) == 120);
static_assert(FIELD_OFFSET(TvRdpLsAcc, AttachedPortName) == 128);
static_assert(FIELD_OFFSET(TvRdpLsAcc, CreditTag) == 136);
static_assert(FIELD_OFFSET(TvRdpLsAcc, BbCredit) == 144);
static_assert(FIELD_OFFSET(TvRdpLsAcc, AttachedBbCredit) == 148);
static_assert(FIELD_OFFSET(TvRdpLsAcc, RoundTrip) == 152);
static_assert(FIELD_OFFSET(TvRdpLsAcc, Elements) == 156);
static_assert(FIELD_OFFSET(TvRdpLsAcc, ProductTag) == 256);
static_assert(FIELD_OFFSET(TvRdpLsAcc, VendorName) == 264);
static_assert(FIELD_OFFSET(TvRdpLsAcc, PartNumber) == 280);
static_assert(FIELD_OFFSET(TvRdpLsAcc, SerialNumber) == 296);
static_assert(FIELD_OFFSET(TvRdpLsAcc, Revision) == 312);
static_assert(FIELD_OFFSET(TvRdpLsAcc, DateCode) == 316);
#define TV_RDP_FULL_BYTES 324
#define TV_RDP_TRUNCATED_BYTES 136

// The management ELS pass-through request as its completion fills it: an extended request (the
// SRB_IO_CONTROL header, then the 88-byte extended header whose status and two detail words
// carry the outcome) whose data part begins with the answer's 32-byte header, followed by the
// response bytes.
#define TV_ELSPT_STATUS TV_MGMT_STATUS         // u32 request status (TV_ELSPT_RESULT_*)
#define TV_ELSPT_DETAIL TV_MGMT_DETAIL_STATUS  // u32: the completion status of a failed exchange
#define TV_ELSPT_DETAIL2 TV_MGMT_RESERVED1  // u32: its sub-status (the status entry's word at 22)
#define TV_ELSPT_HEADER_BYTES TV_MGMT_EXT_PAYLOAD
#define TV_ELSPT_RESULT_OK EXT_STATUS_OK
#define TV_ELSPT_RESULT_PORT EXT_STATUS_ERROR  // the port is unavailable, logged out or changed
#define TV_ELSPT_RESULT_TIMEOUT EXT_STATUS_NO_RESPONSE
#define TV_ELSPT_RESULT_FAILED EXT_STATUS_DEVICE_OFFLINE
#pragma pack(push, 1)
struct TvElsPtAnswer {
    USHORT AcceptReject;  // the first response byte: LS_ACC 0x02, LS_RJT 0x01
    USHORT Reserved0;
    ULONG ResponseLength;  // the header and the response bytes: room given, then bytes copied
    UCHAR Reserved8[24];
};
#pragma pack(pop)
static_assert(sizeof(TvElsPtAnswer) == 32);
static_assert(FIELD_OFFSET(TvElsPtAnswer, ResponseLength) == 4);

// Response path (queue 0's lock held): a received ELS. Entry is the PURE entry in queue 0's
// ring, the queue's position just past it and its whole set arrived; its continuations are
// consumed here (the caller stamps Entry).
VOID TvRcvElsPt24(TvDeviceExtension* Adapter, PUCHAR Entry);
// TRUE when the slot value Srb is the adapter's own address: the status of a generic answer.
ULONG TvRcvElsPtResp(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry);
// Ends receive exchange Exchange by EXECUTE_COMMAND_IOCB (nothing for TV_EXCHANGE_NONE).
VOID TvTerminateExchange(TvDeviceExtension* Adapter, ULONG Exchange);
// BA_ACC for a received ABTS entry, on queue 0's ring.
VOID TvSendAbtsResponse(TvDeviceExtension* Adapter, PUCHAR Entry);
// The RDP answer for the saved PURE entry with AcceptCode (TV_LS_ACC or TV_LS_RJT).
VOID TvSendRDPElsResponse(TvDeviceExtension* Adapter, const UCHAR* Pure, UCHAR AcceptCode);
// Retry timer: the deferred RDP answer, older RDP exchanges terminated, and the EVFP query.
VOID TvRcvElsTimerTick(TvDeviceExtension* Adapter);
// GET_ID: the physical port's virtual fabric identifier, then GET_VSAN_PARAMETERS.
VOID TvGetEVFPParameters(TvDeviceExtension* Adapter);
// Response path: the status entry of a management ELS pass-through for its request Srb. The
// outcome goes into the request, whose SRB status becomes SUCCESS; the pass-through's pool blocks
// are freed. The caller delivers the request.
VOID TvProcStatusEls(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry);
