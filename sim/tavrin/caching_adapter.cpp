// Register plumbing of the caching adapter model: configuration space and the two windows, the
// interrupt status and mask, the firmware state and event registers, the heartbeat, the warm-reset
// block, removal, and the mailbox with its four commands. Ring entries and firmware functions live
// in caching_entries.cpp, fabric work in caching_fabric.cpp.
#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/dma.h"
#include "sim/tavrin/caching_impl.h"
#include "sim/tavrin/caching_regs.h"

namespace sim::tavrin {

namespace {

constexpr unsigned kPcieCapability = 0x4C;  // device control at 0x54, as the driver writes it
constexpr unsigned kMsiCapability = 0x70;

}  // namespace

// Works out how many bytes the registers and both rings need, then picks the BAR1 size. With the
// default depths that is 0x100 + 256 * 64 = 0x4100 bytes, so doubling from 0x1000 stops at 0x8000.
// A configured size is kept even when it is smaller than the need.
CachingAdapter::CachingAdapter(CachingConfig config) : config_(std::move(config)) {
    uint64_t need =
        kw::kRings + uint64_t(config_.request_depth + config_.response_depth) * kw::kEntrySize;
    bar1_size_ = config_.bar1_size;
    if (!bar1_size_) {
        bar1_size_ = 0x1000;
        while (bar1_size_ < need)
            bar1_size_ *= 2;
    }
    // Sized by the ring depths and not by the window. When the window is smaller, bar_read() and
    // bar_write() turn away the offsets past its end before they get here.
    ring_.assign(need - kw::kRings, 0);
}

// The port is shared and may outlive the adapter, so both of its handlers are cleared here.
CachingAdapter::~CachingAdapter() {
    if (port_) {
        port_->set_receiver(nullptr);
        port_->set_link_handler(nullptr);
    }
}

// Valid only once attached() has set fn_; everything that schedules work or logs a protocol error
// depends on that.
Host& CachingAdapter::host() const {
    return fn_->host();
}

// Records and logs the violation but stops nothing. The caller must itself drop the access or
// answer with an error.
void CachingAdapter::protocol_error(const std::string& what) {
    state_.protocol_errors.push_back(what);
    host().warn("caching adapter " + fn_->name(), what);
}

bool CachingAdapter::dma_read(uint64_t address, void* out, uint64_t length) {
    if (length == 0)
        return true;
    // Unsigned overflow shows up as a sum below the start: 0xFFFFFFFFFFFFFFF0 + 0x20 gives 0x10. A
    // range that ends exactly at the top of the address space sums to 0 and is refused too.
    if (address + length < address) {
        protocol_error("DMA read of " + std::to_string(length) + " bytes at " +
                       caching_hex(address) + " wraps the address space");
        return false;
    }
    return fn_->dma().read(address, out, length);
}

bool CachingAdapter::dma_write(uint64_t address, const void* data, uint64_t length) {
    if (length == 0)
        return true;
    if (address + length < address) {
        protocol_error("DMA write of " + std::to_string(length) + " bytes at " +
                       caching_hex(address) + " wraps the address space");
        return false;
    }
    return fn_->dma().write(address, data, length);
}

void CachingAdapter::attached(PciFunction& fn) {
    // Must come first, because power_on() at the end schedules through host(), which goes through
    // fn_.
    fn_ = &fn;
    fn.set_ids(config_.vendor_id, kDeviceId, config_.subsystem_vendor_id, config_.subsystem_id,
               config_.revision, 0x0C0400);
    fn.add_bar(kControlBar, kControlSize, BarKind::Memory32);
    fn.add_bar(kSharedBar, bar1_size_, BarKind::Memory32);
    // Each offset is set just before its capability is added, so that the capability lands where
    // the driver expects it.
    fn.set_next_capability_offset(kPcieCapability);
    fn.add_pcie_capability(0x2810);
    fn.set_next_capability_offset(kMsiCapability);
    fn.add_msi_capability(1);
    fn.set_expansion_rom(config_.rom_base);
    fn.config()[0x3D] = 1;  // interrupt pin A
    power_on();
}

void CachingAdapter::config_written(unsigned offset, unsigned width) {
    (void)offset;
    (void)width;
    update_interrupt();  // MSI enable changes how the interrupt is delivered
}

// ---- firmware state ---------------------------------------------------------------------------

void CachingAdapter::set_firmware_state(uint32_t code, bool with_geometry) {
    // Clearing all eight registers keeps parameters of an earlier state or event from showing
    // beside the new code. A caller that wants its own parameter must therefore write it after
    // this call.
    state_.async_event.fill(0);
    state_.async_event[0] = code;
    if (with_geometry) {
        state_.async_event[1] = config_.request_ring_card_address;
        state_.async_event[3] = config_.response_ring_card_address;
        state_.async_event[5] = config_.request_depth;
        state_.async_event[6] = config_.response_depth;
        // With the default doorbells this is 0x00020001: mailbox value in the upper half, ring
        // value in the lower.
        state_.async_event[7] = uint32_t(config_.mailbox_doorbell) << 16 | config_.ring_doorbell;
    }
    // Any code other than kStarted also clears the flag and stops the heartbeat, so this one call
    // keeps state, flag and counter in step.
    state_.started = code == kw::kStarted;
    run_heartbeat(state_.started);
}

// Power-on: "not started", then "starting" at once and "started" after the configured time, unless
// a start-up fault holds the firmware elsewhere. The faults are read when the walk reaches them,
// so a test may set them right after attaching the function.
void CachingAdapter::power_on() {
    set_firmware_state(kw::kNotStarted, false);
    // Each delayed callback keeps the generation it was scheduled in and gives up if the number
    // has moved on, so a reset or removal during start-up cancels the rest of the walk.
    uint64_t gen = generation_;
    host().schedule(0, [this, gen] {
        if (gen != generation_)
            return;
        set_firmware_state(kw::kStarting, false);
        host().schedule(config_.start_time, [this, gen] {
            if (gen != generation_ || faults_.stuck_starting)
                return;
            if (faults_.init_failure) {
                set_firmware_state(kw::kInitFailure, false);
                // Written after set_firmware_state(), which would otherwise zero it again.
                state_.async_event[1] = faults_.init_failure_code;
                return;
            }
            if (faults_.deregistration_needed) {
                set_firmware_state(kw::kInitRequired, false);
                // Start-up stops here until the deregister mailbox command arrives; that command
                // clears the flag and schedules the move to kStarted.
                deregister_pending_ = true;
                return;
            }
            set_firmware_state(kw::kStarted, true);
        });
    });
}

// Returns the adapter to an empty, uninitialised state and schedules the recovery. The interrupt
// mask, the control register words and the mailbox attempt counts are left as they were.
void CachingAdapter::warm_reset() {
    ++state_.warm_resets;
    // Raised before anything is scheduled below, so callbacks from before the reset end while the
    // two recovery timers carry the new number. A second reset cancels those in the same way.
    ++generation_;
    stop_fabric();
    state_.status = 0;
    state_.initialised = state_.registered = state_.mailbox_running = false;
    state_.request_in = state_.request_out = state_.response_in = state_.response_out = 0;
    std::fill(ring_.begin(), ring_.end(), 0);
    response_backlog_.clear();
    good_handles_.clear();
    event_queue_.clear();
    consume_scheduled_ = good_flush_scheduled_ = false;
    last_mailbox_written_ = -1;
    // Needed after the status is zeroed: it lowers an asserted line and lets the next status bit
    // count as a new interrupt.
    update_interrupt();
    set_firmware_state(kw::kNotStarted, false);
    uint64_t gen = generation_;
    host().schedule(config_.reset_quiet_time, [this, gen] {
        if (gen == generation_)
            set_firmware_state(kw::kStarting, false);
    });
    // Timed from the reset itself, not from the end of the quiet time: with the defaults,
    // kStarting shows at 0.5 s and the outcome at 15 s.
    host().schedule(config_.restart_time, [this, gen] {
        if (gen != generation_)
            return;
        // Read when the timer fires, so a test can still change the outcome during recovery. The
        // ring geometry is reported only if the outcome is kStarted.
        uint16_t end = faults_.recovery_outcome;
        set_firmware_state(end, end == kw::kStarted);
    });
}

// No timer ticks the counter; it is worked out from elapsed time on each read. With base 5, a
// one-second period and 2.7 s since the start it returns 7. A zero period returns the base, which
// also avoids dividing by zero.
uint32_t CachingAdapter::heartbeat() const {
    if (!heartbeat_running_ || !config_.heartbeat_period)
        return heartbeat_base_;
    return heartbeat_base_ + uint32_t((host().now() - heartbeat_since_) / config_.heartbeat_period);
}

void CachingAdapter::run_heartbeat(bool running) {
    running = running && !faults_.heartbeat_frozen && !state_.gone;
    // Returning when nothing changes keeps heartbeat_since_ intact; restarting it on each call
    // would lose the part of a period already elapsed.
    if (running == heartbeat_running_)
        return;
    // Folds the steps counted so far into the base, and must run before heartbeat_running_ changes
    // because heartbeat() looks at that flag. The counter thus resumes from its old value after a
    // stop and does not return to 0.
    heartbeat_base_ = heartbeat();
    heartbeat_since_ = host().now();
    heartbeat_running_ = running;
}

void CachingAdapter::freeze_heartbeat(bool frozen) {
    // Setting the fault alone leaves a running counter going until the next run_heartbeat() call,
    // hence the call below. Unfreezing resumes counting only if the firmware is started.
    faults_.heartbeat_frozen = frozen;
    run_heartbeat(state_.started);
}

// ---- events and interrupts --------------------------------------------------------------------

void CachingAdapter::post_event(uint16_t code, std::array<uint32_t, 7> params, Nanoseconds delay) {
    // Captured when the event is posted, so a reset or removal during the delay drops it.
    uint64_t gen = generation_;
    host().schedule(delay, [this, gen, code, params] {
        if (gen != generation_ || state_.gone)
            return;
        std::array<uint32_t, 8> ev{};
        ev[0] = code;
        for (int i = 0; i < 7; ++i)
            ev[i + 1] = params[i];
        // Events go through the queue even when none is outstanding, which keeps them in the order
        // their delays expire.
        event_queue_.push_back(ev);
        deliver_next_event();
    });
}

// An event waits until the driver has acknowledged the one before it (status bit 2 clear).
void CachingAdapter::deliver_next_event() {
    if (event_queue_.empty() || (state_.status & kw::kStatusEvent))
        return;
    auto ev = event_queue_.front();
    event_queue_.pop_front();
    // Replaces all eight registers at once, so the driver has to read an event before
    // acknowledging it. The acknowledgement may bring the next one in immediately.
    state_.async_event = ev;
    state_.events.push_back(ev);
    if (ev[0] == kw::kStarted)
        state_.started = true;
    raise_status(kw::kStatusEvent);
}

void CachingAdapter::raise_status(uint32_t bits) {
    state_.status |= bits;
    update_interrupt();
}

// Derives the interrupt from status, mask and removal, and must be called after a change to any of
// them. Before attached() there is no function to signal, so it does nothing.
void CachingAdapter::update_interrupt() {
    if (!fn_)
        return;
    bool pending = (state_.status & state_.mask & kw::kStatusBits) != 0 && !state_.gone;
    if (fn_->msi_enabled()) {
        fn_->set_line(false);
        // A message goes out only when pending turns from false to true. A second status bit
        // raised while the first is unacknowledged sends none, but masking and then unmasking a
        // bit that is still set does send another.
        if (pending && !line_pending_) {
            ++state_.interrupts_raised;
            fn_->signal_msi();
        }
    } else {
        // The pin is level-driven and simply follows pending; only the counter looks at the rising
        // edge.
        if (pending && !line_pending_)
            ++state_.interrupts_raised;
        fn_->set_line(pending);
    }
    line_pending_ = pending;
}

void CachingAdapter::remove() {
    // Set before the calls below because run_heartbeat() and update_interrupt() both test it; a
    // later attempt to restart the heartbeat or raise an interrupt then has no effect.
    state_.gone = true;
    ++generation_;
    run_heartbeat(false);
    stop_fabric();
    update_interrupt();
    fn_->set_line(false);
}

// ---- windows ------------------------------------------------------------------------------------

uint64_t CachingAdapter::bar_read(int bar, uint64_t offset, unsigned width) {
    // The all-ones value for the access width, 0xFFFF for two bytes. Eight bytes are handled apart
    // because shifting a 64-bit value by 64 is undefined.
    uint64_t ones = width >= 8 ? ~uint64_t{0} : ((uint64_t{1} << (8 * width)) - 1);
    if (state_.gone)
        return ones;
    uint64_t size = bar == kControlBar ? kControlSize : bar1_size_;
    if ((bar != kControlBar && bar != kSharedBar) || offset + width > size) {
        protocol_error("read of " + std::to_string(width) + " bytes at BAR" + std::to_string(bar) +
                       " offset " + caching_hex(offset) + ", outside the window");
        return ones;
    }
    // Ring memory takes any width and alignment, unlike the registers below it. Bytes are put
    // together in little-endian order, and those past the rings but inside the window read as 0:
    // with the defaults, offsets 0x4100 to 0x7FFF.
    if (bar == kSharedBar && offset >= kw::kRings) {
        uint64_t at = offset - kw::kRings, value = 0;
        for (unsigned i = 0; i < width; ++i)
            value |= uint64_t(at + i < ring_.size() ? ring_[at + i] : 0) << (8 * i);
        return value;
    }
    if (width != 4 || (offset & 3)) {
        protocol_error("register read of " + std::to_string(width) + " bytes at BAR" +
                       std::to_string(bar) + " offset " + caching_hex(offset) +
                       ": registers are 32-bit words");
        return ones;
    }
    return bar == kControlBar ? read_control(uint32_t(offset)) : read_shared(uint32_t(offset));
}

void CachingAdapter::bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) {
    if (state_.gone)
        return;
    uint64_t size = bar == kControlBar ? kControlSize : bar1_size_;
    if ((bar != kControlBar && bar != kSharedBar) || offset + width > size) {
        protocol_error("write of " + std::to_string(width) + " bytes at BAR" + std::to_string(bar) +
                       " offset " + caching_hex(offset) + ", outside the window");
        return;
    }
    if (bar == kSharedBar && offset >= kw::kRings) {
        // Passes the value twice because a ring write may be eight bytes wide, and only the last
        // argument keeps the upper half.
        write_shared(uint32_t(offset), uint32_t(value), width, value);
        return;
    }
    if (width != 4 || (offset & 3)) {
        protocol_error("register write of " + std::to_string(width) + " bytes at BAR" +
                       std::to_string(bar) + " offset " + caching_hex(offset) +
                       ": registers are 32-bit words");
        return;
    }
    if (bar == kControlBar)
        write_control(uint32_t(offset), uint32_t(value));
    else
        write_shared(uint32_t(offset), uint32_t(value), width, value);
}

uint32_t CachingAdapter::read_control(uint32_t offset) {
    switch (offset) {
        case kw::kHostStatus:
            if (faults_.status_all_ones_reads != 0) {
                // Uses up one injected failure without touching state_.status, so the real bits
                // are still there for a later read.
                --faults_.status_all_ones_reads;
                return 0xFFFFFFFFu;
            }
            return state_.status;
        case kw::kInterruptMask:
            return state_.mask;
        case kw::kPcieModuleA:
            return control_regs_.count(offset) ? control_regs_[offset] : 0x1F2E0000u;
        case kw::kPcieModuleB:
            return control_regs_.count(offset) ? control_regs_[offset] : 0x0000C0DEu;
        case kw::kTemperatureRegister:
            return 0x0000002Du;
    }
    // Mirrors the first 256 bytes of configuration space: a read at 0x40010 returns the word at
    // configuration offset 0x10.
    if (offset >= 0x40000 && offset < 0x40100)  // the function's configuration space
        return le32(fn_->config().data(), offset - 0x40000);
    // Until written, each word in these two blocks reads as a pattern made from its own offset:
    // 0x41804 gives 0x18041804. Distinct values make a mixed-up offset visible.
    if ((offset >= 0x41800 && offset < 0x41900) || (offset >= 0x41A00 && offset < 0x41B00))
        return control_regs_.count(offset) ? control_regs_[offset] : (offset & 0xFFFF) * 0x10001u;
    // Uses find() so that reading an unwritten register gives 0 without adding an entry to the
    // map.
    auto it = control_regs_.find(offset);
    return it == control_regs_.end() ? 0 : it->second;
}

void CachingAdapter::write_control(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kw::kDoorbell:
            // Both doorbells share this register and are told apart by the value alone, so the two
            // configured values must differ.
            if (value == config_.ring_doorbell)
                ring_doorbell();
            else if (value == config_.mailbox_doorbell)
                mailbox_doorbell();
            else
                protocol_error("doorbell written with " + caching_hex(value) +
                               ", neither the ring (" + caching_hex(config_.ring_doorbell) +
                               ") nor the mailbox (" + caching_hex(config_.mailbox_doorbell) +
                               ") doorbell value");
            return;
        case kw::kHostStatus: {
            // A bit written as 0 is acknowledged; bits written as 1 stay as they are.
            uint32_t before = state_.status;
            // Bits outside kStatusBits are forced to 1 in the operand and so survive. With status
            // 5, writing 3 leaves 1: bit 2 is acknowledged and bit 0 stays.
            state_.status &= value | ~kw::kStatusBits;
            update_interrupt();
            // Only a change of the event bit from set to clear releases the next queued event;
            // acknowledging other bits leaves the queue waiting.
            if ((before & kw::kStatusEvent) && !(state_.status & kw::kStatusEvent))
                deliver_next_event();
            return;
        }
        case kw::kInterruptMask:
            // Unmasking a bit that is already set in the status raises the interrupt straight away
            // through update_interrupt().
            state_.mask = value & kw::kStatusBits;
            update_interrupt();
            return;
    }
    if (offset >= kw::kWarmResetFirst && offset <= kw::kWarmResetLast) {
        state_.warm_reset_writes.emplace_back(offset, value);
        control_regs_[offset] = value;
        // The control register must already hold 2 when 3 is written to the go register. Written
        // the other way round, the values are stored but no reset happens.
        if (offset == kw::kWarmResetGo && value == 3 && control_regs_[kw::kWarmResetControl] == 2)
            warm_reset();
        return;
    }
    control_regs_[offset] = value;
}

uint32_t CachingAdapter::read_shared(uint32_t offset) {
    if (offset < kw::kMailboxOut)
        return mailbox_in_[offset / 4];
    if (offset < kw::kMailboxOut + 0x20)
        return mailbox_out_[(offset - kw::kMailboxOut) / 4];
    if (offset >= kw::kAsyncEvent && offset < kw::kAsyncEvent + 0x20)
        return state_.async_event[(offset - kw::kAsyncEvent) / 4];
    switch (offset) {
        case kw::kRequestIn:
            return state_.request_in;
        case kw::kRequestOut:
            return state_.request_out;
        case kw::kResponseIn:
            return state_.response_in;
        case kw::kResponseOut:
            return state_.response_out;
        // Gives the driver the mailbox doorbell value in the kInitRequired state, where
        // AsyncEvent7 is still 0 because no geometry has been reported.
        case kw::kDeregisterDoorbell:
            return uint32_t(config_.mailbox_doorbell) << 16;
        case kw::kHeartbeat:
            return heartbeat();
        case kw::kDeregisterFlag:
            return deregister_pending_ ? 1 : 0;
    }
    return 0;
}

// Index rule of both rings: an index moves forward only, and never past the other side's.
static bool within(uint16_t from, uint16_t to, uint16_t limit, uint16_t depth) {
    // Compares distances ahead of `from`, so wrapping needs no special case. At depth 128, from
    // 126 with limit 3, index 1 is 3 steps ahead of an allowed 5 and passes, while 10 is 12 ahead
    // and fails. An unchanged index passes. All arguments must be below the depth, which both
    // callers check for the written value first.
    return (to + depth - from) % depth <= (limit + depth - from) % depth;
}

void CachingAdapter::write_shared(uint32_t offset, uint32_t value, unsigned width, uint64_t raw) {
    if (offset >= kw::kRings) {
        uint64_t at = offset - kw::kRings;
        uint64_t request_bytes = uint64_t(config_.request_depth) * kw::kEntrySize;
        if (at + width > ring_.size()) {
            protocol_error("write at BAR1 offset " + caching_hex(offset) +
                           " beyond the response ring");
            return;
        }
        // Also refuses a write that starts in the last request entry and runs over into the
        // response ring.
        if (at >= request_bytes || at + width > request_bytes) {
            protocol_error("write at BAR1 offset " + caching_hex(offset) +
                           " into the response ring, which only the firmware writes");
            return;
        }
        uint16_t slot = uint16_t(at / kw::kEntrySize);
        uint16_t depth = config_.request_depth;
        uint16_t pending = uint16_t((state_.request_in + depth - state_.request_out) % depth);
        // Protects entries from the out-index up to, but not including, the in-index. With out
        // 126, in 2 and depth 128, four are pending: slot 1 is 3 steps on and refused, slot 2 is 4
        // steps on and free to fill.
        if ((slot + depth - state_.request_out) % depth < pending) {
            protocol_error("request entry " + std::to_string(slot) +
                           " written while published and not yet consumed (out " +
                           std::to_string(state_.request_out) + ", in " +
                           std::to_string(state_.request_in) + ")");
            return;
        }
        for (unsigned i = 0; i < width; ++i)
            ring_[at + i] = uint8_t(raw >> (8 * i));
        return;
    }
    if (offset < kw::kMailboxOut) {
        mailbox_in_[offset / 4] = value;
        // Remembered so that mailbox_doorbell() can check that MB0 came last.
        last_mailbox_written_ = int(offset / 4);
        return;
    }
    switch (offset) {
        case kw::kRequestIn: {
            uint16_t depth = config_.request_depth;
            // One slot before the out-index, so a full ring never looks like an empty one, where
            // the indexes are equal. A depth of 128 thus holds at most 127 entries.
            uint16_t limit = uint16_t((state_.request_out + depth - 1) % depth);
            if (value >= depth || !within(state_.request_in, uint16_t(value), limit, depth)) {
                protocol_error("request in-index " + std::to_string(value) +
                               " published past the "
                               "firmware's out-index " +
                               std::to_string(state_.request_out) + " (in " +
                               std::to_string(state_.request_in) + ", depth " +
                               std::to_string(depth) + ")");
                return;
            }
            // Publishing only moves the index; consumption is started by the ring doorbell.
            state_.request_in = uint16_t(value);
            return;
        }
        case kw::kResponseOut: {
            uint16_t depth = config_.response_depth;
            // Here the limit is the in-index itself, since the driver may consume everything that
            // was posted and leave the ring empty.
            if (value >= depth ||
                !within(state_.response_out, uint16_t(value), state_.response_in, depth)) {
                protocol_error("response out-index " + std::to_string(value) +
                               " published past "
                               "the firmware's in-index " +
                               std::to_string(state_.response_in) + " (out " +
                               std::to_string(state_.response_out) + ", depth " +
                               std::to_string(depth) + ")");
                return;
            }
            state_.response_out = uint16_t(value);
            // The new out-index may have freed slots, so answers held back for lack of room get
            // their chance now.
            flush_responses();
            return;
        }
    }
    protocol_error("write of " + caching_hex(value) + " to BAR1 offset " + caching_hex(offset) +
                   ", a register only the firmware writes");
}

// ---- mailbox ------------------------------------------------------------------------------------

std::optional<uint16_t> CachingAdapter::injected_mailbox_status(uint16_t command,
                                                                bool* no_completion) {
    // Counted before the search, so attempts without a matching fault count too. A fault with
    // attempt 2 therefore hits the second use of its command, and the first matching list entry
    // wins.
    unsigned attempt = ++mailbox_attempts_[command];
    for (const auto& f : faults_.mailbox) {
        if (f.command == command && (f.attempt == 0 || f.attempt == attempt)) {
            *no_completion = f.no_completion;
            return f.status;
        }
    }
    return std::nullopt;
}

// The driver writes MB15..MB1, then MB0, then rings the mailbox doorbell value.
void CachingAdapter::mailbox_doorbell() {
    if (state_.mailbox_running) {
        protocol_error("mailbox doorbell while command " +
                       caching_hex(state_.mailbox_commands.back()) + " still runs");
        return;
    }
    if (last_mailbox_written_ != 0) {
        protocol_error("mailbox doorbell with MB" + std::to_string(last_mailbox_written_) +
                       " written last; MB0 (the command) must be written last");
        return;
    }
    // Forces MB0 to be written again for each command; ringing the doorbell a second time without
    // that is refused.
    last_mailbox_written_ = -1;
    uint16_t command = uint16_t(mailbox_in_[0]);
    state_.mailbox_commands.push_back(command);
    state_.mailbox_running = true;
    uint64_t gen = generation_;
    bool no_completion = false;
    if (auto status = injected_mailbox_status(command, &no_completion)) {
        if (no_completion) {
            // The command counts as finished although no status bit is raised, so a driver that
            // times out can send another one without a protocol error.
            state_.mailbox_running = false;
            return;
        }
        std::array<uint32_t, 8> out{};
        // An injected status replaces the command entirely: an INIT FIRMWARE answered this way
        // neither marks the adapter initialised nor starts the fabric.
        out[0] = *status;
        host().schedule(config_.mailbox_time, [this, out, gen] { complete_mailbox(out, gen); });
        return;
    }
    std::array<uint32_t, 8> out{};
    out[0] = kw::kMbComplete;
    bool running = state_.started || state_.initialised;
    switch (command) {
        case kw::kAboutFirmware: {
            if (!running) {
                out[0] = kw::kMbCommandError;
                break;
            }
            uint8_t text[16] = {};
            // The text is cut at 16 bytes and padded with zeros. The eight characters of the
            // default version fill output mailboxes 1 and 2 and leave 3 and 4 at 0.
            std::memcpy(text, config_.version.data(), std::min<size_t>(16, config_.version.size()));
            for (int i = 0; i < 4; ++i)
                out[1 + i] = le32(text, 4 * i);
            break;
        }
        case kw::kInitFirmware:
            if (mailbox_in_[1] != 0) {
                protocol_error("INIT FIRMWARE with MB1 " + caching_hex(mailbox_in_[1]) +
                               ", must be 0");
                out[0] = kw::kMbParameterError;
            } else if (!state_.started) {
                out[0] = kw::kMbCommandError;
            } else {
                // Takes effect now, while the driver sees the completion only after mailbox_time,
                // so fabric work may already be under way by then.
                state_.initialised = state_.registered = true;
                start_fabric();
            }
            break;
        case kw::kDeregisterDriver:
            state_.registered = false;
            // Only a deregistration that start-up is waiting for moves the firmware on, one second
            // later; otherwise the command just clears the registration.
            if (deregister_pending_) {
                deregister_pending_ = false;
                host().schedule(kSecond, [this, gen] {
                    if (gen == generation_)
                        set_firmware_state(kw::kStarted, true);
                });
            }
            break;
        case kw::kExecuteIocb:
            if (mailbox_in_[1] != kw::kEntrySize) {
                protocol_error("Execute IOCB with MB1 " + std::to_string(mailbox_in_[1]) +
                               ", must be 64 (the entry size)");
                out[0] = kw::kMbParameterError;
                break;
            }
            if (!running) {
                out[0] = kw::kMbCommandError;
                break;
            }
            // MB2 holds the low and MB3 the high half of the entry's address. They are read when
            // the callback runs, so the driver must leave them unchanged until then.
            host().schedule(config_.mailbox_time, [this, gen] {
                if (gen == generation_)
                    execute_iocb(uint64_t(mailbox_in_[3]) << 32 | mailbox_in_[2], gen);
            });
            // Skips the common completion below because execute_iocb() completes the mailbox
            // itself once the entry has its reply.
            return;
        default:
            out[0] = kw::kMbInvalidCommand;
    }
    host().schedule(config_.mailbox_time, [this, out, gen] { complete_mailbox(out, gen); });
}

void CachingAdapter::complete_mailbox(std::array<uint32_t, 8> out, uint64_t generation) {
    if (generation != generation_ || state_.gone)
        return;
    // The output words are stored before the status bit is raised, so a driver that reacts to the
    // interrupt finds the answer in place.
    mailbox_out_ = out;
    state_.mailbox_running = false;
    raise_status(kw::kStatusMailbox);
}

// Execute IOCB: the 64-byte entry at `address` runs at once; its 64-byte reply goes right after it.
void CachingAdapter::execute_iocb(uint64_t address, uint64_t generation) {
    std::vector<uint8_t> entry(kw::kEntrySize);
    std::array<uint32_t, 8> out{};
    if (!dma_read(address, entry.data(), kw::kEntrySize)) {
        out[0] = kw::kMbParameterError;
        complete_mailbox(out, generation);
        return;
    }
    if (entry[0] != kw::kIoctl && entry[0] != kw::kTaskManagement) {
        protocol_error("Execute IOCB with entry type " + caching_hex(entry[0]) +
                       "; the mailbox runs firmware IOCTL (0x0B) and task-management (0x05) "
                       "entries");
        out[0] = kw::kMbParameterError;
        complete_mailbox(out, generation);
        return;
    }
    execute_entry(entry, [this, address, generation](std::vector<uint8_t> reply) {
        // The reply may arrive well after the call. Checking before the DMA keeps an entry from
        // before a reset or removal from writing into host memory.
        if (generation != generation_)
            return;
        std::array<uint32_t, 8> out{};
        out[0] = kw::kMbComplete;
        // Pads a short reply with zeros or cuts a longer one, so exactly 64 bytes are written. For
        // an entry at 0x1000 they go to 0x1040.
        reply.resize(kw::kEntrySize);
        if (!dma_write(address + kw::kEntrySize, reply.data(), kw::kEntrySize))
            out[0] = kw::kMbParameterError;
        complete_mailbox(out, generation);
    });
}

}  // namespace sim::tavrin
