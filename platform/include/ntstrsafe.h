// Bounded string routines of the kernel: every result is terminated, and a result that did not
// fit is cut at the buffer's end and reported as STATUS_BUFFER_OVERFLOW (the cut text is kept).
// The routines are exported by ntoskrnl; the format engine behind the printf forms is the one
// DbgPrint uses. Declarations only.
//
// Formats: %d %i %u %x %X %o %c %s %S %p %% %Z (PANSI_STRING) %wZ (PUNICODE_STRING), flags
// - + space 0 #, width and precision (digits or *), and the sizes hh h l ll I32 I64 I z j t and
// w. Sizes follow LLP64: %lx takes a 32-bit ULONG, %I64x and %llx a 64-bit value, %Ix and %zx a
// pointer-sized one. %p prints 16 upper-case hexadecimal digits. In the A routines %s, %hs and
// %c take 8-bit text and %S, %ls, %ws, %lc, %wc, %C wide text; in the W routines %s and %c take
// wide text and %S, %hs, %hc, %C 8-bit text. Floating-point conversions are not supported, and
// %n writes nothing.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

#define NTSTRSAFE_MAX_CCH 2147483647
#define NTSTRSAFE_MAX_LENGTH (NTSTRSAFE_MAX_CCH - 1)

typedef CHAR* NTSTRSAFE_PSTR;
typedef const CHAR* NTSTRSAFE_PCSTR;
typedef WCHAR* NTSTRSAFE_PWSTR;
typedef const WCHAR* NTSTRSAFE_PCWSTR;

// Sizes of 0 or above NTSTRSAFE_MAX_CCH characters are STATUS_INVALID_PARAMETER (the buffer,
// when it has room, is left an empty string).
extern "C" NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                       NTSTRSAFE_PCSTR pszFormat, ...);
extern "C" NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                        NTSTRSAFE_PCSTR pszFormat, ...);
extern "C" NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                        NTSTRSAFE_PCSTR pszFormat, va_list argList);
extern "C" NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                         NTSTRSAFE_PCSTR pszFormat, va_list argList);
extern "C" NTSTATUS RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc);
extern "C" NTSTATUS RtlStringCchCopyA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                      NTSTRSAFE_PCSTR pszSrc);
extern "C" NTSTATUS RtlStringCbCatA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc);
extern "C" NTSTATUS RtlStringCchCatA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                     NTSTRSAFE_PCSTR pszSrc);
// Length without the terminator; STATUS_INVALID_PARAMETER (and 0) when none lies within the bound.
extern "C" NTSTATUS RtlStringCbLengthA(NTSTRSAFE_PCSTR psz, size_t cbMax, size_t* pcbLength);
extern "C" NTSTATUS RtlStringCchLengthA(NTSTRSAFE_PCSTR psz, size_t cchMax, size_t* pcchLength);

extern "C" NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                       NTSTRSAFE_PCWSTR pszFormat, ...);
extern "C" NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                        NTSTRSAFE_PCWSTR pszFormat, ...);
extern "C" NTSTATUS RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                        NTSTRSAFE_PCWSTR pszFormat, va_list argList);
extern "C" NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                         NTSTRSAFE_PCWSTR pszFormat, va_list argList);
extern "C" NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                     NTSTRSAFE_PCWSTR pszSrc);
extern "C" NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                      NTSTRSAFE_PCWSTR pszSrc);
extern "C" NTSTATUS RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                    NTSTRSAFE_PCWSTR pszSrc);
extern "C" NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                     NTSTRSAFE_PCWSTR pszSrc);
extern "C" NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t* pcbLength);
extern "C" NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength);
