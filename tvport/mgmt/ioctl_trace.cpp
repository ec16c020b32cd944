// The trace-ring and debug-control requests: the ring copied and emptied, the decoding values,
// the driver-wide debug level and time-stamp flag, and a firmware dump forced through a system
// error. Start-I/O context, start-I/O lock held; the ring copy and the index reset run at DIRQL
// under the interrupt lock, so that no interrupt-side writer moves the indexes meanwhile. Touches
// the ring, its indexes, the dump flags and counters; never the ring's writer state otherwise.
#include "tvport/core/mailbox.h"
#include "tvport/core/textlib.h"
#include "tvport/mgmt/ioctl.h"

#define TV_TRACE_INIT_PARAMS_BYTES 32
#define TV_TRACE_INIT_WRITTEN 22  // bytes of the reply the driver writes; the rest stays
#define TV_TRACE_INIT_RATE 100
#define TV_TRACE_INIT_VERSION 2
#define TV_TRACE_REPLY_INDEXES 8  // first and next ahead of the ring image

#pragma pack(push, 1)
struct TvTraceInitParams {
    ULONG RingBytes;      // 0
    ULONG LoadTimeHigh;   // 4
    ULONG LoadTimeLow;    // 8
    ULONG Rate;           // 12: 100
    ULONG Version;        // 16: 2
    USHORT TextMode;      // 20
    UCHAR Unwritten[10];  // 22
};
#pragma pack(pop)
static_assert(sizeof(TvTraceInitParams) == TV_TRACE_INIT_PARAMS_BYTES);
static_assert(FIELD_OFFSET(TvTraceInitParams, LoadTimeHigh) == 4);
static_assert(FIELD_OFFSET(TvTraceInitParams, LoadTimeLow) == 8);
static_assert(FIELD_OFFSET(TvTraceInitParams, Rate) == 12);
static_assert(FIELD_OFFSET(TvTraceInitParams, Version) == 16);
static_assert(FIELD_OFFSET(TvTraceInitParams, TextMode) == 20);
static_assert(FIELD_OFFSET(TvTraceInitParams, Unwritten) == TV_TRACE_INIT_WRITTEN);

// The ring in use: the allocated one when there is one, else the inline ring.
VOID TvCurrentRing(TvDeviceExtension* Adapter, TvTraceBuffer** Header, PULONG* Data,
                   ULONG* Dwords) {
    if (Adapter->TraceRingData != nullptr) {
        *Header = Adapter->TraceRing;
        *Data = Adapter->TraceRingData;
        *Dwords = Adapter->TraceRingDwords;
        return;
    }
    *Header = &Adapter->InlineTrace;
    *Data = Adapter->InlineTraceData;
    *Dwords = TV_TRACE_INLINE_DWORDS;
}

namespace {

struct TvRingCopy {
    TvDeviceExtension* Adapter;
    PUCHAR Reply;  // first, next, then the ring image
    BOOLEAN Busy;
};

// At DIRQL under the interrupt lock: the ring's dwords from first to next in ring order into
// their places of the image, the indexes into the reply, then both indexes 0.
BOOLEAN TvCopyAndResetRing(PVOID HwDeviceExtension, PVOID Context) {
    UNREFERENCED_PARAMETER(HwDeviceExtension);
    TvRingCopy* copy = (TvRingCopy*)Context;
    TvDeviceExtension* adapter = copy->Adapter;
    if (adapter->TraceBusy == 1) {
        copy->Busy = TRUE;
        return TRUE;
    }
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    ULONG dwords = 0;
    TvCurrentRing(adapter, &header, &data, &dwords);
    const ULONG first = header->First;
    const ULONG next = header->Next;
    NT_ASSERT(first < dwords && next < dwords);
    PUCHAR image = copy->Reply + TV_TRACE_REPLY_INDEXES;
    const ULONG from = first % dwords;
    const ULONG count = (next % dwords + dwords - from) % dwords;
    for (ULONG i = 0, at = from; i < count; i++, at = at + 1 == dwords ? 0 : at + 1) {
        FcWriteLe32(image, at * 4, data[at]);
    }
    FcWriteLe32(copy->Reply, 0, first);
    FcWriteLe32(copy->Reply, 4, next);
    header->First = 0;
    header->Next = 0;
    return TRUE;
}

// The extended header, or NULL with the request answered: Status 16 and the size needed when
// the buffer holds Status and DetailStatus, else SRB_STATUS_INVALID_REQUEST.
EXT_IOCTL* TvTraceHeader(PVOID Srb, TvMgmtRequest* Request) {
    EXT_IOCTL* ext = TvMgmtExtHeader(Request);
    if (ext == nullptr &&
        !TvMgmtSetStatusDetail(Request, EXT_STATUS_BUFFER_TOO_SMALL, TV_MGMT_EXT_PAYLOAD)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    }
    return ext;
}

// The u16 at data offset 0, when the request's Length and buffer hold it.
BOOLEAN TvTraceWord(TvMgmtRequest* Request, EXT_IOCTL* Ext, USHORT* Value) {
    TvMgmtRoom room;
    TvMgmtGetRoom(Request, &room);
    const PUCHAR in = (PUCHAR)TvMgmtIn(Request, TV_MGMT_EXT_PAYLOAD, sizeof(USHORT));
    if (room.Data < sizeof(USHORT) || in == nullptr) {
        Ext->Status = EXT_STATUS_BUFFER_TOO_SMALL;
        Ext->DetailStatus = sizeof(USHORT);
        return FALSE;
    }
    *Value = FcReadLe16(in);
    return TRUE;
}

}  // namespace

VOID TvFillTraceInitParams(TvDeviceExtension* Adapter, PUCHAR Out) {
    TvTraceInitParams* reply = (TvTraceInitParams*)Out;
    reply->RingBytes = Adapter->TraceRingData != nullptr ? Adapter->TraceRingDwords * 4
                                                         : TV_TRACE_INLINE_DWORDS * 4;
    reply->LoadTimeHigh = (ULONG)(TvDriver.LoadTime >> 32);
    reply->LoadTimeLow = (ULONG)TvDriver.LoadTime;
    reply->Rate = TV_TRACE_INIT_RATE;
    reply->Version = TV_TRACE_INIT_VERSION;
    reply->TextMode = (Adapter->ExtraFlags & TV_XF_TEXT_MODE) ? 1 : 0;
}

BOOLEAN TvTakeTraceRing(TvDeviceExtension* Adapter, PUCHAR Reply) {
    TvRingCopy copy = {Adapter, Reply, FALSE};
    StorPortSynchronizeAccess(Adapter, TvCopyAndResetRing, &copy);
    return !copy.Busy;
}

BOOLEAN TvGenerateSystemError(TvDeviceExtension* Adapter, USHORT* Mailbox0) {
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_GENERATE_SYSTEM_ERROR;
    const BOOLEAN ok = TvMailboxCommandEx(Adapter, out, 1, 1, in);
    if (Mailbox0 != nullptr) {
        *Mailbox0 = out[0];
    }
    return ok;
}

VOID TvStartIoctlGetTraceBuffer(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    EXT_IOCTL* ext = TvTraceHeader(Srb, Request);
    if (ext == nullptr) {
        return;
    }
    ext->DetailStatus = 0;
    TvMgmtSetReturnCode(Request, 0);
    TvTraceBuffer* header = nullptr;
    PULONG data = nullptr;
    ULONG dwords = 0;
    TvCurrentRing(Adapter, &header, &data, &dwords);
    if (Adapter->TraceBusy == 1) {
        ext->Status = EXT_STATUS_BUSY;
        return;
    }
    if (ext->ResponseLen < (ULONG64)dwords * 4) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvStartIoctlGetTraceBuffer: Buffer is too small, ResponseLen %d MaxTraceElements %d\n",
            ext->ResponseLen, dwords);
        ext->Status = EXT_STATUS_BUFFER_TOO_SMALL;
        return;
    }
    // The reply must also fit what the request's Length and the buffer really hold.
    const ULONG64 needed = TV_TRACE_REPLY_INDEXES + (ULONG64)dwords * 4;
    TvMgmtRoom room;
    TvMgmtGetRoom(Request, &room);
    PUCHAR reply = (PUCHAR)TvMgmtOut(Request, TV_MGMT_EXT_PAYLOAD, needed);
    if (room.Data < needed || reply == nullptr) {
        ext->Status = EXT_STATUS_BUFFER_TOO_SMALL;
        ext->DetailStatus = (ULONG)needed;
        return;
    }
    if (!TvTakeTraceRing(Adapter, reply)) {
        ext->Status = EXT_STATUS_BUSY;
        return;
    }
    ext->Status = EXT_STATUS_OK;
    ext->ResponseLen = dwords * 4;
    if ((Adapter->FwDumpFlag & TV_FWD_TO_TRACE) && !(Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS)) {
        ext->DetailStatus = 1;  // the dump asked into the trace has been captured
        Adapter->FwDumpFlag &= ~TV_FWD_TO_TRACE;
    }
}

VOID TvStartIoctlGetTraceInitParams(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    EXT_IOCTL* ext = TvTraceHeader(Srb, Request);
    if (ext == nullptr) {
        return;
    }
    TvMgmtRoom room;
    TvMgmtGetRoom(Request, &room);
    TvTraceInitParams* reply =
        (TvTraceInitParams*)TvMgmtOut(Request, TV_MGMT_EXT_PAYLOAD, TV_TRACE_INIT_PARAMS_BYTES);
    if (room.Data < TV_TRACE_INIT_PARAMS_BYTES || reply == nullptr) {
        ext->Status = EXT_STATUS_BUFFER_TOO_SMALL;
        ext->DetailStatus = TV_TRACE_INIT_PARAMS_BYTES;
        return;
    }
    TvFillTraceInitParams(Adapter, (PUCHAR)reply);
    ext->ResponseLen = TV_TRACE_INIT_PARAMS_BYTES;
    ext->Status = EXT_STATUS_OK;
    TvMgmtSetReturnCode(Request, 0);
}

VOID TvStartIoctlSetTraceLevel(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    EXT_IOCTL* ext = TvTraceHeader(Srb, Request);
    USHORT level = 0;
    if (ext == nullptr || !TvTraceWord(Request, ext, &level)) {
        return;
    }
    TvDebug(TV_DBG_STARTUP, Adapter, "TvStartIoctlSetTraceLevel: traceLevel %d\n", level);
    TvDriver.DebugLevel = level;
    ext->DetailStatus = 0;
    TvMgmtSetReturnCode(Request, 0);
}

VOID TvStartIoctlSetTimeStampLog(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    EXT_IOCTL* ext = TvTraceHeader(Srb, Request);
    USHORT value = 0;
    if (ext == nullptr || !TvTraceWord(Request, ext, &value)) {
        return;
    }
    TvDebug(TV_DBG_STARTUP, Adapter,
            "TvStartIoctlSetTimeStampLog: Timestamping set to %d (0=OFF/!0=ON)\n", value);
    TvDriver.TimeStampLog = value != 0 ? 1 : 0;
    ext->DetailStatus = 0;
    TvMgmtSetReturnCode(Request, 0);
}

VOID TvStartIoctlDumpRcp(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    EXT_IOCTL* ext = TvTraceHeader(Srb, Request);
    if (ext == nullptr) {
        return;
    }
    if (ext->SubCode == 1) {
        Adapter->FwDumpFlag |= TV_FWD_TO_TRACE;
    } else {
        Adapter->FwDumpFlag &= ~TV_FWD_TO_TRACE;
    }
    // The filter is the identity the trace records carry; it is compared, never dereferenced.
    const ULONG identity = (ULONG)(ULONG_PTR)Adapter;
    if (ext->AdapterFilter == 0 || (ULONG)ext->AdapterFilter == identity) {
        TvGenerateSystemError(Adapter, nullptr);
    }
    TvMgmtSetReturnCode(Request, 0);
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    Adapter->ExtraFlags &= ~TV_XF_SYSERR_REPEATED;
    Adapter->SystemErrorCount = 0;
    Adapter->FwDumpCount = 0;
}

VOID TvStartIoctlForceRcpDump(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvStartIoctlForceRcpDump:\n");
    TvGenerateSystemError(Adapter, nullptr);
    TvMgmtSetReturnCode(Request, 0);
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
}
