// The driver's own text library: the bounded formatter with its fixed conversion set, number
// conversion, the string functions and TvZeroMemory. Pure functions over caller buffers; no
// allocation, no adapter state, callable at any IRQL.
#pragma once

#include "tvport/core/tvport.h"

// Arguments of a format: a typed list of 64-bit slots with their count. Each conversion of the
// format takes the next slot; a slot the list does not hold reads as 0. Built at the call site
// by TvArgSlot (below), never with C varargs.
struct TvArgs {
    const ULONG64* Slots;
    ULONG Count;
};

#define TV_MAX_FORMAT_PERCENTS 32  // a format with more '%' characters formats as empty

FORCEINLINE ULONG64 TvArgSlot(bool v) {
    return v ? 1 : 0;
}
FORCEINLINE ULONG64 TvArgSlot(char v) {
    return (ULONG64)(LONG64)v;
}
FORCEINLINE ULONG64 TvArgSlot(signed char v) {
    return (ULONG64)(LONG64)v;
}
FORCEINLINE ULONG64 TvArgSlot(unsigned char v) {
    return v;
}
FORCEINLINE ULONG64 TvArgSlot(short v) {
    return (ULONG64)(LONG64)v;
}
FORCEINLINE ULONG64 TvArgSlot(unsigned short v) {
    return v;
}
FORCEINLINE ULONG64 TvArgSlot(char16_t v) {
    return v;
}
FORCEINLINE ULONG64 TvArgSlot(int v) {
    return (ULONG64)(LONG64)v;
}
FORCEINLINE ULONG64 TvArgSlot(unsigned int v) {
    return v;
}
FORCEINLINE ULONG64 TvArgSlot(long v) {
    return (ULONG64)(LONG64)v;
}
FORCEINLINE ULONG64 TvArgSlot(unsigned long v) {
    return (ULONG64)v;
}
FORCEINLINE ULONG64 TvArgSlot(long long v) {
    return (ULONG64)v;
}
FORCEINLINE ULONG64 TvArgSlot(unsigned long long v) {
    return v;
}
FORCEINLINE ULONG64 TvArgSlot(decltype(nullptr)) {
    return 0;
}
template <typename T>
FORCEINLINE ULONG64 TvArgSlot(T* p) {
    return (ULONG64)(ULONG_PTR)p;
}

// Formats into Buffer (Size bytes with the terminator) by the rules of TvSprintf. A format with
// more than 32 '%' characters gives an empty text and 0. Returns the length written (without
// the terminator), or 0xFFFFFFFF when the text did not fit (it is then cut to Size - 1
// characters and terminated) or met a conversion outside the set.
ULONG TvVsnprintf(PCHAR Buffer, ULONG Size, PCSTR Format, const TvArgs* Args);

// Conversions after '%': an optional width text (digits; a leading '0' pads with zeros; 'l',
// 'h' and 'I' size prefixes are accepted and ignored), then one of d (low 32 bits, unsigned
// decimal), x, X (low 32 bits, hexadecimal), p (64 bits, upper-case, at least 16 digits),
// c (one character) or s (a string; NULL formats as empty). "%%" writes one '%' and "% " a
// '%' followed by the blank; neither takes an argument. Any other character stops the text
// there with the result 0xFFFFFFFF. Padding is at most 32 characters. Bounded by Size as
// TvVsnprintf; the result is the length written without the terminator.
ULONG TvSprintf(PCHAR Buffer, ULONG Size, PCSTR Format, const TvArgs* Args);

// Call-site form of TvSprintf with typed arguments.
template <typename... A>
FORCEINLINE ULONG TvFormat(PCHAR Buffer, ULONG Size, PCSTR Format, A... Args) {
    const ULONG64 slots[sizeof...(A) + 1] = {TvArgSlot(Args)..., 0};
    const TvArgs args = {slots, (ULONG)sizeof...(A)};
    return TvSprintf(Buffer, Size, Format, &args);
}

// Moves to the next '%' of Format that starts a conversion ("% " does not: the scan goes on
// after it) and reports the conversion: 's' or 'p' when the character after '%' is one of
// those, 'd' for any other (so "%08x" and "%%" count as one conversion). Returns the position
// of that character, or NULL with *Conversion = 0 at the end of the text.
PCSTR TvScanFormatConversion(PCSTR Position, PCHAR Conversion);

// Base 10, 16 (lower-case digits) or 8 (one leading blank); any other base gives "?". With
// Size 0 only the length is computed; a text longer than Size - 1 keeps its most significant
// digits. Returns the length of the full text including its terminator.
ULONG TvNumberToString(ULONG64 Value, PCHAR Buffer, ULONG Base, ULONG Size);

// Leading blanks (and '-' signs among them) skipped, then decimal digits; negated when a '-'
// was seen. Anything else ends the number ("+12" gives 0).
LONG TvAtoi(PCSTR Text);

ULONG TvStrLen(PCSTR S);
PCHAR TvStrStr(PCSTR Text, PCSTR Pattern);  // an empty pattern matches at the start
PCHAR TvStrCat(PCHAR Dst, PCSTR Src);
PCHAR TvStrNCat(PCHAR Dst, ULONG Size, PCSTR Src);  // zero-fills the room first; no room: unchanged
PCHAR TvStrCpy(PCHAR Dst, PCSTR Src);
PCHAR TvStrNCpy(PCHAR Dst, ULONG Size,
                PCSTR Src);                      // zero-fills Size bytes, then copies at most Size
LONG TvStrNCmp(PCSTR A, PCSTR B, ULONG N);       // signed bytes; -1, 0, 1
VOID TvStrCopyN(PCHAR Dst, PCSTR Src, ULONG N);  // no terminator, no fill
VOID TvStrUpr(PCHAR S);

// Zeroes Length bytes; dword stores when both the address and the length are multiples of 4.
VOID TvZeroMemory(PVOID Buffer, ULONG Length);
// TRUE when the Length bytes at A and B are the same.
BOOLEAN TvEqualBytes(const VOID* A, const VOID* B, ULONG Length);
