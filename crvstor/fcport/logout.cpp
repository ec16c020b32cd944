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
