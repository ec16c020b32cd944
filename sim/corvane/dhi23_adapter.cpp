// Register plumbing of the simulated DHI-2/3 adapter: PCI identity and BARs, the control
// registers (HA, CA, HS, HC), writes into the adapter memory window, the selective reset, the
// heartbeat word and interrupt signalling (line, or MSI-X messages after CONFIG_MSI). Mailbox
// commands are dhi23_mailbox.cpp, rings dhi23_rings.cpp; this file never interprets an IOCB.
#include "sim/corvane/dhi23_adapter.h"

#include "platform/host/dma.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane {

using namespace dhi23;

namespace {

// The HC enable bit of each attention source (HA bit) that can interrupt.
struct Source {
    unsigned ha_bit;
    uint32_t hc_enable;
};
constexpr Source kSources[] = {{3, 1u << 1},  {7, 1u << 2},   {11, 1u << 3},
                               {15, 1u << 4}, {29, 1u << 29}, {30, 1u << 0}};

// HA bits an enable bit lets onto the line: the whole nibble of a ring, or the single bit.
uint32_t line_mask(uint32_t hc) {
    uint32_t mask = 0;
    for (unsigned i = 0; i < kRings; ++i)
        if (hc & kHcRing(i))
            mask |= 0xFu << (4 * i);
    if (hc & kHcLink)
        mask |= kHaLink;
    if (hc & kHcMailbox)
        mask |= kHaMailbox;
    if (hc & kHcError)
        mask |= kHaError;
    return mask;
}

}  // namespace

void Dhi23Faults::fail_mailbox(uint8_t code, uint16_t status, unsigned count, unsigned skip) {
    mailbox.push_back({false, code, MailboxFault::Action::Fail, status, 0, 0, skip, count});
}
void Dhi23Faults::hang_mailbox(uint8_t code, unsigned count, unsigned skip) {
    mailbox.push_back({false, code, MailboxFault::Action::Hang, 0, 0, 0, skip, count});
}
void Dhi23Faults::delay_mailbox(uint8_t code, Nanoseconds delay, unsigned count) {
    mailbox.push_back({false, code, MailboxFault::Action::Delay, 0, 0, delay, 0, count});
}

Dhi23Adapter::Dhi23Adapter(Dhi23Config config) : config_(std::move(config)) {}

// The host's PCI bus owns the adapter: its heartbeat event goes with the host.
Dhi23Adapter::~Dhi23Adapter() = default;

std::shared_ptr<Dhi23Adapter> add_dhi23_adapter(Host& host, Dhi23Config config) {
    auto adapter = std::make_shared<Dhi23Adapter>(std::move(config));
    host.pci().add(adapter);
    return adapter;
}

// PCI identity, the two 32-bit memory BARs (adapter memory, control registers), MSI with one
// message, MSI-X and the scratch-pad dword with DHI level 3. The adapter comes up ready with its
// BIOS block in place.
void Dhi23Adapter::attached(PciFunction& fn) {
    fn_ = &fn;
    interrupts_.bind(&fn);
    fn.set_ids(config_.vendor_id, config_.device_id, config_.subsystem_vendor_id,
               config_.subsystem_id, config_.revision, 0x0C0400);
    fn.add_bar(kMemoryBar, kMemorySize, BarKind::Memory32);
    fn.add_bar(kRegisterBar, kRegisterBarSize, BarKind::Memory32);
    fn.add_msi_capability(1);
    if (config_.msix_vectors)
        fn.add_msix_capability(config_.msix_vectors);
    put_le32(fn.config().data(), kScratchPadOffset,
             kScratchPadValid | (uint32_t(config_.dhi_level & 0xF) << 4));
    power_on();
}

void Dhi23Adapter::power_on() {
    for (unsigned i = 0; i < 8; ++i)
        state_.memory[kWordBios + i] = config_.bios[i];
    become_ready(true);
    heartbeat_event_ = fn_->host().schedule(
        config_.heartbeat_period, [this] { heartbeat_tick(); }, "dhi23 heartbeat");
}

// Word 41 moves once a period while the firmware runs.
void Dhi23Adapter::heartbeat_tick() {
    if (!state_.halted && !state_.faults.heartbeat_stalled && state_.hs & kHsFirmwareReady)
        state_.memory[kWordHeartbeat] = ++state_.heartbeat;
    heartbeat_event_ = fn_->host().schedule(
        config_.heartbeat_period, [this] { heartbeat_tick(); }, "dhi23 heartbeat");
}

// A removed function is off the bus: what it still had scheduled never reaches memory.
bool Dhi23Adapter::dma_read(uint64_t address, void* buffer, size_t length) {
    if (state_.surprise_removed)
        return false;
    if (!fn_->bus_master_enabled()) {
        protocol_error("DMA read with bus mastering disabled");
        return false;
    }
    return fn_->dma().read(address, buffer, length);
}

bool Dhi23Adapter::dma_write(uint64_t address, const void* buffer, size_t length) {
    if (state_.surprise_removed)
        return false;
    if (!fn_->bus_master_enabled()) {
        protocol_error("DMA write with bus mastering disabled");
        return false;
    }
    return fn_->dma().write(address, buffer, length);
}

void Dhi23Adapter::protocol_error(std::string text) {
    state_.protocol_errors.push_back(text);
    if (fn_)
        fn_->host().warn("Corvane DHI-2/3 " + fn_->name(), std::move(text));
}

// ---- BARs -------------------------------------------------------------------------------------

uint64_t Dhi23Adapter::bar_read(int bar, uint64_t offset, unsigned width) {
    if (state_.surprise_removed)
        return width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
    if (width != 4) {
        protocol_error("access of width " + std::to_string(width));
        return 0;
    }
    if (bar == kMemoryBar) {
        if (offset + 4 > kMemorySize || offset % 4)
            return 0;
        return state_.memory[offset / 4];
    }
    return read_register(offset);
}

void Dhi23Adapter::bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) {
    if (state_.surprise_removed) {
        ++state_.stats.writes_after_removal;  // lost on the bus; counted for the tests
        return;
    }
    if (width != 4) {
        protocol_error("access of width " + std::to_string(width));
        return;
    }
    if (bar == kMemoryBar) {
        if (offset + 4 > kMemorySize || offset % 4) {
            protocol_error("adapter memory write at " + std::to_string(offset));
            return;
        }
        write_memory(unsigned(offset / 4), uint32_t(value));
        return;
    }
    write_register(offset, uint32_t(value));
}

uint32_t Dhi23Adapter::read_register(uint64_t offset) {
    switch (offset) {
        case kRegHa:
            return state_.ha;
        case kRegCa:
            return 0;
        case kRegHs:
            return state_.hs;
        case kRegHc:
            return state_.hc;
        default:
            return 0;
    }
}

void Dhi23Adapter::write_register(uint64_t offset, uint32_t value) {
    switch (offset) {
        case kRegHa:  // write one to clear
            state_.ha &= ~value;
            for (unsigned bit = 0; bit < 32; ++bit)
                if (value & (1u << bit))
                    state_.messages_signalled.erase(bit);
            update_interrupts();
            return;
        case kRegCa:
            if (state_.halted)
                return;
            if (value & kCaMailbox)
                take_mailbox();
            for (unsigned i = 0; i < kRings; ++i) {
                if (value & kCaRingRoom(i)) {
                    state_.rings[i].room_requested = true;
                    state_.rings[i].room_requests++;
                }
                if (value & kCaRingPut(i)) {
                    if (!state_.port_configured) {
                        protocol_error("ring " + std::to_string(i) + " rung before CONFIG_PORT");
                        continue;
                    }
                    ring_put_written(i, state_.memory[state_.host_group + 2 * i]);
                }
            }
            return;
        case kRegHs:
            protocol_error("write to the host status register");
            return;
        case kRegHc:
            if (value & kHcSelectiveReset) {
                selective_reset();
                return;
            }
            state_.hc = value;
            update_interrupts();
            return;
        default:
            protocol_error("write to control register offset " + std::to_string(offset));
            return;
    }
}

// Adapter memory: the mailbox (before CONFIG_PORT), the host-group words the driver publishes
// its indexes in (after it), the BIOS block. The firmware also watches word 0 for the
// adapter-memory KILL_BOARD, which it takes without a chip attention.
void Dhi23Adapter::write_memory(unsigned word, uint32_t value) {
    state_.memory[word] = value;
    if (word == 0 && (value & kOwnerAdapter) && uint8_t(value >> 8) == kMbxKillBoard &&
        !state_.halted) {
        if (config_.use_cr) {
            protocol_error("KILL_BOARD to a firmware using the control registers");
            return;
        }
        ++state_.stats.mailbox_commands;
        if (!state_.faults.kill_board_not_interlocked) {
            state_.memory[1] = 0;
            state_.memory[0] = value & ~uint32_t(kOwnerAdapter);
        }
        trap();
        return;
    }
    if (!state_.port_configured || state_.halted)
        return;
    unsigned hg = state_.host_group;
    if (word >= hg && word < hg + 2 * kRings) {
        unsigned ring = (word - hg) / 2;
        if ((word - hg) % 2 == 0) {
            if (state_.features_granted & kFeatCrp)
                ring_put_written(ring, value);  // without CRP the chip attention tells
        } else
            response_get_written(ring, value);
    } else if (word >= hg + 16 && word < hg + 16 + 2 * kRings) {
        hbq_put_written((word - hg - 16) / 2, (word - hg - 16) % 2, value);
    }
}

// HC bit 27. The firmware takes the RESTART image from the adapter-memory mailbox when it is
// there (byte 1 0x1A with byte 0 bit 1), forgets everything the driver configured, and reports
// ready after reset_time: HS bits 22 and 23 with the restart, bit 22 alone without.
void Dhi23Adapter::selective_reset() {
    bool restart = (state_.memory[0] & 0xFF02) == (uint32_t(kMbxRestart) << 8 | kOwnerHost);
    state_.last_mailbox[kMbxRestart] = {};
    for (unsigned i = 0; i < 64; ++i)
        put_le32(state_.last_mailbox[kMbxRestart].data(), 4 * i, state_.memory[i]);
    ++state_.stats.resets;
    forget_configuration();
    state_.hs = 0;
    state_.ha = 0;
    state_.hc = 0;
    state_.halted = true;
    update_interrupts();
    fn_->host().schedule(
        config_.reset_time, [this, restart] { become_ready(restart); }, "dhi23 reset");
}

// A reset ends every exchange without a response (the rings are gone with it).
void Dhi23Adapter::forget_configuration() {
    for (auto& [ox_id, x] : state_.exchanges)
        if (x.timer)
            fn_->host().cancel(x.timer);
    Dhi23Faults faults = std::move(state_.faults);
    Dhi23Stats stats = state_.stats;
    auto protocol_errors = std::move(state_.protocol_errors);
    auto last_mailbox = std::move(state_.last_mailbox);
    auto last_iocb = std::move(state_.last_iocb);
    auto memory = state_.memory;
    uint32_t heartbeat = state_.heartbeat;
    auto counters = state_.link_error_counters;
    bool link_was_enabled = state_.link_enabled;
    bool removed = state_.surprise_removed;
    state_ = Dhi23State{};
    state_.surprise_removed = removed;
    state_.faults = std::move(faults);
    state_.stats = stats;
    state_.protocol_errors = std::move(protocol_errors);
    state_.last_mailbox = std::move(last_mailbox);
    state_.last_iocb = std::move(last_iocb);
    state_.heartbeat = heartbeat;
    state_.link_error_counters = counters;
    // Adapter memory below the BIOS block is cleared; the BIOS block stays for the driver.
    for (unsigned i = kWordBios; i < kWordBios + 8; ++i)
        state_.memory[i] = memory[i];
    state_.memory[kWordHeartbeat] = heartbeat;
    if (link_was_enabled)
        fabric_.disable();  // the transmitter stays off until the next INIT_LINK
}

void Dhi23Adapter::become_ready(bool restart) {
    state_.halted = false;
    state_.hs = restart ? (kHsMailboxReady | kHsFirmwareReady) : kHsMailboxReady;
    if (config_.use_cr)
        state_.hs |= kHsUseCr;
    state_.memory[0] = 0;
}

// ---- attention and interrupts -------------------------------------------------------------------

// With INB the firmware also writes the attention word and a new counter into host memory
// (words 54 and 55 from the host mailbox) before it interrupts.
void Dhi23Adapter::set_attention(uint32_t bits) {
    state_.ha |= bits;
    if (state_.port_configured && (state_.features_granted & kFeatInb)) {
        uint8_t raw[8];
        put_le32(raw, 0, state_.ha);
        put_le32(raw, 4, ++state_.inb_counter);
        dma_write(state_.host_mailbox + kPortGroupInbOffset, raw, sizeof raw);
    }
    update_interrupts();
}

// With MSI-X on, each enabled attention source that became pending sends its message once
// (CONFIG_MSI's map; message 0 without one), and an auto-cleared source clears its HA bit as the
// message goes; with single MSI every such source sends the one message. Without either the
// line is the OR of the enabled attention bits.
void Dhi23Adapter::update_interrupts() {
    if (!fn_)
        return;
    if (state_.surprise_removed) {
        if (!interrupts_.messages())
            interrupts_.line(false);
        return;
    }
    if (!interrupts_.messages()) {
        interrupts_.line((state_.ha & line_mask(state_.hc)) != 0);
        return;
    }
    for (const Source& source : kSources) {
        uint32_t bit = 1u << source.ha_bit;
        bool active = (state_.ha & bit) && (state_.hc & source.hc_enable);
        if (!active) {
            state_.messages_signalled.erase(source.ha_bit);
            continue;
        }
        if (state_.messages_signalled.count(source.ha_bit))
            continue;
        unsigned message = 0;
        if (state_.msi_configured) {
            auto it = state_.msi_map.find(source.ha_bit);
            if (it == state_.msi_map.end())
                continue;
            message = it->second;
        }
        ++state_.stats.interrupts;
        interrupts_.message(message);
        if (state_.msi_auto_clear & bit)
            state_.ha &= ~bit;
        else
            state_.messages_signalled.insert(source.ha_bit);
    }
}

// A killed board stops in a firmware trap: HS bit 29 and an error attention, which the driver
// finds by polling HA (HC never enables bit 31).
void Dhi23Adapter::trap() {
    state_.halted = true;
    state_.hs = (state_.hs & ~(kHsMailboxReady | kHsFirmwareReady)) | kHsTrap;
    set_attention(kHaError);
}

// ---- test controls ------------------------------------------------------------------------------

void Dhi23Adapter::raise_error_attention(uint32_t hs_bits, uint32_t info1, uint32_t info2,
                                         uint32_t temperature) {
    state_.hs |= hs_bits;
    state_.memory[kWordHostInfo1] = info1;
    state_.memory[kWordHostInfo2] = info2;
    if (hs_bits & kHsFatalTemperature)
        state_.memory[kWordTemperature] = temperature;
    if (!(hs_bits & kHsGlobalResetOutstanding)) {
        // A stopped firmware is no longer ready: HS holds the error bits alone.
        state_.halted = true;
        state_.hs &= ~(kHsMailboxReady | kHsFirmwareReady);
    }
    set_attention(kHaError);
}

void Dhi23Adapter::set_link_errors(const std::array<uint32_t, 6>& counters) {
    state_.link_error_counters = counters;
}

void Dhi23Adapter::surprise_remove() {
    state_.surprise_removed = true;
    state_.halted = true;
    update_interrupts();
}

}  // namespace sim::corvane
