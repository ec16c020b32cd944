// Aborts, task management and resets: the abort of one command by its IoTag, the LUN reset
// (task management, then an abort phase that aborts every exchange with the LUN's tag and waits
// for each aborted command), the target reset (task management, forced completion of the
// target's commands, node reset), the bus reset of a path, and the forced completion and quiesce
// of the port's failure and off-line paths. Requests are issued under the adapter lock; the
// completions run in the completion path. Counters change only with locked operations.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/diag_passthru.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/hostif/tracking.h"

namespace {

#define RST_TMF_LUN_RESET 0x10
#define RST_TMF_TARGET_RESET 0x20
#define RST_REASON_LUN 0
#define RST_REASON_TARGET 1
#define RST_TMF_TIMEOUT 10  // seconds, the task-management IOCB's time-out byte
#define RST_PAUSE_SECONDS 600
#define RST_ALL_LUNS 255
#define RST_ABORT_RING 2
#define RST_ABORT_WITH_ABTS 1  // word 3 of an abort IOCB
#define RST_IOCB_OWNER_LAST (DHI_IOCB_OWNER | DHI_IOCB_LAST_ENTRY)
#define RST_IOCB_ONE_BDE 0x04
#define RST_TMF_BDES 2
#define RST_FORCE_STALLS 50000  // 2.5 seconds of 50 us stalls
#define RST_STALL_US 50

// Events.
#define RST_EVENT_TMF_ISSUED 701
#define RST_EVENT_LUN_RESET 703
#define RST_EVENT_TARGET_RESET 713
#define RST_EVENT_BUS_RESET 714
#define RST_EVENT_LUN_RESET_DONE 748

// The internal request a bus reset gives each target reset it starts: the SRB and its context,
// alive until the last target reset that names it has completed.
struct RstBusReset {
    volatile LONG references;
    CrvDeviceExtension* adapter;
    SCSI_REQUEST_BLOCK srb;
    SrbContext context;
};

struct RstAbortRecord {
    CrvDeviceExtension* adapter;
    PVOID srb;
    BOOLEAN notFound;
};

struct RstForceRecord {
    CrvDeviceExtension* adapter;
    LunContext* lun;
    UCHAR path;
    UCHAR target;
    BOOLEAN clearPending;
};

struct RstNodeResetRecord {
    FcNodeObject* node;
    ULONG reason;
};

struct RstBusWalk {
    CrvDeviceExtension* adapter;
    RstBusReset* block;
    UCHAR path;
    ULONG started;
};

void RstSetStatus(PVOID Srb, UCHAR Status) {
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = Status;
}

// A LUN reset's context keeps its SRB in nvmeRequest; the SRB's context holds the reset's LUN,
// status and tag, and its LunContext.
PVOID RstLunResetSrb(IocbContext* Context) {
    return Context->nvmeRequest;
}

SrbContext* RstLunResetRequest(IocbContext* Context) {
    return Context->nvmeRequest != nullptr ? CrvBridgeGetSrbContext(Context->nvmeRequest) : nullptr;
}

BOOLEAN RstIsTargetReset(IocbContext* Context) {
    return (BOOLEAN)(Context->internalCompletion == CrvBridgeTargetResetComplete);
}

LunContext* RstLunOf(IocbContext* Context) {
    if (RstIsTargetReset(Context)) {
        auto* node = (FcNodeObject*)Context->node;
        return node != nullptr ? (LunContext*)node->lunContext : nullptr;
    }
    SrbContext* request = RstLunResetRequest(Context);
    return request != nullptr ? (LunContext*)request->header.lunContext : nullptr;
}

UCHAR RstLunIdOf(IocbContext* Context) {
    SrbContext* request = RstIsTargetReset(Context) ? nullptr : RstLunResetRequest(Context);
    return request != nullptr ? request->header.resetLun : 0;
}

BOOLEAN RstPortFailed(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->devState == DEV_FAILED || Adapter->portObject == nullptr ||
                     DhiCommonIsErrorAttention(Adapter->portObject));
}

BOOLEAN RstDhi4(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->portObject != nullptr &&
                     DhiCommonGetDhiLevel(Adapter->portObject) >= 4);
}

// The traces of a reset's entry checks, by the routine that writes them.
struct RstEntryTraces {
    PCSTR enter;
    PCSTR offline;
    PCSTR invalid;
};

const RstEntryTraces kResetLunTraces = {
    "CrvBridgeResetLun: Enter: Srb: %X: SrbContext: %X...\n",
    "CrvBridgeResetLun: Adapter Offline: %d: ForcedCompletion: %d: SrbContext:%X...\n",
    "CrvBridgeResetLun: Adapter not valid...\n"};
const RstEntryTraces kResetNodeTraces = {
    "CrvBridgeResetNode: Enter: Srb: %X: SrbContext: %X...\n",
    "CrvBridgeResetNode: Adapter Offline: %d: ForcedCompletion: %d: SrbContext:%X...\n",
    "CrvBridgeResetNode: Adapter not valid...\n"};

// The entry checks both resets share: a failed port, a missing SrbContext or a forced
// completion pending refuse the request (INVALID_REQUEST), an adapter that does not answer
// too (NO_HBA). TRUE when the reset may go on.
BOOLEAN RstResetAdmitted(CrvDeviceExtension* Adapter, PVOID Srb, SrbContext* Request,
                         const RstEntryTraces* Traces) {
    CrvDebugTraceAdapter(Adapter, Traces->enter, (ULONG)(ULONG_PTR)Srb, (ULONG)(ULONG_PTR)Request);
    if (Srb == nullptr) {
        return FALSE;
    }
    BOOLEAN failed = RstPortFailed(Adapter);
    if (failed || Request == nullptr || Adapter->switches.forcedCompletionPending) {
        CrvDebugTraceAdapter(Adapter, Traces->offline, (ULONG)failed,
                             (ULONG)Adapter->switches.forcedCompletionPending,
                             (ULONG)(ULONG_PTR)Request);
        RstSetStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    if (!DhiCommonValidateAdapter(Adapter->portObject)) {
        CrvDebugTraceAdapter(Adapter, Traces->invalid);
        RstSetStatus(Srb, SRB_STATUS_NO_HBA);
        return FALSE;
    }
    return TRUE;
}

void RstDropForcedSynchronisation(CrvDeviceExtension* Adapter) {
    CrvBridgeDecrementCount(Adapter, &Adapter->forcedSynchronisation, "forced synchronisation");
}

RingObject* RstRing(CrvDeviceExtension* Adapter, UCHAR Ordinal) {
    return DhiCommonGetRingObject(Ordinal, Adapter->portObject);
}

BOOLEAN RstFreeContextSynch(PVOID LockArgument, PVOID Context) {
    return CrvBridgeFreeIocbContext(LockArgument, Context);
}

struct RstTake {
    CrvAllocContextRequest request;
};

BOOLEAN RstTakeContextSynch(PVOID LockArgument, PVOID Record) {
    return CrvBridgeAllocIocbContextInSynch((CrvDeviceExtension*)LockArgument,
                                            &((RstTake*)Record)->request);
}

UCHAR RstRunSynchronized(CrvDeviceExtension* Adapter, PCRV_SYNCH_ROUTINE Routine, PVOID Context) {
    return CrvSanityRunSynchronized(Adapter, Routine, Context, Adapter->perMessageLock,
                                    Adapter->completionPathMask);
}

// The internal bus-reset request a context names, if any, loses one reference; the last frees
// it, at DIRQL through the deferred-free DPC.
void RstReleaseBusReset(RstBusReset* Block, BOOLEAN Passive) {
    if (Block == nullptr || InterlockedDecrement(&Block->references) != 0) {
        return;
    }
    CrvDeviceExtension* adapter = Block->adapter;
    if (Passive) {
        StorPortFreePool(adapter, Block);
    } else if (!StorPortIssueDpc(adapter, &adapter->deferredFreeDpc, Block, nullptr)) {
        CrvDebugTraceAdapter(adapter, "CrvBridgeTargetResetComplete: Deferred free busy: %X...\n",
                             (ULONG)(ULONG_PTR)Block);
    }
}

// The task-management IOCB: the FCP command form without data, FCP_CMND byte 10 the flags.
void RstBuildTaskManagement(CrvDeviceExtension* Adapter, IocbContext* Context, FcNodeObject* Node) {
    CrvFcpCmnd* fcp = CrvFcpCmndOf(Context->requestArea);
    CrvSanityZeroMemory(fcp, sizeof(*fcp));
    fcp->taskManagement = RstIsTargetReset(Context) ? RST_TMF_TARGET_RESET : RST_TMF_LUN_RESET;
    fcp->taskAttribute = CRV_FCP_ATTRIBUTE_SIMPLE;
    CrvSanityZeroMemory(Context->fcpResponseArea, CRV_FCP_RSP_AREA);
    DhiIocb* iocb = Context->iocb;
    CrvSanityZeroMemory(iocb, DHI_IOCB_BASE_SIZE);
    iocb->ownerStatus = RST_IOCB_OWNER_LAST | RST_IOCB_ONE_BDE;
    iocb->ulpCommand = CRV_FCP_CMD_NO_DATA;
    iocb->classFlags =
        (UCHAR)((Adapter->switches.iocbClass & 0x07) | (Node->Fcp2Recovery ? 0x40 : 0));
    iocb->ioTag = Context->ioTag;
    iocb->ulpContext = Node->rpi;
    DhiBdeSet(&Context->bdeList[0], CRV_SRB_FCP_CMND_SIZE, DHI_BDE_OUTBOUND,
              Context->requestPhysical);
    DhiBdeSet(&Context->bdeList[1], CRV_FCP_RSP_AREA, DHI_BDE_OUTBOUND,
              Context->fcpResponsePhysical);
    DhiBdeSet(&iocb->bde, RST_TMF_BDES * sizeof(DhiBde), DHI_BDE_LIST, Context->bdeListPhysical);
    Context->bdesInUse = RST_TMF_BDES;
    iocb->timeout = RST_TMF_TIMEOUT;
}

// The response code of a failed task-management answer (0 when its FCP_RSP carries none).
UCHAR RstResponseCode(IocbContext* Context) {
    if (Context->fcpResponseArea == nullptr) {
        return 0;
    }
    CrvFcpRsp* rsp = CrvFcpRspOf(Context->fcpResponseArea);
    if ((rsp->flags & CRV_FCP_RSP_LEN_VALID) == 0 ||
        FcReadBe32(rsp->responseLength) < CRV_FCP_RSP_CODE_MIN_LENGTH) {
        return 0;
    }
    return rsp->info[CRV_FCP_RSP_CODE_BYTE];
}

// Ends the LUN reset of Lun once: the pending state cleared, the LUN resumed (DHI-4), its reset
// SRB completed, the next queued LUN reset of the target started.
void RstFinishLunReset(CrvDeviceExtension* Adapter, LunContext* Lun, BOOLEAN FromAbortCompletion) {
    auto* context =
        (IocbContext*)InterlockedExchangePointer((PVOID volatile*)&Lun->lunResetContext, nullptr);
    if (context == nullptr) {
        return;  // the other path finished it
    }
    PVOID srb = RstLunResetSrb(context);
    SrbContext* request = RstLunResetRequest(context);
    UCHAR lun = request != nullptr ? request->header.resetLun : Lun->lunUnderReset;
    UCHAR status = request != nullptr ? request->header.resetStatus : (UCHAR)SRB_STATUS_SUCCESS;
    Lun->lunResetPending = 0;
    Lun->abortCompletionSeen = 0;
    InterlockedExchange(&Lun->ResetRefCount, 0);
    if (RstDhi4(Adapter)) {
        if (FromAbortCompletion) {
            CrvDebugTraceAdapter(
                Adapter, "CrvBridgeAbortXriCompletion: Resuming device for PTL: %d:%d:%d...\n",
                (ULONG)Lun->path, (ULONG)Lun->target, (ULONG)lun);
        }
        (VOID) CrvBridgeResumeLun(Adapter, Lun->path, Lun->target, lun);
    }
    CrvStorEventLog(Adapter, RST_EVENT_LUN_RESET_DONE, Lun->path, Lun->target, lun, 0);
    if (FromAbortCompletion) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeAbortXriCompletion: Completed LUN reset: Srb: %X: SrbContext: %X...\n",
            (ULONG)(ULONG_PTR)srb, (ULONG)(ULONG_PTR)context);
    }
    context->nvmeRequest = nullptr;
    DhiCommonFreeIocbContext(context->ring, context);
    if (srb != nullptr) {
        RstSetStatus(srb, status);
        StorPortNotification(RequestComplete, Adapter, srb);
    }
    CrvBridgeIssuePendingAbort(Lun);
}

BOOLEAN RstNodeResetSynch(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* r = (RstNodeResetRecord*)Record;
    FC_NODE_RESET* reset = r->node->ops.reset != nullptr ? r->node->ops.reset : FcPortResetNode;
    return reset(r->node, r->reason);
}

BOOLEAN RstBuildAbortSynch(PVOID LockArgument, PVOID Record) {
    return CrvBridgeBuildAbortSingle(LockArgument, Record);
}

BOOLEAN RstAllocSrbContextSynch(PVOID LockArgument, PVOID Srb) {
    return CrvBridgeAllocIocbContext(LockArgument, Srb);
}

// The bus reset's internal request, addressed to (path, target) of Address (path in the low
// byte), for ring 2 and without an own address.
void RstPrepareBusRequest(CrvDeviceExtension* Adapter, RstBusReset* Block, USHORT Address) {
    PSCSI_REQUEST_BLOCK srb = &Block->srb;
    SrbContext* request = &Block->context;
    CrvSanityZeroMemory(srb, sizeof(*srb));
    CrvSanityZeroMemory(request, sizeof(*request));
    srb->Length = sizeof(*srb);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->PathId = (UCHAR)(Address & 0xFF);
    srb->TargetId = (UCHAR)(Address >> 8);
    srb->SrbExtension = request;
    request->header.adapter = Adapter;
    request->header.ringOrdinal = RST_ABORT_RING;
    request->header.ownAddress = 0;
    request->header.channelToken = CRV_SRB_COMMAND_PATH_NONE;
}

// One node of a bus reset's walk.
BOOLEAN RstResetBusNode(FcNodeObject* Node, PVOID Walk) {
    auto* walk = (RstBusWalk*)Walk;
    CrvDeviceExtension* adapter = walk->adapter;
    BOOLEAN fcp = (BOOLEAN)((Node->TypeMask & FC_TYPE_FCP_TARGET) != 0);
    BOOLEAN nvme = (BOOLEAN)((Node->TypeMask & FC_TYPE_NVME_TARGET) != 0);
    if ((!fcp && !nvme) || !Node->PortLogin || !Node->ProcessLogin || !Node->mapped) {
        return FALSE;
    }
    RstBusReset* block = walk->block;
    PSCSI_REQUEST_BLOCK srb = &block->srb;
    SrbContext* request = &block->context;
    if (fcp && (Node->flags & FC_NODE_SCSI_ADDRESS_HELD) &&
        (Node->scsiAddress & 0xFF) == walk->path) {
        RstPrepareBusRequest(adapter, block, Node->scsiAddress);
        if (!RstRunSynchronized(adapter, RstAllocSrbContextSynch, srb)) {
            CrvDebugTraceAdapter(
                adapter, "CrvBridgeResetNodes: No context for the target reset: DID: %X...\n",
                Node->did);
            return FALSE;  // the pool is empty: this target is not reset
        }
        IocbContext* context = request->header.context;
        context->node = Node;
        context->nvmeRequest = block;
        InterlockedIncrement(&block->references);
        if (CrvBridgeResetNode(adapter, context, Node)) {
            walk->started++;
        } else {
            context->nvmeRequest = nullptr;
            InterlockedDecrement(&block->references);
            RstRunSynchronized(adapter, RstFreeContextSynch, context);
        }
    }
    if (nvme) {
        PLIST_ENTRY head = &Node->nvmeNodes;
        for (PLIST_ENTRY e = head->Flink; e != nullptr && e != head; e = e->Flink) {
            NvmeNodeObject* n = CONTAINING_RECORD(e, NvmeNodeObject, fcNodeLinks);
            if ((n->scsiAddress & 0xFF) != walk->path) {
                continue;
            }
            RstPrepareBusRequest(adapter, block, n->scsiAddress);
            if (CrvBridgeResetNvmeNode(adapter, srb, n, RST_REASON_TARGET)) {
                walk->started++;
            }
        }
    }
    return FALSE;
}

struct RstAbsoluteRecord {
    CrvDeviceExtension* adapter;
    UCHAR status;
};

// Adapter lock held: the port's waiting and tracked commands, the held requests and every LUN
// reset still in its abort phase or queued behind one.
BOOLEAN RstForceAllSynch(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* Adapter = ((RstAbsoluteRecord*)Record)->adapter;
    UCHAR SrbStatus = ((RstAbsoluteRecord*)Record)->status;
    PortObject* port = Adapter->portObject;
    if (port != nullptr) {
        for (UCHAR r = 0; r < DHI_MAX_RINGS; r++) {
            if (port->rings[r] != nullptr) {
                DhiCommonFlushWaitCommands(port, r);
            }
        }
        DhiCommonFlushTrackedCommands(port);
    }
    CrvBridgeFlushRetryDelay(Adapter, TRUE);
    CrvBridgeFlushWaitingRequests(Adapter, SrbStatus);
    for (ULONG i = 0; i < CRV_LUN_CONTEXTS; i++) {
        LunContext* lun = &Adapter->lunContexts[i];
        if (!lun->lunResetPending) {
            continue;
        }
        auto* context = (IocbContext*)InterlockedExchangePointer(
            (PVOID volatile*)&lun->lunResetContext, nullptr);
        if (context != nullptr && RstLunResetSrb(context) != nullptr) {
            PVOID srb = RstLunResetSrb(context);
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeForceRequestCompletionAbsolute: Force-completed LUN reset: Srb: %X...\n",
                (ULONG)(ULONG_PTR)srb);
            context->nvmeRequest = nullptr;
            RstDropForcedSynchronisation(Adapter);
            RstSetStatus(srb, SRB_STATUS_SUCCESS);
            StorPortNotification(RequestComplete, Adapter, srb);
        }
        lun->lunResetPending = 0;
        lun->abortCompletionSeen = 0;
        InterlockedExchange(&lun->ResetRefCount, 0);
        if (RstDhi4(Adapter)) {
            (VOID) CrvBridgeResumeLun(Adapter, lun->path, lun->target, lun->lunUnderReset);
        }
        while (lun->pendingLunResets.Flink != nullptr && !IsListEmpty(&lun->pendingLunResets)) {
            IocbContext* pending =
                CONTAINING_RECORD(RemoveHeadList(&lun->pendingLunResets), IocbContext, links);
            PVOID srb = RstLunResetSrb(pending);
            pending->nvmeRequest = nullptr;
            RstDropForcedSynchronisation(Adapter);
            if (srb != nullptr) {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvBridgeForceRequestCompletionAbsolute: Force-completed pending LUN reset: Srb: %X...\n",
                    (ULONG)(ULONG_PTR)srb);
                RstSetStatus(srb, SRB_STATUS_SUCCESS);
                StorPortNotification(RequestComplete, Adapter, srb);
            }
        }
    }
    return TRUE;
}

}  // namespace

// ---- abort of one command ----

// Start-I/O. FALSE when the command to abort is no longer outstanding.
BOOLEAN CrvBridgeBuildAbort(CrvDeviceExtension* Adapter, PVOID Srb) {
    RstAbortRecord record = {Adapter, Srb, FALSE};
    RstRunSynchronized(Adapter, RstBuildAbortSynch, &record);
    return (BOOLEAN)!record.notFound;
}

// Adapter lock held.
BOOLEAN CrvBridgeBuildAbortSingle(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* record = (RstAbortRecord*)Record;
    CrvDeviceExtension* adapter = record->adapter;
    SrbContext* request = CrvBridgeGetSrbContext(record->srb);
    IocbContext* victim = request != nullptr ? request->header.context : nullptr;
    auto* lun = request != nullptr ? (LunContext*)request->header.lunContext : nullptr;
    auto* node = lun != nullptr ? (FcNodeObject*)lun->node : nullptr;
    // The SRB's command must still be the one its tracking slot holds: a command that completed
    // meanwhile (its slot released, perhaps reused) is not aborted by a stale IoTag.
    DhiTrackingSlot* slot = victim != nullptr ? victim->trackingSlot : nullptr;
    if (victim == nullptr || slot == nullptr || !slot->inUse || slot->context != victim ||
        victim->srb != record->srb) {
        record->notFound = TRUE;
        return FALSE;
    }
    if (node == nullptr || !node->PortLogin || node->ValidateRequested || node->ValidationRef ||
        node->AuthPending) {
        return FALSE;
    }
    CrvDebugTraceAdapter(
        adapter, "CrvBridgeBuildAbortSingle: Aborting commands for IoTag16: %X: Rpi: %X...\n",
        (ULONG)victim->ioTag, (ULONG)node->rpi);
    CrvAllocContextRequest take = {nullptr, RST_ABORT_RING};
    CrvBridgeAllocIocbContextInSynch(adapter, &take);
    IocbContext* context = take.result;
    if (context == nullptr) {
        return FALSE;
    }
    DhiIocb* iocb = context->iocb;
    CrvSanityZeroMemory(iocb, DHI_IOCB_BASE_SIZE);
    iocb->ownerStatus = RST_IOCB_OWNER_LAST;
    iocb->ulpCommand = DHI_CMD_ABORT_XRI_TAG;
    iocb->ioTag = context->ioTag;
    iocb->word3 = RST_ABORT_WITH_ABTS;
    iocb->word5 = ((ULONG)node->rpi << 16) | victim->ioTag;
    context->srb = record->srb;
    context->node = node;
    context->readyToIssue = 1;
    context->completionArgument = adapter;
    context->IocbType = 7;
    context->completionRoutine = CrvBridgeAbortSingleCompletion;
    context->ring->ops.StartIocbCommand(context->ring, context);
    return TRUE;
}

// Completion path.
void CrvBridgeAbortSingleCompletion(IocbContext* Context, PVOID Adapter) {
    auto* adapter = (CrvDeviceExtension*)Adapter;
    DhiIocb* response = Context->response != nullptr ? Context->response : Context->iocb;
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeAbortSingleCompletion: Abort request complete: cmdStatus: %X: %d requests aborted...\n",
        (ULONG)(response->ownerStatus >> DHI_IOCB_STATUS_SHIFT), response->parameter);
    Context->srb = nullptr;
    DhiCommonFreeIocbContext(Context->ring, Context);
}

// ---- LUN reset ----

// Start-I/O, with the SRB's own context and the node at its address.
BOOLEAN CrvBridgeResetLun(CrvDeviceExtension* Adapter, IocbContext* Context, FcNodeObject* Node) {
    PVOID srb = Context->srb;
    SrbContext* request = srb != nullptr ? CrvBridgeGetSrbContext(srb) : nullptr;
    if (!RstResetAdmitted(Adapter, srb, request, &kResetLunTraces)) {
        return FALSE;
    }
    UCHAR path = 0, target = 0, n = 0;
    CrvBridgeGetRequestAddress(request, srb, &path, &target, &n);
    LunContext* lun = CrvBridgeGetLunContext(Adapter, path, target);
    if (Node == nullptr || lun == nullptr) {
        RstSetStatus(srb, SRB_STATUS_INVALID_TARGET_ID);
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeResetLun: Device reset request on node: DID: %X: Lun: %d...\n",
                         Node->did, (ULONG)n);
    CrvStorEventLog(Adapter, RST_EVENT_LUN_RESET, path, target, n, Node->did);
    RstSetStatus(srb, SRB_STATUS_PENDING);
    Context->internalCompletion = CrvBridgeLunResetComplete;
    Context->node = Node;
    Context->nvmeRequest = srb;
    request->header.lunContext = lun;
    request->header.resetLun = n;
    request->header.resetStatus = SRB_STATUS_SUCCESS;
    InterlockedIncrement(&Adapter->forcedSynchronisation);
    if (CrvBridgeIssueTaskMgmtCommand(Adapter, Context, CrvBridgeFCPCompletionHandler)) {
        return TRUE;
    }
    if (Context->ring != nullptr) {
        DhiCommonFreeIocbContext(Context->ring, Context);  // an SRB's own context stays
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeResetLun: Unable to issue task management command...\n");
    RstDropForcedSynchronisation(Adapter);
    // The LUN was not reset: the SRB says so.
    RstSetStatus(srb, SRB_STATUS_ERROR);
    return FALSE;
}

// Start-I/O (LUN reset, target reset); the context's reset fields are set.
BOOLEAN CrvBridgeIssueTaskMgmtCommand(CrvDeviceExtension* Adapter, IocbContext* Context,
                                      void (*Completion)(IocbContext*, PVOID)) {
    PVOID srb = Context->srb;
    SrbContext* request = CrvBridgeGetSrbContext(srb);
    LunContext* lun = RstLunOf(Context);
    auto* node = (FcNodeObject*)Context->node;
    CrvDebugTraceAdapter(
        Adapter, "CrvBridgeIssueTaskMgmtCommand: Enter: command type: %X...\n",
        (ULONG)(RstIsTargetReset(Context) ? RST_TMF_TARGET_RESET : RST_TMF_LUN_RESET));
    CrvStorEventLog(Adapter, RST_EVENT_TMF_ISSUED, lun->path, lun->target, RstLunIdOf(Context), 0);
    RstBuildTaskManagement(Adapter, Context, node);
    Context->readyToIssue = 1;
    Context->IocbType = 1;
    Context->completionArgument = Adapter;
    Context->completionRoutine = Completion;
    Context->counter0 = 1;  // the task-management marker the filter reads
    request->header.lunContext = lun;
    request->header.context = Context;
    if (CrvBridgeFilterFCPCommand(Adapter, srb) == CRV_FILTER_REFUSED) {
        Context->counter0 = 0;
        Context->srb = srb;
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeIssueTaskMgmtCommand: Unable to issue command...\n");
        return FALSE;
    }
    CrvIssueBlock block = {srb, Context};
    RstRunSynchronized(Adapter, CrvBridgeIssueFcpCommandInSynch, &block);
    return TRUE;
}

// Completion path: the internal completion of the LUN reset's task-management command.
void CrvBridgeLunResetComplete(IocbContext* Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    auto* adapter = (CrvDeviceExtension*)Context->completionArgument;
    LunContext* lun = RstLunOf(Context);
    SrbContext* request = RstLunResetRequest(Context);
    UCHAR n = request->header.resetLun;
    DhiIocb* response = Context->response != nullptr ? Context->response : Context->iocb;
    UCHAR status = (UCHAR)(response->ownerStatus >> DHI_IOCB_STATUS_SHIFT);
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeLunResetComplete: Completed LUN reset task management command: ulpStatus: %X...\n",
        (ULONG)status);
    if (status != IOSTAT_SUCCESS) {
        CrvDebugTraceAdapter(adapter, "CrvBridgeLunResetComplete: Command failed: word4: %X...\n",
                             response->parameter);
        if (status == IOSTAT_LOCAL_REJECT && response->parameter == DHI_REASON_ABORT_REQUESTED) {
            PVOID srb = RstLunResetSrb(Context);
            RstDropForcedSynchronisation(adapter);
            CrvDebugTraceAdapter(
                adapter,
                "CrvBridgeLunResetComplete: Abnormal completion on LUN reset due to fatal port error: pathId: %d: targetId: %d: forceSynchRef: %d...\n",
                (ULONG)lun->path, (ULONG)lun->target, (ULONG)adapter->forcedSynchronisation);
            Context->nvmeRequest = nullptr;
            DhiCommonFreeIocbContext(Context->ring, Context);
            RstSetStatus(srb, SRB_STATUS_SUCCESS);
            StorPortNotification(RequestComplete, adapter, srb);
            return;
        }
        // Any response code but "complete" (not supported, failed, incorrect LUN, invalid
        // FCP_CMND fields) says the target did not reset the LUN.
        if (RstResponseCode(Context) != CRV_FCP_RSP_CODE_TMF_COMPLETE) {
            request->header.resetStatus = SRB_STATUS_ERROR;
        }
    }
    CrvBridgeBuildAbortXriCommand(adapter, CrvBridgeLunTag(lun->path, lun->target, n), lun, Context,
                                  n);
}

// Completion path or start-I/O: the abort phase of one LUN reset, one LUN at a time per
// LunContext.
BOOLEAN CrvBridgeBuildAbortXriCommand(CrvDeviceExtension* Adapter, ULONG LunTag, LunContext* Lun,
                                      IocbContext* Context, UCHAR LunId) {
    if (Lun->pendingLunResets.Flink == nullptr) {
        InitializeListHead(&Lun->pendingLunResets);
    }
    if (Lun->lunResetPending) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeBuildAbortXriCommand: Queued command for abort phase: context: %X LunContext: %X: LunId %d (%d)...\n",
            (ULONG)(ULONG_PTR)Context, (ULONG)(ULONG_PTR)Lun, (ULONG)LunId,
            (ULONG)Lun->lunUnderReset);
        InsertTailList(&Lun->pendingLunResets, &Context->links);
        return TRUE;
    }
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeBuildAbortXriCommand: Aborting commands for LunContext: %X: Lun: %d: IocbContext %X (%d)...\n",
        (ULONG)(ULONG_PTR)Lun, (ULONG)LunId, (ULONG)(ULONG_PTR)Context, (ULONG)Context->ioTag);
    if (RstDhi4(Adapter)) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeBuildAbortXriCommand: Pausing device for PTL: %d:%d:%d...\n",
                             (ULONG)Lun->path, (ULONG)Lun->target, (ULONG)LunId);
        (VOID) CrvBridgePauseLun(Adapter, Lun->path, Lun->target, LunId, RST_PAUSE_SECONDS);
    }
    Lun->lunResetPending = 1;
    Lun->lunUnderReset = LunId;
    Lun->abortCompletionSeen = 0;
    InterlockedExchange(&Lun->ResetRefCount, 0);
    InterlockedExchangePointer((PVOID volatile*)&Lun->lunResetContext, Context);
    RingObject* ring0 = RstRing(Adapter, 0);
    if (ring0 != nullptr && ring0->ops.RingAbortAll != nullptr) {
        ring0->ops.RingAbortAll(ring0, LunTag);
    }
    DhiIocb* iocb = Context->iocb;
    CrvSanityZeroMemory(iocb, DHI_IOCB_BASE_SIZE);
    iocb->ownerStatus = RST_IOCB_OWNER_LAST;
    iocb->ulpCommand = DHI_CMD_ABORT_LUN;
    iocb->word3 = RST_ABORT_WITH_ABTS;
    iocb->word5 = LunTag;
    SrbContext* request = RstLunResetRequest(Context);
    request->header.resetLunTag = LunTag;
    request->header.resetLun = LunId;
    Context->response = nullptr;
    Context->srb = nullptr;
    Context->counter0 = 0;
    Context->readyToIssue = 1;
    Context->IocbType = 7;
    Context->completionArgument = Adapter;
    Context->completionRoutine = CrvBridgeAbortXriCompletion;
    // A fresh tag of the port's list names the abort on the adapter.
    ULONG tag =
        Adapter->portObject != nullptr ? DhiCommonAllocIoTag(Adapter->portObject) : DHI_IOTAG_NONE;
    if (ring0 == nullptr || tag == DHI_IOTAG_NONE) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeBuildAbortXriCommand: No I/O tag for the abort phase...\n");
        Lun->abortCompletionSeen = 1;
        RstFinishLunReset(Adapter, Lun, FALSE);
        return TRUE;
    }
    iocb->ioTag = (USHORT)(DHI_IOTAG_FROM_LIST | tag);
    ring0->ops.StartIocbCommand(ring0, Context);
    return TRUE;
}

// Completion path: the abort-all-exchanges command of a LUN reset completed.
void CrvBridgeAbortXriCompletion(IocbContext* Context, PVOID Adapter) {
    auto* adapter = (CrvDeviceExtension*)Adapter;
    LunContext* lun = RstLunOf(Context);
    SrbContext* request = RstLunResetRequest(Context);
    DhiIocb* response = Context->response != nullptr ? Context->response : Context->iocb;
    ULONG n = response->parameter;
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeAbortXriCompletion: Abort request complete: cmdStatus: %X: %d requests aborted (LunContext %X lunId %d)...\n",
        (ULONG)(response->ownerStatus >> DHI_IOCB_STATUS_SHIFT), n, (ULONG)(ULONG_PTR)lun,
        (ULONG)request->header.resetLun);
    if (Context->iocb->ioTag & DHI_IOTAG_FROM_LIST) {
        DhiCommonFreeIoTag(Context->port, Context->iocb->ioTag & (DHI_IOTAG_FROM_LIST - 1));
    }
    lun->abortTag = request->header.resetLunTag;
    // The aborted commands' rejects may have come first: their decrements are already counted.
    lun->abortCompletionSeen = 1;
    LONG left = InterlockedAdd(&lun->ResetRefCount, (LONG)n);
    CrvDebugTraceAdapter(adapter, "CrvBridgeAbortXriCompletion: Reset ref count is: %d...\n",
                         (ULONG)left);
    if (left == 0) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeAbortXriCompletion: Abort sequence complete (LunContext %X lunId %d)...\n",
            (ULONG)(ULONG_PTR)lun, (ULONG)request->header.resetLun);
        RstFinishLunReset(adapter, lun, TRUE);
    }
}

// Completion path: one command of a LUN under reset came back with local reject 0x25.
void CrvBridgeLunResetCommandAborted(CrvDeviceExtension* Adapter, LunContext* Lun, UCHAR Path) {
    LONG left = InterlockedDecrement(&Lun->ResetRefCount);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleLocalError: ResetRefCount is now: %d (%X)...\n",
                         (ULONG)left, (ULONG)(ULONG_PTR)Lun);
    if (left != 0 || !Lun->abortCompletionSeen || Lun->lunResetContext == nullptr) {
        return;
    }
    CrvDebugTraceAdapter(
        Adapter, "CrvBridgeHandleLocalError: Abort sequence complete: CompletionPath: %d...\n",
        (ULONG)Path);
    CrvDebugTraceAdapter(
        Adapter, "CrvBridgeHandleLocalError: Completed LUN reset (LunContext %X LunId %d)...\n",
        (ULONG)(ULONG_PTR)Lun, (ULONG)Lun->lunUnderReset);
    RstFinishLunReset(Adapter, Lun, FALSE);
}

// Completion path, after a LUN reset finished.
void CrvBridgeIssuePendingAbort(LunContext* Lun) {
    CrvDeviceExtension* adapter = Lun->adapter;
    RstDropForcedSynchronisation(adapter);
    if (Lun->pendingLunResets.Flink == nullptr || IsListEmpty(&Lun->pendingLunResets)) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeIssuePendingAbort: No pending aborts: PathId: %d: TargetId: %d: forceSynchRef: %d...\n",
            (ULONG)Lun->path, (ULONG)Lun->target, (ULONG)adapter->forcedSynchronisation);
        return;
    }
    IocbContext* context =
        CONTAINING_RECORD(RemoveHeadList(&Lun->pendingLunResets), IocbContext, links);
    UCHAR n = RstLunIdOf(context);
    CrvBridgeBuildAbortXriCommand(adapter, CrvBridgeLunTag(Lun->path, Lun->target, n), Lun, context,
                                  n);
    CrvDebugTraceAdapter(
        adapter, "CrvBridgeIssuePendingAbort: Issued pending abort for lunId: %d...\n", (ULONG)n);
}

// ---- target reset ----

// Start-I/O or a bus reset. TRUE when the target reset was issued.
BOOLEAN CrvBridgeResetNode(CrvDeviceExtension* Adapter, IocbContext* Context, FcNodeObject* Node) {
    PVOID srb = Context->srb;
    SrbContext* request = srb != nullptr ? CrvBridgeGetSrbContext(srb) : nullptr;
    if (!RstResetAdmitted(Adapter, srb, request, &kResetNodeTraces)) {
        return FALSE;
    }
    auto* lun = Node != nullptr ? (LunContext*)Node->lunContext : nullptr;
    if (lun == nullptr) {
        RstSetStatus(srb, SRB_STATUS_INVALID_TARGET_ID);
        return FALSE;
    }
    if (lun->targetResetPending) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeResetNode: Target reset pending...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeResetNode: Node reset request: DID: %X: resetReason: %d...\n",
                         Node->did, (ULONG)RST_REASON_TARGET);
    CrvStorEventLog(Adapter, RST_EVENT_TARGET_RESET, lun->path, lun->target, Node->did, 0);
    IocbContext* context = Context;
    BOOLEAN taken = FALSE;
    if (request->header.ringOrdinal != RST_ABORT_RING) {
        request->header.ringOrdinal = RST_ABORT_RING;
        RstTake take = {{nullptr, RST_ABORT_RING}};
        RstRunSynchronized(Adapter, RstTakeContextSynch, &take);
        if (take.request.result == nullptr) {
            RstSetStatus(srb, SRB_STATUS_ERROR);
            return FALSE;
        }
        context = take.request.result;
        context->srb = srb;
        context->nvmeRequest = nullptr;
        taken = TRUE;
    }
    RstSetStatus(srb, SRB_STATUS_PENDING);
    context->internalCompletion = CrvBridgeTargetResetComplete;
    context->node = Node;
    lun->targetResetPending = 1;
    lun->targetResetDueTick = Adapter->tickCount + RST_TMF_TIMEOUT;
    if (CrvBridgeIssueTaskMgmtCommand(Adapter, context, CrvBridgeFCPCompletionHandler)) {
        RstSetStatus(srb, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeResetNode: Unable to issue task management command...\n");
    lun->targetResetPending = 0;
    if (taken) {
        request->header.context = Context;
        RstRunSynchronized(Adapter, RstFreeContextSynch, context);
    }
    RstSetStatus(srb, SRB_STATUS_ERROR);
    return FALSE;
}

// Completion path: the target reset's task-management command completed, whatever it says.
void CrvBridgeTargetResetComplete(IocbContext* Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    auto* adapter = (CrvDeviceExtension*)Context->completionArgument;
    LunContext* lun = RstLunOf(Context);
    auto* node = (FcNodeObject*)Context->node;
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeTargetResetComplete: Completed target reset task management command...\n");
    CrvBridgeForceRequestCompletionSynch(adapter, lun, lun->path, lun->target, RST_ALL_LUNS, TRUE);
    RstNodeResetRecord reset = {node, RST_REASON_TARGET};
    if (RstDhi4(adapter)) {
        RstNodeResetSynch(adapter, &reset);
    } else {
        RstRunSynchronized(adapter, RstNodeResetSynch, &reset);
    }
    auto* block = (RstBusReset*)Context->nvmeRequest;
    Context->nvmeRequest = nullptr;
    DhiCommonFreeIocbContext(Context->ring, Context);
    RstReleaseBusReset(block, FALSE);
    CrvDebugTraceAdapter(adapter, "CrvBridgeTargetResetComplete: Initiated node reset...\n");
}

// ---- forced completion ----

void CrvBridgeForceRequestCompletionSynch(CrvDeviceExtension* Adapter, LunContext* Lun, UCHAR Path,
                                          UCHAR Target, UCHAR LunId, BOOLEAN LockHeld) {
    UNREFERENCED_PARAMETER(LunId);
    RstForceRecord record = {Adapter, Lun, Path, Target, (BOOLEAN)!LockHeld};
    if (LockHeld) {
        CrvBridgeForceRequestCompletion(Adapter, &record);
    } else {
        RstRunSynchronized(Adapter, CrvBridgeForceRequestCompletion, &record);
    }
}

// Adapter lock held, or the completion path of a target reset.
BOOLEAN CrvBridgeForceRequestCompletion(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* record = (RstForceRecord*)Record;
    CrvDeviceExtension* adapter = record->adapter;
    LunContext* lun = record->lun;
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeForceRequestCompletion: Forcing request completion: Path: %d: Target: %d...\n",
        (ULONG)record->path, (ULONG)record->target);
    RingObject* ring0 = RstRing(adapter, 0);
    if (lun != nullptr && lun->LunRef != nullptr && ring0 != nullptr &&
        ring0->ops.RingAbortAll != nullptr) {
        for (ULONG n = 0; n < RST_ALL_LUNS; n++) {
            if (lun->LunRef[n] != 0) {
                ring0->ops.RingAbortAll(ring0,
                                        CrvBridgeLunTag(record->path, record->target, (UCHAR)n));
            }
        }
    }
    if (lun != nullptr && record->clearPending) {
        lun->targetResetPending = 0;
    }
    return TRUE;
}

// ---- bus reset ----

// HwResetBus, start-I/O lock. The number of target resets started.
ULONG CrvBridgeResetNodes(CrvDeviceExtension* Adapter, UCHAR Path) {
    CrvStorEventLog(Adapter, RST_EVENT_BUS_RESET, Path, 0, 0, 0);
    if (RstPortFailed(Adapter) || Adapter->switches.forcedCompletionPending) {
        return 0;
    }
    BaseDiscoveryObject* base = Adapter->ioState.baseDiscovery;
    if (!DhiCommonValidateAdapter(Adapter->portObject) || base == nullptr) {
        return 0;
    }
    RstBusReset* block = nullptr;
    if (StorPortAllocatePool(Adapter, sizeof(RstBusReset), CRV_POOL_TAG, (PVOID*)&block) !=
            STOR_STATUS_SUCCESS ||
        block == nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeResetNodes: Fail to allocate SRB (%X bus %d)...\n",
                             (ULONG)(ULONG_PTR)Adapter, (ULONG)Path);
        return 0;
    }
    CrvSanityZeroMemory(block, sizeof(*block));
    block->adapter = Adapter;
    block->references = 1;  // the walk's own
    RstBusWalk walk = {Adapter, block, Path, 0};
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(base); d != nullptr; d = d->shared.next) {
        FcPortCoreEnumerateNode(d, RstResetBusNode, &walk);
    }
    RstReleaseBusReset(block, TRUE);
    return walk.started;
}

// ---- forced completion of everything, quiesce ----

// Port error, restart or a forced completion due; at most DISPATCH, outside the adapter lock.
BOOLEAN CrvBridgeForceRequestCompletionAbsolute(CrvDeviceExtension* Adapter, UCHAR SrbStatus,
                                                BOOLEAN Pause) {
    CRV_ASSERT_IRQL(PASSIVE_LEVEL, DISPATCH_LEVEL);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeForceRequestCompletionAbsolute: Forcing request completion on ALL devices: SrbStatus: %X...\n",
        (ULONG)SrbStatus);
    if (Pause) {
        CrvBridgePauseAdapter(Adapter, RST_PAUSE_SECONDS);
    }
    for (ULONG i = 0; i < RST_FORCE_STALLS; i++) {
        StorPortStallExecution(RST_STALL_US);
    }
    RstAbsoluteRecord record = {Adapter, SrbStatus};
    RstRunSynchronized(Adapter, RstForceAllSynch, &record);
    if (Pause) {
        CrvBridgeResumeAdapter(Adapter);
    }
    return TRUE;
}

// The same with the adapter lock already held (the port's error callbacks): no settling wait,
// since no completion can arrive while the lock is held.
void CrvBridgeForceRequestCompletionAbsoluteInSynch(CrvDeviceExtension* Adapter, UCHAR SrbStatus) {
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeForceRequestCompletionAbsolute: Forcing request completion on ALL devices: SrbStatus: %X...\n",
        (ULONG)SrbStatus);
    RstAbsoluteRecord record = {Adapter, SrbStatus};
    RstForceAllSynch(Adapter, &record);
}

// Adapter lock or start-I/O; completes the management requests held for the adapter.
void CrvBridgeFlushWaitingRequests(CrvDeviceExtension* Adapter, UCHAR SrbStatus) {
    // A held test ends as failed before its request completes, so that its posted receive, its
    // transmits and a login registered for it do not stay behind; the cleanup forgets the held
    // request. The FCF table read and the mailbox pass-through keep their commands with the
    // port: a command still queued or in flight comes back to a cleared slot, and its
    // completion then only gives its contexts back.
    PVOID srb = Adapter->ioState.heldRwTestSrb;
    if (srb != nullptr) {
        CrvBridgeRwCleanup(Adapter, CrvBridgeGetSrbContext(srb), CRV_RW_TEST_TRANSMIT_ERROR);
        Adapter->ioState.heldRwTestSrb = nullptr;
        RstSetStatus(srb, SrbStatus);
        StorPortNotification(RequestComplete, Adapter, srb);
    }
    srb = Adapter->ioState.heldLoopbackSrb;
    if (srb != nullptr) {
        CrvBridgeLBCleanup(Adapter, CrvBridgeGetSrbContext(srb), CRV_LOOPBACK_ERROR);
        Adapter->ioState.heldLoopbackSrb = nullptr;
        RstSetStatus(srb, SrbStatus);
        StorPortNotification(RequestComplete, Adapter, srb);
    }
    srb = Adapter->ioState.heldFcfTableSrb;
    if (srb != nullptr) {
        Adapter->ioState.heldFcfTableSrb = nullptr;
        RstSetStatus(srb, SrbStatus);
        StorPortNotification(RequestComplete, Adapter, srb);
    }
    srb = Adapter->ioState.heldMbxPassthruSrb;
    if (srb != nullptr) {
        Adapter->ioState.heldMbxPassthruSrb = nullptr;
        RstSetStatus(srb, SrbStatus);
        StorPortNotification(RequestComplete, Adapter, srb);
    }
    if (SrbStatus == SRB_STATUS_NO_HBA) {
        PVOID srb = InterlockedExchangePointer(&Adapter->ioState.heldUiDumpSrb, nullptr);
        if (srb != nullptr) {
            RstSetStatus(srb, SrbStatus);
            StorPortNotification(RequestComplete, Adapter, srb);
        }
    }
}

// Going off line, adapter lock held: every LunContext's outstanding commands are completed.
BOOLEAN CrvBridgeForceQuiesce(CrvDeviceExtension* Adapter) {
    for (ULONG i = 0; i < CRV_LUN_CONTEXTS; i++) {
        LunContext* lun = &Adapter->lunContexts[i];
        if (lun->node == nullptr) {
            continue;
        }
        LONG outstanding = lun->outstanding;
        if (outstanding != 0) {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeForceQuiesce: Adapter: %X: I/O deficit: %d: on PathId: %d: TargetId: %d...\n",
                (ULONG)(ULONG_PTR)Adapter, (ULONG)outstanding, (ULONG)lun->path,
                (ULONG)lun->target);
            RstForceRecord record = {Adapter, lun, lun->path, lun->target, TRUE};
            CrvBridgeForceRequestCompletion(Adapter, &record);
        }
        lun->targetResetPending = 0;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeForceQuiesce: Adapter: %X: forced to quiescent...\n",
                         (ULONG)(ULONG_PTR)Adapter);
    return TRUE;
}

// The one-second timer: a target reset discovery has not answered within its time-out is
// forgotten, so that the next one is sent.
void CrvBridgeExpireTargetReset(CrvDeviceExtension* Adapter, LunContext* Lun) {
    if (Lun->targetResetPending && Adapter->tickCount > Lun->targetResetDueTick) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeExpireTargetReset: Target reset timed out: Path: %d: Target: %d...\n",
            (ULONG)Lun->path, (ULONG)Lun->target);
        Lun->targetResetPending = 0;
    }
}
