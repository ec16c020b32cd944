// The ways kernel code stops the machine: a fast fail (the checked list helpers of ntdef.h), a
// bug check, and a failed assertion (which, unlike the other two, lets the caller go on when the
// violation handler returns). Each is reported as a violation naming the driver first.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

// Reports the stop (as a violation when a host is live) and always on stderr, then ends the
// process: nothing of the machine runs after it.
[[noreturn]] void stop_machine(const char* call, const char* rule, const std::string& message) {
    std::string driver;
    if (Host::exists()) {
        Host::current().violation(call, rule, message);
        driver = Host::current().current_driver();
    }
    std::fprintf(stderr, "%s%s%s: %s: %s\n", driver.c_str(), driver.empty() ? "" : ": ", call, rule,
                 message.c_str());
    std::fflush(stderr);
    std::abort();
}

const char* fast_fail_text(unsigned code) {
    switch (code) {
        case FAST_FAIL_CORRUPT_LIST_ENTRY:
            return "corrupt list entry";
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" void __fastfail(unsigned int Code) {
    const char* text = fast_fail_text(Code);
    std::string message = text != nullptr ? std::string(text) : "code " + std::to_string(Code);
    stop_machine("__fastfail", "fast fail", message);
}

extern "C" void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                             ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                             ULONG_PTR BugCheckParameter4) {
    char text[160];
    std::snprintf(text, sizeof(text), "0x%08X (0x%llx, 0x%llx, 0x%llx, 0x%llx)", BugCheckCode,
                  static_cast<unsigned long long>(BugCheckParameter1),
                  static_cast<unsigned long long>(BugCheckParameter2),
                  static_cast<unsigned long long>(BugCheckParameter3),
                  static_cast<unsigned long long>(BugCheckParameter4));
    stop_machine("KeBugCheckEx", "bug check", text);
}

extern "C" void KeBugCheck(ULONG BugCheckCode) {
    KeBugCheckEx(BugCheckCode, 0, 0, 0, 0);
}

extern "C" void RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                          PSTR MutableMessage) {
    std::string message =
        VoidFailedAssertion != nullptr ? static_cast<const char*>(VoidFailedAssertion) : "?";
    message += " at ";
    message += VoidFileName != nullptr ? static_cast<const char*>(VoidFileName) : "?";
    message += ':';
    message += std::to_string(LineNumber);
    if (MutableMessage != nullptr) {
        message += " (";
        message += MutableMessage;
        message += ')';
    }
    host().violation("RtlAssert", "assertion failed", message);
}
