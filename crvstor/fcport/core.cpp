// FC port layer core: brings the layer up on a port object (BaseObject, BaseDiscoveryObject,
// name tables, NVMe node pool), installs its up-calls in PortObjectOps, sends every mailbox
// command of the layer down entry 14 and dispatches the completions. Runs under the adapter
// lock; never touches the host interface's records beyond the slots it owns.
#include "crvstor/fcport/fcport.h"

#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/mgmt/mgmt_services.h"

// Request types of the layer: the command each stands for and whether its completion works on
// an owner carried in the context. Dispatch is by command code; the table names the variants.
const FcMbxRequestType FcPortMbxRequestTypes[] = {
    {FC_MBX_NPORT_CONFIG_LINK, FC_MBX_CMD_CONFIG_LINK, 1, "CONFIG_LINK (N_Port-to-N_Port)"},
    {FC_MBX_ELS_RLS, FC_MBX_CMD_READ_LNK_STAT, 1, "READ_LNK_STAT (received RLS)"},
    {FC_MBX_READ_TOPOLOGY, FC_MBX_CMD_READ_TOPOLOGY, 0, "READ_TOPOLOGY"},
    {FC_MBX_CLEAR_LA, FC_MBX_CMD_CLEAR_LA, 0, "CLEAR_LA"},
    {FC_MBX_UNREG_FABRIC_LOGIN, FC_MBX_CMD_UNREG_LOGIN, 1, "UNREG_LOGIN (fabric)"},
    {FC_MBX_RCV_LOGI_READ_SPARM, FC_MBX_CMD_READ_SPARM64, 1, "READ_SPARM (received login)"},
    {FC_MBX_UNREG_DID_ALL, FC_MBX_CMD_UNREG_DID, 1, "UNREG_DID (resource error)"},
    {FC_MBX_UNREG_FABRIC_LOGIN_MULTI, FC_MBX_CMD_UNREG_LOGIN, 1, "UNREG_LOGIN (fabric, multi)"},
    {FC_MBX_PASSIVE_READ_SPARM, FC_MBX_CMD_READ_SPARM64, 1, "READ_SPARM (passive side)"},
    {FC_MBX_PT2PT_RELOGIN_READ_SPARM, FC_MBX_CMD_READ_SPARM64, 1, "READ_SPARM (re-login)"},
    {FC_MBX_RPS_READ_LNK_STAT, FC_MBX_CMD_READ_LNK_STAT, 1, "READ_LNK_STAT (received RPS)"},
    {FC_MBX_RESUME_RPI, 0x9E, 1, "RESUME_RPI"},
    {FC_MBX_UNREG_LOGIN_NODE, FC_MBX_CMD_UNREG_LOGIN, 1, "UNREG_LOGIN (node)"},
    {FC_MBX_DIAG_UNREG, FC_MBX_CMD_UNREG_LOGIN, 0, "UNREG_RPI (diagnostic)"},
};
const ULONG FcPortMbxRequestTypeCount = ARRAYSIZE(FcPortMbxRequestTypes);

// Linear search by request type. The result points into the constant table, so the caller neither
// frees nor changes it, and a type without a row gives null.
const FcMbxRequestType* FcPortFindMbxRequestType(ULONG Type) {
    for (ULONG i = 0; i < FcPortMbxRequestTypeCount; i++) {
        if (FcPortMbxRequestTypes[i].type == Type) {
            return &FcPortMbxRequestTypes[i];
        }
    }
    return nullptr;
}

// The empty event report core initialisation installs; the bridge replaces it.
static void FcEmptyEventReport(PVOID Discovery, UCHAR Class, UCHAR Code, ULONG Argument,
                               ULONG Reserved) {
    UNREFERENCED_PARAMETER(Discovery);
    UNREFERENCED_PARAMETER(Class);
    UNREFERENCED_PARAMETER(Code);
    UNREFERENCED_PARAMETER(Argument);
    UNREFERENCED_PARAMETER(Reserved);
}

// Tolerates a null discovery and a missing report routine, so callers can report from paths where
// the layer is only partly up; the event is then dropped. The last argument of the hook is
// reserved and goes out as zero.
void FcPortReportEvent(FcDiscoveryShared* Discovery, FcEventReport Report, ULONG Argument) {
    if (Discovery != nullptr && Discovery->ops.eventReport != nullptr) {
        Discovery->ops.eventReport(Discovery, Report.reportClass, Report.code, Argument, 0);
    }
}

// Prepares a context that a caller completes with a command code and words, then hands to
// FcPortIssueMbxCommand. Owner is what the completion handler works on; it may be null only for
// commands whose dispatch row does not need one. Null is returned when no context can be had,
// after the event was reported through Report.
MbxContext* FcPortTakeMbxContext(PortObject* Port, FcDiscoveryShared* Report, ULONG Type,
                                 PVOID Owner) {
    MbxContext* context = nullptr;
    if (DhiCommonAllocMbxContext(Port, FALSE, nullptr, &context) != 0 || context == nullptr) {
        FcPortReportEvent(Report, FC_EVENT_NO_MBX_CONTEXT, 0);
        return nullptr;
    }
    // Only the command image is cleared, so callers set just the words that differ from zero. The
    // remaining fields the layer relies on are assigned one by one below and in
    // FcPortIssueMbxCommand.
    CrvSanityZeroMemory(&context->request.image, sizeof(context->request.image));
    context->request.requestType = Type;
    // Auto-free leaves the return of the context to the host interface once the completion routine
    // is done. Handlers must therefore not keep pointers into the context. A command that never
    // went out gets no completion, so its issuer frees the context, as FcPortHandleResourceError
    // does.
    context->request.flags = DHI_MBX_FLAG_AUTO_FREE;
    context->self = context;
    context->owner = Owner;
    return context;
}

void FcPortTraceNotBuilt(PortObject* Port, PCSTR Routine, ULONG Value) {
    CrvDebugTraceAdapter(Port->upperContext, "%s: not built: %X...\n", Routine, Value);
}

// Start of the chain of discovery objects that callers follow through shared.next until null. A
// null base gives null, so a walk over it simply does nothing.
FcDiscoveryObject* FcPortFirstDiscovery(BaseDiscoveryObject* Base) {
    return Base != nullptr ? Base->shared.next : nullptr;
}

// Visits the nodes bucket by bucket and stops at the first one for which Visit returns TRUE,
// returning that node; null means that no visit accepted one. The bucket heads must be initialised
// lists, since an empty bucket is recognised by its head pointing to itself.
FcNodeObject* FcPortCoreEnumerateNode(FcDiscoveryObject* Discovery, FC_NODE_VISIT* Visit,
                                      PVOID Context) {
    for (ULONG b = 0; b < FC_NODE_HASH_BUCKETS; b++) {
        PLIST_ENTRY head = &Discovery->nodeHash[b];
        for (PLIST_ENTRY e = head->Flink; e != head;) {
            FcNodeObject* node = CONTAINING_RECORD(e, FcNodeObject, links);
            // The successor is read before the visit, so the visit may unlink the current node,
            // but it must not unlink the one after it. A node moved to a later bucket is met a
            // second time there.
            e = e->Flink;  // the visit may move the node
            if (Visit(node, Context)) {
                return node;
            }
        }
    }
    return nullptr;
}

// ---- initialisation ----

static void FcFillTemplate(FcDmaTemplate* Template, BaseObject* Base, ULONG Offset) {
    // Both addresses get the same offset, so they name the same byte of the DMA area: with offset
    // 0x200 the CPU writes at virtual base + 0x200 and the adapter reads at physical base + 0x200.
    // dmaBase must be filled in before this is called.
    Template->virtualAddress = Base->f.dmaBase.virtualAddress + Offset;
    Template->physical = Base->f.dmaBase.physical + Offset;
}

// Discovery DPC at DISPATCH, once per port. It allocates from nonpaged pool, so it never runs
// under the interrupt lock.
BOOLEAN FcPortCoreInitialize(PortObject* Port, UCHAR Ident) {
    CrvDeviceExtension* adapter = Port->upperContext;
    // This one count sizes the allocation and is passed on to bound the clearing and the free list
    // of the node array. Using a larger number in the later steps would run past the end of the
    // block.
    USHORT maxNodes = FcPortMaxNodeObjects(Port->configScale);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortCoreInitialize: Beginning initialization: Ident: %d: maxNodeObjects: %d...\n",
        (ULONG)Ident, (ULONG)maxNodes);
    BaseObject* base = FcPortAllocBaseObject(Port, maxNodes);
    VirtObject* virt = FcPortAllocVirtObject(Port);
    if (base == nullptr || virt == nullptr) {
        CrvDebugTraceAdapter(
            adapter, "FcPortInitialize: Allocation failure: BaseObject: %X: VirtObject: %X...\n",
            (ULONG)(ULONG_PTR)base, (ULONG)(ULONG_PTR)virt);
        return FALSE;
    }
    // Clearing comes before any field is stored. The discovery object, found through
    // FcPortBaseOfBlock, is cleared separately in FcPortInitializeBaseDiscovery, because its
    // length depends on the node count.
    CrvSanityZeroMemory(base, sizeof(BaseObject));
    CrvSanityZeroMemory(virt, sizeof(VirtObject));
    Port->baseObject = base;
    base->f.port = Port;
    // The DMA base must stand before the three template fills, which add their offsets to it, and
    // the fills must precede the two PRLI builders, which write through the resulting virtual
    // addresses.
    base->f.dmaBase.virtualAddress = (PUCHAR)Port->fcDmaArea;
    base->f.dmaBase.physical = Port->fcDmaPhysical;
    FcFillTemplate(&base->f.loginTemplate, base, FC_DMA_LOGIN_TEMPLATE_OFFSET);
    FcFillTemplate(&base->f.fcpPrliTemplate, base, FC_DMA_FCP_PRLI_OFFSET);
    FcFillTemplate(&base->f.nvmePrliTemplate, base, FC_DMA_NVME_PRLI_OFFSET);
    FcPortBuildFcpPrliTemplate(base->f.fcpPrliTemplate.virtualAddress);
    FcPortBuildNvmePrliTemplate(base->f.nvmePrliTemplate.virtualAddress);

    // Ring ordinals are taken as contiguous: the first ordinal without a ring ends the search. The
    // entries after it stay null from the clearing above.
    for (UCHAR ordinal = 0; ordinal < DHI_MAX_RINGS; ordinal++) {
        RingObject* ring = DhiCommonGetRingObject(ordinal, Port);
        if (ring == nullptr) {
            break;
        }
        base->f.rings[ordinal] = ring;
        CrvDebugTraceAdapter(
            adapter, "FcPortInitialize: Discovered ring: Ordinal: %d, Type: %d, Extents: %d...\n",
            (ULONG)ordinal, (ULONG)ring->type, (ULONG)ring->poolSize);
    }

    base->f.linkFlags &= ~(ULONG)FC_LINK_FLAG_UP;
    base->f.linkEventTag = 0;
    base->f.linkState = FC_LINK_STATE_PROCESSED;
    base->f.portNumber = Port->portNumber;
    CrvSanityInitializeListHead(&base->f.pendingRequests);
    CrvDebugTraceAdapter(adapter, "FcPortInitialize: Ready for discovery on port %d...\n",
                         (ULONG)Port->portNumber);
    return FcPortInitializeBaseDiscovery(base, Ident, FcPortBaseOfBlock(base), virt, maxNodes);
}

// The NVMe node pool of a DHI-4 port in NVMe mode; without memory the port runs without NVMe
// discovery.
static void FcInitializeNvmePool(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // The list head is initialised before any early return, so a port without NVMe has a valid
    // empty free list. Its pool pointer and counts stay zero from the clearing of the discovery
    // object.
    CrvSanityInitializeListHead(&Base->nvmeFreeList);
    if (DhiCommonGetDhiLevel(port) < DHI_LEVEL_4 || !Dhi4AbIsNvmeModeOn(port)) {
        return;
    }
    ULONG ioQueues = CrvNvmeGetMaxIOQ(adapter);
    // Bytes per node, a multiple of 16 so that consecutive entries stay aligned. With 8 namespaces
    // and 4 I/O queues: (8 + 8) * 32 = 512, plus 1007 is 1519, and masking the low four bits gives
    // 1504. As the product is already a multiple of 16, the result is always the product plus 992.
    ULONG size = (((ULONG)CrvNvmeGetMaxNS(adapter) + ioQueues * 2) * 32 + 1007) & ~(ULONG)0xF;
    USHORT count = CrvNvmeGetMaxNode(adapter);
    // The extra 16 bytes pay for the alignment of the pool start, which can skip up to 15 bytes of
    // the block.
    ULONG allocSize = (ULONG)count * size + 16;
    PUCHAR block = (PUCHAR)DhiCommonAllocDynRes(port, allocSize);
    if (block == nullptr) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortInitializeBaseDiscovery: Failed to allocate NVME NodePool: allocSize %d...\n",
            allocSize);
        return;
    }
    // Rounds up to the next 16-byte boundary: a block at 0x1008 gives a pool at 0x1010, one at
    // 0x1010 stays. Only the aligned address is kept in the discovery object, so it need not equal
    // the address the allocator returned.
    PUCHAR pool = (PUCHAR)(((ULONG_PTR)block + 15) & ~(ULONG_PTR)15);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortInitializeBaseDiscovery: NVME NodePool %X NodeSize %d maxNode %d (allocSize %d)...\n",
        (ULONG)(ULONG_PTR)pool, size, (ULONG)count, allocSize);
    CrvSanityZeroMemory(pool, (ULONG)count * size);
    Base->nvmeNodePool = pool;
    Base->nvmeNodeSize = size;
    Base->nvmeNodeCount = count;
    for (ULONG i = 0; i < count; i++) {
        PUCHAR entry = pool + (ULONG_PTR)i * size;
        NvmeNodeObject* node = (NvmeNodeObject*)entry;
        // The pool has just been cleared, so this flag is the only one set when the node enters
        // the free list.
        node->flags |= FC_NVME_NODE_POOL_MEMBER;
        CrvSanityInsertTailList(&Base->nvmeFreeList, &node->poolLinks);
        // Both arrays live inside the node's own entry: the I/O queues at a fixed offset, the
        // namespaces straight after the last queue. The queue count must be the one used for the
        // entry size, or the namespaces would start at the wrong place or run into the next node.
        node->ioQueues = entry + FC_NVME_NODE_IOQ_OFFSET;
        node->namespaces = entry + FC_NVME_NODE_IOQ_OFFSET + FC_NVME_NODE_IOQ_ENTRY_SIZE * ioQueues;
        FcPortNvmeInitNode(adapter, node, i);
    }
    Base->nvmeFreeCount = count;
}

// Chooses the asynchronous event entry by the port's current fcoe setting. It runs at
// initialisation and again when discovery starts, so a setting changed in between takes effect at
// the second call.
static void FcInstallAsynchEvent(PortObject* Port) {
    Port->ops.AsynchEvent = Port->fcoe ? FcPortFCoEAsynchEventUpCall : FcPortFCAsynchEventUpCall;
}

// Builds the discovery object in place and then makes it reachable from the base object, the port
// and the global table. Discovery must point to room for MaxNodeObjects nodes behind the fixed
// part. It returns TRUE on every path, because a failed NVMe pool does not stop the port.
BOOLEAN FcPortInitializeBaseDiscovery(BaseObject* Base, UCHAR Ident, BaseDiscoveryObject* Discovery,
                                      VirtObject* Virt, USHORT MaxNodeObjects) {
    PortObject* port = Base->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // The cast keeps the low byte only, so port number 0x101 would give ordinal 1. The table index
    // further down uses the uncast number.
    UCHAR ordinal = (UCHAR)Base->f.portNumber;
    CrvDebugTraceAdapter(adapter, "FcPortInitializeBaseDiscovery: Ordinal: %d...\n",
                         (ULONG)ordinal);
    // The length is the offset of the node array plus the nodes actually allocated, not the size
    // of the declared structure. All fields below rely on this clearing, so it has to come first.
    CrvSanityZeroMemory(Discovery, FIELD_OFFSET(BaseDiscoveryObject, nodes) +
                                       (ULONG)MaxNodeObjects * sizeof(FcNodeObject));

    Discovery->clearLaEventTag = 0xFFFFFFFF;
    Discovery->ready = 1;
    Discovery->shared.baseObject = Base;
    Discovery->shared.port = port;
    Discovery->shared.ops.activate = FcPortActivateDiscovery;
    Discovery->shared.ops.close = FcPortCloseDiscoveryMulti;
    Discovery->shared.ops.reset = FcPortResetDiscoveryMulti;
    Discovery->shared.ops.deactivate = FcPortDeActivateDiscovery;
    Discovery->shared.ops.timer = nullptr;
    // A do-nothing routine rather than null, so code that calls the hook directly also works
    // before the bridge installs its own.
    Discovery->shared.ops.eventReport = FcEmptyEventReport;
    Discovery->disable = FcPortDisableDiscoveryMulti;
    Discovery->ordinal = ordinal;
    Discovery->shared.baseMarker = 1;
    Discovery->discoveries[0] = &Virt->discovery;
    Discovery->vfi = 0xFFFF;
    Discovery->maxNodeObjects = MaxNodeObjects;
    Discovery->maxNodeObjectsCopy = MaxNodeObjects;

    CrvAuthInitializeControlPoint(Discovery);

    // Half 0 fills bytes 0 to 3 of each name and half 1 bytes 4 to 7. A half holding 0x10000090
    // becomes the bytes 10 00 00 90, whatever the byte order of the host.
    for (ULONG half = 0; half < 2; half++) {
        // Each host-order half goes on the wire high byte first.
        FcWriteBe32(Discovery->shared.wwpn, 4 * half, adapter->WWPN[half]);
        FcWriteBe32(Discovery->shared.wwnn, 4 * half, adapter->WWNN[half]);
    }
    FcPortBuildVirtualNames(Discovery);

    // Every node starts on the free list, in array order. The nodes must have been cleared before
    // this, since clearing them afterwards would wipe the links.
    CrvSanityInitializeListHead(&Discovery->nodeFreeList);
    for (ULONG i = 0; i < MaxNodeObjects; i++) {
        CrvSanityInsertTailList(&Discovery->nodeFreeList, &Discovery->nodes[i].links);
    }
    FcInitializeNvmePool(Discovery);

    port->ops.LinkAttention = FcPortLinkAttentionUpCallMulti;
    port->ops.OffLineHook = FcPortOffLineUpCall;
    port->ops.AbortedExchange = FcPortAbortUpCall;
    // The object is attached only after its names and free lists are complete, so whoever finds it
    // through the base object or the tables sees a usable one.
    Base->f.baseDiscovery = Discovery;
    // An ident or port number beyond its table leaves that table alone; the object is then still
    // reachable through baseDiscovery.
    if (Ident < DHI_PORT_IDENTS) {
        port->discovery[Ident] = Discovery;
    }
    if (Base->f.portNumber < FC_PORT_DISCOVERY_TABLE_SIZE) {
        FcPortDiscoveryTable[Base->f.portNumber] = Discovery;
    }
    Discovery->ident = Ident;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortInitializeBaseDiscovery: Enumerated BaseDiscoveryObject: %X: PortId: %d...\n",
        (ULONG)(ULONG_PTR)Discovery, Base->f.portNumber);
    FcInstallAsynchEvent(port);
    return TRUE;
}

// Discovery start on either family, adapter lock held.
void FcPortCoreRegisterUpCalls(PortObject* Port) {
    Port->ops.LinkAttention = FcPortLinkAttentionUpCallMulti;
    FcInstallAsynchEvent(Port);
    // Both conditions are needed: an FCoE port below DHI-4, like any port that is not FCoE,
    // continues through the link attention path.
    if (DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4 && Port->fcoe) {
        Port->ops.ContinueAsynchEvent = FcPortContinueFCoEAsynchEvent;
    } else {
        Port->ops.ContinueAsynchEvent = FcPortContinueAsLinkAttention;
    }
}

// Adapter between two slots: it gives the continue slot the effect of a link attention by passing
// both arguments on unchanged.
void FcPortContinueAsLinkAttention(PortObject* Port, CrvDeviceExtension* UpperContext) {
    FcPortLinkAttentionUpCallMulti(Port, UpperContext);
}

// ---- up-calls ----

// Slot 27. Adapter lock held.
void FcPortOffLineUpCall(PortObject* Port, CrvDeviceExtension* UpperContext) {
    UNREFERENCED_PARAMETER(UpperContext);
    BaseObject* base = Port->baseObject;
    if (base == nullptr) {
        return;
    }
    // The tag is reset even when no discovery object exists yet.
    base->f.linkEventTag = 0;
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortOffLineUpCall: Closing discovery: Object: %X...\n",
                         (ULONG)(ULONG_PTR)base);
    BaseDiscoveryObject* discovery = base->f.baseDiscovery;
    if (discovery == nullptr) {
        return;
    }
    // Discovery is marked not ready before the close runs, so code that the close reaches already
    // sees the port as down.
    discovery->ready = 0;
    discovery->expectingFan = 0;
    // With an error attention pending the forced close is called directly; otherwise the close
    // goes through the replaceable hook with the off-line reason.
    if (DhiCommonIsErrorAttention(Port)) {
        FcPortForceCloseDiscovery(discovery, discovery);
    } else {
        discovery->shared.ops.close(discovery, FC_CLOSE_OFF_LINE);
    }
}

struct FcAbortSearch {
    USHORT xri;
};

// Visitor for FcPortCoreEnumerateNode: TRUE ends the walk, so the enumeration returns the first
// node with this open exchange.
static BOOLEAN FcNodeHoldsXri(FcNodeObject* Node, PVOID Context) {
    return Node->openXri == ((FcAbortSearch*)Context)->xri;
}

// Slot 29: an exchange aborted by the adapter or an ABTS received for it. ReceivedAbts may be
// null (DHI-2/3 exchange-aborted reports pass none); then nothing is answered. Adapter lock.
void FcPortAbortUpCall(PortObject* Port, CrvDeviceExtension* Reserved, USHORT Xri,
                       PVOID ReceivedAbts) {
    UNREFERENCED_PARAMETER(Reserved);
    BaseDiscoveryObject* base =
        Port->baseObject != nullptr ? Port->baseObject->f.baseDiscovery : nullptr;
    if (base == nullptr) {
        return;
    }
    FcAbortSearch search = {Xri};
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(base); d != nullptr; d = d->shared.next) {
        // The state change goes out before the node search, so it is indicated for a discovery
        // with id 0 even when none of its nodes holds the exchange. Discoveries with another id
        // are only searched.
        if (d->discoveryId == 0) {
            FcPortIndicateStateChange(d, nullptr, FC_STATE_EXCHANGE_ABORTED, Xri,
                                      FC_STATE_MASK_ALL);
        }
        FcNodeObject* node = FcPortCoreEnumerateNode(d, FcNodeHoldsXri, &search);
        if (node != nullptr) {
            CrvDebugTraceAdapter(
                Port->upperContext,
                "FcPortAbortUpCall: Found Node Object: %X: Invalidating XRI: %X...\n",
                (ULONG)(ULONG_PTR)node, (ULONG)Xri);
            // Forgetting the XRI keeps a later abort of the same number from matching this node
            // again. The search ends here, so later discoveries are not looked at.
            node->openXri = FC_XRI_NONE;
            return;
        }
    }
    // Reached only when no node of any discovery held the exchange.
    if (ReceivedAbts != nullptr) {
        FcPortAcceptBlsCommand(ReceivedAbts);
    }
}

// ---- mailbox commands ----

USHORT FcPortIssueMbxCommand(MbxRequest* Request, BaseObject* Base) {
    MbxContext* context = DhiCommonGetMbxContext(Request);
    PortObject* port = Base->f.port;
    // Type, auto-free flag and completion routine are copied into the context before the issue
    // call, as the completion can depend on them from the moment the command is handed over.
    context->requestType = Request->requestType;
    context->autoFree = (UCHAR)(Request->flags & DHI_MBX_FLAG_AUTO_FREE);
    context->completionRoutine = FcPortHandleMbxCompletion;
    return port->ops.IssueMbCommand(port, context);
}

typedef void FC_MBX_HANDLER(BaseObject* Base, MbxRequest* Request, USHORT Status);

static void FcTraceOnly(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Base);
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Status);
}

static void FcInitLinkComplete(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortHandleMbxCompletion: Global reset LIP complete: %x\n",
                         (ULONG)Status);
    CrvDebugTraceAdapter(adapter, "FcPortHandleMbxCompletion: Signaling RESET event...\n");
}

// One command code serves two requesters, so the request type decides: a received RLS gets its own
// completion, and other types, such as the received RPS, go to the general handler.
static void FcReadLnkStatComplete(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    if (Request->requestType == FC_MBX_ELS_RLS) {
        FcPortElsRlsMbxCompletion(Base, Request, Status);
    } else {
        FcPortHandleReadLnkStat(Base, Request, Status);
    }
}

// One row per command code: the handler, the trace that announces it, and whether the handler
// works on the context's owner.
struct FcMbxDispatch {
    UCHAR command;
    FC_MBX_HANDLER* handler;
    // May be null when the handler writes its own trace, as the INIT_LINK one does.
    PCSTR trace;
    // When set, a completion whose context has no owner is dropped before the handler runs, so the
    // handler can use the owner without testing it.
    UCHAR needsOwner;
};

// The search takes the first row that matches, so a second row for the same code would never be
// reached. Old and 64-bit forms of a command have separate rows with the same handler.
static const FcMbxDispatch FcDispatch[] = {
    {FC_MBX_CMD_INIT_LINK, FcInitLinkComplete, nullptr, 0},
    {FC_MBX_CMD_CONFIG_LINK, FcPortHandleConfigLinkMulti,
     "FcPortHandleMbxCompletion: MBX_CONFIG_LINK...\n", 0},
    {FC_MBX_CMD_READ_SPARM, FcPortHandleReadSparm,
     "FcPortHandleMbxCompletion: MBX_READ_SPARMxx...\n", 0},
    {FC_MBX_CMD_READ_SPARM64, FcPortHandleReadSparm,
     "FcPortHandleMbxCompletion: MBX_READ_SPARMxx...\n", 0},
    {FC_MBX_CMD_READ_XRI, FcTraceOnly, "FcPortHandleMbxCompletion: MBX_READ_XRI...\n", 0},
    {FC_MBX_CMD_READ_LNK_STAT, FcReadLnkStatComplete,
     "FcPortHandleMbxCompletion: MBX_READ_LNK_STAT (Type %X)...\n", 1},
    {FC_MBX_CMD_REG_LOGIN, FcPortHandleRegLogin, "FcPortHandleMbxCompletion: MBX_REG_LOGIN...\n",
     1},
    {FC_MBX_CMD_REG_LOGIN64, FcPortHandleRegLogin, "FcPortHandleMbxCompletion: MBX_REG_LOGIN...\n",
     1},
    {FC_MBX_CMD_UNREG_LOGIN, FcPortHandleUnRegLogin,
     "FcPortHandleMbxCompletion: MBX_UNREG_LOGIN...\n", 1},
    {FC_MBX_CMD_CLEAR_LA, FcPortHandleClearLaMulti, "FcPortHandleMbxCompletion: MBX_CLEAR_LA...\n",
     0},
    {FC_MBX_CMD_UNREG_DID, FcPortHandleUnRegDid, "FcPortHandleMbxCompletion: MBX_UNREG_DID...\n",
     1},
    {FC_MBX_CMD_READ_TOPOLOGY, FcPortHandleLinkAttention,
     "FcPortHandleMbxCompletion: MBX_READ_TOPOLOGY...\n", 0},
    {FC_MBX_CMD_REG_VPI, FcPortHandleRegVPI, "FcPortHandleMbxCompletion: MBX_REG_VPI...\n", 0},
    {FC_MBX_CMD_UNREG_VPI, FcPortHandleUnRegVPI, "FcPortHandleMbxCompletion: MBX_UNREG_VPI...\n",
     0},
};

// The completion routine of every FC port layer mailbox, adapter lock held. The host
// interface returns auto-free contexts after it returns.
void FcPortHandleMbxCompletion(MbxContext* Context, MbxRequest* Request) {
    PortObject* port = Context->port;
    BaseObject* base = port->baseObject;
    CrvDeviceExtension* adapter = port->upperContext;
    // The command code is read back from the completed image, not from the request type, and it
    // alone selects the row.
    UCHAR command = Request->image.header.command;
    USHORT status = Request->image.header.status;
    const FcMbxDispatch* row = nullptr;
    for (ULONG i = 0; i < ARRAYSIZE(FcDispatch); i++) {
        if (FcDispatch[i].command == command) {
            row = &FcDispatch[i];
            break;
        }
    }
    if (row == nullptr || base == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleMbxCompletion:  Unrecognized command: %X...\n",
                             (ULONG)command);
        if (base != nullptr) {
            FcPortReportEvent(&base->f.baseDiscovery->shared, FC_EVENT_UNKNOWN_MBX_COMMAND, 0);
        }
        return;
    }
    if (row->trace != nullptr) {
        // The request type is passed to every format, but only the READ_LNK_STAT text prints it;
        // the others ignore the surplus argument.
        CrvDebugTraceAdapter(adapter, row->trace, Request->requestType);
    }
    if (row->needsOwner && Context->owner == nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleMbxCompletion: No owner: Type: %d: context returned...\n",
                             Request->requestType);
        return;
    }
    row->handler(base, Request, status);
}

// DHI-2/3 ELS completion paths, adapter lock held.
BOOLEAN FcPortHandleResourceError(IocbContext* Context, BaseObject* Base) {
    PortObject* port = Base->f.port;
    if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
        return FALSE;
    }
    DhiIocb* response = FcPortResponseOf(Context);
    // Both parts must match: a local reject for another reason is left to the caller, and the
    // reason is looked at only under that status.
    if (DhiIocbGetStatus(response) != IOSTAT_LOCAL_REJECT ||
        response->parameter != DHI_REASON_NO_RESOURCES) {
        return FALSE;
    }
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortHandleResourceError: Resource error: freeing default RPIs...\n");
    MbxContext* mbx =
        FcPortTakeMbxContext(port, &Base->f.baseDiscovery->shared, FC_MBX_UNREG_DID_ALL, Context);
    if (mbx == nullptr) {
        return FALSE;
    }
    mbx->request.image.header.command = FC_MBX_CMD_UNREG_DID;
    mbx->request.image.words[1] = 0xFFFFFFFF;
    mbx->request.image.words[6] = 0xFFFFFFFF;
    USHORT result = FcPortIssueMbxCommand(&mbx->request, Base);
    // Only these two results mean that no completion will come. Any other result counts as sent,
    // and the context then belongs to the host interface.
    if (result == MBX_BUSY || result == MBX_TIMEOUT) {
        DhiCommonFreeMbxContext(port, mbx);  // never went out: the caller keeps its request
        return FALSE;
    }
    return TRUE;
}

// Answers of the received-AUTH-ELS hook.
#define FC_AUTH_ELS_REJECT 0
// The answers are not consecutive: 2 has no name here and, like other unknown values, ends in the
// default branch as not handled.
#define FC_AUTH_ELS_ACCEPT 1
#define FC_AUTH_ELS_CONSUMED 3
#define FC_LS_RJT_UNABLE_TO_PERFORM 9

// Offers a received AUTH ELS to the installed hook and turns its answer into a reply. TRUE means
// that the ELS is dealt with; FALSE, given without a hook or for an unknown answer, leaves the
// reply to the caller.
BOOLEAN FcPortHandleAuthEls(BaseDiscoveryObject* Base, PortObject* Port, IocbContext* Received) {
    if (Base->receivedAuthEls == nullptr) {
        return FALSE;
    }
    switch (Base->receivedAuthEls(Base, Port, Received)) {
        case FC_AUTH_ELS_CONSUMED:
            // No reply is sent from here, since the hook has taken over the ELS. Sending one as
            // well would answer the exchange twice.
            return TRUE;
        case FC_AUTH_ELS_ACCEPT:
            FcPortAcceptElsCommand(Received, nullptr, FALSE, FALSE, 0);
            return TRUE;
        case FC_AUTH_ELS_REJECT:
            FcPortRejectElsCommand(Received, nullptr, FC_LS_RJT_UNABLE_TO_PERFORM, 0);
            return TRUE;
        default:
            return FALSE;
    }
}
