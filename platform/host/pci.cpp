// PCI functions and the bus: configuration space with its read-only and writable fields, BAR
// sizing as firmware does it, the capability chain, and the interrupt sources (line, MSI, MSI-X)
// that the host delivers. Delivery policy (when, at which level) belongs to host.cpp.
#include "pci.h"

#include <stdexcept>

#include "host.h"

namespace sim {

namespace {

// Models PCI functions as 256 bytes of configuration space with a parallel array of write masks,
// plus the interrupt state behind them. A device model first declares its BARs and capabilities,
// which fill in registers and masks; guest accesses then go through config_read and config_write,
// and the enable bits stored there decide which interrupt source is live. Signals only record
// something as pending and tell the host, which collects it with take_pending and runs the
// driver's routine through service. The bus owns the functions and hands out their slots and BAR
// addresses.
constexpr uint16_t kCommandWritable = pcicfg::kCommandIo | pcicfg::kCommandMemory |
                                      pcicfg::kCommandBusMaster | 0x0040 /* parity */ |
                                      0x0100 /* SERR */ | pcicfg::kCommandIntxDisable;
// Lies in the low byte of the status register, so set_line can change it through a single
// configuration byte.
constexpr uint16_t kStatusInterrupt = 0x0008;
// One past the last BAR byte: six registers of four bytes each. config_write uses it to keep BAR
// bytes out of the plain masked write.
constexpr unsigned kBarEnd = pcicfg::kBar0 + 6 * 4;
constexpr uint64_t kPageSizeForBars = 4096;

// A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6 & 5 is 4. Zero
// would pass that test too, so it is ruled out first.
bool is_power_of_two(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

PciFunction::PciFunction(Host& host, PciAddress address, std::shared_ptr<PciDevice> device)
    : host_(host), address_(address), device_(std::move(device)) {
    config_[pcicfg::kHeaderType] = 0x00;
    config_[pcicfg::kInterruptPin] = 1;  // INTA#
    // Slot 3 gets 0x13. Only the low four bits of the slot count, so slot 19 gets 0x13 as well.
    config_[pcicfg::kInterruptLine] = static_cast<uint8_t>(0x10 + (address_.slot & 0x0F));
    // config_write masks byte by byte, so the 16-bit command mask is split in little-endian order.
    writable_[pcicfg::kCommand] = kCommandWritable & 0xFF;
    writable_[pcicfg::kCommand + 1] = kCommandWritable >> 8;
    writable_[0x0C] = 0xFF;  // cache line size
    writable_[0x0D] = 0xFF;  // latency timer
    writable_[pcicfg::kInterruptLine] = 0xFF;
}

std::string PciFunction::name() const {
    return "pci " + std::to_string(address_.bus) + ":" + std::to_string(address_.slot) + "." +
           std::to_string(address_.function);
}

// Writes straight into the configuration bytes, past the write masks, so it works on fields that
// are read-only to the guest. Only the low 24 bits of class_code are kept, lowest byte first:
// 0x040000 is stored as 00, 00, 04.
void PciFunction::set_ids(uint16_t vendor, uint16_t device, uint16_t subsystem_vendor,
                          uint16_t subsystem_id, uint8_t revision, uint32_t class_code) {
    auto put16 = [this](unsigned off, uint16_t v) {
        config_[off] = v & 0xFF;
        config_[off + 1] = v >> 8;
    };
    put16(pcicfg::kVendorId, vendor);
    put16(pcicfg::kDeviceId, device);
    put16(pcicfg::kSubsystemVendorId, subsystem_vendor);
    put16(pcicfg::kSubsystemId, subsystem_id);
    config_[pcicfg::kRevision] = revision;
    config_[pcicfg::kClassCode] = class_code & 0xFF;
    config_[pcicfg::kClassCode + 1] = (class_code >> 8) & 0xFF;
    config_[pcicfg::kClassCode + 2] = (class_code >> 16) & 0xFF;
}

uint16_t PciFunction::vendor_id() const {
    return static_cast<uint16_t>(config_read(pcicfg::kVendorId, 2));
}
uint16_t PciFunction::device_id() const {
    return static_cast<uint16_t>(config_read(pcicfg::kDeviceId, 2));
}

// ---- BARs ------------------------------------------------------------------------------

void PciFunction::add_bar(int index, uint64_t size, BarKind kind) {
    // A 64-bit BAR takes two registers, so index 5 is refused for it: 5 + 2 is more than 6.
    int slots = kind == BarKind::Memory64 ? 2 : 1;
    if (index < 0 || index + slots > 6)
        throw std::invalid_argument(name() + ": BAR index out of range");
    // Sizing depends on a power of two, because the size mask is the complement of size - 1.
    // Memory BARs must also cover at least one 4 KiB page, and I/O BARs are limited to 16..256
    // bytes.
    if (!is_power_of_two(size) || size < 16 || (kind != BarKind::Io && size < kPageSizeForBars) ||
        (kind == BarKind::Memory32 && size > 0x80000000ull) ||
        (kind == BarKind::Io && size > 256)) {
        throw std::invalid_argument(name() + ": BAR size " + std::to_string(size) +
                                    " is not valid");
    }
    // Both registers of a 64-bit BAR are checked before anything is changed, so a clash with an
    // earlier BAR or its upper half leaves the declared ones as they were.
    for (int i = index; i < index + slots; ++i) {
        if (bars_[i].size != 0 || bars_[i].upper_half) {
            throw std::invalid_argument(name() + ": BAR " + std::to_string(i) + " declared twice");
        }
    }
    Bar& bar = bars_[index];
    bar.size = size;
    bar.kind = kind;
    bar.address = host_.pci().allocate_bar_address(size, kind);
    write_bar_register(index);
    if (kind == BarKind::Memory64) {
        // The upper register keeps size 0 and is recognised by this flag alone. Its contents come
        // from the address stored at index - 1, so that address must be assigned first.
        bars_[index + 1].upper_half = true;
        bars_[index + 1].kind = kind;
        write_bar_register(index + 1);
    }
    if (kind != BarKind::Io) {
        // Memory decoding is what firmware leaves enabled for a function it assigned.
        config_[pcicfg::kCommand] |= pcicfg::kCommandMemory;
    } else {
        config_[pcicfg::kCommand] |= pcicfg::kCommandIo;
    }
}

// The visible BAR dword: the assigned address with its type bits.
void PciFunction::write_bar_register(int index) {
    uint32_t value = 0;
    const Bar& bar = bars_[index];
    // Tested before the size, because an upper half has size 0 and would otherwise read as an
    // undeclared BAR.
    if (bar.upper_half) {
        value = static_cast<uint32_t>(bars_[index - 1].address >> 32);
    } else if (bar.size != 0) {
        switch (bar.kind) {
            case BarKind::Memory32:
                value = static_cast<uint32_t>(bar.address);
                break;
            case BarKind::Memory64:
                value = static_cast<uint32_t>(bar.address) | 0x4;
                break;
            case BarKind::Io:
                value = static_cast<uint32_t>(bar.address) | 0x1;
                break;
        }
    }
    unsigned off = pcicfg::kBar0 + 4 * index;
    for (unsigned i = 0; i < 4; ++i)
        config_[off + i] = (value >> (8 * i)) & 0xFF;
}

// A 64-bit address is returned whole for the lower index. The upper half and an index out of range
// both give 0.
uint64_t PciFunction::bar_address(int index) const {
    if (index < 0 || index >= 6 || bars_[index].upper_half)
        return 0;
    return bars_[index].address;
}

uint64_t PciFunction::bar_size(int index) const {
    if (index < 0 || index >= 6 || bars_[index].upper_half)
        return 0;
    return bars_[index].size;
}

// An index out of range gives Memory32, so the result means something only for a declared BAR. The
// upper half of a 64-bit BAR reports Memory64.
BarKind PciFunction::bar_kind(int index) const {
    if (index < 0 || index >= 6)
        return BarKind::Memory32;
    return bars_[index].kind;
}

// One more than the highest register in use, gaps included: a 32-bit BAR 0 and a 64-bit BAR 2 give
// 4, since the latter also occupies register 3.
int PciFunction::bar_count() const {
    for (int i = 5; i >= 0; --i) {
        if (bars_[i].size != 0 || bars_[i].upper_half)
            return i + 1;
    }
    return 0;
}

// ---- capabilities ----------------------------------------------------------------------

void PciFunction::link_capability(unsigned off, unsigned size) {
    if (last_cap_ == 0)
        config_[pcicfg::kCapabilitiesPointer] = static_cast<uint8_t>(off);
    else
        config_[last_cap_ + 1] = static_cast<uint8_t>(off);
    last_cap_ = off;
    next_cap_ = off + size;
    config_[pcicfg::kStatus] |= pcicfg::kStatusCapabilities;
}

unsigned PciFunction::add_msi_capability(unsigned vectors) {
    if (!is_power_of_two(vectors) || vectors > 32)
        throw std::invalid_argument(name() + ": MSI vectors must be 1..32, a power of two");
    if (msi_cap_ != 0)
        throw std::invalid_argument(name() + ": MSI capability added twice");
    constexpr unsigned kSize = 0x10;  // 64-bit address, no per-vector masking
    // The structure goes where the previous one ended, unless set_next_capability_offset has moved
    // that position.
    unsigned off = next_cap_;
    if (off + kSize > 256)
        throw std::invalid_argument(name() + ": configuration space full");
    unsigned log2 = 0;
    // The register holds the vector count as an exponent: 8 vectors give 3, and the control word
    // becomes 0x0080 | 3 << 1 = 0x0086.
    while ((1u << log2) < vectors)
        ++log2;
    config_[off] = pcicfg::kCapMsi;
    config_[off + 1] = 0;
    uint16_t control = static_cast<uint16_t>(0x0080 | (log2 << 1));  // 64-bit capable, MMC
    config_[off + 2] = control & 0xFF;
    config_[off + 3] = control >> 8;
    // Only the low control byte gets writable bits: bit 0 and bits 4 to 6. The advertised vector
    // count in bits 1 to 3 stays read-only.
    writable_[off + 2] = 0x71;  // MSI enable, multiple message enable
    for (unsigned i = 4; i < 0x0E; ++i)
        writable_[off + i] = 0xFF;  // address and data
    // Has to follow the loop, which has just made this byte fully writable.
    writable_[off + 4] = 0xFC;      // dword-aligned address
    link_capability(off, kSize);
    msi_cap_ = off;
    return off;
}

unsigned PciFunction::add_msix_capability(unsigned table_size) {
    if (table_size == 0 || table_size > 2048)
        throw std::invalid_argument(name() + ": MSI-X table size must be 1..2048");
    if (msix_cap_ != 0)
        throw std::invalid_argument(name() + ": MSI-X capability added twice");
    constexpr unsigned kSize = 0x0C;
    unsigned off = next_cap_;
    if (off + kSize > 256)
        throw std::invalid_argument(name() + ": configuration space full");
    // The table and PBA live in the host; the structure points at the top of the last memory
    // BAR declared so far (a region its model does not decode), or at a notional offset of
    // BAR 0 when there is none.
    int bir = 0;
    uint64_t bar_bytes = 0;
    // The last match wins. The upper half of a 64-bit BAR has size 0 and is passed over, so the
    // index always names the lower register, as the BAR field requires.
    for (int i = 0; i < 6; ++i) {
        if (bars_[i].size != 0 && bars_[i].kind != BarKind::Io) {
            bir = i;
            bar_bytes = bars_[i].size;
        }
    }
    // Each table entry takes 16 bytes, and the pending bits take 8 bytes per 64 vectors or part of
    // them. For 32 vectors that is 512 + 8 = 520 bytes, rounded up to 4096. In a 64 KiB BAR the
    // table then starts at 0xF000 and the pending bits at 0xF200.
    uint64_t table_bytes = uint64_t(table_size) * 16;
    uint64_t pba_bytes = ((table_size + 63) / 64) * 8;
    uint64_t region = (table_bytes + pba_bytes + 4095) & ~uint64_t(4095);
    uint64_t table_off = bar_bytes >= region ? bar_bytes - region : 0;
    uint64_t pba_off = table_off + table_bytes;
    // The low three bits of each register carry the BAR index. They are free because both offsets
    // are multiples of 16.
    uint32_t table_reg = static_cast<uint32_t>(table_off) | static_cast<uint32_t>(bir);
    uint32_t pba_reg = static_cast<uint32_t>(pba_off) | static_cast<uint32_t>(bir);
    config_[off] = pcicfg::kCapMsix;
    config_[off + 1] = 0;
    // Stored as the count less one, so the maximum of 2048 becomes 0x7FF and fits the 11-bit
    // field.
    uint16_t control = static_cast<uint16_t>(table_size - 1);
    config_[off + 2] = control & 0xFF;
    config_[off + 3] = control >> 8;
    // Both control bits lie in the upper byte, hence the shift. The table size gets no write mask
    // here.
    writable_[off + 3] = (pcicfg::kMsixEnable | pcicfg::kMsixFunctionMask) >> 8;
    for (unsigned i = 0; i < 4; ++i) {
        config_[off + 4 + i] = (table_reg >> (8 * i)) & 0xFF;
        config_[off + 8 + i] = (pba_reg >> (8 * i)) & 0xFF;
    }
    link_capability(off, kSize);
    msix_cap_ = off;
    msix_table_size_ = table_size;
    // One pending flag and one mask flag per message. The interrupt methods check a message number
    // against msix_table_size_ before indexing, so these vectors must keep that length.
    msix_pending_.assign(table_size, 0);
    msix_masked_.assign(table_size, 0);
    return off;
}

unsigned PciFunction::add_pcie_capability(uint16_t device_control) {
    constexpr unsigned kSize = 0x3C;  // capability structure version 2
    unsigned off = next_cap_;
    if (off + kSize > 256)
        throw std::invalid_argument(name() + ": configuration space full");
    auto put = [this, off](unsigned at, uint32_t v, unsigned width) {
        for (unsigned i = 0; i < width; ++i)
            config_[off + at + i] = (v >> (8 * i)) & 0xFF;
    };
    config_[off] = pcicfg::kCapPcie;
    config_[off + 1] = 0;
    put(0x02, 0x0002, 2);      // version 2, PCI Express endpoint
    // The low bits hold an exponent on 128 bytes: 128 << 2 is 512.
    put(0x04, 0x00000002, 4);  // device capabilities: 512-byte max payload supported
    put(0x08, device_control, 2);
    // The low four bits are the speed code 3 and the next field is the lane count 8, which
    // together make 0x83. The link status below uses the same packing.
    put(0x0C, 0x00000083, 4);  // link capabilities: 8 GT/s, x8
    put(0x12, 0x0083, 2);      // link status: 8 GT/s, x8
    writable_[off + 0x08] = 0xFF;
    writable_[off + 0x09] = 0x7F;  // function-level reset is not modelled
    link_capability(off, kSize);
    return off;
}

// Affects only where the next capability is placed. The chain is linked by stored offsets, so a
// gap between two structures does no harm.
void PciFunction::set_next_capability_offset(unsigned offset) {
    if (offset < 0x40 || offset > 0xFC || (offset & 3))
        throw std::invalid_argument(name() +
                                    ": capability offset must be dword aligned in 0x40..0xFC");
    next_cap_ = offset;
}

// A set bit in the mask lets guest writes through, a clear bit keeps the stored value. The mask
// replaces the one the byte had, so a capability added later over the same byte sets its own
// again.
void PciFunction::set_config_writable(unsigned offset, uint8_t mask) {
    if (offset < 0x40 || offset > 0xFF)
        throw std::invalid_argument(
            name() +
            ": only device-specific configuration bytes (0x40 and up) can be made writable");
    writable_[offset] = mask;
}

void PciFunction::set_expansion_rom(uint32_t value) {
    for (unsigned i = 0; i < 4; ++i)
        config_[0x30 + i] = static_cast<uint8_t>(value >> (8 * i));
    // Bit 0 is the enable bit and the address bits start at bit 11. With a value of 0, writing all
    // ones reads back 0xFFFFF801, which sizes as a 2 KiB ROM. The register lies outside the BAR
    // range, so the ordinary masked write in config_write handles it.
    writable_[0x30] = 0x01;
    writable_[0x31] = 0xF8;
    writable_[0x32] = 0xFF;
    writable_[0x33] = 0xFF;
}

// Returns the offset of the first match, or 0, which cannot be a capability because the chain
// starts at 0x40 or above.
unsigned PciFunction::find_capability(uint8_t id) const {
    if (!(config_[pcicfg::kStatus] & pcicfg::kStatusCapabilities))
        return 0;
    unsigned off = config_[pcicfg::kCapabilitiesPointer] & 0xFC;
    // The space from 0x40 to 0xFF holds 192 / 4 = 48 dwords, so 48 hops cover the longest possible
    // chain, and a chain that loops still ends.
    for (int hops = 0; off >= 0x40 && hops < 48; ++hops) {
        if (config_[off] == id)
            return off;
        off = config_[off + 1] & 0xFC;
    }
    return 0;
}

// ---- configuration access --------------------------------------------------------------

uint32_t PciFunction::config_read(unsigned offset, unsigned width) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < width && i < 4; ++i) {
        uint32_t byte = offset + i < config_.size() ? config_[offset + i] : 0xFF;
        value |= byte << (8 * i);
    }
    return value;
}

void PciFunction::config_write(unsigned offset, unsigned width, uint32_t value) {
    if (width == 0 || width > 4 || offset >= config_.size())
        return;
    // A write running past the end is shortened, not dropped. The device model is later given the
    // shortened width.
    if (offset + width > config_.size())
        width = static_cast<unsigned>(config_.size() - offset);
    for (unsigned i = 0; i < width; ++i) {
        unsigned at = offset + i;
        uint8_t byte = (value >> (8 * i)) & 0xFF;
        if (at >= pcicfg::kBar0 && at < kBarEnd)
            continue;
        // Bits under the mask come from the write and the others keep their stored value: 0x0F
        // over 0xA0 with mask 0x03 gives 0xA3.
        config_[at] = static_cast<uint8_t>((config_[at] & ~writable_[at]) | (byte & writable_[at]));
    }
    // BARs: writing all ones reads back the size mask (firmware sizing); any other value
    // puts the assigned address back. Addresses are fixed by the host.
    for (int index = 0; index < 6; ++index) {
        unsigned reg = pcicfg::kBar0 + 4 * index;
        if (offset >= reg + 4 || offset + width <= reg)
            continue;
        const Bar& bar = bars_[index];
        // An undeclared BAR ignores the write, which is how software finds that it is not there.
        if (bar.size == 0 && !bar.upper_half)
            continue;
        // A write may cover only part of the register, so its bytes are merged into the current
        // contents and the resulting dword is judged as a whole.
        uint32_t dword = config_read(reg, 4);
        for (unsigned i = 0; i < width; ++i) {
            unsigned at = offset + i;
            if (at < reg || at >= reg + 4)
                continue;
            unsigned shift = 8 * (at - reg);
            dword = (dword & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFFu) << shift);
        }
        if (dword != 0xFFFFFFFFu) {
            write_bar_register(index);
            continue;
        }
        uint32_t mask;
        if (bar.upper_half) {
            // The upper register shows the high half of the 64-bit mask. For any size up to 4 GiB,
            // (size - 1) >> 32 is 0, so it reads as all ones.
            mask = static_cast<uint32_t>(~((bars_[index - 1].size - 1) >> 32));
        } else {
            uint32_t type = bar.kind == BarKind::Io         ? 0x1
                            : bar.kind == BarKind::Memory64 ? 0x4
                                                            : 0x0;
            // A 64 KiB BAR reads back 0xFFFF0000 as 32-bit memory and 0xFFFF0004 as 64-bit. Only
            // the visible bytes change: bars_ keeps the assigned address, so bar_address() still
            // answers correctly during sizing.
            mask = static_cast<uint32_t>(~(bar.size - 1)) | type;
        }
        for (unsigned i = 0; i < 4; ++i)
            config_[reg + i] = (mask >> (8 * i)) & 0xFF;
    }
    // Checked after the bytes are stored, so it sees the new enable bits. Enabling MSI-X also
    // makes msi_enabled() false and so discards a waiting MSI message.
    if (!msi_enabled())
        msi_pending_ = false;  // a message that could not be sent is gone
    // The model is called once the registers hold their new values, and before the host looks at
    // interrupts again, so a signal it raises here is taken into account.
    device_->config_written(offset, width);
    // INTx disable, MSI or MSI-X enable or mask may have changed
    host_.interrupt_pending_changed();
}

// ---- interrupts ------------------------------------------------------------------------

bool PciFunction::line_deliverable() const {
    uint16_t command = static_cast<uint16_t>(config_read(pcicfg::kCommand, 2));
    return line_ && !line_suppressed_ && !(command & pcicfg::kCommandIntxDisable) &&
           !msix_enabled() && !msi_enabled();
}

void PciFunction::set_line(bool asserted) {
    // Repeating the current level must do nothing, or it would reset the storm counters and lift
    // the suppression below. Only a real change of level does that.
    if (asserted == line_)
        return;
    line_ = asserted;
    line_unclaimed_in_row_ = 0;
    line_serviced_in_row_ = 0;
    line_suppressed_ = false;
    if (asserted)
        config_[pcicfg::kStatus] |= kStatusInterrupt;
    else
        config_[pcicfg::kStatus] &= static_cast<uint8_t>(~kStatusInterrupt);
    // Dropping the line makes nothing new deliverable, so the host is told only about an
    // assertion.
    if (asserted)
        host_.interrupt_pending_changed();
}

bool PciFunction::msix_enabled() const {
    return msix_cap_ != 0 && (msix_control() & pcicfg::kMsixEnable);
}

void PciFunction::signal_msix(uint32_t message) {
    if (message >= msix_table_size_ || !msix_enabled())
        return;  // a disabled function drops it
    // A flag, not a count: a message signalled twice before it is taken is delivered once.
    msix_pending_[message] = 1;
    host_.interrupt_pending_changed();
}

// MSI-X takes precedence: a function with both enabled sends MSI-X messages.
bool PciFunction::msi_enabled() const {
    return msi_cap_ != 0 && (msi_control() & pcicfg::kMsiEnable) && !msix_enabled();
}

// The message is recorded only while MSI is enabled with the multiple-message field at 0, meaning
// a single vector; otherwise it is dropped. Signals raised before delivery merge into one.
void PciFunction::signal_msi() {
    if (!msi_enabled() || (msi_control() & pcicfg::kMsiMultipleEnableMask))
        return;
    msi_pending_ = true;
    host_.interrupt_pending_changed();
}

// Masking delays a message without losing it: the pending flag stays set, and unmasking tells the
// host if one is waiting.
void PciFunction::set_msix_masked(uint32_t message, bool masked) {
    if (message >= msix_table_size_)
        return;
    msix_masked_[message] = masked ? 1 : 0;
    if (!masked && msix_pending_[message])
        host_.interrupt_pending_changed();
}

// Replaces any earlier routine, and an empty one leaves the function unconnected. The host is
// notified at the end because a source may already have been pending before the routine was there.
void PciFunction::connect_interrupt(InterruptServiceRoutine isr, std::string driver) {
    drop_isr();
    if (isr)
        isr_ = std::make_unique<InterruptServiceRoutine>(std::move(isr));
    isr_driver_ = host_.driver_name(driver);
    host_.interrupt_pending_changed();
}

void PciFunction::disconnect_interrupt() {
    drop_isr();
    isr_driver_ = nullptr;
}

// A routine that disconnects itself (or is replaced) while it runs stays alive until it returns;
// the routine is called in place, not copied per interrupt.
void PciFunction::drop_isr() {
    // Moving the unique_ptr leaves the routine at the same address, so the reference held in
    // service() stays valid. It is parked only once per run, so that a second replacement does not
    // destroy the routine still running.
    if (isr_running_ != 0 && !running_isr_)
        running_isr_ = std::move(isr_);
    isr_ = nullptr;
}

// Takes one interrupt from the active mode, checked in the order MSI-X, MSI, line. False means
// nothing can be delivered, and *message_id is then left untouched.
bool PciFunction::take_pending(uint32_t* message_id) {
    if (msix_enabled()) {
        if (msix_control() & pcicfg::kMsixFunctionMask)
            return false;
        // The lowest unmasked message goes first, one per call. Masked ones keep their flag for
        // later.
        for (uint32_t i = 0; i < msix_table_size_; ++i) {
            if (msix_pending_[i] && !msix_masked_[i]) {
                msix_pending_[i] = 0;
                *message_id = i;
                return true;
            }
        }
        return false;
    }
    if (msi_enabled()) {
        if (!msi_pending_)
            return false;
        msi_pending_ = false;
        *message_id = 0;
        return true;
    }
    if (!line_deliverable())
        return false;
    *message_id = 0;  // level-triggered: stays pending while asserted
    return true;
}

// Answers the same question as take_pending without consuming anything. The two must test the same
// conditions in the same order, or one would report an interrupt that the other does not hand out.
bool PciFunction::has_pending() const {
    if (msix_enabled()) {
        if (msix_control() & pcicfg::kMsixFunctionMask)
            return false;
        for (uint32_t i = 0; i < msix_table_size_; ++i) {
            if (msix_pending_[i] && !msix_masked_[i])
                return true;
        }
        return false;
    }
    if (msi_enabled())
        return msi_pending_;
    return line_deliverable();
}

// Runs the connected routine at DIRQL (never lowering a higher level) in the context of the
// driver that connected it; the level is restored without delivering anything. Counts line
// deliveries for storm detection.
bool PciFunction::service(uint32_t message_id) {
    if (!isr_)
        return false;
    // Decided before the routine runs, since the routine may itself switch the function to another
    // interrupt mode.
    bool line = !msix_enabled() && !msi_enabled();
    uint8_t previous = host_.irql();
    host_.set_irql_raw(previous > kDirql ? previous : kDirql);
    ++host_.isr_depth_;
    bool claimed;
    {
        DriverScope scope(host_, isr_driver_);
        // Bound before the call because the routine may disconnect itself, which empties isr_ but
        // leaves this object alive.
        InterruptServiceRoutine& isr = *isr_;
        ++isr_running_;
        claimed = isr(message_id);
        // Calls can nest, so a parked routine is released only when the outermost one has
        // returned.
        if (--isr_running_ == 0)
            running_isr_ = nullptr;
        ++delivered_;
        if (!claimed)
            ++unclaimed_;
        // Looks at the line as the routine left it. If the routine lowered it, set_line has
        // already cleared the counters and this delivery does not count towards a storm.
        if (line && line_) {
            ++line_serviced_in_row_;
            // A claimed delivery restarts the unclaimed count but not the serviced count, so a
            // routine that claims every time without quieting its device still reaches the second
            // limit.
            line_unclaimed_in_row_ = claimed ? 0 : line_unclaimed_in_row_ + 1;
            if (line_unclaimed_in_row_ >= kStormLimit) {
                line_suppressed_ = true;
                host_.violation("interrupt service", "interrupt storm",
                                name() +
                                    " line interrupt stayed asserted and was not claimed by its "
                                    "service routine " +
                                    std::to_string(kStormLimit) + " times in a row");
            } else if (line_serviced_in_row_ >= kStuckLineLimit) {
                // Suppression makes line_deliverable() false, which stops the repetition until the
                // line changes level.
                line_suppressed_ = true;
                host_.violation("interrupt service", "interrupt storm",
                                name() + " line interrupt stayed asserted through " +
                                    std::to_string(kStuckLineLimit) + " deliveries in a row");
            }
        }
    }
    --host_.isr_depth_;
    host_.set_irql_raw(previous);
    return claimed;
}

DmaSpace& PciFunction::dma() {
    return host_.dma();
}

bool PciFunction::bus_master_enabled() const {
    return config_read(pcicfg::kCommand, 2) & pcicfg::kCommandBusMaster;
}

// ---- the bus ---------------------------------------------------------------------------

PciBus::PciBus(Host& host) : host_(host) {}

// Skips slots on bus 0 already occupied through add_at. Once the slots run out, the number reaches
// 32 and add_at throws.
PciFunction& PciBus::add(std::shared_ptr<PciDevice> device) {
    while (find(PciAddress{0, next_slot_, 0}) != nullptr)
        ++next_slot_;
    PciAddress address{0, next_slot_++, 0};
    return add_at(address, std::move(device));
}

PciFunction& PciBus::add_at(PciAddress address, std::shared_ptr<PciDevice> device) {
    if (!device)
        throw std::invalid_argument("PCI function added without a device model");
    if (address.slot >= 32 || address.function >= 8 || address.bus >= 256) {
        throw std::invalid_argument("PCI address out of range");
    }
    if (find(address) != nullptr) {
        throw std::invalid_argument("PCI address " + std::to_string(address.bus) + ":" +
                                    std::to_string(address.slot) + "." +
                                    std::to_string(address.function) + " is taken");
    }
    // Held by unique_ptr so that references to a function stay valid when the vector grows.
    functions_.push_back(std::make_unique<PciFunction>(host_, address, std::move(device)));
    PciFunction& fn = *functions_.back();
    // Called after the function is stored, so find() already returns it while the model sets
    // itself up.
    fn.device().attached(fn);
    return fn;
}

PciFunction* PciBus::find(PciAddress address) {
    for (auto& fn : functions_) {
        const PciAddress& a = fn->address();
        if (a.bus == address.bus && a.slot == address.slot && a.function == address.function)
            return fn.get();
    }
    return nullptr;
}

// Naturally aligned bus addresses: 64-bit memory above 4 GiB, 32-bit memory in the window
// below it, I/O ports above the legacy range.
uint64_t PciBus::allocate_bar_address(uint64_t size, BarKind kind) {
    uint64_t* next = kind == BarKind::Memory64   ? &next_mem64_
                     : kind == BarKind::Memory32 ? &next_mem32_
                                                 : &next_io_;
    // Rounds up to a multiple of the size, which works because add_bar admits only powers of two.
    // With the next free address at 0x5000 and a size of 0x4000, 0x8FFF & ~0x3FFF gives 0x8000.
    uint64_t address = (*next + size - 1) & ~(size - 1);
    uint64_t limit = kind == BarKind::Memory64   ? UINT64_MAX
                     : kind == BarKind::Memory32 ? 0xFEC00000ull
                                                 : 0x10000ull;
    // The second test catches a sum that wraps past 64 bits. A range may end exactly at the limit,
    // and the next free address moves on only after both tests pass.
    if (address + size > limit || address + size < address)
        throw std::invalid_argument("PCI address space exhausted");
    *next = address + size;
    return address;
}

}  // namespace sim
