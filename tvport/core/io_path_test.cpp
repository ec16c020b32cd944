// The SCSI request path end to end: two targets held logged in by the firmware (a disk with four
// LUNs and a tape drive), found by Storport's bus scan, then real traffic through build-I/O,
// start-I/O, the adapter's rings, the fabric and the targets, and back through the interrupt,
// the DPC and response processing to Storport, which checks every completion happens once.
#include <gtest/gtest.h>

#include <map>

#include "tvport/core/io.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::kSecond;
using sim::fabric::LunConfig;
using sim::storport::DataDirection;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

constexpr uint32_t kBlock = 512;

LunConfig Lun(uint64_t number, uint8_t peripheral_type = 0x00) {
    LunConfig lun;
    lun.lun = number;
    lun.peripheral_type = peripheral_type;
    return lun;
}

std::vector<uint8_t> Rw10(uint8_t opcode, uint32_t lba, uint16_t blocks) {
    return {opcode,       0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}
ScsiRequest Write(LunAddress at, uint32_t lba, const std::vector<uint8_t>& data) {
    ScsiRequest r;
    r.address = at;
    r.cdb = Rw10(0x2A, lba, uint16_t(data.size() / kBlock));
    r.direction = DataDirection::Out;
    r.data = data;
    return r;
}
ScsiRequest Read(LunAddress at, uint32_t lba, uint16_t blocks) {
    ScsiRequest r;
    r.address = at;
    r.cdb = Rw10(0x28, lba, blocks);
    r.direction = DataDirection::In;
    r.data.resize(size_t(blocks) * kBlock);
    return r;
}

// How the adapter is started: processors (one queue pair each), device, firmware switches and
// the driver's parameter string.
struct QueueSetup {
    const char* name;
    uint32_t processors;
    uint16_t device_id;
    bool fast_post;
    const char* parameters;
    uint16_t queues;  // completion queues the driver should end up with
};

class IoPathTest : public IoTest {
  protected:
    void Begin(const QueueSetup& setup) {
        host.topology.processors_per_group = setup.processors;
        host.topology.threads_per_core = 1;
        sim::tavrin::TavrinConfig config = ConfigFor(setup.device_id);
        config.fast_post = setup.fast_post;
        ASSERT_NE(Boot(config, setup.parameters), nullptr);
        ShareTracing();
        disk_ = &AddTarget(1, {Lun(0), Lun(1), Lun(2), Lun(3)});
        tape_ = &AddTarget(2, {Lun(0, 0x01)});
        disk_entry_ = Present(*disk_, 0, 0, 0x81);
        tape_entry_ = Present(*tape_, 0, 1, 0x82);
        ReadyAndRescan();
    }
    void Begin() { Begin({"one queue", 1, 0x2532, false, "", 1}); }
    TvQueueDescriptor* Q0() { return TvGetQueueDescriptor(a_, 0); }
    // Runs the host until every request in `ids` is done.
    void AwaitAll(const std::vector<uint64_t>& ids) {
        EXPECT_TRUE(host.run_until(
            [&] {
                for (uint64_t id : ids)
                    if (!adapter_->done(id))
                        return false;
                return true;
            },
            host.now() + 30 * kSecond));
    }

    sim::fabric::Target* disk_ = nullptr;
    sim::fabric::Target* tape_ = nullptr;
    TvDeviceDataEntry* disk_entry_ = nullptr;
    TvDeviceDataEntry* tape_entry_ = nullptr;
};

// Storport's scan finds the disk's four LUNs and the tape drive, each with its device type.
TEST_F(IoPathTest, ScanFindsTheDisksLunsAndTheTape) {
    Begin();
    std::map<std::tuple<int, int, int>, uint8_t> found;
    for (const auto& lun : adapter_->luns())
        found[{lun.address.path, lun.address.target, lun.address.lun}] = lun.device_type;
    const std::map<std::tuple<int, int, int>, uint8_t> expected = {
        {{0, 0, 0}, 0x00}, {{0, 0, 1}, 0x00}, {{0, 0, 2}, 0x00},
        {{0, 0, 3}, 0x00}, {{0, 1, 0}, 0x01},
    };
    EXPECT_EQ(found, expected);
    const sim::storport::Lun* disk = adapter_->find_lun({0, 0, 2});
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->blocks, 2097152u);
    EXPECT_EQ(disk->block_size, kBlock);
    EXPECT_NE(tape_entry_->DeviceFlags & TV_DF_SEQUENTIAL, 0u) << "the tape's INQUIRY marks it";
    EXPECT_EQ(disk_entry_->DeviceFlags & TV_DF_SEQUENTIAL, 0u);
}

class WorkloadTest : public IoPathTest, public ::testing::WithParamInterface<QueueSetup> {};

// Writes to every LUN from every processor, then reads of what was written mixed with writes of
// new data, then reads of those: every request completes once with success, every read returns
// the bytes written and the targets hold them.
TEST_P(WorkloadTest, MixedReadsAndWritesCompleteOnceWithTheirData) {
    const QueueSetup& setup = GetParam();
    Begin(setup);
    ASSERT_EQ(a_->NumCqs, setup.queues);
    const uint64_t completed_before = adapter_->counters().completed;

    struct Io {
        LunAddress at;
        uint32_t lba;
        uint16_t blocks;
        std::vector<uint8_t> data;
    };
    std::vector<Io> first, second;
    uint8_t seed = 1;
    for (uint8_t lun = 0; lun < 4; ++lun) {
        for (uint32_t k = 0; k < 6; ++k) {
            const uint16_t blocks = uint16_t(1 + (k * 3 + lun) % 16);  // 512 bytes to 8 KiB
            first.push_back({{0, 0, lun},
                             1000 * k + 10 * lun,
                             blocks,
                             TestPattern(size_t(blocks) * kBlock, seed++)});
            second.push_back({{0, 0, lun},
                              500000 + 1000 * k + 10 * lun,
                              blocks,
                              TestPattern(size_t(blocks) * kBlock, seed++)});
        }
    }
    uint32_t processor = 0;
    auto submit = [&](ScsiRequest r) {
        r.processor = processor++ % setup.processors;
        return adapter_->submit(std::move(r));
    };
    auto check_read = [&](uint64_t id, const Io& io) {
        ScsiResult r = adapter_->take_result(id);
        EXPECT_TRUE(r.ok()) << int(r.srb_status);
        EXPECT_EQ(r.data, io.data) << "LUN " << int(io.at.lun) << " LBA " << io.lba;
    };

    std::vector<uint64_t> writes;
    for (const Io& io : first)
        writes.push_back(submit(Write(io.at, io.lba, io.data)));
    AwaitAll(writes);
    for (uint64_t id : writes)
        EXPECT_TRUE(adapter_->take_result(id).ok());

    std::vector<uint64_t> reads, all;
    writes.clear();
    for (size_t i = 0; i < first.size(); ++i) {
        reads.push_back(submit(Read(first[i].at, first[i].lba, first[i].blocks)));
        writes.push_back(submit(Write(second[i].at, second[i].lba, second[i].data)));
        all.push_back(reads.back());
        all.push_back(writes.back());
    }
    AwaitAll(all);
    for (size_t i = 0; i < first.size(); ++i) {
        check_read(reads[i], first[i]);
        EXPECT_TRUE(adapter_->take_result(writes[i]).ok());
    }

    reads.clear();
    for (const Io& io : second)
        reads.push_back(submit(Read(io.at, io.lba, io.blocks)));
    AwaitAll(reads);
    for (size_t i = 0; i < second.size(); ++i)
        check_read(reads[i], second[i]);

    for (const Io& io : second) {
        std::vector<uint8_t> stored(io.data.size());
        disk_->lun(io.at.lun)->read_blocks(io.lba, io.blocks, stored.data());
        EXPECT_EQ(stored, io.data);
    }
    const uint64_t requests = 4 * first.size();
    EXPECT_EQ(adapter_->counters().completed - completed_before, requests);
    EXPECT_EQ(adapter_->outstanding(), 0u);
    for (USHORT q = 0; q < a_->NumQueueDescriptors; ++q)
        EXPECT_EQ(TvGetQueueDescriptor(a_, q)->OutstandingCount, 0u) << "queue " << q;
    EXPECT_TRUE(model_->state().protocol_errors.empty());

    // Every response queue carried part of the traffic, and every holding queue's count is back
    // to zero.
    for (uint16_t q = 0; q < setup.queues; ++q)
        EXPECT_GT(model_->state().response_queues.at(q).posted, 0u) << "response queue " << q;
    if (setup.fast_post) {
        for (uint16_t q = 1; q < setup.queues; ++q) {
            EXPECT_TRUE(model_->state().response_queues.at(q).fast_post) << q;
            EXPECT_GT(model_->state().response_queues.at(q).posted, 0u) << q;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Queues, WorkloadTest,
                         ::testing::Values(QueueSetup{"OneQueue", 1, 0x2532, false, "", 1},
                                           QueueSetup{"EightMsixQueues", 8, 0x2532, false, "", 8},
                                           QueueSetup{"EightQueuesFastPost", 8, 0x2031, true,
                                                      "mq2=1", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::testing
