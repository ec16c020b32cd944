// IocbContext pools (one per ring) and the MbxContext pool of a port: built once from the
// resource pools at start-up, rebuilt in place after a reset, and taken and returned as list
// operations of constant time; also the block layout and mailbox-request steps both families'
// builders and engines share. Runs under the adapter lock; never allocates from the system.
// The port's incarnation byte separates context generations: a free of a context taken before
// a re-initialisation is refused.
#include "crvstor/hostif/contexts.h"

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/family.h"
#include "crvstor/hostif/pools.h"

namespace {

// The map limit of a ring type: the descriptors each context is built for.
ULONG DhiCommonGetMapLimitByType(PortObject* Port, UCHAR Type) {
    // Only the low 16 bits of ring0MapLimit count, so 0x00020040 gives 0x40, and the narrowing to
    // USHORT for DHI-4 loses nothing of it. A type with no case of its own gets the small limit.
    switch (Type) {
        case DHI_RING_TYPE_FCP_INITIATOR:
            return Port->ring0MapLimit & 0xFFFF;
        case DHI_RING_TYPE_WSD_SEQUENCE:
            return DHI_MAP_LIMIT_WSD;
        default:
            return DHI_MAP_LIMIT_SMALL;
    }
}

// Both pool set-up paths of the families meet here: level 4 and above goes to the DHI-4 builder,
// anything lower to the DHI-2/3 one. A FALSE from the builder ends the pool at the contexts built
// so far.
BOOLEAN DhiCommonInitRequestContext(PortObject* Port, IocbContext* Context, ULONG MapLimit) {
    if (Port->dhiLevel >= DHI_LEVEL_4) {
        return Dhi4AbInitIocbRequestContext(Port, Context, (USHORT)MapLimit, nullptr, 0, 0);
    }
    return Dhi23AbInitIocbRequestContext(Port, Context, MapLimit, nullptr, 0, 0);
}

// Lays the MbxContext array out again and puts every context on the free list.
void DhiCommonBuildMbxContexts(PortObject* Port) {
    MbxContext* pool = Port->mbxPoolBase;
    // The whole array is wiped, including contexts that are still taken, so nobody may go on using
    // a context or its request from before this call.
    CrvSanityZeroMemory(pool, DHI_MBX_CONTEXTS * sizeof(MbxContext));
    // The list head and both counts start again together with the array. The loop then adds one to
    // each count per context linked, so the free count matches the list length.
    CrvSanityInitializeListHead(&Port->mbxFreeList);
    Port->mbxTotalCount = 0;
    Port->mbxFreeCount = 0;
    for (USHORT i = 0; i < DHI_MBX_CONTEXTS; i++) {
        MbxContext* context = &pool[i];
        context->index = i;
        context->self = context;
        context->port = Port;
        context->requestPort = Port;
        context->state = DHI_CONTEXT_FREE;
        CrvSanityInsertTailList(&Port->mbxFreeList, &context->links);
        Port->mbxTotalCount++;
        Port->mbxFreeCount++;
    }
}

}  // namespace

// ---- IocbContext pools ----

BOOLEAN DhiCommonInitIocbContextPool(RingObject* Ring, USHORT Count) {
    // Takes one nonpaged array for the ring, then has the family builder prepare each context in
    // index order and links the good ones. Only a failed array allocation returns FALSE; a builder
    // that fails part way leaves a shorter pool and still returns TRUE, so callers have to read
    // poolSize for the real number.
    PortObject* port = Ring->ops.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // Measured before the contexts are built, because their blocks can come out of the uncached
    // pool; the last trace subtracts what is left then to show what this ring consumed.
    ULONG uncachedBefore = DhiCommonQueryFreeResource(adapter, DHI_POOL_UNCACHED);
    CrvDebugTraceAdapter(
        adapter, "DhiCommonInitIocbContextPool: Current size of uncached pool: %d bytes...\n",
        uncachedBefore);

    DhiResourceRequest request;
    CrvSanityZeroMemory(&request, sizeof(request));
    request.size = (ULONG)Count * sizeof(IocbContext);
    if (!DhiCommonAllocResource(adapter, DHI_POOL_NONPAGED, &request)) {
        CrvDebugTraceAdapter(
            adapter,
            "DhiCommonInitIocbContextPool: Allocation failure on base block: %d bytes...\n",
            request.size);
        return FALSE;
    }
    IocbContext* pool = (IocbContext*)request.virtualAddress;
    CrvSanityZeroMemory(pool, (ULONG)Count * sizeof(IocbContext));
    // Kept so that a re-initialisation can walk the same array by index without allocating again.
    Ring->poolBase = pool;
    Ring->poolSize = 0;
    Ring->freeCount = 0;
    Ring->poolCapacity = 0;
    CrvSanityInitializeListHead(&Ring->freeList);

    ULONG mapLimit = DhiCommonGetMapLimitByType(port, Ring->type);
    for (USHORT i = 0; i < Count; i++) {
        IocbContext* context = &pool[i];
        // The tag is the index in the array. The free routine recognises contexts from outside the
        // pool by DHI_IOTAG_FROM_LIST in the tag, so Count has to be small enough that no index
        // carries that bit.
        context->ioTag = i;
        context->port = port;
        context->ring = Ring;
        // A context joins the list and the counts only once it is built. With Count 100 and a
        // failure at index 60, contexts 0 to 59 are usable and poolSize, freeCount and
        // poolCapacity are all 60.
        if (!DhiCommonInitRequestContext(port, context, mapLimit)) {
            break;
        }
        CrvSanityInsertTailList(&Ring->freeList, &context->links);
        Ring->poolSize++;
        Ring->freeCount++;
        Ring->poolCapacity++;
    }

    Ring->mapLimit = mapLimit;
    CrvDebugTraceAdapter(
        adapter, "DhiCommonInitIocbContextPool: Exteriorized map limit: %d extents...\n", mapLimit);
    // In target mode ring 0 publishes a limit of 0, although its contexts were built for mapLimit
    // descriptors. This has to follow the assignment above, which would otherwise overwrite the 0.
    if (port->targetMode && Ring->ordinal == 0) {
        Ring->mapLimit = 0;
    }
    CrvDebugTraceAdapter(
        adapter,
        "DhiCommonInitIocbContextPool: Initialized ring %d with %d-%d elements: map limit: %d extents...\n",
        (ULONG)Ring->ordinal, (ULONG)Ring->poolSize, (ULONG)Ring->poolSize, Ring->mapLimit);
    CrvDebugTraceAdapter(adapter,
                         "DhiCommonInitIocbContextPool: Consumed %d bytes of uncached pool...\n",
                         uncachedBefore - DhiCommonQueryFreeResource(adapter, DHI_POOL_UNCACHED));
    return TRUE;
}

// Relinks the contexts that already exist and leaves their DMA blocks as built. The old list is
// dropped by resetting its head, so contexts that were out at the time come back as free too.
void DhiCommonReInitIocbContextPool(RingObject* Ring, USHORT Count) {
    CrvSanityInitializeListHead(&Ring->freeList);
    Ring->poolSize = 0;
    Ring->freeCount = 0;
    // poolCapacity is the number of contexts that were really built, and it is not changed here.
    // With a capacity of 60, a Count of 100 gives 60; a Count of 40 gives 40, and a later call can
    // still go back up to 60.
    USHORT count = Count < Ring->poolCapacity ? Count : Ring->poolCapacity;
    for (USHORT i = 0; i < count; i++) {
        IocbContext* context = &Ring->poolBase[i];
        context->state = DHI_CONTEXT_FREE;
        CrvSanityInsertTailList(&Ring->freeList, &context->links);
        Ring->poolSize++;
        Ring->freeCount++;
    }
    CrvDebugTraceAdapter(
        Ring->ops.port->upperContext,
        "DhiCommonReInitIocbContextPool: Initialized ring %d with %d-%d elements: map limit: %d extents...\n",
        (ULONG)Ring->ordinal, (ULONG)Ring->poolSize, (ULONG)Ring->poolSize, Ring->mapLimit);
}

NTSTATUS DhiCommonAllocIocbContext(RingObject* Ring, PVOID Reserved1, PVOID Reserved2,
                                   IocbContext** Context) {
    UNREFERENCED_PARAMETER(Reserved1);
    UNREFERENCED_PARAMETER(Reserved2);
    // An empty list is the ordinary out-of-contexts case and is answered without a trace. On
    // either failure the caller's Context pointer is left unwritten.
    if (CrvSanityIsListEmpty(&Ring->freeList)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The list and its count disagree. Refusing leaves both as they are and avoids decrementing a
    // count that is already zero.
    if (Ring->freeCount == 0) {
        CrvDebugTraceAdapter(
            Ring->ops.port->upperContext,
            "DhiCommonAllocIocbContext: Free count is zero with non-empty list...\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Contexts leave at the head and come back at the tail, so the one freed last is reused last.
    IocbContext* context =
        CONTAINING_RECORD(CrvSanityRemoveHeadList(&Ring->freeList), IocbContext, links);
    Ring->freeCount--;
    // Contexts are not wiped between uses, so what the last user left is reset here field by
    // field. The other flag bits and the block layout are kept; a new per-use field needs its own
    // reset here or in the free routine.
    context->flags &= (UCHAR) ~(DHI_CONTEXT_FLAG_DIRECT_ISSUE | DHI_CONTEXT_FLAG_BIT1);
    // The free routine compares this stamp with the port's current incarnation, so it has to be
    // taken at every hand-out.
    context->incarnation = Ring->ops.port->incarnation;
    context->state = DHI_CONTEXT_IN_USE;
    context->readyToIssue = 0;
    context->completionPath = 0;
    context->counter0 = 0;
    context->counter1 = 0;
    context->optionalWordValid = 0;
    context->localIdValid = 0;
    context->response = nullptr;
    context->exchange = nullptr;
    *Context = context;
    return STATUS_SUCCESS;
}

void DhiCommonFreeIocbContext(RingObject* Ring, IocbContext* Context) {
    if (Context->ioTag & DHI_IOTAG_FROM_LIST) {
        return;  // not a pool member (an SRB's own context)
    }
    PortObject* port = Ring->ops.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // Catches a double free, which would link the entry into the list a second time and count it
    // twice.
    if (Context->state != DHI_CONTEXT_IN_USE) {
        CrvDebugTraceAdapter(
            adapter, "DhiCommonFreeIocbContext: Request to free context which is not in use...\n");
        return;
    }
    // Reached by a context still marked in use whose stamp is older than the port's, such as one
    // left out when the pool was rebuilt with a smaller count. It must not join a list that no
    // longer counts it.
    if (Context->incarnation != port->incarnation) {
        CrvDebugTraceAdapter(
            adapter,
            "DhiCommonFreeIocbContext: Attempt to free context from previous incarnation...\n");
        return;
    }
    // The entry goes on the list of the ring passed in, so that must be the ring the context was
    // built for.
    NT_ASSERT(Context->ring == Ring);
    CrvSanityInsertTailList(&Ring->freeList, &Context->links);
    Ring->freeCount++;
    // Only a trace: by now the entry is linked and counted. A pool of 64 that reaches 65 shows
    // that list and count have gone out of step.
    if (Ring->freeCount > Ring->poolSize) {
        CrvDebugTraceAdapter(adapter, "DhiCommonFreeIocbContext: Invalid free count: %d...\n",
                             (ULONG)Ring->freeCount);
    }
    Context->state = DHI_CONTEXT_FREE;
    Context->iocb->word3 = 0;
    Context->exchange = nullptr;
    // A temporary RPI goes back together with the context that holds it. The flag is cleared even
    // when the port has no FreeRPI routine, so the next user of the context does not release an
    // RPI it never took.
    if (Context->tempRpiHeld) {
        if (DhiDriver.traceTopics & DHI_TRACE_RPI) {
            CrvDebugTraceAdapter(adapter, "DhiCommonFreeIocbContext: TempRPI: %X: FREEd...\n",
                                 (ULONG)Context->tempRpi);
        }
        if (port->ops.FreeRPI != nullptr) {
            port->ops.FreeRPI(port, Context->tempRpi);
        }
        Context->tempRpiHeld = 0;
    }
}

// Only a free context sits on the free list; unlinking any other would take it off whatever
// list holds it (a wait or receive queue) and spoil the free count.
BOOLEAN DhiCommonReclaimIocbContext(RingObject* Ring, IocbContext* Context) {
    PortObject* port = Ring->ops.port;
    if (Context->state != DHI_CONTEXT_FREE) {
        CrvDebugTraceAdapter(port->upperContext,
                             "DhiCommonReclaimIocbContext: Context is not free: state: %d...\n",
                             (ULONG)Context->state);
        // Also TRUE, so the return value does not tell the caller whether the context was taken by
        // this call.
        return TRUE;
    }
    // Takes this particular context from wherever it stands in the free list, not the head. It
    // gets the stamp and state that the free routine checks, but not the field resets of an
    // ordinary allocation.
    CrvSanityRemoveEntryList(&Context->links);
    Context->incarnation = port->incarnation;
    Context->state = DHI_CONTEXT_IN_USE;
    Ring->freeCount--;
    return TRUE;
}

// Works only on a ring object that already exists. The ordinal is tested against the array size
// before it is used as an index.
BOOLEAN DhiCommonReInitializeRing(PortObject* Port, UCHAR Type, UCHAR Ordinal) {
    if (Ordinal >= DHI_MAX_RINGS || Port->rings[Ordinal] == nullptr) {
        return FALSE;
    }
    RingObject* ring = Port->rings[Ordinal];
    // Set before the pool is rebuilt, since that step reads the port and the ordinal from the
    // ring.
    ring->ordinal = Ordinal;
    ring->type = Type;
    ring->ops.port = Port;
    // The heads are reset, not drained: requests still queued on the ring are dropped here without
    // their completion being run.
    CrvSanityInitializeListHead(&ring->resetList);
    CrvSanityInitializeListHead(&ring->waitQueue);
    CrvSanityInitializeListHead(&ring->freeList);
    DhiCommonReInitIocbContextPool(ring, DhiCommonGetPoolSizeByType(Port, Type));
    if (Port->dhiLevel < DHI_LEVEL_4) {
        Dhi23AbReinitializeHBQObjects(Port, ring);
    }
    CrvDebugTraceAdapter(
        Port->upperContext,
        "DhiCommonReInitializeRing: Constructed Ring Object for ring: %d, type: %d...\n",
        (ULONG)Ordinal, (ULONG)Type);
    return TRUE;
}

BOOLEAN DhiCommonGetContextBlock(PortObject* Port, PVOID Block, ULONG PhysicalLow,
                                 ULONG PhysicalHigh, ULONG BlockSize, PCSTR Name, PUCHAR* Virtual,
                                 ULONG64* Physical) {
    // A block supplied by the caller is used as it is; otherwise one is carved from the uncached
    // pool. The high half is widened before the shift, as a 32-bit value cannot be shifted by 32:
    // high 0x1 and low 0x80000000 give 0x180000000. On failure neither output is written.
    if (Block != nullptr) {
        *Virtual = (PUCHAR)Block;
        *Physical = ((ULONG64)PhysicalHigh << 32) | PhysicalLow;
        return TRUE;
    }
    DhiResourceRequest request;
    CrvSanityZeroMemory(&request, sizeof(request));
    request.size = BlockSize;
    if (!DhiCommonAllocResource(Port->upperContext, DHI_POOL_UNCACHED, &request)) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "%s: Failed to allocate common buffer of %d bytes...\n", Name,
                             BlockSize);
        return FALSE;
    }
    *Virtual = (PUCHAR)request.virtualAddress;
    *Physical = ((ULONG64)request.physicalHigh << 32) | request.physicalLow;
    return TRUE;
}

// Divides one block into the descriptor list followed by the payload, keeping each virtual address
// and its physical twin at the same offset. With Physical 0x10000, ListSize 0x100 and
// ResponseOffset 0x400, the request area is at 0x10100 and the response area at 0x10500. Sizes are
// not checked here, so the block must be large enough for all of it.
void DhiCommonLayOutContextBlock(IocbContext* Context, PUCHAR Block, ULONG64 Physical,
                                 ULONG ListSize, ULONG PayloadSize, ULONG ResponseOffset) {
    Context->dmaBase = Block;
    Context->dmaPhysical = Physical;
    Context->bdeList = (DhiBde*)Block;
    Context->bdeListPhysical = Physical;
    Context->payloadSize = PayloadSize;
    // With no payload the block holds the list alone, and the areas are set to null and 0 so that
    // none of them points past it.
    if (PayloadSize != 0) {
        Context->requestArea = Block + ListSize;
        Context->requestPhysical = Physical + ListSize;
        Context->fcpResponseArea = Context->requestArea + DHI_CONTEXT_FCP_RESPONSE_OFFSET;
        Context->fcpResponsePhysical = Context->requestPhysical + DHI_CONTEXT_FCP_RESPONSE_OFFSET;
        Context->responseArea = Context->requestArea + ResponseOffset;
        Context->responsePhysical = Context->requestPhysical + ResponseOffset;
    } else {
        Context->requestArea = nullptr;
        Context->fcpResponseArea = nullptr;
        Context->responseArea = nullptr;
        Context->requestPhysical = 0;
        Context->fcpResponsePhysical = 0;
        Context->responsePhysical = 0;
    }
}

// ---- MbxContext pool ----

BOOLEAN DhiCommonInitMbxContextQueue(PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    ULONG size = DHI_MBX_CONTEXTS * sizeof(MbxContext);
    CrvDebugTraceAdapter(
        adapter, "DhiCommonInitMbxContextQueue: Initializing MBX context pool: size: %d bytes...\n",
        size);
    DhiResourceRequest request;
    CrvSanityZeroMemory(&request, sizeof(request));
    request.size = size;
    if (!DhiCommonAllocResource(adapter, DHI_POOL_NONPAGED, &request)) {
        CrvDebugTraceAdapter(adapter, "DhiCommonInitMbxContextQueue: Failed to allocate pool...\n");
        return FALSE;
    }
    // Stored first, because the build step takes the array from the port.
    Port->mbxPoolBase = (MbxContext*)request.virtualAddress;
    DhiCommonBuildMbxContexts(Port);
    return TRUE;
}

// Forgets the active command and the pending queue without completing them, then rebuilds the
// pool, which puts their contexts back on the free list.
BOOLEAN DhiCommonReInitMbxContextQueue(PortObject* Port) {
    Port->mailboxBusy = 0;
    Port->activeMbx = nullptr;
    CrvSanityInitializeListHead(&Port->mbxPendingQueue);
    // Without a pool the free list still gets a valid empty head, so an allocation finds it empty
    // and fails in the ordinary way.
    if (Port->mbxPoolBase == nullptr) {
        CrvSanityInitializeListHead(&Port->mbxFreeList);
        return TRUE;
    }
    DhiCommonBuildMbxContexts(Port);
    return TRUE;
}

NTSTATUS DhiCommonAllocMbxContext(PortObject* Port, UCHAR Wait, PVOID Reserved,
                                  MbxContext** Context) {
    UNREFERENCED_PARAMETER(Reserved);
    if (CrvSanityIsListEmpty(&Port->mbxFreeList)) {
        // Wait only selects the status returned; nothing is queued or waited for here, so the
        // caller has to act on DHI_STATUS_MBX_WAIT itself.
        return Wait ? DHI_STATUS_MBX_WAIT : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Port->mbxFreeCount == 0) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "DhiCommonAllocMbxContext: Free count is zero with non-empty list...\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MbxContext* context =
        CONTAINING_RECORD(CrvSanityRemoveHeadList(&Port->mbxFreeList), MbxContext, links);
    Port->mbxFreeCount--;
    // Only the timeout and the state are set at hand-out. The request and the other fields still
    // hold what the last user left, so the caller fills in whatever it relies on.
    context->timeout = DHI_MBX_DEFAULT_TIMEOUT;
    context->state = DHI_CONTEXT_IN_USE;
    *Context = context;
    return STATUS_SUCCESS;
}

// A second free would link the entry to itself; a context is returned only while in use.
void DhiCommonFreeMbxContext(PortObject* Port, MbxContext* Context) {
    if (Context->state != DHI_CONTEXT_IN_USE) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "DhiCommonFreeMbxContext: Request to free context which is not in use...\n");
        return;
    }
    CrvSanityInsertTailList(&Port->mbxFreeList, &Context->links);
    Port->mbxFreeCount++;
    Context->state = DHI_CONTEXT_FREE;
}

MbxRequest* DhiCommonPrepareMbxSubmission(MbxContext* Context) {
    MbxRequest* request = &Context->request;
    // The flags word outlives a single use of the context, so the polled bit is cleared and the
    // auto-free bit is written both ways to match autoFree.
    request->flags &= ~DHI_MBX_FLAG_POLLED;
    request->requestType = Context->requestType;
    if (Context->autoFree) {
        request->flags |= DHI_MBX_FLAG_AUTO_FREE;
    } else {
        request->flags &= ~DHI_MBX_FLAG_AUTO_FREE;
    }
    return request;
}

void DhiCommonCompleteDrainedMbx(MbxRequest* Request) {
    // The status reads as success, so the drained flag is what lets a completion routine tell that
    // the adapter did not answer. Both are set before the routine runs.
    Request->image.header.status = 0;
    Request->flags |= DHI_MBX_FLAG_DRAINED;
    MbxContext* context = DhiCommonGetMbxContext(Request);
    // The routine may give the context back, so nothing touches it after the call. With no
    // routine, the context stays in use and whoever holds it must free it.
    if (context->completionRoutine != nullptr) {
        context->completionRoutine(context, Request);
    }
}
