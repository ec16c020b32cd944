// Port events: the bridge's one state handler turns the FC port layer's events into Storport
// state (usable targets, paused LUNs, changed paths, the end of asynchronous initialisation),
// the node timers and the HBA API event ring. Runs under the adapter lock in the discovery
// DPCs, the completion paths and the timer; never allocates.
#include "crvstor/bridge/port_events.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/stor_callbacks.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/port_object.h"

namespace {

#define PEV_HANDLER_TYPE_MASK 1
#define PEV_EVENT_START_NODE_TIMER 256
#define PEV_EVENT_STOP_NODE_TIMER 260
#define PEV_EVENT_TARGET_RESET_DONE 747
// Window after the last BusChangeDetected in which a new OPEN is reported even if nothing looks
// changed. With lastInformedTick at 1000, an OPEN at tick 1090 (difference 90) is forced and one
// at tick 1091 is not.
#define PEV_REPORT_WINDOW_TICKS 91
#define PEV_RESET_EXTENSION_TICKS 30
// Marks an unused entry in ctExchangeTags and ctExchangeRpis. It has to be tested before the XRI
// mask is applied: 0xFFFF masked with 0x0FFF gives 0xFFF, which could pass for a real XRI.
#define PEV_CT_TAG_NONE 0xFFFF
#define PEV_CT_TAG_XRI_MASK 0x0FFF
// An event word holds the type in its top byte and the information in the low 24 bits: type 2 with
// information 0x1234 becomes 0x02001234. Higher information bits are cut off so they cannot alter
// the type.
#define PEV_HBA_TYPE_SHIFT 24
#define PEV_HBA_INFORMATION_MASK 0x00FFFFFF

// Management event kinds.
#define PEV_MGMT_LINK_UP 0
#define PEV_MGMT_LINK_DOWN 1
#define PEV_MGMT_NODE_UP 2
#define PEV_MGMT_NODE_DOWN 3
#define PEV_MGMT_CONFIG_CHANGE 4
#define PEV_MGMT_INCIDENT 5
#define PEV_MGMT_VPORT_DELETED 6

}  // namespace

// Accepts NVMe as well as FCP targets. PevDefaultNode and CrvBridgeHandleNewNode test for FCP
// alone, so an NVMe-only target passes here but not there.
static BOOLEAN PevIsTarget(FcNodeObject* Node) {
    return (Node->TypeMask & (FC_TYPE_FCP_TARGET | FC_TYPE_NVME_TARGET)) != 0;
}

// Pausing, resuming and the LUN context lookup use scsiAddress only while this flag is set.
// Clearing the flag therefore cuts the node off from its path and target, even though the number
// stays in the field.
static BOOLEAN PevHoldsAddress(FcNodeObject* Node) {
    return (Node->flags & FC_NODE_SCSI_ADDRESS_HELD) != 0;
}

static BOOLEAN PevIsOrphan(FcNodeObject* Node) {
    return (Node->flags2 & FC_NODE_ORPHAN) != 0;
}

// A login whose validation is requested or still referenced counts as unusable, so OPEN does not
// map such a node and CLOSE starts no timer for it.
static BOOLEAN PevLoginUsable(FcNodeObject* Node) {
    return Node->PortLogin && !Node->ValidateRequested && !Node->ValidationRef;
}

// Finds the node's slot in the flat lunContexts array, which is laid out path by path. Returns
// null when the node holds no address or the address lies outside the table, so callers must test
// the result.
static LunContext* PevLunContextOf(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    if (!PevHoldsAddress(Node)) {
        return nullptr;
    }
    UCHAR path = CRV_SCSI_ADDRESS_PATH(Node->scsiAddress);
    UCHAR target = CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress);
    // The address can name a path or target beyond the table; without this check the index below
    // would run past the array or into another path's row.
    if (path >= CRV_SCSI_PATHS || target >= CRV_SCSI_TARGETS) {
        return nullptr;
    }
    return &Adapter->lunContexts[path * CRV_SCSI_TARGETS + target];
}

// Stops a running node timer; TRUE when it ran.
static BOOLEAN PevStopNodeTimer(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    // The running state is read before it is cleared below, because it decides both the count and
    // the return value.
    BOOLEAN ran = Node->nodeTimerRunning != 0;
    if (ran) {
        // Decremented only for a timer that ran, which pairs with the increment in
        // PevStartNodeTimer and keeps nodeTimerCount from dropping below the number of running
        // timers.
        FcPortDecrementCount(Adapter->portObject, &Adapter->ioState.nodeTimerCount,
                             "nodeTimerCount");
    }
    Node->nodeTimerRunning = 0;
    // The timed-out mark goes even when no timer was running. A caller that needs it, such as
    // CrvBridgeHandleNodeUp, must read it before calling.
    Node->nodeTimedOut = 0;
    return ran;
}

// The caller must check that no timer is running, since a second start would count the same node
// twice and a single stop takes back only one. The due tick is absolute: at tick 500 with 30
// seconds it is 530, so one tick stands for one second.
static void PevStartNodeTimer(CrvDeviceExtension* Adapter, FcNodeObject* Node, ULONG Seconds) {
    Adapter->ioState.nodeTimerCount++;
    Node->nodeTimerRunning = 1;
    Node->nodeDueTick = Adapter->tickCount + Seconds;
}

// ---- node pause ----

void CrvBridgePauseNode(CrvDeviceExtension* Adapter, FcNodeObject* Node, PCSTR Reporter) {
    // A node without an address has no LUNs to pause, and bridgeHalted stays as it was.
    if (!PevHoldsAddress(Node)) {
        return;
    }
    UCHAR path = CRV_SCSI_ADDRESS_PATH(Node->scsiAddress);
    UCHAR target = CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress);
    Node->bridgeHaltedLun = 0;
    for (ULONG lun = 0; lun < CRV_LUNS_PER_TARGET; lun++) {
        BOOLEAN paused =
            CrvBridgePauseLun(Adapter, path, target, (UCHAR)lun, CRV_NODE_PAUSE_SECONDS);
        // The node counts as halted from the first LUN that really paused; later LUNs are still
        // paused but do not repeat the mark. If no LUN pauses, bridgeHalted stays clear and the
        // node-up and OPEN handlers skip the resume.
        if (paused && !Node->bridgeHalted) {
            Node->bridgeHalted = 1;
            CrvDebugTraceAdapter(Adapter, "%s: Node: %X in HALTED state: Initial LUN: %d...\n",
                                 Reporter, (ULONG)(ULONG_PTR)Node, lun);
            // Records whether the first paused LUN was something other than LUN 0. If LUN 0
            // refuses the pause and LUN 3 accepts it, this becomes 1.
            Node->bridgeHaltedLun = lun != 0 ? 1 : 0;
        }
    }
}

// Undoes the pause for every LUN number of the target, including those that were not paused. It
// leaves bridgeHalted alone, so the caller clears that flag afterwards.
void CrvBridgeResumeNode(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    if (!PevHoldsAddress(Node)) {
        return;
    }
    UCHAR path = CRV_SCSI_ADDRESS_PATH(Node->scsiAddress);
    UCHAR target = CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress);
    for (ULONG lun = 0; lun < CRV_LUNS_PER_TARGET; lun++) {
        CrvBridgeResumeLun(Adapter, path, target, (UCHAR)lun);
    }
}

// ---- changed paths ----

static BOOLEAN PevReportStateChange(CrvDeviceExtension* Adapter, ULONG Path, PCSTR Reporter) {
    // Sends one state change for a path and returns TRUE only if Storport accepted it. TRUE means
    // CrvBridgeStateChangeDetected will be called back, and callers rely on that to keep
    // stateChangeInProgress set.
    STOR_ADDR_BTL8 address = {};
    // The type must be set before the call below, which uses it to interpret the address and fills
    // in the port number.
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    ULONG portStatus = StorPortGetSystemPortNumber(Adapter, (PSTOR_ADDRESS)&address);
    if (portStatus != STOR_STATUS_SUCCESS) {
        // Without the system port number the report would name no port: deferred instead.
        CrvDebugTraceAdapter(Adapter, "%s: GetSystemPortNumber Failure %X: hyperVPathId: %d...\n",
                             Reporter, portStatus, Path);
        return FALSE;
    }
    address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    address.Path = (UCHAR)Path;
    static_assert(sizeof(address) == sizeof(Adapter->ioState.stateChangeAddress));
    // The report is given this copy in the adapter, not the local variable, so that the address
    // outlives this function while the report is pending. There is one buffer, which is why state
    // changes go out one at a time.
    CrvSanityMemCopy(Adapter->ioState.stateChangeAddress, &address, sizeof(address));
    CrvDebugTraceAdapter(Adapter, "%s: HyperV state change: Port: %d: hyperVPathId: %d...\n",
                         Reporter, (ULONG)address.Port, Path);
    ULONG status = StorPortStateChangeDetected(
        Adapter, STATE_CHANGE_BUS, (PSTOR_ADDRESS)Adapter->ioState.stateChangeAddress,
        ATTRIBUTE_VM_PASSTHROUGH_LUN, CrvBridgeStateChangeDetected, nullptr);
    if (status == STOR_STATUS_SUCCESS) {
        return TRUE;
    }
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeTimeCheck: StateChangeDetected Failure %X on Port: %d: hyperVPathId: %d (%s)...\n",
        status, (ULONG)address.Port, Path, Reporter);
    return FALSE;
}

// Reports each path in Mask in one of two ways. Paths outside hyperVPathMask get BusChangeDetected
// at once; the others get a state change, of which only one may be pending, so the rest are
// deferred. With Mask 0x0D, hyperVPathMask 0x0C and nothing pending, path 0 gets the bus change,
// path 2 the state change, and path 3 leaves 0x08 in the deferred mask.
void CrvBridgeReportChangedPaths(CrvDeviceExtension* Adapter, USHORT Mask, PCSTR Reporter) {
    CrvBridgeIoState* io = &Adapter->ioState;
    for (ULONG p = 0; p < CRV_SCSI_PATHS; p++) {
        if (!(Mask & (1u << p))) {
            continue;
        }
        if (!(io->hyperVPathMask & (1u << p))) {
            CrvDebugTraceAdapter(Adapter, "%s: BusChangeDetected: Path: %d: forced: %d...\n",
                                 Reporter, p, (ULONG)Adapter->switches.forcedReport);
            StorPortNotification(BusChangeDetected, Adapter, (UCHAR)p);
            // This tick opens the window that CrvBridgeCheckReportChange tests. State change
            // reports do not move it.
            Adapter->ioState.lastInformedTick = Adapter->tickCount;
        } else if (Adapter->switches.stateChangeInProgress) {
            // The callback of the pending report picks this bit up. Repeated changes to a waiting
            // path merge into one bit and so into one report.
            io->deferredStateChangeMask |= (USHORT)(1u << p);
        } else if (PevReportStateChange(Adapter, p, Reporter)) {
            Adapter->switches.stateChangeInProgress = 1;
        } else {
            // A report that could not be sent keeps its bit instead of being lost. The in-progress
            // flag stays clear, so the next path in the loop still tries its own report.
            io->deferredStateChangeMask |= (USHORT)(1u << p);
        }
    }
    // The mask has 16 bits and the OPEN pass may set any of them, but the loop above stops at
    // CRV_SCSI_PATHS. Higher paths are only traced.
    if (Mask >> CRV_SCSI_PATHS) {
        CrvDebugTraceAdapter(Adapter, "%s: Paths beyond 7 not reported: mask: %X...\n", Reporter,
                             (ULONG)Mask);
    }
}

// Storport calls this when a state change report has finished. It sends the next deferred path, so
// a queue of paths drains one callback at a time, and it clears the in-progress flag once nothing
// more is sent.
void CrvBridgeStateChangeDetected(PVOID HwDeviceExtension, PVOID Context, SHORT AddressType,
                                  PVOID Address, ULONG Status) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(AddressType);
    UNREFERENCED_PARAMETER(Address);
    UNREFERENCED_PARAMETER(Status);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)HwDeviceExtension;
    CrvDebugTraceAdapter(
        adapter, "CrvBridgeStateChangeDetected: Invoked by Storport for HyperV bus change...\n");
    // Only bits 0-7 are considered, so a stray higher bit cannot start the search below without a
    // path it could find.
    USHORT deferred = adapter->ioState.deferredStateChangeMask & 0xFF;
    if (deferred != 0) {
        // The highest path goes first. A deferred mask of 0x0A sends path 3 and leaves 0x02, the
        // next callback sends path 1, and the one after that finds the mask empty.
        ULONG p = CRV_SCSI_PATHS - 1;
        while (!(deferred & (1u << p))) {
            p--;
        }
        if (PevReportStateChange(adapter, p, "CrvBridgeStateChangeDetected")) {
            // The bit is cleared only once the report was accepted, and stateChangeInProgress
            // stays set because that new report is now the pending one. After a refusal the bit
            // remains and the flag is cleared below.
            adapter->ioState.deferredStateChangeMask &= (USHORT) ~(1u << p);
            return;
        }
    }
    adapter->switches.stateChangeInProgress = 0;
}

// Raises forcedReport when the last bus change report is recent, so that this OPEN is reported
// even without a visible change. It does not clear the flag; CrvBridgeHandleOpenEvent does that
// after reporting.
void CrvBridgeCheckReportChange(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeCheckReportChange: tick count: %d LastInformed: %d...\n",
                         Adapter->tickCount, Adapter->ioState.lastInformedTick);
    if (Adapter->tickCount - Adapter->ioState.lastInformedTick < PEV_REPORT_WINDOW_TICKS) {
        Adapter->switches.forcedReport = 1;
    }
}

BOOLEAN CrvBridgeSynchBusChange(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Context;
    CrvDebugTraceAdapter(adapter, "CrvBridgeSynchBusChange: Auto config change on all paths...\n");
    // Assigned rather than merged, so any narrower set of paths already in the mask is replaced by
    // all of them.
    adapter->ioState.autoConfigMask = CRV_AUTO_CONFIG_ALL_PATHS;
    return TRUE;
}

// Adds an event to a fixed ring in which a zero information word marks a free slot. Type and
// Information must therefore not both be zero, or the entry would look free.
void CrvBridgeQueueHbaEvent(CrvDeviceExtension* Adapter, ULONG Type, ULONG Information,
                            ULONG Extra) {
    CrvHbaEventRing* ring = &Adapter->ioState.hbaEvents;
    CrvHbaEvent* slot = &ring->entries[ring->producer % CRV_HBA_EVENT_RING_ENTRIES];
    // A used slot at the producer position means the ring is full. The new event is dropped and
    // the older, unread ones are kept.
    if (slot->information != 0) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeQueueHbaEvent: HBA event ring full: event %d dropped...\n", Type);
        return;
    }
    slot->information = (Type << PEV_HBA_TYPE_SHIFT) | (Information & PEV_HBA_INFORMATION_MASK);
    slot->extra = Extra;
    ring->producer = (USHORT)((ring->producer + 1) % CRV_HBA_EVENT_RING_ENTRIES);
}

// ---- registration and dispatch ----

void CrvBridgeRegisterEventHandler(CrvDeviceExtension* Adapter) {
    // The handler is registered on the first discovery object if there is one, otherwise on the
    // base object. The adapter passed with it comes back as Context in CrvBridgeHandleEvent.
    BaseDiscoveryObject* base = Adapter->ioState.baseDiscovery;
    FcDiscoveryObject* first = FcPortFirstDiscovery(base);
    PVOID object = first != nullptr ? (PVOID)first : (PVOID)base;
    if (!FcPortCoreRegisterStateHandler(object, CrvBridgeHandleEvent, Adapter,
                                        PEV_HANDLER_TYPE_MASK)) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeRegisterEventHandler: Unable to register state handler...\n");
    }
}

// Routes a port layer event to its handler. OPEN, PROGRESS and RESTART read Discovery without a
// null test and so need a valid one, whereas the node handlers accept a null Node. Argument has a
// meaning only for ABORT, where it is the XRI, and for MANAGEMENT, where it is the event kind.
void CrvBridgeHandleEvent(FcDiscoveryObject* Discovery, FcNodeObject* Node, PVOID Context,
                          UCHAR Code, USHORT Argument) {
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Context;
    CrvDebugTraceAdapter(adapter,
                         "CrvBridgeHandleEvent: Called with Object: %X: Node: %X, Event: %d...\n",
                         (ULONG)(ULONG_PTR)Discovery, (ULONG)(ULONG_PTR)Node, (ULONG)Code);
    switch (Code) {
        case CRV_EVENT_OPEN:
            CrvBridgeHandleOpenEvent(adapter, Discovery);
            break;
        case CRV_EVENT_CLOSE:
            CrvBridgeHandleCloseEvent(adapter, Discovery);
            break;
        case CRV_EVENT_NODE_UP:
            CrvBridgeHandleNodeUp(adapter, Node);
            break;
        case CRV_EVENT_NODE_DOWN:
            CrvBridgeHandleNodeDown(adapter, Node);
            break;
        case CRV_EVENT_NEW_NODE:
            CrvBridgeHandleNewNode(adapter, Node);
            break;
        case CRV_EVENT_ABORT:
            CrvBridgeHandleAbortEvent(adapter, Argument);
            break;
        case CRV_EVENT_REINITIALIZE:
            CrvBridgeHandleReinitializeEvent(adapter, Discovery);
            break;
        case CRV_EVENT_PROGRESS:
            CrvBridgeHandleProgress(adapter, Discovery);
            break;
        case CRV_EVENT_UNAVAILABLE:
            CrvDebugTraceAdapter(
                adapter, "CrvBridgeHandleEvent: Target UNAvailable: %X: Node: %X, Event: %d...\n",
                (ULONG)(ULONG_PTR)Discovery, (ULONG)(ULONG_PTR)Node, (ULONG)Code);
            break;
        case CRV_EVENT_MANAGEMENT:
            CrvBridgeHandleManagementEvent(
                adapter, Discovery != nullptr ? &Discovery->shared : nullptr, Node, Argument);
            break;
        case CRV_EVENT_RESTART:
            CrvBridgeHandleRestartEvent(adapter, Discovery);
            break;
        default:
            CrvDebugTraceAdapter(
                adapter, "CrvBridgeHandleEvent: Unsupported event: %X: Node: %X, Event: %d...\n",
                (ULONG)(ULONG_PTR)Discovery, (ULONG)(ULONG_PTR)Node, (ULONG)Code);
            break;
    }
}

// ---- OPEN ----

struct PevOpenPass {
    CrvDeviceExtension* adapter;
    // Covers the whole pass, not one node: once set, every later target that holds an address adds
    // its path to the mask. It starts as TRUE when a rescan was requested.
    BOOLEAN changed;
    // One bit for each path to report, so path 2 gives 0x0004. A non-zero mask also lets a
    // boot-from-SAN adapter become ready.
    USHORT pathMask;
};

// Ends a pending target reset once its target is usable again: the completion is logged once and
// the mark cleared, so later OPEN events find nothing to do.
static void PevFinishTargetReset(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    LunContext* lun = PevLunContextOf(Adapter, Node);
    if (lun == nullptr || !lun->targetResetPending) {
        return;
    }
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeHandleOpenEvent: Target (Path %d Target %d) reset operation completed...\n",
        (ULONG)lun->path, (ULONG)lun->target);
    CrvStorEventLog(Adapter, PEV_EVENT_TARGET_RESET_DONE, lun->path, lun->target, Node->did, 0);
    lun->targetResetPending = 0;
}

// Brings one target back into use during OPEN: checks the login, assigns an address, stops the
// timer, notes the path and resumes the LUNs. Each early return leaves a running timer and paused
// LUNs as they are, so a target that is not usable yet can still time out.
static BOOLEAN PevOpenNode(FcNodeObject* Node, PVOID Context) {
    PevOpenPass* pass = (PevOpenPass*)Context;
    CrvDeviceExtension* adapter = pass->adapter;
    if (!PevIsTarget(Node)) {
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter,
                         "CrvBridgeHandleOpenEvent: Valid target enumeration: NodeObject: %X...\n",
                         (ULONG)(ULONG_PTR)Node);
    if (!Node->bridgeHalted) {
        Node->bridgeDown = 0;
    }
    if (PevIsOrphan(Node)) {
        CrvDebugTraceAdapter(adapter,
                             "CrvBridgeHandleOpenEvent: Node: %X: DID: %X: ORPHAN target...\n",
                             (ULONG)(ULONG_PTR)Node, Node->did);
        return FALSE;
    }
    if (!PevLoginUsable(Node)) {
        CrvDebugTraceAdapter(adapter,
                             "CrvBridgeHandleOpenEvent: Node: %X: DID: %X: INVALID target...\n",
                             (ULONG)(ULONG_PTR)Node, Node->did);
        return FALSE;
    }
    // Must be read before CrvBridgeAssignNode, which may map the node. It later tells a returning
    // target from one mapped in this pass.
    BOOLEAN wasMapped = Node->mapped != 0;
    if (CrvBridgeAssignNode(Node->owner, Node)) {
        pass->changed = TRUE;
    } else if ((Node->flags & FC_NODE_NVME_CHANGED) || (Node->flags2 & FC_NODE_PRLI_CHANGED)) {
        // Both marks are cleared as they are consumed, so the next OPEN does not take the same
        // change for a new one.
        Node->flags &= (UCHAR)~FC_NODE_NVME_CHANGED;
        Node->flags2 &= (UCHAR)~FC_NODE_PRLI_CHANGED;
        pass->changed = TRUE;
    }
    // Without an address there is nothing to resume or report. An FCP target left unmapped here
    // may still get a default address in the second enumeration.
    if (!Node->mapped) {
        return FALSE;
    }
    PevStopNodeTimer(adapter, Node);
    CrvDebugTraceAdapter(adapter, "CrvBridgeHandleOpenEvent: Node: %X: DID: %X: VALID target...\n",
                         (ULONG)(ULONG_PTR)Node, Node->did);
    // Only a target that was already mapped before this OPEN can finish a target reset; one mapped
    // just now leaves targetResetPending untouched.
    if (wasMapped) {
        PevFinishTargetReset(adapter, Node);
    }
    if (PevHoldsAddress(Node)) {
        CrvStorEventLog(adapter, PEV_EVENT_STOP_NODE_TIMER, Node->did, Node->scsiAddress, 0, 0);
        if (pass->changed || adapter->switches.forcedReport) {
            UCHAR path = CRV_SCSI_ADDRESS_PATH(Node->scsiAddress);
            // The mask has 16 bits, so a higher path could not be represented and is left out.
            if (path < 16) {
                pass->pathMask |= (USHORT)(1u << path);
            }
        }
    }
    if (Node->bridgeHalted) {
        CrvDebugTraceAdapter(
            adapter, "CrvBridgeHandleOpenEvent: RESUMing all LUNs: Path: %d: Target: %d...\n",
            (ULONG)CRV_SCSI_ADDRESS_PATH(Node->scsiAddress),
            (ULONG)CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress));
        CrvBridgeResumeNode(adapter, Node);
        Node->bridgeHalted = 0;
        Node->bridgeHaltedLun = 0;
    }
    return FALSE;
}

// Second OPEN pass, giving a default address to FCP targets that PevOpenNode left unmapped. It has
// to follow the first pass, or nodes could be given defaults before their regular assignment was
// tried. Orphans and nodes already marked as defaulted are skipped.
static BOOLEAN PevDefaultNode(FcNodeObject* Node, PVOID Context) {
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Context;
    if ((Node->TypeMask & FC_TYPE_FCP_TARGET) && !Node->mapped && !Node->defaulted &&
        !PevIsOrphan(Node)) {
        CrvBindAssignDefaultAddress(adapter, Node);
    }
    return FALSE;
}

static void PevCompleteHeldReset(CrvDeviceExtension* Adapter) {
    PVOID srb = Adapter->ioState.heldResetSrb;
    if (srb != nullptr) {
        // The pointer is cleared before the request is completed, because after completion the SRB
        // belongs to Storport again and must not be completed twice.
        Adapter->ioState.heldResetSrb = nullptr;
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        StorPortNotification(RequestComplete, Adapter, srb);
    }
}

// Handles the link coming up: maps and resumes the targets, reports changed paths, ends an active
// reset and finishes asynchronous initialisation. The order matters, since the report and the
// ready decision both use the path mask that the enumeration collects.
void CrvBridgeHandleOpenEvent(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery) {
    // Without upper synch the event has no effect at all: linkDown stays set and bridgeRescan is
    // kept for a later OPEN.
    if (!Discovery->shared.upperSynch) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeHandleOpenEvent: Unable to resolve OPEN event: no upper synch...\n");
        return;
    }
    Adapter->switches.linkDown = 0;
    CrvBridgeQueueHbaEvent(Adapter, CRV_HBA_EVENT_LINK_UP, 0, 0);
    UCHAR rescan = Discovery->bridgeRescan;
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeHandleOpenEvent: OPEN event: Get target enumeration (FcDiscObj %X DiscoveryId %d Rescan %d) ...\n",
        (ULONG)(ULONG_PTR)Discovery, (ULONG)Discovery->discoveryId, (ULONG)rescan);
    // Must come before the enumeration, because PevOpenNode reads forcedReport when it decides
    // whether to note a path. Only discovery 0 applies the time window.
    if (Discovery->discoveryId == 0 && !Adapter->switches.forcedReport) {
        CrvBridgeCheckReportChange(Adapter);
    }
    // A requested rescan counts as a change from the start, so each mapped target with an address
    // adds its path even if its own state is the same as before.
    PevOpenPass pass = {Adapter, (BOOLEAN)(rescan != 0), 0};
    FcPortCoreEnumerateNode(Discovery, PevOpenNode, &pass);
    FcPortCoreEnumerateNode(Discovery, PevDefaultNode, Adapter);
    if (pass.changed || Adapter->switches.forcedReport) {
        CrvBridgeReportChangedPaths(Adapter, pass.pathMask, "CrvBridgeHandleOpenEvent");
        // A forced report is good for one OPEN; left set, it would make every later OPEN report as
        // well.
        Adapter->switches.forcedReport = 0;
    }
    Discovery->bridgeRescan = 0;
    if (Adapter->switches.resetActive) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleOpenEvent: RESET AVAILable: adapter: %X...\n",
                             (ULONG)(ULONG_PTR)Adapter);
        // The reset is marked as finished before its held SRB is completed, so a request that
        // follows the completion does not find it still active.
        Adapter->switches.resetActive = 0;
        PevCompleteHeldReset(Adapter);
    }
    // Asynchronous initialisation ends with the first OPEN, except when booting from SAN: then the
    // adapter waits until at least one path was noted, since the boot disk must be reachable.
    if ((Adapter->devState == DEV_ASYNCH_INIT0 || Adapter->devState == DEV_ASYNCH_INIT1) &&
        (!Adapter->switches.bootFromSan || pass.pathMask != 0)) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeHandleOpenEvent: Transitioning devState to DEV_READY...\n");
        // The state changes before the adapter is resumed, so that requests released by the resume
        // already meet a ready adapter.
        Adapter->devState = DEV_READY;
        CrvBridgeResumeAdapter(Adapter);
    }
}

// ---- CLOSE, NODE DOWN, NODE UP, NEW NODE ----

static BOOLEAN PevCloseNode(FcNodeObject* Node, PVOID Context) {
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Context;
    if (!PevIsTarget(Node)) {
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter,
                         "CrvBridgeHandleCloseEvent: Valid target enumeration: NodeObject: %X...\n",
                         (ULONG)(ULONG_PTR)Node);
    // Set for every target, mapped or not. The timer and the pause below are only for mapped
    // targets with a usable login.
    Node->bridgeDown = 1;
    if (!Node->mapped || !PevLoginUsable(Node)) {
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "CrvBridgeHandleCloseEvent: Node: %X: DID: %X: VALID target...\n",
                         (ULONG)(ULONG_PTR)Node, Node->did);
    CrvDebugTraceAdapter(adapter,
                         "CrvBridgeHandleCloseEvent: Starting link timer: timeout value: %d...\n",
                         adapter->LinkTimeOut);
    // A timer that is already running keeps its due tick, so repeated CLOSE events cannot put off
    // the timeout for ever.
    if (!Node->nodeTimerRunning) {
        CrvStorEventLog(adapter, PEV_EVENT_START_NODE_TIMER, Node->did, adapter->LinkTimeOut, 0, 0);
        PevStartNodeTimer(adapter, Node, adapter->LinkTimeOut);
        CrvDebugTraceAdapter(adapter,
                             "CrvBridgeHandleCloseEvent: Due time: %d: tick count: %d...\n",
                             Node->nodeDueTick, adapter->tickCount);
    }
    PortObject* port = adapter->portObject;
    // Hibernation does not count as shutting down here, so LUNs are still paused on the way into
    // it.
    BOOLEAN shuttingDown = port != nullptr && port->shuttingDown && !adapter->powerHibernating;
    // During a real shutdown the LUNs are not paused unless a trap was requested. A node already
    // halted is not paused a second time.
    if (!Node->bridgeHalted && (!shuttingDown || adapter->switches.trapRequested)) {
        CrvBridgePauseNode(adapter, Node, "CrvBridgeHandleCloseEvent");
    }
    return FALSE;
}

// Handles loss of the link: every target is marked down, and the usable mapped ones get a timer of
// LinkTimeOut and paused LUNs. The mappings stay, so a later OPEN can resume the same addresses.
void CrvBridgeHandleCloseEvent(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleCloseEvent: CLOSE event: All targets DOWN...\n");
    Adapter->switches.linkDown = 1;
    CrvBridgeQueueHbaEvent(Adapter, CRV_HBA_EVENT_LINK_DOWN, 0, 0);
    FcPortCoreEnumerateNode(Discovery, PevCloseNode, Adapter);
}

// Handles the loss of a single target while CLOSE handles the whole link. It uses NodeTimeOut
// instead of LinkTimeOut and, unlike CLOSE, does not look at the login or at a shutdown.
void CrvBridgeHandleNodeDown(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    if (Node == nullptr || !PevIsTarget(Node)) {
        return;
    }
    if (!Node->mapped) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleNodeDown: DID: %X: UNassigned: ignoring...\n",
                             Node->did);
        return;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleNodeDown: Node: %X: DID: %X: Target is DOWN...\n",
                         (ULONG)(ULONG_PTR)Node, Node->did);
    Node->bridgeDown = 1;
    // A timer started earlier, for example by CLOSE, is left alone. If it is due at tick 530 and
    // the node goes down at 510 with NodeTimeOut 30, it stays at 530 and does not move to 540.
    if (!Node->nodeTimerRunning) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeHandleNodeDown: Starting node timer: timeout value: %d...\n",
                             Adapter->NodeTimeOut);
        // Only the log entry depends on the address; the timer starts for any mapped target.
        if (PevHoldsAddress(Node)) {
            CrvStorEventLog(Adapter, PEV_EVENT_START_NODE_TIMER, Node->did, Adapter->NodeTimeOut,
                            Node->scsiAddress, 0);
        }
        PevStartNodeTimer(Adapter, Node, Adapter->NodeTimeOut);
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleNodeDown: Due time: %d: tick count: %d...\n",
                         Node->nodeDueTick, Adapter->tickCount);
    if (!Node->bridgeHalted) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeHandleNodeDown: Checking state: Path: %X: Target: %X: Device: %X...\n",
            (ULONG)CRV_SCSI_ADDRESS_PATH(Node->scsiAddress),
            (ULONG)CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress), (ULONG)(ULONG_PTR)Node);
        CrvBridgePauseNode(Adapter, Node, "CrvBridgeHandleNodeDown");
    }
}

// Reverses CrvBridgeHandleNodeDown: stops the timer and resumes the LUNs. A target that had timed
// out also gets a rescan request, which the next OPEN on its discovery object turns into a report.
void CrvBridgeHandleNodeUp(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    if (Node == nullptr || !PevIsTarget(Node)) {
        return;
    }
    if (!Node->mapped) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleNodeUp: DID: %X: UNassigned: ignoring...\n",
                             Node->did);
        return;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleNodeUp: Node: %X: DID: %X: Target is UP...\n",
                         (ULONG)(ULONG_PTR)Node, Node->did);
    if (Adapter->difEnabled && (Node->TypeMask & FC_TYPE_FCP_TARGET) != 0) {
        USHORT flags = Node->lunFlags;
        // The inquiry goes out on every node-up for nodes with the vendor flag. For others it goes
        // out only once the LUN map is built and as long as the probed flag is missing.
        if ((flags & CRV_NODE_LUN_DIF_VENDOR) != 0 ||
            ((flags & CRV_NODE_LUN_MAP_BUILT) != 0 && (flags & CRV_NODE_LUN_DIF_PROBED) == 0)) {
            CrvBridgeIssueDIFInquiry(Adapter, Node);
        }
    }
    // Saved first because PevStopNodeTimer clears the mark.
    BOOLEAN timedOut = Node->nodeTimedOut != 0;
    if (PevStopNodeTimer(Adapter, Node)) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleNodeUp: Timer canceled: Node: %X...\n",
                             (ULONG)(ULONG_PTR)Node);
        if (PevHoldsAddress(Node)) {
            CrvStorEventLog(Adapter, PEV_EVENT_STOP_NODE_TIMER, Node->did, Node->scsiAddress, 0, 0);
        }
    }
    FcDiscoveryObject* owner = Node->owner;
    // The LUNs stay paused while the owning discovery object is being deactivated. A node without
    // an owner is resumed.
    if (Node->bridgeHalted && (owner == nullptr || !owner->beingDeactivated)) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeHandleNodeUp: RESUMing all LUNs: Path: %d: Target: %d...\n",
                             (ULONG)CRV_SCSI_ADDRESS_PATH(Node->scsiAddress),
                             (ULONG)CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress));
        CrvBridgeResumeNode(Adapter, Node);
        Node->bridgeHalted = 0;
    }
    if (timedOut) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeHandleNodeUp: Previously timed out node has come back to life...\n");
        if (owner != nullptr) {
            // The next OPEN starts with this as a change and so reports paths whose targets kept
            // their old mapping.
            owner->bridgeRescan = 1;
        }
    }
}

// Detaches a mapped FCP target from its SCSI address when addresses are bound by DID. In other
// bind modes the node keeps its address and nothing changes.
void CrvBridgeHandleNewNode(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    if (Node == nullptr || !(Node->TypeMask & FC_TYPE_FCP_TARGET)) {
        return;
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeHandleNewNode: Node: %X: DID: %X: target is detached...\n",
                         (ULONG)(ULONG_PTR)Node, Node->did);
    if (!Node->mapped) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleNewNode: DID: %X: UNassigned: ignoring...\n",
                             Node->did);
        return;
    }
    UCHAR mode = Node->owner != nullptr ? Node->owner->shared.bindMode : 0;
    if (mode != CRV_BIND_MODE_DID) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeHandleNewNode: Node %X: Non-DID bind mode: %d: maintains address assignments...\n",
            (ULONG)(ULONG_PTR)Node, (ULONG)mode);
        return;
    }
    // The lookup must come before the flag is cleared below, because PevLunContextOf returns null
    // for a node that holds no address.
    LunContext* lun = PevLunContextOf(Adapter, Node);
    Node->flags &= (UCHAR)~FC_NODE_SCSI_ADDRESS_HELD;
    Node->mapped = 0;
    if (lun != nullptr) {
        lun->node = nullptr;
        // The slot is now free for another node but still remembers who held it. The pointer is
        // not owned here, so the node object has to outlive this reference.
        lun->previousNode = Node;
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeHandleNewNode: Node %X: is now predecessor object for path: %d: target: %d...\n",
            (ULONG)(ULONG_PTR)Node, (ULONG)lun->path, (ULONG)lun->target);
    }
}

// ---- ABORT, PROGRESS, RESTART, REINITIALIZE ----

void CrvBridgeHandleAbortEvent(CrvDeviceExtension* Adapter, USHORT Xri) {
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleEvent: ABORT event: XRI: %X...\n", (ULONG)Xri);
    PortObject* port = Adapter->portObject;
    // Xri comes from the event and indexes both tables below, so it is checked against their size
    // first. Port objects below DHI level 4 do not use this path.
    if (port == nullptr || DhiCommonGetDhiLevel(port) < DHI_LEVEL_4 || Xri >= CRV_EXCHANGES) {
        return;
    }
    CrvBridgeIoState* io = &Adapter->ioState;
    USHORT tag = io->ctExchangeTags[Xri];
    // The low 12 bits of a tag hold the XRI and the bits above them do not matter here: tag 0x3012
    // matches XRI 0x012. A tag that does not match belongs to another use of the slot and is kept.
    if (tag != PEV_CT_TAG_NONE && (tag & PEV_CT_TAG_XRI_MASK) == Xri) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeHandleEvent: ABORT event: XRITag match: XRI: %X: current XRITag: %X...\n",
            (ULONG)Xri, (ULONG)tag);
        // Tag and RPI are released together, so no entry is left half in use.
        io->ctExchangeTags[Xri] = PEV_CT_TAG_NONE;
        io->ctExchangeRpis[Xri] = PEV_CT_TAG_NONE;
    }
}

struct PevProgress {
    CrvDeviceExtension* adapter;
};

static BOOLEAN PevExtendNodeTimer(FcNodeObject* Node, PVOID Context) {
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)Context;
    if (Node->nodeTimerRunning) {
        // The deadline is replaced, not added to. At tick 520 with discoveryTimer 20, a timer due
        // at 530 moves to 540, but so does one due at 560. Stopped timers stay stopped.
        Node->nodeDueTick = adapter->tickCount + adapter->ioState.discoveryTimer;
    }
    return FALSE;
}

// Discovery is still advancing, so the deadlines that assume it is stuck are moved: the one for
// initialisation, those of the running node timers and the one for an active reset.
void CrvBridgeHandleProgress(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery) {
    if (Adapter->devState == DEV_ASYNCH_INIT0 || Adapter->devState == DEV_ASYNCH_INIT1) {
        // Done before the upper synch test, so initialisation gets more time even if the rest is
        // skipped. With InitTimeOut 15 at tick 100, the new deadline is 130.
        Adapter->initDueTick = Adapter->tickCount + 2 * (ULONG)Adapter->InitTimeOut;
        CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleProgress: initDueTime reset to %d...\n",
                             Adapter->initDueTick);
    }
    if (!Discovery->shared.upperSynch) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeHandleProgress: Unable to react: no upper synch...\n");
        return;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleProgress: DISCOVERY event: making progress...\n");
    FcPortCoreEnumerateNode(Discovery, PevExtendNodeTimer, Adapter);
    if (Adapter->switches.resetActive) {
        Adapter->ioState.resetDueTick = Adapter->tickCount + PEV_RESET_EXTENSION_TICKS;
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeHandleProgress: Extending reset timer: timeout value: %d...\n",
            (ULONG)PEV_RESET_EXTENSION_TICKS);
    }
}

void CrvBridgeHandleRestartEvent(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery) {
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeHandleRestartEvent: Progress in discovery event: Get target enumeration...\n");
    // A restart counts as progress and extends the same deadlines; it does not map or report
    // targets.
    CrvBridgeHandleProgress(Adapter, Discovery);
}

// The unsolicited-CT re-post and the symbolic-name rebuild come with the pass-through channels
// and the symbolic names; the counters, the VPD and the exchange limit are refreshed here.
void CrvBridgeHandleReinitializeEvent(CrvDeviceExtension* Adapter, FcDiscoveryObject* Discovery) {
    UNREFERENCED_PARAMETER(Discovery);
    CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleReinitializeEvent: UnsolRefCount: %d...\n", 0u);
    CrvStorResetFC4Counters(Adapter);
    CrvStorUtilReadAdapterVpd(Adapter, TRUE);
    // Without a port object there is no exchange count to ask for, and the previous limit stays in
    // force.
    if (Adapter->portObject != nullptr) {
        Adapter->ioState.exchangeLimit = (USHORT)DhiCommonGetIOXRICount(Adapter->portObject);
    }
}

// ---- MANAGEMENT ----

// The WMI events of kinds 0-5 are fired by the management layer once its provider exists; until
// then each kind is traced only.
void CrvBridgeHandleManagementEvent(CrvDeviceExtension* Adapter, FcDiscoveryShared* Discovery,
                                    FcNodeObject* Node, ULONG Kind) {
    UNREFERENCED_PARAMETER(Node);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeHandleManagementEvent: Level enabled: port: %d: target: %d: link: %d...\n",
        Adapter->wmiPortEvents, Adapter->wmiTargetEvents, Adapter->wmiLinkEvents);
    switch (Kind) {
        case PEV_MGMT_LINK_UP:
            CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleManagementEvent: Link AVAILable...\n");
            break;
        case PEV_MGMT_LINK_DOWN:
            CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleManagementEvent: Link UNAVAILable...\n");
            break;
        case PEV_MGMT_NODE_UP:
            CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleManagementEvent: Node AVAILable...\n");
            break;
        case PEV_MGMT_NODE_DOWN:
            CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleManagementEvent: Node UNAVAILable...\n");
            break;
        case PEV_MGMT_CONFIG_CHANGE:
            CrvDebugTraceAdapter(Adapter,
                                 "CrvBridgeHandleManagementEvent: Configuration change...\n");
            break;
        case PEV_MGMT_INCIDENT:
            CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleManagementEvent: Incident...\n");
            break;
        case PEV_MGMT_VPORT_DELETED:
            // CONTAINING_RECORD is valid only if the shared part lies inside an FcDiscoveryObject.
            // With baseMarker set, the step back to the enclosing object would give a wrong
            // pointer, so such objects are skipped, as is a null one from an event without
            // discovery.
            if (Discovery != nullptr && !Discovery->baseMarker) {
                CrvBridgeTimeCheck(Adapter, CONTAINING_RECORD(Discovery, FcDiscoveryObject, shared),
                                   1);
            }
            break;
        default:
            CrvDebugTraceAdapter(Adapter,
                                 "CrvBridgeHandleManagementEvent: Unsupported type: %X...\n", Kind);
            break;
    }
}
