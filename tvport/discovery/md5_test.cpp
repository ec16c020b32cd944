// The driver's MD5 against the test suite of RFC 1321 and, for lengths around the padding
// boundary and the DH-CHAP response, against libcrypto as an independent implementation.
#include "tvport/discovery/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const UCHAR* digest) {
    std::string out;
    // Room for two hex digits and the terminator that snprintf writes.
    char two[3];
    for (int i = 0; i < TV_MD5_DIGEST_BYTES; i++) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        out += two;
    }
    return out;
}

// Feeds the message in pieces of chunk bytes, so that block filling across calls is tested too.
// The chunk must not be 0, or the loop would not advance. An empty message makes no update call
// and tests the padding alone.
std::string DriverMd5(const std::vector<UCHAR>& message, size_t chunk) {
    TvMd5Context context;
    TvFcspMD5Init(&context);
    for (size_t at = 0; at < message.size(); at += chunk) {
        const size_t n = std::min(chunk, message.size() - at);
        TvFcspMD5Update(&context, message.data() + at, (ULONG)n);
    }
    UCHAR digest[TV_MD5_DIGEST_BYTES];
    TvFcspMD5Final(digest, &context);
    return Hex(digest);
}

std::string LibcryptoMd5(const std::vector<UCHAR>& message) {
    UCHAR digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest, &length, EVP_md5(), nullptr);
    // A failed EVP_Digest leaves the length at 0 and shows up here.
    EXPECT_EQ(length, 16u);
    return Hex(digest);
}

std::vector<UCHAR> Bytes(const std::string& text) {
    return std::vector<UCHAR>(text.begin(), text.end());
}

struct Vector {
    const char* message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcTestSuiteWholeAndInChunks) {
    for (const Vector& v : kRfcVectors) {
        const std::vector<UCHAR> m = Bytes(v.message);
        // 1 fills a block byte by byte, 7 does not divide 64 and so crosses the block boundary
        // inside a call, 64 matches the block, and 1000 passes each vector whole. Only the 80-byte
        // vector fills a block with message bytes alone.
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
            EXPECT_EQ(DriverMd5(m, chunk), v.digest) << '"' << v.message << "\" chunk " << chunk;
        }
    }
}

TEST(Md5, LengthsAroundThePaddingBoundaryMatchLibcrypto) {
    // 55 leaves room for the length in the block, 56 to 63 need a second one, 64+ several.
    for (size_t length : {33, 55, 56, 57, 63, 64, 65, 119, 120, 128, 200}) {
        std::vector<UCHAR> m(length);
        for (size_t i = 0; i < length; i++) {
            // As 37 is odd, the pattern repeats only after 256 bytes, so no two bytes of a message
            // are equal here and a lost or swapped byte changes the input.
            m[i] = (UCHAR)(i * 37 + 11);
        }
        // Pieces of 13 bytes put the end of a block inside a piece: the fifth one covers bytes 52
        // to 64.
        EXPECT_EQ(DriverMd5(m, 13), LibcryptoMd5(m)) << length << " bytes";
    }
}

TEST(Md5, ResponseIsTheDigestOfIdentifierKeyAndChallenge) {
    struct Case {
        UCHAR identifier;
        UCHAR keyFill;
        UCHAR challengeFill;
    };
    // The fills take the identifier to both ends of its range and make key bytes wrap: 0xFF + 1 is
    // stored as 0x00.
    const Case cases[] = {
        {0x00, 0x11, 0xA0}, {0x01, 0xFF, 0x00}, {0x7F, 0x5A, 0x3C}, {0xFF, 0x00, 0xFF}};
    for (const Case& c : cases) {
        UCHAR key[TV_FCSP_KEY_BYTES];
        UCHAR challenge[TV_FCSP_CHALLENGE_BYTES];
        // The expected input is built by hand in the order identifier, key, challenge, so a
        // changed order or offset in TvFcspMD5Response gives a different digest.
        std::vector<UCHAR> expected{c.identifier};
        for (int i = 0; i < 16; i++) {
            key[i] = (UCHAR)(c.keyFill + i);
            expected.push_back(key[i]);
        }
        for (int i = 0; i < 16; i++) {
            challenge[i] = (UCHAR)(c.challengeFill ^ (i * 3));
            expected.push_back(challenge[i]);
        }
        // Stops the test if the hand-built input no longer has the length of the driver's.
        ASSERT_EQ(expected.size(), 33u);
        UCHAR response[TV_MD5_DIGEST_BYTES];
        TvFcspMD5Response(c.identifier, key, challenge, response);
        EXPECT_EQ(Hex(response), LibcryptoMd5(expected)) << "identifier " << int(c.identifier);
    }
}

}  // namespace
