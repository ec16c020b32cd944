// The NVMe subsystem's own records: the node object behind one controller association, its
// queue records and namespace entries, the adapter-wide DMA layout, and the routines the NVMe
// files share. Records with documented sizes are checked here; other layers see only
// nvme/nvme_services.h.
#pragma once

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/nvme/nvme_services.h"

// ---- sizes of the adapter's NVMe DMA area ----
#define NVM_PAGE_BYTES 4096
#define NVM_REGION_A_ENTRY_BYTES 128  // per pool entry: keep-alive CMD IU (96) and ERSP (32)
#define NVM_KA_ERSP_OFFSET 96
#define NVM_NODE_DATA_BYTES \
    (NVM_PAGE_BYTES + NVM_REGION_A_ENTRY_BYTES)  // per node, namespaces apart
#define NVM_DISCOVERY_LOG_BYTES 36864  // the data area and the eight namespace buffers behind it
#define NVM_MIN_NAMESPACES 8
#define NVM_MIN_NODES 8
#define NVM_SQ_SIZE_DEFAULT 32
#define NVM_SQ_SIZE_MIN 2
#define NVM_SQ_SIZE_MAX 4096
#define NVM_SUBNQN_MAX_CHARS 255
#define NVM_NAMESPACES_TO_IDENTIFY_MAX 1024
static_assert(NVM_DISCOVERY_LOG_BYTES == (NVM_MIN_NAMESPACES + 1) * NVM_PAGE_BYTES);

// ---- node flags (the byte an FcNodeObject keeps at the same place) ----
#define NVM_NODE_IN_USE 0x01
#define NVM_NODE_NVME FC_NVME_NODE_POOL_MEMBER
#define NVM_NODE_SCSI_ADDRESS FC_NVME_NODE_SCSI_ADDRESS_HELD
#define NVM_NODE_GONE 0x10
#define NVM_NODE_DEAD 0x20

// ---- association flags ----
#define NVM_ASSOC_IO_CONTROLLER 0x0001
#define NVM_ASSOC_READY 0x0002
#define NVM_ASSOC_IDENTIFY_MASK 0x000C
#define NVM_ASSOC_IDENTIFY_CONTROLLER 0x0000
#define NVM_ASSOC_IDENTIFY_NS_LIST 0x0004
#define NVM_ASSOC_IDENTIFY_NS 0x0008
#define NVM_ASSOC_STATE_MASK 0x0030
#define NVM_ASSOC_STATE_CONNECTING 0x0010
#define NVM_ASSOC_STATE_ASSOCIATED 0x0020
#define NVM_ASSOC_STATE_FINISHED 0x0030
#define NVM_ASSOC_KEEP_ALIVE 0x0040
#define NVM_ASSOC_PORT_ID 0x0080
#define NVM_ASSOC_RECONNECT 0x0100
#define NVM_ASSOC_CLEARED_AT_ALLOCATION 0x01FE

// ---- queue record ----
#define NVM_QUEUE_STATE_IDLE 0
#define NVM_QUEUE_STATE_ALLOCATED 1
#define NVM_QUEUE_STATE_ACCEPTED 2
#define NVM_QUEUE_STATE_CONNECTED 3
#define NVM_QUEUE_TYPE_ADMIN 1
#define NVM_QUEUE_TYPE_IO 2

// DbgMode bits the NVMe subsystem reads.
#define NVM_DBG_NO_KEEP_ALIVE 0x04
#define NVM_DBG_NO_SQ_FULL_CHECK 0x08
#define NVM_DBG_IU_BY_REFERENCE 0x10
#define NVM_DBG_NO_PBDE 0x20

// Error reports of the queue choice (level 1, identifier 129).
#define NVM_REPORT_IDENTIFIER_QUEUE 129
#define NVM_REPORT_ADMIN_FULL 0
#define NVM_REPORT_IOQ_EXHAUSTED 256
#define NVM_REPORT_IOQ_FULL 512

// One submission queue as the host sees it: 64 bytes, 16-byte aligned for the interlocked lists.
struct DECLSPEC_ALIGN(16) NvmeQueueEntry {
    SLIST_ENTRY link;
    UCHAR state;  // NVM_QUEUE_STATE_*
    UCHAR type;   // NVM_QUEUE_TYPE_*
    USHORT queueId;
    USHORT size;
    USHORT tail;
    volatile LONG head;  // a full word, so that completions advance it by compare-exchange
    ULONG reserved0;
    UCHAR associationId[8];  // as received
    UCHAR connectionId[8];   // as received
    volatile LONG sequence;
    volatile LONG headContention;
    volatile LONG staleHeads;
    ULONG reserved1;
};
static_assert(sizeof(NvmeQueueEntry) == FC_NVME_NODE_IOQ_ENTRY_SIZE);
static_assert(alignof(NvmeQueueEntry) == 16);
static_assert(FIELD_OFFSET(NvmeQueueEntry, associationId) == 32);

// ---- namespace entry ----
#define NVM_NS_IN_USE 0x01
#define NVM_NS_LISTED 0x02
#define NVM_NS_READY 0x04
#define NVM_NS_DEAD 0x08
#define NVM_NS_WAS_READY 0x10

struct NvmeNamespaceEntry {
    UCHAR flags;  // NVM_NS_*
    UCHAR reserved0;
    USHORT index;  // its place in the table, the LUN
    ULONG nsid;
    ULONG maxBlocks;  // per transfer; 0 = no limit
    ULONG reserved1;
    PVOID buffer;  // 4 KB Identify Namespace data
    ULONG bufferPhysicalLow;
    ULONG bufferPhysicalHigh;
};
static_assert(sizeof(NvmeNamespaceEntry) == 32);

// The host's side of one controller association. The leading fields are those nvme_services.h
// declares for the FC port layer; the rest belong to the NVMe subsystem.
struct NvmeNodeObjectBody : NvmeNodeObject {
    FcDiscoveryObject* discovery;
    USHORT assocFlags;  // NVM_ASSOC_*
    UCHAR ioqSelector;  // the list drawn from: 0 A, 1 B
    UCHAR controllerTimeout;
    ULONG cstsDeadline;
    UCHAR currentNs;
    UCHAR capByte6;
    USHORT portId;
    ULONG maxTransfer;  // bytes; 0 = no limit
    USHORT maxQueueEntries;
    UCHAR ioqWanted;
    UCHAR ioqConnected;
    USHORT requestedCntlId;
    USHORT assignedCntlId;
    UCHAR nsCapacity;
    UCHAR nsCount;
    USHORT nsToIdentify;
    ULONG index;  // its place in the pool
    CHAR subNqn[CRV_NVME_SUBNQN_LENGTH];
    PUCHAR dataArea;
    ULONG64 dataPhysical;
    PUCHAR keepAliveArea;
    ULONG64 keepAlivePhysical;
    volatile LONG ioqFullEvents;
    volatile LONG ioqExhaustEvents;
    NvmeQueueEntry adminQueue;
    SLIST_HEADER ioqLists[2];
};
static_assert(sizeof(NvmeNodeObjectBody) <= FC_NVME_NODE_IOQ_OFFSET);
static_assert(FC_NVME_NODE_IOQ_OFFSET % 16 == 0);

FORCEINLINE NvmeNodeObjectBody* NvmBody(NvmeNodeObject* Node) {
    return static_cast<NvmeNodeObjectBody*>(Node);
}

FORCEINLINE NvmeQueueEntry* NvmIoQueue(NvmeNodeObject* Node, ULONG Index) {
    return (NvmeQueueEntry*)Node->ioQueues + Index;
}

FORCEINLINE NvmeNamespaceEntry* FcPortNvmeGetNSEntry(NvmeNodeObject* Node, UCHAR Index) {
    return (NvmeNamespaceEntry*)Node->namespaces + Index;
}

// An NVMe context's CMD IU (96 bytes) lies at the start of its request area.
FORCEINLINE PUCHAR NvmContextCommandIu(IocbContext* Context) {
    return Context->requestArea;
}

// Big-endian field writers and readers of the wire images.
FORCEINLINE void NvmPutBe16(PUCHAR Field, ULONG Value) {
    Field[0] = (UCHAR)(Value >> 8);
    Field[1] = (UCHAR)Value;
}
FORCEINLINE void NvmPutBe32(PUCHAR Field, ULONG Value) {
    Field[0] = (UCHAR)(Value >> 24);
    Field[1] = (UCHAR)(Value >> 16);
    Field[2] = (UCHAR)(Value >> 8);
    Field[3] = (UCHAR)Value;
}
FORCEINLINE ULONG NvmGetBe32(const UCHAR* Field) {
    return ((ULONG)Field[0] << 24) | ((ULONG)Field[1] << 16) | ((ULONG)Field[2] << 8) | Field[3];
}
FORCEINLINE void NvmPutLe16(PUCHAR Field, ULONG Value) {
    Field[0] = (UCHAR)Value;
    Field[1] = (UCHAR)(Value >> 8);
}
FORCEINLINE void NvmPutLe32(PUCHAR Field, ULONG Value) {
    NvmPutLe16(Field, Value);
    NvmPutLe16(Field + 2, Value >> 16);
}
FORCEINLINE USHORT NvmGetLe16(const UCHAR* Field) {
    return (USHORT)(Field[0] | (Field[1] << 8));
}
FORCEINLINE ULONG NvmGetLe32(const UCHAR* Field) {
    return (ULONG)NvmGetLe16(Field) | ((ULONG)NvmGetLe16(Field + 2) << 16);
}

// ---- start-up (nvme_init.cpp) ----
PCSTR CrvNvmeGetHostNqnBuffer(CrvDeviceExtension* Adapter);
PUCHAR CrvNvmeGetIuArea(CrvDeviceExtension* Adapter, PULONG64 Physical);
PUCHAR CrvNvmeGetNodeDataArea(CrvDeviceExtension* Adapter, PULONG64 Physical);
CrvNvmeSubsystemEntry* CrvNvmeGetSubSysTable(CrvDeviceExtension* Adapter, PUCHAR Count);
ULONG CrvNvmeGetDbgMode(CrvDeviceExtension* Adapter);

// ---- node objects (nvme_node.cpp) ----
NvmeNodeObject* FcPortAllocateNvmeNodeObject(FcDiscoveryObject* Discovery);
BOOLEAN FcPortNvmeAddNvmeNode(FcNodeObject* FcNode, PCSTR SubNqn, USHORT ControllerId,
                              USHORT AdminQueueSize, const USHORT* PortId);
NvmeNodeObject* FcPortNvmeFindNvmeNode(FcNodeObject* FcNode, PCSTR SubNqn, USHORT ControllerId,
                                       BOOLEAN UseAssigned);
BOOLEAN FcPortNvmeAddNS(NvmeNodeObject* Node, ULONG Nsid);
// Copies at most Capacity - 1 characters and always terminates; the characters copied.
ULONG NvmCopyText(PCHAR Destination, ULONG Capacity, const CHAR* Source, ULONG SourceLength);

// ---- queues (nvme_queue.cpp) ----
NvmeQueueEntry* FcPortNvmeGetAdminQEntry(NvmeNodeObject* Node, PUSHORT NextTail,
                                         IocbContext* Context);
// Stamps the queue's connection id and its next sequence number into a CMD IU (bytes 8-19).
void NvmStampCommandIu(NvmeQueueEntry* Queue, PUCHAR CommandIu);
// The next tail of a queue, or FALSE when it is full (DbgMode bit 0x08 switches the check off).
BOOLEAN NvmNextTail(PortObject* Port, NvmeQueueEntry* Queue, PUSHORT NextTail);
