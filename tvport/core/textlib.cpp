// The driver's text library: bounded formatting, number conversion, string functions and
// TvZeroMemory. Works on caller buffers only (usually on the caller's stack); touches no adapter
// state and takes no lock, so every routine here may run at any IRQL.
#include "tvport/core/textlib.h"

namespace {

// Output cursor of one formatting pass: never writes past Size - 1 characters plus the
// terminator; remembers that something did not fit.
struct TvTextOut {
    PCHAR Buffer;
    ULONG Size;
    ULONG Length;
    BOOLEAN Overflow;
};

// Characters that do not fit are dropped and Overflow stays set, so callers can go on writing and
// test it once at the end. With Size 4, three characters are stored and the fourth sets Overflow.
// With Size 0 Buffer is never touched.
VOID TvPutChar(TvTextOut* Out, CHAR C) {
    if (Out->Size != 0 && Out->Length + 1 < Out->Size) {
        Out->Buffer[Out->Length++] = C;
    } else {
        Out->Overflow = TRUE;
    }
}

VOID TvPutRepeat(TvTextOut* Out, CHAR C, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        TvPutChar(Out, C);
    }
}

VOID TvPutText(TvTextOut* Out, PCSTR Text, BOOLEAN Upper) {
    for (; *Text != 0; Text++) {
        CHAR c = *Text;
        if (Upper && c >= 'a' && c <= 'z') {
            c = (CHAR)(c - 'a' + 'A');
        }
        TvPutChar(Out, c);
    }
}

VOID TvTerminate(TvTextOut* Out) {
    if (Out->Size != 0) {
        // TvPutChar keeps Length at or below Size - 1, so this index stays inside the buffer even
        // after an overflow.
        Out->Buffer[Out->Length] = 0;
    }
}

// The letters only have to be skipped: for "I64x" the collected text is "I64", which TvAtoi turns
// into width 0, while "08l" gives 8. A '-' or '.' is not accepted and ends the formatting.
BOOLEAN TvIsWidthChar(CHAR C) {
    return (C >= '0' && C <= '9') || C == 'l' || C == 'h' || C == 'I';
}

// Used advances even when there is no slot to read, so a conversion without an argument gets 0
// instead of reading past Count.
ULONG64 TvNextSlot(const TvArgs* Args, ULONG* Used) {
    ULONG64 value = 0;
    if (Args != nullptr && *Used < Args->Count && Args->Slots != nullptr) {
        value = Args->Slots[*Used];
    }
    (*Used)++;
    return value;
}

// Writes one field: left padding (zeros or blanks, at most 32), then the text.
VOID TvPutField(TvTextOut* Out, PCSTR Text, ULONG Width, CHAR Pad, BOOLEAN Upper) {
    ULONG length = TvStrLen(Text);
    // Text longer than Width is written whole. Width 8 with "1f" and pad '0' gives "0000001f";
    // width 40 with "ab" gives 32 pad characters, not 38.
    if (Width > length) {
        ULONG pad = Width - length;
        TvPutRepeat(Out, Pad, pad > 32 ? 32 : pad);
    }
    TvPutText(Out, Text, Upper);
}

}  // namespace

// Returns the number of characters without the terminator, or 0xFFFFFFFF when the text did not fit
// or an unknown conversion stopped the pass. In both failure cases the part written so far stays
// in the buffer, terminated if Size is not 0.
ULONG TvSprintf(PCHAR Buffer, ULONG Size, PCSTR Format, const TvArgs* Args) {
    TvTextOut out = {Buffer, Size, 0, FALSE};
    ULONG used = 0;
    BOOLEAN stopped = FALSE;
    PCSTR p = Format != nullptr ? Format : "";

    while (*p != 0 && !stopped) {
        if (*p != '%') {
            TvPutChar(&out, *p++);
            continue;
        }
        p++;
        if (*p == '%') {  // "%%": one '%', no argument
            TvPutChar(&out, '%');
            p++;
            continue;
        }
        if (*p == ' ') {  // "% " is no conversion: the '%' stands as written
            // p stays on the blank, which the next turn of the loop writes as ordinary text; no
            // argument is used up.
            TvPutChar(&out, '%');
            continue;
        }
        CHAR width[17];
        ULONG collected = 0;
        while (collected < 16 && TvIsWidthChar(*p)) {
            width[collected++] = *p++;
        }
        width[collected] = 0;
        const CHAR conversion = *p;
        // This test also catches the end of the format after a lone '%', so the p++ below cannot
        // step over the terminator. A 17th width character lands here too and stops the pass.
        if (conversion != 'd' && conversion != 'x' && conversion != 'X' && conversion != 'p' &&
            conversion != 'c' && conversion != 's') {
            stopped = TRUE;  // outside the conversion set: formatting ends here
            break;
        }
        p++;
        const ULONG fieldWidth = (ULONG)TvAtoi(width);
        const CHAR pad = width[0] == '0' ? '0' : ' ';
        const ULONG64 value = TvNextSlot(Args, &used);
        CHAR digits[32];

        switch (conversion) {
            case 'd':
                // Only the low 32 bits count and they print as unsigned: a slot holding 0xFFFFFFFF
                // gives 4294967295.
                TvNumberToString(value & 0xFFFFFFFFULL, digits, 10, sizeof(digits));
                TvPutField(&out, digits, fieldWidth, pad, FALSE);
                break;
            case 'x':
            case 'X':
                TvNumberToString(value & 0xFFFFFFFFULL, digits, 16, sizeof(digits));
                TvPutField(&out, digits, fieldWidth, pad, (BOOLEAN)(conversion == 'X'));
                break;
            case 'p': {
                // Pointers always show at least 16 upper-case digits: 0x1F becomes
                // 000000000000001F, and a width of 20 puts four blanks before it.
                TvNumberToString(value, digits, 16, sizeof(digits));
                const ULONG length = TvStrLen(digits);
                const ULONG total = fieldWidth > 16 ? fieldWidth : 16;
                if (total > 16) {  // padding beyond 16 digits is blank
                    ULONG blanks = total - 16;
                    TvPutRepeat(&out, ' ', blanks > 32 ? 32 : blanks);
                }
                // A 64-bit value has at most 16 hex digits, so the subtraction cannot wrap.
                TvPutRepeat(&out, '0', 16 - length);
                TvPutText(&out, digits, TRUE);
                break;
            }
            case 'c':
                if (fieldWidth > 1) {
                    TvPutRepeat(&out, ' ', fieldWidth - 1 > 32 ? 32 : fieldWidth - 1);
                }
                TvPutChar(&out, (CHAR)(value & 0xFF));
                break;
            default: {  // 's'
                // The slot carries the address of a terminated string. Null prints as empty text,
                // still padded with blanks to the width.
                PCSTR text = (PCSTR)(ULONG_PTR)value;
                TvPutField(&out, text != nullptr ? text : "", fieldWidth, ' ', FALSE);
                break;
            }
        }
    }
    TvTerminate(&out);
    if (out.Overflow || stopped) {
        return 0xFFFFFFFF;
    }
    return out.Length;
}

// Every '%' counts, so "%%" adds two. Above the limit the result is an empty string and 0, not
// 0xFFFFFFFF, and no argument is read.
ULONG TvVsnprintf(PCHAR Buffer, ULONG Size, PCSTR Format, const TvArgs* Args) {
    ULONG percents = 0;
    for (PCSTR p = Format != nullptr ? Format : ""; *p != 0; p++) {
        if (*p == '%') {
            percents++;
        }
    }
    if (percents > TV_MAX_FORMAT_PERCENTS) {
        if (Size != 0) {
            Buffer[0] = 0;
        }
        return 0;
    }
    return TvSprintf(Buffer, Size, Format, Args);
}

// Looks only at the character right after '%'; other than 's' and 'p' it is reported as 'd'. The
// result points at that character, so a caller can pass it back to find the next conversion. At
// the end, Conversion is 0 and the result null.
PCSTR TvScanFormatConversion(PCSTR Position, PCHAR Conversion) {
    PCSTR p = Position;
    while (p != nullptr && *p != 0) {
        if (*p != '%') {
            p++;
            continue;
        }
        p++;
        if (*p == ' ') {  // "% ": the scan goes on after the blank
            p++;
            continue;
        }
        if (*p == 0) {
            break;
        }
        *Conversion = (*p == 's' || *p == 'p') ? *p : 'd';
        return p;
    }
    *Conversion = 0;
    return nullptr;
}

// Returns the size of the full text including its terminator, even if Size cut it: 255 in base 16
// with Size 2 stores "f" and returns 3.
ULONG TvNumberToString(ULONG64 Value, PCHAR Buffer, ULONG Base, ULONG Size) {
    static const CHAR kDigits[] = "0123456789abcdef";
    CHAR text[32];
    ULONG length = 0;

    if (Base != 8 && Base != 10 && Base != 16) {
        text[length++] = '?';
    } else {
        // The longest case is a 64-bit value in octal, 22 digits. Digits come out lowest first and
        // are turned round below; the do loop makes zero yield "0".
        CHAR reversed[24];
        ULONG count = 0;
        do {
            reversed[count++] = kDigits[Value % Base];
            Value /= Base;
        } while (Value != 0);
        if (Base == 8) {
            text[length++] = ' ';
        }
        while (count > 0) {
            text[length++] = reversed[--count];
        }
    }
    text[length] = 0;

    if (Size != 0) {
        const ULONG copy = length + 1 > Size ? Size - 1 : length;
        for (ULONG i = 0; i < copy; i++) {
            Buffer[i] = text[i];
        }
        Buffer[copy] = 0;
    }
    return length + 1;
}

LONG TvAtoi(PCSTR Text) {
    if (Text == nullptr) {
        return 0;
    }
    BOOLEAN negative = FALSE;
    // Blanks, tabs and minus signs may come in any mix, and one minus or several give a negative
    // result.
    while (*Text == ' ' || *Text == '\t' || *Text == '-') {
        if (*Text == '-') {
            negative = TRUE;
        }
        Text++;
    }
    // Unsigned arithmetic lets too many digits wrap instead of overflowing a signed value:
    // "4294967297" gives 1.
    ULONG value = 0;
    while (*Text >= '0' && *Text <= '9') {
        value = value * 10 + (ULONG)(*Text - '0');
        Text++;
    }
    return negative ? (LONG)(0U - value) : (LONG)value;
}

ULONG TvStrLen(PCSTR S) {
    ULONG length = 0;
    if (S != nullptr) {
        while (S[length] != 0) {
            length++;
        }
    }
    return length;
}

PCHAR TvStrStr(PCSTR Text, PCSTR Pattern) {
    if (Text == nullptr || Pattern == nullptr) {
        return nullptr;
    }
    for (PCSTR start = Text;; start++) {
        ULONG i = 0;
        while (Pattern[i] != 0 && start[i] == Pattern[i]) {
            i++;
        }
        if (Pattern[i] == 0) {
            return (PCHAR)start;
        }
        // Tested after the comparison, so an empty pattern matches even in an empty text.
        if (*start == 0) {
            return nullptr;
        }
    }
}

PCHAR TvStrCat(PCHAR Dst, PCSTR Src) {
    TvStrCpy(Dst + TvStrLen(Dst), Src);
    return Dst;
}

// Size is the whole buffer, not the space left. With Size 8 and "abc" in Dst, room is 5, and a Src
// of up to four characters keeps a zero behind it.
PCHAR TvStrNCat(PCHAR Dst, ULONG Size, PCSTR Src) {
    const ULONG length = TvStrLen(Dst);
    const ULONG room = Size > length ? Size - length : 0;  // a full destination has no room
    PCHAR end = Dst + length;
    for (ULONG i = 0; i < room; i++) {
        end[i] = 0;
    }
    for (ULONG i = 0; i < room && Src != nullptr && Src[i] != 0; i++) {
        end[i] = Src[i];
    }
    return Dst;
}

PCHAR TvStrCpy(PCHAR Dst, PCSTR Src) {
    ULONG i = 0;
    // The store comes before the test, so the terminator is copied as well. Dst must have room for
    // it, and Src must not be null.
    do {
        Dst[i] = Src[i];
    } while (Src[i++] != 0);
    return Dst;
}

PCHAR TvStrNCpy(PCHAR Dst, ULONG Size, PCSTR Src) {
    // Clearing first leaves zeros behind a short Src and an all-zero buffer for a null one. Src
    // must not overlap Dst, or it would be erased before the copy.
    for (ULONG i = 0; i < Size; i++) {
        Dst[i] = 0;
    }
    for (ULONG i = 0; i < Size && Src != nullptr && Src[i] != 0; i++) {
        Dst[i] = Src[i];
    }
    return Dst;
}

LONG TvStrNCmp(PCSTR A, PCSTR B, ULONG N) {
    for (ULONG i = 0; i < N; i++) {
        // The comparison is signed, so characters from 0x80 up sort before ASCII.
        const SCHAR a = (SCHAR)A[i];
        const SCHAR b = (SCHAR)B[i];
        if (a != b) {
            return a < b ? -1 : 1;
        }
        if (a == 0) {
            return 0;
        }
    }
    return 0;
}

// The terminator is not copied, so this overwrites the start of an existing text: "XX" over "abcd"
// gives "XXcd".
VOID TvStrCopyN(PCHAR Dst, PCSTR Src, ULONG N) {
    for (ULONG i = 0; i < N && Src[i] != 0; i++) {
        Dst[i] = Src[i];
    }
}

VOID TvStrUpr(PCHAR S) {
    if (S == nullptr) {
        return;
    }
    for (; *S != 0; S++) {
        if (*S >= 'a' && *S <= 'z') {
            *S = (CHAR)(*S - 'a' + 'A');
        }
    }
}

VOID TvZeroMemory(PVOID Buffer, ULONG Length) {
    // One test covers both address and length: only if both are multiples of 4 are whole dwords
    // written. A length of 6 goes byte by byte.
    if ((((ULONG_PTR)Buffer | Length) & 3) == 0) {
        PULONG dwords = (PULONG)Buffer;
        for (ULONG i = 0; i < Length / 4; i++) {
            dwords[i] = 0;
        }
        return;
    }
    PUCHAR bytes = (PUCHAR)Buffer;
    for (ULONG i = 0; i < Length; i++) {
        bytes[i] = 0;
    }
}

// Zero bytes do not end the comparison, unlike in TvStrNCmp. A Length of 0 counts as equal.
BOOLEAN TvEqualBytes(const VOID* A, const VOID* B, ULONG Length) {
    const UCHAR* a = (const UCHAR*)A;
    const UCHAR* b = (const UCHAR*)B;
    for (ULONG i = 0; i < Length; i++) {
        if (a[i] != b[i]) {
            return FALSE;
        }
    }
    return TRUE;
}
