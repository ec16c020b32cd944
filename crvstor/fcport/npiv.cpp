// NPIV virtual ports: activation and deactivation of DiscoveryIds against the request's desired
// set (one set at a time, the rest deferred and replayed in ascending order), the virtual
// ports' branch of the multiplexed discovery, the per-vport login (INIT_VPI, FDISC, REG_VPI or
// UPDATE_VPI, then the name-server login), the completion reports to the requester, and the
// unbinding (UNREG_VPI) and purge of a vport. Adapter lock held throughout: the bridge's request
// path, the base timer and the mailbox and ELS completions.
#include "crvstor/fcport/fcport.h"

#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/mgmt/mgmt_services.h"

#define FC_ELS_FDISC 0x51
#define FC_FDISC_PAYLOAD_SIZE 116
#define FC_FDISC_TIMEOUT 20
#define FC_FDISC_SOURCE_WORD 0x05000000
#define FC_FDISC_CLASS_FLAGS 0x82  // class 3; word 7 bit 23 set, bit 22 clear
#define FC_FDISC_RETRIES 2
// Chosen by FcPortInitializeVport in place of FC_FDISC_RETRIES while the base's FabricLoginReset
// is set.
#define FC_RETRIES_UNLIMITED 255
#define FC_SP_FEATURES 8
#define FC_SP_CLEAN_ADDRESS 0x40
#define FC_SP_SECURITY_BYTE 9
#define FC_SP_SECURITY 0x20
// These offsets count from the ELS command word at byte 0. The names are 8 bytes each, so the port
// name at 20 ends where the node name begins, 20 + 8 = 28.
#define FC_SP_PORT_NAME 20
#define FC_SP_NODE_NAME 28
#define FC_FABRIC_MULTIPLE_NPORT_ID 0x20  // common service parameters byte 4 (payload byte 8)
#define FC_LS_RJT_EXP_NO_RESOURCES 0x29
#define FC_STATE_COMPANION_VPI_RELEASED 6
// The two types tell a first registration from one repeated after ADISC. FcPortRegVPI turns the
// type into regVpiPostAdisc, and FcPortHandleRegVPI starts discovery only for the first kind.
#define FC_REGVPI_TYPE 56
#define FC_REGVPI_TYPE_POST_ADISC 57
#define FC_EVENT_LOG_FDISC_FAILED 1800

constexpr FcEventReport FC_EVENT_FDISC_GAVE_UP = {FC_REPORT_ERROR, 210};
constexpr FcEventReport FC_EVENT_FDISC_ACCEPTED = {FC_REPORT_INFORMATION, 121};
constexpr FcEventReport FC_EVENT_REG_VPI_NOT_ISSUED = {FC_REPORT_ERROR, 122};
constexpr FcEventReport FC_EVENT_UNREG_VPI_FAILED = {FC_REPORT_ERROR, 62};
constexpr FcEventReport FC_EVENT_UNREG_VPI_DEAD = {FC_REPORT_RESOURCE, 199};

static CrvDeviceExtension* FcAdapterOf(BaseDiscoveryObject* Base) {
    return Base->shared.port->upperContext;
}

static BOOLEAN FcIsDhi4(PortObject* Port) {
    return DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4;
}

static BOOLEAN FcIsZeroName(const UCHAR* Name) {
    for (ULONG i = 0; i < FC_WWN_SIZE; i++) {
        if (Name[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Declared ahead because FcPortActivateDiscovery installs it in the base as the vportActivated
// hook.
static BOOLEAN FcVportActivated(BaseDiscoveryObject* Base, FcDiscoveryObject* D, PVOID Reserved);

// The chained object of DiscoveryId, also while it is being deactivated.
static FcDiscoveryObject* FcChained(BaseDiscoveryObject* Base, USHORT DiscoveryId) {
    // The walk follows the chain and not Base->discoveries[], because FcPurgeVport clears the
    // table entry while the object may still be chained.
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(Base); d != nullptr; d = d->shared.next) {
        if (d->discoveryId == DiscoveryId) {
            return d;
        }
    }
    return nullptr;
}

// ---- activation and deactivation ----

// A name pair is refused when it is zero, the physical port's, another vport's in use, or a
// derived WWPN marked unusable.
static BOOLEAN FcVportNamesUsable(BaseDiscoveryObject* Base, const CrvVportRequest* R, ULONG Id) {
    const UCHAR* wwpn = R->wwpn[Id];
    const UCHAR* wwnn = R->wwnn[Id];
    if (FcIsZeroName(wwpn) || FcIsZeroName(wwnn)) {
        return FALSE;
    }
    // Only the port name must differ from the physical port's. The node name is checked for zero
    // and nothing else, so several vports may share one.
    if (CrvSanityMemCompare(wwpn, Base->shared.wwpn, FC_WWN_SIZE) == 0) {
        return FALSE;
    }
    // The vport's own entry is skipped in the in-use test but not in the unusable test. If
    // DiscoveryId 3 is marked unusable, asking again with the WWPN recorded for 3 is refused,
    // while a new WWPN for 3 can pass.
    for (ULONG i = 1; i < FC_DISCOVERY_IDS; i++) {
        if (i != Id && FcPortMapTest(Base->requestedMap, i) &&
            CrvSanityMemCompare(wwpn, Base->wwpnTable[i], FC_WWN_SIZE) == 0) {
            return FALSE;
        }
        if (FcPortMapTest(Base->unusableWwpnMap, i) &&
            CrvSanityMemCompare(wwpn, Base->wwpnTable[i], FC_WWN_SIZE) == 0) {
            return FALSE;
        }
    }
    return TRUE;
}

static void FcDefer(BaseDiscoveryObject* Base, const CrvVportRequest* R, ULONG Id, USHORT Kind) {
    // There is one slot per DiscoveryId, so a second deferral for the same Id replaces the first,
    // including its kind and completion.
    FcDeferredVport* d = &Base->deferred[Id];
    d->discoveryId = (USHORT)Id;
    d->kind = Kind;
    d->persistent = R->persistent;
    d->hyperVBus = R->hyperVBus;
    // The two names are copied, so the caller may reuse its request. The object is kept as a
    // pointer and has to stay valid until the record is replayed.
    CrvSanityMemCopy(d->wwpn, R->wwpn[Id], FC_WWN_SIZE);
    CrvSanityMemCopy(d->wwnn, R->wwnn[Id], FC_WWN_SIZE);
    d->virtObject = R->virtObject[Id];
    d->vportConfig = R->vportConfig[Id];
    d->vportName = R->vportName[Id];
    d->completion = R->completion;
    d->completionContext = R->completionContext;
    FcPortMapSet(Base->deferredMap, Id);
}

// The return value says whether the request was processed, and R->status says how it ended. A
// request whose names were all refused still returns TRUE with FC_VPORT_STATUS_REFUSED, and
// FC_VPORT_STATUS_PENDING promises a later completion call.
BOOLEAN FcPortActivateDiscovery(PVOID Discovery, CrvVportRequest* R) {
    BaseDiscoveryObject* base = (BaseDiscoveryObject*)Discovery;
    CrvDeviceExtension* adapter = FcAdapterOf(base);
    BaseObject* object = base->shared.baseObject;
    if (!base->shared.baseMarker || R == nullptr) {
        return FALSE;
    }
    // Virtual ports get their addresses from the fabric through FDISC, so they need a switched
    // topology in which the physical port is already logged in.
    if ((object->f.linkFlags & FC_LINK_FLAG_LOOP) || !base->shared.fabricLoggedIn) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortActivateDiscovery: Virtualization not supported in current topology...\n");
        R->status = FC_VPORT_STATUS_NOT_SUPPORTED;
        return FALSE;
    }
    if (!base->shared.enableNpiv) {
        CrvDebugTraceAdapter(adapter, "FcPortActivateDiscovery: Virtualization DISABLED...\n");
        R->status = FC_VPORT_STATUS_NOT_SUPPORTED;
        return FALSE;
    }
    if (R->kind == FC_VPORT_QUERY) {
        // The callee is handed only the address of desiredMap and writes its answer from there on,
        // which is why the layout asserts before FcPortDeActivateDiscovery must hold.
        return FcPortQueryVirtNames(base, R->desiredMap);
    }
    BOOLEAN authPending = base->authenticationPending != 0;
    // A persistent request may arrive before base discovery runs or while authentication is
    // pending. It is then recorded in the tables and maps below without a login being started.
    if (!R->persistent && (!base->baseDiscoveryStarted || authPending)) {
        R->status = FC_VPORT_STATUS_REFUSED;
        return FALSE;
    }
    // A busy request is turned away with its status untouched, since that field may still be in
    // use.
    if (R->busy) {
        return FALSE;
    }
    R->status = FC_VPORT_STATUS_REFUSED;
    CrvDebugTraceAdapter(
        adapter, "FcPortActivateDiscovery: Initializing base discovery in virtual mode...\n");
    // DiscoveryId 0 is the physical port. It is added to whatever the requester asked for, and its
    // object comes from the base and not from the request.
    FcPortMapSet(R->desiredMap, 0);
    R->virtObject[0] = (VirtObject*)base->discoveries[0];
    ULONG started = 0;
    ULONG deferred = 0;
    ULONG refused = 0;
    for (ULONG i = 0; i < FC_DISCOVERY_IDS; i++) {
        // An Id already in requestedMap is skipped silently, so repeating a request neither
        // restarts a vport nor counts as a refusal.
        if (!FcPortMapTest(R->desiredMap, i) || FcPortMapTest(base->requestedMap, i)) {
            continue;
        }
        CrvDebugTraceAdapter(adapter, "FcPortActivateDiscovery: Request to activate virtId: %d..\n",
                             i);
        // Only one vport is started per pass. For desired Ids 2, 3 and 5 with nothing running, 2
        // starts and 3 and 5 are deferred. The test comes before the name check, so the names of
        // deferred Ids are checked when they are replayed.
        if (base->activationInProgress || started != 0) {
            CrvDebugTraceAdapter(
                adapter, "FcPortActivateDiscovery: Deferring activation of virtId: %d (%X %X)...\n",
                i, (ULONG)base->activationInProgress, started);
            FcDefer(base, R, i, FC_VPORT_ACTIVATE);
            R->status = FC_VPORT_STATUS_PENDING;
            deferred++;
            continue;
        }
        if (i != 0 && (!FcVportNamesUsable(base, R, i) || R->virtObject[i] == nullptr)) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortActivateDiscovery: Names refused for virtId: %d...\n", i);
            refused++;
            continue;
        }
        FcPortMapSet(base->activatedMap, i);
        // From here on FcVportNamesUsable treats the table entry as a name in use, and further
        // activation requests skip this Id.
        FcPortMapSet(base->requestedMap, i);
        if (R->persistent) {
            FcPortMapSet(base->persistentMap, i);
        }
        // For Id 0 the request's names and object are ignored, since the physical port's entries
        // belong to the base.
        if (i != 0) {
            CrvSanityMemCopy(base->wwpnTable[i], R->wwpn[i], FC_WWN_SIZE);
            CrvSanityMemCopy(base->wwnnTable[i], R->wwnn[i], FC_WWN_SIZE);
            base->discoveries[i] = (FcDiscoveryObject*)R->virtObject[i];
            base->vportConfig[i] = R->vportConfig[i];
            base->vportName[i] = R->vportName[i];
        }
        base->vportAttributes[i] = R->persistent;
        base->vportHyperVBus[i] = R->hyperVBus;
        CrvDebugTraceAdapter(adapter, "FcPortActivateDiscovery: WorldWidePortName: %X:%X..\n",
                             FcReadBe32(base->wwpnTable[i], 0), FcReadBe32(base->wwpnTable[i], 4));
        CrvDebugTraceAdapter(adapter, "FcPortActivateDiscovery: WorldWideNodeName: %X:%X..\n",
                             FcReadBe32(base->wwnnTable[i], 0), FcReadBe32(base->wwnnTable[i], 4));
        // Id 0 is not counted, so its activation alone neither defers the vport after it nor waits
        // for a completion.
        if (i != 0) {
            started++;
        }
    }
    base->virtualMode = 1;
    // FcPortStartMultiplexDiscoveryNPIV calls virtualize to log a vport in, and
    // FcPortHandleUnRegVPI calls it again after an address change.
    base->virtualize = FcPortInitializeVport;
    base->vportActivated = FcVportActivated;
    // Without a started vport or a running base discovery no completion count is armed here. A
    // persistent vport recorded this early, with nothing deferred or refused, is answered with
    // FC_VPORT_STATUS_DONE at once.
    if (started == 0 || !base->baseDiscoveryStarted || authPending) {
        if (deferred != 0) {
            R->status = FC_VPORT_STATUS_PENDING;
        } else {
            // A request whose only DiscoveryIds carried refused names did nothing.
            R->status = refused != 0 ? FC_VPORT_STATUS_REFUSED : FC_VPORT_STATUS_DONE;
        }
        return TRUE;
    }
    CrvDebugTraceAdapter(
        adapter,
        "FcPortActivateDiscovery: Activating base discovery in virtual mode: virtCount: %d...\n",
        started);
    // Restarts the multiplexed discovery from the beginning of the Id range. The phase flag set
    // below is cleared again by FcPortStartMultiplexDiscoveryNPIV.
    base->NextDiscId = 0;
    base->shared.ops.timer = FcPortTimer;
    base->shared.phaseFlags = 1;
    R->status = FC_VPORT_STATUS_PENDING;
    base->activationInProgress = 1;
    // Completion and context move into the base, because FcPortActivationCallBack reports from
    // there and never sees this request.
    base->activationCompletion = R->completion;
    base->activationContext = R->completionContext;
    // The deferral rule above lets at most one vport start, so this count is 1 here. Only a
    // deactivation can set a larger one.
    base->pendingCompletions = (USHORT)started;
    return TRUE;
}

// A vport's object leaves every table of the base: stale, references cleared, purge callback.
static void FcPurgeVport(BaseDiscoveryObject* Base, FcDiscoveryObject* D) {
    USHORT id = D->discoveryId;
    // Both marks are set before the purge callback runs, so that code reached from it sees the
    // object as gone. This function itself changes neither the maps nor the chain of objects.
    D->stale = 1;
    D->beingDeactivated = 1;
    if (id < FC_DISCOVERY_IDS) {
        Base->discoveries[id] = nullptr;
        Base->vportConfig[id] = nullptr;
    }
    if (Base->vportPurged != nullptr) {
        Base->vportPurged(Base, D, nullptr);
    }
}

// The query answer lies over the request's map and names.
static_assert(FIELD_OFFSET(CrvVportRequest, wwpn) - FIELD_OFFSET(CrvVportRequest, desiredMap) ==
              FIELD_OFFSET(FcVirtNamesQuery, wwpn));
static_assert(FIELD_OFFSET(CrvVportRequest, wwnn) - FIELD_OFFSET(CrvVportRequest, desiredMap) ==
              FIELD_OFFSET(FcVirtNamesQuery, wwnn));

// desiredMap names the vports to keep, not the ones to remove. With 1, 2 and 4 requested and 1 and
// 4 in the map, only 2 is closed.
BOOLEAN FcPortDeActivateDiscovery(PVOID Discovery, CrvVportRequest* R) {
    BaseDiscoveryObject* base = (BaseDiscoveryObject*)Discovery;
    CrvDeviceExtension* adapter = FcAdapterOf(base);
    if (!base->shared.baseMarker || R == nullptr || R->busy) {
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortDeActivateDiscovery: De-activating discovery in virtual mode...\n");
    R->status = FC_VPORT_STATUS_DONE;
    // Sampled once before the loop, because the loop sets activationInProgress itself. Testing the
    // live field would defer the second vport of this very request.
    BOOLEAN busy = base->activationInProgress != 0;  // a set of another request is running
    ULONG counted = 0;
    ULONG deferred = 0;
    // Starts at 1, so the physical port can never be deactivated this way, even if bit 0 is
    // missing from the map.
    for (ULONG i = 1; i < FC_DISCOVERY_IDS; i++) {
        if (!FcPortMapTest(base->requestedMap, i) || FcPortMapTest(R->desiredMap, i)) {
            continue;
        }
        if (busy) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortDeActivateDiscovery: Deferring deactivation of virtId: %d (%X %X)...\n", i,
                (ULONG)base->activationInProgress, counted);
            FcDefer(base, R, i, FC_VPORT_DEACTIVATE);
            deferred++;
            continue;
        }
        CrvDebugTraceAdapter(
            adapter, "FcPortDeActivateDiscovery: Request to De-activate virtId: %d (%X %X)...\n", i,
            (ULONG)base->activationInProgress, counted);
        // The maps are cleared before the object is looked up, so an Id that was requested but has
        // no object yet is withdrawn too. Nothing is counted for it, as no completion would
        // follow.
        FcPortMapClear(base->requestedMap, i);
        FcPortMapClear(base->activeMap, i);
        FcPortMapClear(base->persistentMap, i);
        FcPortMapClear(base->activatedMap, i);
        FcDiscoveryObject* d = FcChained(base, (USHORT)i);
        if (d == nullptr) {
            continue;
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortDeActivateDiscovery: Closing discovery for object: %X: DiscoveryId: %d...\n",
            (ULONG)(ULONG_PTR)d, i);
        if (d->stale) {
            // Already purged once: its tables go now; the loop goes on with the request's
            // other DiscoveryIds.
            FcPurgeVport(base, d);
            continue;
        }
        // The LOGO is issued while the object still counts as linked and logged in; the flags are
        // dropped right after it.
        FcPortIssueLogo(d, FC_DID_FABRIC);
        d->shared.linkUp = 0;
        d->fabricLoggedIn = 0;
        d->shared.fabricLoggedIn = 0;
        d->beingDeactivated = 1;
        base->vportAttributes[i] = 0;
        // Consumed by FcPortHandleUnRegVPI, which ends the deactivation. beingDeactivated stays
        // set and makes that handler purge the object once its VPI is released.
        d->deactivationPending = 1;
        base->activationInProgress = 1;
        counted++;
        d->shared.ops.close(d, FC_CLOSE_DEACTIVATE);
        FcPortZeroAllNodeTimers(d);
    }
    // One completion is expected per closed vport: three closed vports give a count of 3, and
    // activationInProgress drops with the third report. Deferral is all or nothing here, so
    // counted and deferred are never both non-zero.
    if (counted != 0) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortDeActivateDiscovery: Deactivating base discovery in virtual mode: virtCount: %d...\n",
            counted);
        R->status = FC_VPORT_STATUS_PENDING;
        base->activationCompletion = R->completion;
        base->activationContext = R->completionContext;
        base->pendingCompletions = (USHORT)counted;
    } else if (deferred != 0) {
        R->status = FC_VPORT_STATUS_PENDING;
    }
    return TRUE;
}

// Rebuilds the base's embedded request from a deferred record and replays it.
static void FcReplayDeferred(BaseDiscoveryObject* Base, USHORT Id) {
    FcDeferredVport* d = &Base->deferred[Id];
    // There is one embedded request per base, wiped for each replay. That works because only one
    // deferred record is replayed at a time and a started set keeps its completion in the base.
    CrvVportRequest* r = &Base->replayRequest;
    CrvSanityZeroMemory(r, sizeof(*r));
    r->kind = (UCHAR)d->kind;
    r->persistent = d->persistent;
    r->hyperVBus = d->hyperVBus;
    r->completion = d->completion;
    r->completionContext = d->completionContext;
    CrvSanityMemCopy(r->wwpn[Id], d->wwpn, FC_WWN_SIZE);
    CrvSanityMemCopy(r->wwnn[Id], d->wwnn, FC_WWN_SIZE);
    r->virtObject[Id] = d->virtObject;
    r->vportConfig[Id] = d->vportConfig;
    r->vportName[Id] = d->vportName;
    if (d->kind == FC_VPORT_ACTIVATE) {
        FcPortMapSet(r->desiredMap, Id);
        FcPortActivateDiscovery(Base, r);
    } else {
        // Since the deactivation path removes what is absent from the map, all bits are set and
        // just this one is cleared. For Id 5 every other vport counts as wanted, and only 5 is
        // closed.
        for (ULONG w = 0; w < FC_DISCOVERY_ID_MAP_WORDS; w++) {
            r->desiredMap[w] = 0xFFFFFFFF;
        }
        FcPortMapClear(r->desiredMap, Id);
        FcPortDeActivateDiscovery(Base, r);
    }
}

// Ends one DiscoveryId of the running set: it adjusts the maps, counts the Id off, tells the
// requester and, when the set is finished, replays a deferred record. Id 0 and out-of-range Ids
// are ignored.
void FcPortActivationCallBack(FcDiscoveryObject* Discovery, ULONG Status, UCHAR MakePersistent,
                              UCHAR Removed) {
    BaseDiscoveryObject* base = Discovery->base;
    CrvDeviceExtension* adapter = FcAdapterOf(base);
    USHORT id = Discovery->discoveryId;
    if (id == 0 || id >= FC_DISCOVERY_IDS) {
        return;
    }
    if (Status == FC_VPORT_STATUS_DONE && MakePersistent) {
        FcPortMapSet(base->persistentMap, id);
    }
    if (Removed) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortActivationCallBack: DiscoveryId: %d: removed from operational state: VirtStatus: %X...\n",
            (ULONG)id, Status);
        FcPortMapClear(base->activeMap, id);
        // A persistent vport keeps its requested bit when it fails, so its names stay reserved and
        // it remains part of the wanted set.
        if (!FcPortMapTest(base->persistentMap, id)) {
            FcPortMapClear(base->requestedMap, id);
        }
    }
    // A vport can also fail outside any set, for instance on a later relogin. The maps are already
    // corrected then, and there is no requester to notify or count to lower.
    if (!base->activationInProgress) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortActivationCallBack: Activation not pending: DiscoveryId: %d: VirtStatus: %X...\n",
            (ULONG)id, Status);
        return;
    }
    CrvDebugTraceAdapter(
        adapter,
        "FcPortActivationCallBack: Signalling activation event for DiscoveryId: %d: RefCount: %d: VirtStatus: %X...\n",
        (ULONG)id, (ULONG)base->pendingCompletions, Status);
    // The count is lowered before the completion is called, so a request made from inside the
    // completion of the last vport is not deferred behind a set that has already ended.
    if (FcPortDecrementCount(base->shared.port, &base->pendingCompletions, "pendingCompletions") ==
        0) {
        base->activationInProgress = 0;
    }
    if (base->activationCompletion != nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortActivationCallBack: Activation callback requested...\n");
        base->activationCompletion(base->activationContext, Status, id);
    } else {
        CrvDebugTraceAdapter(adapter,
                             "FcPortActivationCallBack: Activation callback not requested...\n");
    }
    // Read again on purpose: the completion may have started a new set, and then the deferred
    // records must wait for that one.
    if (base->activationInProgress) {
        return;
    }
    // One record is taken per finished set. With 2 running and 3 and 5 deferred, the end of 2
    // replays 3, and the end of 3 replays 5.
    USHORT next = FcPortGetNextPendingVirtId(base);
    if (next != FC_DISCOVERY_ID_NONE) {
        CrvDebugTraceAdapter(adapter, "FcPortActivationCallBack: Have pending virtId: %d...\n",
                             (ULONG)next);
        FcReplayDeferred(base, next);
    }
}

// The activation callback: the vport's name-server registration ended (Reserved non-null) or its
// name-server login failed (null). Reported once per virtualisation.
static BOOLEAN FcVportActivated(BaseDiscoveryObject* Base, FcDiscoveryObject* D, PVOID Reserved) {
    UNREFERENCED_PARAMETER(Base);
    if (D->discoveryId == 0 || D->activationReported) {
        return TRUE;
    }
    // Set before the report, because the callback can run the requester's code and replay other
    // vports. FcPortInitializeVport clears it again for the next login attempt.
    D->activationReported = 1;
    if (Reserved != nullptr) {
        FcPortActivationCallBack(D, FC_VPORT_STATUS_DONE, 0, 0);
    } else {
        FcPortActivationCallBack(D, FC_VPORT_STATUS_FDISC_FAILED, 0, 1);
    }
    return TRUE;
}

// ---- the virtual ports' start ----

void FcPortStartMultiplexDiscoveryNPIV(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortStartMultiplexDiscoveryNPIV: NPIV enabled...\n");
    CrvDebugTraceAdapter(adapter,
                         "FcPortStartMultiplexDiscoveryNPIV: Virtual mode: DiscoveryCount: %d...\n",
                         (ULONG)Base->DiscoveryCount);
    // Takes back the start request that FcPortActivateDiscovery raised, so one request leads to
    // one start.
    Base->shared.phaseFlags = 0;
    USHORT id = Base->NextDiscId;
    FcDiscoveryObject* d = FcPortCoreGetDiscovery(Base, id);
    if (d == nullptr) {
        CrvDebugTraceAdapter(
            adapter, "FcPortStartMultiplexDiscoveryNPIV: Failed to translate: DiscoveryId: %d...\n",
            (ULONG)id);
        return;
    }
    d->fabricLoggedIn = 1;
    d->shared.fabricLoggedIn = 1;
    d->virtualMode = Base->virtualMode;
    FcPortOpenDiscovery(Base->shared.baseObject, d);
    // TRUE means that INIT_VPI or FDISC is on its way and completions carry on from there. FALSE
    // covers the physical port, a vport that is already registered and a rejected one, which are
    // told apart below.
    if (Base->virtualize != nullptr) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortStartMultiplexDiscoveryNPIV: Initiating virtualization for Base: %X: Object: %X: DID: %X...\n",
            (ULONG)(ULONG_PTR)Base, (ULONG)(ULONG_PTR)d, d->shared.nPortId);
        if (Base->virtualize(Base, d, nullptr)) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortStartMultiplexDiscoveryNPIV: Virtualization pending: DiscoveryId: %d: DiscoveryCount: %d...\n",
                (ULONG)id, (ULONG)Base->DiscoveryCount);
            FcPortMapSet(Base->activeMap, id);
            return;
        }
    }
    if (id == 0) {
        if (d->vpiHeld) {
            return;
        }
        d->virtualMode = 0;
        // The hold is taken before the PLOGI is issued and given back if it cannot be, so a PLOGI
        // that never left cannot keep the hold.
        FcPortTakeNameServerHold(d);
        CrvDebugTraceAdapter(
            adapter,
            "FcPortStartMultiplexDiscoveryNPIV: Issuing PLOGI to Name Server: DiscoveryId: 0: DiscoveryCount: %d...\n",
            (ULONG)Base->DiscoveryCount);
        if (!FcPortIssuePlogi(d, FC_DID_NAME_SERVER, nullptr, FC_LOGIN_TYPE_FCP)) {
            FcPortReleaseNameServerHold(d);
            // No PLOGI completion will follow in this case, so the discovery is closed here.
            FcPortHandleDiscoveryDoneMulti(Base);
            return;
        }
        // enableFdmi is enough on any port, whereas enableKeenSan counts only when the port is not
        // FCoE. A non-zero rprtLevel suppresses this login altogether.
        if (Base->shared.rprtLevel == 0 &&
            (Base->shared.enableFdmi || (!port->fcoe && Base->shared.enableKeenSan))) {
            FcPortIssuePlogi(d, FC_DID_MANAGEMENT_SERVER, nullptr, FC_LOGIN_TYPE_FCP);
        }
        return;
    }
    if (d->vpiHeld) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortStartMultiplexDiscoveryNPIV: Virtualization already in effect: DiscoveryId: %d: DiscoveryCount: %d...\n",
            (ULONG)id, (ULONG)Base->DiscoveryCount);
        return;
    }
    CrvDebugTraceAdapter(
        adapter,
        "FcPortStartMultiplexDiscoveryNPIV: Virtualization rejected: DiscoveryId: %d: DiscoveryCount: %d...\n",
        (ULONG)id, (ULONG)Base->DiscoveryCount);
    // A persistent vport keeps its object although its login was rejected, so it can be tried
    // again later; any other one is taken out of the tables.
    if (FcPortMapTest(Base->persistentMap, id)) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortStartMultiplexDiscoveryNPIV: DiscoveryId: %d is persistent: not purged..\n",
            (ULONG)id);
        return;
    }
    CrvDebugTraceAdapter(
        adapter,
        "FcPortStartMultiplexDiscoveryNPIV: Forcing purge of non-persistent object: DiscoveryId: %d..\n",
        (ULONG)id);
    // The vport no longer takes part in the discovery, so its share of the count goes before the
    // object is purged.
    FcPortDecrementCount(port, &Base->DiscoveryCount, "DiscoveryCount");
    d->virtualMode = 0;
    FcPurgeVport(Base, d);
}

ULONG FcPortCreateRegVirtual(PortObject* Port, FcDiscoveryObject* Discovery) {
    UNREFERENCED_PARAMETER(Discovery);
    CrvDeviceExtension* adapter = Port->upperContext;
    // Clearing the pending flag also tests it, so a second call without a new pending mark does
    // nothing and returns 0.
    if (adapter == nullptr || !CrvVirtualClearPendingFlag(adapter)) {
        return 0;
    }
    CrvDebugTraceAdapter(adapter, "FcPortCreateRegVirtual: Initiating vport discovery...\n");
    BaseDiscoveryObject* base =
        Port->baseObject != nullptr ? Port->baseObject->f.baseDiscovery : nullptr;
    if (base != nullptr) {
        // Until this is set, FcPortActivateDiscovery refuses non-persistent requests and only
        // records persistent ones, so it has to precede the synchronisation below.
        base->baseDiscoveryStarted = 1;
    }
    CrvBridgeSynchVirtDiscovery(adapter, adapter);
    CrvBridgeTimerFunctionSynch(adapter, adapter);
    return 1;
}

// ---- virtualising one vport ----

static void FcVportFailed(FcDiscoveryObject* D, ULONG Status) {
    // Marks the attempt as reported first, so that a later FcVportActivated for the same attempt
    // cannot count it off twice. The removed argument of 1 also clears the vport's active bit.
    D->activationReported = 1;
    FcPortActivationCallBack(D, Status, 0, 1);
}

// Starts the login of one vport. TRUE means a mailbox command or an FDISC now carries it on; FALSE
// means nothing is pending for it and the caller has to settle the object.
BOOLEAN FcPortInitializeVport(BaseDiscoveryObject* Base, FcDiscoveryObject* D, PVOID Argument) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    USHORT id = D->discoveryId;
    CrvDebugTraceAdapter(adapter, "FcPortInitializeVport: Enter: VPId: %d...\n", (ULONG)id);
    // A held VPI normally means there is nothing to do. With a non-zero AdiscRefCount the login is
    // repeated although the VPI is still registered.
    if (D->vpiHeld && D->AdiscRefCount == 0) {
        CrvDebugTraceAdapter(adapter, "FcPortInitializeVport: Object for VPId: %d: has VPIRef...\n",
                             (ULONG)id);
        return FALSE;
    }
    // At this level the physical port is not virtualised here, and the FALSE sends the caller on
    // to its ordinary name-server login.
    if (id == 0 && FcIsDhi4(port)) {
        CrvDebugTraceAdapter(adapter, "FcPortInitializeVport: DHI4 mode: VPId: %d...\n", (ULONG)id);
        return FALSE;
    }
    // This byte comes from the fabric's login answer. For Id 0 a missing bit is no failure, as the
    // physical port simply goes on without virtualisation; a vport is reported as failed.
    if (!(Base->shared.fabricServiceParams[4] & FC_FABRIC_MULTIPLE_NPORT_ID)) {
        CrvDebugTraceAdapter(adapter, "FcPortInitializeVport: Multiple NportId NOT supported...\n");
        if (id != 0) {
            FcVportFailed(D, FC_VPORT_STATUS_NO_NPIV);
        }
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "FcPortInitializeVport: Multiple NportId supported...\n");
    if (!FcIsDhi4(port) && !port->dhi3Granted) {
        CrvDebugTraceAdapter(adapter, "FcPortInitializeVport: DHI3 unavailable...\n");
        if (id != 0) {
            FcVportFailed(D, FC_VPORT_STATUS_NOT_SUPPORTED);
        }
        return FALSE;
    }
    // A new attempt begins, so its outcome may be reported once more.
    D->activationReported = 0;
    IocbContext* c = FcPortTakeElsContext(D);
    if (c == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortInitializeVport:  Unable to allocate context...\n");
        FcPortReportEvent(&D->shared, FC_EVENT_NO_IOCB_CONTEXT, 0);
        FcVportFailed(D, FC_VPORT_STATUS_RESOURCES);
        return FALSE;
    }
    UNREFERENCED_PARAMETER(Argument);
    c->completionArgument = Base->shared.baseObject;
    c->retryCount = Base->FabricLoginReset ? FC_RETRIES_UNLIMITED : FC_FDISC_RETRIES;
    // A first login at this level needs INIT_VPI before the FDISC. The context travels as the
    // mailbox owner and is used for the FDISC afterwards. When AdiscRefCount is non-zero the VPI
    // already exists, and the FDISC goes out directly.
    if (FcIsDhi4(port) && D->AdiscRefCount == 0) {
        if (FcPortBindIssueInitVPI(Base, D, c, FcPortHandleInitVPI)) {
            return TRUE;
        }
        // A command that was not issued leaves the context with this function, so it is freed here
        // before the failure is reported.
        FcPortFreeElsContext(c);
        FcVportFailed(D, FC_VPORT_STATUS_RESOURCES);
        return FALSE;
    }
    if (!FcIsDhi4(port)) {
        D->vpi = id;  // DHI-2/3 virtual ports register with their DiscoveryId as the VPI
    }
    if (FcPortIssueFdisc(Base, D, c)) {
        return TRUE;
    }
    FcPortFreeElsContext(c);
    FcPortMapClear(Base->activeMap, id);
    FcPortMapClear(Base->requestedMap, id);
    return FALSE;
}

void FcPortHandleInitVPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    // The mailbox owner is the prepared FDISC context and not the vport, which is reached through
    // the context's discovery field.
    IocbContext* c = (IocbContext*)DhiCommonGetMbxContext(Request)->owner;
    CrvDebugTraceAdapter(adapter, "FcPortHandleInitVPI: Enter: mbStatus: %X...\n", (ULONG)Status);
    if (c == nullptr) {
        return;
    }
    // Read before the failure branch frees the context, because the vport is still needed for the
    // report.
    FcDiscoveryObject* d = (FcDiscoveryObject*)c->discovery;
    if (Status != 0) {
        FcPortFreeElsContext(c);
        CrvDebugTraceAdapter(adapter, "FcPortHandleInitVPI: INIT_VPI failed: DiscoveryId: %d...\n",
                             (ULONG)d->discoveryId);
        FcVportFailed(d, FC_VPORT_STATUS_RESOURCES);
        FcPortTerminatePollSequence(d);
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleInitVPI: New VPI: %X: DiscoveryId: %d...\n",
                         (ULONG)d->vpi, (ULONG)d->discoveryId);
    d->keepVfiVpi = 1;  // a reopened object keeps the VPI it was given here
    if (!FcPortIssueFdisc(base, d, c)) {
        FcPortFreeElsContext(c);
        FcPortMapClear(base->activeMap, d->discoveryId);
        FcPortMapClear(base->requestedMap, d->discoveryId);
    }
}

// ---- FDISC ----

static void FcBuildFdisc(BaseDiscoveryObject* Base, FcDiscoveryObject* D, IocbContext* C) {
    PortObject* port = Base->shared.port;
    PUCHAR p = C->requestArea;
    // The payload starts as a copy of the physical port's login template, and just the command,
    // the feature and security bits and the two names are changed for the vport.
    CrvSanityMemCopy(p, Base->shared.baseObject->f.loginTemplate.virtualAddress,
                     FC_FDISC_PAYLOAD_SIZE);
    p[0] = FC_ELS_FDISC;
    p[1] = p[2] = p[3] = 0;
    p[FC_SP_FEATURES] &= (UCHAR)~FC_SP_CLEAN_ADDRESS;
    // Either a configuration of the vport's own or an authentication extension on the base makes
    // the login announce security. The answer's matching bit later decides securityEnabled.
    if (D->vportConfig != nullptr || Base->authenticationExtension != nullptr) {
        p[FC_SP_SECURITY_BYTE] |= FC_SP_SECURITY;
    }
    CrvSanityMemCopy(p + FC_SP_PORT_NAME, D->shared.wwpn, FC_WWN_SIZE);
    CrvSanityMemCopy(p + FC_SP_NODE_NAME, D->shared.wwnn, FC_WWN_SIZE);
    CrvSanityZeroMemory(C->responseArea, FC_ELS_RESPONSE_SIZE);
    // The first descriptor sends the 116-byte payload and the second receives the answer. The IOCB
    // does not hold them itself but points at this list of two.
    DhiBdeSet(&C->bdeList[0], FC_FDISC_PAYLOAD_SIZE, 0, C->requestPhysical);
    DhiBdeSet(&C->bdeList[1], FC_ELS_RESPONSE_SIZE, DHI_BDE_INBOUND, C->responsePhysical);
    C->bdesInUse = 2;
    DhiIocb* iocb = C->iocb;
    CrvSanityZeroMemory(iocb, sizeof(*iocb));
    DhiBdeSet(&iocb->bde, 2 * sizeof(DhiBde), DHI_BDE_LIST, C->bdeListPhysical);
    iocb->parameter = FC_FDISC_SOURCE_WORD;
    iocb->word5 = FC_DID_FABRIC;
    iocb->ioTag = C->ioTag;
    // The DiscoveryId goes into the context field, so the login is tied to its vport and not to
    // the physical port.
    iocb->ulpContext = D->discoveryId;
    iocb->ownerStatus = DHI_IOCB_OWNER | 0x02 | (1 << DHI_IOCB_BDE_COUNT_SHIFT);
    iocb->ulpCommand = FC_IOCB_ELS_REQUEST64;
    iocb->classFlags = FC_FDISC_CLASS_FLAGS;
    iocb->timeout = FC_FDISC_TIMEOUT;
    FcPortSetControlFields(port, Base, D, iocb, FC_OPTYPE_VPI);
    C->IocbType = DHI4_IOCB_TYPE_ELS_REQUEST;
    C->maxResponseLength = FC_ELS_RESPONSE_SIZE;
    C->payloadLength = FC_FDISC_PAYLOAD_SIZE;
    C->did = FC_DID_FABRIC;
    C->elsCommand = FC_ELS_FDISC;
    // The completion receives the base object as its argument and finds the vport through the
    // discovery field set below.
    C->completionRoutine = FcPortFdiscResponseHandler;
    C->completionArgument = Base->shared.baseObject;
    C->discovery = D;
    C->discoveryId = D->discoveryId;
    C->retryState = 0;
    CrvSanityInitializeListHead(&C->links);
}

// TRUE means the context was sent or queued and now belongs to the completion path. FALSE means
// the caller still owns it and must free it.
BOOLEAN FcPortIssueFdisc(BaseDiscoveryObject* Base, FcDiscoveryObject* D, IocbContext* C) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortIssueFdisc: Enter: VPId: %d...\n", (ULONG)D->discoveryId);
    if (Base->shared.discoveryDead) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueFdisc: DiscoveryDead...\n");
        return FALSE;
    }
    // No FDISC is sent while the link is down or a virtual link clear is being handled on the base
    // or on this vport.
    if (!Base->shared.linkUp || Base->vlinkClearRecovering || D->vlinkClearLocalEvent) {
        CrvDebugTraceAdapter(
            adapter, "FcPortIssueFdisc: FDISC not issued for VPId: %d: state: %d:%d:%d...\n",
            (ULONG)D->discoveryId, (ULONG)Base->shared.linkUp, (ULONG)Base->vlinkClearRecovering,
            (ULONG)D->vlinkClearLocalEvent);
        return FALSE;
    }
    FcPortAllocateTempRPI(port, C);
    // Recorded even if the FDISC only gets queued below. The response handler compares it with its
    // own context to recognise an attempt that has been superseded.
    D->fdiscInFlight = C;
    FcBuildFdisc(Base, D, C);
    // FDISCs are paced: one leaves per base tick, the others wait on their object's timed-retry
    // list for its next tick, in the order they were issued.
    if (Base->fdiscTick == Base->tickCount + 1) {
        // Has to come after FcBuildFdisc, which zeroes retryState and initialises the list entry.
        C->retryState = FC_RETRY_STATE_WAITING | FC_RETRY_STATE_FIRST_START;
        C->retryDueTick = D->tickCount;
        CrvSanityInsertTailList(&D->timedRetries, &C->links);
        return TRUE;
    }
    // The stored value is the tick plus one, so a zero field cannot match tick 0. At tick 7 the
    // first FDISC stores 8 and leaves; a second one in that tick finds 8 == 7 + 1 and waits; at
    // tick 8 the comparison is with 9, so one may leave again.
    Base->fdiscTick = Base->tickCount + 1;
    FcPortStartElsRequest(C);
    return TRUE;
}

void FcPortFdiscResponseHandler(IocbContext* Context, PVOID Argument) {
    BaseObject* object = (BaseObject*)Argument;
    BaseDiscoveryObject* base = object->f.baseDiscovery;
    PortObject* port = object->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    FcDiscoveryObject* d = (FcDiscoveryObject*)Context->discovery;
    USHORT id = d->discoveryId;
    CrvDebugTraceAdapter(adapter, "FcPortFdiscResponseHandler: Enter: VPId: %d...\n", (ULONG)id);
    DhiIocb* response = FcPortResponseOf(Context);
    if (FcPortElsCommandError(Context)) {
        CrvDebugTraceAdapter(
            adapter, "FcPortFdiscResponseHandler: Failed attempt at FDISC: DiscoveryId: %d...\n",
            (ULONG)id);
        // Further attempts are pointless without a usable link, so the remaining retries are
        // dropped before the error handling decides.
        if (!base->shared.linkUp || d->vlinkClearLocalEvent || base->vlinkClearRecovering) {
            Context->retryCount = 0;
        }
        // Status, reason and explanation are picked out before FcPortHandleElsError runs, as they
        // are needed for the event log and for the status given to the requester.
        UCHAR status = (UCHAR)DhiIocbGetStatus(response);
        UCHAR reason = response->parameterBytes[2];
        UCHAR explanation = response->parameterBytes[1];
        if (!FcPortHandleElsError(Context, object)) {
            // The context stays in use for another attempt here. The parameter word carried the
            // reject codes, so the FDISC source word is put back in both places.
            response->parameter = FC_FDISC_SOURCE_WORD;
            Context->iocb->parameter = FC_FDISC_SOURCE_WORD;
            return;
        }
        if (id != 0) {
            FcPortReportEvent(&d->shared, FC_EVENT_FDISC_GAVE_UP, (ULONG)id << 8);
            CrvStorEventLog(adapter, FC_EVENT_LOG_FDISC_FAILED, id, status, reason, explanation);
        }
        // Only a reject with exactly this reason and explanation is reported as a lack of
        // resources; any other failure becomes FC_VPORT_STATUS_FDISC_FAILED.
        ULONG vstatus = (status == IOSTAT_LS_RJT && reason == FC_LS_RJT_UNABLE &&
                         explanation == FC_LS_RJT_EXP_NO_RESOURCES)
                            ? FC_VPORT_STATUS_RESOURCES
                            : FC_VPORT_STATUS_FDISC_FAILED;
        FcPortFreeElsContext(Context);
        FcPortDecrementCount(port, &base->DiscoveryCount, "DiscoveryCount");
        // The context is already freed, and only its pointer value is compared. If a newer FDISC
        // has taken its place, this one must not fail the vport or release its VPI.
        if (d->fdiscInFlight != Context) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortFdiscResponseHandler: Discontinuation of stale FDISC sequence...\n");
            return;
        }
        d->fdiscInFlight = nullptr;
        CrvDebugTraceAdapter(adapter,
                             "FcPortFdiscResponseHandler: Exhausted retries on FDISC...\n");
        // The VPI was obtained before the FDISC and is of no use without a login. Clearing
        // keepVfiVpi with it prevents a second release.
        if (FcIsDhi4(port) && d->keepVfiVpi) {
            port->ops.FreeVPI(port, d->vpi);
            d->keepVfiVpi = 0;
        }
        FcVportFailed(d, vstatus);
        FcPortTerminatePollSequence(d);
        return;
    }
    ULONG granted = response->parameter & FC_LOGIN_SEQUENCE_DID_MASK;
    // The VPI is still registered under the old address, so it cannot simply be reused. The vport
    // is closed and unregistered, and idChange makes FcPortHandleUnRegVPI start the login afresh.
    if (d->vpiHeld && granted != d->shared.nPortId) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortFdiscResponseHandler: FDISC accepted with ID change: DiscoveryId: %d: FibreChannelAddr: %X: ResponseID: %X...\n",
            (ULONG)id, d->shared.nPortId, granted);
        d->fdiscInFlight = nullptr;
        d->idChange = 1;
        base->DiscoveryCount++;
        FcPortFreeElsContext(Context);
        d->shared.ops.close(d, FC_CLOSE_RESET_TARGET_MODE);
        FcPortUnBindFromVport(base, d);
        return;
    }
    d->fdiscInFlight = nullptr;
    d->shared.nPortId = granted;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortFdiscResponseHandler: FDISC accepted: DiscoveryId: %d: FibreChannelAddr: %X...\n",
        (ULONG)id, granted);
    FcPortIndicateStateChange(d, nullptr, FC_STATE_FDISC_DONE, 0, FC_STATE_MASK_ALL);
    // Packs the Id and the low 16 bits of the address above an empty low byte: Id 3 with address
    // 0x010203 gives 0x030203 << 8 = 0x03020300.
    FcPortReportEvent(&d->shared, FC_EVENT_FDISC_ACCEPTED,
                      (((ULONG)id << 16) + (granted & 0xFFFF)) << 8);
    // The service parameters begin after the 4-byte command word of the answer. The security test
    // that follows counts from the command word, as it does in FcBuildFdisc.
    CrvSanityMemCopy(d->shared.fabricServiceParams, Context->responseArea + 4,
                     FC_SERVICE_PARAMS_SIZE);
    if (Context->responseArea[FC_SP_SECURITY_BYTE] & FC_SP_SECURITY) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortFdiscResponseHandler: Security ENABLED in virtual Nport...\n");
        d->securityEnabled = 1;
    } else {
        CrvDebugTraceAdapter(adapter,
                             "FcPortFdiscResponseHandler: Security DISABLED in virtual Nport...\n");
        d->securityEnabled = 0;
    }
    // On success the context passes to the registration, whose completion frees it. On failure it
    // is still owned here, which is why the branch gives back the VPI and the context itself.
    if (!FcPortBindToVport(d, Context, 0)) {
        CrvDebugTraceAdapter(adapter, "FcPortFdiscResponseHandler: Unable to issue REG_VPI...\n");
        FcPortReportEvent(&d->shared, FC_EVENT_REG_VPI_NOT_ISSUED, 0);
        FcPortDecrementCount(port, &base->DiscoveryCount, "DiscoveryCount");
        if (FcIsDhi4(port) && d->keepVfiVpi) {
            port->ops.FreeVPI(port, d->vpi);
            d->keepVfiVpi = 0;
        }
        FcPortFreeElsContext(Context);
    }
}

// ---- binding ----

UCHAR FcPortBindToVport(FcDiscoveryObject* D, IocbContext* Context, UCHAR AdiscMode) {
    BaseDiscoveryObject* base = D->base;
    PortObject* port = D->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortBindToVport: Enter: AdiscMode: %d...\n", (ULONG)AdiscMode);
    // Below DHI-4 the command goes through FcPortRegVPI, and the type passed on remembers whether
    // an ADISC pass asked for it.
    if (!FcIsDhi4(port)) {
        return FcPortRegVPI(D, Context, AdiscMode ? FC_REGVPI_TYPE_POST_ADISC : FC_REGVPI_TYPE);
    }
    CrvDebugTraceAdapter(adapter, "FcPortBindToVport: FCFI: %X: VFI: %X...\n", (ULONG)base->fcfi,
                         (ULONG)D->vfi);
    if (AdiscMode) {
        // After ADISC at DHI-4 no command is issued; only the reference on the VPI is counted, and
        // the context is left alone.
        base->VpiRefCount++;
        return TRUE;
    }
    // Stored before the command is issued, because the completion collects the context from this
    // field.
    D->bindContext = Context;
    BOOLEAN issued;
    if (D->AdiscRefCount != 0) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortBindToVport: DiscoveryId: %d: has AdiscRefCount: %d...\n",
                             (ULONG)D->discoveryId, (ULONG)D->AdiscRefCount);
        // With a non-zero AdiscRefCount the VPI is updated in place instead of being registered a
        // second time. That completion goes on to discovery without adding a VPI reference.
        issued = FcPortBindIssueUpdateVPI(D, D, FcPortHandleVportUpdateVPI);
    } else {
        D->regVpiPostAdisc = 0;
        issued = FcPortBindIssueRegVPI(D, D, FcPortHandleRegVPI);
    }
    if (!issued) {
        D->bindContext = nullptr;  // the caller still owns it
    }
    return issued;
}

// TRUE means the context has been consumed or handed to the mailbox completion; FALSE leaves it
// with the caller. DiscoveryId 0 is refused, as this path registers vports only.
BOOLEAN FcPortRegVPI(FcDiscoveryObject* D, IocbContext* Context, UCHAR OperationType) {
    PortObject* port = D->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    if (D->discoveryId == 0) {
        return FALSE;
    }
    // No mailbox command is needed here, so the context is freed at once and the discovery that
    // would have followed the completion is started directly.
    if (D->AdiscRefCount != 0) {
        if (Context != nullptr) {
            FcPortFreeElsContext(Context);
        }
        FcPortRegVPIStartDiscovery(D);
        return TRUE;
    }
    CrvDebugTraceAdapter(adapter, "FcPortRegVPI: About to issue REG_VPI:\n");
    CrvDebugTraceAdapter(adapter, "FcPortRegVPI: DID: %X: VPId: %d...\n", D->shared.nPortId,
                         (ULONG)D->discoveryId);
    // Through the layer's own mailbox path: its completion dispatcher hands REG_VPI to
    // FcPortHandleRegVPI with the vport as owner.
    MbxContext* m = FcPortTakeMbxContext(port, &D->shared, OperationType, D);
    if (m == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortRegVPI: Unable to allocate mailbox context...\n");
        return FALSE;
    }
    FcPortBindFormatRegVPI(m->request.image.bytes, D->shared.nPortId, D->vpi, 0, D->shared.wwpn, 0);
    // Both fields are set before the command is issued, since FcPortHandleRegVPI reads them.
    D->regVpiPostAdisc = OperationType == FC_REGVPI_TYPE_POST_ADISC ? 1 : 0;
    D->bindContext = Context;
    USHORT result = FcPortIssueMbxCommand(&m->request, D->shared.baseObject);
    // These two results mean that no completion will come, so the mailbox context is freed here.
    // After any other result it belongs to the completion.
    if (result == MBX_BUSY || result == MBX_TIMEOUT) {
        DhiCommonFreeMbxContext(port, m);
        D->bindContext = nullptr;  // the caller still owns it
        return FALSE;
    }
    return TRUE;
}

// The vport a REG_VPI or UPDATE_VPI was issued for, and the FDISC context it held (taken).
static FcDiscoveryObject* FcOwnerObject(MbxRequest* Request, IocbContext** Context) {
    FcDiscoveryObject* d = (FcDiscoveryObject*)DhiCommonGetMbxContext(Request)->owner;
    *Context = nullptr;
    if (d != nullptr) {
        *Context = d->bindContext;
        // Taking the pointer out of the vport ensures that the context is freed once, by the
        // handler that took it.
        d->bindContext = nullptr;
    }
    return d;
}

static void FcReturnContext(IocbContext* Context) {
    // The context can be absent, as FcPortRegVPI also accepts a null one.
    if (Context != nullptr) {
        FcPortFreeElsContext(Context);
    }
}

void FcPortHandleRegVPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    IocbContext* c = nullptr;
    FcDiscoveryObject* d = FcOwnerObject(Request, &c);
    if (d == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleRegVPI: No owner: mbStatus: %X...\n",
                             (ULONG)Status);
        return;
    }
    d->fdiscInFlight = nullptr;
    CrvDebugTraceAdapter(
        adapter, "FcPortHandleRegVPI: Enter: mbStatus: %X: postAdisc: %d: DiscoveryId: %d...\n",
        (ULONG)Status, (ULONG)d->regVpiPostAdisc, (ULONG)d->discoveryId);
    // The FDISC exchange is over whatever the mailbox status says, so its context goes back before
    // the outcome is examined.
    FcReturnContext(c);
    if (Status != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleRegVPI: REG_VPI failed: DiscoveryId: %d...\n",
                             (ULONG)d->discoveryId);
        FcVportFailed(d, FC_VPORT_STATUS_RESOURCES);
        FcPortTerminatePollSequence(d);
        return;
    }
    // Reference count and vpiHeld are raised together here and lowered together in
    // FcPortHandleUnRegVPI. Changing one without the other would upset the test there for the last
    // VPI.
    base->VpiRefCount++;
    d->vpiHeld = 1;
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleRegVPI: New REG_VPI: VpiRefCount now %d: VLinkClear: %d...\n",
                         (ULONG)base->VpiRefCount, (ULONG)d->vlinkClearLocalEvent);
    // The virtual link was cleared while the registration was running. The VPI is now registered,
    // so it has to be unregistered properly instead of being used.
    if (d->vlinkClearLocalEvent) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleRegVPI: VLinkClear in effect: DiscoveryId: %d...\n",
                             (ULONG)d->discoveryId);
        if (d->logoPending) {
            // Cleared before the unbinding, so that FcPortHandleUnRegVPI does not count the same
            // LOGO down a second time.
            d->logoPending = 0;
            FcPortDecrementCount(Base->f.port, &base->LogoRefCount, "LogoRefCount");
            CrvDebugTraceAdapter(adapter,
                                 "FcPortHandleRegVPI: Cancelling IssueLogo: LogoRefCount: %d...\n",
                                 (ULONG)base->LogoRefCount);
        }
        FcPortUnBindFromVport(base, d);
        return;
    }
    // After ADISC the vport's logins are still in place, so the name-server login is not repeated.
    if (d->regVpiPostAdisc) {
        d->regVpiPostAdisc = 0;
        return;
    }
    FcPortRegVPIStartDiscovery(d);
}

static void FcUpdateVpiDone(BaseObject* Base, MbxRequest* Request, USHORT Status, PCSTR Name,
                            BOOLEAN Fabric) {
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    IocbContext* c = nullptr;
    FcDiscoveryObject* d = nullptr;
    // The two kinds of UPDATE_VPI carry different owners: a fabric login passes its FLOGI context
    // and concerns the first discovery, while a vport passes itself and keeps its FDISC context in
    // bindContext.
    if (Fabric) {
        c = (IocbContext*)DhiCommonGetMbxContext(Request)->owner;  // the FLOGI
        d = FcPortFirstDiscovery(base);
    } else {
        d = FcOwnerObject(Request, &c);
    }
    USHORT id = d != nullptr ? d->discoveryId : 0;
    if (Status == 0) {
        CrvDebugTraceAdapter(adapter, "%s: VPI updated: DiscoveryId: %d...\n", Name, (ULONG)id);
    } else {
        CrvDebugTraceAdapter(adapter, "%s: REG_VPI failed: DiscoveryId: %d: mbStatus: %X...\n",
                             Name, (ULONG)id, (ULONG)Status);
    }
    FcReturnContext(c);
    // Discovery continues whatever the status was, since the earlier registration is being
    // refreshed and not created. The status only selects the trace text.
    if (Fabric) {
        FcPortInitiateBaseDiscovery(base);
    } else if (d != nullptr) {
        FcPortRegVPIStartDiscovery(d);
    }
}

void FcPortHandleVportUpdateVPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    FcUpdateVpiDone(Base, Request, Status, "FcPortHandleVportUpdateVPI", FALSE);
}

// The UPDATE_VPI of a fabric login while still bound: base discovery starts again.
void FcPortHandleFabricUpdateVPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    FcUpdateVpiDone(Base, Request, Status, "FcPortHandleFabricUpdateVPI", TRUE);
}

void FcPortRegVPIStartDiscovery(FcDiscoveryObject* D) {
    BaseDiscoveryObject* base = D->base;
    PortObject* port = D->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    USHORT id = D->discoveryId;
    CrvDebugTraceAdapter(adapter, "FcPortRegVPIStartDiscovery: Enter: DiscoveryId: %d...\n",
                         (ULONG)id);
    // Authentication applies to vports only. When it pends, discovery stops here with
    // authenticationPending set, and no name-server login is made yet.
    if (base->authenticate != nullptr && id != 0) {
        CrvDebugTraceAdapter(
            adapter, "FcPortRegVPIStartDiscovery: Initiating authentication: DiscoveryId: %d...\n",
            (ULONG)id);
        if (base->authenticate(base, D, nullptr)) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortRegVPIStartDiscovery: Fabric authentication pending...\n");
            D->authenticationPending = 1;
            return;
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortRegVPIStartDiscovery: Virtual Nport authentication failed to pend: status: %X...\n",
            base->authenticationCode);
        // Authentication did not pend, and only this code allows discovery to go on without it.
        // Any other code leaves the vport registered but without a name-server login.
        if (base->authenticationCode != FC_AUTH_CODE_PROCEED) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortRegVPIStartDiscovery: Unable to continue discovery due to lack of authentication...\n");
            return;
        }
    }
    // As for the physical port, the hold precedes the PLOGI and is given back if the PLOGI cannot
    // be issued.
    FcPortTakeNameServerHold(D);
    D->fabricLoggedIn = 1;
    D->shared.fabricLoggedIn = 1;
    if (!FcPortIssuePlogi(D, FC_DID_NAME_SERVER, nullptr, FC_LOGIN_TYPE_FCP)) {
        FcPortReleaseNameServerHold(D);
        FcPortUnBindFromVport(base, D);
        FcPortMapClear(base->activeMap, id);
        FcPortMapClear(base->requestedMap, id);
    }
    CrvDebugTraceAdapter(adapter, "FcPortRegVPIStartDiscovery: %X RPrtLevel %X \n",
                         (ULONG)(ULONG_PTR)D, (ULONG)base->shared.rprtLevel);
    // The vport takes over the base's level, and a non-zero level adds a login to the management
    // server.
    D->shared.rprtLevel = base->shared.rprtLevel;
    if (D->shared.rprtLevel != 0) {
        FcPortIssuePlogi(D, FC_DID_MANAGEMENT_SERVER, nullptr, FC_LOGIN_TYPE_FCP);
    }
}

// ---- unbinding ----

BOOLEAN FcPortUnBindFromVport(BaseDiscoveryObject* Base, FcDiscoveryObject* D) {
    PortObject* port = Base->shared.port;
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortUnBindFromVport: Enter: NportId: %X: VPI: %X...\n",
                         D->shared.nPortId, (ULONG)D->vpi);
    // Both branches end in FcPortHandleUnRegVPI, so releasing the VPI and reporting the end are
    // handled in one place.
    if (FcIsDhi4(port)) {
        FcPortBindIssueUnRegVPI(Base, D, FcPortHandleUnRegVPI);
    } else {
        FcPortUnRegVPI(D);
    }
    return TRUE;
}

void FcPortUnRegVPI(FcDiscoveryObject* D) {
    PortObject* port = D->shared.port;
    CrvDebugTraceAdapter(port->upperContext, "FcPortUnRegVPI: About to issue UNREG_VPI: %d...\n",
                         (ULONG)D->vpi);
    FcPortBindIssueUnRegVPI(D->base, D, FcPortHandleUnRegVPI);
}

static void FcVportDone(FcDiscoveryObject* D) {
    // A stale object has been purged already, so no further end is reported for it.
    if (!D->stale) {
        FcPortActivationCallBack(D, FC_VPORT_STATUS_DONE, 0, 0);
    }
}

static void FcCompleteLogo(BaseDiscoveryObject* Base, FcDiscoveryObject* D) {
    CrvDeviceExtension* adapter = FcAdapterOf(Base);
    D->logoPending = 0;
    // With two LOGOs outstanding, the first completion lowers the count to 1 and does nothing
    // more; the second reaches 0 and restarts discovery for the whole base.
    USHORT left = FcPortDecrementCount(Base->shared.port, &Base->LogoRefCount, "LogoRefCount");
    CrvDebugTraceAdapter(
        adapter,
        "FcPortHandleUnRegVPI: Completed logo on vport: DiscoveryId: %d: LogoRefCount now: %d...\n",
        (ULONG)D->discoveryId, (ULONG)left);
    if (left == 0) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleUnRegVPI: Pending LOGO RefCount exhausted: reinitializing discovery...\n");
        FcPortReInitializeDiscovery(Base, nullptr);
    }
}

void FcPortHandleUnRegVPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    PortObject* port = Base->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    PVOID owner = DhiCommonGetMbxContext(Request)->owner;
    if (owner == nullptr || owner == base) {
        // The base's own UNREG_VPI belongs to the fabric unbinding.
        CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegVPI: Not a vport's: mbStatus: %X...\n",
                             (ULONG)Status);
        return;
    }
    FcDiscoveryObject* d = (FcDiscoveryObject*)owner;
    USHORT id = d->discoveryId;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortHandleUnRegVPI: UNREG_VPI: complete: mbStatus: %X: DiscoveryId: %d: DiscoveryCount: %d...\n",
        (ULONG)Status, (ULONG)id, (ULONG)base->DiscoveryCount);
    // There is no reference to give back, so no count is lowered and no VPI freed. What remains is
    // to settle whoever waits for this vport, either the LOGO count or the deactivation request.
    if (!d->vpiHeld) {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleUnRegVPI: UNREG_VPI: no VPIRef on vport: %d...\n", (ULONG)id);
        if (d->logoPending) {
            FcCompleteLogo(base, d);
        } else if (d->deactivationPending) {
            d->deactivationPending = 0;
            FcVportDone(d);
        }
        return;
    }
    // The status is judged only at DHI-4, and bit 0x20 is masked out of it: 0 and 0x20 both count
    // as success, while 0x21 leaves 1 and is a failure.
    if (FcIsDhi4(port) && (Status & ~0x20u) != 0) {
        FcPortReportEvent(&d->shared, FC_EVENT_UNREG_VPI_FAILED, (ULONG)Status << 8);
        // A first failure unregisters every login of the vport and tries again (DiscoveryDead
        // marks the second try); a second is reported and the VPI released all the same.
        if (!d->shared.discoveryDead &&
            FcPortBindIssueUnRegRPIAll(base, d, FcPortHandleUnBindAllNports)) {
            // The logins are being unregistered first, so the VPI and its reference stay held
            // until that has finished.
            return;
        }
        FcPortReportEvent(&d->shared, FC_EVENT_UNREG_VPI_DEAD, 0);
    } else {
        d->shared.discoveryDead = 0;
    }
    // Hands the vport's mark over to the base, where FcPortIssueFdisc tests it before sending. A
    // successful unregistration carries over a zero.
    base->shared.discoveryDead = d->shared.discoveryDead;
    d->shared.discoveryDead = 0;
    FcPortDecrementCount(port, &base->VpiRefCount, "VpiRefCount");
    if (FcIsDhi4(port)) {
        // The VPI goes back to the port together with its mark, so a later login has to obtain a
        // new one through INIT_VPI.
        port->ops.FreeVPI(port, d->vpi);
        d->keepVfiVpi = 0;
    }
    if (id == 0) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegVPI: Free BaseDiscovery VPI %d...\n",
                             (ULONG)d->vpi);
        base->vpi = 0xFFFF;
    }
    // Must be cleared before virtualize is called below, or FcPortInitializeVport would find the
    // VPI still held and decline to log in.
    d->vpiHeld = 0;
    CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegVPI: VpiRefCount now %d...\n",
                         (ULONG)base->VpiRefCount);
    // The unregistration was only a step in changing the address. The login starts again, and
    // nothing is reported to the requester yet.
    if (d->idChange) {
        d->idChange = 0;
        if (base->virtualize != nullptr) {
            base->virtualize(base, d, nullptr);
        }
        return;
    }
    if (d->beingDeactivated && !d->stale) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleUnRegVPI: Purging objects for VPId: %d...\n",
                             (ULONG)id);
        // Raised while the object is still in the base's tables, ahead of the report and the
        // purge.
        FcPortIndicateStateChange(d, nullptr, FC_STATE_COMPANION, FC_STATE_COMPANION_VPI_RELEASED,
                                  FC_STATE_MASK_ALL);
        d->deactivationPending = 0;
        // The requester hears of the end before the object leaves the base's tables.
        FcPortActivationCallBack(d, FC_VPORT_STATUS_DONE, 0, 0);
        FcPurgeVport(base, d);
    } else if (d->logoPending) {
        FcCompleteLogo(base, d);
    }
    // The fabric binding is shared by all ports, so it is dropped only when no discovery, VPI
    // reference or login is left and no virtual link clear is pending.
    if (base->DiscoveryCount != 0 || base->VpiRefCount != 0 || base->vlinkClearPending ||
        FcPortCoreGetLoginCount(base) != 0) {
        // A vport being deactivated has had its end reported above, so reporting it here again
        // would count it off twice.
        if (!d->beingDeactivated) {
            FcVportDone(d);
        }
        return;
    }
    // The base is marked unbound only if the unbinding was accepted.
    if (FcPortUnBindFromFabric(base)) {
        base->bound = 0;
    }
    if (!d->beingDeactivated) {
        FcVportDone(d);
    }
}
