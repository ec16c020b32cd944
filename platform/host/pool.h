// Pool accounting for the Storport and kernel pool calls: every block is tracked with its tag,
// size, owner and kind; a free of an unknown block or with the wrong tag is a violation; what a
// driver still holds at stop or unload is reported as a violation listing the blocks by tag.
// Every block is followed by guard bytes, checked when it is freed and when its driver's blocks
// are reported, so that a write past the size asked for is found even within the allocation's
// rounding. Freed blocks are poisoned and kept a while before their memory is reused; a write
// into one is found when it is reused, at its driver's unload and at the end of a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
    size_t capacity;    // bytes reserved: the size, then guard bytes up to the alignment
};

constexpr uint8_t kPoolFreePoison = 0xDF;
constexpr uint8_t kPoolAllocFill = 0xA5;  // new blocks are not zeroed, as on Windows
constexpr uint8_t kPoolGuardFill = 0xCB;  // the bytes after the size asked for
constexpr size_t kPoolGuardBytes = 32;    // at least this many guard bytes follow each block
// Freed blocks kept before their memory is reused (the oldest goes first beyond either).
constexpr size_t kPoolQuarantineBlocks = 256;
constexpr size_t kPoolQuarantineBytes = 8 << 20;

class PoolTracker {
  public:
    explicit PoolTracker(Host& host);
    ~PoolTracker();

    // Memory of `size` bytes (size 0 gives a unique 1-byte block), aligned to `alignment`.
    void* allocate(size_t size, uint32_t tag, PoolKind kind, std::string driver,
                   size_t alignment = 16);
    // `call` names the platform routine for messages; a tag of 0 is not checked. An unknown
    // address is a violation and nothing is freed; a tag or kind mismatch is a violation and
    // the block is freed anyway. True when the free was correct.
    bool free(const char* call, void* address, uint32_t tag, PoolKind kind);
    const PoolBlock* find(const void* address) const;
    const PoolBlock* containing(const void* address) const;  // the live block holding the byte
    std::vector<PoolBlock> outstanding(std::string_view driver) const;
    size_t outstanding_bytes(std::string_view driver) const;
    // Reports every block `driver` still holds as one violation (call = `when`, e.g.
    // "adapter stop"); returns the number of blocks. With `release` they are freed after.
    // Their guard bytes are check()'s.
    size_t report_leaks(std::string_view driver, const char* when, bool release = true);
    static std::string tag_text(uint32_t tag);  // 'TvDx' as the four characters, low byte first

    // Checks the guard bytes of every live block and the poison of every freed block not yet
    // reused, of `driver` (all drivers when empty); each damaged one is a violation naming
    // `when`. Checked freed blocks of that driver are released. Returns the damaged blocks.
    size_t check(std::string_view driver, const char* when);
    // The drivers that hold blocks, in the order of their first block still held.
    std::vector<std::string> holders() const;
    size_t quarantined() const { return freed_.size(); }

  private:
    struct FreedBlock {
        PoolBlock block;
        std::string freed_by;  // the routine that freed it
    };
    bool check_guard(const PoolBlock& block, const char* when);
    bool check_poison(const FreedBlock& freed, const char* when);
    void quarantine(PoolBlock block, const char* call);

    Host& host_;
    uint64_t sequence_ = 0;
    std::map<uintptr_t, PoolBlock> blocks_;
    std::deque<FreedBlock> freed_;  // oldest first
    size_t freed_bytes_ = 0;
};

}  // namespace sim
