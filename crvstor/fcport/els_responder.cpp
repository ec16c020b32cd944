// The unsolicited ELS responder: the receive handler, accepts, rejects and the RLS mailbox
// completion, which the recovery work builds. Until then each traces that it is not built and
// sends nothing; a received request goes back onto its ring. Adapter lock held.
#include "crvstor/fcport/fcport.h"

// Completion of a posted ELS receive buffer: the exchange is released and the buffer posted
// again, so that nothing is lost while the responder is missing.
void FcPortElsReceiveHandler(IocbContext* Context, PVOID Base) {
    UNREFERENCED_PARAMETER(Base);
    FcPortTraceNotBuilt(Context->port, "FcPortElsReceiveHandler", Context->receivedSId);
    FcPortRequeueReceive(Context);
}

void FcPortRequeueReceive(IocbContext* Context) {
    PortObject* port = Context->port;
    if (Context->exchange != nullptr) {
        port->ops.FreeXRI(port, Context->exchange);
        Context->exchange = nullptr;
    }
    RingObject* ring = Context->ring;
    if (!ring->ops.QueueReceive(ring, 0, Context)) {
        DhiCommonFreeIocbContext(ring, Context);
    }
}

void FcPortElsRlsMbxCompletion(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortElsRlsMbxCompletion", Status);
}

BOOLEAN FcPortAcceptBlsCommand(PVOID Received) {
    IocbContext* context = (IocbContext*)Received;
    FcPortTraceNotBuilt(context->port, "FcPortAcceptBlsCommand", context->receivedOxId);
    return FALSE;
}

BOOLEAN FcPortAcceptElsCommand(IocbContext* Context, DhiIocb* Received, BOOLEAN ZeroFirst,
                               BOOLEAN KeepHeader, ULONG Length) {
    UNREFERENCED_PARAMETER(Received);
    UNREFERENCED_PARAMETER(ZeroFirst);
    UNREFERENCED_PARAMETER(KeepHeader);
    FcPortTraceNotBuilt(Context->port, "FcPortAcceptElsCommand", Length);
    return FALSE;
}

BOOLEAN FcPortRejectElsCommand(IocbContext* Context, DhiIocb* Received, UCHAR Reason,
                               UCHAR Explanation) {
    UNREFERENCED_PARAMETER(Received);
    FcPortTraceNotBuilt(Context->port, "FcPortRejectElsCommand",
                        ((ULONG)Reason << 8) | Explanation);
    return FALSE;
}

// Until the responder is built the held PLOGI is not answered: its exchange and context go back
// and a receive buffer takes its place, so the peer's retry finds one.
void FcPortElsPlogiHandlerPt2Pt(FcDiscoveryObject* Discovery, IocbContext* Received) {
    PortObject* port = Discovery->shared.port;
    FcPortTraceNotBuilt(port, "FcPortElsPlogiHandlerPt2Pt", Received->receivedSId);
    if (Received->exchange != nullptr && port->ops.FreeXRI != nullptr) {
        port->ops.FreeXRI(port, Received->exchange);
        Received->exchange = nullptr;
    }
    DhiCommonFreeIocbContext(Received->ring, Received);
    FcPortQueueElsReceiveBuffer(port);
}
