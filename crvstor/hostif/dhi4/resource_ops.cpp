// Allocation, free and lookup on the DHI-4 resource pools after bring-up: exchanges (SGL pages,
// unposted XRIs, descriptors without SGL), RPIs, VPIs, VFIs, RQ buffers and channel tokens
// (PortObjectOps entries 5 to 12). List operations only; nothing here allocates memory. The
// interlocked lists are used from several vectors at once without a lock; the doubly linked
// pools are changed only under the adapter lock or the vector lock of the owning path.
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/resources_internal.h"
#include "crvstor/nvme/nvme_services.h"

namespace {

#define DHI4_LOCAL_ID_UNASSIGNED 0xFFFFFE  // Dhi4AbGetVPIFromSId: the VPI still without an id
#define DHI4_IO_XRI_RESERVE 64             // exchanges kept from the SCSI path on IFType 2 and 6
#define DHI4_PERF_MODE_NO_CHANNELS 0x01
#define DHI4_PERF_MODE_LOCUS 0x10

// Command types that may still take one of the last SGLs of range 3 on IFType 0.
BOOLEAN Dhi4ResIsRange3ReservedType(UCHAR CommandType) {
    return (BOOLEAN)(CommandType == 2 || CommandType == 3 || CommandType == 4);
}

// Command types that may still take one of the last SGLs of range 8 on IFType 2 and 6: those of
// range 3, and the kinds with bits 7 and 4 set.
BOOLEAN Dhi4ResIsReservedType(UCHAR CommandType) {
    return (BOOLEAN)(Dhi4ResIsRange3ReservedType(CommandType) || (CommandType & 0x90) == 0x90);
}

// Command types that bring their own SGL (XBL) and may use an unposted XRI.
BOOLEAN Dhi4ResIsXblType(UCHAR CommandType) {
    return (BOOLEAN)(CommandType == 15 || CommandType == 131 || CommandType == 132);
}

// Pops one entry of a primary/secondary list pair. Without PerfMode bit 4 only the primary list
// is used and the entry is marked primary. With it, Locus selects the list (0 primary, 1
// secondary) and the entry is marked with the locus it was taken under; when that list is empty
// the locus flips to the other list. Null when both are empty.
PSLIST_ENTRY Dhi4ResPopLocus(PortObject* Port, PSLIST_HEADER Primary, PSLIST_HEADER Secondary,
                             UCHAR* Locus, UCHAR* Mark) {
    if ((Dhi4ResGetPerfMode(Port) & DHI4_PERF_MODE_LOCUS) == 0) {
        *Mark = DHI4_LOCUS_PRIMARY;
        return InterlockedPopEntrySList(Primary);
    }
    UCHAR locus = *Locus;
    PSLIST_HEADER selected = locus == DHI4_LOCUS_SECONDARY ? Primary : Secondary;
    PSLIST_HEADER other = locus == DHI4_LOCUS_SECONDARY ? Secondary : Primary;
    PSLIST_ENTRY entry = InterlockedPopEntrySList(selected);
    if (entry != nullptr) {
        *Mark = locus;
        return entry;
    }
    entry = InterlockedPopEntrySList(other);
    if (entry == nullptr) {
        return nullptr;
    }
    locus = (UCHAR)(locus ^ 1);
    *Locus = locus;
    *Mark = locus;
    if (QueryDepthSList(other) != 0) {
        PSLIST_ENTRY second = InterlockedPopEntrySList(other);
        if (second != nullptr) {
            InterlockedPushEntrySList(selected, entry);
            entry = second;
        }
    }
    return entry;
}

// Takes an SGL of Range, or null when the range has none free.
Dhi4SglElement* Dhi4ResTakeSgl(PortObject* Port, UCHAR Range) {
    Dhi4SglRange* range = &Dhi4ResGetState(Port)->ranges[Range];
    UCHAR mark = DHI4_LOCUS_PRIMARY;
    Dhi4SglElement* e = (Dhi4SglElement*)Dhi4ResPopLocus(Port, &range->primary, &range->secondary,
                                                         &range->locus, &mark);
    if (e == nullptr) {
        return nullptr;
    }
    e->locus = mark;
    InterlockedDecrement(&range->freeCount);
    return e;
}

// Pops the head of an index pool's free list, marking it in use; null when empty or when the
// free count disagrees with the list (traced with Format).
PLIST_ENTRY Dhi4ResPopIndex(PortObject* Port, Dhi4IndexPool* Pool, PCSTR Format) {
    if (Pool->array == nullptr || CrvSanityIsListEmpty(&Pool->freeList)) {
        return nullptr;
    }
    if (Pool->freeCount == 0) {
        CrvDebugTraceAdapter(Port->upperContext, Format);
        return nullptr;
    }
    Pool->freeCount--;
    return CrvSanityRemoveHeadList(&Pool->freeList);
}

// The descriptor of Index in an index pool, or null when it is beyond the range or was never
// set up (not in an extent of its kind).
PVOID Dhi4ResIndexEntry(Dhi4IndexPool* Pool, ULONG EntrySize, ULONG Index,
                        Dhi4ExtentDescriptor* Extents) {
    if (Pool->array == nullptr || Index >= Pool->range) {
        return nullptr;
    }
    for (Dhi4ExtentDescriptor* e = Extents; e != nullptr; e = e->next) {
        if (Index >= e->base && Index < (ULONG)e->base + e->count) {
            return (PUCHAR)Pool->array + Index * EntrySize;
        }
    }
    return nullptr;
}

}  // namespace

// ---- exchanges ----

// Adapter lock held, or the vector lock of the owning path: the descriptor list is not interlocked.
RqstDesc* Dhi4AbPopFreeXriDesc(PortObject* Port) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    if (res->rqstPool == nullptr || CrvSanityIsListEmpty(&res->rqstFreeList)) {
        return nullptr;
    }
    if (res->rqstFreeCount != 0) {
        res->rqstFreeCount--;
    }
    return CONTAINING_RECORD(CrvSanityRemoveHeadList(&res->rqstFreeList), RqstDesc, links);
}

// As Dhi4AbPopFreeXriDesc: adapter lock, or the vector lock of the owning path.
void Dhi4AbFreeRequestDesc(PortObject* Port, RqstDesc* Descriptor) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    CrvSanityInsertTailList(&res->rqstFreeList, &Descriptor->links);
    res->rqstFreeCount++;
}

// Any submitting path, up to DIRQL; the SGL range lists are interlocked and need no lock.
Dhi4SglElement* Dhi4AbAllocSGL(PortObject* Port, USHORT SgeCount, UCHAR CommandType) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    if (SgeCount == 0) {
        return nullptr;
    }
    if (Dhi4ResGetIfType(Port) != 0) {
        if (SgeCount > (1U << DHI4_SGL_T2_RANGE)) {
            return nullptr;
        }
        if (res->ranges[DHI4_SGL_T2_RANGE].freeCount <= DHI4_SGL_RESERVE &&
            !Dhi4ResIsReservedType(CommandType)) {
            return nullptr;
        }
        return Dhi4ResTakeSgl(Port, DHI4_SGL_T2_RANGE);
    }
    UCHAR r = 0;
    while (r < DHI4_SGL_RANGES && (1U << r) < SgeCount) {
        r++;
    }
    if (r == 3 && res->ranges[3].freeCount <= DHI4_SGL_RESERVE &&
        !Dhi4ResIsRange3ReservedType(CommandType)) {
        r = 4;
    }
    for (; r < DHI4_SGL_RANGES; r++) {
        Dhi4SglElement* e = Dhi4ResTakeSgl(Port, r);
        if (e != nullptr) {
            return e;
        }
    }
    return nullptr;
}

// Any path, up to DIRQL; interlocked pushes only.
void Dhi4AbFreeSGL(PortObject* Port, Dhi4SglElement* Element) {
    Dhi4SglRange* range = &Dhi4ResGetState(Port)->ranges[Element->range];
    if (Element->locus == DHI4_LOCUS_PRIMARY) {
        InterlockedPushEntrySList(&range->primary, &Element->entry);
    } else {
        InterlockedPushEntrySList(&range->secondary, &Element->entry);
    }
    InterlockedIncrement(&range->freeCount);
}

// Entry 11 (adapter lock held), and the submitting paths building a WQE; the SGL and XRI lists
// are interlocked, the descriptors without SGL need the adapter or the owning vector's lock.
RqstDesc* Dhi4AbAllocateXRI(PortObject* Port, IocbContext* Context) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    USHORT sgeCount = Context->sgeCount;
    UCHAR type = Context->IocbType;
    RqstDesc* d = nullptr;
    if (sgeCount == 0) {
        d = Dhi4AbPopFreeXriDesc(Port);
    } else {
        if (Dhi4ResGetIfType(Port) == 0 || sgeCount <= (1U << DHI4_SGL_T2_RANGE)) {
            Dhi4SglElement* e = Dhi4AbAllocSGL(Port, sgeCount, type);
            if (e != nullptr) {
                d = e->rqst;
            }
        }
        if (d == nullptr && Dhi4ResIsXblType(type) && res->xriDescs != nullptr) {
            UCHAR mark = DHI4_LOCUS_PRIMARY;
            Dhi4XriDescriptor* x = (Dhi4XriDescriptor*)Dhi4ResPopLocus(
                Port, &res->xriPrimary, &res->xriSecondary, &res->xriLocus, &mark);
            if (x != nullptr) {
                x->locus = mark;
                x->ownSgl = Context->ownSgl;
                d = x->rqst;
            }
        }
    }
    if (d == nullptr) {
        return nullptr;
    }
    d->owner = Context;
    d->completionObject = nullptr;
    d->node = nullptr;
    d->commandPath = DHI4_COMMAND_PATH_NONE;
    d->generation++;
    Context->exchange = d;
    return d;
}

// Entry 12, and the completion paths of the vector that owns the exchange. The owner is cleared
// on every path, so that a second free of the same exchange is refused instead of pushing an
// entry twice onto an interlocked list.
BOOLEAN Dhi4AbFreeXRI(PortObject* Port, RqstDesc* Descriptor) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    if (Descriptor == nullptr || Descriptor->owner == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbFreeXRI: Attempt to free idle exchange: XRI: %X...\n",
                             Descriptor != nullptr ? (ULONG)Descriptor->xriTag : 0xFFFFFFFFU);
        return FALSE;
    }
    Descriptor->owner = nullptr;
    Dhi4XriDescriptor* x = Descriptor->xriDesc;
    if (x != nullptr) {
        if (x->locus == DHI4_LOCUS_PRIMARY) {
            InterlockedPushEntrySList(&res->xriPrimary, &x->entry);
        } else {
            InterlockedPushEntrySList(&res->xriSecondary, &x->entry);
        }
        return TRUE;
    }
    Descriptor->state = XRI_STATE_IDLE;
    Descriptor->ioTagCopy = 0;
    Descriptor->abortTag = 0;
    if (Descriptor->sgl == nullptr) {
        Dhi4AbFreeRequestDesc(Port, Descriptor);
    } else {
        Dhi4AbFreeSGL(Port, Descriptor->sgl);
    }
    return TRUE;
}

// Any IRQL; an index lookup. The CQ walk and exchange recovery.
RqstDesc* Dhi4AbFindXriDesc(PortObject* Port, USHORT Xri) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    if (res->sglElements != nullptr && Xri < res->sglElementCapacity) {
        Dhi4SglElement* e = &res->sglElements[Xri];
        if (e->xri == Xri && e->rqst != nullptr) {
            return e->rqst;
        }
    }
    if (res->xriDescs != nullptr && Xri >= res->xriDescFirst) {
        ULONG index = (ULONG)Xri - res->xriDescFirst;
        if (index < res->xriDescCount && res->xriDescs[index].xri == Xri) {
            return res->xriDescs[index].rqst;
        }
    }
    return nullptr;
}

// Any IRQL; reads the counts only. The common layer's family dispatch.
ULONG Dhi4AbGetIOXRICount(PortObject* Port) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    LONG count;
    if (Dhi4ResGetIfType(Port) == 0) {
        count = (LONG)res->xriPosted + res->xriUnposted;
    } else {
        LONG unposted = res->xriUnposted;
        if (Dhi4ResIsNvmeModeOn(Port) && unposted >= DHI4_IO_XRI_RESERVE) {
            LONG nodes = CrvNvmeGetMaxNode(Port->upperContext);
            unposted -= nodes < unposted ? nodes : unposted;
        }
        count = (LONG)res->xriPosted - DHI4_IO_XRI_RESERVE + unposted;
        if (count < 0) {
            count = 0;
        }
    }
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbGetIOXRICount: IOXRI Count %d", (ULONG)count);
    return (ULONG)count;
}

// ---- RPIs ----

// Any IRQL; an index lookup.
Dhi4RpiDescriptor* Dhi4AbGetRPIDescriptor(PortObject* Port, ULONG Rpi) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    return (Dhi4RpiDescriptor*)Dhi4ResIndexEntry(&res->rpiPool, sizeof(Dhi4RpiDescriptor), Rpi,
                                                 res->rpiExtentList);
}

// Entry 9. Adapter lock held.
ULONG Dhi4AbAllocateRPI(PortObject* Port) {
    Dhi4IndexPool* pool = &Dhi4ResGetState(Port)->rpiPool;
    for (;;) {
        PLIST_ENTRY entry = Dhi4ResPopIndex(
            Port, pool, "Dhi4AbAllocateRPI: Free count is zero with non-empty list...\n");
        if (entry == nullptr) {
            return 0;
        }
        Dhi4RpiDescriptor* d = CONTAINING_RECORD(entry, Dhi4RpiDescriptor, links);
        d->inUse = 1;
        if (d->rpi == 0) {
            // RPI 0 is never handed out; it stays off both lists.
            continue;
        }
        CrvSanityInsertTailList(&pool->inUseList, &d->links);
        return d->rpi;
    }
}

// Entry 10. Adapter lock held.
BOOLEAN Dhi4AbFreeRPI(PortObject* Port, ULONG Rpi) {
    Dhi4IndexPool* pool = &Dhi4ResGetState(Port)->rpiPool;
    Dhi4RpiDescriptor* d = Dhi4AbGetRPIDescriptor(Port, Rpi);
    if (d == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbFreeRPI: Attempt to free RPI: %X: has NULL descriptor...\n",
                             Rpi);
        return FALSE;
    }
    if (Rpi == 0) {
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbFreeRPI: Attempt to free RPI zero...\n");
        return FALSE;
    }
    if (!d->inUse) {
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbFreeRPI: Attempt to free IDLE RPI...\n");
        return FALSE;
    }
    CrvSanityRemoveEntryList(&d->links);
    CrvSanityInsertTailList(&pool->freeList, &d->links);
    pool->freeCount++;
    d->inUse = 0;
    d->bound = 0;
    return TRUE;
}

// Adapter lock held: the FC port layer's node registration.
BOOLEAN Dhi4AbBindRPI(PortObject* Port, ULONG Rpi, USHORT Vpi, ULONG RemoteId) {
    if (Port->dhiLevel != DHI_LEVEL_4) {
        return FALSE;
    }
    Dhi4RpiDescriptor* d = Dhi4AbGetRPIDescriptor(Port, Rpi);
    if (d == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbBindRPI: Attempt to bind RPI: %X: has NULL descriptor...\n",
                             Rpi);
        return FALSE;
    }
    if (Rpi == 0) {
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbBindRPI: Attempt to bind RPI zero...\n");
        return FALSE;
    }
    d->vpi = Vpi;
    d->remoteId = RemoteId;
    d->bound = 1;
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbBindRPI: RPI: %X: bound to VPI: %X: RemoteId: %X...\n", Rpi,
                         (ULONG)Vpi, RemoteId);
    return TRUE;
}

// Reads the in-use RPI list, which changes only under the adapter lock: the submitting path
// and the FC port layer.
ULONG Dhi4AbGetRPIFromRemoteId(PortObject* Port, USHORT Vpi, ULONG RemoteId) {
    Dhi4IndexPool* pool = &Dhi4ResGetState(Port)->rpiPool;
    if (pool->array != nullptr) {
        for (PLIST_ENTRY link = pool->inUseList.Flink; link != &pool->inUseList;
             link = link->Flink) {
            Dhi4RpiDescriptor* d = CONTAINING_RECORD(link, Dhi4RpiDescriptor, links);
            if (d->bound && d->vpi == Vpi && d->remoteId == RemoteId) {
                return d->rpi;
            }
        }
    }
    CrvDebugTraceAdapter(
        Port->upperContext,
        "Dhi4AbGetRPIFromRemoteId: Failed to correlate: VPI: %X: RemoteId: %X...\n", (ULONG)Vpi,
        RemoteId);
    return 0;
}

// ---- VPIs ----

// Any IRQL; an index lookup.
Dhi4VpiDescriptor* Dhi4AbGetVPIDescriptor(PortObject* Port, ULONG Vpi) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    return (Dhi4VpiDescriptor*)Dhi4ResIndexEntry(&res->vpiPool, sizeof(Dhi4VpiDescriptor), Vpi,
                                                 res->vpiExtentList);
}

// Entry 7. Adapter lock held.
ULONG Dhi4AbAllocateVPI(PortObject* Port) {
    Dhi4IndexPool* pool = &Dhi4ResGetState(Port)->vpiPool;
    PLIST_ENTRY entry = Dhi4ResPopIndex(
        Port, pool, "Dhi4AbAllocateVPI: Free count is zero with non-empty list...\n");
    if (entry == nullptr) {
        return 0;
    }
    Dhi4VpiDescriptor* d = CONTAINING_RECORD(entry, Dhi4VpiDescriptor, links);
    d->inUse = 1;
    CrvSanityInsertTailList(&pool->inUseList, &d->links);
    return d->vpi;
}

// Entry 8. Adapter lock held. A VPI outside every extent, or one not in use, is refused (a second
// push would put the descriptor on the free list twice).
BOOLEAN Dhi4AbFreeVPI(PortObject* Port, ULONG Vpi) {
    Dhi4IndexPool* pool = &Dhi4ResGetState(Port)->vpiPool;
    Dhi4VpiDescriptor* d = Dhi4AbGetVPIDescriptor(Port, Vpi);
    if (d == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbFreeVPI: Attempt to free VPI: %X: has NULL descriptor...\n",
                             Vpi);
        return FALSE;
    }
    if (!d->inUse) {
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbFreeVPI: Attempt to free IDLE VPI: %X...\n",
                             Vpi);
        return FALSE;
    }
    CrvSanityRemoveEntryList(&d->links);
    CrvSanityInsertTailList(&pool->freeList, &d->links);
    pool->freeCount++;
    d->inUse = 0;
    d->localId = 0;
    return TRUE;
}

// Adapter lock held, or queue engagement (the default VPI).
void Dhi4AbBindVPI(PortObject* Port, ULONG Vpi, ULONG LocalId, UCHAR DiscoveryId) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbBindVPI: LocalId: %X: bound to VPI: %X: DiscoveryId: %d...\n",
                         LocalId, Vpi, (ULONG)DiscoveryId);
    // The FC port layer binds before REG_VPI and INIT_VPI on every family; a DHI-2/3 port
    // keeps no VPI descriptors (its VPI entries are the common ones that return zero).
    if (DhiCommonGetDhiLevel(Port) < DHI_LEVEL_4) {
        return;
    }
    Dhi4VpiDescriptor* d = Dhi4AbGetVPIDescriptor(Port, Vpi);
    if (d == nullptr) {
        return;
    }
    d->localId = LocalId;
    d->discoveryId = DiscoveryId;
}

// Reads the in-use VPI list, which changes only under the adapter lock: the receive path under
// the receive CQ's message lock, and the upper layers.
USHORT Dhi4AbGetVPIFromSId(PortObject* Port, ULONG LocalId) {
    Dhi4IndexPool* pool = &Dhi4ResGetState(Port)->vpiPool;
    if (pool->array == nullptr || CrvSanityIsListEmpty(&pool->inUseList)) {
        return DHI4_VPI_NONE;
    }
    ULONG key = LocalId;
    if (LocalId == DHI4_LOCAL_ID_UNASSIGNED || Dhi4ResGetPassivePlogi(Port)) {
        key = 0;
    }
    for (PLIST_ENTRY link = pool->inUseList.Flink; link != &pool->inUseList; link = link->Flink) {
        Dhi4VpiDescriptor* d = CONTAINING_RECORD(link, Dhi4VpiDescriptor, links);
        if (d->localId == key) {
            return d->vpi;
        }
    }
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbGetVPIFromSId: Failed to correlate: VPI: SId: %X...\n", LocalId);
    return DHI4_VPI_NONE;
}

// ---- VFIs ----

// Any IRQL; an index lookup.
Dhi4VfiDescriptor* Dhi4AbGetVFIDescriptor(PortObject* Port, ULONG Vfi) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    return (Dhi4VfiDescriptor*)Dhi4ResIndexEntry(&res->vfiPool, sizeof(Dhi4VfiDescriptor), Vfi,
                                                 res->vfiExtentList);
}

// Entry 5. Adapter lock held, or bring-up at PASSIVE.
ULONG Dhi4AbAllocateVFI(PortObject* Port) {
    Dhi4IndexPool* pool = &Dhi4ResGetState(Port)->vfiPool;
    PLIST_ENTRY entry = Dhi4ResPopIndex(
        Port, pool, "Dhi4AbAllocateVFI: Free count is zero with non-empty list...\n");
    if (entry == nullptr) {
        return 0;
    }
    Dhi4VfiDescriptor* d = CONTAINING_RECORD(entry, Dhi4VfiDescriptor, links);
    d->inUse = 1;
    return d->vfi;
}

// Entry 6. Adapter lock held. A VFI outside every extent, or one not in use, is refused.
BOOLEAN Dhi4AbFreeVFI(PortObject* Port, ULONG Vfi) {
    Dhi4IndexPool* pool = &Dhi4ResGetState(Port)->vfiPool;
    Dhi4VfiDescriptor* d = Dhi4AbGetVFIDescriptor(Port, Vfi);
    if (d == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbFreeVFI: Attempt to free VFI: %X: has NULL descriptor...\n",
                             Vfi);
        return FALSE;
    }
    if (!d->inUse) {
        CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbFreeVFI: Attempt to free IDLE VFI: %X...\n",
                             Vfi);
        return FALSE;
    }
    CrvSanityInsertTailList(&pool->freeList, &d->links);
    pool->freeCount++;
    d->inUse = 0;
    return TRUE;
}

// ---- RQ buffers ----

// Queue engagement under the adapter lock, or the receive path under the receive CQ's message
// lock.
Dhi4RqBufDesc* Dhi4AbAllocateRQBufDesc(PortObject* Port) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    if (res->rqBufDescs == nullptr || CrvSanityIsListEmpty(&res->rqBufFreeList)) {
        return nullptr;
    }
    if (res->rqBufFreeCount == 0) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi4AbAllocateRQBufDesc: Free count is zero with non-empty list...\n");
        return nullptr;
    }
    res->rqBufFreeCount--;
    return CONTAINING_RECORD(CrvSanityRemoveHeadList(&res->rqBufFreeList), Dhi4RqBufDesc, links);
}

// As Dhi4AbAllocateRQBufDesc.
void Dhi4AbFreeRQBufDesc(PortObject* Port, Dhi4RqBufDesc* Descriptor) {
    Dhi4ResourceState* res = Dhi4ResGetState(Port);
    CrvSanityInsertTailList(&res->rqBufFreeList, &Descriptor->links);
    res->rqBufFreeCount++;
}

// ---- channel tokens ----

// Queue engagement, after the WQs are created (same context as Dhi4AbEngageQDrive).
// Total T = min(requested channels, WQs - 2, EQs created), at least 1 and at most the token
// table; split between the normal and the VFA list by the VFA mode.
void Dhi4AbInitChannelTokenList(PortObject* Port) {
    Dhi4ChannelTokenState* tokens = Dhi4ResGetTokens(Port);
    ULONG wqCount = Dhi4ResGetReadConfigWqCount(Port);
    ULONG total = Dhi4ResGetRequestedChannels(Port);
    ULONG wqLimit = wqCount > 2 ? wqCount - 2 : 0;
    ULONG eqs = Dhi4ResGetEqsCreated(Port);
    if (wqLimit < total) {
        total = wqLimit;
    }
    if (eqs < total) {
        total = eqs;
    }
    if (total == 0) {
        total = 1;
    }
    if (total > DHI4_CHANNEL_TOKENS) {
        total = DHI4_CHANNEL_TOKENS;
    }
    UCHAR mode = Port->vfaMode;
    ULONG vfa = 0;
    if (total > 1) {
        switch (mode) {
            case 1:
                vfa = 1;
                break;
            case 2:
                vfa = total / 4 != 0 ? total / 4 : 1;
                break;
            case 3:
                vfa = total / 2 != 0 ? total / 2 : 1;
                break;
            case 4:
                vfa = total - 1;
                break;
            default:
                vfa = 0;
                break;
        }
    }
    ULONG normal = total - vfa;
    tokens->normalCount = normal;
    tokens->vfaCount = vfa;
    CrvDebugTraceAdapter(
        Port->upperContext,
        "Dhi4AbInitChannelTokenList: tokenCount: %d VFATokenCount %d (%d) Total %d...\n", normal,
        vfa, (ULONG)mode, total);
    InitializeSListHead(&tokens->normalList);
    InitializeSListHead(&tokens->vfaList);
    for (ULONG i = 0; i < total; i++) {
        Dhi4ChannelToken* token = &tokens->tokens[i];
        token->channelId = (UCHAR)i;
        InterlockedPushEntrySList(i < normal ? &tokens->normalList : &tokens->vfaList,
                                  &token->entry);
    }
}

// Any IRQL; the token lists are interlocked.
UCHAR Dhi4AbAllocChannelToken(PortObject* Port, UCHAR Vfa) {
    Dhi4ChannelTokenState* tokens = Dhi4ResGetTokens(Port);
    if ((Dhi4ResGetPerfMode(Port) & DHI4_PERF_MODE_NO_CHANNELS) != 0 || Port->targetMode) {
        return DHI4_CHANNEL_NONE;
    }
    PSLIST_ENTRY entry = InterlockedPopEntrySList(Vfa ? &tokens->vfaList : &tokens->normalList);
    if (entry == nullptr) {
        return DHI4_CHANNEL_NONE;
    }
    return CONTAINING_RECORD(entry, Dhi4ChannelToken, entry)->channelId;
}

// An id beyond the tokens built at engagement is refused like an id of a VFA token without VFA
// mode: traced and dropped.
void Dhi4AbFreeChannelToken(PortObject* Port, UCHAR ChannelId) {
    Dhi4ChannelTokenState* tokens = Dhi4ResGetTokens(Port);
    if ((Dhi4ResGetPerfMode(Port) & DHI4_PERF_MODE_NO_CHANNELS) != 0 ||
        ChannelId == DHI4_CHANNEL_NONE) {
        return;
    }
    if (ChannelId < tokens->normalCount) {
        InterlockedPushEntrySList(&tokens->normalList, &tokens->tokens[ChannelId].entry);
        return;
    }
    if (Port->vfaMode != 0 && ChannelId < tokens->normalCount + tokens->vfaCount) {
        InterlockedPushEntrySList(&tokens->vfaList, &tokens->tokens[ChannelId].entry);
        return;
    }
    CrvDebugTraceAdapter(Port->upperContext, "Dhi4AbFreeChannelToken: Invalid channelId: %X...\n",
                         (ULONG)ChannelId);
}

// Find-adapter at PASSIVE, before the port is engaged.
void Dhi4AbSetVfaMode(PortObject* Port, UCHAR Mode) {
    Port->vfaMode = Mode;
}
