// The WMI provider's registration, made once per find-adapter.
#pragma once

#include "tvport/core/devext.h"

VOID TvWmiInitialize(TvDeviceExtension* Adapter);
