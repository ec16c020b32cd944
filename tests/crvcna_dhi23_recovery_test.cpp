// crvcna on a DHI-2/3 Corvane adapter cabled to a switch: an error attention the firmware
// raises once the port has logged in to the fabric is handled as the family's error handling
// defines. A reset request is recoverable: the port is reset, re-initialised in its mode and
// logs in to the fabric again. A firmware trap disables the port until the next on-line step
// resets and re-initialises it. Run in DHI-2 and DHI-3 modes with the line interrupt, one
// message and several.
#include <string>

#include <gtest/gtest.h>

#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "sim/corvane/dhi23_adapter.h"
#include "sim/fabric/fabric.h"
#include "tests/crvcna_dhi23_scenario.h"

namespace {

using crv::testing::StartCase;

constexpr uint8_t kRctlElsRequest = 0x22;
constexpr uint8_t kElsFlogi = 0x04;
constexpr uint32_t kFabricLogin = 0xFFFFFE;

// Host status bits of an error attention.
constexpr uint32_t kHsResetRequested = 1u << 26;
constexpr uint32_t kHsFirmwareTrap = 1u << 29;

class CrvcnaDhi23Recovery : public crv::testing::CrvcnaDhi23Lab,
                            public ::testing::WithParamInterface<StartCase> {
  protected:
    void SetUp() override {
        crv::testing::CrvcnaDhi23Lab::SetUp();
        fabric_->add_tap([this](const sim::fabric::Sequence& q) {
            if (q.r_ctl == kRctlElsRequest && q.d_id == kFabricLogin && !q.payload.empty() &&
                q.payload[0] == kElsFlogi)
                flogis_++;
        });
    }

    // Start, and the fabric login that follows the first link attention.
    void Boot() {
        ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
        ASSERT_TRUE(LoggedIn(1));
    }

    // Runs until the port has sent its `count`th FLOGI and holds an N_Port ID.
    bool LoggedIn(unsigned count) {
        return host.run_until([&] { return flogis_ >= count && model_->state().nport_id != 0; },
                              host.now() + 20 * sim::kSecond);
    }

    unsigned flogis_ = 0;
};

// The port goes off line, is reset and re-initialised (CONFIG_PORT again, in the same mode),
// comes back on line with the error attention cleared and logs in to the fabric again.
TEST_P(CrvcnaDhi23Recovery, AFirmwareResetRequestRestartsThePort) {
    ASSERT_NO_FATAL_FAILURE(Boot());
    const sim::corvane::Dhi23State& s = model_->state();
    const uint64_t resets = s.stats.resets;
    model_->raise_error_attention(kHsResetRequested);
    PortObject* port = a_->portObject;
    ASSERT_TRUE(host.run_until([&] { return s.stats.resets > resets && s.port_configured; },
                               host.now() + 20 * sim::kSecond));
    ASSERT_TRUE(host.run_until([&] { return !port->errorAttention && !port->portOffLine; },
                               host.now() + 20 * sim::kSecond));
    EXPECT_EQ(s.dhi3, GetParam().dhi3);
    EXPECT_FALSE(reinterpret_cast<Dhi23PortObject*>(port)->disabled);
    EXPECT_TRUE(host.run_until([&] { return s.link_up; }, host.now() + 10 * sim::kSecond));
    EXPECT_TRUE(LoggedIn(2));
}

// The port keeps its error attention with the trap's information words, is disabled and
// needs a reset; nothing restarts it on its own. The next on-line step (entry 17) resets and
// re-initialises it, and the port logs in to the fabric again.
TEST_P(CrvcnaDhi23Recovery, AFirmwareTrapDisablesThePortUntilTheOnLineStepResetsIt) {
    ASSERT_NO_FATAL_FAILURE(Boot());
    model_->raise_error_attention(kHsFirmwareTrap, 0x1234, 0x5678);
    PortObject* port = a_->portObject;
    Dhi23PortObject* port23 = reinterpret_cast<Dhi23PortObject*>(port);
    ASSERT_TRUE(
        host.run_until([&] { return port->errorAttention != 0; }, host.now() + 20 * sim::kSecond));
    host.run_until([] { return false; }, host.now() + 5 * sim::kSecond);
    EXPECT_TRUE(port->errorAttention);
    EXPECT_TRUE(port23->disabled);
    EXPECT_TRUE(port23->needsReset);
    EXPECT_EQ(port23->errorHostInfo1, 0x1234u);
    EXPECT_EQ(port23->errorHostInfo2, 0x5678u);
    EXPECT_EQ(flogis_, 1u);

    {
        sim::DriverScope scope(host, "crvcna");
        port->ops.PortOnLine(port, 0);
    }
    EXPECT_FALSE(port->portOffLine);
    EXPECT_FALSE(port23->needsReset);
    EXPECT_TRUE(model_->state().port_configured);
    EXPECT_TRUE(LoggedIn(2));
}

const StartCase kModes[] = {
    {"Dhi2Line", "DhiMode=2", false, 0, false, -1},
    {"Dhi2OneMessage", "DhiMode=2", false, 1, true, -1},
    {"Dhi2Messages", "DhiMode=2", false, 8, true, -1},
    {"Dhi3Line", "DhiMode=3", true, 0, false, -1},
    {"Dhi3OneMessage", "DhiMode=3", true, 1, true, -1},
    {"Dhi3Messages", "DhiMode=3", true, 8, true, -1},
};

INSTANTIATE_TEST_SUITE_P(Modes, CrvcnaDhi23Recovery, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
