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
