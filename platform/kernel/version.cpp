// RtlGetVersion: the OS version this machine reports (kernel.h's OsVersion, per host).
#include <algorithm>
#include <cstring>

#include "kernel_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

extern "C" NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    const char* call = "RtlGetVersion";
    // The result is not used: the query carries on after the IRQL check.
    irql_at_most(call, PASSIVE_LEVEL);
    if (lpVersionInformation == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The caller must set the size field before the call, as it selects the structure to fill. Any
    // other size returns with nothing written.
    const ULONG size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW))
        return STATUS_INVALID_PARAMETER;

    const sim::kernel::OsVersion& v = state().version;
    lpVersionInformation->dwMajorVersion = v.major;
    lpVersionInformation->dwMinorVersion = v.minor;
    lpVersionInformation->dwBuildNumber = v.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Clearing the whole array first supplies the terminator, since the copy below takes at most
    // 127 of its 128 characters.
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof(lpVersionInformation->szCSDVersion));
    std::u16string csd = utf16(v.csd_version);
    std::memcpy(lpVersionInformation->szCSDVersion, csd.data(),
                std::min<size_t>(csd.size(), 127) * sizeof(WCHAR));

    // The extended structure begins with the same fields, so the cast is valid, but its tail
    // exists only if the caller passed the larger size.
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(lpVersionInformation);
        ex->wServicePackMajor = v.service_pack_major;
        ex->wServicePackMinor = v.service_pack_minor;
        ex->wSuiteMask = v.suite_mask;
        ex->wProductType = v.product_type;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}
