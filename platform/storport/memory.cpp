// Memory Storport hands a miniport: the uncached extension (find-adapter only, once), physical
// addresses of what it handed out, scatter-gather lists of requests, per-LUN extensions and
// registry buffers.
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "dma.h"
#include "pool.h"
#include "port_internal.h"

using namespace sim;
using namespace sim::storport;
using namespace sim::storport::detail;

// One uncached extension per adapter, allocated during HwFindAdapter at PASSIVE_LEVEL and
// mapped for the device as one physically contiguous run.
extern "C" PVOID StorPortGetUncachedExtension(PVOID HwDeviceExtension,
                                              PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                              ULONG NumberOfBytes) {
    Host& host = Host::current();
    const char* call = "StorPortGetUncachedExtension";
    AdapterRecord* a = adapter_of(call, HwDeviceExtension);
    if (a == nullptr)
        return nullptr;
    if (!host.require_irql_at_most(call, kPassiveLevel))
        return nullptr;
    if (a->phase != Phase::FindAdapter) {
        host.violation(call, "only during HwFindAdapter",
                       "the uncached extension can only be allocated in HwFindAdapter");
        return nullptr;
    }
    if (ConfigInfo != &a->config) {
        host.violation(call, "bad arguments",
                       "ConfigInfo is not the port configuration HwFindAdapter received");
        return nullptr;
    }
    if (a->uncached) {
        host.violation(call, "called twice",
                       "adapter " + std::to_string(a->port_number) +
                           " already has its uncached extension of " +
                           std::to_string(a->uncached.size() - a->uncached_offset) +
                           " bytes; it is allocated once per adapter");
        return nullptr;
    }
    if (NumberOfBytes == 0 || host.faults().fire(call))
        return nullptr;
    // A placement the test asked for: the extension begins that many bytes into its first page,
    // and the page goes where the address says.
    size_t offset = 0;
    if (std::optional<uint64_t> at = std::exchange(port().next_uncached, std::nullopt)) {
        offset = size_t(*at % kPageSize);
        host.dma().place_next(*at);
    }
    AlignedBuffer memory(NumberOfBytes + offset, kPageSize);
    DriverScope scope(host, a->instance);
    if (!host.dma().map(memory.data() + offset, NumberOfBytes, "uncached extension", true))
        return nullptr;
    a->uncached = std::move(memory);
    a->uncached_offset = offset;
    return a->uncached.data() + offset;
}

// The physical address of memory Storport handed out: the uncached extension, contiguous
// memory, a request's buffers, and the adapter's StorPortAllocatePool blocks (non-paged pool,
// mapped for DMA the first time its address is asked for). Anything else is a broken rule.
extern "C" STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension,
                                                            PSCSI_REQUEST_BLOCK Srb,
                                                            PVOID VirtualAddress, ULONG* Length) {
    Host& host = Host::current();
    const char* call = "StorPortGetPhysicalAddress";
    STOR_PHYSICAL_ADDRESS result;
    result.QuadPart = 0;
    if (Length != nullptr)
        *Length = 0;
    AdapterRecord* a = adapter_of(call, HwDeviceExtension);
    if (a == nullptr)
        return result;
    (void)Srb;
    if (host.faults().fire(call))
        return result;
    uint64_t physical = 0;
    uint32_t contiguous = 0;
    bool found = host.dma().translate(VirtualAddress, &physical, &contiguous) ||
                 (map_pool_for_dma(*a, VirtualAddress) &&
                  host.dma().translate(VirtualAddress, &physical, &contiguous));
    if (!found) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", VirtualAddress);
        std::string where =
            " is in no buffer Storport handed out for DMA (uncached extension, contiguous "
            "memory, a request's data, sense or SRB extension)";
        if (const PoolBlock* b = host.pool().containing(VirtualAddress)) {
            where = " is in pool block '" + PoolTracker::tag_text(b->tag) + "' of " +
                    std::to_string(b->size) +
                    " bytes, which Storport did not hand out to this adapter";
        } else if (VirtualAddress >= a->extension.data() &&
                   VirtualAddress < a->extension.data() + a->extension.size()) {
            where = " is in the device extension, which is not memory Storport handed out for DMA";
        }
        host.violation(call, "address not handed out by Storport", std::string(text) + where);
        return result;
    }
    result.QuadPart = static_cast<LONGLONG>(physical);
    if (Length != nullptr)
        *Length = contiguous;
    return result;
}

extern "C" PVOID StorPortGetVirtualAddress(PVOID HwDeviceExtension,
                                           STOR_PHYSICAL_ADDRESS PhysicalAddress) {
    Host& host = Host::current();
    if (adapter_of("StorPortGetVirtualAddress", HwDeviceExtension) == nullptr)
        return nullptr;
    return host.dma().host_pointer(static_cast<uint64_t>(PhysicalAddress.QuadPart), 1);
}

// The list Storport built when it started the request: one element per physically
// contiguous run of the data buffer, never more than NumberOfPhysicalBreaks.
extern "C" PSTOR_SCATTER_GATHER_LIST StorPortGetScatterGatherList(PVOID DeviceExtension,
                                                                  PSCSI_REQUEST_BLOCK Srb) {
    Host& host = Host::current();
    const char* call = "StorPortGetScatterGatherList";
    AdapterRecord* a = adapter_of(call, DeviceExtension);
    if (a == nullptr)
        return nullptr;
    RequestRecord* r = request_of_srb(*a, Srb);
    if (r == nullptr) {
        host.violation(call, "SRB not outstanding", "the SRB is not a request the miniport holds");
        return nullptr;
    }
    if (host.faults().fire(call))
        return nullptr;
    return r->sg;
}

extern "C" PVOID StorPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                        UCHAR Lun) {
    AdapterRecord* a = adapter_of("StorPortGetLogicalUnit", HwDeviceExtension);
    if (a == nullptr)
        return nullptr;
    Unit* u = unit_of(*a, LunAddress{PathId, TargetId, Lun}, false);
    return u != nullptr && u->extension ? u->extension.data() : nullptr;
}

extern "C" PUCHAR StorPortAllocateRegistryBuffer(PVOID HwDeviceExtension, PULONG Length) {
    Host& host = Host::current();
    const char* call = "StorPortAllocateRegistryBuffer";
    AdapterRecord* a = adapter_of(call, HwDeviceExtension);
    if (a == nullptr || Length == nullptr)
        return nullptr;
    count_pool_call(*a);
    if (!host.require_irql_at_most(call, kPassiveLevel))
        return nullptr;
    if (host.faults().fire(call))
        return nullptr;
    auto* buffer =
        static_cast<PUCHAR>(allocate_adapter_pool(*a, *Length, 0, PoolKind::RegistryBuffer));
    if (buffer != nullptr)
        std::memset(buffer, 0, *Length);
    return buffer;
}

extern "C" VOID StorPortFreeRegistryBuffer(PVOID HwDeviceExtension, PUCHAR Buffer) {
    Host& host = Host::current();
    const char* call = "StorPortFreeRegistryBuffer";
    AdapterRecord* a = adapter_of(call, HwDeviceExtension);
    if (a == nullptr)
        return;
    count_pool_call(*a);
    host.pool().free(call, Buffer, 0, PoolKind::RegistryBuffer);
}
