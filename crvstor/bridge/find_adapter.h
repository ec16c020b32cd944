// Adapter start-up helpers other files and tests call (find_adapter.cpp). PASSIVE.
#pragma once

#include "crvstor/bridge/crvstor.h"

// Decodes the scratch-pad register of the copied configuration space into DHILevel, chipType,
// IFType and the flag; TRUE for a DHI-4 adapter (also for a valid register with an unknown
// level), FALSE for DHI-2/3 or an invalid register.
BOOLEAN CrvStorIsDHI4Port(CrvDeviceExtension* Adapter);
// FC or FCoE personality and the service name, from the PCI identity.
void CrvStorSetPersonality(CrvDeviceExtension* Adapter);
