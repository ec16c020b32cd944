// The chip's flash address and data registers and the serial flash part behind them: dword
// reads and writes of the flash space, the flash part's configuration commands (status,
// identification, write enable, sector erase and protection) and the 24xx family's separate
// NVRAM part. The bit-31 handshake completes after the flash latency. Touches nothing else.
#include "sim/tavrin/impl.h"
#include "sim/tavrin/regs.h"

namespace sim::tavrin {

namespace {
constexpr uint8_t kFlashManufacturer = 0x20;
constexpr uint8_t kFlashDevice = 0x18;
// Bits 2 to 4 of the status byte. With any of them set, sector erases and data writes to the flash
// are dropped: a status of 0x9C leaves 0x1C after the mask, so the part is protected as a whole.
constexpr uint8_t kProtectBits = 0x1C;

// Serial flash commands in the low byte of a flash-configuration address.
constexpr uint8_t kWriteStatus = 0x01;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kErase32K = 0x52;
constexpr uint8_t kReadId = 0x9F;
constexpr uint8_t kReadSignature = 0xAB;
constexpr uint8_t kErase64K = 0xD8;
}  // namespace

// RISC addresses count dwords, so a part of 0x100000 bytes spans 0x40000 addresses. The lower
// bound is tested first because the unsigned subtraction would wrap below spi_base.
bool TavrinAdapter::Impl::is_flash_address(uint32_t risc_address) const {
    return risc_address >= fam.spi_base && risc_address - fam.spi_base < fam.flash_bytes / 4;
}

uint32_t TavrinAdapter::Impl::flash_dword(uint32_t dword_address) const {
    return a.flash_.dword_le(dword_address * 4);
}

void TavrinAdapter::Impl::flash_write_dword(uint32_t dword_address, uint32_t value) {
    a.flash_.write_dword_le(dword_address * 4, value);
}

// Bit 31 of the value selects the direction: set starts a write, clear starts a read. The register
// keeps the value as written until the event flips that bit, which is what a poller waits for. A
// new address cancels the access still pending, so that one never takes effect. A write stores
// what flash_data holds when the event runs, not when the address was written.
void TavrinAdapter::Impl::flash_address_written(uint32_t value) {
    flash_address = value;
    if (flash_event)
        host().cancel(flash_event);
    flash_event = host().schedule(
        c.flash_latency,
        [this, value] {
            // The event has fired, so its id must not be cancelled by the next address write.
            flash_event = 0;
            uint32_t address = value & ~reg::kFlashHandshake;
            if (value & reg::kFlashHandshake) {
                flash_space_write(address, flash_data);
                flash_address = address;  // write done: bit 31 clears
            } else {
                // Bit 31 stays clear and flash_data keeps its old value, so a poller sees a read
                // that never finishes.
                if (f.flash_never_ready)
                    return;
                flash_data = flash_space_read(address);
                flash_address = address | reg::kFlashHandshake;  // data ready
            }
        },
        "tavrin: flash access");
}

uint32_t TavrinAdapter::Impl::flash_space_read(uint32_t address) {
    if (address >= fam.spi_base && address < reg::kFlashConfigSpace && is_flash_address(address))
        return flash_dword(address - fam.spi_base);
    if ((address & 0xFFFF0000) == reg::kFlashConfigSpace) {
        uint8_t command = address & 0xFF;
        switch (command) {
            case kReadStatus:
                return flash_status & ~1u;  // never busy
            case kReadId:
                // Gives 0x00180020; the signature command below packs the same two bytes as
                // 0x1820.
                return kFlashManufacturer | (uint32_t(kFlashDevice) << 16);
            case kReadSignature:
                return kFlashManufacturer | (uint32_t(kFlashDevice) << 8);
            default:
                return 0;
        }
    }
    if ((address & 0xFFFF0000) == reg::kNvramSpace && !a.nvram_part_.empty()) {
        uint32_t dw = address & 0xFFFF;
        // A part of 2048 bytes ends at dword 511; reads past the end return all ones.
        if (dw * 4 + 4 <= a.nvram_part_.size())
            return le32(&a.nvram_part_[dw * 4]);
        return 0xFFFFFFFF;
    }
    if ((address & 0xFFFF0000) == reg::kNvramConfigSpace)
        return 0;
    return 0xFFFFFFFF;
}

void TavrinAdapter::Impl::flash_space_write(uint32_t address, uint32_t value) {
    const bool write_enable = (s.control_status & reg::kCsFlashWriteEnable) != 0;
    if ((address & 0xFFFF0000) == reg::kFlashConfigSpace) {
        // Logged before the gates below, so refused commands appear too.
        flash_commands.push_back(address & 0xFFFF);
        uint8_t command = address & 0xFF;
        // Three-byte addresses travel most significant byte first.
        uint32_t a24 = ((value & 0xFF) << 16) | (value & 0xFF00) | ((value >> 16) & 0xFF);
        switch (command) {
            case kWriteStatus:
                // Not subject to kProtectBits, since this command is also the way to clear them.
                if (write_enable)
                    flash_status = static_cast<uint8_t>(value);
                break;
            case kWriteEnable:
                flash_write_enabled = true;
                break;
            case kWriteDisable:
                flash_write_enabled = false;
                break;
            // The address is rounded down to its sector: value 0x00341205 becomes 0x051234 and
            // erases from 0x050000.
            case kErase64K:
                if (write_enable && !(flash_status & kProtectBits))
                    a.flash_.erase(a24 & ~0xFFFFu, 0x10000);
                break;
            case kErase32K:
                if (write_enable && !(flash_status & kProtectBits))
                    a.flash_.erase(a24 & ~0x7FFFu, 0x8000);
                break;
            default:
                break;  // sector protect/unprotect and the rest: accepted
        }
        return;
    }
    if ((address & 0xFFFF0000) == reg::kNvramConfigSpace)
        return;
    // From here on the gate covers both the NVRAM part and flash data.
    if (!write_enable)
        return;
    // The protect bits belong to the flash part and do not block NVRAM writes.
    if ((address & 0xFFFF0000) == reg::kNvramSpace && !a.nvram_part_.empty()) {
        uint32_t dw = address & 0xFFFF;
        if (dw * 4 + 4 <= a.nvram_part_.size())
            put_le32(&a.nvram_part_[dw * 4], value);
        return;
    }
    if (is_flash_address(address) && !(flash_status & kProtectBits))
        flash_write_dword(address - fam.spi_base, value);
}

}  // namespace sim::tavrin
