// The flash layout on the model's flash: validation of the layout table per family with its
// fallbacks, 32- and 16-bit region codes, the built-in tables' zero rows, the attribute query,
// the function/port configuration map and the flash descriptor table.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/event_log.h"
#include "sim/tavrin/image_builder.h"
#include "tvport/core/errorlog.h"
#include "tvport/mgmt/flash.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::tavrin::Family;

using FlashLayoutTest = FlashTest;

uint32_t FltAt(TvDeviceExtension* a) {
    return a->DeviceId == 0x2432 ? 0x45000 : a->FltAddress;
}

struct InvalidCase {
    const char* name;
    uint16_t version;
    int checksum_delta;
    uint16_t length;
};

TEST_F(FlashLayoutTest, InvalidTablesFallBackByFamily) {
    const InvalidCase variants[] = {
        {"version 0", 0, 0, 0},
        {"checksum off", 1, 1, 0},
        {"entries beyond the cache", 1, 0,
         4090},  // header + length > 4,096 even with a right checksum
    };
    struct FamilyCase {
        uint16_t device_id;
        uint32_t region87;  // begin of region 87 from the fallback; 0xFFFFFFFF: no table
    } families[] = {{0x2432, 0x40000},
                    {0x2532, 0xF0000},
                    {0x2031, 0xFFFFFFFF},
                    {0x2261, 0xFFFFFFFF},
                    {0x2281, 0xFFFFFFFF}};
    for (const FamilyCase& f : families) {
        for (const InvalidCase& v : variants) {
            TvDeviceExtension* a = StartModel(f.device_id);
            ASSERT_NE(a, nullptr);
            auto family = *sim::tavrin::family_of_device(f.device_id);
            WriteFlt(flash(), FltAt(a), LayoutOf(family), v.version, v.checksum_delta, v.length);
            ResetFlashState(a);
            host.event_log().clear();
            EXPECT_EQ(Run([&] { return TvGetLayoutRegionBeg(a, 0x87); }), f.region87)
                << std::hex << f.device_id << " " << v.name;
            EXPECT_EQ(Run([&] { return TvGetLayoutRegionSize(a, 0x87); }) == 0xFFFFFFFF,
                      f.region87 == 0xFFFFFFFF);
            const size_t logged = host.event_log().of_driver("tvport").size();
            EXPECT_EQ(logged, f.region87 == 0xFFFFFFFF ? 1u : 0u)
                << std::hex << f.device_id << " " << v.name;
            if (logged == 1) {
                EXPECT_EQ(host.event_log().of_driver("tvport")[0]->unique_id, TV_ERR_NO_FW_REGION);
            }
        }
    }
}

TEST_F(FlashLayoutTest, AValidTableIsReadOnceAndLookedUpFromTheCache) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    std::vector<FltEntry> layout = {{0x87, 0, 0x2000, 0x30000}, {0x15, 0, 0x200, 0x31000}};
    WriteFlt(flash(), a->FltAddress, layout);
    ResetFlashState(a);
    EXPECT_EQ(Run([&] { return TvGetLayoutRegionBeg(a, 0x15); }), 0x31000u);
    EXPECT_EQ(Run([&] { return TvGetLayoutRegionSize(a, 0x87); }), 0x2000u);
    WriteFlt(flash(), a->FltAddress,
             {{0x15, 0, 0x200, 0x99000}});  // re-flashed: the cache still holds the old
    EXPECT_EQ(Run([&] { return TvGetLayoutRegionBeg(a, 0x15); }), 0x31000u);
    a->FltCached = 0;  // as the option-ROM update does
    EXPECT_EQ(Run([&] { return TvGetLayoutRegionBeg(a, 0x15); }), 0x99000u);
}

TEST_F(FlashLayoutTest, CodesAre32BitOn25xxAnd16BitOnNewerFamilies) {
    const std::vector<FltEntry> layout = {{0x87, 0x01, 0x8000, 0x30000},
                                          {0x88, 0, 0x8000, 0x38000}};
    for (uint16_t device : {0x2532, 0x2261}) {
        TvDeviceExtension* a = StartModel(device);
        ASSERT_NE(a, nullptr);
        WriteFlt(flash(), a->FltAddress, layout);
        ResetFlashState(a);
        const ULONG begin = Run([&] { return TvGetLayoutRegionBeg(a, 0x87); });
        // With a non-zero attribute byte the 32-bit code differs: the 25xx lookup misses it.
        EXPECT_EQ(begin, device == 0x2532 ? 0xFFFFFFFFu : 0x30000u) << std::hex << device;
        EXPECT_EQ(Run([&] { return TvGetLayoutRegionBeg(a, 0x88); }), 0x38000u);
    }
}

TEST_F(FlashLayoutTest, LookupsNeverReachTheZeroRowOfABuiltInTable) {
    TvDeviceExtension* a = StartModel(0x2432);
    ASSERT_NE(a, nullptr);
    a->UseBuiltInTable = 1;
    EXPECT_EQ(Run([&] { return TvGetLayoutRegionBeg(a, 0); }), 0xFFFFFFFFu);
    EXPECT_EQ(Run([&] { return TvGetLayoutRegionBeg(a, 0xFF); }),
              0u);  // the last real row of table A
    EXPECT_EQ(Run([&] { return TvGetLayoutRegionSize(a, 0xFF); }), 0x100000u);
    EXPECT_EQ(Run([&] { return TvFlashGetFlashDescTableOffset(a); }),
              0u);  // table A has no region 1A

    TvDeviceExtension* b = StartModel(0x2532);
    ASSERT_NE(b, nullptr);
    b->UseBuiltInTable = 1;
    EXPECT_EQ(Run([&] { return TvFlashGetFlashDescTableOffset(b); }), 0x140000u);
    EXPECT_EQ(Run([&] { return TvGetLayoutRegionBeg(b, 0x31); }),
              0x150000u);  // the last of table B's rows
}

TEST_F(FlashLayoutTest, AttributeQueryCollectsTheOverlappingRegions) {
    const std::vector<FltEntry> layout = {
        {0x01, 0x02, 0x10000, 0x100000}, {0xA4, 0x02, 0x10000, 0x110000},
        {0x40, 0x06, 0x10000, 0x120000}, {0x02, 0x03, 0x10000, 0x130000},
        {0x50, 0x01, 0x10000, 0x140000},
    };
    struct Case {
        uint16_t device;
        uint32_t begin;
        uint32_t length;
        ULONG attributes;
    } cases[] = {
        {0x2261, 0x10FFFC, 8, 0x02 | 0x10},        // touches 01 and A4
        {0x2261, 0x120000, 1, 0x04 | 0x08},        // 40: MPI restart and bit 2
        {0x2261, 0x130000, 0x20000, 0x02 | 0x01},  // 02 counts as firmware on Tollis; 50 read-only
        {0x2031, 0x130000, 0x10, 0x01},            // 02 is not firmware on Quenna FC
        {0x2261, 0x200000, 0x10, 0},
        {0x2532, 0x100000, 0x40000, 0},  // no attribute query on 25xx
    };
    for (const Case& c : cases) {
        TvDeviceExtension* a = StartModel(c.device);
        ASSERT_NE(a, nullptr);
        WriteFlt(flash(), a->FltAddress, layout);
        ResetFlashState(a);
        EXPECT_EQ(Run([&] { return TvGetAttributeOfRange(a, c.begin, c.length); }), c.attributes)
            << std::hex << c.device << " " << c.begin;
    }
}

// A flash descriptor table from its documented layout, with a checksum that adds up.
std::vector<uint8_t> Fdt(uint32_t block_size, uint32_t flash_kb) {
    std::vector<uint8_t> f(128, 0);
    std::memcpy(f.data(), "TVID", 4);
    f[0x20] = 0x03;
    f[0x21] = 0xD8;
    f[0x23] = 0x06;
    f[0x25] = 0x01;
    f[0x27] = 0x9F;
    FcWriteLe32(&f[0x28], block_size);
    FcWriteLe32(&f[0x30], flash_kb);
    f[0x39] = 0x9C;
    FcWriteLe16(&f[0x3C], 200);
    uint16_t sum = 0;
    for (int w = 0; w < 63; ++w)
        sum = uint16_t(sum + FcReadLe16(&f[2 * w]));
    FcWriteLe16(&f[0x7E], uint16_t(0u - sum));
    return f;
}

TEST_F(FlashLayoutTest, DescriptorTableValidity) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    const uint32_t at = 0x140000;  // region 1A
    struct Case {
        const char* name;
        std::vector<uint8_t> table;
        BOOLEAN valid;
    };
    std::vector<uint8_t> good = Fdt(0x10000, 2048);
    std::vector<uint8_t> badSum = good;
    badSum[0x7E] ^= 1;
    std::vector<uint8_t> allOnes = Fdt(0x10000, 2048);
    std::memset(&allOnes[0x40], 0xFF, 4);  // a dword that reads all ones...
    uint16_t sum = 0;
    for (int w = 0; w < 63; ++w)
        sum = uint16_t(sum + FcReadLe16(&allOnes[2 * w]));
    FcWriteLe16(&allOnes[0x7E], uint16_t(0u - sum));  // ...even with a checksum that adds up
    std::vector<uint8_t> missing(128, 0xFF);
    const Case cases[] = {{"valid", good, TRUE},
                          {"checksum off", badSum, FALSE},
                          {"an all-ones dword", allOnes, FALSE},
                          {"not present", missing, FALSE}};
    for (const Case& c : cases) {
        flash().write(at, c.table.data(), c.table.size());
        ResetFlashState(a);
        EXPECT_EQ(Run([&] { return TvFlashGetFlashDescTable(a); }), c.valid) << c.name;
        EXPECT_EQ(a->FdtRead, 1) << c.name;
        EXPECT_EQ(a->FdtValid, c.valid) << c.name;
        EXPECT_EQ(a->FdtDwordAddress, at / 4) << c.name;
        if (c.valid) {
            EXPECT_EQ(std::memcmp(a->Fdt, c.table.data(), 128), 0);
        }
    }
}

TEST_F(FlashLayoutTest, DescriptorTableIsRetriedOnceAtItsRegion) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> good = Fdt(0x10000, 2048);
    flash().write(0x140000, good.data(), good.size());
    ResetFlashState(a);
    a->FdtDwordAddress = 0x150000 / 4;  // a stored address without a table
    EXPECT_TRUE(Run([&] { return TvFlashGetFlashDescTable(a); }));
    EXPECT_EQ(a->FdtDwordAddress, 0x150000u / 4);  // the retry address is not stored
}

TEST_F(FlashLayoutTest, FunctionPortMapGivesTheFunctionsRegions) {
    TvDeviceExtension* a = StartModel(0x2031);
    ASSERT_NE(a, nullptr);
    a->DeviceId = 0x8031;  // the map belongs to the FCoE family, told apart by its device ID
    const std::vector<FltEntry> layout = {
        {0xAA, 0, 0x200, 0x40000}, {0xAC, 0, 0x200, 0x40200}, {0x81, 0, 0x200, 0x41000}};
    WriteFlt(flash(), a->FltAddress, layout);
    // The map behind the table at 24 + length, from its documented layout.
    std::vector<uint8_t> map(16 + 8 * 2, 0);
    FcWriteLe16(&map[0], 1);
    FcWriteLe16(&map[2], uint16_t(map.size()));
    FcWriteLe16(&map[6], 2);
    FcWriteLe16(&map[8], 8);
    FcWriteLe32(&map[12], 0x4D435046);
    FcWriteLe16(&map[16], 1);  // function 1: port 1, regions AC and 81
    map[16 + 3] = 1;
    map[16 + 4] = 0xAC;
    map[16 + 5] = 0x81;
    FcWriteLe16(&map[24], 0);  // function 0: port 0, regions AA and 81
    map[24 + 4] = 0xAA;
    map[24 + 5] = 0x81;
    uint16_t sum = 0;
    for (size_t w = 0; w < map.size() / 2; ++w) {
        if (w != 2)
            sum = uint16_t(sum + FcReadLe16(&map[2 * w]));
    }
    FcWriteLe16(&map[4], uint16_t(0u - sum));
    flash().write(a->FltAddress + 24 + 16 * layout.size(), map.data(), map.size());
    ResetFlashState(a);
    EXPECT_TRUE(Run([&] { return TvGetFPCM(a); }));
    EXPECT_EQ(a->FpcmNvramRegion, 0xAA);
    EXPECT_EQ(a->NvramFlashOffset, 0x40000u);
    EXPECT_EQ(a->VpdFlashOffset, 0x41000u);

    FcWriteLe16(&map[2], 4000);  // a map that would reach past the 4,096-byte cache
    flash().write(a->FltAddress + 24 + 16 * layout.size(), map.data(), map.size());
    ResetFlashState(a);
    EXPECT_FALSE(Run([&] { return TvGetFPCM(a); }));
    a->DeviceId = 0x2031;
}

}  // namespace
}  // namespace tv::testing
