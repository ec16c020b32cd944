// Stop and restart of the adapter, as far as the release of its memory needs them: stop marks
// the adapter stopped and shut down and resets the port (no DMA in flight afterwards); restart
// refuses. The bring-back-on-line work replaces both.
#include "crvstor/bridge/stop_restart.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"

void CrvBridgeStopAdapter(CrvDeviceExtension* Adapter) {
    Adapter->switches.stopped = 1;
    Adapter->switches.shutDown = 1;
    PortObject* port = Adapter->portObject;
    if (port == nullptr) {
        return;
    }
    if (port->dhiLevel == DHI_LEVEL_4 && !Dhi4AbResetPort(port, nullptr)) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeStopAdapter: port reset failed: adapter may still write its memory...\n");
    }
    // DHI-2/3: entry 18 resets the adapter into warm-start mode.
    if (port->dhiLevel != DHI_LEVEL_4 && port->ops.PortShutdown != nullptr) {
        port->ops.PortShutdown(port, FALSE, TRUE);
    }
}

void CrvBridgeShutDownAdapter(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeShutDownAdapter: shutting down the port...\n");
    CrvBridgeStopAdapter(Adapter);
}

BOOLEAN CrvBridgeRestartAdapter(CrvDeviceExtension* Adapter, PVOID Context, ULONG Flags) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Flags);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeRestartAdapter: restart not built yet: refused...\n");
    return FALSE;
}
