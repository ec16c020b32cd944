// FC port layer objects: allocation of the BaseObject block and of VirtObjects from the port's
// dynamic resources, the chain of discovery objects and the stale list, the per-DiscoveryId
// name tables and the DMA templates. Runs under the adapter lock, except the memory-charged
// counter, which the timer's tick-0 release also changes outside it.
#include "crvstor/fcport/fcport.h"

#include <fcbytes.h>

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"

// Manages the life of discovery objects and the names they run under. FcPortBuildVirtualNames must
// fill the name tables first, because FcPortLinkDiscoveryObject copies an object's names from them
// as it joins the chain under Base->NextDiscId. An object leaves by being marked stale: the next
// base tick takes it off the chain, returns its nodes to the base's free list and parks it on the
// stale list. FcPortFreeVirtObject gives its memory back and lowers the charge
// FcPortAllocVirtObject made.
BaseDiscoveryObject* FcPortDiscoveryTable[FC_PORT_DISCOVERY_TABLE_SIZE];

static const USHORT FcNodesByScale[FC_CONFIG_SCALES] = {
    FC_NODES_SCALE_0, FC_NODES_SCALE_1_TO_4, FC_NODES_SCALE_1_TO_4, FC_NODES_SCALE_1_TO_4,
    FC_NODES_SCALE_1_TO_4};

USHORT FcPortMaxNodeObjects(UCHAR ConfigScale) {
    // An out-of-range scale falls back to entry 0: scale 7 gives 128 nodes, scales 1 to 4 give
    // 1024.
    return FcNodesByScale[ConfigScale < FC_CONFIG_SCALES ? ConfigScale : 0];
}

ULONG FcPortDmaAreaSize(PortObject* Port) {
    return Port->enableNpiv ? FC_DMA_AREA_SIZE_NPIV : FC_DMA_AREA_SIZE;
}

// Adapter lock held.
BOOLEAN FcPortGetNameServerBuffer(BaseObject* Base, USHORT DiscoveryId, FcNameServerBuffer* Out) {
    PortObject* port = Base->f.port;
    // The end of this buffer is the start of the next one. Id 0 ends at 1488 + 4352 = 5840,
    // exactly the area without NPIV; id 1 ends at 10192 and fits only the NPIV area. Even id 65535
    // does not overflow 32 bits, so computing this before the range check does no harm.
    ULONG end = FC_DMA_GIDFT_AREA((ULONG)DiscoveryId + 1);
    if (DiscoveryId >= FC_DISCOVERY_IDS || end > FcPortDmaAreaSize(port)) {
        CrvDebugTraceAdapter(port->upperContext,
                             "FcPortGetNameServerBuffer: DiscoveryId: %d: beyond DMA area...\n",
                             (ULONG)DiscoveryId);
        // Out is left unwritten, so a caller must check the result before using it.
        return FALSE;
    }
    ULONG offset = FC_DMA_GIDFT_AREA(DiscoveryId);
    // Added in 64 bits so that a carry out of the low half reaches physicalHigh.
    ULONG64 physical = Base->f.dmaBase.physical + offset;
    Out->virtualAddress = Base->f.dmaBase.virtualAddress + offset;
    Out->bdeWord = FC_DMA_GIDFT_SIZE;
    Out->physicalLow = (ULONG)physical;
    Out->physicalHigh = (ULONG)(physical >> 32);
    return TRUE;
}

void FcPortBuildFcpPrliTemplate(PUCHAR Template) {
    // The fields not set below must go out as zero, and the template is sent from a full 340-byte
    // buffer.
    CrvSanityZeroMemory(Template, FC_PRLI_PAYLOAD_SIZE);
    Template[0] = FC_ELS_PRLI;
    Template[1] = FC_PRLI_FCP_PAGE_LENGTH;
    // The length is big-endian and covers the 4-byte header plus one 16-byte page: 0x0014.
    Template[2] = (UCHAR)(FC_PRLI_FCP_PAYLOAD_LENGTH >> 8);
    Template[3] = (UCHAR)FC_PRLI_FCP_PAYLOAD_LENGTH;
    Template[4] = FC_PRLI_TYPE_FCP;
    Template[6] = FC_PRLI_ESTABLISH_IMAGE_PAIR;
    Template[18] = FC_PRLI_RETRY | FC_PRLI_TASK_RETRY_ID;
    // The flags combine to 0xA2.
    Template[19] =
        FC_PRLI_READ_XFER_RDY_DISABLED | FC_PRLI_INITIATOR_FUNCTION | FC_PRLI_CONFIRMED_COMPLETION;
}

void FcPortBuildNvmePrliTemplate(PUCHAR Template) {
    CrvSanityZeroMemory(Template, FC_PRLI_PAYLOAD_SIZE);
    Template[0] = FC_ELS_PRLI;
    Template[1] = FC_PRLI_NVME_PAGE_LENGTH;
    // The NVMe page is 20 bytes, so the length is 4 + 20 = 0x0018. Unlike the FCP template, byte 6
    // stays zero: no image pair is requested.
    Template[2] = (UCHAR)(FC_PRLI_NVME_PAYLOAD_LENGTH >> 8);
    Template[3] = (UCHAR)FC_PRLI_NVME_PAYLOAD_LENGTH;
    Template[4] = FC_PRLI_TYPE_NVME;
    Template[19] = FC_PRLI_INITIATOR_FUNCTION;
}

// Does no range check of its own: an Id of 256 or more would read past the map, so callers test it
// first.
static BOOLEAN FcMapTest(const ULONG* Map, ULONG Id) {
    return (Map[Id / 32] & (1U << (Id % 32))) != 0;
}

static void FcMapSet(ULONG* Map, ULONG Id) {
    Map[Id / 32] |= 1U << (Id % 32);
}

// Entry i > 0 ORs i into bits 16-23 of the high half and puts NAA 2 in its top four bits, the
// names fabrics are zoned for. A physical WWPN with a non-zero byte 1 can make an entry repeat
// entry 0 or an earlier one; such an entry is marked unusable so that it is never offered.
void FcPortBuildVirtualNames(BaseDiscoveryObject* Base) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    const PUCHAR wwpn = Base->shared.wwpn;
    ULONG high = FcReadBe32(wwpn);
    // Cleared first, so a rebuild after the port's names change does not keep old marks.
    CrvSanityZeroMemory(Base->unusableWwpnMap, sizeof(Base->unusableWwpnMap));
    for (ULONG i = 0; i < FC_DISCOVERY_IDS; i++) {
        // Every entry carries the physical port's node name; only the port names differ.
        CrvSanityMemCopy(Base->wwnnTable[i], Base->shared.wwnn, FC_WWN_SIZE);
        PUCHAR entry = Base->wwpnTable[i];
        CrvSanityMemCopy(entry, wwpn, FC_WWN_SIZE);
        if (i == 0) {
            continue;
        }
        // With a WWPN starting 10:00:00:00, i = 3 gives 0x20030000, that is 20:03:00:00 followed
        // by the unchanged last four bytes. If byte 1 were 01, i = 2 and i = 3 would both give
        // 20:03, and entry 3 would be marked.
        ULONG derived = (((i << 16) | high) & 0x0FFFFFFF) | 0x20000000;
        FcWriteBe32(entry, 0, derived);
        // Comparing only with earlier entries leaves the first holder of a repeated name usable.
        for (ULONG j = 0; j < i; j++) {
            if (CrvSanityMemCompare(entry, Base->wwpnTable[j], FC_WWN_SIZE) == 0) {
                FcMapSet(Base->unusableWwpnMap, i);
                CrvDebugTraceAdapter(
                    adapter, "FcPortBuildVirtualNames: WWPN %d repeats entry %d: unusable...\n", i,
                    j);
                break;
            }
        }
    }
}

BOOLEAN FcPortIsVirtWwpnUsable(BaseDiscoveryObject* Base, USHORT DiscoveryId) {
    // The range check must stay first, since it guards the map access.
    return DiscoveryId < FC_DISCOVERY_IDS && !FcMapTest(Base->unusableWwpnMap, DiscoveryId);
}

// Adapter lock held.
BaseObject* FcPortAllocBaseObject(PortObject* Port, USHORT MaxNodeObjects) {
    // One block holds the 5456-byte header, the BaseDiscoveryObject and its node array, so
    // MaxNodeObjects fixes the node capacity for the block's life.
    ULONG size = FcPortBaseObjectSize(MaxNodeObjects);
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortAllocBaseObject: Allocating BaseObject: size: %d bytes...\n", size);
    BaseObject* base = (BaseObject*)DhiCommonAllocDynRes(Port, size);
    if (base == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "FcPortAllocVirtObject: Failed to allocate BaseDiscoveryObject...\n");
    }
    return base;
}

static BaseDiscoveryObject* FcBaseOfPort(PortObject* Port) {
    // Null as long as the port has no base object; callers then skip the accounting.
    return Port->baseObject != nullptr ? Port->baseObject->f.baseDiscovery : nullptr;
}

// Adapter lock held, or the timer's tick-0 release.
VirtObject* FcPortAllocVirtObject(PortObject* Port) {
    ULONG size = sizeof(VirtObject);
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortAllocVirtObject: Allocating VirtObject: size: %d bytes...\n", size);
    VirtObject* object = (VirtObject*)DhiCommonAllocDynRes(Port, size);
    if (object == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "FcPortAllocVirtObject: Failed to allocate VirtObject...\n");
        return nullptr;
    }
    BaseDiscoveryObject* base = FcBaseOfPort(Port);
    if (base != nullptr) {
        // Charged only after the allocation succeeded, with the same size FcPortFreeVirtObject
        // subtracts.
        InterlockedExchangeAdd(&base->virtMemoryCharged, (LONG)size);
    }
    return object;
}

void FcPortFreeVirtObject(PortObject* Port, VirtObject* Object) {
    CrvDebugTraceAdapter(Port->upperContext, "FcPortFreeVirtObject: Free VirtObject: %X...\n",
                         (ULONG)(ULONG_PTR)Object);
    // The object must already be off the chain and the stale list, as neither is touched here.
    // After this call it is gone, which is why the charge is computed from the type's size.
    DhiCommonFreeDynRes(Port, Object);
    BaseDiscoveryObject* base = FcBaseOfPort(Port);
    if (base != nullptr) {
        InterlockedExchangeAdd(&base->virtMemoryCharged, -(LONG)sizeof(VirtObject));
    }
}

void FcPortLinkDiscoveryObject(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery) {
    // The caller chooses the id by setting NextDiscId beforehand; it is neither checked for
    // duplicates nor advanced here.
    USHORT id = Base->NextDiscId;
    Discovery->discoveryId = id;
    Discovery->shared.next = nullptr;
    // Walking the address of each next pointer lets an empty chain and a filled one share the same
    // append, and keeps the chain in order of linking.
    FcDiscoveryObject** link = &Base->shared.next;
    while (*link != nullptr) {
        link = &(*link)->shared.next;
    }
    *link = Discovery;
    Base->DiscoveryCount++;
    // Id 0 is the physical port, which does not take its names from the tables here, and an id of
    // 256 or more has no entry in them.
    if (id != 0 && id < FC_DISCOVERY_IDS) {
        Discovery->shared.elsBuffersPosted = 1;
        CrvSanityMemCopy(Discovery->shared.wwpn, Base->wwpnTable[id], FC_WWN_SIZE);
        CrvSanityMemCopy(Discovery->shared.wwnn, Base->wwnnTable[id], FC_WWN_SIZE);
        Discovery->vportConfig = Base->vportConfig[id];
    }
}

FcDiscoveryObject* FcPortUnLinkDiscoveryObject(BaseDiscoveryObject* Base) {
    for (FcDiscoveryObject** link = &Base->shared.next; *link != nullptr;
         link = &(*link)->shared.next) {
        FcDiscoveryObject* object = *link;
        // Returns the first stale object only; the caller repeats the call until it gets null.
        if (!object->stale) {
            continue;
        }
        *link = object->shared.next;
        object->shared.next = nullptr;
        if (object->discoveryId < FC_DISCOVERY_IDS) {
            // Clearing the slot keeps lookups by id from reaching an object that is about to be
            // freed.
            Base->discoveries[object->discoveryId] = nullptr;
            Base->vportConfig[object->discoveryId] = nullptr;
        }
        CrvDebugTraceAdapter(Base->shared.port->upperContext,
                             "FcPortUnLinkDiscoveryObject: Unlinked block at %X: vpId: %d...\n",
                             (ULONG)(ULONG_PTR)object, (ULONG)object->discoveryId);
        return object;
    }
    return nullptr;
}

// A mapped node (second mapping byte clear) gives back its SCSI address, and so does each
// NVMe node on its list.
static void FcReleaseNodeAddresses(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    if (!Node->mapped || Node->defaulted) {
        return;
    }
    if (Node->flags & FC_NODE_SCSI_ADDRESS_HELD) {
        CrvBindDeleteScsiAddress(Adapter, Node->scsiAddress);
        // Dropping the flag with the address ensures that it is given back only once.
        Node->flags &= (UCHAR)~FC_NODE_SCSI_ADDRESS_HELD;
    }
    // The null test covers a list head that is still zeroed and was not initialised.
    for (PLIST_ENTRY e = Node->nvmeNodes.Flink; e != nullptr && e != &Node->nvmeNodes;
         e = e->Flink) {
        NvmeNodeObject* nvme = CONTAINING_RECORD(e, NvmeNodeObject, fcNodeLinks);
        if (nvme->flags & FC_NVME_NODE_SCSI_ADDRESS_HELD) {
            CrvBindDeleteScsiAddress(Adapter, nvme->scsiAddress);
            nvme->flags &= (UCHAR)~FC_NVME_NODE_SCSI_ADDRESS_HELD;
        }
    }
    Node->mapped = 0;
}

// Start of each base timer tick, adapter lock held.
void FcPortLinkStaleDiscoveryObjects(BaseDiscoveryObject* Base) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    // Objects from earlier ticks may still wait for release, so new ones are appended behind them.
    FcDiscoveryObject** tail = &Base->staleList;
    while (*tail != nullptr) {
        tail = &(*tail)->shared.next;
    }
    FcDiscoveryObject* object;
    while ((object = FcPortUnLinkDiscoveryObject(Base)) != nullptr) {
        CrvDebugTraceAdapter(
            adapter, "FcPortLinkStaleDiscoveryObjects: Added block at %X to stale list...\n",
            (ULONG)(ULONG_PTR)object);
        for (ULONG b = 0; b < FC_NODE_HASH_BUCKETS; b++) {
            PLIST_ENTRY head = &object->nodeHash[b];
            // Takes the first entry each time, because every pass removes it; following Flink
            // would lead into the free list.
            while (!CrvSanityIsListEmpty(head)) {
                FcNodeObject* node = CONTAINING_RECORD(head->Flink, FcNodeObject, links);
                // Must run while the node still has its addresses and NVMe list, before it becomes
                // available for reuse.
                FcReleaseNodeAddresses(adapter, node);
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortLinkStaleDiscoveryObjects: Freeing NodeObject: %X: DID: %X...\n",
                    (ULONG)(ULONG_PTR)node, node->did);
                node->flags &= (UCHAR)~FC_NODE_IN_USE;
                node->owner = nullptr;
                // The same links field serves the bucket and the free list, so the node must leave
                // one before it joins the other.
                CrvSanityRemoveEntryList(&node->links);
                CrvSanityInsertTailList(&Base->nodeFreeList, &node->links);
            }
        }
        *tail = object;
        object->shared.next = nullptr;
        tail = &object->shared.next;
    }
}

ULONG FcPortIsVirtIdInUse(BaseDiscoveryObject* Base, USHORT DiscoveryId) {
    // An id outside the table counts as not in use, and so does a deferred one, which has no bit
    // in requestedMap yet.
    return DiscoveryId < FC_DISCOVERY_IDS && FcMapTest(Base->requestedMap, DiscoveryId) ? 1 : 0;
}

BOOLEAN FcPortQueryVirtNames(BaseDiscoveryObject* Base, PVOID ActivationRecord) {
    FcVirtNamesQuery* query = (FcVirtNamesQuery*)ActivationRecord;
    // The caller's record must hold 32 + 2048 + 2048 = 4128 bytes. Names marked unusable are
    // copied too, so FcPortIsVirtWwpnUsable has to be asked separately.
    CrvSanityMemCopy(query->requestedMap, Base->requestedMap, sizeof(query->requestedMap));
    CrvSanityMemCopy(query->wwpn, Base->wwpnTable, sizeof(query->wwpn));
    CrvSanityMemCopy(query->wwnn, Base->wwnnTable, sizeof(query->wwnn));
    return TRUE;
}

// The DHI-4 queues are being rebuilt: the base's VFI is no longer registered. Adapter lock.
void FcPortInvalidateVFI(PortObject* Port) {
    BaseDiscoveryObject* base = FcBaseOfPort(Port);
    if (base != nullptr) {
        // 0xFFFF marks the VFI as not registered. A port without a base has nothing to reset.
        base->vfi = 0xFFFF;
    }
}
