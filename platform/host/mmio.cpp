// Register windows: one large inaccessible reservation of the process's address space, windows
// carved from it for BAR ranges, and routing of driver register accesses to the device model.
// The reserved pages are never made accessible: a direct dereference by a driver faults.
#include "mmio.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "host.h"
#include "pci.h"

namespace sim {

namespace {

// Hands out addresses that stand for device registers and turns accesses to them into calls on a
// device model. The constructor reserves one block of addresses; map takes the next piece of it
// for a BAR range and records a window, and map_bus_address finds the BAR first and then calls
// map. Reads and writes pass through check, which tests width, alignment and window in that order,
// and reach the model only if it succeeds. The offset of the next window only grows: unmapping
// drops the record but does not recycle the addresses, so a stale pointer cannot land in a newer
// window.
constexpr uint64_t kReservation = 64ull << 30;  // address space only, never touched
// Tried when the larger reservation fails, for example under an address space limit.
constexpr uint64_t kFallbackReservation = 4ull << 30;
constexpr uint64_t kWindowPage = 4096;
// Space before the first window and after each one, so that an access slightly past either end
// does not hit a neighbour.
constexpr uint64_t kGuardGap = 64 * 1024;

std::string hex(uint64_t v) {
    // The prefix, at most 16 digits and the terminator need 19 characters.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, v);
    return buffer;
}

uint64_t all_ones(unsigned width) {
    // Shifting a 64-bit value by 64 is undefined, so a width of 8 needs its own branch. Width 2
    // gives (1 << 16) - 1 = 0xFFFF.
    return width >= 8 ? UINT64_MAX : (uint64_t(1) << (8 * width)) - 1;
}

}  // namespace

MmioSpace::MmioSpace(Host& host) : host_(host) {
    for (uint64_t size : {kReservation, kFallbackReservation}) {
        void* p =
            mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            reserve_base_ = reinterpret_cast<uintptr_t>(p);
            reserve_size_ = size;
            break;
        }
    }
    // Still 0 means that both sizes failed. No window can be mapped without a reservation, so the
    // process ends here.
    if (reserve_base_ == 0) {
        std::fprintf(stderr, "cannot reserve address space for register windows\n");
        std::abort();
    }
    next_offset_ = kGuardGap;
}

MmioSpace::~MmioSpace() {
    if (reserve_base_ != 0)
        munmap(reinterpret_cast<void*>(reserve_base_), reserve_size_);
}

void* MmioSpace::map(PciFunction& fn, int bar, uint64_t offset, uint64_t length, bool io_space,
                     std::string driver) {
    uint64_t size = fn.bar_size(bar);
    // Comparing with size - offset cannot wrap as offset + length could, and the test before it
    // keeps the subtraction from underflowing.
    if (length == 0 || size == 0 || offset >= size || length > size - offset)
        return nullptr;
    uint64_t page_offset = offset % kWindowPage;
    // Rounds up to whole pages, counting the bytes before the start: offset 0x1010 with length
    // 0x100 covers 0x110 bytes of its page, so the span is 0x1000.
    uint64_t span = (page_offset + length + kWindowPage - 1) / kWindowPage * kWindowPage;
    if (next_offset_ + span + kGuardGap > reserve_size_)
        return nullptr;
    // The reservation is page aligned and the running offset stays a multiple of the page size, so
    // the result keeps the position of offset within its page.
    uintptr_t base = reserve_base_ + next_offset_ + page_offset;
    next_offset_ += span + kGuardGap;
    // The window keeps a plain pointer to the function, which must outlive it. Growing the vector
    // can move the windows, so a pointer returned by find does not survive a later map.
    windows_.push_back(MmioWindow{base, length, &fn, bar, offset, io_space, std::move(driver)});
    return reinterpret_cast<void*>(base);
}

void* MmioSpace::map_bus_address(uint64_t bus_address, uint64_t length, bool io_space,
                                 std::string driver) {
    for (const auto& fn : host_.pci().functions()) {
        for (int bar = 0; bar < fn->bar_count(); ++bar) {
            uint64_t size = fn->bar_size(bar);
            // I/O and memory addresses are separate spaces, so a matching number is not enough:
            // the kind of BAR must agree too.
            if (size == 0 || (fn->bar_kind(bar) == BarKind::Io) != io_space)
                continue;
            uint64_t start = fn->bar_address(bar);
            if (bus_address < start || bus_address - start >= size)
                continue;
            // The first BAR that contains the address decides. If the length overruns it, map
            // returns nullptr and no other BAR is tried.
            return map(*fn, bar, bus_address - start, length, io_space, std::move(driver));
        }
    }
    return nullptr;
}

bool MmioSpace::unmap(const void* base) {
    uintptr_t address = reinterpret_cast<uintptr_t>(base);
    for (size_t i = 0; i < windows_.size(); ++i) {
        // Only the exact address that map returned matches; one further inside the window does
        // not.
        if (windows_[i].base == address) {
            windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(i));
            // Erasing shifts the later windows down, so the remembered index may now name another
            // one. Index 0 is fine even for an empty list, since lookup checks the bound.
            last_hit_ = 0;
            return true;
        }
    }
    return false;
}

void MmioSpace::unmap_all(const std::string& driver) {
    std::erase_if(windows_, [&](const MmioWindow& w) { return w.driver == driver; });
    last_hit_ = 0;
}

const MmioWindow* MmioSpace::find(const volatile void* address) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    for (const MmioWindow& w : windows_) {
        // Tests one byte, where lookup needs the whole width to fit. The difference lets check
        // tell an access that runs off the end from one that starts outside.
        if (a >= w.base && a - w.base < w.length)
            return &w;
    }
    return nullptr;
}

bool MmioSpace::is_register_address(const volatile void* address) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    // Covers the whole reservation, guard gaps and unmapped windows included.
    return a >= reserve_base_ && a - reserve_base_ < reserve_size_;
}

// The window that holds all `width` bytes at `address`, or nullptr.
const MmioWindow* MmioSpace::lookup(uintptr_t address, unsigned width) {
    if (last_hit_ < windows_.size()) {
        const MmioWindow& w = windows_[last_hit_];
        if (address >= w.base && address - w.base + width <= w.length)
            return &w;
    }
    for (size_t i = 0; i < windows_.size(); ++i) {
        const MmioWindow& w = windows_[i];
        if (address >= w.base && address - w.base + width <= w.length) {
            last_hit_ = i;
            return &w;
        }
    }
    return nullptr;
}

bool MmioSpace::check(const char* call, const char* what, const volatile void* address,
                      unsigned width, const MmioWindow** window) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    // Must come before the alignment test, where a width of 0 would divide by zero.
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        host_.violation(call, "register access width",
                        std::string(what) + " of " + std::to_string(width) + " bytes at " + hex(a) +
                            ": registers are accessed 1, 2, 4 or 8 bytes at a time");
        return false;
    }
    if (a % width != 0) {
        host_.violation(call, "unaligned register access",
                        std::to_string(width) + "-byte " + what + " at " + hex(a) +
                            " is not aligned to its width");
        return false;
    }
    *window = lookup(a, width);
    if (*window != nullptr)
        return true;
    std::string message = std::to_string(width) + "-byte " + what + " at " + hex(a);
    if (const MmioWindow* w = find(address)) {
        message += " runs past the end of the window of BAR " + std::to_string(w->bar) + " of " +
                   w->function->name() + " at " + hex(w->base) + "-" + hex(w->base + w->length);
    } else {
        message += " is outside every mapped window";
        const MmioWindow* nearest = nullptr;
        uint64_t best = UINT64_MAX;
        for (const MmioWindow& w : windows_) {
            // Distance to the closest byte of the window. The byte just past the end counts as 1,
            // and no window contains the address at this point.
            uint64_t d = a < w.base ? w.base - a : a - (w.base + w.length) + 1;
            if (d < best) {
                best = d;
                nearest = &w;
            }
        }
        if (nearest != nullptr) {
            message += "; nearest: BAR " + std::to_string(nearest->bar) + " of " +
                       nearest->function->name() + " at " + hex(nearest->base) + "-" +
                       hex(nearest->base + nearest->length) + " mapped by " +
                       (nearest->driver.empty() ? std::string("the host") : nearest->driver);
        } else {
            message += "; no window is mapped";
        }
    }
    host_.violation(call, "register access outside a mapped window", std::move(message));
    return false;
}

uint64_t MmioSpace::read(const char* call, const volatile void* address, unsigned width) {
    const MmioWindow* w = nullptr;
    if (!check(call, "read", address, width, &w))
        return all_ones(width);
    uint64_t offset = w->bar_offset + (reinterpret_cast<uintptr_t>(address) - w->base);
    // The model may return more bits than were asked for; the mask cuts the result to the width.
    return w->function->device().bar_read(w->bar, offset, width) & all_ones(width);
}

void MmioSpace::write(const char* call, volatile void* address, unsigned width, uint64_t value) {
    const MmioWindow* w = nullptr;
    if (!check(call, "write", address, width, &w))
        return;
    uint64_t offset = w->bar_offset + (reinterpret_cast<uintptr_t>(address) - w->base);
    w->function->device().bar_write(w->bar, offset, width, value & all_ones(width));
}

}  // namespace sim
