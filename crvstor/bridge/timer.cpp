// The one-second timer: advances the tick count, checks the DHI-4 port, drains the event log,
// runs the FC port layer's timers, expires node timers, reports changed paths and ends
// asynchronous initialisation. Storport's timer at DISPATCH; the body takes the adapter lock
// with all messages in the normal states, the event-log drain and the base's tick 0 run
// outside it.
#include "crvstor/bridge/diag_passthru.h"
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/names_queries.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_events.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"

namespace {

#define TMR_EVENT_NODE_TIMEOUT 262
#define TMR_REPORT_NODE_TIMEOUT 0xB0
#define TMR_REPORT_SEVERITY 2
#define TMR_NODE_RESET_TERMINATE 2
#define TMR_DHI_LEVEL_3 3

}  // namespace

// devState 1, 5, 8 and 9: the timer body runs under the lock and the timer is re-armed.
static BOOLEAN TmrNormalState(CrvDeviceExtension* Adapter) {
    switch (Adapter->devState) {
        case DEV_READY:
        case DEV_DIAGNOSTIC_MODE:
        case DEV_ASYNCH_INIT0:
        case DEV_ASYNCH_INIT1:
            return TRUE;
        default:
            return FALSE;
    }
}

// A DHI-4 port in its error or dump state: the FC port layer and the bridge's checks wait for
// its recovery. A DHI-2/3 port has no such state; its timer work goes on through an error
// attention, so that a failed port's paths are still reported and held requests still expire.
static BOOLEAN TmrPortStopped(PortObject* Port) {
    // Error attention is asked only at level 4 and above; a level 3 port gives FALSE whatever its
    // attention state.
    return (BOOLEAN)(DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4 && DhiCommonIsErrorAttention(Port));
}

// Has the signature of a synchronized routine so that CrvBridgeTimer can run it under the lock or
// call it directly. Context is the port, not the adapter.
BOOLEAN CrvBridgeCheckPortErrorsInSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    Dhi4AbCheckForUError((PortObject*)Context);
    Dhi4AbCheckForPortError((PortObject*)Context);
    return TRUE;
}

// The part of each timer call that runs without the adapter lock, ahead of the locked body. A
// missing or stopped port skips all of it.
void CrvBridgeTimerTasks(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    if (port == nullptr || TmrPortStopped(port)) {
        return;
    }
    if (Adapter->DriverTraceMask != 0) {
        CrvStorUtilFlushEventLog(Adapter);
    }
    BaseDiscoveryObject* base = Adapter->ioState.baseDiscovery;
    // Tick 0 goes to the base alone; the locked body later gives tick 1 to the base and to each
    // discovery object.
    if (base != nullptr && base->shared.ops.timer != nullptr) {
        base->shared.ops.timer(base, 0);
    }
}

void CrvBridgeTimer(PVOID HwDeviceExtension) {
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)HwDeviceExtension;
    // Returning here also skips the re-arm at the end, so the chain of timer calls stops once one
    // of these flags is set.
    if (adapter->powerRemoved || adapter->powerSurpriseRemoved || adapter->switches.shutDown) {
        return;
    }
    PortObject* port = adapter->portObject;
    if (port != nullptr && DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
        // The error check comes ahead of the timer work, so any port state it changes is what
        // TmrPortStopped sees afterwards.
        if (TmrNormalState(adapter)) {
            CrvSanityRunSynchronized(adapter, CrvBridgeCheckPortErrorsInSynch, port,
                                     adapter->perMessageLock, CRV_ALL_MESSAGES);
        } else {
            CrvBridgeCheckPortErrorsInSynch(adapter, port);
        }
    }
    CrvBridgeTimerTasks(adapter);
    // The state is read again rather than kept from the check above, so the choice follows the
    // state as it is now.
    if (TmrNormalState(adapter)) {
        CrvSanityRunSynchronized(adapter, CrvBridgeTimerFunctionSynch, adapter,
                                 adapter->perMessageLock, CRV_ALL_MESSAGES);
        // A Storport timer request fires once, so each call has to ask for the next. It is asked
        // for after the body, which means the body's running time adds to the interval.
        StorPortNotification(RequestTimerCall, adapter, CrvBridgeTimer,
                             (ULONG)CRV_TIMER_INTERVAL_US);
    } else {
        // Outside the normal states the body runs once without the lock and no further call is
        // requested.
        CrvBridgeTimerFunctionSynch(adapter, adapter);
    }
}

// The body of one tick: port timers, adapter-wide checks, then each discovery object, and last the
// end of asynchronous initialisation. Without a port it does nothing, not even count the tick,
// though the caller still re-arms.
BOOLEAN CrvBridgeTimerFunctionSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Context;
    PortObject* port = adapter->portObject;
    if (port == nullptr) {
        return TRUE;
    }
    // Set on the first run with a port, so the trace appears once and not every second.
    if (!adapter->switches.timerActive) {
        adapter->switches.timerActive = 1;
        CrvDebugTraceAdapter(adapter, "CrvBridgeTimerFunctionSynch: TIMER ACTIVE: devExt: %X...\n",
                             (ULONG)(ULONG_PTR)adapter);
    }
    if (port->ops.PortTimer != nullptr) {
        port->ops.PortTimer(port);
    }
    // The port's own timer has run by now, but the tick count has not advanced. While the port is
    // stopped all due ticks therefore stand still: a node due at tick 105 when the port stops at
    // 100 still has its full wait left after recovery.
    if (TmrPortStopped(port)) {
        return TRUE;
    }
    // Index 0 selects the adapter-wide part, which advances the tick. It must come first, because
    // the node checks below compare against the new count.
    CrvBridgeTimeCheck(adapter, nullptr, 0);
    CrvBridgeFlushRetryDelay(adapter, FALSE);
    BaseDiscoveryObject* base = adapter->ioState.baseDiscovery;
    if (base != nullptr) {
        // The base has no nodes of its own: only its timer runs.
        if (base->shared.ops.timer != nullptr) {
            base->shared.ops.timer(base, 1);
        }
        // CrvBridgeTimeCheck only asks whether the index is 0, so starting at 2 keeps the tick
        // from advancing again for each discovery object. The loop reads d->shared.next after the
        // object's timer and check, so neither may free it.
        USHORT k = 2;
        for (FcDiscoveryObject* d = FcPortFirstDiscovery(base); d != nullptr; d = d->shared.next) {
            if (d->shared.ops.timer != nullptr) {
                d->shared.ops.timer(d, 1);
            }
            CrvBridgeTimeCheck(adapter, d, k++);
        }
    }
    // The comparison is strict: with initDueTick 30 the wait goes on at tick 30 and ends at 31.
    // Moving to DEV_READY before the resume also keeps this from running a second time.
    if (adapter->devState == DEV_ASYNCH_INIT1 && adapter->initDueTick < adapter->tickCount) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeTimerFunctionSynch: Initialization timer expired after %d ticks...\n",
            adapter->tickCount);
        adapter->devState = DEV_READY;
        CrvBridgeResumeAdapter(adapter);
    }
    return TRUE;
}

// The adapter-wide part: the tick, the held diagnostic tests' time-outs and the expiry of a held
// reset, and the expiry of a forced dump the firmware never reported. The forced completion is
// never pending before its request exists.
static void TmrAdapterCheck(CrvDeviceExtension* Adapter) {
    Adapter->tickCount++;
    CrvBridgeDiagTimeCheck(Adapter);
    if (Adapter->switches.resetActive && Adapter->ioState.resetDueTick < Adapter->tickCount) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeTimeCheck: Active RESET expired...\n");
        // The reset counts as over before its request is completed, so a new one that follows the
        // completion doesn't find it still active.
        Adapter->switches.resetActive = 0;
        CrvBridgeBuildSymbolicName(Adapter);
        CrvStorUtilReadAdapterVpd(Adapter, TRUE);
        PVOID srb = Adapter->ioState.heldResetSrb;
        if (srb != nullptr) {
            // The pointer is cleared before the completion, because the SRB belongs to Storport
            // again from then on and must not be completed twice.
            Adapter->ioState.heldResetSrb = nullptr;
            SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
            StorPortNotification(RequestComplete, Adapter, srb);
        }
    }
    if (Adapter->ioState.heldUiDumpSrb != nullptr &&
        Adapter->ioState.uiDumpDueTick < Adapter->tickCount) {
        // The exchange decides who completes the request. If another path took it after the test
        // above, this gets null and leaves it alone.
        PVOID srb = InterlockedExchangePointer(&Adapter->ioState.heldUiDumpSrb, nullptr);
        if (srb != nullptr) {
            CrvDebugTraceAdapter(Adapter, "CrvBridgeTimeCheck: UIDump expired...\n");
            CrvStorIoctlAnswer(srb, 0);
            StorPortNotification(RequestComplete, Adapter, srb);
        }
    }
}

// Carried through the walk over one discovery object's nodes. The walk adds to pathMask and
// timedOut, and CrvBridgeTimeCheck reads them afterwards to decide on the report.
struct TmrNodeCheck {
    CrvDeviceExtension* adapter;
    FcDiscoveryObject* discovery;
    USHORT pathMask;
    BOOLEAN timedOut;
};

// Ends a node's wait: resumes its held LUNs, resets it where needed, updates the timer count and
// flags, and clears its LUN context. The caller has already checked that the timer is running and
// past due.
static void TmrExpireNode(TmrNodeCheck* Check, FcNodeObject* Node) {
    CrvDeviceExtension* adapter = Check->adapter;
    FcDiscoveryObject* d = Check->discovery;
    CrvDebugTraceAdapter(adapter, "CrvBridgeTimeCheck: Flagging TIMEOUT for node: DID: %X...\n",
                         Node->did);
    CrvDebugTraceAdapter(adapter, "CrvBridgeTimeCheck: Due time: %d: tick count: %d...\n",
                         Node->nodeDueTick, adapter->tickCount);
    CrvStorEventLog(adapter, TMR_EVENT_NODE_TIMEOUT, Node->did, Node->scsiAddress, 0, 0);
    // Read once, before the resume and reset calls, so the later steps share one answer even if
    // those calls change the flags.
    BOOLEAN holds = (Node->flags & FC_NODE_SCSI_ADDRESS_HELD) != 0;
    if (holds) {
        CrvDebugTraceAdapter(adapter,
                             "CrvBridgeTimeCheck: RESUMing all LUNs: Path: %d: Target: %d...\n",
                             (ULONG)CRV_SCSI_ADDRESS_PATH(Node->scsiAddress),
                             (ULONG)CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress));
        CrvBridgeResumeNode(adapter, Node);
    }
    if (Node->ops.reset != nullptr) {
        if (Node->Fcp2Recovery) {
            Node->ops.reset(Node, TMR_NODE_RESET_TERMINATE);
        }
        // Separate from the recovery test above, so a level 3 node with both conditions gets both
        // resets.
        if (DhiCommonGetDhiLevel(adapter->portObject) == TMR_DHI_LEVEL_3 && Node->RpiReserved) {
            Node->ops.reset(Node, FC_NODE_RESET_RPI_RELEASE);
        }
    }
    // A DID has 24 bits, so the shift leaves the low byte empty: 0x010203 is reported as
    // 0x01020300.
    CrvBridgeReportError(adapter, TMR_REPORT_SEVERITY, TMR_REPORT_NODE_TIMEOUT, Node->did << 8);
    // Goes together with clearing nodeTimerRunning below. The walks stop when the count is 0, so
    // dropping it twice for one node would leave other running timers unexpired.
    FcPortDecrementCount(adapter->portObject, &adapter->ioState.nodeTimerCount, "nodeTimerCount");
    Check->timedOut = TRUE;
    if (holds) {
        // One bit per path, so path 2 gives 0x0004. The mask with 0xF keeps the shift within the
        // 16 bits.
        Check->pathMask |= (USHORT)(1u << (CRV_SCSI_ADDRESS_PATH(Node->scsiAddress) & 0xF));
    }
    Node->nodeTimerRunning = 0;
    // TmrCheckNode passes over a node with this flag, so one time-out is handled once.
    Node->nodeTimedOut = 1;
    Node->bridgeHalted = 0;
    d->bridgeRescan = 1;
    LunContext* lun = nullptr;
    // Both parts are checked before they form the index, path times CRV_SCSI_TARGETS plus target;
    // an address beyond the table leaves lun null and skips the step below.
    if (holds && CRV_SCSI_ADDRESS_PATH(Node->scsiAddress) < CRV_SCSI_PATHS &&
        CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress) < CRV_SCSI_TARGETS) {
        lun = &adapter->lunContexts[CRV_SCSI_ADDRESS_PATH(Node->scsiAddress) * CRV_SCSI_TARGETS +
                                    CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress)];
    }
    // The slot may already belong to another node, whose context must stay as it is. The link is
    // cut only when a discovery object with a nonzero id is being deactivated; a pending target
    // reset is dropped either way.
    if (lun != nullptr && lun->node == Node) {
        if (d->discoveryId != 0 && d->beingDeactivated) {
            CrvDebugTraceAdapter(
                adapter, "CrvBridgeTimeCheck: Invalidating LUN_CONTEXT: Path: %d: Target: %d...\n",
                (ULONG)lun->path, (ULONG)lun->target);
            lun->node = nullptr;
        }
        lun->targetResetPending = 0;
    }
    CrvBridgeResetNodeStatistics(adapter, Node);
}

// Returning TRUE ends the walk and FALSE goes on to the next node. A node that is no target is
// still checked when its LUN context has a target reset pending. Due tick 10 expires at tick 11.
static BOOLEAN TmrCheckNode(FcNodeObject* Node, PVOID Context) {
    TmrNodeCheck* check = (TmrNodeCheck*)Context;
    CrvDeviceExtension* adapter = check->adapter;
    if (adapter->ioState.nodeTimerCount == 0) {
        return TRUE;  // no timer left to look at
    }
    BOOLEAN target = (Node->TypeMask & (FC_TYPE_FCP_TARGET | FC_TYPE_NVME_TARGET)) != 0;
    LunContext* lun = (LunContext*)Node->lunContext;
    BOOLEAN resetPending = lun != nullptr && lun->targetResetPending;
    if ((target || resetPending) && Node->nodeTimerRunning && !Node->nodeTimedOut &&
        Node->nodeDueTick < adapter->tickCount) {
        TmrExpireNode(check, Node);
    }
    return FALSE;
}

// A target whose INQUIRY data changed gets its protection probe again, unless its node timer
// runs or has expired (the probe then waits for the node to come back).
static BOOLEAN TmrRecheckNode(FcNodeObject* Node, PVOID Context) {
    auto* adapter = (CrvDeviceExtension*)Context;
    LunContext* lun = (LunContext*)Node->lunContext;
    BOOLEAN resetPending = lun != nullptr && lun->targetResetPending;
    if (((Node->TypeMask & FC_TYPE_FCP_TARGET) || resetPending) && !Node->nodeTimerRunning &&
        !Node->nodeTimedOut && (Node->lunFlags & CRV_NODE_LUN_DIF_REPROBE)) {
        CrvDebugTraceAdapter(adapter, "CrvBridgeTimeCheck: DIF Recheck (FcDisc %X FcNode %X)...\n",
                             (ULONG)(ULONG_PTR)Node->owner, (ULONG)(ULONG_PTR)Node);
        // Cleared only for a node that gets its probe now; a node held back by its timer keeps the
        // flag for a later walk, which starts once difRecheck is set again.
        Node->lunFlags &= (USHORT)~CRV_NODE_LUN_DIF_REPROBE;
        CrvBridgeIssueDIFInquiry(adapter, Node);
    }
    return FALSE;
}

// Called once per tick with index 0 for the adapter-wide work, then once for each discovery object
// with a nonzero index.
void CrvBridgeTimeCheck(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery, USHORT Index) {
    if (Index == 0) {
        TmrAdapterCheck(Adapter);
        for (LunContext& lun : Adapter->lunContexts) {
            CrvBridgeExpireTargetReset(Adapter, &lun);
        }
    }
    if (Discovery == nullptr || Discovery->timerSkip) {
        return;
    }
    if (Adapter->difEnabled && Discovery->difRecheck) {
        // Cleared before the walk, so a request raised while it runs is kept for the next tick.
        Discovery->difRecheck = 0;
        FcPortCoreEnumerateNode(Discovery, TmrRecheckNode, Adapter);
    }
    USHORT autoConfig = Adapter->ioState.autoConfigMask;
    TmrNodeCheck check = {Adapter, Discovery, 0, FALSE};
    if (Adapter->ioState.nodeTimerCount == 0 && autoConfig == 0) {
        return;
    }
    if (Adapter->ioState.nodeTimerCount != 0) {
        FcPortCoreEnumerateNode(Discovery, TmrCheckNode, &check);
    }
    if (autoConfig != 0) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeTimeCheck: Auto config change detected: mask: %X...\n",
                             (ULONG)autoConfig);
        check.pathMask |= autoConfig;
    }
    // Goes on when a node timed out here and a rescan is wanted, or when the configuration
    // changed. With path 2 expired and a configuration mask of 0x0001, the report covers 0x0005.
    if (!(check.timedOut && Discovery->bridgeRescan) && autoConfig == 0) {
        return;
    }
    // The first discovery object to get this far reports the configuration change and clears the
    // mask, so those after it in the same tick don't report it again.
    Adapter->ioState.autoConfigMask = 0;
    CrvBridgeReportChangedPaths(Adapter, check.pathMask, "CrvBridgeTimeCheck");
}
