// Management requests: the routing of an SRB_IO_CONTROL by signature family, and the NRVT
// dispatch: the first-level codes, the internal and driver-maintenance codes (a byte table for
// 0xF0001002-0xF0001023, single codes above it) and the extended codes. A row whose handler is not
// built yet answers Status 20 (the first-level codes, which carry no extended header,
// SRB_STATUS_INVALID_REQUEST); each handler that lands fills its row. Start-I/O context.
#include "tvport/mgmt/ioctl.h"

#include "tvport/core/io.h"
#include "tvport/core/iocb.h"
#include "tvport/core/textlib.h"
#include "tvport/discovery/npiv.h"
#include "tvport/mgmt/request.h"

static VOID TvRefuseManagementRequest(TvDeviceExtension* Adapter, PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    StorPortNotification(RequestComplete, Adapter, Srb);
}

// A row of a dispatch table: the handler, or NULL while it is not built (then Name is the
// routine that will serve the code); Flags say what the dispatcher does around it.
struct TvIoctlEntry {
    ULONG Code;
    TV_MGMT_HANDLER* Handler;
    PCSTR Name;
    ULONG Flags;
};
#define TV_ROW_PENDING_ON_OK 0x1  // Status 0 after the handler: the request is with the adapter

#define TV_NOT_BUILT(code, name) \
    { code, nullptr, name, 0 }

// The first-level codes: requests without the extended header.
static const TvIoctlEntry TvFirstLevelRows[] = {
    TV_NOT_BUILT(0xF000000B, "TvStartIoctlMaGetData"),
    TV_NOT_BUILT(0xF0006054, "TvStartIoctlLunReset"),
    {IOCTL_FORCE_RCP_DUMP, TvStartIoctlForceRcpDump, "TvStartIoctlForceRcpDump", 0},
    TV_NOT_BUILT(0xF000A1C4, "TvStartIoctDiagMailbox"),
};

// A code of the internal range that has no row of its own.
static VOID TvIntRefuse(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Request);
}

// INT_CC_NOP: success, no effect.
static VOID TvIntNop(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    TvMgmtSetStatus(Request, EXT_STATUS_OK);
}

// IOCTL_PQM_CC_VP: the handler reports in Status; DetailStatus and ReturnCode are cleared after
// it unless it refused the SRB itself.
static VOID TvIoctlVp(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request) {
    TvStartIoctlVP(Adapter, Srb);
    if (SrbGetSrbStatus(Srb) == SRB_STATUS_SUCCESS) {
        PUCHAR detail = (PUCHAR)TvMgmtOut(Request, TV_MGMT_DETAIL_STATUS, sizeof(ULONG));
        if (detail != nullptr) {
            FcWriteLe32(detail, 0, 0);
        }
        TvMgmtSetReturnCode(Request, 0);
    }
}

// The internal codes 0xF0001002 to 0xF0001023: a byte per code selects one of these targets;
// the last is the refusal.
#define TV_INT_RANGE_FIRST 0xF0001002
#define TV_INT_RANGE_CODES 34
static const TvIoctlEntry TvIntRangeRows[] = {
    TV_NOT_BUILT(0xF0001002, "TvINTLoopback"),
    TV_NOT_BUILT(0xF000100B, "TvProcMbxIocbGetLinkStatus"),
    TV_NOT_BUILT(0xF000100C, "TvINTLoopback"),
    TV_NOT_BUILT(TV_IOCTL_OPTION_ROM_WRITE, "TvINTUpdateOptionRom"),
    TV_NOT_BUILT(0xF000100E, "TvINTAddTargetDevice"),
    TV_NOT_BUILT(TV_IOCTL_NVRAM_READ, "TvINTReadNvram"),
    TV_NOT_BUILT(TV_IOCTL_NVRAM_WRITE, "TvINTWriteNvram"),
    TV_NOT_BUILT(0xF0001011, "TvINTSwapTargetDevice"),
    TV_NOT_BUILT(TV_IOCTL_OPTION_ROM_READ, "TvINTReadOptionRom"),
    TV_NOT_BUILT(TV_IOCTL_OPTION_ROM_LAYOUT, "TvINTGetOptionRomLayout"),
    TV_NOT_BUILT(0xF0001016, "TvINTGetVpd24"),
    TV_NOT_BUILT(0xF0001017, "TvINTUpdateVpd24"),
    TV_NOT_BUILT(0xF0001018, "TvINTGetLinkSpeedOfTarget"),
    TV_NOT_BUILT(0xF0001019, "TvINTSetLinkSpeedOfTarget"),
    TV_NOT_BUILT(0xF000101A, "TvINTGetSFPData"),
    TV_NOT_BUILT(0xF000101B, "TvINTGetExtFwTracing"),
    TV_NOT_BUILT(0xF000101E, "INT_CC_SAVE_SYSTEM_INFO"),
    TV_NOT_BUILT(0xF0001020, "TvProcMbxIocb"),
    TV_NOT_BUILT(0xF0001021, "INT_CC_MULTI_QUEUE_STATISTICS"),
    TV_NOT_BUILT(0xF0001022, "TvINTReadSFPData"),
    TV_NOT_BUILT(0xF0001023, "TvINTWriteSFPData"),
    {0, TvIntRefuse, nullptr, 0},
};
#define TV_INT_REFUSE (RTL_NUMBER_OF(TvIntRangeRows) - 1)
static_assert(RTL_NUMBER_OF(TvIntRangeRows) == 22);
static const UCHAR TvIntRangeIndex[TV_INT_RANGE_CODES] = {
    0,              // 0xF0001002
    TV_INT_REFUSE,  // 0xF0001003
    TV_INT_REFUSE,  // 0xF0001004
    TV_INT_REFUSE,  // 0xF0001005
    TV_INT_REFUSE,  // 0xF0001006
    TV_INT_REFUSE,  // 0xF0001007
    TV_INT_REFUSE,  // 0xF0001008
    TV_INT_REFUSE,  // 0xF0001009
    TV_INT_REFUSE,  // 0xF000100A
    1,              // 0xF000100B
    2,              // 0xF000100C
    3,              // 0xF000100D
    4,              // 0xF000100E
    5,              // 0xF000100F
    6,              // 0xF0001010
    7,              // 0xF0001011
    8,              // 0xF0001012
    TV_INT_REFUSE,  // 0xF0001013
    TV_INT_REFUSE,  // 0xF0001014
    9,              // 0xF0001015
    10,             // 0xF0001016
    11,             // 0xF0001017
    12,             // 0xF0001018
    13,             // 0xF0001019
    14,             // 0xF000101A
    15,             // 0xF000101B
    TV_INT_REFUSE,  // 0xF000101C
    TV_INT_REFUSE,  // 0xF000101D
    16,             // 0xF000101E
    TV_INT_REFUSE,  // 0xF000101F
    17,             // 0xF0001020
    18,             // 0xF0001021
    19,             // 0xF0001022
    20,             // 0xF0001023
};

// The internal and driver-maintenance codes matched one by one.
static const TvIoctlEntry TvIntSingleRows[] = {
    TV_NOT_BUILT(0xF0001024, "TvINTGetFwDumpBuffer"),
    TV_NOT_BUILT(0xF0001041, "TvINTReloadFwAndVersions"),
    TV_NOT_BUILT(0xF0001042, "INT_CC_COEX_RESET"),
    TV_NOT_BUILT(0xF0001043, "TvINTMbxCmdPassThru"),
    {0xF0001045, TvIntNop, "INT_CC_NOP", 0},
    TV_NOT_BUILT(0xF0001047, "TvINTGetFwDumpBinaryBuffer"),
    TV_NOT_BUILT(0xF0001048, "TvINTGetFcMctpDump"),
    TV_NOT_BUILT(0xF0001049, "TvINTForceFcMctpDump"),
    TV_NOT_BUILT(0xF000104A, "TvINTMaiboxPassThru"),
    TV_NOT_BUILT(0xF000104B, "TvGetTpDump"),
    {TV_IOCTL_TRACE_COPY, TvStartIoctlGetTraceBuffer, "TvStartIoctlGetTraceBuffer", 0},
    {TV_IOCTL_TRACE_LEVEL, TvStartIoctlSetTraceLevel, "TvStartIoctlSetTraceLevel", 0},
    {IOCTL_PQM_CC_DUMP_RCP, TvStartIoctlDumpRcp, "TvStartIoctlDumpRcp", 0},
    {TV_IOCTL_TRACE_PARAMETERS, TvStartIoctlGetTraceInitParams, "TvStartIoctlGetTraceInitParams",
     0},
    {IOCTL_PQM_CC_SET_TIMESTAMP_LOG, TvStartIoctlSetTimeStampLog, "TvStartIoctlSetTimeStampLog", 0},
    TV_NOT_BUILT(0xF0006C9C, "TvPrintDeviceTable"),
    TV_NOT_BUILT(0xF0006CA0, "TvStartIoctlGetAdapterCopy"),
    TV_NOT_BUILT(0xF0006CA8, "IOCTL_PQM_CC_LOG_ERROR"),
    {IOCTL_PQM_CC_VP, TvIoctlVp, "TvStartIoctlVP", 0},
    TV_NOT_BUILT(0xF0006CC4, "IOCTL_PQM_CC_GET_MSI_INFO"),
    TV_NOT_BUILT(0xF0006CC8, "IOCTL_PQM_CC_LOAD_QUENNA_FW_FILE"),
};

// The extended codes.
static const TvIoctlEntry TvExtRows[] = {
    {TV_IOCTL_QUERY, TvEXTIQuery, "TvEXTIQuery", 0},
    TV_NOT_BUILT(0xF0001003, "TvEXTIRegisterRSCN"),
    TV_NOT_BUILT(0xF0001004, "TvEXTIGetRSCN"),
    TV_NOT_BUILT(0xF0001005, "TvEXTISendRNID"),
    TV_NOT_BUILT(0xF0001007, "TvEXTIDataGet"),
    TV_NOT_BUILT(0xF0001008, "TvEXTIDataSet"),
    {0xF0001009, nullptr, "TvEXTIScsiPassThrough", TV_ROW_PENDING_ON_OK},
    {0xF000100A, nullptr, "TvEXTICTPassThrough", TV_ROW_PENDING_ON_OK},
    TV_NOT_BUILT(0xF0001040, "TvExtElsPt"),
};

static const TvIoctlEntry* TvFindRow(const TvIoctlEntry* Rows, ULONG Count, ULONG Code) {
    for (ULONG i = 0; i < Count; i++) {
        if (Rows[i].Code == Code) {
            return &Rows[i];
        }
    }
    return nullptr;
}

VOID TvMgmtNotBuilt(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request, PCSTR Name,
                    BOOLEAN Extended) {
    TvNotBuilt(Adapter, Name);
    if (!Extended || !TvMgmtSetStatus(Request, EXT_STATUS_UNSUPPORTED)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
}

static VOID TvRunRow(TvDeviceExtension* Adapter, PVOID Srb, TvMgmtRequest* Request,
                     const TvIoctlEntry* Row, BOOLEAN Extended) {
    if (Row->Handler == nullptr) {
        TvMgmtNotBuilt(Adapter, Srb, Request, Row->Name, Extended);
        return;
    }
    Row->Handler(Adapter, Srb, Request);
}

PSRB_IO_CONTROL TvIoControlHeader(PVOID Srb) {
    if (SrbGetSrbFunction(Srb) != SRB_FUNCTION_IO_CONTROL ||
        SrbGetDataTransferLength(Srb) < sizeof(SRB_IO_CONTROL)) {
        return nullptr;
    }
    return (PSRB_IO_CONTROL)SrbGetDataBuffer(Srb);
}

// The signature family of a management request's header.
enum TvSignatureClass {
    TvSignatureNone,    // none the driver serves
    TvSignatureTavrin,  // NRVT: the driver's own codes
    TvSignatureOem      // ZEVCSMI, MXTOOL, ZQOS, ZQVP or ZEVFC, compared in that order
};

static BOOLEAN TvSignatureIs(PSRB_IO_CONTROL Header, PCSTR Name, ULONG Bytes) {
    return TvEqualBytes(Header->Signature, Name, Bytes);
}

static TvSignatureClass TvClassifySignature(PSRB_IO_CONTROL Header) {
    if (Header == nullptr) {
        return TvSignatureNone;
    }
    if (TvSignatureIs(Header, "NRVT", 4)) {
        return TvSignatureTavrin;
    }
    if (TvSignatureIs(Header, "ZEVCSMI", 7) || TvSignatureIs(Header, "MXTOOL", 6) ||
        TvSignatureIs(Header, "ZQOS", 4) || TvSignatureIs(Header, "ZQVP", 4) ||
        TvSignatureIs(Header, "ZEVFC", 5)) {
        return TvSignatureOem;
    }
    return TvSignatureNone;
}

VOID TvStartIoControl(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    PSRB_IO_CONTROL header = TvIoControlHeader(Srb);
    Adapter->ExtraFlags |= TV_XF_IOCTL_IN_PROGRESS;
    TvDebug(TV_DBG_FLOW, Adapter, "%x:%x:%x:TvStartIo: Ioctl %x\n", Adapter->DeviceId,
            Adapter->SlotNumber, path, header != nullptr ? header->ControlCode : 0);
    switch (TvClassifySignature(header)) {
        case TvSignatureTavrin:
            TvStartIoctl(Adapter, Srb);
            break;
        case TvSignatureOem:
            TvZcsmiIoctl(Adapter, Srb);
            break;
        case TvSignatureNone:
            TvDebug(TV_DBG_FLOW, Adapter, "%x:%x:%x:TvStartIo: Not Tavrin signature\n",
                    Adapter->DeviceId, Adapter->SlotNumber, path);
            SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
            TvDeliverRequest(Adapter, Srb);
            break;
    }
    Adapter->ExtraFlags &= ~TV_XF_IOCTL_IN_PROGRESS;
}

// The common start of the second-level dispatchers: the view, SRB_STATUS_SUCCESS, the code
// (FALSE without the SRB_IO_CONTROL).
static BOOLEAN TvBeginDispatch(PVOID Srb, TvMgmtRequest* Request, ULONG* Code) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvMgmtFromSrb(Request, Srb);
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    const PSRB_IO_CONTROL io = TvMgmtIoHeader(Request);
    *Code = io != nullptr ? io->ControlCode : 0;
    return io != nullptr;
}

BOOLEAN TvInIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TvMgmtRequest request;
    ULONG code = 0;
    const BOOLEAN header = TvBeginDispatch(Srb, &request, &code);
    const TvIoctlEntry* row = nullptr;
    if (code >= TV_INT_RANGE_FIRST && code - TV_INT_RANGE_FIRST < TV_INT_RANGE_CODES) {
        row = &TvIntRangeRows[TvIntRangeIndex[code - TV_INT_RANGE_FIRST]];
        if (row == &TvIntRangeRows[TV_INT_REFUSE]) {
            row = nullptr;
        }
    } else if (header) {
        row = TvFindRow(TvIntSingleRows, RTL_NUMBER_OF(TvIntSingleRows), code);
    }
    if (row == nullptr) {
        TvMgmtSetStatus(&request, EXT_STATUS_UNSUPPORTED);
        return FALSE;
    }
    TvRunRow(Adapter, Srb, &request, row, TRUE);
    return TRUE;
}

BOOLEAN TvStartExIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TvMgmtRequest request;
    ULONG code = 0;
    const BOOLEAN header = TvBeginDispatch(Srb, &request, &code);
    const TvIoctlEntry* row =
        header ? TvFindRow(TvExtRows, RTL_NUMBER_OF(TvExtRows), code) : nullptr;
    if (row == nullptr) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvStartExIoctl: Unsupported IOCTL %x\n", code);
        TvMgmtSetStatus(&request, EXT_STATUS_UNSUPPORTED);
        return FALSE;
    }
    TvRunRow(Adapter, Srb, &request, row, TRUE);
    const PUCHAR status = (PUCHAR)TvMgmtIn(&request, TV_MGMT_STATUS, sizeof(ULONG));
    if ((row->Flags & TV_ROW_PENDING_ON_OK) && SrbGetSrbStatus(Srb) == SRB_STATUS_SUCCESS &&
        status != nullptr && FcReadLe32(status) == EXT_STATUS_OK) {
        SrbSetSrbStatus(Srb, SRB_STATUS_PENDING);
    }
    return TRUE;
}

BOOLEAN TvStartIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvMgmtRequest request;
    TvMgmtFromSrb(&request, Srb);
    const PSRB_IO_CONTROL io = TvMgmtIoHeader(&request);
    const ULONG code = io != nullptr ? io->ControlCode : 0;
    BOOLEAN taken = FALSE;
    const TvIoctlEntry* row =
        io != nullptr ? TvFindRow(TvFirstLevelRows, RTL_NUMBER_OF(TvFirstLevelRows), code)
                      : nullptr;
    if (row != nullptr) {
        SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
        TvRunRow(Adapter, Srb, &request, row, FALSE);
        taken = TRUE;
    } else {
        taken = TvInIoctl(Adapter, Srb) || TvStartExIoctl(Adapter, Srb);
        if (!taken) {
            TvDebug(TV_DBG_STARTUP, Adapter, "TvStartIoctl: Unsupported IOCTL code %x\n", code);
            SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        }
    }
    if (SrbGetSrbStatus(Srb) != SRB_STATUS_PENDING) {
        StorPortNotification(RequestComplete, Adapter, Srb);
    }
    return taken;
}

VOID TvZcsmiIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvRefuseManagementRequest(Adapter, Srb);  // placeholder until the OEM interfaces
}
