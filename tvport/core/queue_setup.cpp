// Multi-queue placement and firmware queue set-up. Until that work lands (T3) HwInitialize asks
// Storport for no performance option, find-adapter sees no processor groups and no NUMA set-up.
#include "tvport/core/chip.h"

ULONG TvInitPerfSupport(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return 0;  // placeholder until the queue placement (T3)
}

BOOLEAN TvEnumGroup(TvDeviceExtension* Adapter) {
    Adapter->ProcessorGroupCount = 0;  // placeholder until the queue placement (T3): no groups
    return FALSE;
}

ULONG TvPreQ(TvDeviceExtension* Adapter) {
    Adapter->Qom &= ~TV_QOM_NUMA_PERF;  // placeholder until the queue placement (T3)
    return 0xC1000001;
}
