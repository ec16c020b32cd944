// The bridge's handling of FC port layer events: the management view refresh, not built yet
// (it traces). State events reach only the handlers registered in the discovery objects' slots.
// Adapter lock held.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"

void CrvBridgeHandleManagementEvent(CrvDeviceExtension* Adapter, ULONG Kind, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleManagementEvent: not built: Kind: %d...\n", Kind);
}
