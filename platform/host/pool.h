// Pool accounting for the Storport and kernel pool calls: every block is tracked with its tag,
// size, owner and kind; a free of an unknown block or with the wrong tag is a violation; freed
// memory is poisoned before it is released; what a driver still holds at stop or unload is
// reported as a violation listing the blocks by tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Host;

enum class PoolKind { NonPaged, Paged, Contiguous, RegistryBuffer };

struct PoolBlock {
    void* address;
    size_t size;
    uint32_t tag;
    PoolKind kind;
    std::string driver;
    uint64_t sequence;  // allocation order
};

constexpr uint8_t kPoolFreePoison = 0xDF;
constexpr uint8_t kPoolAllocFill = 0xA5;  // new blocks are not zeroed, as on Windows

class PoolTracker {
public:
    explicit PoolTracker(Host& host);
    ~PoolTracker();

    // Memory of `size` bytes (size 0 gives a unique 1-byte block), aligned to `alignment`.
    void* allocate(size_t size, uint32_t tag, PoolKind kind, std::string driver, size_t alignment = 16);
    // `call` names the platform routine for messages; a tag of 0 is not checked. An unknown
    // address is a violation and nothing is freed; a tag or kind mismatch is a violation and
    // the block is freed anyway. True when the free was correct.
    bool free(const char* call, void* address, uint32_t tag, PoolKind kind);
    const PoolBlock* find(const void* address) const;
    std::vector<PoolBlock> outstanding(std::string_view driver) const;
    size_t outstanding_bytes(std::string_view driver) const;
    // Reports every block `driver` still holds as one violation (call = `when`, e.g.
    // "adapter stop"); returns the number of blocks. With `release` they are freed after.
    size_t report_leaks(std::string_view driver, const char* when, bool release = true);
    static std::string tag_text(uint32_t tag);  // 'TvDx' as the four characters, low byte first

private:
    Host& host_;
    uint64_t sequence_ = 0;
    std::map<uintptr_t, PoolBlock> blocks_;
};

}  // namespace sim
