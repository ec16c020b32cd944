// NVMe initiator start-up: the NVMe sizes taken from the driver parameters, the one DMA area of
// all NVMe nodes (regions A and B), the host NQN and the configured-subsystem table, and the
// getters through which the other layers read them. Runs in find-adapter (PASSIVE); the getters
// at any IRQL. Touches no port or node record.
#include "crvstor/bridge/registry.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/nvme/nvme_node.h"

namespace {

// The maker's naming authority; the adapter's WWNN follows as 16 lowercase hex digits.
const CHAR kHostNqnPrefix[] = "nqn.2017-01.com.corvane:nvme:";

ULONG NviAreaSize(ULONG Nodes, ULONG Namespaces) {
    return (Namespaces * NVM_PAGE_BYTES + NVM_NODE_DATA_BYTES) * Nodes;
}

// Reduces the node count, then the namespaces per node, until the area fits in what the
// uncached extension has left; FALSE when even the smallest setting does not fit.
BOOLEAN NviFitArea(CrvDeviceExtension* Adapter, ULONG Available) {
    ULONG nodes = Adapter->NumNVMENode;
    ULONG namespaces = Adapter->NumNVMENS;
    if (NviAreaSize(nodes, namespaces) <= Available) {
        return TRUE;
    }
    while (nodes > NVM_MIN_NODES && NviAreaSize(nodes, namespaces) > Available) {
        nodes--;
    }
    while (namespaces > NVM_MIN_NAMESPACES && NviAreaSize(nodes, namespaces) > Available) {
        namespaces--;
    }
    if (NviAreaSize(nodes, namespaces) > Available) {
        return FALSE;
    }
    CrvDebugTraceAdapter(
        Adapter,
        "CrvNvmeInit: NVME settings reduced to fit: maxNode %d -> %d maxNS %d -> %d (available %d)...\n",
        (ULONG)Adapter->NumNVMENode, nodes, (ULONG)Adapter->NumNVMENS, namespaces, Available);
    Adapter->NumNVMENode = (USHORT)nodes;
    Adapter->NumNVMENS = (UCHAR)namespaces;
    return TRUE;
}

void NviBuildHostNqn(CrvDeviceExtension* Adapter) {
    static const CHAR digits[] = "0123456789abcdef";
    PCHAR text = Adapter->nvmeSettings.hostNqn;
    ULONG length =
        NvmCopyText(text, CRV_NVME_HOSTNQN_LENGTH, kHostNqnPrefix, sizeof(kHostNqnPrefix) - 1);
    // The WWNN halves are host-order words whose hex form is the name in wire order.
    for (ULONG i = 0; i < 16; i++) {
        ULONG word = Adapter->WWNN[i / 8];
        text[length++] = digits[(word >> (28 - 4 * (i % 8))) & 0xF];
    }
    text[length] = '\0';
}

}  // namespace

ULONG CrvNvmeGetTotalNodeDataSize(CrvDeviceExtension* Adapter) {
    return NviAreaSize(Adapter->NumNVMENode, Adapter->NumNVMENS);
}

// Find-adapter, PASSIVE. FALSE only when the DMA area cannot be had.
BOOLEAN CrvNvmeInit(CrvDeviceExtension* Adapter) {
    CRV_ASSERT_IRQL(PASSIVE_LEVEL, PASSIVE_LEVEL);
    CrvNvmeSettings* settings = &Adapter->nvmeSettings;
    PortObject* port = Adapter->portObject;
    if (!NviFitArea(Adapter, DhiCommonQueryFreeResource(Adapter, DHI_POOL_UNCACHED))) {
        CrvDebugTraceAdapter(Adapter, "CrvNvmeInit: Failed to allocate for NVME Node Data...\n");
        return FALSE;
    }
    settings->maxNamespaces = Adapter->NumNVMENS;
    settings->maxIoQueues = Adapter->NumNVMEIOQ;
    settings->maxNode = Adapter->NumNVMENode;
    settings->keepAliveInterval = CrvNvmeGetKATime(Adapter);
    settings->enabled = 1;

    DhiResourceRequest request = {};
    request.size = CrvNvmeGetTotalNodeDataSize(Adapter);
    if (!Dhi4AbAllocUncachedMemory(port, &request)) {
        CrvDebugTraceAdapter(Adapter, "CrvNvmeInit: Failed to allocate for NVME Node Data...\n");
        return FALSE;
    }
    ULONG64 physical = ((ULONG64)request.physicalHigh << 32) | request.physicalLow;
    ULONG regionA = (ULONG)settings->maxNode * NVM_REGION_A_ENTRY_BYTES;
    settings->areaSize = request.size;
    settings->regionA = (PUCHAR)request.virtualAddress;
    settings->regionAPhysical = physical;
    settings->regionB = settings->regionA + regionA;
    settings->regionBPhysical = physical + regionA;

    NviBuildHostNqn(Adapter);

    PVOID table = nullptr;
    if (StorPortAllocatePool(Adapter, sizeof(CrvNvmeSubsystemEntry) * CRV_NVME_SUBSYSTEM_ENTRIES,
                             CRV_POOL_TAG, &table) != STOR_STATUS_SUCCESS ||
        table == nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvNvmeInit: Failed to allocate for NVME table...\n");
        return TRUE;
    }
    RtlZeroMemory(table, sizeof(CrvNvmeSubsystemEntry) * CRV_NVME_SUBSYSTEM_ENTRIES);
    settings->subsystems = (CrvNvmeSubsystemEntry*)table;
    ULONG count = 0;
    CrvSanityReadNvmeSubsystems(Adapter, settings->subsystems, &count, Adapter->WWPN,
                                Adapter->serviceName, Adapter->serviceNameLength);
    if (count > CRV_NVME_SUBSYSTEM_ENTRIES) {
        count = CRV_NVME_SUBSYSTEM_ENTRIES;
    }
    // Registry text is outside input: every SUBNQN ends inside its field.
    for (ULONG i = 0; i < count; i++) {
        settings->subsystems[i].subNqn[CRV_NVME_SUBNQN_LENGTH - 1] = '\0';
    }
    settings->subsystemCount = (UCHAR)count;
    return TRUE;
}

// ---- getters (any IRQL) ----

UCHAR CrvNvmeGetMaxNS(CrvDeviceExtension* Adapter) {
    return Adapter->NumNVMENS;
}

UCHAR CrvNvmeGetMaxIOQ(CrvDeviceExtension* Adapter) {
    return Adapter->NumNVMEIOQ;
}

// Seconds between keep-alives: five per NVMEKATimeInt step, never under five.
UCHAR CrvNvmeGetKATime(CrvDeviceExtension* Adapter) {
    ULONG seconds = (ULONG)Adapter->NVMEKATimeInt * 5;
    return (UCHAR)(seconds < 5 ? 5 : (seconds > 255 ? 255 : seconds));
}

PCSTR CrvNvmeGetHostNqnBuffer(CrvDeviceExtension* Adapter) {
    return Adapter->nvmeSettings.hostNqn;
}

PUCHAR CrvNvmeGetIuArea(CrvDeviceExtension* Adapter, PULONG64 Physical) {
    *Physical = Adapter->nvmeSettings.regionAPhysical;
    return Adapter->nvmeSettings.regionA;
}

PUCHAR CrvNvmeGetNodeDataArea(CrvDeviceExtension* Adapter, PULONG64 Physical) {
    *Physical = Adapter->nvmeSettings.regionBPhysical;
    return Adapter->nvmeSettings.regionB;
}

CrvNvmeSubsystemEntry* CrvNvmeGetSubSysTable(CrvDeviceExtension* Adapter, PUCHAR Count) {
    *Count = Adapter->nvmeSettings.subsystemCount;
    return Adapter->nvmeSettings.subsystems;
}

ULONG CrvNvmeGetDbgMode(CrvDeviceExtension* Adapter) {
    return Adapter->DbgMode;
}

// Resource release, PASSIVE. The DMA area belongs to the uncached extension and goes with it.
void CrvNvmeFreeResources(CrvDeviceExtension* Adapter) {
    if (Adapter->nvmeSettings.subsystems != nullptr) {
        StorPortFreePool(Adapter, Adapter->nvmeSettings.subsystems);
        Adapter->nvmeSettings.subsystems = nullptr;
        Adapter->nvmeSettings.subsystemCount = 0;
    }
}
