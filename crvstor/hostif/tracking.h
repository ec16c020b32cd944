// Tag structures of a port: the IoTag list, through which the adapter's 16-bit tag names a
// context outside the ring pools, and the tracking slots, which record every outstanding
// command of the tracked kinds so that a lost adapter's commands can be completed. The records
// live in the PortObject; this header owns their layout and the routines of tracking.cpp.
#pragma once

#include "crvstor/bridge/crvstor.h"

struct IocbContext;
struct RingObject;

#define DHI_IOTAG_ENTRIES 2048
#define DHI_IOTAG_NONE 0xFFFFFFFFU  // DhiCommonAllocIoTag: the list is empty
#define DHI_TRACKING_SLOTS 4096

// Kinds (IocbType) from which on every context is tracked; below it only the listed ones.
#define DHI_TRACKED_KIND_NVME_FIRST 128

// One IoTag: the next free entry while free, the owning context while allocated.
struct DhiIoTagEntry {
    PVOID link;
    USHORT tag;  // 0 to 2,047
    USHORT zero;
};
static_assert(sizeof(DhiIoTagEntry) == 16);

struct DhiIoTagList {
    DhiIoTagEntry* freeHead;
    DhiIoTagEntry entries[DHI_IOTAG_ENTRIES];
};

// One tracking slot, on the port's interlocked list while free.
struct DhiTrackingSlot {
    SLIST_ENTRY entry;
    USHORT inUse;
    USHORT index;
    IocbContext* context;
};
static_assert(sizeof(DhiTrackingSlot) == 32);
static_assert(FIELD_OFFSET(DhiTrackingSlot, entry) == 0);

// Pushes the 2,048 entries (tag 2,047 ends up at the head). Adapter lock.
void DhiCommonInitIoTagList(PortObject* Port);
// A tag of the list, 0 in DHI-3 mode (the list is not used), DHI_IOTAG_NONE when empty.
// Adapter lock.
ULONG DhiCommonAllocIoTag(PortObject* Port);
// Gives a tag back; nothing in DHI-3 mode; a tag of 2,048 or more is traced and ignored.
// Adapter lock.
void DhiCommonFreeIoTag(PortObject* Port, ULONG Tag);

// DHI-3 mode keeps every list tag at 0x8000 and names the context by the address the adapter
// echoes; there the IoTag entries record the outstanding list-tagged contexts that hold no
// tracking slot, so that each echo can be checked against them. Entries are taken and
// released by compare-exchange: the unlocked enhanced issue path and the FCP completions of the
// per-message interrupt use them too.
// Records Context in a free entry; FALSE when every entry is taken.
BOOLEAN DhiCommonHoldListContext(PortObject* Port, IocbContext* Context);
// The recorded context at Address, released from its entry; null when no entry holds it.
IocbContext* DhiCommonClaimListContext(PortObject* Port, ULONG64 Address);

// Pushes the 4,096 slots. Find-adapter and re-initialisation.
void DhiCommonInitTrackingList(PortObject* Port);
// TRUE when Context's kind is one that takes a tracking slot.
BOOLEAN DhiCommonIsTrackedKind(UCHAR IocbType);
// Links a slot to a context of a tracked kind; null (the command runs untracked) for other
// kinds and when no slot is left. Lock-free: any IRQL up to device level.
DhiTrackingSlot* DhiCommonTrackCommand(PortObject* Port, IocbContext* Context);
// Releases the context's slot, if it has one. Lock-free.
void DhiCommonUntrackCommand(PortObject* Port, IocbContext* Context);
// Completes every tracked command with local reject 0x16 (the adapter is lost); each slot is
// released before its completion routine runs, so routines may free their contexts.
// Adapter lock.
void DhiCommonFlushTrackedCommands(PortObject* Port);
// Completes, as DhiCommonFlushTrackedCommands does, every tracked command that was given to Ring
// (a ring reset is about to discard them); other rings' commands stay. Adapter lock.
void DhiCommonFlushTrackedRingCommands(PortObject* Port, RingObject* Ring);
// Completes every command waiting on the ring of Ordinal with local reject 0x16, always taking
// the queue's head again (completion routines may free contexts). Adapter lock.
void DhiCommonFlushWaitCommands(PortObject* Port, UCHAR Ordinal);
