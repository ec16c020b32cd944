// Pool accounting: tracked blocks with tag, size, kind and owner, fill and poison patterns,
// and the leak report at stop and unload. IRQL rules of the pool calls belong to the
// stand-ins that make them.
#include "pool.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"

namespace sim {

namespace {

// Hands heap memory to simulated drivers and turns misuse into host violations: overruns, writes
// after free, wrong frees and leaks. An allocation is filled with a pattern, followed by guard
// bytes and recorded in blocks_, which is ordered by address. Freeing compares the call with that
// record, checks the guard and moves the block, poisoned, to the quarantine in freed_, where its
// memory stays reserved so that late writes can be noticed. It returns to the heap when the
// quarantine overflows, when check runs for its driver, or with the tracker. Reports about damage
// and leaks are made inside a DriverScope, which names the responsible driver.
const char* kind_text(PoolKind kind) {
    switch (kind) {
        case PoolKind::NonPaged:
            return "non-paged pool";
        case PoolKind::Paged:
            return "paged pool";
        case PoolKind::Contiguous:
            return "contiguous memory";
        case PoolKind::RegistryBuffer:
            return "registry buffer";
    }
    return "memory";
}

std::string hex(uintptr_t v) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%" PRIxPTR, v);
    return buffer;
}

// Returns the memory at once, without quarantine or guard check. The record in blocks_ is left to
// the caller, which must drop it afterwards.
void release(PoolBlock& block) {
    std::memset(block.address, kPoolFreePoison, block.capacity);
    std::free(block.address);
}

// The first byte of [from, to) of `block` that is not `fill`, or `to`.
size_t first_changed(const PoolBlock& block, size_t from, size_t to, uint8_t fill) {
    const auto* bytes = static_cast<const uint8_t*>(block.address);
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != fill)
            return i;
    }
    return to;
}

std::string block_text(const PoolBlock& block) {
    return "block '" + PoolTracker::tag_text(block.tag) + "' of " + std::to_string(block.size) +
           " bytes at " + hex(reinterpret_cast<uintptr_t>(block.address));
}

}  // namespace

PoolTracker::PoolTracker(Host& host) : host_(host) {}

PoolTracker::~PoolTracker() {
    // What is left when the machine goes away was reported (or deliberately kept) by whoever
    // owned it; release it quietly.
    for (auto& [address, block] : blocks_)
        release(block);
    // These were poisoned when they entered the quarantine, so only the memory is given back.
    for (FreedBlock& f : freed_)
        std::free(f.block.address);
}

// A write past the size asked for: reported in the owner's name, naming the first guard byte
// that changed.
bool PoolTracker::check_guard(const PoolBlock& block, const char* when) {
    // The guard runs from the requested size to the capacity, so it includes the bytes added by
    // rounding up. For a 100-byte block, a change at byte 100 is reported as 1 past the end.
    size_t at = first_changed(block, block.size, block.capacity, kPoolGuardFill);
    if (at == block.capacity)
        return true;
    DriverScope scope(host_, block.driver);
    host_.violation(when, "pool written past its end",
                    block_text(block) + " was written at byte " + std::to_string(at) + ", " +
                        std::to_string(at - block.size + 1) + " past the " +
                        std::to_string(block.size) + " bytes asked for");
    return false;
}

// A write into a freed block: reported in the name of the driver that freed it.
bool PoolTracker::check_poison(const FreedBlock& freed, const char* when) {
    const PoolBlock& block = freed.block;
    // The whole capacity was poisoned on free, so the former guard area is examined as well.
    size_t at = first_changed(block, 0, block.capacity, kPoolFreePoison);
    if (at == block.capacity)
        return true;
    DriverScope scope(host_, block.driver);
    host_.violation(when, "freed pool written",
                    block_text(block) + ", freed by " + freed.freed_by + ", was written at byte " +
                        std::to_string(at) + " after it was freed");
    return false;
}

// Keeps a freed block, poisoned, until the quarantine is full; the oldest is then checked and
// its memory returned.
void PoolTracker::quarantine(PoolBlock block, const char* call) {
    std::memset(block.address, kPoolFreePoison, block.capacity);
    freed_bytes_ += block.capacity;
    freed_.push_back(FreedBlock{std::move(block), call});
    // The byte limit never evicts the last remaining block: one freed block larger than the limit
    // stays until another free pushes it out.
    while (freed_.size() > kPoolQuarantineBlocks ||
           (freed_bytes_ > kPoolQuarantineBytes && freed_.size() > 1)) {
        FreedBlock& oldest = freed_.front();
        // Must come before the memory is freed, as this is the last look at the block. The result
        // can be ignored because the violation is already reported.
        check_poison(oldest, "pool reuse");
        freed_bytes_ -= oldest.block.capacity;
        std::free(oldest.block.address);
        freed_.pop_front();
    }
}

// An empty driver name selects all drivers. Live blocks stay tracked, so a damaged one is reported
// again by the next call, while quarantined blocks are let go and reported once.
size_t PoolTracker::check(std::string_view driver, const char* when) {
    size_t damaged = 0;
    for (const auto& [address, block] : blocks_) {
        if ((driver.empty() || block.driver == driver) && !check_guard(block, when))
            ++damaged;
    }
    for (auto it = freed_.begin(); it != freed_.end();) {
        if (!driver.empty() && it->block.driver != driver) {
            ++it;
            continue;
        }
        if (!check_poison(*it, when))
            ++damaged;
        // Intact blocks leave the quarantine too. A second free of such an address later gets the
        // general message, since the record of who freed it is gone.
        freed_bytes_ -= it->block.capacity;
        std::free(it->block.address);
        it = freed_.erase(it);
    }
    return damaged;
}

std::vector<std::string> PoolTracker::holders() const {
    std::vector<const PoolBlock*> by_age;
    for (const auto& [address, block] : blocks_)
        by_age.push_back(&block);
    // blocks_ is ordered by address, so age has to come from the sequence numbers; the result
    // lists drivers by their oldest block still held.
    std::sort(by_age.begin(), by_age.end(),
              [](const PoolBlock* a, const PoolBlock* b) { return a->sequence < b->sequence; });
    std::vector<std::string> drivers;
    for (const PoolBlock* b : by_age) {
        if (std::find(drivers.begin(), drivers.end(), b->driver) == drivers.end())
            drivers.push_back(b->driver);
    }
    return drivers;
}

std::string PoolTracker::tag_text(uint32_t tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte comes first, so 0x78447654 reads 'TvDx'. Unprintable bytes become dots,
        // which means different tags can look the same.
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return text;
}

void* PoolTracker::allocate(size_t size, uint32_t tag, PoolKind kind, std::string driver,
                            size_t alignment) {
    // A request for nothing still gets an address of its own; it is recorded, and counted in leak
    // reports, as 1 byte.
    if (size == 0)
        size = 1;
    if (alignment < 16)
        alignment = 16;
    // The rounding and aligned_alloc need a power of two. An alignment of 0 does not get this far
    // as such, having been raised to 16.
    if ((alignment & (alignment - 1)) != 0)
        return nullptr;
    // Keeps the sum in the capacity calculation from wrapping round to a small block.
    if (size > SIZE_MAX - alignment - kPoolGuardBytes)
        return nullptr;
    // Rounds up to a multiple of the alignment, and the slack joins the guard. Were the guard 16
    // bytes, 100 bytes at alignment 16 would give 131 / 16 * 16 = 128, leaving 28 guard bytes.
    size_t capacity = (size + kPoolGuardBytes + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, capacity);
    if (p == nullptr)
        return nullptr;
    std::memset(p, kPoolAllocFill, size);
    std::memset(static_cast<uint8_t*>(p) + size, kPoolGuardFill, capacity - size);
    // The address cannot clash with a quarantined block, whose memory the heap has not got back.
    // The rising sequence number records age for the sorted reports.
    blocks_.emplace(reinterpret_cast<uintptr_t>(p),
                    PoolBlock{p, size, tag, kind, std::move(driver), ++sequence_, capacity});
    return p;
}

// Checks the free against the block's record. Tag and kind mismatches are reported and the
// block is released anyway (the caller's record is gone either way); an unknown address is
// reported and nothing is released.
bool PoolTracker::free(const char* call, void* address, uint32_t tag, PoolKind kind) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    auto it = blocks_.find(a);
    // Only the exact start of a live block is accepted, so a null address ends up here as well.
    // The message starts general and is replaced when a more precise explanation is found.
    if (it == blocks_.end()) {
        std::string message =
            hex(a) + " is not the start of an allocated block (never allocated, or freed already)";
        for (const FreedBlock& f : freed_) {
            if (f.block.address == address) {
                message = hex(a) + " was freed already: " + block_text(f.block) + ", freed by " +
                          f.freed_by;
            }
        }
        // The block starting just below the address is the only one that could contain it. For
        // 0x1010 and a 64-byte block at 0x1000, the message says 16 bytes into the block.
        auto above = blocks_.upper_bound(a);
        if (above != blocks_.begin()) {
            const PoolBlock& b = std::prev(above)->second;
            uintptr_t start = reinterpret_cast<uintptr_t>(b.address);
            if (a > start && a - start < b.size) {
                message = hex(a) + " points " + std::to_string(a - start) + " bytes into block '" +
                          tag_text(b.tag) + "' of " + std::to_string(b.size) + " bytes at " +
                          hex(start);
            }
        }
        host_.violation(call, "free of memory that was not allocated", std::move(message));
        return false;
    }
    PoolBlock& block = it->second;
    bool ok = true;
    // A tag of 0 means that the caller gave none, so there is nothing to compare.
    if (tag != 0 && tag != block.tag) {
        host_.violation(call, "pool tag mismatch",
                        "block at " + hex(a) + " freed with tag '" + tag_text(tag) +
                            "', allocated with '" + tag_text(block.tag) + "'");
        ok = false;
    }
    if (kind != block.kind) {
        host_.violation(call, "pool kind mismatch",
                        "block at " + hex(a) + " freed as " + kind_text(kind) + ", allocated as " +
                            kind_text(block.kind));
        ok = false;
    }
    // The guard check stands on the left so that it runs even after a tag or kind mismatch; the
    // other way round, && would skip it.
    ok = check_guard(block, call) && ok;
    // block refers into the map entry, so its contents must be moved out before the entry is
    // erased.
    PoolBlock freed = std::move(block);
    blocks_.erase(it);
    quarantine(std::move(freed), call);
    return ok;
}

// Matches the start address only; containing also accepts interior pointers. The result points
// into blocks_ and must not be used after the block is freed.
const PoolBlock* PoolTracker::find(const void* address) const {
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(address));
    return it == blocks_.end() ? nullptr : &it->second;
}

const PoolBlock* PoolTracker::containing(const void* address) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    auto above = blocks_.upper_bound(a);
    if (above == blocks_.begin())
        return nullptr;
    const PoolBlock& b = std::prev(above)->second;
    // The subtraction cannot wrap, because the start is at or below the address. Guard bytes do
    // not count: a 64-byte block at 0x1000 ends with 0x103F.
    return a - reinterpret_cast<uintptr_t>(b.address) < b.size ? &b : nullptr;
}

// Returns copies, which lets report_leaks erase records while walking the result. An empty name is
// no wildcard here, unlike in check.
std::vector<PoolBlock> PoolTracker::outstanding(std::string_view driver) const {
    std::vector<PoolBlock> result;
    for (const auto& [address, block] : blocks_) {
        if (block.driver == driver)
            result.push_back(block);
    }
    std::sort(result.begin(), result.end(),
              [](const PoolBlock& a, const PoolBlock& b) { return a.sequence < b.sequence; });
    return result;
}

size_t PoolTracker::outstanding_bytes(std::string_view driver) const {
    size_t total = 0;
    for (const auto& [address, block] : blocks_) {
        // Adds the sizes asked for, without guard and rounding.
        if (block.driver == driver)
            total += block.size;
    }
    return total;
}

// "3 blocks, 200 bytes still allocated: 'TvDx' 64 bytes, 'TvIo' 136 bytes in 2 blocks", the
// tags in the order of their first allocation, reported in the name of the leaking driver.
size_t PoolTracker::report_leaks(std::string_view driver, const char* when, bool release_blocks) {
    std::vector<PoolBlock> blocks = outstanding(driver);
    if (blocks.empty())
        return 0;
    struct TagTotal {
        uint32_t tag;
        size_t bytes;
        size_t count;
    };
    // Filled from blocks sorted by age and searched linearly, which keeps the tags in order of
    // first allocation.
    std::vector<TagTotal> totals;
    size_t bytes = 0;
    for (const PoolBlock& b : blocks) {
        bytes += b.size;
        bool found = false;
        for (TagTotal& t : totals) {
            if (t.tag == b.tag) {
                t.bytes += b.size;
                ++t.count;
                found = true;
                break;
            }
        }
        if (!found)
            totals.push_back(TagTotal{b.tag, b.size, 1});
    }
    std::string message = std::to_string(blocks.size()) +
                          (blocks.size() == 1 ? " block, " : " blocks, ") + std::to_string(bytes) +
                          " bytes still allocated: ";
    // Limits only the list of tags; the totals in front cover all blocks. With 20 tags, 16 are
    // listed and the message ends with "and 4 more tags".
    constexpr size_t kListed = 16;
    for (size_t i = 0; i < totals.size() && i < kListed; ++i) {
        if (i > 0)
            message += ", ";
        message += '\'';
        message += tag_text(totals[i].tag);
        message += "' ";
        message += std::to_string(totals[i].bytes);
        message += " bytes";
        if (totals[i].count > 1)
            message += " in " + std::to_string(totals[i].count) + " blocks";
    }
    if (totals.size() > kListed)
        message += ", and " + std::to_string(totals.size() - kListed) + " more tags";
    {
        DriverScope scope(host_, std::string(driver));
        host_.violation(when, "pool memory not freed", std::move(message));
    }
    // Without release the blocks stay tracked and appear in the next report. Released ones skip
    // the quarantine, so a later free of such an address is reported as not allocated, unless the
    // heap has handed it out again.
    if (release_blocks) {
        for (const PoolBlock& b : blocks) {
            auto it = blocks_.find(reinterpret_cast<uintptr_t>(b.address));
            release(it->second);
            blocks_.erase(it);
        }
    }
    return blocks.size();
}

}  // namespace sim
