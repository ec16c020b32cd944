// Dynamic resources of a port: the few blocks the upper layers allocate after start-up,
// chained on the port object so that stop can release all of them. Runs at PASSIVE or
// DISPATCH; the chain is changed only by find-adapter, management and stop, which Storport
// serialises. A block is zeroed before it is freed: some hold secrets (authentication
// entries).
#include "crvstor/hostif/port_object.h"
#include "crvstor/bridge/trace.h"

namespace {

// Zero fill the compiler cannot drop although the block is freed right after.
void DhiCommonWipeBlock(DhiDynResBlock* Block) {
    volatile UCHAR* payload = (volatile UCHAR*)(Block + 1);
    for (ULONG_PTR i = 0; i < Block->payloadSize; i++) {
        payload[i] = 0;
    }
}

}  // namespace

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
