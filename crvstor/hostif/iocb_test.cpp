// The IOCB image against its documented byte positions, the BDE encoding, the response-code
// rule and the completion contract helpers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "crvstor/hostif/contexts.h"

namespace {

// Pairs each field's compiler-computed offset with a literal byte position, so a reordered or
// resized member fails here by name instead of silently changing what the adapter reads.
TEST(IocbImage, FieldsSitAtTheirDocumentedBytes) {
    struct Field {
        const char* name;
        size_t offset;
        size_t expected;
    } fields[] = {
        {"BDE (words 0-2)", offsetof(DhiIocb, bde), 0},
        {"word 3", offsetof(DhiIocb, word3), 12},
        {"parameter (word 4)", offsetof(DhiIocb, parameter), 16},
        {"word 5", offsetof(DhiIocb, word5), 20},
        {"I/O tag", offsetof(DhiIocb, ioTag), 24},
        {"context", offsetof(DhiIocb, ulpContext), 26},
        {"owner and status", offsetof(DhiIocb, ownerStatus), 28},
        {"command", offsetof(DhiIocb, ulpCommand), 29},
        {"class", offsetof(DhiIocb, classFlags), 30},
        {"time-out", offsetof(DhiIocb, timeout), 31},
        {"context address (DHI-3)", offsetof(DhiIocbImage, extension.contextLow), 32},
        {"embedded BDE count (DHI-3)", offsetof(DhiIocbImage, extension.embeddedBdeCount), 40},
        {"first receive buffer (DHI-3)", offsetof(DhiIocbImage, extension.firstBufferWord), 44},
        {"BDE size and flags", offsetof(DhiBde, sizeFlags), 0},
        {"BDE address low", offsetof(DhiBde, addressLow), 4},
        {"BDE address high", offsetof(DhiBde, addressHigh), 8},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.offset, f.expected) << f.name;
    // The sizes complete the offset table: the 32-byte base ends exactly where the DHI-3 extension
    // begins, and three words make up a 12-byte BDE.
    EXPECT_EQ(sizeof(DhiIocb), 32u);
    EXPECT_EQ(sizeof(DhiIocbImage), 128u);
    EXPECT_EQ(sizeof(DhiBde), 12u);
}

// Checks the raw bytes as well as the getters, because a setter and getter that shared the same
// wrong layout would still agree with each other.
TEST(IocbImage, BdeCarriesSizeFlagsAndA64BitAddress) {
    DhiBde bde;
    DhiBdeSet(&bde, 0x123456, DHI_BDE_LIST, 0x0000000123456780ull);
    uint8_t bytes[12];
    std::memcpy(bytes, &bde, sizeof bytes);
    // The first word is 0x40123456, a 24-bit size with the flags in the top byte, stored low byte
    // first as 56 34 12 40. The address splits into 0x23456780 and 0x00000001.
    const uint8_t expected[12] = {0x56, 0x34, 0x12, 0x40, 0x80, 0x67,
                                  0x45, 0x23, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
    EXPECT_EQ(DhiBdeGetSize(&bde), 0x123456u);
    EXPECT_EQ(DhiBdeGetFlags(&bde), DHI_BDE_LIST);
}

TEST(IocbImage, ResponseCodeIsTheCommandPlusOneExceptFour) {
    struct Case {
        // The last four pairs, 0x83, 0x8C, 0x95 and 0x97, map to themselves. The others add one,
        // for example 0x8A to 0x8B.
        UCHAR command, response;
    } cases[] = {{0x8A, 0x8B}, {0x98, 0x99}, {0x9A, 0x9B}, {0x9C, 0x9D}, {0xC2, 0xC3}, {0xF8, 0xF9},
                 {0xFA, 0xFB}, {0x83, 0x83}, {0x8C, 0x8C}, {0x95, 0x95}, {0x97, 0x97}};
    for (const Case& c : cases)
        EXPECT_EQ(DhiCommonGetResponseCode(c.command), c.response) << int(c.command);
}

TEST(IocbImage, HostMadeCompletionsUseTheContextsOwnImage) {
    DhiIocbImage image{};
    image.base.ulpCommand = DHI_CMD_QUEUE_RECEIVE;
    // These three parts make up the low nibble 0x07, which must survive when a status is later put
    // in the high nibble.
    image.base.ownerStatus = DHI_IOCB_OWNER | DHI_IOCB_LAST_ENTRY | (1 << DHI_IOCB_BDE_COUNT_SHIFT);
    image.base.parameter = 0xAABBCCDD;
    IocbContext context{};
    context.iocb = &image.base;
    EXPECT_FALSE(DhiCommonIsHostCompletion(&context));  // nothing reported yet

    // A reclaimed receive buffer: status 6 and nothing else changes.
    DhiCommonSetHostStatus(&context, IOSTAT_REMOTE_PORT_CONDITION);
    EXPECT_EQ(context.response, &image.base);
    EXPECT_TRUE(DhiCommonIsHostCompletion(&context));
    // Status 6 lands in the high nibble, giving 0x67 with the owner, last-entry and count bits
    // kept.
    EXPECT_EQ(image.base.ownerStatus, 0x60 | 0x07);
    EXPECT_EQ(image.base.parameter, 0xAABBCCDDu);
    EXPECT_EQ(image.base.ulpCommand, DHI_CMD_QUEUE_RECEIVE);

    // A flushed command: local reject with the reason in byte 16 only.
    DhiCommonSetHostReject(&context, DHI_REASON_NO_RESOURCES);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&image);
    // The new status 3 replaces the earlier 6 instead of being ORed into it.
    EXPECT_EQ(bytes[28], 0x30 | 0x07);
    EXPECT_EQ(bytes[16], 0x11);
    // The parameter 0xAABBCCDD is stored as DD CC BB AA, so byte 16 changes from DD to 11 while CC
    // stays.
    EXPECT_EQ(bytes[17], 0xCC);
    EXPECT_EQ(bytes[29], DHI_CMD_QUEUE_RECEIVE);

    // An adapter completion points elsewhere.
    DhiIocb adapterEntry{};
    // Only the pointer changes here, which shows that a host completion is recognised by the
    // response being the context's own IOCB.
    context.response = &adapterEntry;
    EXPECT_FALSE(DhiCommonIsHostCompletion(&context));
}

}  // namespace
