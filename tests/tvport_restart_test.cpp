// A power cycle of a started tvport adapter as Storport runs it: HwAdapterControl with
// ScsiStopAdapter, then ScsiRestartAdapter, on an adapter cabled to a switch. The restart starts
// the firmware again without waiting for ready, keeps the one timer it armed at the first start,
// and pauses Storport for the NVRAM login time-out times its login retry count; the timer ends
// the pause when that many ticks have passed, and the adapter is ready on the fabric again.
#include <gtest/gtest.h>

#include "sim/tavrin/image_builder.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::storport::CallKind;
using sim::storport::CallLogEntry;

struct RestartCase {
    const char* name;
    uint16_t device_id;
    uint16_t login_timeout;  // NVRAM 0x2A
    uint16_t retry_count;    // NVRAM 0x24
    uint64_t pause_seconds;  // their product
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class RestartTest : public IoTest, public ::testing::WithParamInterface<RestartCase> {
  protected:
    size_t Issued(uint16_t code) { return MailboxCommands(*model_, 0, code).size(); }
};

TEST_P(RestartTest, StartsAgainWithoutTheReadyWaitAndPausesStorportForTheLoginTime) {
    const RestartCase& c = GetParam();
    sim::tavrin::TavrinConfig config = ConfigFor(c.device_id);
    sim::tavrin::NvramSpec nvram;  // its port name is the switch port's (IoTest)
    nvram.login_timeout = c.login_timeout;
    nvram.login_retry_count = c.retry_count;
    config.flash_spec->nvram = {nvram};
    ASSERT_NE(Boot(config), nullptr);
    ASSERT_TRUE(RunUntilDiscoveryQuiet(a_));
    ASSERT_EQ(a_->AdapterState, TV_AS_READY);

    const size_t states = Issued(0x0069);
    const size_t initialisations = Issued(0x0060) + Issued(0x0048);
    const size_t executions = Issued(0x0002);
    const size_t logged = adapter_->call_log().size();
    const sim::Nanoseconds restarted = host.now();
    ASSERT_TRUE(adapter_->restart());

    // The firmware was started and given its control block again, with no GET_FW_STATE.
    EXPECT_EQ(Issued(0x0002), executions + 1);
    EXPECT_EQ(Issued(0x0060) + Issued(0x0048), initialisations + 1);
    EXPECT_EQ(Issued(0x0069), states);
    EXPECT_EQ(model_->state().risc, sim::tavrin::RiscState::kReady);
    EXPECT_EQ(a_->AdapterFlags & (TV_AF_RESTART | TV_AF_POLLING), 0u);
    EXPECT_EQ(a_->AdapterFlags & TV_AF_DISABLED, 0u);

    // One pause of the computed time, and no second timer request.
    std::vector<CallLogEntry> calls(adapter_->call_log().begin() + long(logged),
                                    adapter_->call_log().end());
    size_t pauses = 0;
    for (const CallLogEntry& e : calls) {
        EXPECT_NE(e.kind, CallKind::TimerRequest);
        if (e.kind == CallKind::Pause) {
            ++pauses;
            EXPECT_EQ(e.value, c.pause_seconds);
        }
    }
    EXPECT_EQ(pauses, 1u);
    EXPECT_TRUE(adapter_->paused());
    EXPECT_TRUE(adapter_->timer_armed());

    // The timer counts the pause down, one second a tick, and resumes Storport itself.
    host.run_for((c.pause_seconds - 2) * sim::kSecond);
    EXPECT_TRUE(adapter_->paused());
    host.run_for(3 * sim::kSecond);
    EXPECT_FALSE(adapter_->paused());
    bool resumed = false;
    for (size_t i = logged; i < adapter_->call_log().size(); ++i) {
        const CallLogEntry& e = adapter_->call_log()[i];
        if (e.kind == CallKind::Resume) {
            resumed = true;
            EXPECT_FALSE(e.by_storport);
            EXPECT_GE(e.time, restarted + (c.pause_seconds - 1) * sim::kSecond);
        }
    }
    EXPECT_TRUE(resumed);

    // Back on the fabric.
    EXPECT_TRUE(RunUntilDiscoveryQuiet(a_));
    EXPECT_EQ(a_->AdapterState, TV_AS_READY);
    EXPECT_EQ(model_->state().fw_state, 3);
}

INSTANTIATE_TEST_SUITE_P(Tvport, RestartTest,
                         ::testing::Values(RestartCase{"25xx", 0x2532, 5, 2, 10},
                                           RestartCase{"27xx", 0x2261, 3, 4, 12}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return sim::testing::CaseName(info.param.name);
                         });

}  // namespace
}  // namespace tv::testing
