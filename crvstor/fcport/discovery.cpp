// Discovery object lifecycle: the OPENING, LOCKED, CLOSING and CLOSED states of each N_Port,
// driven by its reference counts; the open, start, de-reference, close, disable, reset and
// re-initialise operations of the base and of each FcDiscoveryObject; the end of a pass; the
// cancellation of timed requests; and the state-change events the registered handlers receive.
// Adapter lock held throughout.
#include "crvstor/fcport/fcport.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/mgmt/mgmt_services.h"

// Moves the discovery object of each N_Port through CLOSED, OPENING, LOCKED and CLOSING, with
// reference counts deciding when a state ends. FcPortOpenDiscovery starts the cycle,
// FcPortStartDiscovery spends the login sequence on PLOGIs within a window, and completions return
// through FcPortDeRefDiscovery, which resumes the pass, locks the object or finishes a close. A
// close unregisters the logins and waits until those left are the ones kept for ADISC recovery,
// then gives the object back to the base. The Multi routines apply these operations to the base
// and its list of N_Port objects, and look after the fabric binding and the base's link timer.
#define FC_EVENT_LOG_START_DISCOVERY 202
#define FC_EVENT_LOG_DISCOVERY_DONE 225
#define FC_EVENT_LOG_CONTINUE_DISCOVERY 232

// Authentication code the close paths hand the node-event hook: the login is going away.
#define FC_AUTH_CODE_CLOSING 3

// Accepts the base or an N_Port's object, because both begin with FcDiscoveryShared. That member
// has to stay first in both types for this cast and the ones like it to hold.
static CrvDeviceExtension* FcAdapterOfShared(PVOID Discovery) {
    return ((FcDiscoveryShared*)Discovery)->port->upperContext;
}

// The order of the two tests matters: the DHI-4 service is asked only once the port is known to be
// at that level.
static BOOLEAN FcPortRunsNvme(PortObject* Port) {
    return DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4 && Dhi4AbIsNvmeModeOn(Port);
}

// Stops at zero: a surplus de-reference is traced and returns 0. Without this the USHORT would
// wrap to 65,535, and the tests for zero or for equal counts that end a pass or a close would not
// be met. Returns the new count.
USHORT FcPortDecrementCount(PortObject* Port, PUSHORT Counter, PCSTR Name) {
    if (*Counter == 0) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "FcPortDecrementCount: %s already zero: not decremented...\n", Name);
        return 0;
    }
    return --*Counter;
}

// Calls every active slot whose type mask shares a bit with Mask, in slot order.
void FcPortIndicateStateChange(FcDiscoveryObject* Discovery, FcNodeObject* Node, UCHAR Code,
                               USHORT Argument, UCHAR Mask) {
    for (ULONG i = 0; i < FC_STATE_HANDLER_SLOTS; i++) {
        FcStateHandlerSlot* slot = &Discovery->stateHandlers[i];
        // A slot is called when the masks share at least one bit: a typeMask of 0x02 matches a
        // Mask of 0x03 but not 0x04. An active slot without a callback is passed over.
        if (slot->active && (slot->typeMask & Mask) && slot->callback != nullptr) {
            slot->callback(Discovery, Node, slot->context, Code, Argument);
        }
    }
}

// The FC-SP node-event hook with the closing code, where authentication is configured.
static void FcNotifyAuthClosing(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery) {
    // Both the extension and the hook have to be present. Otherwise this does nothing, so callers
    // need no test of their own.
    if (Base->authenticationExtension == nullptr || Base->nodeEvent == nullptr) {
        return;
    }
    // The hook has no parameter for the code, so it is left in the base before the call.
    Base->authenticationCode = FC_AUTH_CODE_CLOSING;
    Base->nodeEvent(Base, Discovery, nullptr);
}

// Counts and lists are reset together because FcDeRefOpen picks its next step from the counts. The
// lists are emptied by re-making their heads, without visiting the nodes that were on them.
static void FcClearNvmeDiscovery(FcDiscoveryObject* Discovery) {
    Discovery->nvmeDiscoveryCount = 0;
    Discovery->nvmeTargetCount = 0;
    CrvSanityInitializeListHead(&Discovery->nvmeDiscoveryNodes);
    CrvSanityInitializeListHead(&Discovery->nvmeTargetNodes);
}

// Queues the receive buffers once. The flag is set even if the queue refused part of them, so no
// further batch goes out until an off-line or forced close clears it. Trace must hold one %d, for
// the number queued.
static void FcPostElsBuffers(FcDiscoveryObject* Discovery, PCSTR Trace) {
    if (Discovery->shared.elsBuffersPosted) {
        return;
    }
    PortObject* port = Discovery->shared.port;
    ULONG posted = 0;
    while (posted < Discovery->shared.elsReceiveBufferCount && FcPortQueueElsReceiveBuffer(port)) {
        posted++;
    }
    Discovery->shared.elsBuffersPosted = 1;
    CrvDebugTraceAdapter(port->upperContext, Trace, posted);
}

// Has to run after Base->shared is copied into the object, since that copy brings the base's own
// operations with it. Left in place, a close of one N_Port would enter the base's routine with the
// wrong type of object.
static void FcInstallObjectOps(FcDiscoveryObject* Discovery, BaseDiscoveryObject* Base) {
    Discovery->shared.baseObject = Base->shared.baseObject;
    Discovery->shared.port = Base->shared.port;
    Discovery->shared.ops.activate = FcPortActivateDiscovery;
    Discovery->shared.ops.close = FcPortCloseDiscovery;
    Discovery->shared.ops.reset = FcPortResetDiscovery;
    Discovery->shared.ops.deactivate = FcPortDeActivateDiscovery;
    Discovery->shared.ops.timer = FcPortTimer;
    Discovery->disable = FcPortDisableDiscovery;
}

// ---- opening ----

BOOLEAN FcPortOpenDiscoveryMulti(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // NextDiscId names the N_Port to open, with 0 for the physical one. It is read once, and the
    // rest of the routine works from this copy.
    USHORT id = Base->NextDiscId;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortOpenDiscoveryMulti: Starting new discovery phase: NextDiscId: %d: DiscoveryCount: %d...\n",
        (ULONG)id, (ULONG)Base->DiscoveryCount);
    FcDiscoveryObject* d = FcPortCoreGetDiscovery(Base, id);
    if (d != nullptr) {
        CrvDebugTraceAdapter(
            adapter, "FcPortOpenDiscoveryMulti: Previous discovery detected: Object: %X...\n",
            (ULONG)(ULONG_PTR)d);
        CrvDebugTraceAdapter(
            adapter, "FcPortOpenDiscoveryMulti: targetModeEnabled: %d: currentState: %d...\n",
            (ULONG)port->targetMode, (ULONG)d->shared.state);
        // The whole shared block is about to be overwritten with the base's. What belongs to this
        // N_Port is saved first: its list link, state, address, service parameters, names and
        // off-line mark.
        FcDiscoveryObject* next = d->shared.next;
        UCHAR state = d->shared.state;
        ULONG nPortId = d->shared.nPortId;
        UCHAR offlinePending = d->shared.offlinePending;
        UCHAR fabricParams[FC_SERVICE_PARAMS_SIZE];
        CrvSanityMemCopy(fabricParams, d->shared.fabricServiceParams, FC_SERVICE_PARAMS_SIZE);
        UCHAR wwpn[FC_WWN_SIZE], wwnn[FC_WWN_SIZE];
        CrvSanityMemCopy(wwpn, d->shared.wwpn, FC_WWN_SIZE);
        CrvSanityMemCopy(wwnn, d->shared.wwnn, FC_WWN_SIZE);
        // Brings in the port-wide values in one copy. The fields set below either restore what was
        // saved above or replace what should not come from the base.
        d->shared = Base->shared;
        CrvSanityMemCopy(d->shared.fabricServiceParams, fabricParams, FC_SERVICE_PARAMS_SIZE);
        if (id != 0) {
            // A virtual port keeps its own names.
            CrvSanityMemCopy(d->shared.wwpn, wwpn, FC_WWN_SIZE);
            CrvSanityMemCopy(d->shared.wwnn, wwnn, FC_WWN_SIZE);
        }
        // Without the saved link the object would carry the base's value here, and a walk of the
        // N_Port list would go wrong at this point.
        d->shared.next = next;
        d->shared.state = state;
        d->shared.nPortId = nPortId;
        FcInstallObjectOps(d, Base);
        // Marks the buffers as already posted, so that FcPortOpenDiscovery does not queue another
        // batch for this object.
        d->shared.elsBuffersPosted = 1;
        d->shared.linkUp = 1;
        d->shared.activateTargetMode = Base->shared.activateTargetMode;
        d->managementServerRpi = FC_RPI_NONE;
        d->shared.baseMarker = 0;
        d->beingDeactivated = 0;
        d->disableRequested = 0;
        d->shared.fdmiRegistered = 0;
        // Only the physical N_Port meets a point-to-point peer; its CONFIG_LINK completion and
        // received FLOGI log in to the peer only where this allows it.
        d->pointToPointPlogiAllowed = (UCHAR)(id == 0);
        Base->shared.phaseFlags |= 2;
        CrvDebugTraceAdapter(adapter, "FcPortOpenDiscoveryMulti: Reset NVMe Discovery...\n");
        FcClearNvmeDiscovery(d);
        // An object that keeps its own VFI and VPI is left alone. The others take over the base's,
        // which may have changed since the last phase.
        if (!d->keepVfiVpi) {
            d->vfi = Base->vfi;
            d->vpi = Base->vpi;
        }
        // Counts this N_Port as in use. FcPortRecycleBaseDiscovery takes the count back when the
        // object reaches CLOSED.
        Base->DiscoveryCount++;
        if (id == 0) {
            // The address restored above may be from an earlier fabric login. The physical N_Port
            // follows the base: with 0x010200 saved and 0x010300 in the base, it continues as
            // 0x010300. A virtual port keeps its own.
            if (d->shared.nPortId != Base->shared.nPortId) {
                CrvDebugTraceAdapter(
                    adapter, "FcPortOpenDiscoveryMulti: Detected stale FCId: Old: %X: New: %X...\n",
                    d->shared.nPortId, Base->shared.nPortId);
                d->shared.nPortId = Base->shared.nPortId;
            }
            // Puts back the mark of an earlier off-line close, which the copy overwrote.
            // FcPortOpenDiscovery depends on it to run FcPortReInitialize.
            d->shared.offlinePending = offlinePending;
        } else if (Base->vportHyperVBus[id]) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortOpenDiscoveryMulti: ReInit HyperVBus attribute selected for DiscoveryId: %d...\n",
                (ULONG)id);
            // The copy of the base's block replaced the bind mode, so the virtual port's choice
            // has to be applied again.
            d->shared.bindMode = FC_BIND_HYPERV_BUS;
        }
        return TRUE;
    }

    // The storage was allocated beforehand and is looked up by id. An id outside the table counts
    // as having no object, which ends the open with FALSE.
    VirtObject* virt = id < FC_DISCOVERY_IDS ? (VirtObject*)Base->discoveries[id] : nullptr;
    if (virt == nullptr) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortOpenDiscoveryMulti: Discovery object for NextDiscId: %d is not available...\n",
            (ULONG)id);
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "FcPortOpenDiscoveryMulti: Initializing discovery object...\n");
    CrvDebugTraceAdapter(adapter, "FcPortOpenDiscoveryMulti: State: OPENING...\n");
    // Clears the whole object, so counters, flags and holds start at zero. Anything that must be
    // non-zero has to be set after this line.
    CrvSanityZeroMemory(virt, sizeof(VirtObject));
    d = &virt->discovery;
    d->shared = Base->shared;
    // Handlers registered on the base are copied, so that they also receive the state changes of
    // this N_Port.
    CrvSanityMemCopy(d->stateHandlers, Base->stateHandlers, sizeof(d->stateHandlers));
    d->shared.next = nullptr;
    // The object starts as CLOSED in spite of the trace above. FcPortOpenDiscovery makes the move
    // to OPENING, and CLOSED is the one state it accepts for that.
    d->shared.state = FC_DISCOVERY_CLOSED;
    FcInstallObjectOps(d, Base);
    d->shared.ops.eventReport = Base->shared.ops.eventReport;
    d->base = Base;
    d->discoveryId = id;
    d->shared.elsBuffersPosted = 1;
    d->vfi = Base->vfi;
    d->vpi = Base->vpi;
    d->managementServerRpi = FC_RPI_NONE;
    d->nameServerRpi = FC_RPI_NONE;
    // Points to a node embedded in this same object, so the object must not be moved or copied as
    // a whole while in use.
    d->passThroughNode = &d->passThrough;
    FcPortInitializeDiscoveryNames(d);
    FcPortGetNameServerBuffer(Base->shared.baseObject, id, &d->nameServerBuffer);
    // At DHI level 4 and above node timers are on regardless. Below that they follow dhi3Granted.
    d->nodeTimersEnabled = DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4 ? 1 : port->dhi3Granted;
    // The physical N_Port uses the base's names. A virtual one takes its pair from the tables,
    // indexed by its id.
    if (id == 0) {
        CrvSanityMemCopy(d->shared.wwpn, Base->shared.wwpn, FC_WWN_SIZE);
        CrvSanityMemCopy(d->shared.wwnn, Base->shared.wwnn, FC_WWN_SIZE);
    } else {
        CrvSanityMemCopy(d->shared.wwpn, Base->wwpnTable[id], FC_WWN_SIZE);
        CrvSanityMemCopy(d->shared.wwnn, Base->wwnnTable[id], FC_WWN_SIZE);
    }
    port->ops.LinkAttention = FcPortLinkAttentionUpCallMulti;
    port->ops.OffLineHook = FcPortOffLineUpCall;
    port->ops.AbortedExchange = FcPortAbortUpCall;
    Base->shared.phaseFlags |= 2;
    d->shared.phaseFlags = 0;
    d->shared.baseMarker = 0;
    d->pointToPointPlogiAllowed = (UCHAR)(id == 0);
    // By this point the state, operations and names are filled in, so a walk of the base's list
    // that meets the new object can call its operations.
    FcPortLinkDiscoveryObject(Base, d);
    FcPortConstructPortSymName(Base, d);
    if (id != 0 && Base->vportHyperVBus[id]) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortOpenDiscoveryMulti: HyperVBus attribute selected for DiscoveryId: %d...\n",
            (ULONG)id);
        d->shared.bindMode = FC_BIND_HYPERV_BUS;
    }
    return TRUE;
}

// Returns TRUE only for the move from CLOSED to OPENING. OPENING and LOCKED refuse the request,
// and CLOSING remembers it for later, so FALSE does not have to mean that the open is lost.
BOOLEAN FcPortOpenDiscovery(BaseObject* Base, FcDiscoveryObject* Discovery) {
    if (Discovery == nullptr) {
        return FALSE;
    }
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    CrvDebugTraceAdapter(
        adapter, "FcPortOpenDiscovery: Ordinal: %d: Object: %X: DiscoveryId: %d: State: %d...\n",
        Base->f.portNumber, (ULONG)(ULONG_PTR)Discovery, (ULONG)Discovery->discoveryId,
        (ULONG)Discovery->shared.state);
    switch (Discovery->shared.state) {
        case FC_DISCOVERY_CLOSED:
            CrvDebugTraceAdapter(adapter, "FcPortOpenDiscovery: New state: OPENING...\n");
            FcPostElsBuffers(Discovery, "FcPortOpenDiscovery: Queued %d ELS receive buffers...\n");
            // Set by an off-line or forced close. What such a close left behind is reset before
            // the object is used again.
            if (Discovery->shared.offlinePending) {
                FcPortReInitialize(Discovery);
            }
            // Waiting requests are completed from inside this call, while the state is still
            // CLOSED. Setting OPENING first would let a de-reference made by one of those
            // completions act on a pass that has not begun.
            FcPortCancelTimer(Discovery);
            Discovery->shared.state = FC_DISCOVERY_OPENING;
            return TRUE;
        case FC_DISCOVERY_OPENING:
            return FALSE;
        case FC_DISCOVERY_LOCKED:
            CrvDebugTraceAdapter(adapter,
                                 "FcPortOpenDiscovery: Already LOCKED: will validate...\n");
            return FALSE;
        case FC_DISCOVERY_CLOSING:
            CrvDebugTraceAdapter(adapter,
                                 "FcPortOpenDiscovery: In CLOSING state: set ContinuePending...\n");
            // FcDeRefClosing looks at this flag once the object is CLOSED and then repeats the
            // open. An off-line close drops it.
            Discovery->ContinuePending = 1;
            return FALSE;
        default:
            CrvDebugTraceAdapter(adapter, "FcPortOpenDiscovery: Illegal state: %d...\n",
                                 (ULONG)Discovery->shared.state);
            return FALSE;
    }
}

// ---- a pass ----

static BOOLEAN FcClearCurrentConfig(FcNodeObject* Node, PVOID Context) {
    UNREFERENCED_PARAMETER(Context);
    // A node marked Adisc keeps its place in the current configuration. The others have to be
    // found again by the new pass.
    if (!Node->Adisc) {
        Node->InCurrentConfig = 0;
    }
    return FALSE;
}

// Stops a pass part of the way. LoginSequenceRefCount is left as it is, because it tells
// FcDeRefOpen how many entries remain to be sent from this ordinal.
static void FcLockAtLimit(FcDiscoveryObject* Discovery, ULONG Ordinal) {
    Discovery->continuation = 1;
    Discovery->nextLoginOrdinal = Ordinal;
    Discovery->shared.lockMarker = 1;
}

// The name-server login, registration and query hold the pass open with one reference, so
// that the object cannot lock before the query's PLOGIs start; the hold is given back once,
// where the chain ends: the pass's PLOGIs start, the name-server login fails, or the object
// closes.
void FcPortTakeNameServerHold(FcDiscoveryObject* Discovery) {
    // The flag keeps this to one reference however often the name-server chain calls it.
    if (!Discovery->nameServerHold) {
        Discovery->nameServerHold = 1;
        Discovery->DiscoveryRefCount++;
    }
}

// Does nothing when no hold is taken, so each end of the chain may call it. It lowers the count
// directly and not through FcPortDeRefDiscovery, so the release by itself neither locks the object
// nor restarts a pass. That is left to the caller.
void FcPortReleaseNameServerHold(FcDiscoveryObject* Discovery) {
    if (Discovery->nameServerHold) {
        Discovery->nameServerHold = 0;
        FcPortDecrementCount(Discovery->shared.port, &Discovery->DiscoveryRefCount,
                             "DiscoveryRefCount");
    }
}

// Sends PLOGIs for the login sequence from nextLoginOrdinal onward. FcDeRefOpen calls it again for
// the rest when a pass was stopped at the window, so the code has to tell a new pass from a
// continued one.
void FcPortStartDiscovery(FcDiscoveryObject* Discovery) {
    if (Discovery == nullptr) {
        return;
    }
    // The base may be passed in place of an N_Port. Its first N_Port is used then, and if the list
    // is still empty, base discovery is started instead.
    if (Discovery->shared.baseMarker) {
        BaseDiscoveryObject* base = (BaseDiscoveryObject*)Discovery;
        Discovery = FcPortFirstDiscovery(base);
        if (Discovery == nullptr) {
            CrvDebugTraceAdapter(base->shared.port->upperContext,
                                 "FcPortStartDiscovery: Empty discovery context...\n");
            FcPortInitiateBaseDiscovery(base);
            return;
        }
    }
    // Given back before the PLOGIs go out. If the hold stayed, DiscoveryRefCount could not be zero
    // below, and a pass with nothing to log in to would wait instead of locking.
    FcPortReleaseNameServerHold(Discovery);
    PortObject* port = Discovery->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    ULONG ordinal = Discovery->nextLoginOrdinal;
    BOOLEAN continuing = Discovery->continuation != 0;
    if (Discovery->LoginSequenceRefCount == 0) {
        CrvDebugTraceAdapter(adapter, "FcPortStartDiscovery: NULL discovery...\n");
    }
    // Ordinal 0 means a pass from its beginning. A continued pass must not clear the marks here,
    // or nodes already found by its first part would look absent.
    if (ordinal == 0) {
        CrvStorEventLog(adapter, FC_EVENT_LOG_START_DISCOVERY, Discovery->shared.linkTimeOut,
                        Discovery->LoginSequenceRefCount, 0, 0);
        FcPortCoreEnumerateNode(Discovery, FcClearCurrentConfig, nullptr);
    }
    if (Discovery->LoginSequenceRefCount != 0) {
        // Pending logins and the NVMe lists are cleared for a new pass alone. In a continued pass
        // they hold what its earlier part has collected.
        if (!continuing) {
            FcPortClearPendingLogins(Discovery);
            if (FcPortRunsNvme(port)) {
                CrvDebugTraceAdapter(adapter, "FcPortStartDiscovery: Reset NVMe Discovery ...\n");
                FcClearNvmeDiscovery(Discovery);
            }
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortStartDiscovery: Starting discovery at ordinal: %d: DiscoverySequence: %d...\n",
            ordinal, Discovery->DiscoverySequence);
        CrvDebugTraceAdapter(
            adapter,
            "FcPortStartDiscovery: LoginSequenceRefCount: %d: Discovery ref count: %d: DiscoveryId: %d...\n",
            (ULONG)Discovery->LoginSequenceRefCount, (ULONG)Discovery->DiscoveryRefCount,
            (ULONG)Discovery->discoveryId);
        CrvStorEventLog(adapter, FC_EVENT_LOG_CONTINUE_DISCOVERY, ordinal,
                        Discovery->LoginSequenceRefCount, 0, 0);
        // Sent for a continued pass too, so handlers can see this more than once before the pass
        // settles.
        FcPortIndicateStateChange(Discovery, nullptr, FC_STATE_PASS_STARTED, 0, FC_STATE_MASK_ALL);
    }
    while (Discovery->LoginSequenceRefCount != 0) {
        // Counts entries used up, not logins sent, so it drops even if the PLOGI is refused. With
        // a count of 3 from ordinal 0, entries 0, 1 and 2 are tried and the loop ends with ordinal
        // 3.
        Discovery->LoginSequenceRefCount--;
        // An ordinal past the end of the table reads as entry 0 rather than beyond the array. An
        // entry holds the DID in its masked low part and the login type in the bits above it.
        ULONG entry = ordinal < FC_LOGIN_SEQUENCE_ENTRIES ? Discovery->loginSequence[ordinal] : 0;
        ordinal++;
        ULONG did = entry & FC_LOGIN_SEQUENCE_DID_MASK;
        if (!FcPortIssuePlogi(Discovery, did, nullptr,
                              (UCHAR)(entry >> FC_LOGIN_SEQUENCE_TYPE_SHIFT))) {
            CrvDebugTraceAdapter(adapter, "FcPortStartDiscovery: PLOGI not issued...\n");
            FcNodeObject* node = FcPortFindNode(Discovery, did);
            if (node != nullptr) {
                // A refused PLOGI does not mean that the device is gone. A node already known is
                // marked as present with its login type, so the pass does not treat it as missing.
                node->InCurrentConfig = 1;
                node->LoginType = (UCHAR)(entry >> FC_LOGIN_SEQUENCE_TYPE_SHIFT);
                // During an RSCN pass this mark makes FcSettleNode leave the node alone at the
                // end. A node held for ADISC recovery, or one met outside an RSCN, is validated
                // instead.
                if (Discovery->rscnPending && !node->AdiscRef) {
                    node->InNameServerData = 1;
                } else if (FcPortValidateNode(node, TRUE)) {
                    CrvDebugTraceAdapter(
                        adapter, "FcPortStartDiscovery: Did: %X: has validation pending...\n", did);
                }
            }
        }
        // Limits the references outstanding at one time. FcDeRefOpen resumes when they have fallen
        // to zero. If the limit is met on the last entry, the remaining count is 0, and it goes on
        // to the later steps instead of coming back here.
        if (Discovery->DiscoveryRefCount >= FC_DISCOVERY_PLOGI_WINDOW) {
            CrvDebugTraceAdapter(
                adapter, "FcPortStartDiscovery: Reached allowable ref count: %d, ordinal: %d...\n",
                (ULONG)Discovery->DiscoveryRefCount, ordinal);
            FcLockAtLimit(Discovery, ordinal);
            return;
        }
    }
    // All entries are used and some logins are still outstanding. The resume position is cleared,
    // and the de-reference that brings the count to zero takes the pass further.
    if (Discovery->DiscoveryRefCount != 0) {
        Discovery->continuation = 0;
        Discovery->nextLoginSlot = 0;
        Discovery->nextLoginOrdinal = 0;
        Discovery->LoginSequenceRefCount = 0;
        Discovery->shared.lockMarker = 1;
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortStartDiscovery: Nothing to discover...\n");
    Discovery->continuation = 0;
    // With no login outstanding, no completion will come to end the pass. The NULL de-reference
    // runs the state logic without lowering a count. Continuation is cleared first, so FcDeRefOpen
    // does not call straight back.
    FcPortDeRefDiscovery(Discovery, FC_DEREF_NULL);
}

// OPENING or LOCKED after a POLL or NULL de-reference.
static void FcDeRefOpen(FcDiscoveryObject* Discovery) {
    PortObject* port = Discovery->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // Taken before the state changes below, because the steps after the lock still need to know
    // whether this was the first one.
    BOOLEAN opening = Discovery->shared.state == FC_DISCOVERY_OPENING;
    // The pass is still waiting for completions. The last of them arrives here with the count at
    // zero.
    if (Discovery->DiscoveryRefCount != 0) {
        return;
    }
    // Both conditions are needed: the mark alone can be left from a pass that met the window on
    // its very last entry, which has nothing more to send.
    if (Discovery->continuation && Discovery->LoginSequenceRefCount != 0) {
        CrvDebugTraceAdapter(adapter,
                             opening ? "FcPortDeRefDiscovery: Continuation: State: OPENING...\n"
                                     : "FcPortDeRefDiscovery: Continuation: State: LOCKED...\n");
        FcPortStartDiscovery(Discovery);
        return;
    }
    // NVMe discovery runs after the PLOGIs and ahead of the lock, with the discovery services
    // first if there are any. The state is unchanged on return, so a later de-reference has to
    // come through here to lock the object.
    if (Discovery->nvmeTargetCount != 0) {
        CrvDebugTraceAdapter(
            adapter, opening ? "FcPortDeRefDiscovery: Start NVMe Discovery: State: OPENING...\n"
                             : "FcPortDeRefDiscovery: Start NVMe Discovery: State: LOCKED...\n");
        if (Discovery->nvmeDiscoveryCount != 0) {
            FcPortNvmeStartDiscServ(Discovery);
        } else {
            FcPortNvmeStartNodeDiscovery(Discovery);
        }
        return;
    }
    CrvDebugTraceAdapter(adapter, opening ? "FcPortDeRefDiscovery: State: OPENING -> LOCKED...\n"
                                          : "FcPortDeRefDiscovery: State: LOCKED -> LOCKED...\n");
    CrvDebugTraceAdapter(
        adapter,
        "FcPortDeRefDiscovery: state locked: LoginRefCount: %d: DiscoveryId: %d: DID: %X: Ordinal: %d...\n",
        (ULONG)Discovery->LoginRefCount, (ULONG)Discovery->discoveryId, Discovery->shared.nPortId,
        Discovery->nextLoginOrdinal);
    // An object already LOCKED comes here again after a further pass. The position and counters
    // are cleared either way, so the next pass starts at ordinal 0.
    Discovery->shared.state = FC_DISCOVERY_LOCKED;
    Discovery->continuation = 0;
    Discovery->nextLoginSlot = 0;
    Discovery->nextLoginOrdinal = 0;
    Discovery->LoginSequenceRefCount = 0;
    Discovery->shared.lockMarker = 0;
    // Done on the first lock of an object that is not in virtual mode: it takes the address held
    // in the base object.
    if (opening && !Discovery->virtualMode) {
        Discovery->shared.nPortId = Discovery->shared.baseObject->f.myId;
    }
    FcPortTerminatePollSequence(Discovery);
    // Tied to the move from OPENING, so that later passes on a locked object do not ask for the
    // virtual ports again.
    if (opening && port->enableNpiv) {
        FcPortCreateRegVirtual(port, Discovery);
    }
}

static void FcDeRefClosing(FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = FcAdapterOfShared(Discovery);
    // Logins kept for ADISC recovery are not unregistered, so the close is finished when they are
    // all that is left. With LoginRefCount 5 and AdiscRefCount 2, three UNREG de-references bring
    // the counts level and the object closes.
    if (Discovery->LoginRefCount != Discovery->AdiscRefCount) {
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortDeRefDiscovery: State: CLOSING -> CLOSED...\n");
    CrvDebugTraceAdapter(
        adapter,
        "FcPortDeRefDiscovery: state closed: LoginRefCount: %d: DiscoveryId: %d: DID: %X: Ordinal: %d...\n",
        (ULONG)Discovery->LoginRefCount, (ULONG)Discovery->discoveryId, Discovery->shared.nPortId,
        Discovery->nextLoginOrdinal);
    // A port that went off-line is not reopened by a request that arrived during the close.
    if (Discovery->shared.closeReason == FC_CLOSE_OFF_LINE) {
        Discovery->ContinuePending = 0;
    }
    // Set ahead of the calls below, since re-initialisation and the reopening both move the state
    // on to OPENING, and FcPortOpenDiscovery does so from CLOSED only.
    Discovery->shared.state = FC_DISCOVERY_CLOSED;
    Discovery->shared.lockMarker = 0;
    BaseDiscoveryObject* base = Discovery->base;
    BOOLEAN isBase = Discovery->shared.baseMarker != 0;
    if (!isBase && base != nullptr) {
        FcPortRecycleBaseDiscovery(base);
    }
    switch (Discovery->shared.closeReason) {
        case FC_CLOSE_RESET:
        case FC_CLOSE_RESET_TARGET_MODE:
            CrvDebugTraceAdapter(adapter,
                                 "FcPortDeRefDiscovery: Discovery closed due to reset...\n");
            // Second half of FcPortResetDiscovery: resetPending was set there, and now that the
            // logins are gone the virtual port is activated again.
            if (!isBase && Discovery->resetPending && base != nullptr) {
                FcPortReInitializeDiscovery(base, Discovery);
            }
            break;
        case FC_CLOSE_LINK_UP:
            CrvDebugTraceAdapter(adapter,
                                 "FcPortDeRefDiscovery: Discovery closed due to link up...\n");
            break;
        default:
            CrvDebugTraceAdapter(
                adapter, "FcPortDeRefDiscovery: Discovery closed for non-specific reason %d...\n",
                (ULONG)Discovery->shared.closeReason);
            // The event handler hears of the close once the base counts no open object and no VPI
            // reference, so the earlier ones of several N_Ports close without a call.
            if (base != nullptr && base->DiscoveryCount == 0 && base->VpiRefCount == 0) {
                PortObject* port = Discovery->shared.port;
                if (port->ops.EventHandler != nullptr) {
                    port->ops.EventHandler(port, 0);
                }
            }
            break;
    }
    if (Discovery->ContinuePending) {
        CrvDebugTraceAdapter(
            adapter, "FcPortDeRefDiscovery: ContinuePending state in effect: OpenDiscovery...\n");
        // Cleared before the open, so that the request is used once. If a reset has already moved
        // the object to OPENING, the open returns FALSE and changes nothing.
        Discovery->ContinuePending = 0;
        FcPortOpenDiscovery(Discovery->shared.baseObject, Discovery);
    }
}

// Lowers the count that belongs to Reason, then lets the state decide what follows. POLL takes a
// DiscoveryRefCount. UNREG, UNREG_DID_OLDRPI and unlisted reasons take a LoginRefCount. NULL and
// LOOP_CLOSE take neither and just have the state looked at.
void FcPortDeRefDiscovery(FcDiscoveryObject* Discovery, ULONG Reason) {
    PortObject* port = Discovery->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    ULONG state = Discovery->shared.state;
    ULONG id = Discovery->discoveryId;
    switch (Reason) {
        case FC_DEREF_POLL:
            CrvDebugTraceAdapter(adapter, "FcPortDeRefDiscovery: POLL de-reference: state: %d...\n",
                                 state);
            FcPortDecrementCount(port, &Discovery->DiscoveryRefCount, "DiscoveryRefCount");
            CrvDebugTraceAdapter(adapter,
                                 "FcPortDeRefDiscovery: Discovery ref count is now: %d...\n",
                                 (ULONG)Discovery->DiscoveryRefCount);
            break;
        case FC_DEREF_UNREG:
            FcPortDecrementCount(port, &Discovery->LoginRefCount, "LoginRefCount");
            CrvDebugTraceAdapter(
                adapter,
                "FcPortDeRefDiscovery: UNREG de-reference: state: %d: DiscoveryId: %d...\n", state,
                id);
            CrvDebugTraceAdapter(
                adapter, "FcPortDeRefDiscovery: unreg login: decrement LoginRefCount: %d...\n",
                (ULONG)Discovery->LoginRefCount);
            break;
        case FC_DEREF_NULL:
            CrvDebugTraceAdapter(adapter, "FcPortDeRefDiscovery: NULL de-reference: state: %d...\n",
                                 state);
            CrvDebugTraceAdapter(adapter,
                                 "FcPortDeRefDiscovery: Discovery ref count is now: %d...\n",
                                 (ULONG)Discovery->DiscoveryRefCount);
            break;
        case FC_DEREF_UNREG_DID_OLDRPI:
            FcPortDecrementCount(port, &Discovery->LoginRefCount, "LoginRefCount");
            CrvDebugTraceAdapter(
                adapter,
                "FcPortDeRefDiscovery: UNREG_DID_OLDRPI de-reference: state: %d: DiscoveryId: %d...\n",
                state, id);
            CrvDebugTraceAdapter(
                adapter,
                "FcPortDeRefDiscovery: unreg login did old rpi: decrement LoginRefCount: %d...\n",
                (ULONG)Discovery->LoginRefCount);
            break;
        case FC_DEREF_LOOP_CLOSE:
            CrvDebugTraceAdapter(
                adapter,
                "FcPortDeRefDiscovery: LOOP_CLOSE de-reference: state: %d: DiscoveryId: %d...\n",
                state, id);
            break;
        default:
            FcPortDecrementCount(port, &Discovery->LoginRefCount, "LoginRefCount");
            CrvDebugTraceAdapter(
                adapter,
                "FcPortDeRefDiscovery: Non-specific de-reference: decrement LoginRefCount: %d: DisoveryId: %d...\n",
                (ULONG)Discovery->LoginRefCount, id);
            break;
    }
    BOOLEAN pollOrNull = Reason == FC_DEREF_POLL || Reason == FC_DEREF_NULL;
    // The end of a pass depends on POLL and NULL. A login that goes away in another state than
    // CLOSING changes its count and nothing more, so it cannot lock an object or resume its pass.
    if (!pollOrNull && state != FC_DISCOVERY_CLOSING) {
        return;
    }
    switch (state) {
        case FC_DISCOVERY_OPENING:
        case FC_DISCOVERY_LOCKED:
            FcDeRefOpen(Discovery);
            break;
        case FC_DISCOVERY_CLOSING:
            FcDeRefClosing(Discovery);
            break;
        default:
            CrvDebugTraceAdapter(adapter, "FcPortDeRefDiscovery: Unknown state: %d...\n", state);
            break;
    }
}

// ---- closing ----

struct FcCloseWalk {
    FcDiscoveryObject* discovery;
    ULONG reason;
    // Set when the close rules out ADISC recovery, so that each logged-in node is unregistered.
    BOOLEAN bypass;
    // Set when the RPIs are to stay reserved for a time after their logins are unregistered.
    BOOLEAN keepRpis;
};

// PlogiPending or PrliPending dropped: the pass's reference goes with them.
static void FcDropPendingLogin(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    // Without either flag the node holds no reference of the pass, and lowering the count would
    // take another node's.
    if (!Node->PlogiPending && !Node->PrliPending) {
        return;
    }
    // The PLOGI and the PRLI after it share one reference, so both flags are cleared for a single
    // decrement.
    Node->PlogiPending = 0;
    Node->PrliPending = 0;
    PortObject* port = Discovery->shared.port;
    FcPortDecrementCount(port, &Discovery->DiscoveryRefCount, "DiscoveryRefCount");
    CrvDebugTraceAdapter(
        port->upperContext,
        "FcPortCloseDiscovery: Cleared PlogiPending/PrliPending state: %d: %d: Discovery ref count: %d...\n",
        (ULONG)Node->PlogiPending, (ULONG)Node->PrliPending, (ULONG)Discovery->DiscoveryRefCount);
}

// Handles one node of a close in one of four ways: not logged in, its pending login is dropped;
// logged in without recovery, it is unregistered; eligible for recovery, its login is kept and
// counted; already counted, a pending login alone is dropped.
static BOOLEAN FcCloseNode(FcNodeObject* Node, PVOID Context) {
    FcCloseWalk* walk = (FcCloseWalk*)Context;
    FcDiscoveryObject* d = walk->discovery;
    PortObject* port = d->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // In these situations the login cannot be recovered. Clearing the flag here sends the node
    // into the unregister branch below.
    if (d->beingDeactivated || d->linkTimerExpired || d->resetPending || d->shared.offlinePending ||
        d->fabricLoginResetCopy || walk->bypass) {
        Node->Fcp2Recovery = 0;
    }
    if (!Node->PortLogin) {
        FcDropPendingLogin(d, Node);
    } else if (!Node->Fcp2Recovery || d->shared.nPortToNPort) {
        Node->Adisc = 1;
        // Undoes the count of an earlier close. Otherwise FcDeRefClosing would still expect this
        // login to remain and would end the close one unregistration too soon.
        if (Node->AdiscRef) {
            Node->AdiscRef = 0;
            FcPortDecrementCount(port, &d->AdiscRefCount, "AdiscRefCount");
            CrvDebugTraceAdapter(
                adapter,
                "FcPortCloseDiscovery: Discovery closure with ADISC recovery bypassed for DID: %X: AdiscRefCount now: %d ...\n",
                Node->did, (ULONG)d->AdiscRefCount);
        }
        CrvDebugTraceAdapter(adapter,
                             "FcPortCloseDiscovery: Issuing UNREG_ONE: DID: %X: RPI: %X...\n",
                             Node->did, (ULONG)Node->rpi);
        ULONG mode = 0;
        if (walk->keepRpis) {
            // The RPI stays reserved for FC_RPI_RELEASE_TICKS past the current tick, and the mode
            // tells the unbind to keep it.
            Node->RpiReserved = 1;
            Node->RpiReleaseTick = d->tickCount + FC_RPI_RELEASE_TICKS;
            mode = FC_UNBIND_KEEP_RPI;
        } else {
            Node->RpiReserved = 0;
        }
        // LoginRefCount is not lowered here. When the unbind cannot be issued, that is reported
        // through the event hook and the walk goes on with the next node.
        if (!FcPortUnBindFromNport(Node, mode, FC_UNBIND_REASON_LOGOUT, d, TRUE)) {
            FcPortReportEvent(&d->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
        }
        // The login itself is complete in this branch, so a PRLI is what can still hold a
        // reference of the pass.
        if (Node->PrliPending) {
            Node->PrliPending = 0;
            FcPortDecrementCount(port, &d->DiscoveryRefCount, "DiscoveryRefCount");
            CrvDebugTraceAdapter(
                adapter,
                "FcPortCloseDiscovery: Cleared PrliPending state: Discovery ref count: %d...\n",
                (ULONG)d->DiscoveryRefCount);
        }
    } else if (!Node->AdiscRef) {
        // The flag makes sure that a node is counted once, however many closes arrive before its
        // recovery ends.
        Node->AdiscRef = 1;
        d->AdiscRefCount++;
        CrvDebugTraceAdapter(
            adapter,
            "FcPortCloseDiscovery: Enabling ADISC recovery for DID: %X: AdiscRefCount: %d ...\n",
            Node->did, (ULONG)d->AdiscRefCount);
    } else {
        FcDropPendingLogin(d, Node);
    }
    // Overrides the reservation made above: on DHI level 3 an off-line close leaves no RPI
    // reserved.
    if (walk->reason == FC_CLOSE_OFF_LINE && DhiCommonGetDhiLevel(port) == DHI_LEVEL_3 &&
        Node->RpiReserved) {
        Node->RpiReserved = 0;
        CrvDebugTraceAdapter(adapter, "FcPortCloseDiscovery: Cleared RpiReserved %d Node %X...\n",
                             (ULONG)Node->rpi, (ULONG)(ULONG_PTR)Node);
    }
    Node->RegPending = 0;
    return FALSE;
}

// Does the same clearing as the end of FcCloseNode, for a close that finds no logins and therefore
// skips that walk.
static BOOLEAN FcClearRpiReserved(FcNodeObject* Node, PVOID Context) {
    if (Node->RpiReserved) {
        Node->RpiReserved = 0;
        CrvDebugTraceAdapter((CrvDeviceExtension*)Context,
                             "FcPortCloseDiscovery: Cleared RpiReserved %d Node %X...\n",
                             (ULONG)Node->rpi, (ULONG)(ULONG_PTR)Node);
    }
    return FALSE;
}

// Closes one N_Port. TRUE means that it is CLOSED on return. FALSE means that logins remain, and
// FcPortDeRefDiscovery finishes the close as they are unregistered or the ADISC recovery ends.
BOOLEAN FcPortCloseDiscovery(PVOID Object, ULONG Reason) {
    FcDiscoveryObject* d = (FcDiscoveryObject*)Object;
    PortObject* port = d->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseDiscoveryObject* base = d->base;
    CrvDebugTraceAdapter(adapter,
                         "FcPortCloseDiscovery: CLOSE request, reason: %d: object: %X...\n", Reason,
                         (ULONG)(ULONG_PTR)d);
    if (base != nullptr && (d->shared.baseMarker || d->vportConfig != nullptr)) {
        FcNotifyAuthClosing(base, d);
    }
    // Reasons and conditions under which the logins are not to be recovered. A lost fabric counts
    // as one whatever the reason.
    BOOLEAN bypass = Reason == FC_CLOSE_LINK_DOWN_ALTERNATE ||
                     Reason == FC_CLOSE_RESET_TARGET_MODE || (base != nullptr && base->fabricLost);
    // Prepares the next open: offlinePending makes it re-initialise the object, and the cleared
    // buffer flag lets it queue receive buffers again.
    if (Reason == FC_CLOSE_OFF_LINE) {
        d->shared.closedByOffLine = 1;
        d->shared.offlinePending = 1;
        d->shared.elsBuffersPosted = 0;
    }
    // Both calls come ahead of the login test. Timed requests are completed and the name-server
    // reference is returned whichever way the close goes on.
    FcPortCancelTimer(d);
    FcPortReleaseNameServerHold(d);
    FcPortUnRegMgmtLogin(d);
    FcNodeObject* ns = d->nameServerNode;
    // The name server's login has its own unbind here. If it was not complete, clearing the
    // pending flag is enough.
    if (ns != nullptr) {
        if (ns->PortLogin) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortCloseDiscovery: Issuing UNREG_ONE for name server: DID: %X: RPI: %X...\n",
                ns->did, (ULONG)ns->rpi);
            if (!FcPortUnBindFromNport(ns, 0, FC_UNBIND_REASON_LOGOUT, d, TRUE)) {
                CrvDebugTraceAdapter(adapter,
                                     "FcPortCloseDiscovery: Unable to allocate MbxContext...\n");
                FcPortReportEvent(&d->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
            }
        } else {
            ns->PlogiPending = 0;
            CrvDebugTraceAdapter(
                adapter,
                "FcPortCloseDiscovery: Cleared PlogiPending state on name server node object...\n");
        }
    }
    BOOLEAN dhi3OffLine = Reason == FC_CLOSE_OFF_LINE && DhiCommonGetDhiLevel(port) == DHI_LEVEL_3;
    // With no login to unregister, no completion would arrive to end the close, so the object goes
    // straight to CLOSED.
    if (d->LoginRefCount == 0) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortCloseDiscovery: CLOSE request with no active logins...\n");
        if (dhi3OffLine) {
            FcPortCoreEnumerateNode(d, FcClearRpiReserved, adapter);
        }
        d->shared.closeReason = (UCHAR)Reason;
        // Remembered before the state is set, so that closing an object that is already CLOSED
        // does not lower the base's DiscoveryCount a second time.
        BOOLEAN wasClosed = d->shared.state == FC_DISCOVERY_CLOSED;
        d->shared.state = FC_DISCOVERY_CLOSED;
        // Both ways to CLOSED give the base its object back, so its count and the event
        // handler's gate do not depend on the path taken.
        if (!wasClosed && base != nullptr && !d->shared.baseMarker) {
            FcPortRecycleBaseDiscovery(base);
        }
        if (port->ops.EventHandler != nullptr) {
            port->ops.EventHandler(port, 0);
        }
        return TRUE;
    }
    if (!d->linkTimerExpired) {
        // Handlers are told before the walk, while the nodes still have their logins. The
        // companion event carries the closing code as its argument.
        FcPortIndicateStateChange(d, nullptr, FC_STATE_CLOSING, 0, FC_STATE_MASK_ALL);
        FcPortIndicateStateChange(d, nullptr, FC_STATE_COMPANION, FC_STATE_CLOSING,
                                  FC_STATE_MASK_ALL);
    }
    FcCloseWalk walk = {d, Reason, bypass, FALSE};
    // The RPIs are kept for an ordinary close alone. Hibernation, a restart, error attention or a
    // bypassed recovery gives them up.
    walk.keepRpis =
        !(port->hibernate || port->restarting || DhiCommonIsErrorAttention(port) || bypass);
    FcPortCoreEnumerateNode(d, FcCloseNode, &walk);
    // An object that is already CLOSED stays so, even though it still has logins, for example
    // those kept from an earlier close.
    if (d->shared.state != FC_DISCOVERY_CLOSED) {
        d->shared.state = FC_DISCOVERY_CLOSING;
    }
    // Stored for FcDeRefClosing, which runs later and chooses its last steps by this reason.
    d->shared.closeReason = (UCHAR)Reason;
    d->linkTimerExpired = 0;
    // Without a login in recovery there is nothing to time. The object is left to the
    // unregistrations.
    if (d->AdiscRefCount == 0) {
        return FALSE;
    }
    d->linkTimerActive = 1;
    // Gives the recovery a limit: at tick 1,000 with a linkTimeOut of 30, the timer is due at tick
    // 1,030.
    d->linkTimerDueTick = d->tickCount + d->shared.linkTimeOut;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortCloseDiscovery: ADISC recovery in effect: AdiscRefCount: %d: DueTime: %d ticks...\n",
        (ULONG)d->AdiscRefCount, d->shared.linkTimeOut);
    return FALSE;
}

// Drops a held passive point-to-point PLOGI or received FLOGI: its exchange, the context, and a
// fresh receive buffer in its place.
static void FcDropHeldContext(PortObject* Port, IocbContext** Slot, PCSTR Trace) {
    // Takes the address of the slot so that it can be emptied before the context is freed, which
    // leaves no pointer to a freed context behind. An empty slot is accepted.
    IocbContext* c = *Slot;
    if (c == nullptr) {
        return;
    }
    *Slot = nullptr;
    CrvDebugTraceAdapter(Port->upperContext, Trace, (ULONG)(ULONG_PTR)c);
    // The exchange is released first, because the context that names it goes next. A port without
    // the FreeXRI operation skips this step.
    if (c->exchange != nullptr && Port->ops.FreeXRI != nullptr) {
        Port->ops.FreeXRI(Port, c->exchange);
        c->exchange = nullptr;
    }
    DhiCommonFreeIocbContext(c->ring, c);
    // The held frame had used up a receive buffer. Queueing a new one keeps the number available
    // as it was.
    FcPortQueueElsReceiveBuffer(Port);
}

// One bit for each N_Port in words of 32: id 37 is bit 5 of word 1. An id outside the table is
// ignored instead of writing past the map.
static void FcClearActiveBit(BaseDiscoveryObject* Base, USHORT DiscoveryId) {
    if (DiscoveryId < FC_DISCOVERY_IDS) {
        Base->activeMap[DiscoveryId / 32] &= ~(1u << (DiscoveryId % 32));
    }
}

// The base's link, fabric and binding state, as an off-line close leaves it.
static void FcForgetBaseLink(BaseDiscoveryObject* Base) {
    Base->shared.elsBuffersPosted = 0;
    Base->shared.linkUp = 0;
    Base->linkUp = 0;
    // With this cleared, FcPortReInitializeDiscovery on an FCoE port at DHI level 4 or above goes
    // back to the FCoE event path instead of starting a fabric login directly.
    Base->fcfiValid = 0;
    Base->bound = 0;
    Base->shared.fabricLoggedIn = 0;
    Base->shared.publicLoop = 0;
    Base->vlinkClearPending = 0;
    Base->VLinkClearRefCount = 0;
}

// The base's own timer, counted in the base's ticks and separate from the timer an N_Port uses for
// ADISC recovery.
static void FcStartBaseLinkTimer(BaseDiscoveryObject* Base) {
    Base->linkTimerActive = 1;
    Base->linkTimerExpired = 0;
    Base->linkTimerDueTick = Base->tickCount + Base->shared.linkTimeOut;
}

// Closes the N_Ports in list order, then the binding to the fabric. It returns TRUE on each path,
// even when a timer has been started and work remains, so the result does not say that the close
// is finished.
BOOLEAN FcPortCloseDiscoveryMulti(PVOID Discovery, ULONG Reason) {
    BaseDiscoveryObject* base = (BaseDiscoveryObject*)Discovery;
    PortObject* port = base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    FcNotifyAuthClosing(base, nullptr);
    if (Reason == FC_CLOSE_OFF_LINE) {
        // This also clears fabricLoggedIn and publicLoop, so an off-line close cannot take the
        // public-loop exit below and does close the N_Ports.
        FcForgetBaseLink(base);
        base->vlinkClearRecovering = 0;
    }
    base->nPortConfigLinkIssued = 0;
    FcDropHeldContext(
        port, &base->pointToPointPendingPlogi,
        "FcPortCloseDiscoveryMulti: Point-to-point PLOGI: passive side: free pending %X...\n");
    FcDropHeldContext(port, &base->pendingReceivedFlogi,
                      "FcPortCloseDiscoveryMulti: rcvFlogi: free pending %X...\n");
    // On a public loop the N_Ports and their logins stay. Handlers of the first N_Port hear that a
    // close is under way, and the base's link timer limits the wait.
    if (base->shared.fabricLoggedIn && base->shared.publicLoop && !port->restarting &&
        !DhiCommonIsErrorAttention(port)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortCloseDiscoveryMulti: Public loop: leave discovery intact...\n");
        FcDiscoveryObject* first = FcPortFirstDiscovery(base);
        if (first != nullptr) {
            FcPortIndicateStateChange(first, nullptr, FC_STATE_CLOSING, 0, FC_STATE_MASK_ALL);
            FcPortIndicateStateChange(first, nullptr, FC_STATE_COMPANION, FC_STATE_CLOSING,
                                      FC_STATE_MASK_ALL);
        }
        FcStartBaseLinkTimer(base);
        return TRUE;
    }
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(base); d != nullptr;) {
        // Read before the close, so that the walk does not depend on what the close does to the
        // object or its link.
        FcDiscoveryObject* next = d->shared.next;
        CrvDebugTraceAdapter(
            adapter,
            "FcPortCloseDiscoveryMulti: Closing discovery for object: %X: DiscoveryId: %d...\n",
            (ULONG)(ULONG_PTR)d, (ULONG)d->discoveryId);
        d->shared.linkUp = 0;
        if (d->vportConfig != nullptr) {
            FcNotifyAuthClosing(base, d);
        }
        // Lent to the object for the length of this close. FcCloseNode reads it to rule out
        // recovery, and it is cleared again below.
        d->fabricLoginResetCopy = base->FabricLoginReset;
        if (d->virtualMode || d->physicalMode) {
            d->fabricLoggedIn = 0;
            d->shared.fabricLoggedIn = 0;
        }
        d->shared.ops.close(d, Reason);
        // An object with its own VPI gives it up when no login is in recovery. Otherwise the
        // binding has to stay, because those logins are to be resumed on it.
        if (d->keepVfiVpi && d->AdiscRefCount == 0) {
            FcPortUnBindFromVport(base, d);
        }
        FcClearActiveBit(base, d->discoveryId);
        d->shared.linkDownSeen = 1;
        d->fabricLoginResetCopy = 0;
        if (d->discoveryId == 0) {
            FcDropHeldContext(
                port, &d->pointToPointPendingPlogi,
                "FcPortCloseDiscoveryMulti: Point-to-point PLOGI: FcDiscObj passive side: free pending %X...\n");
        }
        d = next;
    }
    // When the unbind returns zero the base is still bound to the fabric, and the link timer
    // limits the wait. Under error attention no timer is started.
    if (FcPortUnBindFromFabric(base) != 0 || DhiCommonIsErrorAttention(port)) {
        return TRUE;
    }
    CrvDebugTraceAdapter(
        adapter, "FcPortCloseDiscoveryMulti: Still bound to fabric: starting link timer...\n");
    FcStartBaseLinkTimer(base);
    return TRUE;
}

// Forgets a login in the driver's own records without sending a command. Context serves as a
// switch: null, used for the name and management servers, leaves the last three fields alone, and
// any other value clears them too.
static BOOLEAN FcForgetNodeLogin(FcNodeObject* Node, PVOID Context) {
    BOOLEAN everything = Context != nullptr;
    Node->PortLogin = 0;
    Node->PlogiPending = 0;
    Node->ValidationRef = 0;
    Node->HasLoginRef = 0;
    Node->Adisc = 0;
    Node->ValidateRequested = 0;
    Node->LogoDuringAdisc = 0;
    Node->Fcp2Recovery = 0;
    Node->LirrRegistered = 0;
    Node->openXri = FC_XRI_NONE;
    if (everything) {
        Node->ProcessLogin = 0;
        Node->RpiReserved = 0;
        Node->LirrFunction = 0;
    }
    return FALSE;
}

// Closes the N_Ports without unregistering their logins. Used under error attention, where waiting
// for completions would leave the objects in CLOSING, so counts and states are set directly.
// TraceTarget appears in the trace and nowhere else.
BOOLEAN FcPortForceCloseDiscovery(PVOID TraceTarget, BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDebugTraceAdapter(port->upperContext, "FcPortForceCloseDiscovery: %X...\n",
                         (ULONG)(ULONG_PTR)TraceTarget);
    FcNotifyAuthClosing(Base, nullptr);
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(Base); d != nullptr; d = d->shared.next) {
        // The same marks as an off-line close sets, so that the next open re-initialises the
        // object and queues its buffers again.
        d->shared.offlinePending = 1;
        d->shared.closedByOffLine = 1;
        d->shared.elsBuffersPosted = 0;
        d->shared.linkUp = 0;
        // Comes before the counts are cleared, because the cancelled requests run their completion
        // routines here and those may still lower a count.
        FcPortCancelTimer(d);
        d->fabricLoggedIn = 0;
        d->shared.fabricLoggedIn = 0;
        d->shared.publicLoop = 0;
        if (d->nameServerNode != nullptr) {
            FcForgetNodeLogin(d->nameServerNode, nullptr);
        }
        if (d->managementServerNode != nullptr) {
            FcForgetNodeLogin(d->managementServerNode, nullptr);
        }
        FcPortCoreEnumerateNode(d, FcForgetNodeLogin, d);
        d->AdiscRefCount = 0;
        d->LoginRefCount = 0;
        d->DiscoveryRefCount = 0;
        // Cleared together with DiscoveryRefCount. A hold left standing would later take a
        // reference that belongs to a new pass.
        d->nameServerHold = 0;
        d->shared.state = FC_DISCOVERY_CLOSED;
    }
    Base->shared.phaseFlags = 0;
    // Set directly, since the objects did not pass through FcPortRecycleBaseDiscovery, which would
    // otherwise have counted them down.
    Base->DiscoveryCount = 0;
    Base->linkTimerActive = 0;
    Base->linkTimerExpired = 0;
    Base->expectingFan = 0;
    Base->nPortConfigLinkIssued = 0;
    FcForgetBaseLink(Base);
    return TRUE;
}

// ---- disable and reset ----

BOOLEAN FcPortDisableDiscovery(PVOID Object, ULONG Argument) {
    UNREFERENCED_PARAMETER(Argument);
    FcDiscoveryObject* d = (FcDiscoveryObject*)Object;
    // The physical N_Port is refused here. FcPortDisableDiscoveryMulti shuts it down along with
    // the base.
    if (d->discoveryId == 0) {
        return FALSE;
    }
    CrvDebugTraceAdapter(
        FcAdapterOfShared(d),
        "FcPortDisableDiscovery: Shutting down discovery: Object: %X: DiscoveryId: %d...\n",
        (ULONG)(ULONG_PTR)d, (ULONG)d->discoveryId);
    BaseDiscoveryObject* base = d->base;
    FcClearActiveBit(base, d->discoveryId);
    // The LOGO goes out first, while the fabric login and the VPI binding it depends on are still
    // in place.
    FcPortIssueLogo(d, FC_DID_FABRIC);
    d->shared.linkUp = 0;
    d->fabricLoggedIn = 0;
    d->shared.fabricLoggedIn = 0;
    d->disableRequested = 1;
    d->shared.ops.close(d, FC_CLOSE_DISABLE);
    FcPortZeroAllNodeTimers(d);
    // The binding is released after the close, which has by then asked for the node logins on it
    // to be unregistered.
    FcPortUnBindFromVport(base, d);
    d->shared.linkDownSeen = 1;
    return TRUE;
}

BOOLEAN FcPortDisableDiscoveryMulti(PVOID Discovery, ULONG Argument) {
    UNREFERENCED_PARAMETER(Argument);
    BaseDiscoveryObject* base = (BaseDiscoveryObject*)Discovery;
    CrvDeviceExtension* adapter = FcAdapterOfShared(base);
    CrvDebugTraceAdapter(adapter, "FcPortDisableDiscoveryMulti: enter...\n");
    CrvDebugTraceAdapter(adapter, "FcPortDisableDiscoveryMulti: Shutting down discovery...\n");
    // Set before the close, because the last N_Port can reach CLOSED inside it, and
    // FcPortRecycleBaseDiscovery then looks at this flag.
    base->disabled = 1;
    base->baseDiscoveryStarted = 0;
    FcDiscoveryObject* first = FcPortFirstDiscovery(base);
    if (first != nullptr) {
        FcPortIssueLogo(first, FC_DID_FABRIC);
    }
    base->shared.ops.close(base, FC_CLOSE_DISABLE);
    return TRUE;
}

// Starts the reset of a virtual port. TRUE means that the close has been requested. With logins
// present, the port comes back later, when FcDeRefClosing finds resetPending set and calls
// FcPortReInitializeDiscovery.
BOOLEAN FcPortResetDiscovery(PVOID Object, ULONG TargetMode) {
    FcDiscoveryObject* d = (FcDiscoveryObject*)Object;
    CrvDeviceExtension* adapter = FcAdapterOfShared(d);
    CrvDebugTraceAdapter(adapter,
                         "FcPortResetDiscovery: Enter: Object: %X: ActivateTargetMode: %d...\n",
                         (ULONG)(ULONG_PTR)d, TargetMode);
    if (!d->shared.linkUp) {
        CrvDebugTraceAdapter(adapter, "FcPortResetDiscovery: Reset not initiated: link down...\n");
        return FALSE;
    }
    if (d->discoveryId == 0) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortResetDiscovery: DiscoveryId zero not valid for reset...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "FcPortResetDiscovery: Doing fabric reset...\n");
    d->disableRequested = 0;
    // Has to be set before the close: FcCloseNode reads it to rule out ADISC recovery, and
    // FcDeRefClosing to bring the port back.
    d->resetPending = 1;
    d->shared.linkUp = 0;
    d->fabricLoggedIn = 0;
    d->shared.fabricLoggedIn = 0;
    FcClearActiveBit(d->base, d->discoveryId);
    // Both reasons lead to re-initialisation. The target-mode one also makes the close bypass
    // recovery for its nodes.
    d->shared.ops.close(d, TargetMode ? FC_CLOSE_RESET_TARGET_MODE : FC_CLOSE_RESET);
    FcPortUnBindFromVport(d->base, d);
    return TRUE;
}

static BOOLEAN FcLogoTargetModeNode(FcNodeObject* Node, PVOID Context) {
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context;
    // Selects initiators and leaves out well-known addresses, those with all the mask's bits set,
    // unless the address is the N_Port's own.
    if ((Node->TypeMask & FC_TYPE_FCP_INITIATOR) &&
        (Node->did == d->shared.nPortId ||
         (Node->did & FC_WELL_KNOWN_MASK) != FC_WELL_KNOWN_MASK)) {
        CrvDebugTraceAdapter(FcAdapterOfShared(d),
                             "FcPortResetDiscovery: Requesting LOGO to node: %X: FCId: %X...\n",
                             (ULONG)(ULONG_PTR)Node, Node->did);
        if (Node->ops.reset != nullptr) {
            Node->ops.reset(Node, FC_NODE_RESET_LOGO);
        }
    }
    return FALSE;
}

// Picks the mildest reset that fits: LOGOs to initiators when target mode is being activated, a
// close and new login on a fabric, and a link reset otherwise. Nothing is done while the link is
// down.
BOOLEAN FcPortResetDiscoveryMulti(PVOID Discovery, ULONG TargetMode) {
    BaseDiscoveryObject* base = (BaseDiscoveryObject*)Discovery;
    CrvDeviceExtension* adapter = FcAdapterOfShared(base);
    if (!base->shared.linkUp) {
        CrvDebugTraceAdapter(
            adapter, "FcPortResetDiscoveryMulti: Reset not initiated: link down: Object: %X...\n",
            (ULONG)(ULONG_PTR)base);
        return FALSE;
    }
    CrvDebugTraceAdapter(
        adapter, "FcPortResetDiscoveryMulti: Enter: Object: %X: ActivateTargetMode: %d...\n",
        (ULONG)(ULONG_PTR)base, (ULONG)base->shared.activateTargetMode);
    // No object is closed in this case. The initiators known to the first N_Port are logged out
    // one by one, and the routine is done.
    if (base->shared.activateTargetMode) {
        FcDiscoveryObject* first = FcPortFirstDiscovery(base);
        if (first != nullptr) {
            FcPortCoreEnumerateNode(first, FcLogoTargetModeNode, first);
        }
        return TRUE;
    }
    // A virtual link that is recovering from a clear counts as being on a fabric, even though
    // fabricLoggedIn may be off at that time.
    if (base->shared.fabricLoggedIn || base->shared.nPortToNPort || base->vlinkClearRecovering) {
        if (!base->shared.nPortToNPort) {
            CrvDebugTraceAdapter(adapter, "FcPortResetDiscoveryMulti: Doing fabric reset...\n");
            // Set ahead of the close, since the last N_Port may already reach CLOSED inside it.
            // FcPortReInitializeDiscovery clears the flag when it takes up the base again.
            base->reinitialize = 1;
            base->disabled = 0;
            base->baseDiscoveryStarted = 1;
            base->shared.ops.close(base, TargetMode ? FC_CLOSE_RESET_TARGET_MODE : FC_CLOSE_RESET);
            return TRUE;
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortResetDiscoveryMulti: Not logged into fabric: NportToNport: doing link reset...\n");
    } else {
        CrvDebugTraceAdapter(
            adapter, "FcPortResetDiscoveryMulti: Not logged into fabric: doing link reset...\n");
    }
    // Reached without a fabric, or point to point, where there is no fabric login to repeat.
    FcPortResetDiscoveryByLink(&base->shared);
    return TRUE;
}

// ---- re-initialisation ----

void FcPortReInitialize(FcDiscoveryObject* Discovery) {
    Discovery->shared.closedByOffLine = 0;
    Discovery->shared.offlinePending = 0;
    // Count and hold are reset as a pair, so that a later release cannot lower a count that no
    // longer includes the hold.
    Discovery->DiscoveryRefCount = 0;
    Discovery->nameServerHold = 0;
    FcPortIndicateStateChange(Discovery, nullptr, FC_STATE_REINITIALIZED, 0, FC_STATE_MASK_ALL);
    // Does nothing when called from FcPortOpenDiscovery, which has queued the buffers just before.
    // The flag prevents a second batch.
    FcPostElsBuffers(Discovery, "FcPortReInitialize: Queued %d ELS receive buffers...\n");
    FcPortBuildFcpPrliTemplate(Discovery->shared.baseObject->f.fcpPrliTemplate.virtualAddress);
    CrvSanityInitializeListHead(&Discovery->pendingRscns);
    CrvSanityInitializeListHead(&Discovery->timedRetries);
    CrvSanityInitializeListHead(&Discovery->nvmePollRequests);
}

// Brings back one virtual port, or the base when Discovery is null. For the base, the entry point
// depends on how much survived: link attention, the FCoE event path, or straight to discovery when
// the login or loop is still there.
void FcPortReInitializeDiscovery(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    if (Discovery != nullptr) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortReInitializeDiscovery: Reinitializing virtual discovery: Object: %X: DiscoveryId: %d...\n",
            (ULONG)(ULONG_PTR)Discovery, (ULONG)Discovery->discoveryId);
        // Moves the state directly, without FcPortOpenDiscovery. If no activation hook is present
        // or it declines, resetPending stays set.
        Discovery->shared.state = FC_DISCOVERY_OPENING;
        if (Base->vportActivated != nullptr && Base->vportActivated(Base, Discovery, nullptr)) {
            Discovery->resetPending = 0;
        }
        return;
    }
    CrvDebugTraceAdapter(
        adapter, "FcPortReInitializeDiscovery: Reinitializing base discovery: Object: %X...\n",
        (ULONG)(ULONG_PTR)Base);
    Base->reinitialize = 0;
    // Without a fabric login the base has to start further back. An FC port resumes at link
    // attention, while an FCoE port does so through its event path only if it has lost its FCFI.
    if (!Base->shared.fabricLoggedIn && !Base->shared.publicLoop) {
        if (!port->fcoe) {
            FcPortContinueLinkAttentionMulti(Base);
            return;
        }
        if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4 && !Base->fcfiValid) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortReInitializeDiscovery: Reinitialize FCFI: FCFInfo: %X...\n",
                                 (ULONG)Base->fcfi);
            Base->shared.linkUp = 0;
            FcPortContinueFCoEAsynchEvent(port, adapter);
            return;
        }
    }
    FcPortInitiateDiscoveryMulti(Base);
}

// Called as an N_Port object reaches CLOSED. It takes back the count made when the object was
// opened, and a residual close with the count already at zero is traced and tolerated.
void FcPortRecycleBaseDiscovery(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    if (Base->DiscoveryCount != 0) {
        FcPortDecrementCount(port, &Base->DiscoveryCount, "DiscoveryCount");
        CrvDebugTraceAdapter(adapter, "FcPortRecycleBaseDiscovery: DiscoveryCount is now: %d...\n",
                             (ULONG)Base->DiscoveryCount);
    } else {
        CrvDebugTraceAdapter(
            adapter, "FcPortRecycleBaseDiscovery: Residual close with zero DiscoveryCount...\n");
    }
    // Goes on for the last object alone, and then only for a disable or a fabric login reset. With
    // DiscoveryCount 3, the first two closes leave here with 2 and 1, and the third continues.
    if (Base->DiscoveryCount != 0 || !(Base->disabled || Base->FabricLoginReset)) {
        return;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortRecycleBaseDiscovery: Disable-FabricLoginReset state...\n");
    // Point to point there is no fabric to log out of, so the base is started again at once.
    // Otherwise the first N_Port sends a LOGO to the fabric.
    if (Base->shared.nPortToNPort) {
        FcPortReInitializeDiscovery(Base, nullptr);
    } else {
        FcDiscoveryObject* first = FcPortFirstDiscovery(Base);
        if (first != nullptr) {
            FcPortIssueLogo(first, FC_DID_FABRIC);
        }
    }
}

// ---- the end of a pass ----

struct FcPassEnd {
    FcDiscoveryObject* discovery;
    // Carried out of the walk to tell the caller that at least one node has been sent for
    // validation.
    BOOLEAN validationStarted;
};

// Decides the fate of one node after an RSCN pass. Listed nodes without open requests stay, a
// requested validation or re-login is carried out, and a logged-in node that is no longer listed
// is purged.
static BOOLEAN FcSettleNode(FcNodeObject* Node, PVOID Context) {
    FcPassEnd* pass = (FcPassEnd*)Context;
    FcDiscoveryObject* d = pass->discovery;
    CrvDeviceExtension* adapter = FcAdapterOfShared(d);
    // The two servers are not devices from the name server's list. They are recognised by pointer
    // and by address, so that they are not purged for being absent from it.
    if (Node == d->nameServerNode || Node == d->managementServerNode ||
        Node->did == FC_DID_NAME_SERVER || Node->did == FC_DID_MANAGEMENT_SERVER) {
        return FALSE;
    }
    if (Node->InNameServerData && !Node->ValidateRequested && !Node->LogoDuringPrli) {
        return FALSE;
    }
    if (Node->InNameServerData && Node->ValidateRequested) {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleDiscoveryDone: Node: %X has validate requested from RSCN...\n",
            (ULONG)(ULONG_PTR)Node);
        FcPortValidateNode(Node, FALSE);
        pass->validationStarted = TRUE;
        return FALSE;
    }
    // Point to point there is no name server to list the node, so the request to log in again is
    // honoured without the mark.
    if (Node->LogoDuringPrli && (Node->InNameServerData || d->shared.nPortToNPort)) {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleDiscoveryDone: Node: %X has reset requested from LOGO...\n",
            (ULONG)(ULONG_PTR)Node);
        // Cleared before the reset, so that the next pass does not repeat it.
        Node->LogoDuringPrli = 0;
        FcPortResetNode(Node, FC_NODE_RESET_RELOGIN);
    } else if (Node->PortLogin) {
        FcPortPurgeNode(d, Node);
    } else {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleDiscoveryDone: Node: %X: Did: %X IS NOT logged in and NOT in name server data...\n",
            (ULONG)(ULONG_PTR)Node, Node->did);
    }
    return FALSE;
}

static void FcReportPassDone(PortObject* Port) {
    CrvStorEventLog(Port->upperContext, FC_EVENT_LOG_DISCOVERY_DONE, 0, 0, 0, 0);
    CrvBridgeResetComplete(Port->upperContext);
}

// Closes a completed pass. With an RSCN pending, the nodes are compared with the new name-server
// data and the RSCN is then released. Without one, the retired nodes are flushed.
void FcPortHandleDiscoveryDone(FcDiscoveryObject* Discovery) {
    PortObject* port = Discovery->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(
        adapter, "FcPortHandleDiscoveryDone: Device polling cycle complete: LoginRefCount: %d...\n",
        (ULONG)Discovery->LoginRefCount);
    FcReportPassDone(port);
    BaseDiscoveryObject* base = Discovery->base;
    // For the physical N_Port, a pass that ends without a login in quiet FCF mode means that the
    // fabric was not reached, so FCF discovery is prompted again.
    if (Discovery->discoveryId == 0 && Discovery->LoginRefCount == 0 && base != nullptr &&
        FcPortInQuietFcfMode(port, base)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleDiscoveryDone: Fabric connect unsuccessful...\n");
        FcPortRestimulateFCFDiscovery(port, base);
    }
    if (Discovery->rscnPending) {
        // Here handlers hear that the pass has settled before nodes are purged or reset. On the
        // path without an RSCN they hear it after the flush.
        FcPortIndicateStateChange(Discovery, nullptr, FC_STATE_PASS_SETTLED, 0, FC_STATE_MASK_ALL);
        FcPassEnd pass = {Discovery, FALSE};
        FcPortCoreEnumerateNode(Discovery, FcSettleNode, &pass);
        if (Discovery->discoveryId == 0 && pass.validationStarted) {
            CrvBridgeCheckReportChange(adapter);
        }
        // Comes after the walk, whose decisions rest on the data gathered for this RSCN.
        FcPortUnPendRscn(Discovery);
        return;
    }
    CrvDebugTraceAdapter(
        adapter, "FcPortHandleDiscoveryDone: No ConfigChange Pending... Flush Retired nodes...\n");
    FcPortFlushRetiredNodes(Discovery);
    FcPortIndicateStateChange(Discovery, nullptr, FC_STATE_PASS_SETTLED, 0, FC_STATE_MASK_ALL);
}

// Reports the end once for the port and then tells the handlers of each N_Port. Unlike the routine
// for a single object, it does not touch nodes or pending RSCNs.
void FcPortHandleDiscoveryDoneMulti(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortHandleDiscoveryDoneMulti: Device polling cycle complete...\n");
    FcReportPassDone(port);
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(Base); d != nullptr; d = d->shared.next) {
        FcPortIndicateStateChange(d, nullptr, FC_STATE_PASS_SETTLED, 0, FC_STATE_MASK_ALL);
    }
}

// Answers whether there is anything left to wait for, which is wider than being locked: a base
// without N_Ports, a link that is down and a closed object all count as complete.
BOOLEAN FcPortIsDiscoveryComplete(PVOID Object) {
    FcDiscoveryShared* shared = (FcDiscoveryShared*)Object;
    if (shared->baseMarker) {
        BaseDiscoveryObject* base = (BaseDiscoveryObject*)Object;
        if (FcPortFirstDiscovery(base) == nullptr) {
            return TRUE;
        }
        // The base answers for its first N_Port.
        shared = &FcPortFirstDiscovery(base)->shared;
    }
    FcDiscoveryObject* d = (FcDiscoveryObject*)shared;
    if (!d->shared.linkUp || d->shared.state == FC_DISCOVERY_CLOSED) {
        return TRUE;
    }
    // LOCKED alone is not enough. A pending RSCN will lead to another pass, and nodes in
    // validation may still change.
    return d->shared.state == FC_DISCOVERY_LOCKED && !d->rscnPending && d->ValidationRefCount == 0;
}

// Ends a waiting request with a local reject and no retries left.
static void FcCancelContext(IocbContext* Context, PCSTR Trace, CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, Trace, (ULONG)(ULONG_PTR)Context);
    // With retries left, the completion routine could put the request back on the list that
    // FcPortCancelTimer is emptying, and its loop might not end.
    Context->retryCount = 0;
    Context->retryState = 0;
    DhiIocbSetStatus(Context->iocb, IOSTAT_LOCAL_REJECT);
    // Taken away so that the completion judges the request by the status just set and not by an
    // earlier answer.
    Context->response = nullptr;
    if (Context->completionRoutine != nullptr) {
        Context->completionRoutine(Context, Context->completionArgument);
    }
}

// Stops the object's link timer and empties its three queues. Completion routines run from inside
// this call, so callers must have the object in a state that can bear a de-reference.
void FcPortCancelTimer(FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = FcAdapterOfShared(Discovery);
    CrvDebugTraceAdapter(adapter,
                         "FcPortCancelTimer: Checking for outstanding timer activity...\n");
    Discovery->linkTimerActive = 0;
    Discovery->linkTimerExpired = 0;
    // Takes the head and tests the list anew each time instead of walking it, so a completion
    // routine may change the list during the loop.
    while (!CrvSanityIsListEmpty(&Discovery->timedRetries)) {
        IocbContext* c = CONTAINING_RECORD(CrvSanityRemoveHeadList(&Discovery->timedRetries),
                                           IocbContext, links);
        FcCancelContext(c, "FcPortCancelTimer: Canceling IocbContext: %X...\n", adapter);
    }
    while (!CrvSanityIsListEmpty(&Discovery->nvmePollRequests)) {
        IocbContext* c = CONTAINING_RECORD(CrvSanityRemoveHeadList(&Discovery->nvmePollRequests),
                                           IocbContext, links);
        FcCancelContext(c, "FcPortCancelTimer: Canceling NVMe get CSTS IocbContext: %X...\n",
                        adapter);
    }
    ULONG flushed = 0;
    while (!CrvSanityIsListEmpty(&Discovery->pendingRscns)) {
        IocbContext* c = CONTAINING_RECORD(CrvSanityRemoveHeadList(&Discovery->pendingRscns),
                                           IocbContext, links);
        // These are received frames and not requests, so nobody waits for a completion and the
        // contexts are simply freed.
        DhiCommonFreeIocbContext(c->ring, c);
        flushed++;
    }
    // Cleared because the queue is now empty. Left set, FcPortIsDiscoveryComplete would go on
    // reporting a locked object as unfinished.
    Discovery->rscnPending = 0;
    CrvDebugTraceAdapter(
        adapter, "FcPortCancelTimer: Flushed pending RSCN queue: %d items flushed...\n", flushed);
}
