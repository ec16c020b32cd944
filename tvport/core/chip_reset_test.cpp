// Chip reset and the hardware semaphore on the model: the reset's outcomes with each chip fault
// (registers gone, DMA never idle, ROM never back, wrong product identifier, a dump running)
// and the semaphore's paths (free, forced elsewhere beyond 2 s, never granted).
#include <string>

#include <gtest/gtest.h>

#include "tvport/core/chip.h"
#include "tvport/core/errorlog.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::kSecond;

class ChipResetTest : public TvTest {
  protected:
    TvDeviceExtension* Begin(uint16_t device_id) {
        model_ = AddAdapter(device_id);
        adapter_ = Start(*model_);
        if (adapter_ == nullptr)
            return nullptr;
        a_ = Ext(adapter_);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        host.debug().clear();
        return a_;
    }
    BOOLEAN Reset() {
        BOOLEAN ok = FALSE;
        AsDriver(sim::kPassiveLevel, [&] { ok = TvResetRcp(a_); });
        return ok;
    }
    sim::Nanoseconds AcquireSemaphore() {
        const auto start = host.now();
        AsDriver(sim::kPassiveLevel, [&] { TvI2CAcquireSemaphore(a_); });
        return host.now() - start;
    }

    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
};

TEST_F(ChipResetTest, AHealthyChipComesBackWithItsRomAndTheFatalFlagCleared) {
    ASSERT_NE(Begin(0x2532), nullptr);
    const uint64_t resets = model_->state().resets;
    const ULONG64 count = a_->ResetCount;
    a_->AdapterFlags |= TV_AF_SYSTEM_ERROR;
    a_->ResetStatus = 0x5A;
    EXPECT_TRUE(Reset());
    EXPECT_EQ(model_->state().resets, resets + 1);
    EXPECT_EQ(a_->ResetCount, count + 1);
    EXPECT_EQ(a_->ResetStatus, 0);
    EXPECT_EQ(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u);
    ASSERT_FALSE(model_->state().gpio_writes.empty());
    EXPECT_EQ(model_->state().gpio_writes.back(), 0x140000u);  // LED bits enabled, all off
    EXPECT_EQ(model_->state().risc, sim::tavrin::RiscState::kRom);
    EXPECT_TRUE(HasLine("TvResetRcp: (AF "));
    EXPECT_TRUE(HasLine(") AFLAG_FATAL_ERROR is set, clear it"));
    EXPECT_TRUE(HasLine("TvI2CAcquireSemaphore: acquired"));  // 25xx parts take the semaphore
    const ULONG64 when = (ULONG64(a_->LastResetTimeHigh) << 32) | a_->LastResetTimeLow;
    EXPECT_NE(when, 0u);
}

TEST_F(ChipResetTest, A24xxPartResetsWithoutTheSemaphore) {
    ASSERT_NE(Begin(0x2432), nullptr);
    EXPECT_TRUE(Reset());
    EXPECT_FALSE(HasLine("TvI2CAcquireSemaphore"));
    EXPECT_EQ(model_->state().semaphore, 0u);
}

TEST_F(ChipResetTest, UnreachableRegistersFailTheResetAndAreLogged) {
    ASSERT_NE(Begin(0x2432), nullptr);
    const size_t gpio_writes = model_->state().gpio_writes.size();
    model_->vanish();
    EXPECT_FALSE(Reset());
    EXPECT_EQ(model_->state().gpio_writes.size(), gpio_writes);  // nothing written after the check
    EXPECT_TRUE(HasLine("TvResetRcp: RCP Regs not accessible, intrStat ffffffff"));
    auto records = host.event_log().of_driver("tvport");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()->unique_id, TV_ERR_REGISTERS);
}

TEST_F(ChipResetTest, DmaThatNeverGoesIdleIsWaitedForThenTheResetGoesOn) {
    ASSERT_NE(Begin(0x2432), nullptr);
    model_->faults().dma_stuck = true;
    const auto start = host.now();
    EXPECT_TRUE(Reset());
    EXPECT_GE(host.now() - start, 300 * kMillisecond);  // 30,000 polls of 10 us
}

TEST_F(ChipResetTest, ARomThatNeverComesBackFailsWithTheSevenDiagnosticWords) {
    ASSERT_NE(Begin(0x2432), nullptr);
    model_->faults().rom_never_ready = true;
    // The soft reset finished within the first 100 us; the ROM's busy value 4 then stayed in
    // mailbox 0 through both mailbox waits, the last one of 6,000,000 polls (0x5B8D80: halves
    // 8d80 and 5b). The words sit in the snapshot slots the message names (mb5 is not one).
    a_->MailboxSnapshot[5] = 0x5555;
    EXPECT_FALSE(Reset());
    EXPECT_EQ(a_->MailboxSnapshot[1], 4);
    EXPECT_EQ(a_->MailboxSnapshot[2] & 1, 0);
    EXPECT_EQ(a_->MailboxSnapshot[3], 4);
    EXPECT_EQ(a_->MailboxSnapshot[4], 4);
    EXPECT_EQ(a_->MailboxSnapshot[5], 0x5555);
    EXPECT_EQ(a_->MailboxSnapshot[6], 0x8D80);
    EXPECT_EQ(a_->MailboxSnapshot[7], 0x5B);
    EXPECT_TRUE(HasLine("TvResetRcp: Chip reset timeout mb0 "));
    EXPECT_TRUE(HasLine(" mb3 4 mb4 4 mb6 8d80 mb7 5b"));
}

TEST_F(ChipResetTest, AChipWithoutTheProductIdentifierFailsTheReset) {
    ASSERT_NE(Begin(0x2432), nullptr);
    model_->faults().wrong_product_id = true;
    a_->AdapterFlags |= TV_AF_SYSTEM_ERROR;
    EXPECT_FALSE(Reset());
    EXPECT_TRUE(HasLine("TvResetRcp: Failed chip product ID test, MB0-3 0000 4953 5020 0001"));
    EXPECT_NE(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u);  // cleared only by a good reset
}

TEST_F(ChipResetTest, AResetDuringADumpDoesNothing) {
    ASSERT_NE(Begin(0x2532), nullptr);
    const uint64_t resets = model_->state().resets;
    const ULONG64 count = a_->ResetCount;
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
    EXPECT_FALSE(Reset());
    a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
    EXPECT_EQ(model_->state().resets, resets);
    EXPECT_EQ(a_->ResetCount, count);
    EXPECT_TRUE(HasLine("TvResetRcp: Skipped because fw debug dump is in progress"));
    EXPECT_FALSE(HasLine("TvI2CAcquireSemaphore"));
}

struct SemaphoreCase {
    const char* name;
    sim::Nanoseconds force_elsewhere;  // another function holds the force flag this long
    sim::Nanoseconds held_elsewhere;   // another function holds the semaphore this long
    sim::Nanoseconds held_from;        // ... starting this late
    sim::Nanoseconds elapsed;          // virtual time the call takes
    bool forced;                       // ends by forcing
    const char* line;
    unsigned force_reads = 0;  // this many semaphore reads show the force flag ...
    bool flicker = false;      // ... every other one of them (set, clear, set, ...)
};

TEST_F(ChipResetTest, TheSemaphoreIsAcquiredOrForcedWithinItsBudget) {
    const SemaphoreCase cases[] = {
        {"free", 0, 0, 0, 0, false, "TvI2CAcquireSemaphore: bit0==1, bit15==0, goto ACQUIRED"},
        {"forced elsewhere beyond 2 s", 3 * kSecond, 0, 0, 2 * kSecond, false,
         "TvI2CAcquireSemaphore: 2-sec timed out and bit15==1"},
        {"never granted", 0, 10 * kSecond, 0, 2500 * kMillisecond, true,
         "TvI2CAcquireSemaphore: bit0==0, 2.5-sec timed out, goto FORCE"},
        {"forced elsewhere, then held", 3 * kSecond, 9 * kSecond, 1 * kSecond, 4500 * kMillisecond,
         true, "TvI2CAcquireSemaphore: retrying"},
        // Cleared after 2 s and forced again at once: the second wait starts at 2 s of the 4.5.
        {"forced again after it was cleared", 0, 0, 0, 4510 * kMillisecond, true,
         "TvI2CAcquireSemaphore: exceeded elapsed time 4.5sec (B)", 600},
        // Gone at every first look and back at every request: no stall, the retries run out.
        {"force flag back at every retry", 0, 0, 0, 0, true,
         "TvI2CAcquireSemaphore: force flag back at every retry, goto FORCE", 1000, true},
    };
    for (const SemaphoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Begin(0x2532), nullptr);
        auto& faults = model_->faults();
        const auto now = host.now();
        if (c.force_elsewhere)
            faults.semaphore_force_until = now + c.force_elsewhere;
        if (c.held_elsewhere && c.held_from == 0)
            faults.semaphore_other_until = now + c.held_elsewhere;
        if (c.held_from) {
            host.schedule(c.held_from, [&faults, until = now + c.held_from + c.held_elsewhere] {
                faults.semaphore_other_until = until;
            });
        }
        for (unsigned n = 0; n < c.force_reads; ++n)
            faults.semaphore_force_reads.push_back(!c.flicker || n % 2 == 0);
        const auto elapsed = AcquireSemaphore();
        EXPECT_GE(elapsed, c.elapsed);
        EXPECT_LT(elapsed, c.elapsed + 50 * kMillisecond);
        EXPECT_NE(model_->state().semaphore & 0x1, 0u);  // held by this function
        EXPECT_EQ((model_->state().semaphore & 0x8000) != 0, c.forced);
        EXPECT_EQ(HasLine("TvI2CAcquireSemaphore: forcing"), c.forced);
        EXPECT_TRUE(HasLine(c.line));
        EXPECT_TRUE(HasLine("TvI2CAcquireSemaphore: acquired"));
        if (c.flicker) {
            EXPECT_EQ(CountLines("TvI2CAcquireSemaphore: retrying"),
                      450u);  // one per 10-ms slot of 4.5 s
        }
        faults.semaphore_force_reads.clear();
        faults.semaphore_force_until = 0;
        faults.semaphore_other_until = 0;
        host.run_for(10 * kSecond);  // the scheduled hold runs out before the next case
        faults.semaphore_other_until = 0;
    }
}

}  // namespace
}  // namespace tv::testing
