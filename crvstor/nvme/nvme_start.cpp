// Stand-ins of the NVMe steps later work builds: keep-alive, the discovery steps of a pass, the
// received link services and the purge of a node. Each traces and does the safe thing.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/nvme/nvme_services.h"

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
