// The caching family's timer on virtual time: heartbeat supervision, the warm-reset wait and its
// limits, reachability and the pause countdown.
#include "tvport/caching/caching.h"
#include "tvport/testing/kw_fixture.h"

using namespace tv::testing;
using sim::kMillisecond;
using sim::kSecond;

namespace {

// Tests drive the timer in two ways: RunFor lets virtual time pass so that the armed timer fires
// by itself, while Tick enters TvKWTimer directly at dispatch level, which lets a test count ticks
// exactly.
class KwTimerTest : public KwFixture {
  protected:
    void Start(const std::string& parameters = "") {
        ASSERT_NE(Boot({}, parameters), nullptr);
        RunFor(10 * kSecond);  // past the start's pause
        // Later log checks then see only lines written after the start.
        host.debug().clear();
    }
    void Tick() {
        AsDriver(sim::kDispatchLevel, [&] { TvKWTimer(a_); });
    }
    // What the missing-heartbeat path leaves when the firmware reports "not started".
    void EnterWarmResetWait() {
        // These assignments mirror the "not started" ending of TvKWTickHeartbeat. The 120 repeats
        // KW_RECOVERY_LIMIT, which is local to the timer's source, so the two must change
        // together.
        a_->CachingFamily |= KWFLAG_PROC_SYSTEM_RESET;
        a_->CachingFamily &= ~(KWFLAG_HEARTBEAT | KWFLAG_OFFLINE_SWEEP);
        a_->KW.RecoveryTicks = 0;
        a_->KW.RecoveryWaitTicks = 0;
        a_->KW.RecoveryWaitLimit = 120;
        a_->KW.RecoveryLastCode = 0;
    }
};

TEST_F(KwTimerTest, FrozenHeartbeatAtTwoSamplesReachesRecovery) {
    Start();
    model_->freeze_heartbeat(true);
    const sim::Nanoseconds frozen = host.now();
    ASSERT_TRUE(host.run_until([&] { return HasLine("TvKWTimer: Missing Heartbeat!"); },
                               host.now() + 30 * kSecond));
    const sim::Nanoseconds took = host.now() - frozen;
    EXPECT_GE(took, 7 * kSecond);  // two samples four ticks apart, the first may still see a change
    // The slowest case freezes just after a read: the next read, four seconds on, still sees a
    // change, and two unchanged ones follow at eight and twelve, with a second to spare.
    EXPECT_LE(took, 13 * kSecond);
    EXPECT_EQ(CountLines("TvKWTimer: Heartbeat Timer register not updated"), 2u);
    // 0x8060 is not the "not started" code, so this takes the system-error ending rather than the
    // warm-reset wait.
    EXPECT_TRUE(HasLine("TvKWTimer: Missing Heartbeat! AsyncReg0 = 8060, Process Systm Error"));
    EXPECT_TRUE(HasLine("TvKWRCPDebugDump24: not built"));
    EXPECT_TRUE(a_->AdapterFlags & TV_AF_DISABLED);
    EXPECT_EQ(a_->AdapterState, 0u);
    RunFor(5 * kSecond);
    EXPECT_EQ(CountLines("TvKWTimer: Missing Heartbeat!"), 1u);
    EXPECT_TRUE(HasLine("TvKWTimer: Adapter/RCP chip disabled"));
}

TEST_F(KwTimerTest, AHeartbeatThatMovesAgainResetsTheCount) {
    Start();
    model_->freeze_heartbeat(true);
    ASSERT_TRUE(
        host.run_until([&] { return HasLine("TvKWTimer: Heartbeat Timer register not updated"); },
                       host.now() + 20 * kSecond));
    EXPECT_EQ(a_->KW.HeartbeatUnchanged, 1u);
    // The freeze ends between the first and the second unchanged sample. Five seconds then cover
    // the next read, which is four ticks away.
    model_->freeze_heartbeat(false);
    RunFor(5 * kSecond);
    EXPECT_EQ(a_->KW.HeartbeatUnchanged, 0u);
    RunFor(20 * kSecond);
    EXPECT_FALSE(HasLine("TvKWTimer: Missing Heartbeat!"));
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_HEARTBEAT);
}

TEST_F(KwTimerTest, NoHangResetNeverSamplesTheHeartbeat) {
    Start("resetdisable=1");
    model_->freeze_heartbeat(true);
    // Well past the 13 seconds within which a supervised adapter would have reported the loss.
    RunFor(30 * kSecond);
    EXPECT_FALSE(HasLine("TvKWTimer: Heartbeat Timer register not updated"));
    EXPECT_FALSE(a_->AdapterFlags & TV_AF_DISABLED);
}

TEST_F(KwTimerTest, WarmResetWaitInitialisesAtTheEleventhTick) {
    Start();
    EnterWarmResetWait();
    const size_t inits = CountMailbox(0x60);
    // RecoveryTicks goes from 0 to 10 without a poll. The eleventh tick reads 0x8060, and the init
    // shows up as one more 0x60 mailbox command.
    for (int tick = 1; tick <= 10; tick++) {
        Tick();
        EXPECT_EQ(CountMailbox(0x60), inits) << tick;
    }
    EXPECT_FALSE(HasLine("TvKWTimer: Poll AsyncEvent0"));
    Tick();
    EXPECT_TRUE(HasLine("TvKWTimer: Poll AsyncEvent0 = 8060"));
    EXPECT_EQ(CountMailbox(0x60), inits + 1);
    EXPECT_EQ(a_->CachingFamily & KWFLAG_PROC_SYSTEM_RESET, 0u);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_HEARTBEAT);
}

TEST_F(KwTimerTest, ALongWaitCodeRestartsTheCountWithLimitSixHundred) {
    Start();
    EnterWarmResetWait();
    // Ten skips the quiet ticks, so the next tick polls. The old code and the count of 100 make
    // the restart visible: the count must fall to 0 and the limit rise from 120 to 600.
    a_->KW.RecoveryTicks = 10;
    a_->KW.RecoveryLastCode = 0x8051;
    a_->KW.RecoveryWaitTicks = 100;
    model_->post_event(0x8651);  // stays in AsyncEvent0: the warm-reset wait acknowledges no event
    RunFor(kMillisecond);
    Tick();
    EXPECT_EQ(a_->KW.RecoveryLastCode, 0x8651u);
    EXPECT_EQ(a_->KW.RecoveryWaitTicks, 0u);
    EXPECT_EQ(a_->KW.RecoveryWaitLimit, 600u);
    // 599 repeats of the same code bring the count to 599, still under the limit; the tick after
    // the loop makes it 600 and resets again.
    for (int tick = 1; tick < 600; tick++)
        Tick();
    EXPECT_FALSE(HasLine("TvKWTimer: Warm Reset failed, Reset again"));
    const size_t pauses = CountCalls(sim::storport::CallKind::Pause);
    Tick();
    EXPECT_TRUE(HasLine("TvKWTimer: Warm Reset failed, Reset again"));
    EXPECT_EQ(CountCalls(sim::storport::CallKind::Pause) - pauses, 1u);
    // Still the full value, because the tick that starts the pause goes straight to the kick and
    // does not count it down.
    EXPECT_EQ(a_->PauseSeconds, 240);
    EXPECT_TRUE(HasLine("TvKWProcessSystemError: not built"));
}

TEST_F(KwTimerTest, NandFailureDisablesTheAdapter) {
    Start();
    EnterWarmResetWait();
    a_->KW.RecoveryTicks = 10;
    // This code lies inside the range that counts as progress, so the test also shows that the
    // failure check comes first.
    model_->post_event(0x85FD);
    RunFor(kMillisecond);
    Tick();
    EXPECT_TRUE(HasLine("TvKWTimer: NAND Failure, Disable adapter!!!"));
    EXPECT_TRUE(a_->AdapterFlags & TV_AF_DISABLED);
    EXPECT_EQ(a_->CachingFamily & KWFLAG_PROC_SYSTEM_RESET, 0u);
}

TEST_F(KwTimerTest, ReachableStatusResetsTheInaccessibleCount) {
    Start();
    // One all-ones read, and the re-read normal: the count stays 0.
    model_->faults().status_all_ones_reads = 1;
    Tick();
    EXPECT_EQ(a_->VanishCount, 0u);
    // Both reads all ones but BAR1 word 0 normal: counted once, then reset by a normal tick.
    model_->faults().status_all_ones_reads = 2;
    Tick();
    EXPECT_EQ(a_->VanishCount, 1u);
    Tick();
    EXPECT_EQ(a_->VanishCount, 0u);
    // Four such ticks stay below the limit.
    for (int tick = 0; tick < 4; tick++) {
        // Two bad reads cover the status and its re-read, while word 0 stays readable, so each
        // tick adds exactly one.
        model_->faults().status_all_ones_reads = 2;
        Tick();
    }
    EXPECT_EQ(a_->VanishCount, 4u);
    EXPECT_NE(a_->AdapterFlags & KW_AF_GONE_REPORTED, KW_AF_GONE_REPORTED);
    Tick();
    EXPECT_EQ(a_->VanishCount, 0u);
    model_->remove();
    Tick();  // status and BAR1 word 0 both all ones: gone at once
    // The count is set to the limit, not raised by one: the tick before left it at 0.
    EXPECT_EQ(a_->VanishCount, 5u);
    Tick();
    EXPECT_EQ(a_->AdapterFlags & KW_AF_GONE_REPORTED, KW_AF_GONE_REPORTED);
}

TEST_F(KwTimerTest, PauseCountdownResumesOnce) {
    Start();
    a_->AdapterFlags |= TV_AF_PAUSED;  // as a Reboot Required or System Error leaves it
    a_->PauseSeconds = 3;
    const size_t resumes = CountCalls(sim::storport::CallKind::Resume);
    // The count goes 3, 2, 1, 0 and the resume comes with the tick that reaches 0, which falls
    // between 2.5 and 3.5 seconds.
    RunFor(2500 * kMillisecond);
    EXPECT_EQ(CountCalls(sim::storport::CallKind::Resume), resumes);
    RunFor(kSecond);
    EXPECT_EQ(CountCalls(sim::storport::CallKind::Resume), resumes + 1);
    // The resume also cleared the paused flag, so later ticks leave the countdown early and do not
    // resume again.
    RunFor(10 * kSecond);
    EXPECT_EQ(CountCalls(sim::storport::CallKind::Resume), resumes + 1);
    EXPECT_EQ(a_->AdapterFlags & TV_AF_PAUSED, 0u);
}

TEST_F(KwTimerTest, StoppedAdapterOnlyReArms) {
    Start();
    a_->AdapterFlags |= TV_AF_STOPPED;
    RunFor(3 * kSecond);
    EXPECT_GE(CountLines("TvKWTimer: HBA stopped"), 2u);
    a_->AdapterFlags &= ~TV_AF_STOPPED;
    RunFor(2 * kSecond);
    // The count is taken after the flag has been cleared for two seconds, so a change would mean
    // the stopped branch still runs.
    const size_t stopped = CountLines("TvKWTimer: HBA stopped");
    RunFor(2 * kSecond);
    EXPECT_EQ(CountLines("TvKWTimer: HBA stopped"), stopped);
}

}  // namespace
