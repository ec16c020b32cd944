// makeRandomBytes: 20 bytes a call, never the same twice, and its first word spread over the
// 32 FCF table slots that selection draws from.
#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/mgmt/mgmt_services.h"
#include "crvstor/testing/crv_fixture.h"

namespace {

using RandomBytesTest = crv::testing::CrvAdapterTest;

TEST_F(RandomBytesTest, FillsTwentyBytesThatDifferFromCallToCallAndReachEverySlot) {
    std::set<std::vector<UCHAR>> outputs;
    std::set<ULONG> slots;
    constexpr int kDraws = 512;
    for (int i = 0; i < kDraws; ++i) {
        std::array<UCHAR, 24> out;
        out.fill(0xA5);
        makeRandomBytes(adapter(), out.data());
        for (int b = 20; b < 24; ++b)
            ASSERT_EQ(out[b], 0xA5) << "byte " << b << " written";
        outputs.insert(std::vector<UCHAR>(out.begin(), out.begin() + 20));
        ULONG word = ULONG(out[0]) | ULONG(out[1]) << 8 | ULONG(out[2]) << 16 | ULONG(out[3]) << 24;
        slots.insert(word % 32);
    }
    EXPECT_EQ(outputs.size(), size_t(kDraws));
    EXPECT_EQ(slots.size(), 32u);
}

}  // namespace
