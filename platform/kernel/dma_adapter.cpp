// DMA adapters for physical device objects (IoGetDmaAdapter: version 0-2 descriptions, a
// configurable number of map registers granted) with common buffers in the host's DMA space, and
// MmGetPhysicalAddress of non-paged pool. Adapters not put back and common buffers not freed are
// reported when the adapter is put or its driver unloads.
#include <cstring>
#include <new>

#include "dma.h"
#include "io_internal.h"
#include "pool.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

// Looks the pointer up as a map key without dereferencing it, so an adapter that was already put
// yields null here instead of a read of freed memory.
DmaAdapterRecord* adapter_record(PDMA_ADAPTER adapter) {
    auto& adapters = io().dma_adapters;
    auto it = adapters.find(adapter);
    return it == adapters.end() ? nullptr : it->second.get();
}

// The mapping goes first, so the DMA space does not refer to memory already returned to the heap.
// The aligned delete has to match the page-aligned new in allocate_common.
void free_common(const void* va, size_t length) {
    host().dma().unmap(va, length);
    ::operator delete (const_cast<void*>(va), std::align_val_t{kPageSize});
}

// Reached through the adapter's operations table and also from release_dma_adapters. Erasing the
// map entry destroys the record, and with it the DMA_ADAPTER and the table the driver was using,
// so the pointer dangles afterwards.
void put_adapter(PDMA_ADAPTER DmaAdapter) {
    const char* call = "PutDmaAdapter";
    DmaAdapterRecord* r = adapter_record(DmaAdapter);
    if (r == nullptr) {
        host().violation(call, "DMA adapter", "not an adapter of IoGetDmaAdapter (put twice?)");
        return;
    }
    if (!r->common_buffers.empty()) {
        host().violation(call, "common buffer leak",
                         std::to_string(r->common_buffers.size()) +
                             " common buffer(s) not freed before the adapter was put");
        // free_common leaves the map itself alone, so iterating stays valid; the entries disappear
        // with the record below.
        for (auto& [va, length] : r->common_buffers)
            free_common(va, length);
    }
    io().dma_adapters.erase(DmaAdapter);
}

PVOID allocate_common(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                      BOOLEAN) {
    const char* call = "AllocateCommonBuffer";
    Host& h = host();
    irql_at_most(call, PASSIVE_LEVEL);
    DmaAdapterRecord* r = adapter_record(DmaAdapter);
    if (r == nullptr) {
        h.violation(call, "DMA adapter", "not an adapter of IoGetDmaAdapter");
        return nullptr;
    }
    // A zero length or an injected fault is an ordinary failed allocation: null, with no violation
    // reported.
    if (Length == 0 || h.faults().fire(call))
        return nullptr;
    void* va = ::operator new (Length, std::align_val_t{kPageSize});
    std::memset(va, 0, Length);
    // Without 64-bit addressing the buffer must lie at or below 0xFFFFFFFF, the last byte of the
    // first 4 GB. With dma64 set, the default limits apply.
    DmaLimits limits;
    if (!r->dma64)
        limits.highest = 0xFFFFFFFFull;
    uint64_t physical = 0;
    uint32_t run = 0;
    if (!h.dma().map_within(va, Length, "common buffer", limits) ||
        !h.dma().translate(va, &physical, &run)) {
        ::operator delete (va, std::align_val_t{kPageSize});
        return nullptr;
    }
    // The requested length is kept so that free_common_buffer can compare it and unmap the same
    // range. LogicalAddress is written only on this success path.
    r->common_buffers[va] = Length;
    LogicalAddress->QuadPart = static_cast<LONGLONG>(physical);
    return va;
}

void free_common_buffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS,
                        PVOID VirtualAddress, BOOLEAN) {
    const char* call = "FreeCommonBuffer";
    DmaAdapterRecord* r = adapter_record(DmaAdapter);
    // The empty iterator is just a placeholder for an unknown adapter: the test below checks r
    // first and does not compare it.
    auto it = r != nullptr ? r->common_buffers.find(VirtualAddress)
                           : decltype(r->common_buffers)::iterator{};
    if (r == nullptr || it == r->common_buffers.end()) {
        host().violation(call, "DMA adapter", "not a common buffer of this adapter");
        return;
    }
    // A wrong length is reported but does not stop the free, which uses the recorded length. A
    // 4096-byte buffer freed as 2048 gives a violation and is still unmapped as 4096.
    if (it->second != Length) {
        host().violation(call, "DMA adapter",
                         "freed with a length of " + std::to_string(Length) + ", allocated with " +
                             std::to_string(it->second));
    }
    free_common(it->first, it->second);
    r->common_buffers.erase(it);
}

// Fills its slot in the operations table so that a driver calling it gets a warning and a failure
// status. The driver's control routine is not run.
NTSTATUS allocate_channel(PDMA_ADAPTER, PDEVICE_OBJECT, ULONG, PDRIVER_CONTROL, PVOID) {
    host().warn("AllocateAdapterChannel", "map-register transfers are not modelled on this host");
    return STATUS_NOT_SUPPORTED;
}

}  // namespace

namespace sim::kernel::detail {

// Puts back the adapters still owned by the driver, naming the given call in the report. They are
// collected first because put_adapter erases from the map being walked, which would invalidate the
// loop's iterator.
void release_dma_adapters(const std::string& driver, const char* when) {
    std::vector<PDMA_ADAPTER> left;
    for (auto& [adapter, r] : io().dma_adapters) {
        if (r->owner == driver)
            left.push_back(&r->adapter);
    }
    for (PDMA_ADAPTER adapter : left) {
        host().violation(when, "DMA adapter leak", "a DMA adapter was not put back");
        put_adapter(adapter);
    }
}

// Undoes the mapping MmGetPhysicalAddress made on demand. The key is the block's start address, so
// an interior pointer finds nothing; a block that was not mapped is normal and is ignored.
void unmap_pool_block(const void* block) {
    auto& mapped = io().dma_pool;
    auto it = mapped.find(block);
    if (it == mapped.end())
        return;
    host().dma().unmap(it->first, it->second);
    mapped.erase(it);
}

}  // namespace sim::kernel::detail

extern "C" PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                        PDEVICE_DESCRIPTION DeviceDescription,
                                        PULONG NumberOfMapRegisters) {
    const char* call = "IoGetDmaAdapter";
    Host& h = host();
    irql_at_most(call, PASSIVE_LEVEL);
    DeviceRecord* d = device_of(PhysicalDeviceObject);
    if (d == nullptr || d->deleted || !d->physical) {
        h.violation(call, "object", "not a live physical device object");
        return nullptr;
    }
    if (DeviceDescription == nullptr || DeviceDescription->Version > DEVICE_DESCRIPTION_VERSION2 ||
        NumberOfMapRegisters == nullptr)
        return nullptr;
    if (h.faults().fire(call))
        return nullptr;
    auto record = std::make_unique<DmaAdapterRecord>();
    DmaAdapterRecord* r = record.get();
    // The owner recorded here is what release_dma_adapters matches against.
    r->owner = h.current_driver();
    r->dma64 = DeviceDescription->Dma64BitAddresses != FALSE;
    // Grants the smaller of request and limit, and reports it back through the same parameter:
    // with a limit of 16, a request for 17 yields 16.
    r->map_registers = std::min(*NumberOfMapRegisters, io().map_register_limit);
    r->operations.Size = sizeof(DMA_OPERATIONS);
    r->operations.PutDmaAdapter = put_adapter;
    r->operations.AllocateCommonBuffer = allocate_common;
    r->operations.FreeCommonBuffer = free_common_buffer;
    r->operations.AllocateAdapterChannel = allocate_channel;
    r->adapter.Version = 1;
    r->adapter.Size = sizeof(DMA_ADAPTER);
    // Points into the same heap record. Moving the unique_ptr into the map does not move the
    // record, so this pointer, r and the returned address stay valid until the adapter is put.
    r->adapter.DmaOperations = &r->operations;
    *NumberOfMapRegisters = r->map_registers;
    io().dma_adapters.emplace(&r->adapter, std::move(record));
    return &r->adapter;
}

// Maps the whole pool block on the first query and reuses that mapping for later addresses inside
// it. A result of 0 means failure.
extern "C" PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
    Host& h = host();
    PHYSICAL_ADDRESS result;
    result.QuadPart = 0;
    const PoolBlock* block = h.pool().containing(BaseAddress);
    if (block == nullptr || block->kind != PoolKind::NonPaged) {
        h.warn("MmGetPhysicalAddress", "the address is not in non-paged pool");
        return result;
    }
    auto& mapped = io().dma_pool;
    if (mapped.count(block->address) == 0) {
        if (!h.dma().map(block->address, block->size, "non-paged pool"))
            return result;
        mapped[block->address] = block->size;
    }
    uint64_t physical = 0;
    uint32_t run = 0;
    // Translates the caller's address, not the block's start, so an interior pointer gets its own
    // physical address.
    if (h.dma().translate(BaseAddress, &physical, &run))
        result.QuadPart = static_cast<LONGLONG>(physical);
    return result;
}
