// crvcna's fabric discovery on a started DHI-4 adapter, driven by the bridge itself: the first
// link attention queues the discovery DPC, which brings the FC port layer up and continues the
// link event; the one-second timer runs the layer's ticks. On a switch the port logs in to the
// fabric (INIT_VFI, FLOGI, REG_VFI), the ticks open DiscoveryId 0's object and start its pass,
// whose end (OPEN) ends asynchronous initialisation; on a point-to-point link the WWPNs pick the
// active or the passive side.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "tests/crvcna_scenario.h"

namespace {

class CrvcnaFcDiscovery : public crv::testing::CrvcnaScenario {
  protected:
    void SetUp() override {
        crv::testing::CrvcnaScenario::SetUp();
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.is_els_request())
                els_.push_back(s);
        });
    }
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
    }

    // Starts the adapter; the link comes up during the start and the discovery DPC runs.
    void Boot() {
        AddAdapter();
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        ASSERT_NE(a_->portObject->baseObject, nullptr);
    }
    bool RunUntil(const std::function<bool()>& done, sim::Nanoseconds limit) {
        return host.run_until(done, host.now() + limit);
    }

    BaseDiscoveryObject* base() { return a_->portObject->baseObject->f.baseDiscovery; }
    BaseObject* object() { return a_->portObject->baseObject; }
    // Where the port sent its own logins of one command (a point-to-point peer sends one too).
    std::vector<ULONG> Destinations(UCHAR command) const {
        static const uint8_t ours[8] = {0x10, 0x00, 0x00, 0x00, 0xC9, 0xE2, 0x00, 0x01};
        std::vector<ULONG> dids;
        for (const sim::fabric::Sequence& s : els_)
            if (s.payload.size() >= 28 && s.payload[0] == command &&
                std::memcmp(s.payload.data() + 20, ours, 8) == 0)
                dids.push_back(s.d_id);
        return dids;
    }

    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
    std::vector<sim::fabric::Sequence> els_;
};

TEST_F(CrvcnaFcDiscovery, TheTimerOpensDiscoveryIdZeroAfterTheFabricLoginAndOpenEndsTheWait) {
    Boot();
    // FLOGI to the fabric, answered by the F_Port: address of domain 2, the switch's time-outs
    // (R_A_TOV 10 s makes ELS requests wait 20 s), bound by REG_VFI.
    ASSERT_TRUE(RunUntil([&] { return base()->bound == 1; }, 10 * sim::kSecond));
    EXPECT_EQ(Destinations(FC_ELS_FLOGI), std::vector<ULONG>{0xFFFFFE});
    EXPECT_EQ((object()->f.myId >> 16) & 0xFF, 0x02u);
    EXPECT_EQ(base()->shared.nPortId, object()->f.myId);
    EXPECT_EQ(a_->portObject->raTov, 10000u);
    EXPECT_EQ(a_->portObject->edTov, 2000u);
    EXPECT_EQ(base()->shared.elsTimeout, 20);
    EXPECT_EQ(base()->shared.fabricLoggedIn, 1);
    EXPECT_EQ(base()->flogiContext, nullptr);
    EXPECT_EQ(object()->f.linkFlags & FC_LINK_FLAG_FABRIC, ULONG(FC_LINK_FLAG_FABRIC));
    EXPECT_EQ(base()->shared.adapter, a_);
    EXPECT_EQ(base()->shared.upperSynch, 1);

    // The ticks open DiscoveryId 0's object with the base's settings and start its pass; its
    // end is the OPEN event, which (no boot from SAN) ends asynchronous initialisation.
    ASSERT_TRUE(RunUntil([&] { return a_->devState == DEV_READY; }, 30 * sim::kSecond));
    FcDiscoveryObject* d = FcPortFirstDiscovery(base());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->discoveryId, 0);
    EXPECT_EQ(d->shared.fabricLoggedIn, 1);
    EXPECT_EQ(base()->DiscoveryCount, 1);
    EXPECT_EQ(base()->shared.phaseFlags, 0);
    EXPECT_EQ(std::memcmp(d->shared.wwpn, base()->shared.wwpn, 8), 0);
    EXPECT_EQ(a_->switches.linkDown, 0);
    EXPECT_FALSE(adapter_->paused());

    // One tick a second from now on.
    ULONG ticks = a_->tickCount;
    ULONG baseTicks = base()->tickCount;
    host.run_for(2 * sim::kSecond);
    EXPECT_EQ(a_->tickCount, ticks + 2);
    EXPECT_EQ(base()->tickCount, baseTicks + 2);

    // Link down: the base closes its objects.
    model_->set_cable(false);
    host.run_for(50 * sim::kMillisecond);
    EXPECT_GE(d->shared.state, FC_DISCOVERY_CLOSING);
    EXPECT_EQ(d->shared.closeReason, FC_CLOSE_LINK_DOWN);

    // Link up again: still bound (the binding is not released while the link is away), the
    // same address comes back, so the new FLOGI is followed by UPDATE_VPI, not INIT_VFI.
    model_->set_cable(true);
    host.run_for(500 * sim::kMillisecond);
    EXPECT_EQ(Destinations(FC_ELS_FLOGI).size(), 2u);
    ASSERT_TRUE(model_->state().last_mqe.count(0x96));
    EXPECT_EQ(model_->state().last_mqe.at(0x96)[11] & 1, 1);  // the update bit
    EXPECT_EQ(base()->flogiContext, nullptr);
}

struct PeerCase {
    const char* name;
    uint64_t peerWwpn;
    bool active;
};

class CrvcnaFcPointToPoint : public CrvcnaFcDiscovery,
                             public ::testing::WithParamInterface<PeerCase> {};

TEST_P(CrvcnaFcPointToPoint, TheGreaterPortNameIsTheActiveSide) {
    const PeerCase& c = GetParam();
    sim::fabric::TargetConfig t;
    t.name = "peer";
    t.wwpn = c.peerWwpn;
    t.wwnn = c.peerWwpn ^ 0x0100000000000000ULL;
    sim::fabric::Target& peer = fabric_->add_target(t);
    fabric_->connect_point_to_point(*port_, peer);
    Boot();
    ASSERT_TRUE(RunUntil(
        [&] { return base()->flogiContext == nullptr && !Destinations(FC_ELS_FLOGI).empty(); },
        10 * sim::kSecond));
    ASSERT_EQ(Destinations(FC_ELS_FLOGI).size(), 1u);
    EXPECT_EQ(base()->shared.nPortToNPort, 1);
    EXPECT_EQ(base()->activeSide, c.active ? 1 : 0);
    EXPECT_EQ(base()->passiveSide, c.active ? 0 : 1);
    EXPECT_EQ(object()->f.myId, c.active ? 1u : 0u);
    EXPECT_EQ(base()->shared.nPortId, c.active ? 1u : 0u);
    EXPECT_EQ(base()->flogiContext, nullptr);
    EXPECT_EQ(base()->bound, 0);  // no fabric to bind to
    EXPECT_EQ(Dhi4AbGetPassivePlogi(a_->portObject) != 0, !c.active);
    // Both sides start base discovery; the ticks open DiscoveryId 0 in N_Port-to-N_Port mode
    // and the active side configures the link for its N_Port ID.
    ASSERT_TRUE(RunUntil(
        [&] { return FcPortFirstDiscovery(base()) != nullptr && base()->shared.phaseFlags == 0; },
        10 * sim::kSecond));
    FcDiscoveryObject* d = FcPortFirstDiscovery(base());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->shared.nPortToNPort, 1);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_OPENING);
    EXPECT_EQ(base()->nPortConfigLinkIssued, c.active ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, CrvcnaFcPointToPoint,
                         ::testing::Values(PeerCase{"PeerLower", 0x0500000000000001ULL, true},
                                           PeerCase{"PeerHigher", 0x5000000000000001ULL, false},
                                           PeerCase{"PeerDiffersInTheLowHalf",
                                                    0x10000000C9E20002ULL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
