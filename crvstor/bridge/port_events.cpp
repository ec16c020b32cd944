// The bridge's handling of FC port layer events: the management view refresh and the discovery
// DPC, not built yet (they trace). State events reach only the handlers registered in the
// discovery objects' slots. Adapter lock held.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"

void CrvBridgeHandleManagementEvent(CrvDeviceExtension* Adapter, ULONG Kind, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleManagementEvent: not built: Kind: %d...\n", Kind);
}

void CrvBridgeQueueDiscoveryDPC(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeQueueDiscoveryDPC: not built...\n");
}

void CrvBridgeResetComplete(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeResetComplete: not built...\n");
}

void CrvBridgeCheckReportChange(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeCheckReportChange: not built...\n");
}
