// Stand-ins for the two bridge services the DHI-2/3 reset calls (boot_device.cpp and the PCI
// configuration work of find-adapter build them). Each fails safe: nothing reaches the adapter
// or PCI configuration space.
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"

// Stand-in: the bridge's PCI configuration service replaces it; the command register is kept.
void CrvStorConfigPerrSerr(CrvDeviceExtension* Adapter, BOOLEAN Enable) {
    CrvDebugTraceAdapter(Adapter, "CrvStorConfigPerrSerr: not built: Enable: %X...\n",
                         (ULONG)Enable);
}

// Stand-in: the bridge's boot-device service replaces it; no BIOS data is written back.
void CrvRestoreBiosData(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvRestoreBiosData: not built...\n");
}
