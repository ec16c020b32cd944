// Node validation and node exchanges: ADISC, CREATE_XRI and CLOSE_XRI and the channel
// completion, which the fabric-discovery work builds. Until then each traces that it is not
// built and reports no success. Adapter lock held.
#include "crvstor/fcport/fcport.h"

static PortObject* FcPortOfNode(FcNodeObject* Node) {
    return Node->owner->shared.port;
}

BOOLEAN FcPortIssueAdisc(FcNodeObject* Node) {
    FcPortTraceNotBuilt(FcPortOfNode(Node), "FcPortIssueAdisc", Node->did);
    return FALSE;
}

BOOLEAN FcPortIssueCloseXri(FcNodeObject* Node, UCHAR Code) {
    FcPortTraceNotBuilt(FcPortOfNode(Node), "FcPortIssueCloseXri", Code);
    return FALSE;
}

BOOLEAN FcPortIssueCreateXri(FcNodeObject* Node, UCHAR Code) {
    FcPortTraceNotBuilt(FcPortOfNode(Node), "FcPortIssueCreateXri", Code);
    return FALSE;
}

void FcPortChannelXriComplete(FcNodeObject* Node, IocbContext* Request, USHORT Xri) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(FcPortOfNode(Node), "FcPortChannelXriComplete", Xri);
}

// The start and end of a pass as the ELS error work will run them, reduced to what the lifecycle
// needs: pending logins of the old pass stop counting, and the end of a pass settles the object.
void FcPortClearPendingLogins(FcDiscoveryObject* Discovery) {
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortClearPendingLogins",
                        Discovery->DiscoveryRefCount);
    Discovery->DiscoverySequence++;
    Discovery->DiscoveryRefCount = 0;
}

BOOLEAN FcPortTerminatePollSequence(FcDiscoveryObject* Discovery) {
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortTerminatePollSequence",
                        Discovery->discoveryId);
    if (!Discovery->shared.baseMarker) {
        FcPortHandleDiscoveryDone(Discovery);
    }
    return TRUE;
}

BOOLEAN FcPortTerminatePollSequenceMulti(BaseDiscoveryObject* Base) {
    FcPortTraceNotBuilt(Base->shared.port, "FcPortTerminatePollSequenceMulti", 0);
    Base->discoveryInitiated = 0;
    return TRUE;
}

// Until the ELS error work is built: a completion is an error when its status is not 0, and
// no retry is queued for it.
BOOLEAN FcPortElsCommandError(IocbContext* Context) {
    DhiIocb* response = Context->response != nullptr ? Context->response : Context->iocb;
    return DhiIocbGetStatus(response) != IOSTAT_SUCCESS;
}

BOOLEAN FcPortHandleElsError(IocbContext* Context, BaseObject* Base) {
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleElsError", Context->retryCount);
    return FALSE;
}
