// crvcna on a DHI-2/3 Corvane adapter cabled to a fabric switch: find-adapter takes the DHI-2/3
// road, the port object is built and brought up, HwInitialize starts the link and enables
// interrupts, and the first link attention brings up the FC port layer, which sends FLOGI on
// the ELS ring. Run in DHI-2 and DHI-3 modes with the line interrupt, one message and several.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "platform/host/host.h"
#include "platform/host/pool.h"
#include "platform/host/registry.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"
#include "sim/corvane/dhi23_adapter.h"
#include "sim/fabric/fabric.h"
#include "tests/crvcna_dhi23_scenario.h"

namespace {

constexpr uint8_t kFlogiRequest = 0x8A;  // ELS request IOCB
constexpr uint8_t kInitLink = 0x05;
constexpr uint8_t kConfigMsi = 0x30;
constexpr uint8_t kRegLogin = 0x93;
constexpr uint32_t kConfigPortDhi3 = 0x3000000;

using crv::testing::CrvcnaDhi23Lab;
using crv::testing::StartCase;

class CrvcnaDhi23Start : public CrvcnaDhi23Lab, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CrvcnaDhi23Start, LinkComesUpAndDiscoverySendsFlogi) {
    const StartCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c));
    const sim::corvane::Dhi23State& s = model_->state();
    ASSERT_TRUE(host.run_until([&] { return s.last_iocb.count(kFlogiRequest) != 0; },
                               host.now() + 5 * sim::kSecond));
    EXPECT_TRUE(s.port_configured);
    EXPECT_EQ(s.dhi3, c.dhi3);
    const auto& configPort = s.last_mailbox.at(0x88);
    uint32_t word1 = configPort[4] | configPort[5] << 8 | configPort[6] << 16 | configPort[7] << 24;
    EXPECT_EQ(word1 == kConfigPortDhi3, c.dhi3);
    EXPECT_TRUE(s.link_up);
    EXPECT_EQ(s.last_mailbox.count(kInitLink), 1u);
    EXPECT_EQ(s.msi_configured, c.messages > 1);
    if (c.messages > 1) {
        EXPECT_EQ(s.last_mailbox.count(kConfigMsi), 1u);
    }
    EXPECT_EQ(adapter_->msix(), c.allowMsix);
    ASSERT_NE(a_->portObject, nullptr);
    if (c.perMessage >= 0) {
        EXPECT_EQ(a_->perMessageCapable, c.perMessage);
    }
    EXPECT_NE(a_->portObject->baseObject, nullptr);
    // The FLOGI went out through a ring of the port.
    ULONG issued = 0;
    for (RingObject* ring : a_->portObject->rings)
        issued += ring->issued;
    EXPECT_GT(issued, 0u);
    // The switch's accept reached the layer, which registers the fabric login (REG_LOGIN).
    EXPECT_TRUE(host.run_until([&] { return s.last_mailbox.count(kRegLogin) != 0; },
                               host.now() + 5 * sim::kSecond));
}

const StartCase kStartCases[] = {
    {"Dhi2Line", "DhiMode=2", false, 0, false, 0},
    {"Dhi2OneMessage", "DhiMode=2", false, 1, true, -1},
    {"Dhi2Messages", "DhiMode=2", false, 8, true, 0},
    {"Dhi3Line", "DhiMode=3", true, 0, false, 0},
    {"Dhi3OneMessage", "DhiMode=3", true, 1, true, -1},
    {"Dhi3PerMessage", "DhiMode=3", true, 8, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Modes, CrvcnaDhi23Start, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

// DHI-3 asked for on firmware that refuses it once: the port comes up in DHI-2 mode after the
// second CONFIG_PORT, and the link still starts.
TEST_F(CrvcnaDhi23Lab, RefusedDhi3FallsBackToDhi2) {
    sim::corvane::Dhi23Config config;
    config.refuse_dhi3 = sim::corvane::Dhi23Config::Dhi3Refusal::Once;
    ASSERT_NO_FATAL_FAILURE(Start({"Refused", "DhiMode=3", false, 0, false, 0}, config));
    const sim::corvane::Dhi23State& s = model_->state();
    EXPECT_TRUE(s.port_configured);
    EXPECT_FALSE(s.dhi3);
    EXPECT_FALSE(a_->portObject->dhi3Mode);
    EXPECT_TRUE(host.run_until([&] { return s.link_up; }, host.now() + 5 * sim::kSecond));
}

// A BIOS block asking for point-to-point wins over a parameter string that asks for loop: the
// port is built with the F_Port topology and INIT_LINK selects point-to-point.
TEST_F(CrvcnaDhi23Lab, BiosTopologyWinsOverTheParameterString) {
    sim::corvane::Dhi23Config config;
    config.bios[0] = 0x534F4942;  // "BIOS"
    config.bios[1] = 0x00000002;  // topology override: point-to-point, no boot device
    ASSERT_NO_FATAL_FAILURE(Start({"Bios", "Topology=0", false, 0, false, 0}, config));
    EXPECT_EQ(a_->bootDevice.pointToPoint, 1);
    EXPECT_EQ(a_->portObject->topology, 1);
    EXPECT_EQ(model_->state().init_link_flags, 0x0002 | 0x4000);
}

// The name server's GID_FT answer (a GEN_REQUEST, its length in the parameter word) gives the
// layer the target's DID, and the target sees the port's PLOGI.
TEST_F(CrvcnaDhi23Lab, NameServerAnswerLeadsToATargetLogin) {
    sim::fabric::TargetConfig t;
    t.name = "tgt0";
    t.wwpn = 0x50000000AA000001ULL;
    t.wwnn = 0x51000000AA000001ULL;
    t.luns.push_back(sim::fabric::LunConfig{});
    sim::fabric::Target& target = fabric_->add_target(t);
    fabric_->attach(target, *switch_);
    ASSERT_NO_FATAL_FAILURE(Start({"Target", "DhiMode=2", false, 0, false, -1}));
    const sim::corvane::Dhi23State& s = model_->state();
    EXPECT_TRUE(host.run_until([&] { return s.nport_id != 0 && target.logged_in(s.nport_id); },
                               host.now() + 10 * sim::kSecond));
}

// Transfer limits of a DHI-2/3 adapter: 129 x 2^ExtTransferSize extents, LimTransferSize's
// break table, (extents + 132) x 12 bytes of SRB extension, eight buses.
struct LimitCase {
    const char* name;
    const char* parameters;
    ULONG breaks, maximumTransfer, srbExtension;
};

class CrvcnaDhi23Limits : public CrvcnaDhi23Lab, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CrvcnaDhi23Limits, FollowTheParameters) {
    const LimitCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({k.name, k.parameters, false, 0, false, -1}));
    const PORT_CONFIGURATION_INFORMATION& c = adapter_->config();
    EXPECT_EQ(c.NumberOfPhysicalBreaks, k.breaks);
    EXPECT_EQ(c.MaximumTransferLength, k.maximumTransfer);
    EXPECT_EQ(c.SrbExtensionSize, k.srbExtension);
    EXPECT_EQ(c.NumberOfBuses, 8);
}

const LimitCase kLimitCases[] = {
    {"ExtTransferSize2", "ExtTransferSize=2", 516, 2109440, 7776},
    {"LimTransferSize1", "ExtTransferSize=2;LimTransferSize=1", 17, 65536, 7776},
    {"PerfModeBit3", "ExtTransferSize=0;PerfMode=8", 129, 0xFFFFFF, 3132},
};

INSTANTIATE_TEST_SUITE_P(Limits, CrvcnaDhi23Limits, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
