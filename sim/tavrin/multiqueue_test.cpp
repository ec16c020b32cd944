// Tests of the multi-queue behaviour behind MULTI_QUEUE_INIT: queue creation through the mailbox,
// submission through the doorbell page, completion on the named response queue announced by its
// MSI-X message (with the RISC-to-host status on 25xx parts, without it on the 26xx class), and
// the 27xx request-out shadow word.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::command_entry;
using testing::DmaBuffer;
using testing::login_entry;
using testing::TavrinBench;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

struct MqCase {
    uint16_t device;
    unsigned msix_control;   // offset of the MSI-X message control word
    bool status_register;    // per-queue messages carry R2H kind 0x14
    bool shadow;             // 27xx class: out index behind the last request entry
};

class TavrinMultiQueue : public sim::testing::HostTest, public ::testing::WithParamInterface<MqCase> {};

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
    fn.config_write(mc.msix_control, 2, fn.config_read(mc.msix_control, 2) | 0x8000);
    std::vector<uint32_t> messages;
    fn.connect_interrupt([&](uint32_t id) {
        messages.push_back(id);
        return true;
    }, "mq-test");
    bench.write32(0x0C, 8);

    DmaBuffer rsp(host, 64 * 64, "response ring 1");
    for (int i = 0; i < 64; ++i) {
        uint32_t stamp = 0xDEADDEAD;
        std::memcpy(rsp.data() + 64 * i + 60, &stamp, 4);
    }
    DmaBuffer req(host, 129 * 64, "request ring 1");
    uint64_t rp = rsp.physical(), qp = req.physical();
    auto cq = bench.mailbox({0x001F, 0x0002, uint16_t(rp >> 16), uint16_t(rp), 1, 64, uint16_t(rp >> 48),
                             uint16_t(rp >> 32), 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    ASSERT_TRUE(cq);
    ASSERT_EQ(cq->status(), 0x4000);
    uint16_t options = mc.shadow ? 0x2000 : 0;
    auto rq = bench.mailbox({0x001F, options, uint16_t(qp >> 16), uint16_t(qp), 1, 128, uint16_t(qp >> 48),
                             uint16_t(qp >> 32), 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    ASSERT_TRUE(rq);
    ASSERT_EQ(rq->status(), 0x4000);
    EXPECT_EQ(bench.adapter().state().request_queues.at(1).response_queue, 1);

    auto tur = command_entry(0x01010001, 0x81, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {});
    std::memcpy(req.data(), tur.data(), 64);
    messages.clear();
    bench.write_doorbell(1 * 4096 + 0, 1);
    ASSERT_TRUE(host.run_until([&] { return !messages.empty(); }, host.now() + 100 * kMillisecond));
    EXPECT_EQ(messages[0], 1u) << "the queue's own message";
    EXPECT_EQ(rsp.data()[0], 0x03);
    EXPECT_EQ(le32(rsp.data() + 4), 0x01010001u);
    EXPECT_NE(le32(rsp.data() + 60), 0xDEADDEADu);
    EXPECT_EQ(bench.read_doorbell(1 * 4096 + 4), 1u) << "request out index on the doorbell page";
    uint32_t r2h = bench.read32(0x44);
    if (mc.status_register) {
        EXPECT_EQ(r2h & 0xFF, 0x14u);
        EXPECT_EQ(r2h >> 16, 1u);
        bench.write32(0x48, 0xA0000000);
    } else {
        EXPECT_EQ(r2h & 0x8000, 0u) << "no status register value for a per-queue message";
    }
    if (mc.shadow) {
        EXPECT_EQ(le16(req.data() + 128 * 64), 1u);
    }
    bench.write_doorbell(1 * 4096 + 0x0C, 1);
    EXPECT_EQ(bench.adapter().state().response_queues.at(1).out, 1);
    fn.disconnect_interrupt();
}

INSTANTIATE_TEST_SUITE_P(Families, TavrinMultiQueue,
                         ::testing::Values(MqCase{0x2532, 0xA2, true, false}, MqCase{0x2031, 0x92, false, false},
                                           MqCase{0x2261, 0x92, false, true}));

class TavrinMultiQueueRefusal : public sim::testing::HostTest {};

TEST_F(TavrinMultiQueueRefusal, FirmwareWithoutTheAttributeRefusesQueues) {
    TavrinBench bench(host);
    ASSERT_TRUE(bench.reset_chip());
    FirmwareSpec spec;
    spec.segment1_words = 0x400;
    spec.segment2_words = 0x100;
    spec.attributes = 0;
    ASSERT_TRUE(bench.load_and_start(build_firmware(spec)));
    ASSERT_TRUE(bench.initialize());
    auto a = bench.mailbox({0x001F, 0x0002, 0, 0x1000, 1, 64, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status(), 0x4001);
}

}  // namespace
}  // namespace sim::tavrin
