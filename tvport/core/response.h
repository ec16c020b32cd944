// The response side of the I/O path: the layouts of the entries the firmware writes on the
// response rings (common header, status and status continuation, queue-full return, handle
// list, fast-post), the driver-internal request signatures, and the routines of response
// processing (response.cpp) and completion status (completion.cpp) other files call.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"

// ---- entry types on a response ring -------------------------------------------------------------
#define TV_ET_CONTINUATION_02 0x02
#define TV_ET_STATUS 0x03
#define TV_ET_MARKER 0x04
#define TV_ET_CONTINUATION 0x0A
#define TV_ET_STATUS_CONTINUATION 0x10
#define TV_ET_QUEUE_FULL 0x11
#define TV_ET_QUEUE_FULL2 0x19
#define TV_ET_HANDLE_LIST 0x22
#define TV_ET_CT_PASSTHROUGH 0x29
#define TV_ET_VP_30 0x30
#define TV_ET_VP_31 0x31
#define TV_ET_REPORT_ID_ACQUISITION 0x32
#define TV_ET_MAILBOX_IOCB 0x39
#define TV_ET_PURE 0x50
#define TV_ET_PURE2 0x51
#define TV_ET_LOGIN 0x52
#define TV_ET_ELS_PASSTHROUGH 0x53
#define TV_ET_ABTS_RECEIVED 0x54
#define TV_ET_ABTS_RESPONSE 0x55
#define TV_ET_STATUS_CONTINUATION_T1 0x6F
#define TV_ET_EVFP 0x79

// System-defined byte.
#define TV_SYS_DRIVER_INTERNAL 0x80
#define TV_SYS_ASYNC_LOGIN 0x88

// Command handle: slot, holding queue, request queue; fast-post: slot and holding queue.
#define TV_HANDLE_SLOT(h) ((h)&0xFFFF)
#define TV_HANDLE_HOLDING(h) (((h) >> 16) & 0xFF)
#define TV_HANDLE_REQUEST(h) (((h) >> 24) & 0xFF)
#define TV_FAST_SLOT(h) ((h)&0x07FF)
#define TV_FAST_HOLDING(h) (((h) >> 11) & 0x1F)
#define TV_FAST_FREE 0xDEAD

// Common header of every response entry (64 bytes; the last dword is the consumed stamp of a
// free entry).
struct TvResponseHeader {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    UCHAR Body[52];
    ULONG Stamp;
};
static_assert(sizeof(TvResponseHeader) == 64);
static_assert(FIELD_OFFSET(TvResponseHeader, Handle) == 4);
static_assert(FIELD_OFFSET(TvResponseHeader, Stamp) == 60);

// Status entry (type 0x03). The data area holds the response information and then the sense
// data as big-endian dwords; it runs to the end of the entry.
#define TV_SS_STATUS_MASK 0x00FF
#define TV_SS_RESPONSE_VALID 0x0100
#define TV_SS_SENSE_VALID 0x0200
#define TV_SS_RESIDUAL_OVER 0x0400
#define TV_SS_RESIDUAL_UNDER 0x0800
#define TV_SS_ANY_STATUS 0x0FFF
#define TV_STATUS_DATA_BYTES 28
struct TvStatusEntry {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT CompletionStatus;
    USHORT OxId;
    ULONG Residual;
    USHORT Reserved;
    USHORT StateFlags;
    USHORT StatusQualifier;
    USHORT ScsiStatus;
    ULONG FcpResidual;
    ULONG SenseLength;
    ULONG ResponseLength;
    UCHAR Data[TV_STATUS_DATA_BYTES];
};
static_assert(sizeof(TvStatusEntry) == 64);
static_assert(FIELD_OFFSET(TvStatusEntry, CompletionStatus) == 8);
static_assert(FIELD_OFFSET(TvStatusEntry, OxId) == 10);
static_assert(FIELD_OFFSET(TvStatusEntry, Residual) == 12);
static_assert(FIELD_OFFSET(TvStatusEntry, StateFlags) == 18);
static_assert(FIELD_OFFSET(TvStatusEntry, StatusQualifier) == 20);
static_assert(FIELD_OFFSET(TvStatusEntry, ScsiStatus) == 22);
static_assert(FIELD_OFFSET(TvStatusEntry, FcpResidual) == 24);
static_assert(FIELD_OFFSET(TvStatusEntry, SenseLength) == 28);
static_assert(FIELD_OFFSET(TvStatusEntry, ResponseLength) == 32);
static_assert(FIELD_OFFSET(TvStatusEntry, Data) == 36);

// Status continuation entry (type 0x10): 60 more bytes of sense data.
#define TV_CONTINUATION_DATA_BYTES 60
struct TvStatusContinuation {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SysDefined;
    UCHAR EntryStatus;
    UCHAR Data[TV_CONTINUATION_DATA_BYTES];
};
static_assert(sizeof(TvStatusContinuation) == 64);
static_assert(FIELD_OFFSET(TvStatusContinuation, Data) == 4);

// Handle list (type 0x22): a 16-bit count in place of the system-defined byte and the entry
// status, then 16-bit slots. Bytes 4 to 59 hold 28 slots; the last dword is the stamp's.
#define TV_HANDLE_LIST_MAX 28
struct TvHandleList {
    UCHAR EntryType;
    UCHAR EntryCount;
    USHORT Count;
    USHORT Slots[TV_HANDLE_LIST_MAX];
    ULONG Stamp;
};
static_assert(sizeof(TvHandleList) == 64);
static_assert(FIELD_OFFSET(TvHandleList, Count) == 2);
static_assert(FIELD_OFFSET(TvHandleList, Slots) == 4);

// Pass-through status entries (types 0x29, 0x39, 0x52, 0x53): completion status at 8, the
// detail word at 22 and the residual byte count at 24, as in a status entry.
#define TV_PT_STATUS 8
#define TV_PT_DETAIL 22
#define TV_PT_RESIDUAL 24
#define TV_MBX_IOCB_STATUS_OK 0x4000

// Completion statuses with a meaning of their own on the response side.
#define TV_CS_COMPLETE 0x00
#define TV_CS_RESET 0x05
#define TV_CS_TIMEOUT 0x06
#define TV_CS_DATA_OVERRUN 0x07
#define TV_CS_DATA_UNDERRUN 0x15
#define TV_CS_QUEUE_FULL 0x1C
#define TV_CS_PORT_UNAVAILABLE 0x28
#define TV_CS_PORT_LOGGED_OUT 0x29
#define TV_CS_PORT_CONFIG_CHANGED 0x2A

// ---- driver-internal request signatures ---------------------------------------------------------
#define AQ_IOCB_SIG_RDP_RSP 0x010CBD01
#define AQ_IOCB_SIG_NS_LOGIN 0x010CBD02
#define AQ_IOCB_SIG_RVP_RIDF 0x010CBD03
#define AQ_IOCB_SIG_AUTO_DMA 0x010CBD04
#define AQ_IOCB_SIG_FDMI 0x010CBD06
#define AQ_IOCB_SIG_VP_MODIFY 0x010CBD08
#define AQ_IOCB_SIG_EVFP 0x010CBD09
#define AQ_IOCB_SIG_VP_CONTROL 0x010CBD0B
#define AQ_IOCB_SIG_TARGET_LS 0x010CBD0C
#define AQ_IOCB_SIG_LOGOUT 0x010CBD0D
#define AQ_IOCB_SIG_FCSP 0x010CBD0E
#define AQ_IOCB_SIG_NS_CMD 0x010CBD0F
#define AQ_IOCB_SIG_GFO 0x010CBD10
#define AQ_IOCB_SIG_ABTS_RSP 0x010CBD11
#define AQ_IOCB_SIG_MASK 0xFFFFFF00
#define AQ_IOCB_SIG_BASE 0x010CBD00

// TRUE when an outstanding-table value is a request signature, not a request: bits 8 to 31 are
// 0x010CBD00 and the upper half is zero.
FORCEINLINE BOOLEAN TvIsRequestSignature(ULONG64 Value) {
    return (Value >> 32) == 0 && ((ULONG)Value & AQ_IOCB_SIG_MASK) == AQ_IOCB_SIG_BASE;
}

// ---- response processing (response.cpp) ---------------------------------------------------------

// Moves Queue's response position past the entry it names (63 wraps to 0); the owner of an
// entry set calls it for each entry of the set it consumes. Caller holds the queue's lock.
VOID TvAdvanceResponseOut(TvQueueDescriptor* Queue);

// ---- completion status (completion.cpp) ---------------------------------------------------------

// SRB status, SCSI status, sense and transfer length from a status entry; may consume the
// status-continuation entries that follow it on Queue's ring. Always TRUE. Caller holds the
// queue's lock.
BOOLEAN TvSetErrorStatus(TvDeviceExtension* Adapter, PVOID Srb, TvStatusEntry* Status,
                         TvQueueDescriptor* Queue);
// Completes the request's status fields as a CHECK CONDITION with 18 bytes of fixed-format sense
// when its buffer holds them. Any IRQL.
VOID TvSetSenseData(TvDeviceExtension* Adapter, PVOID Srb, UCHAR Key, UCHAR Asc, UCHAR Ascq);
// Post-processing of a clean INQUIRY or REPORT LUNS to LUN 0.
VOID TvIsrPostProc(TvDeviceExtension* Adapter, PVOID Srb);
// Rebuilds the reported-LUN bitmap from REPORT LUNS data and hides the LUNs below the base LUN;
// TRUE when it shortened the list.
BOOLEAN TvISRPostProcForLunMapping(TvDeviceExtension* Adapter, UCHAR Operation, ULONG Length,
                                   PUCHAR Data, TvDeviceDataEntry* Device);
// Trace-only report on the INQUIRY data of a masked LUN; changes nothing.
VOID TvSetMaskedLunStatus(TvDeviceExtension* Adapter, PVOID Srb);
// SRB status of a firmware completion status (the 43-entry table; ERROR beyond it), before the
// queue-full rule.
UCHAR TvCompletionSrbStatus(ULONG CompletionStatus);
