// Register plumbing of the Tavrin model: configuration space and BARs at attach time, the
// register window's read and write handlers, the reset state machine, the semaphore and the
// status-block window, and the interrupt sequencer behind the RISC-to-host status register.
// Protocol work (mailbox commands, entries, FC) lives in the other files.
#include <algorithm>
#include <stdexcept>

#include "sim/tavrin/impl.h"
#include "sim/tavrin/regs.h"

namespace sim::tavrin {

// ---- RISC memory ----------------------------------------------------------------------------

uint32_t RiscRam::read(uint32_t address) const {
    // Memory is sparse, held in pages of 4096 words: address 0x20005 is slot 5 of page 0x20.
    // find() keeps a read from creating a page, so a word that was never written reads as 0.
    auto it = pages_.find(address / 4096);
    return it == pages_.end() ? 0 : it->second[address % 4096];
}

void RiscRam::write(uint32_t address, uint32_t word) {
    auto& page = pages_[address / 4096];
    auto& present = present_[address / 4096];
    // An empty vector marks a page that operator[] has just created. Both vectors are sized
    // together, so pages_ and present_ hold the same keys and read() and loaded() can index a page
    // they find without checking its size.
    if (page.empty()) {
        page.assign(4096, 0);
        present.assign(4096, false);
    }
    page[address % 4096] = word;
    present[address % 4096] = true;
}

// Tells a word that was written as zero from one that was never written, which read() cannot do
// because it returns 0 for both.
bool RiscRam::loaded(uint32_t address) const {
    auto it = present_.find(address / 4096);
    return it != present_.end() && it->second[address % 4096];
}

// ---- construction -----------------------------------------------------------------------------

TavrinAdapter::Impl::Impl(TavrinAdapter& adapter)
    : a(adapter),
      s(adapter.state_),
      f(adapter.faults_),
      c(adapter.config_),
      fam(*adapter.family_) {}

// Needs fn_, which attached() stores before it does anything else; the constructor must not call
// this.
Host& TavrinAdapter::Impl::host() const {
    return a.fn_->host();
}
DmaSpace& TavrinAdapter::Impl::dma() const {
    return a.fn_->dma();
}

// An empty transfer succeeds without reaching the DMA space, so its address is not looked at.
// dma_write() follows the same rule.
bool TavrinAdapter::Impl::dma_read(uint64_t address, void* out, size_t length) {
    if (length == 0)
        return true;
    return dma().read(address, out, length);
}

bool TavrinAdapter::Impl::dma_write(uint64_t address, const void* data, size_t length) {
    if (length == 0)
        return true;
    return dma().write(address, data, length);
}

// The parameter is moved from in the initializer list, so the body reads config_ only. impl_ is
// made last: its constructor binds references to state_, faults_ and config_ and dereferences
// family_, which has to be set by then.
TavrinAdapter::TavrinAdapter(TavrinConfig config) : config_(std::move(config)) {
    auto family = family_of_device(config_.device_id);
    if (!family)
        throw std::invalid_argument("not a Tavrin device ID the model builds");
    family_ = &family_info(*family);
    // The device ID decides the family even if the caller's flash_spec names another one. A ready
    // image in config_.flash takes precedence over the recipe.
    FlashSpec recipe = config_.flash_spec.value_or(FlashSpec{});
    recipe.family = *family;
    flash_ = config_.flash ? *config_.flash : build_flash(recipe);
    // An NVRAM part exists only for families that have one. If the configuration gives no
    // contents, they are built from the same recipe as the flash.
    if (family_->nvram_part)
        nvram_part_ = config_.nvram_part.empty() ? build_nvram_part(recipe) : config_.nvram_part;
    impl_ = std::make_unique<Impl>(*this);
}

// Going away with the host: the fabric may already be gone, so only the callbacks are dropped
// (disconnect() is the orderly way, which also takes the transmitter down).
TavrinAdapter::~TavrinAdapter() {
    if (port_) {
        port_->set_receiver(nullptr);
        port_->set_link_handler(nullptr);
    }
}

// Lays out IDs, BARs and capabilities, then starts the chip. Each set_next_capability_offset() has
// to come directly before the add call it places, since the offsets are fixed per family.
void TavrinAdapter::attached(PciFunction& fn) {
    fn_ = &fn;
    fn.set_ids(kTavrinVendorId, config_.device_id, config_.subsystem_vendor_id,
               config_.subsystem_id, config_.revision, 0x0C0400);
    fn.add_bar(kRegisterBar, reg::kWindowSize, BarKind::Memory64);
    if (family_->second_window)
        fn.add_bar(kSecondBar, 0x1000, BarKind::Memory64);
    if (family_->doorbell_bar)
        fn.add_bar(kDoorbellBar, uint64_t(config_.doorbell_pages) * reg::kDoorbellPage,
                   BarKind::Memory64);
    // A zero table size in the configuration means the family's own size.
    unsigned table = config_.msix_table_size ? config_.msix_table_size : family_->msix_table_size;
    // Device 0x2422 is the PCI-X member: it gets no PCI Express capability, and a PCI-X one is
    // written by hand further down.
    const bool pcix = config_.device_id == 0x2422;
    if (!pcix) {
        fn.set_next_capability_offset(family_->pcie_cap);
        fn.add_pcie_capability(0x2810);
    }
    if (family_->msi_cap) {
        fn.set_next_capability_offset(family_->msi_cap);
        fn.add_msi_capability(1);
    }
    fn.set_next_capability_offset(family_->msix_cap);
    fn.add_msix_capability(table);
    if (pcix) {
        // PCI-X capability (command register at 0x4E) first in the chain.
        auto& cfg = fn.config();
        // Links the capability in at the head of the list. The old head must be copied to the next
        // pointer at 0x4D before the list pointer is set to 0x4C; the other way round the entry
        // would point to itself and the list would never end.
        cfg[0x4C] = 0x07;
        cfg[0x4D] = cfg[pcicfg::kCapabilitiesPointer];
        cfg[pcicfg::kCapabilitiesPointer] = 0x4C;
        fn.set_config_writable(0x4E, 0xFF);
        fn.set_config_writable(0x4F, 0xFF);
    } else {
        // Link control (+0x10) and device control 2 (+0x28, completion time-out) as well.
        for (unsigned at : {0x10u, 0x11u, 0x28u, 0x29u})
            fn.set_config_writable(family_->pcie_cap + at, 0xFF);
    }
    // Interrupt pin 1 is INTA#, the line used while MSI-X is off.
    fn.config()[pcicfg::kInterruptPin] = 1;
    // Attaching goes through the same path as a driver's reset, so the ROM answers only after both
    // boot delays. It comes last because soft_reset() schedules on the host and asks the function
    // for its MSI-X state.
    impl_->soft_reset();
}

// ---- configuration space ---------------------------------------------------------------------

void TavrinAdapter::config_written(unsigned offset, unsigned width) {
    (void)offset;
    (void)width;
    // MSI-X enable or the command register may change how interrupts are delivered.
    impl_->update_interrupt();
}

// ---- BAR access --------------------------------------------------------------------------------

uint64_t TavrinAdapter::bar_read(int bar, uint64_t offset, unsigned width) {
    // The value of a lost read, cut to the access width: 2 bytes give 0xFFFF. Width 8 is a case of
    // its own because shifting a 64-bit value by 64 is undefined.
    uint64_t ones = width >= 8 ? ~uint64_t{0} : ((uint64_t{1} << (8 * width)) - 1);
    if (state_.gone)
        return ones;
    if (bar == kRegisterBar) {
        uint32_t aligned = static_cast<uint32_t>(offset & ~uint64_t{3});
        auto& lost = faults_.all_ones_reads;
        // A read is lost if the fault is on and either names no register or names this one. The
        // aligned offset is compared, so a 2-byte read at 0x46 matches a fault on 0x44. A read
        // that does not match leaves the count alone, and "always" does not use it up either.
        if ((lost.always || lost.count != 0) && (!lost.offset || *lost.offset == aligned)) {
            if (!lost.always)
                --lost.count;
            return ones;
        }
        uint32_t value = impl_->read_register(aligned, width);
        if (width >= 4)
            return value;
        // Picks the addressed bytes out of the register: a 2-byte read at 0x46 fetches the word at
        // 0x44, shifts it right by 16 and keeps the low 16 bits.
        return (value >> (8 * (offset & 3))) & ones;
    }
    // Doorbell reads use the same byte selection, but the lost-read fault does not apply to them.
    if (bar == kDoorbellBar) {
        uint32_t value = impl_->doorbell_read(static_cast<uint32_t>(offset & ~uint64_t{3}));
        if (width >= 4)
            return value;
        return (value >> (8 * (offset & 3))) & ones;
    }
    return 0;  // second window: nothing the model decodes reads back
}

void TavrinAdapter::bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) {
    if (state_.gone)
        return;
    if (bar == kRegisterBar) {
        uint32_t aligned = static_cast<uint32_t>(offset & ~uint64_t{3});
        // Mailboxes are decoded here because the unaligned offset selects the 16-bit register:
        // offset kMailbox0 + 6 is mailbox 3. Writes go to mailbox_in while read_register() shows
        // mailbox_out, so the host does not read back what it wrote.
        if (aligned >= reg::kMailbox0 && aligned < reg::kMailbox0 + 2 * reg::kMailboxCount) {
            unsigned n = static_cast<unsigned>((offset - reg::kMailbox0) / 2);
            state_.mailbox_in[n] = static_cast<uint16_t>(value);
            // A 32-bit write fills two neighbours, low half first. The bound drops the upper half
            // if the write starts at the last mailbox.
            if (width >= 4 && n + 1 < reg::kMailboxCount)
                state_.mailbox_in[n + 1] = static_cast<uint16_t>(value >> 16);
            return;
        }
        impl_->write_register(aligned, width, static_cast<uint32_t>(value));
        return;
    }
    // A write to any other BAR, the second window included, has no effect.
    if (bar == kDoorbellBar)
        impl_->doorbell_write(static_cast<uint32_t>(offset & ~uint64_t{3}),
                              static_cast<uint32_t>(value));
}

// Expects an offset aligned to 4; bar_read() aligns it and cuts the result to the access width
// afterwards.
uint32_t TavrinAdapter::Impl::read_register(uint32_t offset, unsigned width) {
    if (offset >= reg::kMailbox0 && offset < reg::kMailbox0 + 2 * reg::kMailboxCount) {
        unsigned n = (offset - reg::kMailbox0) / 2;
        (void)width;
        // Two mailboxes share a word, the even one in the low half: 0x4000 in mailbox 0 and 0x5243
        // in mailbox 1 read as 0x52434000.
        uint32_t v = s.mailbox_out[n];
        if (n + 1 < reg::kMailboxCount)
            v |= uint32_t(s.mailbox_out[n + 1]) << 16;
        return v;
    }
    switch (offset) {
        case reg::kFlashAddress:
            return flash_address;
        case reg::kFlashData:
            return flash_data;
        case reg::kControlStatus:
            return s.control_status;
        case reg::kInterruptControl:
            return s.interrupt_control;
        case reg::kInterruptStatus:
            // The stuck value hides this register alone; the RISC-to-host status below keeps
            // showing the real state.
            if (stuck_interrupt_status)
                return *stuck_interrupt_status;
            return current ? reg::kIsrRiscInterrupt : 0;
        case reg::kRequestIn:
            // count() comes first because operator[] would create queue 0 as a side effect of a
            // register read. The next three cases do the same.
            return s.request_queues.count(0) ? s.request_queues[0].in : 0;
        case reg::kRequestOut:
            return s.request_queues.count(0) ? s.request_queues[0].out : 0;
        case reg::kResponseIn:
            return s.response_queues.count(0) ? s.response_queues[0].in : 0;
        case reg::kResponseOut:
            return s.response_queues.count(0) ? s.response_queues[0].out : 0;
        case reg::kPointerUpdateIn:
            return s.pointer_update_in;
        case reg::kPointerUpdateOut:
            return s.pointer_update_out;
        case reg::kRiscToHost:
            // The paused bit is added on its own, so it can be seen even when no interrupt is
            // current.
            return (current ? current_irq.r2h : 0) | (s.paused ? reg::kR2hPaused : 0);
        case reg::kHccr:
            return (s.hccr_pending ? reg::kHccrHostInterruptPending : 0) |
                   (s.paused ? reg::kHccrRiscPaused : 0);
        case reg::kGpioData:
            return s.gpio;
        case reg::kIoWindowBase:
            return s.window_base;
        case reg::kHostSemaphore:
            return s.host_semaphore;
        case reg::kWindowControl:
            return s.window_control;
        case reg::kWindowStatus:
            return f.ram_parity ? reg::kWsRamParity : 0;
        case reg::kSemaphore:
            // The semaphore appears only while its window is selected; under any other window base
            // it reads 0.
            return s.window_base == reg::kWindowSemaphore ? read_semaphore() : 0;
        default:
            return 0;
    }
}

// Expects an aligned offset. A write to a register not listed here is dropped without an error.
void TavrinAdapter::Impl::write_register(uint32_t offset, unsigned width, uint32_t value) {
    (void)width;
    switch (offset) {
        case reg::kFlashAddress:
            flash_address_written(value);
            return;
        case reg::kFlashData:
            flash_data = value;
            return;
        case reg::kControlStatus:
            // A reset needs both bits: 0x10031 has them and resets, while 0x10030 only shuts DMA
            // down. The return skips the write-enable update below, because soft_reset() sets the
            // whole register itself.
            if ((value & reg::kCsSoftReset) && (value & reg::kCsDmaShutdown)) {
                soft_reset();
                return;
            }
            if (value & reg::kCsDmaShutdown) {
                // DMA drains: bit 17 reads set for a moment, then clears.
                s.control_status |= reg::kCsDmaShutdown | reg::kCsDmaActive;
                // A second shutdown request restarts the wait, so the active bit clears one full
                // duration after the latest request.
                if (dma_event)
                    host().cancel(dma_event);
                dma_event = host().schedule(
                    c.dma_shutdown_duration,
                    [this] {
                        // A handle of 0 means that no event is pending. It is zeroed first, even
                        // if the fault then leaves the active bit set, so that a later request
                        // does not cancel an event that has already run.
                        dma_event = 0;
                        if (!f.dma_stuck)
                            s.control_status &= ~reg::kCsDmaActive;
                    },
                    "tavrin: DMA shut down");
            }
            // Of the written value only the flash write enable is stored; the other bits belong to
            // the model. Any write without that bit, a DMA shutdown included, turns flash writes
            // off again.
            s.control_status =
                (s.control_status & ~reg::kCsFlashWriteEnable) | (value & reg::kCsFlashWriteEnable);
            return;
        case reg::kInterruptControl:
            // The new setting is stored first because update_interrupt() and
            // signal_queue_message() both test it. An interrupt that became current while delivery
            // was off goes out now.
            s.interrupt_control = value;
            update_interrupt();
            if (interrupts_enabled()) {
                // The held messages are moved out before the loop, because signal_queue_message()
                // appends to queue_messages whenever delivery is off and would then change the
                // vector being walked. clear() gives the moved-from vector a definite empty state.
                auto held = std::move(queue_messages);
                queue_messages.clear();
                for (uint32_t m : held)
                    signal_queue_message(m);
            }
            return;
        case reg::kRequestIn:
            // The pointer registers in this window serve queue 0 only and keep 16 bits of the
            // value.
            request_in_written(0, static_cast<uint16_t>(value));
            return;
        case reg::kResponseOut:
            response_out_written(0, static_cast<uint16_t>(value));
            return;
        case reg::kPointerUpdateIn:
            pointer_update_written(static_cast<uint16_t>(value));
            return;
        case reg::kHccr:
            // Commands are whole register values, not bits to combine, so a value that equals none
            // of them does nothing.
            switch (value) {
                case reg::kHccrSetHostInterrupt:
                    host_interrupt();
                    return;
                case reg::kHccrClearRiscInterrupt:
                    clear_risc_interrupt();
                    return;
                case reg::kHccrPauseRisc:
                    s.paused = true;
                    return;
                case reg::kHccrReleaseRisc:
                    s.paused = false;
                    return;
                case reg::kHccrClearHostInterrupt:
                    s.hccr_pending = 0;
                    return;
                default:
                    return;
            }
        case reg::kGpioData:
            s.gpio = value;
            // Keeps every written value in order; the register itself shows only the last one.
            s.gpio_writes.push_back(value);
            return;
        case reg::kIoWindowBase:
            s.window_base = value;
            return;
        case reg::kHostSemaphore:
            s.host_semaphore = value & 1;
            return;
        case reg::kWindowControl:
            // Any non-zero value opens the window, so 2 is stored as 3. With the fault set, bit 0
            // is stripped instead: 3 is stored as 2, and a host polling bit 0 never sees the
            // window open.
            s.window_control = (value != 0 && !f.window_never_opens) ? (value | 1) : (value & ~1u);
            return;
        case reg::kSemaphore:
            if (s.window_base == reg::kWindowSemaphore)
                write_semaphore(value);
            return;
        default:
            return;
    }
}

// ---- semaphore -----------------------------------------------------------------------------

uint32_t TavrinAdapter::Impl::read_semaphore() const {
    uint32_t v = s.semaphore;
    // Scripted reads come first: each read takes one entry, and the timed force below is not
    // consulted until the list is empty. Only the returned value changes; the stored semaphore
    // stays as it was.
    if (!f.semaphore_force_reads.empty()) {
        // Another function sets or drops the force flag between this function's reads.
        v = f.semaphore_force_reads.front() ? (v | reg::kSemForce) : (v & ~reg::kSemForce);
        f.semaphore_force_reads.pop_front();
        return v;
    }
    // The other function's force flag is laid over the result and expires with the clock, without
    // ever being stored.
    if (host().now() < f.semaphore_force_until)
        v |= reg::kSemForce;
    return v;
}

// Bit 0 changes only with bit 16 set, bit 15 only with bit 31; another function's hold (fault
// hook) keeps bit 0 from being taken.
void TavrinAdapter::Impl::write_semaphore(uint32_t value) {
    bool other_holds = host().now() < f.semaphore_other_until;
    // The upper bit says that the lower one is meant: 0x00010001 takes the semaphore, 0x00010000
    // releases it and 0x00000001 changes nothing. An attempt refused because of the other holder
    // is not remembered; the host has to write again.
    if (value & reg::kSemHeldMask) {
        if (value & reg::kSemHeld) {
            if (!other_holds)
                s.semaphore |= reg::kSemHeld;
        } else {
            s.semaphore &= ~reg::kSemHeld;
        }
    }
    if (value & reg::kSemForceMask) {
        if (value & reg::kSemForce) {
            // Forcing ignores other_holds, which is what sets it apart from the normal way of
            // taking the semaphore. Clearing the force flag later leaves the held bit set.
            s.semaphore |= reg::kSemForce | reg::kSemHeld;  // forced: this function holds it
        } else {
            s.semaphore &= ~reg::kSemForce;
            f.semaphore_force_until = 0;  // clearing the flag clears anyone's
        }
    }
}

// ---- reset -------------------------------------------------------------------------------------

void TavrinAdapter::Impl::stop_firmware(RiscState to) {
    // Cancels the pending fetches and the mailbox command so that no callback runs on behalf of
    // stopped firmware. Interrupts already raised are left alone, which lets system_error() post
    // its event first and stop afterwards.
    s.risc = to;
    for (auto& [id, ev] : fetch_events)
        if (ev)
            host().cancel(ev);
    fetch_events.clear();
    if (mailbox_event)
        host().cancel(mailbox_event);
    mailbox_event = 0;
    mailbox_busy = false;
}

// Control/status 0x10031: the RISC and everything the firmware held start again; the ROM comes
// back after reset_duration + rom_boot_duration (unless a reset fault holds it).
void TavrinAdapter::Impl::soft_reset() {
    // Order matters throughout: running work is stopped first, then state is cleared, and the boot
    // events are scheduled last so that the cancelling loop cannot remove them.
    stop_firmware(RiscState::kReset);
    ++s.resets;
    ++epoch;
    extended_trace = TraceBuffer{};  // the reset stops the firmware and its traces
    fce_trace = TraceBuffer{};
    stuck_interrupt_status.reset();
    // Without this, a second reset during the first would leave the old timers running, and the
    // ROM would report ready too early. Zeroing each handle marks it as idle.
    for (EventId* ev :
         {&reset_event, &rom_event, &next_irq_event, &pointer_update_event, &flash_event}) {
        if (*ev)
            host().cancel(*ev);
        *ev = 0;
    }
    // Everything the firmware held is gone; the link drops with it.
    abandon_exchanges();
    // Has to run before enabled is cleared, since that flag tells whether the port was switched
    // on.
    if (enabled && a.port_)
        a.port_->disable();
    enabled = false;
    link_up = false;
    reset_queues();
    // The waiting and current interrupts are dropped before update_interrupt() runs, so that call
    // lowers the line and zeroes the status.
    pending.clear();
    current = false;
    message_sent = false;
    response0_queued = false;
    queue_messages.clear();
    update_interrupt();
    // RISC memory keeps its contents across a soft reset (a driver may start what is there);
    // the record of what was loaded since is restarted.
    s.risc_words_loaded.clear();
    s.checksum_verified = false;
    s.firmware_start = 0;
    s.icb.reset();
    s.ports.clear();
    s.vps.clear();
    s.dport = DPortState{};
    s.fw_state = fw_state::kConfigWait;
    s.topology = 0xFF;
    s.port_id = 0;
    s.paused = false;
    s.hccr_pending = 0;
    s.semaphore = 0;  // the reset releases the semaphore
    // Assigns the whole register: the reset bit is set and everything else falls, the flash write
    // enable and the DMA active bit included.
    s.control_status = reg::kCsSoftReset;
    s.mailbox_out.fill(0);
    // With this fault no event is scheduled, so the reset bit stays set until another soft reset
    // runs without the fault.
    if (f.reset_hangs)
        return;
    reset_event = host().schedule(
        c.reset_duration,
        [this] {
            reset_event = 0;
            s.control_status &= ~reg::kCsSoftReset;
            // The non-zero mailbox 0 tells a polling host that the reset is over but the ROM is
            // not up yet. With rom_never_ready it stays like this.
            s.mailbox_out[0] = 0x0004;  // ROM coming up
            if (f.rom_never_ready)
                return;
            rom_event = host().schedule(
                c.rom_boot_duration,
                [this] {
                    rom_event = 0;
                    s.risc = RiscState::kRom;
                    // Mailbox 0 falling to 0 is the ready sign. The product ID is set in the same
                    // callback, so the host cannot see "ready" with the old mailboxes. The test
                    // reads 0x5243 and 0x5020 normally, so the wrong-ID fault shows in mailbox 1
                    // alone.
                    s.mailbox_out[0] = 0;
                    s.mailbox_out[1] = f.wrong_product_id ? 0x4953 : reg::kProductId1;
                    s.mailbox_out[2] = f.wrong_product_id ? 0x5020 : reg::kProductId2;
                    s.mailbox_out[3] = 0x0001;  // ROM revision
                },
                "tavrin: ROM ready");
        },
        "tavrin: soft reset done");
}

// ---- interrupts --------------------------------------------------------------------------------

bool TavrinAdapter::Impl::interrupts_enabled() const {
    return (s.interrupt_control & reg::kIcrEnable) != 0;
}

// Interrupts are shown one at a time in the RISC-to-host status; the next one loads a moment
// after the host clears the current one.
void TavrinAdapter::Impl::raise(Interrupt irq) {
    // An adapter that is gone raises nothing, and the counter does not move.
    if (s.gone)
        return;
    ++s.interrupts_raised;
    pending.push_back(irq);
    // Loads at once only if nothing is shown and no latency timer is running. Otherwise the
    // interrupt waits its turn, which keeps the order of arrival and the gap after a clear.
    if (!current && !next_irq_event)
        load_next_interrupt();
}

void TavrinAdapter::Impl::load_next_interrupt() {
    if (current || pending.empty())
        return;
    current_irq = pending.front();
    pending.pop_front();
    current = true;
    // Must be false before update_interrupt() runs, or the new interrupt would send no MSI-X
    // message.
    message_sent = false;
    // The mailboxes are filled when the interrupt is shown, not when it is raised, so a waiting
    // one cannot overwrite the answer the host is still reading. Registers from count upwards keep
    // their old values, and 32 caps the copy.
    for (unsigned i = 0; i < current_irq.count && i < 32; ++i)
        s.mailbox_out[i] = current_irq.mailboxes[i];
    update_interrupt();
}

void TavrinAdapter::Impl::clear_risc_interrupt() {
    // A clear with nothing current is ignored and starts no timer.
    if (!current)
        return;
    if (current_irq.response0)
        response0_queued = false;
    // The fault takes hold here, after the host has taken the marked answer, so the answer itself
    // was still seen with the real status.
    if (current_irq.sticks_status && f.interrupt_status_stuck) {
        stuck_interrupt_status = f.interrupt_status_stuck->value;
    }
    // The line drops now, and the next interrupt loads only after the latency. The check on
    // next_irq_event keeps a single timer running.
    current = false;
    message_sent = false;
    update_interrupt();
    if (!pending.empty() && !next_irq_event) {
        next_irq_event = host().schedule(
            c.interrupt_latency,
            [this] {
                next_irq_event = 0;
                load_next_interrupt();
            },
            "tavrin: next interrupt");
    }
}

// Drives the line (or sends the current interrupt's MSI-X message once) while an interrupt is
// current and the interrupt control register enables delivery.
void TavrinAdapter::Impl::update_interrupt() {
    // Before attached() there is no function to signal, so nothing is driven.
    if (!a.fn_)
        return;
    s.r2h = current ? current_irq.r2h : 0;
    bool assert_it = current && interrupts_enabled() && !s.gone;
    if (a.fn_->msix_enabled()) {
        // With MSI-X on, the line is kept low and each current interrupt sends one message. If
        // delivery is off, message_sent stays false, so the message goes out when the host enables
        // interrupts.
        a.fn_->set_line(false);
        if (assert_it && !message_sent) {
            // Set before the call, so that if a register write from inside signal_msix() led back
            // here, the same message would not be sent twice.
            message_sent = true;
            a.fn_->signal_msix(current_irq.message);
        }
    } else {
        a.fn_->set_line(assert_it);
    }
}

// Queue messages bypass the one-at-a-time sequencer and never show in the RISC-to-host status.
// While delivery is off, each message number is held once, however often it is signalled, and the
// write to the interrupt control register sends it. The counter moves only on sending.
void TavrinAdapter::Impl::signal_queue_message(uint32_t message) {
    if (!interrupts_enabled()) {
        if (std::find(queue_messages.begin(), queue_messages.end(), message) ==
            queue_messages.end())
            queue_messages.push_back(message);
        return;
    }
    ++s.interrupts_raised;
    a.fn_->signal_msix(message);
}

// Records the event and its trace, then queues it like any other interrupt. The event code goes
// into the upper half of the status: code 0x8014 gives 0x8014 in bits 16 to 31. All eight
// mailboxes become readable once the interrupt is loaded.
void TavrinAdapter::Impl::post_async(const std::array<uint16_t, 8>& mb) {
    s.async_events.push_back(mb);
    trace_record(fce_trace, kTraceMagicEvent, mb[0], mb[1]);
    Interrupt irq;
    irq.r2h = (uint32_t(mb[0]) << 16) | reg::kR2hInterrupt | reg::kKindAsync;
    for (int i = 0; i < 8; ++i)
        irq.mailboxes[i] = mb[i];
    irq.count = 8;
    irq.message = 0;
    raise(irq);
}

// ---- fault hooks and injected events -------------------------------------------------------

uint32_t TavrinAdapter::risc_word(uint32_t address) const {
    return impl_->ram.read(address);
}

void TavrinAdapter::fail_mailbox(uint16_t command, uint16_t status, uint16_t mb1, unsigned count) {
    faults_.mailbox.push_back({command, MailboxFault::Kind::kStatus, status, mb1, count});
}

// Applies once, and only to the given sub-command; mailbox 1 of the answer is 0.
void TavrinAdapter::fail_sub_command(uint16_t command, uint16_t sub_command, uint16_t status) {
    faults_.mailbox.push_back({command, MailboxFault::Kind::kStatus, status, 0, 1, sub_command});
}

void TavrinAdapter::drop_mailbox(uint16_t command, unsigned count) {
    faults_.mailbox.push_back({command, MailboxFault::Kind::kNoAnswer, 0, 0, count});
}

void TavrinAdapter::busy_mailbox(uint16_t command, unsigned count) {
    faults_.mailbox.push_back({command, MailboxFault::Kind::kBusy, 0x0004, 0, count});
}

void TavrinAdapter::drop_status_of(uint8_t entry_type, unsigned count) {
    // A delay of 0 in this shared list means that the status is dropped. That is why
    // delay_status_of() refuses a zero delay instead of storing it.
    if (count != 0)
        faults_.status_entry_faults.push_back({entry_type, count, 0});
}

void TavrinAdapter::delay_status_of(uint8_t entry_type, Nanoseconds delay, unsigned count) {
    if (count != 0 && delay > 0)  // no delay: the entries are written as usual
        faults_.status_entry_faults.push_back({entry_type, count, delay});
}

void TavrinAdapter::force_completion(ForcedCompletion completion) {
    faults_.completions.push_back(std::move(completion));
}

void TavrinAdapter::system_error(uint16_t code, uint16_t mb1, uint16_t mb2, uint16_t mb3,
                                 uint16_t mb7) {
    // Posted before the firmware is stopped; stop_firmware() leaves the interrupt queue alone, so
    // the host still gets the event. Mailboxes 4 to 6 are 0.
    impl_->post_async({code, mb1, mb2, mb3, 0, 0, 0, mb7});
    // The firmware halts: nothing more is consumed or answered until a reset.
    impl_->stop_firmware(RiscState::kStopped);
}

void TavrinAdapter::pause_risc() {
    // The flag makes read_register() add the paused bit to the status of the interrupt raised
    // below. A release command from the host clears this flag only; the RISC state stays stopped
    // until a reset.
    state_.paused = true;
    impl_->stop_firmware(RiscState::kStopped);
    Impl::Interrupt irq;
    irq.r2h = reg::kR2hInterrupt | reg::kKindAsync;
    impl_->raise(irq);
}

void TavrinAdapter::vanish() {
    // From here on BAR reads return all ones, BAR writes are dropped and raise() does nothing.
    // Configuration space has no such check, so its ID bytes are overwritten below.
    state_.gone = true;
    impl_->stop_firmware(RiscState::kStopped);
    if (fn_) {
        fn_->set_line(false);
        auto& cfg = fn_->config();
        for (unsigned i = 0; i < 4; ++i)
            cfg[i] = 0xFF;  // vendor and device read all ones
    }
}

void TavrinAdapter::post_raw(uint16_t queue, std::vector<uint8_t> set, unsigned first,
                             Nanoseconds rest_after) {
    impl_->post_raw(queue, std::move(set), first, rest_after);
}

void TavrinAdapter::post_async(std::array<uint16_t, 8> mailboxes) {
    impl_->post_async(mailboxes);
}

void TavrinAdapter::port_update(uint16_t mb1, uint16_t mb2, uint16_t mb3) {
    impl_->post_async({0x8014, mb1, mb2, mb3, 0, 0, 0, 0});
}

void TavrinAdapter::rscn(uint32_t word, uint16_t vp) {
    // Splits the word with the high half first: 0x00010203 gives 0x0001 in mailbox 1 and 0x0203 in
    // mailbox 2, with vp in mailbox 3.
    impl_->post_async(
        {0x8015, static_cast<uint16_t>(word >> 16), static_cast<uint16_t>(word), vp, 0, 0, 0, 0});
}

}  // namespace sim::tavrin
