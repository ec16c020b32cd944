// CT and ELS pass-through: CT, ELS and RNID requests of management SRBs carried to the wire on
// the SRB's own context and back, with the forced login of a DID that has no logged-in node.
// Every descriptor is built from the SRB's own buffer; every issue runs under the adapter lock.
#include "crvstor/bridge/ct_els_passthru.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/hostif/tracking.h"

// IOCB command codes and frame-header words.
#define CTP_CMD_GEN_REQUEST 0xC2
#define CTP_CMD_ELS_REQUEST 0x8A
#define CTP_CT_REQUEST_WORD5 0x02200004U  // R_CTL 0x02, TYPE 0x20, F_CTL 0x04
#define CTP_WORD7_LOW 0x07                // owner, last entry, one BDE (the list)
#define CTP_CLASS_3 0x02                  // class code of class 3
#define CTP_CLASS_MASK 0x07

// Time-outs (seconds).
#define CTP_CT_TIMEOUT 30
#define CTP_ELS_TIMEOUT 30
#define CTP_RNID_TIMEOUT 2

// The RNID request: command 0x78, the node-identification data format at byte 4.
#define CTP_RNID_COMMAND 0x78
#define CTP_RNID_FORMAT_BYTE 4
#define CTP_RNID_PAYLOAD_LENGTH 8
// Bytes cleared in the context's request area before the request is built there; only the first
// CTP_RNID_PAYLOAD_LENGTH of them are sent.
#define CTP_RNID_COMMAND_AREA 340

// Must stay a power of two, since CtpAppendSrbBdes masks addresses with CTP_PAGE - 1.
#define CTP_PAGE 4096U

// Completion statuses the bridge reports.
#define CTP_ERROR_PASSTHRU 0xAE
// These two local-reject reasons have pass-through codes of their own; any other reason is
// reported as a plain failure.
#define CTP_LOCAL_REJECT_REASON_1 1
#define CTP_LOCAL_REJECT_REASON_2 2

// The adapter of a request; a forced login may have borrowed the completion argument, so it
// is set again here for the pass-through's own completion.
static CrvDeviceExtension* CtpAdapterOf(IocbContext* Context) {
    auto* adapter = (CrvDeviceExtension*)Context->port->upperContext;
    // This must come before any local reject, because CtpCompleteLocalReject passes this argument
    // to the completion routine, which uses it as the adapter without a check.
    Context->completionArgument = adapter;
    return adapter;
}

// Null means that the request did not come from an SRB. CtpCtHaveRpiAndSgl relies on this to tell
// a down-call from a kernel-partner SRB.
static SrbContext* CtpRequestOf(IocbContext* Context) {
    return Context->srb != nullptr ? CrvBridgeGetSrbContext(Context->srb) : nullptr;
}

// The IOCB time-out of a request, kept below the SRB's own time-out so that the request ends
// (with an error) before Storport would recover it with a bus reset.
static UCHAR CtpBoundedTimeout(PVOID Srb, UCHAR Seconds) {
    if (Srb == nullptr) {
        return Seconds;
    }
    ULONG limit = CrvSrbGetTimeOutValue(Srb);
    // With an SRB time-out of 10 a 30-second request gets 9, while with 60 it keeps 30. Limits of
    // 0 and 1 leave no room below them, so Seconds is used unchanged. The cast cannot lose bits,
    // because the limit is at most Seconds here.
    if (limit > 1 && Seconds >= limit) {
        return (UCHAR)(limit - 1);
    }
    return Seconds;
}

// Appends BDEs over Length bytes of the SRB's own buffer at Buffer: one per physical run, each
// cut at the next 4,096-byte page boundary. FALSE when the list would pass the context's BDE
// capacity. Adds the bytes covered to *Sum.
static BOOLEAN CtpAppendSrbBdes(CrvDeviceExtension* Adapter, IocbContext* Context, PUCHAR Buffer,
                                ULONG Length, UCHAR Flags, PULONG Count, PULONG Sum) {
    ULONG done = 0;
    while (done < Length) {
        // The run length goes in as the bytes still to map and comes back as the length of the
        // contiguous physical piece at this address.
        ULONG run = Length - done;
        STOR_PHYSICAL_ADDRESS physical = StorPortGetPhysicalAddress(
            Adapter, (PSCSI_REQUEST_BLOCK)Context->srb, Buffer + done, &run);
        ULONG64 address = (ULONG64)physical.QuadPart;
        // A zero address is taken as a failed translation. A zero run must also stop the loop,
        // because done would no longer advance.
        if (address == 0 || run == 0) {
            return FALSE;
        }
        // Bytes left in the page: address 0x12F00 has offset 0xF00, so the piece is 0x100 bytes
        // and the next BDE starts on a page boundary.
        ULONG piece = CTP_PAGE - (ULONG)(address & (CTP_PAGE - 1));
        if (piece > run) {
            piece = run;
        }
        // The returned run may reach past the part of the buffer that was asked for, so it is cut
        // once more to the bytes that remain.
        if (piece > Length - done) {
            piece = Length - done;
        }
        // Tested before the write, so the list never grows past its capacity. Count carries over
        // from an earlier call, which is how response BDEs share the list with the request BDEs.
        if (*Count >= Context->bdeCapacity) {
            return FALSE;
        }
        DhiBdeSet(&Context->bdeList[*Count], piece, Flags, address);
        (*Count)++;
        *Sum += piece;
        done += piece;
    }
    return TRUE;
}

// Copies a client descriptor list (ended by a length of 0) into the context's BDE list.
static BOOLEAN CtpAppendListBdes(IocbContext* Context, const CrvBufferDescriptor* List, UCHAR Flags,
                                 PULONG Count, PULONG Sum) {
    // A missing list counts as an empty one: no BDE is added and the call succeeds.
    if (List == nullptr) {
        return TRUE;
    }
    // The client must end the list with a zero-length descriptor. The end is tested before the
    // capacity, so a list that fills the context exactly is accepted and one more entry is
    // refused.
    for (ULONG i = 0; DhiBdeGetSize(&List[i]) != 0; i++) {
        if (*Count >= Context->bdeCapacity) {
            return FALSE;
        }
        ULONG size = DhiBdeGetSize(&List[i]);
        ULONG64 address = ((ULONG64)List[i].addressHigh << 32) | List[i].addressLow;
        DhiBdeSet(&Context->bdeList[*Count], size, Flags, address);
        (*Count)++;
        *Sum += size;
    }
    return TRUE;
}

// Ends a continuation without issuing: a local reject completes the request.
static void CtpCompleteLocalReject(IocbContext* Context, UCHAR Reason) {
    // The reject is written where the completion routines look for the adapter's response, so a
    // request that was never issued ends through the same path as one that failed on the wire.
    DhiIocb* r = FcPortResponseOf(Context);
    // The status is the high four bits of this byte, which the completions read back with a shift
    // by 4; the low four bits are kept.
    r->ownerStatus = (UCHAR)((r->ownerStatus & 0x0F) | (IOSTAT_LOCAL_REJECT << 4));
    r->parameter = 0;
    // Written after the parameter has been cleared. The callers pass reason 0, which
    // CrvBridgeIssuePassthruComplete turns into CRV_PASSTHRU_FAILURE.
    r->parameterBytes[DHI_IOCB_LOCAL_REJECT_BYTE] = Reason;
    // A zero size makes the completion report that no response bytes were received.
    r->bde.sizeFlags = 0;
    // The caller must have set the completion routine and its argument beforehand. The request is
    // finished after this call, so the caller returns without touching it again.
    Context->completionRoutine(Context, Context->completionArgument);
}

// A node that is being validated or authenticated must not carry a pass-through request, even when
// it is logged in. PortLogin is not looked at here; callers test it themselves.
static BOOLEAN CtpNodeUsable(FcNodeObject* Node) {
    return (BOOLEAN)(!Node->ValidationRef && !Node->ValidateRequested && !Node->AuthPending);
}

// Issue: directly when the caller already holds the lock (login completion), else under it.
static void CtpIssue(CrvDeviceExtension* Adapter, IocbContext* Context, ULONG NeedsLock) {
    // NeedsLock of 0 is the caller's statement that it holds the adapter lock; passing 0 without
    // the lock would issue the IOCB unprotected.
    if (NeedsLock == 0) {
        CrvBridgeIssueIocbInSynch(Adapter, Context);
        return;
    }
    CrvSanityRunSynchronized(Adapter, CrvBridgeIssueIocbInSynch, Context, Adapter->perMessageLock,
                             Adapter->completionPathMask);
}

// Fills the parts of the IOCB that CT, ELS and RNID requests share. The BDE list must already be
// complete, because only its physical address and length go into the image. The node supplies the
// RPI, so it has to be logged in by now.
static void CtpStartIocb(IocbContext* Context, UCHAR Command, ULONG Word5, UCHAR ClassCode,
                         UCHAR Timeout, ULONG BdeCount, FcNodeObject* Node) {
    DhiIocb* iocb = Context->iocb;
    RtlZeroMemory(iocb, sizeof(*iocb));
    // The size is that of the list, not of the data: three BDEs give 3 * sizeof(DhiBde).
    DhiBdeSet(&iocb->bde, BdeCount * sizeof(DhiBde), DHI_BDE_LIST, Context->bdeListPhysical);
    iocb->word5 = Word5;
    iocb->ioTag = Context->ioTag;
    iocb->ulpContext = Node->rpi;
    iocb->ownerStatus = CTP_WORD7_LOW;
    iocb->ulpCommand = Command;
    iocb->classFlags = (UCHAR)(ClassCode & CTP_CLASS_MASK);
    iocb->timeout = Timeout;
    Context->bdesInUse = (UCHAR)BdeCount;
    // Kept for the completion, which names the destination in its error trace.
    Context->did = Node->did;
    Context->node = Node;
    // The context may just have served a forced login, so no response pointer from before may
    // remain when the new request completes.
    Context->response = nullptr;
}

// The buffers of an SRB request: the response right after the request when none is given.
static PUCHAR CtpResponseBuffer(SrbContext* Request) {
    // With a request of 0x40 bytes and no separate response buffer, the response starts 0x40 bytes
    // after passRequest and leaves the request untouched.
    return Request->header.passResponse != nullptr
               ? Request->header.passResponse
               : Request->header.passRequest + Request->header.passRequestLength;
}

// What tells the SRB request kinds apart on the wire.
struct CtpRequestKind {
    UCHAR command;
    UCHAR iocbType;
    UCHAR timeout;       // seconds
    BOOLEAN classThree;  // class code forced to class 3, whatever the adapter's setting
    BOOLEAN ctHeader;    // the CT frame-header word; ELS requests carry the destination there
    // Traced when either the request or the response cannot be put into the BDE list.
    PCSTR listFullText;
};

// CT requests take their class from the adapter's iocbClass switch.
static const CtpRequestKind CtpCtKind = {CTP_CMD_GEN_REQUEST,
                                         DHI4_IOCB_TYPE_CT_REQUEST_2,
                                         CTP_CT_TIMEOUT,
                                         FALSE,
                                         TRUE,
                                         "CrvBridgeIssueCtHaveRpi: BDE list full...\n"};
static const CtpRequestKind CtpElsKind = {CTP_CMD_ELS_REQUEST,
                                          DHI4_IOCB_TYPE_ELS_REQUEST_2,
                                          CTP_ELS_TIMEOUT,
                                          TRUE,
                                          FALSE,
                                          "CrvBridgeIssueElsHaveRpi: BDE list full...\n"};

// Builds the request image over the context's BDE list and issues it: under the lock when
// NeedsLock is set, else directly (the caller holds it: the login completion).
static void CtpSendRequest(CrvDeviceExtension* Adapter, IocbContext* Context, FcNodeObject* Node,
                           const CtpRequestKind* Kind, UCHAR Timeout, ULONG Count,
                           ULONG RequestLength, ULONG ResponseLength, ULONG NeedsLock) {
    // Word 5 has two meanings: the frame-header word for CT, the destination DID for ELS.
    CtpStartIocb(Context, Kind->command, Kind->ctHeader ? CTP_CT_REQUEST_WORD5 : Node->did,
                 Kind->classThree ? (UCHAR)CTP_CLASS_3 : Adapter->switches.iocbClass, Timeout,
                 Count, Node);
    Context->IocbType = Kind->iocbType;
    // Both lengths are sums over the BDEs that were built, so they match what the adapter will
    // move.
    Context->payloadLength = RequestLength;
    Context->maxResponseLength = ResponseLength;
    CtpIssue(Adapter, Context, NeedsLock);
}

// The continuation of a CT or ELS request over the SRB's own buffer once the node is logged in.
static void CtpSrbRequestHaveRpi(IocbContext* Context, FcNodeObject* Node, ULONG NeedsLock,
                                 const CtpRequestKind* Kind) {
    // The adapter and the completion routine are set before anything can fail, because the reject
    // below ends the request through them. After a forced login this also replaces the
    // continuation that was stored as completion routine.
    CrvDeviceExtension* adapter = CtpAdapterOf(Context);
    Context->completionRoutine = CrvBridgeIssuePassthruComplete;
    // Reached too when a forced login has ended without success. The node then has no port login,
    // and the reject completes the SRB with an error.
    if (Node == nullptr || !Node->PortLogin) {
        CtpCompleteLocalReject(Context, 0);
        return;
    }
    // This path is for SRB requests only; the request pointer is used without a null test.
    SrbContext* request = CtpRequestOf(Context);
    ULONG count = 0, requestLength = 0, responseLength = 0;
    // The request must come first: its outbound BDEs head the list, and the response BDEs follow
    // at the count it leaves. If the request does not fit, the response is not mapped at all.
    if (!CtpAppendSrbBdes(adapter, Context, request->header.passRequest,
                          request->header.passRequestLength, DHI_BDE_OUTBOUND, &count,
                          &requestLength) ||
        !CtpAppendSrbBdes(adapter, Context, CtpResponseBuffer(request),
                          request->header.passResponseLength, DHI_BDE_INBOUND, &count,
                          &responseLength)) {
        CrvDebugTraceAdapter(adapter, Kind->listFullText);
        CtpCompleteLocalReject(Context, 0);
        return;
    }
    // The time-out is bounded by the SRB's own, so an SRB limit below 30 seconds shortens the
    // request.
    CtpSendRequest(adapter, Context, Node, Kind, CtpBoundedTimeout(Context->srb, Kind->timeout),
                   count, requestLength, responseLength, NeedsLock);
}

static void CtpCtHaveRpi(IocbContext* Context, FcNodeObject* Node, ULONG NeedsLock) {
    CtpSrbRequestHaveRpi(Context, Node, NeedsLock, &CtpCtKind);
}

static void CtpElsHaveRpi(IocbContext* Context, FcNodeObject* Node, ULONG NeedsLock) {
    CtpSrbRequestHaveRpi(Context, Node, NeedsLock, &CtpElsKind);
}

// The CT request over descriptor lists: a kernel-partner SRB's or the management bridge
// driver's down-call.
static void CtpCtHaveRpiAndSgl(IocbContext* Context, FcNodeObject* Node, ULONG NeedsLock) {
    CrvDeviceExtension* adapter = CtpAdapterOf(Context);
    Context->completionRoutine = CrvBridgeIssuePassthruComplete;
    if (Node == nullptr || !Node->PortLogin) {
        CtpCompleteLocalReject(Context, 0);
        return;
    }
    SrbContext* request = CtpRequestOf(Context);
    // A down-call travels in the context's nvmeRequest field and is used only when the context has
    // no SRB. CtpDownCallInSynch stores it there before calling.
    auto* downCall = (CrvCtDownCallRequest*)Context->nvmeRequest;
    const CrvBufferDescriptor* requestList;
    const CrvBufferDescriptor* responseList;
    UCHAR timeout;
    // The lists come from the SRB's header or from the down-call record. Both kinds hold physical
    // addresses, so nothing is translated on this path.
    if (request != nullptr) {
        requestList = (const CrvBufferDescriptor*)request->header.passRequestList;
        responseList = (const CrvBufferDescriptor*)request->header.passResponseList;
        timeout = CtpBoundedTimeout(Context->srb, CTP_CT_TIMEOUT);
    } else {
        requestList = downCall->requestList;
        responseList = downCall->responseList;
        // A down-call may name its own time-out, and 0 selects the 30-second default. No SRB limit
        // applies to it.
        timeout = downCall->timeout != 0 ? downCall->timeout : (UCHAR)CTP_CT_TIMEOUT;
    }
    ULONG count = 0, requestLength = 0, responseLength = 0;
    // Request before response, as in CtpSrbRequestHaveRpi. Both lists share one BDE capacity, so
    // two lists that fit singly can still be refused together.
    if (!CtpAppendListBdes(Context, requestList, DHI_BDE_OUTBOUND, &count, &requestLength) ||
        !CtpAppendListBdes(Context, responseList, DHI_BDE_INBOUND, &count, &responseLength)) {
        CtpCompleteLocalReject(Context, 0);
        return;
    }
    CtpSendRequest(adapter, Context, Node, &CtpCtKind, timeout, count, requestLength,
                   responseLength, NeedsLock);
}

static void CtpRnidHaveRpi(IocbContext* Context, FcNodeObject* Node, ULONG NeedsLock);

// The exported forms pass NeedsLock as 0, so whoever calls them must already hold the adapter
// lock. The start-I/O path calls the static routines with 1 instead.
void CrvBridgeIssueCtHaveRpi(IocbContext* Context, FcNodeObject* Node) {
    CtpCtHaveRpi(Context, Node, 0);
}
void CrvBridgeIssueCtHaveRpiAndSgl(IocbContext* Context, FcNodeObject* Node) {
    CtpCtHaveRpiAndSgl(Context, Node, 0);
}
void CrvBridgeIssueElsHaveRpi(IocbContext* Context, FcNodeObject* Node) {
    CtpElsHaveRpi(Context, Node, 0);
}
void CrvBridgeSendRnidHaveRpi(IocbContext* Context, FcNodeObject* Node) {
    CtpRnidHaveRpi(Context, Node, 0);
}

// Channel completions of a forced login (adapter lock held): the node comes in the context.
static void CtpCtContinuation(IocbContext* Context, PVOID Argument) {
    // The argument is not needed, because CtpAdapterOf finds the adapter through the context's
    // port.
    UNREFERENCED_PARAMETER(Argument);
    CrvBridgeIssueCtHaveRpi(Context, (FcNodeObject*)Context->node);
}
static void CtpCtSglContinuation(IocbContext* Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    CrvBridgeIssueCtHaveRpiAndSgl(Context, (FcNodeObject*)Context->node);
}
static void CtpElsContinuation(IocbContext* Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    CrvBridgeIssueElsHaveRpi(Context, (FcNodeObject*)Context->node);
}
static void CtpRnidContinuation(IocbContext* Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    CrvBridgeSendRnidHaveRpi(Context, (FcNodeObject*)Context->node);
}

// The common shape of the routines that build and issue a request once a logged-in node is known.
// NeedsLock tells them whether they must take the adapter lock for the issue.
typedef void CTP_HAVE_RPI(IocbContext* Context, FcNodeObject* Node, ULONG NeedsLock);

// Returns discovery object 0, or null while the adapter has no base discovery object; callers
// refuse the request then.
static FcDiscoveryObject* CtpDiscovery(CrvDeviceExtension* Adapter) {
    BaseDiscoveryObject* base = Adapter->ioState.baseDiscovery;
    return base != nullptr ? FcPortCoreGetDiscovery(base, 0) : nullptr;
}

// Carries the input and the results across the synchronized call. It lives on CtpForceLogin's
// stack, which reads opened and tagTaken after the call returns.
struct CtpLoginRequest {
    FcNodeObject* node;
    IocbContext* context;
    ULONG did;
    BOOLEAN opened;
    BOOLEAN tagTaken;
};

// Under the lock: an I/O tag for the request and the open-channel operation, which logs in to
// the DID and later calls the context's continuation with the node.
static BOOLEAN CtpOpenChannelInSynch(PVOID LockArgument, PVOID Argument) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* login = (CtpLoginRequest*)Argument;
    IocbContext* context = login->context;
    login->tagTaken = FALSE;
    // A context whose tag is marked as coming from the list has to be given a number for each use.
    // The mark stays set beside the number, so that CtpGiveBackTagInSynch can strip the number
    // again later.
    if (context->ioTag & DHI_IOTAG_FROM_LIST) {
        ULONG tag = DhiCommonAllocIoTag(context->port);
        if (tag != DHI_IOTAG_NONE) {
            context->ioTag = (USHORT)(context->ioTag | tag);
            // Remembers that the tag was taken here, so that a refused login gives back only its
            // own tag.
            login->tagTaken = TRUE;
        }
    }
    login->opened = FcPortOpenChannel(login->node, context, FALSE, 0);
    return TRUE;
}

static BOOLEAN CtpGiveBackTagInSynch(PVOID LockArgument, PVOID Argument) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* context = (IocbContext*)Argument;
    // The mark is masked off because the tag allocator knows only the number. Afterwards the
    // context holds the bare mark and the next request draws a new tag.
    DhiCommonFreeIoTag(context->port, context->ioTag & ~DHI_IOTAG_FROM_LIST);
    context->ioTag = (USHORT)(context->ioTag & DHI_IOTAG_FROM_LIST);
    return TRUE;
}

// Opens a channel to the node; TRUE while the login is pending. Refusals trace with Name.
static BOOLEAN CtpForceLogin(CrvDeviceExtension* Adapter, IocbContext* Context, FcNodeObject* Node,
                             PCSTR RejectedText, PCSTR GotRpiText) {
    CtpLoginRequest login = {Node, Context, Node->did, FALSE, FALSE};
    CrvSanityRunSynchronized(Adapter, CtpOpenChannelInSynch, &login, Adapter->perMessageLock,
                             Adapter->completionPathMask);
    // Not opened with an exchange pending means that the login is under way. The tag stays with
    // the context, and the stored continuation carries the request on when the login ends.
    if (!login.opened && Node->XriPending) {
        return TRUE;
    }
    if (!login.opened) {
        CrvDebugTraceAdapter(Adapter, RejectedText, Node->did);
    } else {
        CrvDebugTraceAdapter(Adapter, GotRpiText, Node->did);
    }
    // In both remaining outcomes the caller gets FALSE and no continuation is awaited, so the tag
    // must go back here or it would be lost.
    if (login.tagTaken) {
        CrvSanityRunSynchronized(Adapter, CtpGiveBackTagInSynch, Context, Adapter->perMessageLock,
                                 Adapter->completionPathMask);
    }
    return FALSE;
}

// Shared start of the SRB requests: the context prepared for the request.
static IocbContext* CtpPrepare(CrvDeviceExtension* Adapter, PVOID Srb,
                               CRV_PASSTHRU_SRB_COMPLETION* Completion) {
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    IocbContext* context = request->header.context;
    // Without a context there is nothing to issue on; null makes the callers return FALSE.
    if (context == nullptr) {
        return nullptr;
    }
    context->srb = Srb;
    context->completionArgument = Adapter;
    // CtpCallSrbCompletion casts this pointer back and calls it once the status and lengths are in
    // the SRB's context.
    request->header.passCompletion = (PVOID)Completion;
    return context;
}

static BOOLEAN CtpIssueToDid(CrvDeviceExtension* Adapter, IocbContext* Context, ULONG Did,
                             CTP_HAVE_RPI* HaveRpi, PDHI_IOCB_COMPLETION Continuation,
                             PCSTR RejectedText, PCSTR GotRpiText) {
    FcDiscoveryObject* discovery = CtpDiscovery(Adapter);
    if (discovery == nullptr) {
        return FALSE;
    }
    FcNodeObject* node = FcPortFindNode(discovery, Did);
    // A logged-in node takes the request at once. Any other result, including a known node without
    // a login, goes through the forced login below.
    if (node != nullptr && node->PortLogin) {
        if (!CtpNodeUsable(node)) {
            return FALSE;
        }
        // The lock is not held here, hence NeedsLock of 1. TRUE says that the request has been
        // taken over: it may even have ended already through a local reject, so the caller must
        // not complete the SRB itself.
        HaveRpi(Context, node, 1);
        return TRUE;
    }
    FcNodeObject* passThrough = discovery->passThroughNode;
    if (passThrough == nullptr) {
        return FALSE;
    }
    // Its identity and login state are cleared; its operations and queue heads stay.
    RtlZeroMemory(passThrough, FIELD_OFFSET(FcNodeObject, ops));
    // A zeroed LIST_ENTRY is not an empty list. The head has to point to itself before list
    // routines can use it.
    InitializeListHead(&passThrough->links);
    passThrough->did = Did;
    passThrough->owner = discovery;
    passThrough->port = discovery->shared.port;
    // The exchange and the RPI are set to their "none" values explicitly, so the cleared node does
    // not appear to own either of them before the login assigns them.
    passThrough->openXri = FC_XRI_NONE;
    passThrough->rpi = FC_RPI_NONE;
    // The login's end calls this routine as the context's completion. It then passes the node to
    // the have-RPI routine, which puts the request's real completion in its place.
    Context->completionRoutine = Continuation;
    return CtpForceLogin(Adapter, Context, passThrough, RejectedText, GotRpiText);
}

// Start-I/O, from the management handler.
BOOLEAN CrvBridgeIssueCtCommand(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Did,
                                CRV_PASSTHRU_SRB_COMPLETION* Completion) {
    IocbContext* context = CtpPrepare(Adapter, Srb, Completion);
    if (context == nullptr) {
        return FALSE;
    }
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    BOOLEAN lists = request->header.passDescriptorLists != 0;
    if (lists && !CrvStorIoctlIsKernelCaller(Srb)) {
        // Descriptor lists carry physical addresses: only the kernel partner may give them.
        CrvDebugTraceAdapter(Adapter, "CrvBridgeIssueCtCommand: Descriptor lists refused...\n");
        return FALSE;
    }
    context->IocbType = DHI4_IOCB_TYPE_CT_REQUEST_2;
    // The direct routine and the continuation are chosen by the same flag and must match: a
    // request with descriptor lists has to be built from the lists whether or not a login comes
    // first.
    return CtpIssueToDid(
        Adapter, context, Did, lists ? CtpCtHaveRpiAndSgl : CtpCtHaveRpi,
        lists ? CtpCtSglContinuation : CtpCtContinuation,
        "CrvBridgeIssueCtCommand: Forced login request to Did: %X rejected...\n",
        "CrvBridgeIssueCtCommand: Got RPI for DID: %X even though node was not found...\n");
}

// Start-I/O, from the management handler.
BOOLEAN CrvBridgeIssueElsCommand(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Did,
                                 CRV_PASSTHRU_SRB_COMPLETION* Completion) {
    IocbContext* context = CtpPrepare(Adapter, Srb, Completion);
    if (context == nullptr) {
        return FALSE;
    }
    context->IocbType = DHI4_IOCB_TYPE_ELS_REQUEST_2;
    // Set early so that the destination is known in the context even while the login is still
    // pending.
    context->did = Did;
    return CtpIssueToDid(
        Adapter, context, Did, CtpElsHaveRpi, CtpElsContinuation,
        "CrvBridgeIssueElsCommand: Forced login request to Did: %X rejected...\n",
        "CrvBridgeIssueElsCommand: Got RPI for DID: %X even though node was not found...\n");
}

// Start-I/O, from the management handler; the node is the SrbContext's RNID node.
BOOLEAN CrvBridgeSendRnid(CrvDeviceExtension* Adapter, PVOID Srb,
                          CRV_PASSTHRU_SRB_COMPLETION* Completion) {
    IocbContext* context = CtpPrepare(Adapter, Srb, Completion);
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    auto* node = (FcNodeObject*)request->header.rnidNode;
    if (context == nullptr || node == nullptr) {
        return FALSE;
    }
    context->IocbType = DHI4_IOCB_TYPE_ELS_REQUEST_2;
    // Unlike CT and ELS requests, RNID logs in on the caller's own node and does not borrow the
    // discovery object's pass-through node.
    if (!node->PortLogin) {
        node->openXri = FC_XRI_NONE;
        context->completionRoutine = CtpRnidContinuation;
        return CtpForceLogin(
            Adapter, context, node,
            "CrvBridgeSendRnid: Forced login request to Did: %X rejected...\n",
            "CrvBridgeSendRnid: Got RPI for DID: %X even though node was not found...\n");
    }
    // Tested only for a node that is already logged in; the forced login above does not require
    // it.
    if (!CtpNodeUsable(node)) {
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeSendRnid: Have node object: %X already logged in...\n",
                         (ULONG)(ULONG_PTR)node);
    CtpRnidHaveRpi(context, node, 1);
    return TRUE;
}

// The request is built in the context's own request area, not in the SRB's buffer. Only the
// response is mapped from the SRB, after the one BDE that describes the request.
static void CtpRnidHaveRpi(IocbContext* Context, FcNodeObject* Node, ULONG NeedsLock) {
    CrvDeviceExtension* adapter = CtpAdapterOf(Context);
    Context->completionRoutine = CrvBridgeSendRnidComplete;
    if (Node == nullptr || !Node->PortLogin) {
        CtpCompleteLocalReject(Context, 0);
        return;
    }
    SrbContext* request = CtpRequestOf(Context);
    // A response buffer must be given. The rule of CtpResponseBuffer, which places it behind the
    // request, does not apply because the SRB holds no request bytes here.
    if (request->header.passResponse == nullptr) {
        CtpCompleteLocalReject(Context, 0);
        return;
    }
    // Clearing first leaves the unused payload bytes at zero: with format 0xDF the eight bytes
    // sent are 78 00 00 00 DF 00 00 00.
    RtlZeroMemory(Context->requestArea, CTP_RNID_COMMAND_AREA);
    Context->requestArea[0] = CTP_RNID_COMMAND;
    Context->requestArea[CTP_RNID_FORMAT_BYTE] = request->header.rnidFormat;
    // Entry 0 is the request, so the response BDEs are appended from entry 1. The response sum
    // starts at 0 and does not include the request.
    ULONG count = 1, responseLength = 0;
    DhiBdeSet(&Context->bdeList[0], CTP_RNID_PAYLOAD_LENGTH, DHI_BDE_OUTBOUND,
              Context->requestPhysical);
    if (!CtpAppendSrbBdes(adapter, Context, request->header.passResponse,
                          request->header.passResponseLength, DHI_BDE_INBOUND, &count,
                          &responseLength)) {
        CtpCompleteLocalReject(Context, 0);
        return;
    }
    // The SRB time-out bounds the 2 seconds as well: an SRB limit of 2 gives 1.
    CtpStartIocb(Context, CTP_CMD_ELS_REQUEST, Node->did, adapter->switches.iocbClass,
                 CtpBoundedTimeout(Context->srb, CTP_RNID_TIMEOUT), count, Node);
    Context->IocbType = DHI4_IOCB_TYPE_ELS_REQUEST_2;
    Context->payloadLength = CTP_RNID_PAYLOAD_LENGTH;
    Context->maxResponseLength = responseLength;
    CtpIssue(adapter, Context, NeedsLock);
}

// Copies the four parameter bytes in reverse order, so 33 22 11 00 in the response becomes 00 11
// 22 33 in the reply.
static void CtpStoreParameterWord(SrbContext* Request, const DhiIocb* Response) {
    for (ULONG i = 0; i < 4; i++) {
        Request->header.passResponseParameter[i] = Response->parameterBytes[3 - i];
    }
}

static void CtpCallSrbCompletion(CrvDeviceExtension* Adapter, PVOID Srb) {
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    auto* completion = (CRV_PASSTHRU_SRB_COMPLETION*)request->header.passCompletion;
    if (completion != nullptr) {
        completion(Adapter, Srb);
    }
}

// Completion path, adapter lock held.
void CrvBridgeSendRnidComplete(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    CrvDebugTraceAdapter(adapter, "CrvBridgeSendRnidComplete: IocbContext: %X ...\n",
                         (ULONG)(ULONG_PTR)Context);
    DhiIocb* r = FcPortResponseOf(Context);
    PVOID srb = Context->srb;
    SrbContext* request = CrvBridgeGetSrbContext(srb);
    UCHAR status = (UCHAR)(r->ownerStatus >> 4);
    ULONG received = DhiBdeGetSize(&r->bde);
    // Success is assumed first and overwritten below when the IOCB status is not zero.
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    if (status != 0) {
        CtpStoreParameterWord(request, r);
        request->header.passCompletionStatus = status;
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
    }
    CrvDebugTraceAdapter(adapter,
                         "CrvBridgeSendRnidComplete: RNID cmdStatus: %x, Response length: %x\n",
                         (ULONG)status, received);
    // The RNID response lies over the payload only, never the SRB_IO_CONTROL header.
    request->header.passResponseReceived = received < request->header.passResponseLength
                                               ? received
                                               : request->header.passResponseLength;
    // The context lets go of the SRB before the completion runs. The completion may finish the
    // SRB, so neither the SRB nor its context is used after that call.
    Context->srb = nullptr;
    CtpCallSrbCompletion(adapter, srb);
}

// Completion path of CT and ELS requests, adapter lock held.
void CrvBridgeIssuePassthruComplete(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    DhiIocb* r = FcPortResponseOf(Context);
    UCHAR status = (UCHAR)(r->ownerStatus >> 4);
    ULONG received = DhiBdeGetSize(&r->bde);
    PVOID srb = Context->srb;
    ULONG passthru = CRV_PASSTHRU_SUCCESS;
    if (status != 0) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeIssuePassthruComplete: Error completing command: %X: %X: Did: %X...\n",
            (ULONG)status, r->parameter, Context->did);
        if (srb != nullptr) {
            SrbContext* request = CrvBridgeGetSrbContext(srb);
            request->header.passCompletionStatus = status;
            CtpStoreParameterWord(request, r);
        }
        passthru = CRV_PASSTHRU_FAILURE;
        // The reason byte is read only for a local reject, since only that status is refined into
        // separate pass-through codes.
        if (status == IOSTAT_LOCAL_REJECT) {
            UCHAR reason = r->parameterBytes[DHI_IOCB_LOCAL_REJECT_BYTE];
            if (reason == CTP_LOCAL_REJECT_REASON_1) {
                passthru = CRV_PASSTHRU_REJECT_REASON_1;
            } else if (reason == CTP_LOCAL_REJECT_REASON_2) {
                passthru = CRV_PASSTHRU_REJECT_REASON_2;
            }
        }
        // The IOCB status is moved up one byte in the reported value: status 3 is reported as
        // 0x300.
        CrvBridgeReportError(adapter, 1, CTP_ERROR_PASSTHRU, (ULONG)status << 8);
    } else if (adapter->DbgMode != 0) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeIssuePassthruComplete: Successfully completed command: PayloadLength: %d...\n",
            received);
    }
    if (srb != nullptr) {
        // The SRB's own context: nothing goes back to a pool. The status is an SRB status; the
        // pass-through status is the management layer's to write into the reply.
        SrbContext* request = CrvBridgeGetSrbContext(srb);
        SrbSetSrbStatus(srb,
                        passthru == CRV_PASSTHRU_SUCCESS ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
        // The finer pass-through code is kept beside the SRB status, which tells only success from
        // error.
        request->header.passStatus = passthru;
        request->header.passResponseReceived = received;
        Context->srb = nullptr;
        CtpCallSrbCompletion(adapter, srb);
        return;
    }
    // A down-call: its pooled context goes back; with an error attention pending the caller's
    // own wait ends the request.
    auto* downCall = (CrvCtDownCallRequest*)Context->nvmeRequest;
    // The link is cleared before the context returns to its ring, so the next user does not find
    // an old down-call. Status and length are already in locals, because the context may not be
    // read after it is freed.
    Context->nvmeRequest = nullptr;
    DhiCommonFreeIocbContext(Context->ring, Context);
    if (downCall == nullptr || DhiCommonIsErrorAttention(adapter->portObject)) {
        return;
    }
    // The results are stored before the completion is called, since the client reads them there
    // and the record is not touched again afterwards.
    downCall->responsePayloadLength = received;
    downCall->status = passthru;
    if (downCall->completion != nullptr) {
        downCall->completion(downCall);
    }
}

// ---- unsolicited-CT receive channels ----

#define CTP_CMD_QUEUE_RECEIVE 0xC6
#define CTP_CMD_XMIT_SEQUENCE 0x83
#define CTP_CT_RESPONSE_WORD5 0x03200080U  // F_CTL 0x80, DF_CTL 0, TYPE 0x20, R_CTL 0x03
#define CTP_RECEIVE_TIMEOUT 60
#define CTP_RESPONSE_TIMEOUT 10
#define CTP_CT_RING 3
#define CTP_REQUEST_RING 2
#define CTP_IOCB_TYPE_RECEIVE 4
// An exchange tag has the exchange index in its low 12 bits and a four-bit receive counter above
// it.
#define CTP_EXCHANGE_MASK 0x0FFFU
#define CTP_SEQUENCE_SHIFT 12
#define CTP_SEQUENCE_MASK 0x0FU
#define CTP_TRACE_BDES 17
#define CTP_CT_GSTYPE_BYTE 4

static BOOLEAN CtpInterfaceDown(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->offLine != 0 || Adapter->switches.shutDown != 0);
}

// FALSE also while there is no port object, so the level is never asked of a null port.
static BOOLEAN CtpIsDhi4(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->portObject != nullptr &&
                     DhiCommonGetDhiLevel(Adapter->portObject) >= DHI_LEVEL_4);
}

// Null when the port is missing or has fewer rings than the ordinal needs; callers then fail the
// request without allocating anything.
static RingObject* CtpRing(CrvDeviceExtension* Adapter, ULONG Ordinal) {
    PortObject* port = Adapter->portObject;
    return port != nullptr && Ordinal < port->ringCount ? port->rings[Ordinal] : nullptr;
}

// The per-exchange tables start empty ("none") the first time a channel is used.
static void CtpReadyExchangeTables(CrvDeviceExtension* Adapter) {
    CrvChannelTable* table = &Adapter->channelTable;
    // Filled only once: clearing the tables again would void the tags of exchanges that still
    // await their answer.
    if (table->exchangeTablesReady) {
        return;
    }
    for (ULONG x = 0; x < CRV_EXCHANGES; x++) {
        // Zero cannot stand for "none" in the tag table, because exchange 0 with counter 0 has the
        // tag 0.
        Adapter->ioState.ctExchangeTags[x] = CRV_CT_TAG_NONE;
        Adapter->ioState.ctExchangeRpis[x] = CRV_CT_RPI_NONE;
        table->sequenceCounters[x] = 0;
    }
    table->exchangeTablesReady = 1;
}

// A context is identified by its address. CRV_CHANNEL_SLOT_NONE means that it is not registered as
// a receive, for example after a cancel emptied the table.
static ULONG CtpSlotOf(CrvDeviceExtension* Adapter, IocbContext* Context) {
    for (ULONG i = 0; i < CRV_CHANNEL_SLOTS; i++) {
        if (Adapter->channelTable.slots[i] == Context) {
            return i;
        }
    }
    return CRV_CHANNEL_SLOT_NONE;
}

// Adapter lock held. The lock argument is the adapter record.
BOOLEAN CrvBridgeRegisterChannel(PVOID LockArgument, PVOID Context) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* context = (IocbContext*)Context;
    CrvChannelTable* table = &adapter->channelTable;
    for (ULONG i = 0; i < CRV_CHANNEL_SLOTS; i++) {
        if (table->slots[i] == nullptr) {
            table->slots[i] = context;
            // The count follows the occupied slots: it goes up here, down in CtpReleaseSlot and to
            // zero on a cancel.
            table->UnsolRefCount++;
            return TRUE;
        }
    }
    return FALSE;  // no slot: CtpSlotOf answers CRV_CHANNEL_SLOT_NONE for the context
}

// Adapter lock held.
BOOLEAN CrvBridgeIssueReceive(PVOID LockArgument, PVOID Context) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* context = (IocbContext*)Context;
    // The checks in this block only trace the list for diagnosis; the receive is queued in either
    // case.
    if (DhiBdeGetSize(&context->bdeList[0]) == 0) {
        CrvDebugTraceAdapter(adapter, "CrvBridgeIssueReceive: ZERO LENGTH BDE...\n");
        DhiBde* blp = &context->iocb->bde;
        CrvDebugTraceAdapter(
            adapter, "CrvBridgeIssueReceive: BLP: AddrLo: %X: AddrHi: %X: Count: %X...\n",
            blp->addressLow, blp->addressHigh, DhiBdeGetSize(blp) / sizeof(DhiBde));
        ULONG shown = context->bdeCapacity < CTP_TRACE_BDES ? context->bdeCapacity : CTP_TRACE_BDES;
        for (ULONG i = 0; i < shown; i++) {
            DhiBde* b = &context->bdeList[i];
            CrvDebugTraceAdapter(
                adapter, "CrvBridgeIssueReceive: BDE: %d: AddrLo: %X: AddrHi: %X: Length: %X...\n",
                i, b->addressLow, b->addressHigh, DhiBdeGetSize(b));
        }
    }
    context->ring->ops.QueueReceive(context->ring, 0, context);
    return TRUE;
}

// Adapter lock held.
BOOLEAN CrvBridgeRepostReceive(CrvDeviceExtension* Adapter, IocbContext* Context) {
    // While the adapter is offline nothing is queued, but the context keeps its slot, so
    // CrvBridgeRestartCTReceives can still find it.
    if (Adapter->offLine != 0) {
        return FALSE;
    }
    // Only the time-out and the ready mark are renewed. The rest of the image and the BDE list
    // stay as CrvBridgeBuildQueueReceive and the enable left them, so the same buffers are filled
    // again.
    Context->iocb->timeout = CTP_RECEIVE_TIMEOUT;
    Context->readyToIssue = 1;
    return CrvBridgeIssueReceive(Adapter, Context);
}

// Adapter lock held: after a restart, the contexts of the occupied slots are taken back from
// the ring's free list and posted again.
BOOLEAN CrvBridgeRestartCTReceives(CrvDeviceExtension* Adapter, RingObject* Ring) {
    // The flag makes this a no-op except after a restart; without it, receives that are still
    // posted would be queued a second time.
    if (!Adapter->switches.ctRepostNeeded) {
        return TRUE;
    }
    CrvChannelTable* table = &Adapter->channelTable;
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeRestartCTReceives: Re-enable with UnSolRefCount: %d...\n",
                         (ULONG)table->UnsolRefCount);
    for (ULONG i = 0; i < CRV_CHANNEL_SLOTS; i++) {
        if (table->slots[i] == nullptr) {
            continue;
        }
        CrvDebugTraceAdapter(Adapter, "CrvBridgeRestartCTReceives: Reclaim: index: %X...\n", i);
        // The context has to leave the ring's free list before it is posted. Otherwise the
        // allocator could hand it to another request while the adapter fills its buffers.
        DhiCommonReclaimIocbContext(Ring, table->slots[i]);
        CrvBridgeRepostReceive(Adapter, table->slots[i]);
    }
    // Cleared after the loop. Until then CrvBridgeCtResponseDowncall and
    // CrvBridgeCtCommandDowncall refuse new work.
    Adapter->switches.ctRepostNeeded = 0;
    return TRUE;
}

struct CtpEnable {
    CrvCtChannelRecord* channel;
    BOOLEAN result;
};

// Adapter lock held.
static BOOLEAN CtpEnableInSynch(PVOID LockArgument, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* enable = (CtpEnable*)Argument;
    CrvCtChannelRecord* channel = enable->channel;
    // The outcome travels in the record. The routine itself returns TRUE even on failure, so its
    // return value says nothing about the enable.
    enable->result = FALSE;
    RingObject* ring = CtpRing(adapter, CTP_CT_RING);
    if (ring == nullptr) {
        return TRUE;
    }
    // Tables and old receives are put in order before a new context is allocated, so the allocator
    // cannot pick a context that an occupied slot still names.
    CtpReadyExchangeTables(adapter);
    CrvBridgeRestartCTReceives(adapter, ring);
    IocbContext* context = nullptr;
    if (DhiCommonAllocIocbContext(ring, nullptr, nullptr, &context) != 0 || context == nullptr) {
        return TRUE;
    }
    // Registration must precede the post: CrvBridgeCtReceived ignores a completion whose context
    // is in no slot.
    if (!CrvBridgeRegisterChannel(adapter, context)) {
        CrvDebugTraceAdapter(adapter, "CrvBridgeEnableCtReceive: Pending list full...\n");
        DhiCommonFreeIocbContext(ring, context);
        return TRUE;
    }
    ULONG count = 0, total = 0;
    CtpAppendListBdes(context, channel->bufferList, DHI_BDE_INBOUND, &count, &total);
    CrvBridgeBuildQueueReceive(context, count);
    context->completionRoutine = CrvBridgeCtReceived;
    context->completionArgument = adapter;
    // The receive completion finds its channel through this field, so it is set before the receive
    // is queued.
    context->nvmeRequest = channel;
    channel->context = context;
    channel->adapter = adapter;
    CrvBridgeIssueReceive(adapter, context);
    enable->result = TRUE;
    return TRUE;
}

// Count must equal the BDEs already placed in the context's list. A receive carries the context's
// tag in word 3, unlike the requests above, which use the ioTag field.
void CrvBridgeBuildQueueReceive(IocbContext* Context, ULONG Count) {
    DhiIocb* iocb = Context->iocb;
    RtlZeroMemory(iocb, sizeof(*iocb));
    iocb->ulpCommand = CTP_CMD_QUEUE_RECEIVE;
    iocb->ownerStatus = CTP_WORD7_LOW;
    DhiBdeSet(&iocb->bde, Count * sizeof(DhiBde), DHI_BDE_LIST, Context->bdeListPhysical);
    iocb->word3 = Context->ioTag;
    iocb->timeout = CTP_RECEIVE_TIMEOUT;
    Context->bdesInUse = (UCHAR)Count;
    Context->IocbType = CTP_IOCB_TYPE_RECEIVE;
}

// Start-I/O (management request) or the recycle routine; takes the adapter lock, unless an
// upper handler already runs under it.
BOOLEAN CrvBridgeEnableCtReceive(CrvDeviceExtension* Adapter, CrvCtChannelRecord* Channel) {
    if (CrvStorIsBlackHoleEnabled(Adapter)) {
        return FALSE;  // the read/write test owns the ring's receive buffers
    }
    CtpEnable enable = {Channel, FALSE};
    // An upper handler runs inside CrvBridgeCtReceived with the adapter lock held. A recycle from
    // there must go straight in rather than take the lock a second time.
    if (Adapter->channelTable.inUpperHandler) {
        CtpEnableInSynch(Adapter, &enable);
    } else {
        CrvSanityRunSynchronized(Adapter, CtpEnableInSynch, &enable, Adapter->perMessageLock,
                                 Adapter->completionPathMask);
    }
    return enable.result;
}

// Handed to the upper level as the frame's recycle routine. It posts a fresh context for the same
// channel record, since the one that delivered the frame is released when the handler accepts it.
void CrvBridgeRecycleCtReceive(CrvDeviceExtension* Adapter, PVOID ChannelRecord) {
    if (CtpInterfaceDown(Adapter)) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeRecycleCtReceive: Interface unavailable...\n");
        return;
    }
    CrvBridgeEnableCtReceive(Adapter, (CrvCtChannelRecord*)ChannelRecord);
}

static void CtpReleaseSlot(CrvDeviceExtension* Adapter, IocbContext* Context, ULONG Slot) {
    CrvChannelTable* table = &Adapter->channelTable;
    table->slots[Slot] = nullptr;
    // Keeps the count from wrapping below zero if it was already reset.
    if (table->UnsolRefCount != 0) {
        table->UnsolRefCount--;
    }
    DhiCommonFreeIocbContext(Context->ring, Context);
}

// Receive completion, adapter lock held.
void CrvBridgeCtReceived(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    // A completion that arrives after a cancel finds no slot and is dropped. Its context was freed
    // by the cancel and must not be freed or posted again.
    ULONG slot = CtpSlotOf(adapter, Context);
    if (slot == CRV_CHANNEL_SLOT_NONE) {
        CrvDebugTraceAdapter(adapter, "CrvBridgeCtReceived: Index %d is disabled...\n", slot);
        return;
    }
    DhiIocb* r = FcPortResponseOf(Context);
    UCHAR status = (UCHAR)(r->ownerStatus >> 4);
    if (status != 0) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeCtReceived: Error in response: %X, re-posting buffer for index: %X...\n",
            (ULONG)status, slot);
        // The failed receive keeps its context and slot; posting it again keeps the number of
        // waiting buffers unchanged.
        CrvBridgeRepostReceive(adapter, Context);
        return;
    }
    auto* channel = (CrvCtChannelRecord*)Context->nvmeRequest;
    CrvCtFrameDescriptor* frame = channel->frame;
    // Preset to consumed, so the handler has to write CRV_CT_FRAME_NOT_PROCESSED to refuse a
    // frame. A channel without a handler therefore has its context released as well.
    frame->status = CRV_CT_FRAME_CONSUMED;
    frame->exchangeTag = r->ulpContext;
    frame->recycle = CrvBridgeRecycleCtReceive;
    frame->respond = CrvBridgeCtResponseDowncall;
    frame->frameValid = 1;
    frame->payloadLength = Context->payloadLength;
    if (CtpIsDhi4(adapter)) {
        ULONG x = r->ulpContext;
        // The index comes from the adapter's response and selects entries in three tables, so it
        // is checked before the first access.
        if (x >= CRV_EXCHANGES) {
            CrvDebugTraceAdapter(adapter,
                                 "CrvBridgeCtReceived: Exchange index %X beyond the table...\n", x);
            CrvBridgeRepostReceive(adapter, Context);
            return;
        }
        CrvChannelTable* table = &adapter->channelTable;
        // With exchange 0x123 and a counter of 0x15 the low four counter bits give 5 and the tag
        // is 0x5123. The next frame on that exchange gets 0x6123, so an answer to the earlier
        // frame can be told apart until the counter comes round after 16 frames.
        USHORT tag =
            (USHORT)(((table->sequenceCounters[x] & CTP_SEQUENCE_MASK) << CTP_SEQUENCE_SHIFT) | x);
        FcDiscoveryObject* discovery = CtpDiscovery(adapter);
        FcNodeObject* source =
            discovery != nullptr ? FcPortFindNode(discovery, Context->receivedSId) : nullptr;
        // The sender's RPI is noted now, for the answer. If the sender has no login, "none" is
        // stored and CrvBridgeSendCtResponse will refuse to answer.
        adapter->ioState.ctExchangeRpis[x] =
            source != nullptr && source->PortLogin ? source->rpi : (USHORT)CRV_CT_RPI_NONE;
        table->sequenceCounters[x]++;
        adapter->ioState.ctExchangeTags[x] = tag;
        // Replaces the raw exchange index stored above; the upper level must return this value
        // unchanged when it answers.
        frame->exchangeTag = tag;
        if (adapter->DbgMode != 0) {
            CrvDebugTraceAdapter(
                adapter,
                "CrvBridgeCtReceived: XRI: %X: XRITag: %X: RPI: %X: PayloadLength: %d...\n", x,
                (ULONG)tag, (ULONG)adapter->ioState.ctExchangeRpis[x], frame->payloadLength);
        }
    }
    if (channel->upperHandler == nullptr) {
        CrvDebugTraceAdapter(adapter, "CrvBridgeCtReceived: No UpperHandler...\n");
    } else {
        // Tells the recycle and response routines that the lock is already held while the handler
        // runs. It must be cleared straight after, or later callers would skip the lock.
        adapter->channelTable.inUpperHandler = 1;
        channel->upperHandler(frame);
        adapter->channelTable.inUpperHandler = 0;
    }
    // If the handler has already recycled the channel, the new receive sits in another slot,
    // because this one is still occupied. Releasing this slot therefore does not disturb it.
    if (frame->status != CRV_CT_FRAME_NOT_PROCESSED) {
        CtpReleaseSlot(adapter, Context, slot);
        if (adapter->DbgMode != 0) {
            CrvDebugTraceAdapter(
                adapter,
                "CrvBridgeCtReceived: Upper level processed packet: gstype: %X: UnsolRefCount is now: %d: index: %X...\n",
                (ULONG)Context->requestArea[CTP_CT_GSTYPE_BYTE],
                (ULONG)adapter->channelTable.UnsolRefCount, slot);
        }
        return;
    }
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeCtReceived: Upper level failed to process packet: XRI: %X: Length: %X: Info: %X: Index: %X...\n",
        (ULONG)r->ulpContext, frame->payloadLength, r->parameter, slot);
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeCtReceived: Additional information: ulpStatus: %X: word4: %X: Tag32: %X...\n",
        (ULONG)status, r->parameter, frame->exchangeTag);
    // A refused frame is given up: its context goes back to the ring in the same slot and the
    // buffers will be overwritten by the next one.
    CrvBridgeRepostReceive(adapter, Context);
}

// Management cancel, under the lock; the lock argument is the adapter record.
BOOLEAN CrvBridgeCancelCtReceive(PVOID LockArgument, PVOID Srb) {
    UNREFERENCED_PARAMETER(Srb);
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    RingObject* ring = CtpRing(adapter, CTP_CT_RING);
    CrvDebugTraceAdapter(adapter, "CrvBridgeCancelCtReceive: Request reset: RingObject: %X...\n",
                         (ULONG)(ULONG_PTR)ring);
    // The ring is reset before the contexts are freed, so that queued receives do not outlive the
    // contexts they refer to.
    if (ring != nullptr) {
        ring->ops.ResetRing(ring, 0);
    }
    CrvChannelTable* table = &adapter->channelTable;
    for (ULONG i = 0; i < CRV_CHANNEL_SLOTS; i++) {
        if (table->slots[i] != nullptr) {
            // Each context goes back to the ring it came from, and its slot is emptied, so
            // CtpSlotOf no longer finds it.
            DhiCommonFreeIocbContext(table->slots[i]->ring, table->slots[i]);
            table->slots[i] = nullptr;
        }
    }
    table->UnsolRefCount = 0;
    CrvDebugTraceAdapter(adapter, "CrvBridgeCancelCtReceive: UnsolRefCount is now: %d...\n",
                         (ULONG)table->UnsolRefCount);
    return TRUE;
}

// ---- CT responses on a received exchange ----

// Adapter lock held.
BOOLEAN CrvBridgeSendCtResponse(CrvDeviceExtension* Adapter, CrvCtResponseRecord* Response,
                                IocbContext* Context, CRV_CT_RESPONSE_COMPLETION* Completion) {
    // The low 12 bits select the exchange, so tag 0x5123 leads to exchange 0x123.
    ULONG x = Response->exchangeTag & CTP_EXCHANGE_MASK;
    USHORT rpi = 0;
    if (CtpIsDhi4(Adapter)) {
        USHORT current = Adapter->ioState.ctExchangeTags[x];
        rpi = Adapter->ioState.ctExchangeRpis[x];
        // An answer needs filled tables, a tag equal to the exchange's current one and a logged-in
        // sender. The test against 0xFFFF matters because of the cast: 0x15123 would otherwise
        // pass as 0x5123.
        if (!Adapter->channelTable.exchangeTablesReady || Response->exchangeTag > 0xFFFF ||
            current != (USHORT)Response->exchangeTag || rpi == CRV_CT_RPI_NONE) {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeSendCtResponse: Invalid xri: %X: current tag: %X: current RPI: %X...\n",
                x, (ULONG)current, (ULONG)rpi);
            return FALSE;
        }
        Adapter->ioState.ctExchangeTags[x] = CRV_CT_TAG_NONE;  // one answer per exchange
    }
    ULONG count = 0, total = 0;
    if (!CtpAppendListBdes(Context, Response->responseList, DHI_BDE_OUTBOUND, &count, &total)) {
        return FALSE;
    }
    DhiIocb* iocb = Context->iocb;
    RtlZeroMemory(iocb, sizeof(*iocb));
    iocb->ulpCommand = CTP_CMD_XMIT_SEQUENCE;
    iocb->word5 = CTP_CT_RESPONSE_WORD5;
    iocb->ownerStatus = CTP_WORD7_LOW;
    DhiBdeSet(&iocb->bde, count * sizeof(DhiBde), DHI_BDE_LIST, Context->bdeListPhysical);
    iocb->timeout = CTP_RESPONSE_TIMEOUT;
    // The response goes out on the exchange of the received request, so the context field holds
    // the exchange index and not an RPI as in CtpStartIocb. The RPI travels in contextTag.
    iocb->ulpContext = (USHORT)x;
    iocb->ioTag = Context->ioTag;
    Context->bdesInUse = (UCHAR)count;
    Context->payloadLength = total;
    Context->IocbType = DHI4_IOCB_TYPE_CT_RESPONSE;
    Context->contextTag = rpi;
    Context->receivedOxId = (USHORT)x;
    Context->completionRoutine = CrvBridgeCtResponseSent;
    Context->completionArgument = Adapter;
    Context->nvmeRequest = Response;
    Context->srb = nullptr;
    // CrvBridgeCtResponseSent takes the completion from the record, so it must be stored before
    // the issue.
    Response->completion = Completion;
    Response->context = Context;
    CrvBridgeIssueIocbInSynch(Adapter, Context);
    return TRUE;
}

struct CtpRespond {
    CrvCtResponseRecord* response;
    CRV_CT_RESPONSE_COMPLETION* completion;
    BOOLEAN result;
};

// Adapter lock held.
static BOOLEAN CtpRespondInSynch(PVOID LockArgument, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* respond = (CtpRespond*)Argument;
    // As in CtpEnableInSynch, the outcome is in the record and the return value is TRUE
    // throughout.
    respond->result = FALSE;
    RingObject* ring = CtpRing(adapter, CTP_REQUEST_RING);
    IocbContext* context = nullptr;
    if (ring == nullptr || DhiCommonAllocIocbContext(ring, nullptr, nullptr, &context) != 0 ||
        context == nullptr) {
        return TRUE;
    }
    // On a refusal the context still belongs to this routine and is freed below. After success
    // CrvBridgeCtResponseSent frees it.
    if (!CrvBridgeSendCtResponse(adapter, respond->response, context, respond->completion)) {
        ULONG x = respond->response->exchangeTag & CTP_EXCHANGE_MASK;
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeCtResponseDowncall: Invalid context for CT response: srbbp XRITag: %X: current XRI tag: %X: XRI: %X...\n",
            respond->response->exchangeTag, (ULONG)adapter->ioState.ctExchangeTags[x], x);
        DhiCommonFreeIocbContext(ring, context);
        return TRUE;
    }
    respond->result = TRUE;
    return TRUE;
}

// The management bridge driver's thread (up to DISPATCH), or an upper handler under the lock.
BOOLEAN CrvBridgeCtResponseDowncall(CrvDeviceExtension* Adapter, CrvCtResponseRecord* Response,
                                    CRV_CT_RESPONSE_COMPLETION* Completion) {
    // While receives wait to be posted again after a restart, answers are refused; the next
    // successful pass through CrvBridgeRestartCTReceives lifts this.
    if (CtpInterfaceDown(Adapter) || Adapter->switches.ctRepostNeeded) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeCtResponseDownCall: Interface unavailable...\n");
        return FALSE;
    }
    CtpRespond respond = {Response, Completion, FALSE};
    // An upper handler may answer from inside its call, where the adapter lock is already held, so
    // the routine is called directly then.
    if (Adapter->channelTable.inUpperHandler) {
        CtpRespondInSynch(Adapter, &respond);
    } else {
        CrvSanityRunSynchronized(Adapter, CtpRespondInSynch, &respond, Adapter->perMessageLock,
                                 Adapter->completionPathMask);
    }
    return respond.result;
}

// Completion path, adapter lock held.
void CrvBridgeCtResponseSent(IocbContext* Context, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)Argument;
    auto* response = (CrvCtResponseRecord*)Context->nvmeRequest;
    DhiIocb* r = FcPortResponseOf(Context);
    UCHAR status = (UCHAR)(r->ownerStatus >> 4);
    ULONG result = CRV_CT_RESPONSE_SENT;
    if (status != 0) {
        CrvDebugTraceAdapter(adapter,
                             "CrvBridgeCtResponseSent: Error completing command: %X: %X...\n",
                             (ULONG)status, r->parameter);
        result = CRV_CT_RESPONSE_FAILED;
    } else if (adapter->DbgMode != 0) {
        CrvDebugTraceAdapter(adapter,
                             "CrvBridgeCtResponseSent: Completed command: XRI: %X: RPI: %X...\n",
                             (ULONG)Context->receivedOxId, (ULONG)Context->contextTag);
    }
    // The status is written ahead of the done mark, and both are in place before the completion is
    // called.
    response->status = result;
    response->done = 1;
    CRV_CT_RESPONSE_COMPLETION* completion = response->completion;
    // The context is unlinked and freed before the client is told. The response record belongs to
    // the client again once its completion runs.
    Context->nvmeRequest = nullptr;
    DhiCommonFreeIocbContext(Context->ring, Context);
    if (completion != nullptr) {
        completion(response);
    }
}

// ---- the management bridge driver's CT command ----

#define CTP_RETURN_NO_NODE 0xFFFFFFFAU
#define CTP_RETURN_NODE_UNAVAILABLE 0xFFFFFFFCU

struct CtpDownCall {
    CrvCtDownCallRequest* request;
    BOOLEAN result;
};

// Adapter lock held.
static BOOLEAN CtpDownCallInSynch(PVOID LockArgument, PVOID Argument) {
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* call = (CtpDownCall*)Argument;
    CrvCtDownCallRequest* q = call->request;
    call->result = FALSE;
    RingObject* ring = CtpRing(adapter, CTP_REQUEST_RING);
    IocbContext* context = nullptr;
    if (ring == nullptr || DhiCommonAllocIocbContext(ring, nullptr, nullptr, &context) != 0 ||
        context == nullptr) {
        return TRUE;
    }
    // The node by the payload's WWPN, among the physical port's nodes.
    FcDiscoveryObject* discovery = CtpDiscovery(adapter);
    FcNameDescriptor* name =
        discovery != nullptr ? FcPortFindName(discovery, q->payload.wwpn) : nullptr;
    FcNodeObject* node = name != nullptr ? name->node : nullptr;
    // A node found by name can still lack a login or an address. No login is forced for a
    // down-call, so it is refused with a code of its own.
    if (node == nullptr || !node->PortLogin || node->did == 0) {
        DhiCommonFreeIocbContext(ring, context);
        q->header.ReturnCode = CTP_RETURN_NO_NODE;
        return TRUE;
    }
    q->issued = 1;
    context->srb = nullptr;
    // With the SRB null, this is where CtpCtHaveRpiAndSgl finds the lists and the time-out, and
    // where the completion finds the client.
    context->nvmeRequest = q;
    context->completionArgument = adapter;
    context->IocbType = DHI4_IOCB_TYPE_CT_REQUEST_2;
    if (!CtpNodeUsable(node)) {
        CrvDebugTraceAdapter(
            adapter, "CrvBridgeCtCommandDowncall: FcNode (%X) not available (%X %X %X)...\n",
            (ULONG)(ULONG_PTR)node, (ULONG)node->ValidationRef, (ULONG)node->ValidateRequested,
            (ULONG)node->AuthPending);
        // The link to the request is cut before the context is freed, as in the completion, so
        // that the pooled context carries no stale pointer.
        context->nvmeRequest = nullptr;
        DhiCommonFreeIocbContext(ring, context);
        q->header.ReturnCode = CTP_RETURN_NODE_UNAVAILABLE;
        return TRUE;
    }
    CtpCtHaveRpiAndSgl(context, node, 0);  // the lock is held here
    // TRUE means taken over, not sent. If the lists did not fit, the local reject has already run
    // the completion path, so the client's completion may have been called before the down-call
    // returns.
    call->result = TRUE;
    return TRUE;
}

// The management bridge driver's request path (up to DISPATCH, holding its own lock).
BOOLEAN CrvBridgeCtCommandDowncall(CrvDeviceExtension* Adapter, CrvCtDownCallRequest* Request,
                                   CRV_CT_COMMAND_COMPLETION* Completion) {
    if (CtpInterfaceDown(Adapter) || Adapter->switches.ctRepostNeeded) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeCtCommandDowncall: Interface unavailable...\n");
        return FALSE;
    }
    // Stored before the synchronized call, because a local reject can call it from inside.
    Request->completion = Completion;
    CtpDownCall call = {Request, FALSE};
    // The lock is taken unconditionally here, with no test of inUpperHandler as in the response
    // down-call, so this routine must not be called with the adapter lock held.
    CrvSanityRunSynchronized(Adapter, CtpDownCallInSynch, &call, Adapter->perMessageLock,
                             Adapter->completionPathMask);
    return call.result;
}
