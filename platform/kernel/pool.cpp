// Executive pool: ExAllocatePoolWithTag and the frees, on the host's pool tracker. Checks the
// level (non-paged up to DISPATCH_LEVEL, paged below it) and the tag; owns no memory itself.
#include <cstdint>

#include "io_internal.h"
#include "pool.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace {

bool is_paged(POOL_TYPE type) {
    return (type & 1) != 0;
}

// A tag is four characters from 0x20 to 0x7E.
bool tag_is_valid(ULONG tag) {
    for (int i = 0; i < 4; ++i) {
        ULONG c = (tag >> (8 * i)) & 0xFF;
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

}  // namespace

namespace sim::kernel::detail {

// Frees a block through the tracker, with the level rule of its kind. Blocks that did not come
// from the executive pool (contiguous memory, registry buffers) are passed on as non-paged so
// that the tracker reports the mismatch.
void free_pool(const char* call, PVOID p, ULONG tag) {
    Host& h = host();
    if (p == nullptr) {
        h.violation(call, "pool", "free of a NULL pointer");
        return;
    }
    const PoolBlock* block = h.pool().find(p);
    PoolKind kind =
        (block != nullptr && block->kind == PoolKind::Paged) ? PoolKind::Paged : PoolKind::NonPaged;
    irql_at_most(call, kind == PoolKind::Paged ? APC_LEVEL : DISPATCH_LEVEL);
    unmap_pool_block(p);
    h.pool().free(call, p, tag, kind);
}

}  // namespace sim::kernel::detail

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    const char* call = "ExAllocatePoolWithTag";
    Host& h = host();
    irql_at_most(call, is_paged(PoolType) ? APC_LEVEL : DISPATCH_LEVEL);
    if (!tag_is_valid(Tag)) {
        h.violation(
            call, "pool tag",
            "tag " + PoolTracker::tag_text(Tag) + " is not four characters from 0x20 to 0x7E");
    }
    if (h.faults().fire(call))
        return nullptr;
    PoolKind kind = is_paged(PoolType) ? PoolKind::Paged : PoolKind::NonPaged;
    return h.pool().allocate(NumberOfBytes, Tag, kind, h.current_driver(),
                             NumberOfBytes >= 4096 ? 4096 : 16);
}

extern "C" void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    free_pool("ExFreePoolWithTag", P, Tag);
}

extern "C" void ExFreePool(PVOID P) {
    free_pool("ExFreePool", P, 0);
}
