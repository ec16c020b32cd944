// Counted strings: initialisation, append and copy at the buffer's end, comparison, code-page
// conversion with and without allocation, and the integer conversions.
#include <cstring>
#include <string>

#include "pool.h"
#include "testing.h"

#include <wdm.h>

namespace {

using StringsTest = sim::testing::HostTest;

// Takes the characters from Length and not from a terminator, because a string that is exactly
// full has none.
std::u16string text(const UNICODE_STRING& s) {
    return std::u16string(s.Buffer, s.Length / 2);
}

TEST_F(StringsTest, InitSetsLengthsInBytesWithRoomForTheTerminator) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"Parameters");
    // Ten characters of 2 bytes make 20, and the terminator makes 22.
    EXPECT_EQ(u.Length, 20);
    EXPECT_EQ(u.MaximumLength, 22);
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "ktxftr");
    // ANSI characters take one byte each, so the terminator adds just 1.
    EXPECT_EQ(a.Length, 6);
    EXPECT_EQ(a.MaximumLength, 7);
}

TEST_F(StringsTest, AppendFailsWhenTheResultDoesNotFitAndLeavesTheStringAlone) {
    WCHAR buffer[11];  // 22 bytes
    UNICODE_STRING path{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"crvstor"), STATUS_SUCCESS);
    EXPECT_EQ(text(path), u"crvstor");
    EXPECT_EQ(buffer[7], 0);  // terminated while there is room
    // Seven characters use 14 bytes; five more need 10, and 24 is over 22.
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"\\AUTH"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(text(path), u"crvstor");
    UNICODE_STRING tail;
    // One character fewer: 14 + 8 is exactly 22, which is accepted but leaves no room for a
    // terminator.
    RtlInitUnicodeString(&tail, u"\\AUT");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&path, &tail),
              STATUS_SUCCESS);  // exactly full: no terminator
    EXPECT_EQ(path.Length, sizeof(buffer));
    EXPECT_EQ(text(path), u"crvstor\\AUT");
    RtlInitUnicodeString(&tail, u"H");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&path, &tail), STATUS_BUFFER_TOO_SMALL);
    // A null source succeeds even on a full string, since there is nothing to add.
    EXPECT_EQ(RtlAppendUnicodeToString(&path, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(path.Length, sizeof(buffer));
}

TEST_F(StringsTest, CopyCutsToTheDestinationWithoutError) {
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"ComputerName");
    WCHAR small[5];
    // The fill pattern makes a write beyond the allowed bytes visible in small[4].
    std::memset(small, 0xEE, sizeof(small));
    // MaximumLength is given as 8 although the array has 10 bytes, which leaves the fifth element
    // as a guard.
    UNICODE_STRING destination{0, 8, small};  // room for four characters
    RtlCopyUnicodeString(&destination, &source);
    EXPECT_EQ(text(destination), u"Comp");
    EXPECT_EQ(small[4], 0xEEEE);  // nothing written past MaximumLength
    WCHAR large[20];
    UNICODE_STRING roomy{0, sizeof(large), large};
    RtlCopyUnicodeString(&roomy, &source);
    EXPECT_EQ(text(roomy), u"ComputerName");
    EXPECT_EQ(large[12], 0);
    // The string held text from the copy before, so this shows that a null source empties it.
    RtlCopyUnicodeString(&roomy, nullptr);
    EXPECT_EQ(roomy.Length, 0);
}

TEST_F(StringsTest, CompareOrdersByCharacterThenLengthAndFoldsCaseOnRequest) {
    // The accented and Cyrillic rows need case folding beyond ASCII. The second row is negative
    // because upper-case letters have the lower codes.
    struct Case {
        const char16_t* a;
        const char16_t* b;
        bool ignore_case;
        int sign;
    } cases[] = {
        {u"WWPN", u"wwpn", true, 0},     {u"WWPN", u"wwpn", false, -1},
        {u"abc", u"abd", true, -1},      {u"abc", u"ab", false, 1},
        {u"D_ID", u"d_id", true, 0},     {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},
        {u"\u0436", u"\u0416", true, 0},
    };
    for (const Case& c : cases) {
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        LONG r = RtlCompareUnicodeString(&a, &b, c.ignore_case);
        // Reduces the result to -1, 0 or 1, because its size depends on which characters or
        // lengths differ.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        // Equality must agree with comparison on each row, so the same table checks both.
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.ignore_case), c.sign == 0 ? TRUE : FALSE);
    }
}

TEST_F(StringsTest, UnicodeToAnsiCutsAtTheBufferOrAllocates) {
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"Caf\u00e9 \u20ac \u03a9");
    // The source has eight characters; six bytes hold five of them and the terminator.
    char small[6];
    ANSI_STRING cut{0, sizeof(small), small};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&cut, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(cut.Length, 5);
    EXPECT_STREQ(small, "Caf\xe9 ");
    // The blocks allocated from here on are looked up under this driver name at the end, to show
    // that none is left.
    sim::DriverScope scope(host, "crvcna");
    ANSI_STRING whole{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&whole, &source, TRUE), STATUS_SUCCESS);
    // The euro sign maps to byte 0x80, while omega is not in the code page and becomes '?'.
    EXPECT_EQ(std::string(whole.Buffer, whole.Length), "Caf\xe9 \x80 ?");  // code page 1252
    EXPECT_EQ(whole.MaximumLength, whole.Length + 1);
    RtlFreeAnsiString(&whole);
    EXPECT_EQ(whole.Buffer, nullptr);
    EXPECT_TRUE(host.pool().outstanding("crvcna").empty());
}

TEST_F(StringsTest, AnsiToUnicodeNeedsRoomForTheTerminatorOrAllocates) {
    ANSI_STRING source;
    RtlInitAnsiString(&source, "Port\x80");
    // Five characters fit here, but the terminator does not: 12 bytes are needed and there are 10.
    WCHAR exact[5];
    UNICODE_STRING tight{0, sizeof(exact), exact};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&tight, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    // Length still has its starting value, so the refused call did not change it.
    EXPECT_EQ(tight.Length, 0);
    WCHAR room[6];
    UNICODE_STRING fits{0, sizeof(room), room};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&fits, &source, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(text(fits), u"Port\u20ac");
    EXPECT_EQ(room[5], 0);
    sim::DriverScope scope(host, "crvcna");
    // Makes the next allocation fail. The second of the two identical calls below succeeds, so the
    // armed fault is used up by the first.
    host.faults().arm("ExAllocatePoolWithTag");
    UNICODE_STRING allocated{};
    // The failed call must leave nothing allocated, which the outstanding check at the end covers
    // as well.
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&allocated, &source, TRUE), STATUS_NO_MEMORY);
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&allocated, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(text(allocated), u"Port\u20ac");
    RtlFreeUnicodeString(&allocated);
    EXPECT_TRUE(host.pool().outstanding("crvcna").empty());
}

TEST_F(StringsTest, CharToIntegerParsesSignPrefixAndBase) {
    // Negative input is stored as its 32-bit wrap, so -17 is expected as 4294967279. The last row
    // expects the starting value, because a refused base must not write the result.
    struct Case {
        const char* text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {"42", 10, STATUS_SUCCESS, 42},
        {"  \t-17", 0, STATUS_SUCCESS, static_cast<ULONG>(-17)},
        {"+8", 0, STATUS_SUCCESS, 8},
        {"0x1F", 0, STATUS_SUCCESS, 31},
        {"0o17", 0, STATUS_SUCCESS, 15},
        {"0b101", 0, STATUS_SUCCESS, 5},
        {"1F", 16, STATUS_SUCCESS, 31},
        {"0x1F", 16, STATUS_SUCCESS, 0},  // the prefix is only read with base 0
        {"12ab", 10, STATUS_SUCCESS, 12},
        {"", 10, STATUS_SUCCESS, 0},
        {"4294967297", 10, STATUS_SUCCESS, 1},  // 32-bit wrap
        {"12", 7, STATUS_INVALID_PARAMETER, 0xDEAD},
    };
    for (const Case& c : cases) {
        // A fresh marker for each row tells a value that was written, even 0, from one left
        // untouched.
        ULONG value = 0xDEAD;
        EXPECT_EQ(RtlCharToInteger(c.text, c.base, &value), c.status) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST_F(StringsTest, IntegerToUnicodeStringWritesUpperCaseDigitsWhenTheyFit) {
    // Nine characters are exactly enough for the eight hex digits of a 32-bit value and the
    // terminator.
    WCHAR buffer[9];
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(0xABCDEF01, 16, &s), STATUS_SUCCESS);
    EXPECT_EQ(text(s), u"ABCDEF01");
    // Base 0 means decimal here; no prefix is involved when writing.
    EXPECT_EQ(RtlIntegerToUnicodeString(47, 0, &s), STATUS_SUCCESS);
    EXPECT_EQ(text(s), u"47");
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 2, &s), STATUS_SUCCESS);
    EXPECT_EQ(text(s), u"101");
    // Describes the same buffer as 4 bytes, room for one digit and a terminator, while 123 needs 8
    // bytes.
    UNICODE_STRING small{0, 4, buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &small), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlIntegerToUnicodeString(1, 3, &s), STATUS_INVALID_PARAMETER);
}

TEST_F(StringsTest, CompareMemoryCountsTheEqualLeadingBytes) {
    const UCHAR a[] = {1, 2, 3, 4};
    // The blocks differ at index 2 and agree again at index 3, so a result of 2 shows that
    // counting stops at the first difference.
    const UCHAR b[] = {1, 2, 9, 4};
    EXPECT_EQ(RtlCompareMemory(a, b, 4), 2u);
    EXPECT_EQ(RtlCompareMemory(a, a, 4), 4u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

}  // namespace
