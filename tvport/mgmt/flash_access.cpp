// Flash primitives: dword reads and writes through the chip's flash address and data registers,
// the flash part's configuration commands (identification, ready wait, protection, erase),
// region reads and writes (dword by dword, or 64 dwords at a time through the firmware during a
// management request), and the firmware's flash access (FAC) on the newer families. No lock:
// callers are serialised by start-up, start-I/O or the timer. Polls with 10-µs stalls.
#include "tvport/core/mailbox.h"
#include "tvport/mgmt/flash.h"

#define TV_FLASH_POLL_US 10
#define TV_FLASH_WRITE_POLLS 500000  // 5 seconds
#define TV_FLASH_READY_POLLS 30000   // 300 ms
#define TV_FLASH_STATUS_BUSY 0x01

namespace {

ULONG TvReadReg(TvDeviceExtension* Adapter, ULONG Offset) {
    return StorPortReadRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + Offset));
}

VOID TvWriteReg(TvDeviceExtension* Adapter, ULONG Offset, ULONG Value) {
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + Offset), Value);
}

// Polls budget of one dword read: 100 × max(200, the FDT read time-out in ms) polls.
ULONG TvFlashReadPolls(TvDeviceExtension* Adapter) {
    ULONG timeout = Adapter->FdtValid ? FcReadLe16(Adapter->Fdt + TV_FDT_READ_TIMEOUT) : 0;
    return (timeout > 200 ? timeout : 200) * 100;
}

// One read of the chip's flash space: the address with bit 31 clear, then bit 31 polled until
// the data register holds the value. FALSE on time-out.
BOOLEAN TvFlashSpaceRead(TvDeviceExtension* Adapter, ULONG Address, PULONG Data) {
    TvWriteReg(Adapter, TV_REG_FLASH_ADDRESS, Address & ~TV_FLASH_HANDSHAKE);
    MemoryBarrier();
    const ULONG polls = TvFlashReadPolls(Adapter);
    for (ULONG i = 0; i < polls; i++) {
        if (TvReadReg(Adapter, TV_REG_FLASH_ADDRESS) & TV_FLASH_HANDSHAKE) {
            *Data = TvReadReg(Adapter, TV_REG_FLASH_DATA);
            return TRUE;
        }
        StorPortStallExecution(TV_FLASH_POLL_US);
    }
    return FALSE;
}

// A read with the failure reporting of the flash readers: a run of time-outs is reported once.
ULONG TvReportedRead(TvDeviceExtension* Adapter, ULONG Address, PCSTR FailMessage, ULONG Reported) {
    ULONG data = 0;
    if (TvFlashSpaceRead(Adapter, Address, &data)) {
        Adapter->ExtraFlags2 &= ~TV_XF2_FLASH_READ_FAIL_REPORTED;
        return data;
    }
    if ((Adapter->ExtraFlags2 & TV_XF2_FLASH_READ_FAIL_REPORTED) == 0) {
        Adapter->ExtraFlags2 |= TV_XF2_FLASH_READ_FAIL_REPORTED;
        TvDebug(TV_DBG_ALWAYS, Adapter, FailMessage, Reported);
    }
    return 0;
}

BOOLEAN TvIsFacFamily(TvFlashFamily Family) {
    return Family == TV_FLASH_QUENNA_FCOE || Family == TV_FLASH_QUENNA_FC ||
           Family == TV_FLASH_TOLLIS || Family == TV_FLASH_DRAVO;
}

// The block paths go through the firmware: 25xx class and later, with the transfer buffer,
// only while a management request is being served and no dump runs.
BOOLEAN TvBlockPathAllowed(TvDeviceExtension* Adapter) {
    return (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) && Adapter->FlashBuffer != nullptr &&
           (Adapter->ExtraFlags & TV_XF_IOCTL_IN_PROGRESS) &&
           (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) == 0;
}

// Mailbox words of a 64-dword transfer between flash and the transfer buffer.
VOID TvFillTransferMailboxes(TvDeviceExtension* Adapter, USHORT* In, USHORT Command,
                             ULONG DwordAddress, ULONG Length) {
    const ULONG64 physical = Adapter->FlashBufferPhysical;
    In[0] = Command;
    In[1] = (USHORT)DwordAddress;
    In[2] = (USHORT)(physical >> 16);
    In[3] = (USHORT)physical;
    In[4] = (USHORT)(Length >> 16);
    In[5] = (USHORT)Length;
    In[6] = (USHORT)(physical >> 48);
    In[7] = (USHORT)(physical >> 32);
    In[8] = (USHORT)((DwordAddress >> 16) + (Adapter->SPIFlashDataAddr >> 16));
}

// A flash-part command through the configuration space: Bytes (0, 1 or 3) data bytes.
BOOLEAN TvFlashCommand(TvDeviceExtension* Adapter, UCHAR Command, ULONG Bytes, ULONG Data) {
    return TvWriteFlashNvramDword24(Adapter, TV_FLASH_CONFIG_SPACE | (Bytes << 8) | Command, Data);
}

// A three-byte flash address, most significant byte first.
ULONG TvFlashAddress24(ULONG ByteAddress) {
    return ((ByteAddress >> 16) & 0xFF) | (ByteAddress & 0xFF00) | ((ByteAddress & 0xFF) << 16);
}

VOID TvSetWriteEnable(TvDeviceExtension* Adapter, BOOLEAN Enable) {
    const ULONG value = TvReadReg(Adapter, TV_REG_CONTROL_STATUS);
    TvWriteReg(Adapter, TV_REG_CONTROL_STATUS,
               Enable ? (value | TV_CS_FLASH_WRITE_ENABLE) : (value & ~TV_CS_FLASH_WRITE_ENABLE));
    MemoryBarrier();
}

// Sector geometry as dword masks: bits inside a sector, and the bits that select a sector.
struct TvSectorGeometry {
    ULONG InSector;
    ULONG SectorBase;
};

TvSectorGeometry TvGetSectorGeometry(TvDeviceExtension* Adapter, UCHAR Manufacturer, UCHAR Device) {
    if (Adapter->FdtValid) {
        const ULONG block = FcReadLe32(Adapter->Fdt + TV_FDT_BLOCK_SIZE);
        const ULONG flashBytes = FcReadLe32(Adapter->Fdt + TV_FDT_FLASH_KB) * 1024;
        if (block != 0 && flashBytes != 0 && flashBytes > block) {
            return {block / 4 - 1, (flashBytes - block) / 4};
        }
    }
    const ULONG large = TvGetFlashFamily(Adapter->DeviceId) == TV_FLASH_25XX ? 0x40000 : 0;
    if (Manufacturer == 0xBF && Device != 0x8E) {
        return {0x1FFF, 0x3E000 + large};  // 32-KB sectors
    }
    return {0x3FFF, 0x3C000 + large};  // 64-KB sectors (manufacturer 0x13 always)
}

// The flash-command write: protection removed, every sector that begins in the range erased
// before it is written, protection restored. Source NULL: erase only.
struct TvCommandWrite {
    TvDeviceExtension* Adapter;
    TvSectorGeometry Geometry;
    UCHAR Manufacturer;
    UCHAR Device;
    BOOLEAN Fdt;
    UCHAR Flags;

    ULONG SectorAddress(ULONG A) const { return TvFlashAddress24((A & Geometry.SectorBase) * 4); }

    VOID Unprotect(ULONG A) const {
        if (Fdt) {
            if (Flags & 0x04) {
                TvFlashCommand(Adapter, Adapter->Fdt[TV_FDT_SECTOR_UNPROTECT], 3, SectorAddress(A));
            }
        } else if (Manufacturer == 0x1F) {
            TvFlashCommand(Adapter, 0x39, 3, SectorAddress(A));
        }
    }

    VOID Protect(ULONG A) const {
        if (Fdt) {
            if (Flags & 0x04) {
                TvFlashCommand(Adapter, Adapter->Fdt[TV_FDT_SECTOR_PROTECT], 3, SectorAddress(A));
            }
        } else if (Manufacturer == 0x1F) {
            TvFlashCommand(Adapter, 0x36, 3, SectorAddress(A));
        }
    }

    BOOLEAN Erase(ULONG A) const {
        UCHAR command = 0xD8;
        if (Fdt) {
            command = Adapter->Fdt[TV_FDT_ERASE];
        } else if (Manufacturer == 0xBF && Device == 0x80) {
            command = 0x52;
        }
        return TvFlashCommand(Adapter, command, 3, SectorAddress(A));
    }
};

USHORT TvFlashCommandWrite(TvDeviceExtension* Adapter, const ULONG* Source, ULONG Begin,
                           ULONG End) {
    const ULONG spi = Adapter->SPIFlashDataAddr;
    const ULONG b = spi + Begin;
    const ULONG e = spi + End;
    TvDebug(TV_DBG_STARTUP, Adapter,
            "TvFlashWriteRegion24: beg=0x%x (byte addr) end=0x%x (byte addr)\n", Begin * 4,
            End * 4 + 3);
    TvCommandWrite w = {
        Adapter, {0, 0}, 0, 0, (BOOLEAN)(Adapter->FdtValid != 0), Adapter->Fdt[TV_FDT_FLAGS]};
    TvProbeFlashJedecId(Adapter, &w.Manufacturer, &w.Device);
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "TvFlashWriteRegion24: flash_manuf=0x%x flash_id=0x%x beg=0x%x (byte addr) end=0x%x (byte addr)\n",
        w.Manufacturer, w.Device, Begin * 4, End * 4 + 3);
    w.Geometry = TvGetSectorGeometry(Adapter, w.Manufacturer, w.Device);
    const ULONG inSector = w.Geometry.InSector;

    TvSetWriteEnable(Adapter, TRUE);
    if (w.Fdt) {
        if (w.Flags & 0x02) {
            TvFlashCommand(Adapter, Adapter->Fdt[TV_FDT_WRITE_ENABLE], 0, 0);
        }
        if (w.Flags & 0x01) {
            TvFlashCommand(Adapter, Adapter->Fdt[TV_FDT_WRITE_STATUS], 1,
                           Adapter->Fdt[TV_FDT_UNPROTECT_VALUE]);
        }
    } else {
        TvFlashCommand(Adapter, 0x01, 1, 0x00);
    }
    if (b & inSector) {
        w.Unprotect(b);
    }

    const BOOLEAN block = Source != nullptr && TvBlockPathAllowed(Adapter);
    USHORT status = TV_FLASH_OK;
    for (ULONG a = b; a <= e && a >= b; a++) {
        if ((a & inSector) == 0) {
            w.Unprotect(a);
            if (!w.Erase(a)) {
                if (w.Fdt && (w.Flags & 0x01)) {
                    TvFlashCommand(Adapter, Adapter->Fdt[TV_FDT_WRITE_STATUS], 1,
                                   Adapter->Fdt[TV_FDT_PROTECT_VALUE]);
                    TvWaitFlashReady(Adapter);
                } else if (!w.Fdt) {
                    TvFlashCommand(Adapter, 0x01, 1, 0xBC);
                    TvWaitFlashReady(Adapter);
                }
                TvSetWriteEnable(Adapter, FALSE);
                return TV_FLASH_ERASE_FAILED;
            }
        }
        if (Source != nullptr && !block && !TvWriteFlashNvramDword24(Adapter, a, Source[a - b])) {
            status = TV_FLASH_WRITE_FAILED;
            break;
        }
    }

    if (block && status == TV_FLASH_OK) {
        TvMailboxWords in;
        TvMailboxWords out;
        for (ULONG at = Begin; at <= End && at >= Begin;) {
            const ULONG count =
                End - at + 1 > TV_FLASH_BLOCK_DWORDS ? TV_FLASH_BLOCK_DWORDS : End - at + 1;
            RtlCopyMemory(Adapter->FlashBuffer, Source + (at - Begin), count * 4);
            RtlZeroMemory(in, sizeof(in));
            RtlZeroMemory(out, sizeof(out));
            TvFillTransferMailboxes(Adapter, in, TV_MBC_LOAD_RISC_RAM_EXT, at, count);
            if (!TvMailboxCommandEx(Adapter, out, 9, 1, in)) {
                TvDebug(
                    TV_DBG_ALWAYS, Adapter,
                    "TvFlashWriteRegion24: MBOX_CMD_LOAD_RISC_RAM_EXT cmd failed %x, use old method now\n",
                    out[0]);
                for (ULONG a = b; a <= e && a >= b; a++) {
                    if (!TvWriteFlashNvramDword24(Adapter, a, Source[a - b])) {
                        status = TV_FLASH_WRITE_FAILED;
                        break;
                    }
                }
                break;
            }
            at += count;
        }
    }

    if (b & inSector) {
        w.Protect(b);
    }
    for (ULONG s = (b + inSector) & ~inSector; s <= e && s >= b; s += inSector + 1) {
        w.Protect(s);
    }
    if (w.Fdt && (w.Flags & 0x01)) {
        TvFlashCommand(Adapter, Adapter->Fdt[TV_FDT_WRITE_STATUS], 1,
                       Adapter->Fdt[TV_FDT_PROTECT_VALUE]);
    } else {
        TvFlashCommand(Adapter, 0x01, 1, 0xBC);
    }
    TvWaitFlashReady(Adapter);
    TvSetWriteEnable(Adapter, FALSE);
    return status;
}

}  // namespace

ULONG TvReadFlashDword24(TvDeviceExtension* Adapter, ULONG DwordAddress) {
    return TvReportedRead(Adapter, Adapter->SPIFlashDataAddr + (DwordAddress & 0x7FFFFFFF),
                          "TvReadFlashDword24: Read fail at addr %x\n", DwordAddress);
}

ULONG TvReadFlashDwordCfg24(TvDeviceExtension* Adapter, USHORT ConfigAddress) {
    const ULONG address = TV_FLASH_CONFIG_SPACE + ConfigAddress;
    return TvReportedRead(Adapter, address, "TvReadFlashDwordCfg24: Read fail at addr %x\n",
                          address);
}

ULONG TvReadNvramDword24(TvDeviceExtension* Adapter, ULONG DwordAddress) {
    return TvReportedRead(Adapter, TV_NVRAM_SPACE + (DwordAddress & 0x7FFFFFFF),
                          "TvReadNvramDword24: Read fail at addr %x\n", DwordAddress);
}

// One dword write of the flash space (flash, configuration or NVRAM): data, then the address with
// bit 31 set; done when the chip clears bit 31 (5 seconds at most). The caller has set the
// write-enable bit.
BOOLEAN TvWriteFlashNvramDword24(TvDeviceExtension* Adapter, ULONG Address, ULONG Data) {
    TvWriteReg(Adapter, TV_REG_FLASH_DATA, Data);
    MemoryBarrier();
    TvWriteReg(Adapter, TV_REG_FLASH_ADDRESS, Address | TV_FLASH_HANDSHAKE);
    MemoryBarrier();
    for (ULONG i = 0; i < TV_FLASH_WRITE_POLLS; i++) {
        if ((TvReadReg(Adapter, TV_REG_FLASH_ADDRESS) & TV_FLASH_HANDSHAKE) == 0) {
            return TRUE;
        }
        StorPortStallExecution(TV_FLASH_POLL_US);
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvWriteFlashNvramDword24: Write fails at addr %x data %x\n",
            Address, Data);
    return FALSE;
}

VOID TvWaitFlashReady(TvDeviceExtension* Adapter) {
    for (ULONG i = 0; i < TV_FLASH_READY_POLLS; i++) {
        if ((TvReadFlashDwordCfg24(Adapter, 0x005) & TV_FLASH_STATUS_BUSY) == 0) {
            return;
        }
        StorPortStallExecution(TV_FLASH_POLL_US);
    }
}

VOID TvProbeFlashJedecId(TvDeviceExtension* Adapter, PUCHAR Manufacturer, PUCHAR Device) {
    const UCHAR command = Adapter->FdtValid ? Adapter->Fdt[TV_FDT_READ_ID] : 0;
    if (command != 0) {
        const ULONG id = TvReadFlashDwordCfg24(
            Adapter, (USHORT)((Adapter->Fdt[TV_FDT_READ_ID_PARAMETER] << 8) | command));
        *Manufacturer = (UCHAR)id;
        *Device = (UCHAR)(id >> 8);
        return;
    }
    const ULONG jedec = TvReadFlashDwordCfg24(Adapter, 0x09F);
    if (jedec != 0) {
        *Manufacturer = (UCHAR)jedec;
        *Device = (UCHAR)(jedec >> 16);
        return;
    }
    const ULONG id = TvReadFlashDwordCfg24(Adapter, 0x3AB);
    *Manufacturer = (UCHAR)id;
    *Device = (UCHAR)(id >> 8);
}

VOID TvProbeFlashId(TvDeviceExtension* Adapter, PUCHAR Manufacturer, PUCHAR Device) {
    const UCHAR command = Adapter->FdtValid ? Adapter->Fdt[TV_FDT_READ_ID] : 0;
    const ULONG id = TvReadFlashDwordCfg24(Adapter, command != 0 ? command : 0x3AB);
    *Manufacturer = (UCHAR)id;
    *Device = (UCHAR)(id >> 8);
}

// Fills Destination with flash dwords Begin..End (inclusive) as the chip delivers them; dwords
// that time out read as 0. Through the firmware in 64-dword chunks when the block path applies;
// a failed chunk makes the whole range read again dword by dword.
VOID TvFlashReadRegion24(TvDeviceExtension* Adapter, PULONG Destination, ULONG Begin, ULONG End) {
    const TvFlashFamily family = TvGetFlashFamily(Adapter->DeviceId);
    if (family == TV_FLASH_TOLLIS || family == TV_FLASH_DRAVO) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFlashReadRegion24: beg=0x%x (byte addr) end=0x%x (byte addr)\n", Begin * 4,
                End * 4 + 3);
    }
    if (End < Begin) {
        return;
    }
    if (TvBlockPathAllowed(Adapter)) {
        TvMailboxWords in;
        TvMailboxWords out;
        for (ULONG at = Begin; at <= End && at >= Begin;) {
            const ULONG count =
                End - at + 1 > TV_FLASH_BLOCK_DWORDS ? TV_FLASH_BLOCK_DWORDS : End - at + 1;
            RtlZeroMemory(in, sizeof(in));
            RtlZeroMemory(out, sizeof(out));
            TvFillTransferMailboxes(Adapter, in, TV_MBC_DUMP_RISC_RAM_EXT, at, count);
            if (!TvMailboxCommandEx(Adapter, out, 9, 1, in)) {
                TvDebug(
                    TV_DBG_ALWAYS, Adapter,
                    "TvFlashReadRegion24: MBOX_CMD_DUMP_RISC_RAM_EXT cmd failed %x, use old method now\n",
                    out[0]);
                for (ULONG a = Begin; a <= End && a >= Begin; a++) {
                    Destination[a - Begin] = TvReadFlashDword24(Adapter, a);
                }
                return;
            }
            RtlCopyMemory(Destination + (at - Begin), Adapter->FlashBuffer, count * 4);
            at += count;
        }
        return;
    }
    for (ULONG a = Begin; a <= End && a >= Begin; a++) {
        Destination[a - Begin] = TvReadFlashDword24(Adapter, a);
    }
}

// Writes Source to flash dwords Begin..End (NULL: erases the sectors that begin in the range).
// On the 24xx and 25xx families the write keeps every byte outside the range: a partly covered
// first or last sector is read, merged and rewritten whole, since a sector is only erased whole.
USHORT TvFlashWriteRegion24(TvDeviceExtension* Adapter, const ULONG* Source, ULONG Begin,
                            ULONG End) {
    if (TvIsFacFamily(TvGetFlashFamily(Adapter->DeviceId))) {
        return TvFACFlashWriteRegion(Adapter, Source, Begin, End);
    }
    if (Source == nullptr || End < Begin) {
        return TvFlashCommandWrite(Adapter, Source, Begin, End);
    }
    UCHAR manufacturer = 0;
    UCHAR device = 0;
    TvProbeFlashJedecId(Adapter, &manufacturer, &device);
    const ULONG inSector = TvGetSectorGeometry(Adapter, manufacturer, device).InSector;
    if ((Begin & inSector) == 0 && ((End + 1) & inSector) == 0) {
        return TvFlashCommandWrite(Adapter, Source, Begin, End);
    }

    PVOID buffer = nullptr;
    const ULONG status =
        StorPortAllocatePool(Adapter, (inSector + 1) * 4, TV_TAG_FLASH_SECTOR, &buffer);
    if (status != STOR_STATUS_SUCCESS || buffer == nullptr) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvFlashWriteRegion24: unable to allocate flash sector buffer. status %x\n",
                status);
        return TV_FLASH_WRITE_FAILED;
    }
    PULONG sectorData = (PULONG)buffer;
    USHORT result = TV_FLASH_OK;
    for (ULONG at = Begin; at <= End && result == TV_FLASH_OK;) {
        const ULONG sector = at & ~inSector;
        const ULONG sectorEnd = sector + inSector;
        if (at == sector && End >= sectorEnd) {
            // Whole sectors: one write up to the last fully covered sector.
            const ULONG wholeEnd = ((End + 1) & ~inSector) - 1;
            result = TvFlashCommandWrite(Adapter, Source + (at - Begin), at, wholeEnd);
            at = wholeEnd + 1;
            continue;
        }
        const ULONG pieceEnd = End < sectorEnd ? End : sectorEnd;
        TvFlashReadRegion24(Adapter, sectorData, sector, sectorEnd);
        RtlCopyMemory(sectorData + (at - sector), Source + (at - Begin), (pieceEnd - at + 1) * 4);
        result = TvFlashCommandWrite(Adapter, sectorData, sector, sectorEnd);
        at = pieceEnd + 1;
    }
    StorPortFreePool(Adapter, buffer);
    return result;
}

VOID TvFlashWriteDword24(TvDeviceExtension* Adapter, ULONG DwordAddress, ULONG Value) {
    const ULONG value = Value;
    TvFlashWriteRegion24(Adapter, &value, DwordAddress, DwordAddress);
}

// The firmware's flash access write: open (0), prepare (2), erase of the range, the chunks of
// Source through the transfer buffer, close (3); a failed step closes (or recovers, 1) and
// returns its code.
USHORT TvFACFlashWriteRegion(TvDeviceExtension* Adapter, const ULONG* Source, ULONG Begin,
                             ULONG End) {
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvFACFlashWriteRegion: beg=0x%x (byte addr) end=0x%x (byte addr)\n", Begin * 4,
            End * 4 + 3);
    if (TvFACExecuteOperation(Adapter, 0) != 0) {
        return TV_FAC_OPEN_FAILED;
    }
    if (TvFACExecuteOperation(Adapter, 2) != 0) {
        TvFACExecuteOperation(Adapter, 1);
        return TV_FAC_PREPARE_FAILED;
    }
    TvMailboxWords in;
    TvMailboxWords out;
    RtlZeroMemory(in, sizeof(in));
    RtlZeroMemory(out, sizeof(out));
    const ULONG first = Adapter->SPIFlashDataAddr + Begin;
    const ULONG last = Adapter->SPIFlashDataAddr + End;
    in[0] = TV_MBC_FLASH_ACCESS;
    in[1] = 0x4002;
    in[2] = (USHORT)first;
    in[3] = (USHORT)(first >> 16);
    in[4] = (USHORT)last;
    in[5] = (USHORT)(last >> 16);
    if (!TvMailboxCommandEx(Adapter, out, 6, 1, in)) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvFACFlashWriteRegion: MBOX_CMD_FLASH_ACCESS cmd to erase flash failed, OutParam[0] 0x%x\n",
            out[0]);
        if (TvFACExecuteOperation(Adapter, 3) != 0) {
            TvFACExecuteOperation(Adapter, 1);
        }
        return TV_FLASH_ERASE_FAILED;
    }
    if (Source != nullptr) {
        for (ULONG at = Begin; at <= End && at >= Begin;) {
            const ULONG count =
                End - at + 1 > TV_FLASH_BLOCK_DWORDS ? TV_FLASH_BLOCK_DWORDS : End - at + 1;
            RtlZeroMemory(in, sizeof(in));
            RtlZeroMemory(out, sizeof(out));
            BOOLEAN written = FALSE;
            if (Adapter->FlashBuffer != nullptr) {
                RtlCopyMemory(Adapter->FlashBuffer, Source + (at - Begin), count * 4);
                TvFillTransferMailboxes(Adapter, in, TV_MBC_LOAD_RISC_RAM_EXT, at, count);
                in[4] = 0;
                written = TvMailboxCommandEx(Adapter, out, 9, 1, in);
            }
            if (!written) {
                TvDebug(
                    TV_DBG_ALWAYS, Adapter,
                    "TvFACFlashWriteRegion: MBOX_CMD_LOAD_RISC_RAM_EXT cmd to write flash failed, OutParam[0-1] 0x%x 0x%x\n",
                    out[0], out[1]);
                if (TvFACExecuteOperation(Adapter, 3) != 0) {
                    TvFACExecuteOperation(Adapter, 1);
                }
                return TV_FLASH_WRITE_FAILED;
            }
            at += count;
        }
    }
    if (TvFACExecuteOperation(Adapter, 3) != 0) {
        TvFACExecuteOperation(Adapter, 1);
        return TV_FAC_CLOSE_FAILED;
    }
    return TV_FLASH_OK;
}

USHORT TvFACExecuteOperation(TvDeviceExtension* Adapter, ULONG Operation) {
    static const USHORT kSubCommand[4] = {3, 4, 1, 0};
    static const USHORT kErrorCode[4] = {TV_FAC_OPEN_FAILED, TV_FAC_RECOVERY_FAILED,
                                         TV_FAC_PREPARE_FAILED, TV_FAC_CLOSE_FAILED};
    if (Operation > 3) {
        return TV_FAC_OPEN_FAILED;
    }
    TvMailboxWords in;
    TvMailboxWords out;
    RtlZeroMemory(in, sizeof(in));
    RtlZeroMemory(out, sizeof(out));
    in[0] = TV_MBC_FLASH_ACCESS;
    in[1] = (USHORT)(kSubCommand[Operation] | 0x4000);
    if (!TvMailboxCommandEx(Adapter, out, 2, 1, in)) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvFACExecuteOperation: MBOX_CMD_FLASH_ACCESS cmd operation %d failed OutParam[0] 0x%x\n",
            Operation, out[0]);
        return kErrorCode[Operation];
    }
    return 0;
}
