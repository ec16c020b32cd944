// NVMe sizing and initialisation as find-adapter uses them. The node-data size is the DMA area
// the NVMe nodes need; initialisation is not built yet and fails, so find-adapter disables
// NVMe on the port. PASSIVE.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/nvme/nvme_services.h"

namespace {

#define NVS_NAMESPACE_BYTES 4096
#define NVS_NODE_BYTES 4224

}  // namespace

ULONG CrvNvmeGetTotalNodeDataSize(CrvDeviceExtension* Adapter) {
    return ((ULONG)Adapter->NumNVMENS * NVS_NAMESPACE_BYTES + NVS_NODE_BYTES) *
           (ULONG)Adapter->NumNVMENode;
}

BOOLEAN CrvNvmeInit(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvNvmeInit: NVMe initiator not built...\n");
    return FALSE;
}

// The NVMe pool sizes: namespaces and I/O queues per subsystem. Any IRQL.
UCHAR CrvNvmeGetMaxNS(CrvDeviceExtension* Adapter) {
    return Adapter->NumNVMENS;
}

UCHAR CrvNvmeGetMaxIOQ(CrvDeviceExtension* Adapter) {
    return Adapter->NumNVMEIOQ;
}

// A pool entry stays as the FC port layer prepared it until the NVMe initiator is built.
void FcPortNvmeInitNode(CrvDeviceExtension* Adapter, NvmeNodeObject* Node, ULONG Index) {
    UNREFERENCED_PARAMETER(Node);
    CrvDebugTraceAdapter(Adapter, "FcPortNvmeInitNode: not built: Index: %d...\n", Index);
}

// Seconds between keep-alives: five per NVMEKATimeInt step, never under five.
UCHAR CrvNvmeGetKATime(CrvDeviceExtension* Adapter) {
    ULONG seconds = (ULONG)Adapter->NVMEKATimeInt * 5;
    return (UCHAR)(seconds < 5 ? 5 : (seconds > 255 ? 255 : seconds));
}

void FcPortNvmeIssueKeepAlive(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    CrvDebugTraceAdapter(Discovery->shared.port->upperContext,
                         "FcPortNvmeIssueKeepAlive: not built: Did: %X...\n", Node->did);
}

// The NVMe discovery steps of a pass end at once until the NVMe initiator is built, so that the
// pass still locks: nothing is counted and the pass's last reference is dropped again.
static void FcNvmeDiscoveryNotBuilt(FcDiscoveryObject* Discovery, PCSTR Routine) {
    CrvDebugTraceAdapter(Discovery->shared.port->upperContext, "%s: not built: %d...\n", Routine,
                         (ULONG)Discovery->nvmeTargetCount);
    Discovery->nvmeTargetCount = 0;
    Discovery->nvmeDiscoveryCount = 0;
    FcPortDeRefDiscovery(Discovery, FC_DEREF_NULL);
}

void FcPortNvmeStartDiscServ(FcDiscoveryObject* Discovery) {
    FcNvmeDiscoveryNotBuilt(Discovery, "FcPortNvmeStartDiscServ");
}

void FcPortNvmeStartNodeDiscovery(FcDiscoveryObject* Discovery) {
    FcNvmeDiscoveryNotBuilt(Discovery, "FcPortNvmeStartNodeDiscovery");
}

// A received FC-NVMe link-service request is not answered until the NVMe initiator is built: its
// exchange goes back and the receive context returns to its ring, so nothing is held.
void FcPortNvmeLSHandler(IocbContext* Context) {
    CrvDebugTraceAdapter(Context->port->upperContext,
                         "FcPortNvmeLSHandler: not built: SId: %X...\n", Context->receivedSId);
    FcPortRequeueReceive(Context);
}

// A purged node keeps its NVMe nodes until the NVMe initiator is built and replaces this.
void FcPortNvmePurgeNode(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    CrvDebugTraceAdapter(Discovery->shared.port->upperContext,
                         "FcPortNvmePurgeNode: not built: Did: %X...\n", Node->did);
}
