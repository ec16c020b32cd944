// Firmware-dump entry: the request for a dump that the driver makes on a fatal failure.
#pragma once

#include "tvport/core/devext.h"

VOID TvRCPDebugDump24(TvDeviceExtension* Adapter, USHORT Reason);
