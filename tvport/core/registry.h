// Registry-persisted adapter settings: the loaders find-adapter calls (host and OS names, the
// SPI flash address, the processor count, virtual-port databases, target link speeds, the
// device database, the boot target's replacement port name).
#pragma once

#include "tvport/core/devext.h"

BOOLEAN TvLoadHostNameOSNameFromRegistry(TvDeviceExtension* Adapter);
VOID TvLoadSpiAddrParamFromRegistry(TvDeviceExtension* Adapter);
VOID TvLoadNpParamFromRegistry(TvDeviceExtension* Adapter);
BOOLEAN TvLoadVPDatabaseFromRegistry(TvDeviceExtension* Adapter);
BOOLEAN TvLoadTvVPDatabaseFromRegistry(TvDeviceExtension* Adapter);
VOID TvLoadTargetLinkSpeedFromRegistry(TvDeviceExtension* Adapter);
BOOLEAN TvLoadDeviceDatabaseFromRegistry(TvDeviceExtension* Adapter);
VOID TvRetrieveRegistryVirtualPN(TvDeviceExtension* Adapter);
