// Tests of the image builder: firmware images, NVRAM, VPD and flash images are read back with
// parsers written here from the documented formats (not with the builder's own readers).
#include "sim/tavrin/image_builder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"

namespace sim::tavrin {
namespace {

// Reads the flash as the driver's documentation describes: optional locator behind the boot
// chain, the layout table and its checksum, then a region by code.
struct FltReader {
    const FlashImage& flash;
    uint32_t flt;
    std::vector<uint8_t> table;
    bool valid = false;

    // Reads the 8-byte header first only to learn the table length, then reads the whole table
    // again from its start, because the checksum covers the header words too. The length counts
    // the bytes behind the header. The buffer is sized from the stored length before that length
    // is judged; as a 16-bit value it keeps the buffer at 65543 bytes or less.
    FltReader(const FlashImage& f, uint32_t at) : flash(f), flt(at) {
        uint8_t h[8];
        flash.read(flt, h, 8);
        uint16_t length = le16(h + 2);
        table.resize(8 + length);
        flash.read(flt, table.data(), table.size());
        uint16_t sum = 0;
        // Word 2 is the checksum itself and stays out of the sum; it must equal the negated sum of
        // the others. If those add up to 0x1234, the stored word is 0xEDCC.
        for (size_t w = 0; w < table.size() / 2; ++w)
            if (w != 2)
                sum = uint16_t(sum + le16(&table[2 * w]));
        // An erased header of 0xFF bytes has a nonzero first word but a length of 65535, so the
        // 4096 limit refuses it.
        valid = le16(h) != 0 && length <= 4096 && uint16_t(0 - sum) == le16(h + 4);
    }
    // Entries are 16 bytes long and start behind the 8-byte header: code at +0, size at +4, begin
    // at +8. The pair comes back as begin, then size, the reverse of the stored order. The first
    // match wins, a cut-off last entry is ignored, and nullopt means the code is absent. The
    // method does not consult valid.
    std::optional<std::pair<uint32_t, uint32_t>> region(uint16_t code) const {
        for (size_t at = 8; at + 16 <= table.size(); at += 16)
            if (le16(&table[at]) == code)
                return std::make_pair(le32(&table[at + 8]), le32(&table[at + 4]));
        return std::nullopt;
    }
};

TEST(FirmwareImage, SegmentHeadersSitAtTheDocumentedWords) {
    FirmwareSpec recipe = firmware_spec_24xx();
    auto w = build_firmware(recipe);
    // The two segments lie back to back without padding: 0xC9F0 + 0x3744 = 0x10134 words. The size
    // is asserted because the reads below index up to the end of the second segment.
    ASSERT_EQ(w.size(), 0xC9F0u + 0x3744u);
    EXPECT_EQ(w[2], 0x100000u);
    EXPECT_EQ(w[3], 0xC9F0u);
    EXPECT_EQ(w[4], 8u);
    EXPECT_EQ(w[5], 8u);
    EXPECT_EQ(w[6], 1u);
    EXPECT_EQ(w[7], 0x40u);
    // "TAVRIN" across words 14 and 15 as the image stores them (the flash form).
    const auto stored = firmware_bytes_big_endian(w);
    EXPECT_EQ(0, std::memcmp(&stored[14 * 4], "TAVRIN", 6));
    // The second segment starts at the word index equal to the first one's length (word 3), and
    // its header has the same word positions.
    const uint32_t* seg2 = &w[0xC9F0];
    EXPECT_EQ(seg2[2], 0x112000u);
    EXPECT_EQ(seg2[3], 0x3744u);
    EXPECT_EQ(0, std::memcmp(&stored[(0xC9F0 + 14) * 4], "TAVRIN", 6));
    // The 32-bit sum over a segment wraps to 0, taken over exactly the number of words its own
    // header states. A wrong length word would therefore also show up here.
    for (const uint32_t* seg : {static_cast<const uint32_t*>(&w[0]), seg2}) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < seg[3]; ++i)
            sum += seg[i];
        EXPECT_EQ(sum, 0u);
    }
    auto b25 = build_firmware(firmware_spec_25xx());
    EXPECT_EQ(b25[3], 0xD622u);
    EXPECT_EQ(b25[0xD622 + 2], 0x116000u);
    EXPECT_EQ(b25[0xD622 + 3], 0x371Fu);
}

TEST(FirmwareImage, FlashFormStoresEveryWordBigEndian) {
    auto w = build_firmware(FirmwareSpec{});
    auto b = firmware_bytes_big_endian(w);
    ASSERT_EQ(b.size(), w.size() * 4);
    EXPECT_EQ(b[2 * 4 + 0], 0x00);
    EXPECT_EQ(b[2 * 4 + 1], 0x10);  // 0x00100000
    EXPECT_EQ(b[7 * 4 + 3], 0x40);  // attributes, least significant byte last
    // First word, one from the middle and the last, so that a conversion stopping early would be
    // noticed.
    for (size_t i : {size_t{0}, size_t{100}, w.size() - 1})
        EXPECT_EQ(uint32_t(b[4 * i] << 24 | b[4 * i + 1] << 16 | b[4 * i + 2] << 8 | b[4 * i + 3]),
                  w[i]);
}

TEST(FirmwareImage, CheckRejectsBrokenSegments) {
    auto w = build_firmware(FirmwareSpec{});
    EXPECT_TRUE(check_segment(w.data(), w.size(), 0x100000).header_ok);
    EXPECT_TRUE(check_segment(w.data(), w.size(), 0x100000).checksum_ok);
    EXPECT_FALSE(check_segment(w.data(), w.size(), 0x200000).header_ok)
        << "address word must match";
    auto bad = w;
    // One flipped bit in the body moves the sum by 1 and leaves the header words alone, so
    // checksum_ok is the flag under test.
    bad[500] ^= 1;
    EXPECT_FALSE(check_segment(bad.data(), bad.size(), 0x100000).checksum_ok);
    auto zero_version = w;
    // The version check fails when words 4 to 7 are all zero. The edit upsets the checksum as
    // well, which is why only version_ok is looked at.
    zero_version[4] = zero_version[5] = zero_version[6] = zero_version[7] = 0;
    EXPECT_FALSE(check_segment(zero_version.data(), zero_version.size(), 0x100000).version_ok);
    auto no_sig = w;
    no_sig[14] = 0;
    EXPECT_FALSE(check_segment(no_sig.data(), no_sig.size(), 0x100000).header_ok);
}

TEST(FirmwareImage, CppSourceCarriesEveryWord) {
    std::vector<uint32_t> words = {0x11223344, 0xDEADBEEF, 0};
    std::string src = firmware_cpp_source(words, "TvRiscCodeImage24", "test image");
    EXPECT_NE(src.find("const unsigned int TvRiscCodeImage24[] = {"), std::string::npos);
    // The zero word must appear with all eight digits, and the last word keeps its trailing comma.
    EXPECT_NE(src.find("0x11223344, 0xDEADBEEF, 0x00000000,"), std::string::npos);
    EXPECT_NE(src.find("TvRiscCodeImage24Words = 3;"), std::string::npos);
}

TEST(QosTargets, BlockHeaderRecordsAndChecksum) {
    QosTargetSpec t;
    t.port_name = {0x50, 0, 0, 0, 0x5E, 0x07, 0, 0x03};
    t.lun_priority[0] = 0x11;
    t.lun_priority[255] = 0x22;
    // The filled record goes second, so finding it at the right offset also proves the record size
    // of the default one before it.
    const std::vector<uint8_t> b = qos_target_block({QosTargetSpec{}, t});
    // A 16-byte header, then 272 bytes per record: 16 for the name part and 256 for one priority
    // byte per LUN. Two records give 16 + 544 = 560, the value expected in the length field.
    ASSERT_EQ(b.size(), 16u + 2 * 272u);
    EXPECT_EQ(sim::le16(&b[0]), 1) << "version";
    EXPECT_EQ(sim::le32(&b[4]), 560u) << "length";
    EXPECT_EQ(sim::le16(&b[8]), 2) << "records";
    const uint8_t* rec = &b[16 + 272];
    EXPECT_EQ(std::memcmp(rec, t.port_name.data(), 8), 0);
    EXPECT_EQ(rec[16], 0x11);
    EXPECT_EQ(rec[16 + 255], 0x22);
    uint16_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2)
        sum = uint16_t(sum + sim::le16(&b[i]));
    EXPECT_EQ(sum, 0) << "the word sum is 0";
    EXPECT_NE(sim::le16(&b[2]), 0) << "the checksum word carries it";
}

TEST(Nvram, BlockMeetsTheValidityRuleAndCarriesItsFields) {
    NvramSpec recipe;
    recipe.port_name = {0x21, 0, 0, 0x5E, 0x10, 0x01, 0x02, 0x03};
    recipe.frame_size = 1024;
    recipe.host_params2 = 0x0800;
    // A patch overwrites raw bytes at an offset; 05 00 at 0x196 reads back as the little-endian
    // word 0x0005. The block sum checked below must still be 0 with the patch in place, so the
    // checksum has to account for it.
    recipe.patches = {{0x196, {0x05, 0x00}}};
    auto b = build_nvram(recipe);
    EXPECT_EQ(0, std::memcmp(b.data(), "RCP ", 4));
    EXPECT_NE(le32(&b[8]), 0u);
    // The 512 bytes are summed as 128 little-endian words of 32 bits, wrapping to 0.
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; i += 4)
        sum += le32(&b[i]);
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(le16(&b[0x0C]), 1024);
    EXPECT_EQ(0, std::memcmp(&b[0x14], recipe.port_name.data(), 8));
    EXPECT_TRUE(le32(&b[0x2C]) & 0x4000) << "node name valid";
    EXPECT_EQ(le16(&b[0x102]), 0x0800);
    EXPECT_EQ(le16(&b[0x196]), 0x0005);
    EXPECT_TRUE(nvram_valid(b.data()));

    recipe.valid_checksum = false;
    EXPECT_FALSE(nvram_valid(build_nvram(recipe).data()));
    // The checksum is made good again before the signature is spoiled, so each refusal has a
    // single cause.
    recipe.valid_checksum = true;
    recipe.valid_signature = false;
    EXPECT_FALSE(nvram_valid(build_nvram(recipe).data()));
}

TEST(Vpd, EndsWithTheEndTagAndAZeroSumUpToRv) {
    VpdSpec recipe;
    recipe.serial_number = "SN12345";
    auto b = build_vpd(recipe);
    EXPECT_EQ(b[0], 0x82);
    // A large VPD resource is a tag byte, a 16-bit little-endian length and the data, which puts
    // the identifier text at offset 3 and the next tag at 3 + id_len.
    size_t id_len = le16(&b[1]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[3]), id_len), recipe.identifier);
    size_t at = 3 + id_len;
    ASSERT_EQ(b[at], 0x90);
    size_t end = at + 3 + le16(&b[at + 1]);
    at += 3;
    std::string serial;
    // 0 can stand for "not found", since the identifier's tag occupies that offset and no keyword
    // data can begin there.
    size_t rv = 0;
    // Keyword fields are two letters, one length byte and the data. Advancing by 3 + len makes
    // progress even over an empty field.
    while (at < end) {
        std::string key(reinterpret_cast<const char*>(&b[at]), 2);
        size_t len = b[at + 2];
        if (key == "SN")
            serial.assign(reinterpret_cast<const char*>(&b[at + 3]), len);
        if (key == "RV")
            rv = at + 3;
        at += 3 + len;
    }
    EXPECT_EQ(serial, "SN12345");
    ASSERT_NE(rv, 0u);
    uint8_t sum = 0;
    // The sum includes the first data byte of RV, the checksum byte, hence the <=. The rest of the
    // RV field and the end tag stay outside it.
    for (size_t i = 0; i <= rv; ++i)
        sum = uint8_t(sum + b[i]);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(b[end], 0x78);
}

TEST(FlashLayout, TableBIsTheDocumentedOne) {
    // A few rows of the documented 25xx table (code, begin, size).
    struct Row {
        uint16_t code;
        uint32_t begin, size;
    };
    // Region 0xFF spans the whole 2 MB part and so overlaps the other rows; the layout is not a
    // list of disjoint ranges.
    for (Row r :
         {Row{0x07, 0x000000, 0x40000}, Row{0x12, 0x0C0000, 0x30000}, Row{0x15, 0x120200, 0x200},
          Row{0x17, 0x120600, 0x200}, Row{0x1A, 0x140000, 0x80}, Row{0x1C, 0x141000, 0x1000},
          Row{0x29, 0x170000, 0x4000}, Row{0x24, 0x1C0000, 0x40000}, Row{0xFF, 0, 0x200000}}) {
        auto got = find_layout_region(Family::k25xx, r.code);
        // Asserted, not expected, because the optional is dereferenced next.
        ASSERT_TRUE(got) << std::hex << r.code;
        EXPECT_EQ(got->begin, r.begin) << std::hex << r.code;
        EXPECT_EQ(got->size, r.size) << std::hex << r.code;
    }
    EXPECT_EQ(flash_layout(Family::k24xx).size(), 10u);
    EXPECT_EQ(flash_layout(Family::k25xx).size(), 39u);
}

struct FamilyCase {
    Family family;
    // Byte address at which the family's layout table is expected.
    uint32_t default_flt;
};

class FlashPerFamily : public ::testing::TestWithParam<FamilyCase> {};

// Finds its way through the image as a driver would. For families other than 24xx, the table at
// the default address gives the boot region, the boot images are walked to the locator behind
// them, and the locator must lead back to the same table. The regions for firmware and NVRAM are
// then taken from that table, not from the builder.
TEST_P(FlashPerFamily, LayoutTableLocatorAndNvramReadBack) {
    const FamilyCase fc = GetParam();
    FlashSpec recipe;
    recipe.family = fc.family;
    NvramSpec n1;
    n1.port_name = {0x21, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    // Function 1 gets a port name of its own, so the NVRAM check at the end can tell its block
    // from that of function 0.
    recipe.nvram = {NvramSpec{}, n1};
    FlashImage flash = build_flash(recipe);
    const FamilyInfo& fi = family_info(fc.family);
    EXPECT_EQ(flash.size(), fi.flash_bytes);

    // Locator behind the last boot image (25xx class), or the fixed 24xx address.
    uint32_t flt = fc.default_flt;
    if (fc.family != Family::k24xx) {
        FltReader boot_table(flash, flt);
        auto boot = boot_table.region(0x07);
        ASSERT_TRUE(boot);
        uint32_t at = boot->first;
        // Walks the chained PCI expansion ROM images. The word at 0x18 of an image points to its
        // PCIR structure, whose word at 0x10 is the image length in 512-byte units; a value of 4
        // moves on by 2048 bytes. The signature asserts also end the walk if it runs off the
        // chain.
        for (;;) {
            uint8_t h[0x1C];
            flash.read(at, h, sizeof h);
            ASSERT_EQ(le16(h), 0xAA55);
            uint8_t p[0x18];
            flash.read(at + le16(&h[0x18]), p, sizeof p);
            ASSERT_EQ(0, std::memcmp(p, "PCIR", 4));
            // Advance before testing the last-image bit (bit 7 of byte 0x15): on leaving the loop,
            // at must point behind the last image, where the locator sits.
            at += le16(&p[0x10]) * 512;
            if (p[0x15] & 0x80)
                break;
        }
        uint8_t l[16];
        flash.read(at, l, 16);
        ASSERT_EQ(0, std::memcmp(l, "TFLT", 4));
        // The locator is eight 16-bit words; the last holds the negated sum of the first seven.
        uint16_t sum = 0;
        for (int w = 0; w < 7; ++w)
            sum = uint16_t(sum + le16(&l[2 * w]));
        EXPECT_EQ(uint16_t(0 - sum), le16(&l[14]));
        // The table address is stored as two words, low half first: for the 25xx, 0x1000 and
        // 0x0014 give 0x141000.
        flt = le16(&l[4]) | (uint32_t(le16(&l[6])) << 16);
        EXPECT_EQ(flt, fc.default_flt);
    }
    FltReader table(flash, flt);
    ASSERT_TRUE(table.valid);
    EXPECT_EQ(flt_address(flash, fc.family), flt);

    // Firmware region holds a big-endian image with its header.
    uint16_t fw_code = fc.family == Family::k24xx ? 0x01 : fc.family == Family::k25xx ? 0x12 : 0x01;
    auto fw = table.region(fw_code);
    ASSERT_TRUE(fw);
    if (fc.family == Family::k24xx) {
        EXPECT_EQ(fw->first, 0x80000u);
    }
    uint8_t w2[4];
    // Byte 8 is word 2 of the image, its load address, stored most significant byte first.
    flash.read(fw->first + 8, w2, 4);
    EXPECT_EQ(uint32_t(w2[0] << 24 | w2[1] << 16 | w2[2] << 8 | w2[3]), 0x100000u);

    // FDT: signature, 64 words summing to 0.
    uint32_t fdt_at = fc.family == Family::k24xx ? 0x44000 : table.region(0x1A)->first;
    uint8_t fdt[128];
    flash.read(fdt_at, fdt, 128);
    EXPECT_EQ(0, std::memcmp(fdt, "TVID", 4));
    uint16_t fsum = 0;
    for (int w = 0; w < 64; ++w)
        fsum = uint16_t(fsum + le16(&fdt[2 * w]));
    EXPECT_EQ(fsum, 0);

    // The 24xx is left out because its NVRAM is a separate part, covered by the build_nvram_part
    // test below.
    if (fc.family != Family::k24xx) {
        auto n = table.region(nvram_region(fc.family, 1));
        ASSERT_TRUE(n);
        uint8_t block[512];
        flash.read(n->first, block, 512);
        EXPECT_TRUE(nvram_valid(block));
        EXPECT_EQ(0, std::memcmp(&block[0x14], n1.port_name.data(), 8));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FlashPerFamily,
                         ::testing::Values(FamilyCase{Family::k24xx, 0x45000},
                                           FamilyCase{Family::k25xx, 0x141000},
                                           FamilyCase{Family::kQuennaFc, 0x3F1000},
                                           FamilyCase{Family::kTollis, 0x3F1000},
                                           FamilyCase{Family::kDravo, 0x11000}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             // The test framework needs suffixes that are unique within the suite
                             // and hold only letters, digits and underscores.
                             return sim::testing::CaseName(family_name(info.param.family));
                         });

TEST(Flash, InvalidTableIsReportedAsSuch) {
    FlashSpec recipe;
    recipe.family = Family::kTollis;
    recipe.flt_valid = false;
    FlashImage flash = build_flash(recipe);
    EXPECT_FALSE(FltReader(flash, 0x3F1000).valid);
    // With a bad table the builder's own lookup must come back empty too.
    EXPECT_FALSE(flash_region(flash, Family::kTollis, 0x15));
}

TEST(Flash, ImageStatusRegionsSelectTheActiveImage) {
    FlashSpec recipe;
    recipe.family = Family::kDravo;
    recipe.secondary_firmware = FirmwareSpec{};
    recipe.active_image = 2;
    recipe.secondary_generation = 5;
    FlashImage flash = build_flash(recipe);
    for (uint16_t code : {uint16_t{0x95}, uint16_t{0x96}}) {
        auto r = find_layout_region(Family::kDravo, code);
        uint8_t st[16];
        flash.read(r->begin, st, 16);
        EXPECT_EQ(le32(&st[12]), 0xFACEFADEu);
        // The status block is four 32-bit words that wrap to 0 together, the signature in the last
        // one included.
        EXPECT_EQ(le32(&st[0]) + le32(&st[4]) + le32(&st[8]) + le32(&st[12]), 0u);
        // Byte 0 is nonzero only in region 0x96, the one belonging to image 2, which the recipe
        // makes active.
        EXPECT_EQ(st[0] != 0, code == 0x96);
        if (code == 0x96) {
            // The generation lies unaligned in bytes 1 and 2, low byte first, so it is put
            // together by hand.
            EXPECT_EQ(st[1] | (st[2] << 8), 5);
        }
    }
}

TEST(Flash, NpivBlockChecksumAndEntries) {
    FlashSpec recipe;
    recipe.family = Family::k25xx;
    NpivEntrySpec e;
    e.port_name = {0x21, 1, 2, 3, 4, 5, 6, 7};
    recipe.npiv_blocks[0] = {e};
    FlashImage flash = build_flash(recipe);
    auto r = find_layout_region(Family::k25xx, 0x29);
    // A 16-byte header and 256 entries of 24 bytes make 6160 bytes, or the 3080 words summed
    // below. Unused entries keep their 0xFF bytes and count in the sum.
    std::vector<uint8_t> b(16 + 24 * 256);
    flash.read(r->begin, b.data(), b.size());
    EXPECT_EQ(le16(&b[0]), 0x7654);
    uint16_t sum = 0;
    for (size_t w = 0; w < 3080; ++w)
        sum = uint16_t(sum + le16(&b[2 * w]));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(le16(&b[16]), 1);
    EXPECT_EQ(0, std::memcmp(&b[16 + 8], e.port_name.data(), 8));
    EXPECT_EQ(le16(&b[16 + 24]), 0xFFFF) << "unused entries stay erased";
}

TEST(Flash, NvramPartOf24xxHoldsBothFunctions) {
    FlashSpec recipe;
    recipe.family = Family::k24xx;
    auto part = build_nvram_part(recipe);
    ASSERT_EQ(part.size(), 2048u);
    // The part is addressed in 32-bit words, hence the factor 4. The NVRAM blocks start at bytes
    // 0x200 and 0x600, and the second one's 512 bytes end exactly at the part's 2048.
    EXPECT_TRUE(nvram_valid(&part[0x080 * 4]));
    EXPECT_TRUE(nvram_valid(&part[0x180 * 4]));
    EXPECT_EQ(part[0x000 * 4], 0x82) << "VPD of function 0 first";
    // Last byte of the port name at 0x14; the default names of the two functions differ here.
    EXPECT_EQ(part[0x080 * 4 + 0x14 + 7], 0xA0);
    EXPECT_EQ(part[0x180 * 4 + 0x14 + 7], 0xA1);
}

TEST(Flash, ImageThatDoesNotFitItsRegionIsRefused) {
    FlashSpec recipe;
    recipe.family = Family::k25xx;
    recipe.firmware = firmware_spec_25xx();  // 0x43504 bytes, region 12 holds 0x30000
    // Region 0x12 begins at 0xC0000 and ends at 0xF0000, while this image would reach 0x103504.
    // The builder has to throw instead of cutting the image or running into what follows.
    EXPECT_THROW(build_flash(recipe), std::invalid_argument);
}

TEST(ImageBuilder, ADumpTemplateFollowsTheTwoSegments) {
    FirmwareSpec recipe;
    recipe.segment1_words = 0x100;
    recipe.segment2_words = 0x40;
    // Measured before a dump template is set, so it is the offset at which the template array
    // starts in the cases below.
    const size_t segments = build_firmware(recipe).size();
    ASSERT_EQ(segments, 0x140u);
    // The array is 7 header words, the body and one trailer word, so a body of 64 gives length 72.
    // The second case spoils the body sum, and the third states a length of 0x100000 although only
    // 16 + 8 words are present.
    struct Case {
        DumpTemplateSpec dump;
        uint32_t length;  // word 2 of the array
        bool sums_to_zero;
    } cases[] = {
        {{64, 0, 0}, 72, true}, {{64, 1, 0}, 72, false}, {{16, 0, 0x100000}, 0x100000, true}};
    for (const Case& c : cases) {
        recipe.dump_template = c.dump;
        const auto words = build_firmware(recipe);
        ASSERT_EQ(words.size(), segments + 7 + c.dump.body_words + 1);
        const uint32_t* array = words.data() + segments;
        EXPECT_EQ(array[2], c.length);
        uint32_t sum = 0;
        // Only the body is summed. The bound is body_words and not the length word, which in the
        // third case reaches far beyond the array.
        for (uint32_t i = 0; i < c.dump.body_words; ++i)
            sum += array[7 + i];
        EXPECT_EQ(sum == 0, c.sums_to_zero);
        EXPECT_EQ(array[7 + c.dump.body_words], 0u);  // the trailer
    }
}

}  // namespace
}  // namespace sim::tavrin
