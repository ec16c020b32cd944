// Crash-dump miniport: what stands in for the routines later work builds. Boot-target discovery
// and the request path (CrvCdpDiscoveryNotYetBuilt, the start-I/O that refuses every request)
// and the DHI-2/3 generation (KtNotYetBuilt). Each fails safe: no discovery step runs, no request
// reaches the adapter, and a DHI-2/3 function is not claimed.
#include "crvstor/dump/dump_records.h"

VOID CrvCdpDiscoveryNotYetBuilt(CrvCdpDeviceExtension* Ext, const VOID* Completion) {
    const UCHAR* entry = (const UCHAR*)Completion;
    if (entry == nullptr) {
        StorPortDebugPrint(0, "CrvCdpDiscoveryNotYetBuilt: %p state %d step not taken\n", Ext,
                           (ULONG)Ext->discState);
        return;
    }
    StorPortDebugPrint(0, "CrvCdpDiscoveryNotYetBuilt: %p state %d entry %08x %08x %08x %08x\n",
                       Ext, (ULONG)Ext->discState, FcReadLe32(entry, 0), FcReadLe32(entry, 4),
                       FcReadLe32(entry, 8), FcReadLe32(entry, 12));
}

BOOLEAN KtNotYetBuilt(CrvCdpDeviceExtension* Ext) {
    StorPortDebugPrint(
        0, "KtNotYetBuilt: %p DHI-2/3 adapters are not driven by this miniport yet\n", Ext);
    return FALSE;
}

// Until boot-target I/O is built every request is refused, so a dump fails visibly instead of
// writing nowhere. DISPATCH.
BOOLEAN CrvCdpStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    CrvCdpDiscoveryNotYetBuilt((CrvCdpDeviceExtension*)DeviceExtension, nullptr);
    Srb->SrbStatus = SRB_STATUS_NO_DEVICE;
    StorPortNotification(RequestComplete, DeviceExtension, Srb);
    return TRUE;
}
