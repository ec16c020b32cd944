// Off line, trap, restart, shutdown and port errors: the bridge's side of taking the port out
// of service and bringing it back, the error callbacks the host interface installs in slots 21
// to 23, the FC port layer's error reporter and the re-application of changed parameters.
// Stop, restart and the off-line wait run at the level Storport or management gives them and
// take the adapter lock for their locked steps; the slot callbacks run with it held. A restart
// takes the upper driver's lock before the adapter lock, never the other way round.
#include "crvstor/bridge/recovery.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/msix.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/hostif/tracking.h"

namespace {

#define RCV_ACTION_HIBERNATE 1
#define RCV_ACTION_SHUTDOWN 32
#define RCV_RESET_TYPE_FIRMWARE 3
#define RCV_RESET_DUE_TICKS 30
#define RCV_TIMER_INTERVAL_US 1000000
#define RCV_POLL_US 50
#define RCV_OFFLINE_POLLS 200000  // 10 seconds
#define RCV_TRAP_POLLS 100000     // 5 seconds
#define RCV_OFFLINE_DRAINED 160
#define RCV_OFFLINE_NOT_DRAINED 129
#define RCV_EVENT_BRING_ONLINE 458
#define RCV_EVENT_BRING_OFFLINE 460
#define RCV_DIAG_FORCE_RESET 0x04
#define RCV_AUTO_CONFIG_ALL_PATHS 0x00FF
#define RCV_DHI_MODE_AUTOMATIC 0
#define RCV_CLASS_2 2
#define RCV_IOCB_CLASS_2 1
#define RCV_IOCB_CLASS_3 2
#define RCV_MESSAGE_LIMIT 128
#define RCV_MESSAGE_LIMIT_NONE 8
#define RCV_EQ_DELAY_PER_MESSAGE 8
#define RCV_ELS_BUFFERS_KEPT 4

// Rings reset by the off-line steps and the restart event, and by a recoverable error.
const UCHAR kOffLineRings[] = {3, 1, 2};
const UCHAR kRecoverableRings[] = {0, 3, 1, 2};

UCHAR RcvRunLocked(CrvDeviceExtension* Adapter, PCRV_SYNCH_ROUTINE Routine, PVOID Context) {
    return CrvSanityRunSynchronized(Adapter, Routine, Context, Adapter->perMessageLock,
                                    CRV_ALL_MESSAGES);
}

BOOLEAN RcvIsDhi4(PortObject* Port) {
    return (BOOLEAN)(Port != nullptr && Port->dhiLevel >= DHI_LEVEL_4);
}

void RcvSetStatus(PVOID Srb, UCHAR Status) {
    if (Srb != nullptr) {
        ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = Status;
    }
}

void RcvResetRings(CrvDeviceExtension* Adapter, PortObject* Port, const UCHAR* Ordinals,
                   ULONG Count, PCSTR Format) {
    for (ULONG i = 0; i < Count; i++) {
        RingObject* ring = DhiCommonGetRingObject(Ordinals[i], Port);
        if (ring == nullptr || ring->ops.ResetRing == nullptr) {
            continue;
        }
        CrvDebugTraceAdapter(Adapter, Format, (ULONG)(ULONG_PTR)ring);
        ring->ops.ResetRing(ring, 0);
    }
}

void RcvUpperLock(CrvDeviceExtension* Adapter, PUCHAR SavedIrql, UCHAR Acquire) {
    if (Adapter->ioState.upperLockRoutine != nullptr) {
        Adapter->ioState.upperLockRoutine(Adapter->ioState.upperLockContext, SavedIrql, Acquire);
    }
}

// The login count of every discovery object and the virtual N_Ports still holding a VPI.
ULONG RcvLoginCount(BaseDiscoveryObject* Base) {
    ULONG count = 0;
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(Base); d != nullptr; d = d->shared.next) {
        count += d->LoginRefCount;
    }
    return count;
}

// Re-checks the login count and outstanding commands, adapter lock held.
struct RcvDrainCheck {
    CrvDeviceExtension* adapter;
    ULONG logins;
    BOOLEAN quiesced;
};

BOOLEAN RcvDrainCheckSynch(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* check = (RcvDrainCheck*)Record;
    BaseDiscoveryObject* base = check->adapter->ioState.baseDiscovery;
    check->logins = base != nullptr ? RcvLoginCount(base) : 0;
    if (check->logins == 0 && base != nullptr && base->VpiRefCount != 0) {
        check->logins = base->VpiRefCount;
    }
    check->quiesced = CrvBridgeIsQuiesced(check->adapter);
    return TRUE;
}

BOOLEAN RcvForceQuiesceSynch(PVOID LockArgument, PVOID Adapter) {
    UNREFERENCED_PARAMETER(LockArgument);
    return CrvBridgeForceQuiesce((CrvDeviceExtension*)Adapter);
}

BOOLEAN RcvFlushWaitingSynch(PVOID LockArgument, PVOID Adapter) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvBridgeFlushWaitingRequests((CrvDeviceExtension*)Adapter, SRB_STATUS_BUS_RESET);
    return TRUE;
}

// Stop's locked steps: off line with the action mask, then shutdown.
struct RcvStopRecord {
    CrvDeviceExtension* adapter;
    UCHAR actionMask;
};

BOOLEAN RcvShutDownSynch(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* stop = (RcvStopRecord*)Record;
    CrvDeviceExtension* adapter = stop->adapter;
    PortObject* port = adapter->portObject;
    adapter->switches.stopped = 1;
    port->shuttingDown = 1;
    port->ops.PortOffLine(port, stop->actionMask);
    port->ops.PortShutdown(port, adapter->powerHibernating, 0);
    adapter->switches.shutDown = 1;
    port->shuttingDown = 0;
    return TRUE;
}

BOOLEAN RcvNotifyOffLineSynch(PVOID LockArgument, PVOID Adapter) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Adapter;
    PortObject* port = adapter->portObject;
    if (RcvIsDhi4(port)) {
        RcvResetRings(adapter, port, kOffLineRings, ARRAYSIZE(kOffLineRings),
                      "CrvBridgeInitiateOffLineSynch: Ring reset: RingObject: %X...\n");
        // The off-line hook, and the mailbox commands it leaves queued completed, without a
        // reset.
        port->ops.PortOffLine(port, DHI4_OFFLINE_NOTIFY_AND_DRAIN | DHI4_OFFLINE_NO_RESET);
        return TRUE;
    }
    // DHI-2/3: the stop's reset took the rings and every registration with it; the adapter
    // hands out its RPIs and link event tags anew. The rings are emptied without a command to
    // the adapter (as while recovering), discovery is forced closed, which forgets the logins
    // without a mailbox command (an unregistration sent now would name an RPI the adapter may
    // give to the next login), and the off-line hook, finding nothing left to log out, forgets
    // the link event tag so that the first link attention after the restart is taken.
    port->recovering = 1;
    RcvResetRings(adapter, port, kOffLineRings, ARRAYSIZE(kOffLineRings),
                  "CrvBridgeInitiateOffLineSynch: Ring reset: RingObject: %X...\n");
    port->recovering = 0;
    if (adapter->ioState.baseDiscovery != nullptr) {
        FcPortForceCloseDiscovery(adapter, adapter->ioState.baseDiscovery);
    }
    if (port->ops.OffLineHook != nullptr) {
        port->ops.OffLineHook(port, adapter);
    }
    return TRUE;
}

struct RcvOnLineRecord {
    CrvDeviceExtension* adapter;
    UCHAR action;
};

BOOLEAN RcvOnLineSynch(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* online = (RcvOnLineRecord*)Record;
    PortObject* port = online->adapter->portObject;
    port->onLineStatus = 0;
    port->ops.PortOnLine(port, online->action);
    return TRUE;
}

BOOLEAN RcvForceCloseSynch(PVOID LockArgument, PVOID Adapter) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Adapter;
    return FcPortForceCloseDiscovery(adapter, adapter->ioState.baseDiscovery);
}

// Restart step 2: FALSE (traced, the SRB answered) when discovery has not settled.
BOOLEAN RcvDiscoverySettled(CrvDeviceExtension* Adapter, PVOID Srb) {
    BaseDiscoveryObject* base = Adapter->ioState.baseDiscovery;
    if (base == nullptr) {
        return TRUE;
    }
    base->shared.discoveryDead = 0;
    FcDiscoveryObject* first = FcPortFirstDiscovery(base);
    PVOID discovery = first != nullptr ? (PVOID)first : (PVOID)base;
    if (FcPortIsDiscoveryComplete(discovery)) {
        return TRUE;
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeRestartAdapter: Cannot reset, discovery non-quiescent...\n");
    if (!(Adapter->debugSwitches & RCV_DIAG_FORCE_RESET)) {
        RcvSetStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeRestartAdapter: Force reset...\n");
    RcvRunLocked(Adapter, RcvForceCloseSynch, Adapter);
    return TRUE;
}

// The host interface's device parameters that take effect at once: interrupt moderation. The
// pool sizes and modes the port was built with keep their start-up values until the next start.
void RcvResetDeviceParams(CrvDeviceExtension* Adapter, PortObject* Port) {
    Port->autoDelay = Adapter->AutoDelay;
    ULONG maxDelay = Adapter->MaxEQDelay;
    if (Port->autoDelay) {
        ULONG limit = (ULONG)Port->msiMessagesInUse * RCV_EQ_DELAY_PER_MESSAGE;
        if (limit < maxDelay) {
            maxDelay = limit;
        }
    }
    Port->maxEqDelay = (USHORT)maxDelay;
    CrvDebugTraceAdapter(Adapter, "DhiCommonResetDeviceParams:  AutoDelay: %d: MaxEQDelay: %d...\n",
                         (ULONG)Port->autoDelay, maxDelay);
}

struct RcvRemapRecord {
    CrvDeviceExtension* adapter;
    ULONG limit;
};

BOOLEAN RcvRemapSynch(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* remap = (RcvRemapRecord*)Record;
    CrvStorMapRedirectionPaths(remap->adapter, remap->limit);
    return TRUE;
}

// The trap wait's error check, run under the lock as every error check is.
struct RcvTrapCheck {
    PortObject* port;
    BOOLEAN trapped;
};

BOOLEAN RcvTrapCheckSynch(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* check = (RcvTrapCheck*)Record;
    check->trapped = Dhi23AbCheckForError(check->port);
    return TRUE;
}

// Fatal or recoverable, the outstanding requests are completed under the lock already held.
void RcvForceCompletion(CrvDeviceExtension* Adapter, UCHAR SrbStatus) {
    CrvBridgeForceRequestCompletionAbsoluteInSynch(Adapter, SrbStatus);
}

}  // namespace

// ---- error reporting ----

// The base discovery object's event-report operation. Any IRQL.
void CrvBridgeReportFcError(PVOID Discovery, UCHAR Severity, UCHAR Identifier, ULONG Value,
                            ULONG Reserved) {
    UNREFERENCED_PARAMETER(Reserved);
    if (Discovery == nullptr) {
        return;
    }
    CrvDeviceExtension* adapter = ((FcDiscoveryShared*)Discovery)->adapter;
    if (adapter == nullptr || adapter->LogErrors > Severity) {
        return;
    }
    ULONG uniqueId = Identifier | Value;
    StorPortLogError(adapter, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, uniqueId);
    CrvDebugTraceAdapter(adapter, "CrvBridgeReportFcError: Error reported: ident: %X...\n",
                         uniqueId);
}

// ---- stop and restart ----

void CrvBridgeShutDownAdapter(CrvDeviceExtension* Adapter) {
    RcvStopRecord stop = {
        Adapter, (UCHAR)(Adapter->powerHibernating ? RCV_ACTION_HIBERNATE : RCV_ACTION_SHUTDOWN)};
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeShutDownAdapter: Shutting down adapter: actionMask: %X...\n",
                         (ULONG)stop.actionMask);
    if (Adapter->ioState.downCallVector != nullptr) {
        Adapter->ioState.downCallVector->status = 1;
    }
    if (Adapter->portObject == nullptr) {
        Adapter->switches.stopped = 1;
        Adapter->switches.shutDown = 1;
        return;
    }
    RcvRunLocked(Adapter, RcvShutDownSynch, &stop);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeShutDownAdapter: Port now SHUTDown...\n");
}

BOOLEAN CrvBridgeRestartAdapter(CrvDeviceExtension* Adapter, PVOID Srb, ULONG ResetType,
                                BOOLEAN* Restarted) {
    PortObject* port = Adapter->portObject;
    if (Restarted != nullptr) {
        *Restarted = FALSE;
    }
    CrvDebugTraceAdapter(
        Adapter, "CrvBridgeRestartAdapter: Reset request: ResetType: %X: DumpAvailable: %X...\n",
        ResetType, (ULONG)Adapter->switches.trapState);
    // After a power-down or removal the adapter's memory is gone: PnP starts it again.
    if (port == nullptr || Adapter->mainPool == nullptr) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeRestartAdapter: Resources released: restart refused...\n");
        RcvSetStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    if (port->resetInhibit) {
        return FALSE;
    }
    if (!RcvDiscoverySettled(Adapter, Srb)) {
        return FALSE;
    }
    if (Adapter->ioState.heldResetSrb != nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeRestartAdapter: Reset in process: exiting...\n");
        RcvSetStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    RcvSetStatus(Srb, SRB_STATUS_SUCCESS);
    UCHAR savedIrql = 0;
    RcvUpperLock(Adapter, &savedIrql, 1);
    Adapter->switches.resetActive = 1;
    Adapter->ioState.resetDueTick = Adapter->tickCount + RCV_RESET_DUE_TICKS;
    Adapter->ioState.heldResetSrb = Srb;
    if (!Adapter->switches.shutDown) {
        CrvBridgeGoOffLine(Adapter);
    } else {
        // The stop reset the port under the FC port layer, which still counts its logins: it
        // is told the port went off line, so that no command goes to the old queues, and the
        // mailbox commands of its close are completed before the pools are rebuilt.
        RcvRunLocked(Adapter, RcvNotifyOffLineSynch, Adapter);
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeRestartAdapter: Bringing adapter back ONline...\n");
    CrvStorEventLog(Adapter, RCV_EVENT_BRING_ONLINE, 0, 0, 0, 0);
    RcvOnLineRecord online = {
        Adapter, (UCHAR)(ResetType == RCV_RESET_TYPE_FIRMWARE ? DHI4_ONLINE_FIRMWARE_RESTART
                                                              : DHI4_ONLINE_BRING_UP)};
    RcvRunLocked(Adapter, RcvOnLineSynch, &online);
    if (port->onLineStatus == 0) {
        Adapter->switches.trapState = 0;
        Adapter->switches.trapRequested = 0;
        Adapter->switches.warmStartDone = 0;
        Adapter->switches.driverDumpRegion = 0;
        Adapter->switches.shutDown = 0;
        Adapter->switches.stopped = 0;
        Adapter->devState = DEV_READY;
        Adapter->offLine = 0;
        Adapter->switches.mailboxReady = 1;
        Adapter->blackHole = 0;
        RcvUpperLock(Adapter, &savedIrql, 0);
        StorPortNotification(RequestTimerCall, Adapter, CrvBridgeTimer,
                             (ULONG)RCV_TIMER_INTERVAL_US);
        CrvDebugTraceAdapter(Adapter, "CrvBridgeRestartAdapter: Transitioned back to ONLine...\n");
        if (Restarted != nullptr) {
            *Restarted = TRUE;
        }
        return (BOOLEAN)(Srb != nullptr);
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeRestartAdapter: Re-initialization failed...\n");
    // No later release finds a forgotten port: what it allocated goes back now. Its interrupts
    // stay masked and its DMA memory is the uncached extension, which Storport releases.
    DhiCommonReleaseDynRes(port);
    DhiCommonClearRingObjects(port);
    Adapter->portObject = nullptr;
    Adapter->devState = DEV_FAILED;
    Adapter->switches.resetActive = 0;
    Adapter->ioState.heldResetSrb = nullptr;
    RcvUpperLock(Adapter, &savedIrql, 0);
    RcvSetStatus(Srb, SRB_STATUS_ERROR);
    return FALSE;
}

// ---- off line ----

void CrvBridgeGoOffLine(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    CrvDebugTraceAdapter(Adapter, "CrvBridgeGoOffLine: About to take adapter OFFLine...\n");
    Adapter->switches.ctRepostNeeded = 1;
    port->restarting = 1;
    CrvBridgeInitiateOffLine(Adapter);
    RcvDrainCheck check = {Adapter, 0, FALSE};
    RcvRunLocked(Adapter, RcvDrainCheckSynch, &check);
    if (Adapter->ioState.baseDiscovery != nullptr) {
        for (ULONG i = 0; i < RCV_OFFLINE_POLLS; i++) {
            StorPortStallExecution(RCV_POLL_US);
            RcvRunLocked(Adapter, RcvDrainCheckSynch, &check);
            if (check.logins == 0 && check.quiesced) {
                break;
            }
        }
    }
    RcvRunLocked(Adapter, RcvFlushWaitingSynch, Adapter);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeGoOffLine: OffLine interlock expired: loginCount: %d: pendingIo: %d...\n",
        check.logins, (ULONG)Adapter->outstanding);
    if (!check.quiesced) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeGoOffLine: FAILED to quiesce...\n");
        RcvRunLocked(Adapter, RcvForceQuiesceSynch, Adapter);
    }
    BOOLEAN drained = TRUE;
    if (check.logins != 0) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeGoOffLine: Forcing mailbox completions...\n");
        port->drainMailboxQueue = 1;
        CrvBridgeInitiateOffLine(Adapter);
        port->drainMailboxQueue = 0;
        RcvRunLocked(Adapter, RcvDrainCheckSynch, &check);
        if (check.logins != 0) {
            CrvDebugTraceAdapter(Adapter, "CrvBridgeGoOffLine: loginCount non-zero: %d...\n",
                                 check.logins);
            drained = FALSE;
        }
    }
    Adapter->offLine = 1;
    Adapter->switches.loginsDrained = drained;
    if (!Adapter->switches.shutDown) {
        CrvBridgeInitiateOffLine(Adapter);
        port->dhi3Requested = 0;
        port->inbRequested = 0;
        port->crpRequested = 0;
        port->shuttingDown = 0;
        if (Adapter->DhiMode == RCV_DHI_MODE_AUTOMATIC) {
            port->dhi3Requested = 1;
            port->inbRequested = 1;
            port->crpRequested = 1;
        }
    }
}

void CrvBridgeInitiateOffLine(CrvDeviceExtension* Adapter) {
    RcvRunLocked(Adapter, CrvBridgeInitiateOffLineSynch, Adapter);
}

// Adapter lock held.
BOOLEAN CrvBridgeInitiateOffLineSynch(PVOID LockArgument, PVOID Adapter) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Adapter;
    PortObject* port = adapter->portObject;
    CrvBridgeFlushRetryDelay(adapter, TRUE);
    if (port->drainMailboxQueue) {
        CrvDebugTraceAdapter(adapter,
                             "CrvBridgeInitiateOffLineSynch: Invoking mailbox queue flush...\n");
        port->ops.PortTimer(port);
    } else if (!adapter->offLine && !adapter->switches.shutDown) {
        RcvResetRings(adapter, port, kOffLineRings, ARRAYSIZE(kOffLineRings),
                      "CrvBridgeInitiateOffLineSynch: Ring reset: RingObject: %X...\n");
        if (port->ops.OffLineHook != nullptr) {
            port->ops.OffLineHook(port, adapter);
        }
    } else {
        port->ops.PortOffLine(port,
                              (UCHAR)(adapter->switches.loginsDrained ? RCV_OFFLINE_DRAINED
                                                                      : RCV_OFFLINE_NOT_DRAINED));
    }
    return TRUE;
}

// Adapter lock held (or the off-line wait's locked check).
BOOLEAN CrvBridgeIsQuiesced(CrvDeviceExtension* Adapter) {
    if (Adapter->outstanding != 0) {
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeIsQuiesced: Adapter: %X: in fully quiescent state...\n",
                         (ULONG)(ULONG_PTR)Adapter);
    return TRUE;
}

// ---- warm start ----

BOOLEAN CrvBridgeStopAdapter(CrvDeviceExtension* Adapter) {
    CrvStorEventLog(Adapter, RCV_EVENT_BRING_OFFLINE, 0, 0, 0, 0);
    if (Adapter->powerRemoved) {
        // A powered-down or removed adapter takes no work, from Storport or the exported
        // interface, until it is started again.
        Adapter->switches.stopped = 1;
    }
    if (Adapter->switches.warmStartDone) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeStopAdapter: Already in warm start...\n");
        return TRUE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStopAdapter: Putting adapter into warm start...\n");
    CrvBridgeInitiateWarmStart(Adapter, 0);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStopAdapter: Port now in warm start...\n");
    return TRUE;
}

struct RcvWarmStartRecord {
    CrvDeviceExtension* adapter;
    UCHAR argument;
};

void CrvBridgeInitiateWarmStart(CrvDeviceExtension* Adapter, UCHAR Argument) {
    if (Adapter->portObject == nullptr) {
        return;
    }
    RcvWarmStartRecord record = {Adapter, Argument};
    RcvRunLocked(Adapter, CrvBridgeInitiateWarmStartSynch, &record);
}

// Adapter lock held. FALSE when the adapter is already powered down or removed: its requests
// are completed and its hardware is left alone.
BOOLEAN CrvBridgeInitiateWarmStartSynch(PVOID LockArgument, PVOID Record) {
    UNREFERENCED_PARAMETER(LockArgument);
    auto* record = (RcvWarmStartRecord*)Record;
    CrvDeviceExtension* adapter = record->adapter;
    PortObject* port = adapter->portObject;
    CrvDebugTraceAdapter(adapter,
                         "CrvBridgeInitiateWarmStartSynch: Forcing warm start condition...\n");
    port->ops.PortShutdown(port, adapter->powerHibernating, record->argument);
    adapter->switches.warmStartDone = 1;
    adapter->switches.mailboxReady = 0;
    if (adapter->powerRemoved) {
        CrvDebugTraceAdapter(
            adapter, "CrvBridgeWarmStartSynch: Adapter is in D3 power state: Neutralizing...\n");
        CrvBridgePortErrorHandler(port, adapter, CRV_HOST_STATUS_NEUTRALIZE);
        return FALSE;
    }
    return TRUE;
}

// ---- firmware trap ----

BOOLEAN CrvBridgeForceTrap(CrvDeviceExtension* Adapter) {
    if (Adapter->switches.trapState) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeInitiateTrap: Already in trap state...\n");
        return TRUE;
    }
    CrvBridgeInitiateTrap(Adapter);
    return TRUE;
}

void CrvBridgeInitiateTrap(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    if (port == nullptr) {
        return;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeInitiateTrap: Putting adapter into trap state...\n");
    RcvRunLocked(Adapter, CrvBridgeInitiateTrapSynch, Adapter);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeInitiateTrap: Trap requested...\n");
    if (RcvIsDhi4(port)) {
        return;  // DHI-4 ports have no trap command; their dump goes through the port-status path
    }
    // The trapped firmware raises an error attention, which no interrupt reports: the check
    // finds it and the error attention handling disables the port. Five seconds at most.
    RcvTrapCheck check = {port, FALSE};
    for (ULONG i = 0; i < RCV_TRAP_POLLS; i++) {
        RcvRunLocked(Adapter, RcvTrapCheckSynch, &check);
        if (check.trapped) {
            break;
        }
        StorPortStallExecution(RCV_POLL_US);
    }
}

// Adapter lock held.
BOOLEAN CrvBridgeInitiateTrapSynch(PVOID LockArgument, PVOID Adapter) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Adapter;
    CrvDebugTraceAdapter(adapter, "CrvBridgeInitiateTrapSynch: Requesting firmware trap...\n");
    adapter->switches.trapRequested = 1;
    if (!RcvIsDhi4(adapter->portObject)) {
        Dhi23AbForceTrap(adapter->portObject);
    }
    return TRUE;
}

// ---- the port's error callbacks (slots 21 to 23), adapter lock held ----

void CrvBridgePortErrorHandler(PortObject* Port, CrvDeviceExtension* Adapter, ULONG ErrorStatus) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgePortErrorHandler: Called with error status: %X...\n",
                         ErrorStatus);
    // The warm start of a removed adapter still completes what it holds; only the hardware is
    // left alone.
    if ((Adapter->powerHibernating || Adapter->powerRemoved || Adapter->powerShuttingDown) &&
        ErrorStatus != CRV_HOST_STATUS_NEUTRALIZE) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgePortErrorHandler: Non-fatal error state...\n");
        return;
    }
    BOOLEAN dhi23 = (BOOLEAN)!RcvIsDhi4(Port);
    if (ErrorStatus == CRV_HOST_STATUS_NON_FATAL) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgePortErrorHandler: Non-fatal error state ...\n");
        if (dhi23) {
            Adapter->switches.trapState = 1;
        }
        Adapter->switches.driverDumpRegion = 0;
        Adapter->switches.mailboxReady = 0;
        return;
    }
    if ((ErrorStatus & CRV_HOST_STATUS_RECOVERABLE_MASK) != 0 &&
        ErrorStatus != CRV_HOST_STATUS_NEUTRALIZE) {
        Port->recovering = 1;
        CrvDebugTraceAdapter(Adapter, "CrvBridgePortErrorHandler: Recoverable error...\n");
        for (UCHAR r = 0; r < DHI_MAX_RINGS; r++) {
            if (DhiCommonGetRingObject(r, Port) != nullptr) {
                DhiCommonFlushWaitCommands(Port, r);
            }
        }
        RcvResetRings(Adapter, Port, kRecoverableRings, ARRAYSIZE(kRecoverableRings),
                      "CrvBridgePortErrorHandler: Ring reset: RingObject: %X...\n");
        RcvForceCompletion(Adapter, SRB_STATUS_BUS_RESET);
        Port->recovering = 0;
        return;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgePortErrorHandler: FATAL error...\n");
    BOOLEAN overTemperature = (BOOLEAN)(ErrorStatus == CRV_HOST_STATUS_OVER_TEMPERATURE);
    if (overTemperature) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgePortErrorHandler: Over-temperature condition...\n");
    }
    if (!Adapter->switches.trapRequested) {
        Adapter->ioState.autoConfigMask = RCV_AUTO_CONFIG_ALL_PATHS;
    }
    RcvForceCompletion(Adapter, SRB_STATUS_NO_HBA);
    Adapter->offLine = 1;
    if (dhi23 && !overTemperature) {
        Adapter->switches.trapState = 1;
    }
    Adapter->switches.driverDumpRegion = 0;
    Adapter->switches.mailboxReady = 0;
}

void CrvBridgeDumpEventHandler(PortObject* Port, CrvDeviceExtension* Adapter, ULONG Flag) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeDumpEventHandler: Called with DumpState: %X...\n",
                         (ULONG)Port->dhi4ErrorDumpState);
    if (Port->dhi4ErrorDumpState & DHI4_ERROR_STATE_USER_DUMP) {
        PVOID srb = InterlockedExchangePointer(&Adapter->ioState.heldUiDumpSrb, nullptr);
        if (srb != nullptr) {
            RcvSetStatus(srb, SRB_STATUS_SUCCESS);
            StorPortNotification(RequestComplete, Adapter, srb);
        }
    } else if (Flag) {
        Adapter->switches.trapState = 1;
    }
}

BOOLEAN CrvBridgeRestartEventHandler(PortObject* Port, CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeRestartEventHandler ...\n");
    Adapter->switches.ctRepostNeeded = 1;
    Port->restarting = 1;
    if (!Adapter->offLine && !Adapter->switches.shutDown) {
        RcvResetRings(Adapter, Port, kOffLineRings, ARRAYSIZE(kOffLineRings),
                      "CrvBridgeRestartEventHandler: Ring reset: RingObject: %X...\n");
    }
    CrvBridgeFlushWaitingRequests(Adapter, SRB_STATUS_BUS_RESET);
    RcvForceCompletion(Adapter, SRB_STATUS_BUS_RESET);
    Adapter->blackHole = 0;
    return TRUE;
}

// ---- discovery and management hooks ----

// The end of a discovery pass (FC port layer, adapter lock held).
void CrvBridgeResetComplete(CrvDeviceExtension* Adapter) {
    if (!Adapter->switches.resetActive) {
        return;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeResetComplete: RESET AVAILable: adapter: %X...\n",
                         (ULONG)(ULONG_PTR)Adapter);
    Adapter->switches.resetActive = 0;
    PVOID srb = Adapter->ioState.heldResetSrb;
    if (srb != nullptr) {
        Adapter->ioState.heldResetSrb = nullptr;
        RcvSetStatus(srb, SRB_STATUS_SUCCESS);
        StorPortNotification(RequestComplete, Adapter, srb);
    }
}

BOOLEAN CrvBridgeResetDiscovery(PVOID LockArgument, PVOID Adapter) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Adapter;
    BaseDiscoveryObject* base = adapter->ioState.baseDiscovery;
    if (base == nullptr || base->shared.ops.reset == nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "CrvBridgeResetDiscovery: Insufficient discovery context...\n");
        return TRUE;
    }
    CrvDebugTraceAdapter(adapter, "CrvBridgeResetDiscovery: About to reset discovery...\n");
    base->shared.ops.reset(base, 0);
    return TRUE;
}

// After a parameter import (PASSIVE). Only rows that take effect at once are applied; those
// that sized memory or structures at start-up keep their values until the next start.
void CrvBridgeResetParameters(CrvDeviceExtension* Adapter) {
    const CrvParameterValue* v = Adapter->parameterValues;
    PortObject* port = Adapter->portObject;
    CrvDebugTraceAdapter(Adapter, "CrvBridgeResetParameters: Resetting device parameters...\n");
    Adapter->switches.iocbClass =
        (UCHAR)(!RcvIsDhi4(port) && v[CRV_ROW_CLASS].value == RCV_CLASS_2 ? RCV_IOCB_CLASS_2
                                                                          : RCV_IOCB_CLASS_3);
    Adapter->abortSrbStatus = (UCHAR)v[CRV_ROW_ABORT_STATUS].value;
    Adapter->unavailSrbStatus = (UCHAR)v[CRV_ROW_UNAVAIL_STATUS].value;
    Adapter->LinkTimeOut = v[CRV_ROW_LINK_TIME_OUT].value;
    Adapter->NodeTimeOut = v[CRV_ROW_NODE_TIME_OUT].value;
    Adapter->ioState.discoveryTimer = Adapter->NodeTimeOut;
    Adapter->QueueTarget = (UCHAR)v[CRV_ROW_QUEUE_TARGET].value;
    Adapter->QueueDepth = v[CRV_ROW_QUEUE_DEPTH].value;
    Adapter->AutoDelay = (UCHAR)v[CRV_ROW_AUTO_DELAY].value;
    Adapter->MSIXMode = (UCHAR)v[CRV_ROW_MSIX_MODE].value;
    Adapter->EnableFDMI = (UCHAR)v[CRV_ROW_ENABLE_FDMI].value;
    Adapter->EnableKeenSAN = (UCHAR)v[CRV_ROW_ENABLE_KEEN_SAN].value;
    if (port == nullptr) {
        return;
    }
    if (Adapter->MSIXMode != Adapter->msixModeApplied) {
        Adapter->msixModeApplied = Adapter->MSIXMode;
        ULONG limit = Adapter->messageCount == 0                  ? RCV_MESSAGE_LIMIT_NONE
                      : Adapter->messageCount < RCV_MESSAGE_LIMIT ? Adapter->messageCount
                                                                  : RCV_MESSAGE_LIMIT;
        RcvRemapRecord remap = {Adapter, limit};
        CrvSanityRunSynchronized(Adapter, RcvRemapSynch, &remap, TRUE, CRV_ALL_MESSAGES);
    }
    CrvBridgeResetQueueDepth(Adapter);
    RcvResetDeviceParams(Adapter, port);
    BaseDiscoveryObject* base = Adapter->ioState.baseDiscovery;
    if (base != nullptr) {
        FcDiscoveryShared* shared = &base->shared;
        shared->enableFdmi = Adapter->EnableFDMI;
        shared->enableKeenSan = Adapter->EnableKeenSAN;
        shared->linkTimeOut = Adapter->LinkTimeOut;
        shared->scanDown = (Adapter->optionWord >> CRV_OPTION_SCAN_DOWN_SHIFT) & 1;
        shared->frameSizeMsb = Adapter->FrameSizeMSB;
        shared->elsReceiveBufferCount = (USHORT)(Adapter->NumElsContext > RCV_ELS_BUFFERS_KEPT
                                                     ? Adapter->NumElsContext - RCV_ELS_BUFFERS_KEPT
                                                     : 0);
        shared->upperSynch = Adapter->switches.UpperSynch;
    }
}

// Called after a DOWN_LINK mailbox command was issued (management).
void CrvBridgeDownLink(CrvDeviceExtension* Adapter) {
    BaseDiscoveryObject* base = Adapter->ioState.baseDiscovery;
    if (base == nullptr) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeDownLink: Link taken down: no discovery object...\n");
        return;
    }
    base->shared.linkDownSeen = 1;
}
