// Interrupt service. Until the interrupt routine lands (T2) no interrupt is claimed.
#include "tvport/core/isr.h"

BOOLEAN TvIsr(PVOID DeviceExtension) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    return FALSE;  // placeholder until the interrupt service (T2)
}

BOOLEAN TvMsiIsr(PVOID DeviceExtension, ULONG MessageId) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(MessageId);
    return FALSE;  // placeholder until the interrupt service (T2)
}
