// The driver's text library: the bounded formatter with its argument slots, number conversion,
// TvAtoi, the string functions and TvZeroMemory.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tvport/core/textlib.h"

namespace {

struct FormatCase {
    const char* name;
    const char* format;
    std::vector<ULONG64> slots;
    ULONG size;
    const char* expected;
    ULONG result;
};

std::string Format(const FormatCase& c, ULONG* result, ULONG count_override = 0xFFFFFFFF) {
    // Rows need a size of at least 1: the string returned below ends at the terminator the
    // formatter writes, and the '#' fill holds none.
    std::vector<char> buffer(c.size + 8, '#');
    TvArgs args = {c.slots.data(),
                   count_override == 0xFFFFFFFF ? (ULONG)c.slots.size() : count_override};
    *result = TvVsnprintf(buffer.data(), c.size, c.format, &args);
    return std::string(buffer.data());
}

const char kLong[] = "abcdefghij";

TEST(TvVsnprintf, FormatsEveryConversionAsTheTableSays) {
    // Some results follow from limits: 0x1ABCDEF00 under %X loses bit 32 and gives ABCDEF00; width
    // 40 for the one digit 1 adds only 32 zeros, so 33 characters.
    const FormatCase cases[] = {
        {"decimal of the low 32 bits, unsigned",
         "%d",
         {0xFFFFFFFFFFFFFFFFULL},
         64,
         "4294967295",
         10},
        {"lower-case hex", "%x", {0xABCDEFULL}, 64, "abcdef", 6},
        {"upper-case hex", "%X", {0x1ABCDEF00ULL}, 64, "ABCDEF00", 8},
        {"zero padding from a leading 0", "%08x", {0x1F}, 64, "0000001f", 8},
        {"blank padding otherwise", "%5d", {42}, 64, "   42", 5},
        {"size prefix is one conversion", "%lx-%02d", {0x10, 7}, 64, "10-07", 5},
        {"pointer: 16 upper-case digits", "%p", {0xab12ULL}, 64, "000000000000AB12", 16},
        {"pointer wider than 16 pads with blanks",
         "%20p",
         {0x1ULL},
         64,
         "    0000000000000001",
         20},
        {"one character", "[%c]", {'Q'}, 64, "[Q]", 3},
        {"a string", "<%s>", {(ULONG64)(ULONG_PTR)kLong}, 64, "<abcdefghij>", 12},
        {"NULL string formats as empty", "<%s>", {0}, 64, "<>", 2},
        {"percent percent takes no argument", "100%% %d", {5}, 64, "100% 5", 6},
        {"percent blank is no conversion", "50% done %d", {3}, 64, "50% done 3", 10},
        {"a missing argument formats as 0", "%d %d %x", {9}, 64, "9 0 0", 5},
        {"padding stops at 32 characters",
         "%040d",
         {1},
         64,
         "000000000000000000000000000000001",
         33},
        {"a conversion outside the set stops the text", "a%ub", {1}, 64, "a", 0xFFFFFFFF},
        {"text longer than the buffer is cut and reported",
         "0123456789",
         {},
         5,
         "0123",
         0xFFFFFFFF},
        {"exactly fitting text is complete", "0123", {}, 5, "0123", 4},
    };
    for (const FormatCase& c : cases) {
        ULONG result = 0;
        std::string text = Format(c, &result);
        // The row name identifies the failing case, and EXPECT lets the later rows still run.
        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
}

TEST(TvVsnprintf, MoreThan32PercentsGivesAnEmptyText) {
    std::string format;
    for (int i = 0; i < 33; ++i)
        format += "%d";
    std::vector<ULONG64> slots(33, 7);
    TvArgs args = {slots.data(), 33};
    char buffer[128];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(TvVsnprintf(buffer, sizeof(buffer), format.c_str(), &args), 0u);
    // The buffer began as '#', so a zero here proves the empty text was really terminated.
    EXPECT_EQ(buffer[0], 0);

    // Dropping one two-character "%d" leaves 32 conversions, each printing the single digit 7,
    // hence the length 32.
    format = format.substr(2);  // 32 conversions still format
    TvArgs args32 = {slots.data(), 32};
    EXPECT_EQ(TvVsnprintf(buffer, sizeof(buffer), format.c_str(), &args32), 32u);
}

TEST(TvVsnprintf, NeverWritesPastTheBuffer) {
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    const ULONG64 slots[] = {(ULONG64)(ULONG_PTR)kLong};
    TvArgs args = {slots, 1};
    // Size 4 holds "abc" and its terminator at index 3, so index 4 is the first byte that must
    // survive.
    EXPECT_EQ(TvVsnprintf(buffer, 4, "%s", &args), 0xFFFFFFFFu);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], '#');
    EXPECT_EQ(TvVsnprintf(buffer, 0, "%s", &args), 0xFFFFFFFFu);
    EXPECT_EQ(buffer[4], '#');
}

TEST(TvFormat, TypedArgumentsTravelAsSlots) {
    char buffer[64];
    const char* text = "x";
    // The int -1 is sign-extended into its slot, and %d reads the low 32 bits as unsigned, giving
    // 4294967295.
    TvFormat(buffer, sizeof(buffer), "%d %x %s %c %p", -1, (USHORT)0xBEEF, text, 'z', (void*)0x10);
    EXPECT_STREQ(buffer, "4294967295 beef x z 0000000000000010");
}

TEST(TvScanFormatConversion, ReportsSAndPAndDForEverythingElse) {
    // In order: s, p, d for %08x, d for %%, nothing for the percent before a blank, d for %lx.
    const char* format = "a %s %p %08x %% % b %lx";
    std::vector<char> seen;
    CHAR conversion = 0;
    // The scan resumes one past the reported character; for "%%" that character is itself a '%'
    // and could otherwise be taken as the start of another conversion.
    for (PCSTR p = TvScanFormatConversion(format, &conversion); p != nullptr;
         p = TvScanFormatConversion(p + 1, &conversion)) {
        seen.push_back(conversion);
    }
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "spddd");
    EXPECT_EQ(conversion, 0);
}

TEST(TvNumberToString, BasesCutsAndLengths) {
    struct Case {
        ULONG64 value;
        ULONG base;
        ULONG size;
        const char* text;
        ULONG length;
    } cases[] = {
        {255, 8, 16, " 377", 5},
        {0x1234, 16, 3, "12", 5},
        {0xABCDEF, 16, 16, "abcdef", 7},
        {0, 10, 16, "0", 2},
        {18446744073709551615ULL, 10, 32, "18446744073709551615", 21},
        {5, 7, 16, "?", 2},
    };
    for (const Case& c : cases) {
        char buffer[32];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(TvNumberToString(c.value, buffer, c.base, c.size), c.length) << c.text;
        EXPECT_STREQ(buffer, c.text);
    }
    char untouched = '#';
    EXPECT_EQ(TvNumberToString(1000, &untouched, 10, 0), 5u);
    EXPECT_EQ(untouched, '#');
}

TEST(TvAtoi, BlanksAndMinusSignsThenDigits) {
    EXPECT_EQ(TvAtoi("  -12a"), -12);
    EXPECT_EQ(TvAtoi("+12"), 0);
    // Two minus signs negate once, so the result is -7 and not 7.
    EXPECT_EQ(TvAtoi("- -7"), -7);
    EXPECT_EQ(TvAtoi("08"), 8);
    EXPECT_EQ(TvAtoi(""), 0);
}

TEST(TvStrings, BoundedCopiesAndAppends) {
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    TvStrNCpy(buffer, 4, "abcd");
    EXPECT_EQ(std::string(buffer, 5), std::string("abcd#"));  // as long as the size: no terminator

    char dst[8] = "abc";
    // The fill starts at index 4 to keep the terminator at index 3, which the append needs to find
    // the end of "abc".
    std::memset(dst + 4, '#', 4);
    TvStrNCat(dst, 6, "xyz");  // room 3: "xyz" fills it, zero-fill first
    EXPECT_EQ(std::string(dst, 6), std::string("abcxyz"));
    char full[6] = "abcde";
    // The text length 5 exceeds the size 3; an unsigned 3 - 5 would wrap to a huge room.
    TvStrNCat(full, 3, "zz");  // already fills the size: room 0, nothing written
    EXPECT_STREQ(full, "abcde");

    char copy[6] = "#####";
    // The copy ends with the source after two characters although N is 4, and index 2 keeps its
    // '#'.
    TvStrCopyN(copy, "ab", 4);
    EXPECT_STREQ(copy, "ab###");
    char cat[12] = "one";
    EXPECT_STREQ(TvStrCat(cat, "two"), "onetwo");
    char up[] = "mixed Case1";
    TvStrUpr(up);
    EXPECT_STREQ(up, "MIXED CASE1");
    TvStrUpr(nullptr);
}

TEST(TvStrings, CompareAndSearch) {
    EXPECT_EQ(TvStrNCmp("abc", "abd", 2), 0);
    EXPECT_EQ(TvStrNCmp("abc", "abd", 3), -1);
    EXPECT_EQ(TvStrNCmp("abd", "abc", 3), 1);
    // N exceeds both strings, so the comparison has to end at their common terminator.
    EXPECT_EQ(TvStrNCmp("ab", "ab", 10), 0);
    // As a signed byte 0x80 is -128, below 'a' (97); an unsigned comparison would give 1.
    EXPECT_EQ(TvStrNCmp("\x80", "a", 1), -1);  // signed bytes
    EXPECT_EQ(TvStrNCmp("x", "y", 0), 0);
    const char* text = "Windows 2003 Server";
    EXPECT_EQ(TvStrStr(text, "2003"), text + 8);
    EXPECT_EQ(TvStrStr(text, ""), text);
    EXPECT_EQ(TvStrStr(text, "2008"), nullptr);
    EXPECT_EQ(TvStrLen("four"), 4u);
}

TEST(TvZeroMemory, ZeroesExactlyTheRange) {
    // The alignment makes bytes + 4 a multiple of 4, which together with length 8 selects the
    // dword stores; bytes + 1 with length 2 cannot.
    alignas(8) UCHAR bytes[16];
    std::memset(bytes, 0xAA, sizeof(bytes));
    TvZeroMemory(bytes + 4, 8);  // dword path
    TvZeroMemory(bytes + 1, 2);  // byte path
    TvZeroMemory(bytes + 13, 0);
    // Index 3 lies between the two cleared ranges and index 12 just after the second, so both must
    // keep 0xAA.
    const UCHAR expected[16] = {0xAA, 0, 0, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);
}

}  // namespace
