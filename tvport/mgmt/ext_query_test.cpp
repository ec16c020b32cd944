// EXT_CC_QUERY on a started adapter: each sub-code's reply at its documented offsets, the cut to
// Length - 88 with Status 7, the port reply's ReturnCode, the beacon query, discovered targets by
// ordinal (count and walk agree), the firmware-state failures and the flash sector size by family.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tvport/mgmt/ioctl.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using tv::testing::IoTest;

// Offsets within the data after the SRB_IO_CONTROL (buffer offset - 28).
constexpr size_t kSubCode = 12;
constexpr size_t kStatus = 16;
constexpr size_t kDetail = 20;
constexpr size_t kRequestLen = 28;
constexpr size_t kResponseLen = 32;
constexpr size_t kQueryOption = 56;
constexpr size_t kReply = 88;

// Copies through memcpy because an offset need not be aligned for the type. There is no bounds
// check, so the caller must keep at + 4 within the vector; the value is read in host byte order.
uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}
uint16_t Get16(const std::vector<uint8_t>& d, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, d.data() + at, 2);
    return v;
}
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    std::memcpy(d.data() + at, &v, 4);
}
void Put16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
    std::memcpy(d.data() + at, &v, 2);
}
// Reads a fixed-width text field. It stops at the first NUL; when the field is full and has none,
// find returns npos and substr keeps all `size` characters.
std::string Text(const std::vector<uint8_t>& d, size_t at, size_t size) {
    std::string s(reinterpret_cast<const char*>(d.data() + at), size);
    return s.substr(0, s.find('\0'));
}

// Builds raw requests and sends them through the adapter's ioctl entry. The usual path is Begin,
// then Query, or Request with fields patched in by Put16/Put32 and then Send; replies are checked
// at raw offsets in the returned data.
class ExtQueryTest : public IoTest {
  protected:
    // Must run before anything that uses a_ or model_. The state is forced to ready because the
    // port reply derives its link state and topology from AdapterState.
    void Begin(uint16_t device_id = 0x2532) {
        ASSERT_NE(Boot(device_id), nullptr);
        ShareTracing();
        a_->AdapterState = TV_AS_READY;
    }
    // A query of `length` data bytes (the SRB_IO_CONTROL Length); the rest 0xEE past the header.
    std::vector<uint8_t> Request(uint16_t sub, size_t length) {
        // The 0xEE fill marks bytes the driver did not write, and it puts junk in the request
        // fields after the header, so a test that relies on one must set it.
        std::vector<uint8_t> d(length, 0xEE);
        // Zeroes the 88-byte header, which leaves RequestLen at 0 unless a test sets it. The clamp
        // keeps a short request, such as 60 bytes, from being overrun.
        std::memset(d.data(), 0, kReply < length ? kReply : length);
        if (length >= kSubCode + 2)
            Put16(d, kSubCode, sub);
        // A nonzero marker lets a test tell a ResponseLen written as 0 from one left alone.
        if (length >= kResponseLen + 4)
            Put32(d, kResponseLen, 0xEEEEEEEE);  // never read
        return d;
    }
    // Takes the buffer by value, so a caller that passes d without std::move keeps its request
    // unchanged and reads the answer from the result.
    sim::storport::IoctlMiniportResult Send(std::vector<uint8_t> d) {
        return adapter_->ioctl_miniport("NRVT", 0xF0001001, std::move(d));
    }
    // reply_bytes is the room after the 88-byte header, not the whole length: Query(2, 56) sends
    // 144 bytes.
    sim::storport::IoctlMiniportResult Query(uint16_t sub, size_t reply_bytes) {
        return Send(Request(sub, kReply + reply_bytes));
    }
    // The expected version text: the first number is masked to its low byte, the other two are
    // padded to two digits. Numbers 8, 7, 0 give "8.07.00".
    std::string FwText() {
        const auto& v = model_->state().firmware_version;
        char text[32];
        std::snprintf(text, sizeof text, "%u.%02u.%02u", v[0] & 0xFF, v[1], v[2]);
        return text;
    }
};

// The full reply is 88 + 696 = 784 bytes. A smaller Length still succeeds at SRB level and copies
// what fits: 684 - 88 = 596 bytes with Status 7.
TEST_F(ExtQueryTest, NodeReplyIsCutByLengthWithStatus7) {
    Begin();
    struct Case {
        size_t length;
        uint32_t response_len;
        uint32_t status;
    } cases[] = {
        {784, 696, 0},   // the whole reply
        {1000, 696, 0},  // room to spare
        {684, 596, 7},   // 100 bytes short
        {89, 1, 7},      // one byte of room
        {88, 0, 7},      // no room at all
    };
    for (const Case& c : cases) {
        auto r = Send(Request(1, c.length));
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS) << c.length;
        EXPECT_EQ(Get32(r.data, kStatus), c.status) << c.length;
        EXPECT_EQ(Get32(r.data, kDetail), 0u) << c.length;
        EXPECT_EQ(Get32(r.data, kResponseLen), c.response_len) << c.length;
        // The node reply keeps ReturnCode 0 even when cut, unlike the port reply, which returns 7
        // there.
        EXPECT_EQ(r.return_code, 0u) << c.length;
        // The returned count also covers the 28-byte SRB_IO_CONTROL, so a Length of 684 gives 28 +
        // 88 + 596 = 712.
        EXPECT_EQ(r.returned, 28 + kReply + c.response_len) << "nothing past the reply";
    }
}

TEST_F(ExtQueryTest, NodeReplyCarriesNamesVersionsAndBeaconDefault) {
    Begin();
    auto r = Query(1, 696);
    ASSERT_EQ(Get32(r.data, kStatus), 0u);
    const size_t n = kReply;
    EXPECT_EQ(0, std::memcmp(r.data.data() + n, a_->NodeName, 8));
    // rfind with position 0 can match only at the start, so this is a prefix test and later text
    // in the field is free.
    EXPECT_EQ(Text(r.data, n + 8, 128).rfind("ORLENTIS, INC.", 0), 0u);
    // strnlen bounds the read at 16 because the model text may fill its field without a NUL.
    EXPECT_EQ(Text(r.data, n + 136, 16), std::string(a_->ModelText, strnlen(a_->ModelText, 16)));
    EXPECT_EQ(r.data[n + 264], a_->PortName[5]);
    EXPECT_EQ(r.data[n + 266], a_->PortName[7]);
    EXPECT_EQ(r.data[n + 267], 0);
    // The driver version: four numbers with dots.
    const std::string version = Text(r.data, n + 268, 128);
    int dots = 0;
    for (char ch : version)
        dots += ch == '.';
    EXPECT_EQ(dots, 3) << version;
    EXPECT_EQ(Text(r.data, n + 396, 128), FwText());
    EXPECT_EQ(Get32(r.data, n + 652), 0x10001u);
    // The field holds 0xEE junk on the way in, so an answer of 1 also shows that it was not taken
    // as a beacon code.
    EXPECT_EQ(Get32(r.data, n + 656), 1u) << "RequestLen 0: no beacon answer";
    EXPECT_EQ(Get32(r.data, n + 664), a_->BIValid);
    EXPECT_EQ(a_->LedBeacon, 0) << "RequestLen 0 never touches the beacon";
}

TEST_F(ExtQueryTest, BeaconCodesSwitchTheLedAndTheQueryAnswersItsState) {
    Begin();
    // RequestLen 700 reaches past the four-byte beacon code at 656 to 659, so the driver reads it.
    // The same field carries the answer back.
    auto beacon = [&](uint32_t code) {
        auto d = Request(1, kReply + 700);
        Put32(d, kRequestLen, 700);
        Put32(d, kReply + 656, code);
        return Send(std::move(d));
    };
    // Code 0x01ED0000 asks without switching. The low half of the answer is the code that would
    // set the current state: 00FF for off, 0017 for on.
    auto r = beacon(0x01ED0000);
    EXPECT_EQ(Get32(r.data, kReply + 656), 0x01ED00FFu) << "off";
    beacon(0x01ED0017);
    EXPECT_NE(a_->LedBeacon, 0);
    r = beacon(0x01ED0000);
    EXPECT_EQ(Get32(r.data, kReply + 656), 0x01ED0017u) << "on";
    r = beacon(0x01ED00FF);
    EXPECT_EQ(a_->LedBeacon, 0);
    EXPECT_EQ(Get32(r.data, kReply + 656), 1u) << "a switch is answered 1";
    // A request whose RequestLen stops short of the beacon field is not read there.
    auto d = Request(1, kReply + 700);
    // 656 ends exactly where the beacon code begins. The buffer still holds a valid "on" code, so
    // only RequestLen keeps the LED off.
    Put32(d, kRequestLen, 656);
    Put32(d, kReply + 656, 0x01ED0017);
    Send(std::move(d));
    EXPECT_EQ(a_->LedBeacon, 0);
}

TEST_F(ExtQueryTest, PortReplyOnAFabricAndItsCut) {
    Begin();
    auto r = Query(2, 56);
    ASSERT_EQ(Get32(r.data, kStatus), 0u);
    const size_t p = kReply;
    EXPECT_EQ(0, std::memcmp(r.data.data() + p, a_->PortName, 8));
    EXPECT_EQ(Get16(r.data, p + 12), 1u);
    EXPECT_EQ(Get16(r.data, p + 14), 0u) << "link up";
    EXPECT_EQ(Get16(r.data, p + 16), 1u) << "fabric (F port)";
    EXPECT_EQ(Get16(r.data, p + 18), 0u) << "no targets yet";
    EXPECT_EQ(Get16(r.data, p + 20), 2u);
    EXPECT_EQ(r.data[p + 30], 1);
    EXPECT_EQ(Get16(r.data, p + 48), model_->state().fw_state);
    EXPECT_EQ(Get32(r.data, kResponseLen), 56u);

    // Six bytes short of the 56-byte reply: the cut shows in Status and, for this sub-code, in
    // ReturnCode as well.
    r = Query(2, 50);
    EXPECT_EQ(Get32(r.data, kStatus), 7u);
    EXPECT_EQ(r.return_code, 7u);
    EXPECT_EQ(Get32(r.data, kResponseLen), 50u);

    // Link down: port state 2, topology 0.
    a_->AdapterState = TV_AS_LINK_DOWN;
    r = Query(2, 56);
    EXPECT_EQ(Get16(r.data, p + 14), 2u);
    EXPECT_EQ(Get16(r.data, p + 16), 0u);
    EXPECT_EQ(r.data[p + 41], 0) << "no link speed while down";
}

// With an all-zero port ID the loop ID takes the last of the three address bytes, so the reply
// reads 00 00 7D.
TEST_F(ExtQueryTest, PortAddressNotAssignedReportsTheLoopAddress) {
    Begin();
    std::memset(a_->AdapterPortId, 0, 3);
    a_->AdapterLoopId = 0x7D;
    auto r = Query(2, 56);
    EXPECT_EQ(r.data[kReply + 8], 0);
    EXPECT_EQ(r.data[kReply + 9], 0);
    EXPECT_EQ(r.data[kReply + 10], 0x7D);
}

TEST_F(ExtQueryTest, FirmwareStateFailureAnswersStatus11WithoutAReply) {
    Begin();
    // An armed failure is used up by one matching mailbox command, which is why it is armed again
    // before the next query that has to fail.
    model_->fail_mailbox(0x0069, 0x4005);
    auto r = Query(2, 56);
    EXPECT_EQ(Get32(r.data, kStatus), 11u);
    EXPECT_EQ(Get32(r.data, kResponseLen), 0xEEEEEEEEu) << "untouched";
    EXPECT_EQ(r.data[kReply], 0xEE) << "no reply copied";

    // The firmware reply: state 0xFFFF and Status 1.
    model_->fail_mailbox(0x0069, 0x4005);
    // Unlike the port query, this one still delivers its reply when the state command fails, so
    // the version text stays usable.
    r = Query(7, 200);
    EXPECT_EQ(Get32(r.data, kStatus), 1u);
    EXPECT_EQ(Get16(r.data, kReply + 132), 0xFFFFu);
    EXPECT_EQ(Text(r.data, kReply, 128), FwText());
    // No failure is armed now, so the same query reports the real state.
    r = Query(7, 200);
    EXPECT_EQ(Get32(r.data, kStatus), 0u);
    EXPECT_EQ(Get16(r.data, kReply + 132), model_->state().fw_state);
}

TEST_F(ExtQueryTest, DiscoveredTargetsByOrdinalSkipEntriesTheCountSkips) {
    Begin();
    // Ordinal 0 without targets.
    auto d = Request(4, kReply + 60);
    Put16(d, kReply + 2, 0);
    auto r = Send(d);
    EXPECT_EQ(Get32(r.data, kStatus), 6u);

    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    auto& gone = AddTarget(2, {sim::fabric::LunConfig{}});
    // This entry sits at bus 0, target 3, ahead of the present one at 1 * 128 + 2 = 130. A walk
    // that failed to skip it would return it for ordinal 0.
    TvDeviceDataEntry* absent = Present(gone, 0, 3, 0x83);
    absent->DeviceFlags |= 0x80;  // not present: neither counted nor found
    TvDeviceDataEntry* e = Present(t, 1, 2, 0x85, TV_DF_PUBLIC);
    // Both sub-codes find the target the same way and share the layout up to offset 28.
    for (uint16_t sub : {uint16_t(3), uint16_t(4)}) {
        d = Request(sub, kReply + 60);
        Put16(d, kReply + 0, 1);  // bus: not used to find the entry
        Put16(d, kReply + 2, 0);
        r = Send(d);
        ASSERT_EQ(Get32(r.data, kStatus), 0u) << sub;
        const size_t q = kReply;
        EXPECT_EQ(0, std::memcmp(r.data.data() + q, e->NodeName, 8)) << sub;
        EXPECT_EQ(0, std::memcmp(r.data.data() + q + 8, e->PortName, 8)) << sub;
        EXPECT_EQ(0, std::memcmp(r.data.data() + q + 16, e->PortId, 3)) << sub;
        EXPECT_EQ(Get16(r.data, q + 22), 1u) << sub;
        EXPECT_EQ(Get16(r.data, q + 24), 1u) << sub << " bus of entry 130";
        EXPECT_EQ(Get16(r.data, q + 26), 2u) << sub;
        // Sub-code 4 has an extra 16-bit field at 28, which moves the flag byte from 28 to 30 and
        // the last field from 30 to 32.
        if (sub == 3) {
            EXPECT_EQ(r.data[q + 28], 0) << "public: bit 1 set";
            EXPECT_EQ(Get16(r.data, q + 30), 0x85u);
        } else {
            EXPECT_EQ(Get16(r.data, q + 28), 1u);
            EXPECT_EQ(r.data[q + 30], 0);
            EXPECT_EQ(Get16(r.data, q + 32), 0x85u);
        }
        d = Request(sub, kReply + 60);
        // One target is present, so ordinal 0 is the last valid one; 1 tests the edge and 0xFFFF
        // the top of the range.
        Put16(d, kReply + 2, 1);
        EXPECT_EQ(Get32(Send(d).data, kStatus), 6u) << "ordinal beyond the count";
        d = Request(sub, kReply + 60);
        Put16(d, kReply + 2, 0xFFFF);
        EXPECT_EQ(Get32(Send(d).data, kStatus), 6u);
    }
    // The port reply counts the same one target.
    r = Query(2, 56);
    EXPECT_EQ(Get16(r.data, kReply + 18), 1u);
    EXPECT_EQ(Get16(r.data, kReply + 22), 1u);
    // A request whose Length does not hold the ordinal.
    r = Send(Request(4, kReply + 2));
    // Those 90 bytes hold the bus field but end where the ordinal starts, and the answer is the
    // same Status 6 as for a target not found.
    EXPECT_EQ(Get32(r.data, kStatus), 6u);
}

TEST_F(ExtQueryTest, DriverFirmwareAndUnknownSubCodes) {
    Begin();
    auto r = Query(6, 200);
    ASSERT_EQ(Get32(r.data, kStatus), 0u);
    EXPECT_EQ(Get16(r.data, kReply + 128), a_->NBus);
    EXPECT_EQ(Get16(r.data, kReply + 130), 128u);
    EXPECT_EQ(Get16(r.data, kReply + 132), 255u);
    EXPECT_EQ(Get32(r.data, kReply + 136), 0x2000000u);
    EXPECT_EQ(Get16(r.data, kReply + 144), (a_->AdapterFlags & TV_AF_DMA64) ? 64u : 32u);
    EXPECT_EQ(Get32(r.data, kReply + 148), 0x52FFDBu);

    // Unknown sub-codes echo the code in the detail field and write ResponseLen as 0, replacing
    // the marker. The SRB-level ReturnCode stays 0.
    for (uint16_t sub : {uint16_t(0), uint16_t(5), uint16_t(9), uint16_t(0xFFFF)}) {
        r = Query(sub, 200);
        EXPECT_EQ(Get32(r.data, kStatus), 12u) << sub;
        EXPECT_EQ(Get32(r.data, kDetail), sub) << sub;
        EXPECT_EQ(Get32(r.data, kResponseLen), 0u) << sub;
        EXPECT_EQ(r.return_code, 0u) << sub;
    }
    // Shorter than the extended header: Status 16 with the size needed.
    auto d = Request(1, 60);
    r = Send(d);
    EXPECT_EQ(Get32(r.data, kStatus), 16u);
}

TEST_F(ExtQueryTest, ChipReplyAndSectorSizeFromTheFlash) {
    Begin(0x2532);
    auto r = Query(8, 80);
    ASSERT_EQ(Get32(r.data, kStatus), 0u);
    EXPECT_EQ(Get16(r.data, kReply + 0), 0x1077u);
    EXPECT_EQ(Get16(r.data, kReply + 2), 0x2532u);
    EXPECT_EQ(Get16(r.data, kReply + 28), model_->config().revision);
    // A 25xx part answers from its flash: the description table's block size, else 64 KiB
    // (or 32 KiB for manufacturer 0xBF parts other than 0x8E).
    const uint32_t size = Get32(r.data, kReply + 56);
    // The size depends on the simulated flash contents: with a valid description table any block
    // size passes, otherwise only the two fixed sizes do.
    EXPECT_TRUE(size == 0x8000 || size == 0x10000 || a_->FdtValid) << size;
    bool asked = false;
    // The history is searched from boot onwards, so a flash-access command sent during start-up
    // would fail this too.
    for (const auto& m : model_->state().mailbox_history)
        asked = asked || (m.in[0] == 0x003E && m.in[1] == 5);
    EXPECT_FALSE(asked) << "no flash-access command on this family";
}

// Three queries in order: the first fails and falls back, the second asks again and gets 0x2000,
// the third is served from the cached value. A failure must not be cached.
TEST_F(ExtQueryTest, SectorSizeComesFromTheFirmwareOnceAndFallsBackOnFailure) {
    auto config = tv::testing::ConfigFor(0x2261);
    config.flash_sector_bytes = 0x2000;  // 8 KiB: four times the completion status would be 64 KiB
    // Boots from a config rather than through Begin, which takes only a device ID and could not
    // carry the sector size.
    ASSERT_NE(Boot(config), nullptr);
    a_->AdapterState = TV_AS_READY;
    // Counts matching commands over the whole history. A command that fails is counted too, so the
    // total is 1 after the first query.
    auto asked = [&] {
        size_t n = 0;
        for (const auto& m : model_->state().mailbox_history)
            n += m.in[0] == 0x003E && m.in[1] == 5;
        return n;
    };
    model_->fail_mailbox(0x003E, 0x4005);
    auto r = Query(8, 80);
    EXPECT_EQ(Get32(r.data, kStatus), 0u);
    const uint32_t fallback = Get32(r.data, kReply + 56);
    EXPECT_NE(fallback, 0u);
    EXPECT_NE(fallback, 0x2000u) << "the failed answer is not used";
    EXPECT_EQ(asked(), 1u);
    r = Query(8, 80);
    EXPECT_EQ(Get32(r.data, kReply + 56), 0x2000u);
    EXPECT_EQ(asked(), 2u);
    r = Query(8, 80);
    EXPECT_EQ(Get32(r.data, kReply + 56), 0x2000u);
    EXPECT_EQ(asked(), 2u) << "cached after the first answer";
    EXPECT_EQ(Get16(r.data, kReply + 2), 0x2261u);
}

}  // namespace
