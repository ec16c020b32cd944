// Tests of the multi-queue behaviour behind MULTI_QUEUE_INIT: queue creation through the mailbox,
// submission through the doorbell page, completion on the named response queue announced by its
// MSI-X message (with the RISC-to-host status on 25xx parts, without it on the 26xx class), the
// 27xx request-out shadow word, and the 4-byte fast-post response format of the 26xx class.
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

// One row per adapter class. The test body is shared, so a difference between classes belongs here
// as a field and not as a check of the device number in the test.
struct MqCase {
    uint16_t device;
    unsigned msix_control;  // offset of the MSI-X message control word
    bool status_register;   // per-queue messages carry R2H kind 0x14
    bool shadow;            // 27xx class: out index behind the last request entry
};

// Each case gets a fresh fixture and host, so queues registered for one device never carry over to
// the next.
class TavrinMultiQueue : public sim::testing::HostTest,
                         public ::testing::WithParamInterface<MqCase> {};

// Walks one command through queue pair 1: log in over queue 0, enable MSI-X, register the response
// queue, register the request queue that names it, ring the doorbell, then check message, entry,
// out indexes and status register. The setup steps use ASSERT because everything after them
// depends on their result.
TEST_P(TavrinMultiQueue, QueueOneCompletesOnItsOwnMessage) {
    const MqCase mc = GetParam();
    TavrinConfig cfg;
    cfg.device_id = mc.device;
    TavrinBench bench(host, cfg);
    fabric::Target& target = bench.add_target(5);
    ASSERT_TRUE(bench.start());
    bench.submit(login_entry(1, 0x81, 0, target.port_id()));
    ASSERT_EQ(bench.wait_responses(1).size(), 1u);

    PciFunction& fn = bench.function();
    // Sets bit 15, the MSI-X enable bit of the message control word. The read-modify-write keeps
    // the other bits of the word as they were.
    fn.config_write(mc.msix_control, 2, fn.config_read(mc.msix_control, 2) | 0x8000);
    std::vector<uint32_t> messages;
    // The handler captures the local vector by reference, so it must be disconnected before this
    // test returns.
    fn.connect_interrupt(
        [&](uint32_t id) {
            messages.push_back(id);
            return true;
        },
        "mq-test");
    bench.write32(0x0C, 8);

    // 64 entries of 64 bytes, matching the depth of 64 passed when the queue is registered.
    DmaBuffer rsp(host, 64 * 64, "response ring 1");
    // Marks the last word of each entry, at byte 60. Once that word changes in entry 0, the entry
    // has been written through to its end and not just at its head.
    for (int i = 0; i < 64; ++i) {
        uint32_t stamp = 0xDEADDEAD;
        std::memcpy(rsp.data() + 64 * i + 60, &stamp, 4);
    }
    // One entry more than the registered 128. The extra slot starts at byte 128 * 64 = 8192 and
    // gives the shadow out index a place outside the ring proper.
    DmaBuffer req(host, 129 * 64, "request ring 1");
    uint64_t rp = rsp.physical(), qp = req.physical();
    // The 64-bit ring address is spread over four 16-bit words that are not in order: word 2 has
    // bits 31-16, word 3 bits 15-0, word 6 bits 63-48 and word 7 bits 47-32. Word 4 is the queue
    // index, word 5 the depth and word 14 the vector. The response queue is created first because
    // the request queue refers to it.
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
    // This option asks for the out index behind the ring; the other classes register the queue
    // without it.
    uint16_t options = mc.shadow ? 0x2000 : 0;
    // Same layout as above, with word 10 naming response queue 1 as the place for completions.
    auto rq = bench.mailbox({0x001F,
                             options,
                             uint16_t(qp >> 16),
                             uint16_t(qp),
                             1,
                             128,
                             uint16_t(qp >> 48),
                             uint16_t(qp >> 32),
                             0,
                             0,
                             1,
                             0,
                             0,
                             0,
                             1,
                             0,
                             0,
                             0,
                             0,
                             0});
    ASSERT_TRUE(rq);
    ASSERT_EQ(rq->status(), 0x4000);
    // Confirms that word 10 was stored as the link between the two queues, before a completion
    // relies on it.
    EXPECT_EQ(bench.adapter().state().request_queues.at(1).response_queue, 1);

    auto tur = command_entry(0x01010001, 0x81, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {});
    std::memcpy(req.data(), tur.data(), 64);
    // Drops messages seen during setup, so that the first one recorded below belongs to this
    // command.
    messages.clear();
    // Each queue has its own 4096 bytes of the doorbell page, with the request in index at offset
    // 0. The value 1 is the index after the entry just copied into slot 0, so the copy has to come
    // first.
    bench.write_doorbell(1 * 4096 + 0, 1);
    ASSERT_TRUE(host.run_until([&] { return !messages.empty(); }, host.now() + 100 * kMillisecond));
    EXPECT_EQ(messages[0], 1u) << "the queue's own message";
    EXPECT_EQ(rsp.data()[0], 0x03);
    EXPECT_EQ(le32(rsp.data() + 4), 0x01010001u);
    EXPECT_NE(le32(rsp.data() + 60), 0xDEADDEADu);
    EXPECT_EQ(bench.read_doorbell(1 * 4096 + 4), 1u) << "request out index on the doorbell page";
    uint32_t r2h = bench.read32(0x44);
    // The low byte is the kind and the upper half the queue number, so queue 1 reads as 1 in bits
    // 31-16 and 0x14 in bits 7-0.
    if (mc.status_register) {
        EXPECT_EQ(r2h & 0xFF, 0x14u);
        EXPECT_EQ(r2h >> 16, 1u);
        bench.write32(0x48, 0xA0000000);
    } else {
        EXPECT_EQ(r2h & 0x8000, 0u) << "no status register value for a per-queue message";
    }
    if (mc.shadow) {
        // Entry 128 is the first one past the ring, and it holds the same out index of 1 that the
        // doorbell page reported.
        EXPECT_EQ(le16(req.data() + 128 * 64), 1u);
    }
    // Offset 0x0C takes the response out index: entry 0 has been consumed, so the next one to read
    // is 1.
    bench.write_doorbell(1 * 4096 + 0x0C, 1);
    EXPECT_EQ(bench.adapter().state().response_queues.at(1).out, 1);
    fn.disconnect_interrupt();
}

// The test name is built from the device number, so two rows with the same device would clash.
INSTANTIATE_TEST_SUITE_P(Families, TavrinMultiQueue,
                         ::testing::Values(MqCase{0x2532, 0xA2, true, false},
                                           MqCase{0x2031, 0x92, false, false},
                                           MqCase{0x2261, 0x92, false, true}),
                         [](const ::testing::TestParamInfo<MqCase>& info) {
                             return testing::device_case_name(info.param.device);
                         });

// QoS request queues change in place: an update takes the new value and bandwidth flag of a
// registered queue and is refused for a queue never registered; a delete removes the queue.
class TavrinMultiQueueQos : public sim::testing::HostTest {};

TEST_F(TavrinMultiQueueQos, UpdateAndDeleteOfARequestQueue) {
    TavrinConfig cfg;
    cfg.device_id = 0x2532;
    TavrinBench bench(host, cfg);
    bench.add_target(5);
    ASSERT_TRUE(bench.start());
    DmaBuffer rsp(host, 64 * 64, "response ring 1");
    DmaBuffer req(host, 129 * 64, "request ring 2");
    // MULTI_QUEUE_INIT: options, the ring's address, queue index and depth.
    auto mqi = [](uint16_t options, uint64_t ring, uint16_t id, uint16_t depth) {
        // Words not set below stay zero, and callers overwrite single words for what a given
        // request needs.
        std::vector<uint16_t> in(20, 0);
        in[0] = 0x001F;
        in[1] = options;
        // For a ring at 0x123456000, word 2 becomes 0x2345, word 3 0x6000, word 6 0 and word 7 1.
        in[2] = uint16_t(ring >> 16);
        in[3] = uint16_t(ring);
        in[4] = id;
        in[5] = depth;
        in[6] = uint16_t(ring >> 48);
        in[7] = uint16_t(ring >> 32);
        return in;
    };
    auto cq_in = mqi(0x0002, rsp.physical(), 1, 64);
    cq_in[14] = 1;  // vector
    auto cq = bench.mailbox(cq_in);
    ASSERT_TRUE(cq);
    ASSERT_EQ(cq->status(), 0x4000);
    // The request queue has index 2 while its response queue has index 1, which shows that the two
    // numbers are independent.
    auto rq_in = mqi(0x0080, req.physical(), 2, 128);
    rq_in[10] = 1;  // completes on response queue 1
    rq_in[11] = 3;  // QoS group
    rq_in[12] = 1;
    rq_in[14] = 2;
    auto rq = bench.mailbox(rq_in);
    ASSERT_TRUE(rq);
    ASSERT_EQ(rq->status(), 0x4000);
    // A reference, not a copy: the checks after the update and the delete read the adapter's
    // current table through it.
    const auto& queues = bench.adapter().state().request_queues;
    ASSERT_TRUE(queues.count(2));
    EXPECT_EQ(queues.at(2).vp, 3);

    // Ring address and depth are zero here because the update finds the queue by its index alone.
    auto update = mqi(0x0108, 0, 2, 0);  // update, bandwidth
    update[12] = 0x32;
    auto up = bench.mailbox(update);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status(), 0x4000);
    EXPECT_EQ(queues.at(2).qos, 0x32);
    EXPECT_EQ(queues.at(2).options & 0x0100, 0x0100);
    // Only the index changes, so the different status can come from nothing but the missing queue.
    update[4] = 5;  // never registered
    auto unknown = bench.mailbox(update);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status(), 0x4002);

    auto del = bench.mailbox(mqi(0x0001, req.physical(), 2, 128));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status(), 0x4000);
    EXPECT_FALSE(queues.count(2));
}

class TavrinMultiQueueRefusal : public sim::testing::HostTest {};

// Brings the chip up by hand instead of through start(), so that it runs an image whose attribute
// word is zero.
TEST_F(TavrinMultiQueueRefusal, FirmwareWithoutTheAttributeRefusesQueues) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    FirmwareSpec recipe;
    recipe.segment1_words = 0x400;
    recipe.segment2_words = 0x100;
    recipe.attributes = 0;
    ASSERT_TRUE(bench.load_and_start(build_firmware(recipe)));
    ASSERT_TRUE(bench.initialize());
    // The request has the same form as the response queue registration that succeeds elsewhere.
    // Its ring address, 0x100001000, has no buffer behind it, which is acceptable only because a
    // refusal is expected.
    auto a =
        bench.mailbox({0x001F, 0x0002, 0, 0x1000, 1, 64, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4001);
}

// Fast-post (26xx class, `mq2`): response queue 1 registered with 64 entries over the driver's
// 4-KiB ring, cleared as the driver clears it (1,024 words stamped 0xDEAD in their upper half).
class TavrinFastPost : public sim::testing::HostTest {
  protected:
    static constexpr uint16_t kTarget = 0x81;
    // Leaves queue pair 1 registered, response ring 1 untouched and one request already used, so
    // the first command of a test goes into request slot 1.
    void SetUp() override {
        TavrinConfig cfg;
        cfg.device_id = 0x2031;
        cfg.fast_post = true;
        bench = std::make_unique<TavrinBench>(host, cfg);
        fabric::Target& target = bench->add_target(6);
        ASSERT_TRUE(bench->start());
        bench->submit(login_entry(1, kTarget, 0, target.port_id()));
        ASSERT_EQ(bench->wait_responses(1).size(), 1u);
        PciFunction& fn = bench->function();
        fn.config_write(0x92, 2, fn.config_read(0x92, 2) | 0x8000);
        fn.connect_interrupt(
            [this](uint32_t id) {
                messages.push_back(id);
                return true;
            },
            "fast-post test");
        bench->write32(0x0C, 8);
        // The buffer holds 1,024 four-byte words but only the first 64 are registered. The rest
        // stay stamped and reveal a write past the ring.
        rsp = std::make_unique<DmaBuffer>(host, 4096, "response ring 1");
        for (int i = 0; i < 1024; ++i)
            stamp(i);
        req = std::make_unique<DmaBuffer>(host, 128 * 64, "request ring 1");
        uint64_t rp = rsp->physical(), qp = req->physical();
        auto cq = bench->mailbox({0x001F,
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
        auto rq = bench->mailbox({0x001F,
                                  0x4080,
                                  uint16_t(qp >> 16),
                                  uint16_t(qp),
                                  1,
                                  128,
                                  uint16_t(qp >> 48),
                                  uint16_t(qp >> 32),
                                  0,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0});
        ASSERT_TRUE(rq);
        ASSERT_EQ(rq->status(), 0x4000);
        // The target's unit attention goes to queue 0 as a full status entry.
        submit(command_entry(0x00010000, kTarget, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
        // Takes the entry off queue 0. Left there, it would be mistaken for a response to a test's
        // own command.
        ASSERT_EQ(bench->wait_responses(1).size(), 1u);
    }
    // The handler captures the fixture and appends to its vector, so it is disconnected before the
    // members are destroyed.
    void TearDown() override { bench->function().disconnect_interrupt(); }
    // In little-endian order the bytes 00 00 AD DE read back as 0xDEAD0000.
    void stamp(int i) {
        std::memset(rsp->data() + 4 * i, 0, 2);
        rsp->data()[4 * i + 2] = 0xAD;
        rsp->data()[4 * i + 3] = 0xDE;
    }
    uint32_t word(int i) { return le32(rsp->data() + 4 * i); }
    // Looks only at the upper half, since the lower half carries the slot and queue bits of a
    // completion.
    bool written(int i) { return le16(rsp->data() + 4 * i + 2) != 0xDEAD; }
    // Copies the entry, advances the index and only then rings the doorbell, so the adapter never
    // sees an index covering an unfilled slot. The index wraps from 127 to 0. There is no check
    // for a full ring, so a caller must not have 128 requests outstanding.
    void submit(const std::vector<uint8_t>& e) {
        std::memcpy(req->data() + 64 * in, e.data(), 64);
        in = uint16_t((in + 1) % 128);
        bench->write_doorbell(4096 + 0, in);
    }
    // An all-zero CDB is TEST UNIT READY, which moves no data and so can finish with nothing but a
    // good status.
    static std::vector<uint8_t> tur(uint32_t handle) {
        return command_entry(handle, kTarget, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {});
    }
    std::unique_ptr<TavrinBench> bench;
    std::unique_ptr<DmaBuffer> rsp, req;
    std::vector<uint32_t> messages;
    uint16_t in = 0;
};

TEST_F(TavrinFastPost, CleanCompletionIsOneFourByteEntryOnTheQueuesMessage) {
    messages.clear();
    submit(tur(0x01010005));  // slot 5, holding queue 1, request queue 1
    ASSERT_TRUE(host.run_until([&] { return written(0); }, host.now() + 100 * kMillisecond));
    EXPECT_EQ(word(0) & 0xFFFF, 0x0805u) << "slot 5 | holding queue 1 << 11";
    EXPECT_FALSE(written(1));
    // 16 words of 4 bytes span the 64 bytes a full status entry would have covered.
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(word(i), 0xDEAD0000u) << "no 64-byte entry over the ring, word " << i;
    // The entry in memory and its message are separate events; the wait above ends at the first,
    // so the message gets a little more time.
    host.run_for(kMillisecond);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), 1u);
    EXPECT_TRUE(bench->take_responses().empty()) << "nothing on queue 0";
}

TEST_F(TavrinFastPost, CompletionsWithStatusGoToQueueZeroInFull) {
    // Status 0x02 with fixed-format sense data, sense key 5. The transport part is still complete,
    // so this shows that a SCSI status alone is enough to rule out the short format.
    bench->adapter().force_completion(
        {entry::kCsComplete, 0x02, 0, 0, {0x70, 0, 0x05, 0, 0, 0, 0, 10}});
    submit(tur(0x01010006));
    submit(command_entry(0x01010007, 0x0123, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));  // nobody there
    auto got = bench->wait_responses(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][0], 0x03);
    // The full entry returns all 32 bits, where a fast-post entry carries the slot in its low
    // bits.
    EXPECT_EQ(le32(&got[0][4]), 0x01010006u) << "the whole handle";
    EXPECT_EQ(le16(&got[0][22]) & 0xFF, 0x02) << "CHECK CONDITION";
    EXPECT_EQ(le32(&got[1][4]), 0x01010007u);
    EXPECT_EQ(le16(&got[1][8]), 0x29u) << "port logged out";
    EXPECT_FALSE(written(0));
}

// The ring has the 64 entries MULTI_QUEUE_INIT registered: 63 fit (one stays free), the 64th
// waits for the host's out index and the 65th lands in entry 0 again.
TEST_F(TavrinFastPost, RingHoldsTheRegisteredEntriesAndWraps) {
    // Slots run from 100 to 163, so ring entry i should hold slot 100 + i and a lost or reordered
    // completion shows up as a wrong number.
    for (uint32_t slot = 0; slot < 64; ++slot)
        submit(tur(0x01010000 | (100 + slot)));
    // A fixed run and not a wait for a condition, because the test must also show that the last
    // completion does not arrive.
    host.run_for(50 * kMillisecond);
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(written(i)) << i;
    EXPECT_FALSE(written(63)) << "one entry stays free";
    for (int i = 64; i < 1024; ++i)
        ASSERT_FALSE(written(i)) << "beyond the registered ring at " << i;
    // The mask keeps the 11 slot bits and drops the queue number above them: entry 62 holds 100 +
    // 62 = 162.
    EXPECT_EQ(word(62) & 0x7FF, 162u);
    // Stamps the consumed entries before giving them back. Done after the doorbell, it could wipe
    // out a new completion, and without it the later write to entry 0 could not be noticed.
    for (int i = 0; i < 63; ++i)
        stamp(i);
    // Entries 0 to 62 are consumed, so 63 is the next to read. This write alone releases the
    // waiting completion; no new request is submitted.
    bench->write_doorbell(4096 + 0x0C, 63);
    host.run_for(kMillisecond);
    ASSERT_TRUE(written(63));
    EXPECT_EQ(word(63) & 0x7FF, 163u);
    // After entry 63 the adapter's position wraps to 0, so this completion proves that the ring
    // length is 64 and not the size of the buffer.
    submit(tur(0x01010000 | 200));
    ASSERT_TRUE(host.run_until([&] { return written(0); }, host.now() + 100 * kMillisecond));
    EXPECT_EQ(word(0) & 0x7FF, 200u);
}

}  // namespace
}  // namespace sim::tavrin
