// Counted strings (UNICODE_STRING, ANSI_STRING): initialisation, append, copy, comparison,
// code-page conversion, integer conversion, and the frees of what these routines allocate.
// Never writes past a string's MaximumLength.
#include <cstring>

#include "kernel_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

// Even, and low enough that Length plus a 2-byte terminator, 0xFFFE, still fits in a USHORT.
constexpr USHORT kMaxUnicodeLength = 0xFFFC;  // longest Length RtlInitUnicodeString gives
constexpr USHORT kMaxAnsiLength = 0xFFFE;

// Upper case for Latin, Greek and Cyrillic letters; everything else maps to itself.
WCHAR upcase(WCHAR c) {
    if (c >= u'a' && c <= u'z')
        return WCHAR(c - 0x20);
    // Characters from 0x80 to 0xDF stay as they are, among them the sharp s (0xDF), which has no
    // single upper-case character in Latin-1.
    if (c < 0xE0)
        return c;
    // Lower case lies 0x20 above upper case here, 0xE9 to 0xC9, except that 0xF7 is the division
    // sign and not a letter.
    if (c <= 0xFE)
        return c == 0xF7 ? c : WCHAR(c - 0x20);
    // The upper case of this letter lies outside Latin-1, so no fixed offset reaches it.
    if (c == 0xFF)
        return 0x178;
    // Cases alternate with upper case on even codes: 0x101 gives 0x100. The dotless i, 0x131, is
    // left out because one less is the dotted capital I, a different letter.
    if (c >= 0x100 && c <= 0x137)
        return (c & 1) && c != 0x131 ? WCHAR(c - 1) : c;
    // In these two ranges upper case is on the odd codes, so the parity test is reversed: 0x13A
    // gives 0x139.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) ? c : WCHAR(c - 1);
    if (c >= 0x14A && c <= 0x177)
        return (c & 1) ? WCHAR(c - 1) : c;
    // Final sigma minus 0x20 would be 0x3A2, which is no letter, so it shares the capital 0x3A3
    // with the ordinary sigma.
    if (c >= 0x3B1 && c <= 0x3C9)
        return c == 0x3C2 ? WCHAR(0x3A3) : WCHAR(c - 0x20);
    if (c >= 0x430 && c <= 0x44F)
        return WCHAR(c - 0x20);
    // These Cyrillic letters sit 0x50 above their capitals, not 0x20: 0x451 gives 0x401.
    if (c >= 0x450 && c <= 0x45F)
        return WCHAR(c - 0x50);
    return c;
}

// Appends `bytes` bytes of text; terminates when there is room left.
NTSTATUS append(PUNICODE_STRING destination, const WCHAR* source, size_t bytes) {
    // The sum is made in size_t, so it cannot wrap at 16 bits. On failure the destination has not
    // been touched.
    if (destination->Length + bytes > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // Length is in bytes, so the end is found with a byte pointer; adding it to a WCHAR pointer
    // would go twice as far.
    auto* end = reinterpret_cast<UCHAR*>(destination->Buffer) + destination->Length;
    // memmove allows the source to overlap the destination, as when a string is appended to
    // itself.
    std::memmove(end, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    // A string that is exactly full gets no terminator, so readers must go by Length. With 14 of
    // 22 bytes used, the zero goes to index 7.
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

// 99 is above every valid base, so the terminator or a punctuation mark ends a number. Letters
// after F give 16 or more and end it too.
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// Zero is refused here; both callers replace it with a real base before they come to this test.
bool base_is_valid(ULONG base) {
    return base == 2 || base == 8 || base == 10 || base == 16;
}

}  // namespace

// Copies no text: the string points at the caller's buffer, which must outlive it.
extern "C" void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    irql_at_most("RtlInitUnicodeString", DISPATCH_LEVEL);
    size_t bytes = view(SourceString).size() * sizeof(WCHAR);
    // Longer text is cut in the count alone; the characters past the limit stay in the buffer.
    if (bytes > kMaxUnicodeLength)
        bytes = kMaxUnicodeLength;
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength =
        SourceString != nullptr ? static_cast<USHORT>(bytes + sizeof(WCHAR)) : 0;
}

extern "C" void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    irql_at_most("RtlInitAnsiString", DISPATCH_LEVEL);
    size_t bytes = SourceString != nullptr ? std::strlen(SourceString) : 0;
    // Leaves room for the terminator in MaximumLength: Length is at most 0xFFFD and MaximumLength
    // at most 0xFFFE.
    if (bytes > kMaxAnsiLength - 1)
        bytes = kMaxAnsiLength - 1;
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = SourceString != nullptr ? static_cast<USHORT>(bytes + 1) : 0;
}

extern "C" void RtlInitString(PSTRING DestinationString, PCSZ SourceString) {
    RtlInitAnsiString(DestinationString, SourceString);
}

extern "C" NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    irql_at_most("RtlAppendUnicodeToString", DISPATCH_LEVEL);
    if (Source == nullptr)
        return STATUS_SUCCESS;
    return append(Destination, Source, view(Source).size() * sizeof(WCHAR));
}

extern "C" NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                   PCUNICODE_STRING Source) {
    irql_at_most("RtlAppendUnicodeStringToString", DISPATCH_LEVEL);
    // An empty source returns before its Buffer is read, so that Buffer may be null.
    if (Source == nullptr || Source->Length == 0)
        return STATUS_SUCCESS;
    return append(Destination, Source->Buffer, Source->Length);
}

// Copies what fits (the rest is cut without an error) and terminates when there is room.
extern "C" void RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                     PCUNICODE_STRING SourceString) {
    irql_at_most("RtlCopyUnicodeString", DISPATCH_LEVEL);
    // Without source text the destination becomes empty but keeps its buffer and MaximumLength.
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength
                       ? SourceString->Length
                       : DestinationString->MaximumLength;
    // Keeps whole characters when a length is odd: 7 bytes become 6.
    bytes &= static_cast<USHORT>(~1U);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

extern "C" WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    irql_at_most("RtlUpcaseUnicodeChar", APC_LEVEL);
    return upcase(SourceCharacter);
}

// Difference of the first characters that differ, else of the lengths.
extern "C" LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                        BOOLEAN CaseInSensitive) {
    irql_at_most("RtlCompareUnicodeString", APC_LEVEL);
    // view accepts a null string, but the last line reads both Length fields, so neither pointer
    // may be null.
    std::u16string_view a = view(String1);
    std::u16string_view b = view(String2);
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        WCHAR c1 = CaseInSensitive ? upcase(a[i]) : a[i];
        WCHAR c2 = CaseInSensitive ? upcase(b[i]) : b[i];
        // Both values are widened first, so the difference keeps its sign: 'W' against 'w' gives
        // 0x57 - 0x77 = -32.
        if (c1 != c2)
            return LONG(c1) - LONG(c2);
    }
    // This difference is in bytes: "abc" against "ab" gives 2. Callers should rely on the sign.
    return LONG(String1->Length) - LONG(String2->Length);
}

extern "C" BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                         BOOLEAN CaseInSensitive) {
    irql_at_most("RtlEqualUnicodeString", APC_LEVEL);
    // Unequal lengths settle it without reading text. With both buffers set, equal lengths also
    // keep b[i] in range, since the loop is bounded by a alone.
    if (String1->Length != String2->Length)
        return FALSE;
    std::u16string_view a = view(String1);
    std::u16string_view b = view(String2);
    for (size_t i = 0; i < a.size(); ++i) {
        if ((CaseInSensitive ? upcase(a[i]) : a[i]) != (CaseInSensitive ? upcase(b[i]) : b[i]))
            return FALSE;
    }
    return TRUE;
}

// Without allocation, text that does not fit is cut to MaximumLength - 1 characters (still
// terminated) and reported as STATUS_BUFFER_OVERFLOW.
extern "C" NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                 PCUNICODE_STRING SourceString,
                                                 BOOLEAN AllocateDestinationString) {
    irql_at_most("RtlUnicodeStringToAnsiString", PASSIVE_LEVEL);
    std::u16string_view source = view(SourceString);
    size_t n = source.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        if (n + 1 > MAXUSHORT)
            return STATUS_INVALID_PARAMETER_2;
        // The caller owns this block and gives it back with RtlFreeAnsiString.
        auto* buffer = static_cast<PCHAR>(allocate_for_driver(PagedPool, n + 1, kStringTag));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
    } else if (n >= DestinationString->MaximumLength) {
        // With no capacity there is no room even for the terminator, and the subtraction below
        // would wrap.
        if (DestinationString->MaximumLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        // Eight characters into 6 bytes: n becomes 5, and the sixth byte takes the terminator.
        n = DestinationString->MaximumLength - 1U;
        status = STATUS_BUFFER_OVERFLOW;
    }
    // Each UTF-16 unit gives one byte, so a surrogate pair becomes two question marks.
    for (size_t i = 0; i < n; ++i)
        DestinationString->Buffer[i] = ansi_of(source[i]);
    DestinationString->Buffer[n] = 0;
    DestinationString->Length = static_cast<USHORT>(n);
    return status;
}

// Without allocation the whole text and its terminator must fit; otherwise nothing is written.
extern "C" NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                 PCANSI_STRING SourceString,
                                                 BOOLEAN AllocateDestinationString) {
    irql_at_most("RtlAnsiStringToUnicodeString", PASSIVE_LEVEL);
    size_t n =
        (SourceString != nullptr && SourceString->Buffer != nullptr) ? SourceString->Length : 0;
    // Counted in bytes with the terminator. 32766 characters need 65534 and pass; 32767 need
    // 65536, more than the 16-bit MaximumLength can hold.
    size_t need = (n + 1) * sizeof(WCHAR);
    if (need > MAXUSHORT)
        return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWSTR>(allocate_for_driver(PagedPool, need, kStringTag));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        // The string is changed only once the block exists, so a failed allocation leaves it as it
        // was.
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(need);
    } else if (need > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; ++i)
        DestinationString->Buffer[i] = wide_of(SourceString->Buffer[i]);
    DestinationString->Buffer[n] = 0;
    DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Meant for a string whose Buffer came from an allocating conversion. Clearing the whole string
// afterwards makes a second call return at the null test instead of freeing the block again.
extern "C" void RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer == nullptr)
        return;
    free_pool("RtlFreeAnsiString", AnsiString->Buffer, 0);
    std::memset(AnsiString, 0, sizeof(*AnsiString));
}

extern "C" void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer == nullptr)
        return;
    free_pool("RtlFreeUnicodeString", UnicodeString->Buffer, 0);
    std::memset(UnicodeString, 0, sizeof(*UnicodeString));
}

// Leading blanks and control characters are skipped, then an optional sign; with Base 0 a
// prefix 0x, 0o or 0b picks the base (else 10). Digits accumulate in 32 bits up to the first
// character that is not a digit of the base.
extern "C" NTSTATUS RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value) {
    irql_at_most("RtlCharToInteger", PASSIVE_LEVEL);
    if (String == nullptr || Value == nullptr)
        return STATUS_ACCESS_VIOLATION;
    const char* p = String;
    // The zero test keeps the scan inside the text. The unsigned cast keeps bytes from 0x80 up
    // from counting as control characters where char is signed.
    while (*p != 0 && static_cast<unsigned char>(*p) <= ' ')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    if (Base == 0) {
        Base = 10;
        // p[1] is read only when p[0] is '0', so an empty string is not read past its terminator.
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            Base = 16;
            p += 2;
        } else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) {
            Base = 8;
            p += 2;
        } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
            Base = 2;
            p += 2;
        }
    } else if (!base_is_valid(Base)) {
        // Leaves before *Value is written, so the caller's old value stays.
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    // Unsigned arithmetic wraps without an error: 4294967297 gives 1. Text without a digit gives 0
    // and success, and "0x1F" with base 16 stops at the x, also giving 0.
    for (int d; (d = digit_value(*p)) < int(Base); ++p)
        result = result * Base + ULONG(d);
    *Value = negative ? 0U - result : result;
    return STATUS_SUCCESS;
}

// Upper-case digits; the digits and a terminator must fit.
extern "C" NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    irql_at_most("RtlIntegerToUnicodeString", PASSIVE_LEVEL);
    if (Base == 0)
        Base = 10;
    if (!base_is_valid(Base))
        return STATUS_INVALID_PARAMETER;
    // Base 2 needs the most room: 32 digits when the top bit is set.
    char digits[33];
    int n = 0;
    // The body runs at least once, so zero gives the digit 0. Digits come lowest first, 47 as '7'
    // then '4', and are reversed when copied out.
    do {
        digits[n++] = "0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value != 0);
    // Checked before any write, so a failure leaves the string alone: 123 in base 10 needs 4
    // characters, 8 bytes.
    if ((n + 1) * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i)
        String->Buffer[i] = WCHAR(digits[n - 1 - i]);
    String->Buffer[n] = 0;
    String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Returns the number of equal leading bytes, not an order; a result equal to Length means the
// blocks match.
extern "C" SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T n = 0;
    // The bound is tested first, so neither block is read at or past Length.
    while (n < Length && a[n] == b[n])
        ++n;
    return n;
}
