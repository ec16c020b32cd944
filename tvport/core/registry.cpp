// Registry-persisted adapter settings. Until the registry readers land (a later issue) nothing
// stored is found: the host and OS names stay empty and every database stays as it is.
#include "tvport/core/registry.h"

BOOLEAN TvLoadHostNameOSNameFromRegistry(TvDeviceExtension* Adapter) {
    Adapter->HostName[0] = 0;  // placeholder until the registry readers
    Adapter->OsName[0] = 0;
    return FALSE;
}

VOID TvLoadSpiAddrParamFromRegistry(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
}

VOID TvLoadNpParamFromRegistry(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
}

BOOLEAN TvLoadVPDatabaseFromRegistry(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return FALSE;
}

BOOLEAN TvLoadTvVPDatabaseFromRegistry(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return FALSE;
}

VOID TvLoadTargetLinkSpeedFromRegistry(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
}

BOOLEAN TvLoadDeviceDatabaseFromRegistry(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return FALSE;
}

VOID TvRetrieveRegistryVirtualPN(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
}
