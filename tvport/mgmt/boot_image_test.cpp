// Boot-image versions: the active image of the two-image families, the boot-code chain and its
// bounds, the layout-table locator behind it, and the firmware, MPI and PEP versions.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tavrin/image_builder.h"
#include "tvport/mgmt/flash.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::tavrin::Family;
using BootImageTest = FlashTest;

// A 16-byte image status region from its documented layout.
std::vector<uint8_t> Status(bool valid, bool active, uint16_t generation) {
    // Starting from zeros matters for the checksum, because bytes 3 to 7 are not set again but
    // still count in the dword sum.
    std::vector<uint8_t> s(16, 0);
    // Byte 0 is the active flag and bytes 1-2 hold the generation in little-endian order, at the
    // odd offset where TvFindActiveImage reads it.
    s[0] = active ? 1 : 0;
    s[1] = uint8_t(generation);
    s[2] = uint8_t(generation >> 8);
    FcWriteLe32(&s[12], 0xFACEFADE);
    const uint32_t sum = FcReadLe32(&s[0]) + FcReadLe32(&s[4]) + FcReadLe32(&s[12]);
    // The dword at 8 makes the four dwords sum to zero. Active with generation 1 gives 0x101 +
    // 0xFACEFADE = 0xFACEFBDF, so 0x05310421 is stored. An invalid region stores one more, so the
    // signature still matches and only the checksum fails.
    FcWriteLe32(&s[8], 0u - sum + (valid ? 0 : 1));
    return s;
}

// One row of the decision table; expected uses the result codes of TvFindActiveImage: 0 for none,
// 1 for primary, 2 for secondary.
struct ActiveCase {
    bool primary_valid, primary_active;
    uint16_t primary_generation;
    bool secondary_valid, secondary_active;
    uint16_t secondary_generation;
    UCHAR expected;
};

TEST_F(BootImageTest, ActiveImageByValidityActivityAndGeneration) {
    // The row with generations 1 and 9 shows that activity is judged before the generation: an
    // inactive secondary loses despite its higher number.
    const ActiveCase cases[] = {
        {false, true, 1, false, true, 1, 0}, {false, true, 1, true, true, 1, 2},
        {false, true, 1, true, false, 1, 0}, {true, true, 1, false, true, 1, 1},
        {true, false, 1, false, true, 1, 0}, {true, false, 1, true, true, 1, 2},
        {true, false, 1, true, false, 1, 0}, {true, true, 1, true, false, 9, 1},
        {true, true, 5, true, true, 4, 1},  // the secondary's number is lower
        {true, true, 5, true, true, 5, 2},  // equal numbers choose the secondary
        {true, true, 5, true, true, 6, 2},
    };
    // One started adapter serves all rows, since TvFindActiveImage reads both status regions from
    // flash on each call.
    TvDeviceExtension* a = StartModel(0x2261);
    ASSERT_NE(a, nullptr);
    const uint32_t primary = sim::tavrin::find_layout_region(Family::kTollis, 0x95)->begin;
    const uint32_t secondary = sim::tavrin::find_layout_region(Family::kTollis, 0x96)->begin;
    for (const ActiveCase& c : cases) {
        auto p = Status(c.primary_valid, c.primary_active, c.primary_generation);
        auto s = Status(c.secondary_valid, c.secondary_active, c.secondary_generation);
        flash().write(primary, p.data(), p.size());
        flash().write(secondary, s.data(), s.size());
        EXPECT_EQ(Run([&] { return TvFindActiveImage(a); }), c.expected)
            << c.primary_valid << c.primary_active << c.primary_generation << " "
            << c.secondary_valid << c.secondary_active << c.secondary_generation;
    }
}

// The primary is valid but inactive and the secondary active but invalid, so neither qualifies and
// TvFindActiveImage answers 0.
TEST_F(BootImageTest, ATwoImageAdapterWithoutAnActiveImageGetsNoVersions) {
    TvDeviceExtension* a = StartModel(0x2261);
    ASSERT_NE(a, nullptr);
    auto p = Status(true, false, 1);
    auto s = Status(false, true, 1);
    flash().write(sim::tavrin::find_layout_region(Family::kTollis, 0x95)->begin, p.data(),
                  p.size());
    flash().write(sim::tavrin::find_layout_region(Family::kTollis, 0x96)->begin, s.data(),
                  s.size());
    // A nonzero preset proves that the record is cleared even on the early return.
    a->BIValid = 0xFF;
    EXPECT_EQ(Run([&] { return TvGetBootImageVersions(a); }), 1u);
    EXPECT_EQ(a->BIValid, 0u);
    EXPECT_EQ(a->ActiveImage, 0);
}

TEST_F(BootImageTest, TheChainGivesEachImagesVersionAndEndsAtTheLastOne) {
    sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
    // Each entry is code type, revision and length in bytes. The lengths are multiples of 512 and
    // add up to 0x1C00, which is where the locator is looked for, counted from the first image.
    config.flash_spec->boot_images = {{3, 0x0612, 0x1000}, {0, 0x0357, 0x800}, {1, 0x0210, 0x400}};
    TvDeviceExtension* a = StartModel(config);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Run([&] { return TvGetBootImageVersions(a); }), 0u);
    EXPECT_EQ(a->EfiVersion[0], 6);
    EXPECT_EQ(a->EfiVersion[1], 0x12);
    EXPECT_EQ(a->BiosVersion[0], 3);
    EXPECT_EQ(a->BiosVersion[1], 0x57);
    EXPECT_EQ(a->FCodeVersion[0], 2);
    // The revision bytes are printed in decimal, so 0x57 appears as 87.
    EXPECT_STREQ(a->BiosVersionText, "3.87");
    EXPECT_EQ(
        a->BIValid & (TV_BIVALID_BIOS | TV_BIVALID_FCODE | TV_BIVALID_EFI | TV_BIVALID_SERIAL),
        (ULONG)(TV_BIVALID_BIOS | TV_BIVALID_FCODE | TV_BIVALID_EFI | TV_BIVALID_SERIAL));
    EXPECT_EQ(a->FltAddress, 0x141000u);  // from the locator right behind the last image
    EXPECT_STREQ(a->SerialNumber, "TVS0000001");
}

TEST_F(BootImageTest, ABrokenChainFailsWithoutLoopingOrLeavingTheFlash) {
    struct Case {
        const char* name;
        // 0xFFFF units are 0x1FFFE00 bytes, more than the 0x1000000 that TvFlashBytes can return
        // at most, so this length is refused whatever the flash size.
        uint16_t length;  // 512-byte units, written into the first image's PCI data
        uint8_t indicator;
    } cases[] = {{"zero length", 0, 0x00}, {"beyond the flash", 0xFFFF, 0x00}};
    for (const Case& c : cases) {
        TvDeviceExtension* a = StartModel(0x2532);
        ASSERT_NE(a, nullptr);
        ShareTracing();
        // Lines logged while the adapter started must not satisfy the HasLine check below.
        host.debug().clear();
        const uint32_t boot = sim::tavrin::find_layout_region(Family::k25xx, 0x07)->begin;
        uint8_t field[2] = {uint8_t(c.length), uint8_t(c.length >> 8)};
        flash().write(boot + 0x1C + 0x10, field, 2);  // PCIR at 0x1C, length at 0x10
        flash().write(boot + 0x1C + 0x15, &c.indicator, 1);
        EXPECT_EQ(Run([&] { return TvGetBootImageVersions(a); }), 1u) << c.name;
        EXPECT_TRUE(HasLine(
            "TvGetBootImageVersions(24): Invalid boot code images, use default FLT offset values"))
            << c.name;
        // After an invalid chain the locator is not read, so the default set by
        // TvFindBootCodeStart stays.
        EXPECT_EQ(a->FltAddress, 0x141000u);
    }
}

TEST_F(BootImageTest, ALocatorWithAWrongChecksumIsNotFollowed) {
    sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
    // A single 0x200-byte image puts the locator at a known place, 0x200 behind the start of the
    // boot region.
    config.flash_spec->boot_images = {{0, 0x0100, 0x200}};
    TvDeviceExtension* a = StartModel(config);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    const uint32_t locator = sim::tavrin::find_layout_region(Family::k25xx, 0x07)->begin + 0x200;
    // The bytes form the little-endian words 0x5000 and 0x0014, low half first. They enter the
    // word sum that the stored checksum has to cancel.
    uint8_t moved[4] = {0x00, 0x50, 0x14, 0x00};  // FLT address 0x145000, checksum left as it was
    flash().write(locator + 4, moved, 4);
    // A rejected locator does not fail the call; only the chain walk decides the result here.
    EXPECT_EQ(Run([&] { return TvGetBootImageVersions(a); }), 0u);
    EXPECT_EQ(a->FltAddress, 0x141000u);
    EXPECT_TRUE(HasLine("FLT data structure checksum is NOT valid"));
}

TEST_F(BootImageTest, FirmwareMpiAndPepVersions) {
    sim::tavrin::TavrinConfig config = ConfigFor(0x2261);
    // TvVersionPresent rejects a version only when its three bytes are all 0 or all 0xFF, so the
    // single 5 is enough.
    config.flash_spec->pep_version = {0, 0, 5};           // 0.0.x still counts as a version
    config.flash_spec->mpi_version = {0xFF, 0xFF, 0xFF};  // erased
    TvDeviceExtension* a = StartModel(config);
    ASSERT_NE(a, nullptr);
    // No explicit call to TvGetBootImageVersions is made in this test; the record is expected to
    // be filled once StartModel returns.
    EXPECT_EQ(a->FwVersion[0], 8);
    EXPECT_EQ(a->FwVersion[1], 8);
    EXPECT_EQ(a->FwVersion[2], 1);
    EXPECT_NE(a->BIValid & TV_BIVALID_FW, 0u);
    EXPECT_NE(a->BIValid & TV_BIVALID_PEP, 0u);
    EXPECT_EQ(a->PepVersion[2], 5);
    EXPECT_EQ(a->BIValid & TV_BIVALID_MPI, 0u);
    EXPECT_EQ(a->ActiveImage, 1);

    TvDeviceExtension* b =
        StartModel(0x2532);  // 25xx: the version is read from region 01, erased here
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->BIValid & TV_BIVALID_FW, 0u);
    // This family uses the fixed byte address 0x80000 instead of a layout region: 0x80000 / 4 + 4
    // = 0x20004.
    TvDeviceExtension* c = StartModel(0x2432);  // 24xx: flash dwords 0x20004-0x20007
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->BIValid & TV_BIVALID_FW, 0u);
    EXPECT_EQ(c->FwVersion[0], 8);
}

}  // namespace
}  // namespace tv::testing
