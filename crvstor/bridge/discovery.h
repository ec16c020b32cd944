// Discovery start of a DHI-4 port (discovery.cpp): HwInitialize engages the queue drive and
// puts the adapter into asynchronous initialisation; the discovery DPC's start of one
// identifier. The FC port layer and the one-second timer are not built yet.
#pragma once

#include "crvstor/bridge/crvstor.h"

// Engages the queues with the granted message count (v vectors, v + 3 CQs, 2 WQs, 1 RQ pair)
// and the EQ delay limit; then devState 1 and a bus-change notification on path 0. FALSE
// without a port object or when the engagement failed. PASSIVE (HwInitialize).
BOOLEAN CrvBridgeStartDHI4Discovery(CrvDeviceExtension* Adapter);

// Discovery DPC (DISPATCH, adapter lock not held): starts discovery for DiscoveryId. FALSE for a
// duplicate event (the port already holds a discovery reference for it), an identifier outside
// the port's table, and, until the FC port layer exists, every other event.
BOOLEAN CrvBridgeStartDiscoveryDPC(CrvDeviceExtension* Adapter, ULONG DiscoveryId);
