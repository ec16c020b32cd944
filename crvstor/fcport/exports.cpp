// The FC port layer's discovery exports for other kernel drivers (the port's base, state-handler
// registration and removal, the walk of an N_Port's nodes) and the small accessors through which
// the bridge, the management layer and the host interface read discovery objects and nodes. The
// exports take the adapter lock themselves; the accessors run under it unless a comment says
// otherwise.
#include "crvstor/fcport/fcport.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

// An entry is an 8-byte WWPN followed by 80 bytes of counters, so 8 + 80 = 88. The counters are 20
// ULONGs per node, which is also the row width of the adapter's counters table.
#define FC_NODE_STATS_ENTRY_SIZE 88
#define FC_NODE_STATS_COUNTERS_SIZE 80
#define FC_LOGIN_TEMPLATE_CODE_BYTE 74
#define FC_REG_LOGIN_PARAMS_LENGTH 112

// The cast relies on both kinds of discovery object, the base and the per-port ones, starting with
// FcDiscoveryShared. Discovery must not be null.
static CrvDeviceExtension* FcAdapterOfObject(PVOID Discovery) {
    return ((FcDiscoveryShared*)Discovery)->port->upperContext;
}

// The marker tells the two object kinds apart behind a PVOID. Code that casts to
// BaseDiscoveryObject or FcDiscoveryObject has to ask here first, since the layouts differ after
// the shared part.
static BOOLEAN FcIsBase(PVOID Discovery) {
    return ((FcDiscoveryShared*)Discovery)->baseMarker != 0;
}

// The base and each object keep separate slot arrays, so filling a slot in one leaves the others
// as they were.
static FcStateHandlerSlot* FcStateSlotsOf(PVOID Discovery) {
    return FcIsBase(Discovery) ? ((BaseDiscoveryObject*)Discovery)->stateHandlers
                               : ((FcDiscoveryObject*)Discovery)->stateHandlers;
}

// Runs Routine(adapter, Context) under the adapter lock of the object's adapter.
static UCHAR FcUnderAdapterLock(PVOID Discovery, PCRV_SYNCH_ROUTINE Routine, PVOID Context) {
    // The lock is found through the object itself, which is why the exports reject a null
    // Discovery before they come here.
    CrvDeviceExtension* adapter = FcAdapterOfObject(Discovery);
    return CrvSanityRunSynchronized(adapter, Routine, Context, adapter->perMessageLock,
                                    CRV_ALL_MESSAGES);
}

// ---- exports ----

BaseDiscoveryObject* FcPortEnumerateDiscovery(ULONG PortNumber) {
    // PortNumber is unsigned, so this single comparison also turns away values such as 0xFFFFFFFF.
    if (PortNumber >= FC_PORT_DISCOVERY_TABLE_SIZE) {
        return nullptr;
    }
    BaseDiscoveryObject* base = FcPortDiscoveryTable[PortNumber];
    // An in-range port number can still have an empty table entry; the trace reads through base
    // and must be skipped then.
    if (base != nullptr) {
        CrvDebugTraceAdapter(
            base->shared.port->upperContext,
            "FcPortEnumerateDiscovery: DiscoveryEnumeration request: ordinal: %d: Context: %X...\n",
            PortNumber, (ULONG)(ULONG_PTR)base);
    }
    return base;
}

// Carries an export's arguments through the single context pointer of a synchronized routine. It
// lives on the export's stack. Removal matches on callback alone and leaves context and typeMask
// empty.
struct FcHandlerRequest {
    PVOID discovery;
    FC_STATE_HANDLER* callback;
    PVOID context;
    UCHAR typeMask;
};

// Takes the lowest free slot, so a hole left by a removal is filled first: with slots 0 to 2
// active and slot 1 cleared, the next handler goes into slot 1. Duplicates are not looked for; a
// callback registered twice holds two slots and needs two removals. A registration on the base is
// not pushed into objects that are already open.
static BOOLEAN FcRegisterInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    FcHandlerRequest* r = (FcHandlerRequest*)Context;
    FcStateHandlerSlot* slots = FcStateSlotsOf(r->discovery);
    for (ULONG i = 0; i < FC_STATE_HANDLER_SLOTS; i++) {
        if (!slots[i].active) {
            slots[i].callback = r->callback;
            slots[i].context = r->context;
            slots[i].typeMask = r->typeMask;
            slots[i].active = 1;
            CrvDebugTraceAdapter(
                FcAdapterOfObject(r->discovery),
                "FcPortRegisterStateHandler: Registering handler: Ordinal: %d: Type: %d...\n", i,
                (ULONG)r->typeMask);
            return TRUE;
        }
    }
    // All slots are taken; the caller gets FALSE and nothing was changed.
    return FALSE;
}

BOOLEAN FcPortCoreRegisterStateHandler(PVOID Discovery, FC_STATE_HANDLER* Callback, PVOID Context,
                                       UCHAR TypeMask) {
    if (Discovery == nullptr) {
        return FALSE;
    }
    FcHandlerRequest r = {Discovery, Callback, Context, TypeMask};
    return FcUnderAdapterLock(Discovery, FcRegisterInSynch, &r);
}

// Clears the first active slot holding the callback; TRUE when there was one.
static BOOLEAN FcClearHandler(FcStateHandlerSlot* Slots, FC_STATE_HANDLER* Callback) {
    for (ULONG i = 0; i < FC_STATE_HANDLER_SLOTS; i++) {
        if (Slots[i].active && Slots[i].callback == Callback) {
            // Clearing the whole slot drops the active flag together with the callback and
            // context, so the slot can be reused at once.
            Slots[i] = {};
            return TRUE;
        }
    }
    return FALSE;
}

// Returns TRUE if the callback was found in the object's own slots or, for a base, in at least one
// object's copy. One call clears at most one slot per array.
static BOOLEAN FcDeRegisterInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    FcHandlerRequest* r = (FcHandlerRequest*)Context;
    BOOLEAN cleared = FcClearHandler(FcStateSlotsOf(r->discovery), r->callback);
    if (FcIsBase(r->discovery)) {
        // The base's registration was copied into every object opened since: a client that
        // goes away must not be called by any of them.
        for (FcDiscoveryObject* d = FcPortFirstDiscovery((BaseDiscoveryObject*)r->discovery);
             d != nullptr; d = d->shared.next) {
            // The loop goes on after a hit, because every object on the list may hold its own
            // copy.
            if (FcClearHandler(d->stateHandlers, r->callback)) {
                cleared = TRUE;
            }
        }
    }
    return cleared;
}

BOOLEAN FcPortCoreDeRegisterStateHandler(PVOID Discovery, FC_STATE_HANDLER* Callback) {
    if (Discovery == nullptr) {
        return FALSE;
    }
    FcHandlerRequest r = {Discovery, Callback, nullptr, 0};
    return FcUnderAdapterLock(Discovery, FcDeRegisterInSynch, &r);
}

// The node comes back in result, as the synchronized routine itself can only return a BOOLEAN.
struct FcEnumerateRequest {
    FcDiscoveryObject* discovery;
    USHORT index;
    FcNodeObject* result;
};

// The Index-th node in use owned by the object, in the order of the base's node array; the
// walk ends once it has passed as many owned nodes as the object counts.
static FcNodeObject* FcNodeAt(FcDiscoveryObject* D, USHORT Index) {
    BaseDiscoveryObject* base = D->base;
    // An object without a base, or a base without nodes, has no array to walk.
    if (base == nullptr || base->maxNodeObjects == 0) {
        return nullptr;
    }
    ULONG owned = 0;
    // The second condition saves scanning the rest of a large array: with NodeCount 2 and Index 5,
    // the walk stops after the second owned node and returns null.
    for (ULONG i = 0; i < base->maxNodeObjects && owned < D->NodeCount; i++) {
        FcNodeObject* node = &base->nodes[i];
        // Nodes of all objects share the base's array, so a slot counts only when it is in use and
        // this object owns it.
        if (!(node->flags & FC_NODE_IN_USE) || node->owner != D) {
            continue;
        }
        if (owned == Index) {
            return node;
        }
        owned++;
    }
    return nullptr;
}

static BOOLEAN FcEnumerateInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    FcEnumerateRequest* r = (FcEnumerateRequest*)Context;
    r->result = FcNodeAt(r->discovery, r->index);
    return r->result != nullptr;
}

// Callers pass 0, 1, 2 and so on until null comes back. Each call counts again from the start of
// the array, so an index names the same node only while the object's set of nodes stays unchanged.
// A base is refused because it lacks the fields of FcDiscoveryObject that the walk reads.
FcNodeObject* FcPortCoreEnumerateNode(FcDiscoveryObject* Discovery, USHORT Index) {
    if (Discovery == nullptr || FcIsBase(Discovery)) {
        return nullptr;
    }
    FcEnumerateRequest r = {Discovery, Index, nullptr};
    FcUnderAdapterLock(Discovery, FcEnumerateInSynch, &r);
    return r.result;
}

// ---- accessors ----

BaseDiscoveryObject* FcPortGetBaseDiscovery(PortObject* Port) {
    // Null means the port has no base object or that one has no discovery yet; callers have to
    // allow for it.
    return Port->baseObject != nullptr ? Port->baseObject->f.baseDiscovery : nullptr;
}

// A base is searched by id, and objects being deactivated are passed over. An object is returned
// as it is, with neither its id nor its deactivation checked: asking object 3 for id 77 gives
// object 3.
FcDiscoveryObject* FcPortCoreGetDiscovery(PVOID Discovery, USHORT DiscoveryId) {
    if (Discovery == nullptr) {
        return nullptr;
    }
    if (!FcIsBase(Discovery)) {
        return (FcDiscoveryObject*)Discovery;
    }
    for (FcDiscoveryObject* d = FcPortFirstDiscovery((BaseDiscoveryObject*)Discovery); d != nullptr;
         d = d->shared.next) {
        if (d->discoveryId == DiscoveryId && !d->beingDeactivated) {
            return d;
        }
    }
    return nullptr;
}

USHORT FcPortGetDiscoveryId(FcDiscoveryObject* Discovery) {
    return Discovery != nullptr ? Discovery->discoveryId : FC_DISCOVERY_ID_NONE;
}

USHORT FcPortGetNodeDiscoveryId(FcNodeObject* Node) {
    return Node != nullptr && Node->owner != nullptr ? Node->owner->discoveryId
                                                     : FC_DISCOVERY_ID_NONE;
}

// Unlike FcPortGetNodeDiscoveryId, this has no null checks: the node and its owner must both
// exist.
USHORT FcPortCoreGetNodeDiscoveryId(FcNodeObject* Node) {
    return Node->owner->discoveryId;
}

BOOLEAN FcPortCoreIsDiscoveryActive(FcDiscoveryObject* Discovery) {
    return !Discovery->beingDeactivated;
}

// For a base this is the sum over all objects on its list, those being deactivated included; for a
// single object it is that object's own count.
ULONG FcPortCoreGetLoginCount(PVOID Discovery) {
    if (Discovery == nullptr) {
        return 0;
    }
    if (!FcIsBase(Discovery)) {
        return ((FcDiscoveryObject*)Discovery)->LoginRefCount;
    }
    ULONG count = 0;
    for (FcDiscoveryObject* d = FcPortFirstDiscovery((BaseDiscoveryObject*)Discovery); d != nullptr;
         d = d->shared.next) {
        count += d->LoginRefCount;
    }
    return count;
}

// Only the base keeps this count, so an object yields 0 just as null does.
ULONG FcPortCoreGetVirtCount(PVOID Discovery) {
    if (Discovery == nullptr || !FcIsBase(Discovery)) {
        return 0;
    }
    return ((BaseDiscoveryObject*)Discovery)->VpiRefCount;
}

// A result of 0 may be the base's VPI or the lack of a base; the caller cannot tell which.
USHORT FcPortGetBaseVPI(PortObject* Port) {
    BaseDiscoveryObject* base = FcPortGetBaseDiscovery(Port);
    return base != nullptr ? base->vpi : 0;
}

UCHAR FcPortGetFabricNpivSupport(BaseDiscoveryObject* Base) {
    return Base != nullptr ? Base->fabricNpivSupport : 0;
}

// Wwpn needs room for FC_WWN_SIZE bytes and is left untouched on FALSE, which covers a missing
// base, an unknown id and an object being deactivated.
BOOLEAN FcPortGetVirtWWPN(PortObject* Port, USHORT DiscoveryId, PUCHAR Wwpn) {
    FcDiscoveryObject* d = FcPortCoreGetDiscovery(FcPortGetBaseDiscovery(Port), DiscoveryId);
    if (d == nullptr) {
        return FALSE;
    }
    CrvSanityMemCopy(Wwpn, d->shared.wwpn, FC_WWN_SIZE);
    return TRUE;
}

// Needs the base: an object passed here gives null, whereas FcPortCoreGetDiscovery would return
// the object itself.
FcDiscoveryObject* FcPortFindDiscoveryByWWPN(BaseDiscoveryObject* Base, const UCHAR* Wwpn) {
    if (Base == nullptr || !FcIsBase(Base)) {
        return nullptr;
    }
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(Base); d != nullptr; d = d->shared.next) {
        if (!d->beingDeactivated && CrvSanityMemCompare(d->shared.wwpn, Wwpn, FC_WWN_SIZE) == 0) {
            return d;
        }
    }
    return nullptr;
}

void FcPortGetNodeWWPN(FcNodeObject* Node, PUCHAR Wwpn) {
    CrvSanityMemCopy(Wwpn, Node->wwpn, FC_WWN_SIZE);
}

FcNodeObject* FcPortFindTargetByWWPN(PVOID Discovery, const UCHAR* Wwpn, PUCHAR Path,
                                     PUCHAR Target) {
    // Id 0 matters only when a base is passed in; an object is searched directly.
    FcDiscoveryObject* d = FcPortCoreGetDiscovery(Discovery, 0);
    if (d == nullptr) {
        return nullptr;
    }
    for (USHORT n = 0;; n++) {
        // Uses the unlocked walk, so the caller must already hold the adapter lock. Null marks the
        // end of the owned nodes.
        FcNodeObject* node = FcNodeAt(d, n);
        if (node == nullptr) {
            return nullptr;
        }
        // A match must be an FCP target that is not an orphan and is either mapped or defaulted; a
        // node with the right WWPN that fails one of these is passed over and the search goes on.
        if ((node->flags2 & FC_NODE_ORPHAN) || !(node->TypeMask & FC_TYPE_FCP_TARGET) ||
            !(node->mapped || node->defaulted) ||
            CrvSanityMemCompare(node->wwpn, Wwpn, FC_WWN_SIZE) != 0) {
            continue;
        }
        // The low byte of scsiAddress is the path and the high byte the target: 0x0201 gives path
        // 1, target 2. A node that holds no address is still returned, with 0xFF in both outputs.
        if (node->mapped && (node->flags & FC_NODE_SCSI_ADDRESS_HELD)) {
            *Path = (UCHAR)(node->scsiAddress & 0xFF);
            *Target = (UCHAR)(node->scsiAddress >> 8);
        } else {
            *Path = 0xFF;
            *Target = 0xFF;
        }
        return node;
    }
}

// Shared by two node predicates; each reads one field and the other stays 0.
struct FcRpiSearch {
    USHORT rpi;
    ULONG did;
};

// Returning TRUE ends the callback form of FcPortCoreEnumerateNode, which then returns that node.
static BOOLEAN FcNodeHasRpi(FcNodeObject* Node, PVOID Context) {
    return Node->rpi == ((FcRpiSearch*)Context)->rpi;
}

FcNodeObject* FcPortFindNodeByRPI(PortObject* Port, USHORT DiscoveryId, USHORT Rpi) {
    BaseDiscoveryObject* base = FcPortGetBaseDiscovery(Port);
    if (base == nullptr) {
        return nullptr;
    }
    FcRpiSearch search = {Rpi, 0};
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(base); d != nullptr; d = d->shared.next) {
        // Two objects can have nodes with the same RPI, so the id selects the object first. The
        // search ends with that object even when it has no such node. Deactivation is not checked
        // here.
        if (d->discoveryId == DiscoveryId) {
            return FcPortCoreEnumerateNode(d, FcNodeHasRpi, &search);
        }
    }
    return nullptr;
}

static BOOLEAN FcNodeLoggedInAt(FcNodeObject* Node, PVOID Context) {
    // A node that has the DID but no port login does not match, so its RPI is never handed out.
    return Node->PortLogin && Node->did == ((FcRpiSearch*)Context)->did;
}

USHORT FcPortGetRPIByDID(PortObject* Port, ULONG Did) {
    // Only the first object on the base's list is searched; a DID known just to another object
    // yields FC_RPI_NONE.
    FcDiscoveryObject* d = FcPortFirstDiscovery(FcPortGetBaseDiscovery(Port));
    if (d == nullptr) {
        return FC_RPI_NONE;
    }
    FcRpiSearch search = {0, Did};
    FcNodeObject* node = FcPortCoreEnumerateNode(d, FcNodeLoggedInAt, &search);
    return node != nullptr ? node->rpi : (USHORT)FC_RPI_NONE;
}

// State of one statistics walk; count is both the number of entries written and the index of the
// next one.
struct FcStatsWalk {
    CrvDeviceExtension* adapter;
    PUCHAR out;
    ULONG capacity;  // whole entries that still fit
    ULONG count;
};

// One 88-byte entry: the node's WWPN, then its 80 bytes of I/O counters, which are cleared.
static BOOLEAN FcNodeStatsEntry(FcNodeObject* Node, PVOID Context) {
    FcStatsWalk* w = (FcStatsWalk*)Context;
    // FALSE skips this node and lets the walk continue.
    if (!Node->mapped || Node->nodeTimedOut) {
        return FALSE;
    }
    // TRUE stops the walk before this node is touched, so the counters of nodes that did not fit
    // are kept for a later call.
    if (w->count >= w->capacity) {
        return TRUE;
    }
    PUCHAR entry = w->out + w->count * FC_NODE_STATS_ENTRY_SIZE;
    CrvSanityMemCopy(entry, Node->wwpn, FC_WWN_SIZE);
    // Zeroed first, so an entry reads as zeros when there is no counters table or the address lies
    // outside it.
    CrvSanityZeroMemory(entry + FC_WWN_SIZE, FC_NODE_STATS_COUNTERS_SIZE);
    PULONG counters = (PULONG)w->adapter->ioStats.counters;
    UCHAR path = (UCHAR)(Node->scsiAddress & 0xFF);
    UCHAR target = (UCHAR)(Node->scsiAddress >> 8);
    if (counters != nullptr && path < CRV_SCSI_PATHS && target < CRV_SCSI_TARGETS) {
        // Rows are ordered by path, then target: path 1, target 2 is row CRV_SCSI_TARGETS + 2, and
        // its counters start 20 ULONGs times that row into the table.
        ULONG row = (ULONG)path * CRV_SCSI_TARGETS + target;
        CrvSanityMemCopy(entry + FC_WWN_SIZE, counters + row * (FC_NODE_STATS_COUNTERS_SIZE / 4),
                         FC_NODE_STATS_COUNTERS_SIZE);
    }
    // Must follow the copy, or the values would be lost before they were reported.
    CrvBridgeResetNodeStatistics(w->adapter, Node);
    w->count++;
    return FALSE;
}

BOOLEAN FcPortGetAllNodeStats(CrvDeviceExtension* Adapter, PVOID Discovery, USHORT DiscoveryId,
                              PUCHAR Output, ULONG Capacity, PULONG Count) {
    *Count = 0;
    FcDiscoveryObject* d = FcPortCoreGetDiscovery(Discovery, DiscoveryId);
    if (d == nullptr || Output == nullptr) {
        return FALSE;
    }
    // The division drops a partial entry: a 263-byte buffer holds 263 / 88 = 2 entries, and its
    // last 87 bytes are not written.
    FcStatsWalk walk = {Adapter, Output, Capacity / FC_NODE_STATS_ENTRY_SIZE, 0};
    FcPortCoreEnumerateNode(d, FcNodeStatsEntry, &walk);
    *Count = walk.count;
    // TRUE also when no node qualified or some did not fit; only the count tells how much was
    // written.
    return TRUE;
}

// Destination needs room for FC_DMA_LOOP_MAP_SIZE bytes. Without a base object it is left
// unwritten, and the caller is not told.
void FcPortGetServiceParams(PortObject* Port, PUCHAR Destination) {
    if (Port->baseObject == nullptr) {
        return;
    }
    CrvSanityMemCopy(Destination, Port->baseObject->f.dmaBase.virtualAddress, FC_DMA_LOOP_MAP_SIZE);
}

UCHAR FcPortGetLoginTemplateCode(BaseObject* Base) {
    return Base->f.loginTemplate.virtualAddress[FC_LOGIN_TEMPLATE_CODE_BYTE];
}

// Builds the mailbox command in a buffer of at least DHI_MBX_IMAGE_SIZE bytes; whatever is not set
// here stays zero.
void FcPortFormatRegLogin(PUCHAR Image, BaseObject* Base, ULONG Did) {
    CrvSanityZeroMemory(Image, DHI_MBX_IMAGE_SIZE);
    Image[1] = FC_MBX_CMD_REG_LOGIN64;
    // The parameters begin 4 bytes into the template. The offset is added before the address is
    // split, so a carry reaches the high word: 0x1FFFFFFFC + 4 gives low 0 and high 2.
    ULONG64 physical = Base->f.loginTemplate.physical + 4;
    // A DID has 24 bits, so the top byte is masked off: 0xFF010200 is sent as 0x010200.
    ULONG words[4] = {Did & 0x00FFFFFF, FC_REG_LOGIN_PARAMS_LENGTH, (ULONG)physical,
                      (ULONG)(physical >> 32)};
    CrvSanityMemCopy(Image + 8, words, sizeof(words));
}

// Returns the previous flag: 0 for the first request, 1 when a reset was already flagged. The
// exchange is atomic, so of several concurrent callers just one sees 0.
LONG FcPortFlagNodeReset(PortObject* Port, FcNodeObject* Node) {
    UNREFERENCED_PARAMETER(Port);
    return InterlockedExchange(&Node->resetRequested, 1);
}

// Slot 25 on FC ports. Adapter lock held (asynchronous-event path).
void FcPortFCAsynchEventUpCall(PortObject* Port, CrvDeviceExtension* UpperContext, ULONG EventTag,
                               ULONG Data, ULONG Type) {
    UNREFERENCED_PARAMETER(EventTag);
    CrvDebugTraceAdapter(
        Port->upperContext,
        "FcPortFCAsynchEventUpCall: Called on Asynch Event: EventData: %d: EventType: %d...\n",
        Data, Type);
    BaseDiscoveryObject* base = FcPortGetBaseDiscovery(Port);
    // The speed is stored before the link attention call below, so it is already up to date when
    // that runs. Ports below DHI level 4 keep the value they have.
    if (base != nullptr && DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4) {
        base->shared.linkSpeed = (UCHAR)Dhi4AbGetLinkSpeed(Port);
    }
    FcPortLinkAttentionUpCallMulti(Port, UpperContext);
}

// Tick 0, without the adapter lock: the objects already unlinked onto the stale list (under the
// lock, by the tick before) are freed; the memory count is interlocked and the pool free is the
// lock-free one.
void FcPortFreeStaleVirtObjects(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    FcDiscoveryObject* d = Base->staleList;
    // The whole list is detached before anything is freed, so the base does not keep a pointer to
    // a freed object.
    Base->staleList = nullptr;
    while (d != nullptr) {
        // The link lies inside the memory about to be freed, so it has to be read first.
        FcDiscoveryObject* next = d->shared.next;
        if (d->vportConfig != nullptr) {
            // The object holds the only pointer used here to reach this resource, so it goes
            // before the object does.
            DhiCommonFreeDynRes(port, d->vportConfig);
            d->vportConfig = nullptr;
        }
        // The list links the discovery member, but the allocation is the VirtObject around it; the
        // free needs that outer address.
        FcPortFreeVirtObject(port, CONTAINING_RECORD(d, VirtObject, discovery));
        d = next;
    }
}
