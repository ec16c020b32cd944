// Logout, unregistration and node reset, which the recovery work builds. Until then each
// traces that it is not built and reports no success. Adapter lock held.
#include "crvstor/fcport/fcport.h"

static PortObject* FcPortOfNode(FcNodeObject* Node) {
    return Node->owner->shared.port;
}

BOOLEAN FcPortResetNode(FcNodeObject* Node, ULONG Reason) {
    FcPortTraceNotBuilt(FcPortOfNode(Node), "FcPortResetNode", Reason);
    return FALSE;
}

void FcPortUnRegOldRpi(FcNodeObject* Node) {
    FcPortTraceNotBuilt(FcPortOfNode(Node), "FcPortUnRegOldRpi", Node->did);
}

void FcPortUnLogin(FcNodeObject* Node, ULONG Reason) {
    FcPortTraceNotBuilt(FcPortOfNode(Node), "FcPortUnLogin", Reason);
}

void FcPortPurgeNode(FcNodeObject* Node) {
    FcPortTraceNotBuilt(FcPortOfNode(Node), "FcPortPurgeNode", Node->did);
}

void FcPortHandleUnRegLogin(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleUnRegLogin", Status);
}

void FcPortHandleUnRegDid(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleUnRegDid", Status);
}

void FcPortIssueLogo(FcDiscoveryObject* Discovery, ULONG Did) {
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortIssueLogo", Did);
}

void FcPortZeroAllNodeTimers(FcDiscoveryObject* Discovery) {
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortZeroAllNodeTimers", Discovery->discoveryId);
}

// Nothing is registered with the management server before its login is built.
USHORT FcPortUnRegMgmtLogin(FcDiscoveryObject* Discovery) {
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortUnRegMgmtLogin", Discovery->discoveryId);
    return FC_RPI_NONE;
}

// Nothing can be pending before the RSCN handler is built.
void FcPortUnPendRscn(FcDiscoveryObject* Discovery) {
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortUnPendRscn", Discovery->discoveryId);
}

void FcPortReLogin(FcNodeObject* Node, ULONG Flags) {
    FcPortTraceNotBuilt(FcPortOfNode(Node), "FcPortReLogin", Flags);
}
