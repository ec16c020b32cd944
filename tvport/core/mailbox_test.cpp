// The mailbox engine on the adapter model: issue and poll, answer copy, classification and
// re-issue, the wait budgets in virtual time, the ignore set, hard failures and the history.
// The adapter is started (find-adapter and HwInitialize); its ROM or firmware answers.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tvport/core/errorlog.h"
#include "tvport/core/isr.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/recovery.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;
using sim::Nanoseconds;
using sim::tavrin::TavrinAdapter;

// A value that no status or answer in these tests uses, so a word still holding it after the call
// proves that the engine did not write that word.
constexpr uint16_t kFill = 0xEEEE;  // what the caller's status array holds before the call
constexpr uint16_t kRegisterTest = TV_MBC_MAILBOX_REGISTER_TEST;

// What one engine call left behind, as Call gathers it. The time is the host's virtual time, so a
// wait of many seconds can be checked to within milliseconds.
struct CallResult {
    BOOLEAN result = FALSE;
    std::vector<uint16_t> out;
    Nanoseconds elapsed = 0;
    // Tells a refused command (0) from one that was issued once (1) or re-issued: sixteen busy
    // answers and then a success give 17.
    size_t taken = 0;  // commands the model took from the doorbell
};

// Starts an adapter on the model, isolates the engine from interrupts, timers and stored
// time-outs, and issues single commands through Call. Each test must run Begin first, because a_
// and model_ are used without a check. Tests then script the model's answers or change the
// extension directly, and TearDown undoes both.
class MailboxTest : public FlashTest {
  protected:
    void Begin(uint16_t device_id = 0x2532) {
        ASSERT_NE(StartModel(device_id), nullptr);
        ShareTracing();
        // The copy is taken before any of the changes below, so that it holds the extension
        // exactly as the driver's own start left it.
        saved_ = *a_;
        // Interrupt delivery stays off: completions reach the engine only through its own poll
        // (polling mode) or the RISC-to-host check, as each case arranges.
        model_->bar_write(TavrinAdapter::kRegisterBar, 0x0C, 4, 0);
        // Polling is the default for the tests. A case that wants the interrupt budgets or the
        // late RISC-to-host check has to clear this bit after Begin.
        a_->AdapterFlags |= TV_AF_POLLING;
        a_->ExtraFlags &= ~TV_XF_EVTLOG_WORKAROUND;  // code and unique value as given
        a_->LoginTimeout = 0;                        // the budgets below assume no NVRAM value
        a_->RATov = 0;
        // The engine alone: the retry timer the start armed would run dump ticks in the waits.
        AsDriver(sim::kDispatchLevel,
                 [&] { StorPortNotification(RequestTimerCall, a_, TvRetryTimer, (ULONG)0); });
        // Drops whatever the start logged, so that Logged and the direct event counts see only
        // entries from the test's own commands.
        host.event_log().clear();
    }
    void TearDown() override {
        // The pointer is null when the start failed, and then there is nothing to restore.
        if (a_ != nullptr) {
            // The stop sequence must meet the driver's own record and an answering model.
            model_->faults().mailbox.clear();
            *a_ = saved_;
        }
        FlashTest::TearDown();
    }

    // Issues one command and measures it. The input is padded with zeros to 32 words, and
    // out_count is passed on as given instead of being derived from the size of the list, so a
    // test can ask for 0, 33 or the special count 2 while its list has any length.
    CallResult Call(std::vector<uint16_t> in, UCHAR out_count, UCHAR in_count) {
        TvMailboxWords command{};
        for (size_t n = 0; n < in.size() && n < TV_MAILBOX_COUNT; ++n)
            command[n] = in[n];
        TvMailboxWords out;
        for (USHORT& w : out)
            w = kFill;
        CallResult r;
        // The model's history also holds commands from the start and from earlier calls, so only
        // the growth across this call counts.
        const size_t before = model_->state().mailbox_history.size();
        const Nanoseconds start = host.now();
        r.result = Run([&] { return TvMailboxCommandEx(a_, out, out_count, in_count, command); });
        r.elapsed = host.now() - start;
        r.taken = model_->state().mailbox_history.size() - before;
        r.out.assign(out, out + TV_MAILBOX_COUNT);
        return r;
    }
    // Event-log entries with this driver code.
    std::vector<const sim::EventRecord*> Logged(uint32_t code) {
        std::vector<const sim::EventRecord*> out;
        for (const sim::EventRecord* r : host.event_log().of_driver("tvport")) {
            if (r->error_code == code)
                out.push_back(r);
        }
        return out;
    }
    // MailboxHistoryIndex names the entry to be written next, so the last closed one lies just
    // before it. Adding 3 instead of subtracting 1 keeps the unsigned index from going below zero:
    // index 0 gives (0 + 3) % 4 = 3.
    const TvMailboxHistoryEntry& LastHistory() {
        return a_->MailboxHistory[(a_->MailboxHistoryIndex + TV_MAILBOX_HISTORY_ENTRIES - 1) %
                                  TV_MAILBOX_HISTORY_ENTRIES];
    }

    // The extension as it was after the start. Tests also take single fields from it when a change
    // must not outlive one call.
    TvDeviceExtension saved_{};
};

TEST_F(MailboxTest, PolledCommandCompletesWithItsAnswer) {
    Begin();
    std::vector<uint16_t> in(32);
    in[0] = kRegisterTest;
    // Each register gets its own value, so that a word written to or read from the wrong index
    // shows up.
    for (uint16_t n = 1; n < 32; ++n)
        in[n] = uint16_t(0x1100 + n);
    CallResult r = Call(in, 32, 8);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.taken, 1u);
    EXPECT_LT(r.elapsed, 1 * kMillisecond);
    EXPECT_EQ(r.out[0], TV_MBS_COMPLETE);
    // The register test echoes its input, so mailboxes 1-7 must come back as they were sent, while
    // mailbox 0 holds the status.
    for (int n = 1; n < 8; ++n)
        EXPECT_EQ(r.out[n], 0x1100 + n) << n;
    for (int n = 8; n < 32; ++n)
        EXPECT_EQ(r.out[n], kFill) << n;  // register test answers only 8 to the caller
    // Compares all 32 input registers as the model saw them when it took the doorbell, which
    // proves that they were written before it was rung.
    const auto& record = model_->state().mailbox_history.back();
    for (int n = 0; n < 32; ++n)
        EXPECT_EQ(record.in[n], in[n]) << n;
    // Both bits must be clear at the end, or the next command would find this one still under way.
    EXPECT_EQ(a_->AdapterFlags & (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED), 0u);
    EXPECT_EQ(a_->DpcRequested, 1);
    EXPECT_EQ(a_->LastMailboxCommand, kRegisterTest);
    EXPECT_EQ(LastHistory().Command, kRegisterTest);
    EXPECT_EQ(LastHistory().Status, TV_MBS_COMPLETE);
    EXPECT_EQ(model_->state().r2h, 0u) << "the completion interrupt was cleared";
}

// The opposite of the polled case: the chip may raise its line and the engine's polling is off. A
// completion that was missed here would still be found by the check after 7 s, so the result alone
// proves nothing; the elapsed time and the absent trace line do.
TEST_F(MailboxTest, WithInterruptsEnabledTheCompletionArrivesThroughTheInterruptRoutine) {
    Begin();
    a_->AdapterFlags &= ~(TV_AF_POLLING | TV_AF_DISABLED);
    model_->bar_write(TavrinAdapter::kRegisterBar, 0x0C, 4, 0x08);  // the chip raises its line
    CallResult r = Call({kRegisterTest, 0x4321}, 2, 2);
    model_->bar_write(TavrinAdapter::kRegisterBar, 0x0C, 4, 0);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.out[1], 0x4321);
    EXPECT_LT(r.elapsed, 1 * kMillisecond) << "not left to the check after the budget";
    EXPECT_FALSE(HasLine("r2h check"));
    EXPECT_EQ(model_->state().r2h, 0u);
}

// ---- Part of the engine's contract that differs per case only in data --------------------------

struct EdgeCase {
    const char* name;
    // Runs after Begin and so can undo its settings; an empty function leaves them as they are. It
    // either sets bits in the extension or scripts the model's answers.
    std::function<void(TvDeviceExtension*, TavrinAdapter&)> arrange;
    std::vector<uint16_t> in;
    UCHAR out_count;
    BOOLEAN result;
    uint16_t status;  // final Out[0]; kFill: untouched
    size_t taken;     // commands the model took
    // The two bounds are inclusive. With both at 0, virtual time must not move at all, which shows
    // that a refused command returns before its first stall.
    Nanoseconds min_elapsed;
    Nanoseconds max_elapsed;
    const char* line;  // a trace line the case must write, or nullptr
    size_t timeouts;   // event-log entries 0x4FFF0000
};

// GoogleTest finds this overload by argument lookup and prints the name; without it a failing case
// would be shown as a dump of the structure's bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class MailboxEdgeCase : public MailboxTest, public ::testing::WithParamInterface<EdgeCase> {};

// One body for all edge cases: arrange, issue once with eight answer registers wanted, then
// compare status, doorbell count, time, trace and log. A hard failure must in addition leave the
// adapter in state 0 with the engine's bits clear.
TEST_P(MailboxEdgeCase, EndsAsTheEngineDefines) {
    const EdgeCase& c = GetParam();
    Begin();
    if (c.arrange)
        c.arrange(a_, *model_);
    CallResult r = Call(c.in, c.out_count, 8);
    a_->CachingFamily = saved_.CachingFamily;
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.out[0], c.status);
    EXPECT_EQ(r.taken, c.taken);
    EXPECT_GE(r.elapsed, c.min_elapsed);
    EXPECT_LE(r.elapsed, c.max_elapsed);
    if (c.line != nullptr) {
        EXPECT_TRUE(HasLine(c.line)) << c.line;
    }
    EXPECT_EQ(Logged(TV_ERR_MAILBOX_TIMEOUT).size(), c.timeouts);
    // The time-out entry carries the command code as its unique ID, so the log tells which command
    // failed.
    for (const sim::EventRecord* e : Logged(TV_ERR_MAILBOX_TIMEOUT))
        EXPECT_EQ(e->unique_id, c.in[0]);
    if (c.status == TV_MBS_FATAL) {
        EXPECT_EQ(a_->AdapterState, 0u);
        EXPECT_EQ(a_->AdapterFlags &
                      (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED | TV_AF_SYSTEM_ERROR),
                  0u);
        // Entry 3 is the last of the four, counted from 0, so finding it shows that the history
        // was printed to its end.
        EXPECT_TRUE(HasLine("TvMailboxCommandEx : Entry 3 Mbx"));
    }
}

// The allowance on top of an expected wait. The engine polls in 50-µs stalls, so 2 ms leaves room
// for 40 of them while still telling neighbouring budgets, which are whole seconds, apart.
const Nanoseconds kQuick = 2 * kMillisecond;
// Builds an arrange step that sets or clears the polling bit. With false, and the chip's interrupt
// still off from Begin, nobody services the completion during the wait; the engine finds it only
// in the RISC-to-host status after the 7 s have passed.
auto Polling(bool on) {
    return [on](TvDeviceExtension* a, TavrinAdapter&) {
        if (on) {
            a->AdapterFlags |= TV_AF_POLLING;
        } else {
            a->AdapterFlags &= ~TV_AF_POLLING;
        }
    };
}

// The re-issue budget of 16 counts repeats, not issues: 16 busy answers leave a 17th issue to
// succeed, and 17 use the budget up. An ignored command then ends in 0x4005 without a log entry,
// though an ignored command that is never answered does log one. In the late-completion line,
// 40008010 is status 0x4000 in the upper half, the interrupt bit 0x8000 and kind 0x10, a firmware
// mailbox completion.
const EdgeCase kEdgeCases[] = {
    {"CachingFamilyIsRefusedWithoutTouchingTheChip",
     [](TvDeviceExtension* a, TavrinAdapter&) { a->CachingFamily |= 1; },
     {kRegisterTest, 1},
     2,
     FALSE,
     TV_MBS_INVALID_COMMAND,
     0,
     0,
     0,
     "TvMailboxCommandEx: Invalid command (Mbcmd 6)",
     0},
    {"DuringADumpOtherCommandsAreRefusedUntouched",
     [](TvDeviceExtension* a, TavrinAdapter&) { a->FwDumpFlag |= TV_FWD_IN_PROGRESS; },
     {kRegisterTest, 1},
     2,
     FALSE,
     kFill,
     0,
     0,
     0,
     nullptr,
     0},
    {"SixteenBusyAnswersThenSuccess",
     [](TvDeviceExtension*, TavrinAdapter& m) { m.busy_mailbox(kRegisterTest, 16); },
     {kRegisterTest, 1},
     2,
     TRUE,
     TV_MBS_COMPLETE,
     17,
     0,
     100 * kMillisecond,
     "TvMailboxCommandEx: Mbcmd 6, RCP busy",
     0},
    {"SeventeenBusyAnswersAreAHardFailure",
     [](TvDeviceExtension*, TavrinAdapter& m) { m.busy_mailbox(kRegisterTest, 17); },
     {kRegisterTest, 1},
     2,
     FALSE,
     TV_MBS_FATAL,
     17,
     0,
     100 * kMillisecond,
     "TvMailboxCommandEx: Mbcmd 6, busy timeout",
     1},
    {"SeventeenBusyAnswersOfAnIgnoredCommandEndIn4005",
     [](TvDeviceExtension*, TavrinAdapter& m) { m.busy_mailbox(TV_MBC_READ_REMOTE_REG, 17); },
     {TV_MBC_READ_REMOTE_REG, 0x10},
     3,
     FALSE,
     TV_MBS_COMMAND_ERROR,
     17,
     0,
     100 * kMillisecond,
     "TvMailboxCommandEx: Mbcmd 9 10, ignore timeout",
     0},
    {"OtherStatusesAreReissued",
     [](TvDeviceExtension*, TavrinAdapter& m) { m.fail_mailbox(kRegisterTest, 0x4010); },
     {kRegisterTest, 1},
     2,
     TRUE,
     TV_MBS_COMPLETE,
     2,
     0,
     kQuick,
     "TvMailboxCommandEx: Mbcmd 6, Status 4010",
     0},
    {"FirmwareErrorStatusIsReturnedAsGiven",
     [](TvDeviceExtension*, TavrinAdapter& m) { m.fail_mailbox(kRegisterTest, 0x4006, 0x0102); },
     {kRegisterTest, 1},
     2,
     FALSE,
     0x4006,
     1,
     0,
     kQuick,
     "TvMailboxCommandEx: Mbcmd 6 Status 4006 MB1-3 0102",
     0},
    {"SilentFailureStatus",
     [](TvDeviceExtension*, TavrinAdapter& m) { m.fail_mailbox(kRegisterTest, 0x4008); },
     {kRegisterTest, 1},
     2,
     FALSE,
     0x4008,
     1,
     0,
     kQuick,
     nullptr,
     0},
    {"CompletionFoundByTheRiscToHostCheckIsAccepted",
     Polling(false),
     {kRegisterTest, 1},
     2,
     TRUE,
     TV_MBS_COMPLETE,
     1,
     7 * kSecond,
     7 * kSecond + kQuick,
     "TvMailboxCommandEx: Mbcmd 6 completion (r2h check 40008010)",
     0},
    {"LateCompletionWithABusyStatusEndsAtOnce",
     [](TvDeviceExtension* a, TavrinAdapter& m) {
         // With polling off, the busy status is seen only after the 7 s. By then the wait is used
         // up, so the command is not issued again: one doorbell, then a hard failure.
         a->AdapterFlags &= ~TV_AF_POLLING;
         m.busy_mailbox(kRegisterTest, 1);
     },
     {kRegisterTest, 1},
     2,
     FALSE,
     TV_MBS_FATAL,
     1,
     7 * kSecond,
     7 * kSecond + kQuick,
     "TvMailboxCommandEx: Mbcmd 6, busy timeout",
     1},
    {"LateStatusTheHandlerDoesNotCaptureIsACompletionTimeout",
     [](TvDeviceExtension* a, TavrinAdapter& m) {
         // The same late path, but with a status that does not count as a completion, so the trace
         // names a completion time-out and not a busy one.
         a->AdapterFlags &= ~TV_AF_POLLING;
         m.fail_mailbox(kRegisterTest, 0x4004);
     },
     {kRegisterTest, 1},
     2,
     FALSE,
     TV_MBS_FATAL,
     1,
     7 * kSecond,
     7 * kSecond + kQuick,
     "TvMailboxCommandEx: Mbcmd 6 completion timeout",
     1},
    {"EachReissueWaitsAFifthOfTheWaitBefore",
     [](TvDeviceExtension*, TavrinAdapter& m) {
         // The busy answer comes at once and costs almost no time, so the 2 s measured are the
         // second wait alone: 10 s / 5. Had the re-issue kept the full budget, the case would take
         // 10 s.
         m.busy_mailbox(kRegisterTest,
                        1);  // polling, no NVRAM value: 10 s, then 2 s for the re-issue
         m.drop_mailbox(kRegisterTest, 1);
     },
     {kRegisterTest, 1},
     2,
     FALSE,
     TV_MBS_FATAL,
     2,
     2 * kSecond,
     2 * kSecond + kQuick,
     "TvMailboxCommandEx: Mbcmd 6 completion timeout",
     1},
    {"NoCompletionIsAHardFailure",
     [](TvDeviceExtension*, TavrinAdapter& m) { m.drop_mailbox(kRegisterTest); },
     {kRegisterTest, 1},
     2,
     FALSE,
     TV_MBS_FATAL,
     1,
     10 * kSecond,
     10 * kSecond + kQuick,
     "TvMailboxCommandEx: Mbcmd 6 completion timeout",
     1},
    {"SystemErrorGenerationDoesNotWait",
     nullptr,
     {TV_MBC_GENERATE_SYSTEM_ERROR},
     1,
     TRUE,
     kFill,
     0,
     0,
     kQuick,
     nullptr,
     0},
    {"RestartNicFirmwareFailureStartsADump",
     [](TvDeviceExtension*, TavrinAdapter& m) { m.fail_mailbox(TV_MBC_RESTART_NIC_FW, 0x4005); },
     {TV_MBC_RESTART_NIC_FW},
     1,
     FALSE,
     TV_MBS_COMMAND_ERROR,
     1,
     0,
     kQuick,
     "TvMailboxCommandEx: (Mbcmd 3d sts 4005) (Restart NIC Fw) start fwdump",
     0},
    {"RestartNicFirmwareTimeOutIsIgnoredAndStartsADump",
     [](TvDeviceExtension*, TavrinAdapter& m) { m.drop_mailbox(TV_MBC_RESTART_NIC_FW); },
     {TV_MBC_RESTART_NIC_FW},
     1,
     FALSE,
     TV_MBS_COMMAND_ERROR,
     1,
     10 * kSecond,
     10 * kSecond + kQuick,
     "TvMailboxCommandEx: (Mbcmd 3d sts 4005) (Restart NIC Fw) start fwdump",
     1},
};

INSTANTIATE_TEST_SUITE_P(Engine, MailboxEdgeCase, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique within the suite, which also binds the
                             // name fields of the table.
                             return std::string(info.param.name);
                         });

// Each gate is tried alone: the dump flag is restored before the caching bit is set, otherwise the
// first gate could hide the second. The parameters differ from what the registers held, so a stray
// write would change mailbox_in.
TEST_F(MailboxTest, CachingFamilyAndDumpGateWriteNoHistoryAndNoRegister) {
    Begin();
    const TvMailboxHistoryEntry before = a_->MailboxHistory[a_->MailboxHistoryIndex];
    const ULONG index = a_->MailboxHistoryIndex;
    const auto registers = model_->state().mailbox_in;
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
    Call({kRegisterTest, 0x1111, 0x2222}, 3, 1);
    a_->FwDumpFlag = saved_.FwDumpFlag;
    a_->CachingFamily |= 1;
    Call({kRegisterTest, 0x1111, 0x2222}, 3, 1);
    a_->CachingFamily = saved_.CachingFamily;
    EXPECT_EQ(model_->state().mailbox_in, registers);
    EXPECT_EQ(a_->MailboxHistoryIndex, index);
    // An unchanged index does not rule out an entry that was opened and never closed. Opening
    // records the command and the time, so those two fields are compared as well.
    EXPECT_EQ(a_->MailboxHistory[index].Command, before.Command);
    EXPECT_EQ(a_->MailboxHistory[index].TimeLow, before.TimeLow);
}

TEST_F(MailboxTest, DumpReadDuringADumpWaitsSevenSecondsAndKeepsTheHistory) {
    Begin();
    a_->LoginTimeout = 30;  // polling mode alone would give 30 s
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
    // The two RAM dump commands are what a running dump itself needs, so they pass the gate that
    // refuses others. Their wait is 7 s even in polling mode with a login time-out of 30.
    for (uint16_t command : {uint16_t(TV_MBC_DUMP_RISC_RAM_EXT), uint16_t(TV_MBC_DUMP_RISC_RAM)}) {
        model_->drop_mailbox(command);
        const ULONG index = a_->MailboxHistoryIndex;
        CallResult r = Call({command}, 9, 1);
        EXPECT_EQ(r.taken, 1u) << command;  // let through the dump gate
        EXPECT_EQ(r.out[0], TV_MBS_FATAL) << command;
        EXPECT_GE(r.elapsed, 7 * kSecond) << command;
        EXPECT_LT(r.elapsed, 7 * kSecond + kQuick) << command;
        EXPECT_EQ(a_->MailboxHistoryIndex, index) << command;
        // The entry under way must not be opened either, since the history has to keep the
        // commands that led up to the dump.
        EXPECT_NE(a_->MailboxHistory[index].Command, command) << command;
    }
}

// Valid counts run from 1 to 32, so 0 and 33 are the nearest values outside. The engine then
// writes no register but still rings the doorbell, and the firmware runs whatever the previous
// command left there, here the register test with 0x1234.
TEST_F(MailboxTest, OutCountOutOfRangeLeavesTheRegistersAsTheyWere) {
    Begin();
    Call({kRegisterTest, 0x1234, 0x5678}, 3, 3);
    const auto registers = model_->state().mailbox_in;
    for (UCHAR count : {UCHAR(0), UCHAR(33)}) {
        CallResult r = Call({0x0044, 0xAAAA, 0xBBBB}, count, 3);
        EXPECT_EQ(r.taken, 1u) << int(count);
        EXPECT_TRUE(r.result) << "the register test ran again";
        EXPECT_EQ(model_->state().mailbox_in, registers) << int(count);
        EXPECT_EQ(model_->state().mailbox_history.back().in[1], 0x1234)
            << "the doorbell ran what was there";
    }
}

// For this command a count of 2 is not taken literally: mailboxes 0-21 are written. The remaining
// ten must still read 0, so the test relies on nothing having written them since the start.
TEST_F(MailboxTest, WideCommandWithOutCountTwoWritesTwentyTwoRegisters) {
    Begin();
    std::vector<uint16_t> in(32);
    in[0] = 0x0044;
    for (uint16_t n = 1; n < 32; ++n)
        in[n] = uint16_t(0x2200 + n);
    // A scripted status of 0x4000 makes the model answer with success; the fault call sets any
    // status, not only failures.
    model_->fail_mailbox(0x0044, TV_MBS_COMPLETE);
    EXPECT_TRUE(Call(in, 2, 8).result);
    const auto& written = model_->state().mailbox_history.back().in;
    for (int n = 0; n < 22; ++n)
        EXPECT_EQ(written[n], in[n]) << n;
    for (int n = 22; n < 32; ++n)
        EXPECT_EQ(written[n], 0) << n;
}

TEST_F(MailboxTest, BudgetsAreRecordedInTheHistory) {
    Begin();
    a_->AdapterFlags &= ~TV_AF_POLLING;
    model_->drop_mailbox(0xFFFF, 2);
    Call({TV_MBC_WRITE_REMOTE_REG}, 5, 1);
    // WaitCount is in units of 10 µs, so 200000 is the 2 s of a remote register access and 700000
    // the usual 7 s.
    EXPECT_EQ(LastHistory().WaitCount, 200000u);
    Call({kRegisterTest}, 1, 1);
    EXPECT_EQ(a_->MailboxHistory[(a_->MailboxHistoryIndex + 3) % 4].WaitCount, 700000u);
}

// ---- budgets in virtual time ------------------------------------------------------------------

struct BudgetCase {
    const char* name;
    // Set on top of what Begin left, after which clear_flags are removed; a bit named in both ends
    // up clear.
    ULONG set_flags;
    ULONG clear_flags;
    USHORT login_timeout;
    USHORT ratov;
    std::vector<uint16_t> in;
    // The expected wait in seconds, turned into nanoseconds for the comparison.
    double seconds;
    uint16_t status;  // 0xF000, or 0x4005 for the ignore set
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
    *os << c.name;
}

class MailboxBudget : public MailboxTest, public ::testing::WithParamInterface<BudgetCase> {};

// Drops the command so that the engine waits its whole budget, then checks the time from both
// sides. Each case expects one doorbell and one time-out entry, whether the failure is hard or
// ignored.
TEST_P(MailboxBudget, UnansweredCommandWaitsItsBudget) {
    const BudgetCase& c = GetParam();
    Begin();
    a_->AdapterFlags = (a_->AdapterFlags | c.set_flags) & ~c.clear_flags;
    a_->LoginTimeout = c.login_timeout;
    a_->RATov = c.ratov;
    model_->drop_mailbox(c.in[0]);
    // The count is the length of the list, so the parameters reach the chip; flash access is told
    // apart by mailbox 1, where 5 waits 7 s and 6 waits 2 s.
    CallResult r = Call(c.in, UCHAR(c.in.size()), 1);
    const Nanoseconds budget = Nanoseconds(c.seconds * 1e9);
    EXPECT_GE(r.elapsed, budget);
    EXPECT_LT(r.elapsed, budget + kQuick);
    EXPECT_EQ(r.out[0], c.status);
    EXPECT_EQ(r.taken, 1u);
    EXPECT_EQ(Logged(TV_ERR_MAILBOX_TIMEOUT).size(), 1u);
    // Ends the test here if nothing was logged, because the next line reads the first element.
    ASSERT_FALSE(Logged(TV_ERR_MAILBOX_TIMEOUT).empty());
    EXPECT_EQ(Logged(TV_ERR_MAILBOX_TIMEOUT)[0]->unique_id, c.in[0]);
}

const ULONG kPoll = TV_AF_POLLING;
const ULONG kRestart = TV_AF_RESTART;
// With interrupts, login time-out 30 and R_A_TOV 50 change nothing: still 7 s. In polling mode the
// waits agree with the longest of 10 s, the login time-out and R_A_TOV + 1, so 5 and 14 give 15; a
// restart brings it back to 7 s. Commands 0x6F and 0x54 wait 1 s longer than the firmware's own 2
// x R_A_TOV + 1: R_A_TOV 3 gives 8 and 10 gives 22, while 2 would give 6 and is raised to the
// minimum of 7 for 0x54.
const BudgetCase kBudgets[] = {
    {"InterruptsGiveSevenSeconds", 0, kPoll, 30, 50, {kRegisterTest}, 7, TV_MBS_FATAL},
    {"InterruptsGiveRemoteRegisterReadsTwoSeconds",
     0,
     kPoll,
     30,
     50,
     {TV_MBC_READ_REMOTE_REG, 1, 0},
     2,
     TV_MBS_COMMAND_ERROR},
    {"FlashAccessAboveFiveTwoSecondsIgnored",
     0,
     kPoll,
     0,
     0,
     {TV_MBC_FLASH_ACCESS, 6},
     2,
     TV_MBS_COMMAND_ERROR},
    {"FlashAccessFiveSevenSecondsFatal", 0, kPoll, 0, 0, {TV_MBC_FLASH_ACCESS, 5}, 7, TV_MBS_FATAL},
    {"PollingWithLoginTimeoutFiveGivesTenSeconds",
     kPoll,
     kRestart,
     5,
     3,
     {kRegisterTest},
     10,
     TV_MBS_FATAL},
    {"PollingWithLoginTimeoutTwentyGivesTwentySeconds",
     kPoll,
     kRestart,
     20,
     3,
     {kRegisterTest},
     20,
     TV_MBS_FATAL},
    {"PollingUsesRATovWhenLonger", kPoll, kRestart, 5, 14, {kRegisterTest}, 15, TV_MBS_FATAL},
    {"PollingDuringRestartGivesSevenSeconds",
     kPoll | kRestart,
     0,
     20,
     3,
     {kRegisterTest},
     7,
     TV_MBS_FATAL},
    {"Command6FWaitsTwiceRATovPlusOne", kPoll, kRestart, 5, 3, {0x006F}, 8, TV_MBS_FATAL},
    {"ExecuteIocbWithInterruptsWaitsTwentyTwoSeconds",
     0,
     kPoll,
     5,
     10,
     {TV_MBC_EXECUTE_COMMAND_IOCB},
     22,
     TV_MBS_FATAL},
    {"ExecuteIocbNeverWaitsLessThanSevenSeconds",
     kPoll,
     kRestart,
     5,
     2,
     {TV_MBC_EXECUTE_COMMAND_IOCB},
     7,
     TV_MBS_FATAL},
};

INSTANTIATE_TEST_SUITE_P(Engine, MailboxBudget, ::testing::ValuesIn(kBudgets),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- answer copy ------------------------------------------------------------------------------

struct CopyCase {
    const char* name;
    uint16_t device_id;
    ULONG extra_flags3;
    uint16_t command;
    UCHAR in_count;
    // Registers not listed here must keep the fill value, so a case also fails when too much is
    // copied.
    std::vector<int> copied;  // registers above 7 that reach the caller
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class MailboxAnswerCopy : public MailboxTest, public ::testing::WithParamInterface<CopyCase> {};

// Both ends are included: Range(8, 15) gives eight registers.
std::vector<int> Range(int first, int last) {
    std::vector<int> r;
    for (int n = first; n <= last; ++n)
        r.push_back(n);
    return r;
}

// Tells apart three sources for each word above 7: the chip's register (0xA000 + n), the caller's
// fill value, and anything else, which is an error.
TEST_P(MailboxAnswerCopy, ReadsTheFurtherRegistersTheCommandReturns) {
    const CopyCase& c = GetParam();
    Begin(c.device_id);
    // The register test leaves 0xA000 + n in every answer register; the command itself then
    // answers mailboxes 0-7 only, so what the caller sees above 7 was read from the chip.
    std::vector<uint16_t> prime(32);
    prime[0] = kRegisterTest;
    for (uint16_t n = 1; n < 32; ++n)
        prime[n] = uint16_t(0xA000 + n);
    ASSERT_TRUE(Call(prime, 32, 32).result);
    // Set only after the priming call, so that it affects just the command under test.
    a_->ExtraFlags3 |= c.extra_flags3;
    model_->fail_mailbox(c.command, TV_MBS_COMPLETE, 0x0101);
    CallResult r = Call({c.command}, 1, c.in_count);
    a_->ExtraFlags3 = saved_.ExtraFlags3;
    ASSERT_TRUE(r.result);
    // The priming command left 0xA001 in mailbox 1, so 0x0101 proves that this answer belongs to
    // the second command.
    EXPECT_EQ(r.out[1], 0x0101);
    for (int n = 8; n < 32; ++n) {
        const bool copied = std::find(c.copied.begin(), c.copied.end(), n) != c.copied.end();
        EXPECT_EQ(r.out[n], copied ? 0xA000 + n : kFill) << "register " << n;
    }
}

// The cases sit on both sides of each threshold. The adapter ID needs 9 wanted registers for
// mailbox 8 and 16 for mailboxes 8-15, and 20 together with the fabric flag for 16-19. The wide
// commands need 20, and give 18 and 19 only, leaving 8-17 alone. About-firmware depends on the
// chip: on the 2031, 17 wanted registers bring mailboxes 14-17, so the caller's array must have
// room for index 17.
const CopyCase kCopies[] = {
    {"AdapterIdOn24xxWithNineGetsNothingMore", 0x2432, 0, TV_MBC_GET_ADAPTER_ID, 9, {}},
    {"AdapterIdOn25xxWithNineGetsMailbox8", 0x2532, 0, TV_MBC_GET_ADAPTER_ID, 9, {8}},
    {"AdapterIdWithSixteenGetsMailboxes8To15", 0x2532, 0, TV_MBC_GET_ADAPTER_ID, 16, Range(8, 15)},
    {"AdapterIdWithFabricPortNameGetsTo19", 0x2532, TV_XF3_FABRIC_PORT_NAME, TV_MBC_GET_ADAPTER_ID,
     20, Range(8, 19)},
    {"AdapterIdWithoutFabricPortNameStopsAt15", 0x2532, 0, TV_MBC_GET_ADAPTER_ID, 20, Range(8, 15)},
    {"WideCommandWithTwentyGetsMailboxes18And19", 0x2532, 0, 0x0044, 20, {18, 19}},
    {"WideCommandBelowTwentyStaysInsideTheAnswer", 0x2532, 0, 0x0045, 19, {}},
    {"AboutFirmwareOn25xxGetsNothingMore", 0x2532, 0, TV_MBC_ABOUT_FIRMWARE, 26, {}},
    {"AboutFirmwareOn2031GetsMailboxes14To17", 0x2031, 0, TV_MBC_ABOUT_FIRMWARE, 17, Range(14, 17)},
    {"AboutFirmwareOn2031BelowSeventeenGetsNothingMore", 0x2031, 0, TV_MBC_ABOUT_FIRMWARE, 16, {}},
    {"AboutFirmwareOn27xxGetsMailboxes8To25", 0x2261, 0, TV_MBC_ABOUT_FIRMWARE, 26, Range(8, 25)},
};

INSTANTIATE_TEST_SUITE_P(Engine, MailboxAnswerCopy, ::testing::ValuesIn(kCopies),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- single behaviours ------------------------------------------------------------------------

TEST_F(MailboxTest, RemovalMidWaitEndsAtOnceWithAHardFailure) {
    Begin();
    model_->drop_mailbox(kRegisterTest);
    // The event fires in virtual time while the engine stalls, so the command is already issued
    // and being waited for when the registers disappear.
    host.schedule(
        1 * kMillisecond, [this] { model_->vanish(); }, "test: surprise removal");
    CallResult r = Call({kRegisterTest}, 1, 1);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.out[0], TV_MBS_FATAL);
    EXPECT_TRUE(HasLine("TvMailboxCommandEx: rInterruptStatus ffff is 0xFFFF, HBA "));
    // The failure goes straight to recovery, which finds the registers gone.
    EXPECT_TRUE(
        HasLine("TvProcessSystemError: RCP Regs not accessible, intrStat ffffffff MB0 ffff"));
    EXPECT_NE(a_->AdapterFlags & TV_AF_DISABLED, 0u);
    // A removed adapter is not a time-out, so the wait ends without the time-out entry.
    EXPECT_TRUE(Logged(TV_ERR_MAILBOX_TIMEOUT).empty());
    EXPECT_EQ(LastHistory().Status, TV_MBS_FATAL);
}

TEST_F(MailboxTest, HardFailureLeavesStateZeroFlagsClearAndOneFatalHistoryEntry) {
    Begin();
    // Any value other than 0 will do; without it the check below could pass although the engine
    // never touched the state.
    a_->AdapterState = 4;
    model_->drop_mailbox(kRegisterTest);
    CallResult r = Call({kRegisterTest}, 1, 1);
    EXPECT_EQ(r.out[0], TV_MBS_FATAL);
    EXPECT_EQ(a_->AdapterState, 0u);
    EXPECT_EQ(a_->AdapterFlags &
                  (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED | TV_AF_SYSTEM_ERROR),
              0u);
    int fatal = 0;
    for (const TvMailboxHistoryEntry& e : a_->MailboxHistory)
        fatal += e.Status == TV_MBS_FATAL;
    // The failing command closes its history entry once; a second close on the way through
    // recovery would make this 2.
    EXPECT_EQ(fatal, 1);
    EXPECT_EQ(CountLines("TvMailboxCommandEx : Entry "), 4u);
}

TEST_F(MailboxTest, SystemErrorGenerationLeavesBothEngineBitsSetAndTheNextCommandGetsItsOwnAnswer) {
    Begin();
    CallResult r = Call({TV_MBC_GENERATE_SYSTEM_ERROR}, 1, 1);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.taken, 0u) << "returned before the firmware took it";
    // The engine returns without waiting, so nothing has cleared these bits when it does. The
    // following command has to cope with them and must not take the captured bit for its own
    // completion.
    EXPECT_EQ(a_->AdapterFlags & (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED),
              ULONG(TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED));
    EXPECT_EQ(LastHistory().Command, TV_MBC_GENERATE_SYSTEM_ERROR);
    // No status exists yet, so the entry is closed with the command code itself in the status
    // field.
    EXPECT_EQ(LastHistory().Status, TV_MBC_GENERATE_SYSTEM_ERROR);
    // Whatever the firmware raised meanwhile is serviced as the interrupt routine would.
    Run([&] {
        // Gives the model 1 ms of virtual time to take the doorbell and raise its interrupts
        // before they are drained.
        StorPortStallExecution(1000);
        // One interrupt is serviced in each round, and the loop ends when the chip reports no
        // more; the short stall lets the next one appear.
        while (StorPortReadRegisterUlong(a_, (PULONG)(a_->Regs24 + TV_REG_INTERRUPT_STATUS)) &
               TV_ISR_RISC_INTERRUPT) {
            TvIsr24(a_, 0xFFFFFFFF);
            StorPortStallExecution(10);
        }
        return 0;
    });
    // A dump read is what follows a generated system error; it must get its own answer, not
    // the snapshot of the command before.
    model_->fail_mailbox(TV_MBC_DUMP_RISC_RAM_EXT, TV_MBS_COMPLETE, 0x5A5A);
    CallResult next = Call({TV_MBC_DUMP_RISC_RAM_EXT}, 1, 2);
    EXPECT_TRUE(next.result);
    EXPECT_EQ(next.taken, 1u);
    EXPECT_EQ(next.out[1], 0x5A5A);
    EXPECT_FALSE(HasLine("deserialized"));
}

TEST_F(MailboxTest, OutstandingCommandIsReportedAndTheNewOneProceeds) {
    Begin();
    // Imitates a caller that did not wait for its turn. The engine takes no lock, so it can only
    // report the overlap and go on.
    a_->AdapterFlags |= TV_AF_MAILBOX_OUTSTANDING;
    EXPECT_TRUE(Call({kRegisterTest, 7}, 2, 2).result);
    EXPECT_TRUE(HasLine("TvMailboxCommandEx: deserialized mb af "));
}

TEST_F(MailboxTest, OutstandingCommandReportShowsADoorbellTheFirmwareHasNotTaken) {
    Begin();
    // A doorbell rung just now and nothing captured: HCCR bit 6 still reads set.
    model_->bar_write(TavrinAdapter::kRegisterBar, TV_REG_MAILBOX(0), 2, kRegisterTest);
    model_->bar_write(TavrinAdapter::kRegisterBar, TV_REG_HCCR, 4, TV_HCCR_SET_HOST_INTERRUPT);
    a_->AdapterFlags |= TV_AF_MAILBOX_OUTSTANDING;
    CallResult r = Call({kRegisterTest, 7}, 2, 2);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.out[1], 7);
    // The value 40 is the pending bit of HCCR. After the two counts come the new command, 6, and
    // its parameters: the 7 given here and the zeros Call padded with.
    EXPECT_TRUE(HasLine(" hccr 40 - cInCnt 2 cOutCnt 2 Param 6: 7 0 0 0 0 0 0 0 0 0"));
}

// A RISC that halts while the engine polls: the interrupt routine raises the fatal bit and the
// wait ends at once, without the time-out log.
TEST_F(MailboxTest, SystemErrorRaisedWhileWaitingEndsAtOnceWithAHardFailure) {
    Begin();
    model_->drop_mailbox(kRegisterTest);
    host.schedule(
        1 * kMillisecond, [this] { model_->pause_risc(); }, "test: RISC halts");
    CallResult r = Call({kRegisterTest}, 1, 1);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.out[0], TV_MBS_FATAL);
    // The halt comes at 1 ms; the extra 100 µs allow two poll stalls for the engine to notice it.
    EXPECT_LT(r.elapsed, 1 * kMillisecond + 100 * kMicrosecond);
    EXPECT_TRUE(Logged(TV_ERR_MAILBOX_TIMEOUT).empty());
    size_t paused = 0;
    for (const sim::EventRecord* e : host.event_log().of_driver("tvport")) {
        // The lower half of the code varies with the register contents, so only the upper half is
        // compared.
        paused += (e->error_code & 0xFFFF0000) == TV_ERR_RISC_PAUSED;  // + the HCCR bits
    }
    EXPECT_EQ(paused, 1u);
    EXPECT_EQ(a_->AdapterFlags &
                  (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED | TV_AF_SYSTEM_ERROR),
              0u);
    EXPECT_EQ(LastHistory().Status, TV_MBS_FATAL);
}

// Unlike the hard failure above, an ignored command clears only its own two bits. The system error
// bit must survive, because the engine starts no recovery here and the halt would otherwise go
// unnoticed.
TEST_F(MailboxTest, SystemErrorWhileAnIgnoredCommandWaitsIsLeftForTheDpc) {
    Begin();
    model_->drop_mailbox(TV_MBC_READ_REMOTE_REG);
    host.schedule(
        1 * kMillisecond, [this] { model_->pause_risc(); }, "test: RISC halts");
    CallResult r = Call({TV_MBC_READ_REMOTE_REG, 0x10, 0}, 3, 3);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.out[0], TV_MBS_COMMAND_ERROR);
    EXPECT_LT(r.elapsed, 1 * kMillisecond + 100 * kMicrosecond);
    EXPECT_TRUE(HasLine("TvMailboxCommandEx: Mbcmd 9 10, ignore timeout"));
    EXPECT_NE(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u)
        << "the adapter DPC still acts on the halted RISC";
    EXPECT_EQ(a_->AdapterFlags & (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED), 0u);
}

TEST_F(MailboxTest, HistoryIsAFourEntryRing) {
    Begin();
    const ULONG first = a_->MailboxHistoryIndex;
    // Applies to the first register test only; the second one completes normally, as its history
    // entry shows below.
    model_->fail_mailbox(kRegisterTest, 0x4006);
    const uint16_t commands[] = {kRegisterTest, kRegisterTest, 0x0044, kRegisterTest, 0x0045};
    for (uint16_t c : commands)
        Call({c}, 1, 1);
    // Five closes move the index on by five, which is one entry past the start: from 2 it goes to
    // 3, 0, 1, 2 and 3.
    EXPECT_EQ(a_->MailboxHistoryIndex, (first + 5) % 4);
    // The fifth command overwrote the first entry.
    const TvMailboxHistoryEntry& fifth = a_->MailboxHistory[first];
    EXPECT_EQ(fifth.Command, 0x0045);
    EXPECT_EQ(fifth.Status, TV_MBS_INVALID_COMMAND);
    const TvMailboxHistoryEntry& second = a_->MailboxHistory[(first + 1) % 4];
    EXPECT_EQ(second.Command, kRegisterTest);
    EXPECT_EQ(second.Status, TV_MBS_COMPLETE);
    const TvMailboxHistoryEntry& third = a_->MailboxHistory[(first + 2) % 4];
    EXPECT_EQ(third.Command, 0x0044);
    // The time is stored in two 32-bit halves, which must be joined before comparing, as the lower
    // half alone can wrap.
    const ULONG64 t2 = (ULONG64(second.TimeHigh) << 32) | second.TimeLow;
    const ULONG64 t5 = (ULONG64(fifth.TimeHigh) << 32) | fifth.TimeLow;
    EXPECT_GT(t5, t2);
    EXPECT_GT(t2, 0u);
}

// The caller still gets the error status; only the trace line that other commands write for such a
// status is left out.
TEST_F(MailboxTest, PortNameErrorsAreNotPrinted) {
    Begin();
    model_->fail_mailbox(TV_MBC_GET_PORT_NAME, 0x4005);
    CallResult r = Call({TV_MBC_GET_PORT_NAME}, 1, 1);
    EXPECT_EQ(r.out[0], TV_MBS_COMMAND_ERROR);
    EXPECT_FALSE(HasLine("TvMailboxCommandEx: Mbcmd 6a Status"));
}

}  // namespace
}  // namespace tv::testing
