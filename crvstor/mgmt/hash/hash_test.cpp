// MD5 and SHA-1: the published test vectors, the padding edges around one block, updates split
// at every point, the wrappers' concatenations, all checked against libcrypto's digests.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crvstor/mgmt/hash/hash.h"

namespace {

// Checks the hash routines by turning digests into lower-case hex and comparing them with literals
// or with libcrypto's result for the same bytes. Small helpers do the conversions, so a failed
// comparison prints two readable strings. The tests cover the one-shot calls, then the Init,
// Update, Final sequence with the message in two pieces, then the wrappers that join several
// parts. Each test builds its own messages and contexts, and no state passes between them.
std::string Hex(const UCHAR* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::vector<UCHAR> Bytes(const std::string& text) {
    return std::vector<UCHAR>(text.begin(), text.end());
}

// The digest length comes back from EVP_Digest, so one helper serves both the 16-byte and the
// 20-byte hash. EXPECT_EQ records a failure but does not stop the test.
std::string Reference(const EVP_MD* md, const std::vector<UCHAR>& message) {
    UCHAR digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, &length, md, nullptr), 1);
    return Hex(digest, length);
}

// For an empty vector data() may be null. With a length of 0 MD5Update copies nothing, so the
// pointer is not read.
std::string Md5(const std::vector<UCHAR>& message) {
    UCHAR digest[CRV_MD5_DIGEST_LENGTH];
    MD5Hash(message.data(), ULONG(message.size()), digest);
    return Hex(digest, sizeof(digest));
}

std::string Sha1(const std::vector<UCHAR>& message) {
    UCHAR digest[CRV_SHA1_DIGEST_LENGTH];
    SHA1Hash(message.data(), ULONG(message.size()), digest);
    return Hex(digest, sizeof(digest));
}

TEST(HashTest, PublishedVectorsGiveThePublishedDigests) {
    struct Case {
        std::string message;
        const char* md5;
        const char* sha1;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // The million-byte message is exactly 15625 blocks of 64, so its padding fills a block of its
    // own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(Md5(Bytes(c.message)), c.md5);
        EXPECT_EQ(Sha1(Bytes(c.message)), c.sha1);
    }
}

// 55 bytes still take their padding in one block, 56 and 64 need a second; the second and
// third block's edges (119/120, 128) are in the range too.
TEST(HashTest, EveryLengthAroundTheBlockEdgesMatchesLibcrypto) {
    for (size_t length = 0; length <= 200; ++length) {
        std::vector<UCHAR> message(length);
        // 37 is odd, so the byte values do not repeat within 256 positions, and adding length
        // shifts the pattern from one length to the next. Bytes that are skipped or taken from the
        // wrong offset therefore change the input.
        for (size_t i = 0; i < length; ++i)
            message[i] = UCHAR(i * 37 + length);
        SCOPED_TRACE(length);
        EXPECT_EQ(Md5(message), Reference(EVP_md5(), message));
        EXPECT_EQ(Sha1(message), Reference(EVP_sha1(), message));
    }
}

TEST(HashTest, UpdatesSplitAtAnyPointGiveTheOneShotDigestAndFinalZeroesTheContext) {
    std::vector<UCHAR> message(150);
    // The values run from 255 down to 106, so no two positions hold the same byte.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = UCHAR(255 - i);
    const std::string md5 = Reference(EVP_md5(), message);
    const std::string sha1 = Reference(EVP_sha1(), message);
    // Splits 0 and 150 leave one of the two updates empty, and 64 ends the first on a block edge.
    // Split 70 leaves 6 bytes buffered: the second update takes 58 of its 80 bytes to complete
    // that block and buffers the other 22.
    for (ULONG split = 0; split <= message.size(); ++split) {
        SCOPED_TRACE(split);
        const ULONG rest = ULONG(message.size()) - split;
        CrvMd5Context m;
        MD5Init(&m);
        MD5Update(&m, message.data(), split);
        MD5Update(&m, message.data() + split, rest);
        UCHAR d5[CRV_MD5_DIGEST_LENGTH];
        MD5Final(d5, &m);
        EXPECT_EQ(Hex(d5, sizeof(d5)), md5);
        // The comparison covers the raw bytes of the whole context, so state, count and buffer
        // must all be cleared.
        EXPECT_EQ(std::vector<UCHAR>((UCHAR*)&m, (UCHAR*)&m + sizeof(m)),
                  std::vector<UCHAR>(sizeof(m), 0));
        CrvSha1Context s;
        SHA1Init(&s);
        SHA1Update(&s, message.data(), split);
        SHA1Update(&s, message.data() + split, rest);
        UCHAR d1[CRV_SHA1_DIGEST_LENGTH];
        SHA1Final(d1, &s);
        EXPECT_EQ(Hex(d1, sizeof(d1)), sha1);
        EXPECT_EQ(std::vector<UCHAR>((UCHAR*)&s, (UCHAR*)&s + sizeof(s)),
                  std::vector<UCHAR>(sizeof(s), 0));
    }
}

// The response and augmented-challenge wrappers hash their parts as one concatenated message;
// the id is exactly one byte and an empty part feeds nothing.
TEST(HashTest, WrappersHashTheConcatenationOfTheirParts) {
    const std::vector<UCHAR> a = Bytes("abc");
    const std::vector<UCHAR> secret = Bytes("a secret of 19 byte");
    std::vector<UCHAR> challenge(20);
    for (size_t i = 0; i < challenge.size(); ++i)
        challenge[i] = UCHAR(0xF0 + i);
    UCHAR d5[CRV_MD5_DIGEST_LENGTH];
    UCHAR d1[CRV_SHA1_DIGEST_LENGTH];

    // The empty second part is passed as null with length 0, and the digest must be that of the
    // four bytes 01 61 62 63.
    MD5HashId(d5, 0x01, a.data(), 3, nullptr, 0);
    EXPECT_EQ(Hex(d5, 16), Reference(EVP_md5(), {0x01, 'a', 'b', 'c'}));
    SHA1HashId(d1, 0x01, a.data(), 3, nullptr, 0);
    EXPECT_EQ(Hex(d1, 20), Reference(EVP_sha1(), {0x01, 'a', 'b', 'c'}));

    // The order is id, secret, challenge: 1 + 19 + 20 = 40 bytes, which fit one block together
    // with the padding.
    std::vector<UCHAR> joined = {0xA7};
    joined.insert(joined.end(), secret.begin(), secret.end());
    joined.insert(joined.end(), challenge.begin(), challenge.end());
    MD5HashId(d5, 0xA7, secret.data(), ULONG(secret.size()), challenge.data(), 20);
    EXPECT_EQ(Hex(d5, 16), Reference(EVP_md5(), joined));
    SHA1HashId(d1, 0xA7, secret.data(), ULONG(secret.size()), challenge.data(), 20);
    EXPECT_EQ(Hex(d1, 20), Reference(EVP_sha1(), joined));

    // Here the challenge comes before the secret, so a wrapper that swapped A and B would give
    // another digest.
    std::vector<UCHAR> pair(challenge);
    pair.insert(pair.end(), secret.begin(), secret.end());
    MD5Hash2(d5, challenge.data(), 20, secret.data(), ULONG(secret.size()));
    EXPECT_EQ(Hex(d5, 16), Reference(EVP_md5(), pair));
    SHA1Hash2(d1, challenge.data(), 20, secret.data(), ULONG(secret.size()));
    EXPECT_EQ(Hex(d1, 20), Reference(EVP_sha1(), pair));
    // With an empty first part only "abc" is hashed, so the result must equal the literal for
    // "abc" in the vector table.
    SHA1Hash2(d1, nullptr, 0, a.data(), 3);
    EXPECT_EQ(Hex(d1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
