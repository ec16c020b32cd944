// The firmware checks every field it reads: each case sends a request entry or a mailbox command
// as tvport builds it, which the firmware takes, and then the same request with one field wrong
// (an entry count, a reserved bit, an unknown option bit, a value in the wrong unit), which the
// firmware refuses (entry status 0x04, mailbox status 0x4002) with a protocol error.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::command_entry;
using testing::DmaBuffer;
using testing::login_entry;
using testing::marker_entry;
using testing::TavrinBench;

constexpr uint16_t kTargetHandle = 0x81;

class TavrinStrictness;

struct StrictCase {
    const char* name;
    const char* error;  // a part of the protocol error the wrong request raises
    // Sends the request, with the one wrong field when `wrong`; true when the firmware took it.
    std::function<bool(TavrinStrictness&, bool wrong)> send;
};

void PrintTo(const StrictCase& c, std::ostream* os) {
    *os << c.name;
}

class TavrinStrictness : public sim::testing::HostTest,
                         public ::testing::WithParamInterface<StrictCase> {
  public:
    std::unique_ptr<TavrinBench> bench;
    std::unique_ptr<DmaBuffer> data;

    // Submits the entries on ring 0; true unless the answer is the refusal (entry status 0x04).
    bool entry_taken(const std::vector<uint8_t>& entries) {
        bench->submit(entries);
        auto got = bench->wait_responses(1);
        return !got.empty() && got[0][3] != 0x04;
    }
    // A READ(10) of two blocks into two 512-byte segments: command entry 0x18 and one
    // continuation entry.
    std::vector<uint8_t> read_two_segments() {
        return command_entry(0x20, kTargetHandle, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 0x0002,
                             1024, {{data->physical(0), 512}, {data->physical(512), 512}});
    }
    // MULTI_QUEUE_INIT of response queue 1 (64 entries, message 1), as the driver registers it.
    std::vector<uint16_t> response_queue_one() {
        uint64_t rp = data->physical();
        return {0x001F,
                0x0002,
                uint16_t(rp >> 16),
                uint16_t(rp),
                1,
                64,
                uint16_t(rp >> 48),
                uint16_t(rp >> 32),
                0,
                0,
                0,
                0,
                0,
                0,
                1,
                0,
                0,
                0,
                0,
                0};
    }
    // A marker has no answer; the refusal is the entry coming back with entry status 0x04.
    bool marker_taken(const std::vector<uint8_t>& marker) {
        bench->submit(marker);
        auto got = bench->wait_responses(1, 100 * kMillisecond);
        return got.empty() || got[0][3] != 0x04;
    }
    // EXECUTE FIRMWARE of the loaded image, as the driver starts it.
    std::vector<uint16_t> execute_firmware() {
        uint32_t start = bench->adapter().state().firmware_start;
        return {0x0002, uint16_t(start >> 16), uint16_t(start), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    }
    bool mailbox_taken(const std::vector<uint16_t>& in) {
        auto a = bench->mailbox(in);
        return a && a->status() != 0x4002;
    }

  protected:
    void SetUp() override {
        TavrinConfig cfg;
        cfg.device_id = 0x2532;
        bench = std::make_unique<TavrinBench>(host, cfg);
        fabric::Target& target = bench->add_target(7);
        ASSERT_TRUE(bench->start());
        bench->submit(login_entry(0x10, kTargetHandle, 0, target.port_id()));
        ASSERT_EQ(bench->wait_responses(1).size(), 1u);
        data = std::make_unique<DmaBuffer>(host, 64 * 64, "strictness data");
        for (int i = 0; i < 64; ++i) {
            uint32_t stamp = 0xDEADDEAD;
            std::memcpy(data->data() + 64 * i + 60, &stamp, 4);
        }
    }
    void TearDown() override {
        bench.reset();
        data.reset();
        HostTest::TearDown();
    }
};

const StrictCase kCases[] = {
    // ---- SCSI command entry 0x18 and its continuation entries ----
    {"EntryCountWithoutTheContinuation", "entry count 1 for 2 data segments",
     [](TavrinStrictness& t, bool wrong) {
         auto e = t.read_two_segments();
         if (wrong)
             e[1] = 1;
         return t.entry_taken(e);
     }},
    {"TimeOutInMilliseconds", "time-out 30000 s",
     [](TavrinStrictness& t, bool wrong) {
         auto e = t.read_two_segments();
         put_le16(e, 10, wrong ? 30000 : 30);
         return t.entry_taken(e);
     }},
    {"ReservedControlBit", "reserved bits 0x8",
     [](TavrinStrictness& t, bool wrong) {
         auto e = t.read_two_segments();
         put_le16(e, 24, wrong ? 0x000A : 0x0002);
         return t.entry_taken(e);
     }},
    {"SegmentListFlagOnAnEntryWithItsSegmentsInline", "reserved bits 0x4",
     [](TavrinStrictness& t, bool wrong) {
         auto e = t.read_two_segments();
         put_le16(e, 24, wrong ? 0x0006 : 0x0002);
         return t.entry_taken(e);
     }},
    {"BothDataDirections", "both data directions",
     [](TavrinStrictness& t, bool wrong) {
         auto e = t.read_two_segments();
         put_le16(e, 24, wrong ? 0x0003 : 0x0002);
         return t.entry_taken(e);
     }},
    {"UnknownTaskAttribute", "task attribute 3",
     [](TavrinStrictness& t, bool wrong) {
         auto e = t.read_two_segments();
         e[26] = wrong ? 3 : 2;  // 2: ordered
         return t.entry_taken(e);
     }},
    {"ReservedWordAt14", "reserved u16 at 14",
     [](TavrinStrictness& t, bool wrong) {
         auto e = t.read_two_segments();
         put_le16(e, 14, wrong ? 1 : 0);
         return t.entry_taken(e);
     }},
    {"ReservedByte27", "reserved byte 27",
     [](TavrinStrictness& t, bool wrong) {
         auto e = t.read_two_segments();
         e[27] = wrong ? 0x80 : 0;
         return t.entry_taken(e);
     }},
    {"ByteCountWithoutADataDirection", "byte count 512 without a data direction",
     [](TavrinStrictness& t, bool wrong) {
         // TEST UNIT READY.
         auto e = command_entry(0x21, kTargetHandle, 0, {0, 0, 0, 0, 0, 0}, 0, 0, {});
         if (wrong)
             put_le16(e, 44, 512);
         return t.entry_taken(e);
     }},
    {"ContinuationEntryWithAHeaderByte", "continuation entry with header",
     [](TavrinStrictness& t, bool wrong) {
         auto e = t.read_two_segments();
         if (wrong)
             e[64 + 2] = 0x85;
         return t.entry_taken(e);
     }},

    // ---- markers ----
    {"MarkerWithAnUnknownModifier", "modifier 3",
     [](TavrinStrictness& t, bool wrong) { return t.marker_taken(marker_entry(wrong ? 3 : 2)); }},
    {"DeviceMarkerNamingALun", "a LUN in a marker of modifier 1",
     [](TavrinStrictness& t, bool wrong) {
         return t.marker_taken(marker_entry(1, kTargetHandle, wrong ? 5 : 0));
     }},

    // ---- EXECUTE FIRMWARE ----
    {"ExecuteFirmwareUnknownOptionBit", "unknown bits 0x100",
     [](TavrinStrictness& t, bool wrong) {
         auto in = t.execute_firmware();
         in[4] = wrong ? 0x0101 : 0x0001;  // additional receive credits
         return t.mailbox_taken(in);
     }},
    {"ExecuteFirmwareMinimumSpeedWithoutItsFlag", "minimum speed 3",
     [](TavrinStrictness& t, bool wrong) {
         auto in = t.execute_firmware();
         in[4] = wrong ? 0x0000 : 0x0010;
         in[11] = 3;
         return t.mailbox_taken(in);
     }},

    // ---- SET_PARAMETERS ----
    {"CsCtlMappingValueBeyondSevenBits", "mailbox 4 is 0x80, not a CS_CTL priority",
     [](TavrinStrictness& t, bool wrong) {
         return t.mailbox_taken(
             {0x0059, 0x0E00, 0x0F, 0x2F, uint16_t(wrong ? 0x80 : 0x7F), 0, 0, 0});
     }},
    {"CsCtlMappingUnlistedRegisterSet", "mailbox 6 is 0x1",
     [](TavrinStrictness& t, bool wrong) {
         return t.mailbox_taken({0x0059, 0x0E00, 0x0F, 0x2F, 0x7F, 0, uint16_t(wrong ? 1 : 0), 0});
     }},

    // ---- MULTI_QUEUE_INIT ----
    {"MultiQueueInitUnknownOptionBit", "options 0x202 have unknown bits 0x200",
     [](TavrinStrictness& t, bool wrong) {
         auto in = t.response_queue_one();
         if (wrong)
             in[1] = 0x0202;
         return t.mailbox_taken(in);
     }},
    {"MultiQueueInitUnlistedRegisterSet", "mailbox 13 is 0x1",
     [](TavrinStrictness& t, bool wrong) {
         auto in = t.response_queue_one();
         in[13] = wrong ? 1 : 0;
         return t.mailbox_taken(in);
     }},
    {"MultiQueueInitResponseQueueWithAVpIndex", "a response queue with mailbox 10",
     [](TavrinStrictness& t, bool wrong) {
         auto in = t.response_queue_one();
         in[11] = wrong ? 1 : 0;
         return t.mailbox_taken(in);
     }},
};

TEST_P(TavrinStrictness, WrongFieldIsRefusedAsAProtocolError) {
    const StrictCase& c = GetParam();
    const auto& errors = bench->adapter().state().protocol_errors;
    EXPECT_TRUE(c.send(*this, false)) << "the request as the driver builds it";
    ASSERT_TRUE(errors.empty()) << errors[0];
    EXPECT_FALSE(c.send(*this, true));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(Fields, TavrinStrictness, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StrictCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sim::tavrin
