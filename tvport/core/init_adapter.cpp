// Adapter initialisation and firmware start. Until the start sequence lands (T3) the adapter
// stays disabled: state 0, the adapter-disabled bit, and TRUE as for any failed start.
#include "tvport/core/chip.h"

BOOLEAN TvInitializeAdapter(TvDeviceExtension* Adapter) {
    Adapter->AdapterState = 0;  // placeholder until the adapter start (T3)
    Adapter->AdapterFlags |= TV_AF_DISABLED;
    return TRUE;
}
