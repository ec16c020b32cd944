// Asynchronous login descriptors. Until the interrupt-driven discovery lands (T5) nothing takes a
// descriptor; ending one frees it and drops it from the in-use count.
#include "tvport/core/devext.h"

VOID TvFreeIoDesc(TvDeviceExtension* Adapter, TvIoDesc* Descriptor) {
    if (!(Descriptor->IoDescFlags & TV_IOD_IN_USE)) {
        return;
    }
    TvZeroMemory(Descriptor, sizeof(*Descriptor));
    const USHORT used = (USHORT)((Adapter->IoDescUsage >> 1) & 0x7FF);
    if (used != 0) {
        Adapter->IoDescUsage = (USHORT)((Adapter->IoDescUsage & ~0x0FFE) | ((used - 1) << 1));
    }
}
