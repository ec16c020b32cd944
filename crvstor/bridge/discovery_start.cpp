// Discovery start: HwInitialize engages the DHI-4 queues and enters asynchronous
// initialisation with the timer armed; the discovery DPC of an identifier brings up the FC port
// layer, writes the bridge's settings into the base and continues the link event that queued it.
// The DPC's port-layer start runs without the adapter lock (it allocates); the rest takes it.
#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/names_queries.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_events.h"
#include "crvstor/bridge/recovery.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"

namespace {

// Two start routines, one per adapter family, prepare interrupts or queues and then share
// DscStartCommon, which sets the bind mode, the device state and the timer. Discovery proper waits
// for a DPC: CrvBridgeQueueDiscoveryDPC passes it a pointer to an identifier slot, and
// CrvBridgeStartDiscoveryDPC refuses duplicates before DscStartIdentifier does the work. The DPC
// path copies the bind mode and UpperSynch that DscStartCommon left in the adapter, so those must
// be settled before a DPC runs. CrvBridgeSynchVirtDiscovery later hands a pending virtual-port
// request to the base that the DPC path configured.
#define DSC_DELAY_PER_VECTOR 8
#define DSC_FIXED_CQS 3  // the MQ, ELS and receive completion queues beside one per vector
#define DSC_BASE_WQS 2
#define DSC_RQ_PAIRS 1
#define DSC_EVENT_DISCOVERY_INIT 400
#define DSC_OPTION_FLAGS 0x8000
#define DSC_ELS_TIMEOUT 2
#define DSC_ELS_BUFFERS_KEPT 4  // ELS contexts the bridge keeps for its own requests

}  // namespace

// The effective bind mode: the configured one, else the binding table's, else the automatic
// mapping mode.
static UCHAR DscBindMode(CrvDeviceExtension* Adapter) {
    // Each source is asked only while the mode is still CRV_BIND_MODE_NONE, so a configured mode
    // wins even when the binding table holds another. The last fallback, autoMapEffective, is
    // returned unchecked.
    UCHAR mode = Adapter->switches.bindMode;
    if (mode == CRV_BIND_MODE_NONE) {
        mode = CrvBindGetBindMode(Adapter);
    }
    if (mode == CRV_BIND_MODE_NONE) {
        mode = Adapter->autoMapEffective;
    }
    return mode;
}

// Steps common to both families once the port can interrupt: the timer copies, the SCSI table,
// the FC port layer's up-calls, asynchronous initialisation, the timer and the first bus scan.
static BOOLEAN DscStartCommon(CrvDeviceExtension* Adapter, PCSTR Name) {
    Adapter->ioState.discoveryTimer = Adapter->NodeTimeOut;
    // UpperSynch is 0 while the SCSI table is updated and becomes 1 directly afterwards;
    // DscConfigureBase later copies the value into the base.
    Adapter->switches.UpperSynch = 0;
    CrvStorEventLog(Adapter, DSC_EVENT_DISCOVERY_INIT, DSC_OPTION_FLAGS, 0, 0, 0);
    CrvDebugTraceAdapter(Adapter, "%s: Executing in STANDALONE mode: BootDevice: %X...\n", Name,
                         (ULONG)Adapter->switches.bootFromSan);
    CrvBindUpdateScsiTable(Adapter, &Adapter->bindingTable);
    Adapter->switches.UpperSynch = 1;
    // DscConfigureBase reads this stored result rather than working it out again, so a later
    // change to switches.bindMode alone does not reach the base.
    Adapter->switches.bindModeEffective = DscBindMode(Adapter);
    FcPortCoreRegisterUpCalls(Adapter->portObject);
    CrvBridgeBuildSymbolicName(Adapter);
    // The state and the due tick are written before the timer is requested below, so the first
    // CrvBridgeTimer call already finds both in place.
    Adapter->devState = DEV_ASYNCH_INIT0;
    Adapter->initDueTick = Adapter->InitTimeOut;
    CrvDebugTraceAdapter(Adapter, "%s: Doing ASYNCH initialization: initDueTime: %d...\n", Name,
                         Adapter->initDueTick);
    // A Storport timer request fires once, so this arms only the first tick; CrvBridgeTimer has to
    // request each following one.
    StorPortNotification(RequestTimerCall, Adapter, CrvBridgeTimer, (ULONG)CRV_TIMER_INTERVAL_US);
    // Asks Storport to scan the bus again, which is the first scan after the start; path 0 is the
    // one reported.
    StorPortNotification(BusChangeDetected, Adapter, (UCHAR)0);
    return TRUE;
}

BOOLEAN CrvBridgeStartDiscovery(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    if (port == nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeStartDiscovery: Unable to start discovery: no PortObject...\n");
        return FALSE;
    }
    USHORT used = Dhi23AbEnableInterrupt(port, (USHORT)Adapter->messageCount);
    // Zero vectors in use is a failure only when messages had been granted. With messageCount 0
    // the start goes on without message interrupts.
    if (Adapter->messageCount != 0 && used == 0) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeStartDiscovery: Unable to start discovery: interrupt initialization failure...\n");
        return FALSE;
    }
    // The count actually in use replaces the granted one, so later readers of messageCount see
    // what the port enabled: if 8 were granted and 2 enabled, it becomes 2.
    Adapter->messageCount = used;
    if (used != 0) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscovery: Using %d MSI...\n", (ULONG)used);
    }
    return DscStartCommon(Adapter, "CrvBridgeStartDiscovery");
}

BOOLEAN CrvBridgeStartDHI4Discovery(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    if (port == nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeStartDHI4Discovery: Unable to start discovery: no PortObject...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDHI4Discovery: Engaging Q drive: %d MSIX...\n",
                         Adapter->messageCount);
    // The queue layout needs at least one vector, so a messageCount of 0 is treated as 1 here; the
    // field itself stays 0.
    ULONG vectors = Adapter->messageCount != 0 ? Adapter->messageCount : 1;
    ULONG delay = Adapter->MaxEQDelay;
    // With AutoDelay the delay grows by 8 per vector but never exceeds MaxEQDelay. If MaxEQDelay
    // is 100, 4 vectors give 32, while 16 vectors would give 128 and so stay at 100. Without
    // AutoDelay, MaxEQDelay is used as it is.
    if (Adapter->AutoDelay && DSC_DELAY_PER_VECTOR * vectors < delay) {
        delay = DSC_DELAY_PER_VECTOR * vectors;
    }
    // The completion queue count follows the vector count: 4 vectors ask for 4 + 3 = 7. On failure
    // the function returns before DscStartCommon, so neither the device state nor the timer is
    // touched.
    if (!Dhi4AbEngageQDrive(port, (USHORT)vectors, (USHORT)(vectors + DSC_FIXED_CQS), DSC_BASE_WQS,
                            DSC_RQ_PAIRS, (USHORT)delay)) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDHI4Discovery: Failed to engage Q drive...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDHI4Discovery: Q drive engaged...\n");
    return DscStartCommon(Adapter, "CrvBridgeStartDHI4Discovery");
}

// Queues the DPC that starts discovery for one identifier. The range check comes first because
// DiscoveryId indexes both the DPC array and the slot array. A null port skips the one-at-a-time
// rule but still queues, and CrvBridgeStartDiscoveryDPC then refuses the event.
void CrvBridgeQueueDiscoveryDPC(CrvDeviceExtension* Adapter, UCHAR DiscoveryId) {
    PortObject* port = Adapter->portObject;
    if (DiscoveryId >= CRV_DISCOVERY_DPCS) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeQueueDiscoveryDPC: identifier out of range: %d...\n",
                             (ULONG)DiscoveryId);
        return;
    }
    // Below DHI level 4 a single flag covers the whole adapter, so a second request is dropped
    // even if it names another identifier. From level 4 on, each identifier has its own DPC and
    // the flag is not consulted.
    if (port != nullptr && DhiCommonGetDhiLevel(port) < DHI_LEVEL_4) {
        if (Adapter->discoveryDpcQueued) {
            CrvDebugTraceAdapter(Adapter,
                                 "CrvBridgeQueueDiscoveryDPC: already queued DiscoveryDPC...\n");
            return;
        }
        Adapter->discoveryDpcQueued = 1;
    }
    // The DPC runs after this function may have returned, so its argument must live in the adapter
    // and not on the stack. One slot per identifier keeps DPCs queued for different identifiers
    // from overwriting each other's argument.
    Adapter->ioState.discoveryIdentifiers[DiscoveryId] = DiscoveryId;
    StorPortIssueDpc(Adapter, &Adapter->discoveryDpcs[DiscoveryId],
                     &Adapter->ioState.discoveryIdentifiers[DiscoveryId], nullptr);
}

// Callback for CrvSanityRunSynchronized: the adapter arrives as the lock argument and the port as
// the context. A port without a ContinueAsynchEvent operation has nothing to continue, and the
// result is TRUE either way.
BOOLEAN CrvBridgeContinueLinkEvent(PVOID LockArgument, PVOID Context) {
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)LockArgument;
    PortObject* port = (PortObject*)Context;
    CrvDebugTraceAdapter(adapter,
                         "CrvBridgeContinueLinkEvent: Continuation of deferred link event...\n");
    if (port->ops.ContinueAsynchEvent != nullptr) {
        port->ops.ContinueAsynchEvent(port, adapter);
    }
    return TRUE;
}

// The bridge's settings in the base discovery object, from the current parameter values.
static void DscConfigureBase(CrvDeviceExtension* Adapter, BaseDiscoveryObject* Base) {
    PortObject* port = Adapter->portObject;
    FcDiscoveryShared* shared = &Base->shared;
    Adapter->ioState.baseDiscovery = Base;
    // Only level 4 and above have the speed query used here; for lower levels linkSpeed is left as
    // it was.
    if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
        shared->linkSpeed = Dhi4AbGetLinkSpeed(port);
    }
    shared->ops.eventReport = CrvBridgeReportFcError;
    shared->bindMode = Adapter->switches.bindModeEffective;
    shared->linkTimeOut = Adapter->LinkTimeOut;
    // Reduces the option word to the single scan-down bit, so the field holds 0 or 1.
    shared->scanDown = (Adapter->optionWord >> CRV_OPTION_SCAN_DOWN_SHIFT) & 1;
    shared->frameSizeMsb = Adapter->FrameSizeMSB;
    // Four contexts are held back: 20 configured leave 16. The comparison keeps small settings
    // from wrapping, since 3 - 4 cast to USHORT would become 65535; 4 or fewer give 0.
    shared->elsReceiveBufferCount = (USHORT)(Adapter->NumElsContext > DSC_ELS_BUFFERS_KEPT
                                                 ? Adapter->NumElsContext - DSC_ELS_BUFFERS_KEPT
                                                 : 0);
    shared->upperSynch = Adapter->switches.UpperSynch;
    shared->elsTimeout = DSC_ELS_TIMEOUT;
    shared->adapter = Adapter;
    shared->enableFdmi = Adapter->EnableFDMI;
    shared->enableKeenSan = Adapter->EnableKeenSAN;
    shared->enableNpiv = Adapter->EnableNPIV;
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: UpperSynch:  %X...\n",
                         (ULONG)shared->upperSynch);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: Bind mode:   %X...\n",
                         (ULONG)shared->bindMode);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: FDMI:        %X...\n",
                         (ULONG)shared->enableFdmi);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: SSAN:        %X...\n",
                         (ULONG)shared->enableKeenSan);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: NPIV:        %X...\n",
                         (ULONG)shared->enableNpiv);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: ScanDown:    %X...\n",
                         (ULONG)shared->scanDown);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: InitTimeout: %d...\n",
                         (ULONG)Adapter->InitTimeOut);
}

// The port-layer start of one identifier; a start already running for it counts as a
// duplicate, so a DPC queued again while FcPortCoreInitialize runs changes nothing.
static BOOLEAN DscStartIdentifier(CrvDeviceExtension* Adapter, PortObject* Port,
                                  ULONG DiscoveryId) {
    // A failed port-layer start marks the whole adapter DEV_FAILED, not just this identifier, and
    // none of the steps below run.
    if (!FcPortCoreInitialize(Port, (UCHAR)DiscoveryId)) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: Discovery failed...\n");
        Adapter->devState = DEV_FAILED;
        return FALSE;
    }
    // The settings go into the port's base object whichever identifier was started, so a
    // successful initialisation that leaves no base counts as a failure too.
    BaseDiscoveryObject* base =
        Port->baseObject != nullptr ? Port->baseObject->f.baseDiscovery : nullptr;
    if (base == nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeStartDiscoveryDPC: NULL BaseDiscoveryObject: DEV_FAILED...\n");
        Adapter->devState = DEV_FAILED;
        return FALSE;
    }
    // The order matters: the settings and the event handler are in place before the link event
    // resumes, so events raised by the continuation find a configured base and a registered
    // handler.
    DscConfigureBase(Adapter, base);
    CrvBridgeRegisterEventHandler(Adapter);
    CrvBridgeLoadSymbolicName(Adapter);
    // The port travels as the context, matching the casts in CrvBridgeContinueLinkEvent. Its
    // result is not used, because the start has already succeeded by this point.
    CrvSanityRunSynchronized(Adapter, CrvBridgeContinueLinkEvent, Port, Adapter->perMessageLock,
                             CRV_ALL_MESSAGES);
    return TRUE;
}

// Runs the start for one identifier and returns TRUE only if this call completed it. Refusals for
// a missing port, a bad identifier or a duplicate return FALSE without changing devState; a start
// that was tried and failed sets DEV_FAILED.
BOOLEAN CrvBridgeStartDiscoveryDPC(CrvDeviceExtension* Adapter, ULONG DiscoveryId) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeStartDiscoveryDPC: Discovery event: Ident: %d...\n",
                         DiscoveryId);
    PortObject* port = Adapter->portObject;
    // Both limits are needed: the identifier indexes the port's discovery table and also the
    // adapter's discoveryStarting array.
    if (port == nullptr || DiscoveryId >= DHI_PORT_IDENTS || DiscoveryId >= CRV_DISCOVERY_DPCS) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeStartDiscoveryDPC: No port or identifier out of range: Ident: %d...\n",
            DiscoveryId);
        return FALSE;
    }
    // Cleared before the start and not after it, so a DHI-2/3 port can queue another DPC while
    // this one works; that DPC then meets the duplicate check below.
    Adapter->discoveryDpcQueued = 0;
    // The discovery reference catches a start that has finished, and the exchange from 0 to 1
    // catches one still running. The reference is tested first, so a finished identifier never
    // sets the flag.
    if (port->discovery[DiscoveryId] != nullptr ||
        InterlockedCompareExchange(&Adapter->discoveryStarting[DiscoveryId], 1, 0) != 0) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeStartDiscoveryDPC: Duplicate discovery event: Ident: %d...\n",
            DiscoveryId);
        return FALSE;
    }
    BOOLEAN started = DscStartIdentifier(Adapter, port, DiscoveryId);
    // Released after success and failure alike. After success the discovery reference takes over
    // as the duplicate guard; after a failure that left no reference, a later event may try again.
    InterlockedExchange(&Adapter->discoveryStarting[DiscoveryId], 0);
    return started;
}

// Passes the adapter's pending virtual-port request to the base. Here the adapter comes in Context
// and the lock argument is ignored, the reverse of CrvBridgeContinueLinkEvent. FALSE means the
// base cannot take requests yet or NPIV is off; TRUE means it can, even if nothing was pending or
// the kind is unknown.
BOOLEAN CrvBridgeSynchVirtDiscovery(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Context;
    PortObject* port = adapter->portObject;
    if (port == nullptr || adapter->devState == DEV_INITIALIZING || !adapter->EnableNPIV ||
        port->baseObject == nullptr) {
        return FALSE;
    }
    BaseDiscoveryObject* base = port->baseObject->f.baseDiscovery;
    if (base == nullptr || !base->shared.baseMarker) {
        return FALSE;
    }
    CrvVportRequest* request = adapter->vportRequest;
    // No pending request is not an error: the checks above have passed, so the caller still learns
    // that the base is ready.
    if (request == nullptr) {
        return TRUE;
    }
    switch (request->kind) {
        case FC_VPORT_ACTIVATE:
            CrvDebugTraceAdapter(adapter,
                                 "CrvBridgeSynchVirtDiscovery: Activating virtual discovery...\n");
            base->shared.ops.activate(base, request);
            break;
        case FC_VPORT_QUERY:
            CrvDebugTraceAdapter(adapter,
                                 "CrvBridgeSynchVirtDiscovery: Query virtual discovery...\n");
            base->shared.ops.activate(base, request);
            break;
        case FC_VPORT_DEACTIVATE:
            CrvDebugTraceAdapter(
                adapter, "CrvBridgeSynchVirtDiscovery: Deactivating virtual discovery...\n");
            base->shared.ops.deactivate(base, request);
            break;
        default:
            break;
    }
    return TRUE;
}
