// The adapter DPC. Until the DPC work lands it has nothing to do; it runs from the DPC object
// and, before DPCs are ready, inline from the interrupt service.
#include "tvport/core/io.h"

VOID TvAdapterDpc(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID SystemArgument1,
                  PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(HwDeviceExtension);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}

VOID TvDpcRoutine(TvDeviceExtension* Adapter, ULONG QueueIndex) {
    UNREFERENCED_PARAMETER(Adapter);  // placeholder until T4-tvport-io-path
    UNREFERENCED_PARAMETER(QueueIndex);
}
