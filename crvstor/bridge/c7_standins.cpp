// Fail-safe stand-ins for the SCSI completion routines the timer calls; c7b replaces them.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/trace.h"

// No command is ever held for a retry delay yet, so there is nothing to release.
void CrvBridgeFlushRetryDelay(CrvDeviceExtension* Adapter, BOOLEAN FlushAll) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeFlushRetryDelay: not built: FlushAll: %d...\n",
                         (ULONG)FlushAll);
}

void CrvBridgeResetNodeStatistics(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeResetNodeStatistics: not built: Node: %X...\n",
                         (ULONG)(ULONG_PTR)Node);
}
