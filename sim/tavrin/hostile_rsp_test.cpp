// The Tavrin model survives hostile FCP_RSP lengths from the network: FCP_SNS_LEN and
// FCP_RSP_LEN of any value, valid or not, over a payload of any size. Response information
// starts at byte 24 of the FCP_RSP, sense right after it; a field the payload does not hold in
// full is not carried to the status entry.
#include <gtest/gtest.h>

#include <vector>

#include "platform/host/byte_order.h"
#include "platform/host/testing.h"
#include "sim/tavrin/testing.h"

namespace sim::tavrin {
namespace {

using testing::command_entry;
using testing::login_entry;
using testing::TavrinBench;

constexpr uint16_t kTargetHandle = 0x81;

struct Case {
    const char* name;
    uint8_t flags;          // FCP_RSP byte 10: 01 FCP_RSP_LEN_VALID, 02 FCP_SNS_LEN_VALID
    uint32_t sense_length;  // bytes 16-19
    uint32_t rsp_length;    // bytes 20-23
    size_t payload_bytes;   // the whole FCP_RSP payload
    uint32_t want_rsp;      // response information carried to the entry
    uint32_t want_sense;    // sense carried
};

const Case kCases[] = {
    {"both_fit", 0x03, 18, 8, 24 + 26, 8, 18},
    {"sense_only_fits_exactly", 0x02, 26, 0, 24 + 26, 0, 26},
    {"sense_one_beyond", 0x02, 27, 0, 24 + 26, 0, 0},
    {"sense_one_byte", 0x02, 1, 0, 25, 0, 1},
    {"sense_zero", 0x02, 0, 0, 24, 0, 0},
    {"sense_wraps_after_rsp", 0x03, 0xFFFFFFF0, 8, 24 + 26, 8, 0},
    {"sense_all_ones", 0x02, 0xFFFFFFFF, 0, 24 + 26, 0, 0},
    {"rsp_wraps", 0x01, 0, 0xFFFFFFF0, 24 + 8, 0, 0},
    {"rsp_wraps_to_zero_sense_in_header", 0x03, 0x18, 0xFFFFFFE8, 24 + 24, 0, 0},
    {"rsp_all_ones", 0x03, 1, 0xFFFFFFFF, 24 + 8, 0, 0},
    {"lengths_not_valid_are_not_read", 0x00, 0xFFFFFFF0, 0xFFFFFFF0, 24 + 8, 0, 0},
    {"payload_shorter_than_header", 0x03, 4, 0, 20, 0, 0},
    {"payload_empty", 0x03, 0, 0, 0, 0, 0},
};

class TavrinHostileRsp : public sim::testing::HostTest,
                         public ::testing::WithParamInterface<Case> {};

TEST_P(TavrinHostileRsp, LengthsAreCheckedAgainstThePayload) {
    const Case& c = GetParam();
    TavrinBench bench(host);
    fabric::Target& target = bench.add_target(3);
    ASSERT_TRUE(bench.start());
    bench.submit(login_entry(0x10, kTargetHandle, 0x0000, target.port_id()));
    ASSERT_EQ(bench.wait_responses(1).size(), 1u);
    bench.submit(command_entry(0x11, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    ASSERT_EQ(bench.wait_responses(1).size(), 1u) << "the power-on unit attention";

    std::vector<uint8_t> rsp(c.payload_bytes, 0);
    for (size_t i = 24; i < rsp.size(); ++i)
        rsp[i] = uint8_t(0xA0 + i);
    if (rsp.size() >= 24) {
        rsp[10] = c.flags;
        rsp[11] = (c.flags & 0x02) ? 0x02 : 0x00;
        put_be32(&rsp[16], c.sense_length);
        put_be32(&rsp[20], c.rsp_length);
    } else if (rsp.size() >= 20) {
        rsp[10] = c.flags;
        put_be32(&rsp[16], c.sense_length);
    }
    int rewritten = 0;
    bench.host_port()->set_inbound_hook([&](fabric::Sequence& s, const fabric::FrameInfo& i) {
        if (i.frame_class == fabric::FrameClass::kFcpRsp) {
            s.payload = rsp;
            ++rewritten;
        }
        return fabric::HookVerdict::kDeliver;
    });
    bench.submit(command_entry(0x12, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    auto got = bench.wait_responses(1);
    ASSERT_EQ(rewritten, 1);
    ASSERT_EQ(got.size(), 1u) << "the command completes";
    const auto& st = got[0];
    EXPECT_EQ(le32(&st[28]), c.want_sense) << "sense length in the entry";
    EXPECT_EQ(le32(&st[32]), c.want_rsp) << "response length in the entry";
    // Response information then sense, as big-endian dwords from entry byte 36: the bytes of
    // the FCP_RSP from offset 24 on.
    size_t carried = std::min<size_t>(c.want_rsp + c.want_sense, 28);
    for (size_t i = 0; i < carried; ++i)
        EXPECT_EQ(st[36 + ((i & ~size_t{3}) + 3 - (i & 3))], rsp[24 + i]) << i;

    // The port goes on carrying commands.
    bench.host_port()->set_inbound_hook(nullptr);
    bench.submit(command_entry(0x13, kTargetHandle, 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, {}));
    auto next = bench.wait_responses(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(le16(&next[0][8]), 0u) << "completion status";
}

INSTANTIATE_TEST_SUITE_P(Lengths, TavrinHostileRsp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace sim::tavrin
