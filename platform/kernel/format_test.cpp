// The bounded string routines of ntstrsafe.h and the format engine behind them: conversions,
// flags, widths and the LLP64 size prefixes, truncation, and the copy/cat/length forms.
#include <cstring>
#include <string>

#include "event_log.h"
#include "testing.h"

#include <ntstrsafe.h>
#include <wdm.h>

namespace {

// Checks the printf, copy, cat and length routines and the debug print capture by comparing both
// the text and the returned status. Most formatting cases go through two helpers: one formats into
// a scratch buffer with a chosen size and returns text and status together, the other fixes the
// size and also expects success. The conversion tests are tables whose results are computed while
// the table is built and compared in a loop afterwards. Tests of sizes, null pointers and wide
// output call the routines directly on their own buffers.
struct Out {
    std::string text;
    NTSTATUS status;
};

// The buffer is filled with Z so that a stray zero byte cannot pass for the terminator the routine
// has to write. The size must lie between 1 and 512: the text is read back up to its terminator.
template <class... Args>
Out Format(size_t size, const char* format, Args... args) {
    char buffer[512];
    std::memset(buffer, 'Z', sizeof(buffer));
    NTSTATUS status = RtlStringCbPrintfA(buffer, size, format, args...);
    return {std::string(buffer), status};
}

// 256 bytes is more than the table cases need, so any status but success is a failure, reported
// with the format that caused it.
template <class... Args>
std::string F(const char* format, Args... args) {
    Out out = Format(256, format, args...);
    EXPECT_EQ(out.status, STATUS_SUCCESS) << format;
    return out.text;
}

using FormatTest = sim::testing::HostTest;

TEST_F(FormatTest, ConversionsFlagsAndWidthsFormatAsWindowsDoes) {
    WCHAR counted[] = u"abcdef";
    UNICODE_STRING unicode{6, sizeof(counted), counted};  // "abc": counted, not terminated
    char narrow[] = "xyz123";
    ANSI_STRING ansi{4, sizeof(narrow), narrow};
    int untouched = 5;
    // The format member is only a label for failure messages, and so may carry a note such as "of
    // 0"; the format really used is the one passed to F.
    struct Case {
        const char* format;
        std::string got;
        const char* expected;
    } cases[] = {
        {"%d", F("%d", -42), "-42"},
        {"%i", F("%i", 17), "17"},
        {"%u", F("%u", 4294967295u), "4294967295"},
        {"%x", F("%x", 0xBEEFu), "beef"},
        {"%X", F("%X", 0xBEEFu), "BEEF"},
        {"%o", F("%o", 8u), "10"},
        {"%c", F("%c", 'A'), "A"},
        {"%%", F("100%%"), "100%"},
        {"%+d", F("%+d", 5), "+5"},
        {"% d", F("% d", 5), " 5"},
        {"%05d", F("%05d", -42), "-0042"},
        {"%-5d|", F("%-5d|", 7), "7    |"},
        {"%5d", F("%5d", 7), "    7"},
        {"%#x", F("%#x", 255u), "0xff"},
        {"%#X", F("%#X", 255u), "0XFF"},
        {"%#x of 0", F("%#x", 0u), "0"},
        {"%#o", F("%#o", 8u), "010"},
        {"%.3d", F("%.3d", 7), "007"},
        {"%08.3d", F("%08.3d", 7), "     007"},
        {"%.0d of 0", F("[%.0d]", 0), "[]"},
        {"%02X", F("%02X:%02X", 0x0Au, 0xFFu), "0A:FF"},
        {"%*d", F("%*d", 6, 42), "    42"},
        {"%*d negative", F("%*d|", -4, 42), "42  |"},
        {"%.*s", F("%.*s", 2, "abcdef"), "ab"},
        {"%s", F("%s", "text"), "text"},
        {"%-6s|", F("%-6s|", "ab"), "ab    |"},
        {"%6s", F("%6s", "ab"), "    ab"},
        {"%.3s", F("%.3s", "abcdef"), "abc"},
        {"%s NULL", F("%s", static_cast<const char*>(nullptr)), "(null)"},
        {"%S", F("%S", u"wide"), "wide"},
        {"%ws", F("%ws", u"wide"), "wide"},
        {"%ls", F("%ls", u"w\u00e9"), "w\xe9"},
        {"%hs", F("%hs", "narrow"), "narrow"},
        {"%wZ", F("%wZ", &unicode), "abc"},
        {"%Z", F("%Z", &ansi), "xyz1"},
        {"%wZ NULL", F("%wZ", static_cast<PUNICODE_STRING>(nullptr)), "(null)"},
        {"%wc", F("%wc", u'\u00e9'), "\xe9"},
        {"%C not in code page", F("%C", u'\u03a9'), "?"},
        {"%p", F("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {"%p high", F("%p", reinterpret_cast<void*>(0xFFFF800012345678ULL)), "FFFF800012345678"},
        {"%n writes nothing", F("a%nb", &untouched), "ab"},
        {"unknown conversion", F("%q"), "q"},
        {"trailing %", F("end%"), "end"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.format;
    // The %n case received this variable's address, so the old value shows that nothing was stored
    // through it.
    EXPECT_EQ(untouched, 5);
}

TEST_F(FormatTest, SizePrefixesFollowLlp64) {
    // Several values have bits above the size the prefix names, to show that these are dropped:
    // 65537 is 0x10001, and as %hu only the low 16 bits remain, giving 1. The mixed case puts a
    // 64-bit argument before two 32-bit ones to check that each conversion takes its own.
    struct Case {
        const char* format;
        std::string got;
        const char* expected;
    } cases[] = {
        // A plain or l-sized integer is 32 bits on LLP64: ULONG's all-ones is -1 as %ld.
        {"%ld", F("%ld", 0xFFFFFFFFu), "-1"},
        {"%lx", F("%lx", 0xFFFFFFFFu), "ffffffff"},
        {"%lu", F("%lu", 4000000000u), "4000000000"},
        {"%I32d", F("%I32d", 0xFFFFFFFFu), "-1"},
        {"%I64x", F("%I64x", 0x123456789ABCDEF0ULL), "123456789abcdef0"},
        {"%I64d", F("%I64d", -1LL), "-1"},
        {"%I64u", F("%I64u", 18446744073709551615ULL), "18446744073709551615"},
        {"%llx", F("%llx", 0xFEDCBA9876543210ULL), "fedcba9876543210"},
        {"%lld", F("%lld", -9223372036854775807LL - 1), "-9223372036854775808"},
        {"%016I64X", F("%016I64X", 0xABCULL), "0000000000000ABC"},
        {"%Ix", F("%Ix", static_cast<ULONG_PTR>(0x1122334455667788ULL)), "1122334455667788"},
        {"%zu", F("%zu", static_cast<size_t>(5000000000ULL)), "5000000000"},
        {"%hd", F("%hd", 0x18001), "-32767"},
        {"%hu", F("%hu", 65537), "1"},
        {"%hhd", F("%hhd", 0x1FF), "-1"},
        {"%hhx", F("%hhx", 0x1ABu), "ab"},
        {"mixed", F("%I64x-%x-%lu", 0x100000000ULL, 0x2Au, 7u), "100000000-2a-7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.format;
}

TEST_F(FormatTest, OutputThatDoesNotFitIsCutTerminatedAndReportedAsOverflow) {
    // "hello world" has 11 characters and needs 12 bytes with its terminator, so 12 is the
    // smallest size that succeeds. At size 1 only the terminator fits.
    struct Case {
        size_t size;
        const char* expected;
        NTSTATUS status;
    } cases[] = {
        {12, "hello world", STATUS_SUCCESS},
        {11, "hello worl", STATUS_BUFFER_OVERFLOW},
        {6, "hello", STATUS_BUFFER_OVERFLOW},
        {1, "", STATUS_BUFFER_OVERFLOW},
    };
    for (const Case& c : cases) {
        Out out = Format(c.size, "%s %s", "hello", "world");
        EXPECT_EQ(out.text, c.expected) << c.size;
        EXPECT_EQ(out.status, c.status) << c.size;
    }
    // A trace line of 300 characters in a 256-byte buffer keeps its first 255.
    std::string long_line(300, 'x');
    Out cut = Format(256, "%s", long_line.c_str());
    EXPECT_EQ(cut.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(cut.text, std::string(255, 'x'));
    // A wide field is cut at the end of the buffer too.
    Out wide = Format(8, "%2000000000d", 1);
    EXPECT_EQ(wide.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wide.text, std::string(7, ' '));
}

TEST_F(FormatTest, InvalidSizesAndPointersFailAndLeaveAnEmptyString) {
    char buffer[8] = "keep";
    // Size 0 leaves no room for even a terminator, so the old text must survive.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, 0, "%d", 1), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "keep");
    // A size above the limit is refused as well, but here the buffer is emptied.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, size_t(NTSTRSAFE_MAX_CCH) + 1, "%d", 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "");
    // The text is restored because the previous call emptied the buffer; otherwise the next check
    // would pass without proving anything.
    std::strcpy(buffer, "keep");
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof(buffer), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(RtlStringCchPrintfA(nullptr, 4, "x"), STATUS_INVALID_PARAMETER);
}

TEST_F(FormatTest, WideFormsCountBytesAndTakeWideTextForPercentS) {
    WCHAR buffer[32];
    // In the wide routine %s and %c take wide text, while h and the capital S select narrow text,
    // the reverse of what %S does in the 8-bit routine.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), u"%s-%hs-%S-%c-%d", u"wide", "narrow",
                                 "caps", u'\u00e9', 5),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"wide-narrow-caps-\u00e9-5");
    // The Cb forms count bytes: 8 bytes are four WCHARs, three characters and the terminator.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 8, u"%s", u"abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    // The Cch forms count characters: four digits and the terminator fill 5 exactly.
    EXPECT_EQ(RtlStringCchPrintfW(buffer, 5, u"%04X", 0xABu), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"00AB");
    // One byte cannot hold a whole WCHAR, so this is an invalid size and not a truncation.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 1, u"x"), STATUS_INVALID_PARAMETER);
}

TEST_F(FormatTest, CopyAndCatCutAtTheBufferAndRefuseAnUnterminatedDestination) {
    char buffer[8];
    EXPECT_EQ(RtlStringCbCopyA(buffer, 4, "abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(RtlStringCbCopyA(buffer, sizeof(buffer), "abc"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCbCatA(buffer, sizeof(buffer), "de"), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abcde");
    // Five characters are already there and 8 bytes hold seven plus the terminator, so only "fg"
    // of the added text fits.
    EXPECT_EQ(RtlStringCbCatA(buffer, sizeof(buffer), "fghij"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "abcdefg");
    // With no terminator inside the given size, cat cannot tell where to append and must fail. The
    // last byte is checked on its own, as the buffer is not a string that could be compared.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(RtlStringCbCatA(buffer, sizeof(buffer), "y"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[7], 'x');

    WCHAR wide[4];
    EXPECT_EQ(RtlStringCbCopyW(wide, sizeof(wide), u"abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"abc");
    EXPECT_EQ(RtlStringCchCopyW(wide, 4, u"ab"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCchCatW(wide, 4, u"c"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"abc");
}

TEST_F(FormatTest, LengthIsFoundOnlyWithinTheBound) {
    // Starts at a value no call returns, so that the 0 expected after a failure must have been
    // written by the routine.
    size_t length = 99;
    EXPECT_EQ(RtlStringCbLengthA("abc", 4, &length), STATUS_SUCCESS);
    // The bound has to cover the terminator, but the reported length leaves it out: "abc" needs a
    // bound of 4 and yields 3.
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(RtlStringCbLengthA("abc", 3, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCchLengthA("abc", 0, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
    // The byte form reports bytes, so three wide characters give 6.
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 3, &length), STATUS_INVALID_PARAMETER);
}

TEST_F(FormatTest, DbgPrintCapturesTheFormattedLinePerDriver) {
    // Lines printed while this scope is alive are recorded under the driver name it was given,
    // which is how they are found below.
    sim::DriverScope scope(host, "crvcna");
    DbgPrint("CrvStorFindAdapter: WWPN %08X%08X status %I64x\n", 0x10000000u, 0x5D000001u,
             0xC000009AULL);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s: %d\n", "error", -1);
    auto lines = host.debug().of_driver("crvcna");
    // An assertion that stops the test, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    // The format ended in a newline, and the captured text does not contain it. Two %08X halves
    // make up the 16-digit number.
    EXPECT_EQ(lines[0]->text, "CrvStorFindAdapter: WWPN 100000005D000001 status c000009a");
    EXPECT_EQ(lines[1]->text, "error: -1");
    EXPECT_EQ(lines[1]->level, ULONG(DPFLTR_ERROR_LEVEL));
    std::string long_line(600, 'y');
    DbgPrint("%s", long_line.c_str());
    // A 600-character line is captured cut to 511 characters.
    EXPECT_EQ(host.debug().of_driver("crvcna").back()->text.size(), 511u);
}

}  // namespace
