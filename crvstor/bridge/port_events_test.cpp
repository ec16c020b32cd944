// Port events raised through the FC port layer's state-handler registry on a port whose layer is
// initialised, and the timer's node check on the virtual clock: CLOSE then OPEN, NODE DOWN then
// expiry then NODE UP, the end of asynchronous initialisation, the HBA API ring, the forced
// report window, changed paths as bus changes or Hyper-V state changes, and the auto-config mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/port_events.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/fcport/fcport_fixture.h"
#include "platform/storport/port.h"

namespace crv::testing {
namespace {

using sim::storport::CallKind;
using sim::storport::LunAddress;

class PortEventsTest : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        d = FabricDiscovery0();
        ASSERT_NE(d, nullptr);
        CrvDeviceExtension* a = adapter();
        a->ioState.baseDiscovery = baseDiscovery();
        a->autoMapEffective = 2;
        d->shared.bindMode = 2;
        d->shared.upperSynch = 1;
        a->LinkTimeOut = 30;
        a->NodeTimeOut = 10;
        a->tickCount = 100;
        a->ioState.lastInformedTick = 0;
        CrvBridgeRegisterEventHandler(a);
    }

    sim::storport::Adapter& Storport() {
        return *sim::storport::Port::of(host).miniports().front()->adapters().front();
    }
    size_t Count(CallKind kind, std::optional<uint64_t> value = std::nullopt) {
        const auto& log = Storport().call_log();
        return size_t(std::count_if(log.begin(), log.end(), [&](const auto& e) {
            return e.kind == kind && (!value || e.value == *value);
        }));
    }
    void Raise(FcNodeObject* node, UCHAR code, USHORT argument = 0) {
        FcPortIndicateStateChange(d, node, code, argument, FC_STATE_MASK_ALL);
    }
    FcNodeObject* Target(ULONG did, uint64_t wwpn) {
        UCHAR wwnn[8], port[8];
        FcNodeObject* n = FcPortCreateNodeObject(d, did, Wwn(wwnn, wwpn + 1), Wwn(port, wwpn));
        EXPECT_NE(n, nullptr);
        n->TypeMask = FC_TYPE_FCP_TARGET;
        n->PortLogin = 1;
        n->ProcessLogin = 1;
        return n;
    }
    // A Storport unit at the address, as the bus scan leaves one behind.
    void MakeUnit(LunAddress lun) { Storport().send_function(SRB_FUNCTION_FLUSH, lun); }

    FcDiscoveryObject* d = nullptr;
};

TEST_F(PortEventsTest, CloseStartsLinkTimersAndPausesThenOpenResumesAndStopsThem) {
    CrvDeviceExtension* a = adapter();
    FcNodeObject* n = Target(0x010200, 0x2100000000000001);
    Raise(nullptr, CRV_EVENT_OPEN);
    ASSERT_TRUE(n->mapped);
    ASSERT_EQ(n->scsiAddress, 0x0000);
    MakeUnit({0, 0, 3});  // LUNs 0-2 refuse the pause, LUN 3 takes it
    MakeUnit({0, 0, 7});

    Raise(nullptr, CRV_EVENT_CLOSE);
    EXPECT_EQ(a->switches.linkDown, 1);
    EXPECT_EQ(n->bridgeDown, 1);
    EXPECT_EQ(n->nodeTimerRunning, 1);
    EXPECT_EQ(n->nodeDueTick, 130u);
    EXPECT_EQ(a->ioState.nodeTimerCount, 1);
    EXPECT_EQ(n->bridgeHalted, 1);
    EXPECT_EQ(n->bridgeHaltedLun, 1);  // the first pause that succeeded was not LUN 0
    EXPECT_EQ(Count(CallKind::PauseDevice, 600), 2u);
    EXPECT_TRUE(Storport().device_paused({0, 0, 3}));
    EXPECT_TRUE(Storport().device_paused({0, 0, 7}));

    Raise(nullptr, CRV_EVENT_OPEN);
    EXPECT_EQ(a->switches.linkDown, 0);
    EXPECT_EQ(n->bridgeDown, 1);  // cleared only by an OPEN that finds the node not halted
    EXPECT_EQ(n->nodeTimerRunning, 0);
    EXPECT_EQ(a->ioState.nodeTimerCount, 0);
    EXPECT_EQ(n->bridgeHalted, 0);
    EXPECT_FALSE(Storport().device_paused({0, 0, 3}));
    EXPECT_FALSE(Storport().device_paused({0, 0, 7}));
    // Link up, link down, link up in the HBA API ring.
    const CrvHbaEventRing& ring = a->ioState.hbaEvents;
    EXPECT_EQ(ring.entries[0].information, 0x02000000u);
    EXPECT_EQ(ring.entries[1].information, 0x03000000u);
    EXPECT_EQ(ring.entries[2].information, 0x02000000u);
    EXPECT_EQ(ring.producer, 3);
    Raise(nullptr, CRV_EVENT_OPEN);
    EXPECT_EQ(n->bridgeDown, 0);
}

TEST_F(PortEventsTest, NodeDownExpiresOneTickAfterItsDueTickAndNodeUpAsksForARescan) {
    CrvDeviceExtension* a = adapter();
    FcNodeObject* n = Target(0x010200, 0x2100000000000001);
    Raise(nullptr, CRV_EVENT_OPEN);
    ASSERT_TRUE(n->mapped);
    size_t changes = Count(CallKind::BusChangeDetected);
    Raise(n, CRV_EVENT_NODE_DOWN);
    ASSERT_EQ(n->nodeDueTick, 110u);  // tick 100 + NodeTimeOut 10
    a->tickCount = 109;
    CrvBridgeTimeCheck(a, nullptr, 0);  // tick 110: due, not yet past
    CrvBridgeTimeCheck(a, d, 2);
    EXPECT_EQ(n->nodeTimedOut, 0);
    EXPECT_EQ(n->nodeTimerRunning, 1);
    CrvBridgeTimeCheck(a, nullptr, 0);  // tick 111
    CrvBridgeTimeCheck(a, d, 2);
    EXPECT_EQ(n->nodeTimedOut, 1);
    EXPECT_EQ(n->nodeTimerRunning, 0);
    EXPECT_EQ(a->ioState.nodeTimerCount, 0);
    EXPECT_EQ(d->bridgeRescan, 1);
    EXPECT_EQ(Count(CallKind::BusChangeDetected), changes + 1);  // path 0 reported

    d->bridgeRescan = 0;
    Raise(n, CRV_EVENT_NODE_UP);
    EXPECT_EQ(n->nodeTimedOut, 0);
    EXPECT_EQ(d->bridgeRescan, 1);
    EXPECT_TRUE(CommonRing().contains(
        "CrvBridgeHandleNodeUp: Previously timed out node has come back to life..."));
}

TEST_F(PortEventsTest, OpenEndsAsynchronousInitialisationUnlessBootFromSanSawNoChange) {
    struct {
        bool bootFromSan;
        bool targetChanged;
        ULONG devState;
    } rows[] = {{true, false, 9}, {true, true, 1}, {false, false, 1}};
    ULONG row = 0;
    for (const auto& r : rows) {
        CrvDeviceExtension* a = adapter();
        a->devState = 9;
        a->switches.bootFromSan = r.bootFromSan;
        CrvBridgePauseAdapter(a, 600);
        ++row;
        FcNodeObject* n = Target(0x010000 + (row << 8), 0x2100000000000000 + row);
        if (!r.targetChanged)
            n->TypeMask = 0;  // no target: nothing is assigned
        size_t resumes = Count(CallKind::Resume);
        a->switches.forcedReport = 0;
        a->ioState.lastInformedTick = 0;
        Raise(nullptr, CRV_EVENT_OPEN);
        EXPECT_EQ(a->devState, r.devState) << r.bootFromSan << r.targetChanged;
        EXPECT_EQ(Count(CallKind::Resume), resumes + (r.devState == 1 ? 1 : 0));
        if (a->devState == 9)
            CrvBridgeResumeAdapter(a);
        EXPECT_EQ(a->adapterPauses, 0);
    }
}

TEST_F(PortEventsTest, CountedPausesResumeStorportOnlyWhenTheLastSourceResumes) {
    CrvDeviceExtension* a = adapter();
    CrvBridgeResumeAdapter(a);  // nothing paused: ignored
    EXPECT_EQ(Count(CallKind::Resume), 0u);
    CrvBridgePauseAdapter(a, 600);
    CrvBridgePauseAdapter(a, 600);
    EXPECT_EQ(Count(CallKind::Pause), 1u);
    CrvBridgeResumeAdapter(a);
    EXPECT_TRUE(Storport().paused());
    CrvBridgeResumeAdapter(a);
    EXPECT_FALSE(Storport().paused());
    EXPECT_EQ(Count(CallKind::Resume), 1u);
}

// LUN 3 is paused by another source (as a LUN reset's abort phase pauses it) before the link
// goes down; the node's resume at OPEN leaves it paused until that source resumes it too.
TEST_F(PortEventsTest, ALunPausedByTwoSourcesRunsAgainOnlyWhenBothHaveResumed) {
    CrvDeviceExtension* a = adapter();
    FcNodeObject* n = Target(0x010200, 0x2100000000000001);
    Raise(nullptr, CRV_EVENT_OPEN);
    ASSERT_EQ(n->scsiAddress, 0x0000);
    MakeUnit({0, 0, 3});
    MakeUnit({0, 0, 7});
    EXPECT_TRUE(CrvBridgePauseLun(a, 0, 0, 3, 600));
    EXPECT_EQ(Count(CallKind::PauseDevice), 1u);

    Raise(nullptr, CRV_EVENT_CLOSE);
    EXPECT_EQ(n->bridgeHalted, 1);
    EXPECT_EQ(n->bridgeHaltedLun, 1);             // LUN 3's pause, counted, was the first that held
    EXPECT_EQ(Count(CallKind::PauseDevice), 2u);  // LUN 3 was already paused: only LUN 7

    Raise(nullptr, CRV_EVENT_OPEN);
    EXPECT_EQ(n->bridgeHalted, 0);
    EXPECT_FALSE(Storport().device_paused({0, 0, 7}));
    EXPECT_TRUE(Storport().device_paused({0, 0, 3})) << "the other source still holds LUN 3";
    EXPECT_EQ(Count(CallKind::ResumeDevice), 1u);

    EXPECT_TRUE(CrvBridgeResumeLun(a, 0, 0, 3));
    EXPECT_FALSE(Storport().device_paused({0, 0, 3}));
    EXPECT_EQ(Count(CallKind::ResumeDevice), 2u);
    EXPECT_FALSE(CrvBridgeResumeLun(a, 0, 0, 3));  // nothing left to end
    // A LUN Storport does not know refuses the pause; nothing is counted, nothing resumed.
    EXPECT_FALSE(CrvBridgePauseLun(a, 0, 0, 5, 600));
    EXPECT_FALSE(CrvBridgeResumeLun(a, 0, 0, 5));
    EXPECT_EQ(Count(CallKind::ResumeDevice), 2u);
}

TEST_F(PortEventsTest, AOneSecondHoldNeverCutsACountedPauseShort) {
    CrvDeviceExtension* a = adapter();
    MakeUnit({0, 1, 3});
    MakeUnit({0, 1, 7});
    ASSERT_TRUE(CrvBridgePauseLun(a, 0, 1, 3, 600));
    EXPECT_TRUE(CrvBridgeHoldLun(a, 0, 1, 3, 1));  // held already
    EXPECT_TRUE(CrvBridgeHoldLun(a, 0, 1, 7, 1));
    EXPECT_EQ(Count(CallKind::PauseDevice, 1), 1u);  // LUN 7's only
    host.run_for(2 * sim::kSecond);
    EXPECT_TRUE(Storport().device_paused({0, 1, 3}));
    EXPECT_FALSE(Storport().device_paused({0, 1, 7}));  // Storport ended the hold
    EXPECT_TRUE(CrvBridgeResumeLun(a, 0, 1, 3));
    EXPECT_FALSE(Storport().device_paused({0, 1, 3}));
}

TEST_F(PortEventsTest, TheThirtyThirdUnreadLinkEventIsDropped) {
    CrvDeviceExtension* a = adapter();
    for (ULONG i = 0; i < 33; ++i)
        CrvBridgeQueueHbaEvent(a, i % 2 ? 3 : 2, i, 0x100 + i);
    const CrvHbaEventRing& ring = a->ioState.hbaEvents;
    for (ULONG i = 0; i < 32; ++i) {
        EXPECT_EQ(ring.entries[i].information, ((i % 2 ? 3u : 2u) << 24) | i) << i;
        EXPECT_EQ(ring.entries[i].extra, 0x100 + i);
    }
    // A read frees slot 0: the next event goes there.
    a->ioState.hbaEvents.entries[0] = {};
    CrvBridgeQueueHbaEvent(a, 3, 0x77, 0);
    EXPECT_EQ(ring.entries[0].information, 0x03000077u);
}

TEST_F(PortEventsTest, ABusChangeWithinNinetyTicksForcesTheNextOpenToReportEveryTarget) {
    CrvDeviceExtension* a = adapter();
    struct {
        ULONG sinceLast;
        bool forced;
    } rows[] = {{90, true}, {91, false}};
    for (const auto& r : rows) {
        a->switches.forcedReport = 0;
        a->ioState.lastInformedTick = 1000;
        a->tickCount = 1000 + r.sinceLast;
        CrvBridgeCheckReportChange(a);
        EXPECT_EQ(a->switches.forcedReport != 0, r.forced) << r.sinceLast;
    }
    // Forced: a target mapped long ago is reported again.
    FcNodeObject* n = Target(0x010200, 0x2100000000000001);
    Raise(nullptr, CRV_EVENT_OPEN);
    ASSERT_TRUE(n->mapped);
    size_t changes = Count(CallKind::BusChangeDetected, 0);
    a->ioState.lastInformedTick = a->tickCount - 10;
    Raise(nullptr, CRV_EVENT_OPEN);
    EXPECT_EQ(Count(CallKind::BusChangeDetected, 0), changes + 1);
    EXPECT_EQ(a->switches.forcedReport, 0);
    a->tickCount += 200;
    Raise(nullptr, CRV_EVENT_OPEN);
    EXPECT_EQ(Count(CallKind::BusChangeDetected, 0), changes + 1);
}

TEST_F(PortEventsTest, HyperVPathsAreReportedAsStateChangesOneAtATime) {
    CrvDeviceExtension* a = adapter();
    a->ioState.hyperVPathMask = 0x00C0;  // paths 6 and 7
    CrvBridgeReportChangedPaths(a, 0x0080, "test");
    EXPECT_EQ(a->switches.stateChangeInProgress, 1);
    EXPECT_EQ(Count(CallKind::BusChangeDetected), 0u);
    CrvBridgeReportChangedPaths(a, 0x0040 | 0x0001, "test");  // 6 waits; 0 is an ordinary path
    EXPECT_EQ(a->ioState.deferredStateChangeMask, 0x0040);
    EXPECT_EQ(Count(CallKind::BusChangeDetected, 0), 1u);
    // Storport finishes the first and calls back: path 6 goes then, and when Storport has
    // finished that one too, nothing is in progress.
    host.run_for(5 * sim::kSecond);
    EXPECT_EQ(a->ioState.deferredStateChangeMask, 0);
    EXPECT_EQ(a->switches.stateChangeInProgress, 0);
    std::vector<uint8_t> paths;
    for (const auto& e : Storport().call_log())
        if (e.kind == CallKind::StateChangeDetected && e.address && e.result == 0)
            paths.push_back(e.address->path);
    EXPECT_EQ(paths, (std::vector<uint8_t>{7, 6}));
    EXPECT_EQ(Count(CallKind::StateChangeDetected), 2u);
    // Without the system port number nothing is reported: the path waits.
    Storport().fail_port_number();
    CrvBridgeReportChangedPaths(a, 0x0080, "test");
    EXPECT_EQ(a->ioState.deferredStateChangeMask, 0x0080);
    EXPECT_EQ(a->switches.stateChangeInProgress, 0);
    EXPECT_EQ(Count(CallKind::StateChangeDetected), 2u);
}

// A reset that never ended is given up on the tick past its due tick: the flag cleared and the
// symbolic node name built again (here over a name left from before).
TEST_F(PortEventsTest, AnExpiredResetRebuildsTheSymbolicNodeName) {
    CrvDeviceExtension* a = adapter();
    // No adapter answers a mailbox behind this port: the record's DHI-4 level skips the region-4
    // read that follows the rebuild (the port's own level still chooses the name's form).
    a->DHILevel = DHI_LEVEL_4;
    a->switches.resetActive = 1;
    a->ioState.resetDueTick = a->tickCount + 1;
    std::memset(a->symbolicNodeName, 'X', sizeof(a->symbolicNodeName) - 1);
    a->symbolicNodeName[sizeof(a->symbolicNodeName) - 1] = 0;
    CrvBridgeTimeCheck(a, nullptr, 0);  // due, not yet past
    EXPECT_EQ(a->switches.resetActive, 1);
    EXPECT_EQ(a->symbolicNodeName[0], 'X');
    CrvBridgeTimeCheck(a, nullptr, 0);
    EXPECT_EQ(a->switches.resetActive, 0);
    EXPECT_NE(a->symbolicNodeName[0], 'X');
    EXPECT_NE(std::string(a->symbolicNodeName).find("Corvane"), std::string::npos)
        << a->symbolicNodeName;
}

TEST_F(PortEventsTest, TheAutoConfigMaskReportsPathsZeroToSevenAtTheNextTick) {
    CrvDeviceExtension* a = adapter();
    CrvBridgeSynchBusChange(a, a);
    EXPECT_EQ(a->ioState.autoConfigMask, 0x00FF);
    CrvBridgeTimeCheck(a, nullptr, 0);
    CrvBridgeTimeCheck(a, d, 2);
    for (uint64_t p = 0; p < 8; ++p)
        EXPECT_EQ(Count(CallKind::BusChangeDetected, p), 1u) << p;
    EXPECT_EQ(a->ioState.autoConfigMask, 0);
    // Paths beyond 7 are never reported.
    a->ioState.autoConfigMask = 0xFF00;
    CrvBridgeTimeCheck(a, d, 2);
    EXPECT_EQ(Count(CallKind::BusChangeDetected), 8u);
}

TEST_F(PortEventsTest, PurgedAndUnknownEventsChangeNothingButTheTrace) {
    CrvDeviceExtension* a = adapter();
    FcNodeObject* n = Target(0x010200, 0x2100000000000001);
    Raise(nullptr, CRV_EVENT_OPEN);
    UCHAR before[sizeof(FcNodeObject)];
    std::memcpy(before, n, sizeof(before));
    ULONG state = a->devState;
    Raise(n, CRV_EVENT_UNAVAILABLE);
    Raise(n, 6);
    Raise(n, 12);
    EXPECT_EQ(std::memcmp(before, n, sizeof(before)), 0);
    EXPECT_EQ(a->devState, state);
    EXPECT_TRUE(CommonRing().contains("CrvBridgeHandleEvent: Target UNAvailable:"));
    EXPECT_TRUE(CommonRing().contains("CrvBridgeHandleEvent: Unsupported event:"));
}

TEST_F(PortEventsTest, ProgressPushesTheInitialisationDeadlineAndRunningNodeTimers) {
    CrvDeviceExtension* a = adapter();
    a->devState = 8;
    a->InitTimeOut = 15;
    a->ioState.discoveryTimer = 10;
    FcNodeObject* n = Target(0x010200, 0x2100000000000001);
    Raise(nullptr, CRV_EVENT_OPEN);
    a->devState = 8;
    Raise(n, CRV_EVENT_NODE_DOWN);
    a->tickCount = 105;
    Raise(nullptr, CRV_EVENT_PROGRESS);
    EXPECT_EQ(a->initDueTick, 135u);
    EXPECT_EQ(n->nodeDueTick, 115u);
}

}  // namespace
}  // namespace crv::testing
