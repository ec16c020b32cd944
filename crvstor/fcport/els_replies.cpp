// Answers to received requests: LS_ACC and LS_RJT on the exchange of a received ELS, BA_ACC for
// a received ABTS, the completions of those answers, and the discard of a request that gets no
// answer. Every path that ends an exchange gives its context back and posts a new receive
// buffer. Owns only the received context's reply image and payload. Adapter lock held.
#include <fcbytes.h>

#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

#define FC_LOG_ELS_ACCEPTED 128
#define FC_LOG_ELS_REJECTED 129

#define FC_ELS_LS_RJT 0x01
#define FC_ELS_LS_ACC 0x02
#define FC_LS_RJT_LENGTH 8
#define FC_LS_RJT_REASON 5
#define FC_LS_RJT_EXPLANATION 6
#define FC_ACC_WORD_LENGTH 4
// Fields of an answer to PLOGI that this port never advertises.
#define FC_ACC_PLOGI_FEATURES 8
#define FC_ACC_PLOGI_VENDOR_VERSION_VALID 0x20
#define FC_ACC_PLOGI_BB_SC_N 10
#define FC_ACC_PLOGI_VENDOR_WORD_A 100
#define FC_ACC_PLOGI_VENDOR_WORD_B 108

#define FC_IOCB_TYPE_ELS_RESPONSE 5
#define FC_IOCB_TYPE_BLS_RESPONSE 16

static BOOLEAN FcIsDhi4Port(PortObject* Port) {
    return DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4;
}

// The reply image around Length bytes of the response area: one buffer-list entry, the
// received exchange and class, the transmit-response command. Zeroes the image first.
static void FcBuildResponseImage(IocbContext* Context, DhiIocb* Received, ULONG Length) {
    DhiIocb* iocb = Context->iocb;
    USHORT exchange = Received != nullptr ? Received->ulpContext : 0;
    UCHAR classBits = Received != nullptr ? (UCHAR)(Received->classFlags & DHI_IOCB_CLASS_MASK) : 0;
    CrvSanityZeroMemory(iocb, sizeof(*iocb));
    DhiBdeSet(&Context->bdeList[0], Length, DHI_BDE_OUTBOUND, Context->responsePhysical);
    DhiBdeSet(&iocb->bde, sizeof(DhiBde), DHI_BDE_LIST, Context->bdeListPhysical);
    Context->bdesInUse = 1;
    iocb->ownerStatus =
        DHI_IOCB_OWNER | DHI_IOCB_LAST_ENTRY | (UCHAR)(1 << DHI_IOCB_BDE_COUNT_SHIFT);
    iocb->ulpCommand = DHI_CMD_ELS_RESPONSE;
    iocb->ioTag = Context->ioTag;  // the response names this context by it (DHI-2/3)
    iocb->ulpContext = exchange;
    iocb->classFlags = classBits;
    Context->response = nullptr;
}

static void FcSendResponse(IocbContext* Context) {
    FcPortAllocateTempRPI(Context->port, Context);
    Context->IocbType = FC_IOCB_TYPE_ELS_RESPONSE;
    Context->completionRoutine = FcPortElsResponseComplete;
    Context->ring->ops.StartIocbCommand(Context->ring, Context);
}

BOOLEAN FcPortAcceptElsCommand(IocbContext* Context, DhiIocb* Received, BOOLEAN ZeroFirst,
                               BOOLEAN KeepHeader, ULONG Length) {
    PortObject* port = Context->port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortAcceptElsCommand: ELS command, code: %X, ACCEPTed: ZeroEls: %X: ResponseSize: %d...\n",
        (ULONG)Context->elsCommand, (ULONG)ZeroFirst, Length);
    CrvStorEventLog(adapter, FC_LOG_ELS_ACCEPTED, Context->elsCommand, 0, 0, 0);
    // The received image may be the context's own: its fields are taken before it is rebuilt.
    DhiIocb saved = {};
    if (Received != nullptr) {
        saved = *Received;
    } else if (!ZeroFirst) {
        saved = *Context->iocb;
    }
    if (ZeroFirst) {
        CrvSanityZeroMemory(Context->responseArea, FC_ELS_RESPONSE_SIZE);
    }
    FcBuildResponseImage(Context, &saved, Length != 0 ? Length : FC_ACC_WORD_LENGTH);
    CrvDebugTraceAdapter(adapter,
                         "FcPortAcceptElsCommand: Have set up response: ulpContext: %X...\n",
                         (ULONG)Context->iocb->ulpContext);
    if (!KeepHeader) {
        PUCHAR p = Context->responseArea;
        p[0] = FC_ELS_LS_ACC;
        p[1] = p[2] = p[3] = 0;
        if (Context->elsCommand == FC_ELS_PLOGI) {
            p[FC_ACC_PLOGI_BB_SC_N] &= 0x0F;
            p[FC_ACC_PLOGI_FEATURES] &= (UCHAR)~FC_ACC_PLOGI_VENDOR_VERSION_VALID;
            CrvSanityZeroMemory(p + FC_ACC_PLOGI_VENDOR_WORD_A, 4);
            CrvSanityZeroMemory(p + FC_ACC_PLOGI_VENDOR_WORD_B, 4);
        }
    }
    FcSendResponse(Context);
    return TRUE;
}

BOOLEAN FcPortRejectElsCommand(IocbContext* Context, DhiIocb* Received, UCHAR Reason,
                               UCHAR Explanation) {
    PortObject* port = Context->port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortRejectElsCommand: REJECTing ELS command, code: %X...\n",
                         (ULONG)Context->elsCommand);
    CrvStorEventLog(adapter, FC_LOG_ELS_REJECTED, Context->elsCommand, 0, 0, 0);
    DhiIocb saved = Received != nullptr ? *Received : *Context->iocb;
    CrvSanityZeroMemory(Context->responseArea, FC_ELS_RESPONSE_SIZE);
    FcBuildResponseImage(Context, &saved, FC_LS_RJT_LENGTH);
    CrvDebugTraceAdapter(adapter,
                         "FcPortRejectElsCommand: Have set up response: ulpContext: %X...\n",
                         (ULONG)Context->iocb->ulpContext);
    PUCHAR p = Context->responseArea;
    p[0] = FC_ELS_LS_RJT;
    p[FC_LS_RJT_REASON] = Reason;
    p[FC_LS_RJT_EXPLANATION] = Explanation;
    FcSendResponse(Context);
    return TRUE;
}

// Releases what a received context holds besides itself: its exchange and a special ELS
// buffer (DHI-4).
static void FcReleaseReceiveResources(IocbContext* Context) {
    PortObject* port = Context->port;
    if (Context->exchange != nullptr && port->ops.FreeXRI != nullptr) {
        port->ops.FreeXRI(port, Context->exchange);
    }
    Context->exchange = nullptr;
    if (FcIsDhi4Port(port)) {
        Dhi4AbReleaseLargeElsBuffer(port, Context);
    }
}

void FcPortDiscardReceive(IocbContext* Context) {
    PortObject* port = Context->port;
    FcReleaseReceiveResources(Context);
    DhiCommonFreeIocbContext(Context->ring, Context);
    FcPortQueueElsReceiveBuffer(port);
}

// Completion of an LS_ACC or LS_RJT: the exchange is over (the adapter released it).
void FcPortElsResponseComplete(IocbContext* Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    PortObject* port = Context->port;
    DhiIocb* r = FcPortResponseOf(Context);
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortElsResponseComplete: Completed command-response cycle: %X: %X...\n",
                         (ULONG)(ULONG_PTR)Context,
                         (ULONG)(r->ownerStatus >> DHI_IOCB_STATUS_SHIFT));
    if (Context->elsCommand == FC_ELS_LOGO && Context->node != nullptr) {
        FcPortElsLogoUnregLogin(Context);
    }
    if (FcIsDhi4Port(port)) {
        Dhi4AbReleaseLargeElsBuffer(port, Context);
    }
    Context->node = nullptr;
    DhiCommonFreeIocbContext(Context->ring, Context);
    FcPortQueueElsReceiveBuffer(port);
}

void FcPortBlsResponseComplete(IocbContext* Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    PortObject* port = Context->port;
    CrvDebugTraceAdapter(port->upperContext, "FcPortBlsResponseComplete: IocbContext %X...\n",
                         (ULONG)(ULONG_PTR)Context);
    DhiCommonFreeIocbContext(Context->ring, Context);
    FcPortQueueElsReceiveBuffer(port);
}

// BA_ACC for a received ABTS (DHI-4). Received is the receive context the host interface used
// to describe the abort, or null when it had none: the answer takes it off the receive queue,
// so it is the responder's alone until its completion frees it and posts a new receive
// buffer. An answer that cannot be sent completes at once; the requester's ABTS times out.
// Adapter lock held.
BOOLEAN FcPortAcceptBlsCommand(PVOID Received) {
    IocbContext* context = (IocbContext*)Received;
    if (context == nullptr) {
        return FALSE;
    }
    PortObject* port = context->port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortAcceptBlsCommand: IocbContext %X...\n",
                         (ULONG)(ULONG_PTR)context);
    if (context->state == DHI_CONTEXT_ON_RECEIVE_QUEUE) {
        CrvSanityRemoveEntryList(&context->links);
        context->state = DHI_CONTEXT_IN_USE;
    }
    FcPortAllocateTempRPI(port, context);
    BOOLEAN sent = FALSE;
    if (context->tempRpiHeld && FcIsDhi4Port(port)) {
        context->iocb->ulpCommand = DHI_CMD_BLS_RESPONSE;
        context->IocbType = FC_IOCB_TYPE_BLS_RESPONSE;
        context->completionRoutine = FcPortBlsResponseComplete;
        sent = Dhi4AbXmitBlsResponse(context->ring, context);
    }
    if (!sent) {
        CrvDebugTraceAdapter(
            adapter, "FcPortAcceptBlsCommand: Failed to send IocbContext %X %X %X...\n",
            (ULONG)(ULONG_PTR)context, (ULONG)context->receivedOxId, (ULONG)context->receivedRxId);
        FcPortBlsResponseComplete(context, context->completionArgument);
    }
    return sent;
}
