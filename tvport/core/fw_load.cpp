// Firmware load: chooses the image (the firmware's own load from flash on 2031 parts, a file
// handed over by a management request, the flash image, or the images supplied with the
// driver), checks its header and bounds, and moves its two segments into RISC memory in chunks
// through queue 0's request ring. Starting the firmware belongs to the adapter start.
#include "tvport/core/chip.h"

#include "tvport/core/errorlog.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/textlib.h"
#include "tvport/diag/dump.h"
#include "tvport/firmware/firmware.h"
#include "tvport/mgmt/flash.h"

#define TV_FW_HEADER_WORDS 16
#define TV_FW_SIGNATURE_14 0x52564154   // "TAVR" as stored, read as a little-endian dword
#define TV_FW_SIGNATURE_15 0x00004E49   // "IN" as stored, in the low two bytes
#define TV_FW_24XX_FLASH_DWORD 0x20000  // flash byte 0x80000
#define TV_MBC_LOAD_FLASH_FW 0x0003

namespace {

enum TvFwSourceKind { TV_FW_SOURCE_BUILT_IN, TV_FW_SOURCE_FILE, TV_FW_SOURCE_FLASH };

// Where the words of an image come from, and how many words the image may occupy: nothing is
// read at or past LimitWords.
struct TvFwSource {
    TvFwSourceKind Kind;
    const ULONG* Words;  // built-in array, host order
    const UCHAR* Bytes;  // management file, big-endian words
    ULONG FlashDword;    // first dword address of the image in flash (big-endian words)
    ULONG LimitWords;
};

// The header words the loader uses. Valid only when the version, the signature and the bounds
// of both segments are.
struct TvFwHeader {
    ULONG Version[4];  // words 4-7 of segment 1: major, minor, subminor, attributes
    ULONG Address1;
    ULONG Length1;
    ULONG Address2;
    ULONG Length2;
    BOOLEAN VersionValid;
    BOOLEAN SignatureValid;
    BOOLEAN BoundsValid;
};

// Word `Index` of the image in host order; the caller keeps Index below LimitWords.
ULONG TvFwWord(TvDeviceExtension* Adapter, const TvFwSource* Source, ULONG Index) {
    switch (Source->Kind) {
        case TV_FW_SOURCE_BUILT_IN:
            return Source->Words[Index];
        case TV_FW_SOURCE_FILE: {
            return FcReadBe32(Source->Bytes + (SIZE_T)Index * 4);
        }
        default:
            return FcByteSwap32(TvReadFlashDword24(Adapter, Source->FlashDword + Index));
    }
}

// Word `Index` as the image stores it, before the loader's word swap.
ULONG TvFwStoredWord(TvDeviceExtension* Adapter, const TvFwSource* Source, ULONG Index) {
    return FcByteSwap32(TvFwWord(Adapter, Source, Index));
}

// Reads segment 1's header and segment 2's place, checking that each segment holds at least its
// header and that both lie inside the image. The signature bytes are compared as the image
// stores them, without the word swap the loader applies to every other word.
VOID TvFwReadHeader(TvDeviceExtension* Adapter, const TvFwSource* Source, TvFwHeader* Header) {
    TvZeroMemory(Header, sizeof(*Header));
    const ULONG limit = Source->LimitWords;
    if (limit < TV_FW_HEADER_WORDS) {
        return;  // not even a header: reads as an invalid version
    }
    BOOLEAN allZero = TRUE;
    BOOLEAN allOnes = TRUE;
    for (ULONG n = 0; n < 4; n++) {
        Header->Version[n] = TvFwWord(Adapter, Source, 4 + n);
        allZero = (BOOLEAN)(allZero && Header->Version[n] == 0);
        allOnes = (BOOLEAN)(allOnes && Header->Version[n] == 0xFFFFFFFF);
    }
    Header->VersionValid = (BOOLEAN)(!allZero && !allOnes);
    Header->SignatureValid =
        (BOOLEAN)(TvFwStoredWord(Adapter, Source, 14) == TV_FW_SIGNATURE_14 &&
                  (TvFwStoredWord(Adapter, Source, 15) & 0xFFFF) == TV_FW_SIGNATURE_15);
    Header->Address1 = TvFwWord(Adapter, Source, 2);
    Header->Length1 = TvFwWord(Adapter, Source, 3);
    if (Header->Length1 < TV_FW_HEADER_WORDS || Header->Length1 > limit - TV_FW_HEADER_WORDS) {
        return;  // segment 1 too short, or no room for segment 2's header
    }
    Header->Address2 = TvFwWord(Adapter, Source, Header->Length1 + 2);
    Header->Length2 = TvFwWord(Adapter, Source, Header->Length1 + 3);
    Header->BoundsValid = (BOOLEAN)(Header->Length2 >= TV_FW_HEADER_WORDS &&
                                    Header->Length2 <= limit - Header->Length1);
}

// The header of a flash or file image: read, and its attribute word kept for the adapter start
// (the images supplied with the driver leave the word alone).
VOID TvFwReadHeaderAndAttributes(TvDeviceExtension* Adapter, const TvFwSource* Source,
                                 TvFwHeader* Header) {
    TvFwReadHeader(Adapter, Source, Header);
    Adapter->FwAttributes = Header->Version[3];
}

// The image chosen: its version bytes and segment 1's address as the firmware start address.
VOID TvFwAcceptHeader(TvDeviceExtension* Adapter, const TvFwHeader* Header) {
    for (ULONG n = 0; n < 4; n++) {
        Adapter->LoadedFwVersion[n] = (UCHAR)Header->Version[n];
    }
    Adapter->LoadedFwVersionKnown = Header->VersionValid;
    Adapter->FwStartAddress = Header->Address1;
}

// Loads one segment (image words First.., Length words, RISC address Risc) in chunks of the
// request ring's size: each chunk is copied into queue 0's request ring and handed over with
// LOAD_RISC_RAM_EXT. FALSE with the failing status in *Status (0 when there is no staging ring).
BOOLEAN TvFwLoadSegment(TvDeviceExtension* Adapter, const TvFwSource* Source, ULONG First,
                        ULONG Risc, ULONG Length, USHORT* Status) {
    TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, 0);
    const ULONG chunk = (ULONG)Adapter->RequestRingDepth * (TV_RING_ENTRY_BYTES / 4);
    if (queue == nullptr || queue->RequestRing == nullptr || chunk == 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadRiscCodeEx24: no request ring to stage the image\n");
        *Status = 0;
        return FALSE;
    }
    PULONG staging = (PULONG)queue->RequestRing;
    const ULONG64 physical = queue->RequestRingPhysical;
    while (Length > 0) {
        const ULONG count = Length < chunk ? Length : chunk;
        for (ULONG n = 0; n < count; n++) {
            staging[n] = TvFwWord(Adapter, Source, First + n);
        }
        MemoryBarrier();
        TvMailboxWords in;
        TvMailboxWords out;
        TvZeroMemory(in, sizeof(in));
        TvZeroMemory(out, sizeof(out));
        in[0] = TV_MBC_LOAD_RISC_RAM_EXT;
        in[1] = (USHORT)Risc;
        in[2] = (USHORT)(physical >> 16);
        in[3] = (USHORT)physical;
        in[4] = (USHORT)(count >> 16);
        in[5] = (USHORT)count;
        in[6] = (USHORT)(physical >> 48);
        in[7] = (USHORT)(physical >> 32);
        in[8] = (USHORT)(Risc >> 16);
        if (!TvMailboxCommandEx(Adapter, out, 9, 1, in)) {
            *Status = out[0];
            return FALSE;
        }
        First += count;
        Length -= count;
        Risc += chunk;
    }
    return TRUE;
}

// Both segments, segment 1 first.
BOOLEAN TvFwLoadImage(TvDeviceExtension* Adapter, const TvFwSource* Source,
                      const TvFwHeader* Header, USHORT* Status) {
    return (
        BOOLEAN)(TvFwLoadSegment(Adapter, Source, 0, Header->Address1, Header->Length1, Status) &&
                 TvFwLoadSegment(Adapter, Source, Header->Length1, Header->Address2,
                                 Header->Length2, Status));
}

// A failed chunk of the flash or built-in image; a hard mailbox failure also starts a firmware
// dump.
VOID TvFwReportChunkFailure(TvDeviceExtension* Adapter, USHORT Status) {
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadRiscCodeEx24: LOAD RAM EXT cmd failed %x\n", Status);
    if (Status == TV_MBS_FATAL) {
        TvRCPDebugDump24(Adapter, 0);
    }
}

// An image in flash at byte address Begin, bounded by its layout region. A region that cannot
// be found bounds nothing: its image reads as invalid.
VOID TvFwFlashSource(TvDeviceExtension* Adapter, ULONG Begin, ULONG Region, TvFwSource* Source) {
    TvZeroMemory(Source, sizeof(*Source));
    Source->Kind = TV_FW_SOURCE_FLASH;
    Source->FlashDword = Begin / 4;
    const ULONG size = TvGetLayoutRegionSize(Adapter, Region);
    Source->LimitWords =
        (Begin == TV_REGION_NOT_FOUND || size == TV_REGION_NOT_FOUND) ? 0 : size / 4;
}

VOID TvFwPrintSegments(TvDeviceExtension* Adapter, const TvFwHeader* Header) {
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvLoadRiscCodeEx24: Addr01 %04x Len01 %04x Addr02 %04x Len02 %04x\n", Header->Address1,
            Header->Length1, Header->Address2, Header->Length2);
}

// 2031 parts: the firmware loads itself from flash; the driver reads the header for the start
// address, the attributes and the version.
BOOLEAN TvFwSelfLoad(TvDeviceExtension* Adapter) {
    TvMailboxWords in;
    TvMailboxWords out;
    TvZeroMemory(in, sizeof(in));
    TvZeroMemory(out, sizeof(out));
    in[0] = TV_MBC_LOAD_FLASH_FW;
    if (!TvMailboxCommandEx(Adapter, out, 1, 2, in)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadRiscCodeEx24: LOAD FLASH FW cmd failed %x: %x %x\n",
                TV_MBC_LOAD_FLASH_FW, out[0], out[1]);
        return FALSE;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvLoadRiscCodeEx24: Quenna LOAD FLASH FW cmd %x OK: %x %x\n",
            TV_MBC_LOAD_FLASH_FW, out[0], out[1]);
    TvFwSource source;
    TvFwFlashSource(Adapter, Adapter->RiscCodeFlashOffset, TV_REGION_FW_26XX, &source);
    TvFwHeader header;
    TvFwReadHeaderAndAttributes(Adapter, &source, &header);
    TvDebug(
        TV_DBG_ALWAYS, Adapter,
        "TvLoadRiscCodeEx24: Quenna fw from flash, FwVersion %d.%d.%d Attributes %d fwload %d flashOffset (dword addr) 0x%x\n",
        header.Version[0], header.Version[1], header.Version[2], header.Version[3], Adapter->FwLoad,
        source.FlashDword);
    // Neither stops the start: the firmware already runs what it loaded itself.
    if (!header.VersionValid) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadRiscCodeEx24: Invalid Quenna fw version in flash\n");
    }
    if (!header.SignatureValid) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadRiscCodeEx24: invalid TAVRIN signature in flash\n");
    }
    TvFwAcceptHeader(Adapter, &header);
    TvFwPrintSegments(Adapter, &header);
    return TRUE;
}

// 2031 parts: the file a management request handed over. FALSE when it is unusable or a chunk
// failed; the caller then loads from flash or the built-in image.
BOOLEAN TvFwLoadFile(TvDeviceExtension* Adapter) {
    TvFwSource source;
    TvZeroMemory(&source, sizeof(source));
    source.Kind = TV_FW_SOURCE_FILE;
    source.Bytes = Adapter->MgmtFwImage;
    source.LimitWords = Adapter->MgmtFwImageBytes / 4;
    TvFwHeader header;
    TvFwReadHeaderAndAttributes(Adapter, &source, &header);
    TvDebug(
        TV_DBG_ALWAYS, Adapter,
        "TvLoadRiscCodeEx24: Loading fw from IOCTL .bin file, FwVersion %d.%d.%d Attributes %d fwload %d buffer addr (dword addr) 0x%p\n",
        header.Version[0], header.Version[1], header.Version[2], header.Version[3], Adapter->FwLoad,
        Adapter->MgmtFwImage);
    if (!header.VersionValid) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvLoadRiscCodeEx24: Invalid fw version in IOCTL bin file\n");
        return FALSE;
    }
    if (!header.SignatureValid) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvLoadRiscCodeEx24: Invalid TAVRIN signature in IOCTL bin file\n");
        return FALSE;
    }
    if (!header.BoundsValid) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvLoadRiscCodeEx24: fw segments outside the IOCTL bin file, Len01 %x Len02 %x file words %x\n",
            header.Length1, header.Length2, source.LimitWords);
        return FALSE;
    }
    TvFwAcceptHeader(Adapter, &header);
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvLoadRiscCodeEx24: (IOCTL bin file) Addr01 %04x Len01 %04x Addr02 %04x Len02 %04x\n",
            header.Address1, header.Length1, header.Address2, header.Length2);
    USHORT status = 0;
    if (!TvFwLoadImage(Adapter, &source, &header, &status)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvLoadRiscCodeEx24: LOAD RAM EXT cmd failed %x on IOCTL bin file\n", status);
        return FALSE;
    }
    return TRUE;
}

// The flash image at byte address Begin (the 27xx class: their image offset; 25xx parts and
// later: region 0x12, then region 0x01; 24xx parts: byte 0x80000). An unusable image marks the
// flash image bad and leaves the next start to the built-in image.
BOOLEAN TvFwLoadFromFlash(TvDeviceExtension* Adapter) {
    const BOOLEAN class25 = (BOOLEAN)((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) != 0);
    const BOOLEAN class27 = (BOOLEAN)((Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) != 0);
    ULONG begin = TV_FW_24XX_FLASH_DWORD * 4;
    ULONG region = TV_REGION_FW_26XX;  // the 24xx image lies in region 0x01 of table A
    ULONG region12 = TV_REGION_NOT_FOUND;
    if (class27) {
        begin = Adapter->RiscFlashOffset;
        region = Adapter->ActiveImage == 2 ? TV_REGION_FW_SECONDARY : TV_REGION_FW_26XX;
    } else if (class25) {
        region12 = TvGetLayoutRegionBeg(Adapter, TV_REGION_FW_25XX);
        begin = region12;
        region = TV_REGION_FW_25XX;
    }

    for (;;) {
        TvFwSource source;
        TvFwFlashSource(Adapter, begin, region, &source);
        TvFwHeader header;
        TvFwReadHeaderAndAttributes(Adapter, &source, &header);
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvLoadRiscCodeEx24: Loading fw from flash, FwVersion %d.%d.%d Attributes %d fwload %d flashOffset (dword addr) 0x%x\n",
            header.Version[0], header.Version[1], header.Version[2], header.Version[3],
            Adapter->FwLoad, source.FlashDword);
        if (!header.VersionValid) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoadRiscCodeEx24: Invalid fw version in flash\n");
        } else if (!header.SignatureValid) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvLoadRiscCodeEx24: Invalid TAVRIN signature in flash\n");
        } else if (!header.BoundsValid) {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvLoadRiscCodeEx24: fw segments outside the flash region, Len01 %x Len02 %x region words %x\n",
                header.Length1, header.Length2, source.LimitWords);
        }
        if (!header.VersionValid || !header.SignatureValid || !header.BoundsValid) {
            if (class25 && !class27 && begin == region12 && region == TV_REGION_FW_25XX) {
                begin = TvGetLayoutRegionBeg(Adapter, TV_REGION_FW_26XX);
                region = TV_REGION_FW_26XX;
                continue;
            }
            Adapter->AdditionalFlags |= TV_ADF_FLASH_IMAGE_BAD;
            Adapter->AdditionalFlags &= (UCHAR)~TV_ADF_FW_FROM_FLASH;
            TvLogError(Adapter, nullptr, TV_ERR_FW_LOAD_RAM, 0);
            return FALSE;
        }

        TvFwAcceptHeader(Adapter, &header);
        TvFwPrintSegments(Adapter, &header);
        USHORT status = 0;
        if (!TvFwLoadImage(Adapter, &source, &header, &status)) {
            Adapter->AdditionalFlags &= (UCHAR)~TV_ADF_FW_FROM_FLASH;
            TvFwReportChunkFailure(Adapter, status);
            return FALSE;
        }
        return TRUE;
    }
}

// The image supplied with the driver for this family.
BOOLEAN TvFwLoadBuiltIn(TvDeviceExtension* Adapter) {
    const BOOLEAN family24 = (BOOLEAN)((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) == 0);
    TvFwSource source;
    TvZeroMemory(&source, sizeof(source));
    source.Kind = TV_FW_SOURCE_BUILT_IN;
    source.Words = family24 ? TvRiscCodeImage24 : TvRiscCodeImage25;
    source.LimitWords = family24 ? TvRiscCodeImage24Words : TvRiscCodeImage25Words;
    TvFwHeader header;
    TvFwReadHeader(Adapter, &source, &header);
    if (family24) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvLoadRiscCodeEx24: Loading fw from .c file, FwVersion %d.%d.%d Attributes %xh fwload %d\n",
            header.Version[0], header.Version[1], header.Version[2], header.Version[3],
            Adapter->FwLoad);
    } else {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvLoadRiscCodeEx24: Loading fw from .c file, FwVersion %d.%d.%d Attributes %d fwload %d\n",
            header.Version[0], header.Version[1], header.Version[2], header.Version[3],
            Adapter->FwLoad);
    }
    if (!header.BoundsValid) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvLoadRiscCodeEx24: fw segments outside the driver's image, Len01 %x Len02 %x image words %x\n",
            header.Length1, header.Length2, source.LimitWords);
        return FALSE;
    }
    TvFwAcceptHeader(Adapter, &header);
    USHORT status = 0;
    if (!TvFwLoadImage(Adapter, &source, &header, &status)) {
        TvFwReportChunkFailure(Adapter, status);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// Loads the firmware into RISC memory from the best source available; TRUE when an image was
// loaded (on 2031 parts also when the firmware loaded itself). The firmware start address, the
// attribute word and the loaded version are left for the adapter start. PASSIVE at start-up,
// or the DPC or timer during recovery, with interrupts not serviced; no lock. Queue 0's request
// ring must not be in use (it is the staging buffer).
BOOLEAN TvLoadRiscCodeEx24(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoadRiscCodeEx24: [BEG]\n");
    if (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) {
        return TvFwLoadFromFlash(Adapter);
    }
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) {
        const BOOLEAN filePending =
            (BOOLEAN)(Adapter->MgmtFwImagePending != 0 && Adapter->MgmtFwImage != nullptr);
        if (Adapter->FwLoad == 1 && !filePending) {
            return TvFwSelfLoad(Adapter);
        }
        if (filePending && TvFwLoadFile(Adapter)) {
            return TRUE;
        }
    }
    if (Adapter->AdditionalFlags & TV_ADF_FW_FROM_FLASH) {
        return TvFwLoadFromFlash(Adapter);
    }
    return TvFwLoadBuiltIn(Adapter);
}
