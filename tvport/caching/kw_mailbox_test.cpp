// The caching family's mailbox on the caching adapter model: retries and their end, the failure
// classes, the eight output words, the completion time-out, the history and polling with the
// interrupt mask closed.
#include <cstring>

#include "tvport/testing/kw_fixture.h"

using namespace tv::testing;
using sim::kSecond;

namespace {

// The fixture boots the adapter model before each test, so every command below starts from a
// working adapter in a known firmware state.
class KwMailboxTest : public KwFixture {
  protected:
    void SetUp() override { ASSERT_NE(Boot(), nullptr); }
    // Runs the command at passive level through the driver entry. InCount is taken from the
    // vector's size, so a test chooses the input registers by the values it lists; out must hold
    // eight words, because TvKWMailboxCmdEx fills them all.
    BOOLEAN Command(std::vector<ULONG> in, UCHAR out_count, ULONG* out) {
        BOOLEAN ok = FALSE;
        AsDriver(sim::kPassiveLevel,
                 [&] { ok = TvKWMailboxCmdEx(a_, out, (UCHAR)in.size(), out_count, in.data()); });
        return ok;
    }
    // A record matching in both unique_id and error_code still counts once, since the two
    // comparisons are joined before the addition.
    size_t ErrorsWith(uint32_t code) {
        size_t n = 0;
        for (const sim::EventRecord* r : Errors())
            n += r->unique_id == code || r->error_code == code;
        return n;
    }
};

// A fault with count 0 applies to every attempt. All KW_MAILBOX_ATTEMPTS are used up, each ringing
// the doorbell and logging the busy line, but the error log gets a single entry after the last
// one.
TEST_F(KwMailboxTest, BusyThreeTimesEndsInAHardFailure) {
    model_->faults().mailbox.push_back({0x08, 0, 0x0004, false});
    const size_t before = CountMailbox(0x08);
    ULONG out[8];
    EXPECT_FALSE(Command({0x08}, 4, out));
    EXPECT_EQ(out[0], 0xF000u);
    EXPECT_EQ(CountMailbox(0x08) - before, 3u);
    EXPECT_EQ(CountLines("TvKWMailboxCmdEx: Mbcmd 8, RCP busy"), 3u);
    EXPECT_TRUE(HasLine("TvKWMailboxCmdEx: Mbcmd 8, busy timeout"));
    EXPECT_EQ(ErrorsWith(0x4FFF0000), 1u);
    EXPECT_EQ(a_->AdapterState, 0u);
    // Both bits must be clear after the failure, or the next command would be reported as
    // deserialized or would take a stale capture for its own completion.
    EXPECT_EQ(a_->AdapterFlags & (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED), 0u);
}

// With count 1 only the first attempt sees busy; the second completes, and a retry that succeeds
// leaves no error-log entry.
TEST_F(KwMailboxTest, BusyOnceThenCompleteSucceeds) {
    model_->faults().mailbox.push_back({0x08, 1, 0x0004, false});
    ULONG out[8];
    EXPECT_TRUE(Command({0x08}, 4, out));
    EXPECT_EQ(out[0], 0x4000u);
    EXPECT_EQ(ErrorsWith(0x4FFF0000), 0u);
}

// The pattern shows that every word is overwritten even though OutCount is 1.
TEST_F(KwMailboxTest, AnOutputCountOfOneStillFillsEightWords) {
    ULONG out[8];
    for (ULONG& w : out)
        w = 0xA5A5A5A5;
    ASSERT_TRUE(Command({0x08}, 1, out));
    // MB1-MB4: the version text "2.1.04.3" in little-endian words, zero-filled.
    const char text[16] = "2.1.04.3";
    // The eight characters fill MB1 and MB2, the first being "2.1." or 0x2E312E32; MB3 and MB4
    // must be zero.
    for (int r = 0; r < 4; r++) {
        uint32_t word;
        std::memcpy(&word, text + 4 * r, 4);
        EXPECT_EQ(out[r + 1], word) << r;
    }
    for (int r = 5; r < 8; r++)
        EXPECT_NE(out[r], 0xA5A5A5A5u) << r;
}

TEST_F(KwMailboxTest, FailureClassesAndTheirMessages) {
    struct Case {
        ULONG command;
        uint16_t status;
        bool mb_line;
    } cases[] = {
        {0x6A, 0x4005, false},  // Deregister Driver: never the MB1-3 line
        {0x08, 0x4005, true},
        {0x08, 0x4020, true},
        {0x08, 0x4008, false},  // the quiet class
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The debug lines are cleared and the fault list is replaced for each case, so the count
        // of MB1-3 lines belongs to this case alone.
        host.debug().clear();
        model_->faults().mailbox = {{uint16_t(c.command), 0, c.status, false}};
        ULONG out[8];
        EXPECT_FALSE(Command({c.command}, 1, out));
        EXPECT_EQ(out[0], c.status);
        EXPECT_EQ(CountLines("MB1-3"), c.mb_line ? 1u : 0u);
        EXPECT_EQ(a_->AdapterState, KW_FW_INITIALISING);  // a judged failure is no hard failure
    }
}

// 1,000,000 polls of 10 µs make ten seconds. The eleven-second bound also proves that a time-out
// is not retried, as three attempts would need thirty.
TEST_F(KwMailboxTest, CompletionTimeOutAfterTenSecondsOfPolling) {
    model_->faults().mailbox.push_back({0x08, 0, 0x4000, true});
    const sim::Nanoseconds began = host.now();
    ULONG out[8];
    EXPECT_FALSE(Command({0x08}, 4, out));
    EXPECT_GE(host.now() - began, 10 * kSecond);
    EXPECT_LT(host.now() - began, 11 * kSecond);
    EXPECT_EQ(out[0], 0xF000u);
    EXPECT_TRUE(HasLine("TvKWMailboxCmdEx: Mbcmd 8 completion timeout"));
    EXPECT_EQ(ErrorsWith(0x4FFF0000), 1u);
    // MailboxHistoryIndex names the next entry to fill, so the last one is a step back modulo 4:
    // index 0 gives entry 3.
    const ULONG last = (a_->MailboxHistoryIndex + 3) % 4;
    EXPECT_EQ(a_->MailboxHistory[last].Command, 0x08);
    EXPECT_EQ(a_->MailboxHistory[last].Status, 0xF000);
}

// The first command must succeed without touching the history; once the flag is cleared, the same
// command fills the entry at index and moves on.
TEST_F(KwMailboxTest, HistoryIsLeftAloneDuringADump) {
    ULONG out[8];
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;  // a capture is running (set by the dump entry)
    TvMailboxHistoryEntry saved[4];
    std::memcpy(saved, a_->MailboxHistory, sizeof(saved));
    const ULONG index = a_->MailboxHistoryIndex;
    ASSERT_TRUE(Command({0x08}, 4, out));
    EXPECT_EQ(std::memcmp(saved, a_->MailboxHistory, sizeof(saved)), 0);
    EXPECT_EQ(a_->MailboxHistoryIndex, index);
    a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
    ASSERT_TRUE(Command({0x08}, 4, out));
    EXPECT_EQ(a_->MailboxHistoryIndex, (index + 1) % 4);
    EXPECT_EQ(a_->MailboxHistory[index].Command, 0x08);
    EXPECT_EQ(a_->MailboxHistory[index].Status, 0x4000);
    // WaitCount holds the poll budget passed to TvMbOpenHistory, not the number of polls used.
    EXPECT_EQ(a_->MailboxHistory[index].WaitCount, 1000000u);
}

// No interrupt can be delivered here, so the command completes only because TvKWMbWait reads the
// host status and calls TvIsr itself.
TEST_F(KwMailboxTest, CompletesWithTheInterruptMaskClosed) {
    AsDriver(sim::kPassiveLevel, [&] { TvKWWrite0(a_, KW_REG_INTERRUPT_MASK, 0); });
    const uint64_t interrupts = model_->state().interrupts_raised;
    ULONG out[8];
    EXPECT_TRUE(Command({0x08}, 4, out));
    EXPECT_EQ(out[0], 0x4000u);
    EXPECT_EQ(model_->state().interrupts_raised, interrupts);
    EXPECT_EQ(model_->state().status & 1, 0u);  // the poll acknowledged it
}

TEST_F(KwMailboxTest, InputRegistersAreWrittenLastToFirst) {
    // The model refuses a doorbell whose MB0 was not written last; INIT FIRMWARE with MB1 = 0.
    ULONG out[8];
    EXPECT_TRUE(Command({0x60, 0}, 2, out));
    EXPECT_EQ(model_->state().protocol_errors.size(), 0u);
}

}  // namespace
