// The DMA address space: byte-exact records of what drivers handed to devices, the physical
// pages behind them, and device reads and writes by physical address. Knows nothing of
// Storport's structures; the stand-ins map and unmap buffers here.
#include "dma.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "host.h"

namespace sim {

namespace {

// The page bytes [begin, end) of a virtual page `vpn` of [start, start+length).
void page_bounds(uint64_t start, size_t length, uint64_t vpn, uint32_t* begin, uint32_t* end) {
    // length must not be 0, or start + length - 1 names the byte before the buffer. With 4096-byte
    // pages, 0x300 bytes at 0x1F00 give page 1 the bytes 0xF00-0x1000 and page 2 the bytes
    // 0-0x200; end is exclusive.
    uint64_t first = start / kPageSize;
    uint64_t last = (start + length - 1) / kPageSize;
    *begin = vpn == first ? static_cast<uint32_t>(start % kPageSize) : 0;
    *end = vpn == last ? static_cast<uint32_t>((start + length - 1) % kPageSize + 1)
                       : static_cast<uint32_t>(kPageSize);
}

std::string hex(uint64_t v) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, v);
    return buffer;
}

}  // namespace

DmaSpace::DmaSpace(Host& host) : host_(host) {}

// ---- the page index --------------------------------------------------------------------

uint32_t DmaSpace::PageIndex::find(uint64_t key) const {
    // slots_ may still be empty here, and size() - 1 would then wrap to a mask that indexes past
    // it.
    if (used_ == 0)
        return kNone;
    // The slot count is a power of two, so & mask wraps the probe from the last slot to the first.
    // The probe ends because the table is at most half full and so has an empty slot.
    size_t mask = slots_.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.value == kNone)
            return kNone;
        if (slot.key == key)
            return slot.value;
    }
}

// Doubles the table and inserts each entry again, since the mask and shift_ change with the size.
void DmaSpace::PageIndex::grow() {
    std::vector<Slot> old = std::move(slots_);
    size_t size = old.empty() ? 64 : old.size() * 2;
    slots_.assign(size, Slot{0, kNone});
    // Ends as 64 minus log2(size): 58 for 64 slots, 57 for 128.
    shift_ = 64;
    for (size_t s = size; s > 1; s /= 2)
        --shift_;
    used_ = 0;
    for (const Slot& slot : old) {
        if (slot.value != kNone)
            insert(slot.key, slot.value);
    }
}

// The key must not be in the table: nothing checks for it, and find and erase would see only the
// first of two entries. Growth comes before the probe because it moves the entries; with 64 slots
// the 33rd entry triggers it, as 33 * 2 > 64.
void DmaSpace::PageIndex::insert(uint64_t key, uint32_t value) {
    if ((used_ + 1) * 2 > slots_.size())
        grow();  // at most half full
    size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i].value != kNone)
        i = (i + 1) & mask;
    slots_[i] = Slot{key, value};
    ++used_;
}

// Backward-shift deletion: the entries after the hole that could live in it move up, so a
// lookup never needs tombstones.
void DmaSpace::PageIndex::erase(uint64_t key) {
    if (used_ == 0)
        return;
    size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i].value != kNone && slots_[i].key != key)
        i = (i + 1) & mask;
    if (slots_[i].value == kNone)
        return;
    size_t hole = i;
    // Example: A and B have home 5 and sit in 5 and 6, C has home 7 and sits there. Erasing A
    // moves B to 5 and the hole to 6; C stays, since a probe for it starts after the hole. The
    // scan stops at the first empty slot, where a lookup would stop too.
    for (size_t j = (hole + 1) & mask; slots_[j].value != kNone; j = (j + 1) & mask) {
        size_t want = home(slots_[j].key);
        // Move j into the hole unless its home lies cyclically in (hole, j].
        bool stays = hole <= j ? (want > hole && want <= j) : (want > hole || want <= j);
        if (!stays) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole].value = kNone;
    --used_;
}

// ---- pages -----------------------------------------------------------------------------

const DmaSpace::Page* DmaSpace::by_virtual(uint64_t vpn) const {
    uint32_t index = by_virtual_.find(vpn);
    return index == PageIndex::kNone ? nullptr : &pages_[index];
}

const DmaSpace::Page* DmaSpace::by_physical(uint64_t ppn) const {
    uint32_t index = by_physical_.find(ppn);
    return index == PageIndex::kNone ? nullptr : &pages_[index];
}

// A page in use is in both indexes under the same position in pages_, so a lookup from either side
// finds the same record. The caller makes sure that neither vpn nor ppn is taken, as insert
// doesn't check. A freed slot is reused before pages_ grows.
DmaSpace::Page& DmaSpace::add_page(uint64_t vpn, uint64_t ppn) {
    uint32_t index;
    if (free_pages_.empty()) {
        index = static_cast<uint32_t>(pages_.size());
        pages_.emplace_back();
    } else {
        index = free_pages_.back();
        free_pages_.pop_back();
    }
    Page& page = pages_[index];
    page.va_page = vpn;
    page.ppn = ppn;
    page.ranges.clear();
    page.watched = false;
    page.written.clear();
    by_virtual_.insert(vpn, index);
    by_physical_.insert(ppn, index);
    return page;
}

// Both indexes lose the page before its slot goes to the free list. Clearing idle also makes
// entries still in idle_ for this slot stale.
void DmaSpace::remove_page(uint32_t index) {
    Page& page = pages_[index];
    by_virtual_.erase(page.va_page);
    by_physical_.erase(page.ppn);
    page.ranges.clear();
    page.watched = false;
    page.written.clear();
    page.idle = false;
    free_pages_.push_back(index);
}

// A page whose last range is gone keeps its physical number for a while, so mapping the same
// memory again can find it at the same address. Each idling gets a new sequence number.
void DmaSpace::idle_page(uint32_t index) {
    Page& page = pages_[index];
    page.idle = true;
    page.idle_since = ++idle_sequence_;
    idle_.push_back(IdleEntry{index, page.idle_since});
    // An entry counts only if the page is still idle with the same sequence. A page that idled as
    // 5, was mapped again and idled as 9 has two entries; the first is skipped when it reaches the
    // front.
    while (idle_.size() > kIdlePages) {
        IdleEntry oldest = idle_.front();
        idle_.pop_front();
        const Page& p = pages_[oldest.index];
        if (p.idle && p.idle_since == oldest.sequence)
            remove_page(oldest.index);
    }
}

void DmaSpace::drop_idle_pages() {
    for (const IdleEntry& e : idle_) {
        const Page& p = pages_[e.index];
        if (p.idle && p.idle_since == e.sequence)
            remove_page(e.index);
    }
    idle_.clear();
}

// Takes the first physical page from next_page_ on that is free or held only by an idle page,
// which is evicted for it. With discontiguous_ set, the next search starts one page further: after
// 100 it starts at 102, so the two are not adjacent.
uint64_t DmaSpace::allocate_page() {
    uint64_t ppn = next_page_;
    for (;; ++ppn) {
        uint32_t index = by_physical_.find(ppn);
        if (index == PageIndex::kNone)
            break;
        if (pages_[index].idle) {
            remove_page(index);
            break;
        }
    }
    next_page_ = ppn + (discontiguous_ ? 2 : 1);
    return ppn;
}

void DmaSpace::place_next(uint64_t physical) {
    next_page_ = std::max(physical, kLowestPhysicalAddress) / kPageSize;
}

namespace {

// Whether the pages [first, first + count) keep every byte within the limits.
bool run_fits(uint64_t first, uint64_t count, const DmaLimits& limits) {
    uint64_t begin = first * kPageSize;
    uint64_t last = (first + count) * kPageSize - 1;
    if (begin < std::max(limits.lowest, kLowestPhysicalAddress) || last > limits.highest)
        return false;
    // A boundary of 0 means none. Otherwise the first and last byte must fall between the same two
    // multiples: with 0x10000, a run 0xE000-0x11FFF has quotients 0 and 1 and fails.
    return limits.boundary == 0 || begin / limits.boundary == last / limits.boundary;
}

}  // namespace

bool DmaSpace::find_run(uint64_t count, const DmaLimits& limits, uint64_t* first) const {
    uint64_t lowest = std::max(limits.lowest, kLowestPhysicalAddress);
    uint64_t low_page = (lowest + kPageSize - 1) / kPageSize;
    if (limits.highest < kPageSize - 1)
        return false;
    if (limits.boundary != 0 && count * kPageSize > limits.boundary)
        return false;  // always crosses one
    // The page after the last one that lies wholly at or below highest. With 4096-byte pages,
    // 0x1FFF gives 2 and 0x1FFE gives 1, as page 1 would then miss its last byte.
    uint64_t end_page =
        limits.highest / kPageSize + (limits.highest % kPageSize == kPageSize - 1 ? 1 : 0);
    // Candidates from `start` while they begin before `stop`: a boundary inside the run moves
    // it to the next multiple, a page in use to the first free page after it.
    auto search = [&](uint64_t start, uint64_t stop) {
        for (uint64_t p = start; p < stop && p + count <= end_page;) {
            uint64_t begin = p * kPageSize;
            uint64_t last = (p + count) * kPageSize - 1;
            if (limits.boundary != 0 && begin / limits.boundary != last / limits.boundary) {
                // With 4096-byte pages, a 0x10000 boundary and 4 pages, p = 14 covers
                // 0xE000-0x11FFF and moves to 16.
                p = ((begin / limits.boundary + 1) * limits.boundary + kPageSize - 1) / kPageSize;
                continue;
            }
            uint64_t used = p;
            while (used < p + count && by_physical(used) == nullptr)
                ++used;
            if (used == p + count) {
                *first = p;
                return true;
            }
            p = used + 1;
            while (by_physical(p) != nullptr)
                ++p;
        }
        return false;
    };
    uint64_t cursor =
        std::max(next_page_ + (discontiguous_ ? 1 : 0), low_page);  // a gap before the run
    // First upwards from the cursor, then the pages below it. stop limits only where a run starts,
    // so a run found in the second pass may extend past the cursor.
    return search(cursor, UINT64_MAX) || search(low_page, cursor);
}

// Returns how far the bytes from offset on are covered without a gap, or offset itself if it is
// not covered. The ranges are in no order and may overlap, so passes repeat until none extends the
// end: with 0x80-0x100 listed before 0-0x80, offset 0 reaches 0x80 in the first pass and 0x100 in
// the second.
uint32_t DmaSpace::covered_from(const Page& page, uint32_t offset) {
    uint32_t end = offset;
    bool grew = true;
    while (grew) {
        grew = false;
        for (const Range& r : page.ranges) {
            if (r.begin <= end && r.end > end) {
                end = r.end;
                grew = true;
            }
        }
    }
    return end;
}

// Keeps one string per owner name. The unique_ptr holds its address steady while owners_ grows, so
// ranges can store the pointer, and nearest compares owners by pointer.
const std::string* DmaSpace::owner_name(std::string_view owner) {
    for (const auto& known : owners_) {
        if (*known == owner)
            return known.get();
    }
    owners_.push_back(std::make_unique<const std::string>(owner));
    return owners_.back().get();
}

bool DmaSpace::map(const void* va, size_t length, std::string_view owner, bool contiguous) {
    return map_pages(va, length, owner, contiguous, DmaLimits{});
}

bool DmaSpace::map_within(const void* va, size_t length, std::string_view owner,
                          const DmaLimits& limits) {
    return map_pages(va, length, owner, true, limits);
}

// Decides a contiguous run's placement before it records ranges, so a refusal adds no page or
// range; the idle pages are gone by then, though. Without contiguous, the limits are not looked
// at.
bool DmaSpace::map_pages(const void* va, size_t length, std::string_view owner, bool contiguous,
                         const DmaLimits& limits) {
    if (length == 0)
        return true;
    uint64_t start = reinterpret_cast<uintptr_t>(va);
    uint64_t first = start / kPageSize;
    uint64_t last = (start + length - 1) / kPageSize;
    uint64_t count = last - first + 1;

    // Physical page of each virtual page: existing ones are kept, new ones allocated.
    uint64_t base = 0;
    if (contiguous) {
        // Idle pages would pin parts of the buffer to old physical numbers or block a free run.
        drop_idle_pages();
        bool have_base = false;
        for (uint64_t i = 0; i < count; ++i) {
            const Page* page = by_virtual(first + i);
            if (page == nullptr)
                continue;
            // The first page already mapped fixes the whole run: if it is page i = 2 of the buffer
            // at physical page 50, base is 48, and each other mapped page must sit at 48 + its own
            // i. The check on ppn < i keeps the subtraction from wrapping.
            if (!have_base) {
                if (page->ppn < i)
                    return false;
                base = page->ppn - i;
                have_base = true;
            } else if (page->ppn != base + i) {
                return false;
            }
        }
        if (have_base) {
            if (!run_fits(base, count, limits))
                return false;
            // Pages still to be added must find their place in the run free, as a physical page
            // stands for one virtual page.
            for (uint64_t i = 0; i < count; ++i) {
                if (by_virtual(first + i) == nullptr && by_physical(base + i) != nullptr)
                    return false;
            }
        } else {
            if (!find_run(count, limits, &base))
                return false;
            if (base >= next_page_)
                next_page_ = base + count + (discontiguous_ ? 1 : 0);  // and a gap after it
        }
    }

    const std::string& driver = host_.current_driver();
    const std::string* owner_name = this->owner_name(owner);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t vpn = first + i;
        uint32_t index = by_virtual_.find(vpn);
        Page* page = index != PageIndex::kNone
                         ? &pages_[index]
                         : &add_page(vpn, contiguous ? base + i : allocate_page());
        // Takes the page back into use. An entry it has in idle_ stays there but no longer
        // matches, so the cap won't evict the page.
        page->idle = false;
        uint32_t begin = i == 0 ? static_cast<uint32_t>(start % kPageSize) : 0;
        uint32_t end = i == count - 1 ? static_cast<uint32_t>((start + length - 1) % kPageSize + 1)
                                      : static_cast<uint32_t>(kPageSize);
        // A buffer leaves one range on each page it touches, and unmap looks for the same bounds.
        // Overlapping and equal ranges are kept side by side, so a buffer mapped twice takes two
        // unmaps. owner and driver are pointers, and the strings must outlive the range.
        Range& range = page->ranges.emplace_back();
        range.begin = begin;
        range.end = end;
        range.owner = owner_name;
        range.driver = &driver;
    }
    return true;
}

// On each page the bounds must equal those of a mapped range; half of a range is refused with a
// violation.
void DmaSpace::unmap(const void* va, size_t length) {
    if (length == 0)
        return;
    uint64_t start = reinterpret_cast<uintptr_t>(va);
    uint64_t first = start / kPageSize;
    uint64_t last = (start + length - 1) / kPageSize;
    auto bounds = [&](uint64_t vpn, uint32_t* begin, uint32_t* end) {
        page_bounds(start, length, vpn, begin, end);
    };
    if (first == last) {
        // Within one page: the one lookup finds the range, or that there is none.
        uint32_t index = by_virtual_.find(first);
        if (index != PageIndex::kNone &&
            remove_range(index, start % kPageSize, (start + length - 1) % kPageSize + 1))
            return;
        host_.violation("DMA unmap", "unmap of memory that was not mapped",
                        std::to_string(length) + " bytes at " + hex(start) +
                            " were not handed to devices as one buffer");
        return;
    }
    // Check every page first so that a bad unmap changes nothing.
    for (uint64_t vpn = first; vpn <= last; ++vpn) {
        uint32_t begin, end;
        bounds(vpn, &begin, &end);
        const Page* page = by_virtual(vpn);
        bool found = false;
        if (page != nullptr) {
            for (const Range& r : page->ranges) {
                if (r.begin == begin && r.end == end) {
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            host_.violation("DMA unmap", "unmap of memory that was not mapped",
                            std::to_string(length) + " bytes at " + hex(start) +
                                " were not handed to devices as one buffer");
            return;
        }
    }
    // Each page passed the check and is visited once, so its range is still there. Idling one page
    // evicts only pages without ranges and can't take a later one of this buffer.
    for (uint64_t vpn = first; vpn <= last; ++vpn) {
        uint32_t begin, end;
        bounds(vpn, &begin, &end);
        remove_range(by_virtual_.find(vpn), begin, end);
    }
}

bool DmaSpace::remove_range(uint32_t index, uint64_t begin, uint64_t end) {
    Page& page = pages_[index];
    for (size_t i = page.ranges.size(); i-- > 0;) {
        if (page.ranges[i].begin == begin && page.ranges[i].end == end) {
            // Order among a page's ranges carries no meaning: the last one fills the gap.
            if (i + 1 != page.ranges.size())
                std::swap(page.ranges[i], page.ranges.back());
            page.ranges.pop_back();
            if (page.watched)  // no longer the device's to write
                remove_extent(page.written, static_cast<uint32_t>(begin),
                              static_cast<uint32_t>(end));
            if (page.ranges.empty())
                idle_page(index);
            return true;
        }
    }
    return false;
}

// Walks page by page; each page must be covered from the current offset to the buffer's end or the
// page's end, whichever comes first. A zero length counts as mapped.
bool DmaSpace::is_mapped(const void* va, size_t length) const {
    uint64_t start = reinterpret_cast<uintptr_t>(va);
    uint64_t cursor = start;
    uint64_t end = start + length;
    while (cursor < end) {
        const Page* page = by_virtual(cursor / kPageSize);
        if (page == nullptr)
            return false;
        uint32_t offset = static_cast<uint32_t>(cursor % kPageSize);
        uint64_t need = std::min<uint64_t>(kPageSize, offset + (end - cursor));
        if (covered_from(*page, offset) < need)
            return false;
        cursor += need - offset;
    }
    return true;
}

// Fails only if the first byte is not mapped. The run grows while the coverage reaches the page's
// end and the next virtual page has the next physical number: with 4096-byte pages, offset 0xF00
// on physical page 8 and 0x200 mapped bytes at the start of page 9 give 0x300.
bool DmaSpace::translate(const void* va, uint64_t* physical, uint32_t* contiguous,
                         size_t limit) const {
    uint64_t start = reinterpret_cast<uintptr_t>(va);
    uint64_t vpn = start / kPageSize;
    const Page* first = by_virtual(vpn);
    if (first == nullptr)
        return false;
    uint32_t offset = static_cast<uint32_t>(start % kPageSize);
    const Page* page = first;
    uint32_t end = covered_from(*page, offset);
    if (end == offset)
        return false;
    uint64_t cap = std::min<uint64_t>(limit, UINT32_MAX);
    uint64_t run = end - offset;
    uint64_t ppn = first->ppn;
    while (end == kPageSize && run < cap) {
        const Page* next = by_virtual(++vpn);
        if (next == nullptr || next->ppn != ppn + 1)
            break;
        ppn = next->ppn;
        page = next;
        end = covered_from(*page, 0);
        run += end;
    }
    if (physical)
        *physical = first->ppn * kPageSize + offset;
    if (contiguous)
        *contiguous = static_cast<uint32_t>(std::min(run, cap));
    return true;
}

// Gives one segment per translated run, in buffer order. An empty result means either length 0 or
// an unmapped byte somewhere; a partial list is never returned. The loop ends because a successful
// translate gives at least 1 byte.
std::vector<DmaSegment> DmaSpace::segments(const void* va, size_t length) const {
    std::vector<DmaSegment> result;
    const uint8_t* cursor = static_cast<const uint8_t*>(va);
    size_t remaining = length;
    while (remaining > 0) {
        uint64_t physical;
        uint32_t run;
        if (!translate(cursor, &physical, &run, remaining))
            return {};
        result.push_back(DmaSegment{physical, run});
        cursor += run;
        remaining -= run;
    }
    return result;
}

// Every byte of [physical, physical+length) must be handed out. On failure: one violation
// naming the first byte that is not, and the nearest mapping.
bool DmaSpace::check(uint64_t physical, size_t length, const char* what) {
    uint64_t cursor = physical;
    uint64_t end = physical + length;
    // A range that runs past the top of the address space skips the walk and is reported at its
    // first byte.
    bool wrapped = end < physical;
    while (!wrapped && cursor < end) {
        const Page* page = by_physical(cursor / kPageSize);
        if (page == nullptr)
            break;
        uint32_t offset = static_cast<uint32_t>(cursor % kPageSize);
        uint64_t need = std::min<uint64_t>(kPageSize, offset + (end - cursor));
        uint32_t covered = covered_from(*page, offset);
        if (covered < need) {
            cursor = (cursor / kPageSize) * kPageSize + covered;
            break;
        }
        cursor += need - offset;
    }
    if (!wrapped && cursor >= end)
        return true;
    std::string driver;
    std::string near = nearest(cursor, &driver);
    std::string message = std::string(what) + " of " + std::to_string(length) +
                          " bytes at physical " + hex(physical) + " reaches " + hex(cursor) +
                          ", which was not handed out; nearest mapping: " + near;
    // With no driver current, the violation is raised in the scope of the nearest mapping's
    // driver, if that has a name.
    if (host_.current_driver().empty() && !driver.empty()) {
        DriverScope scope(host_, driver);
        host_.violation(what, "DMA outside handed-out memory", std::move(message));
    } else {
        host_.violation(what, "DMA outside handed-out memory", std::move(message));
    }
    return false;
}

// The mapped range closest to `physical`, extended across physically adjacent pages where
// the same buffer continues, as "'owner' at 0xA-0xB (N bytes, driver)".
std::string DmaSpace::nearest(uint64_t physical, std::string* driver) const {
    // Only on a violation: the mapped pages in physical order.
    std::vector<const Page*> order;
    order.reserve(by_physical_.size());
    for (const Page& page : pages_) {
        if (!page.ranges.empty())
            order.push_back(&page);
    }
    std::sort(order.begin(), order.end(),
              [](const Page* x, const Page* y) { return x->ppn < y->ppn; });
    uint64_t ppn = physical / kPageSize;
    const Range* best = nullptr;
    uint64_t best_ppn = 0;
    uint64_t best_distance = UINT64_MAX;
    auto consider = [&](const Page* page) {
        for (const Range& r : page->ranges) {
            uint64_t begin = page->ppn * kPageSize + r.begin;
            uint64_t end = page->ppn * kPageSize + r.end;
            // end is exclusive, so the byte right after a range is at distance 1 and only a byte
            // inside is at 0.
            uint64_t distance = physical < begin  ? begin - physical
                                : physical >= end ? physical - end + 1
                                                  : 0;
            if (distance < best_distance) {
                best_distance = distance;
                best = &r;
                best_ppn = page->ppn;
            }
        }
    };
    auto at = std::lower_bound(order.begin(), order.end(), ppn,
                               [](const Page* p, uint64_t n) { return p->ppn < n; });
    // at is the first page at or above ppn. If it is ppn itself, its ranges may lie farther off
    // than the next page's, so that one counts too; pages beyond can't be closer.
    if (at != order.end()) {
        consider(*at);
        auto after = std::next(at);
        if ((*at)->ppn == ppn && after != order.end())
            consider(*after);
    }
    if (at != order.begin())
        consider(*std::prev(at));
    if (best == nullptr)
        return "none (no memory is handed out)";

    auto continues = [&](uint64_t page_number, bool from_start) -> const Range* {
        const Page* page = by_physical(page_number);
        if (page == nullptr)
            return nullptr;
        for (const Range& r : page->ranges) {
            if (r.owner == best->owner && (from_start ? r.begin == 0 : r.end == kPageSize))
                return &r;
        }
        return nullptr;
    };
    uint64_t begin = best_ppn * kPageSize + best->begin;
    uint64_t end = best_ppn * kPageSize + best->end;
    // Goes down while the range starts at a page start. With 4096-byte pages, a buffer at
    // 0x5F00-0x8000 whose best range is on page 7 is followed through page 6 to 0x5F00 and stops
    // there, as that isn't a page start.
    for (uint64_t p = best_ppn; begin % kPageSize == 0 && p > 0;) {
        const Range* r = continues(--p, false);
        if (r == nullptr)
            break;
        begin = p * kPageSize + r->begin;
    }
    for (uint64_t p = best_ppn; end % kPageSize == 0;) {
        const Range* r = continues(++p, true);
        if (r == nullptr)
            break;
        end = p * kPageSize + r->end;
    }
    if (driver)
        *driver = *best->driver;
    return "'" + *best->owner + "' at " + hex(begin) + "-" + hex(end) + " (" +
           std::to_string(end - begin) + " bytes" +
           (best->driver->empty() ? std::string() : ", " + *best->driver) + ")";
}

// The page of an access that lies within one page and is all mapped, else nullptr: the one
// lookup serves both the check and the transfer (a command, a descriptor list, a completion,
// a page of data).
DmaSpace::Page* DmaSpace::mapped_page_of(uint64_t physical, size_t length) {
    uint64_t offset = physical % kPageSize;
    // This test comes first: it keeps offset + length within the page and so from wrapping.
    // nullptr need not mean an unmapped byte, as an access across pages gets it too; the caller
    // then goes through check.
    if (length > kPageSize - offset)
        return nullptr;
    uint32_t index = by_physical_.find(physical / kPageSize);
    if (index == PageIndex::kNone)
        return nullptr;
    Page& page = pages_[index];
    if (covered_from(page, static_cast<uint32_t>(offset)) < offset + length)
        return nullptr;
    return &page;
}

bool DmaSpace::read(uint64_t physical, void* destination, size_t length) {
    if (length == 0)
        return true;
    if (const Page* page = mapped_page_of(physical, length)) {
        std::memcpy(destination,
                    reinterpret_cast<const void*>(page->va_page * kPageSize + physical % kPageSize),
                    length);
        return true;
    }
    // check covers the whole access before the first byte is copied, so a refused read leaves the
    // destination as it was. It also means that each page lookup in the loop succeeds.
    if (!check(physical, length, "DMA read"))
        return false;
    uint8_t* out = static_cast<uint8_t*>(destination);
    while (length > 0) {
        const Page& page = *by_physical(physical / kPageSize);
        size_t offset = physical % kPageSize;
        size_t n = std::min(length, kPageSize - offset);
        std::memcpy(out, reinterpret_cast<const void*>(page.va_page * kPageSize + offset), n);
        out += n;
        physical += n;
        length -= n;
    }
    return true;
}

bool DmaSpace::write(uint64_t physical, const void* source, size_t length) {
    if (length == 0)
        return true;
    if (Page* page = mapped_page_of(physical, length)) {
        uint32_t offset = static_cast<uint32_t>(physical % kPageSize);
        std::memcpy(reinterpret_cast<void*>(page->va_page * kPageSize + offset), source, length);
        if (page->watched)
            add_extent(page->written, offset, offset + static_cast<uint32_t>(length));
        return true;
    }
    if (!check(physical, length, "DMA write"))
        return false;
    const uint8_t* in = static_cast<const uint8_t*>(source);
    while (length > 0) {
        Page& page = pages_[by_physical_.find(physical / kPageSize)];
        size_t offset = physical % kPageSize;
        size_t n = std::min(length, kPageSize - offset);
        std::memcpy(reinterpret_cast<void*>(page.va_page * kPageSize + offset), in, n);
        if (page.watched)
            add_extent(page.written, static_cast<uint32_t>(offset),
                       static_cast<uint32_t>(offset + n));
        in += n;
        physical += n;
        length -= n;
    }
    return true;
}

// ---- watched writes ---------------------------------------------------------------------

void DmaSpace::add_extent(std::vector<Extent>& extents, uint32_t begin, uint32_t end) {
    // Extents stay sorted and apart, without touching. i becomes the first extent that ends at or
    // after begin, j the first that starts after end; those between merge into the new one. Adding
    // 16-32 to 0-16 and 32-48 gives i = 0, j = 2 and one extent 0-48.
    size_t i = 0;
    while (i < extents.size() && extents[i].end < begin)
        ++i;
    size_t j = i;
    while (j < extents.size() && extents[j].begin <= end) {
        begin = std::min(begin, extents[j].begin);
        end = std::max(end, extents[j].end);
        ++j;
    }
    if (j == i + 1) {
        extents[i] = Extent{begin, end};
        return;
    }
    if (i == extents.size()) {  // after every extent (the first write of a watched page, mostly)
        extents.push_back(Extent{begin, end});
        return;
    }
    extents.erase(extents.begin() + static_cast<std::ptrdiff_t>(i),
                  extents.begin() + static_cast<std::ptrdiff_t>(j));
    extents.insert(extents.begin() + static_cast<std::ptrdiff_t>(i), Extent{begin, end});
}

// Keeps the list sorted while it cuts: taking 40-60 out of 0-100 leaves 0-40 and 60-100. Extents
// cut on one side shrink in place.
void DmaSpace::remove_extent(std::vector<Extent>& extents, uint32_t begin, uint32_t end) {
    for (size_t i = 0; i < extents.size();) {
        Extent e = extents[i];
        if (e.end <= begin || e.begin >= end) {
            ++i;
        } else if (e.begin < begin && e.end > end) {  // split in two
            extents[i].end = begin;
            extents.insert(extents.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           Extent{end, e.end});
            return;
        } else if (e.begin < begin) {
            extents[i++].end = begin;
        } else if (e.end > end) {
            extents[i++].begin = end;
        } else {
            extents.erase(extents.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// Starts a new round for the buffer: its bytes count as unwritten from here. Pages without a
// record are skipped.
void DmaSpace::watch_writes(const void* va, size_t length) {
    if (length == 0)
        return;
    uint64_t start = reinterpret_cast<uintptr_t>(va);
    for (uint64_t vpn = start / kPageSize; vpn <= (start + length - 1) / kPageSize; ++vpn) {
        uint32_t index = by_virtual_.find(vpn);
        if (index == PageIndex::kNone)
            continue;
        Page& page = pages_[index];
        uint32_t begin, end;
        page_bounds(start, length, vpn, &begin, &end);
        // Watching applies to the whole page, so device writes next to the buffer are recorded as
        // well. If the page was already watched, only this buffer's bytes are forgotten and a
        // neighbour's record stays.
        if (!page.watched) {
            page.watched = true;
            page.written.clear();
        } else if (begin == 0 && end == kPageSize) {
            page.written.clear();
        } else {
            remove_extent(page.written, begin, end);
        }
    }
}

// Lists the buffer's bytes with no recorded device write since watch_writes, as offsets from va.
// With 16-32 written in a 64-byte buffer at a page start, the runs are offset 0, length 16 and
// offset 32, length 32.
std::vector<ByteRun> DmaSpace::unwritten_runs(const void* va, size_t length) const {
    std::vector<ByteRun> runs;
    if (length == 0)
        return runs;
    uint64_t start = reinterpret_cast<uintptr_t>(va);
    auto add = [&](uint64_t from, uint64_t to) {  // virtual addresses
        if (!runs.empty() && runs.back().offset + runs.back().length == from - start) {
            runs.back().length += to - from;
        } else {
            runs.push_back(
                ByteRun{static_cast<size_t>(from - start), static_cast<size_t>(to - from)});
        }
    };
    for (uint64_t vpn = start / kPageSize; vpn <= (start + length - 1) / kPageSize; ++vpn) {
        uint32_t begin, end;
        page_bounds(start, length, vpn, &begin, &end);
        uint64_t base = vpn * kPageSize;
        const Page* page = by_virtual(vpn);
        if (page == nullptr || !page->watched) {
            add(base + begin, base + end);
            continue;
        }
        uint32_t cursor = begin;
        // Needs the extents in order: cursor is the end of what is done, and each gap before an
        // extent becomes a run. An extent may begin before the buffer or end after it.
        for (const Extent& e : page->written) {
            if (e.end <= cursor)
                continue;
            if (e.begin >= end)
                break;
            if (e.begin > cursor)
                add(base + cursor, base + e.begin);
            cursor = std::max(cursor, e.end);
        }
        if (cursor < end)
            add(base + cursor, base + end);
    }
    return runs;
}

// Gives one pointer for the whole range, which needs pages that follow each other in virtual
// memory as they do in physical. Otherwise, or if a byte in the range isn't mapped, it returns
// nullptr and raises no violation. Writes through the pointer are not recorded for watched pages.
void* DmaSpace::host_pointer(uint64_t physical, size_t length) {
    const Page* first = by_physical(physical / kPageSize);
    if (first == nullptr)
        return nullptr;
    uint64_t va = first->va_page * kPageSize + physical % kPageSize;
    uint64_t cursor = physical;
    uint64_t end = physical + length;
    if (end < physical)
        return nullptr;
    while (cursor < end) {
        const Page* p = by_physical(cursor / kPageSize);
        if (p == nullptr)
            return nullptr;
        // If physical page 8 is virtual page 100, physical page 10 must be virtual page 102.
        if (p->va_page != first->va_page + (p->ppn - first->ppn))
            return nullptr;
        uint32_t offset = static_cast<uint32_t>(cursor % kPageSize);
        uint64_t need = std::min<uint64_t>(kPageSize, offset + (end - cursor));
        if (covered_from(*p, offset) < need)
            return nullptr;
        cursor += need - offset;
    }
    return reinterpret_cast<void*>(va);
}

size_t DmaSpace::mapped_bytes() const {
    size_t total = 0;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const Page& page : pages_) {
        spans.clear();
        for (const Range& r : page.ranges)
            spans.emplace_back(r.begin, r.end);
        // Bytes under several ranges count once. Sorted by begin, 0-100 and 50-150 add 100 and
        // then 50, as reach is at 100 when the second one comes.
        std::sort(spans.begin(), spans.end());
        uint32_t reach = 0;
        for (const auto& [b, e] : spans) {
            uint32_t from = std::max(b, reach);
            if (e > from)
                total += e - from;
            reach = std::max(reach, e);
        }
    }
    return total;
}

}  // namespace sim
