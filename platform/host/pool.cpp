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

const char* kind_text(PoolKind kind) {
    switch (kind) {
        case PoolKind::NonPaged: return "non-paged pool";
        case PoolKind::Paged: return "paged pool";
        case PoolKind::Contiguous: return "contiguous memory";
        case PoolKind::RegistryBuffer: return "registry buffer";
    }
    return "memory";
}

std::string hex(uintptr_t v) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%" PRIxPTR, v);
    return buffer;
}

void release(PoolBlock& block) {
    std::memset(block.address, kPoolFreePoison, block.size);
    std::free(block.address);
}

}  // namespace

PoolTracker::PoolTracker(Host& host) : host_(host) {}

PoolTracker::~PoolTracker() {
    // What is left when the machine goes away was reported (or deliberately kept) by whoever
    // owned it; release it quietly.
    for (auto& [address, block] : blocks_) release(block);
}

std::string PoolTracker::tag_text(uint32_t tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return text;
}

void* PoolTracker::allocate(size_t size, uint32_t tag, PoolKind kind, std::string driver, size_t alignment) {
    if (size == 0) size = 1;
    if (alignment < 16) alignment = 16;
    if ((alignment & (alignment - 1)) != 0) return nullptr;
    if (size > SIZE_MAX - alignment) return nullptr;
    size_t rounded = (size + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, rounded);
    if (p == nullptr) return nullptr;
    std::memset(p, kPoolAllocFill, size);
    blocks_.emplace(reinterpret_cast<uintptr_t>(p), PoolBlock{p, size, tag, kind, std::move(driver), ++sequence_});
    return p;
}

// Checks the free against the block's record. Tag and kind mismatches are reported and the
// block is released anyway (the caller's record is gone either way); an unknown address is
// reported and nothing is released.
bool PoolTracker::free(const char* call, void* address, uint32_t tag, PoolKind kind) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    auto it = blocks_.find(a);
    if (it == blocks_.end()) {
        std::string message = hex(a) + " is not the start of an allocated block (never allocated, or freed already)";
        auto above = blocks_.upper_bound(a);
        if (above != blocks_.begin()) {
            const PoolBlock& b = std::prev(above)->second;
            uintptr_t start = reinterpret_cast<uintptr_t>(b.address);
            if (a > start && a - start < b.size) {
                message = hex(a) + " points " + std::to_string(a - start) + " bytes into block '" + tag_text(b.tag) +
                          "' of " + std::to_string(b.size) + " bytes at " + hex(start);
            }
        }
        host_.violation(call, "free of memory that was not allocated", std::move(message));
        return false;
    }
    PoolBlock& block = it->second;
    bool ok = true;
    if (tag != 0 && tag != block.tag) {
        host_.violation(call, "pool tag mismatch",
                        "block at " + hex(a) + " freed with tag '" + tag_text(tag) + "', allocated with '" +
                            tag_text(block.tag) + "'");
        ok = false;
    }
    if (kind != block.kind) {
        host_.violation(call, "pool kind mismatch",
                        "block at " + hex(a) + " freed as " + kind_text(kind) + ", allocated as " + kind_text(block.kind));
        ok = false;
    }
    release(block);
    blocks_.erase(it);
    return ok;
}

const PoolBlock* PoolTracker::find(const void* address) const {
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(address));
    return it == blocks_.end() ? nullptr : &it->second;
}

std::vector<PoolBlock> PoolTracker::outstanding(std::string_view driver) const {
    std::vector<PoolBlock> result;
    for (const auto& [address, block] : blocks_) {
        if (block.driver == driver) result.push_back(block);
    }
    std::sort(result.begin(), result.end(), [](const PoolBlock& a, const PoolBlock& b) { return a.sequence < b.sequence; });
    return result;
}

size_t PoolTracker::outstanding_bytes(std::string_view driver) const {
    size_t total = 0;
    for (const auto& [address, block] : blocks_) {
        if (block.driver == driver) total += block.size;
    }
    return total;
}

// "3 blocks, 200 bytes still allocated: 'TvDx' 64 bytes, 'TvIo' 136 bytes in 2 blocks", the
// tags in the order of their first allocation, reported in the name of the leaking driver.
size_t PoolTracker::report_leaks(std::string_view driver, const char* when, bool release_blocks) {
    std::vector<PoolBlock> blocks = outstanding(driver);
    if (blocks.empty()) return 0;
    struct TagTotal {
        uint32_t tag;
        size_t bytes;
        size_t count;
    };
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
        if (!found) totals.push_back(TagTotal{b.tag, b.size, 1});
    }
    std::string message = std::to_string(blocks.size()) + (blocks.size() == 1 ? " block, " : " blocks, ") +
                          std::to_string(bytes) + " bytes still allocated: ";
    constexpr size_t kListed = 16;
    for (size_t i = 0; i < totals.size() && i < kListed; ++i) {
        if (i > 0) message += ", ";
        message += '\'';
        message += tag_text(totals[i].tag);
        message += "' ";
        message += std::to_string(totals[i].bytes);
        message += " bytes";
        if (totals[i].count > 1) message += " in " + std::to_string(totals[i].count) + " blocks";
    }
    if (totals.size() > kListed) message += ", and " + std::to_string(totals.size() - kListed) + " more tags";
    {
        DriverScope scope(host_, std::string(driver));
        host_.violation(when, "pool memory not freed", std::move(message));
    }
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
