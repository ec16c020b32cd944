// DHI-4 aborts and exchange recovery: the abort-by-tag scan that sends one abort WQE per
// exchange carrying a tag, its completions and resumption from the WQs' pending-abort lists,
// the adapter-side multiple abort, the ring abort of requests still waiting for a WQ, the
// XRI-aborted entry that frees busy exchanges and flags unresponsive targets, and the BA_ACC
// answer to a received ABTS. Runs on the submitting path under the adapter lock, or in the
// completion path under the lock of the vector whose CQ reported the completion; every WQ is
// written only while its busy word is held.
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/hostif/tracking.h"

namespace {

#define AB_BUSY_ATTEMPTS 4096
#define AB_CRITERION_XRI (1U << 8)  // word 3 bits 8-15: abort the XRI in word 8
#define AB_CRITERION_TAG (2U << 8)  // adapter-side abort of every exchange with the tag
#define AB_WQE7_CONTEXT_BIT2 0x00000004U
#define AB_WQE7_CLASS3 (2U << DHI4_WQE7_CLASS_SHIFT)
#define AB_BLS_ACCEPT 0x97
#define AB_BA_ACC_SEQ_CNT 0x0000FFFFU
#define AB_XRI_ABORTED_EO 0x10000000U  // word 3 bits 28-30 of an XRI-aborted entry
#define AB_XRI_ABORTED_BR 0x20000000U
#define AB_XRI_ABORTED_IA 0x40000000U
#define AB_CQE_STATUS_LOCAL_REJECT 3
#define AB_CQE_UNRESPONSIVE 2  // byte 4 of a local reject: the target never answered the ABTS

Dhi4RingCounters* AbCounters(IocbContext* Context) {
    return &Dhi4AbGetRing(Context->ring)->counters;
}

// The end of a scan: every descriptor of the pool examined.
ULONG AbScanEnd(PortObject* Port) {
    return Dhi4AbGetPort(Port)->resources.rqstCount;
}

BOOLEAN AbScanFinished(PortObject* Port, RqstDesc* D) {
    return (BOOLEAN)(D->abortScanPosition >= AbScanEnd(Port));
}

// The reference count read without a race against the completion path.
ULONG AbRefCount(RqstDesc* D) {
    return (ULONG)InterlockedCompareExchange((volatile LONG*)&D->abortRefCount, 0, 0);
}

BOOLEAN AbTakeBusy(Dhi4WqDescriptor* Wq, ULONG Attempts) {
    for (ULONG i = 0; i < Attempts; i++) {
        if (InterlockedCompareExchange(&Wq->busy, 1, 0) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

void AbReleaseBusy(Dhi4WqDescriptor* Wq) {
    InterlockedExchange(&Wq->busy, 0);
}

// The WQ whose pending-abort list holds a waiting abort request: the one of its command path.
Dhi4WqDescriptor* AbListWq(IocbContext* Context) {
    UCHAR path = Context->command.path;
    return path < DHI4_WQ_TABLE_SIZE ? Dhi4AbGetRing(Context->ring)->wqTable[path] : nullptr;
}

// Ends an abort request: status 0 and word 4 0 in its IOCB, off its pending-abort list, its
// exchange freed before its completion routine runs (which may give the context back).
void AbCompleteRequest(PortObject* Port, IocbContext* Context, RqstDesc* D, PCSTR Trace) {
    DhiIocb* iocb = Context->iocb;
    iocb->parameter = 0;
    iocb->ownerStatus &= (UCHAR)~DHI_IOCB_STATUS_MASK;
    Context->response = iocb;
    CrvSanityRemoveEntryList(&Context->links);
    CrvDebugTraceAdapter(Port->upperContext, Trace);
    AbCounters(Context)->abortCyclesCompleted++;
    Dhi4AbFreeXRI(Port, D);
    Context->exchange = nullptr;
    if (Context->completionRoutine != nullptr) {
        Context->completionRoutine(Context, Context->completionArgument);
    }
}

// The abort WQE of criterion 1 in Context's WQE image, on the abort request's own exchange.
void AbBuildXriAbortWqe(IocbContext* Context, RqstDesc* D) {
    PULONG w = (PULONG)Context->wqe;
    CrvSanityZeroMemory(w, DHI4_WQE_BYTES);
    w[3] = AB_CRITERION_XRI;
    w[6] = D->xriTag;
    w[7] = (ULONG)DHI4_WQE_CMD_ABORT << DHI4_WQE7_COMMAND_SHIFT;
    w[9] = D->requestTag;
    w[10] = DHI4_WQE10_BIT9;
    w[11] = DHI4_WQE11_DEFAULT_CQ | DHI4_WQE_TYPE_GENERAL;
}

// An abort request's own exchange, without an SGL; null (traced with Trace) when none is left.
RqstDesc* AbAllocateRequestXri(PortObject* Port, IocbContext* Context, PCSTR Trace) {
    Context->sgeCount = 0;
    RqstDesc* d = Dhi4AbAllocateXRI(Port, Context);
    if (d == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext, Trace, (ULONG)(ULONG_PTR)Context);
    }
    return d;
}

void AbStartScan(RqstDesc* D, USHORT IoTag, ULONG Tag) {
    D->ioTagCopy = IoTag;
    D->state = XRI_STATE_ABORT_SCAN;
    D->abortTag = Tag;
    D->abortRefCount = 0;
    D->abortScanPosition = 0;
}

// Completes one pending request that the ring abort took off its WQ's pending list.
void AbCompletePending(PortObject* Port, IocbContext* Context) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4AbSetLocalReject(Context, DHI_REASON_ABORT_REQUESTED);
    if (Context->trackingSlot != nullptr) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbRingAbortAll: IocbContext %X: Free Token...\n",
                             (ULONG)(ULONG_PTR)Context);
        DhiCommonUntrackCommand(Port, Context);
    }
    if (Context->ioTag & DHI_IOTAG_FROM_LIST) {
        DhiCommonFreeIoTag(Port, Context->ioTag & (DHI_IOTAG_FROM_LIST - 1));
        Context->ioTag = DHI_IOTAG_FROM_LIST;
    }
    // The exchange never reached the adapter: it is free again, and the fast path's count of
    // the completion path's work is taken back.
    UCHAR path = Context->completionPath;
    if (path < DHI4_MAX_EQS && Context->wqe != nullptr) {
        Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
        InterlockedDecrement(&queues->outstandingCommands[path]);
        InterlockedAdd64(&queues->outstandingBytes[path], -(LONG64)((PULONG)Context->wqe)[4]);
    }
    if (Context->exchange != nullptr) {
        Dhi4AbFreeXRI(Port, Context->exchange);
        Context->exchange = nullptr;
    }
    if (Context->completionRoutine != nullptr) {
        Context->completionRoutine(Context, Context->completionArgument);
    }
}

// Whether the scan of an abort request takes the exchange D. An abort of one exchange (IOCB
// command 0x0E) names its command by word 5 = RPI << 16 | I/O tag, which no abort tag carries and
// which does not tell DHI-4 commands apart (their I/O tag is a flag, not a number): it takes the
// active exchange of the command of the SRB it aborts, on that login. Every other abort request
// takes each exchange carrying its abort tag.
BOOLEAN AbScanTakes(RqstDesc* Request, RqstDesc* D) {
    IocbContext* owner = Request->owner;
    if (owner->iocb != nullptr && owner->IocbType == DHI4_IOCB_TYPE_ABORT &&
        owner->iocb->ulpCommand == DHI_CMD_ABORT_XRI_TAG) {
        auto* node = (FcNodeObject*)D->node;
        return (BOOLEAN)(owner->srb != nullptr && D->owner->srb == owner->srb && node != nullptr &&
                         node->rpi == (USHORT)(Request->abortTag >> 16));
    }
    return (BOOLEAN)(D->abortTag == Request->abortTag);
}

// The WQ an abort of D goes to: the one of D's command path in the abort request's ring, or,
// where that ring has none for the path (the one-command abort comes from ring 2, whose table
// holds no FCP path), the one in the table of the ring that submitted D's command.
Dhi4WqDescriptor* AbExchangeWq(Dhi4RingObject* Ring, RqstDesc* D) {
    if (D->commandPath >= DHI4_WQ_TABLE_SIZE) {
        return nullptr;
    }
    Dhi4WqDescriptor* wq = Ring->wqTable[D->commandPath];
    if (wq == nullptr && D->owner->ring != nullptr) {
        wq = Dhi4AbGetRing(D->owner->ring)->wqTable[D->commandPath];
    }
    return wq;
}

// The abort tag a pending request carries: its exchange's (both submission paths record it
// there), else its IOCB's word 3.
ULONG AbPendingTag(IocbContext* Context) {
    return Context->exchange != nullptr ? Context->exchange->abortTag : Context->iocb->word3;
}

}  // namespace

// The submitting path (adapter lock) or the completion path (the completing vector's lock).
USHORT Dhi4AbAbortByRequestTag(PortObject* Port, RqstDesc* Request, PVOID Wqe) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4ResourceState* res = &Dhi4AbGetPort(Port)->resources;
    IocbContext* owner = Request->owner;
    ULONG end = AbScanEnd(Port);
    ULONG x = Request->abortScanPosition;
    if (x >= end || owner == nullptr || res->rqstPool == nullptr) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbAbortByRequestTag: numAborted: %d: AbortXRILast: %d...\n", 0UL, x);
        return 0;
    }
    Dhi4RingObject* ring = Dhi4AbGetRing(owner->ring);
    PULONG w = (PULONG)Wqe;
    USHORT issued = 0;
    for (; x < end; x++) {
        RqstDesc* d = &res->rqstPool[x];
        // A free descriptor may keep its last state: only an owned, active exchange is aborted.
        if (d == Request || d->state != XRI_STATE_ACTIVE || d->owner == nullptr ||
            !AbScanTakes(Request, d)) {
            continue;
        }
        w[11] &= ~DHI4_WQE11_WQEC;
        w[8] = d->xriTag;
        Dhi4WqDescriptor* wq = AbExchangeWq(ring, d);
        if (wq == nullptr) {
            CrvDebugTraceAdapter(adapter, "Dhi4AbAbortByRequestTag: Invalid request context...\n");
            continue;
        }
        BOOLEAN taken = AbTakeBusy(wq, AB_BUSY_ATTEMPTS);
        BOOLEAN inserted = (BOOLEAN)(taken && Dhi4AbInsWQ(Port, wq, w, 0));
        if (taken) {
            AbReleaseBusy(wq);
        }
        if (!inserted) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbAbortByRequestTag: Queue Full (%d): AbortTag: %X: RequestTag: %X: CommandPath: %d: WQId: %X: HostIndex: %X...\n",
                (ULONG)taken, Request->abortTag, (ULONG)Request->requestTag, (ULONG)d->commandPath,
                (ULONG)wq->wqId, wq->hostIndex);
            break;
        }
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbAbortByRequestTag: Issued abort: AbortTag: %X: RequestTag: %X: CommandPath: %d: WQId: %X: HostIndex: %X...\n",
            Request->abortTag, (ULONG)Request->requestTag, (ULONG)d->commandPath, (ULONG)wq->wqId,
            wq->hostIndex);
        ring->counters.abortsIssued++;
        issued++;
    }
    InterlockedAdd((volatile LONG*)&Request->abortRefCount, (LONG)issued);
    Request->abortScanPosition = x;
    CrvDebugTraceAdapter(adapter, "Dhi4AbAbortByRequestTag: numAborted: %d: AbortXRILast: %d...\n",
                         (ULONG)issued, x);
    return issued;
}

// Slot 4's translation of an abort request (IocbType 7), submitting path. TRUE when the request
// must wait on its WQ's pending-abort list; FALSE when nothing was to be aborted (status 0).
BOOLEAN Dhi4AbStartAbortRequest(PortObject* Port, IocbContext* Context, RqstDesc* Descriptor) {
    DhiIocb* iocb = Context->iocb;
    AbBuildXriAbortWqe(Context, Descriptor);
    AbStartScan(Descriptor, iocb->ioTag, iocb->word5);
    USHORT issued = Dhi4AbAbortByRequestTag(Port, Descriptor, Context->wqe);
    if (issued == 0 && AbScanFinished(Port, Descriptor)) {
        iocb->ownerStatus &= (UCHAR)~DHI_IOCB_STATUS_MASK;
        iocb->parameter = 0;
        Context->response = iocb;
        Dhi4AbFreeXRI(Port, Descriptor);
        Context->exchange = nullptr;
        return FALSE;
    }
    AbCounters(Context)->abortRequests++;
    return TRUE;
}

// The NVMe layer, adapter lock held.
BOOLEAN Dhi4AbBuildAbort(PortObject* Port, IocbContext* Context) {
    RqstDesc* d = AbAllocateRequestXri(
        Port, Context,
        "Dhi4AbBuildAbort: IocbContext: %X failed to allocate XRI due to no resource condition...\n");
    if (d == nullptr) {
        return FALSE;
    }
    Dhi4WqDescriptor* wq = Dhi4AbGetRing(Context->ring)->wqTable[0];
    USHORT issued = 0;
    if (wq != nullptr) {
        AbBuildXriAbortWqe(Context, d);
        AbStartScan(d, Context->ioTag, Context->abortTag);
        issued = Dhi4AbAbortByRequestTag(Port, d, Context->wqe);
    }
    if (wq == nullptr || (issued == 0 && AbScanFinished(Port, d))) {
        Dhi4AbFreeXRI(Port, d);
        Context->exchange = nullptr;
        return FALSE;
    }
    Context->command.path = 0;
    CrvSanityInsertTailList(&wq->pendingAborts, &Context->links);
    AbCounters(Context)->abortRequests++;
    return TRUE;
}

// The NVMe layer's reconnect, adapter lock held.
BOOLEAN Dhi4AbIssueMultiAbort(PortObject* Port, IocbContext* Context) {
    RqstDesc* d = AbAllocateRequestXri(
        Port, Context,
        "Dhi4AbIssueMultiAbort: IocbContext: %X failed to allocate XRI due to no resource condition...\n");
    if (d == nullptr) {
        return FALSE;
    }
    PULONG w = (PULONG)Context->wqe;
    CrvSanityZeroMemory(w, DHI4_WQE_BYTES);
    w[3] = AB_CRITERION_TAG;
    w[6] = d->xriTag;
    w[7] = (ULONG)DHI4_WQE_CMD_ABORT << DHI4_WQE7_COMMAND_SHIFT;
    w[8] = Context->abortTag;
    w[9] = d->requestTag;
    w[10] = DHI4_WQE10_BIT9;
    w[11] = DHI4_WQE11_DEFAULT_CQ | DHI4_WQE_TYPE_GENERAL;
    AbStartScan(d, Context->ioTag, Context->abortTag);
    d->state = XRI_STATE_MULTI_ABORT;
    Dhi4WqDescriptor* wq = Dhi4AbGetRing(Context->ring)->wqTable[0];
    if (wq != nullptr && AbTakeBusy(wq, 1)) {
        BOOLEAN inserted = Dhi4AbInsWQ(Port, wq, w, 0);
        AbReleaseBusy(wq);
        if (inserted) {
            return TRUE;
        }
    }
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbIssueMultiAbort: Failed to insert to Queue (IocbContext %X)...\n",
                         (ULONG)(ULONG_PTR)Context);
    Dhi4AbFreeXRI(Port, d);
    Context->exchange = nullptr;
    return FALSE;
}

// The CQ walk, under the lock of the CQ's message: one per-XRI abort of Request completed.
void Dhi4AbProcessAbortComplete(PortObject* Port, RqstDesc* Request) {
    CrvDeviceExtension* adapter = Port->upperContext;
    IocbContext* context = Request->owner;
    LONG seen = (LONG)AbRefCount(Request);
    while (seen > 0) {
        LONG before =
            InterlockedCompareExchange((volatile LONG*)&Request->abortRefCount, seen - 1, seen);
        if (before == seen) {
            break;
        }
        seen = before;
    }
    if (seen <= 0 || context == nullptr) {
        // A completion the request did not wait for: the adapter's fault, nothing is changed.
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbProcessAbortComplete: Unexpected abort completion: RequestTag: %X...\n",
            (ULONG)Request->requestTag);
        return;
    }
    ULONG left = (ULONG)seen - 1;
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbProcessAbortComplete: Completed abort: AbortTag: %X: RequestTag: %X: abortRefCount: %d...\n",
        Request->abortTag, (ULONG)Request->requestTag, left);
    AbCounters(context)->abortCompletions++;
    if (left != 0) {
        return;
    }
    if (AbScanFinished(Port, Request)) {
        AbCompleteRequest(Port, context, Request,
                          "Dhi4AbProcessAbortComplete: Abort cycle complete...\n");
        return;
    }
    CrvDebugTraceAdapter(adapter, "Dhi4AbProcessAbortComplete: Incomplete abort cycle...\n");
    RingObject* ring0 = Port->rings[0];
    Dhi4WqDescriptor* overflow =
        ring0 != nullptr ? Dhi4AbGetRing(ring0)->wqTable[DHI4_OVERFLOW_PATH] : nullptr;
    if (overflow != nullptr) {
        Dhi4AbProcessWQPendingAborts(Port, overflow);
    }
    // A request waiting on another WQ's list is resumed from its own list.
    Dhi4WqDescriptor* own = AbListWq(context);
    if (own != nullptr && own != overflow && Request->owner == context &&
        Request->state == XRI_STATE_ABORT_SCAN) {
        Dhi4AbProcessWQPendingAborts(Port, own);
    }
}

// Under the lock of the vector that drains Wq, or the adapter lock (which includes it).
void Dhi4AbProcessWQPendingAborts(PortObject* Port, Dhi4WqDescriptor* Wq) {
    CrvDeviceExtension* adapter = Port->upperContext;
    PLIST_ENTRY entry = Wq->pendingAborts.Flink;
    while (entry != &Wq->pendingAborts) {
        IocbContext* context = CONTAINING_RECORD(entry, IocbContext, links);
        entry = entry->Flink;
        RqstDesc* d = context->exchange;
        if (d == nullptr || AbScanFinished(Port, d)) {
            continue;  // waits for its completions
        }
        USHORT issued = Dhi4AbAbortByRequestTag(Port, d, context->wqe);
        if (issued == 0 && AbRefCount(d) == 0 && AbScanFinished(Port, d)) {
            AbCompleteRequest(Port, context, d,
                              "Dhi4AbProcessWQPendingAborts: Abort cycle complete...\n");
            entry = Wq->pendingAborts.Flink;
            continue;
        }
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessWQPendingAborts: numAborted: %d: AbortXRILast: %d: AbortRefCount: %d...\n",
            (ULONG)issued, d->abortScanPosition, AbRefCount(d));
    }
}

// The port timer, adapter lock held: every WQ's unfinished scans are resumed, and a WQ left
// pending with nothing queued is usable again.
void Dhi4AbResumeStalledAborts(PortObject* Port) {
    for (UCHAR r = 0; r < DHI_MAX_RINGS; r++) {
        RingObject* ring = Port->rings[r];
        if (ring == nullptr) {
            continue;
        }
        for (ULONG p = 0; p < DHI4_WQ_TABLE_SIZE; p++) {
            Dhi4WqDescriptor* wq = Dhi4AbGetRing(ring)->wqTable[p];
            if (wq == nullptr) {
                continue;
            }
            if (!CrvSanityIsListEmpty(&wq->pendingAborts)) {
                Dhi4AbProcessWQPendingAborts(Port, wq);
            }
            if ((wq->flags & DHI4_WQ_FLAG_PENDING) && CrvSanityIsListEmpty(&wq->pendingRequests)) {
                Dhi4AbProcessWQPendingRequests(Port, wq);
            }
        }
    }
}

// Slot 6, adapter lock held: completes ring 0's requests that wait for room in a WQ and carry
// Tag; requests already in a WQ are left to abort requests.
void Dhi4AbRingAbortAll(RingObject* Ring, ULONG Tag) {
    if (Ring->ordinal != 0) {
        return;
    }
    PortObject* port = Ring->ops.port;
    Dhi4RingObject* ring = Dhi4AbGetRing(Ring);
    for (ULONG p = 0; p < DHI4_WQ_TABLE_SIZE; p++) {
        Dhi4WqDescriptor* wq = ring->wqTable[p];
        if (wq == nullptr) {
            continue;
        }
        PLIST_ENTRY entry = wq->pendingRequests.Flink;
        while (entry != &wq->pendingRequests) {
            IocbContext* context = CONTAINING_RECORD(entry, IocbContext, links);
            entry = entry->Flink;
            if (AbPendingTag(context) != Tag) {
                continue;
            }
            CrvSanityRemoveEntryList(&context->links);
            AbCompletePending(port, context);
            entry = wq->pendingRequests.Flink;  // the routine may have changed the list
        }
        // Emptied, the WQ keeps no pending flag (nor the busy word the drain would release).
        if ((wq->flags & DHI4_WQ_FLAG_PENDING) && CrvSanityIsListEmpty(&wq->pendingRequests)) {
            Dhi4AbProcessWQPendingRequests(port, wq);
        }
    }
}

// The CQ walk, under the lock of the CQ's message: an XRI-aborted entry (CQE code 5).
void Dhi4AbProcessXRIAborted(PortObject* Port, Dhi4Cqe* Cqe) {
    CrvDeviceExtension* adapter = Port->upperContext;
    PUCHAR b = (PUCHAR)Cqe->word;
    USHORT xri = (USHORT)Cqe->word[2];
    ULONG flags = Cqe->word[3];
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbProcessXRIAborted: XRI: %X: has completed abort: RJT Status: %X: ulpStatus: %X...\n",
        (ULONG)xri, Cqe->word[1], (ULONG)b[1]);
    CrvDebugTraceAdapter(adapter, "Dhi4AbProcessXRIAborted: EO: %d: BR: %d: IA: %d...\n",
                         (ULONG)((flags & AB_XRI_ABORTED_EO) != 0),
                         (ULONG)((flags & AB_XRI_ABORTED_BR) != 0),
                         (ULONG)((flags & AB_XRI_ABORTED_IA) != 0));
    RqstDesc* d = Dhi4AbFindXriDesc(Port, xri);
    if (d == nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbProcessXRIAborted: Unable to convert XRI: %X to RqstDesc...\n",
                             (ULONG)xri);
        return;
    }
    // The target is flagged whatever state the exchange is in.
    if (b[1] == AB_CQE_STATUS_LOCAL_REJECT && b[4] == AB_CQE_UNRESPONSIVE && d->node != nullptr &&
        !Dhi4AbGetPort(Port)->unresponsiveTargetDetectionOff) {
        auto* node = (FcNodeObject*)d->node;
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessXRIAborted: Target: %X: unresponsive: initiating reset operation...\n",
            node->did);
        FcPortFlagNodeReset(Port, node);
    }
    if (d->state != XRI_STATE_ABORTING) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi4AbProcessXRIAborted: RqstDesc: Tag: %X: for XRI: %X: Not in XRI_STATE_ABORTING...\n",
            (ULONG)d->requestTag, (ULONG)xri);
        return;
    }
    IocbContext* context = d->owner;
    if (context != nullptr && context->exchange == d &&
        (context->flags & DHI_CONTEXT_FLAG_DELAYED_COMPLETION)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbProcessXRIAborted: WQCQE: XRI: %X BusyDelay Completion...\n",
                             (ULONG)xri);
        Dhi4AbBusyDelayCompletion(Port, context);
    }
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbProcessXRIAborted: RqstDesc: Tag: %X: for XRI: %X: Transition to IDLE state...\n",
        (ULONG)d->requestTag, (ULONG)xri);
    Dhi4AbFreeXRI(Port, d);
}

// The FC port layer's BLS accept, in the receive path (the vector's lock) or under the adapter
// lock. FALSE leaves the context with the caller.
BOOLEAN Dhi4AbXmitBlsResponse(RingObject* Ring, IocbContext* Context) {
    PortObject* port = Ring->ops.port;
    Context->sgeCount = 1;
    RqstDesc* d = Dhi4AbAllocateXRI(port, Context);
    if (d == nullptr) {
        return FALSE;
    }
    PULONG w = (PULONG)Context->wqe;
    CrvSanityZeroMemory(w, DHI4_WQE_BYTES);
    Context->flags &= (UCHAR)~DHI_CONTEXT_FLAG_DELAYED_COMPLETION;
    Context->completionPath = DHI4_COMMAND_PATH_NONE;
    w[0] = 0;
    w[1] = ((ULONG)Context->receivedOxId << 16) | Context->receivedRxId;
    w[2] = AB_BA_ACC_SEQ_CNT;
    w[4] = Context->localId;
    w[5] = Context->remoteId;
    w[6] = d->xriTag | ((ULONG)Context->contextTag << 16);
    w[7] =
        AB_WQE7_CONTEXT_BIT2 | ((ULONG)AB_BLS_ACCEPT << DHI4_WQE7_COMMAND_SHIFT) | AB_WQE7_CLASS3;
    w[9] = d->requestTag;
    w[10] = DHI4_WQE10_BIT9;
    w[11] = DHI4_WQE11_DEFAULT_CQ | DHI4_WQE_TYPE_GENERAL;
    w[12] = Context->optionalWord;
    d->ioTagCopy = Context->ioTag;
    d->state = XRI_STATE_ACTIVE;
    DhiCommonTrackCommand(port, Context);
    Dhi4WqDescriptor* wq = Dhi4AbGetRing(Ring)->wqTable[0];
    if (wq != nullptr && CrvSanityIsListEmpty(&wq->pendingRequests) && AbTakeBusy(wq, 1)) {
        if (Dhi4AbInsWQ(port, wq, w, 0)) {
            AbReleaseBusy(wq);
            return TRUE;
        }
        // The WQ is full: the busy word stays taken with the pending flag, as the drain of a
        // pending list expects; the next release or port tick frees both.
    }
    DhiCommonUntrackCommand(port, Context);
    Dhi4AbFreeXRI(port, d);
    Context->exchange = nullptr;
    if (wq != nullptr) {
        wq->flags |= DHI4_WQ_FLAG_PENDING;
    }
    return FALSE;
}
