// Test support for the FC port layer unit tests: a DHI-2/3 port object on a shell adapter (its
// MbxContext pool and rings), the FC port layer's DMA area carved from the uncached pool as the
// host interface carves it, a recording entry 14, ELS ring and receive ring, and recorders for
// state events and event reports. Host code; it installs only what the port object's tables and
// slots offer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/port_fixture.h"

namespace crv::testing {

struct StateEvent {
    FcNodeObject* node;
    UCHAR code;
    USHORT argument;
};

struct EventReportRecord {
    UCHAR reportClass;
    UCHAR code;
    ULONG argument;
};

class FcPortTest : public DhiPortTest {
  protected:
    // A port object with rings, a DMA area of the size the host interface gives (with or
    // without NPIV) and the recording entry 14; the adapter's names set.
    void MakePort(bool npiv = false, PortOptions options = {}) {
        CommonRing();  // the ring the stand-ins' trace lines are read from
        BuildPort(options);
        port()->enableNpiv = npiv ? 1 : 0;
        DhiResourceRequest request = {};
        request.size = npiv ? FC_DMA_AREA_SIZE_NPIV : FC_DMA_AREA_SIZE;
        ASSERT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request));
        port()->fcDmaArea = request.virtualAddress;
        port()->fcDmaPhysical = (ULONG64(request.physicalHigh) << 32) | request.physicalLow;
        port()->ops.IssueMbCommand = RecordIssue;
        ring(FC_ELS_RING)->ops.StartIocbCommand = RecordStart;
        // The receive ring: answers to received requests are recorded with the ELS ring's
        // requests; a receive buffer posted again is refused (its context goes back free).
        ring(1)->ops.StartIocbCommand = RecordStart;
        ring(1)->ops.QueueReceive = RefuseReceive;
        refusedReceives = 0;
        adapter()->WWPN[0] = 0x10000000;
        adapter()->WWPN[1] = 0x5DA1B2C3;
        adapter()->WWNN[0] = 0x20000000;
        adapter()->WWNN[1] = 0x5DA1B2C3;
        issued.clear();
        started.clear();
        reports.clear();
        states.clear();
        issueResult = MBX_ACCEPTED;
    }

    BaseObject* base() { return port()->baseObject; }
    BaseDiscoveryObject* baseDiscovery() { return port()->baseObject->f.baseDiscovery; }

    // DiscoveryId 0's object made ready and chained as the discovery start makes it.
    FcDiscoveryObject* Discovery0() {
        BaseDiscoveryObject* b = baseDiscovery();
        FcDiscoveryObject* d = b->discoveries[0];
        d->shared = b->shared;
        d->shared.baseMarker = 0;
        d->base = b;
        // The object's own operations, as opening installs them.
        d->shared.ops.close = FcPortCloseDiscovery;
        d->shared.ops.reset = FcPortResetDiscovery;
        d->shared.ops.timer = FcPortTimer;
        FcPortInitializeDiscoveryNames(d);
        FcPortLinkDiscoveryObject(b, d);
        Watch(d);
        return d;
    }

    // DiscoveryId 0's object on a port whose layer is initialised, as a pass finds it: N_Port ID
    // 010100, link up, logged in to the fabric, OPENING.
    FcDiscoveryObject* FabricDiscovery0() {
        if (!FcPortCoreInitialize(port(), 0))
            return nullptr;
        FcDiscoveryObject* d = Discovery0();
        d->shared.nPortId = 0x010100;
        d->shared.linkUp = 1;
        d->shared.fabricLoggedIn = 1;
        d->shared.state = FC_DISCOVERY_OPENING;
        return d;
    }

    // Records the object's state events and event reports.
    void Watch(FcDiscoveryObject* d) {
        d->stateHandlers[0] = {0, 1, 1, {}, RecordState, this};
        d->shared.ops.eventReport = RecordReport;
    }

    static UCHAR* Wwn(UCHAR (&out)[8], uint64_t value) {
        for (int i = 0; i < 8; ++i)
            out[i] = UCHAR(value >> (56 - 8 * i));
        return out;
    }

    // A node of the object at the DID, its names made from the DID (node name 20..., port name
    // 21...), not logged in: the test says which are.
    FcNodeObject* NewNode(FcDiscoveryObject* d, ULONG did) {
        UCHAR wwpn[8], wwnn[8];
        FcNodeObject* n = FcPortCreateNodeObject(d, did, Wwn(wwnn, 0x2000000000000000ull | did),
                                                 Wwn(wwpn, 0x2100000000000000ull | did));
        EXPECT_NE(n, nullptr);
        if (n != nullptr)
            n->PortLogin = 0;
        return n;
    }

    // Takes every free context of a ring, as a pool that ran dry; given back by the caller.
    std::vector<IocbContext*> DrainRing(UCHAR ordinal) {
        std::vector<IocbContext*> taken;
        IocbContext* c = nullptr;
        while (DhiCommonAllocIocbContext(ring(ordinal), nullptr, nullptr, &c) == 0 && c)
            taken.push_back(c);
        return taken;
    }

    static void RecordStart(RingObject*, IocbContext* context) { started.push_back(context); }
    static BOOLEAN RefuseReceive(RingObject*, UCHAR, IocbContext*) {
        refusedReceives++;
        return FALSE;
    }
    static USHORT RecordIssue(PortObject*, MbxContext* context) {
        issued.push_back(context);
        return issueResult;
    }
    static void RecordState(FcDiscoveryObject*, FcNodeObject* node, PVOID, UCHAR code,
                            USHORT argument) {
        states.push_back({node, code, argument});
    }
    static void RecordReport(PVOID, UCHAR reportClass, UCHAR code, ULONG argument, ULONG) {
        reports.push_back({reportClass, code, argument});
    }

    static inline std::vector<MbxContext*> issued;
    static inline std::vector<IocbContext*> started;  // what the ELS ring was given
    static inline std::vector<EventReportRecord> reports;
    static inline std::vector<StateEvent> states;
    static inline USHORT issueResult = MBX_ACCEPTED;
    static inline int refusedReceives = 0;  // receive buffers posted again
};

}  // namespace crv::testing
