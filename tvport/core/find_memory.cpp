// Find-adapter's interrupt, queue and memory steps: firmware-dump buffers, interrupt and
// multi-queue decisions, the uncached extension, trace ring, databases and virtual ports, and
// their re-acquisition at restart. Until that work lands (T2) the adapter gets one SCSI bus,
// no queues, no uncached extension and keeps the inline trace ring; nothing is acquired, so a
// restart has nothing to acquire again.
#include "tvport/core/lifecycle.h"

VOID TvFindDumpBuffers(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);  // placeholder until the memory layout (T2)
}

ULONG TvFindQueuesAndMemory(TvDeviceExtension* Adapter, PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(ArgumentString);
    ConfigInfo->NumberOfBuses = 1;  // placeholder until the memory layout (T2)
    ConfigInfo->InitiatorBusId[0] = (CHAR)0x80;
    return SP_RETURN_FOUND;
}

BOOLEAN TvRestartAcquireBlocks(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);  // placeholder until the memory layout (T2)
    return TRUE;
}
