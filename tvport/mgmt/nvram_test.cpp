// NVRAM and VPD: the validity checks, what is taken from a valid block, the 24xx write-back with
// its checksum dword, the VPD parser's bounds, and the queued error events.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/event_log.h"
#include "sim/tavrin/image_builder.h"
#include "tvport/core/errorlog.h"
#include "tvport/mgmt/flash.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using NvramTest = FlashTest;

// One row of the validity test. A null message marks the block that must be accepted; from that
// one field the loop derives the expected return value, pending flag, trace line and number of
// logged events.
struct ValidityCase {
    const char* name;
    bool signature;
    uint32_t version;
    bool checksum;
    const char* message;
};

// A block as the NVRAM format lays it out: signature, version, checksum dword.
std::vector<uint8_t> Block(const ValidityCase& c) {
    sim::tavrin::NvramSpec recipe;
    recipe.valid_signature = c.signature;
    auto block = sim::tavrin::build_nvram(recipe);
    std::vector<uint8_t> b(block.begin(), block.end());
    // The version goes in before the sum is taken, so the checksum matches even for version 0.
    // That row therefore fails on its version alone and not on a bad sum.
    FcWriteLe32(&b[8], c.version);
    uint32_t sum = 0;
    // The sum covers the 127 dwords in front of the checksum dword (0x1FC / 4 = 127).
    for (size_t i = 0; i < 0x1FC; i += 4)
        sum += FcReadLe32(&b[i]);
    // Storing the negated sum makes all 128 dwords add up to 0 modulo 2^32. With checksum false
    // the stored value is one too high, so the total is 1, which is the number at the end of the
    // expected "Wrong NVRAM checksum 1" line.
    FcWriteLe32(&b[0x1FC], 0u - sum + (c.checksum ? 0 : 1));
    return b;
}

TEST_F(NvramTest, AnInvalidBlockIsRejectedReportedAndLogged) {
    const ValidityCase cases[] = {
        {"valid", true, 1, true, nullptr},
        {"version 0 although the checksum adds up", true, 0, true,
         "TvReadNvram25: Wrong NVRAM version"},
        {"no signature", false, 1, true, "TvReadNvram25: Invalid NVRAM signature"},
        {"checksum off", true, 1, false, "TvReadNvram25: Wrong NVRAM checksum 1"},
    };
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    for (const ValidityCase& c : cases) {
        std::vector<uint8_t> block = Block(c);
        flash().write(a->NvramFlashOffset, block.data(), block.size());
        // The adapter is shared by all rows, so the log, the trace and the pending flag are reset
        // before each read. Otherwise the event of one row would be counted again in the next.
        host.event_log().clear();
        host.debug().clear();
        a->NvramErrorPending = 0;
        const BOOLEAN valid = Run([&] { return TvGetNvramParameters24(a); });
        EXPECT_EQ(valid, c.message == nullptr) << c.name;
        EXPECT_EQ(a->NvramErrorPending, c.message == nullptr ? 0 : 1) << c.name;
        EXPECT_EQ(host.event_log().of_driver("tvport").size(), c.message == nullptr ? 0u : 1u)
            << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(HasLine(c.message)) << c.name;
            EXPECT_EQ(host.event_log().of_driver("tvport")[0]->unique_id, TV_ERR_NO_NVRAM_REGION);
        }
    }
}

// Each row starts its own adapter from a recipe, because the names, the time-out and the model
// text are checked as they stand after start-up. The rows differ in where the names come from and
// in what the model field holds.
TEST_F(NvramTest, AValidBlockGivesNamesTimeOutAndModel) {
    struct Case {
        const char* name;
        bool alternate;
        std::string model;
        const char* text;
    } cases[] = {
        {"own names, model padded with blanks", false, "TVN2532", "TVN2532"},
        {"alternate names", true, "AB", "AB"},
        {"no model text: maker prefix and device digits", false, std::string(8, '\0'), "TVN2532"},
    };
    for (const Case& c : cases) {
        sim::tavrin::NvramSpec recipe;
        recipe.port_name = {0x21, 0, 0, 0x00, 0x5E, 1, 2, 3};
        recipe.node_name = {0x20, 0, 0, 0x00, 0x5E, 1, 2, 3};
        // After the read the driver's copy must have lost bit 4, so 0x2016 becomes 0x2006 there;
        // the check further down masks with 0x10.
        recipe.options1 = 0x2016;  // bit 4 set: cleared on every read
        recipe.link_down_timeout = 45;
        recipe.model = c.model;
        // The alternate names are patched into the block at their own offsets while the ordinary
        // names stay in place, so a driver that ignored the alternate ones would fail the
        // comparison.
        if (c.alternate) {
            recipe.host_params = 0x8C02;
            recipe.patches.push_back({TV_NVR_ALT_PORT_NAME, {0x50, 1, 1, 1, 1, 1, 1, 1}});
            recipe.patches.push_back({TV_NVR_ALT_NODE_NAME, {0x51, 1, 1, 1, 1, 1, 1, 1}});
        }
        sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
        config.flash_spec->nvram = {recipe};
        TvDeviceExtension* a = StartModel(config);
        ASSERT_NE(a, nullptr);
        // For the alternate row the expected bytes are read from the driver's copy of the block,
        // for the others from the recipe. The same pointers then serve the port, registry and
        // override comparisons.
        const UCHAR* port = c.alternate ? a->Nvram + TV_NVR_ALT_PORT_NAME : recipe.port_name.data();
        const UCHAR* node = c.alternate ? a->Nvram + TV_NVR_ALT_NODE_NAME : recipe.node_name.data();
        EXPECT_EQ(std::memcmp(a->PortName, port, 8), 0) << c.name;
        EXPECT_EQ(std::memcmp(a->RegistryPortName, port, 8), 0) << c.name;
        EXPECT_EQ(std::memcmp(a->NodeName, node, 8), 0) << c.name;
        if (c.alternate) {
            EXPECT_EQ(std::memcmp(a->PortNameOverride, port, 8), 0) << c.name;
            EXPECT_EQ(std::memcmp(a->NodeNameOverride, node, 8), 0) << c.name;
        }
        EXPECT_EQ(a->LinkDownTimeout, 45) << c.name;
        EXPECT_EQ(FcReadLe32(a->Nvram + TV_NVR_FW_OPTIONS1) & 0x10, 0u) << c.name;
        EXPECT_STREQ(a->ModelText, c.text) << c.name;
    }
}

// Writes a changed NVRAM image and then a VPD image through each PCI function, and looks in the
// model's part for both. Each pass builds a new adapter model, so function 1 can't pass on data
// left by function 0.
TEST_F(NvramTest, The24xxWriteSetsTheChecksumDwordAndLandsPerFunction) {
    for (unsigned function : {0u, 1u}) {
        auto model = std::make_shared<sim::tavrin::TavrinAdapter>(ConfigFor(0x2432));
        host.pci().add_at({0, 12 + function, function}, model);
        sim::storport::Adapter* adapter = Start(*model);
        ASSERT_NE(adapter, nullptr);
        TvDeviceExtension* a = Ext(adapter);
        std::vector<uint8_t> image(a->Nvram, a->Nvram + 512);
        image[0x60] = 0x5A;  // a change the checksum must cover
        BOOLEAN ok = FALSE;
        AsDriver(sim::kPassiveLevel, [&] { ok = TvWriteNvram24(a, image.data()); });
        EXPECT_TRUE(ok);
        EXPECT_TRUE(TvNvramBlockValid(image.data()));  // the caller's last dword was rewritten
        // The part is addressed in dwords, hence the factor 4: function 0 has its NVRAM at byte
        // 0x200 and function 1 at 0x600. The comparison includes the checksum dword, since the
        // write puts it into the caller's image too.
        const uint8_t* stored = model->nvram_part().data() + (function == 0 ? 0x080 : 0x180) * 4;
        EXPECT_EQ(std::vector<uint8_t>(stored, stored + 512), image) << "function " << function;
        // The write-enable bit must be off again once the write has returned.
        EXPECT_EQ(model->state().control_status & TV_CS_FLASH_WRITE_ENABLE, 0u);

        std::vector<uint8_t> vpd(512, 0x33);
        AsDriver(sim::kPassiveLevel, [&] { ok = TvWriteVpdToNvram(a, vpd.data()); });
        EXPECT_TRUE(ok);
        // The VPD areas start at bytes 0 and 0x400, each 512 bytes long and directly in front of
        // the NVRAM area of the same function. The bytes must arrive unchanged, with no checksum
        // put in.
        const uint8_t* stored_vpd =
            model->nvram_part().data() + (function == 0 ? 0x000 : 0x100) * 4;
        EXPECT_EQ(std::vector<uint8_t>(stored_vpd, stored_vpd + 512), vpd);
    }
}

TEST_F(NvramTest, LaterFamiliesAndNvflashSkipTheNvramWrite) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    // The flash contents are captured before the call, so the test can show that a write which
    // reports TRUE left them as they were.
    const std::vector<uint8_t> before = [&] {
        std::vector<uint8_t> b(512);
        flash().read(a->NvramFlashOffset, b.data(), 512);
        return b;
    }();
    std::vector<uint8_t> image(512, 0x77);
    EXPECT_TRUE(Run([&] { return TvWriteNvram24(a, image.data()); }));
    std::vector<uint8_t> after(512);
    flash().read(a->NvramFlashOffset, after.data(), 512);
    EXPECT_EQ(after, before);
    EXPECT_EQ(image, std::vector<uint8_t>(512, 0x77));  // not even the checksum dword
}

// Input and expected results of one parser run. The length is kept apart from the serial text
// because the two can differ: a serial of 80 characters is stored as 67 while its length stays 80.
struct VpdCase {
    const char* name;
    std::vector<uint8_t> vpd;
    BOOLEAN ended;
    std::string serial;
    UCHAR serial_length;
    std::string ec;
};

// Builds a keyword entry: two letters, one length byte, then the value. A declared length of 0 or
// more replaces the true one, so an entry can lie: ("EC", "xy", 200) is 5 bytes long but claims
// 200 bytes of value.
std::vector<uint8_t> Keyword(const char* k, const std::string& value, int declared = -1) {
    std::vector<uint8_t> out(3 + value.size());
    out[0] = uint8_t(k[0]);
    out[1] = uint8_t(k[1]);
    out[2] = uint8_t(declared < 0 ? value.size() : declared);
    for (size_t i = 0; i < value.size(); ++i)
        out[3 + i] = uint8_t(value[i]);
    return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(NvramTest, VpdParserFindsSerialAndEcWithinItsBuffer) {
    // The two bytes after the tag are a length, low byte first: 3, 0 announces the three letters.
    // In the row with 0xFF, 0x7F the same field claims 32767 bytes in a buffer of four.
    const std::vector<uint8_t> id = {0x82, 3, 0, 'T', 'V', 'X'};
    // This header claims 64 bytes in every row, whatever follows it. The row with the 80-character
    // serial runs past that and must still reach its end tag, so the parser is expected to go by
    // the keywords and the buffer size.
    const std::vector<uint8_t> ro = {0x90, 0x40, 0};
    const std::vector<uint8_t> end = {0x78};
    const std::string long_serial(80, 's');
    const VpdCase cases[] = {
        {"identifier, keywords, end",
         Join({id, ro, Keyword("PN", "P1"), Keyword("SN", "S123"), Keyword("EC", "E9"), end}), TRUE,
         "S123", 4, "E9"},
        {"MN after EC replaces it", Join({ro, Keyword("EC", "E1"), Keyword("MN", "M2"), end}), TRUE,
         "", 0, "M2"},
        {"no end tag: false, the serial stays", Join({ro, Keyword("SN", "KEEP")}), FALSE, "KEEP", 4,
         ""},
        {"a serial longer than 67 is cut", Join({ro, Keyword("SN", long_serial), end}), TRUE,
         std::string(67, 's'), 80, ""},
        {"a length past the buffer ends the walk",
         Join({ro, Keyword("SN", "OK"), Keyword("EC", "xy", 200)}), FALSE, "OK", 2, ""},
        {"an identifier past the buffer ends the walk", {0x82, 0xFF, 0x7F, 'a'}, FALSE, "", 0, ""},
        {"an unknown keyword is skipped by its length",
         Join({ro, Keyword("ZZ", "abc"), Keyword("SN", "S"), end}), TRUE, "S", 1, ""},
    };
    for (const VpdCase& c : cases) {
        BareRecord a;
        std::vector<uint8_t> vpd = c.vpd;  // exactly as long as given: nothing past it is read
        EXPECT_EQ(TvGetVersionsFromVpd(a.get(), vpd.data(), (ULONG)vpd.size()), c.ended) << c.name;
        EXPECT_EQ(std::string(a->SerialNumber), c.serial) << c.name;
        EXPECT_EQ(a->SerialNumberLength, c.serial_length) << c.name;
        EXPECT_EQ(std::string(a->EcText), c.ec) << c.name;
        // The valid bit follows the serial and not the return value: it must be set for a serial
        // found before a walk that ended with FALSE.
        EXPECT_EQ((a->BIValid & TV_BIVALID_SERIAL) != 0, !c.serial.empty()) << c.name;
    }
}

TEST_F(NvramTest, AFullEventQueueDropsItsOldestEntry) {
    BareRecord a;
    a->NvramErrorPending = 1;
    TvGenerateAsyncEvents(a.get(), TV_EVT_NVRAM_ERROR);
    // Queuing the NVRAM event also clears the pending flag.
    EXPECT_EQ(a->NvramErrorPending, 0);
    EXPECT_EQ(FcReadLe32(a->AsyncEvents[0]), (ULONG)TV_EVT_NVRAM_ERROR);
    TvGenerateAsyncEvents(a.get(), 0x1234);  // other codes queue nothing
    EXPECT_EQ(a->AsyncEventWrite, 1);
    // One event already sits in slot 0, so these fill slot 1 up to the last one and then wrap into
    // slot 0. The write index comes back to 1 after exactly TV_ASYNC_EVENT_SLOTS steps.
    for (int i = 0; i < TV_ASYNC_EVENT_SLOTS; ++i)
        TvGenerateAsyncEvents(a.get(), TV_EVT_FLASH_ERROR);
    EXPECT_EQ(a->AsyncEventWrite, 1);
    // The ring holds one entry less than it has slots, since equal indexes would look empty. With
    // the write index at 1, the oldest entry kept is in slot 2.
    EXPECT_EQ(a->AsyncEventRead, 2);  // the NVRAM event and the oldest flash event are gone
    EXPECT_EQ(FcReadLe32(a->AsyncEvents[0]), (ULONG)TV_EVT_FLASH_ERROR);
}

}  // namespace
}  // namespace tv::testing
