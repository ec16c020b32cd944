// What the host interface, the FC port layer and the bridge use of NVMe over FC: the
// operations of the NVMe subsystem and the configured-subsystem record the registry reader
// fills. Declarations only; the NVMe subsystem gives the bodies.
#pragma once

#include "crvstor/bridge/crvstor.h"

struct IocbContext;
struct FcNodeObject;
struct FcDiscoveryObject;
struct NvmeNodeObject;
struct NvmeQueueEntry;
struct CrvTargetMapEntry;

#define CRV_NVME_SUBSYSTEM_ENTRIES 16
#define CRV_NVME_SUBNQN_LENGTH 256
#define CRV_NVME_HOSTNQN_LENGTH 256

// One configured NVMe subsystem, read from the registry.
struct CrvNvmeSubsystemEntry {
    UCHAR targetWwpn[8];  // wire order
    UCHAR wwnn[8];        // wire order
    USHORT sqSize;
    USHORT controllerId;
    CHAR subNqn[CRV_NVME_SUBNQN_LENGTH];  // NUL-terminated
};
static_assert(sizeof(CrvNvmeSubsystemEntry) == 276);
static_assert(FIELD_OFFSET(CrvNvmeSubsystemEntry, sqSize) == 16);
static_assert(FIELD_OFFSET(CrvNvmeSubsystemEntry, subNqn) == 20);

// The leading fields of an NVMe node that the FC port layer uses (the pool, the FC node's list,
// the SCSI address); the NVMe subsystem's part follows. The flag byte and the SCSI address sit
// where an FcNodeObject keeps its own, so that flag bit 1 tells the two records apart.
#define FC_NVME_NODE_POOL_MEMBER 0x02
#define FC_NVME_NODE_SCSI_ADDRESS_HELD 0x04
#define FC_NVME_NODE_IOQ_OFFSET 992     // the I/O-queue array inside a pool entry
#define FC_NVME_NODE_IOQ_ENTRY_SIZE 64  // the namespace table follows the array
struct NvmeNodeObject {
    LIST_ENTRY poolLinks;  // the pool's free list
    FcNodeObject* fcNode;
    PortObject* port;
    UCHAR flags;  // FC_NVME_NODE_*
    UCHAR flags2;
    USHORT scsiAddress;
    LIST_ENTRY fcNodeLinks;  // the FC node's NVMe list
    PVOID ioQueues;
    PVOID namespaces;
};
static_assert(FIELD_OFFSET(NvmeNodeObject, flags) == 32);
static_assert(FIELD_OFFSET(NvmeNodeObject, scsiAddress) == 34);
static_assert(sizeof(NvmeNodeObject) <= FC_NVME_NODE_IOQ_OFFSET);

// Bind types of CrvNvmeAssignSCSIAddress.
#define CRV_NVME_BIND_NORMAL 2
#define CRV_NVME_BIND_HYPERV 3

ULONG CrvBridgeBuildNvmeCommand(CrvDeviceExtension* Adapter, IocbContext* Context);
BOOLEAN CrvBridgeNvmePassthru(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvBridgeResetNvmeNode(CrvDeviceExtension* Adapter, PVOID Srb, NvmeNodeObject* Node,
                               UCHAR Flag);
BOOLEAN CrvNvmeAssignSCSIAddress(CrvDeviceExtension* Adapter, PVOID Node, UCHAR BindType);
PVOID CrvNvmeFindNode(FcNodeObject* Node, USHORT ScsiAddress);
BOOLEAN CrvNvmeGetHostNQN(CrvDeviceExtension* Adapter, PVOID Srb);
UCHAR CrvNvmeGetKATime(CrvDeviceExtension* Adapter);
UCHAR CrvNvmeGetMaxIOQ(CrvDeviceExtension* Adapter);
UCHAR CrvNvmeGetMaxNS(CrvDeviceExtension* Adapter);
USHORT CrvNvmeGetMaxNode(CrvDeviceExtension* Adapter);
PVOID CrvNvmeGetNodeByAddress(CrvDeviceExtension* Adapter, ULONG Path, ULONG Target);
BOOLEAN CrvNvmeGetSubSysList(CrvDeviceExtension* Adapter, PVOID Srb);
ULONG CrvNvmeGetTotalNodeDataSize(CrvDeviceExtension* Adapter);
BOOLEAN CrvNvmeInit(CrvDeviceExtension* Adapter);
// Returns the configured-subsystem table to the pool (resource release).
void CrvNvmeFreeResources(CrvDeviceExtension* Adapter);
BOOLEAN CrvNvmePauseNode(CrvDeviceExtension* Adapter, FcNodeObject* Node, ULONG PauseSeconds);
void CrvNvmeResumeNode(CrvDeviceExtension* Adapter, FcNodeObject* Node);
void CrvNvmeSetNodeInfo(FcNodeObject* FcNode, PVOID Node, CrvTargetMapEntry* Entry);
BOOLEAN CrvNvmeSubSysConfig(CrvDeviceExtension* Adapter, PVOID Srb);

NvmeQueueEntry* FcPortNvmeAllocIOQ(NvmeNodeObject* Node, PUSHORT QueueSlot, IocbContext* Context);
void FcPortNvmeBuildTrAddr(FcNodeObject* Node);
void FcPortNvmeClearAssocState(FcDiscoveryObject* Discovery, FcNodeObject* Node);
void FcPortNvmeFreeQEntry(NvmeNodeObject* Node, NvmeQueueEntry* Entry, PUSHORT QueueSlot);
ULONG FcPortNvmeGetIOQEntry(PortObject* Port, NvmeQueueEntry* Queue, PUSHORT Slot);
PLIST_ENTRY FcPortNvmeGetNodeList(FcNodeObject* Node);
void FcPortNvmeInitNode(CrvDeviceExtension* Adapter, NvmeNodeObject* Node, ULONG Index);
void FcPortNvmeIssueKeepAlive(FcDiscoveryObject* Discovery, FcNodeObject* Node);
void FcPortNvmeLSHandler(IocbContext* Context);
void FcPortNvmePurgeNode(FcDiscoveryObject* Discovery, FcNodeObject* Node);
void FcPortNvmeSetGoneFlag(FcDiscoveryObject* Discovery, FcNodeObject* Node, UCHAR Gone);
void FcPortNvmeStartDiscServ(FcDiscoveryObject* Discovery);
void FcPortNvmeStartNodeDiscovery(FcDiscoveryObject* Discovery);
void FcPortUpdateSQHead(PortObject* Port, NvmeQueueEntry* Queue, USHORT Head);
void FcPortUpdateSQTail(PortObject* Port, NvmeQueueEntry* Queue, USHORT Tail);
