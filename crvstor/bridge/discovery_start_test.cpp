// The discovery DPC's start on a built port (the FC port layer initialised for the identifier,
// the bridge's settings in the base, the state handler registered, the deferred link event
// continued once), the refused second start, the DHI-2/3 one-DPC rule, and the one-second timer
// on the virtual clock: the end of asynchronous initialisation and the re-arm rule.
#include <gtest/gtest.h>

#include <algorithm>

#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/find_adapter.h"
#include "crvstor/bridge/port_events.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/fcport/fcport_fixture.h"
#include "platform/storport/port.h"

namespace crv::testing {
namespace {

using sim::storport::CallKind;

class DiscoveryStartTest : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        continued = 0;
        port()->ops.ContinueAsynchEvent = [](PortObject*, CrvDeviceExtension*) { ++continued; };
        CrvDeviceExtension* a = adapter();
        a->LinkTimeOut = 30;
        a->NumElsContext = 20;
        a->EnableFDMI = 2;
        a->switches.UpperSynch = 1;
        a->switches.bindModeEffective = 2;
    }
    sim::storport::Adapter& Storport() {
        return *sim::storport::Port::of(host).miniports().front()->adapters().front();
    }
    size_t Count(CallKind kind) {
        const auto& log = Storport().call_log();
        return size_t(
            std::count_if(log.begin(), log.end(), [&](const auto& e) { return e.kind == kind; }));
    }
    static inline int continued = 0;
};

TEST_F(DiscoveryStartTest, TheDpcStartsTheLayerConfiguresTheBaseAndContinuesTheLinkEvent) {
    CrvDeviceExtension* a = adapter();
    ASSERT_TRUE(CrvBridgeStartDiscoveryDPC(a, 0));
    BaseDiscoveryObject* b = baseDiscovery();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->ioState.baseDiscovery, b);
    EXPECT_EQ(port()->discovery[0], b);
    EXPECT_EQ(b->shared.adapter, a);
    EXPECT_EQ(b->shared.upperSynch, 1);
    EXPECT_EQ(b->shared.bindMode, 2);
    EXPECT_EQ(b->shared.linkTimeOut, 30u);
    EXPECT_EQ(b->shared.elsReceiveBufferCount, 16);  // NumElsContext - 4
    EXPECT_EQ(b->shared.elsTimeout, 2);
    EXPECT_EQ(b->shared.enableFdmi, 2);
    // The chain is empty: the handler sits in the base and is copied into each object opened.
    const FcStateHandlerSlot& slot = b->stateHandlers[0];
    EXPECT_EQ(slot.active, 1);
    EXPECT_EQ(slot.typeMask, 1);
    EXPECT_EQ(slot.callback, &CrvBridgeHandleEvent);
    EXPECT_EQ(slot.context, a);
    EXPECT_EQ(continued, 1);
    // Queued again for the same identifier: nothing changes.
    EXPECT_FALSE(CrvBridgeStartDiscoveryDPC(a, 0));
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(port()->discovery[0], b);
    EXPECT_TRUE(CommonRing().contains(
        "CrvBridgeStartDiscoveryDPC: Duplicate discovery event: Ident: 0..."));
    EXPECT_EQ(a->discoveryStarting[0], 0);
}

TEST_F(DiscoveryStartTest, ADhi23PortQueuesOneDiscoveryDpcAtATime) {
    CrvDeviceExtension* a = adapter();
    ASSERT_TRUE(CrvStorPassiveInitialization(a));
    CrvBridgeQueueDiscoveryDPC(a, 0);
    CrvBridgeQueueDiscoveryDPC(a, 0);
    EXPECT_TRUE(
        CommonRing().contains("CrvBridgeQueueDiscoveryDPC: already queued DiscoveryDPC..."));
    host.run_for(sim::kMillisecond);
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(a->discoveryDpcQueued, 0);
    EXPECT_NE(baseDiscovery(), nullptr);
}

TEST_F(DiscoveryStartTest, AsynchronousInitialisationEndsAtTheTickAfterInitTimeOut) {
    CrvDeviceExtension* a = adapter();
    ASSERT_TRUE(CrvBridgeStartDiscoveryDPC(a, 0));
    a->InitTimeOut = 15;
    a->initDueTick = 15;
    a->tickCount = 0;
    a->devState = DEV_ASYNCH_INIT1;
    CrvBridgePauseAdapter(a, 600);  // as start-I/O pauses at the first request
    for (int tick = 1; tick <= 15; ++tick) {
        CrvBridgeTimer(a);
        ASSERT_EQ(a->devState, ULONG(DEV_ASYNCH_INIT1)) << tick;
    }
    CrvBridgeTimer(a);
    EXPECT_EQ(a->tickCount, 16u);
    EXPECT_EQ(a->devState, ULONG(DEV_READY));
    EXPECT_FALSE(Storport().paused());
    EXPECT_EQ(Count(CallKind::TimerRequest), 16u);  // re-armed after every normal tick
}

TEST_F(DiscoveryStartTest, TheTimerIsReArmedOnlyInTheNormalStates) {
    CrvDeviceExtension* a = adapter();
    ASSERT_TRUE(CrvBridgeStartDiscoveryDPC(a, 0));
    struct {
        ULONG devState;
        bool rearmed;
    } rows[] = {{1, true}, {5, true}, {8, true}, {9, true}, {2, false}, {6, false}, {7, false}};
    for (const auto& r : rows) {
        a->devState = r.devState;
        size_t before = Count(CallKind::TimerRequest);
        ULONG tick = a->tickCount;
        CrvBridgeTimer(a);
        EXPECT_EQ(Count(CallKind::TimerRequest), before + (r.rearmed ? 1 : 0)) << r.devState;
        EXPECT_EQ(a->tickCount, tick + 1) << r.devState;
    }
    a->devState = 1;
    a->switches.shutDown = 1;
    size_t before = Count(CallKind::TimerRequest);
    ULONG tick = a->tickCount;
    CrvBridgeTimer(a);
    EXPECT_EQ(Count(CallKind::TimerRequest), before);
    EXPECT_EQ(a->tickCount, tick);
}

}  // namespace
}  // namespace crv::testing
