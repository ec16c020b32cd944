// Boot-image versions: the active flash image (two-image families), the boot-code chain in
// PCI expansion-ROM format, the layout-table locator behind it, the VPD location, and the
// firmware, MPI and PEP versions. Flash contents are outside input: the chain walk ends at a
// zero-length image or one that reaches past the flash. Writes the adapter's version record.
#include "tvport/mgmt/flash.h"

#define TV_ROM_SIGNATURE 0xAA55
#define TV_PCIR_SIGNATURE 0x52494350  // "PCIR"
#define TV_MAX_FLASH_BYTES 0x1000000  // a three-byte flash address reaches 16 MB

namespace {

// Reads Length bytes of flash at byte address Address (any alignment) into Buffer.
VOID TvReadFlashBytes(TvDeviceExtension* Adapter, ULONG Address, PUCHAR Buffer, ULONG Length) {
    ULONG dwords[32];
    const ULONG skew = Address & 3;
    const ULONG count = (skew + Length + 3) / 4;
    if (count > RTL_NUMBER_OF(dwords)) {
        return;
    }
    TvFlashReadRegion24(Adapter, dwords, Address / 4, Address / 4 + count - 1);
    for (ULONG i = 0; i < Length; i++) {
        const ULONG byte = skew + i;
        Buffer[i] = (UCHAR)(dwords[byte / 4] >> (8 * (byte % 4)));
    }
}

ULONG TvFlashBytes(TvDeviceExtension* Adapter) {
    if (Adapter->FdtValid) {
        const ULONG kilobytes = FcReadLe32(Adapter->Fdt + TV_FDT_FLASH_KB);
        if (kilobytes != 0 && kilobytes <= TV_MAX_FLASH_BYTES / 1024) {
            return kilobytes * 1024;
        }
    }
    const ULONG size = TvGetLayoutRegionSize(Adapter, TV_REGION_FLASH);
    return (size != TV_REGION_NOT_FOUND && size != 0 && size <= TV_MAX_FLASH_BYTES)
               ? size
               : TV_MAX_FLASH_BYTES;
}

// Version bytes: bits 24-31 of dwords First.. of the image at byte address Image; zeros when
// the image's region is not in the layout.
VOID TvReadVersionBytes(TvDeviceExtension* Adapter, ULONG Image, ULONG First, PUCHAR Bytes,
                        ULONG Count) {
    ULONG dwords[4] = {0, 0, 0, 0};
    if (Image == TV_REGION_NOT_FOUND) {
        TvZeroMemory(Bytes, Count);
        return;
    }
    const ULONG ImageDword = Image / 4;
    TvFlashReadRegion24(Adapter, dwords, ImageDword + First, ImageDword + First + Count - 1);
    for (ULONG i = 0; i < Count; i++) {
        Bytes[i] = (UCHAR)(dwords[i] >> 24);
    }
}

BOOLEAN TvAllSame(const UCHAR* Bytes, ULONG Count, UCHAR Value) {
    for (ULONG i = 0; i < Count; i++) {
        if (Bytes[i] != Value) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN TvVersionPresent(const UCHAR* Bytes) {
    return !TvAllSame(Bytes, 3, 0) && !TvAllSame(Bytes, 3, 0xFF);
}

// The VPD region of the adapter's function, or 0 when none applies.
ULONG TvVpdRegionOfFunction(TvDeviceExtension* Adapter, TvFlashFamily Family) {
    const ULONG function = Adapter->FunctionNumber;
    if (Family == TV_FLASH_DRAVO || Family == TV_FLASH_TOLLIS) {
        static const ULONG kPrimary[4] = {0x14, 0x16, 0xD4, 0xD6};
        static const ULONG kSecondary[4] = {0x10C, 0x10E, 0x110, 0x112};
        if (function > 3) {
            return 0;
        }
        if (Family == TV_FLASH_TOLLIS || Adapter->ActiveImage == 1) {
            return kPrimary[function];
        }
        if (Adapter->ActiveImage == 2) {
            return kSecondary[function];
        }
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetBootImageVersions: invalid active image value %d\n",
                Adapter->ActiveImage);
        return 0;
    }
    if (Family == TV_FLASH_QUENNA_FCOE) {
        return 0x81;
    }
    return (function == 0 || function == 2 || function == 6) ? 0x14 : 0x16;
}

// How the walk of the boot-code chain ended.
enum TvBootChain {
    TvBootChainWalked,  // the last image's indicator was reached
    TvBootChainInvalid  // an image without its signatures, or one that leaves the flash
};

// The layout table's default address and where the boot code starts: for a two-image family
// the active image chooses the boot code and the firmware. FALSE when a two-image adapter has
// no active image.
BOOLEAN TvFindBootCodeStart(TvDeviceExtension* Adapter, TvFlashFamily Family, PULONG Image) {
    *Image = TV_REGION_NOT_FOUND;
    if (Family == TV_FLASH_TOLLIS || Family == TV_FLASH_DRAVO) {
        Adapter->FltAddress = Family == TV_FLASH_DRAVO ? 0x11000 : 0x3F1000;
        Adapter->ActiveImage = TvFindActiveImage(Adapter);
        if (Family == TV_FLASH_DRAVO) {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvGetBootImageVersions: DRAVO ActiveImage %x (0:none, 1:primary, 2:secondary) was chosen to execute\n",
                Adapter->ActiveImage);
        } else {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvGetBootImageVersions: TOLLIS ActiveImage %x (0:none, 1:primary, 2:secondary) was chosen to execute\n",
                Adapter->ActiveImage);
        }
        if (Adapter->ActiveImage == 0) {
            return FALSE;
        }
        const BOOLEAN primary = Adapter->ActiveImage == 1;
        *Image = TvGetLayoutRegionBeg(Adapter, primary ? TV_REGION_BOOT : TV_REGION_BOOT_SECONDARY);
        Adapter->RiscFlashOffset =
            TvGetLayoutRegionBeg(Adapter, primary ? TV_REGION_FW_26XX : TV_REGION_FW_SECONDARY);
        if (Family == TV_FLASH_DRAVO) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetBootImageVersions: RiscFlashOffset %x\n",
                    Adapter->RiscFlashOffset);
        }
    } else if (Family == TV_FLASH_QUENNA_FCOE) {
        Adapter->FltAddress = 0x3F1000;
        *Image = 0x80000;
    } else if (Family == TV_FLASH_QUENNA_FC) {
        Adapter->FltAddress = 0x3F1000;
        *Image = 0x800000;
    } else {
        Adapter->FltAddress = 0x141000;
        *Image = TvGetLayoutRegionBeg(Adapter, TV_REGION_BOOT);
    }
    return TRUE;
}

// The boot-code chain: each image's code type and revision into the version record; Image is
// left at the end of the last image.
TvBootChain TvWalkBootCodeChain(TvDeviceExtension* Adapter, PULONG Image) {
    const ULONG flashBytes = TvFlashBytes(Adapter);
    ULONG image = *Image;
    for (;;) {
        if (image == TV_REGION_NOT_FOUND || image >= flashBytes) {
            return TvBootChainInvalid;
        }
        UCHAR header[0x1C];
        TvReadFlashBytes(Adapter, image, header, sizeof(header));
        if (FcReadLe16(header) != TV_ROM_SIGNATURE) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvGetBootImageVersions(24): No matching ROM signature\n");
            return TvBootChainInvalid;
        }
        const ULONG pcids = image + FcReadLe16(header + 0x18);
        UCHAR pcir[0x18];
        TvReadFlashBytes(Adapter, pcids, pcir, sizeof(pcir));
        if (FcReadLe32(pcir) != TV_PCIR_SIGNATURE) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvGetBootImageVersions(24): PCI data struct not found\n");
            return TvBootChainInvalid;
        }
        const UCHAR type = pcir[0x14];
        const UCHAR revisionHigh = pcir[0x13];
        const UCHAR revisionLow = pcir[0x12];
        if (type == 0) {
            Adapter->BiosVersion[0] = revisionHigh;
            Adapter->BiosVersion[1] = revisionLow;
            Adapter->BIValid |= TV_BIVALID_BIOS;
        } else if (type == 1) {
            Adapter->FCodeVersion[0] = revisionHigh;
            Adapter->FCodeVersion[1] = revisionLow;
            Adapter->BIValid |= TV_BIVALID_FCODE;
        } else if (type == 3) {
            Adapter->EfiVersion[0] = revisionHigh;
            Adapter->EfiVersion[1] = revisionLow;
            Adapter->BIValid |= TV_BIVALID_EFI;
        } else {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvGetBootImageVersions(24): Unrecognized code type %x at pcids %x\n", type,
                    pcids);
        }
        const ULONG length = (ULONG)FcReadLe16(pcir + 0x10) * 512;
        if (length == 0 || length > flashBytes - image) {
            // A zero length would never advance; a long one leaves the flash.
            return TvBootChainInvalid;
        }
        image += length;
        *Image = image;
        if (pcir[0x15] & 0x80) {
            return TvBootChainWalked;
        }
    }
}

// The layout-table locator behind the boot code: its address replaces the default when the
// locator's signature and checksum hold.
VOID TvFindFlashLayoutTable(TvDeviceExtension* Adapter, ULONG End, TvBootChain Chain) {
    if (Chain == TvBootChainInvalid) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvGetBootImageVersions(24): Invalid boot code images, use default FLT offset values\n");
        return;
    }
    UCHAR locator[16];
    TvReadFlashBytes(Adapter, End, locator, sizeof(locator));
    USHORT sum = 0;
    for (ULONG w = 0; w < 7; w++) {
        sum = (USHORT)(sum + FcReadLe16(locator + 2 * w));
    }
    const USHORT computed = (USHORT)(0U - sum);
    if (FcReadLe32(locator) != TV_FLT_LOCATOR_SIGNATURE) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvGetBootImageVersions(24): FLT data structure does not exist, use default FLT offset values\n");
    } else if (computed != FcReadLe16(locator + 14)) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvGetBootImageVersions(24): FLT data structure checksum is NOT valid, calculated=%x vs inflash=%x, use default FLT offset values\n",
            computed, FcReadLe16(locator + 14));
    } else {
        Adapter->FltAddress = FcReadLe16(locator + 4) | ((ULONG)FcReadLe16(locator + 6) << 16);
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvGetBootImageVersions(24): Found valid FLT data structure in flash, FLT offset %x\n",
            Adapter->FltAddress);
    }
}

// The VPD's flash address, when none is known yet, from the region of the adapter's function.
VOID TvFindVpdRegion(TvDeviceExtension* Adapter, TvFlashFamily Family) {
    if (Family == TV_FLASH_QUENNA_FCOE) {
        TvGetFPCM(Adapter);
    }
    if (Adapter->VpdFlashOffset != 0) {
        return;
    }
    const ULONG region = TvVpdRegionOfFunction(Adapter, Family);
    if (region == 0) {
        return;
    }
    const ULONG begin = TvGetLayoutRegionBeg(Adapter, region);
    if (begin == TV_REGION_NOT_FOUND) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvGetBootImageVersions: cannot find vpd offset in flash\n");
    } else {
        Adapter->VpdFlashOffset = begin;
    }
}

// The versions the VPD carries.
VOID TvReadVpdVersions(TvDeviceExtension* Adapter) {
    UCHAR vpd[TV_VPD_BYTES];
    TvZeroMemory(vpd, sizeof(vpd));
    TvReadVpd24(Adapter, vpd);
    if (!TvGetVersionsFromVpd(Adapter, vpd, sizeof(vpd))) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetBootImageVersions: No valid VPD\n");
    }
}

// The firmware version from the family's firmware image, and the BIOS version text.
VOID TvReadFirmwareVersion(TvDeviceExtension* Adapter, TvFlashFamily Family) {
    Adapter->BIValid |= TV_BIVALID_FW;
    ULONG firmware = 0x80000;  // 24xx family: flash dwords 0x20004-0x20007
    if (Family == TV_FLASH_TOLLIS || Family == TV_FLASH_DRAVO) {
        firmware = Adapter->RiscFlashOffset;
    } else if (Family == TV_FLASH_QUENNA_FCOE) {
        firmware = TvGetLayoutRegionBeg(Adapter, 0xA4);
    } else if (Family != TV_FLASH_24XX) {
        firmware = TvGetLayoutRegionBeg(Adapter, TV_REGION_FW_26XX);
    }
    TvReadVersionBytes(Adapter, firmware, 4, Adapter->FwVersion, 4);
    if (!TvVersionPresent(Adapter->FwVersion)) {
        Adapter->BIValid &= ~TV_BIVALID_FW;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvGetBootImageVersions(24): Fw %d.%d.%d (attr %d) Efi %d.%d FCode %d.%d Bios %d.%d\n",
            Adapter->FwVersion[0], Adapter->FwVersion[1], Adapter->FwVersion[2],
            Adapter->FwVersion[3], Adapter->EfiVersion[0], Adapter->EfiVersion[1],
            Adapter->FCodeVersion[0], Adapter->FCodeVersion[1], Adapter->BiosVersion[0],
            Adapter->BiosVersion[1]);
    TvFormat(Adapter->BiosVersionText, sizeof(Adapter->BiosVersionText), "%d.%02d",
             Adapter->BiosVersion[0], Adapter->BiosVersion[1]);
}

// Two-image families: the MPI and PEP versions of the active image.
VOID TvReadMpiAndPepVersions(TvDeviceExtension* Adapter, TvFlashFamily Family) {
    const BOOLEAN secondary = Family == TV_FLASH_DRAVO && Adapter->ActiveImage == 2;
    const ULONG mpi = TvGetLayoutRegionBeg(Adapter, secondary ? 0xF0 : 0xD3);
    TvReadVersionBytes(Adapter, mpi, 4, Adapter->MpiVersion, 3);
    Adapter->MpiVersion[3] = 0;
    if (TvVersionPresent(Adapter->MpiVersion)) {
        Adapter->BIValid |= TV_BIVALID_MPI;
    }
    const ULONG pep = TvGetLayoutRegionBeg(Adapter, secondary ? 0xF1 : 0xD1);
    ULONG pepWord = 0;
    if (pep != TV_REGION_NOT_FOUND) {
        TvFlashReadRegion24(Adapter, &pepWord, pep / 4 + 19, pep / 4 + 19);
    }
    Adapter->PepVersion[0] = (UCHAR)(pepWord >> 24);
    Adapter->PepVersion[1] = (UCHAR)(pepWord >> 16);
    Adapter->PepVersion[2] = (UCHAR)(pepWord >> 8);
    Adapter->PepVersion[3] = 0;
    if (TvVersionPresent(Adapter->PepVersion)) {
        Adapter->BIValid |= TV_BIVALID_PEP;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetBootImageVersions(24): Mpi fw %d.%d.%d Pep fw %d.%d.%d\n",
            Adapter->MpiVersion[0], Adapter->MpiVersion[1], Adapter->MpiVersion[2],
            Adapter->PepVersion[0], Adapter->PepVersion[1], Adapter->PepVersion[2]);
}

}  // namespace

VOID TvValidateImageStatusRegion(TvDeviceExtension* Adapter, const UCHAR* Region, PUCHAR Valid) {
    *Valid = 0;
    const ULONG signature = FcReadLe32(Region + 12);
    if (signature != TV_IMAGE_STATUS_SIGNATURE) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvValidateImageStatusRegion: invalid signature %x\n",
                signature);
        return;
    }
    const ULONG sum = FcReadLe32(Region) + FcReadLe32(Region + 4) + FcReadLe32(Region + 8) +
                      FcReadLe32(Region + 12);
    if (sum != 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvValidateImageStatusRegion: invalid checkSum %x\n", sum);
        return;
    }
    *Valid = 1;
}

UCHAR TvFindActiveImage(TvDeviceExtension* Adapter) {
    UCHAR status[2][16];
    UCHAR valid[2] = {0, 0};
    static const ULONG kRegions[2] = {0x95, 0x96};
    for (ULONG i = 0; i < 2; i++) {
        TvZeroMemory(status[i], sizeof(status[i]));
        const ULONG begin = TvGetLayoutRegionBeg(Adapter, kRegions[i]);
        if (begin != TV_REGION_NOT_FOUND) {
            ULONG dwords[4];
            TvFlashReadRegion24(Adapter, dwords, begin / 4, begin / 4 + 3);
            for (ULONG d = 0; d < 4; d++) {
                FcWriteLe32(status[i] + 4 * d, dwords[d]);
            }
        }
        TvValidateImageStatusRegion(Adapter, status[i], &valid[i]);
    }
    const BOOLEAN primaryActive = status[0][0] != 0;
    const BOOLEAN secondaryActive = status[1][0] != 0;
    const USHORT primaryGeneration = FcReadLe16(status[0] + 1);
    const USHORT secondaryGeneration = FcReadLe16(status[1] + 1);
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvFindActiveImage: primaryImageValid %x primaryImageActive %x primaryGenNum %x\n",
            valid[0], primaryActive, primaryGeneration);
    TvDebug(
        TV_DBG_ALWAYS, Adapter,
        "TvFindActiveImage: secondaryImageValid %x secondaryImageActive %x secondaryGenNum %x\n",
        valid[1], secondaryActive, secondaryGeneration);
    if (!valid[0]) {
        return (valid[1] && secondaryActive) ? 2 : 0;
    }
    if (!valid[1]) {
        return primaryActive ? 1 : 0;
    }
    if (!primaryActive) {
        return secondaryActive ? 2 : 0;
    }
    if (!secondaryActive) {
        return 1;
    }
    return secondaryGeneration < primaryGeneration ? 1 : 2;  // equal numbers choose the secondary
}

// Rebuilds the version record from flash. 0 when the boot-code chain was walked, 1 when it was
// not valid or a two-image adapter has no active image (nothing else is then read).
ULONG TvGetBootImageVersions(TvDeviceExtension* Adapter) {
    const TvFlashFamily family = TvGetFlashFamily(Adapter->DeviceId);
    const BOOLEAN class25 = family != TV_FLASH_24XX;
    const BOOLEAN twoImages = family == TV_FLASH_TOLLIS || family == TV_FLASH_DRAVO;
    Adapter->BIValid = 0;

    ULONG image = TV_REGION_NOT_FOUND;
    if (!TvFindBootCodeStart(Adapter, family, &image)) {
        return 1;
    }
    const TvBootChain chain = TvWalkBootCodeChain(Adapter, &image);
    if (class25) {
        TvFindFlashLayoutTable(Adapter, image, chain);
        TvFindVpdRegion(Adapter, family);
    }
    TvReadVpdVersions(Adapter);
    TvReadFirmwareVersion(Adapter, family);
    if (twoImages) {
        TvReadMpiAndPepVersions(Adapter, family);
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetBootImageVersions(24): BIValid 0x%x\n", Adapter->BIValid);
    const BOOLEAN failed = chain == TvBootChainInvalid;
    Adapter->BootImageWalkFailed = failed ? 1 : 0;
    return failed ? 1 : 0;
}
