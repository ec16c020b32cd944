// The end of logins: LOGO and its answer, the unregistrations a login ends with (UNREG_LOGIN
// on DHI-2/3, UNREG_RPI on DHI-4) and what their completion does by type, the node reset entry,
// the purge of nodes a pass no longer saw, the management-server logout, the diagnostic RPI
// release, and the per-object node timer and statistics services. Adapter lock held; an
// unregistered RPI stays reserved for 120 ticks before the object's timer releases it.
#include "crvstor/fcport/fcport.h"

#include <fcbytes.h>

#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/trace.h"

#define FC_LOG_LOGO_DONE 105
#define FC_AUTH_CODE_NODE_GONE 3
#define FC_LOGO_FABRIC_TIMEOUT 2  // seconds
#define FC_LOGO_FIP_ELS_ID (1U << 25)
// Payload layout: byte 0 holds the ELS command, bytes 4 to 7 the sender's N_Port address and bytes
// 8 onward its WWPN. FcPortIssueLogo zeroes the rest, so the bytes between the command and the
// address go out as zero.
#define FC_LOGO_ID_OFFSET 4
#define FC_LOGO_WWPN_OFFSET 8
#define FC_BASE_RESET_FABRIC_LOGIN 1

static CrvDeviceExtension* FcAdapterOf(FcDiscoveryObject* Discovery) {
    return Discovery->shared.port->upperContext;
}

// Sets the flag and the tick together, since a reservation without a fresh tick would run against
// the time of an earlier one. With the owner's tickCount at 1000 and the 120-tick hold,
// RpiReleaseTick becomes 1120. The tick is the owning object's own count, so it may be compared
// only with that object's tickCount.
static void FcReserveRpi(FcNodeObject* Node) {
    Node->RpiReserved = 1;
    Node->RpiReleaseTick = Node->owner->tickCount + FC_RPI_RELEASE_TICKS;
}

// Tells the base's nodeEvent callback about a node that carries an authentication context. A node
// without one, an object without a base and a base without a callback are passed over silently, so
// callers need no checks of their own.
void FcPortNotifyNodeEvent(FcDiscoveryObject* Discovery, FcNodeObject* Node, ULONG Code) {
    BaseDiscoveryObject* base = Discovery->base;
    if (Node->authContext == nullptr || base == nullptr || base->nodeEvent == nullptr) {
        return;
    }
    // The callback has no parameter for the code, so it has to be stored in the base before the
    // call. The field holds one code at a time and the next notification overwrites it.
    base->authenticationCode = Code;
    base->nodeEvent(base, Discovery, Node);
}

// Unregisters a login keeping its RPI reserved until the release tick. FALSE (reported) when the
// unregistration did not go out: the RPI is still registered and stays unreserved.
static BOOLEAN FcForceOut(FcNodeObject* Node, ULONG Type, PVOID Owner) {
    if (!FcPortUnBindFromNport(Node, FC_UNBIND_KEEP_RPI, Type, Owner, TRUE)) {
        FcPortReportEvent(&Node->owner->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
        return FALSE;
    }
    // Reserved only after the unbind has been accepted. Reserving earlier would leave a still
    // registered RPI marked for release when the request fails.
    FcReserveRpi(Node);
    return TRUE;
}

// Clears the node's flag and takes one from the object's count, which have to move together.
// Unlike FcDropValidationRef it doesn't test the flag: the caller must have seen AdiscRef set, or
// the count loses a reference that another node holds.
static void FcDropAdiscRef(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    Node->AdiscRef = 0;
    FcPortDecrementCount(Discovery->shared.port, &Discovery->AdiscRefCount, "AdiscRefCount");
}

// TRUE when the node held a validation reference.
static BOOLEAN FcDropValidationRef(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    if (!Node->ValidationRef) {
        return FALSE;
    }
    // The flag goes down with the count, so a second call for the same node returns FALSE and
    // can't take the count down twice. Callers use the result to tell whether this node could have
    // ended the pass.
    Node->ValidationRef = 0;
    FcPortDecrementCount(Discovery->shared.port, &Discovery->ValidationRefCount,
                         "ValidationRefCount");
    return TRUE;
}

// The last validation of a pass is over: an RSCN in process re-reads the name server, any other
// pass ends its poll sequence.
static void FcEndValidation(FcDiscoveryObject* Discovery) {
    if (Discovery->rscnPending) {
        FcPortRscnInitiateSnsRead(Discovery);
    } else {
        FcPortTerminatePollSequence(Discovery);
    }
}

// FcPortResetNode and FcPortPurgeNode call this before they start the unregistration, so the
// indications go out while the node still carries its login state. The completion clears that
// state later.
void FcPortIndicateNodeDown(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    FcPortIndicateStateChange(Discovery, Node, FC_STATE_NODE_DOWN, 0, FC_STATE_MASK_ALL);
    FcPortIndicateStateChange(Discovery, Node, FC_STATE_COMPANION, FC_MANAGEMENT_NODE_UNAVAILABLE,
                              FC_STATE_MASK_ALL);
}

// ---- LOGO ----

void FcPortIssueLogo(FcDiscoveryObject* Discovery, ULONG Did) {
    // Builds the request in a context from FcPortTakeElsContext and hands it to
    // FcPortStartElsRequest; the answer arrives in FcPortLogoResponseHandler. There is no return
    // value: when no context is free, the only signs are a trace and an event, and no LOGO goes
    // out.
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    PortObject* port = Discovery->shared.port;
    CrvDebugTraceAdapter(adapter, "FcPortIssueLogo: Enter: Did: %X...\n", Did);
    IocbContext* c = FcPortTakeElsContext(Discovery);
    if (c == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueLogo: Could not get IocbContext...\n");
        FcPortReportEvent(&Discovery->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
        return;
    }
    FcPortAllocateTempRPI(port, c);
    c->ioType = FC_IOTYPE_LOGO;
    c->elsCommand = FC_ELS_LOGO;
    PUCHAR payload = c->requestArea;
    // The whole payload is cleared before the fields are written, because the gaps between them
    // are sent too.
    CrvSanityZeroMemory(payload, FC_LOGO_PAYLOAD_LENGTH);
    payload[0] = FC_ELS_LOGO;
    // Written big-endian, as Fibre Channel payloads are: an address of 0x010203 that passes the
    // mask unchanged is stored as 00 01 02 03 in bytes 4 to 7.
    FcWriteBe32(payload, FC_LOGO_ID_OFFSET, Discovery->shared.nPortId & FC_LOGIN_SEQUENCE_DID_MASK);
    CrvSanityMemCopy(payload + FC_LOGO_WWPN_OFFSET, Discovery->shared.wwpn, FC_WWN_SIZE);
    FcPortBuildElsRequest(Discovery, c, Did, 0, FC_LOGO_PAYLOAD_LENGTH);
    DhiIocb* iocb = c->iocb;
    // Zero is the default for every destination; only a LOGO to the fabric address gets the
    // two-second limit set below.
    iocb->timeout = 0;
    if (Did == FC_DID_FABRIC) {
        iocb->timeout = FC_LOGO_FABRIC_TIMEOUT;
        // The FIP bit exists for DHI-4 requests only, so lower levels send a fabric LOGO with the
        // timeout but without this bit in the parameter word.
        if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
            // Sent as a FIP ELS where the port runs FIP.
            iocb->parameter |= FC_LOGO_FIP_ELS_ID;
        }
    }
    FcPortSetControlFields(port, Discovery->base, Discovery, iocb, FC_OPTYPE_VPI);
    c->retryCount = 0;
    c->completionRoutine = FcPortLogoResponseHandler;
    // The argument is the base object and not the discovery object. The discovery object may be
    // gone when the answer comes, and the handler needs the base's table to find that out.
    c->completionArgument = Discovery->shared.baseObject;
    FcPortStartElsRequest(c);
    if (Discovery->discoveryId == 0) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueLogo: LOGO issued: Did: %X...\n", Did);
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortIssueLogo: LOGO issued: Did: %X: DiscoveryId: %d...\n",
                             Did, (ULONG)Discovery->discoveryId);
    }
}

// What the object asked for once its LOGO is answered: a virtual port re-initialises, the
// physical port's base resets its fabric login.
static void FcAfterLogo(FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    BaseDiscoveryObject* base = Discovery->base;
    if (Discovery->discoveryId != 0) {
        // A pending reset wins over a requested disable: with both flags set the virtual port is
        // initialised again. A disable on its own leads only to a trace here. Either way the
        // function returns before the base is looked at, so a virtual port's LOGO never resets the
        // physical port's fabric login.
        if (Discovery->resetPending) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortLogoResponseHandler: Reinitializing DiscoveryId: %d...\n",
                                 (ULONG)Discovery->discoveryId);
            FcPortReInitializeDiscovery(base, Discovery);
        } else if (Discovery->disableRequested) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortLogoResponseHandler: DiscoveryId: %d is disabled...\n",
                                 (ULONG)Discovery->discoveryId);
        }
        return;
    }
    if (base == nullptr) {
        return;
    }
    // Same precedence as for virtual ports: the reset request is tested first, and a disabled base
    // without one gets only a trace. The reset entry is optional, so a base that has none is left
    // as it is.
    if (base->FabricLoginReset) {
        CrvDebugTraceAdapter(adapter, "FcPortLogoResponseHandler: Fabric login reset...\n");
        if (base->shared.ops.reset != nullptr) {
            base->shared.ops.reset(base, FC_BASE_RESET_FABRIC_LOGIN);
        }
    } else if (base->disabled) {
        CrvDebugTraceAdapter(adapter, "FcPortLogoResponseHandler: Base discovery disabled...\n");
    }
}

// Completion of FcPortIssueLogo. Once the object is confirmed, it reports the outcome, unbinds the
// VPI of a virtual port that left the fabric, carries out a delete waiting on the node, and then
// does what the object asked for. The context is freed on each way out except the retry, where it
// is still in use.
void FcPortLogoResponseHandler(IocbContext* Context, PVOID Argument) {
    BaseObject* baseObject = (BaseObject*)Argument;
    BaseDiscoveryObject* base = baseObject->f.baseDiscovery;
    CrvDeviceExtension* adapter = baseObject->f.port->upperContext;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    // The pointer from the context is only compared, not followed, until the base's table confirms
    // it. The id is checked against FC_DISCOVERY_IDS before it indexes that table, so the order of
    // these three tests matters.
    if (d == nullptr || Context->discoveryId >= FC_DISCOVERY_IDS ||
        base->discoveries[Context->discoveryId] != d) {
        // The object went away while its LOGO was out: nothing is left to act on.
        CrvDebugTraceAdapter(adapter, "FcPortLogoResponseHandler: Stale Discovery Object %X...\n",
                             (ULONG)(ULONG_PTR)d);
        FcPortFreeElsContext(Context);
        return;
    }
    ULONG did = Context->did;
    // Packs the object id above the low 16 bits of its address and shifts both up by 8. For id 2
    // and address 0x010203 this gives 0x020203, then 0x02020300; the top byte of the address is
    // dropped to make room for the id.
    ULONG argument = (((ULONG)d->discoveryId << 16) | (d->shared.nPortId & 0xFFFF)) << 8;
    if (FcPortElsCommandError(Context)) {
        DhiIocb* r = FcPortResponseOf(Context);
        CrvDebugTraceAdapter(adapter, "FcPortLogoResponseHandler: LOGO failed: %X: %X...\n",
                             (ULONG)DhiIocbGetStatus(r), r->parameter);
        // FALSE means the context has been taken over for another attempt, so it must be neither
        // freed nor used here. TRUE means the error is final, and the failed LOGO then goes
        // through the same steps as a successful one.
        if (!FcPortHandleElsError(Context, baseObject)) {
            return;  // queued for a retry
        }
        FcPortReportEvent(&d->shared, FC_EVENT_LOGO_FAILED, argument);
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortLogoResponseHandler: Logout succeeded: DID: %X...\n",
                             did);
        CrvStorEventLog(adapter, FC_LOG_LOGO_DONE, did, 0, 0, 0);
        FcPortReportEvent(&d->shared, FC_EVENT_LOGO_DONE, argument);
    }
    // Only a virtual port has a VPI to unbind after logging out of the fabric. This comes before
    // FcAfterLogo, which may initialise the same object again.
    if (did == FC_DID_FABRIC && d->discoveryId != 0) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortLogoResponseHandler: FcPortUnBindFromVport: VPI: %X...\n",
                             (ULONG)d->vpi);
        FcPortUnBindFromVport(base, d);
    }
    FcNodeObject* node = FcPortFindNode(d, did);
    if (node != nullptr) {
        // Does nothing unless DeleteRequested is set on the node, so an ordinary LOGO leaves the
        // login registered as far as this step is concerned.
        FcPortDeleteLogin(node);
    }
    FcAfterLogo(d);
    FcPortFreeElsContext(Context);
}

// ---- forcing logins out ----

BOOLEAN FcPortDeleteLogin(FcNodeObject* Node) {
    FcDiscoveryObject* d = Node->owner;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    if (!Node->DeleteRequested) {
        return FALSE;
    }
    // Cleared before the other tests, so one request leads to at most one attempt, whatever the
    // outcome.
    Node->DeleteRequested = 0;
    ULONG id = (ULONG)(ULONG_PTR)Node;
    if (!Node->PortLogin) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortDeleteLogin: Node: %X already out of configuration...\n", id);
        return TRUE;
    }
    if (Node->RpiReserved) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortDeleteLogin: Node: %X has RPI in reserved state: redundant DeleteLogin...\n",
            id);
        return TRUE;
    }
    if (!Node->HasLoginRef) {
        CrvDebugTraceAdapter(adapter, "FcPortDeleteLogin: Node: %X NOT IN HasLoginRef state...\n",
                             id);
        return TRUE;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortDeleteLogin: Node: %X being forced out of configuration...\n", id);
    // The owner passed here is the node itself, where the other types pass the discovery object.
    // It has to agree with the FC_UNREG_OWNER_NODE entry for this type in FcUnRegTypes, because
    // the completion casts the pointer by that entry.
    return FcForceOut(Node, FC_MBX_UNREG_ONE_DELETE, Node);
}

// Starts an unregistration of the given type for a logged-in node. TRUE means the request went out
// and a completion will follow; FcPortPurgeNode relies on this to raise UnLoginRefCount only when
// something will lower it again. PortLogin stays set until that completion.
BOOLEAN FcPortUnLogin(FcNodeObject* Node, ULONG Type) {
    FcDiscoveryObject* d = Node->owner;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    if (!Node->PortLogin) {
        CrvDebugTraceAdapter(adapter, "FcPortUnLogin: Node: %X already out of configuration...\n",
                             (ULONG)(ULONG_PTR)Node);
        // No completion will come for a node that is already out, so the two flags that
        // FcUnRegCleanUp would have cleared are cleared here.
        Node->Adisc = 0;
        Node->ValidateRequested = 0;
        return FALSE;
    }
    CrvDebugTraceAdapter(
        adapter, "FcPortUnLogin: Node: %X being forced out of configuration: MbType: %d...\n",
        (ULONG)(ULONG_PTR)Node, Type);
    Node->ForcedOut = 1;
    return FcForceOut(Node, Type, d);
}

// Brings a node back to a fresh login. A logged-in node is unregistered first. One that is not
// logged in either gets a PLOGI at once or, when Adisc is set, only gives up its place in the
// validation pass.
void FcPortReLogin(FcNodeObject* Node, BOOLEAN Adisc) {
    FcDiscoveryObject* d = Node->owner;
    if (Node->PortLogin) {
        CrvDebugTraceAdapter(FcAdapterOf(d), "FcPortReLogin: UNReging login to DID: %X...\n",
                             Node->did);
        Node->Adisc = 1;
        // The PLOGI follows from the completion.
        FcForceOut(Node, Adisc ? FC_MBX_UNREG_ONE_RSCN : FC_MBX_UNREG_ONE_PLOGI, d);
        return;
    }
    if (Adisc) {
        // Only the node that gives back the last reference ends the pass. With a count of 2 the
        // drop leaves 1 and the pass goes on; with 1 it reaches 0 and the pass ends. A node
        // without a reference can't end the pass again when the count is already 0.
        if (FcDropValidationRef(d, Node) && d->ValidationRefCount == 0) {
            FcEndValidation(d);
        }
        return;
    }
    FcPortIssuePlogi(d, Node->did, nullptr, FC_LOGIN_TYPE_FCP);
}

// ---- node reset ----

#define FC_RESET_NOTHING 0
#define FC_RESET_LOGO 1
#define FC_RESET_UNBIND 2

// One row per reset reason: what the reset does and with which unregistration.
struct FcResetReason {
    ULONG reason;
    UCHAR action;
    ULONG type;
    ULONG flags;
};

static const FcResetReason FcResetReasons[] = {
    {FC_NODE_RESET_CLOSE, FC_RESET_NOTHING, 0, 0},
    {FC_NODE_RESET_TERMINATE, FC_RESET_UNBIND, FC_MBX_UNREG_ONE_TERMINATE, FC_UNBIND_KEEP_RPI},
    {FC_NODE_RESET_RPI_RELEASE, FC_RESET_UNBIND, FC_MBX_UNREG_RELEASE_RPI, FC_UNBIND_RELEASE_ONLY},
    {FC_NODE_RESET_LOGO, FC_RESET_LOGO, 0, 0},
    {FC_NODE_RESET_REQUESTED, FC_RESET_UNBIND, FC_MBX_UNREG_ONE_PLOGI, FC_UNBIND_KEEP_RPI},
};
// Task-management resets and any other reason: unregister and log in again.
static const FcResetReason FcResetOther = {0, FC_RESET_UNBIND, FC_MBX_UNREG_ONE_PLOGI,
                                           FC_UNBIND_KEEP_RPI};

// Never returns null: a reason without a row gets FcResetOther, so a new reason that must not
// unregister and log in again needs its own row. The reason field of FcResetOther takes no part in
// the search.
static const FcResetReason* FcFindResetReason(ULONG Reason) {
    for (ULONG i = 0; i < ARRAYSIZE(FcResetReasons); i++) {
        if (FcResetReasons[i].reason == Reason) {
            return &FcResetReasons[i];
        }
    }
    return &FcResetOther;
}

// Reason 5: LOGO to an N_Port address or to the port itself; a well-known address gets nothing.
static BOOLEAN FcResetByLogo(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    if (Node->did >= FC_WELL_KNOWN_MASK && Node->did != Discovery->shared.nPortId) {
        return FALSE;
    }
    CrvDebugTraceAdapter(FcAdapterOf(Discovery),
                         "FcPortResetNode: Request to issue logo to node: %X: Did: %X...\n",
                         (ULONG)(ULONG_PTR)Node, Node->did);
    FcPortIssueLogo(Discovery, Node->did);
    return TRUE;
}

// Resets a node as its reason's row says. The checks run from cheap refusals to the
// unregistration: close does nothing, a requested reset is for FCP targets only, LOGO branches off
// after the node event, and the rest ends in one unbind call. FALSE means that no reset was
// started, though the node event may already have been raised.
BOOLEAN FcPortResetNode(FcNodeObject* Node, ULONG Reason) {
    FcDiscoveryObject* d = Node->owner;
    PortObject* port = d->shared.port;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    ULONG id = (ULONG)(ULONG_PTR)Node;
    CrvDebugTraceAdapter(adapter, "FcPortResetNode: Reset request for node: %X: Reason: %d...\n",
                         id, Reason);
    const FcResetReason* row = FcFindResetReason(Reason);
    if (row->action == FC_RESET_NOTHING) {
        return FALSE;
    }
    // Tested before the node event, so a refused request for a node that is no FCP target leaves
    // no event and no state change behind.
    if (Reason == FC_NODE_RESET_REQUESTED) {
        if (!(Node->TypeMask & FC_TYPE_FCP_TARGET)) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortResetNode: Unresponsive node reset request for non-FCP target...\n");
            return FALSE;
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortResetNode: Unresponsive node reset request: FCId: %X: RPI: %X: UpperAddress: %X...\n",
            Node->did, (ULONG)Node->rpi, (ULONG)Node->scsiAddress);
        FcPortReportEvent(&d->shared, FC_EVENT_UNRESPONSIVE_TARGET_RESET,
                          (ULONG)Node->scsiAddress << 8);
    }
    // Raised before any of the teardown, so the callback sees the node with its login fields
    // untouched. Both the LOGO and the unregistration paths pass through here.
    FcPortNotifyNodeEvent(d, Node, FC_AUTH_CODE_NODE_GONE);
    if (row->action == FC_RESET_LOGO) {
        return FcResetByLogo(d, Node);
    }
    if (Reason == FC_NODE_RESET_TERMINATE) {
        // A node still being validated is not terminated. Its validation reference is given back
        // by the path that ends the validation.
        if (Node->ValidationRef) {
            return FALSE;
        }
        // The ADISC reference is dropped here because the completion of a termination doesn't
        // touch it; only FcUnRegAdisc and this step do.
        if (Node->AdiscRef) {
            FcDropAdiscRef(d, Node);
            CrvDebugTraceAdapter(
                adapter,
                "FcPortResetNode: Terminating RPI on object with AdiscRef: AdiscRefCount: %d...\n",
                (ULONG)d->AdiscRefCount);
        }
    }
    // Release of a held RPI is the one unbind that doesn't require PortLogin, since the login
    // normally ended when the RPI was put on hold. It needs the port's FreeRPI entry instead.
    if (Reason == FC_NODE_RESET_RPI_RELEASE) {
        // The reservation ends before the FreeRPI test, so it is gone even where the port offers
        // no such function and the call returns FALSE.
        Node->RpiReserved = 0;
        if (port->ops.FreeRPI == nullptr) {
            CrvDebugTraceAdapter(adapter, "FcPortResetNode: Release RPI function unavailable...\n");
            return FALSE;
        }
        CrvDebugTraceAdapter(adapter, "FcPortResetNode: Request to release RPI: %X...\n",
                             (ULONG)Node->rpi);
    } else if (!Node->PortLogin) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortResetNode: Invalid reset state: node object: %X: Did: %X...\n",
                             id, Node->did);
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "FcPortResetNode: Have valid node object: %X: Did: %X...\n", id,
                         Node->did);
    // A mere RPI release skips all of this: the node was reported down when its login ended, and
    // reserving the RPI again would restart the hold that is just being ended.
    if (Reason != FC_NODE_RESET_RPI_RELEASE) {
        FcPortIndicateNodeDown(d, Node);
        Node->Adisc = 1;
        FcReserveRpi(Node);
    }
    // The discovery object is the owner for each type used in the reason rows, as their
    // FC_UNREG_OWNER_OBJECT entries in FcUnRegTypes require.
    if (!FcPortUnBindFromNport(Node, row->flags, row->type, d, TRUE)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortResetNode: Unable to initiate nport unbinding operation...\n");
        FcPortReportEvent(&d->shared, FC_EVENT_UNBIND_NOT_ISSUED, 0);
        return FALSE;
    }
    if (row->type == FC_MBX_UNREG_ONE_TERMINATE) {
        // Counted only once the termination is out: its completion gives it back.
        d->UnLoginRefCount++;
    }
    if (Reason == FC_NODE_RESET_REQUESTED) {
        // Cleared without waiting for the completion, so a second requested reset in the meantime
        // stops at the PortLogin test above and sends no second unregistration.
        Node->PortLogin = 0;
    }
    if (row->type == FC_MBX_UNREG_ONE_PLOGI) {
        CrvDebugTraceAdapter(
            adapter, "FcPortResetNode: Issuing UNREG_LOGIN with request to re-login: Rpi: %X...\n",
            (ULONG)Node->rpi);
    }
    return TRUE;
}

// ---- purge ----

void FcPortPurgeNode(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    BaseDiscoveryObject* base = Discovery->base;
    ULONG id = (ULONG)(ULONG_PTR)Node;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortPurgeNode: Node: %X (%X %X %X) logged in but not in current configuration...\n", id,
        Node->did, FcReadBe32(Node->wwpn), FcReadBe32(Node->wwpn, 4));
    FcPortNotifyNodeEvent(Discovery, Node, FC_AUTH_CODE_NODE_GONE);
    if (Node->TypeMask & FC_TYPE_NVME_TARGET) {
        FcPortNvmePurgeNode(Discovery, Node);
    }
    FcPortIndicateStateChange(Discovery, Node, FC_STATE_NODE_PURGED, 0, FC_STATE_MASK_ALL);
    FcPortIndicateNodeDown(Discovery, Node);
    if (Node->Fcp2Recovery && !Discovery->shared.pointToPoint) {
        // The first purge keeps the login and only takes an ADISC reference. A later purge finds
        // the reference and, if the base still has clearLaNeeded set, unregisters the node with
        // the ADISC type. Without clearLaNeeded the later purge changes nothing more, so the
        // reference is counted once.
        if (!Node->AdiscRef) {
            Node->AdiscRef = 1;
            Discovery->AdiscRefCount++;
            CrvDebugTraceAdapter(
                adapter, "FcPortPurgeNode: Retaining node: %X for ADISC: AdiscRefCount: %d...\n",
                id, (ULONG)Discovery->AdiscRefCount);
        } else if (base != nullptr && base->clearLaNeeded) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortPurgeNode: Node: %X has AdiscRef with clearLaPending: validating...\n", id);
            // Counted only if the unregistration went out. FcUnRegAdisc lowers this count and also
            // gives back the ADISC reference taken by the earlier purge.
            if (FcPortUnLogin(Node, FC_MBX_UNREG_ONE_ADISC)) {
                Discovery->UnLoginRefCount++;
            }
        }
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortPurgeNode: Removing node: %X...\n", id);
    // The call comes first in the condition, so the management server node is unregistered as
    // well; it is just not counted. Its completion ends in FcUnRegOneCleanUp before the decrement,
    // and a count taken here would never come down.
    if (FcPortUnLogin(Node, FC_MBX_UNREG_ONE_TERMINATE) &&
        Node != Discovery->managementServerNode) {
        Discovery->UnLoginRefCount++;
    }
}

// ---- unregistration completion ----

// What one completion works on: the owner object, the node at the recorded DID (if still
// there) and the mailbox status.
struct FcUnRegDone {
    FcDiscoveryObject* discovery;
    FcNodeObject* node;
    ULONG did;
    USHORT status;
    PVOID owner;
};

typedef void FC_UNREG_ACTION(FcUnRegDone* Done);

// Matches by pointer or by address, so a node at the management server's address counts even when
// it is not the one the object has recorded.
static BOOLEAN FcIsManagementNode(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    return Node == Discovery->managementServerNode || Node->did == FC_DID_MANAGEMENT_SERVER;
}

// The clean-up every login-ending type shares. KeepValidationRef leaves the node's validation
// reference to the type's own action.
static void FcUnRegCleanUp(FcUnRegDone* Done, BOOLEAN KeepValidationRef) {
    FcDiscoveryObject* d = Done->discovery;
    FcNodeObject* node = Done->node;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    // With the node gone there is no flag to say whether a reference was held, so no reference is
    // given back.
    if (node == nullptr) {
        return;
    }
    // The flag guards the object's reference: it is cleared before the dereference, and a second
    // completion for the same login finds it down and only traces.
    if (node->HasLoginRef) {
        node->HasLoginRef = 0;
        FcPortDeRefDiscovery(d, FC_DEREF_UNREG);
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegLogin: Did: %X does not have LoginRef...\n",
                             node->did);
    }
    if (!KeepValidationRef) {
        FcDropValidationRef(d, node);
    }
    node->HasLoginRef = 0;
    node->PortLogin = 0;
    node->ProcessLogin = 0;
    node->Adisc = 0;
    node->ValidateRequested = 0;
    node->Fcp2Recovery = 0;
    node->LirrRegistered = 0;
    node->LirrFunction = 0;
    node->openXri = FC_XRI_NONE;
    // The login fields above are cleared even when the mailbox command failed; the status changes
    // only whether the RPI stays on hold.
    if (Done->status != 0) {
        // Not unregistered: no RPI is held back for it.
        node->RpiReserved = 0;
    }
    // The object keeps its own copies of these two RPIs, which would go on naming an ended login
    // if they were not reset with the node. The address test catches a management node that the
    // object has not recorded.
    if (node == d->nameServerNode) {
        d->nameServerRpi = FC_RPI_NONE;
        CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegLogin: Name server node logged out...\n");
    } else if (node == d->managementServerNode) {
        d->managementServerRpi = FC_RPI_NONE;
        CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegLogin: Mgmt server node logged out...\n");
    } else if (node->did == FC_DID_MANAGEMENT_SERVER) {
        d->managementServerRpi = FC_RPI_NONE;
        CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegLogin: Management node logged out...\n");
    }
}

// UNREG_ONE and the purge types; FALSE for the management node, whose completion ends here.
static BOOLEAN FcUnRegOneCleanUp(FcUnRegDone* Done) {
    FcDiscoveryObject* d = Done->discovery;
    CrvDebugTraceAdapter(FcAdapterOf(d),
                         "FcPortHandleUnRegLogin: UNREG_ONE, done, Did: %X: DiscoveryId: %d...\n",
                         Done->did, (ULONG)d->discoveryId);
    FcUnRegCleanUp(Done, FALSE);
    FcNodeObject* node = Done->node;
    // TRUE although there was nothing to clean, so that the counted types still lower
    // UnLoginRefCount for a node that vanished. Returning FALSE here would leave the count too
    // high.
    if (node == nullptr) {
        return TRUE;
    }
    node->LogoDuringAdisc = 0;
    node->ChannelLogin = 0;
    // A node that acts as both initiator and target loses the target bit with its login; its other
    // type bits stay.
    if (node->InitiatorTarget) {
        node->TypeMask &= (UCHAR)~FC_TYPE_FCP_TARGET;
    }
    return !FcIsManagementNode(d, node);
}

static void FcUnRegOne(FcUnRegDone* Done) {
    FcUnRegOneCleanUp(Done);
}

static void FcUnRegTerminate(FcUnRegDone* Done) {
    FcDiscoveryObject* d = Done->discovery;
    if (!FcUnRegOneCleanUp(Done)) {
        return;
    }
    // Gives back what FcPortPurgeNode or FcPortResetNode counted when the request went out.
    // FcPortUnPendRscn follows after the decrement and for each termination, not just for the one
    // that brings the count to zero.
    FcPortDecrementCount(d->shared.port, &d->UnLoginRefCount, "UnLoginRefCount");
    CrvDebugTraceAdapter(FcAdapterOf(d),
                         "FcPortHandleUnRegLogin: Termination: UnLoginRefCount: %d...\n",
                         (ULONG)d->UnLoginRefCount);
    FcPortUnPendRscn(d);
}

static void FcUnRegAdisc(FcUnRegDone* Done) {
    FcDiscoveryObject* d = Done->discovery;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    if (!FcUnRegOneCleanUp(Done)) {
        return;
    }
    FcPortDecrementCount(d->shared.port, &d->UnLoginRefCount, "UnLoginRefCount");
    FcNodeObject* node = Done->node;
    // Both counts are lowered for one completion: UnLoginRefCount for the request and
    // AdiscRefCount for the reference the purge kept. Only the second depends on the node still
    // being there, and only then is the base asked to end the poll sequence over its objects.
    if (node != nullptr && node->AdiscRef) {
        FcDropAdiscRef(d, node);
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleUnRegLogin: DID: %X: has ADISC ref: AdiscRefCount: %d...\n",
            Done->did, (ULONG)d->AdiscRefCount);
        if (d->base != nullptr) {
            FcPortTerminatePollSequenceMulti(d->base);
        }
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegLogin: DID: %X: has no ADISC ref...\n",
                             Done->did);
    }
}

static void FcUnRegPlogi(FcUnRegDone* Done) {
    FcDiscoveryObject* d = Done->discovery;
    CrvDebugTraceAdapter(FcAdapterOf(d),
                         "FcPortHandleUnRegLogin: New PLOGI requested: Did: %X...\n", Done->did);
    FcUnRegCleanUp(Done, FALSE);
    // The address comes from the completion record and not from the node, so the login is tried
    // again even if the node is gone.
    FcPortIssuePlogi(d, Done->did, nullptr, FC_LOGIN_TYPE_FCP);
}

static void FcUnRegRscn(FcUnRegDone* Done) {
    FcDiscoveryObject* d = Done->discovery;
    CrvDeviceExtension* adapter = FcAdapterOf(d);
    CrvDebugTraceAdapter(
        adapter, "FcPortHandleUnRegLogin: UNREG_ONE_RSCN: Did: %X: ValidationRefCount: %d...\n",
        Done->did, (ULONG)d->ValidationRefCount);
    FcUnRegCleanUp(Done, FALSE);
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleUnRegLogin: UNREG_ONE_RSCN: ValidationRefCount now: %d...\n",
                         (ULONG)d->ValidationRefCount);
    FcNodeObject* node = Done->node;
    // The clean-up has just dropped this node's reference, so zero means that it was the last one.
    // With the count going from 1 to 0 and an RSCN pending, the name server is read and no PLOGI
    // is sent from here. Going from 2 to 1, the pass stays open and a requested PLOGI goes out at
    // once.
    if (d->ValidationRefCount == 0) {
        if (!d->rscnPending) {
            FcPortTerminatePollSequence(d);
        } else {
            if (node != nullptr) {
                // The name-server read of the RSCN logs the node in again.
                node->ReloginRequested = 0;
            }
            FcPortRscnInitiateSnsRead(d);
        }
    }
    if (node != nullptr && node->ReloginRequested) {
        node->ReloginRequested = 0;
        FcPortIssuePlogi(d, Done->did, nullptr, FC_LOGIN_TYPE_FCP);
    }
}

static void FcUnRegRelogi(FcUnRegDone* Done) {
    FcDiscoveryObject* d = Done->discovery;
    CrvDebugTraceAdapter(FcAdapterOf(d), "FcPortHandleUnRegLogin: UNREG_ONE_RELOGI, done...\n");
    FcUnRegCleanUp(Done, TRUE);
    FcNodeObject* node = Done->node;
    if (!d->rscnPending) {
        FcPortTerminatePollSequence(d);
        if (node != nullptr) {
            FcDropValidationRef(d, node);
        }
        return;
    }
    if (node != nullptr) {
        FcDropValidationRef(d, node);
    }
    // The drop above has to come before this test. If this node held the last reference, the count
    // goes from 1 to 0 and the name server is read; if it goes from 2 to 1, others are still being
    // validated and this node gets its PLOGI directly.
    if (d->ValidationRefCount == 0) {
        FcPortRscnInitiateSnsRead(d);
    } else {
        FcPortIssuePlogi(d, Done->did, nullptr, FC_LOGIN_TYPE_FCP);
    }
}

// Gives back the login reference and nothing more: PortLogin and the other login fields are left
// as they are, unlike in the types that go through FcUnRegCleanUp.
static void FcUnRegLogo(FcUnRegDone* Done) {
    FcDiscoveryObject* d = Done->discovery;
    CrvDebugTraceAdapter(FcAdapterOf(d), "FcPortHandleUnRegLogin: UNREG_LOGO: Did: %X...\n",
                         Done->did);
    FcNodeObject* node = Done->node;
    if (node == nullptr || !node->HasLoginRef) {
        // Only the login reference the node holds may go: another's stays counted.
        CrvDebugTraceAdapter(FcAdapterOf(d),
                             "FcPortHandleUnRegLogin: Did: %X does not have LoginRef...\n",
                             Done->did);
        return;
    }
    node->HasLoginRef = 0;
    if (Done->status != 0) {
        node->RpiReserved = 0;
    }
    FcPortDeRefDiscovery(d, FC_DEREF_UNREG);
}

static void FcUnRegDelete(FcUnRegDone* Done) {
    FcDiscoveryObject* d = Done->discovery;
    CrvDebugTraceAdapter(FcAdapterOf(d),
                         "FcPortHandleUnRegLogin: UNREG_ONE_DELETE: Did: %X: DiscoveryId: %d...\n",
                         Done->did, (ULONG)d->discoveryId);
    // The result is ignored on purpose of the flow: the poll reference below is given back for the
    // management node too, not only for ordinary ones.
    FcUnRegOneCleanUp(Done);
    FcPortDeRefDiscovery(d, FC_DEREF_POLL);
}

// Only traces, because FcPortUnRegOldRpi already dropped the login reference when it sent the
// request. Running the shared clean-up here would wipe the state of a login that is meant to go on
// with another RPI.
static void FcUnRegOldRpi(FcUnRegDone* Done) {
    FcDiscoveryObject* d = Done->discovery;
    CrvDebugTraceAdapter(FcAdapterOf(d),
                         "FcPortHandleUnRegLogin: UNREG_OLDRPI: %X: Did: %X: DiscoveryId: %d...\n",
                         (ULONG)Done->status, Done->did, (ULONG)d->discoveryId);
}

// The login's state was cleared when the login ended, so there is nothing to undo here. A node
// that has gone is traced as RPI 0.
static void FcUnRegReleaseRpi(FcUnRegDone* Done) {
    CrvDebugTraceAdapter(FcAdapterOf(Done->discovery),
                         "FcPortHandleUnRegLogin: RPI: %X: released...\n",
                         Done->node != nullptr ? (ULONG)Done->node->rpi : 0);
}

// One row per unregistration type: its name in the traces, what its owner is, and the action
// of its completion.
#define FC_UNREG_OWNER_OBJECT 0  // a discovery object; the base is ignored
#define FC_UNREG_OWNER_NODE 1
#define FC_UNREG_OWNER_BASE 2

// The owner kind must match what the issuing code passes to FcPortUnBindFromNport, since the
// completion casts an untyped pointer by it. The action may be null only for FC_UNREG_OWNER_BASE,
// which is dealt with before any action is called.
struct FcUnRegType {
    ULONG type;
    PCSTR name;
    UCHAR owner;
    FC_UNREG_ACTION* action;
};

static const FcUnRegType FcUnRegTypes[] = {
    {FC_MBX_UNREG_ONE, "UNREG_ONE", FC_UNREG_OWNER_OBJECT, FcUnRegOne},
    {FC_MBX_UNREG_ONE_PLOGI, "UNREG_ONE_PLOGI", FC_UNREG_OWNER_OBJECT, FcUnRegPlogi},
    {FC_MBX_UNREG_DO_FLOGI_MULTI, "UNREG_DO_FLOGI_MULTI", FC_UNREG_OWNER_BASE, nullptr},
    {FC_MBX_UNREG_OLDRPI, "UNREG_OLDRPI", FC_UNREG_OWNER_OBJECT, FcUnRegOldRpi},
    {FC_MBX_UNREG_ONE_RSCN, "UNREG_ONE_RSCN", FC_UNREG_OWNER_OBJECT, FcUnRegRscn},
    {FC_MBX_UNREG_LOGO, "UNREG_LOGO", FC_UNREG_OWNER_OBJECT, FcUnRegLogo},
    {FC_MBX_UNREG_ONE_RELOGI, "UNREG_ONE_RELOGI", FC_UNREG_OWNER_OBJECT, FcUnRegRelogi},
    {FC_MBX_UNREG_ONE_TERMINATE, "UNREG_ONE_TERMINATE", FC_UNREG_OWNER_OBJECT, FcUnRegTerminate},
    {FC_MBX_UNREG_ONE_ADISC, "UNREG_ONE_ADISC", FC_UNREG_OWNER_OBJECT, FcUnRegAdisc},
    {FC_MBX_UNREG_RELEASE_RPI, "UNREG_RELEASE_RPI", FC_UNREG_OWNER_OBJECT, FcUnRegReleaseRpi},
    {FC_MBX_UNREG_ONE_DELETE, "UNREG_ONE_DELETE", FC_UNREG_OWNER_NODE, FcUnRegDelete},
};

static const FcUnRegType* FcFindUnRegType(ULONG Type) {
    for (ULONG i = 0; i < ARRAYSIZE(FcUnRegTypes); i++) {
        if (FcUnRegTypes[i].type == Type) {
            return &FcUnRegTypes[i];
        }
    }
    return nullptr;
}

// Common completion of the typed unregistrations. It finds the row for the request type, turns the
// recorded owner into an object and a node, and runs the row's action. A type without a row or a
// request without an owner is dropped after the trace.
void FcPortHandleUnRegLogin(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    MbxContext* m = DhiCommonGetMbxContext(Request);
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    const FcUnRegType* row = FcFindUnRegType(Request->requestType);
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleUnRegLogin: Enter: MbType: %d: mbStatus: %X: Did: %X...\n",
                         Request->requestType, (ULONG)Status, m->argument);
    if (row == nullptr || m->owner == nullptr) {
        return;
    }
    if (row->owner == FC_UNREG_OWNER_BASE) {
        BaseDiscoveryObject* base = (BaseDiscoveryObject*)m->owner;
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleUnRegLogin: Multiplex FLOGI requested: Did: %X: Object: %X...\n",
            m->argument, (ULONG)(ULONG_PTR)base);
        // The marker confirms that the owner is a base object before the FLOGI is issued for it.
        // The mailbox status plays no part in this decision.
        if (base->shared.baseMarker) {
            FcPortIssueFlogiMulti(base);
        }
        return;
    }
    FcUnRegDone done = {nullptr, nullptr, m->argument, Status, m->owner};
    if (row->owner == FC_UNREG_OWNER_NODE) {
        // The node comes straight from the owner pointer and not from a search by address, and it
        // has to stay allocated until this completion has run.
        done.node = (FcNodeObject*)m->owner;
        done.discovery = done.node->owner;
    } else {
        // The marker is read through the shared part before the pointer is cast to a full type, so
        // both kinds of object have to begin with FcDiscoveryShared.
        if (((FcDiscoveryShared*)m->owner)->baseMarker) {
            // The base holds no nodes: a fabric unregistration changes none.
            CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegLogin: %s: base object: Did: %X...\n",
                                 row->name, m->argument);
            return;
        }
        done.discovery = (FcDiscoveryObject*)m->owner;
        // Looked up again by address at completion time, because the node may have been removed
        // while the request was out. The result may then be null.
        done.node = FcPortFindNode(done.discovery, done.did);
    }
    if (done.discovery == nullptr) {
        return;
    }
    row->action(&done);
}

// ---- the other unregistrations ----

void FcPortHandleUnRegDid(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    MbxContext* m = DhiCommonGetMbxContext(Request);
    IocbContext* c = (IocbContext*)m->owner;
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    UNREFERENCED_PARAMETER(Status);
    CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegDid: Queueing IOCB retry...\n");
    if (c->retryCount != FC_RETRY_UNLIMITED) {
        c->retryCount--;
    }
    c->retryState |= FC_RETRY_STATE_WAITING;
    // A delay of zero becomes one tick, so the retry falls due on a later tick and not on the
    // current one. At tickCount 1000 a retryDelay of 0 gives 1001 and one of 5 gives 1005.
    ULONG delay = c->retryDelay != 0 ? c->retryDelay : 1;
    FcDiscoveryShared* shared = (FcDiscoveryShared*)c->discovery;
    if (shared == nullptr || shared->baseMarker) {
        // The base's FLOGI waits in its own place, self-linked.
        BaseDiscoveryObject* base = Base->f.baseDiscovery;
        c->dueTick = c->retryDueTick = base->tickCount + delay;
        CrvSanityInitializeListHead(&c->links);
        return;
    }
    FcDiscoveryObject* d = (FcDiscoveryObject*)shared;
    c->dueTick = c->retryDueTick = d->tickCount + delay;
    // Set only on this path, where the context really joins the object's timed retry list. The
    // base's context above is on no list and goes without the flag.
    c->flags |= DHI_CONTEXT_FLAG_RETRY_QUEUED;
    CrvSanityInsertTailList(&d->timedRetries, &c->links);
}

// Lets go of an RPI that a login no longer uses while the login itself stays up: PortLogin is not
// touched. A node that is not logged in or holds no login reference is left alone.
void FcPortUnRegOldRpi(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    if (!Node->PortLogin || !Node->HasLoginRef) {
        return;
    }
    // The reference is given back here and not in the completion, which only traces. Clearing the
    // flag first also makes a second call return at the test above.
    Node->HasLoginRef = 0;
    CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegOldRpi: Did: %X: is discarding old rpi...\n",
                         Node->did);
    FcPortDeRefDiscovery(Discovery, FC_DEREF_UNREG_DID_OLDRPI);
    if (!FcPortUnBindFromNport(Node, FC_UNBIND_KEEP_RPI, FC_MBX_UNREG_OLDRPI, Discovery, TRUE)) {
        CrvDebugTraceAdapter(
            adapter, "FcPortUnRegOldRpi: Unable to initiate nport unbinding operation...\n");
        FcPortReportEvent(&Discovery->shared, FC_EVENT_UNBIND_NOT_ISSUED, 0);
        return;
    }
    FcReserveRpi(Node);
    CrvDebugTraceAdapter(adapter, "FcPortUnRegOldRpi: UnRegLogin issued for DID: %X...\n",
                         Node->did);
}

USHORT FcPortUnRegMgmtLogin(FcDiscoveryObject* Discovery) {
    FcNodeObject* node = Discovery->managementServerNode;
    if (node != nullptr && node->PortLogin) {
        CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
        CrvDebugTraceAdapter(adapter, "FcPortUnRegMgmtLogin: Releasing management RPI...\n");
        if (!FcPortUnBindFromNport(node, FC_UNREG_FREE_RPI, FC_MBX_UNREG_ONE, Discovery, TRUE)) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortUnRegMgmtLogin: Unable to allocate MbxContext...\n");
        }
    }
    // Forgotten even if there was no login to end or the request could not be sent, so the object
    // doesn't go on using the old value. The return value is the same constant, whatever happened.
    Discovery->managementServerRpi = FC_RPI_NONE;
    return FC_RPI_NONE;
}

// Unregisters a bare RPI without any node or discovery object. The result is an NTSTATUS value if
// no mailbox context could be had and a mailbox result otherwise, so a caller has to allow for
// both kinds of code.
ULONG FcPortUnRegRPI(PortObject* Port, USHORT Rpi) {
    MbxContext* m = nullptr;
    NTSTATUS status = DhiCommonAllocMbxContext(Port, FALSE, nullptr, &m);
    if (status != STATUS_SUCCESS || m == nullptr) {
        return (ULONG)status;
    }
    CrvSanityZeroMemory(&m->request.image, sizeof(m->request.image));
    m->request.requestType = FC_MBX_DIAG_UNREG;
    // With this flag the context is freed on completion. The function must therefore not touch it
    // after a successful issue, and frees it itself only for the two results below.
    m->request.flags = DHI_MBX_FLAG_AUTO_FREE;
    m->self = m;
    // No owner, since no object is waiting for this one; FcUnRegTypes has no row for the
    // diagnostic type either.
    m->owner = nullptr;
    m->request.image.header.command = FC_MBX_CMD_UNREG_LOGIN;
    // Little-endian at offset 4 of the command image: RPI 0x0123 is stored as 23 01.
    FcWriteLe16(m->request.image.bytes, 4, Rpi);
    USHORT result = FcPortIssueMbxCommand(&m->request, Port->baseObject);
    if (result == MBX_BUSY || result == MBX_TIMEOUT) {
        DhiCommonFreeMbxContext(Port, m);  // never went out
    }
    return result;
}

// ---- node timers and statistics ----

static BOOLEAN FcZeroNodeTimer(FcNodeObject* Node, PVOID Context) {
    // Only a running timer is changed, and it stays marked as running: the due tick goes to zero
    // but the timer is not stopped here.
    if (Node->nodeTimerRunning) {
        CrvDebugTraceAdapter((CrvDeviceExtension*)Context,
                             "FcPortZeroAllNodeTimers: Zeroing timer for DID: %X...\n", Node->did);
        Node->nodeDueTick = 0;
    }
    return FALSE;
}

void FcPortZeroAllNodeTimers(FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    CrvDebugTraceAdapter(adapter,
                         "FcPortZeroAllNodeTimers: Zeroing timers for DiscoveryId: %d...\n",
                         (ULONG)Discovery->discoveryId);
    FcPortCoreEnumerateNode(Discovery, FcZeroNodeTimer, adapter);
}

static BOOLEAN FcResetNodeStats(FcNodeObject* Node, PVOID Context) {
    CrvBridgeResetNodeStatistics((CrvDeviceExtension*)Context, Node);
    return FALSE;
}

// An id without a discovery object is ignored. The adapter is handed through the enumeration as
// its context, because the per-node callback gets nothing else from the caller.
void FcPortResetAllNodeStats(CrvDeviceExtension* Adapter, BaseDiscoveryObject* Base,
                             USHORT DiscoveryId) {
    FcDiscoveryObject* d = FcPortCoreGetDiscovery(Base, DiscoveryId);
    if (d != nullptr) {
        FcPortCoreEnumerateNode(d, FcResetNodeStats, Adapter);
    }
}
