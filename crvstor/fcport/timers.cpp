// The FC port layer's ticks. Every second the bridge's timer calls FcPortTimer for the base with
// tick 0 (without the adapter lock: stale objects are freed), then under the lock for the base
// and every chained object with tick 1: node timers every fifth tick, the link timer, FDMI and
// RPRT updates, timed retries; and on the base the discovery phases that open the N_Ports, the
// FAN wait, the delayed fabric binding and the FLOGI retry.
#include "crvstor/fcport/fcport.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

// The event log number shared by the object's and the base's link timers, so the log entry alone
// does not say which of the two ran out.
#define FC_EVENT_LOG_LINK_DOWN_TIMEOUT 1306
// Ticks are seconds, so node timers, FDMI and RPRT checks run at ticks 5, 10, 15 and so on. The
// value also stands in for a keep-alive period of zero.
#define FC_NODE_TIMER_PERIOD 5
// Counted from the resubmission. Because a due tick must have passed, a FLOGI sent at tick 101 is
// due at 131 and goes out again at 132.
#define FC_FLOGI_RETRY_TICKS 30
// A retry count of this value is never decremented, so it never reaches the zero that makes the
// base forget its FLOGI.
#define FC_RETRIES_UNLIMITED 255
#define FC_FDMI_UPDATE_STEP ((50 << 8) + 40)
#define FC_FABRIC_NAME_IN_PARAMS 24  // accept bytes 28-35, saved from byte 4 on

// LS_RJT explanation of a held FLOGI the link never let us serve.
#define FC_RCV_FLOGI_EXP_IN_PROGRESS 0x19

// Strictly less: a timer due at tick 40 fires at 41, not at 40. Each caller compares against the
// tick count of the object that owns the due tick, as the base and every chained object count
// separately.
static BOOLEAN FcDue(ULONG DueTick, ULONG Tick) {
    return DueTick < Tick;
}

// A resubmitted request on DHI-2/3 gets a fresh I/O tag where it came from the list; on DHI-4
// the completion path raised the command code by one.
static void FcPrepareResubmit(PortObject* Port, IocbContext* Context) {
    // Must run exactly once per resubmission and only for a context that has already been out: the
    // decrement undoes one completion, so a second call would leave a wrong command code.
    if (DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4) {
        Context->iocb->ulpCommand--;
    } else if (Context->iocb->ioTag & 0x8000) {
        Context->iocb->ioTag = (USHORT)(0x8000 | DhiCommonAllocIoTag(Port));
    }
}

// Handles the one FLOGI context the base tracks. Nothing happens until its due tick has passed;
// then it is given up, replaced by a new FLOGI, or sent again, depending on the retries left and
// on whether it is waiting.
static void FcTimedRetryBase(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    IocbContext* c = Base->flogiContext;
    if (c == nullptr || !FcDue(c->retryDueTick, Base->tickCount)) {
        return;
    }
    // The count is tested before it is used up, so a count of 2 allows two resubmissions and the
    // third expiry ends here. The base only drops its pointer; the context is not freed at this
    // point.
    if (c->retryCount == 0) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortTimedRetry: BaseDiscoveryObject: FLOGI stalled: port is unresponsive...\n");
        Base->flogiContext = nullptr;
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortTimedRetry: Restarting FLOGI: IocbContext: %X...\n",
                         (ULONG)(ULONG_PTR)c);
    // Worked out before the FLOGI is issued because the new context needs it too: 2 becomes 1,
    // while 255 stays 255.
    USHORT retries = c->retryCount == FC_RETRIES_UNLIMITED ? c->retryCount : c->retryCount - 1;
    if (!(c->retryState & FC_RETRY_STATE_WAITING)) {
        // Still with the adapter: the same context is never handed out twice. A new FLOGI takes
        // its place and the old one's late completion is dropped as a context break.
        if (FcPortIssueFlogiMulti(Base) && Base->flogiContext != nullptr) {
            // The replacement inherits the reduced count. Without this, each new FLOGI would bring
            // its own count and a silent port might never be given up.
            Base->flogiContext->retryCount = retries;
            CrvDebugTraceAdapter(adapter,
                                 "FcPortTimedRetry: FLOGI IocbContext: %X: resubmitted...\n",
                                 (ULONG)(ULONG_PTR)Base->flogiContext);
        }
        return;
    }
    CrvSanityRemoveEntryList(&c->links);
    // Leaves the unlinked entry pointing at itself, so that a later removal does not touch the
    // neighbours it had in the old list.
    CrvSanityInitializeListHead(&c->links);
    c->retryState &= (UCHAR)~FC_RETRY_STATE_WAITING;
    FcPrepareResubmit(port, c);
    // Due tick and count are written before the start, since from then on the context is with the
    // ring and the next expiry is judged by these values.
    c->retryDueTick = Base->tickCount + FC_FLOGI_RETRY_TICKS;
    c->retryCount = retries;
    c->ring->ops.StartIocbCommand(c->ring, c);
    CrvDebugTraceAdapter(adapter, "FcPortTimedRetry: FLOGI IocbContext: %X: resubmitted...\n",
                         (ULONG)(ULONG_PTR)c);
}

// Sends what has become due on one object. The base has only its FLOGI to look after; a chained
// object has a list of timed retries and a list of NVMe polls.
void FcPortTimedRetry(PVOID Object) {
    FcDiscoveryShared* shared = (FcDiscoveryShared*)Object;
    if (shared->baseMarker) {
        FcTimedRetryBase((BaseDiscoveryObject*)Object);
        return;
    }
    FcDiscoveryObject* d = (FcDiscoveryObject*)Object;
    PortObject* port = shared->port;
    CrvDeviceExtension* adapter = port->upperContext;
    while (!CrvSanityIsListEmpty(&d->timedRetries)) {
        IocbContext* c = CONTAINING_RECORD(d->timedRetries.Flink, IocbContext, links);
        // Stopping at the first entry that is not due relies on the list being in due order. With
        // 5, 9 and 12 queued, tick 6 sends the first and leaves the other two; an entry queued out
        // of order would hold back those behind it.
        if (!FcDue(c->retryDueTick, d->tickCount)) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortTimedRetry: Subsequent timed retries not yet due...\n");
            break;
        }
        CrvSanityRemoveEntryList(&c->links);
        CrvDebugTraceAdapter(adapter, "FcPortTimedRetry: Restarting IocbContext: %X...\n",
                             (ULONG)(ULONG_PTR)c);
        // A context marked as a first start has no earlier completion to undo, so its command code
        // and I/O tag are used as they stand.
        if (!(c->retryState & FC_RETRY_STATE_FIRST_START)) {
            FcPrepareResubmit(port, c);
        }
        // Both marks go before the start, so if the request fails and is queued again, it is
        // prepared like any other resubmission.
        c->retryState &= (UCHAR) ~(FC_RETRY_STATE_WAITING | FC_RETRY_STATE_FIRST_START);
        c->ring->ops.StartIocbCommand(c->ring, c);
        CrvDebugTraceAdapter(adapter,
                             "FcPortTimedRetry: Non-specific IocbContext: %X: resubmitted...\n",
                             (ULONG)(ULONG_PTR)c);
    }
    // These polls carry no due tick: whatever is queued goes out on this tick. The loop runs until
    // the list is empty, so the issuing call must not put a context straight back on it.
    while (!CrvSanityIsListEmpty(&d->nvmePollRequests)) {
        IocbContext* c =
            CONTAINING_RECORD(CrvSanityRemoveHeadList(&d->nvmePollRequests), IocbContext, links);
        CrvDebugTraceAdapter(adapter,
                             "FcPortTimedRetry: Resubmiitng NVME get CTCS IocbContext: %X...\n",
                             (ULONG)(ULONG_PTR)c);
        Dhi4AbIssueNvmeDiscCmd(port, c);
    }
}

// What one pass over the nodes shares. It lives on the stack of FcPortTimer, so it is valid only
// while the enumeration runs.
struct FcNodeTick {
    FcDiscoveryObject* discovery;
    ULONG keepAlive;  // seconds between NVMe keep-alives
};

// Does at most one thing per node and pass: a requested reset first, then the RPI release, then
// the keep-alive. It returns before reading the node again after a reset, and gives FALSE on every
// path.
static BOOLEAN FcNodeTimer(FcNodeObject* Node, PVOID Context) {
    FcNodeTick* tick = (FcNodeTick*)Context;
    FcDiscoveryObject* d = tick->discovery;
    // The I/O path asks for a reset by setting the word; only one taker sees it change.
    if (InterlockedCompareExchange(&Node->resetRequested, 0, 1) == 1) {
        // The request has already been taken by the exchange, so a node without a reset routine
        // loses it rather than keeping it for the next pass.
        if (Node->ops.reset != nullptr) {
            Node->ops.reset(Node, FC_NODE_RESET_REQUESTED);
        }
        return FALSE;
    }
    // Seen only on fifth ticks: a release tick of 10 has not passed at 10 and is acted on at 15.
    // RpiReserved is not cleared here, so the reset has to do it or the release repeats on the
    // next pass.
    if (Node->RpiReserved && FcDue(Node->RpiReleaseTick, d->tickCount)) {
        CrvDebugTraceAdapter(d->shared.port->upperContext,
                             "FcPortTimer: Node: %X has RPI release timer expired...\n",
                             (ULONG)(ULONG_PTR)Node);
        if (Node->ops.reset != nullptr) {
            Node->ops.reset(Node, FC_NODE_RESET_RPI_RELEASE);
        }
        return FALSE;
    }
    // The modulo is also reached only on fifth ticks, so a period of 15 gives keep-alives at 15,
    // 30 and 45. The period must not be zero.
    if ((Node->TypeMask & FC_TYPE_NVME_TARGET) && Node->PortLogin && d->shared.linkUp &&
        d->tickCount % tick->keepAlive == 0) {
        FcPortNvmeIssueKeepAlive(d, Node);
    }
    return FALSE;
}

// Starts at most one management server exchange per call. The FDMI update comes first and leaves
// any RPRT start to a later fifth tick.
static void FcStartFdmiOrRprt(FcDiscoveryObject* Discovery, BOOLEAN* Stop) {
    CrvDeviceExtension* adapter = Discovery->shared.port->upperContext;
    BaseDiscoveryObject* base = Discovery->base;
    // Compares counts instead of using a request flag, so the update is started again on each
    // fifth tick for as long as the two differ.
    if (Discovery->managementServerNode != nullptr &&
        Discovery->managementServerRpi != FC_RPI_NONE && Discovery->shared.fdmiRegistered &&
        Discovery->shared.registeredNPortCount != Discovery->shared.fdmiNPortCount) {
        FcPortInitiateCT(Discovery->managementServerNode, FC_FDMI_UPDATE_STEP);
        *Stop = TRUE;
        return;
    }
    if (Discovery->discoveryId != 0 && base != nullptr && Discovery->shared.rprtLevel == 0 &&
        base->shared.rprtLevel != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortTimer: DiscObj: %X Start RPRT %...\n",
                             (ULONG)(ULONG_PTR)Discovery);
        // Set before the PLOGI goes out. The level is then no longer zero, which keeps the next
        // pass from starting a second login.
        Discovery->shared.rprtLevel = base->shared.rprtLevel;
        FcPortIssuePlogi(Discovery, FC_DID_MANAGEMENT_SERVER, nullptr, FC_LOGIN_TYPE_FCP);
    }
}

// The cast to the shared part works for both kinds of object, and baseMarker tells them apart.
// Tick 0 does nothing for a chained object, not even counting.
void FcPortTimer(PVOID Object, UCHAR Tick) {
    FcDiscoveryShared* shared = (FcDiscoveryShared*)Object;
    if (shared->baseMarker) {
        FcPortBaseTimer((BaseDiscoveryObject*)Object, Tick);
        return;
    }
    if (Tick == 0) {
        return;
    }
    FcDiscoveryObject* d = (FcDiscoveryObject*)Object;
    CrvDeviceExtension* adapter = shared->port->upperContext;
    // Counted before any test, so the timers below all see the new tick and the first one is 1.
    d->tickCount++;
    BOOLEAN fifth = d->tickCount % FC_NODE_TIMER_PERIOD == 0;
    if (fifth && d->nodeTimersEnabled) {
        FcNodeTick tick = {d, CrvNvmeGetKATime(adapter)};
        // FcNodeTimer divides by this value, so a configured time of zero falls back to 5, which
        // means a keep-alive on every pass.
        if (tick.keepAlive == 0) {
            tick.keepAlive = FC_NODE_TIMER_PERIOD;
        }
        FcPortCoreEnumerateNode(d, FcNodeTimer, &tick);
    }
    if (d->linkTimerActive && FcDue(d->linkTimerDueTick, d->tickCount)) {
        // Disarmed before the close, so the timer fires once and close finds it already expired.
        d->linkTimerActive = 0;
        d->linkTimerExpired = 1;
        CrvDebugTraceAdapter(adapter, "FcPortTimer: Link timer has expired...\n");
        CrvStorEventLog(adapter, FC_EVENT_LOG_LINK_DOWN_TIMEOUT, 0, 0, 0, 0);
        d->shared.ops.close(d, FC_CLOSE_LINK_TIMER);
        // Checked after the close, so the count is the one it leaves behind. While ADISC recovery
        // still holds references, the virtual port keeps its binding.
        if (d->virtualMode && d->AdiscRefCount == 0 && d->base != nullptr) {
            FcPortUnBindFromVport(d->base, d);
        }
    }
    FcPortRunDueSnsRead(d);
    if (fifth && d->shared.linkUp) {
        BOOLEAN stop = FALSE;
        FcStartFdmiOrRprt(d, &stop);
        if (stop) {
            FcPortTimedRetry(d);
            return;
        }
    }
    FcPortTimedRetry(d);
}

// Clear-virtual-link recovery once its delay has passed. Fewer objects reset than VPIs held
// plus the base's: local events, each marked object starts again on its own (the base's restart
// covers the rest). All of them: a global event, the virtual ports still on the fabric log out
// first, else the FCF records are read again to re-select.
static void FcVLinkClearRecovery(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // With a SavedVPIRefCount of 3, two cleared links are a local event and three are a global
    // one.
    if (Base->VLinkClearRefCount != Base->SavedVPIRefCount) {
        BOOLEAN baseReinitialized = FALSE;
        for (FcDiscoveryObject* d = FcPortFirstDiscovery(Base); d != nullptr; d = d->shared.next) {
            if (!d->vlinkClearLocalEvent) {
                continue;
            }
            CrvDebugTraceAdapter(
                adapter,
                "FcPortBaseTimer: FcDiscovery: VLinkClear: local event: DiscoveryId: %d...\n",
                (ULONG)d->discoveryId);
            FcPortSetLocalVLinkClear(Base, d, FALSE);
            // Id 0 is the base's own object. Restarting it takes in the whole base, so marked
            // objects later in the chain only have their mark removed.
            if (d->discoveryId == 0) {
                Base->vlinkClearRecovering = 1;
                FcPortReInitializeDiscovery(Base, nullptr);
                baseReinitialized = TRUE;
            } else if (!baseReinitialized) {
                FcPortReInitializeDiscovery(Base, d);
            }
        }
        return;
    }
    FcDiscoveryObject* first = FcPortFirstDiscovery(Base);
    // The first object's mark goes before the loop below, so its LOGO is not flagged as one that
    // owes LogoRefCount a count.
    if (first != nullptr) {
        FcPortSetLocalVLinkClear(Base, first, FALSE);
    }
    Base->vlinkClearRecovering = 1;
    CrvDebugTraceAdapter(
        adapter, "FcPortBaseTimer: BaseDiscovery: VLinkClear: global event: LogoRefCount: %d...\n",
        (ULONG)Base->LogoRefCount);
    if (Base->LogoRefCount == 0) {
        FcPortBindIssueReadFCFTable(port, FC_FCF_READ_FROM_START, 0, FcPortHandleRefreshFCFTable);
        return;
    }
    for (FcDiscoveryObject* d = first; d != nullptr; d = d->shared.next) {
        if (!d->fabricLoggedIn) {
            continue;
        }
        CrvDebugTraceAdapter(adapter, "FcPortBaseTimer: Issuing LOGO for DiscoveryId: %d...\n",
                             (ULONG)d->discoveryId);
        // The LOGO of an object counted in LogoRefCount gives its count back when it ends.
        if (d->vlinkClearLocalEvent) {
            d->logoPending = 1;
        }
        FcPortIssueLogo(d, FC_DID_FABRIC);
    }
}

void FcPortBaseTimer(BaseDiscoveryObject* Base, UCHAR Tick) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    // Returns before anything else is read or counted, since this call comes without the adapter
    // lock.
    if (Tick == 0) {
        FcPortFreeStaleVirtObjects(Base);
        return;
    }
    // Placed ahead of the phase checks, as is the held FLOGI below, so both are served even on
    // ticks where the base's own timers stand still.
    if (Base->authenticationTimer != nullptr && Base->authenticationExtension != nullptr) {
        Base->authenticationTimer(Base, nullptr, nullptr);
    }
    if (Base->pendingReceivedFlogi != nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortBaseTimer: pending rcvFlogi: %X Linkup %X ...\n",
                             (ULONG)(ULONG_PTR)Base->pendingReceivedFlogi,
                             (ULONG)Base->shared.linkUp);
        IocbContext* held = Base->pendingReceivedFlogi;
        if (Base->shared.linkUp) {
            // Released before the handler runs, so that if the handler holds the FLOGI once more,
            // the new pointer is not wiped out.
            Base->pendingReceivedFlogi = nullptr;
            FcPortElsReceiveHandler(held, Base);
        } else if (FcDue(held->dueTick, Base->tickCount)) {
            Base->pendingReceivedFlogi = nullptr;
            FcPortRejectElsCommand(held, nullptr, FC_LS_RJT_UNABLE, FC_RCV_FLOGI_EXP_IN_PROGRESS);
        }
    }
    // Phase 1 goes before phase 2, and both return before tickCount moves. The FAN wait, link
    // timer, binding delay and FLOGI retry are therefore postponed, not shortened, by discovery.
    if (Base->shared.phaseFlags & 1) {
        CrvDebugTraceAdapter(
            adapter, "FcPortBaseTimer: New discovery requested: phase 1: base object: %X...\n",
            (ULONG)(ULONG_PTR)Base);
        USHORT count = 0;
        // Only successful starts are counted; whether to go on is decided by
        // FcPortContinueMultiplexDiscovery from the phase and that count.
        while (FcPortContinueMultiplexDiscovery(Base, 1, count)) {
            if (FcPortStartMultiplexDiscovery(Base)) {
                count++;
            }
        }
        return;
    }
    if (Base->shared.phaseFlags & 2) {
        CrvDebugTraceAdapter(
            adapter, "FcPortBaseTimer: New discovery requested: phase 2: base object: %X...\n",
            (ULONG)(ULONG_PTR)Base);
        FcPortRestoreActivationVirtIds(Base);
        USHORT count = 0;
        while (FcPortContinueMultiplexDiscovery(Base, 2, count)) {
            if (FcPortStartMultiplexDiscovery(Base)) {
                count++;
            }
        }
        return;
    }
    // Objects are gathered for release here, under the lock; the next call with tick 0 frees them.
    FcPortLinkStaleDiscoveryObjects(Base);
    Base->tickCount++;
    if (Base->expectingFan && FcDue(Base->fanDueTick, Base->tickCount)) {
        Base->expectingFan = 0;
        CrvDebugTraceAdapter(adapter, "FcPortBaseTimer: FAN timer has expired: multimode...\n");
        FcPortLoseFabric(Base);
    }
    if (Base->linkTimerActive && FcDue(Base->linkTimerDueTick, Base->tickCount)) {
        Base->linkTimerActive = 0;
        Base->linkTimerExpired = 1;
        Base->shared.publicLoop = 0;
        CrvDebugTraceAdapter(adapter,
                             "FcPortBaseTimer: BaseDiscovery: Link timer has expired...\n");
        CrvStorEventLog(adapter, FC_EVENT_LOG_LINK_DOWN_TIMEOUT, 0, 0, 0, 0);
        Base->shared.ops.close(Base, FC_CLOSE_LINK_TIMER);
    }
    if (Base->vlinkClearPending && FcDue(Base->vlinkClearDueTick, Base->tickCount)) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortBaseTimer: BaseDiscovery: VLinkClear timer expired: VLinkClearRefCount: %d: SavedVPIRefCount: %d...\n",
            (ULONG)Base->VLinkClearRefCount, (ULONG)Base->SavedVPIRefCount);
        FcVLinkClearRecovery(Base);
        // Cleared only after the recovery, which compares this count with SavedVPIRefCount to tell
        // a local event from a global one.
        Base->VLinkClearRefCount = 0;
        Base->vlinkClearPending = 0;
    }
    IocbContext* deferred = Base->deferredFlogi;
    if (deferred != nullptr && FcDue(Base->deferredFlogiDueTick, Base->tickCount)) {
        CrvDebugTraceAdapter(adapter, "FcPortBaseTimer: Fabric binding delay has expired...\n");
        // The base gives up the context before binding. FcPortUnBindFromFabric frees whatever
        // deferredFlogi points to, so a pointer left here could lead to a second free.
        Base->deferredFlogi = nullptr;
        const UCHAR* fabricName = Base->shared.fabricServiceParams + FC_FABRIC_NAME_IN_PARAMS;
        // When binding cannot start, the context is still ours, so it is reported and freed here.
        // After a success this function leaves it alone.
        if (!FcPortBindToFabric(Base, deferred, Base->shared.nPortId, fabricName,
                                deferred->responsePhysical + 4, FALSE)) {
            FcPortReportEvent(&Base->shared, FC_EVENT_NO_BINDING_AFTER_FLOGI, 0);
            DhiCommonFreeIocbContext(deferred->ring, deferred);
        }
    }
    // Last, so a retry is judged by the new tick and after the timers above have had their chance
    // to close the base.
    FcPortTimedRetry(Base);
}
