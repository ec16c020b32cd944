// Register mapping by bus address: MmMapIoSpace(Ex) and MmUnmapIoSpace on the host's register
// windows. The address returned is inaccessible memory; only the register-access routines may
// touch it. Up to DISPATCH_LEVEL.
#include <string>

#include "kernel_internal.h"
#include "mmio.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

PVOID map(const char* call, PHYSICAL_ADDRESS address, SIZE_T length) {
    Host& h = host();
    irql_at_most(call, DISPATCH_LEVEL);
    if (length == 0)
        return nullptr;
    if (h.faults().fire(call))
        return nullptr;
    return h.mmio().map_bus_address(static_cast<uint64_t>(address.QuadPart), length, false,
                                    h.current_driver());
}

}  // namespace

extern "C" PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                              MEMORY_CACHING_TYPE CacheType) {
    if (CacheType < MmNonCached || CacheType >= MmMaximumCacheType)
        return nullptr;
    return map("MmMapIoSpace", PhysicalAddress, NumberOfBytes);
}

// Protect is PAGE_READWRITE or PAGE_READONLY with at most one of PAGE_NOCACHE and
// PAGE_WRITECOMBINE; executable or other protections map nothing.
extern "C" PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                                ULONG Protect) {
    const ULONG access = Protect & ~ULONG(PAGE_NOCACHE | PAGE_WRITECOMBINE);
    const ULONG caching = Protect & (PAGE_NOCACHE | PAGE_WRITECOMBINE);
    if ((access != PAGE_READWRITE && access != PAGE_READONLY) ||
        caching == (PAGE_NOCACHE | PAGE_WRITECOMBINE)) {
        return nullptr;
    }
    return map("MmMapIoSpaceEx", PhysicalAddress, NumberOfBytes);
}

extern "C" void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    const char* call = "MmUnmapIoSpace";
    Host& h = host();
    irql_at_most(call, DISPATCH_LEVEL);
    const MmioWindow* window = h.mmio().find(BaseAddress);
    if (window == nullptr || window->base != reinterpret_cast<uintptr_t>(BaseAddress)) {
        h.violation(call, "register mapping", "unmap of an address that no mapping starts at");
        return;
    }
    if (window->length != NumberOfBytes) {
        h.violation(call, "register mapping",
                    "unmap of " + std::to_string(NumberOfBytes) + " bytes from a mapping of " +
                        std::to_string(window->length));
    }
    h.mmio().unmap(BaseAddress);
}
