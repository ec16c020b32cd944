// The firmware's response side as the driver's response processing meets it: completions on the
// response queue a command entry names in byte 3, queue-full returns (types 0x11 and 0x19),
// handle lists (type 0x22) of successful completions, and raw entries posted by the fault hook,
// whole or split so that the host sees an incomplete set in between.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::command_entry;
using testing::DmaBuffer;
using testing::login_entry;
using testing::TavrinBench;

constexpr uint16_t kTargetHandle = 0x81;
constexpr uint32_t kFree = 0xDEADDEAD;

class TavrinResponses : public sim::testing::HostTest {
  protected:
    void bring_up(TavrinBench& bench, fabric::Target& target) {
        ASSERT_TRUE(bench.start());
        bench.submit(login_entry(0x10, kTargetHandle, 0x0000, target.port_id()));
        ASSERT_EQ(bench.wait_responses(1).size(), 1u);
        // The unit attention of the target's power-on.
        bench.submit(tur(0x11));
        ASSERT_EQ(bench.wait_responses(1).size(), 1u);
    }
    static std::vector<uint8_t> tur(uint32_t handle, uint16_t loop_id = kTargetHandle) {
        return command_entry(handle, loop_id, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {});
    }
};

TEST_F(TavrinResponses, CompletionGoesToTheResponseQueueByteThreeNames) {
    TavrinConfig cfg;
    cfg.device_id = 0x2532;
    TavrinBench bench(host, cfg);
    fabric::Target& target = bench.add_target(5);
    bring_up(bench, target);
    // Response queue 1 (MULTI_QUEUE_INIT, response-queue form) with its ring stamped free.
    DmaBuffer rsp(host, 64 * 64, "response ring 1");
    for (int i = 0; i < 64; ++i)
        std::memcpy(rsp.data() + 64 * i + 60, &kFree, 4);
    const uint64_t rp = rsp.physical();
    auto cq = bench.mailbox({0x001F,
                             0x0002,
                             uint16_t(rp >> 16),
                             uint16_t(rp),
                             1,
                             64,
                             uint16_t(rp >> 48),
                             uint16_t(rp >> 32),
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             1,
                             0,
                             0,
                             0,
                             0,
                             0});
    ASSERT_TRUE(cq);
    ASSERT_EQ(cq->status(), 0x4000);

    // Posted on request queue 0, naming response queue 1.
    auto named = tur(0x00000021);
    named[3] = 1;
    bench.submit(named);
    ASSERT_TRUE(host.run_until([&] { return le32(rsp.data() + 60) != kFree; },
                               host.now() + 100 * kMillisecond));
    EXPECT_EQ(rsp.data()[0], 0x03);
    EXPECT_EQ(le32(rsp.data() + 4), 0x00000021u);
    EXPECT_TRUE(bench.take_responses().empty()) << "nothing on queue 0";

    // Byte 3 naming a queue that does not exist: the request queue's own.
    auto unknown = tur(0x00000022);
    unknown[3] = 9;
    bench.submit(unknown);
    auto got = bench.wait_responses(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(le32(&got[0][4]), 0x00000022u);
}

TEST_F(TavrinResponses, QueueFullReturnsCarryTheRequestHeaderWithTheirType) {
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    bring_up(bench, target);
    bench.adapter().faults().queue_full_returns = {0x11, 0x19};
    for (uint32_t h : {0x31u, 0x32u, 0x33u})
        bench.submit(tur(h));
    auto got = bench.wait_responses(3);
    ASSERT_EQ(got.size(), 3u);
    const uint8_t types[] = {0x11, 0x19, 0x03};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i][0], types[i]) << i;
        EXPECT_EQ(got[i][1], 1) << i;
        EXPECT_EQ(le32(&got[i][4]), 0x31u + i) << i;
    }
    EXPECT_EQ(le16(&got[2][8]), 0u) << "the third runs";
}

TEST_F(TavrinResponses, SuccessfulCompletionsOfTheQueueArriveAsOneHandleList) {
    TavrinConfig cfg;
    cfg.handle_lists = true;
    TavrinBench bench(host, cfg);
    fabric::Target& target = bench.add_target(3);
    ASSERT_TRUE(bench.start());
    bench.submit(login_entry(0x10, kTargetHandle, 0x0000, target.port_id()));
    ASSERT_EQ(bench.wait_responses(1).size(), 1u);
    bench.submit(tur(0x11));  // the unit attention: a status entry
    auto first = bench.wait_responses(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0][0], 0x03);

    std::vector<uint8_t> three;
    for (uint32_t h : {0x41u, 0x42u, 0x43u}) {
        auto e = tur(h);
        three.insert(three.end(), e.begin(), e.end());
    }
    auto failing = tur(0x00010044, 0x99);  // holding queue 1, unknown port: a status entry
    three.insert(three.end(), failing.begin(), failing.end());
    bench.submit(three);
    auto got = bench.wait_responses(2);
    ASSERT_EQ(got.size(), 2u);
    const std::vector<uint8_t>* list = got[0][0] == 0x22 ? &got[0] : &got[1];
    const std::vector<uint8_t>* status = got[0][0] == 0x22 ? &got[1] : &got[0];
    ASSERT_EQ((*list)[0], 0x22);
    EXPECT_EQ((*list)[1], 1);
    ASSERT_EQ(le16(&(*list)[2]), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(le16(&(*list)[4 + 2 * i]), 0x41 + i) << i;
    EXPECT_EQ((*status)[0], 0x03);
    EXPECT_EQ(le32(&(*status)[4]), 0x00010044u);
    EXPECT_NE(le16(&(*status)[8]), 0u);
}

TEST_F(TavrinResponses, RawSetIsWrittenAsGivenOrInTwoParts) {
    TavrinBench bench(host);
    bench.add_target(3);
    ASSERT_TRUE(bench.start());
    uint8_t* ring = bench.response_ring().data();
    const uint16_t at = bench.adapter().state().response_queues.at(0).in;

    // A corrupt type, written as it is.
    std::vector<uint8_t> corrupt(64, 0);
    corrupt[0] = 0xEE;
    corrupt[1] = 1;
    bench.adapter().post_raw(0, corrupt);
    EXPECT_EQ(ring[at * 64], 0xEE);
    EXPECT_NE(le32(ring + at * 64 + 60), kFree);

    // A three-entry status set in two parts: the last entry arrives a millisecond later.
    std::vector<uint8_t> set(3 * 64, 0);
    set[0] = 0x03;
    set[1] = 3;
    set[64] = set[128] = 0x10;
    set[128 + 4] = 0x5A;
    bench.adapter().post_raw(0, set, 2, kMillisecond);
    const unsigned first = (at + 1) % 64, last = (at + 3) % 64;
    EXPECT_EQ(ring[first * 64], 0x03);
    EXPECT_EQ(ring[(at + 2) % 64 * 64], 0x10);
    EXPECT_EQ(le32(ring + last * 64 + 60), kFree) << "the last entry is not written yet";
    host.run_for(2 * kMillisecond);
    EXPECT_EQ(ring[last * 64], 0x10);
    EXPECT_EQ(ring[last * 64 + 4], 0x5A);
    EXPECT_NE(le32(ring + last * 64 + 60), kFree);
    EXPECT_EQ(bench.adapter().state().response_queues.at(0).in, (at + 4) % 64);
}

}  // namespace
}  // namespace sim::tavrin
