// Request volume through the Storport stand-in: tens of thousands of queued requests with
// every byte checked, and request blocks that stay recognisable after completion while their
// records wait to be reused.
#include <deque>
#include <set>

#include "port_internal.h"
#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

using sim::fixtures::RamdiskConfig;

constexpr LunAddress kLun0{0, 0, 0};
constexpr size_t kRetiredWindow =
    256;  // completed requests whose SRB a second completion is caught on

ScsiRequest rw_4k(bool write, uint64_t lba, std::vector<uint8_t> data) {
    ScsiRequest r;
    uint8_t op = write ? SCSIOP_WRITE : SCSIOP_READ;
    r.address = kLun0;
    r.cdb = {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0,
             8,  0};
    r.direction = write ? DataDirection::Out : DataDirection::In;
    r.data = std::move(data);
    return r;
}

// 10,000 WRITEs of 4 KiB over 2,048 slots and a READ of the slot written 1,024 steps earlier
// after each, 32 requests outstanding: every READ returns the bytes last written there.
TEST_F(StorportTest, TwentyThousandQueuedRequestsKeepEveryByte) {
    constexpr uint64_t kSteps = 10000, kSlots = 2048, kLag = 1024;
    constexpr size_t kDepth = 32;
    RamdiskConfig config;
    config.luns[0].blocks = kSlots * 8;
    add_model(config);
    Adapter* a = start();
    ASSERT_NE(a, nullptr);

    struct Pending {
        uint64_t id;
        int64_t expect_seed;  // a READ's expected pattern; -1 for a WRITE
    };
    std::deque<Pending> pending;
    uint64_t failed = 0, mismatched = 0, reads = 0;
    auto finish_oldest = [&] {
        ASSERT_TRUE(
            host.run_until([&] { return a->done(pending.front().id); }, host.now() + 10 * kSecond));
        ScsiResult r = a->take_result(pending.front().id);
        if (!r.ok())
            ++failed;
        if (pending.front().expect_seed >= 0) {
            ++reads;
            if (r.data != pattern(4096, static_cast<uint32_t>(pending.front().expect_seed)))
                ++mismatched;
        }
        pending.pop_front();
    };
    for (uint64_t step = 0; step < kSteps; ++step) {
        while (pending.size() + 2 > kDepth)
            finish_oldest();
        uint64_t slot = step % kSlots;
        pending.push_back(
            {a->submit(rw_4k(true, slot * 8, pattern(4096, static_cast<uint32_t>(step)))), -1});
        uint64_t earlier = step >= kLag ? step - kLag : 0;
        pending.push_back(
            {a->submit(rw_4k(false, (earlier % kSlots) * 8, std::vector<uint8_t>(4096))),
             step >= kLag ? static_cast<int64_t>(earlier) : -1});
    }
    while (!pending.empty())
        finish_oldest();

    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(mismatched, 0u);
    EXPECT_EQ(reads, kSteps - kLag);
    // The last round of writes is what the store holds.
    for (uint64_t step : {kSteps - 1, kSteps - kSlots, kSteps - 1000}) {
        EXPECT_EQ(model().read_blocks(0, 0, (step % kSlots) * 8, 8),
                  pattern(4096, static_cast<uint32_t>(step)))
            << "step " << step;
    }
}

// The request block of a finished READ is not handed to another request for the next 256
// requests, and completing it again in that time is reported as a second completion.
TEST_F(StorportTest, FinishedRequestBlockIsNotReusedWithinTheRetiredWindow) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    auto& retired = a->record().retired;  // Storport's own record of finished requests
    ASSERT_TRUE(a->read(kLun0, 0, 8).ok());
    ASSERT_FALSE(retired.empty());
    PSCSI_REQUEST_BLOCK first = retired.back()->srb;
    std::set<const void*> later;
    for (size_t i = 0; i < kRetiredWindow; ++i) {
        ASSERT_TRUE(a->read(kLun0, 8 * (i % 200), 8).ok());
        later.insert(retired.back()->srb);
    }
    EXPECT_EQ(later.count(first), 0u);
    EXPECT_EQ(later.size(), kRetiredWindow);

    ExpectViolation("testmini: StorPortNotification(RequestComplete): SRB completed twice");
    as_miniport(*a, kDispatchLevel,
                [&] { StorPortNotification(RequestComplete, a->device_extension(), first); });
}

// A READ the device answers without all its data (the model moves only the first bytes and
// reports the whole transfer) shows zeros where nothing was written, never the bytes an
// earlier READ left in the reused request buffer.
TEST_F(StorportTest, ReadCompletedWithoutAllItsDataShowsZerosNotAnEarlierRequestsBytes) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    const std::vector<uint8_t> written = pattern(4096, 7);
    ASSERT_TRUE(a->write(kLun0, 0, written).ok());
    // Every record that can be reused has carried these bytes.
    for (size_t i = 0; i < kRetiredWindow + 8; ++i)
        ASSERT_TRUE(a->read(kLun0, 0, 8).data == written) << "READ " << i;
    for (uint32_t moved : {1000u, 0u, 4095u}) {
        model().short_reads(1, moved);
        ScsiResult r = a->read(kLun0, 0, 8);
        ASSERT_TRUE(r.ok()) << moved;
        std::vector<uint8_t> expected(4096, 0);
        std::copy(written.begin(), written.begin() + moved, expected.begin());
        EXPECT_EQ(r.data, expected) << moved << " bytes moved";
    }
}

}  // namespace
}  // namespace sim::storport::testing
