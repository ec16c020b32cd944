// Discovery start of a DHI-4 port (discovery.cpp): HwInitialize engages the queue drive and
// puts the adapter into asynchronous initialisation. The FC port layer, its discovery DPC and
// the one-second timer are not built yet. PASSIVE (HwInitialize).
#pragma once

#include "crvstor/bridge/crvstor.h"

// Engages the queues with the granted message count (v vectors, v + 3 CQs, 2 WQs, 1 RQ pair)
// and the EQ delay limit; then devState 1 and a bus-change notification on path 0. FALSE
// without a port object or when the engagement failed.
BOOLEAN CrvBridgeStartDHI4Discovery(CrvDeviceExtension* Adapter);
