// The unsolicited ELS responder: accepts, rejects and the RLS mailbox completion, which the
// recovery work builds. Until then each traces that it is not built and sends nothing.
// Adapter lock held.
#include "crvstor/fcport/fcport.h"

void FcPortElsRlsMbxCompletion(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortElsRlsMbxCompletion", Status);
}

BOOLEAN FcPortAcceptBlsCommand(BaseDiscoveryObject* Base, PVOID Received) {
    FcPortTraceNotBuilt(Base->shared.port, "FcPortAcceptBlsCommand", (ULONG)(ULONG_PTR)Received);
    return FALSE;
}

BOOLEAN FcPortAcceptElsCommand(BaseDiscoveryObject* Base, IocbContext* Received, ULONG Length) {
    UNREFERENCED_PARAMETER(Received);
    FcPortTraceNotBuilt(Base->shared.port, "FcPortAcceptElsCommand", Length);
    return FALSE;
}

BOOLEAN FcPortRejectElsCommand(BaseDiscoveryObject* Base, IocbContext* Received, UCHAR Reason,
                               UCHAR Explanation) {
    UNREFERENCED_PARAMETER(Received);
    FcPortTraceNotBuilt(Base->shared.port, "FcPortRejectElsCommand",
                        ((ULONG)Reason << 8) | Explanation);
    return FALSE;
}
