// Multi-queue placement and firmware queue set-up. Until that work lands (T3) HwInitialize asks
// Storport for no performance option.
#include "tvport/core/chip.h"

ULONG TvInitPerfSupport(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return 0;  // placeholder until the queue placement (T3)
}
