// Holds, time-outs, timers and DPCs of the Storport stand-in: adapter and device pauses with
// their time-outs, busy states, queue depths, the request time-out with its bus reset, the
// one-shot miniport timer under the start-I/O lock, and DPCs queued at most once. The
// StorPort* routines are called here as the miniport would call them.
#include <algorithm>

#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

using sim::fixtures::RamdiskConfig;
using sim::fixtures::RamLunSpec;

constexpr LunAddress kLun0{0, 0, 0};
constexpr LunAddress kLun1{0, 0, 1};

class HoldsTest : public StorportTest {
  protected:
    void SetUp() override {
        RamdiskConfig config;
        config.luns = {RamLunSpec{0, 0}, RamLunSpec{0, 1}};
        add_model(config);
        a = start("timer=0");
        ASSERT_NE(a, nullptr);
        ext = a->device_extension();
    }
    // Runs until the request is done or `until` (absolute); whether it is done.
    bool done_by(uint64_t id, Nanoseconds until) {
        return host.run_until([&] { return a->done(id); }, until);
    }
    // LUN 0 at a queue depth of one and commands taking 1 ms; `count` READs submitted to it.
    std::vector<uint64_t> reads_at_depth_one(uint32_t count) {
        model().set_latency(kMillisecond);
        as_miniport(*a, kDispatchLevel,
                    [&] { EXPECT_TRUE(StorPortSetDeviceQueueDepth(ext, 0, 0, 0, 1)); });
        std::vector<uint64_t> ids;
        for (uint32_t i = 0; i < count; ++i)
            ids.push_back(a->submit(read_request(kLun0, i * 8)));
        return ids;
    }
    Adapter* a = nullptr;
    void* ext = nullptr;
};

TEST_F(HoldsTest, PauseHoldsRequestsUntilItsTimeOut) {
    Nanoseconds t0 = host.now();
    as_miniport(*a, kDispatchLevel, [&] { EXPECT_TRUE(StorPortPause(ext, 5)); });
    EXPECT_TRUE(a->paused());
    uint64_t id = a->submit(read_request(kLun0));
    EXPECT_FALSE(done_by(id, t0 + 4 * kSecond));
    EXPECT_EQ(a->queued(), 1u);
    EXPECT_TRUE(done_by(id, t0 + 6 * kSecond));
    EXPECT_GE(host.now(), t0 + 5 * kSecond);
    EXPECT_FALSE(a->paused());
    EXPECT_TRUE(a->take_result(id).ok());
}

// Overlapping pauses: the time-out of the later call replaces the earlier one.
struct OverlapCase {
    const char* name;
    ULONG first, second;    // seconds
    Nanoseconds second_at;  // after the first
    Nanoseconds ends_at;    // after the first
};
void PrintTo(const OverlapCase& c, std::ostream* os) {
    *os << c.name;
}

class OverlappingPauses : public HoldsTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(OverlappingPauses, EndWithTheLaterCallsTimeOut) {
    const OverlapCase& c = GetParam();
    Nanoseconds t0 = host.now();
    as_miniport(*a, kDispatchLevel, [&] { StorPortPause(ext, c.first); });
    host.run_for(c.second_at);
    as_miniport(*a, kDispatchLevel, [&] { StorPortPause(ext, c.second); });
    uint64_t id = a->submit(read_request(kLun0));
    EXPECT_FALSE(done_by(id, t0 + c.ends_at - kMillisecond));
    EXPECT_TRUE(done_by(id, t0 + c.ends_at + kMillisecond));
    EXPECT_TRUE(a->take_result(id).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Storport, OverlappingPauses,
    ::testing::Values(OverlapCase{"ShorterSecond", 10, 3, 2 * kSecond, 5 * kSecond},
                      OverlapCase{"LongerSecond", 2, 10, 1 * kSecond, 11 * kSecond}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

TEST_F(HoldsTest, OneResumeEndsOverlappingPauses) {
    as_miniport(*a, kDispatchLevel, [&] {
        StorPortPause(ext, 30);
        StorPortPause(ext, 30);
    });
    uint64_t id = a->submit(read_request(kLun0));
    host.run_for(kSecond);
    EXPECT_FALSE(a->done(id));
    as_miniport(*a, kDispatchLevel, [&] { EXPECT_TRUE(StorPortResume(ext)); });
    EXPECT_TRUE(done_by(id, host.now() + 100 * kMillisecond));
}

TEST_F(HoldsTest, PausedDeviceHoldsOnlyItsOwnRequests) {
    as_miniport(*a, kDispatchLevel, [&] { EXPECT_TRUE(StorPortPauseDevice(ext, 0, 0, 0, 30)); });
    EXPECT_TRUE(a->device_paused(kLun0));
    uint64_t held = a->submit(read_request(kLun0));
    uint64_t other = a->submit(read_request(kLun1));
    EXPECT_TRUE(done_by(other, host.now() + 100 * kMillisecond));
    EXPECT_FALSE(a->done(held));
    as_miniport(*a, kDispatchLevel, [&] { EXPECT_TRUE(StorPortResumeDevice(ext, 0, 0, 0)); });
    EXPECT_TRUE(done_by(held, host.now() + 100 * kMillisecond));
}

TEST_F(HoldsTest, DeviceCallsForUnknownUnitsFail) {
    as_miniport(*a, kDispatchLevel, [&] {
        EXPECT_FALSE(StorPortPauseDevice(ext, 0, 7, 0, 10));
        EXPECT_FALSE(StorPortDeviceBusy(ext, 0, 7, 0, 1));
        EXPECT_FALSE(StorPortSetDeviceQueueDepth(ext, 0, 7, 0, 4));
    });
}

TEST_F(HoldsTest, QueueDepthLimitsWhatTheUnitHolds) {
    std::vector<uint64_t> ids = reads_at_depth_one(4);
    host.run_for(500 * kMicrosecond);
    EXPECT_EQ(model().in_flight(), 1u);
    EXPECT_EQ(a->outstanding(), 1u);
    EXPECT_EQ(a->queued(), 3u);
    EXPECT_TRUE(done_by(ids.back(), host.now() + 10 * kMillisecond));
    EXPECT_GE(host.now(), 4 * kMillisecond);
}

// Requests waiting for a unit at its depth do not hold back a later one for another unit;
// the waiting ones go in their order as the unit's requests complete.
TEST_F(HoldsTest, UnitAtItsDepthHoldsBackOnlyItsOwnRequests) {
    std::vector<uint64_t> ids = reads_at_depth_one(3);
    uint64_t other = a->submit(read_request(kLun1));
    host.run_for(500 * kMicrosecond);
    EXPECT_EQ(a->outstanding(), 2u);  // the first for LUN 0 and the one for LUN 1
    EXPECT_EQ(a->queued(), 2u);
    EXPECT_TRUE(done_by(other, host.now() + 2 * kMillisecond));
    EXPECT_FALSE(a->done(ids[1]));
    for (uint64_t id : ids) {
        EXPECT_TRUE(done_by(id, host.now() + 2 * kMillisecond));
        for (uint64_t later : ids)
            EXPECT_TRUE(later <= id || !a->done(later)) << "request " << later;
    }
    EXPECT_EQ(a->queued(), 0u);
}

TEST_F(HoldsTest, BusyHoldsNewRequestsUntilThatManyComplete) {
    model().set_latency(kMillisecond);
    uint64_t first = a->submit(read_request(kLun0, 0));
    uint64_t second = a->submit(read_request(kLun0, 8));
    host.run_for(10 * kMicrosecond);
    ASSERT_EQ(a->outstanding(), 2u);
    as_miniport(*a, kDispatchLevel, [&] { EXPECT_TRUE(StorPortBusy(ext, 2)); });
    uint64_t third = a->submit(read_request(kLun1, 0));
    host.run_until([&] { return a->done(first); }, host.now() + 10 * kMillisecond);
    EXPECT_EQ(a->queued(), 1u);  // one completion is not enough
    EXPECT_TRUE(done_by(second, host.now() + 10 * kMillisecond));
    EXPECT_TRUE(done_by(third, host.now() + 10 * kMillisecond));
    EXPECT_FALSE(a->busy());
}

TEST_F(HoldsTest, DeviceBusyHoldsTheUnitUntilReady) {
    model().set_latency(kMillisecond);
    uint64_t first = a->submit(read_request(kLun0, 0));
    host.run_for(10 * kMicrosecond);
    as_miniport(*a, kDispatchLevel, [&] { EXPECT_TRUE(StorPortDeviceBusy(ext, 0, 0, 0, 5)); });
    uint64_t second = a->submit(read_request(kLun0, 8));
    EXPECT_TRUE(done_by(first, host.now() + 10 * kMillisecond));
    // Nothing else outstanding for the unit: the busy state cannot outlast it.
    EXPECT_TRUE(done_by(second, host.now() + 10 * kMillisecond));
    uint64_t third = a->submit(read_request(kLun0, 16));
    host.run_for(10 * kMicrosecond);
    as_miniport(*a, kDispatchLevel, [&] {
        StorPortDeviceBusy(ext, 0, 0, 0, 5);
        EXPECT_TRUE(StorPortDeviceReady(ext, 0, 0, 0));
    });
    EXPECT_TRUE(done_by(third, host.now() + 10 * kMillisecond));
}

// The call log keeps at most 4,096 entries: a longer run drops older ones and says how many
// in its first entry, and the latest calls stay, in order.
TEST_F(HoldsTest, CallLogStaysBoundedAndCountsWhatItDropped) {
    constexpr uint64_t kCalls = 20000;
    const uint64_t earlier = a->call_log().size();  // from the start
    as_miniport(*a, kDispatchLevel, [&] {
        for (uint64_t i = 1; i <= kCalls; ++i)
            StorPortBusy(ext, static_cast<ULONG>(i));  // nothing outstanding: logged only
    });
    const std::vector<CallLogEntry>& log = a->call_log();
    ASSERT_LE(log.size(), 4096u);
    ASSERT_GE(log.size(), 2u);
    const CallLogEntry& marker = log.front();
    ASSERT_EQ(marker.kind, CallKind::EntriesDropped);
    EXPECT_EQ(marker.value + (log.size() - 1), earlier + kCalls) << "no entry lost unsaid";
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].kind, CallKind::Busy) << i;
        EXPECT_EQ(log[i].value, kCalls - (log.size() - 1 - i)) << i;
    }
    EXPECT_NE(describe(marker).find("earlier entries dropped: " + std::to_string(marker.value)),
              std::string::npos)
        << describe(marker);
}

TEST_F(HoldsTest, IssuedDpcIsQueuedOnceAndRunsWhenTheLevelDrops) {
    auto* tm = a->extension<TM_DEVICE_EXTENSION>();
    ULONG before = tm->Dpcs;
    as_miniport(*a, kDispatchLevel, [&] {
        EXPECT_TRUE(StorPortIssueDpc(ext, &tm->CompletionDpc, nullptr, nullptr));
        EXPECT_FALSE(StorPortIssueDpc(ext, &tm->CompletionDpc, nullptr, nullptr));
        EXPECT_EQ(tm->Dpcs, before);
    });
    EXPECT_EQ(tm->Dpcs, before + 1);
    EXPECT_EQ(a->counters().dpcs, before + 1);
}

TEST_F(HoldsTest, IssueDpcFailsWhenInjected) {
    auto* tm = a->extension<TM_DEVICE_EXTENSION>();
    host.faults().arm("StorPortIssueDpc");
    as_miniport(*a, kDispatchLevel,
                [&] { EXPECT_FALSE(StorPortIssueDpc(ext, &tm->CompletionDpc, nullptr, nullptr)); });
    EXPECT_EQ(host.queued_dpcs(), 0u);
}

TEST_F(StorportTest, TimerRunsEveryIntervalWhileTheMiniportRearmsIt) {
    Adapter* a = start("timer=100000");
    ASSERT_NE(a, nullptr);
    ULONG before = query(*a).TimerTicks;
    host.run_for(kSecond);
    ULONG ticks = query(*a).TimerTicks - before;
    EXPECT_GE(ticks, 9u);
    EXPECT_LE(ticks, 11u);
    EXPECT_TRUE(a->timer_armed());
}

TEST_F(StorportTest, TimerIsOneShot) {
    Adapter* a = start("timer=once");
    ASSERT_NE(a, nullptr);
    host.run_for(2 * kSecond);
    EXPECT_EQ(query(*a).TimerTicks, 1u);
    EXPECT_FALSE(a->timer_armed());
}

TEST_F(StorportTest, LostTimerCallIsInjectable) {
    add_model();
    set_parameters("timer=1000");
    Miniport* m = load();
    host.faults().arm("StorPortRequestTimerCall");
    Adapter* a = m->start(function());
    ASSERT_NE(a, nullptr);
    host.run_for(100 * kMillisecond);
    EXPECT_EQ(query(*a).TimerTicks, 0u);
}

// Start-I/O stalls 300 µs while the timer is due every 50 µs and the device interrupts: the
// timer never runs inside start-I/O.
TEST_F(StorportTest, TimerNeverRunsInsideStartIo) {
    Adapter* a = start("timer=50;stall=300");
    ASSERT_NE(a, nullptr);
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(a->read({0, 0, 0}, i * 8, 8).ok());
    TM_QUERY q = query(*a);
    EXPECT_GT(q.TimerTicks, 20u);
    EXPECT_EQ(q.Overlaps, 0u);
}

// never_complete keeps the request through every reset: once the hold after HwResetBus ends,
// the request the miniport still has is a broken rule.
TEST_F(StorportTest, RequestNoResetReclaimsIsNeverCompleted) {
    ExpectViolation("SRB never completed");
    ExpectViolation("request outstanding at stop");  // still held when the test ends
    Adapter* a = start("break=never_complete;timer=0");
    ASSERT_NE(a, nullptr);
    Nanoseconds t0 = host.now();
    uint64_t id = a->submit(read_request({0, 0, 0}));
    host.run_until([&] { return !a->recovering() && a->counters().bus_resets == 1; },
                   t0 + 60 * kSecond);
    EXPECT_FALSE(a->done(id));
    EXPECT_EQ(a->counters().timeouts, 1u);
    EXPECT_EQ(a->counters().unit_resets, 1u);
    EXPECT_EQ(a->counters().device_resets, 1u);
    EXPECT_EQ(a->counters().bus_resets, 1u);
    EXPECT_EQ(query(*a).BusResets, 1u);
    const auto& log = a->call_log();
    auto at = [&](CallKind kind) {
        auto it = std::find_if(log.begin(), log.end(),
                               [kind](const CallLogEntry& e) { return e.kind == kind; });
        return it == log.end() ? Nanoseconds{0} : it->time;
    };
    EXPECT_EQ(at(CallKind::ResetHoldEnd) - at(CallKind::ResetBus), 4 * kSecond);
}

TEST_F(StorportTest, PausedAdapterStopsTheTimeOutClock) {
    Adapter* a = start("silent=1;timer=0");
    ASSERT_NE(a, nullptr);
    uint64_t id = a->submit(read_request({0, 0, 0}));
    host.run_for(10 * kMillisecond);
    as_miniport(*a, kDispatchLevel, [&] { StorPortPause(a->device_extension(), 30); });
    host.run_for(20 * kSecond);  // past the 10-second time-out, but paused
    EXPECT_EQ(a->counters().timeouts, 0u);
    as_miniport(*a, kDispatchLevel, [&] { StorPortResume(a->device_extension()); });
    Nanoseconds resumed = host.now();
    ASSERT_TRUE(host.run_until([&] { return a->done(id); }, host.now() + 12 * kSecond));
    EXPECT_GE(host.now() - resumed, 9 * kSecond);  // whole ticks of Storport's one-second timer
    EXPECT_EQ(a->counters().timeouts, 1u);
    EXPECT_EQ(SRB_STATUS(a->take_result(id).srb_status), SRB_STATUS_BUS_RESET);
}

}  // namespace
}  // namespace sim::storport::testing
