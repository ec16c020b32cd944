// NVRAM and VPD: reading and checking the 512-byte NVRAM block (a separate NVRAM part on the
// 24xx family, a flash region on later ones), applying it, the default image, writing NVRAM and
// VPD back on the 24xx family, the VPD parser, and the queued NVRAM and flash error events.
// VPD and NVRAM contents are outside input: the parser never reads past its buffer.
#include "tvport/core/errorlog.h"
#include "tvport/core/params.h"
#include "tvport/mgmt/flash.h"

// Moves settings and VPD between the board's non-volatile storage and the adapter extension, with
// the family flag choosing the path. TvGetNvramParameters24 goes through TvReadNvram24, which
// reads the part itself or hands over to TvReadNvram25 for flash; both end in TvCheckNvram, and
// names, time-outs and model text are taken only from a block that passed. Both writers share
// TvWriteNvramPart and report success without writing where TvNvramWriteSkipped holds. A failed
// read sets NvramErrorPending, which TvGenerateAsyncEvents clears when it queues the matching
// event. The VPD readers return raw bytes, and TvGetVersionsFromVpd does the bounds checking when
// it parses them.
#define TV_NVRAM_DWORDS 128
// These bases count dwords, not bytes. Each area is 128 dwords, so function 0 has VPD at
// 0x000-0x07F and NVRAM at 0x080-0x0FF, and the other function has VPD at 0x100-0x17F and NVRAM at
// 0x180-0x1FF. A longer transfer would run into the neighbouring area.
#define TV_NVRAM_PART_NVRAM0 0x080
#define TV_NVRAM_PART_NVRAM1 0x180
#define TV_NVRAM_PART_VPD0 0x000
#define TV_NVRAM_PART_VPD1 0x100
// Used together with TV_NVRAM_CONFIG_SPACE; without that space bit, 0x101 would be the second
// dword of the VPD1 area.
#define TV_NVRAM_STATUS_REGISTER 0x101
#define TV_NVRAM_PROTECT 0x8C
#define TV_NVRAM_SIGNATURE_TEXT "RCP "
#define TV_MODEL_PREFIX "TVN"
#define TV_DEFAULT_MODEL_TEXT "TVFC2500"

namespace {

BOOLEAN TvIs25xxClassAdapter(TvDeviceExtension* Adapter) {
    return (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) != 0;
}

// Shared by both writers so that NVRAM and VPD follow the same rule. Either condition alone is
// enough: the nvflash flag skips the write on a 24xx adapter too.
BOOLEAN TvNvramWriteSkipped(TvDeviceExtension* Adapter) {
    return (Adapter->ExtraFlags & TV_XF_NVFLASH) || TvIs25xxClassAdapter(Adapter);
}

// Signature, version and checksum in the order of the checks, with the reader's messages.
BOOLEAN TvCheckNvram(TvDeviceExtension* Adapter, const UCHAR* Block, PCSTR Signature, PCSTR Version,
                     PCSTR Checksum) {
    // The message arguments are passed to TvDebug as format strings: Signature and Version get no
    // values, so they must hold no conversions, while Checksum gets the sum and needs exactly one
    // for a ULONG.
    if (Block[0] != 'R' || Block[1] != 'C' || Block[2] != 'P' || Block[3] != ' ') {
        TvDebug(TV_DBG_ALWAYS, Adapter, Signature);
        return FALSE;
    }
    if (FcReadLe32(Block + TV_NVR_VERSION) == 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter, Version);
        return FALSE;
    }
    // The sum is taken modulo 2^32 over all 128 little-endian dwords, the stored checksum
    // included, so a good block gives 0. If the other 127 dwords add up to 5, the checksum must be
    // 0xFFFFFFFB.
    ULONG sum = 0;
    for (ULONG i = 0; i < TV_NVRAM_BYTES; i += 4) {
        sum += FcReadLe32(Block + i);
    }
    if (sum != 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter, Checksum, sum);
        return FALSE;
    }
    return TRUE;
}

VOID TvStoreDwords(PUCHAR Destination, const ULONG* Dwords, ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        FcWriteLe32(Destination + 4 * i, Dwords[i]);
    }
}

// Writes 128 dwords of Image to the NVRAM part at Base with protection lifted and restored.
BOOLEAN TvWriteNvramPart(TvDeviceExtension* Adapter, const UCHAR* Image, ULONG Base) {
    const ULONG status =
        StorPortReadRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + TV_REG_CONTROL_STATUS));
    // Only the write-enable bit is added to the value just read, so the other control bits keep
    // their state. The barrier keeps this write ahead of the accesses to the part that follow.
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + TV_REG_CONTROL_STATUS),
                               status | TV_CS_FLASH_WRITE_ENABLE);
    MemoryBarrier();
    TvWriteFlashNvramDword24(Adapter, TV_NVRAM_CONFIG_SPACE | TV_NVRAM_STATUS_REGISTER, 0);
    TvWriteFlashNvramDword24(Adapter, TV_NVRAM_CONFIG_SPACE | TV_NVRAM_STATUS_REGISTER, 0);
    BOOLEAN written = TRUE;
    for (ULONG i = 0; i < TV_NVRAM_DWORDS; i++) {
        // The first failed dword ends the loop but not the function: protection and write-enable
        // must still be put back below. After FALSE the part holds a mix, with the new dwords
        // before index i and the old ones after it.
        if (!TvWriteFlashNvramDword24(Adapter, TV_NVRAM_SPACE + Base + i,
                                      FcReadLe32(Image + 4 * i))) {
            written = FALSE;
            break;
        }
    }
    TvWriteFlashNvramDword24(Adapter, TV_NVRAM_CONFIG_SPACE | TV_NVRAM_STATUS_REGISTER,
                             TV_NVRAM_PROTECT);
    // The register is read again instead of writing back the earlier status, so bits that changed
    // during the write are kept and only the enable bit is cleared.
    const ULONG after =
        StorPortReadRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + TV_REG_CONTROL_STATUS));
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + TV_REG_CONTROL_STATUS),
                               after & ~TV_CS_FLASH_WRITE_ENABLE);
    MemoryBarrier();
    return written;
}

}  // namespace

// Makes the same three tests as TvCheckNvram but needs no adapter and writes no messages, so it
// can judge any 512-byte image in memory. Block must be readable for the full 512 bytes. A change
// to the validity rules has to be made in both places.
BOOLEAN TvNvramBlockValid(const UCHAR* Block) {
    if (Block[0] != 'R' || Block[1] != 'C' || Block[2] != 'P' || Block[3] != ' ' ||
        FcReadLe32(Block + TV_NVR_VERSION) == 0) {
        return FALSE;
    }
    ULONG sum = 0;
    for (ULONG i = 0; i < TV_NVRAM_BYTES; i += 4) {
        sum += FcReadLe32(Block + i);
    }
    return sum == 0;
}

// Destination must have room for 512 bytes. It is filled before the check, so after FALSE it holds
// the rejected contents, not its former ones.
BOOLEAN TvReadNvram24(TvDeviceExtension* Adapter, PUCHAR Destination) {
    if (TvIs25xxClassAdapter(Adapter)) {
        return TvReadNvram25(Adapter, Destination);
    }
    const ULONG base = Adapter->FunctionNumber == 0 ? TV_NVRAM_PART_NVRAM0 : TV_NVRAM_PART_NVRAM1;
    for (ULONG i = 0; i < TV_NVRAM_DWORDS; i++) {
        FcWriteLe32(Destination + 4 * i, TvReadNvramDword24(Adapter, base + i));
    }
    return TvCheckNvram(Adapter, Destination, "TvReadNvram24: Invalid NVRAM signature \n",
                        "TvReadNvram24: Wrong NVRAM version\n",
                        "TvReadNvram24: Wrong NVRAM checksum %x\n");
}

// Reached through TvReadNvram24 on the 25xx class. Whether the data is usable is decided by
// TvCheckNvram alone, and Destination is overwritten even when that check fails.
BOOLEAN TvReadNvram25(TvDeviceExtension* Adapter, PUCHAR Destination) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvReadNvram25: NvramFlashOffset=%x\n",
            Adapter->NvramFlashOffset);
    ULONG dwords[TV_NVRAM_DWORDS];
    // The region offset is in bytes while the flash reader is given dword addresses, and its last
    // address is inclusive. An offset of 0x1000 becomes dwords 0x400 to 0x47F, exactly the 128
    // that fit the local array.
    const ULONG first = Adapter->NvramFlashOffset / 4;
    TvFlashReadRegion24(Adapter, dwords, first, first + TV_NVRAM_DWORDS - 1);
    TvStoreDwords(Destination, dwords, TV_NVRAM_DWORDS);
    return TvCheckNvram(Adapter, Destination, "TvReadNvram25: Invalid NVRAM signature \n",
                        "TvReadNvram25: Wrong NVRAM version\n",
                        "TvReadNvram25: Wrong NVRAM checksum %x\n");
}

// Reads the NVRAM into the adapter's image and takes what the driver needs from it: names
// (the alternate ones when the host parameters ask for them), link-down time-out, model text.
// An invalid block sets the NVRAM-error event and logs 0xF0230000.
BOOLEAN TvGetNvramParameters24(TvDeviceExtension* Adapter) {
    if (!TvReadNvram24(Adapter, Adapter->Nvram)) {
        // Returning here leaves the names, time-outs and model text as they were, but
        // Adapter->Nvram already holds the bad block.
        Adapter->NvramErrorPending = 1;
        TvLogError(Adapter, nullptr, TV_ERR_NO_NVRAM_REGION, TV_ERR_NO_NVRAM_REGION);
        return FALSE;
    }
    if ((Adapter->ExtraFlags & TV_XF_NVFLASH) || TvIs25xxClassAdapter(Adapter)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvGetNvramParameters24: Read NVRAM in flash successfully\n");
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvGetNvramParameters24: Read NVRAM successfully\n");
    }
    // The level is tested first so that the 64 rows of 8 bytes are not walked when nothing would
    // be printed.
    if (TvDriver.DebugLevel >= TV_DBG_FLOW) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvGetNvramParameters24: NVRAM contents:\n");
        for (ULONG row = 0; row < TV_NVRAM_BYTES; row += 8) {
            const UCHAR* b = Adapter->Nvram + row;
            TvDebug(TV_DBG_FLOW, Adapter, "  %08x: %02x %02x %02x %02x %02x %02x %02x %02x\n", row,
                    b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        }
    }

    // This changes only the copy in memory, and only after the checksum was verified. If bit 0x10
    // was set, the copy no longer sums to 0 and would fail TvNvramBlockValid; TvWriteNvram24
    // computes a new checksum before it writes an image.
    FcWriteLe32(Adapter->Nvram + TV_NVR_FW_OPTIONS1,
                FcReadLe32(Adapter->Nvram + TV_NVR_FW_OPTIONS1) & ~0x10U);
    Adapter->LinkDownTimeout = Adapter->Nvram[TV_NVR_LINK_DOWN_TIMEOUT];
    Adapter->PortDownRetryCount = Adapter->Nvram[TV_NVR_PORT_DOWN_RETRY];

    // The override fields are filled only in this branch; with the bit clear they keep whatever
    // they held before.
    if (FcReadLe16(Adapter->Nvram + TV_NVR_HOST_PARAMS) & TV_NVR_HOST_ALT_NAMES) {
        RtlCopyMemory(Adapter->NodeNameOverride, Adapter->Nvram + TV_NVR_ALT_NODE_NAME, 8);
        RtlCopyMemory(Adapter->PortNameOverride, Adapter->Nvram + TV_NVR_ALT_PORT_NAME, 8);
        RtlCopyMemory(Adapter->RegistryPortName, Adapter->Nvram + TV_NVR_ALT_PORT_NAME, 8);
        RtlCopyMemory(Adapter->PortName, Adapter->Nvram + TV_NVR_ALT_PORT_NAME, 8);
        RtlCopyMemory(Adapter->NodeName, Adapter->Nvram + TV_NVR_ALT_NODE_NAME, 8);
    } else {
        RtlCopyMemory(Adapter->RegistryPortName, Adapter->Nvram + TV_NVR_PORT_NAME, 8);
        RtlCopyMemory(Adapter->PortName, Adapter->Nvram + TV_NVR_PORT_NAME, 8);
        RtlCopyMemory(Adapter->NodeName, Adapter->Nvram + TV_NVR_NODE_NAME, 8);
    }

    TvZeroMemory(Adapter->ModelText, sizeof(Adapter->ModelText));
    const UCHAR* model = Adapter->Nvram + TV_NVR_MODEL;
    BOOLEAN empty = TRUE;
    for (ULONG i = 0; i < 8; i++) {
        if (model[i] != 0) {
            empty = FALSE;
        }
    }
    // With no model stored, the text is built from the device id, highest nibble first: the shifts
    // are 12, 8, 4 and 0, so 0x2432 gives "TVN2432".
    if (empty) {
        TvStrCpy(Adapter->ModelText, TV_MODEL_PREFIX);
        for (ULONG i = 0; i < 4; i++) {
            Adapter->ModelText[3 + i] = (CHAR)('0' + ((Adapter->DeviceId >> (12 - 4 * i)) & 0xF));
        }
    } else {
        RtlCopyMemory(Adapter->ModelText, model, 8);
        // Strips trailing blanks and zeros from the end backwards, so "TVFC25" followed by two
        // blanks becomes "TVFC25". The loop stops at length 1, so the first character is kept
        // whatever it is.
        for (ULONG length = 8; length > 1 && (Adapter->ModelText[length - 1] == ' ' ||
                                              Adapter->ModelText[length - 1] == 0);
             length--) {
            Adapter->ModelText[length - 1] = 0;
        }
    }
    return TRUE;
}

// The default NVRAM image, used when the block in flash is invalid; `framesize`, `pn0` and
// `ps` adjust it. Written as debug lines: the RISC block and the host block.
VOID TvPrintNvramParameters(TvDeviceExtension* Adapter, PCHAR ParameterString) {
    PUCHAR n = Adapter->Nvram;
    TvZeroMemory(n, TV_NVRAM_BYTES);
    FcWriteLe32(n + TV_NVR_VERSION, 1);
    static const USHORT kFrameSizes[3] = {512, 1024, 2048};
    FcWriteLe16(n + TV_NVR_FRAME_SIZE,
                kFrameSizes[TvReadParameter(ParameterString, TV_PARAM_FRAMESIZE)]);
    FcWriteLe16(n + TV_NVR_EXECUTION_THROTTLE, 16);
    static const UCHAR kPortName[8] = {0x21, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};
    RtlCopyMemory(n + TV_NVR_PORT_NAME, kPortName, 8);
    // The last byte carries the function number, so the functions of one board get different
    // default port names: 0xA0 for function 0, 0xA1 for function 1.
    n[TV_NVR_PORT_NAME + 7] = (UCHAR)(0xA0 | Adapter->FunctionNumber);
    const ULONG pn0 = TvReadParameter(ParameterString, TV_PARAM_PN0);
    // 0xFFFFFFFF stands for a parameter that was not given; the default first byte 0x21 then
    // stays.
    if (pn0 != 0xFFFFFFFF) {
        n[TV_NVR_PORT_NAME] = (UCHAR)pn0;
    }
    FcWriteLe16(n + TV_NVR_RETRY_COUNT, 8);
    FcWriteLe16(n + TV_NVR_LOGIN_TIMEOUT, 30);
    FcWriteLe32(n + TV_NVR_FW_OPTIONS1, 0x2006);
    FcWriteLe32(n + TV_NVR_FW_OPTIONS2, 0x1020);
    ULONG options3 = 0x4000;
    const ULONG ps = TvReadParameter(ParameterString, TV_PARAM_PS);
    if (ps != 0xFFFFFFFF) {
        // The value replaces bits 13 to 15. The default 0x4000 equals a `ps` of 2, and a `ps` of 1
        // gives 0x2000.
        options3 = (options3 & ~0xE000U) | (ps << 13);
    }
    FcWriteLe32(n + TV_NVR_FW_OPTIONS3, options3);
    FcWriteLe16(n + TV_NVR_HOST_PARAMS, 0x0C02);
    n[0x148] = 5;
    FcWriteLe16(n + 0x150, 0x80);
    FcWriteLe16(n + TV_NVR_PORT_DOWN_RETRY, 30);
    n[TV_NVR_LINK_DOWN_TIMEOUT] = 30;
    RtlCopyMemory(n + TV_NVR_MODEL, TV_DEFAULT_MODEL_TEXT, 8);

    for (ULONG row = 0x008; row < 0x108; row += 16) {
        const UCHAR* b = n + row;
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "DP_NVRRISC:    %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n",
            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
            b[14], b[15]);
    }
    for (ULONG row = 0x100; row < 0x200; row += 16) {
        const UCHAR* b = n + row;
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "DP_NVRHOST:    %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n",
            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
            b[14], b[15]);
    }
}

// Writes the NVRAM image (its last dword becomes the checksum) to the 24xx NVRAM part; on the
// later families (and with `nvflash`) the management tool writes flash itself.
BOOLEAN TvWriteNvram24(TvDeviceExtension* Adapter, PUCHAR Image) {
    // TRUE here means skipped, not written, and Image is left without a new checksum. A caller
    // cannot tell the two outcomes apart from the result.
    if (TvNvramWriteSkipped(Adapter)) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvWriteNvram24: Skip writing nvram to flash (25xx, 81xx), api is supposed to do it to preserve other regions\n");
        return TRUE;
    }
    // Sums the first 127 dwords and stores the negated sum in the caller's image, so that all 128
    // add up to 0 as TvCheckNvram requires. A sum of 0x10 is stored as 0xFFFFFFF0.
    ULONG sum = 0;
    for (ULONG i = 0; i < TV_NVRAM_DWORDS - 1; i++) {
        sum += FcReadLe32(Image + 4 * i);
    }
    FcWriteLe32(Image + TV_NVR_CHECKSUM, 0U - sum);
    return TvWriteNvramPart(
        Adapter, Image, Adapter->FunctionNumber == 0 ? TV_NVRAM_PART_NVRAM0 : TV_NVRAM_PART_NVRAM1);
}

// Image must hold 512 bytes. Unlike TvWriteNvram24 it adds no checksum and leaves the image
// unchanged. As there, a skipped write also returns TRUE.
BOOLEAN TvWriteVpdToNvram(TvDeviceExtension* Adapter, PUCHAR Image) {
    if (TvNvramWriteSkipped(Adapter)) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvWriteVpdToNvram: Skip writing vpd to flash (25xx, 81xx), api is supposed to do it to preserve other regions\n");
        return TRUE;
    }
    return TvWriteNvramPart(Adapter, Image,
                            Adapter->FunctionNumber == 0 ? TV_NVRAM_PART_VPD0 : TV_NVRAM_PART_VPD1);
}

// The contents are not examined, so TRUE says nothing about their validity; TvGetVersionsFromVpd
// finds out whether they are well formed. Destination needs 512 bytes.
BOOLEAN TvReadVpd24(TvDeviceExtension* Adapter, PUCHAR Destination) {
    if (TvIs25xxClassAdapter(Adapter)) {
        return TvReadVpd25(Adapter, Destination);
    }
    const ULONG base = Adapter->FunctionNumber == 0 ? TV_NVRAM_PART_VPD0 : TV_NVRAM_PART_VPD1;
    for (ULONG i = 0; i < TV_NVRAM_DWORDS; i++) {
        FcWriteLe32(Destination + 4 * i, TvReadNvramDword24(Adapter, base + i));
    }
    return TRUE;
}

// Uses the same byte-to-dword conversion and inclusive end address as TvReadNvram25, but makes no
// check and returns TRUE whatever was read.
BOOLEAN TvReadVpd25(TvDeviceExtension* Adapter, PUCHAR Destination) {
    TvDebug(TV_DBG_STARTUP, Adapter, "TvReadVpd25: VpdFlashOffset=%x\n", Adapter->VpdFlashOffset);
    ULONG dwords[TV_NVRAM_DWORDS];
    const ULONG first = Adapter->VpdFlashOffset / 4;
    TvFlashReadRegion24(Adapter, dwords, first, first + TV_NVRAM_DWORDS - 1);
    TvStoreDwords(Destination, dwords, TV_NVRAM_DWORDS);
    return TRUE;
}

BOOLEAN TvInitNvramHwver(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return TRUE;
}

// Walks the VPD for the serial number and the engineering-change text. TRUE only when the end
// tag was met; a length that reaches past the buffer ends the walk with FALSE, and what was
// found before stays stored.
BOOLEAN TvGetVersionsFromVpd(TvDeviceExtension* Adapter, const UCHAR* Vpd, ULONG Length) {
    BOOLEAN ended = FALSE;
    ULONG at = 0;
    while (at < Length) {
        const UCHAR tag = Vpd[at];
        // Tested before the three-byte header check because the end tag is a single byte and may
        // be the last one in the buffer.
        if (tag == 0x78) {
            ended = TRUE;
            break;
        }
        if (at + 3 > Length) {
            break;
        }
        // The identifier string has a 16-bit little-endian length after its tag and is stepped
        // over whole: a length of 0x0010 moves the walk on by 19 bytes.
        if (tag == 0x82) {
            const ULONG size = FcReadLe16(Vpd + at + 1);
            if (at + 3 + size > Length) {
                break;
            }
            at += 3 + size;
            continue;
        }
        // Only the three header bytes of the read-only section are skipped, not its body, so the
        // next rounds meet the keywords inside it.
        if (tag == 0x90) {
            at += 3;
            continue;
        }
        // Whatever is not one of the tags above is taken as a keyword entry: two characters, a
        // one-byte length, then the data. The length must be checked before data is touched; with
        // Length 512, an entry at 500 with size 10 would end at 513 and stops the walk.
        const CHAR k0 = (CHAR)Vpd[at];
        const CHAR k1 = (CHAR)Vpd[at + 1];
        const ULONG size = Vpd[at + 2];
        if (at + 3 + size > Length) {
            break;
        }
        const UCHAR* data = Vpd + at + 3;
        // The copy is cut to one byte less than TV_VPD_TEXT_BYTES, which together with the zeroing
        // before it leaves a terminating zero for the %s below.
        const ULONG copy = size > TV_VPD_TEXT_BYTES - 1 ? TV_VPD_TEXT_BYTES - 1 : size;
        if (k0 == 'S' && k1 == 'N') {
            TvZeroMemory(Adapter->SerialNumber, sizeof(Adapter->SerialNumber));
            RtlCopyMemory(Adapter->SerialNumber, data, copy);
            Adapter->SerialNumberLength = (UCHAR)size;
            Adapter->BIValid |= TV_BIVALID_SERIAL;
        } else if ((k0 == 'M' && k1 == 'N') || (k0 == 'E' && k1 == 'C')) {
            TvZeroMemory(Adapter->EcText, sizeof(Adapter->EcText));
            RtlCopyMemory(Adapter->EcText, data, copy);
            Adapter->EcLength = (UCHAR)size;
        }
        at += 3 + size;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetVersionsFromVpd: SN=%s\n", Adapter->SerialNumber);
    return ended;
}

// Clears the pending flag for Code and appends one 16-byte record to the adapter's event ring,
// with the code in the first little-endian dword and the rest zero. Any other code returns before
// the ring is touched.
VOID TvGenerateAsyncEvents(TvDeviceExtension* Adapter, USHORT Code) {
    if (Code == TV_EVT_NVRAM_ERROR) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvGenerateAsyncEvents: EVT_NVRAM_ERROR\n");
        Adapter->NvramErrorPending = 0;
    } else if (Code == TV_EVT_FLASH_ERROR) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvGenerateAsyncEvents: EVT_FLASH_ERROR\n");
        Adapter->FlashErrorPending = 0;
    } else {
        return;
    }
    TvZeroMemory(Adapter->AsyncEvents[Adapter->AsyncEventWrite], 16);
    FcWriteLe32(Adapter->AsyncEvents[Adapter->AsyncEventWrite], Code);
    Adapter->AsyncEventWrite = (USHORT)((Adapter->AsyncEventWrite + 1) % TV_ASYNC_EVENT_SLOTS);
    // When the write index catches up with the read index, the oldest event is given up so that a
    // full ring does not look empty. A write in the last slot wraps the index to 0; if the read
    // index is 0, it moves to 1. The ring therefore keeps at most TV_ASYNC_EVENT_SLOTS - 1 events.
    if (Adapter->AsyncEventWrite == Adapter->AsyncEventRead) {
        Adapter->AsyncEventRead = (USHORT)((Adapter->AsyncEventRead + 1) % TV_ASYNC_EVENT_SLOTS);
    }
}
