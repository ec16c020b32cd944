// Flash primitives on the model's flash part: dword reads and their time-out reporting, region
// writes that keep every byte outside their range, and erase-only writes. The paths through the
// firmware's mailbox (block reads and writes, flash access) are tested in flash_mailbox_test.cpp.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tavrin/image_builder.h"
#include "tvport/mgmt/flash.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using FlashAccessTest = FlashTest;

// The failure flag in ExtraFlags2 carries over from one read to the next, so the order of the
// reads below matters: a time-out sets it and a good read clears it.
TEST_F(FlashAccessTest, DwordReadsDeliverTheFlashAndReportARunOfTimeOutsOnce) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    flash().write_dword_le(0x100, 0xCAFEF00D);
    EXPECT_EQ(Run([&] { return TvReadFlashDword24(a, 0x100 / 4); }), 0xCAFEF00Du);
    EXPECT_EQ(Run([&] { return TvReadFlashDword24(a, 0x80000000 | (0x100 / 4)); }),
              0xCAFEF00Du);  // bit 31 ignored

    model_->faults().flash_never_ready = true;
    host.debug().clear();
    const auto start = host.now();
    EXPECT_EQ(Run([&] { return TvReadFlashDword24(a, 0x40); }), 0u);
    // This is a lower bound, because a read time-out above 200 in a valid FDT lengthens the
    // polling.
    EXPECT_GE(host.now() - start, 200 * sim::kMillisecond);  // 100 x 200 polls of 10 us
    EXPECT_EQ(Run([&] { return TvReadFlashDword24(a, 0x41); }), 0u);
    // The second time-out finds the flag already set and logs nothing, so the one line names dword
    // 40, the address as the caller passed it, without the flash base.
    EXPECT_EQ(CountLines("TvReadFlashDword24: Read fail at addr"), 1u);
    EXPECT_TRUE(HasLine("TvReadFlashDword24: Read fail at addr 40"));

    model_->faults().flash_never_ready = false;
    EXPECT_EQ(Run([&] { return TvReadFlashDword24(a, 0x100 / 4); }),
              0xCAFEF00Du);  // a good read ends the run
    model_->faults().flash_never_ready = true;
    EXPECT_EQ(Run([&] { return TvReadFlashDword24(a, 0x42); }), 0u);
    // The log still holds the line from the first run, so the second run brings the count to two.
    EXPECT_EQ(CountLines("TvReadFlashDword24: Read fail at addr"), 2u);
    model_->faults().flash_never_ready = false;
}

struct WriteCase {
    const char* name;
    // Both ends must cover whole dwords, since the test divides them by 4: last byte 0x7FF becomes
    // dword 0x1FF, which is inclusive.
    uint32_t begin;  // bytes
    uint32_t end;    // last byte
};

TEST_F(FlashAccessTest, RegionWritesKeepEveryByteOutsideTheirRange) {
    const uint32_t area = 0x160000;  // two 64-KB sectors, regions 21 and 22 of table B
    // With 64-KB sectors, the aligned sector is written directly and the others need a merge
    // buffer. The boundary case merges 0x1000 bytes into each of two sectors; the partial end
    // writes one whole sector, then merges 0x4000 bytes into the next.
    const WriteCase cases[] = {
        {"inside one sector", area + 0x400, area + 0x7FF},
        {"across a sector boundary", area + 0xF000, area + 0x10FFF},
        {"one aligned sector", area, area + 0xFFFF},
        {"aligned start, partial end", area, area + 0x13FFF},
        {"one dword at a sector boundary", area + 0x10000, area + 0x10003},
    };
    for (uint16_t device : {0x2432, 0x2532}) {
        for (const WriteCase& c : cases) {
            TvDeviceExtension* a = StartModel(device);
            ASSERT_NE(a, nullptr);
            const uint32_t base =
                device == 0x2432 ? area - 0x100000 : area;  // inside the 1-MB 24xx part
            const uint32_t begin = c.begin - area + base;
            const uint32_t end = c.end - area + base;
            // The window is the two sectors plus 0x8000 bytes on either side, so an erase that
            // spills into a neighbouring sector also shows up in the comparison.
            const std::vector<uint8_t> before = PutPattern(base - 0x8000, 0x30000, 1);
            const std::vector<uint8_t> fresh = TestPattern(end - begin + 1, 2);
            std::vector<ULONG> source = AsDwords(fresh);
            const USHORT status =
                Run([&] { return TvFlashWriteRegion24(a, source.data(), begin / 4, end / 4); });
            EXPECT_EQ(status, TV_FLASH_OK) << c.name;
            std::vector<uint8_t> expected = before;
            std::memcpy(&expected[begin - (base - 0x8000)], fresh.data(), fresh.size());
            EXPECT_EQ(FlashBytes(base - 0x8000, expected.size()), expected)
                << std::hex << device << " " << c.name;
            EXPECT_EQ(model_->state().control_status & TV_CS_FLASH_WRITE_ENABLE, 0u) << c.name;
        }
    }
}

// A null source skips the merge, and a sector is erased only when the loop reaches its first
// dword. The range runs from dword 0x58040 to 0x5FFFF, so only the sector at 0x5C000 qualifies.
TEST_F(FlashAccessTest, EraseOnlyClearsTheSectorsThatBeginInTheRange) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    const uint32_t area = 0x160000;
    const std::vector<uint8_t> before = PutPattern(area, 0x20000, 5);
    const USHORT status = Run(
        [&] { return TvFlashWriteRegion24(a, nullptr, (area + 0x100) / 4, (area + 0x1FFFF) / 4); });
    EXPECT_EQ(status, TV_FLASH_OK);
    // The first sector stays intact even from offset 0x100 on, where the range covers it.
    EXPECT_EQ(FlashBytes(area, 0x10000),
              std::vector<uint8_t>(before.begin(), before.begin() + 0x10000));
    EXPECT_EQ(FlashBytes(area + 0x10000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
}

}  // namespace
}  // namespace tv::testing
