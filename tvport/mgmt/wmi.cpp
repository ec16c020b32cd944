// The WMI provider. Until the provider lands (a later issue) no GUID is registered.
#include "tvport/mgmt/wmi.h"

VOID TvWmiInitialize(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);  // placeholder until the WMI provider
}
