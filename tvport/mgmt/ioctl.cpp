// Management requests: the routing of an SRB_IO_CONTROL by signature family, and the NRVT
// code-to-handler table. Until the management interfaces land every row but the NPIV request is
// not built: its request is answered SRB_STATUS_INVALID_REQUEST, as are unknown codes, the OEM
// families and WMI requests. Each handler that lands replaces one row's marker.
#include "tvport/mgmt/ioctl.h"

#include "tvport/core/io.h"
#include "tvport/core/iocb.h"
#include "tvport/core/textlib.h"
#include "tvport/discovery/npiv.h"

#define TV_EXT_DETAIL_STATUS 48  // DetailStatus in the extended header

static VOID TvRefuseManagementRequest(TvDeviceExtension* Adapter, PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    StorPortNotification(RequestComplete, Adapter, Srb);
}

// The one route the management dispatch has so far: the NPIV request. The handler reports in
// the extended header's Status; the SRB succeeds so that the caller gets its buffer back.
static VOID TvIoctlVp(TvDeviceExtension* Adapter, PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    TvStartIoctlVP(Adapter, Srb);
    PUCHAR buffer = (PUCHAR)SrbGetDataBuffer(Srb);
    if (SrbGetSrbStatus(Srb) == SRB_STATUS_SUCCESS &&
        SrbGetDataTransferLength(Srb) >= TV_EXT_DETAIL_STATUS + sizeof(ULONG)) {
        FcWriteLe32(buffer, TV_EXT_DETAIL_STATUS, 0);
    }
    StorPortNotification(RequestComplete, Adapter, Srb);
}

typedef VOID TV_IOCTL_HANDLER(TvDeviceExtension* Adapter, PVOID Srb);

struct TvIoctlEntry {
    ULONG Code;
    TV_IOCTL_HANDLER* Handler;  // null: the handler is not built yet
    PCSTR Name;
};

// A handler the management work has not built yet; the management work replaces it.
#define TV_NOT_BUILT(code, name) \
    { code, nullptr, name }

// The NRVT codes: the first-level codes, the internal and driver-maintenance codes, and the
// extended codes. A row whose work happens in the dispatcher itself is named for its code.
static const TvIoctlEntry TvNrvtTable[] = {
    TV_NOT_BUILT(0xF000000B, "TvStartIoctlMaGetData"),
    TV_NOT_BUILT(0xF0006054, "TvStartIoctlLunReset"),
    TV_NOT_BUILT(0xF000A144, "TvStartIoctlForceRcpDump"),
    TV_NOT_BUILT(0xF000A1C4, "TvStartIoctDiagMailbox"),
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
    TV_NOT_BUILT(0xF0001024, "TvINTGetFwDumpBuffer"),
    TV_NOT_BUILT(0xF0001041, "TvINTReloadFwAndVersions"),
    TV_NOT_BUILT(0xF0001042, "INT_CC_COEX_RESET"),
    TV_NOT_BUILT(0xF0001043, "TvINTMbxCmdPassThru"),
    TV_NOT_BUILT(0xF0001045, "INT_CC_NOP"),
    TV_NOT_BUILT(0xF0001047, "TvINTGetFwDumpBinaryBuffer"),
    TV_NOT_BUILT(0xF0001048, "TvINTGetFcMctpDump"),
    TV_NOT_BUILT(0xF0001049, "TvINTForceFcMctpDump"),
    TV_NOT_BUILT(0xF000104A, "TvINTMaiboxPassThru"),
    TV_NOT_BUILT(0xF000104B, "TvGetTpDump"),
    TV_NOT_BUILT(TV_IOCTL_TRACE_COPY, "TvStartIoctlGetTraceBuffer"),
    TV_NOT_BUILT(TV_IOCTL_TRACE_LEVEL, "TvStartIoctlSetTraceLevel"),
    TV_NOT_BUILT(0xF0006C90, "TvStartIoctlDumpRcp"),
    TV_NOT_BUILT(TV_IOCTL_TRACE_PARAMETERS, "TvStartIoctlGetTraceInitParams"),
    TV_NOT_BUILT(0xF0006C98, "TvStartIoctlSetTimeStampLog"),
    TV_NOT_BUILT(0xF0006C9C, "TvPrintDeviceTable"),
    TV_NOT_BUILT(0xF0006CA0, "TvStartIoctlGetAdapterCopy"),
    TV_NOT_BUILT(0xF0006CA8, "IOCTL_PQM_CC_LOG_ERROR"),
    {IOCTL_PQM_CC_VP, TvIoctlVp, "TvStartIoctlVP"},
    TV_NOT_BUILT(0xF0006CC4, "IOCTL_PQM_CC_GET_MSI_INFO"),
    TV_NOT_BUILT(0xF0006CC8, "IOCTL_PQM_CC_LOAD_QUENNA_FW_FILE"),
    TV_NOT_BUILT(TV_IOCTL_QUERY, "TvEXTIQuery"),
    TV_NOT_BUILT(0xF0001003, "TvEXTIRegisterRSCN"),
    TV_NOT_BUILT(0xF0001004, "TvEXTIGetRSCN"),
    TV_NOT_BUILT(0xF0001005, "TvEXTISendRNID"),
    TV_NOT_BUILT(0xF0001007, "TvEXTIDataGet"),
    TV_NOT_BUILT(0xF0001008, "TvEXTIDataSet"),
    TV_NOT_BUILT(0xF0001009, "TvEXTIScsiPassThrough"),
    TV_NOT_BUILT(0xF000100A, "TvEXTICTPassThrough"),
    TV_NOT_BUILT(0xF0001040, "TvExtElsPt"),
};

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

VOID TvStartIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    PSRB_IO_CONTROL header = (PSRB_IO_CONTROL)SrbGetDataBuffer(Srb);
    for (ULONG i = 0; header != nullptr && i < RTL_NUMBER_OF(TvNrvtTable); i++) {
        const TvIoctlEntry& entry = TvNrvtTable[i];
        if (entry.Code != header->ControlCode) {
            continue;
        }
        if (entry.Handler != nullptr) {
            entry.Handler(Adapter, Srb);
            return;
        }
        TvNotBuilt(Adapter, entry.Name);
        break;
    }
    TvRefuseManagementRequest(Adapter, Srb);
}

VOID TvZcsmiIoctl(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvRefuseManagementRequest(Adapter, Srb);  // placeholder until the OEM interfaces
}

VOID TvWmiSrb(TvDeviceExtension* Adapter, PVOID Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvRefuseManagementRequest(Adapter, Srb);  // placeholder until the WMI provider
}
