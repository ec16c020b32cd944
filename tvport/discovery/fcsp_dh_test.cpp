// The driver's group-3 Diffie-Hellman arithmetic against libcrypto's big numbers over the
// 1536-bit prime of DH-CHAP group 3 (generator 2): public and shared values for exponents of
// every shape, and the peer values no honest switch sends refused.
#include "tvport/discovery/fcsp_dh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tvport/testing/dh_group3.h"

namespace {

using Bytes = std::vector<UCHAR>;
using tv::testing::DhPower;
using tv::testing::DhPrimePlus;

Bytes Small(UCHAR v) {
    Bytes b(TV_FCSP_DH_1536_BYTES, 0);
    b.back() = v;
    return b;
}

Bytes Pattern(UCHAR seed, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = UCHAR(seed + i * 37 + (i >> 3));
    return b;
}

TEST(FcspDh, PublicAndSharedValuesMatchLibcrypto) {
    struct Case {
        const char* name;
        Bytes private_value;
        Bytes peer_exponent;  // the switch's private value: its public value is 2^y
    };
    Bytes one(TV_FCSP_DH_PRIVATE_BYTES, 0);
    one.back() = 1;
    const Case cases[] = {
        {"exponent 1", one, Pattern(0x11, 32)},
        {"all ones", Bytes(TV_FCSP_DH_PRIVATE_BYTES, 0xFF), Pattern(0x22, 32)},
        {"mixed", Pattern(0x5A, TV_FCSP_DH_PRIVATE_BYTES), Pattern(0x33, 16)},
        {"top bit only",
         [] {
             Bytes b(TV_FCSP_DH_PRIVATE_BYTES, 0);
             b[0] = 0x80;
             return b;
         }(),
         Pattern(0x44, 32)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes peer = DhPower(Small(2), c.peer_exponent);
        Bytes pub(TV_FCSP_DH_1536_BYTES), shared(TV_FCSP_DH_1536_BYTES);
        ASSERT_TRUE(TvFcspDhGroup3(peer.data(), c.private_value.data(), pub.data(), shared.data()));
        EXPECT_EQ(pub, DhPower(Small(2), c.private_value));
        EXPECT_EQ(shared, DhPower(peer, c.private_value));
        // Both sides reach the same value.
        EXPECT_EQ(shared, DhPower(pub, c.peer_exponent));
    }
}

TEST(FcspDh, PeerValuesOutsideTwoToPrimeLessTwoAreRefused) {
    const Bytes x = Pattern(0x77, TV_FCSP_DH_PRIVATE_BYTES);
    struct Case {
        const char* name;
        Bytes peer;
        bool accepted;
    };
    const Case cases[] = {
        {"zero", Small(0), false},
        {"one", Small(1), false},
        {"two", Small(2), true},
        {"p - 2", DhPrimePlus(-2), true},
        {"p - 1", DhPrimePlus(-1), false},
        {"p", DhPrimePlus(0), false},
        {"all ones", Bytes(TV_FCSP_DH_1536_BYTES, 0xFF), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pub(TV_FCSP_DH_1536_BYTES, 0xEE), shared(TV_FCSP_DH_1536_BYTES, 0xEE);
        EXPECT_EQ(TvFcspDhGroup3(c.peer.data(), x.data(), pub.data(), shared.data()) != FALSE,
                  c.accepted);
        if (c.accepted)
            EXPECT_EQ(shared, DhPower(c.peer, x));
        else
            EXPECT_EQ(shared, Bytes(TV_FCSP_DH_1536_BYTES, 0xEE)) << "nothing written";
    }
}

}  // namespace
