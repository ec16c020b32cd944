// The DMA address space: every buffer a device may reach is handed out by the driver through a
// platform call (uncached extension, contiguous memory, SRB extensions, data buffers described
// by scatter-gather lists) and mapped here to physical addresses above 4 GiB, page by page,
// optionally with gaps between consecutive pages so that drivers' scatter-gather splitting is
// exercised. A test may place the next pages elsewhere (below 4 GiB, across the 4-GiB line);
// contiguous allocations may ask for an address range and a boundary they must not cross.
// Devices read and write only through this space; an access to bytes that were not handed out
// is a violation naming the address and the nearest mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Host;

constexpr uint64_t kPageSize = 4096;

struct DmaSegment {
    uint64_t physical;
    uint32_t length;
};

// Bytes of a buffer, by offset from its start.
struct ByteRun {
    size_t offset;
    size_t length;
};

// Where a physically contiguous run may lie: every byte within [lowest, highest], and no
// multiple of `boundary` strictly inside it (0: no boundary).
struct DmaLimits {
    uint64_t lowest = 0;
    uint64_t highest = UINT64_MAX;
    uint64_t boundary = 0;
};

// Physical memory starts here; pages below it are never handed out.
constexpr uint64_t kLowestPhysicalAddress = 0x100000;

class DmaSpace {
  public:
    explicit DmaSpace(Host& host);

    // Hands [va, va+length) to devices. Pages already mapped keep their physical page (two
    // buffers in one page share it). `owner` names the buffer in messages ("uncached
    // extension", "SRB data"). Mappings nest: each map needs one unmap of the same range.
    // With `contiguous` (uncached extension, contiguous allocations) the pages get one
    // physical run even in discontiguous mode; false (and nothing mapped) when a page already
    // mapped for another buffer breaks the run.
    bool map(const void* va, size_t length, std::string_view owner, bool contiguous = false);
    // A contiguous mapping whose run lies within `limits`; false (and nothing mapped) when no
    // free run fits, or when pages already mapped for another buffer put it outside them.
    bool map_within(const void* va, size_t length, std::string_view owner, const DmaLimits& limits);
    // A violation (call "DMA unmap") when [va, va+length) was not mapped as one range.
    void unmap(const void* va, size_t length);
    bool is_mapped(const void* va, size_t length) const;

    // Physical address of `va` and the number of bytes from there that are physically
    // contiguous and mapped (capped at `limit`). False when `va` is not mapped.
    bool translate(const void* va, uint64_t* physical, uint32_t* contiguous,
                   size_t limit = SIZE_MAX) const;
    // The buffer split into physically contiguous segments; empty when any byte of it is
    // not mapped.
    std::vector<DmaSegment> segments(const void* va, size_t length) const;

    // Device accesses by physical address. A violation (and false) when any byte lies
    // outside what is mapped; nothing is transferred then.
    bool read(uint64_t physical, void* destination, size_t length);
    bool write(uint64_t physical, const void* source, size_t length);
    // Device writes into [va, va+length) are remembered from now on, byte by byte, and what was
    // remembered there before is forgotten. The range must be mapped; the pages keep being
    // watched until they are unmapped.
    void watch_writes(const void* va, size_t length);
    // The runs of [va, va+length) that no device wrote since watch_writes, in order; the whole
    // range when it is not (or no longer) mapped and watched.
    std::vector<ByteRun> unwritten_runs(const void* va, size_t length) const;

    // Host-side view of a physical address (tests and models that want to peek); nullptr
    // when unmapped.
    void* host_pointer(uint64_t physical, size_t length);

    // Consecutive virtual pages get non-adjacent physical pages while set.
    void set_discontiguous(bool on) {
        drop_idle_pages();
        discontiguous_ = on;
    }
    // The next physical pages handed out start at the page of `physical` (at least
    // kLowestPhysicalAddress) and go on upward from there, skipping pages in use: a test puts
    // the next buffers below 4 GiB or across the 4-GiB line this way.
    void place_next(uint64_t physical);
    size_t mapped_bytes() const;

  private:
    struct Range {
        uint32_t begin;  // byte offsets within the page
        uint32_t end;
        const std::string* owner;   // one of owners_
        const std::string* driver;  // the driver that handed the buffer out (the host keeps it)
    };
    struct Extent {
        uint32_t begin;  // byte offsets within the page
        uint32_t end;
    };
    struct Page {
        uint64_t va_page = 0;
        uint64_t ppn = 0;
        std::vector<Range> ranges;  // kept (with its memory) when the page is freed for reuse
        bool watched = false;
        std::vector<Extent> written;  // while watched: bytes devices wrote, sorted, disjoint
        bool idle = false;            // no range left; kept for a buffer mapped there again
        uint64_t idle_since = 0;      // the idle_ entry that stands for it
    };
    // Page number -> index into pages_: open addressing with linear probing, so that mapping
    // and unmapping a request's buffers allocates nothing once the tables have grown.
    class PageIndex {
      public:
        static constexpr uint32_t kNone = UINT32_MAX;
        uint32_t find(uint64_t key) const;
        void insert(uint64_t key, uint32_t value);  // the key must not be present
        void erase(uint64_t key);
        size_t size() const { return used_; }

      private:
        struct Slot {
            uint64_t key;
            uint32_t value;  // kNone: empty
        };
        size_t home(uint64_t key) const {
            return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
        }
        void grow();
        std::vector<Slot> slots_;
        size_t used_ = 0;
        unsigned shift_ = 64;  // 64 - log2(slots)
    };

    bool check(uint64_t physical, size_t length, const char* what);
    Page* mapped_page_of(uint64_t physical, size_t length);
    // Takes the range [begin, end) out of the page (idle once it holds none); false when the
    // page holds no such range.
    bool remove_range(uint32_t index, uint64_t begin, uint64_t end);
    static void add_extent(std::vector<Extent>& extents, uint32_t begin, uint32_t end);
    static void remove_extent(std::vector<Extent>& extents, uint32_t begin, uint32_t end);
    std::string nearest(uint64_t physical, std::string* driver) const;
    // Bytes mapped from `offset` on within the page (following overlapping ranges).
    static uint32_t covered_from(const Page& page, uint32_t offset);
    uint64_t allocate_page();
    const Page* by_virtual(uint64_t vpn) const;
    const Page* by_physical(uint64_t ppn) const;
    Page& add_page(uint64_t vpn, uint64_t ppn);
    void remove_page(uint32_t index);
    // A page whose last range went stays in the tables, idle, so that a buffer mapped at the
    // same address again (Storport reuses its request buffers) finds it without table changes.
    // An idle page holds no range, so no device reaches it. It goes when more than kIdlePages
    // wait, when its physical page is handed out again, and before a contiguous mapping or a
    // change of placement mode, so that idle pages never change where memory lands.
    static constexpr size_t kIdlePages = 1024;
    void idle_page(uint32_t index);
    void drop_idle_pages();
    // First page of `count` free physical pages within `limits`: from the placement cursor
    // upward, then from the lowest page allowed; false when there is none.
    bool find_run(uint64_t count, const DmaLimits& limits, uint64_t* first) const;
    bool map_pages(const void* va, size_t length, std::string_view owner, bool contiguous,
                   const DmaLimits& limits);

    Host& host_;
    bool discontiguous_ = false;
    uint64_t next_page_ = 0x0000000100000000ull / kPageSize + 0x100;  // above 4 GiB
    std::vector<Page> pages_;  // mapped pages, and freed ones awaiting reuse
    std::vector<uint32_t> free_pages_;
    // The names buffers were mapped under, each kept once: a handful ("SRB data buffer", ...).
    std::vector<std::unique_ptr<const std::string>> owners_;
    const std::string* owner_name(std::string_view owner);
    struct IdleEntry {
        uint32_t index;
        uint64_t sequence;  // the page's idle_since when it went idle
    };
    std::deque<IdleEntry> idle_;  // oldest first; entries of pages in use again are skipped
    uint64_t idle_sequence_ = 0;
    PageIndex by_virtual_;   // virtual page number -> page
    PageIndex by_physical_;  // physical page number -> page
};

}  // namespace sim
