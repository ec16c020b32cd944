// Multiplexed discovery of the physical port: the base timer's phases walk the DiscoveryIds to
// activate, open each one's discovery object, and start the physical N_Port's logins by its
// topology (private loop, N_Port-to-N_Port, fabric); the virtual ports start in npiv.cpp.
// Adapter lock held.
#include "crvstor/fcport/fcport.h"

#include "crvstor/bridge/trace.h"

// The lowest DiscoveryId of Map, cleared; FC_DISCOVERY_ID_NONE when the map is empty.
static USHORT FcMapTakeLowest(ULONG* Map) {
    // Ids are scanned upwards and the bit found is cleared before the return, so repeated calls
    // walk the map and empty it. With bits 0 and 3 set, three calls give 0, then 3, then
    // FC_DISCOVERY_ID_NONE.
    for (ULONG id = 0; id < FC_DISCOVERY_IDS; id++) {
        if (FcPortMapTest(Map, id)) {
            FcPortMapClear(Map, id);
            return (USHORT)id;
        }
    }
    return FC_DISCOVERY_ID_NONE;
}

// Moves one id from activatedMap to requestedMap. The second map is the only trace of ids already
// handed out, and FcPortRestoreActivationVirtIds relies on it to run the walk again.
USHORT FcPortGetNextActivationVirtId(BaseDiscoveryObject* Base) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    USHORT id = FcMapTakeLowest(Base->activatedMap);
    if (id == FC_DISCOVERY_ID_NONE) {
        CrvDebugTraceAdapter(adapter, "FcPortGetNextActivationVirtId: Activation complete...\n");
        return id;
    }
    FcPortMapSet(Base->requestedMap, id);
    CrvDebugTraceAdapter(adapter, "FcPortGetNextActivationVirtId: Next virtId is: %d...\n",
                         (ULONG)id);
    return id;
}

// Unlike the activation walk, this one records the id nowhere else: once taken from deferredMap it
// is known only to the caller, who must act on it or set the bit again.
USHORT FcPortGetNextPendingVirtId(BaseDiscoveryObject* Base) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    USHORT id = FcMapTakeLowest(Base->deferredMap);
    if (id == FC_DISCOVERY_ID_NONE) {
        CrvDebugTraceAdapter(adapter, "FcPortGetNextPendingVirtId: No pending virtId...\n");
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortGetNextPendingVirtId: Next pending virtId is: %d...\n",
                             (ULONG)id);
    }
    return id;
}

// Starts the activation walk over by copying every word of requestedMap back. It is a plain
// assignment, so a bit set only in activatedMap is dropped, and requestedMap itself keeps its
// bits.
void FcPortRestoreActivationVirtIds(BaseDiscoveryObject* Base) {
    CrvDebugTraceAdapter(Base->shared.port->upperContext,
                         "FcPortRestoreActivationVirtIds: Resetting activation mask...\n");
    for (ULONG w = 0; w < FC_DISCOVERY_ID_MAP_WORDS; w++) {
        Base->activatedMap[w] = Base->requestedMap[w];
    }
}

// Picks the next id that still needs discovery. TRUE means NextDiscId and the phase are set for
// another round, FALSE that the walk is finished. Count matters only at the end, and only as zero
// or non-zero.
BOOLEAN FcPortContinueMultiplexDiscovery(BaseDiscoveryObject* Base, UCHAR Phase, USHORT Count) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    USHORT id;
    // Ids already in activeMap are passed over, though each has by then been moved to
    // requestedMap. With activatedMap holding 0 and 2 and activeMap holding 0, the loop drops 0
    // and stops at 2.
    do {
        id = FcPortGetNextActivationVirtId(Base);
    } while (id != FC_DISCOVERY_ID_NONE && FcPortMapTest(Base->activeMap, id));
    CrvDebugTraceAdapter(
        adapter,
        "FcPortContinueMultiplexDiscovery: Phase: %d, nextDiscId: %d: object: %X: Ordinal: %d: Count: %d...\n",
        (ULONG)Phase, (ULONG)id, (ULONG)(ULONG_PTR)Base, (ULONG)Base->ordinal, (ULONG)Count);
    if (id != FC_DISCOVERY_ID_NONE) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortContinueMultiplexDiscovery: Continuing multiplex discovery: object: %X: DiscoveryCount: %d: Ordinal: %d...\n",
            (ULONG)(ULONG_PTR)Base, (ULONG)Base->DiscoveryCount, (ULONG)Base->ordinal);
        Base->shared.phaseFlags = Phase;
        Base->NextDiscId = id;
        return TRUE;
    }
    CrvDebugTraceAdapter(
        adapter,
        "FcPortContinueMultiplexDiscovery: Multiplex discovery complete: object: %X: Ordinal: %d...\n",
        (ULONG)(ULONG_PTR)Base, (ULONG)Base->ordinal);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortContinueMultiplexDiscovery: Completed multiplex discovery: DiscoveryCount: %d...\n",
        (ULONG)Base->DiscoveryCount);
    // Only a walk whose phase has bit 0 set changes the phase when it ends: to 2 if Count is
    // non-zero, else to 0. Other phase values are left as they were.
    if (Base->shared.phaseFlags & 1) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortContinueMultiplexDiscovery: Terminated multiplex discovery: DiscoveryCount: %d...\n",
            (ULONG)Base->DiscoveryCount);
        Base->shared.phaseFlags = Count != 0 ? 2 : 0;
    }
    return FALSE;
}

// The physical N_Port's start, by topology.
static void FcStartPhysical(BaseDiscoveryObject* Base, FcDiscoveryObject* d) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseObject* object = Base->shared.baseObject;
    // The login state is kept in two places that must agree. Both are set before
    // FcPortOpenDiscovery runs, and the private-loop branch below takes both back.
    d->fabricLoggedIn = 1;
    d->shared.fabricLoggedIn = 1;
    FcPortOpenDiscovery(object, d);
    BOOLEAN loop = (object->f.linkFlags & FC_LINK_FLAG_LOOP) != 0;
    if (loop && !Base->shared.publicLoop) {
        CrvDebugTraceAdapter(adapter, "FcPortStartMultiplexDiscovery: Private loop...\n");
        // A private loop has no fabric. With the shared flag cleared, FcPortInitiateCT refuses
        // name-server requests for this discovery object.
        d->fabricLoggedIn = 0;
        d->shared.fabricLoggedIn = 0;
        FcPortHandleLoopMap(object, Base->loopMapLength);
        FcPortStartDiscovery(d);
        return;
    }
    if (Base->shared.nPortToNPort) {
        if (Base->activeSide) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortStartMultiplexDiscovery: NPortToNPort: active side: issue ConfigLink...\n");
            FcPortIssueNPortConfigLink(d);
            return;
        }
        CrvDebugTraceAdapter(adapter,
                             "FcPortStartMultiplexDiscovery: NPortToNPort: passive side...\n");
        // A PLOGI that arrived before this discovery object was opened is held on the base. The
        // pointer is moved, not copied, so that the context has one holder.
        if (Base->pointToPointPendingPlogi != nullptr) {
            d->pointToPointPendingPlogi = Base->pointToPointPendingPlogi;
            Base->pointToPointPendingPlogi = nullptr;
        }
        if (d->pointToPointPendingPlogi != nullptr) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortStartMultiplexDiscovery: Pending Pt2Pt PLOGI...\n");
            // The field is cleared before the handler gets the context, so nothing the handler
            // calls can find the same PLOGI still pending and take it twice.
            IocbContext* held = d->pointToPointPendingPlogi;
            d->pointToPointPendingPlogi = nullptr;
            FcPortElsPlogiHandlerPt2Pt(d, held);
        }
        return;
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortStartMultiplexDiscovery: Issuing PLOGI to Name Server...\n");
    // The hold is taken before the PLOGI goes out and given back here only if the PLOGI could not
    // be issued. In that case the discovery is also reported done, since no completion will come
    // to move it on.
    FcPortTakeNameServerHold(d);
    if (!FcPortIssuePlogi(d, FC_DID_NAME_SERVER, nullptr, FC_LOGIN_TYPE_FCP)) {
        FcPortReleaseNameServerHold(d);
        FcPortHandleDiscoveryDoneMulti(Base);
        return;
    }
    // The management server login is an extra: its result is ignored and it takes no hold. On an
    // FCoE port enableKeenSan does not count, so only enableFdmi brings it about.
    if (Base->shared.enableFdmi || (!port->fcoe && Base->shared.enableKeenSan)) {
        FcPortIssuePlogi(d, FC_DID_MANAGEMENT_SERVER, nullptr, FC_LOGIN_TYPE_FCP);
    }
}

// Runs one step of the walk by phase and topology. FALSE from the physical path means the link was
// down; TRUE does not prove that a login was sent, as a missing discovery object also returns
// TRUE.
UCHAR FcPortStartMultiplexDiscovery(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    FcDiscoveryObject* first = FcPortFirstDiscovery(Base);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortStartMultiplexDiscovery: DiscoveryCount: %d: NextDiscId: %d: Config0: %X: Ordinal: %d...\n",
        (ULONG)Base->DiscoveryCount, (ULONG)Base->NextDiscId, (ULONG)(ULONG_PTR)first,
        (ULONG)Base->ordinal);
    if (Base->shared.phaseFlags & 1) {
        return FcPortOpenDiscoveryMulti(Base);
    }
    BOOLEAN loop = (Base->shared.baseObject->f.linkFlags & FC_LINK_FLAG_LOOP) != 0;
    // Virtual ports need a fabric, so N_Port-to-N_Port and private loop fall through to the
    // physical start whatever NextDiscId holds. On a fabric with NPIV enabled, NextDiscId 3 goes
    // to the NPIV start and 0 to the physical one.
    if (Base->shared.enableNpiv && !Base->shared.nPortToNPort &&
        (!loop || Base->shared.publicLoop) && Base->NextDiscId != 0) {
        FcPortStartMultiplexDiscoveryNPIV(Base);
        return TRUE;
    }
    CrvDebugTraceAdapter(adapter, "FcPortStartMultiplexDiscovery: Physical mode...\n");
    // The phase is cleared ahead of the link test, so a start cancelled by a link that is down
    // leaves no old phase behind.
    Base->shared.phaseFlags = 0;
    if (!Base->shared.linkUp) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortStartMultiplexDiscovery: Link DOWN: discovery canceled: Object: %X...\n",
            (ULONG)(ULONG_PTR)Base);
        return FALSE;
    }
    FcDiscoveryObject* d = FcPortCoreGetDiscovery(Base, 0);
    if (d == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortStartMultiplexDiscovery: Non-selected mode...\n");
        return TRUE;
    }
    d->physicalMode = 1;
    FcStartPhysical(Base, d);
    return TRUE;
}
