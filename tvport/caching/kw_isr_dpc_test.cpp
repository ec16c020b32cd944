// The caching family's interrupt routine and DPC on the caching adapter model: which sources are
// decoded when, the port-update queue, the fatal events and an adapter that is gone.
#include <cstring>

#include "tvport/caching/caching.h"
#include "tvport/testing/kw_fixture.h"

using namespace tv::testing;
using sim::kMillisecond;
using sim::kSecond;

namespace {

class KwIsrTest : public KwFixture {
  protected:
    void SetUp() override {
        ASSERT_NE(Boot(), nullptr);
        RunFor(10 * kSecond);  // past the start's pause
        host.debug().clear();
    }
    BOOLEAN Interrupt() {
        BOOLEAN claimed = FALSE;
        AsDriver(sim::kDirql, [&] { claimed = TvKWIsr(a_, (ULONG)-1); });
        return claimed;
    }
    size_t TvKWIsrLines() { return CountLines("TvKWIsr: "); }
};

TEST_F(KwIsrTest, ResponseOnlyInDpcModeClosesTheMaskAndDefersToTheDpc) {
    AsDriver(sim::kPassiveLevel, [&] { TvKWWrite0(a_, KW_REG_INTERRUPT_MASK, 0); });
    // Handle 0x10 names a driver command without a request: its answer is only released.
    a_->KW.Queue->OutstandingTable[0x10] = TvKWSlotValue(a_, KW_SLOT_INTERNAL_SCSI);
    ASSERT_TRUE(SendCommandEntry(0x10));
    ASSERT_TRUE(host.run_until([&] { return model_->state().status == 2; }, host.now() + kSecond));
    AsDriver(sim::kDirql, [&] {
        EXPECT_TRUE(TvKWIsr(a_, (ULONG)-1));
        EXPECT_EQ(model_->state().mask, 0u);
        EXPECT_FALSE(HasLine("TvKWProcessResponseQueue"));  // not at DIRQL
    });
    RunFor(kMillisecond);
    EXPECT_EQ(TvKWIsrLines(), 0u);
    EXPECT_EQ(a_->KW.Queue->OutstandingTable[0x10], 0u);  // answered in the DPC's pass
    EXPECT_EQ(model_->state().response_out, model_->state().response_in);
    EXPECT_EQ(model_->state().status & 2, 0u);
    EXPECT_EQ(model_->state().mask, 7u);  // the DPC opened it again
}

// With `dpc`=0 the interrupt routine runs the DPC body itself: the response pass and the
// device-list work still happen, and the mask stays open.
class KwIsrInlineTest : public KwFixture {};

TEST_F(KwIsrInlineTest, WithoutTheDpcTheBodyRunsInTheInterrupt) {
    ASSERT_NE(Boot({}, "dpc=0"), nullptr);
    RunFor(10 * kSecond);
    EXPECT_EQ(a_->DpcWord & KW_DPC_USE, 0);
    model_->post_event(0x8014, {0xFFFF, 0, 0});
    RunFor(10 * kMillisecond);
    EXPECT_EQ(CountMailbox(KW_MBC_EXECUTE_IOCB), 1u);  // the node-ID bitmap: no targets
    EXPECT_EQ(model_->state().status, 0u);
    EXPECT_EQ(model_->state().mask, 7u);
}

TEST_F(KwIsrTest, WithoutStatusBitsNothingIsClaimed) {
    EXPECT_FALSE(Interrupt());
}

TEST_F(KwIsrTest, PortUpdatesFullOrQueued) {
    model_->post_event(0x8014, {0xFFFF, 0x0001, 0x0009});
    RunFor(10 * kMillisecond);
    EXPECT_EQ(a_->RscnIn, 0u);  // a full update stores nothing
    EXPECT_EQ(CountMailbox(KW_MBC_EXECUTE_IOCB), 1u);
    EXPECT_FALSE(HasLine("TvKWProcPortUpdate"));
    model_->post_event(0x8014, {0x0003, 0x0001, 0x0009});
    RunFor(10 * kMillisecond);
    EXPECT_EQ(a_->RscnQueue[0], 0x00010009u);
    EXPECT_EQ(a_->RscnIn, 1u);
    EXPECT_TRUE(HasLine("TvKWProcPortUpdate: Process targetinfo 10009 from index 0"));
    EXPECT_EQ(model_->state().status & 4, 0u);
}

TEST_F(KwIsrTest, TheHundredTwentyEighthQueuedUpdateDropsTheOldest) {
    a_->KW.PortUpdateState = 1;  // an update in progress (the device-list work sets it) holds them
    for (uint32_t i = 0; i < 128; i++)
        model_->post_event(0x8014, {0x0001, 0x0002, i});
    RunFor(100 * kMillisecond);
    EXPECT_EQ(model_->state().events.size() >= 128, true);
    EXPECT_EQ(a_->RscnIn, 0u);
    EXPECT_EQ(a_->RscnOut, 1u);
    EXPECT_EQ(a_->RscnQueue[1], 0x00020001u);
    EXPECT_EQ(a_->RscnQueue[127], 0x0002007Fu);
    EXPECT_EQ(CountLines("TvKWIsr: RSCN Q full (in 0 == out 0)"), 1u);
}

TEST_F(KwIsrTest, AFabricOrRepeatedUpdateAbortsTheCurrentOne) {
    a_->KW.PortUpdateState = 1;
    a_->CurrentRscn = 0x00010005;  // the update in progress (the device-list work keeps it)
    model_->post_event(0x8014, {0x0001, 0x0001, 0x0005});
    RunFor(10 * kMillisecond);
    EXPECT_TRUE(a_->AdapterFlags & KW_AF_ABORT_UPDATE);
    EXPECT_TRUE(HasLine("TvKWIsr: RSCN is fabric or same as current RSCN 00010005"));
}

TEST_F(KwIsrTest, SystemErrorLogsPausesAndDumpsInTheSameInterrupt) {
    const size_t pauses = CountCalls(sim::storport::CallKind::Pause);
    model_->post_event(0x8003, {0x0011, 0x0022, 0x0033, 4, 5, 6, 7});
    RunFor(10 * kMillisecond);
    EXPECT_TRUE(
        HasLine("TvKWIsr: System/Transfer Error (8003) MB1-7 0011 0022 0033 0004 0005 0006 0007"));
    ASSERT_EQ(Errors().size(), 1u);
    // The event-log work-around carries the code as the unique value.
    EXPECT_EQ(Errors()[0]->unique_id, 0x80030011u);
    EXPECT_EQ(CountCalls(sim::storport::CallKind::Pause) - pauses, 1u);
    EXPECT_EQ(adapter_->call_log().back().kind == sim::storport::CallKind::Pause ||
                  adapter_->call_log().back().value == 240,
              true);
    EXPECT_EQ(a_->PauseSeconds, 240);
    EXPECT_TRUE(a_->AdapterFlags & TV_AF_PAUSED);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_SYSTEM_ERROR);
    EXPECT_TRUE(HasLine("TvKWRCPDebugDump24: not built"));
    EXPECT_TRUE(a_->AdapterFlags & TV_AF_DISABLED);  // the recovery stand-in's end
    EXPECT_EQ(a_->AdapterState, 0u);
}

TEST_F(KwIsrTest, StoppedAdapterNeitherDecodesNorAcknowledgesEvents) {
    a_->AdapterFlags |= TV_AF_STOPPED;  // as a stop or a vanished adapter leaves it
    model_->post_event(0x8005);
    RunFor(10 * kMillisecond);
    EXPECT_EQ(TvKWIsrLines(), 0u);
    EXPECT_EQ(model_->state().status & 4, 4u);
    EXPECT_EQ(model_->state().mask, 0u);  // closed instead of firing again
    a_->AdapterFlags &= ~TV_AF_STOPPED;
}

TEST_F(KwIsrTest, CriticalTemperatureIsCleanedUpByTheNextTick) {
    model_->post_event(0x8007);
    ASSERT_TRUE(host.run_until([&] { return (a_->CachingFamily & KWFLAG_CRITICAL_TEMP) != 0; },
                               host.now() + kSecond));
    EXPECT_EQ(a_->AdapterState, 0u);
    EXPECT_EQ(a_->CachingFamily & KWFLAG_HEARTBEAT, 0u);
    EXPECT_EQ(CountLines("TvKWCleanupAfterReset: not built"), 0u);
    RunFor(1100 * kMillisecond);
    EXPECT_EQ(CountLines("TvKWCleanupAfterReset: not built"), 1u);
    RunFor(5 * kSecond);
    EXPECT_EQ(CountLines("TvKWCleanupAfterReset: not built"), 1u);
}

TEST_F(KwIsrTest, RebootRequiredPausesAndLeavesRecoveryToTheTimer) {
    model_->post_event(0x8062);
    RunFor(10 * kMillisecond);
    EXPECT_TRUE(a_->CachingFamily & KWFLAG_REBOOT_REQUIRED);
    EXPECT_EQ(a_->PauseSeconds, 240);
    RunFor(1100 * kMillisecond);
    EXPECT_EQ(a_->CachingFamily & KWFLAG_REBOOT_REQUIRED, 0u);
    EXPECT_TRUE(HasLine("TvKWTimer: Reboot/ProcessSysErr"));
    EXPECT_TRUE(a_->AdapterFlags & TV_AF_DISABLED);
}

TEST_F(KwIsrTest, AnAdapterThatReadsAllOnesIsReportedOnce) {
    model_->remove();
    EXPECT_FALSE(Interrupt());
    EXPECT_FALSE(Interrupt());
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0]->unique_id, 0xF0200000u);
    EXPECT_EQ(CountLines("TvKWIsr: inaccessible register detected, Vallor2HostStsReg = ffffffff"),
              1u);
    EXPECT_EQ(a_->VanishCount, 5u);
    EXPECT_EQ(a_->AdapterFlags & KW_AF_GONE_REPORTED, KW_AF_GONE_REPORTED);
}

}  // namespace
