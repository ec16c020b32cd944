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

// Until the T10 DIF work: never reached while ExtraFlags5 bit 2 stays clear; the completion
// goes on as usual.
BOOLEAN TvProcDIFCmdComp(TvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    return TRUE;
}

VOID TvSendDifInquiry(TvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);  // until the T10 DIF work
    UNREFERENCED_PARAMETER(Srb);
}

// Until T5-tvport-discovery: traced and dropped.
VOID TvRscnProcIoDesc(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvLaterTrace(Adapter, "TvRscnProcIoDesc", Entry);
}
VOID TvIFProcComplete(TvDeviceExtension* Adapter) {
    TvLaterTrace(Adapter, "TvIFProcComplete", nullptr);
}
// Until T5-tvport-discovery: no RSCN pass runs; the queue is emptied.
VOID TvIFProcRscnEntry(TvDeviceExtension* Adapter) {
    Adapter->RscnOut = Adapter->RscnIn;
}
// Until T5-tvport-discovery: no virtual port takes an RSCN.
BOOLEAN TvMatchRscnToActiveVp(TvDeviceExtension* Adapter, ULONG Word, ULONG Mode) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Word);
    UNREFERENCED_PARAMETER(Mode);
    return FALSE;
}
// Until the interrupt-driven update: no fabric-name query follows the registrations; the pass
// ends here.
VOID TvSnsGetFabricNameIntr(TvDeviceExtension* Adapter) {
    TvLaterTrace(Adapter, "TvSnsGetFabricNameIntr", nullptr);
    TvIFProcComplete(Adapter);
}
// Until the NPIV work: a virtual port's registration ends its pass.
VOID TvVpRegisterSCRCB(TvDeviceExtension* Adapter) {
    TvLaterTrace(Adapter, "TvVpRegisterSCRCB", nullptr);
    TvIFProcComplete(Adapter);
}

// Until the fabric-services work (FDMI, fabric priority, target link speed, FC-SP, received
// ELS and ABTS): traced.
VOID TvProcIFFdmiStatus(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvLaterTrace(Adapter, "TvProcIFFdmiStatus", Entry);
}
VOID TvProcGFOStatus(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvLaterTrace(Adapter, "TvProcGFOStatus", Entry);
}
VOID TvTargetLSStatus(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvLaterTrace(Adapter, "TvTargetLSStatus", Entry);
}
// A management ELS pass-through cannot be reported yet: refused.
VOID TvProcStatusEls(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry) {
    TvLaterTrace(Adapter, "TvProcStatusEls", Entry);
    SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
}
// Until the FDMI work (T8): no speed capability is known.
USHORT TvGetPortSpeedBits(TvDeviceExtension* Adapter, ULONG Which) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetPortSpeedBits: %x not known yet\n", Which);
    return 0;
}
// Until the polled fabric update (T5): traced, the login reported failed.
ULONG TvLoginPublicDevice(TvDeviceExtension* Adapter, PUSHORT LoopId, const UCHAR PortId[3],
                          USHORT Option) {
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvLoginPublicDevice: LID %04x PID %02x%02x%02x Options %x not logged in yet\n",
            *LoopId, PortId[0], PortId[1], PortId[2], Option);
    return 1;
}
// Until the management interfaces land: the request succeeds with nothing copied.
BOOLEAN TvProcStatusMbxIocb(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Entry);
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    return TRUE;
}
VOID TvWmiSendEventNotification(TvDeviceExtension* Adapter, USHORT Code, ULONG Word, PVOID Data,
                                ULONG Length) {
    UNREFERENCED_PARAMETER(Adapter);  // until the WMI provider
    UNREFERENCED_PARAMETER(Code);
    UNREFERENCED_PARAMETER(Word);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Length);
}
