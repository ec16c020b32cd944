// The kernel's format engine, shared by DbgPrint and the ntstrsafe printf routines. The format
// language is described in ntstrsafe.h. Host code; drivers reach it only through those routines.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace sim::kernel::detail {

struct FormatResult {
    size_t length;   // characters the full output has (without the terminator)
    bool truncated;  // true when it did not fit into the buffer
};

// Formats into `dest` of `capacity` characters; with capacity > 0 the result is always
// terminated, and output that does not fit is cut at capacity - 1 characters.
FormatResult format(char* dest, size_t capacity, const char* fmt, va_list args);
FormatResult format(char16_t* dest, size_t capacity, const char16_t* fmt, va_list args);

}  // namespace sim::kernel::detail
