// NVMe node objects: each pool entry's slices of the DMA area, allocation from the port's pool,
// the FC node's list of NVMe nodes, the namespace table, and the SCSI address of an NVMe node.
// Runs in discovery completions and the port timer, serialised per discovery object; the
// address lookups run wherever the SCSI path does and only read. Never frees an entry: the pool
// is per port and sized for every association the port makes.
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/nvme/nvme_node.h"

ULONG NvmCopyText(PCHAR Destination, ULONG Capacity, const CHAR* Source, ULONG SourceLength) {
    ULONG length = 0;
    if (Capacity == 0) {
        return 0;
    }
    while (Source != nullptr && length < SourceLength && length + 1 < Capacity &&
           Source[length] != '\0') {
        Destination[length] = Source[length];
        length++;
    }
    Destination[length] = '\0';
    return length;
}

// Pool construction (FcPortInitializeBaseDiscovery), PASSIVE. The FC port layer has set the
// entry's NVMe flag and its queue-record and namespace-table pointers.
void FcPortNvmeInitNode(CrvDeviceExtension* Adapter, NvmeNodeObject* Node, ULONG Index) {
    NvmeNodeObjectBody* node = NvmBody(Node);
    CrvNvmeSettings* settings = &Adapter->nvmeSettings;
    ULONG namespaces = CrvNvmeGetMaxNS(Adapter);
    ULONG queues = CrvNvmeGetMaxIOQ(Adapter);
    node->index = Index;
    node->nsCapacity = (UCHAR)namespaces;
    node->ioqSelector = 0;
    InitializeSListHead(&node->ioqLists[0]);
    InitializeSListHead(&node->ioqLists[1]);
    node->adminQueue.type = NVM_QUEUE_TYPE_ADMIN;
    node->adminQueue.queueId = 0;
    for (ULONG i = 0; i < queues; i++) {
        NvmeQueueEntry* queue = NvmIoQueue(Node, i);
        queue->type = NVM_QUEUE_TYPE_IO;
        queue->queueId = (USHORT)(i + 1);
        queue->sequence = 0;
    }
    // Without the DMA area (NVMe initialisation failed) the port has no NVMe mode and never
    // uses an entry; its buffers stay unset.
    if (settings->regionA == nullptr) {
        return;
    }
    NT_ASSERT(Index < settings->maxNode);
    ULONG64 sliceA = (ULONG64)Index * NVM_REGION_A_ENTRY_BYTES;
    node->keepAliveArea = settings->regionA + sliceA;
    node->keepAlivePhysical = settings->regionAPhysical + sliceA;
    ULONG64 sliceB = (ULONG64)Index * (namespaces + 1) * NVM_PAGE_BYTES;
    node->dataArea = settings->regionB + sliceB;
    node->dataPhysical = settings->regionBPhysical + sliceB;
    for (ULONG i = 0; i < namespaces; i++) {
        NvmeNamespaceEntry* entry = FcPortNvmeGetNSEntry(Node, (UCHAR)i);
        ULONG64 offset = (ULONG64)(i + 1) * NVM_PAGE_BYTES;
        ULONG64 physical = node->dataPhysical + offset;
        entry->index = (USHORT)i;
        entry->buffer = node->dataArea + offset;
        entry->bufferPhysicalLow = (ULONG)physical;
        entry->bufferPhysicalHigh = (ULONG)(physical >> 32);
    }
}

// Discovery, serialised per discovery object. Null when the port's pool is empty.
NvmeNodeObject* FcPortAllocateNvmeNodeObject(FcDiscoveryObject* Discovery) {
    BaseDiscoveryObject* base = Discovery->base;
    PortObject* port = Discovery->shared.port;
    if (base == nullptr || CrvSanityIsListEmpty(&base->nvmeFreeList)) {
        return nullptr;
    }
    PLIST_ENTRY links = CrvSanityRemoveHeadList(&base->nvmeFreeList);
    base->nvmeFreeCount--;
    NvmeNodeObjectBody* node = NvmBody(CONTAINING_RECORD(links, NvmeNodeObject, poolLinks));
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortAllocateNvmeNodeObject: Allocated NvmeNodeObject: %X...\n",
                         (ULONG)(ULONG_PTR)node);
    node->discovery = Discovery;
    node->port = port;
    node->assocFlags &= (USHORT)~NVM_ASSOC_CLEARED_AT_ALLOCATION;
    node->flags = (UCHAR)((node->flags & ~NVM_NODE_DEAD) | NVM_NODE_IN_USE | NVM_NODE_NVME);
    node->adminQueue.state = NVM_QUEUE_STATE_ALLOCATED;
    node->adminQueue.type = NVM_QUEUE_TYPE_ADMIN;
    node->adminQueue.size = NVM_SQ_SIZE_DEFAULT;
    node->adminQueue.head = 0;
    node->adminQueue.tail = 0;
    node->adminQueue.sequence = 0;
    node->ioqConnected = 0;
    node->currentNs = 0;
    node->nsCount = 0;
    node->nsToIdentify = 0;
    CrvSanityInitializeListHead(&node->fcNodeLinks);
    return node;
}

BOOLEAN FcPortNvmeAddNvmeNode(FcNodeObject* FcNode, PCSTR SubNqn, USHORT ControllerId,
                              USHORT AdminQueueSize, const USHORT* PortId) {
    FcDiscoveryObject* discovery = FcNode->owner;
    CrvDeviceExtension* adapter = FcNode->port->upperContext;
    NvmeNodeObjectBody* node = NvmBody(FcPortAllocateNvmeNodeObject(discovery));
    if (node == nullptr) {
        CrvDebugTraceAdapter(
            adapter, "FcPortNvmeAddNvmeNode: Failed to allocate NvmeNode (DiscObj %X NodeObj %X)\n",
            (ULONG)(ULONG_PTR)discovery, (ULONG)(ULONG_PTR)FcNode);
        return FALSE;
    }
    node->assocFlags |= NVM_ASSOC_IO_CONTROLLER;
    node->fcNode = FcNode;
    node->requestedCntlId = ControllerId;
    if (PortId != nullptr) {
        node->portId = *PortId;
        node->assocFlags |= NVM_ASSOC_PORT_ID;
    }
    NvmCopyText(node->subNqn, NVM_SUBNQN_MAX_CHARS + 1, SubNqn, CRV_NVME_SUBNQN_LENGTH);
    node->adminQueue.size = (AdminQueueSize >= NVM_SQ_SIZE_MIN && AdminQueueSize <= NVM_SQ_SIZE_MAX)
                                ? AdminQueueSize
                                : (USHORT)NVM_SQ_SIZE_DEFAULT;
    node->adminQueue.head = 0;
    node->adminQueue.tail = 0;
    CrvSanityInsertTailList(&FcNode->nvmeNodes, &node->fcNodeLinks);
    CrvDebugTraceAdapter(adapter, "FcPortNvmeAddNvmeNode: NvmeNode %X (DiscObj %X NodeObj %X)\n",
                         (ULONG)(ULONG_PTR)node, (ULONG)(ULONG_PTR)discovery,
                         (ULONG)(ULONG_PTR)FcNode);
    return TRUE;
}

PLIST_ENTRY FcPortNvmeGetNodeList(FcNodeObject* Node) {
    return &Node->nvmeNodes;
}

namespace {

BOOLEAN NvnSameText(const CHAR* Left, const CHAR* Right, ULONG Capacity) {
    for (ULONG i = 0; i < Capacity; i++) {
        if (Left[i] != Right[i]) {
            return FALSE;
        }
        if (Left[i] == '\0') {
            return TRUE;
        }
    }
    return TRUE;
}

}  // namespace

NvmeNodeObject* FcPortNvmeFindNvmeNode(FcNodeObject* FcNode, PCSTR SubNqn, USHORT ControllerId,
                                       BOOLEAN UseAssigned) {
    CHAR wanted[CRV_NVME_SUBNQN_LENGTH];
    NvmCopyText(wanted, NVM_SUBNQN_MAX_CHARS + 1, SubNqn, CRV_NVME_SUBNQN_LENGTH);
    PLIST_ENTRY head = FcPortNvmeGetNodeList(FcNode);
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        NvmeNodeObjectBody* node = NvmBody(CONTAINING_RECORD(e, NvmeNodeObject, fcNodeLinks));
        USHORT id = UseAssigned ? node->assignedCntlId : node->requestedCntlId;
        if (id == ControllerId && NvnSameText(node->subNqn, wanted, CRV_NVME_SUBNQN_LENGTH)) {
            return node;
        }
    }
    return nullptr;
}

// Identify walks, serialised per discovery object. FALSE only when the table is full.
BOOLEAN FcPortNvmeAddNS(NvmeNodeObject* Node, ULONG Nsid) {
    NvmeNodeObjectBody* node = NvmBody(Node);
    for (ULONG i = 0; i < node->nsCount; i++) {
        NvmeNamespaceEntry* entry = FcPortNvmeGetNSEntry(Node, (UCHAR)i);
        if (entry->nsid == Nsid) {
            entry->flags |= NVM_NS_LISTED;
            return TRUE;
        }
    }
    if (node->nsCount >= node->nsCapacity) {
        return FALSE;
    }
    NvmeNamespaceEntry* entry = FcPortNvmeGetNSEntry(Node, node->nsCount);
    entry->nsid = Nsid;
    entry->flags =
        (UCHAR)((entry->flags & ~(NVM_NS_READY | NVM_NS_DEAD)) | NVM_NS_IN_USE | NVM_NS_LISTED);
    node->nsCount++;
    CrvDebugTraceAdapter(node->port->upperContext,
                         "FcPortNvmeAddNS: NvmeNode %X NS %X (ID %X) (nCfgNS %X)\n",
                         (ULONG)(ULONG_PTR)node, (ULONG)entry->index, Nsid, (ULONG)node->nsCount);
    return TRUE;
}

// ---- SCSI addresses ----

// The bridge's address assignment, under the adapter lock. FALSE when no address is free.
BOOLEAN CrvNvmeAssignSCSIAddress(CrvDeviceExtension* Adapter, PVOID Node, UCHAR BindType) {
    NvmeNodeObject* node = (NvmeNodeObject*)Node;
    USHORT address = CRV_SCSI_ADDRESS_NONE;
    BOOLEAN found = BindType == CRV_NVME_BIND_HYPERV ? CrvBindGetNextHyperVAddr(Adapter, &address)
                                                     : CrvBindGetNextFreeAddr(Adapter, &address);
    if (!found || !CrvBindAddScsiAddress(Adapter, address)) {
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvNvmeAssignSCSIAddress: Assigning address: %X to node: %X...\n",
                         (ULONG)address, (ULONG)(ULONG_PTR)node);
    node->flags |= NVM_NODE_SCSI_ADDRESS;
    node->scsiAddress = address;
    return TRUE;
}

// Any IRQL; reads only. The FC node itself, or the NVMe node of its list, that holds Address.
PVOID CrvNvmeFindNode(FcNodeObject* Node, USHORT ScsiAddress) {
    if ((Node->flags & FC_NODE_SCSI_ADDRESS_HELD) && Node->scsiAddress == ScsiAddress) {
        return Node;
    }
    PLIST_ENTRY head = &Node->nvmeNodes;
    if (head->Flink == nullptr) {
        return nullptr;  // a node the FC port layer has not set up for NVMe
    }
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        NvmeNodeObject* node = CONTAINING_RECORD(e, NvmeNodeObject, fcNodeLinks);
        if ((node->flags & NVM_NODE_SCSI_ADDRESS) && node->scsiAddress == ScsiAddress) {
            return node;
        }
    }
    return nullptr;
}

namespace {

#define NVN_MAX_PATHS 8
#define NVN_MAX_TARGETS 128
#define NVN_MAX_ADDRESSES 1024

struct NvnAddressSearch {
    USHORT address;
    PVOID found;
};

BOOLEAN NvnVisit(FcNodeObject* Node, PVOID Context) {
    NvnAddressSearch* search = (NvnAddressSearch*)Context;
    if (!(Node->TypeMask & (FC_TYPE_FCP_TARGET | FC_TYPE_NVME_TARGET)) || !Node->mapped ||
        (Node->flags & FC_NODE_GONE)) {
        return FALSE;
    }
    search->found = CrvNvmeFindNode(Node, search->address);
    return (BOOLEAN)(search->found != nullptr);
}

}  // namespace

// Management lookups, adapter lock held. Null for an address outside the SCSI table.
PVOID CrvNvmeGetNodeByAddress(CrvDeviceExtension* Adapter, ULONG Path, ULONG Target) {
    if (Path >= NVN_MAX_PATHS || Target >= NVN_MAX_TARGETS ||
        Path * NVN_MAX_TARGETS + Target >= NVN_MAX_ADDRESSES) {
        return nullptr;
    }
    BaseDiscoveryObject* base = FcPortGetBaseDiscovery(Adapter->portObject);
    if (base == nullptr) {
        return nullptr;
    }
    NvnAddressSearch search = {CRV_SCSI_ADDRESS((USHORT)Path, (USHORT)Target), nullptr};
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(base); d != nullptr; d = d->shared.next) {
        if (FcPortCoreEnumerateNode(d, NvnVisit, &search) != nullptr) {
            return search.found;
        }
    }
    return nullptr;
}
