// The DHI-4 ring object: its construction (lists, IocbContext pool, RingObjectOps slots 4 to 8),
// slot 5 (receive contexts onto the pending-receive list), slot 8 (receive cancellation,
// receive.cpp). Slots 4 and 7 are submission's (submit.cpp), slot 6 exchange recovery's
// (aborts.cpp); queue creation binds the WQs (queues.cpp).
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/hostif/pools.h"

// Slot 5: the context waits on the ring's pending-receive list for the next unsolicited
// sequence, with nothing received yet and no large-ELS buffer. Adapter lock held.
static BOOLEAN Dhi4AbQueueReceive(RingObject* Ring, UCHAR Queue, IocbContext* Context) {
    UNREFERENCED_PARAMETER(Queue);
    Dhi4AbReleaseLargeElsBuffer(Ring->ops.port, Context);
    Context->receiveOffset = 0;
    Context->payloadLength = 0;
    Context->state = DHI_CONTEXT_ON_RECEIVE_QUEUE;
    CrvSanityInsertTailList(&Dhi4AbGetRing(Ring)->pendingReceives, &Context->links);
    return TRUE;
}

// Slot 8: the receive contexts leave both lists; their owner takes them back.
static BOOLEAN Dhi4AbRingCancelReceives(RingObject* Ring, UCHAR FreeContexts) {
    UNREFERENCED_PARAMETER(FreeContexts);
    Dhi4AbCancelOutstandingReceives(Ring);
    return TRUE;
}

// The port constructor at PASSIVE, in find-adapter; nothing else touches the port yet.
BOOLEAN Dhi4AbRingConstructor(PortObject* Port, UCHAR Type, UCHAR Ordinal) {
    CrvDeviceExtension* adapter = Port->upperContext;
    DhiResourceRequest request;
    CrvSanityZeroMemory(&request, sizeof(request));
    request.size = sizeof(Dhi4RingObject);
    if (Ordinal >= DHI_MAX_RINGS || !DhiCommonAllocResource(adapter, DHI_POOL_NONPAGED, &request)) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbRingConstructor: Failed to allocate Ring Object...\n");
        return FALSE;
    }
    Dhi4RingObject* ring = (Dhi4RingObject*)request.virtualAddress;
    NT_ASSERT(((ULONG_PTR)ring & (sizeof(SLIST_HEADER) - 1)) == 0);
    CrvSanityZeroMemory(ring, sizeof(Dhi4RingObject));
    ring->common.ops.port = Port;
    ring->common.ordinal = Ordinal;
    ring->common.type = Type;
    CrvSanityInitializeListHead(&ring->common.resetList);
    CrvSanityInitializeListHead(&ring->common.waitQueue);
    CrvSanityInitializeListHead(&ring->common.freeList);
    for (ULONG i = 0; i < DHI4_COMMAND_PATHS; i++) {
        InitializeSListHead(&ring->pathLists[i]);
    }
    CrvSanityInitializeListHead(&ring->pendingReceives);
    CrvSanityInitializeListHead(&ring->activeReceives);

    if (!DhiCommonInitIocbContextPool(&ring->common, DhiCommonGetPoolSizeByType(Port, Type))) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbRingConstructor: Failed to allocate Ring Object...\n");
        return FALSE;
    }
    ring->common.ops.StartIocbCommand = Dhi4AbStartIocbCommand;
    ring->common.ops.QueueReceive = Dhi4AbQueueReceive;
    ring->common.ops.RingAbortAll = Dhi4AbRingAbortAll;
    ring->common.ops.StartWQECommand = Dhi4AbStartWQECommand;
    ring->common.ops.ResetRing = Dhi4AbRingCancelReceives;
    Port->rings[Ordinal] = &ring->common;
    CrvDebugTraceAdapter(
        adapter, "Dhi4AbRingConstructor: Constructed Ring Object for ring: %d, type: %d...\n",
        (ULONG)Ordinal, (ULONG)Type);
    return TRUE;
}
