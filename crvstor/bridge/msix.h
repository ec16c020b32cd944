// Processor topology and MSI-X configuration (msix.cpp): what find-adapter learns of the
// processors and what HwInitialize settles of the messages, the interrupt synchronisation and
// the completion paths. PASSIVE.
#pragma once

#include "crvstor/bridge/crvstor.h"

// Processor, group, node and core counts (defaults 16, 1, 4 and 8 when the topology cannot be
// queried, or for ConfigScale 0 on more than 16 processors) and the processor-node map.
void CrvStorGetProcessorConfiguration(CrvDeviceExtension* Adapter);
// The first dword of the MSI-X capability in the copied configuration space, or 0.
ULONG CrvStorGetMSIXInfo(CrvDeviceExtension* Adapter);
// The messages Storport granted, per-message synchronisation, the performance options and the
// message maps.
void CrvStorGetMSICapabilities(CrvDeviceExtension* Adapter);
// Maps the messages below MessageLimit to completion paths by the MSIXMode parameter and tells
// the port object the resulting path mask (all ones without the processor topology).
void CrvStorMapRedirectionPaths(CrvDeviceExtension* Adapter, ULONG MessageLimit);
