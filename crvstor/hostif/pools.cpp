// Resource pools and dynamic resources of a port. The two resource pools are laid out once at
// find-adapter and only ever carved (never given back); the dynamic-resource chain holds the few
// blocks the upper layers allocate after start-up, so that stop can release all of them.
// Pool carving runs under the adapter lock or at find-adapter; the chain is changed only by
// find-adapter, management and stop, which Storport serialises (PASSIVE or DISPATCH). A chained
// block is zeroed before it is freed: some hold secrets (authentication entries).
#include "crvstor/hostif/pools.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/port_object.h"

namespace {

// Zero fill the compiler cannot drop although the block is freed right after.
void DhiCommonWipeBlock(DhiDynResBlock* Block) {
    volatile UCHAR* payload = (volatile UCHAR*)(Block + 1);
    for (ULONG_PTR i = 0; i < Block->payloadSize; i++) {
        payload[i] = 0;
    }
}

}  // namespace

// ---- resource pools ----

// A region smaller than the header room gets no free bytes, so that every request fails.
void DhiCommonInitResourcePool(PVOID Region, ULONG Size) {
    CrvSanityZeroMemory(Region, Size);
    DhiResourcePool* pool = (DhiResourcePool*)Region;
    pool->start = (PUCHAR)Region + DHI_POOL_HEADER_ROOM;
    pool->cursor = pool->start;
    pool->freeBytes = Size > DHI_POOL_HEADER_ROOM ? Size - DHI_POOL_HEADER_ROOM : 0;
}

BOOLEAN DhiCommonInitialize(CrvDeviceExtension* Adapter, PVOID NonpagedBase, PVOID UncachedBase,
                            ULONG NonpagedSize, ULONG UncachedSize, ULONG64 UncachedPhysical) {
    // Room for rounding the nonpaged base up to 8.
    ULONG nonpagedSize = NonpagedSize > 8 ? NonpagedSize - 8 : 0;
    CrvDebugTraceAdapter(Adapter, "DhiCommonInitialize: NonpagedSize: %d: UncachedSize: %d...\n",
                         nonpagedSize, UncachedSize);
    DhiDriver.instanceCount++;
    CrvDebugTraceAdapter(Adapter, "DhiCommonInitialize: New instance count: %d...\n",
                         (ULONG)DhiDriver.instanceCount);

    PVOID pool0 = (PVOID)ALIGN_UP_BY((ULONG_PTR)NonpagedBase, 8);
    DhiCommonInitResourcePool(pool0, nonpagedSize);
    DhiCommonInitResourcePool(UncachedBase, UncachedSize);
    DhiResourcePool* pool1 = (DhiResourcePool*)UncachedBase;
    ULONG64 physical = UncachedPhysical + DHI_POOL_HEADER_ROOM;
    pool1->physicalCursorLow = (ULONG)physical;
    pool1->physicalCursorHigh = (ULONG)(physical >> 32);
    pool1->physicalStartLow = pool1->physicalCursorLow;
    pool1->physicalStartHigh = pool1->physicalCursorHigh;
    pool1->hasPhysicalAddresses = TRUE;
    CrvBridgeInitResourcePools(Adapter, pool0, pool1);

    if (DhiDriver.portHeader == nullptr) {
        DhiPortHeader* header = &DhiDriver.portHeaderStorage;
        CrvDebugTraceAdapter(Adapter,
                             "DhiCommonInitialize: Initializing Port Header: %X size %d...\n",
                             (ULONG)(ULONG_PTR)header, (ULONG)sizeof(*header));
        CrvSanityZeroMemory(header, sizeof(*header));
        CrvSanityInitializeListHead(&header->ports);
        DhiDriver.portHeader = header;
    }
    return TRUE;
}

BOOLEAN DhiCommonAllocResource(CrvDeviceExtension* Adapter, UCHAR Kind,
                               DhiResourceRequest* Request) {
    DhiResourcePool* pool = (DhiResourcePool*)CrvBridgeGetResourcePool(Adapter, Kind);
    if (pool == nullptr) {
        return FALSE;
    }
    ULONG64 size = ALIGN_UP_BY((ULONG64)Request->size, DHI_POOL_ROUNDING);
    if (pool->hasPhysicalAddresses) {
        size = ALIGN_UP_BY(size, DHI_POOL_UNCACHED_ROUNDING);
    }
    if (size > pool->freeBytes) {
        CrvDebugTraceAdapter(
            Adapter,
            "DhiCommonAllocResource: Request for %d bytes failed: %d bytes available: HasPhysAddr: %d...\n",
            Request->size, pool->freeBytes, (ULONG)pool->hasPhysicalAddresses);
        return FALSE;
    }
    Request->virtualAddress = pool->cursor;
    pool->cursor += size;
    if (pool->hasPhysicalAddresses) {
        ULONG64 physical = ((ULONG64)pool->physicalCursorHigh << 32) | pool->physicalCursorLow;
        Request->physicalLow = (ULONG)physical;
        Request->physicalHigh = (ULONG)(physical >> 32);
        physical += size;
        pool->physicalCursorLow = (ULONG)physical;
        pool->physicalCursorHigh = (ULONG)(physical >> 32);
    }
    pool->freeBytes -= (ULONG)size;
    Request->size = (ULONG)size;
    if (size >= DHI_POOL_TRACE_THRESHOLD) {
        CrvDebugTraceAdapter(
            Adapter,
            "DhiCommonAllocResource: Request for %d bytes granted: %d bytes remaining: HasPhysAddr: %d...\n",
            Request->size, pool->freeBytes, (ULONG)pool->hasPhysicalAddresses);
    }
    return TRUE;
}

ULONG DhiCommonQueryFreeResource(CrvDeviceExtension* Adapter, UCHAR Kind) {
    DhiResourcePool* pool = (DhiResourcePool*)CrvBridgeGetResourcePool(Adapter, Kind);
    return pool != nullptr ? pool->freeBytes : 0;
}

// ---- dynamic resources ----

PVOID DhiCommonAllocDynRes(PortObject* Port, ULONG Size) {
    ULONG_PTR payload = ALIGN_UP_BY(Size, 8);
    DhiDynResBlock* block = (DhiDynResBlock*)ExAllocatePoolWithTag(
        NonPagedPoolNx, payload + sizeof(DhiDynResBlock), CRV_POOL_TAG);
    if (block == nullptr) {
        return nullptr;
    }
    if (payload >= DHI_DYNRES_TRACE_THRESHOLD) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "DhiCommonAllocDynRes: Allocated block: Size: %d...\n",
                             (ULONG)payload);
    }
    block->payloadSize = payload;
    block->next = Port->dynResChain;
    Port->dynResChain = block;
    return block + 1;
}

void DhiCommonFreeDynRes(PortObject* Port, PVOID Payload) {
    DhiDynResBlock** link = &Port->dynResChain;
    while (*link != nullptr) {
        DhiDynResBlock* block = *link;
        if ((PVOID)(block + 1) == Payload) {
            *link = block->next;
            DhiCommonWipeBlock(block);
            ExFreePoolWithTag(block, CRV_POOL_TAG);
            return;
        }
        link = &block->next;
    }
}

void DhiCommonReleaseDynRes(PortObject* Port) {
    while (Port->dynResChain != nullptr) {
        DhiDynResBlock* block = Port->dynResChain;
        Port->dynResChain = block->next;
        CrvDebugTraceAdapter(Port->upperContext, "DhiCommonReleaseDynRes: Freed block at: %X...\n",
                             (ULONG)(ULONG_PTR)block);
        DhiCommonWipeBlock(block);
        ExFreePoolWithTag(block, CRV_POOL_TAG);
    }
}
