// Find-adapter. Adapter start-up is not built yet: every adapter is reported as not found and
// nothing of the device extension or the configuration is touched, so Storport starts no
// adapter and calls none of the other callbacks.
#include "crvstor/bridge/stor_callbacks.h"

ULONG CrvStorFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                         PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                         PBOOLEAN Again) {
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(HwContext);
    UNREFERENCED_PARAMETER(BusInformation);
    UNREFERENCED_PARAMETER(ArgumentString);
    UNREFERENCED_PARAMETER(ConfigInfo);
    UNREFERENCED_PARAMETER(Again);
    return SP_RETURN_NOT_FOUND;
}
