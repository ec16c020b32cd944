// Tests of the firmware's diagnostic services: the D-Port test started by mailbox 0x47 or by the
// switch, with its 0x8080 events and the result fetched into a DMA buffer, and RESTART_NIC_FW
// (0x3D), served only by the 26xx class.
#include <gtest/gtest.h>

#include <optional>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::DmaBuffer;
using testing::TavrinBench;

constexpr uint32_t kDPortEnabled = 0x80;  // firmware options 1 bit 7, from the NVRAM

// GET_FW_STATE mailbox 1; 0xFF without an answer.
uint16_t fw_state(TavrinBench& bench) {
    // A refused command also gives 0xFF, so a comparison with state 3 fails instead of reading
    // mailbox 1 of an error answer.
    auto a = bench.mailbox({0x0069});
    return a && a->status() == 0x4000 ? a->mb[1] : 0xFF;
}

// The 0x8080 events seen, as (mailbox 1, mailbox 2).
std::vector<std::pair<uint16_t, uint16_t>> dport_events(const TavrinBench& bench) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto& e : bench.async_events)
        if (e[0] == 0x8080)
            out.emplace_back(e[1], e[2]);
    return out;
}

// An empty `done` makes the test expect no 0x8080 event and a refused fetch. `start_mb1` is
// compared only when `start_status` is not 0x4000, and neither is used when the switch starts the
// test.
struct DPortCase {
    const char* name;
    uint32_t options1;
    bool by_switch;                    // the switch starts it instead of mailbox 0x47
    std::optional<uint16_t> failure;   // fault hook: the test fails with this detail
    uint16_t start_status, start_mb1;  // answer of the start (by mailbox)
    std::optional<uint16_t> done;      // mailbox 1 of the final 0x8080; none: no test ran
    uint16_t detail;
};

class TavrinDPort : public sim::testing::HostTest,
                    public ::testing::WithParamInterface<DPortCase> {};

TEST_P(TavrinDPort, TestReportsStartAndEndAndItsResultCanBeFetched) {
    const DPortCase dc = GetParam();
    TavrinBench bench(host);
    bench.fabric();
    testing::IcbSpec icb;
    // ORed in so that the option bits IcbSpec sets by default stay as they are. The firmware
    // checks bit 7 only for a start by mailbox.
    icb.options1 |= dc.options1;
    ASSERT_TRUE(bench.start(icb));
    // The adapter reads this fault when the test finishes, so it has to be set before the duration
    // runs out.
    if (dc.failure)
        bench.adapter().faults().dport_failure = dc.failure;
    // Drops what bring-up left behind, since the event counts below start from zero.
    bench.async_events.clear();
    if (dc.by_switch) {
        bench.adapter().dport_by_switch();
    } else {
        auto start = bench.mailbox({0x0047, 2, 0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(start);
        EXPECT_EQ(start->status(), dc.start_status);
        if (dc.start_status != 0x4000) {
            EXPECT_EQ(start->mb[1], dc.start_mb1);
        }
    }
    // Long enough for the started event, due 1 ms after the start, and it must stay shorter than
    // dport_duration or the done event would already be counted here.
    host.run_for(100 * kMillisecond);
    bench.service();
    if (!dc.done) {
        EXPECT_TRUE(dport_events(bench).empty());
    } else {
        ASSERT_EQ(dport_events(bench).size(), 1u);
        EXPECT_EQ(dport_events(bench)[0].first, 0) << "started";
        EXPECT_EQ(fw_state(bench), 3) << "the link stays up";
        // A whole duration on top of the 100 ms, so the done event is past due wherever in that
        // wait the test began.
        host.run_for(bench.adapter().config().dport_duration);
        bench.service();
        ASSERT_EQ(dport_events(bench).size(), 2u);
        EXPECT_EQ(dport_events(bench)[1].first, *dc.done);
        EXPECT_EQ(dport_events(bench)[1].second, dc.detail);
    }

    DmaBuffer result(host, 64, "D-Port result");
    uint64_t p = result.physical();
    // The buffer address goes out in 16-bit pieces: mailbox 2 takes bits 16-31, 3 bits 0-15, 6
    // bits 48-63 and 7 bits 32-47. For 0x123456000 they hold 0x2345, 0x6000, 0 and 1.
    auto fetch = bench.mailbox(
        {0x0047, 0, uint16_t(p >> 16), uint16_t(p), 0, 0, uint16_t(p >> 48), uint16_t(p >> 32)});
    ASSERT_TRUE(fetch);
    if (!dc.done) {
        EXPECT_EQ(fetch->status(), 0x4005) << "no result to fetch";
        return;
    }
    ASSERT_EQ(fetch->status(), 0x4000);
    EXPECT_EQ(le16(result.data()), *dc.done);
    // A start by the switch records option 0, while the mailbox start above passes 2.
    EXPECT_EQ(le16(result.data() + 2), dc.by_switch ? 0 : 2) << "the option it ran with";
    EXPECT_EQ(le16(result.data() + 4), dc.detail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TavrinDPort,
    ::testing::Values(DPortCase{"Passed", kDPortEnabled, false, std::nullopt, 0x4000, 0, 1, 0},
                      DPortCase{"Failed", kDPortEnabled, false, uint16_t(3), 0x4000, 0, 2, 3},
                      DPortCase{"NotEnabledInNvram", 0, false, std::nullopt, 0x4005, 0x8061,
                                std::nullopt, 0},
                      DPortCase{"StartedBySwitch", kDPortEnabled, true, std::nullopt, 0, 0, 1, 0}),
    [](const ::testing::TestParamInfo<DPortCase>& info) { return std::string(info.param.name); });

class TavrinDPortRestart : public sim::testing::HostTest {};

TEST_F(TavrinDPortRestart, SecondStartRestartsTheTest) {
    TavrinBench bench(host);
    bench.fabric();
    testing::IcbSpec icb;
    icb.options1 |= kDPortEnabled;
    ASSERT_TRUE(bench.start(icb));
    bench.async_events.clear();
    const Nanoseconds duration = bench.adapter().config().dport_duration;
    ASSERT_EQ(bench.mailbox({0x0047, 2, 0, 0, 0, 0, 0, 0})->status(), 0x4000);
    host.run_for(duration / 2);
    ASSERT_EQ(bench.mailbox({0x0047, 2, 0, 0, 0, 0, 0, 0})->status(), 0x4000);
    // With D as the duration, this is about 1.25 D after the first start and 0.75 D after the
    // second. The first test's end, due at D, is dropped because the second start changed the run
    // number, so both events seen are starts.
    host.run_for(duration * 3 / 4);
    bench.service();
    auto events = dport_events(bench);
    ASSERT_EQ(events.size(), 2u) << "two starts, the first test never ends";
    EXPECT_EQ(events[1].first, 0);
    // Now about 1.25 D after the second start, past its end, which adds the single done event.
    host.run_for(duration / 2);
    bench.service();
    ASSERT_EQ(dport_events(bench).size(), 3u);
    EXPECT_EQ(dport_events(bench)[2].first, 1);
    // The counter rises at each start, so the abandoned test counts too.
    EXPECT_EQ(bench.adapter().state().dport.tests, 2u);
}

struct NicCase {
    uint16_t device;
    uint16_t status;
};

class TavrinNicRestart : public sim::testing::HostTest,
                         public ::testing::WithParamInterface<NicCase> {};

TEST_P(TavrinNicRestart, OnlyThe26xxClassRestartsItsNicFirmware) {
    const NicCase nc = GetParam();
    TavrinConfig cfg;
    cfg.device_id = nc.device;
    TavrinBench bench(host, cfg);
    bench.fabric();
    ASSERT_TRUE(bench.start());
    auto a = bench.mailbox({0x003D});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), nc.status);
    // The count rises only after the class check, so a refused command must leave it at 0.
    EXPECT_EQ(bench.adapter().state().nic_restarts, nc.status == 0x4000 ? 1u : 0u);
    EXPECT_EQ(fw_state(bench), 3) << "the FC port stays ready";
}

// 0x2532 is outside the 26xx class and gets 0x4001, invalid command; the other two are served.
INSTANTIATE_TEST_SUITE_P(Families, TavrinNicRestart,
                         ::testing::Values(NicCase{0x2532, 0x4001}, NicCase{0x2031, 0x4000},
                                           NicCase{0x2261, 0x4000}),
                         [](const ::testing::TestParamInfo<NicCase>& info) {
                             return testing::device_case_name(info.param.device);
                         });

}  // namespace
}  // namespace sim::tavrin
