// The firmware-dump entry on the adapter model: the gates and the dump counter, the start of a
// capture (RISC paused, capture position, the retry timer asked for), the capture's stand-in
// ending in recovery or a disabled adapter, declined requests that leave recovery to the retry
// timer, and the timer's dump, recovery-request and pause work.
#include <string>

#include <gtest/gtest.h>

#include "tvport/core/lifecycle.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/recovery.h"
#include "tvport/diag/dump.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::kSecond;
using sim::tavrin::TavrinAdapter;

constexpr USHORT kReason = 0x5A;
constexpr uint32_t kHccrReleaseRisc = 0x40000000;  // the model's "release RISC" command

class DumpTest : public FlashTest {
  protected:
    void Begin(const std::string& parameters = "") {
        if (!parameters.empty())
            SetParameters(parameters);
        // A line interrupt, so that an interrupt left pending holds the line.
        sim::storport::StartOptions line;
        line.allow_msix = false;
        ASSERT_NE(StartModel(0x2532, line), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        saved_ = *a_;
        // These requests meet a running adapter whose retry timer is not armed yet (the dump
        // arms it itself): the timer the start requested is cancelled.
        a_->AdapterFlags &= ~(TV_AF_DISABLED | TV_AF_TIMER_ARMED);
        AsDriver(sim::kDispatchLevel,
                 [&] { StorPortNotification(RequestTimerCall, a_, TvRetryTimer, (ULONG)0); });
        ASSERT_NE(a_->UncachedRegion[TV_UR_DUMP_WORK], nullptr);     // the RAM transfer area
        model_->bar_write(TavrinAdapter::kRegisterBar, 0x0C, 4, 0);  // interrupts off
        host.debug().clear();
    }
    void TearDown() override {
        if (a_ != nullptr) {
            // The stop sequence must meet the driver's own record and a running RISC.
            *a_ = saved_;
            model_->faults().mailbox.clear();
            model_->bar_write(TavrinAdapter::kRegisterBar, 0x48, 4, kHccrReleaseRisc);
        }
        FlashTest::TearDown();
    }

    void Dump(USHORT reason = kReason) {
        AsDriver(sim::kDispatchLevel, [&] { TvRCPDebugDump24(a_, reason); });
    }
    void Tick() {
        AsDriver(sim::kDispatchLevel, [&] { TvRetryTimer(a_); });
    }
    bool Capturing() const { return (a_->FwDumpFlag & TV_FWD_IN_PROGRESS) != 0; }
    bool RecoveryRequested() const { return (a_->AdapterFlags & TV_AF_RECOVERY_REQUESTED) != 0; }
    sim::Nanoseconds TimerIn() { return adapter_->timer_due() - host.now(); }

    TvDeviceExtension saved_{};
};

// The dump options as find-adapter leaves them, one adapter per parameter string (without any
// string the switches stay off, as the parameter tests show).
TEST_F(DumpTest, FindAdapterSetsTheDumpOptionsFromTheParameterString) {
    struct Case {
        const char* parameters;
        USHORT fw_dump_flag;     // TV_FWD_DISABLED | TV_FWD_FLASH_SIMULATION
        UCHAR additional_flags;  // TV_ADF_FULL_DUMP | TV_ADF_RBFWDMP
        ULONG extra_flags2;      // TV_XF2_FWDUMPMQ
    } cases[] = {
        {"qd=32", 0, TV_ADF_FULL_DUMP, TV_XF2_FWDUMPMQ},
        {"fcdmp=0", TV_FWD_DISABLED, TV_ADF_FULL_DUMP, TV_XF2_FWDUMPMQ},
        {"fcdmp=1", 0, TV_ADF_FULL_DUMP, TV_XF2_FWDUMPMQ},
        {"fulldump=0;fwdumpmq=0", 0, 0, 0},
        {"rbfwdmp=1", 0, TV_ADF_FULL_DUMP | TV_ADF_RBFWDMP, TV_XF2_FWDUMPMQ},
        {"fwdump=2", TV_FWD_FLASH_SIMULATION, TV_ADF_FULL_DUMP, TV_XF2_FWDUMPMQ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        SetParameters(c.parameters);
        auto model = AddAdapter(0x2532);
        sim::storport::Adapter* adapter = Start(*model);
        ASSERT_NE(adapter, nullptr);
        const TvDeviceExtension* a = Ext(adapter);
        EXPECT_EQ(a->FwDumpFlag & (TV_FWD_DISABLED | TV_FWD_FLASH_SIMULATION), c.fw_dump_flag);
        EXPECT_EQ(a->AdditionalFlags & (TV_ADF_FULL_DUMP | TV_ADF_RBFWDMP), c.additional_flags);
        EXPECT_EQ(a->ExtraFlags2 & TV_XF2_FWDUMPMQ, c.extra_flags2);
        EXPECT_EQ(a->FwDumpCount, 0);
    }
}

TEST_F(DumpTest, AStartPausesTheRiscSetsStepOneAndAsksForTheTimerIn300Milliseconds) {
    Begin();
    a_->AdapterState = 4;
    a_->FwDumpStagingIndex = 9;
    Dump();
    EXPECT_TRUE(Capturing());
    EXPECT_TRUE(model_->state().paused);
    EXPECT_EQ(a_->FwDumpStep, 1);
    EXPECT_EQ(a_->FwDumpSubState, 1);
    EXPECT_EQ(a_->FwDumpReason, kReason);
    EXPECT_EQ(a_->FwDumpStagingIndex, 0u);
    EXPECT_EQ(a_->FwDumpCount, 1);
    EXPECT_EQ(a_->AdapterState, 0u);
    EXPECT_FALSE(RecoveryRequested());
    EXPECT_NE(a_->AdapterFlags & TV_AF_TIMER_ARMED, 0u);
    ASSERT_TRUE(adapter_->timer_armed());
    EXPECT_EQ(TimerIn(), 300 * kMillisecond);
    EXPECT_TRUE(HasLine("Firmware Dump [BEG]"));
}

TEST_F(DumpTest, TheBinaryIndexRestartsOnlyWhenTheBinaryBufferHoldsNoUnreadDump) {
    struct Case {
        USHORT flag2;
        ULONG expected;
    } cases[] = {{0, 0}, {TV_FWD2_BUFFER_UNREAD, 0}, {TV_FWD2_BINARY_UNREAD, 77}};
    Begin();
    for (const Case& c : cases) {
        a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
        a_->FwDumpCount = 0;
        a_->FwDumpFlag2 = c.flag2;
        a_->FwDumpBinMemCurrIndex = 77;
        Dump();
        EXPECT_TRUE(Capturing());
        EXPECT_EQ(a_->FwDumpBinMemCurrIndex, c.expected) << "FwDumpFlag2 " << c.flag2;
        EXPECT_EQ(a_->FwDumpFlag2, c.flag2);
    }
}

TEST_F(DumpTest, AfterStartUpADumpBeginsOnTheNextRegularTick) {
    Begin();
    // The timer as the adapter start leaves it: armed once for the adapter's life.
    AsDriver(sim::kDispatchLevel, [&] {
        a_->AdapterFlags |= TV_AF_TIMER_ARMED;
        StorPortNotification(RequestTimerCall, a_, TvRetryTimer, (ULONG)TV_RETRY_TIMER_PERIOD_US);
    });
    host.run_for(400 * kMillisecond);
    const sim::Nanoseconds due = adapter_->timer_due();
    Dump();
    EXPECT_TRUE(Capturing());
    EXPECT_EQ(adapter_->timer_due(), due);
    EXPECT_EQ(TimerIn(), 600 * kMillisecond);
}

TEST_F(DumpTest, FourRequestsStartThreeCapturesAndTheFourthOnlyLogsTheCount) {
    Begin();
    for (int n = 0; n < 4; ++n) {
        Dump();
        if (Capturing()) {
            Tick();                               // the capture ends in recovery
            a_->AdapterFlags &= ~TV_AF_DISABLED;  // as a recovered adapter
        }
    }
    EXPECT_EQ(CountLines("Firmware Dump [BEG]"), 3u);
    EXPECT_EQ(a_->FwDumpCount, 3);
    EXPECT_EQ(
        CountLines(
            "TvRCPDebugDump24: skipping fw dump because numbef of fw dumps has reached max = 3"),
        1u);
    EXPECT_FALSE(Capturing());
    EXPECT_TRUE(RecoveryRequested());
}

TEST_F(DumpTest, ARequestDuringACaptureOnlyCounts) {
    Begin();
    Dump(kReason);
    const sim::Nanoseconds due = adapter_->timer_due();
    a_->FwDumpStep = 1;
    a_->FwDumpSubState = 1;
    Dump(0x11);
    EXPECT_EQ(a_->FwDumpCount, 2);
    EXPECT_EQ(CountLines("Firmware Dump [BEG]"), 1u);
    EXPECT_EQ(a_->FwDumpReason, kReason);
    EXPECT_EQ(adapter_->timer_due(), due);
    EXPECT_FALSE(RecoveryRequested());
}

// Requests the entry declines: the adapter's recovery is left to the retry timer, except for a
// disabled adapter, which is counted and left alone.
TEST_F(DumpTest, DeclinedRequestsLeaveRecoveryToTheTimerExceptForADisabledAdapter) {
    struct Case {
        const char* name;
        void (*setup)(TvDeviceExtension*);
        const char* line;  // nullptr: the decline writes no line
        UCHAR count;
        bool recovery;
    } cases[] = {
        {"halted by user", [](TvDeviceExtension* a) { a->FwHaltedByUser = 1; },
         "TvRCPDebugDump24: skipping fw dump, soft reset, re-init adapter because fw is halted by user",
         0, true},
        {"dumps disabled", [](TvDeviceExtension* a) { a->FwDumpFlag |= TV_FWD_DISABLED; },
         "TvRCPDebugDump24: skipping fw dump by user's request", 0, true},
        {"no RAM transfer area",
         [](TvDeviceExtension* a) { a->UncachedRegion[TV_UR_DUMP_WORK] = nullptr; }, nullptr, 0,
         true},
        {"crash-dump instance", [](TvDeviceExtension*) { TvDriver.CrashDump = 1; }, nullptr, 0,
         true},
        {"three dumps taken", [](TvDeviceExtension* a) { a->FwDumpCount = 3; },
         "TvRCPDebugDump24: skipping fw dump because numbef of fw dumps has reached max = 3", 3,
         true},
        {"adapter disabled", [](TvDeviceExtension* a) { a->AdapterFlags |= TV_AF_DISABLED; },
         nullptr, 1, false},
    };
    Begin();
    const TvDeviceExtension start = *a_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *a_ = start;
        AsDriver(sim::kDispatchLevel,
                 [&] { StorPortNotification(RequestTimerCall, a_, TvRetryTimer, (ULONG)0); });
        host.debug().clear();
        c.setup(a_);
        Dump();
        TvDriver.CrashDump = 0;
        EXPECT_FALSE(Capturing());
        EXPECT_FALSE(model_->state().paused);
        EXPECT_FALSE(HasLine("Firmware Dump [BEG]"));
        EXPECT_EQ(a_->FwDumpCount, c.count);
        if (c.line != nullptr) {
            EXPECT_TRUE(HasLine(c.line));
        }
        EXPECT_EQ(RecoveryRequested(), c.recovery);
        EXPECT_EQ(adapter_->timer_armed(), c.recovery);
        if (c.recovery) {
            EXPECT_EQ(TimerIn(), 300 * kMillisecond);
        }
    }
}

TEST_F(DumpTest, DumpsTurnedOffAtFindTimeRequestRecoveryThatTheNextTickRuns) {
    Begin("fcdmp=0");
    ASSERT_NE(a_->FwDumpFlag & TV_FWD_DISABLED, 0);
    Dump();
    EXPECT_EQ(a_->FwDumpCount, 0);
    EXPECT_TRUE(RecoveryRequested());
    EXPECT_FALSE(HasLine("TvProcessSystemError"));
    host.run_for(300 * kMillisecond);
    EXPECT_FALSE(RecoveryRequested());
    EXPECT_EQ(CountLines("TvProcessSystemError: "), 1u);
    EXPECT_EQ(a_->AdapterFlags & TV_AF_DISABLED, 0u);  // reset and started again
    EXPECT_EQ(TimerIn(), 1 * kSecond);
    host.run_for(3 * kSecond);
    EXPECT_EQ(CountLines("TvProcessSystemError: "), 1u);  // served once
}

TEST_F(DumpTest, AHardMailboxFailureWithDumpsOffStillEndsInRecovery) {
    Begin("fcdmp=0");
    a_->AdapterFlags |= TV_AF_POLLING;  // the engine polls; nothing is delivered by interrupt
    a_->LoginTimeout = 0;
    a_->RATov = 0;
    model_->drop_mailbox(TV_MBC_MAILBOX_REGISTER_TEST);
    TvMailboxWords in{TV_MBC_MAILBOX_REGISTER_TEST}, out{};
    BOOLEAN ok = TRUE;
    AsDriver(sim::kPassiveLevel, [&] { ok = TvMailboxCommandEx(a_, out, 1, 1, in); });
    ASSERT_FALSE(ok);
    EXPECT_EQ(out[0], TV_MBS_FATAL);
    EXPECT_TRUE(RecoveryRequested());
    host.run_for(1 * kSecond);
    EXPECT_FALSE(RecoveryRequested());
    EXPECT_TRUE(HasLine("TvProcessSystemError: "));
    EXPECT_EQ(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u);
}

TEST_F(DumpTest, AnAdapterThatReadsAllOnesEndsTheAttemptAtOnceAndRecovers) {
    Begin();
    a_->FwDumpFlag |= TV_FWD_BIT3 | TV_FWD_BUFFER_FULL;
    a_->FwDumpFlag2 = TV_FWD2_BUFFER_UNREAD | TV_FWD2_BINARY_UNREAD;
    model_->vanish();
    Dump();
    EXPECT_TRUE(HasLine("TvRCPDebugDump24: Stop dump - HBA is gone, HCCR ffffffff"));
    EXPECT_EQ(a_->FwDumpFlag & (TV_FWD_IN_PROGRESS | TV_FWD_BIT3 | TV_FWD_BUFFER_FULL), 0);
    EXPECT_EQ(a_->FwDumpFlag2, TV_FWD2_BUFFER_UNREAD | TV_FWD2_BINARY_UNREAD);
    EXPECT_EQ(a_->FwDumpStep, 0);
    EXPECT_EQ(a_->FwDumpSubState, 0);
    EXPECT_EQ(a_->FwDumpCount, 1);
    EXPECT_TRUE(HasLine("TvProcessSystemError: "));
    EXPECT_NE(a_->AdapterFlags & TV_AF_DISABLED, 0u);
    EXPECT_FALSE(adapter_->timer_armed());  // nothing left for the timer
}

// The capture stand-in ends as a failed capture: no completed dump, then recovery, or a
// disabled adapter when the event handler asked to stop after the dump.
TEST_F(DumpTest, TheCaptureEndsInRecoveryOrWithAStopFlagLeavesTheAdapterDisabled) {
    struct Case {
        const char* name;
        ULONG extra_flags;
        bool recovery;
    } cases[] = {
        {"no stop flag", 0, true},
        {"system error during initialisation", TV_XF_SYSERR_DURING_INIT, false},
        {"repeated system errors", TV_XF_SYSERR_REPEATED, false},
    };
    Begin();
    const TvDeviceExtension start = *a_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *a_ = start;
        model_->bar_write(TavrinAdapter::kRegisterBar, 0x0C, 4,
                          8);  // interrupts on, as while running
        host.debug().clear();
        a_->ExtraFlags |= c.extra_flags;
        a_->NameServerRetryState = 3;
        Dump();
        ASSERT_TRUE(Capturing());
        a_->AdapterState = 4;  // whatever happened meanwhile
        Tick();
        EXPECT_FALSE(Capturing());
        EXPECT_EQ(a_->FwDumpStep, 0);
        EXPECT_EQ(a_->FwDumpSubState, 1);
        EXPECT_EQ(a_->FwDumpFlag & TV_FWD_DONE, 0);
        EXPECT_EQ(a_->FwDumpFlag2, 0);
        EXPECT_EQ(HasLine("TvProcessSystemError: "), c.recovery);
        // Recovery resets the chip and starts it again, interrupts on; a stop flag leaves the
        // adapter disabled and the chip alone.
        EXPECT_EQ((a_->AdapterFlags & TV_AF_DISABLED) != 0, !c.recovery);
        EXPECT_EQ(model_->state().interrupt_control, 8u);
        if (c.recovery) {
            EXPECT_FALSE(model_->state().paused);  // the reset released the RISC
        } else {
            EXPECT_EQ(a_->AdapterState, 0u);
            EXPECT_EQ(a_->NameServerRetryState, 0u);
        }
        EXPECT_EQ(TimerIn(), 1 * kSecond);
    }
}

TEST_F(DumpTest, TemplateAndCachingAdaptersReachTheSameEnd) {
    struct Case {
        const char* name;
        void (*setup)(TvDeviceExtension*);
        const char* recovery;  // the recovery the dump goes on into
    } cases[] = {
        {"27xx class", [](TvDeviceExtension* a) { a->ExtraFlags4 |= TV_XF4_CLASS_27XX; },
         "TvProcessSystemError: "},
        {"caching family", [](TvDeviceExtension* a) { a->CachingFamily |= 1; },
         "TvKWProcessSystemError: "},
    };
    Begin();
    const TvDeviceExtension start = *a_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *a_ = start;
        model_->bar_write(TavrinAdapter::kRegisterBar, 0x0C, 4, 8);
        host.debug().clear();
        c.setup(a_);
        Dump();
        EXPECT_FALSE(Capturing());
        EXPECT_FALSE(HasLine("Firmware Dump [BEG]"));
        EXPECT_EQ(a_->FwDumpCount, 0);
        EXPECT_FALSE(model_->state().paused);
        EXPECT_EQ(CountLines(c.recovery), 1u);
    }
}

// The end of a capture enables the chip's interrupt before recovery; with the RISC still paused
// and an event posted while interrupts were off, a disabled adapter that kept it enabled would
// see the same unserviceable interrupt for ever.
TEST_F(DumpTest, AnInterruptPendingAtTheEndOfACaptureDoesNotHoldTheLine) {
    Begin();
    model_->post_async({0x8012, 0, 0, 0, 0, 0, 0, 0});  // link down, with interrupts off
    host.run_for(1 * kMillisecond);
    Dump();
    ASSERT_TRUE(model_->state().paused);
    Tick();
    host.run_for(10 * kMillisecond);  // the host fails the test on a storm
    EXPECT_EQ(a_->AdapterFlags & TV_AF_DISABLED, 0u);
    EXPECT_FALSE(model_->state().paused);
    EXPECT_FALSE(HasLine("TvIsr24: Risc pause"));
}

// A hard mailbox failure on a 27xx-class part (the template dump recovers at once) or on an
// adapter that is gone reaches recovery inside the mailbox engine: it runs once, issues nothing
// back into the engine, and leaves the engine idle for the next command.
TEST_F(DumpTest, RecoveryReachedFromInsideTheMailboxEngineRunsOnceAndLeavesTheEngineIdle) {
    struct Case {
        const char* name;
        bool gone;
    } cases[] = {{"27xx class", false}, {"adapter gone", true}};
    Begin();
    const TvDeviceExtension start = *a_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *a_ = start;
        host.debug().clear();
        a_->AdapterFlags |= TV_AF_POLLING;
        a_->LoginTimeout = 0;
        a_->RATov = 0;
        if (c.gone) {
            model_->vanish();
        } else {
            a_->ExtraFlags4 |= TV_XF4_CLASS_27XX;
            model_->drop_mailbox(TV_MBC_MAILBOX_REGISTER_TEST);
        }
        const size_t commands = model_->state().mailbox_history.size();
        TvMailboxWords in{TV_MBC_MAILBOX_REGISTER_TEST}, out{};
        BOOLEAN ok = TRUE;
        AsDriver(sim::kPassiveLevel, [&] { ok = TvMailboxCommandEx(a_, out, 1, 1, in); });
        ASSERT_FALSE(ok);
        EXPECT_EQ(out[0], TV_MBS_FATAL);
        EXPECT_EQ(CountLines("TvProcessSystemError: Restart RISC"), 1u);
        if (c.gone) {
            EXPECT_LE(model_->state().mailbox_history.size(),
                      commands + 1);  // nothing after the failed one
            EXPECT_NE(a_->AdapterFlags & TV_AF_DISABLED, 0u);
        }
        EXPECT_EQ(a_->AdapterFlags & (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED |
                                      TV_AF_SYSTEM_ERROR | TV_AF_RECOVERY_REQUESTED),
                  0u);
        EXPECT_FALSE(Capturing());
        EXPECT_EQ(a_->AdapterState, 0u);
        EXPECT_EQ(HasLine("TvRCPDebugDump24: Stop dump - HBA is gone"), c.gone);
        if (!c.gone) {
            TvMailboxWords again{TV_MBC_MAILBOX_REGISTER_TEST}, answer{};
            AsDriver(sim::kPassiveLevel, [&] { ok = TvMailboxCommandEx(a_, answer, 1, 1, again); });
            EXPECT_TRUE(ok);
            EXPECT_EQ(answer[0], TV_MBS_COMPLETE);
        }
    }
}

// ---- the retry timer ---------------------------------------------------------------------------

TEST_F(DumpTest, TheDumpDelayLetsTicksPassAndEveryTickReleasesTheFlashHold) {
    Begin();
    Dump();
    a_->FwDumpDelay = 2;
    for (ULONG left = 1; left <= 2; ++left) {
        a_->AdditionalFlags |= TV_ADF_FLASH_ACCESS;
        Tick();
        EXPECT_TRUE(Capturing());
        EXPECT_EQ(a_->FwDumpDelay, 2 - left);
        EXPECT_EQ(a_->AdditionalFlags & TV_ADF_FLASH_ACCESS, 0);
        EXPECT_EQ(TimerIn(), 1 * kSecond);
    }
    Tick();
    EXPECT_FALSE(Capturing());
    EXPECT_TRUE(HasLine("TvProcessSystemError: "));
}

// A stopped adapter, and one whose re-initialisation runs (a tick can fall into its stalls),
// keep the request and any pause for a later tick; a disabled one is past its re-initialisation.
TEST_F(DumpTest, ARecoveryRequestWaitsWhileTheAdapterIsStoppedOrReinitialising) {
    struct Case {
        const char* name;
        ULONG flags;
        const char* line;  // written by the held tick, nullptr: none
    } cases[] = {
        {"stopped", TV_AF_STOPPED, nullptr},
        {"re-initialising", TV_AF_RESTART, "TvRetryTimer: HBA is in REINIT State "},
    };
    Begin();
    const TvDeviceExtension start = *a_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *a_ = start;
        host.debug().clear();
        a_->AdapterFlags |= TV_AF_RECOVERY_REQUESTED | TV_AF_PAUSED | c.flags;
        a_->PauseSeconds = 3;
        Tick();
        EXPECT_TRUE(RecoveryRequested());
        EXPECT_EQ(a_->PauseSeconds, 3);
        EXPECT_FALSE(HasLine("TvProcessSystemError"));
        if (c.line != nullptr) {
            EXPECT_TRUE(HasLine(c.line));
        }
        EXPECT_EQ(TimerIn(), 1 * kSecond);
        a_->AdapterFlags &= ~c.flags;
        Tick();
        EXPECT_FALSE(RecoveryRequested());
        EXPECT_TRUE(HasLine("TvRetryTimer: flag ")) << "the pause counted down first";
        EXPECT_EQ(a_->PauseSeconds, 0) << "the recovery's own pause has ended with it";
        EXPECT_FALSE(adapter_->paused());
        EXPECT_TRUE(HasLine("TvProcessSystemError: "));
    }
}

// A restart resets the chip and starts the adapter again: a request left from before the stop is
// answered by it and must not recover the restarted adapter once more.
TEST_F(DumpTest, ARestartAnswersARecoveryRequestLeftFromBeforeTheStop) {
    Begin();
    a_->AdapterFlags |= TV_AF_RECOVERY_REQUESTED;
    BOOLEAN ok = FALSE;
    AsDriver(sim::kPassiveLevel, [&] { ok = TvRestartAdapter(a_, nullptr); });
    ASSERT_TRUE(ok);
    EXPECT_FALSE(RecoveryRequested());
    host.debug().clear();
    a_->AdapterFlags &= ~TV_AF_RESTART;  // as a finished start leaves it
    Tick();
    EXPECT_FALSE(HasLine("TvProcessSystemError"));
}

TEST_F(DumpTest, ARecoveryRequestOfADisabledAdapterInRestartIsServed) {
    Begin();
    a_->AdapterFlags |= TV_AF_RECOVERY_REQUESTED | TV_AF_RESTART | TV_AF_DISABLED;
    Tick();
    EXPECT_FALSE(RecoveryRequested());
    EXPECT_FALSE(HasLine("TvRetryTimer: HBA is in REINIT State"));
    EXPECT_TRUE(HasLine("TvProcessSystemError: "));
}

TEST_F(DumpTest, ThePauseEndsWhenItsCountRunsOut) {
    Begin();
    AsDriver(sim::kDispatchLevel, [&] { StorPortPause(a_, 10); });
    ASSERT_TRUE(adapter_->paused());
    a_->AdapterFlags |= TV_AF_PAUSED;
    a_->PauseSeconds = 2;
    Tick();
    EXPECT_EQ(a_->PauseSeconds, 1);
    EXPECT_TRUE(adapter_->paused());
    EXPECT_NE(a_->AdapterFlags & TV_AF_PAUSED, 0u);
    Tick();
    EXPECT_EQ(a_->PauseSeconds, 0);
    EXPECT_FALSE(adapter_->paused());
    EXPECT_EQ(a_->AdapterFlags & TV_AF_PAUSED, 0u);
    EXPECT_TRUE(HasLine("TvRetryTimer: Pause expires "));
    EXPECT_EQ(TimerIn(), 1 * kSecond);
}

TEST_F(DumpTest, APendingRecoveryRequestDoesNotHoldUpThePauseCount) {
    Begin();
    AsDriver(sim::kDispatchLevel, [&] { StorPortPause(a_, 10); });
    a_->AdapterFlags |= TV_AF_PAUSED | TV_AF_RECOVERY_REQUESTED;
    a_->PauseSeconds = 1;
    Tick();
    EXPECT_EQ(a_->PauseSeconds, 0);
    EXPECT_FALSE(adapter_->paused());
    EXPECT_EQ(a_->AdapterFlags & (TV_AF_PAUSED | TV_AF_RECOVERY_REQUESTED), 0u);
    EXPECT_EQ(CountLines("TvProcessSystemError: "), 1u);
}

// A Stop frees the descriptor table and a Restart arms no timer still marked armed: the tick
// that finds no table re-arms, or no periodic work would run after the Restart.
TEST_F(DumpTest, AMissingDescriptorTableKeepsTheTimerRunning) {
    Begin();
    const auto saved_table = a_->QueueDescriptorTable;
    a_->Qom |= TV_QOM_NUMA_PERF;
    a_->QueueDescriptorTable = nullptr;
    Tick();
    EXPECT_TRUE(HasLine("TvRetryTimer: NULL qdt"));
    EXPECT_TRUE(adapter_->timer_armed());
    EXPECT_EQ(TimerIn(), 1 * kSecond);
    a_->QueueDescriptorTable = saved_table;
}

}  // namespace
}  // namespace tv::testing
