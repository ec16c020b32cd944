// What every ELS and CT request of this layer shares once it is answered: the error test, the
// retry decision with its special cases, ADISC validation of a logged-in node, the end of a
// pass's poll sequence, the reset of pending logins at the start of a pass, the choice of the
// next name-server or FDMI step, and the exchanges (XRIs) nodes keep for client channels.
// Adapter lock held throughout.
#include <fcbytes.h>

#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/mgmt/mgmt_services.h"

#define FC_LOG_ELS_FAILED 130
#define FC_LOG_ADISC_VALID 104

// The adapter itself refused the command, so this is tested before the status nibble and reported
// as its own event.
#define FC_IOCB_ADAPTER_REJECT 0x0A  // response code with bit 7 cleared
#define FC_LS_RJT_LOGICAL_BUSY 0x03  // reason "fabric may not support BB credit" on FLOGI
#define FC_LS_RJT_CMD_UNSUPPORTED 0x0B
#define FC_LS_RJT_VENDOR_UNIQUE 0xFF
#define FC_LS_RJT_VENDOR_DIAG 0x45
#define FC_LS_RJT_EXP_IN_PROGRESS 0x19
#define FC_LS_RJT_EXP_LOGIN_REQUIRED 0x1E
#define FC_LS_RJT_VENDOR_BYTE 3
#define FC_BUSY_RETRIES 20
#define FC_BUSY_RETRY_DELAY 5  // ticks
// Byte offset into the FLOGI request. Only the upper four bits of that byte are cleared when the
// fabric objects, the lower four stay as they were built.
#define FC_FLOGI_BB_SC_N_BYTE 10
#define FC_ADISC_RESPONSE_CLEAR 116
// The ADISC accept starts with a command word and a hard-address word, so the port name begins at
// byte 8 and the eight-byte name after it, the node name, at 16.
#define FC_ADISC_ACC_WWPN 8
#define FC_ADISC_ACC_WWNN 16
#define FC_RELOGIN_ADISC 1
#define FC_AUTH_CODE_FAILED 1
#define FC_AUTH_CODE_VALID 2
#define FC_IOCB_CREATE_XRI 0x12
#define FC_IOCB_CLOSE_XRI 0x11
#define FC_WMI_CLASS_ELS 1
#define FC_WMI_EVENT_ELS 8

// The status sits in the upper four bits of ownerStatus. A byte of 0x93 gives status 9, and the
// 0x03 that FcStartXriRequest writes gives status 0.
static UCHAR FcStatusOf(DhiIocb* Response) {
    return (UCHAR)(Response->ownerStatus >> 4);
}

// The context's discovery pointer can lead to a base object or to a per-port discovery object.
// Only the shared head may be used until baseMarker has told which one it is, and the pointer can
// also be null.
static FcDiscoveryShared* FcSharedOf(IocbContext* Context) {
    return (FcDiscoveryShared*)Context->discovery;
}

static CrvDeviceExtension* FcAdapterOfContext(IocbContext* Context) {
    return Context->port->upperContext;
}

// LS_RJT fields of an answer: the reason (byte 2 of word 4) and explanation (byte 1) when the
// status says LS_RJT, else 0.
static UCHAR FcRejectReason(DhiIocb* Response) {
    return FcStatusOf(Response) == IOSTAT_LS_RJT
               ? Response->parameterBytes[DHI_IOCB_LS_RJT_REASON_BYTE]
               : 0;
}

static UCHAR FcRejectExplanation(DhiIocb* Response) {
    return FcStatusOf(Response) == IOSTAT_LS_RJT
               ? Response->parameterBytes[DHI_IOCB_LS_RJT_EXPLANATION_BYTE]
               : 0;
}

// Gives 0 for any status other than a local reject, so callers can compare it with an FC_IOERR
// code without testing the status first.
static UCHAR FcLocalError(DhiIocb* Response) {
    return FcStatusOf(Response) == IOSTAT_LOCAL_REJECT
               ? Response->parameterBytes[DHI_IOCB_LOCAL_REJECT_BYTE]
               : 0;
}

// Returns TRUE when the answer is an error, after tracing and reporting it. It leaves the context
// and its retry count alone; the caller passes the context to FcPortHandleElsError for the retry
// decision.
BOOLEAN FcPortElsCommandError(IocbContext* Context) {
    DhiIocb* r = FcPortResponseOf(Context);
    CrvDeviceExtension* adapter = FcAdapterOfContext(Context);
    UCHAR status = FcStatusOf(r);
    // Bit 7 is masked off, so 0x0A and 0x8A both count as a rejection by the adapter.
    if ((r->ulpCommand & 0x7F) == FC_IOCB_ADAPTER_REJECT) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortElsCommandError: Command rejected: code: %X: status: %X: Word4: %X...\n",
            (ULONG)r->ulpCommand, (ULONG)status, r->parameter);
        FcPortReportEvent(FcSharedOf(Context), FC_EVENT_ELS_COMMAND_REJECTED, 0);
        return TRUE;
    }
    if (status != 0) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsCommandError: Command failed: Status: %X: Word4: %X...\n",
                             (ULONG)status, r->parameter);
        CrvStorEventLog(adapter, FC_LOG_ELS_FAILED, status, r->parameter, 0, 0);
        // The status travels in the second byte of the event argument: status 3 is reported as
        // 0x300.
        FcPortReportEvent(FcSharedOf(Context), FC_EVENT_ELS_COMMAND_FAILED, (ULONG)status << 8);
        return TRUE;
    }
    return FALSE;
}

// FLOGI lost on a loop: the private-loop bring-up. TRUE or FALSE as the retry decision answers.
static BOOLEAN FcHandleFlogiLoopOpen(IocbContext* Context, BaseObject* Base) {
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    FcDiscoveryShared* shared = FcSharedOf(Context);
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleElsError: Open loop condition: Starting discovery...\n");
    // A request that belongs to a per-port object with a nonzero id does not rebuild the loop. It
    // gives back its discovery reference and restarts discovery for that object alone.
    if (shared != nullptr && !shared->baseMarker) {
        FcDiscoveryObject* d = (FcDiscoveryObject*)shared;
        if (d->discoveryId != 0) {
            FcPortDecrementCount(d->shared.port, &d->DiscoveryRefCount, "DiscoveryRefCount");
            // The context is freed here, so FALSE goes back to keep the caller from finishing or
            // freeing it a second time.
            FcPortFreeElsContext(Context);
            FcPortStartDiscovery(d);
            return FALSE;
        }
    }
    // In point-to-point there is no loop to map and no fabric to log in to, so discovery ends here
    // for the whole base object.
    if (base->shared.pointToPoint) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleElsError: Open loop in point-to-point toplogy: discovery done...\n");
        FcPortHandleDiscoveryDoneMulti(base);
        return TRUE;
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleElsError: Private loop in multiplex mode...\n");
    // Nothing was received from the fabric: the parameters registered are the port's own.
    ULONG64 params = Base->f.loginTemplate.physical + 4;
    FcDiscoveryObject* first = base->shared.next;
    if (first != nullptr) {
        // The first discovery object is turned into a private-loop member: link up, on a loop, no
        // fabric login left in either of its two flags, and the base's port id taken over. This
        // comes before the mailbox commands, so that their completion finds the new topology.
        first->shared.linkUp = 1;
        first->shared.loop = 1;
        first->shared.pointToPoint = 0;
        first->shared.fabricLoggedIn = 0;
        first->fabricLoggedIn = 0;
        first->shared.publicLoop = 0;
        first->shared.nPortId = base->shared.nPortId;
        BOOLEAN issued;
        // An unbound base needs the full VFI registration. One that is already bound only has its
        // VPI updated. Both go on in FcPortHandleLoopOpen once the command completes.
        if (!base->bound) {
            issued = FcPortBindIssueRegVFI(base, Context, params, FcPortHandleLoopOpen);
        } else {
            CrvDebugTraceAdapter(
                adapter, "FcPortHandleElsError: Already bound to VFI/VPI: AdiscRefCount: %d...\n",
                (ULONG)first->AdiscRefCount);
            issued = FcPortBindIssueUpdateVPI(first, first, FcPortHandleLoopOpen);
        }
        if (issued) {
            return TRUE;
        }
        // Reached when neither command could be issued. No completion will come to carry on, so
        // the loop map is processed and discovery opened directly.
        FcPortHandleLoopMap(Base, base->loopMapLength);
        FcPortOpenDiscovery(Base, first);
    }
    if (FcPortBindIssueRegVFI(base, Context, params, FcPortHandleLoopOpen)) {
        return TRUE;
    }
    // Last resort when the registration could not be issued either. Without a per-port object the
    // base itself is passed under a cast, which is why discovery routines have to check
    // baseMarker.
    FcPortStartDiscovery(first != nullptr ? first : (FcDiscoveryObject*)base);
    return TRUE;
}

// Decides whether a failed request is sent again. FALSE means the context is no longer the
// caller's: it waits for a retry, is held by resource recovery, or was already freed. TRUE means
// no retry will come, and the caller finishes the request. First the special cases adjust
// retryCount, then the fatal causes set it to 0, and only then is it read.
BOOLEAN FcPortHandleElsError(IocbContext* Context, BaseObject* Base) {
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    DhiIocb* r = FcPortResponseOf(Context);
    UCHAR status = FcStatusOf(r);
    UCHAR localError = FcLocalError(r);
    UCHAR reason = FcRejectReason(r);
    CrvDebugTraceAdapter(adapter, "FcPortHandleElsError: Error condition:  Primary status: %X...\n",
                         (ULONG)status);
    CrvDebugTraceAdapter(adapter, "FcPortHandleElsError: statLocalError: %X...\n",
                         (ULONG)localError);
    CrvDebugTraceAdapter(adapter, "FcPortHandleElsError: statRsn: %X...\n", (ULONG)reason);
    if (Context->ioType == FC_IOTYPE_FLOGI) {
        // This test has to come before the general chain below, which treats the same local error
        // as final. Only requests other than FLOGI get that far with it.
        if (localError == FC_IOERR_LOOP_OPEN_FAILURE) {
            return FcHandleFlogiLoopOpen(Context, Base);
        }
        if (reason == FC_LS_RJT_VENDOR_UNIQUE &&
            r->parameterBytes[FC_LS_RJT_VENDOR_BYTE] == FC_LS_RJT_VENDOR_DIAG) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleElsError: Received LSRJT Vendor Unique Swtich in Diag mode %X...\n",
                0U);
            // With no tries left, the test further down ends the request, so a switch in this mode
            // is not asked again.
            Context->retryCount = 0;
        } else if (reason == FC_LS_RJT_LOGICAL_BUSY) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleElsError: Received LSRJT Fabric may not support BBCredit %X...\n",
                (ULONG)Context->requestArea[FC_FLOGI_BB_SC_N_BYTE]);
            // The request area is changed in place, so the retry sends the reduced value: 0x21
            // becomes 0x01. The retry count is not touched, and the changed FLOGI uses up one of
            // the normal tries.
            Context->requestArea[FC_FLOGI_BB_SC_N_BYTE] &= 0x0F;
        }
    }
    // May raise retryCount to 20, so it runs before the chain below, whose causes can still force
    // the count to 0.
    FcPortHandleElsErrorSpecial(Context);
    if (reason == FC_LS_RJT_CMD_UNSUPPORTED) {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleElsError: Received LSRJT_CMD_UNSUPPORTED: No retries...\n");
        Context->retryCount = 0;
    } else if (localError == FC_IOERR_LINK_DOWN) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleElsError: IOERR_LINK_DOWN: No retries...\n");
        Context->retryCount = 0;
    } else if (localError == FC_IOERR_INVALID_RPI) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleElsError: IOERR_INVALID_RPI: No retries...\n");
        Context->retryCount = 0;
    } else if (localError == FC_IOERR_LOOP_OPEN_FAILURE) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleElsError: IOERR_LOOP_OPEN_FAILURE: No retries...\n");
        Context->retryCount = 0;
    } else if (base->shared.state == FC_DISCOVERY_CLOSING ||
               base->shared.state == FC_DISCOVERY_CLOSED) {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleElsError: %X Discovery in Close state %d (%X)...\n",
            (ULONG)(ULONG_PTR)base, (ULONG)base->shared.state, (ULONG)(ULONG_PTR)Context);
        Context->retryCount = 0;
    }
    FcDiscoveryShared* shared = FcSharedOf(Context);
    // A count of 0 ends the request. Starting from 3, three failures leave 2, 1 and 0 and are each
    // retried; the fourth finds 0 and returns TRUE, so the request went out four times.
    if (Context->retryCount == 0) {
        FcPortReportEvent(shared, FC_EVENT_ELS_NO_RETRY, 0);
        return TRUE;
    }
    // Recovery has taken over the request. It returns before the count is lowered, so waiting for
    // the resource costs no retry.
    if (FcPortHandleResourceError(Context, Base)) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleElsError: Pending UNREG_DID...\n");
        return FALSE;
    }
    // The unlimited value is never counted down, so such a request stops only when one of the
    // causes above sets the count to 0.
    if (Context->retryCount != FC_RETRY_UNLIMITED) {
        Context->retryCount--;
    }
    Context->retryState = FC_RETRY_STATE_WAITING;
    // A delay of 0 is raised to 1, so a retry is never due in the tick in which it failed. At tick
    // 100, a delay of 0 gives 101 and a delay of 5 gives 105.
    ULONG delay = Context->retryDelay != 0 ? Context->retryDelay : 1;
    // Requests without a per-port object are timed by the base's tick count and are not put on a
    // list here; the due tick and the waiting state are all that marks them.
    if (shared == nullptr || shared->baseMarker) {
        Context->retryDueTick = base->tickCount + delay;  // the tick the timed retry reads
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleElsError: Setting retry: BaseDiscoveryObject: %X: DueTime: %d...\n",
            (ULONG)(ULONG_PTR)base, Context->retryDueTick);
        return FALSE;
    }
    FcDiscoveryObject* d = (FcDiscoveryObject*)shared;
    // The due tick is taken from the object whose timedRetries list holds the context. The two
    // objects keep separate tick counts, so mixing them would make the retry early or late.
    Context->retryDueTick = d->tickCount + delay;
    // Marks that the context's links entry is in use on timedRetries. The entry can be on one list
    // at a time, so the context must come off before it is queued elsewhere.
    Context->flags |= DHI_CONTEXT_FLAG_RETRY_QUEUED;
    CrvSanityInsertTailList(&d->timedRetries, &Context->links);
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleElsError: Queueing retry: DiscoveryId: %d: DueTime: %d...\n",
                         (ULONG)d->discoveryId, Context->retryDueTick);
    return FALSE;
}

// The ELS-event record of the management interface.
#pragma pack(push, 1)
struct FcElsEventRecord {
    // Stays 0, because the record is zero-initialised and this field is not written afterwards.
    ULONG reserved;
    UCHAR nodeWwpn[8];
    ULONG elsCommand;
    ULONG reason;
    ULONG explanation;
};
#pragma pack(pop)
// The members add up to 4 + 8 + 4 + 4 + 4 = 24. The record is passed on as a bare pointer without
// a length, so a change of layout should stop the build here.
static_assert(sizeof(FcElsEventRecord) == 24);

// Does two separate things: it tells the management interface about the failed command, and it
// gives requests that carry the special-errors flag a longer retry schedule when the peer is busy
// with the same command.
void FcPortHandleElsErrorSpecial(IocbContext* Context) {
    CrvDeviceExtension* adapter = FcAdapterOfContext(Context);
    FcDiscoveryShared* shared = FcSharedOf(Context);
    DhiIocb* r = FcPortResponseOf(Context);
    FcNodeObject* node = (FcNodeObject*)Context->node;
    // Id 0 stands for the base object or for no discovery object; discoveryId is read only after
    // baseMarker has shown that the field exists.
    USHORT id =
        (shared == nullptr || shared->baseMarker) ? 0 : ((FcDiscoveryObject*)shared)->discoveryId;
    // Both pointers are needed for the record: the node supplies the remote port name, and the
    // shared head supplies the local one.
    if (node != nullptr && shared != nullptr &&
        CrvWmiIsEventEnabled(adapter, FC_WMI_CLASS_ELS, FC_WMI_EVENT_ELS, id)) {
        FcElsEventRecord record = {};
        CrvSanityMemCopy(record.nodeWwpn, node->wwpn, (LONG)FC_WWN_SIZE);
        record.elsCommand = Context->elsCommand;
        record.reason = r->parameterBytes[DHI_IOCB_LS_RJT_REASON_BYTE];
        record.explanation = r->parameterBytes[DHI_IOCB_LS_RJT_EXPLANATION_BYTE];
        CrvWmiFireElsEvent(adapter, FC_WMI_EVENT_ELS, shared->wwpn, &record);
    }
    if ((Context->flags & DHI_CONTEXT_FLAG_SPECIAL_ERRORS) == 0) {
        return;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleElsErrorSpecial: Looking for special error conditions...\n");
    if (FcRejectReason(r) == FC_LS_RJT_UNABLE) {
        UCHAR explanation = FcRejectExplanation(r);
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleElsErrorSpecial: UNABLE_TPC: explanation: %X...\n",
                             (ULONG)explanation);
        if (explanation == FC_LS_RJT_EXP_IN_PROGRESS) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleElsErrorSpecial: Found special condition: unable to process: command in progress...\n");
            // Replaces the request's own schedule with 20 retries, 5 ticks apart, so a peer that
            // stays busy is given about 100 ticks before the request is given up.
            Context->retryCount = FC_BUSY_RETRIES;
            Context->retryDelay = FC_BUSY_RETRY_DELAY;
        }
    }
    // The flag works once and is dropped even if the condition was not found. If it stayed set,
    // each busy answer would put the count back to 20 and the retries would never run out.
    Context->flags &= (UCHAR)~DHI_CONTEXT_FLAG_SPECIAL_ERRORS;
}

// ---- ADISC ----

BOOLEAN FcPortIssueAdisc(FcDiscoveryObject* Discovery, ULONG Did) {
    CrvDeviceExtension* adapter = Discovery->shared.port->upperContext;
    FcNodeObject* node = FcPortFindNode(Discovery, Did);
    if (node == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueAdisc: Issuing ADISC to non-existent node...\n");
        FcPortReportEvent(&Discovery->shared, FC_EVENT_ADISC_UNKNOWN_NODE, 0);
        return FALSE;
    }
    // A node has at most one ADISC outstanding. A second one would share the node's flags and its
    // reference with the first.
    if (node->Adisc) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueAdisc: ADISC already pending...\n");
        return FALSE;
    }
    FcPortIndicateStateChange(Discovery, node, FC_STATE_PROGRESS, 0, FC_STATE_MASK_ALL);
    node->Adisc = 1;
    IocbContext* c = FcPortTakeElsContext(Discovery);
    if (c == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueAdisc:  Unable to allocate context...\n");
        FcPortReportEvent(&Discovery->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
        // No ADISC is outstanding: the node must not look as if validation were in progress.
        node->Adisc = 0;
        return FALSE;
    }
    FcPortBuildAdiscPayload(Discovery, c->requestArea);
    // Contexts are reused. Clearing the response area keeps names left by an earlier request from
    // being compared as if this node had sent them.
    CrvSanityZeroMemory(c->responseArea, FC_ADISC_RESPONSE_CLEAR);
    c->node = node;
    c->elsCommand = FC_ELS_ADISC;
    c->retryCount = FC_ADISC_RETRIES;
    // The request goes out on the node's existing rpi, since ADISC checks a login that is already
    // there and does not create one.
    FcPortBuildElsRequest(Discovery, c, Did, node->rpi, FC_ADISC_PAYLOAD_LENGTH);
    // The control fields are set in the iocb that was just built, so this has to stay after
    // FcPortBuildElsRequest and before the start.
    if (FcPortIsVirtualMode(Discovery)) {
        FcPortSetControlFields(Discovery->shared.port, Discovery->base, Discovery, c->iocb,
                               FC_OPTYPE_VPI);
    }
    c->completionRoutine = FcPortAdiscResponseHandler;
    c->completionArgument = Discovery->shared.baseObject;
    FcPortStartElsRequest(c);
    return TRUE;
}

// Does nothing unless the node has an authentication context and the base has a callback.
static void FcCallNodeEvent(FcDiscoveryObject* Discovery, FcNodeObject* Node, ULONG Code) {
    BaseDiscoveryObject* base = Discovery->base;
    if (Node->authContext == nullptr || base == nullptr || base->nodeEvent == nullptr) {
        return;
    }
    // The callback has no parameter for the code, so it is left in the base object first. The
    // callback's result then decides whether authentication counts as pending for the node.
    base->authenticationCode = Code;
    Node->AuthPending = (UCHAR)base->nodeEvent(base, Discovery, Node);
}

// The node's validation is over: its reference goes, and the last one ends the phase.
static void FcReleaseValidationRef(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    // The flag ties each node to one count in ValidationRefCount. A second call for the same node
    // finds it clear and cannot lower the count again.
    if (!Node->ValidationRef) {
        return;
    }
    Node->ValidationRef = 0;
    FcPortDecrementCount(Discovery->shared.port, &Discovery->ValidationRefCount,
                         "ValidationRefCount");
    // Other nodes are still being validated. With three counted nodes the first two calls leave 2
    // and 1 and stop here, and the third goes on to end the phase.
    if (Discovery->ValidationRefCount != 0) {
        return;
    }
    // A state change that arrived meanwhile makes the node list out of date, so the name server is
    // read again instead of ending the poll sequence.
    if (Discovery->rscnPending) {
        FcPortRscnInitiateSnsRead(Discovery);
    } else {
        FcPortTerminatePollSequence(Discovery);
    }
}

static void FcReLoginAfterAdisc(FcNodeObject* Node) {
    Node->ReloginRequested = 1;
    FcPortReLogin(Node, FC_RELOGIN_ADISC);
}

// Finishes an ADISC in one of three ways: retry, login again, or node confirmed. Except for a
// retry, each outcome then gives back the node's ADISC reference, if it holds one, and frees the
// context.
void FcPortAdiscResponseHandler(IocbContext* Context, PVOID Argument) {
    BaseObject* baseObject = (BaseObject*)Argument;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    FcNodeObject* node = (FcNodeObject*)Context->node;
    CrvDeviceExtension* adapter = baseObject->f.port->upperContext;
    DhiIocb* r = FcPortResponseOf(Context);
    BOOLEAN relogin = FALSE;
    if (FcPortElsCommandError(Context)) {
        // Runs for each failed attempt, including those that are retried afterwards.
        FcCallNodeEvent(d, node, FC_AUTH_CODE_FAILED);
        if (node->LogoDuringAdisc) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAdiscResponseHandler: Aborting ADISC sequence due to received LOGO...\n");
            // Setting the count to 0 makes FcPortHandleElsError give up. This cause and the two
            // below mean that the login itself is gone or unusable, so repeating the ADISC could
            // not succeed.
            Context->retryCount = 0;
        } else if (FcRejectReason(r) == FC_LS_RJT_UNABLE &&
                   FcRejectExplanation(r) == FC_LS_RJT_EXP_LOGIN_REQUIRED) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAdiscResponseHandler: Aborting ADISC sequence due to received LSRJT Login Required...\n");
            Context->retryCount = 0;
        } else if (FcLocalError(r) == FC_IOERR_INVALID_RPI) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAdiscResponseHandler: Aborting ADISC sequence due to received LocalRjt InvalidRPI...\n");
            Context->retryCount = 0;
        }
        // The context now belongs to the retry. The node keeps its Adisc flag and its reference,
        // so the counts still include it until the final answer.
        if (!FcPortHandleElsError(Context, baseObject)) {
            return;
        }
        FcPortReportEvent(&d->shared, FC_EVENT_ADISC_FAILED, 0);
        // After a received LOGO, neither the state changes nor a new login are started from here.
        // In the other cases the node is reported down and logged in again.
        if (!node->LogoDuringAdisc) {
            FcPortIndicateStateChange(d, node, FC_STATE_TARGET_UNAVAILABLE, 0, FC_STATE_MASK_ALL);
            FcPortIndicateStateChange(d, node, FC_STATE_NODE_DOWN, 0, FC_STATE_MASK_ALL);
            FcPortIndicateStateChange(d, node, FC_STATE_COMPANION, FC_MANAGEMENT_NODE_UNAVAILABLE,
                                      FC_STATE_MASK_ALL);
            relogin = TRUE;
        }
    } else {
        const UCHAR* a = Context->responseArea;
        // Both names must match those stored at login. A different name means that another device,
        // or a changed one, now answers at this address, so the old login cannot be kept. The port
        // name is tested first, so if both differ only that event is reported.
        BOOLEAN portMatch =
            CrvSanityMemCompare(a + FC_ADISC_ACC_WWPN, node->wwpn, FC_WWN_SIZE) == 0;
        BOOLEAN nodeMatch =
            CrvSanityMemCompare(a + FC_ADISC_ACC_WWNN, node->wwnn, FC_WWN_SIZE) == 0;
        if (!portMatch) {
            FcPortReportEvent(&d->shared, FC_EVENT_ADISC_PORT_NAME_CHANGED, 0);
            relogin = TRUE;
        } else if (!nodeMatch) {
            FcPortReportEvent(&d->shared, FC_EVENT_ADISC_NODE_NAME_CHANGED, 0);
            // Matching names confirm the node only while its port login still stands.
            relogin = TRUE;
        } else if (node->PortLogin) {
            CrvDebugTraceAdapter(adapter, "FcPortAdiscResponseHandler: Valid ADISC response...\n");
            // Both flags are cleared before the state changes, so whoever is told that the node is
            // up does not find it still under validation.
            node->Adisc = 0;
            node->ValidateRequested = 0;
            FcCallNodeEvent(d, node, FC_AUTH_CODE_VALID);
            FcPortIndicateStateChange(d, node, FC_STATE_NODE_UP, 0, FC_STATE_MASK_ALL);
            FcPortIndicateStateChange(d, node, FC_STATE_COMPANION, FC_MANAGEMENT_NODE_AVAILABLE,
                                      FC_STATE_MASK_ALL);
            CrvStorEventLog(adapter, FC_LOG_ADISC_VALID, node->did, 0, 0, 0);
            FcReleaseValidationRef(d, node);
        }
    }
    // Cleared only after the failure path has read it twice, so that the next ADISC of this node
    // starts without it.
    node->LogoDuringAdisc = 0;
    if (relogin) {
        FcReLoginAfterAdisc(node);
    }
    // Nodes counted in AdiscRefCount hold up the end of the pass. The flag makes sure that each
    // gives back its count once, whether the ADISC succeeded or failed.
    if (node->AdiscRef) {
        FcPortDecrementCount(d->shared.port, &d->AdiscRefCount, "AdiscRefCount");
        node->AdiscRef = 0;
        node->InNameServerData = 1;
        CrvDebugTraceAdapter(
            adapter, "FcPortAdiscResponseHandler: DID: %X: has ADISC ref: AdiscRefCount: %d...\n",
            node->did, (ULONG)d->AdiscRefCount);
        // Traffic for this node is released at once and does not wait for the remaining ADISCs.
        FcPortReleaseTraffic(d->base, d, node);
        // The last reference ends the phase: with a count of 2, the first answer leaves 1 and only
        // the second gets in here.
        if (d->AdiscRefCount == 0) {
            // Where the VFI and VPI were kept, the port is bound again instead of ending the
            // sequence. The reference count is lowered before that call, and the zero test keeps
            // it from wrapping.
            if (d->keepVfiVpi && d->base->VpiRefCount != 0) {
                FcPortDecrementCount(d->shared.port, &d->base->VpiRefCount, "VpiRefCount");
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortAdiscResponseHandler: About to re-assert VPI: adjusted VpiRefCount: %d...\n",
                    (ULONG)d->base->VpiRefCount);
                FcPortBindToVport(d, nullptr, 1);
            } else {
                FcPortTerminatePollSequenceMulti(d->base);
            }
        }
    }
    // Freed last, because the response area, the reject bytes and the retry count read above all
    // belong to the context.
    FcPortFreeElsContext(Context);
}

// ---- the end of a pass and its start ----

BOOLEAN FcPortTerminatePollSequence(FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = Discovery->shared.port->upperContext;
    // A base object can arrive here under a cast. It has no per-port discovery to finish, so it
    // counts as done.
    if (Discovery->shared.baseMarker) {
        CrvDebugTraceAdapter(
            adapter, "FcPortTerminatePollSequence: No action taken: Base discovery context...\n");
        return TRUE;
    }
    FcPortHandleDiscoveryDone(Discovery);
    CrvDebugTraceAdapter(
        adapter, "FcPortTerminatePollSequence: Poll sequence complete: DiscoveryId: %d...\n",
        (ULONG)Discovery->discoveryId);
    return TRUE;
}

// Ends the sequence for the whole base object, where the routine above finishes a single discovery
// object.
BOOLEAN FcPortTerminatePollSequenceMulti(BaseDiscoveryObject* Base) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    Base->discoveryInitiated = 0;
    CrvDebugTraceAdapter(adapter,
                         "FcPortTerminatePollSequenceMulti: Sequence complete: object: %X...\n",
                         (ULONG)(ULONG_PTR)Base);
    // A differing tag means that a link event came in after the last one acknowledged: with 4
    // cleared and 5 current, CLEAR_LA is needed. The flag is only ever set here, so a need noted
    // earlier is kept even when the tags agree.
    if (Base->clearLaEventTag != Base->shared.baseObject->f.linkEventTag) {
        Base->clearLaNeeded = 1;
    }
    if (Base->clearLaNeeded) {
        // Called without a discovery object or a node, unlike the release for a single node in the
        // ADISC handler.
        FcPortReleaseTraffic(Base, nullptr, nullptr);
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortTerminatePollSequenceMulti: CLEAR_LA not needed...\n");
    }
    return TRUE;
}

// Called for the nodes of a discovery object. The context argument is not a pointer but a boolean
// packed into one.
static BOOLEAN FcClearPendingNode(FcNodeObject* Node, PVOID Context) {
    BOOLEAN dhi4 = (BOOLEAN)(ULONG_PTR)Context;
    if (Node->PlogiPending || Node->PrliPending || Node->RegPending) {
        CrvDebugTraceAdapter(
            Node->owner->shared.port->upperContext,
            "FcPortClearPendingLogins: Detected pending state for node: %X: Did: %X: state: %d:%d:%d...\n",
            (ULONG)(ULONG_PTR)Node, Node->did, (ULONG)Node->PlogiPending, (ULONG)Node->PrliPending,
            (ULONG)Node->RegPending);
    }
    Node->PlogiPending = 0;
    Node->PrliPending = 0;
    // On a DHI-4 adapter a pending registration outlives the reset of the logins; on lower levels
    // it is forgotten along with them.
    if (!dhi4) {
        Node->RegPending = 0;
    }
    return FALSE;
}

// Drops the login state left by the previous pass, so that nodes stuck as pending are not passed
// over in the new one.
void FcPortClearPendingLogins(FcDiscoveryObject* Discovery) {
    PortObject* port = Discovery->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    if (Discovery->DiscoveryRefCount != 0) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortClearPendingLogins: non-zero Discovery ref count: %d: DiscoveryId: %d...\n",
            (ULONG)Discovery->DiscoveryRefCount, (ULONG)Discovery->discoveryId);
    } else {
        CrvDebugTraceAdapter(
            adapter, "FcPortClearPendingLogins: Discovery ref count clear: DiscoveryId: %d...\n",
            (ULONG)Discovery->discoveryId);
    }
    BOOLEAN dhi4 = DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4;
    FcPortCoreEnumerateNode(Discovery, FcClearPendingNode, (PVOID)(ULONG_PTR)dhi4);
    Discovery->DiscoverySequence++;
    // The count is set to 0 rather than counted down, since the logins that held the references
    // were just cleared. The sequence number moves on at the same time, which sets the new pass
    // apart from the old one.
    Discovery->DiscoveryRefCount = 0;
}

// ---- node exchanges ----

static IocbContext* FcTakeXriContext(FcDiscoveryObject* Discovery, PCSTR Routine) {
    // When no context is free, the failure is traced under the caller's name and reported once
    // here, so the callers only have to return FALSE.
    IocbContext* c = FcPortTakeElsContext(Discovery);
    if (c == nullptr) {
        CrvDebugTraceAdapter(Discovery->shared.port->upperContext,
                             "%s: Could not get IocbContext...\n", Routine);
        FcPortReportEvent(&Discovery->shared, FC_EVENT_NO_IOCB_CONTEXT, 0);
    }
    return c;
}

// CREATE_XRI or CLOSE_XRI: a zeroed body with tag, context and command, then on the ring.
static void FcStartXriRequest(IocbContext* Context, FcDiscoveryObject* Discovery, UCHAR Command,
                              USHORT ContextField, PDHI_IOCB_COMPLETION Completion) {
    DhiIocb* iocb = Context->iocb;
    CrvSanityZeroMemory(iocb, sizeof(*iocb));
    // Clearing the iocb also wiped its tag. It has to be restored from the context, because the
    // tag is what ties the adapter's answer to this request.
    iocb->ioTag = Context->ioTag;
    // This field means different things to the two commands: CREATE_XRI passes the node's rpi,
    // CLOSE_XRI passes the exchange to be closed.
    iocb->ulpContext = ContextField;
    iocb->ownerStatus = 0x03;
    iocb->ulpCommand = Command;
    Context->bdesInUse = 0;
    Context->completionRoutine = Completion;
    Context->completionArgument = Discovery->shared.baseObject;
    FcPortStartElsRequest(Context);
}

// Code is kept as the context's ioType, and the response handler uses it to tell who is waiting.
// On FALSE nothing was started, so the waiting requests are not completed from here.
BOOLEAN FcPortIssueCreateXri(FcNodeObject* Node, UCHAR Code) {
    FcDiscoveryObject* d = Node->owner;
    CrvDebugTraceAdapter(Node->owner->shared.port->upperContext,
                         "FcPortIssueCreateXri: Issuing command type %X to device %X...\n",
                         (ULONG)Code, Node->did);
    IocbContext* c = FcTakeXriContext(d, "FcPortIssueCreateXri");
    if (c == nullptr) {
        return FALSE;
    }
    c->ioType = Code;
    c->node = Node;
    c->did = Node->did;
    FcStartXriRequest(c, d, FC_IOCB_CREATE_XRI, Node->rpi, FcPortCreateXriResponseHandler);
    return TRUE;
}

void FcPortCreateXriResponseHandler(IocbContext* Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    FcNodeObject* node = (FcNodeObject*)Context->node;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    CrvDeviceExtension* adapter = FcAdapterOfContext(Context);
    DhiIocb* r = FcPortResponseOf(Context);
    UCHAR status = FcStatusOf(r);
    // The adapter returns the new exchange in the field that carried the rpi in the request.
    USHORT xri = r->ulpContext;
    CrvDebugTraceAdapter(adapter, "FcPortCreateXriResponseHandler: response from %X: %X:%X...\n",
                         Context->did, (ULONG)status, (ULONG)xri);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortCreateXriResponseHandler: Unsuccessful ulpStatus: %X...\n",
                             (ULONG)status);
        FcPortReportEvent(&d->shared, FC_EVENT_CREATE_XRI_FAILED, (ULONG)status << 8);
        if (Context->ioType == FC_IOTYPE_CREATE_XRI_NET) {
            CrvDebugTraceAdapter(
                adapter, "FcPortCreateXriReponseHandler: Create XRI for network failed...\n");
            // Freed before the waiters are completed, so the context is available again to
            // whatever they start. Node and discovery object were copied to locals beforehand and
            // stay usable.
            FcPortFreeElsContext(Context);
            // Waiters are completed on failure too, with FC_XRI_NONE; otherwise they would wait
            // for good and the node would keep its XriPending flag.
            FcPortChannelXriComplete(node, nullptr, FC_XRI_NONE);
            return;
        }
        if (Context->ioType == FC_IOTYPE_CREATE_XRI) {
            FcPortFreeElsContext(Context);
            CrvDebugTraceAdapter(
                adapter, "FcPortCreateXriReponseHandler: Create generalized XRI failed...\n");
            FcPortChannelXriComplete(node, node->channelRequest, FC_XRI_NONE);
            return;
        }
        FcPortFreeElsContext(Context);
        // No channel client waits for a request of another type, so discovery simply carries on.
        FcPortStartDiscovery(d);
        return;
    }
    if (Context->ioType == FC_IOTYPE_CREATE_XRI_NET) {
        CrvDebugTraceAdapter(adapter, "FcPortCreateXriReponseHandler: Create XRI for network...\n");
        FcPortChannelXriComplete(node, nullptr, xri);
    } else if (Context->ioType == FC_IOTYPE_CREATE_XRI) {
        CrvDebugTraceAdapter(adapter, "FcPortCreateXriReponseHandler: Create generalized XRI...\n");
        // Here the exchange goes to the one request stored in the node, while the network case
        // above passes null and so makes it the node's shared openXri.
        FcPortChannelXriComplete(node, node->channelRequest, xri);
    } else {
        CrvDebugTraceAdapter(adapter,
                             "FcPortCreateXriResponseHandler: Invalid Create XRI completed..\n");
    }
    FcPortFreeElsContext(Context);
}

// No node is attached and nobody waits for the result; the response handler only traces it and
// frees the context, whatever the status.
BOOLEAN FcPortIssueCloseXri(FcDiscoveryObject* Discovery, UCHAR Code, USHORT Xri) {
    CrvDebugTraceAdapter(Discovery->shared.port->upperContext,
                         "FcPortIssueCloseXri: Issuing command type %X...\n", (ULONG)Code);
    IocbContext* c = FcTakeXriContext(Discovery, "FcPortIssueCloseXri");
    if (c == nullptr) {
        return FALSE;
    }
    c->ioType = Code;
    FcStartXriRequest(c, Discovery, FC_IOCB_CLOSE_XRI, Xri, FcPortCloseXriResponseHandler);
    return TRUE;
}

void FcPortCloseXriResponseHandler(IocbContext* Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Argument);
    DhiIocb* r = FcPortResponseOf(Context);
    CrvDebugTraceAdapter(FcAdapterOfContext(Context),
                         "FcPortCloseXriResponseHandler: response from %x: %x,%x\n", Context->did,
                         (ULONG)FcStatusOf(r), (ULONG)r->ulpContext);
    FcPortFreeElsContext(Context);
}

// The node pointer is how the request learns its result, and null says that there is no node. The
// request is not touched after its completion routine has run.
static void FcCompleteChannelRequest(IocbContext* Request, FcNodeObject* Node) {
    Request->node = Node;
    if (Request->completionRoutine != nullptr) {
        Request->completionRoutine(Request, Request->completionArgument);
    }
}

// Works in two ways. With a request, the exchange belongs to that request alone. Without one, it
// becomes the node's open exchange, and everything that was waiting on the node is completed.
void FcPortChannelXriComplete(FcNodeObject* Node, IocbContext* Request, USHORT Xri) {
    if (Node == nullptr) {
        if (Request != nullptr) {
            FcCompleteChannelRequest(Request, nullptr);
        }
        return;
    }
    CrvDeviceExtension* adapter = Node->owner->shared.port->upperContext;
    CrvDebugTraceAdapter(
        adapter, "FcPortChannelXriComplete: Have XRI: %X: Context: %X: Pend Context: %X...\n",
        (ULONG)Xri, (ULONG)(ULONG_PTR)Request, (ULONG)(ULONG_PTR)Node->channelRequest);
    if (Request != nullptr) {
        Request->channelXri = Xri;
        FcCompleteChannelRequest(Request, Node);
        // Cleared only after the completion, so the routine still sees the node as pending while
        // it runs.
        Node->XriPending = 0;
        CrvDebugTraceAdapter(adapter,
                             "FcPortChannelXriComplete: Pending XRI state cleared: Node: %X...\n",
                             (ULONG)(ULONG_PTR)Node);
        return;
    }
    // Stored before any waiter runs, since these requests do not get the exchange in channelXri
    // and have to find it in the node.
    Node->openXri = Xri;
    IocbContext* pending = Node->channelRequest;
    // Detached before its completion is called, so that a new request the routine may store there
    // is not wiped out afterwards.
    Node->channelRequest = nullptr;
    if (pending != nullptr) {
        FcCompleteChannelRequest(pending, Node);
    }
    // The head is read anew in each round and unlinked before its completion, so the loop stays
    // valid if a completion changes the queue, and it also serves entries added meanwhile.
    while (!IsListEmpty(&Node->channelQueue)) {
        PLIST_ENTRY entry = Node->channelQueue.Flink;
        CrvSanityRemoveEntryList(entry);
        FcCompleteChannelRequest(CONTAINING_RECORD(entry, IocbContext, links), Node);
    }
    Node->XriPending = 0;
    CrvDebugTraceAdapter(adapter,
                         "FcPortChannelXriComplete: Pending XRI queue cleared: Node: %X...\n",
                         (ULONG)(ULONG_PTR)Node);
}

// ---- the next CT step ----

// The FDMI sequence of a physical port after DPRT: FDMI-2 where asked for (or Keen SAN on FC).
static BOOLEAN FcWantsFdmi2(FcDiscoveryObject* Discovery, BOOLEAN Fcoe) {
    return Discovery->shared.enableFdmi == 2 || (!Fcoe && Discovery->shared.enableKeenSan);
}

static BOOLEAN FcIsFcoePort(PortObject* Port) {
    return Port->fcoe != 0;
}

// Each answered step starts the next one, so the order of registration lies in this switch. Name
// server: RFT_ID, RFF_ID, the NVMe RFF_ID if enabled, RNN_ID, RSNN_NN, RSPN_ID, then RSCN
// registration. FDMI: DHBA, DPRT, RHBA, RPA.
void FcPortAsynchResponseHandler(IocbContext* Context, PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    FcNodeObject* ns = d->nameServerNode;
    FcNodeObject* ms = d->managementServerNode;
    BOOLEAN nvme = FcPortIsNvmeEnabled(Port);
    BOOLEAN fcoe = FcIsFcoePort(Port);
    ULONG step = Context->ioType;
    // A DHI-2/3 adapter answers a GEN_REQUEST with the response length in the parameter word;
    // the DHI-4 translation puts it into the BDE's size.
    const DhiIocb* response = FcPortResponseOf(Context);
    // Only the low 24 bits hold the length: 0x05000200 gives 0x200, or 512 bytes.
    ULONG length = DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4 ? response->bde.sizeFlags & 0x00FFFFFF
                                                             : response->parameter & 0x00FFFFFF;
    // The step and the length were read before this line because they come from the context.
    // Freeing it now lets the next step use it again.
    FcPortFreeElsContext(Context);
    FcNameServerBuffer buffer = {};
    switch (step) {
        case FC_CT_STEP_GID_FT_FCP:
        case FC_CT_STEP_GID_FT_NVME: {
            BOOLEAN nvmeAnswer = step == FC_CT_STEP_GID_FT_NVME;
            // Without a buffer the answer is skipped, but the sequence still goes on, so discovery
            // is not left hanging.
            if (FcPortGetNameServerBuffer(d->shared.baseObject, d->discoveryId, &buffer)) {
                FcPortHandleNameServerResponse(d, (const UCHAR*)buffer.virtualAddress, length,
                                               nvmeAnswer);
            }
            // With NVMe enabled, the FCP answer is followed by a second query, and discovery
            // starts only after that one, when both answers have been worked in.
            if (!nvmeAnswer && nvme && ns != nullptr) {
                FcPortInitiateCT(ns, FC_CT_CODE_NVME_QUERY);
                return;
            }
            CrvDebugTraceAdapter(
                adapter,
                nvmeAnswer
                    ? "FcPortAsynchResponseHandler: IOTYPE_NVME_CT_REQ: starting discovery...\n"
                    : "FcPortAsynchResponseHandler: IOTYPE_CT_REQ: starting discovery...\n");
            FcPortStartDiscovery(d);
            return;
        }
        case FC_CT_STEP_RFT_ID:
            FcPortInitiateCT(ns, FC_CT_CODE_RFF_ID);
            return;
        case FC_CT_STEP_RFF_ID_FCP:
            // The NVMe features are registered in a step of their own, which leads back to RNN_ID;
            // without NVMe that step is left out.
            FcPortInitiateCT(ns, nvme ? FC_CT_CODE_NVME_RFF_ID : FC_CT_CODE_RNN_ID);
            return;
        case FC_CT_STEP_RFF_ID_NVME:
            FcPortInitiateCT(ns, FC_CT_CODE_RNN_ID);
            return;
        case FC_CT_STEP_RNN_ID:
            FcPortInitiateCT(ns, FC_CT_CODE_RSNN_NN);
            return;
        case FC_CT_STEP_RSNN_NN:
            FcPortInitiateCT(ns, FC_CT_CODE_RSPN_ID);
            return;
        case FC_CT_STEP_RSPN_ID:
            // The names are registered by now, so the virtual port is reported as active before
            // state-change notices are asked for.
            if (d->base != nullptr && d->base->vportActivated != nullptr) {
                d->base->vportActivated(d->base, d, d);
            }
            FcPortIssueRscnRegistration(d);
            return;
        case FC_CT_STEP_DHBA:
            FcPortInitiateCT(ms, FC_CT_FDMI_CODE(FC_CT_STEP_DPRT));
            return;
        case FC_CT_STEP_RHBA_FDMI1:
            FcPortInitiateCT(ms, FC_CT_FDMI_CODE(FC_CT_STEP_RPA_FDMI1));
            return;
        case FC_CT_STEP_DPRT:
            // With enableFdmi at 2 the FDMI-2 form is sent on any port. With 1 it is sent only on
            // a port that is not FCoE and has Keen SAN enabled; otherwise FDMI-1 follows.
            FcPortInitiateCT(ms, FC_CT_FDMI_CODE(FcWantsFdmi2(d, fcoe) ? FC_CT_STEP_RHBA_FDMI2
                                                                       : FC_CT_STEP_RHBA_FDMI1));
            return;
        case FC_CT_STEP_RPA_FDMI1:
            // The FDMI-1 sequence ends here, and the login to the management server is given up.
            FcPortUnRegMgmtLogin(d);
            return;
        case FC_CT_STEP_RHBA_FDMI2:
            FcPortInitiateCT(
                ms, FC_CT_FDMI_CODE(!fcoe && d->shared.enableKeenSan ? FC_CT_STEP_RPA_KEEN
                                                                     : FC_CT_STEP_RPA_FDMI2));
            return;
        // If the FDMI-2 registration fails, the sequence falls back to FDMI-1 instead of leaving
        // the adapter unregistered.
        case FC_CT_STEP_RHBA_FDMI2_FAILED:
            FcPortInitiateCT(ms, FC_CT_FDMI_CODE(FC_CT_STEP_RHBA_FDMI1));
            return;
        case FC_CT_STEP_RPA_KEEN:
        case FC_CT_STEP_RPA_FDMI2:
            // Set only at the end of the FDMI-2 path; the FDMI-1 path ends without it.
            d->shared.fdmiRegistered = 1;
            return;
        case FC_CT_STEP_RPA_KEEN_FAILED:
            // Failure of the Keen SAN attributes drops back to the plain FDMI-2 attributes, so the
            // HBA registration already made is still used.
            FcPortInitiateCT(ms, FC_CT_FDMI_CODE(FC_CT_STEP_RPA_FDMI2));
            return;
        case FC_CT_STEP_RPA_COUNT:
            return;
        default:
            CrvDebugTraceAdapter(
                adapter, "FcPortAsynchResponseHandler: Invalid request type: %X...\n", step);
            return;
    }
}
