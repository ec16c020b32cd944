// Chip reset. Until the reset sequence lands (T2) the chip is left as it is and the reset
// reports success.
#include "tvport/core/chip.h"

BOOLEAN TvResetRcp(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return TRUE;  // placeholder until the chip reset (T2)
}
