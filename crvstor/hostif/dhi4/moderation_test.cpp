// DHI-4 interrupt moderation on the Corvane model: the multiplier arithmetic of one period as a
// table, checked in the port and in the EQ the adapter was told about, and AutoDelay off setting
// every EQ to MaxEQDelay once.
#include <gtest/gtest.h>

#include "crvstor/hostif/dhi4/dhi4_engine_fixture.h"

namespace {

using crv::testing::Dhi4EngineTest;

class Dhi4Moderation : public Dhi4EngineTest {
  protected:
    void SetUp() override {
        Dhi4EngineTest::SetUp();
        BringUp(false);
    }
    Dhi4QueueState* queues() { return &port4()->queues; }
    uint32_t ModelDelay(USHORT eqId) {
        for (const auto& eq : model().state().eqs)
            if (eq.id == eqId)
                return eq.delay_multiplier;
        ADD_FAILURE() << "no EQ " << eqId;
        return 0xFFFFFFFF;
    }
    uint64_t MailboxCommands() {
        return model().state().stats.mq_commands + model().state().stats.bmbx_commands;
    }
    // Runs the host until the adapter's EQ of vector v holds Expected.
    bool AdapterHas(USHORT v, uint32_t Expected) {
        return RunAndFlush([&] { return ModelDelay(queues()->eqIds[v]) == Expected; },
                           100 * sim::kMillisecond);
    }
};

// One period on vector 1 of four EQs (bias 2), MaxEQDelay 256. Rates are the period's counts
// over five ticks.
struct ModerationCase {
    const char* name;
    ULONG current;
    ULONG interrupts;  // in the period
    ULONG cqes;
    LONG depth;
    LONG64 bytesPerCommand;
    ULONG expected;
};

TEST_F(Dhi4Moderation, OnePeriodOfTheArithmetic) {
    const ModerationCase cases[] = {
        // 50 CQEs in 50 interrupts a second: modEffect 10; 16 x 1 KB: threshold 32, +25.
        {"worked example, 1 KB commands", 0, 250, 250, 16, 1024, 25},
        // 4 KB per command drops the bias to 1: threshold 16, +12.
        {"worked example, 4 KB commands", 0, 250, 250, 16, 4096, 12},
        // 3 KB per command: 1 below bias 2, so the bias steps down by 3,072 / 2,048 = 1 to 1:
        // threshold 16, +12.
        {"bias step, 3 KB commands", 0, 250, 250, 16, 3072, 12},
        // 2 KB per command: the same step, from 2 to 1.
        {"bias step, 2 KB commands", 0, 250, 250, 16, 2048, 12},
        // Under 2 KB per command the step is 0: the bias stays 2, threshold 32, +25.
        {"bias step of 0, 2,047-byte commands", 0, 250, 250, 16, 2047, 25},
        {"capped at MaxEQDelay", 240, 250, 250, 16, 1024, 256},
        // modEffect 10 at or above threshold 2 (one command): 16 down.
        {"well filled: down by 16", 40, 250, 250, 1, 1024, 24},
        {"well filled: down to 0", 10, 250, 250, 1, 1024, 0},
        // Interrupts that found no completion: modEffect 0.
        {"no completions: 0", 50, 250, 0, 16, 1024, 0},
        // modEffect 1 under threshold 8,192: the increment 65,536 truncates to 0, so the
        // multiplier goes down by 16 / bias = 8.
        {"16-bit increment wraps to a decrement", 20, 50, 5, 4096, 1024, 12},
        // No interrupt in the period: the multiplier stays.
        {"idle vector", 77, 0, 0, 16, 1024, 77},
    };
    port()->autoDelay = 1;
    port()->maxEqDelay = 256;
    ASSERT_GE(queues()->eqCount, 4);
    for (const ModerationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const USHORT v = 1;
        // The adapter starts from the case's current multiplier too.
        if (ModelDelay(queues()->eqIds[v]) != c.current) {
            Dhi4AbModifyEQDelay(port(), queues()->eqIds[v], c.current, UCHAR(v));
            ASSERT_TRUE(AdapterHas(v, c.current));
        }
        queues()->eqDelayMultiplier[v] = c.current;
        queues()->moderationInterruptsSeen[v] = 1000;
        queues()->moderationCqesSeen[v] = 5000;
        queues()->interruptsWithWork[v] = 1000 + c.interrupts;
        queues()->cqesProcessed[v] = 5000 + c.cqes;
        queues()->outstandingCommands[v] = c.depth;
        queues()->outstandingBytes[v] = c.depth * c.bytesPerCommand;
        Dhi4AbModerateInterrupts(port());
        EXPECT_EQ(queues()->eqDelayMultiplier[v], c.expected);
        EXPECT_TRUE(AdapterHas(v, c.expected));
        if (c.interrupts != 0) {
            EXPECT_EQ(queues()->interruptsPerSecond[v], c.interrupts / 5);
            EXPECT_EQ(queues()->cqesPerSecond[v], c.cqes / 5);
        }
        if (c.expected == c.current) {
            host.run_for(10 * sim::kMillisecond);
            FlushAll();
            // Vector 1 sent nothing; other vectors may have (their own interrupts).
            EXPECT_EQ(ModelDelay(queues()->eqIds[v]), c.current);
        }
        queues()->outstandingCommands[v] = 0;
        queues()->outstandingBytes[v] = 0;
    }
}

TEST_F(Dhi4Moderation, AutoDelayOffSetsEveryEqToMaxOnceAndThenSendsNothing) {
    port()->autoDelay = 0;
    port()->maxEqDelay = 96;
    USHORT n = queues()->eqCount;
    ASSERT_GE(n, 2);
    uint64_t before = MailboxCommands();
    Dhi4AbModerateInterrupts(port());
    for (USHORT v = 0; v < n; ++v) {
        EXPECT_EQ(queues()->eqDelayMultiplier[v], 96u) << v;
        EXPECT_TRUE(AdapterHas(v, 96)) << v;
    }
    EXPECT_EQ(MailboxCommands() - before, n);
    EXPECT_TRUE(
        CommonRing().contains("Dhi4AbModifyEQDelayCompletion: EQDelay modified on MSIXNum"));
    before = MailboxCommands();
    Dhi4AbModerateInterrupts(port());
    host.run_for(10 * sim::kMillisecond);
    FlushAll();
    EXPECT_EQ(MailboxCommands(), before);
}

TEST_F(Dhi4Moderation, RefusedModifyIsTracedAndTheContextReturns) {
    port()->autoDelay = 0;
    port()->maxEqDelay = 64;
    USHORT freeBefore = FreeMbxContexts();
    // An EQ id the adapter never created: the command is refused.
    Dhi4AbModifyEQDelay(port(), 0x7FF, 64, 0);
    EXPECT_TRUE(RunAndFlush(
        [&] { return CommonRing().contains("Dhi4AbModifyEQDelayCompletion: Failed: mbStatus"); }));
    EXPECT_TRUE(RunAndFlush([&] { return FreeMbxContexts() == freeBefore; }));
}

}  // namespace
