// Firmware load on the model: the images supplied with the driver moved chunk by chunk through
// queue 0's request ring (every chunk's registers, every word in RISC memory, the firmware's own
// checksum), the flash image with its fallbacks and its bad-image marking, the 2031 self-load,
// the management-supplied file, images whose segments do not fit their source, and failed
// chunks.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tavrin/image_builder.h"
#include "tvport/core/chip.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/mailbox.h"
#include "tvport/mgmt/flash.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::tavrin::FirmwareSpec;
using sim::tavrin::TavrinConfig;

// The loader issues this command once for each chunk it moves into RISC memory, so the tests count
// it through Commands() and also inject their chunk failures on it.
constexpr uint16_t kLoadRamExt = 0x000B;

// Begin has to run first in a test: it creates the adapter, fills the members and resets the chip.
// Load then runs the driver's loader alone, without the rest of the start, and the remaining
// helpers compare the model, the extension and the debug lines with what the load should have
// left. A test may call Begin again, after which the members describe the newest adapter.
class FwLoadTest : public TvTest {
  protected:
    // Returns null when the adapter does not start, and then a_ and staging_ are not set up for
    // it, so tests assert on the result before going on. Depth is the staging ring's size in
    // entries; the default of 64 gives chunks of 64 x 16 = 1024 words.
    TvDeviceExtension* Begin(TavrinConfig config, USHORT depth = 64) {
        model_ = AddAdapter(std::move(config));
        adapter_ = Start(*model_);
        if (adapter_ == nullptr)
            return nullptr;
        a_ = Ext(adapter_);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        a_->AdapterFlags |= TV_AF_POLLING;  // start-up: interrupts are not serviced yet
        staging_ = std::make_unique<StagingRing>(host, a_, depth);
        Reset();
        // Lines written by the start and the reset are dropped, so that HasLine and CountLines see
        // what the test itself causes.
        host.debug().clear();
        // Taken last, after the start and the reset above, so whatever mailbox commands those sent
        // lie before this index and Commands() does not count them.
        first_command_ = model_->state().mailbox_history.size();
        return a_;
    }
    TvDeviceExtension* Begin(uint16_t device_id, USHORT depth = 64) {
        return Begin(ConfigFor(device_id), depth);
    }
    void TearDown() override {
        // The ring goes back before the base class tears down, while the adapter it belongs to
        // still stands. The pointer is null when Begin was not reached or returned early.
        if (staging_)
            staging_->Restore();
        TvTest::TearDown();
    }
    bool Reset() {
        BOOLEAN ok = FALSE;
        AsDriver(sim::kPassiveLevel, [&] { ok = TvResetRcp(a_); });
        return ok;
    }
    bool Load() {
        BOOLEAN ok = FALSE;
        AsDriver(sim::kPassiveLevel, [&] { ok = TvLoadRiscCodeEx24(a_); });
        return ok;
    }
    // The mailbox commands the model took since Begin, by command code.
    std::vector<sim::tavrin::MailboxRecord> Commands(uint16_t code) {
        return MailboxCommands(*model_, first_command_, code);
    }
    // Every word of the image is in RISC memory at its segment's address.
    void ExpectLoaded(const std::vector<uint32_t>& image) {
        // Walks the image by its own headers: word 2 of a segment is its load address, word 3 its
        // length in words with the header included, and segment 2 follows directly. With a first
        // segment of 0x900 words, the second address is read from word 0x902 and the second length
        // from word 0x903. The headers must therefore be valid; a spoiled image cannot be passed
        // here.
        uint32_t at = 0;
        for (int segment = 0; segment < 2; ++segment) {
            const uint32_t address = image[at + 2];
            const uint32_t length = image[at + 3];
            uint32_t mismatches = 0;
            // Differences are counted rather than expected one by one, so a bad load gives one
            // failure per segment and not thousands.
            for (uint32_t i = 0; i < length; ++i)
                mismatches += model_->risc_word(address + i) != image[at + i];
            EXPECT_EQ(mismatches, 0u) << "segment " << segment + 1;
            at += length;
        }
    }
    // The firmware's own check of what was loaded (VERIFY CHECKSUM, start address in 1 and 2).
    USHORT VerifyChecksum(uint32_t start) {
        TvMailboxWords in{}, out{};
        in[0] = 0x0007;
        in[1] = USHORT(start >> 16);
        in[2] = USHORT(start);
        // Three registers are sent and two asked back. The command's own result is dropped because
        // callers compare the status in out[0].
        AsDriver(sim::kPassiveLevel, [&] { TvMailboxCommandEx(a_, out, 3, 2, in); });
        return out[0];
    }
    uint32_t RegionBegin(uint16_t code) {
        auto region = sim::tavrin::find_layout_region(model_->family().family, code);
        // An ASSERT cannot be used in a function that returns a value, so a missing region is
        // recorded as a failure and 0 is returned to let the test run on.
        EXPECT_TRUE(region.has_value()) << code;
        return region ? region->begin : 0;
    }
    // Spoils the signature of the flash image at `begin` (word 14, stored big-endian).
    void SpoilFlashSignature(uint32_t begin) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        model_->flash().write(begin + 14 * 4, zero, 4);
    }
    void PutFlashWord(uint32_t begin, uint32_t index, uint32_t value) {
        // Flash holds the image big-endian, so the high byte goes first: 0x10001 is stored as 00
        // 01 00 01. The index counts 32-bit words from the start of the image.
        const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                                  uint8_t(value)};
        model_->flash().write(begin + 4 * index, bytes, 4);
    }

    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
    std::unique_ptr<StagingRing> staging_;
    // Index into the model's mailbox history from which Commands() starts looking.
    size_t first_command_ = 0;
};

// The expected layout is written out here as numbers, separately from the recipe, so a change in
// the image builder shows up as a mismatch. Lengths are in 32-bit words.
struct BuiltInCase {
    uint16_t device_id;
    FirmwareSpec (*recipe)();
    uint32_t segment1_address, segment1_words, segment2_address, segment2_words;
};

TEST_F(FwLoadTest, TheSuppliedImagesLoadInRingSizedChunksAndPassTheFirmwaresChecksum) {
    const BuiltInCase cases[] = {
        {0x2432, sim::tavrin::firmware_spec_24xx, 0x100000, 0xC9F0, 0x112000, 0x3744},
        {0x2532, sim::tavrin::firmware_spec_25xx, 0x100000, 0xD622, 0x116000, 0x371F},
    };
    for (const BuiltInCase& c : cases) {
        SCOPED_TRACE(c.device_id);
        ASSERT_NE(Begin(c.device_id), nullptr);
        // A precondition of the case: with the flash bit clear the loader takes the image supplied
        // with the driver.
        ASSERT_EQ(a_->AdditionalFlags & TV_ADF_FW_FROM_FLASH, 0);
        ASSERT_TRUE(Load());
        EXPECT_EQ(a_->FwStartAddress, c.segment1_address);
        const auto image = sim::tavrin::build_firmware(c.recipe());
        ASSERT_EQ(image.size(), c.segment1_words + c.segment2_words);
        ExpectLoaded(image);
        EXPECT_EQ(image[7] & 0x40, 0x40u);  // the supplied images support multiple queues
        EXPECT_EQ(a_->LoadedFwVersionKnown, 1);
        // The four version parts sit in words 4 to 7 of the image, and the driver keeps the low
        // byte of each.
        EXPECT_EQ(a_->LoadedFwVersion[0], uint8_t(image[4]));
        EXPECT_EQ(a_->LoadedFwVersion[3], uint8_t(image[7]));

        // K = 64 entries x 16 words; every chunk names its RISC address, count and the ring.
        const auto chunks = Commands(kLoadRamExt);
        const uint32_t k = 1024;
        // Rounded up, because the last chunk of a segment may be short and a chunk does not span
        // two segments. For the 24xx image that is 51 + 14 = 65 chunks, for the 25xx image 54 + 14
        // = 68.
        const uint32_t n1 = (c.segment1_words + k - 1) / k, n2 = (c.segment2_words + k - 1) / k;
        ASSERT_EQ(chunks.size(), n1 + n2);
        const uint64_t ring = staging_->physical();
        for (uint32_t i = 0; i < chunks.size(); ++i) {
            const bool first = i < n1;
            const uint32_t index = first ? i : i - n1;
            const uint32_t words = first ? c.segment1_words : c.segment2_words;
            // The address advances in words, not bytes, and starts afresh at the second segment's
            // own address.
            const uint32_t risc = (first ? c.segment1_address : c.segment2_address) + index * k;
            const uint32_t count = std::min(k, words - index * k);
            const auto& in = chunks[i].in;
            EXPECT_EQ(in[1], uint16_t(risc)) << i;
            EXPECT_EQ(in[8], uint16_t(risc >> 16)) << i;
            EXPECT_EQ((uint32_t(in[4]) << 16) | in[5], count) << i;
            // The same ring address is expected in every chunk: the ring is refilled from its
            // start each time, so one chunk has to be taken by the chip before the next is
            // written. The 64-bit address is spread over registers 3, 2, 7 and 6, lowest part
            // first.
            EXPECT_EQ(in[3], uint16_t(ring)) << i;
            EXPECT_EQ(in[2], uint16_t(ring >> 16)) << i;
            EXPECT_EQ(in[7], uint16_t(ring >> 32)) << i;
            EXPECT_EQ(in[6], uint16_t(ring >> 48)) << i;
        }
        // The word comparison above is the test's own view; this asks the firmware to confirm the
        // same load.
        EXPECT_EQ(VerifyChecksum(c.segment1_address), TV_MBS_COMPLETE);
    }
}

TEST_F(FwLoadTest, A24xxSegmentOf0xC9F0WordsTakes51ChunksTheLastOf0x1F0) {
    ASSERT_NE(Begin(0x2432), nullptr);
    ASSERT_TRUE(Load());
    const auto chunks = Commands(kLoadRamExt);
    ASSERT_GE(chunks.size(), 51u);
    EXPECT_EQ(chunks[49].in[8], 0x0010);
    // 50 full chunks cover 0xC800 words, so the last one starts at 0x10C800 and carries 0xC9F0 -
    // 0xC800 = 0x1F0 words.
    EXPECT_EQ(chunks[50].in[1], uint16_t(0x100000 + 50 * 1024));
    EXPECT_EQ(chunks[50].in[5], 0x1F0);
    EXPECT_EQ(chunks[51].in[1], uint16_t(0x112000));  // segment 2 begins with the next chunk
    EXPECT_EQ(chunks[51].in[8], uint16_t(0x112000 >> 16));
}

TEST_F(FwLoadTest, TheFlashImageLoadsWithItsBytesSwapped) {
    TavrinConfig config = ConfigFor(0x2432);
    FirmwareSpec recipe;
    // A seed and a major version of its own tell this image from the default one, so loading any
    // other image fails the checks below.
    recipe.seed = 41;
    recipe.major = 9;
    config.flash_spec->firmware = recipe;
    ASSERT_NE(Begin(config), nullptr);
    // Set after Begin by hand, since this bit is what makes the loader choose flash on a 24xx
    // part.
    a_->AdditionalFlags |= TV_ADF_FW_FROM_FLASH;
    ASSERT_TRUE(Load());
    ExpectLoaded(sim::tavrin::build_firmware(recipe));
    EXPECT_EQ(a_->LoadedFwVersion[0], 9);
    EXPECT_EQ(a_->FwAttributes, recipe.attributes);
    EXPECT_TRUE(
        HasLine("TvLoadRiscCodeEx24: Loading fw from flash, FwVersion 9.8.1 Attributes 64 fwload"));
    // The trace gives a dword address: byte offset 0x80000 divided by 4.
    EXPECT_TRUE(HasLine("flashOffset (dword addr) 0x20000"));
    EXPECT_EQ(VerifyChecksum(recipe.segment1_address), TV_MBS_COMPLETE);
}

TEST_F(FwLoadTest, ABad24xxFlashImageIsMarkedLoggedAndLeavesTheNextStartToTheSuppliedImage) {
    ASSERT_NE(Begin(0x2432), nullptr);
    SpoilFlashSignature(0x80000);
    a_->AdditionalFlags |= TV_ADF_FW_FROM_FLASH;
    EXPECT_FALSE(Load());
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: Invalid TAVRIN signature in flash"));
    EXPECT_NE(a_->AdditionalFlags & TV_ADF_FLASH_IMAGE_BAD, 0);
    // The loader drops flash as the source itself, which is why the second Load below succeeds
    // without the test changing any flag.
    EXPECT_EQ(a_->AdditionalFlags & TV_ADF_FW_FROM_FLASH, 0);
    // The signature is checked before anything is moved, so not one chunk may have been sent.
    EXPECT_TRUE(Commands(kLoadRamExt).empty());
    auto records = host.event_log().of_driver("tvport");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()->unique_id, TV_ERR_FW_LOAD_RAM);

    ASSERT_TRUE(Reset());
    EXPECT_TRUE(Load());  // the image supplied with the driver
    ExpectLoaded(sim::tavrin::build_firmware(sim::tavrin::firmware_spec_24xx()));
}

TEST_F(FwLoadTest, A25xxPartWhoseRegion12ImageIsBadLoadsRegion01) {
    TavrinConfig config = ConfigFor(0x2532);
    FirmwareSpec secondary;
    secondary.seed = 77;
    secondary.minor = 3;
    config.flash_spec->secondary_firmware = secondary;  // region 0x01 on 25xx parts
    ASSERT_NE(Begin(config), nullptr);
    SpoilFlashSignature(RegionBegin(0x12));
    a_->AdditionalFlags |= TV_ADF_FW_FROM_FLASH;
    ASSERT_TRUE(Load());
    ExpectLoaded(sim::tavrin::build_firmware(secondary));
    // The loader writes this line for each flash image it tries, so two lines mean region 0x12 was
    // tried and then region 0x01.
    EXPECT_EQ(CountLines("TvLoadRiscCodeEx24: Loading fw from flash"), 2u);
    // A bad primary is not marked when the secondary loads; compare the 24xx case, where no other
    // flash image was left to try.
    EXPECT_EQ(a_->AdditionalFlags & TV_ADF_FLASH_IMAGE_BAD, 0);
    EXPECT_EQ(VerifyChecksum(secondary.segment1_address), TV_MBS_COMPLETE);
}

TEST_F(FwLoadTest, ABad27xxClassImageFailsWithoutFallback) {
    ASSERT_NE(Begin(0x2261), nullptr);
    ASSERT_NE(a_->RiscFlashOffset, TV_REGION_NOT_FOUND);
    SpoilFlashSignature(a_->RiscFlashOffset);
    // The test sets no flash bit here, yet the load still reads flash and fails; one trace line
    // shows that no second image was tried.
    EXPECT_FALSE(Load());
    EXPECT_EQ(CountLines("TvLoadRiscCodeEx24: Loading fw from flash"), 1u);
    EXPECT_NE(a_->AdditionalFlags & TV_ADF_FLASH_IMAGE_BAD, 0);
    EXPECT_TRUE(Commands(kLoadRamExt).empty());
}

TEST_F(FwLoadTest, A27xxClassPartLoadsItsActiveFlashImage) {
    ASSERT_NE(Begin(0x2261), nullptr);
    ASSERT_TRUE(Load());
    ExpectLoaded(sim::tavrin::build_firmware(FirmwareSpec{}));
    EXPECT_EQ(VerifyChecksum(FirmwareSpec{}.segment1_address), TV_MBS_COMPLETE);
}

TEST_F(FwLoadTest, A2031PartLetsTheFirmwareLoadItselfAndReadsTheHeader) {
    ASSERT_NE(Begin(0x2031), nullptr);
    ASSERT_EQ(a_->FwLoad, 1);
    // Cleared so that the address checked after the load can only have come from this load's
    // reading of the flash header.
    a_->FwStartAddress = 0;
    ASSERT_TRUE(Load());
    EXPECT_EQ(Commands(0x0003).size(), 1u);
    EXPECT_TRUE(Commands(kLoadRamExt).empty());
    EXPECT_EQ(a_->FwStartAddress, FirmwareSpec{}.segment1_address);
    EXPECT_EQ(a_->LoadedFwVersion[0], 8);
    EXPECT_EQ(a_->LoadedFwVersionKnown, 1);
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: Quenna LOAD FLASH FW cmd 3 OK: 4000"));
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: Addr01 100000 Len01 8000 Addr02 110000 Len02 2000"));

    // The injected failure lasts for one command, as the later successful Load shows. Both values
    // given here, 4005 and 2, must reach the trace.
    model_->fail_mailbox(0x0003, 0x4005, 0x0002);
    EXPECT_FALSE(Load());
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: LOAD FLASH FW cmd failed 3: 4005 2"));

    // A header the driver cannot read does not stop the start: the firmware loaded itself.
    for (uint32_t n = 4; n <= 7; ++n)
        PutFlashWord(a_->RiscCodeFlashOffset, n, 0);
    SpoilFlashSignature(a_->RiscCodeFlashOffset);
    host.debug().clear();
    EXPECT_TRUE(Load());
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: Invalid Quenna fw version in flash"));
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: invalid TAVRIN signature in flash"));
    // The flag was set by the first load, so the loader has to withdraw it when the header gives
    // no usable version.
    EXPECT_EQ(a_->LoadedFwVersionKnown, 0);
}

struct FileCase {
    const char* name;
    void (*spoil)(std::vector<uint32_t>& words,
                  size_t& keep);  // keep: words of the file handed over
    bool loaded_from_file;
    const char* line;
};

// Load returns TRUE in each case, because a rejected file makes the loader turn to flash. What
// differs is the trace line and which image ends up in RISC memory.
TEST_F(FwLoadTest, AManagementSuppliedFileIsLoadedOnlyWhenItsHeaderAndBoundsHold) {
    // The bounds cases work on a file of 0x900 + 0x300 = 0xC00 words. Dropping 100 words cuts into
    // segment 2, and a first length of 0xBFC leaves four words where the second header should be.
    const FileCase cases[] = {
        {"valid", [](std::vector<uint32_t>&, size_t&) {}, true,
         "TvLoadRiscCodeEx24: (IOCTL bin file) Addr01 100000"},
        {"all-zero version",
         [](std::vector<uint32_t>& w, size_t&) { w[4] = w[5] = w[6] = w[7] = 0; }, false,
         "TvLoadRiscCodeEx24: Invalid fw version in IOCTL bin file"},
        {"all-ones version",
         [](std::vector<uint32_t>& w, size_t&) { w[4] = w[5] = w[6] = w[7] = 0xFFFFFFFF; }, false,
         "TvLoadRiscCodeEx24: Invalid fw version in IOCTL bin file"},
        {"wrong signature", [](std::vector<uint32_t>& w, size_t&) { w[14] = 0x4E495641; }, false,
         "TvLoadRiscCodeEx24: Invalid TAVRIN signature in IOCTL bin file"},
        // "TAVRIN" only once the words are swapped: the stored bytes read "RVAT", "\0\0NI".
        {"signature swapped",
         [](std::vector<uint32_t>& w, size_t&) {
             w[14] = 0x52564154;
             w[15] = 0x00004E49;
         },
         false, "TvLoadRiscCodeEx24: Invalid TAVRIN signature in IOCTL bin file"},
        {"file cut short", [](std::vector<uint32_t>&, size_t& keep) { keep -= 100; }, false,
         "TvLoadRiscCodeEx24: fw segments outside the IOCTL bin file"},
        {"segment 1 shorter than its header", [](std::vector<uint32_t>& w, size_t&) { w[3] = 8; },
         false, "TvLoadRiscCodeEx24: fw segments outside the IOCTL bin file"},
        {"segment 2 starting outside the file",
         [](std::vector<uint32_t>& w, size_t& keep) { w[3] = uint32_t(keep) - 4; }, false,
         "TvLoadRiscCodeEx24: fw segments outside the IOCTL bin file"},
        {"header only", [](std::vector<uint32_t>&, size_t& keep) { keep = 10; }, false,
         "TvLoadRiscCodeEx24: Invalid fw version in IOCTL bin file"},
    };
    FirmwareSpec file_spec;
    file_spec.seed = 99;
    file_spec.major = 9;
    file_spec.segment1_words = 0x900;
    file_spec.segment2_words = 0x300;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Begin(0x2031), nullptr);
        std::vector<uint32_t> words = sim::tavrin::build_firmware(file_spec);
        // Set before spoil runs so that a case can shorten the file relative to its full length;
        // the resize comes after it.
        size_t keep = words.size();
        c.spoil(words, keep);
        words.resize(keep);
        // The file exactly as long as the request said: a read past it is caught.
        std::vector<uint8_t> file = sim::tavrin::firmware_bytes_big_endian(words);
        a_->MgmtFwImage = file.data();
        a_->MgmtFwImageBytes = ULONG(file.size());
        a_->MgmtFwImagePending = 1;
        ASSERT_TRUE(Load());
        EXPECT_TRUE(HasLine(c.line));
        if (c.loaded_from_file) {
            EXPECT_EQ(std::memcmp(&file[14 * 4], "TAVRIN\0\0", 8), 0);  // the signature as stored
            ExpectLoaded(words);
            EXPECT_EQ(a_->LoadedFwVersion[0], 9);
            EXPECT_EQ(VerifyChecksum(file_spec.segment1_address), TV_MBS_COMPLETE);
        } else {
            EXPECT_FALSE(HasLine("(IOCTL bin file) Addr01"));
            EXPECT_TRUE(HasLine(
                "TvLoadRiscCodeEx24: Loading fw from flash"));  // 2031 parts: firmware from flash
            // Flash holds the default recipe, so a match here proves that nothing of the rejected
            // file remained in place of it.
            ExpectLoaded(sim::tavrin::build_firmware(FirmwareSpec{}));
        }
        // The extension points into a vector local to this pass, so the pointer is cleared before
        // the vector is destroyed.
        a_->MgmtFwImage = nullptr;
        a_->MgmtFwImagePending = 0;
    }
}

TEST_F(FwLoadTest, FlashImagesWhoseSegmentsLeaveTheirRegionAreInvalid) {
    struct Case {
        const char* name;
        uint32_t index;  // header word of the flash image to change
        uint32_t value;
    };
    const FirmwareSpec recipe;  // segment 1 0x8000 words, segment 2 0x2000 at word 0x8000
    // The region holds 0x10000 words. A first length of 0x10001 is one word too many, and 0xFFF8
    // leaves 8 words for the second header. Segment 2 starts at 0x8000, so its length word is at
    // 0x8003 and 0x8001 is the first length that does not fit. 15 and 3 are smaller than a header.
    const Case cases[] = {
        {"segment 1 shorter than its header", 3, 15},
        {"segment 1 past the region", 3, 0x10001},
        {"segment 2 starting outside the region", 3, 0xFFF8},
        {"segment 2 past the region", recipe.segment1_words + 3,
         0x10000 - recipe.segment1_words + 1},
        {"segment 2 shorter than its header", recipe.segment1_words + 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Begin(0x2432), nullptr);
        PutFlashWord(0x80000, c.index, c.value);  // region 0x01 of table A: 0x10000 words
        a_->AdditionalFlags |= TV_ADF_FW_FROM_FLASH;
        EXPECT_FALSE(Load());
        EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: fw segments outside the flash region"));
        EXPECT_NE(a_->AdditionalFlags & TV_ADF_FLASH_IMAGE_BAD, 0);
        EXPECT_TRUE(Commands(kLoadRamExt).empty());
    }
}

TEST_F(FwLoadTest, AFailedChunkFailsTheLoad) {
    ASSERT_NE(Begin(0x2532), nullptr);
    model_->fail_mailbox(kLoadRamExt, 0x4005);
    EXPECT_FALSE(Load());
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: LOAD RAM EXT cmd failed 4005"));
    EXPECT_EQ(Commands(kLoadRamExt).size(), 1u);  // nothing after the failed chunk

    // From flash, a failed chunk also gives up flash as the source.
    ASSERT_TRUE(Reset());
    host.debug().clear();
    a_->AdditionalFlags |= TV_ADF_FW_FROM_FLASH;
    model_->fail_mailbox(kLoadRamExt, 0x4005);
    EXPECT_FALSE(Load());
    EXPECT_EQ(a_->AdditionalFlags & TV_ADF_FW_FROM_FLASH, 0);
    // The image passed its checks and it was the command that failed, so flash is given up as the
    // source but the image is not marked bad.
    EXPECT_EQ(a_->AdditionalFlags & TV_ADF_FLASH_IMAGE_BAD, 0);
}

TEST_F(FwLoadTest, AChunkThatIsNeverAnsweredEndsInAHardFailureAndADump) {
    ASSERT_NE(Begin(0x2532), nullptr);
    a_->AdapterFlags &= ~TV_AF_DISABLED;  // as during a start: a disabled adapter is not dumped
    // Kept to show that the unanswered chunk itself added a dump.
    const UCHAR dumps = a_->FwDumpCount;
    model_->drop_mailbox(kLoadRamExt);
    EXPECT_FALSE(Load());
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: LOAD RAM EXT cmd failed f000"));
    EXPECT_EQ(Commands(kLoadRamExt).size(), 1u);
    EXPECT_GT(a_->FwDumpCount, dumps);
    EXPECT_NE(a_->FwDumpFlag & TV_FWD_IN_PROGRESS, 0);
    EXPECT_FALSE(Reset());  // the capture holds the chip
}

TEST_F(FwLoadTest, AManagementSuppliedFileWhoseChunkFailsFallsBackToFlash) {
    ASSERT_NE(Begin(0x2031), nullptr);
    FirmwareSpec file_spec;
    file_spec.seed = 5;
    file_spec.segment1_words = 0x900;
    file_spec.segment2_words = 0x300;
    std::vector<uint8_t> file =
        sim::tavrin::firmware_bytes_big_endian(sim::tavrin::build_firmware(file_spec));
    a_->MgmtFwImage = file.data();
    a_->MgmtFwImageBytes = ULONG(file.size());
    a_->MgmtFwImagePending = 1;
    // Hits the file's first chunk only, so the load from flash that follows goes through and the
    // call as a whole succeeds.
    model_->fail_mailbox(kLoadRamExt, 0x4005);
    EXPECT_TRUE(Load());
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: LOAD RAM EXT cmd failed 4005 on IOCTL bin file"));
    EXPECT_TRUE(HasLine("TvLoadRiscCodeEx24: Loading fw from flash"));
    ExpectLoaded(sim::tavrin::build_firmware(FirmwareSpec{}));
    EXPECT_EQ(VerifyChecksum(FirmwareSpec{}.segment1_address), TV_MBS_COMPLETE);
    // The file is local to this test and is gone before TearDown runs, so the extension must not
    // keep pointing at it.
    a_->MgmtFwImage = nullptr;
    a_->MgmtFwImagePending = 0;
}

}  // namespace
}  // namespace tv::testing
