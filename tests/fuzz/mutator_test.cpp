#include "tests/fuzz/mutator.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace fuzz {
namespace {

TEST(FuzzMutator, ASeedReplaysTheSameMutations) {
    Rng a(42), b(42), c(43);
    for (int i = 0; i < 200; i++) {
        const Mutation ma = PickMutation(a, 100), mb = PickMutation(b, 100);
        ASSERT_EQ(ma.describe(), mb.describe()) << i;
    }
    EXPECT_NE(Rng(42).next(), c.next());
    // splitmix64's first output for seed 0, as the algorithm defines it.
    EXPECT_EQ(Rng(0).next(), 0xE220A8397B1DCDAFull);
}

TEST(FuzzMutator, EachMutationChangesThePayloadAsItSays) {
    const std::vector<uint8_t> frame = {0x02, 0x10, 0x00, 0x14, 0x08, 0x00, 0x21, 0x00};
    struct Case {
        Mutation m;
        bool delivered;
        std::vector<uint8_t> result;
    };
    const Case cases[] = {
        {{MutationKind::kSetField, 2, 2, 0xFFFF}, true, {0x02, 0x10, 0xFF, 0xFF, 0x08, 0, 0x21, 0}},
        {{MutationKind::kSetField, 4, 4, 0x80000001}, true, {0x02, 0x10, 0, 0x14, 0x80, 0, 0, 1}},
        {{MutationKind::kSetField, 7, 2, 0x1234}, true, frame},  // would end past the payload
        {{MutationKind::kTruncate, 0, 0, 3}, true, {0x02, 0x10, 0x00}},
        {{MutationKind::kTruncate, 0, 0, 100}, true, frame},
        {{MutationKind::kExtend, 0, 0, 2},
         true,
         {0x02, 0x10, 0x00, 0x14, 0x08, 0x00, 0x21, 0x00, 0xA5, 0xA5}},
        {{MutationKind::kFlipBits, 6, 0, 0x01}, true, {0x02, 0x10, 0, 0x14, 0x08, 0, 0x20, 0}},
        {{MutationKind::kCommandByte, 0, 0, 0x03}, true, {0x03, 0x10, 0, 0x14, 0x08, 0, 0x21, 0}},
        {{MutationKind::kDrop, 0, 0, 0}, false, frame},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> p = frame;
        EXPECT_EQ(Apply(c.m, p), c.delivered) << c.m.describe();
        EXPECT_EQ(p, c.result) << c.m.describe();
    }
}

// Over many picks every kind appears, fields stay inside the payload and aligned to their
// width, and the hostile values of a 2- and 4-byte field (0, 1, the payload size and its
// neighbours, the sign boundary and all ones) are among the values set.
TEST(FuzzMutator, PicksCoverEveryKindAndTheHostileFieldValues) {
    constexpr size_t kSize = 36;
    Rng rng(9);
    std::set<MutationKind> kinds;
    std::set<uint64_t> two, four;
    for (int i = 0; i < 20000; i++) {
        const Mutation m = PickMutation(rng, kSize);
        kinds.insert(m.kind);
        if (m.kind == MutationKind::kSetField) {
            ASSERT_LE(m.offset + m.width, kSize);
            ASSERT_EQ(m.offset % m.width, 0u);
            if (m.width == 2)
                two.insert(m.value);
            if (m.width == 4)
                four.insert(m.value);
        }
        if (m.kind == MutationKind::kFlipBits) {
            ASSERT_LT(m.offset, kSize);
        }
    }
    EXPECT_EQ(kinds.size(), 6u);
    for (uint64_t v : {0ull, 1ull, 35ull, 36ull, 37ull, 0x7FFFull, 0x8000ull, 0xFFFEull, 0xFFFFull})
        EXPECT_TRUE(two.count(v)) << std::hex << v;
    for (uint64_t v : {0ull, 36ull, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0xFFFFFFE8ull})
        EXPECT_TRUE(four.count(v)) << std::hex << v;
    // An empty payload can only grow or be lost.
    for (int i = 0; i < 100; i++) {
        const MutationKind k = PickMutation(rng, 0).kind;
        EXPECT_TRUE(k == MutationKind::kExtend || k == MutationKind::kDrop);
    }
}

TEST(FuzzMutator, HexGroupsWordsAndLines) {
    std::vector<uint8_t> b(36);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = uint8_t(i);
    EXPECT_EQ(Hex({0x01, 0x02, 0x03, 0x04, 0xAB}), "01020304 ab");
    EXPECT_EQ(Hex(b).substr(63, 17), "1c1d1e1f\n20212223");  // 8 words, then a new line
    EXPECT_EQ(Hex(b, 4), "00010203 ...");
}

}  // namespace
}  // namespace fuzz
