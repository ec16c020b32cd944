// Stand-ins for the routines of later work that the response side, the event handler and the
// adapter DPC call. Each fails safe: it traces what it was given and changes nothing it does not
// own, or ends a request with a refusal, until the work named beside it replaces it.
#include "tvport/core/later_handlers.h"

#include "tvport/core/response.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"

namespace {

VOID TvLaterTrace(TvDeviceExtension* Adapter, PCSTR Name, PUCHAR Entry) {
    TvDebug(TV_DBG_ERROR, Adapter, "%s: entry type %x handle %x not handled yet\n", Name,
            Entry != nullptr ? Entry[0] : 0, Entry != nullptr ? FcReadLe32(Entry + 4) : 0);
}

}  // namespace

// Until the management interfaces land: nothing can be copied back, so the request is refused.
BOOLEAN TvProcStatusMbxIocb(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry) {
    TvLaterTrace(Adapter, "TvProcStatusMbxIocb", Entry);
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
    return FALSE;
}
VOID TvWmiSendEventNotification(TvDeviceExtension* Adapter, USHORT Code, ULONG Word, PVOID Data,
                                ULONG Length) {
    UNREFERENCED_PARAMETER(Adapter);  // until the WMI provider
    UNREFERENCED_PARAMETER(Code);
    UNREFERENCED_PARAMETER(Word);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Length);
}

// Until the diagnostics, received-ELS and WMI work: traced.
// None of them is reached while the flags that start their work stay clear.
VOID TvDPortDiagCompletion(TvDeviceExtension* Adapter) {
    TvLaterTrace(Adapter, "TvDPortDiagCompletion", nullptr);
}
BOOLEAN TvRCPDebugDumpMCTP(TvDeviceExtension* Adapter) {
    TvLaterTrace(Adapter, "TvRCPDebugDumpMCTP", nullptr);
    return FALSE;
}
VOID TvBlinkLED(TvDeviceExtension* Adapter) {
    TvLaterTrace(Adapter, "TvBlinkLED", nullptr);
}
VOID TvCompleteWmiRequest(TvDeviceExtension* Adapter, PVOID Srb, PVOID RequestContext,
                          BOOLEAN Success, ULONG Size) {
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(RequestContext);
    UNREFERENCED_PARAMETER(Success);
    UNREFERENCED_PARAMETER(Size);
    TvLaterTrace(Adapter, "TvCompleteWmiRequest", nullptr);
}

// Until the QoS work: no device gets a QoS tag (the branch for a table that is not valid).
UCHAR TvZcsmiAssignQoSTag(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device) {
    UNREFERENCED_PARAMETER(Adapter);
    Device->DeviceFlags &= ~TV_DF_QOS_TAGGED;
    return 0;
}
