// Node objects: creation, naming and lookup of the remote ports of one N_Port. A node is filed
// under its DID (node hash) and its abstraction name (name hash, through name descriptors);
// DID changes move it, a DID taken by another name orphans it. The node operations (validate,
// open channel) live here too. Adapter lock held throughout.
#include "crvstor/fcport/fcport.h"

#include <fcbytes.h>

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"

#define FC_CLOSE_XRI_VALIDATION 12
#define FC_CREATE_XRI_CHANNEL 19
#define FC_UNLOGIN_MOVED 15
#define FC_CONTEXT_KIND_CHANNEL_LOGIN 45

static CrvDeviceExtension* FcAdapterOf(FcDiscoveryObject* Discovery) {
    return Discovery->shared.port->upperContext;
}

// Half 0 reads name bytes 0 to 3 and half 1 bytes 4 to 7, high byte first, so a trace shows the
// name in its usual order.
static ULONG FcNameHalf(const UCHAR* Name, ULONG Half) {
    return FcReadBe32(Name, 4 * Half);
}

// The port's own ID counts as well known too. Such DIDs get no name descriptor, and an existing
// node at one is returned as it is when it is asked for under an unknown name.
static BOOLEAN FcIsWellKnown(FcDiscoveryObject* Discovery, ULONG Did) {
    return (Did & FC_WELL_KNOWN_MASK) == FC_WELL_KNOWN_MASK || Did == Discovery->shared.nPortId;
}

// Adds the three DID bytes and keeps the low bits, which works only while the bucket count is a
// power of two. 0x010200 gives 1 + 2 + 0 = 3, and so does 0x020100, so a bucket can hold different
// DIDs and a lookup must compare the full value.
ULONG FcPortNodeBucket(ULONG Did) {
    return ((Did & 0xFF) + ((Did >> 8) & 0xFF) + ((Did >> 16) & 0xFF)) & (FC_NODE_HASH_BUCKETS - 1);
}

// Sums the name bytes in the same way, so names with the same bytes in another order share a
// bucket. The bucket count must be a power of two here as well.
ULONG FcPortNameBucket(const UCHAR* Name) {
    ULONG sum = 0;
    for (ULONG i = 0; i < FC_WWN_SIZE; i++) {
        sum += Name[i];
    }
    return sum & (FC_NAME_HASH_BUCKETS - 1);
}

// Must run before the first lookup or node creation, because the walks follow Flink from these
// heads. It only resets the heads and does not release nodes, so anything still linked is simply
// dropped from the lists.
void FcPortInitializeDiscoveryNames(FcDiscoveryObject* Discovery) {
    CrvSanityInitializeListHead(&Discovery->orphans);
    CrvSanityInitializeListHead(&Discovery->pendingRscns);
    CrvSanityInitializeListHead(&Discovery->timedRetries);
    CrvSanityInitializeListHead(&Discovery->nvmeDiscoveryNodes);
    CrvSanityInitializeListHead(&Discovery->nvmeTargetNodes);
    CrvSanityInitializeListHead(&Discovery->nvmePollRequests);
    for (ULONG b = 0; b < FC_NODE_HASH_BUCKETS; b++) {
        CrvSanityInitializeListHead(&Discovery->nodeHash[b]);
    }
    for (ULONG b = 0; b < FC_NAME_HASH_BUCKETS; b++) {
        CrvSanityInitializeListHead(&Discovery->nameHash[b]);
    }
    CrvSanityZeroMemory(Discovery->names, sizeof(Discovery->names));
    // nextFreeName and namesAvailable describe the same thing and must change together:
    // descriptors are handed out in array order from here until the count reaches 0.
    Discovery->nextFreeName = &Discovery->names[0];
    Discovery->namesAvailable = FC_NAME_DESCRIPTORS;
    Discovery->OrphanCount = 0;
}

// A descriptor still names its node: the node is in use in this object under this name. One
// whose node went back to the free list (or was re-created under another name) names nothing.
static BOOLEAN FcNameIsLive(FcDiscoveryObject* Discovery, FcNameDescriptor* Name) {
    FcNodeObject* node = Name->node;
    // The owner is compared because nodes come from a free list in the base discovery object, so a
    // descriptor's node may meanwhile serve another discovery object. The name comparison catches
    // reuse within the same one.
    return node != nullptr && (node->flags & FC_NODE_IN_USE) && node->owner == Discovery &&
           CrvSanityMemCompare(node->abstractionName, Name->name, FC_WWN_SIZE) == 0;
}

FcNodeObject* FcPortFindNode(FcDiscoveryObject* Discovery, ULONG Did) {
    // An object with baseMarker set is turned away before its hash is touched. The caller gets the
    // same NULL as for an unknown DID, and only the trace tells the two apart.
    if (Discovery->shared.baseMarker) {
        CrvDebugTraceAdapter(FcAdapterOf(Discovery),
                             "FcPortFindNode: Invalid discovery context: %X: returning NULL...\n",
                             (ULONG)(ULONG_PTR)Discovery);
        return nullptr;
    }
    // Orphans are not found here: they have been moved from the hash to the orphan list through
    // the same links field.
    PLIST_ENTRY head = &Discovery->nodeHash[FcPortNodeBucket(Did)];
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        FcNodeObject* node = CONTAINING_RECORD(e, FcNodeObject, links);
        if (node->did == Did) {
            return node;
        }
    }
    CrvDebugTraceAdapter(FcAdapterOf(Discovery), "FcPortFindNode: Node: %X: not found...\n", Did);
    return nullptr;
}

FcNameDescriptor* FcPortFindName(FcDiscoveryObject* Discovery, const UCHAR* Name) {
    ULONG bucket = FcPortNameBucket(Name);
    PLIST_ENTRY head = &Discovery->nameHash[bucket];
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        FcNameDescriptor* d = CONTAINING_RECORD(e, FcNameDescriptor, links);
        // Dead descriptors stay in their bucket until they are reused, so a matching name alone is
        // not enough. The walk goes on past a dead one, since a live entry for the same name may
        // follow it.
        if (CrvSanityMemCompare(d->name, Name, FC_WWN_SIZE) == 0 && FcNameIsLive(Discovery, d)) {
            CrvDebugTraceAdapter(FcAdapterOf(Discovery),
                                 "FcPortFindName: Name %X,%X: found on list %d...\n",
                                 FcNameHalf(Name, 0), FcNameHalf(Name, 1), bucket);
            return d;
        }
    }
    CrvDebugTraceAdapter(FcAdapterOf(Discovery), "FcPortFindName: Name %X,%X: not found...\n",
                         FcNameHalf(Name, 0), FcNameHalf(Name, 1));
    return nullptr;
}

// A descriptor to (re)use: the next fresh one, else one that no longer names a live node,
// unlinked from its bucket.
static FcNameDescriptor* FcTakeDescriptor(FcDiscoveryObject* Discovery) {
    if (Discovery->namesAvailable != 0) {
        FcNameDescriptor* d = Discovery->nextFreeName;
        if (d == nullptr) {
            CrvDebugTraceAdapter(FcAdapterOf(Discovery),
                                 "FcPortMakeName: Null descriptor with names available...\n");
            return nullptr;
        }
        Discovery->namesAvailable--;
        // After the last descriptor the pointer becomes NULL instead of pointing past the end of
        // the array. From then on requests are met by reclaiming.
        Discovery->nextFreeName = Discovery->namesAvailable != 0 ? d + 1 : nullptr;
        return d;
    }
    for (ULONG i = 0; i < FC_NAME_DESCRIPTORS; i++) {
        FcNameDescriptor* d = &Discovery->names[i];
        if (!FcNameIsLive(Discovery, d)) {
            // The unlink is valid because this point is reached only after the whole array has
            // been handed out, and FcPortMakeName links each descriptor it receives. The entry
            // still sits in the bucket of its old name and has to leave it before it is filed
            // under a new one.
            CrvSanityRemoveEntryList(&d->links);
            return d;
        }
    }
    return nullptr;  // 1,024 live names
}

FcNameDescriptor* FcPortMakeName(FcDiscoveryObject* Discovery, FcNodeObject* Node,
                                 const UCHAR* Name) {
    // Reads the node's DID, so the caller must have set it before. The node gets a type bit here
    // in place of a name.
    if (FcIsWellKnown(Discovery, Node->did)) {
        CrvDebugTraceAdapter(FcAdapterOf(Discovery),
                             "FcPortMakeName: DID: %X is well known: not making name...\n",
                             Node->did);
        Node->TypeMask |= FC_TYPE_FCP_INITIATOR;
        return nullptr;
    }
    FcNameDescriptor* d = FcTakeDescriptor(Discovery);
    // The result is NULL when the pool has no descriptor left, as well as for a well-known DID.
    // FcCreateNewNode carries on either way, and the node can then be found by DID but not by
    // name.
    if (d == nullptr) {
        return nullptr;
    }
    ULONG bucket = FcPortNameBucket(Name);
    // The copy must match the node's abstractionName; otherwise FcNameIsLive treats the descriptor
    // as dead, lookups pass over it and it may be reclaimed.
    CrvSanityMemCopy(d->name, Name, FC_WWN_SIZE);
    d->node = Node;
    d->bucket = bucket;
    CrvSanityInsertTailList(&Discovery->nameHash[bucket], &d->links);
    CrvDebugTraceAdapter(
        FcAdapterOf(Discovery),
        "FcPortMakeName: Entered world wide name: %X.%X.%X.%X.%X.%X: list: %d...\n", (ULONG)Name[2],
        (ULONG)Name[3], (ULONG)Name[4], (ULONG)Name[5], (ULONG)Name[6], (ULONG)Name[7], bucket);
    return d;
}

// Prefers an orphan with the same name and only then takes a node from the free list. When called
// for a new node, FcPortFindName has already failed for this name, so a match here is an orphan
// without a live descriptor. Orphans with other names are left alone even when the free list is
// empty, and the result is then NULL.
FcNodeObject* FcPortAllocateNodeObject(FcDiscoveryObject* Discovery, const UCHAR* Name) {
    PortObject* port = Discovery->shared.port;
    for (PLIST_ENTRY e = Discovery->orphans.Flink; e != &Discovery->orphans; e = e->Flink) {
        FcNodeObject* node = CONTAINING_RECORD(e, FcNodeObject, links);
        if (CrvSanityMemCompare(node->abstractionName, Name, FC_WWN_SIZE) != 0) {
            continue;
        }
        // Unlinking must come before the clearing, because the links are part of the node and
        // would be wiped while its neighbours still point to it. The clearing also removes the
        // orphan flag.
        CrvSanityRemoveEntryList(&node->links);
        Discovery->OrphanCount--;
        CrvSanityZeroMemory(node, sizeof(*node));
        node->port = port;
        CrvDebugTraceAdapter(
            FcAdapterOf(Discovery),
            "FcPortAllocateNodeObject: Recycling orphan with matching WWN: New orphan count: %d...\n",
            Discovery->OrphanCount);
        return node;
    }
    BaseDiscoveryObject* base = Discovery->base;
    // Tested first because removing from an empty list would yield the list head, which
    // CONTAINING_RECORD would turn into a node that does not exist.
    if (CrvSanityIsListEmpty(&base->nodeFreeList)) {
        return nullptr;
    }
    FcNodeObject* node =
        CONTAINING_RECORD(CrvSanityRemoveHeadList(&base->nodeFreeList), FcNodeObject, links);
    // Unlike a recycled orphan, a node from the free list is not cleared here; FcCreateNewNode
    // clears it before use.
    node->port = port;
    CrvDebugTraceAdapter(FcAdapterOf(Discovery),
                         "FcPortAllocateNodeObject: Allocated NodeObject: %X...\n",
                         (ULONG)(ULONG_PTR)node);
    return node;
}

// Moves Node out of its bucket onto the orphan list and raises "node orphaned".
static void FcOrphanNode(FcDiscoveryObject* Discovery, FcNodeObject* Node, PCSTR Trace) {
    // The same links field serves the hash bucket and the orphan list, so the node must leave one
    // before it joins the other. It keeps its DID, its in-use flag and its name, which is why a
    // later lookup by name can still find it and bring it back.
    CrvSanityRemoveEntryList(&Node->links);
    Node->flags2 |= FC_NODE_ORPHAN;
    CrvSanityInsertTailList(&Discovery->orphans, &Node->links);
    // OrphanCount has to match the length of the list; FcPortAllocateNodeObject and
    // FcPortNewNodeDid lower it when they take a node off.
    Discovery->OrphanCount++;
    CrvDebugTraceAdapter(FcAdapterOf(Discovery), Trace, Node->did, Discovery->OrphanCount);
    FcPortIndicateStateChange(Discovery, Node, FC_STATE_NODE_ORPHANED, 0, FC_STATE_MASK_ALL);
}

// The name the node is not filed under.
static void FcCopyOtherName(FcDiscoveryObject* Discovery, FcNodeObject* Node, const UCHAR* Wwnn,
                            const UCHAR* Wwpn) {
    // The name the node is filed under has just been matched by the lookup, so only the other one
    // can have changed. Binding by WWNN therefore refreshes the WWPN, and other modes the WWNN.
    if (Discovery->shared.bindMode == FC_BIND_BY_WWNN) {
        CrvSanityMemCopy(Node->wwpn, Wwpn, FC_WWN_SIZE);
    } else {
        CrvSanityMemCopy(Node->wwnn, Wwnn, FC_WWN_SIZE);
    }
}

static void FcRaiseNodeInvalid(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    // The event is raised twice: first as the node's own state, then as a companion state that
    // carries node-invalid as its argument.
    FcPortIndicateStateChange(Discovery, Node, FC_STATE_NODE_INVALID, 0, FC_STATE_MASK_ALL);
    FcPortIndicateStateChange(Discovery, Node, FC_STATE_COMPANION, FC_STATE_NODE_INVALID,
                              FC_STATE_MASK_ALL);
}

static FcNodeObject* FcCreateNewNode(FcDiscoveryObject* Discovery, ULONG Did, const UCHAR* Name,
                                     const UCHAR* Wwnn, const UCHAR* Wwpn) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    BaseDiscoveryObject* base = Discovery->base;
    FcNodeObject* node = FcPortAllocateNodeObject(Discovery, Name);
    if (node == nullptr) {
        // Running out of nodes is reported as an event, and the caller gets NULL. Nothing has been
        // linked at this point, so there is nothing to undo.
        FcPortReportEvent(&Discovery->shared, FC_EVENT_NO_FREE_NODE, 0);
        return nullptr;
    }
    // Clears a node from the free list, which may hold data from its last use. This also wipes the
    // port pointer set by the allocation, so it is set again right after.
    CrvSanityZeroMemory(node, sizeof(*node));
    node->port = Discovery->shared.port;
    CrvSanityMemCopy(node->abstractionName, Name, FC_WWN_SIZE);
    CrvSanityMemCopy(node->wwpn, Wwpn, FC_WWN_SIZE);
    CrvSanityMemCopy(node->wwnn, Wwnn, FC_WWN_SIZE);
    CrvDebugTraceAdapter(adapter,
                         "FcPortCreateNodeObject: Set world wide name: %X:%X:%X:%X:%X:%X...\n",
                         (ULONG)Name[2], (ULONG)Name[3], (ULONG)Name[4], (ULONG)Name[5],
                         (ULONG)Name[6], (ULONG)Name[7]);
    // In-use flag, owner and abstraction name together make the node's descriptor live, so they
    // have to be set before anyone looks the name up.
    node->flags |= FC_NODE_IN_USE;
    node->did = Did;
    node->owner = Discovery;
    // A new node starts with PortLogin set, so the login checks in FcPortValidateNode and
    // FcPortOpenChannel pass for it until the bit is cleared.
    node->PortLogin = 1;
    node->ops.openChannel = FcPortOpenChannel;
    node->ops.validate = FcPortValidateNode;
    node->ops.reset = FcPortResetNode;
    // Set explicitly because the channel code compares with FC_XRI_NONE to decide whether the node
    // has an exchange.
    node->openXri = FC_XRI_NONE;
    node->sequenceNumber = Discovery->nodeSequence++;
    node->bucket = FcPortNodeBucket(Did);
    // The callback runs only when authenticate is set as well. It comes before the node is filed,
    // so a lookup by name or DID from inside it would not find this node; it has to work with the
    // pointer it is given.
    if (base->authenticate != nullptr && base->nodeCreated != nullptr) {
        base->nodeCreated(base, Discovery, node);
    }
    FcPortMakeName(Discovery, node, Name);
    // The bucket was computed from the same DID a few lines up. FcPortFindNode computes it again
    // from the DID it searches, so a node linked anywhere else would be lost to lookups.
    CrvSanityInsertTailList(&Discovery->nodeHash[node->bucket], &node->links);
    CrvSanityInitializeListHead(&node->channelQueue);
    CrvSanityInitializeListHead(&node->nvmeNodes);
    CrvSanityInitializeListHead(&node->nvmeDiscoveryLinks);
    CrvSanityInitializeListHead(&node->nvmeTargetLinks);
    if (Did == FC_DID_NAME_SERVER) {
        CrvDebugTraceAdapter(adapter,
                             "FcCreateNodeObject: Name server node object: DiscoveryId: %d...\n",
                             (ULONG)Discovery->discoveryId);
        // These shortcuts let the name-server and management-server nodes be recognised by
        // pointer, as FcNodeRetired does to keep them out of the purge.
        Discovery->nameServerNode = node;
    } else if (Did == FC_DID_MANAGEMENT_SERVER) {
        CrvDebugTraceAdapter(
            adapter, "FcCreateNodeObject: Management server node object: DiscoveryId: %d...\n",
            (ULONG)Discovery->discoveryId);
        Discovery->managementServerNode = node;
    }
    Discovery->NodeCount++;
    CrvDebugTraceAdapter(
        adapter,
        "FcCreateNodeObject: Node object added: Index: %d, Did: %X, NodeCount: %d: DiscoveryId: %d...\n",
        (ULONG)(node - base->nodes), Did, (ULONG)Discovery->NodeCount,
        (ULONG)Discovery->discoveryId);
    return node;
}

FcNodeObject* FcPortCreateNodeObject(FcDiscoveryObject* Discovery, ULONG Did, const UCHAR* Wwnn,
                                     const UCHAR* Wwpn) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    BOOLEAN wellKnown = FcIsWellKnown(Discovery, Did);
    const UCHAR* name;
    if (Discovery->shared.bindMode == FC_BIND_BY_WWNN) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortCreateNodeObject: Using WWNN for node name abstraction...\n");
        name = Wwnn;
    } else {
        CrvDebugTraceAdapter(adapter,
                             "FcPortCreateNodeObject: Using WWPN for node name abstraction...\n");
        name = Wwpn;
    }
    // Both lookups are made before anything changes, and their results select one of four cases:
    // neither known, only the DID known, both leading to the same node, or the name known at
    // another DID.
    FcNameDescriptor* known = FcPortFindName(Discovery, name);
    FcNodeObject* atDid = FcPortFindNode(Discovery, Did);

    if (known == nullptr) {
        // At a well-known DID the existing node is kept even though the name is new, and the names
        // passed in are not stored.
        if (atDid != nullptr && wellKnown) {
            return atDid;
        }
        if (atDid != nullptr) {
            CrvDebugTraceAdapter(adapter, "FcPortCreateNodeObject: DID resolved, but not WWN...\n");
            // The old node leaves the hash before the new one is added, so a DID has one node in
            // its bucket. It stays on the orphan list in case its name turns up again at another
            // DID.
            FcOrphanNode(Discovery, atDid,
                         "FcPortCreateNodeObject: Orpahaning DID: %X: OrphanCount: %d...\n");
        }
        return FcCreateNewNode(Discovery, Did, name, Wwnn, Wwpn);
    }

    FcNodeObject* node = known->node;
    // An orphan never matches here, because FcPortFindNode does not see it. It takes the path
    // below, even if it returns to the DID it had before.
    if (node == atDid) {
        FcCopyOtherName(Discovery, node, Wwnn, Wwpn);
        return node;
    }
    CrvDebugTraceAdapter(adapter, "FcPortCreateNodeObject: WWN resolved, but not at DID...\n");
    BaseDiscoveryObject* base = Discovery->base;
    if (node->authContext != nullptr && base->nodeEvent != nullptr) {
        // The code is set before the call because the callback receives only the object pointers
        // and has to read it from the base object.
        base->authenticationCode = 1;
        base->nodeEvent(base, Discovery, node);
    }
    // Raised before the move, so whoever handles the event still sees the old DID in the node.
    FcRaiseNodeInvalid(Discovery, node);
    // The node object itself survives the move and pointers to it stay usable. If a name moves
    // from 0x010200 to 0x010300, the byte sum goes from 3 to 4, and the node changes to the
    // matching bucket.
    FcPortNewNodeDid(Discovery, known, Did);
    FcCopyOtherName(Discovery, node, Wwnn, Wwpn);
    return node;
}

void FcPortNewNodeDid(FcDiscoveryObject* Discovery, FcNameDescriptor* Name, ULONG NewDid) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    FcNodeObject* node = Name->node;
    if (node == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortNewNodeDid: Invalid name descriptor...\n");
        return;
    }
    // Done first, while the node still carries the DID that the old registration belongs to.
    FcPortUnRegOldRpi(Discovery, node);
    // Takes the node off whichever list it is on, hash bucket or orphan list. The orphan branch
    // below then only has to correct the count and the flag.
    CrvSanityRemoveEntryList(&node->links);
    if (node->flags2 & FC_NODE_ORPHAN) {
        Discovery->OrphanCount--;
        node->flags2 &= (UCHAR)~FC_NODE_ORPHAN;
        if (Discovery->shared.bindMode == FC_BIND_KEEP_LUN_LINKS) {
            CrvBridgeUnLinkPrevFcNodeObject(Discovery->shared.adapter, node);
        }
        CrvDebugTraceAdapter(
            adapter, "FcPortNewNodeDid: Recycling orphan FcNodeObject: OrphanCount: %d...\n",
            Discovery->OrphanCount);
    }
    // The node is already unlinked, so this lookup cannot return the node itself, even when the
    // new DID equals its old one. A hit is a different node that holds the DID.
    FcNodeObject* other = FcPortFindNode(Discovery, NewDid);
    if (other != nullptr) {
        CrvDebugTraceAdapter(
            adapter, "FcPortNewNodeDid: DID currently on list: Node: %X will be orphaned...\n",
            (ULONG)(ULONG_PTR)other);
        FcOrphanNode(Discovery, other,
                     "FcPortNewNodeDid: Orpahaning DID: %X: OrphanCount: %d...\n");
        // The displaced node is logged out after it has left the hash, so the DID no longer leads
        // to it while the logout runs.
        FcPortUnLogin(other, FC_UNLOGIN_MOVED);
    }
    // DID, bucket and list position must change together, or lookups would search the wrong
    // bucket.
    node->did = NewDid;
    node->bucket = FcPortNodeBucket(NewDid);
    CrvSanityInsertTailList(&Discovery->nodeHash[node->bucket], &node->links);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortNewNodeDid: World Wide Name: %X, %X: now linked to Did: %X: Object: %X...\n",
        FcNameHalf(Name->name, 0), FcNameHalf(Name->name, 1), NewDid, (ULONG)(ULONG_PTR)node);
    if (node->PlogiPending) {
        CrvDebugTraceAdapter(adapter, "PlogiPending for Object: %X...\n", (ULONG)(ULONG_PTR)node);
    } else if (node->RegPending) {
        CrvDebugTraceAdapter(adapter, "RegPending for Object: %X...\n", (ULONG)(ULONG_PTR)node);
    }
    // The pending login steps belonged to the old DID, so their bits are cleared and a login at
    // the new one can start afresh. The traces above have to come first, since they report these
    // bits.
    node->PlogiPending = 0;
    node->RegPending = 0;
    node->ProcessLogin = 0;
    node->PrliPending = 0;
    if (Discovery->shared.bindMode == FC_BIND_KEEP_LUN_LINKS) {
        CrvBridgeUnLinkFcNodeObject(Discovery->shared.adapter, node);
    }
}

// Node operation: ADISC validation of a logged-in node.
BOOLEAN FcPortValidateNode(FcNodeObject* Node, BOOLEAN Notify) {
    FcDiscoveryObject* discovery = Node->owner;
    CrvDeviceExtension* adapter = FcAdapterOf(discovery);
    CrvDebugTraceAdapter(adapter, "FcPortValidateNode: Validating node at DID: %X...\n", Node->did);
    // A node that is not logged in or has been forced out is refused before anything is raised or
    // sent, so a FALSE from these checks leaves its state untouched.
    if (!Node->PortLogin) {
        CrvDebugTraceAdapter(adapter, "FcPortValidateNode: Node not currently logged in...\n");
        return FALSE;
    }
    if (Node->ForcedOut) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortValidateNode: Unable to validate: node forced out...\n");
        return FALSE;
    }
    if (Notify) {
        FcRaiseNodeInvalid(discovery, Node);
    }
    BOOLEAN issued = FcPortIssueAdisc(discovery, Node->did);
    // The open exchange is given up whether or not the ADISC could be sent. With openXri reset,
    // the next request that needs one goes through FcPortOpenChannel to get a new exchange.
    if (Node->openXri != FC_XRI_NONE) {
        FcPortIssueCloseXri(discovery, FC_CLOSE_XRI_VALIDATION, Node->openXri);
        Node->openXri = FC_XRI_NONE;
    }
    if (!issued) {
        return FALSE;
    }
    // The counter and the node's mark are set together, and only when an ADISC is really out;
    // otherwise the counter would include a validation that no answer can end.
    discovery->ValidationRefCount++;
    Node->ValidationRef = 1;
    return TRUE;
}

// Node operation, called before a request that needs the node's exchange; Resume is set when a
// queued request is restarted. TRUE: the request may be sent now.
BOOLEAN FcPortOpenChannel(FcNodeObject* Node, IocbContext* Request, BOOLEAN Resume, UCHAR Channel) {
    FcDiscoveryObject* discovery = Node->owner;
    CrvDeviceExtension* adapter = FcAdapterOf(discovery);
    Request->channel = Channel;
    if (!Resume) {
        // Saved on the first pass only. A resumed request puts this value back, so saving again at
        // that point could overwrite the caller's routine with a different one.
        Request->savedCompletion = Request->completionRoutine;
        // A generic channel needs no exchange, so the request may go at once. The flag is set
        // further down, when a login to a well-known DID is forced.
        if (Node->genericChannel) {
            CrvDebugTraceAdapter(adapter, "FcPortOpenChannel: Generic request...\n");
            return TRUE;
        }
        if (Node->openXri != FC_XRI_NONE) {
            return TRUE;
        }
        // XriPending lets one request at a time obtain the exchange. Later ones wait on
        // channelQueue, so several requests do not each create an exchange for the same node.
        if (Node->XriPending) {
            CrvSanityInsertTailList(&Node->channelQueue, &Request->links);
            CrvDebugTraceAdapter(adapter,
                                 "FcPortOpenChannel: XRI pending: queueing request: Node: %X...\n",
                                 (ULONG)(ULONG_PTR)Node);
            return FALSE;
        }
        Node->XriPending = 1;
        CrvDebugTraceAdapter(adapter,
                             "FcPortOpenChannel: Have active request for XRI: Node: %X...\n",
                             (ULONG)(ULONG_PTR)Node);
    } else {
        Request->completionRoutine = Request->savedCompletion;
    }
    BOOLEAN wellKnown = FcIsWellKnown(discovery, Node->did);
    if (!Node->PortLogin && !wellKnown) {
        // The pending bit is taken back, or later requests would queue behind an exchange that
        // nobody is fetching. The request itself is neither queued nor recorded here, so this
        // FALSE is a refusal, unlike the one for a queued request.
        Node->XriPending = 0;
        return FALSE;
    }
    Node->channelRequest = Request;
    if (!Node->PortLogin) {
        CrvDebugTraceAdapter(adapter, "FcPortOpenChannel: Forcing login to well known Did: %X...\n",
                             Node->did);
        // The node passed in may no longer be the one filed under its DID, for instance after it
        // was orphaned, so the login state goes to the node the hash has now. If there is none,
        // the given node is used.
        FcNodeObject* target = FcPortFindNode(discovery, Node->did);
        if (target == nullptr) {
            CrvDebugTraceAdapter(adapter, "FcPortOpenChannel: Unable to correlate Did: %X...\n",
                                 Node->did);
            target = Node;
        }
        // Node itself is excluded because its XriPending bit may have been set by this very call;
        // without that check the request would queue behind itself.
        if (target != Node && target->XriPending) {
            CrvSanityInsertTailList(&target->channelQueue, &Request->links);
            CrvDebugTraceAdapter(adapter, "FcPortOpenChannel: XRI pending: queueing request...\n");
            return FALSE;
        }
        target->channelRequest = Request;
        target->genericChannel = 1;
        target->XriPending = 1;
        // The request's kind is changed before it is passed to the PLOGI, so that its end can be
        // told apart from that of an ordinary request.
        Request->ioType = FC_CONTEXT_KIND_CHANNEL_LOGIN;
        FcPortIssuePlogi(discovery, Node->did, Request, FC_LOGIN_TYPE_FCP);
        return FALSE;
    }
    if (Node->openXri == FC_XRI_NONE && Channel != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortOpenChannel: Logged in with no XRI, need XRI...\n");
        // When the creation has started, FALSE means wait: the request is kept in channelRequest
        // and XriPending stays set until the exchange is there.
        if (FcPortIssueCreateXri(Node, FC_CREATE_XRI_CHANNEL)) {
            return FALSE;
        }
        CrvDebugTraceAdapter(adapter, "FcPortOpenChannel: Unable to initiate XRI...\n");
        // Undoes the pending state so that the next request can try again. Setting retryCount to 0
        // leaves this request without further retries.
        Node->XriPending = 0;
        Node->channelRequest = nullptr;
        Request->retryCount = 0;
        return FALSE;
    }
    if (Node->openXri != FC_XRI_NONE && Channel != 0) {
        return TRUE;
    }
    // Only Channel 0 gets this far, as both cases with another channel have returned above. It
    // needs no exchange, so the channel is completed with FC_XRI_NONE and the request may be sent
    // at once.
    Request->completionRoutine = Request->savedCompletion;
    FcPortChannelXriComplete(Node, Request, FC_XRI_NONE);
    return TRUE;
}

static BOOLEAN FcNodeRetired(FcNodeObject* Node, PVOID Context) {
    FcDiscoveryObject* discovery = (FcDiscoveryObject*)Context;
    // Purges nodes that are logged in but were not marked as part of the current configuration.
    // The two server nodes are spared whatever their mark says, and nodes without a login are left
    // alone.
    if (Node->PortLogin && !Node->InCurrentConfig && Node != discovery->nameServerNode &&
        Node != discovery->managementServerNode) {
        FcPortPurgeNode(discovery, Node);
    }
    // The result is FALSE for a purged node as well as for a kept one, so it says nothing about
    // what was done.
    return FALSE;
}

// End of a discovery pass without pending RSCNs.
void FcPortFlushRetiredNodes(FcDiscoveryObject* Discovery) {
    // Discovery is passed twice: as the object whose nodes are walked and as the context that
    // FcNodeRetired casts back.
    FcPortCoreEnumerateNode(Discovery, FcNodeRetired, Discovery);
}
