// The IoTag list and the tracking slots of a port, and the two flushes that complete commands
// the adapter will never answer. The IoTag list and the flushes run under the adapter lock;
// the tracking slots are taken and returned with interlocked list operations, so the DHI-4
// fast path may track without the lock.
#include "crvstor/hostif/tracking.h"

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/family.h"

#define DHI_FLUSH_TRACE_LIMIT 16  // DHI-4 exchanges traced per flush

namespace {

// A context without a routine ends silently, with its status set and nobody called. The flushes
// below leave the context alone after this call, because the routine is free to reuse it.
void DhiCommonCallCompletion(IocbContext* Context) {
    if (Context->completionRoutine != nullptr) {
        Context->completionRoutine(Context, Context->completionArgument);
    }
}

}  // namespace

// ---- IoTag list ----

void DhiCommonInitIoTagList(PortObject* Port) {
    // Each entry is pushed in front of the one before, so the highest tag ends up at the head and
    // is handed out first. Tag 0 goes last, and its null link ends the list.
    DhiIoTagList* list = &Port->ioTagList;
    list->freeHead = nullptr;
    for (ULONG tag = 0; tag < DHI_IOTAG_ENTRIES; tag++) {
        DhiIoTagEntry* entry = &list->entries[tag];
        entry->tag = (USHORT)tag;
        entry->zero = 0;
        entry->link = list->freeHead;
        list->freeHead = entry;
    }
}

ULONG DhiCommonAllocIoTag(PortObject* Port) {
    // In DHI-3 mode nothing is taken from the list and each caller gets 0, so the result does not
    // identify a command there. Only DHI_IOTAG_NONE means that the list was empty.
    if (Port->dhi3Mode) {
        return 0;
    }
    DhiIoTagList* list = &Port->ioTagList;
    DhiIoTagEntry* entry = list->freeHead;
    if (entry == nullptr) {
        return DHI_IOTAG_NONE;
    }
    list->freeHead = (DhiIoTagEntry*)entry->link;
    entry->link = nullptr;  // the issue path stores the owning context here
    return entry->tag;
}

void DhiCommonFreeIoTag(PortObject* Port, ULONG Tag) {
    if (Port->dhi3Mode) {
        return;
    }
    if (Tag >= DHI_IOTAG_ENTRIES) {
        CrvDebugTraceAdapter(Port->upperContext, "DhiCommonFreeIoTag: Invalid tag: %X...\n", Tag);
        return;
    }
    DhiIoTagList* list = &Port->ioTagList;
    DhiIoTagEntry* entry = &list->entries[Tag];
    // Overwriting the link also drops the context the issue path stored in it. The entry goes to
    // the head, so the next allocation returns this same tag.
    entry->link = list->freeHead;
    list->freeHead = entry;
}

// An entry is free while its link is null or names another entry (the free list of DHI-2
// mode, which DHI-3 mode leaves as it was built).
static BOOLEAN DhiCommonIsFreeLink(DhiIoTagList* List, PVOID Link) {
    return (BOOLEAN)(Link == nullptr ||
                     ((PUCHAR)Link >= (PUCHAR)List->entries &&
                      (PUCHAR)Link < (PUCHAR)(List->entries + DHI_IOTAG_ENTRIES)));
}

// Records a context as outstanding in whichever entry is free; FALSE means every entry was taken.
// Storing the context overwrites a free-list link, so DhiCommonInitIoTagList has to rebuild the
// list before DhiCommonAllocIoTag can walk it again.
BOOLEAN DhiCommonHoldListContext(PortObject* Port, IocbContext* Context) {
    DhiIoTagList* list = &Port->ioTagList;
    // A context issued again before its answer came (its ring was reset) keeps one entry.
    for (ULONG i = 0; i < DHI_IOTAG_ENTRIES; i++) {
        if (list->entries[i].link == Context) {
            return TRUE;
        }
    }
    for (ULONG i = 0; i < DHI_IOTAG_ENTRIES; i++) {
        PVOID volatile* link = (PVOID volatile*)&list->entries[i].link;
        PVOID seen = *link;
        // The exchange succeeds only if the link still holds the value just judged free. If
        // another caller took the entry in between, the search moves on to the next one.
        if (DhiCommonIsFreeLink(list, seen) &&
            InterlockedCompareExchangePointer(link, Context, seen) == seen) {
            return TRUE;
        }
    }
    return FALSE;
}

// Turns an address back into a context only if DhiCommonHoldListContext recorded it. The address
// is compared but never dereferenced, so an unknown value just yields null.
IocbContext* DhiCommonClaimListContext(PortObject* Port, ULONG64 Address) {
    DhiIoTagList* list = &Port->ioTagList;
    PVOID wanted = (PVOID)(ULONG_PTR)Address;
    // The first test rejects an address that loses bits when cut to pointer size. The second
    // rejects null and pointers into the table, which would otherwise match the link of a free
    // entry.
    if ((ULONG64)(ULONG_PTR)wanted != Address || DhiCommonIsFreeLink(list, wanted)) {
        return nullptr;
    }
    for (ULONG i = 0; i < DHI_IOTAG_ENTRIES; i++) {
        PVOID volatile* link = (PVOID volatile*)&list->entries[i].link;
        // Swapping in null frees the entry and lets one caller win, so a second claim of the same
        // address finds nothing.
        if (*link == wanted && InterlockedCompareExchangePointer(link, nullptr, wanted) == wanted) {
            return (IocbContext*)wanted;
        }
    }
    return nullptr;
}

// ---- tracking ----

void DhiCommonInitTrackingList(PortObject* Port) {
    // This empties the list without regard to slots in use, so no context may still hold a slot
    // here.
    InitializeSListHead(&Port->trackingList);
    for (ULONG i = 0; i < DHI_TRACKING_SLOTS; i++) {
        DhiTrackingSlot* slot = &Port->trackingSlots[i];
        slot->index = (USHORT)i;
        slot->inUse = 0;
        slot->context = nullptr;
        InterlockedPushEntrySList(&Port->trackingList, &slot->entry);
    }
}

BOOLEAN DhiCommonIsTrackedKind(UCHAR IocbType) {
    if (IocbType >= DHI_TRACKED_KIND_NVME_FIRST) {
        return TRUE;
    }
    switch (IocbType) {
        case 0:
        case 1:
        case 6:
        case 8:
        case 9:
        case 10:
        case 15:
            return TRUE;
        default:
            return FALSE;
    }
}

// Null means either an untracked kind or no slot left, and the flushes of tracked commands will
// not find such a command. The context's slot pointer is cleared first so that a later untrack
// cannot return a slot from an earlier use.
DhiTrackingSlot* DhiCommonTrackCommand(PortObject* Port, IocbContext* Context) {
    Context->trackingSlot = nullptr;
    if (!DhiCommonIsTrackedKind(Context->IocbType)) {
        return nullptr;
    }
    PSLIST_ENTRY entry = InterlockedPopEntrySList(&Port->trackingList);
    if (entry == nullptr) {
        return nullptr;  // all slots in use: the command runs untracked
    }
    DhiTrackingSlot* slot = CONTAINING_RECORD(entry, DhiTrackingSlot, entry);
    slot->inUse = 1;
    slot->context = Context;
    Context->trackingSlot = slot;
    return slot;
}

void DhiCommonUntrackCommand(PortObject* Port, IocbContext* Context) {
    DhiTrackingSlot* slot = Context->trackingSlot;
    if (slot == nullptr) {
        return;
    }
    Context->trackingSlot = nullptr;
    // The slot must be cleared before the push: once on the list it can be taken at once, and a
    // later clear would wipe out the new owner.
    slot->context = nullptr;
    slot->inUse = 0;
    InterlockedPushEntrySList(&Port->trackingList, &slot->entry);
}

void DhiCommonFlushTrackedCommands(PortObject* Port) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "DhiCommonFlushTrackedCommands: Initiating command flush...\n");
    ULONG flushed = 0;
    for (ULONG i = 0; i < DHI_TRACKING_SLOTS; i++) {
        DhiTrackingSlot* slot = &Port->trackingSlots[i];
        if (!slot->inUse) {
            continue;
        }
        IocbContext* context = slot->context;
        if (Port->dhiLevel >= DHI_LEVEL_4 && flushed < DHI_FLUSH_TRACE_LIMIT) {
            Dhi4AbTagTrace(Port, context);
        }
        if (context->IocbType >= DHI_TRACKED_KIND_NVME_FIRST) {
            Dhi4AbSetCompletionStatus(context->nvmeCompletion, IOSTAT_LOCAL_REJECT,
                                      DHI_REASON_ABORT_REQUESTED);
            context->flags &= (UCHAR)~DHI_CONTEXT_FLAG_DELAYED_COMPLETION;
        } else {
            DhiCommonSetHostReject(context, DHI_REASON_ABORT_REQUESTED);
        }
        // Untracking comes before the completion, so the owner gets back a context without a slot.
        // If the routine reissues it while slot 5 is being flushed, the list normally hands out
        // slot 5 again, which the loop has already passed.
        DhiCommonUntrackCommand(Port, context);
        DhiCommonCallCompletion(context);
        flushed++;
    }
    CrvDebugTraceAdapter(Port->upperContext,
                         "DhiCommonFlushTrackedCommands: Flushed %d commands...\n", flushed);
}

void DhiCommonFlushTrackedRingCommands(PortObject* Port, RingObject* Ring) {
    ULONG flushed = 0;
    for (ULONG i = 0; i < DHI_TRACKING_SLOTS; i++) {
        DhiTrackingSlot* slot = &Port->trackingSlots[i];
        // The in-use test must come first, because a free slot has a null context. NVMe kinds stay
        // tracked here; only DhiCommonFlushTrackedCommands ends them.
        if (!slot->inUse || slot->context->ring != Ring ||
            slot->context->IocbType >= DHI_TRACKED_KIND_NVME_FIRST) {
            continue;
        }
        IocbContext* context = slot->context;
        DhiCommonSetHostReject(context, DHI_REASON_ABORT_REQUESTED);
        DhiCommonUntrackCommand(Port, context);
        DhiCommonCallCompletion(context);
        flushed++;
    }
    CrvDebugTraceAdapter(Port->upperContext,
                         "DhiCommonFlushTrackedRingCommands: Ring Id: %d: Flushed %d commands...\n",
                         (ULONG)Ring->ordinal, flushed);
}

void DhiCommonFlushWaitCommands(PortObject* Port, UCHAR Ordinal) {
    if (Ordinal >= DHI_MAX_RINGS || Port->rings[Ordinal] == nullptr) {
        return;
    }
    RingObject* ring = Port->rings[Ordinal];
    ULONG flushed = 0;
    // The list is tested afresh on each pass, so a command that a completion routine puts on this
    // queue is flushed too. Each context is unlinked before its routine runs, which leaves its
    // links free for reuse.
    while (!CrvSanityIsListEmpty(&ring->waitQueue)) {
        IocbContext* context =
            CONTAINING_RECORD(CrvSanityRemoveHeadList(&ring->waitQueue), IocbContext, links);
        DhiCommonSetHostReject(context, DHI_REASON_ABORT_REQUESTED);
        DhiCommonCallCompletion(context);
        flushed++;
    }
    CrvDebugTraceAdapter(Port->upperContext, "DhiCommonFlushWaitCommands: Flushed %d commands...\n",
                         flushed);
}
