// The bounded string routines of ntstrsafe.h, in their 8-bit and wide forms: validation of the
// buffer size, copy, concatenation, length and the printf forms on the kernel's format engine.
// Never writes outside the buffer it is given and always leaves it terminated.
#include <cstdarg>
#include <cstddef>

#include "format.h"
#include "kernel_internal.h"

#include <ntstrsafe.h>

using namespace sim::kernel::detail;

namespace {

// Ch does not appear in the parameter list, so it cannot be deduced and callers name it
// explicitly. The bound counts characters, whatever the width of Ch.
template <class Ch>
bool size_is_valid(size_t cch) {
    return cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

// A bad size or pointer: the call fails and a buffer with room is left an empty string.
template <class Ch>
NTSTATUS invalid(Ch* dest, size_t cch) {
    // A count of zero leaves no room even for a terminator, so nothing is written then. A count
    // above the cap still gets its first character cleared.
    if (dest != nullptr && cch != 0)
        dest[0] = 0;
    return STATUS_INVALID_PARAMETER;
}

// The caller keeps ownership of args: it starts the list before this call and ends it afterwards.
// A null format is treated like a bad size, so a usable destination is emptied rather than left
// with its old text.
template <class Ch>
NTSTATUS vprintf_cch(Ch* dest, size_t cch, const Ch* fmt, va_list args) {
    if (dest == nullptr || !size_is_valid<Ch>(cch) || fmt == nullptr)
        return invalid(dest, cch);
    FormatResult r = format(dest, cch, fmt, args);
    // STATUS_BUFFER_OVERFLOW is a warning status, so NT_SUCCESS is false for a truncated result.
    return r.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Copies as much as fits and reports whether source text was left over. With cch 4, "hello"
// becomes "hel" and returns STATUS_BUFFER_OVERFLOW, while "abc" fits exactly and succeeds.
template <class Ch>
NTSTATUS copy_cch(Ch* dest, size_t cch, const Ch* src) {
    if (dest == nullptr || !size_is_valid<Ch>(cch) || src == nullptr)
        return invalid(dest, cch);
    size_t i = 0;
    // Testing i + 1 keeps one slot for the terminator, so a cch of 1 copies nothing. The room is
    // tested before the source is read, and i ends on the first character not copied.
    for (; i + 1 < cch && src[i] != 0; ++i)
        dest[i] = src[i];
    dest[i] = 0;
    // The loop stopped either at the source's terminator or for lack of room; the character at i
    // tells which.
    return src[i] != 0 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Appends after the text already in dest, which must be terminated within cch. Unlike copy_cch, a
// bad argument here leaves dest as it was, so existing text is not lost.
template <class Ch>
NTSTATUS cat_cch(Ch* dest, size_t cch, const Ch* src) {
    if (dest == nullptr || !size_is_valid<Ch>(cch) || src == nullptr)
        return STATUS_INVALID_PARAMETER;
    size_t used = 0;
    while (used < cch && dest[used] != 0)
        ++used;
    // Passing this test means used is less than cch, so the copy below has at least one slot for
    // its terminator.
    if (used == cch)
        return STATUS_INVALID_PARAMETER;  // not terminated within the buffer
    // The copy starts on the old terminator and gets only the remaining room. With "ab" in a
    // buffer of 5, used is 2 and 3 slots remain, so appending "xyz" gives "abxy" and
    // STATUS_BUFFER_OVERFLOW.
    return copy_cch(dest + used, cch - used, src);
}

// Counts characters before the terminator, reading no more than cch_max of them. The length
// pointer is optional; when given, it is set to 0 on every failure, which RtlStringCbLengthW
// relies on.
template <class Ch>
NTSTATUS length_cch(const Ch* s, size_t cch_max, size_t* length) {
    if (s == nullptr || !size_is_valid<Ch>(cch_max)) {
        if (length != nullptr)
            *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cch_max && s[n] != 0)
        ++n;
    // The terminator must lie inside the limit: "abc" fails with cch_max 3 and gives 3 with
    // cch_max 4.
    if (n == cch_max) {
        if (length != nullptr)
            *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (length != nullptr)
        *length = n;
    return STATUS_SUCCESS;
}

// Byte counts of the Cb forms as character counts; a byte count too large for any buffer
// stays too large.
size_t cch_of_cb_w(size_t cb) {
    // The result of one past the cap makes size_is_valid fail. Division alone would let a count
    // one byte over the limit round down to a valid size. Smaller odd counts do round down: 7
    // bytes give 3 characters, and 1 byte gives 0, which is refused.
    return cb > size_t(NTSTRSAFE_MAX_CCH) * sizeof(WCHAR) ? size_t(NTSTRSAFE_MAX_CCH) + 1
                                                          : cb / sizeof(WCHAR);
}

}  // namespace

// An 8-bit character is one byte, so the Cb forms ending in A pass their byte count on as a
// character count without conversion.
extern "C" NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                        NTSTRSAFE_PCSTR pszFormat, va_list argList) {
    return vprintf_cch(pszDest, cbDest, pszFormat, argList);
}

extern "C" NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                         NTSTRSAFE_PCSTR pszFormat, va_list argList) {
    return vprintf_cch(pszDest, cchDest, pszFormat, argList);
}

extern "C" NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                       NTSTRSAFE_PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // The status is held in a local so that va_end runs before the return on success and failure
    // alike.
    NTSTATUS status = vprintf_cch(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

extern "C" NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                        NTSTRSAFE_PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = vprintf_cch(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

extern "C" NTSTATUS RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                     NTSTRSAFE_PCSTR pszSrc) {
    return copy_cch(pszDest, cbDest, pszSrc);
}

extern "C" NTSTATUS RtlStringCchCopyA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                      NTSTRSAFE_PCSTR pszSrc) {
    return copy_cch(pszDest, cchDest, pszSrc);
}

extern "C" NTSTATUS RtlStringCbCatA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc) {
    return cat_cch(pszDest, cbDest, pszSrc);
}

extern "C" NTSTATUS RtlStringCchCatA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                     NTSTRSAFE_PCSTR pszSrc) {
    return cat_cch(pszDest, cchDest, pszSrc);
}

extern "C" NTSTATUS RtlStringCbLengthA(NTSTRSAFE_PCSTR psz, size_t cbMax, size_t* pcbLength) {
    return length_cch(psz, cbMax, pcbLength);
}

extern "C" NTSTATUS RtlStringCchLengthA(NTSTRSAFE_PCSTR psz, size_t cchMax, size_t* pcchLength) {
    return length_cch(psz, cchMax, pcchLength);
}

// The wide Cb forms convert bytes to characters first; passing cbDest directly would let the
// template write twice the buffer's size.
extern "C" NTSTATUS RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                        NTSTRSAFE_PCWSTR pszFormat, va_list argList) {
    return vprintf_cch(pszDest, cch_of_cb_w(cbDest), pszFormat, argList);
}

extern "C" NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                         NTSTRSAFE_PCWSTR pszFormat, va_list argList) {
    return vprintf_cch(pszDest, cchDest, pszFormat, argList);
}

extern "C" NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                       NTSTRSAFE_PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = vprintf_cch(pszDest, cch_of_cb_w(cbDest), pszFormat, args);
    va_end(args);
    return status;
}

extern "C" NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                        NTSTRSAFE_PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = vprintf_cch(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

extern "C" NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                     NTSTRSAFE_PCWSTR pszSrc) {
    return copy_cch(pszDest, cch_of_cb_w(cbDest), pszSrc);
}

extern "C" NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                      NTSTRSAFE_PCWSTR pszSrc) {
    return copy_cch(pszDest, cchDest, pszSrc);
}

extern "C" NTSTATUS RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                    NTSTRSAFE_PCWSTR pszSrc) {
    return cat_cch(pszDest, cch_of_cb_w(cbDest), pszSrc);
}

extern "C" NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                     NTSTRSAFE_PCWSTR pszSrc) {
    return cat_cch(pszDest, cchDest, pszSrc);
}

extern "C" NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t* pcbLength) {
    NTSTATUS status = length_cch(psz, cch_of_cb_w(cbMax), pcbLength);
    // length_cch stored a character count, so it is scaled back to bytes, without the terminator:
    // "ab" in 6 bytes is searched as 3 characters and gives 4. After a failure the value is 0 and
    // stays 0.
    if (pcbLength != nullptr)
        *pcbLength *= sizeof(WCHAR);
    return status;
}

extern "C" NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength) {
    return length_cch(psz, cchMax, pcchLength);
}
