// Stand-ins for the DHI-2/3 bring-up and the bridge's DHI-2/3 road that the error handling and
// the receive-buffer queues call before that work exists. Each fails safe: nothing reaches the
// adapter or PCI configuration space, and a re-initialisation that needs them fails, leaving
// the port off line.
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"

// Stand-in: the DHI-2/3 initialisation work (init23.cpp) replaces it.
BOOLEAN Dhi23AbMapAdapter(PortObject* Port) {
    CrvDebugTraceAdapter(Port->upperContext, "Dhi23AbMapAdapter: not built...\n");
    return (BOOLEAN)(Dhi23AbGetPort(Port)->registers != nullptr);
}

// Stand-in: the DHI-2/3 initialisation work (init23.cpp) replaces it; no interrupt is enabled.
USHORT Dhi23AbEnableInterrupt(PortObject* Port, USHORT MessagesGranted) {
    CrvDebugTraceAdapter(Port->upperContext, "Dhi23AbEnableInterrupt: not built: %d...\n",
                         (ULONG)MessagesGranted);
    return 0;
}

// Stand-in: the DHI-2/3 initialisation work (init23.cpp) replaces it; re-initialisation fails.
BOOLEAN Dhi23AbRunBringUpCommands(PortObject* Port, BOOLEAN Reinitialize) {
    CrvDebugTraceAdapter(Port->upperContext, "Dhi23AbRunBringUpCommands: not built: %d...\n",
                         (ULONG)Reinitialize);
    return FALSE;
}

// Stand-in: the bridge's DHI-2/3 find-adapter road replaces it; the command register is kept.
void CrvStorConfigPerrSerr(CrvDeviceExtension* Adapter, BOOLEAN Enable) {
    CrvDebugTraceAdapter(Adapter, "CrvStorConfigPerrSerr: not built: Enable: %X...\n",
                         (ULONG)Enable);
}

// Stand-in: the bridge's DHI-2/3 find-adapter road replaces it; no BIOS data is written back.
void CrvRestoreBiosData(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvRestoreBiosData: not built...\n");
}
