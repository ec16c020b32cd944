// Debugger output: DbgPrint and DbgPrintEx format into the 512-character buffer Windows uses
// and hand the line to the host's debug capture, with the driver and the level. Any IRQL.
#include <cstdarg>
#include <string>

#include "event_log.h"
#include "format.h"
#include "kernel_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

constexpr size_t kDebugLineCharacters = 512;

ULONG print(ULONG level, const char* fmt, va_list args) {
    if (fmt == nullptr)
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    char buffer[kDebugLineCharacters];
    format(buffer, sizeof(buffer), fmt, args);
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    Host& h = host();
    DebugLine line;
    line.channel = DebugChannel::DbgPrint;
    line.driver = h.current_driver();
    line.level = level;
    line.time = h.now();
    line.text = std::move(text);
    h.debug().add(std::move(line));
    return static_cast<ULONG>(STATUS_SUCCESS);
}

}  // namespace

extern "C" ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = print(DPFLTR_INFO_LEVEL, Format, args);
    va_end(args);
    return status;
}

extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    (void)ComponentId;
    va_list args;
    va_start(args, Format);
    ULONG status = print(Level, Format, args);
    va_end(args);
    return status;
}

extern "C" ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list arglist) {
    (void)ComponentId;
    return print(Level, Format, arglist);
}
