// Storport around a crash: the normal instance frozen where it stood, the crash-dump instance's
// timer run on stall time only, and the pool calls an adapter makes counted by the phase of its
// life they came in.
#include <gtest/gtest.h>

#include "tests/storport_fixture.h"

namespace sim::storport::testing {
namespace {

class StorportCrash : public StorportTest {
  protected:
    // The crash: the normal instance's dump pointers for LUN 0:0:0, the normal instance frozen,
    // and testmini's crash-dump instance started with `parameters` on the same function.
    Adapter* Crash(const std::string& parameters = "") {
        std::optional<MINIPORT_DUMP_POINTERS> pointers = adapter_->dump_pointers({0, 0, 0});
        EXPECT_TRUE(pointers.has_value());
        adapter_->freeze();
        set_parameters(parameters);
        LoadOptions dump;
        dump.crash_dump = true;
        Miniport* d = load(dump);
        if (d == nullptr || !pointers)
            return nullptr;
        StartOptions options;
        options.dump_pointers = pointers;
        options.scan = false;
        std::string error;
        Adapter* a = d->start(function(), options, &error);
        EXPECT_NE(a, nullptr) << error;
        return a;
    }
};

// The normal instance, busy with its timer, then frozen: its timer, DPCs and interrupts stop
// and a request sent to it waits; stop() thaws it and releases it cleanly.
TEST_F(StorportCrash, AFrozenAdapterRunsNothingUntilItIsStopped) {
    Adapter* a = start("timer=10000");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->read({0, 0, 0}, 0, 8).ok());
    host.run_for(100 * kMillisecond);
    AdapterCounters before = a->counters();
    ASSERT_GT(before.timer_calls, 0u);
    ASSERT_GT(before.dpcs, 0u);
    EXPECT_TRUE(function().interrupt_connected());

    a->freeze();
    EXPECT_TRUE(a->frozen());
    EXPECT_FALSE(function().interrupt_connected());
    EXPECT_TRUE(function().msix_enabled());  // the function's configuration stays as it was
    uint64_t id = a->submit(read_request({0, 0, 0}));
    host.run_for(2 * kSecond);
    EXPECT_FALSE(a->done(id));
    EXPECT_EQ(a->counters().timer_calls, before.timer_calls);
    EXPECT_EQ(a->counters().dpcs, before.dpcs);
    EXPECT_EQ(a->counters().interrupts, before.interrupts);
    EXPECT_EQ(a->counters().started, before.started);

    a->stop();  // thaws: the waiting request is delivered and completed before the stop
    EXPECT_FALSE(a->frozen());
    EXPECT_TRUE(a->done(id));
    EXPECT_EQ(a->state(), Adapter::State::Stopped);
    EXPECT_FALSE(function().interrupt_connected());
}

// The dump instance's timer is due on the dump stack's stall time, not on the clock: an idle
// dump instance never runs it; a request it polls for 300 ms runs a 100-ms timer about three
// times.
TEST_F(StorportCrash, CrashDumpTimerRunsOnStallTimeOnly) {
    sim::fixtures::RamdiskConfig config;
    config.latency = 300 * kMillisecond;
    add_model(config);
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    Adapter* da = Crash("dumptimer=1;timer=100000");
    ASSERT_NE(da, nullptr);
    uint64_t frozenTicks = a->counters().timer_calls;
    EXPECT_TRUE(da->timer_armed());

    host.run_for(10 * kSecond);
    EXPECT_EQ(da->counters().timer_calls, 0u);
    EXPECT_EQ(da->counters().dpcs, 0u);

    Nanoseconds stalled = da->counters().dump_stall;
    ASSERT_TRUE(da->read({0, 0, 0}, 0, 8).ok());
    Nanoseconds polled = da->counters().dump_stall - stalled;
    EXPECT_GE(polled, 300 * kMillisecond);
    EXPECT_LT(polled, 400 * kMillisecond);
    EXPECT_GE(da->counters().timer_calls, 2u);
    EXPECT_LE(da->counters().timer_calls, 4u);
    EXPECT_EQ(a->counters().timer_calls, frozenTicks);  // the frozen instance: none
    EXPECT_TRUE(a->frozen());
}

// A stall in the dump instance's own code counts on its account; a stall of another driver
// does not.
TEST_F(StorportCrash, OnlyTheDumpInstancesOwnStallsCountOnItsAccount) {
    ASSERT_NE(start(), nullptr);
    Adapter* da = Crash();
    ASSERT_NE(da, nullptr);
    Nanoseconds base = da->counters().dump_stall;
    as_miniport(*da, kDispatchLevel, [] { StorPortStallExecution(700); });
    EXPECT_EQ(da->counters().dump_stall - base, 700 * kMicrosecond);
    {
        DriverScope other(host, "someone-else");
        StorPortStallExecution(900);
    }
    EXPECT_EQ(da->counters().dump_stall - base, 700 * kMicrosecond);
}

// testmini takes its work block at find-adapter and frees it at stop: calls in those two
// phases, none in HwInitialize or its passive routine.
TEST_F(StorportCrash, PoolCallsAreCountedByThePhaseTheyCameIn) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->read({0, 0, 0}, 0, 8).ok());
    AdapterCounters c = a->counters();
    EXPECT_GE(c.pool_calls_find_adapter, 1u);
    EXPECT_EQ(c.pool_calls_initialize, 0u);
    EXPECT_EQ(c.pool_calls_later, 0u);
    a->stop();
    EXPECT_EQ(a->counters().pool_calls_find_adapter, c.pool_calls_find_adapter);
    EXPECT_GE(a->counters().pool_calls_later, 1u);  // the work block's release
}

// A miniport that runs after the crash is caught.
TEST_F(StorportCrash, ACallIntoAFrozenAdapterIsAViolation) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    a->freeze();
    ExpectViolation("call into a frozen adapter");
    a->restart();  // HwAdapterControl, called past the freeze on purpose
}

}  // namespace
}  // namespace sim::storport::testing
