// The adapter record's two resource pools (0 nonpaged, 1 uncached with physical addresses), as
// the host interface lays them out at start-up. Find-adapter records them; the host-interface
// allocator looks them up. No lock: written once before any other path runs.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"

void CrvBridgeInitResourcePools(CrvDeviceExtension* Adapter, PVOID Pool0, PVOID Pool1) {
    Adapter->resourcePools[0] = Pool0;
    Adapter->resourcePools[1] = Pool1;
}

PVOID CrvBridgeGetResourcePool(CrvDeviceExtension* Adapter, UCHAR Kind) {
    if (Adapter == nullptr || Kind > 1) {
        return nullptr;
    }
    return Adapter->resourcePools[Kind];
}
