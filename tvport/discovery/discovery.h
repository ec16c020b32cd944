// Services of fabric discovery that start-up and the flash configuration readers call: the
// FC-SP key database load and a virtual port's QoS set-up.
#pragma once

#include "tvport/core/devext.h"

// Loads the FC-SP key database from the registry (fcsp.cpp, declared with the rest of FC-SP).
VOID TvFcspGetKeyDatabase(TvDeviceExtension* Adapter);
// Sets the port QoS of virtual port VpIndex from a QoS value; TRUE when set (qos.cpp).
BOOLEAN TvSetupVpPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR QosValue);
