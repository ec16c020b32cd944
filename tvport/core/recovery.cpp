// Error recovery and resets. Until that work lands (T6) a bus reset has nothing to reset.
#include "tvport/core/io.h"

BOOLEAN TvResetBus(PVOID DeviceExtension, ULONG PathId) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(PathId);
    return TRUE;  // placeholder until recovery (T6)
}
