// Find-adapter (HwFindAdapter): identification by PCI device ID and the family bits, PCI
// fix-ups, the access ranges and register windows, chip reset, flash layout, boot-image
// versions, NVRAM, the per-adapter UID check, the firmware source, the port configuration and
// the parameter-driven options, in that order. PASSIVE; runs alone for its adapter. The memory
// and queue steps are in find_memory.cpp.
#include "tvport/caching/caching.h"
#include "tvport/core/chip.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/params.h"
#include "tvport/core/internal_scsi.h"
#include "tvport/core/registry_settings.h"
#include "tvport/core/tv2xver.h"
#include "tvport/discovery/discovery.h"
#include "tvport/firmware/firmware.h"
#include "tvport/mgmt/flash.h"
#include "tvport/mgmt/wmi.h"

// The capability offsets below are constants that index the 256-byte copy of configuration space
// and also serve as write offsets. No capability list is walked, so a device ID added to kFamilies
// has to keep its registers at these places.
#define TV_PCI_PCIX_COMMAND 0x4E
#define TV_PCI_DEVCTL 0x54
#define TV_PCI_LINK_CAPABILITY 0x58
#define TV_PCI_LINK_CONTROL 0x5C
#define TV_PCI_LINK_STATUS 0x5E
#define TV_PCI_CTO 0x74
#define TV_PCI_ROM_BASE 0x30
#define TV_REG_INTERRUPT_CONTROL 0x0C
// The test in step 5 is strict: a memory range of exactly 0x4000 bytes does not count as a
// doorbell window, one byte more does.
#define TV_DOORBELL_MIN_BYTES 0x4000
// Marks a range index as not found. Zero would not do, because 0 is a valid index into the access
// ranges.
#define TV_NO_RANGE 0xFFFFFFFF
#define TV_DEVICE_ENTRY_BYTES 132
#define TV_HOST_ENTRY_BYTES 32
#define TV_PORT_DE_SIZE 0xFC00
#define TV_PORT_DE_SIZE_DUMP 0x7C00
// This counts dwords from the start of the image. The built-in arrays are indexed with it
// directly, while the flash path adds it to the image's byte offset divided by 4.
#define TV_FW_ATTRIBUTE_DWORD 7
// A dword address: TvFindFirmware multiplies it by 4, which gives byte offset 0x80000.
#define TV_FW_24XX_DWORD 0x20000

// The fixed, locally assigned name of a 24xx adapter without a valid NVRAM: NAA 3, then its PCI
// bus (16 bits), device and function. Used for node and port name alike.
VOID TvLocalName(TvDeviceExtension* Adapter, PUCHAR Name) {
    // FunctionNumber must be set before the call, which step 13 does. Bus 5 with SlotNumber 0x23
    // (device 3, function 1) gives 30 00 00 00 00 05 03 01, so each function on a bus gets a
    // different name. Moving the adapter to another slot changes the name.
    Name[0] = 0x30;
    Name[1] = 0;
    Name[2] = 0;
    Name[3] = 0;
    Name[4] = (UCHAR)(Adapter->BusNumber >> 8);
    Name[5] = (UCHAR)Adapter->BusNumber;
    Name[6] = (UCHAR)(Adapter->SlotNumber & 0x1F);
    Name[7] = (UCHAR)Adapter->FunctionNumber;
}

namespace {

// The family table: the bits each supported device ID gets and where its PCI capabilities sit.
struct TvFamilyEntry {
    USHORT DeviceId;
    // The three flag words are ORed into the adapter in step 9, not assigned, so bits set earlier
    // by the default switches or parameters survive. Family tests on the adapter have a meaning
    // only from that step on.
    ULONG ExtendedFlags;
    USHORT ExtraFlags4;
    ULONG ExtraFlags5;
    UCHAR MsiControl;      // configuration offset of the MSI message control (0: none)
    UCHAR MsixCapability;  // configuration offset of the MSI-X capability (control at +2)
    UCHAR Msi;             // 0 never MSI capable, 1 when the revision is above 2, 2 always
    // Chooses between TvAdjustPcie and the one-byte PCI-X command fix in step 9.
    BOOLEAN Pcie;
};

// The 26xx rows carry the 25xx bit as well, so a 25xx test means "25xx or later". Code that treats
// the two differently must test the 26xx bit first, as TvFindFirmware does. In the same way the
// flash-window rows also carry the 26xx bit. The 24xx rows have no flag at all and are recognised
// by device ID in TvIs24xx.
const TvFamilyEntry kFamilies[] = {
    {0x2422, 0, 0, 0, 0x66, 0x7C, 0, FALSE},
    {0x2432, 0, 0, 0, 0x66, 0x7C, 1, TRUE},
    {0x5432, 0, 0, 0, 0x66, 0x7C, 1, TRUE},
    {0x2532, TV_EF_FAMILY_25XX, 0, 0, 0x8A, 0xA0, 2, TRUE},
    {0x2533, TV_EF_FAMILY_25XX, 0, 0, 0x8A, 0xA0, 2, TRUE},
    {0x2031, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, 0, 0, 0, 0x90, 2, TRUE},
    {0x2071, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, TV_XF4_CLASS_27XX, 0, 0, 0x90, 2, TRUE},
    {0x2171, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, TV_XF4_CLASS_27XX, 0, 0, 0x90, 2, TRUE},
    {0x2261, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, TV_XF4_CLASS_27XX, 0, 0, 0x90, 2, TRUE},
    {0x2271, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, TV_XF4_CLASS_27XX, 0, 0, 0x90, 2, TRUE},
    {0x2371, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, TV_XF4_CLASS_27XX, 0, 0, 0x90, 2, TRUE},
    {0x2081, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, TV_XF4_CLASS_27XX, TV_XF5_FLASH_WINDOW, 0, 0x90,
     2, TRUE},
    {0x2089, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, TV_XF4_CLASS_27XX, TV_XF5_FLASH_WINDOW, 0, 0x90,
     2, TRUE},
    {0x2281, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, TV_XF4_CLASS_27XX, TV_XF5_FLASH_WINDOW, 0, 0x90,
     2, TRUE},
    {0x2289, TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX, TV_XF4_CLASS_27XX, TV_XF5_FLASH_WINDOW, 0, 0x90,
     2, TRUE},
};

// The pointer leads into the constant table and is never to be freed. A null result makes step 7
// refuse the adapter, so the code after that step uses the entry without a check.
const TvFamilyEntry* TvFindFamily(USHORT DeviceId) {
    for (ULONG i = 0; i < RTL_NUMBER_OF(kFamilies); i++) {
        if (kFamilies[i].DeviceId == DeviceId) {
            return &kFamilies[i];
        }
    }
    return nullptr;
}

// These are the rows of kFamilies with empty flag words, hence the test by ID. The answer decides
// the built-in firmware image, the boot region and what happens when the NVRAM is invalid.
BOOLEAN TvIs24xx(USHORT DeviceId) {
    return DeviceId == 0x2422 || DeviceId == 0x2432 || DeviceId == 0x5432;
}

// Buffer must have room for 256 bytes. The result is a snapshot: later TvWriteConfig calls do not
// show up in it, so code that needs the current values has to read again.
ULONG TvReadConfig(TvDeviceExtension* Adapter, PUCHAR Buffer) {
    return StorPortGetBusData(Adapter, PCIConfiguration, Adapter->BusNumber, Adapter->SlotNumber,
                              Buffer, 256);
}

// Just the Length bytes at Offset are written. Callers change a field by masking the value from
// their snapshot and writing back the byte or word that holds it.
VOID TvWriteConfig(TvDeviceExtension* Adapter, PVOID Buffer, ULONG Offset, ULONG Length) {
    StorPortSetBusDataByOffset(Adapter, PCIConfiguration, Adapter->BusNumber, Adapter->SlotNumber,
                               Buffer, Offset, Length);
}

// OsName comes from TvLoadHostNameOSNameFromRegistry, so the answer has a meaning only after step
// 3, which skips that load for an instance started with the dump parameter.
BOOLEAN TvOsIs2003(TvDeviceExtension* Adapter) {
    return TvStrStr(Adapter->OsName, "2003") != nullptr;
}

// Format must hold eight integer conversions, one for each byte of the name.
VOID TvTraceName(TvDeviceExtension* Adapter, PCSTR Format, const UCHAR* N) {
    TvDebug(TV_DBG_ERROR, Adapter, Format, N[0], N[1], N[2], N[3], N[4], N[5], N[6], N[7]);
}

// PCIe device control: maximum read request and the error-reporting enables, with the low byte
// saved for stop (unless the OS is the 2003 generation).
VOID TvAdjustPcie(TvDeviceExtension* Adapter, const UCHAR* Pci) {
    const USHORT control = FcReadLe16(Pci + TV_PCI_DEVCTL);
    const UCHAR low = (UCHAR)control;
    // Bits 12 to 14 of PCI Express device control are the maximum read request; the value 5 put
    // there stands for 4096 bytes. The mask also clears bit 15, which starts a function-level
    // reset on devices that have one. For example 0x2810 becomes 0x5810, and the payload field in
    // bits 5 to 7 keeps its value.
    USHORT value = (USHORT)((control & 0x1FFF) | 0x5000);
    if (!TvOsIs2003(Adapter)) {
        // Taken from the value as read, before the enable bit is added below, so that the earlier
        // state can be put back.
        Adapter->SavedDevCtlLow = low;
        if (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: Enable AER %x %x\n", low, low | 0x0F);
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: Enable AER\n");
        }
        // Bit 2 is the fatal-error reporting enable. With it the 0x5810 of the example above goes
        // out as 0x5814.
        value |= 0x04;
    }
    TvWriteConfig(Adapter, &value, TV_PCI_DEVCTL, 2);
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: LinkCapReg %x LinkStatReg %x\n",
                Adapter->LinkCapability, Adapter->LinkStatus);
    }
}

// The NVRAM's PCI settings and the per-adapter UID (device 0x2432, valid NVRAM): the NVRAM is
// rewritten only when the UID changed or the maximum-payload state needs saving.
VOID TvCheckUid(TvDeviceExtension* Adapter) {
    // All changes are made in the adapter's own copy of the NVRAM; they reach the flash only
    // through the TvWriteNvram24 calls below.
    PUCHAR nvram = Adapter->Nvram;
    UCHAR pci[256];
    TvReadConfig(Adapter, pci);
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: PciDevCntrl from Nvram at offset 0x160 %x\n",
            FcReadLe16(nvram + TV_NVR_PCIE_DEVCTL));
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: LinkCtrlReg from Nvram at offset 0x162 %x \n",
            FcReadLe16(nvram + TV_NVR_PCIE_LINKCTL));
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvFindAdapter: PciDevCntrl from pci config space offset 0x54 (2bytes) %x %x\n",
            pci[TV_PCI_DEVCTL], pci[TV_PCI_DEVCTL + 1]);
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvFindAdapter: LinkCtrlReg from pci config space offset 0x5C (2bytes) %x %x\n",
            pci[TV_PCI_LINK_CONTROL], pci[TV_PCI_LINK_CONTROL + 1]);

    if (!Adapter->DumpParameter) {
        TvLoadHostNameOSNameFromRegistry(Adapter);
    }
    UCHAR uid[32];
    // The buffer is cleared first because all 32 bytes are compared and stored: a short host name
    // must always be followed by the same zeros. A name of 28 characters or more is cut without a
    // terminator, so two names that differ only after that point give the same UID.
    TvZeroMemory(uid, sizeof(uid));
    for (ULONG i = 0; i < 28 && Adapter->HostName[i] != 0; i++) {
        uid[i] = (UCHAR)Adapter->HostName[i];
    }
    // The low 16 bits of slot and bus follow the name, low byte first. Slot 0x23 on bus 5 gives 23
    // 00 05 00.
    uid[28] = (UCHAR)Adapter->SlotNumber;
    uid[29] = (UCHAR)(Adapter->SlotNumber >> 8);
    uid[30] = (UCHAR)Adapter->BusNumber;
    uid[31] = (UCHAR)(Adapter->BusNumber >> 8);
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: UID HostName=%s\n", Adapter->HostName);
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: pConfigInfo->SlotNumber %x\n",
            Adapter->SlotNumber);
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: pConfigInfo->SystemIoBusNumber %x\n",
            Adapter->BusNumber);
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: UID Slot %x %x Bus %x %x\n", uid[28], uid[29],
            uid[30], uid[31]);

    PUCHAR state = nvram + TV_NVR_UID_STATE;
    // An equal UID skips the whole block, so an ordinary start on the same machine and slot does
    // not write the flash here.
    if (!TvEqual32Bytes(uid, nvram + TV_NVR_UID)) {
        // A stored UID with an empty name but the same slot and bus means that the adapter has not
        // moved and the host name has only now become known. In that case just the name is filled
        // in, and the saved PCI settings stay valid.
        if (Adapter->HostName[0] != 0 && TvIsZero28Bytes(nvram + TV_NVR_UID) &&
            nvram[TV_NVR_UID + 28] == uid[28] && nvram[TV_NVR_UID + 29] == uid[29] &&
            nvram[TV_NVR_UID + 30] == uid[30] && nvram[TV_NVR_UID + 31] == uid[31]) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "Hostname are zero in nvram and registry has a hostname - boot install\n");
        } else {
            *state = (UCHAR)((*state & 0x83) | 3);
            // The state byte now has bits 0 and 1 set, bits 2 to 6 cleared and bit 7 as it was, so
            // it is either 0x03 or 0x83.
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvFindAdapter: Save UID - Moved to new slot or computer or new installation\n");
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFindAdapter: Clear PciDevCntrl and LinkCtrlReg in Nvram\n");
            // The saved words belong to the former slot or computer and must not be restored here.
            // Clearing them makes the stored payload 0, so the comparison further down saves the
            // current values if the configured payload is not 0.
            FcWriteLe16(nvram + TV_NVR_PCIE_DEVCTL, 0);
            FcWriteLe16(nvram + TV_NVR_PCIE_LINKCTL, 0);
        }
        // Done in both cases, so that the next start finds an equal UID. If the write below fails,
        // the flash keeps the old UID and the next start comes through here again.
        TvCopyBytes32(nvram + TV_NVR_UID, uid);
        if (TvWriteNvram24(Adapter, nvram)) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: write nvram ok .\n");
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: write nvram failed.\n");
        }
    }

    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter:4G mps save/restore mechanism is enabled\n");
    // The four words compared below come from a fresh read of configuration space and from the
    // NVRAM copy as the UID step has left it, possibly just cleared.
    TvReadConfig(Adapter, pci);
    const USHORT configControl = FcReadLe16(pci + TV_PCI_DEVCTL);
    const USHORT configLink = FcReadLe16(pci + TV_PCI_LINK_CONTROL);
    const USHORT nvramControl = FcReadLe16(nvram + TV_NVR_PCIE_DEVCTL);
    const USHORT nvramLink = FcReadLe16(nvram + TV_NVR_PCIE_LINKCTL);
    // Bits 5 to 7 of device control encode the maximum payload: 0 is 128 bytes, 1 is 256, 2 is
    // 512. For example 0x5030 shifted right by 5 is 0x281, and its low three bits give 1, or 256
    // bytes.
    const ULONG configPayload = (configControl >> 5) & 7;
    const ULONG nvramPayload = (nvramControl >> 5) & 7;
    // A zero payload on one side only decides the direction: NVRAM to configuration space if the
    // adapter has 0, the other way if the NVRAM has 0. When both are 0 there is nothing to save or
    // restore and no branch is taken.
    if (configPayload == 0 && nvramPayload != 0) {
        *state = (UCHAR)((*state & 0x82) | 2);
        // State bit 1 is set and bit 0 cleared to mark a restore, with bit 7 kept. The result of
        // this write is not used, since the restore below works from the values already read.
        TvWriteNvram24(Adapter, nvram);
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: Max payload is zero in pci cfg space restore the stored value from nvram\n");
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: PciDevCntrl in pci cfg space  %x\n",
                configControl);
        // Whole words are put back, not just the payload field. The enable bit is added to a local
        // copy, so the NVRAM keeps the word as it was saved.
        USHORT control = nvramControl;
        if (!TvOsIs2003(Adapter)) {
            control |= 0x04;
        }
        USHORT link = nvramLink;
        TvWriteConfig(Adapter, &control, TV_PCI_DEVCTL, 2);
        TvWriteConfig(Adapter, &link, TV_PCI_LINK_CONTROL, 2);
    } else if (configPayload != 0 && nvramPayload == 0) {
        *state = (UCHAR)((*state & 0x81) | 1);
        // This is the save direction: state bit 0 is set and bit 1 cleared, the reverse of the
        // restore case, again with bit 7 kept.
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: Max payload is non zero in pci cfg space and nvram max payload is zero, save that value to nvram\n");
        // Both words are saved together, because a later start that finds a payload of 0 restores
        // both.
        FcWriteLe16(nvram + TV_NVR_PCIE_DEVCTL, configControl);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFindAdapter: PciDevCntrl written to Nvram at offset 0x160 %x\n", configControl);
        FcWriteLe16(nvram + TV_NVR_PCIE_LINKCTL, configLink);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFindAdapter: Write LinkCtrlReg %x from pci config space to nvram \n",
                configLink);
        if (TvWriteNvram24(Adapter, nvram)) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: write nvram ok\n");
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: write nvram failed\n");
        }
    } else if (configPayload != 0 && nvramPayload != 0) {
        // Two different non-zero payloads are left alone as well. With 2 in configuration space
        // and 1 in the NVRAM neither side is changed.
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: MPS is non zero in pci cfg space but nvram MPS has a value , no need to write to nvram %x \n",
            nvramControl);
    }
}

// Firmware source and its attribute word (dword 7 of the image: bit 0x40, multiple queues).
// FALSE when a 25xx adapter told to load from flash has no firmware region.
BOOLEAN TvFindFirmware(TvDeviceExtension* Adapter) {
    // The values 0 and 1 both mean flash here; 2 selects the image built into the driver. Step 27
    // has to settle FwLoad before this call.
    if (Adapter->FwLoad < 2) {
        Adapter->AdditionalFlags |= TV_ADF_FW_FROM_FLASH;
        ULONG offset = TV_FW_24XX_DWORD * 4;
        // The 26xx test comes first because these parts carry the 25xx bit too and would otherwise
        // be looked up under the wrong region.
        if (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) {
            offset = TvGetLayoutRegionBeg(Adapter, TV_REGION_FW_26XX);
            if (offset == TV_REGION_NOT_FOUND) {
                // Unlike a 25xx part, a 26xx part goes on without the region. RiscCodeFlashOffset
                // then holds TV_REGION_NOT_FOUND, and the attribute word is not read.
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvFindAdapter: ** cannot find fw offset in flash for Quenna FC, Continue\n");
            }
        } else if (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) {
            offset = TvGetLayoutRegionBeg(Adapter, TV_REGION_FW_25XX);
            if (offset == TV_REGION_NOT_FOUND) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvFindAdapter: cannot find fw offset in flash for 25xx, return error\n");
                TvLogError(Adapter, nullptr, TV_ERR_NO_FW_REGION, TV_ERR_NO_FW_REGION);
                // The caller must release the dump buffers from step 24 when it gets FALSE.
                return FALSE;
            }
        }
        Adapter->RiscCodeFlashOffset = offset;
        // The stored offset counts bytes but the flash reader takes a dword address. For the 24xx
        // default this is 0x80000 / 4 + 7 = 0x20007. The word from flash is byte-swapped, whereas
        // the built-in arrays below are used as they stand.
        if (offset != TV_REGION_NOT_FOUND) {
            Adapter->FwAttributes =
                FcByteSwap32(TvReadFlashDword24(Adapter, offset / 4 + TV_FW_ATTRIBUTE_DWORD));
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: pDevExt->RiscCodeFlashOffset=%x\n",
                Adapter->RiscCodeFlashOffset);
        return TRUE;
    }
    Adapter->AdditionalFlags &= (UCHAR)~TV_ADF_FW_FROM_FLASH;
    // Only 24xx and 25xx parts get here, because step 27 forces FwLoad to 1 for the 26xx class. So
    // the choice between two images is enough.
    Adapter->FwAttributes = TvIs24xx(Adapter->DeviceId) ? TvRiscCodeImage24[TV_FW_ATTRIBUTE_DWORD]
                                                        : TvRiscCodeImage25[TV_FW_ATTRIBUTE_DWORD];
    return TRUE;
}

// The options of the port configuration step that follow `supports64bitaddressing`, in the
// order of the keyword table (`maxnumio` through `fabricdevicecount`).
VOID TvApplyRemainingParameters(TvDeviceExtension* Adapter, PCHAR S,
                                PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    // TvParameterRaw tells an absent keyword from a given value. If it is absent, the value
    // already in ConfigInfo stays; a given value, even 0, replaces it.
    LONG raw = TvParameterRaw(S, TV_PARAM_MAXNUMIO);
    if (raw != TV_PARAM_ABSENT) {
        ConfigInfo->MaxNumberOfIO = (ULONG)raw;
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: MaxIo %d\n", raw);
    }
    raw = TvParameterRaw(S, TV_PARAM_MAXIOLUN);
    if (raw != TV_PARAM_ABSENT) {
        ConfigInfo->MaxIOsPerLun = (ULONG)raw;
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: MaxIoLun %d\n", raw);
    }
    TvApplyParameter(Adapter, S, TV_PARAM_W12NOTIMEOUTLOG);
    if (Adapter->ExtraFlags4 & TV_XF4_W12_NO_TIMEOUT_LOG) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: Enable No Timeout Log\n");
    }
    // This has to come before the test below, which turns on the extended form for methods 4 and 5
    // alone.
    Adapter->SnsMethod = (UCHAR)TvReadParameter(S, TV_PARAM_SNSGET);
    if (Adapter->SnsMethod == 4 || Adapter->SnsMethod == 5) {
        Adapter->ExtendedFlags |= TV_EF_SNSGET_EXT;
    }
    TvApplyParameter(Adapter, S, TV_PARAM_INITRESET);
    TvApplyParameter(Adapter, S, TV_PARAM_INITWAIT);
    TvApplyParameter(Adapter, S, TV_PARAM_RSTTOSC);

    // A non-zero lunmappage wins and baselunnum is then not even read. Pages are 256 LUNs long, so
    // lunmappage=2 gives a base of 512; with lunmappage 0 the base is baselunnum itself.
    const ULONG page = TvReadParameter(S, TV_PARAM_LUNMAPPAGE);
    ULONG base = page * 256;
    if (page != 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: lunmappage=%d read from Registry\n", page);
    } else {
        base = TvReadParameter(S, TV_PARAM_BASELUNNUM);
        if (base != 0) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: baselunnum=%d read from Registry\n",
                    base);
        }
    }
    // This is a driver-wide value, not one per adapter: the adapter found last sets it for all of
    // them.
    TvDriver.BaseLunNumber = base;

    // TvApplyParameter stores the option in the adapter and also returns its value, which is used
    // here just for the trace.
    if (TvApplyParameter(Adapter, S, TV_PARAM_FWDUMP) == 2) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: FwDump in flash simulation enabled\n");
    }
    if (TvApplyParameter(Adapter, S, TV_PARAM_BIND) == 1) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvFindAdapter: bind=1 means tracking by PID, EF %x\n",
                Adapter->ExtendedFlags);
    }
    if (TvApplyParameter(Adapter, S, TV_PARAM_FCDMP) == 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: FwDump is disabled\n");
    }
    raw = TvParameterRaw(S, TV_PARAM_FCSP);
    // Values other than 1 and 2 leave the word unchanged. The enabled bit set here makes
    // TvFinishFind load the key database.
    if (raw == 1) {
        Adapter->FcspWord |= TV_FCSP_ENABLED;
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: FC-SP is enabled in registry\n");
    } else if (raw == 2) {
        Adapter->FcspWord |= TV_FCSP_ENABLED | TV_FCSP_IGNORE_MISCOMPARE;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: FC-SP is enabled in registry with option to ignore miscompare in ReceiveSuccess (work-around for switches whose response differs)\n");
    }
    TvApplyParameter(Adapter, S, TV_PARAM_LOGIS);
    TvApplyParameter(Adapter, S, TV_PARAM_REGNS);
    // Only an explicit 0 switches this off. An absent keyword keeps the setting the adapter
    // already has.
    if (TvParameterRaw(S, TV_PARAM_REGFDMI) == 0) {
        Adapter->FdmiEnabled = 0;
    }
    // The capability is set first so that regdif=0 below can take it away again; in the other
    // order the registry could not disable it. The 26xx class is included through its 25xx bit.
    // Step 33 allocates the DIF probes according to what is left here.
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) {
        Adapter->ExtraFlags5 |= TV_XF5_T10_DIF;  // protected command types from the 25xx parts on
    }
    if (TvParameterRaw(S, TV_PARAM_REGDIF) == 0) {
        Adapter->DifDisabledByRegistry = 1;
        if (Adapter->ExtraFlags5 & TV_XF5_T10_DIF) {
            Adapter->ExtraFlags5 &= ~TV_XF5_T10_DIF;
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFindAdapter: T10 DIF capability is disabled in registry\n");
        }
    }
    TvApplyParameter(Adapter, S, TV_PARAM_OEMLEDOVERRIDE);
    TvApplyParameter(Adapter, S, TV_PARAM_VCNOTIFY);
    // Both sizes are given in units of 16 KB, so a value of 4 means 0x10000 bytes. The crash-dump
    // instance leaves them at zero.
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) && !TvDriver.CrashDump) {
        Adapter->FwTraceBytes = TvReadParameter(S, TV_PARAM_FWTB) * 0x4000;
        Adapter->FcTraceBytes = TvReadParameter(S, TV_PARAM_FCTB) * 0x4000;
    }
    const ULONG mapddb = TvReadParameter(S, TV_PARAM_MAPDDB);
    // Mode 2 sets the same flag as mode 1 plus one of its own. The retry value of 3 goes into the
    // NVRAM copy in memory; as TvCheckUid has already run in step 25, its flash writes do not
    // carry this value.
    if (mapddb == 1 || mapddb == 2) {
        Adapter->AdapterFlags |= mapddb == 1 ? TV_AF_MAPDDB : (TV_AF_MAPDDB | TV_AF_MAPDDB_MODE2);
        FcWriteLe16(Adapter->Nvram + TV_NVR_PORT_DOWN_RETRY, 3);
    }
    // The cast keeps the low byte only, which is why the trace prints both the raw parameter and
    // the value stored.
    Adapter->ResetDelay = (UCHAR)TvReadParameter(S, TV_PARAM_RESETDELAY);
    TvDebug(TV_DBG_FLOW, Adapter, "TvFindAdapter: HostParam.ResetDelay %x rstDelay %x\n",
            TvParameterRaw(S, TV_PARAM_RESETDELAY), Adapter->ResetDelay);
    Adapter->BusResetMode = (UCHAR)TvReadParameter(S, TV_PARAM_RSTBUS);
    TvApplyParameter(Adapter, S, TV_PARAM_ULPTO);
    TvApplyParameter(Adapter, S, TV_PARAM_QF2BSY);

    // The parameter is cut to 16 bits. Absent, 0, or a value such as 0x10000 whose low 16 bits are
    // 0 all fall back to the NVRAM throttle.
    raw = TvParameterRaw(S, TV_PARAM_QD);
    ULONG depth = raw == TV_PARAM_ABSENT ? 0 : (USHORT)raw;
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: QD value after registry %x \n", depth);
    const USHORT throttle = FcReadLe16(Adapter->Nvram + TV_NVR_EXECUTION_THROTTLE);
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: nvram ET %x \n", throttle);
    if (depth == 0) {
        depth = throttle;
    }
    // The limit applies to both sources: qd=32 stays 32, while a missing qd with a throttle of
    // 0xFFFF ends as 254.
    if (depth > 254) {
        depth = 254;
    }
    Adapter->LunQueueDepth = (USHORT)depth;
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: QD value %x after nvram \n", depth);

    TvApplyParameter(Adapter, S, TV_PARAM_DPC);
    TvApplyParameter(Adapter, S, TV_PARAM_RESETDISABLE);
    TvApplyParameter(Adapter, S, TV_PARAM_DISABLERESET);
    TvApplyParameter(Adapter, S, TV_PARAM_REBOOTDISABLE);
    // Also driver-wide, so the last adapter found decides. The crash-dump instance ignores the
    // parameter and uses a fixed, small count.
    TvDriver.FabricDeviceCount =
        TvDriver.CrashDump ? 130 : (USHORT)TvReadParameter(S, TV_PARAM_FABRICDEVICECOUNT);
}

// The port configuration: transfer limits, SRB extension of the command scheme, fixed Storport
// settings, the WMI registration, then 64-bit DMA when the system offers it.
VOID TvFillPortConfiguration(TvDeviceExtension* Adapter, PCHAR S,
                             PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    // The command scheme decides how much space each SRB needs, so it must be applied before
    // SrbExtensionSize is filled in. The transfer limits are copied out of the adapter record
    // next; a later change to the record would not reach the port driver.
    const ULONG srbExtension = TvApplyCommandScheme(Adapter, S);
    ConfigInfo->MaximumTransferLength = Adapter->MaxTransferLength;
    ConfigInfo->NumberOfPhysicalBreaks = Adapter->NumPhysicalBreaks;
    // Storport then gives no mapped virtual address for the data of read and write requests. Code
    // on that path has to work from the scatter/gather list.
    ConfigInfo->MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    ConfigInfo->CachesData = FALSE;
    // With full duplex Storport does not hold the interrupt lock while it starts requests, so the
    // start path and the interrupt path can run at the same time. State they share needs its own
    // locking.
    ConfigInfo->SynchronizationModel = StorSynchronizeFullDuplex;
    ConfigInfo->DeviceExtensionSize =
        Adapter->DumpParameter ? TV_PORT_DE_SIZE_DUMP : TV_PORT_DE_SIZE;
    ConfigInfo->SrbExtensionSize = srbExtension;
    ConfigInfo->SpecificLuExtensionSize = 0;
    ConfigInfo->AlignmentMask = 0;
    ConfigInfo->DmaWidth = Width32Bits;
    ConfigInfo->BufferAccessScsiPortControlled = TRUE;
    ConfigInfo->MaximumNumberOfTargets = SCSI_MAXIMUM_TARGETS_PER_BUS;
    ConfigInfo->ScatterGather = TRUE;
    ConfigInfo->Master = TRUE;
    ConfigInfo->ResetTargetSupported = TRUE;
    ConfigInfo->MaximumNumberOfLogicalUnits = SCSI_MAXIMUM_LUNS_PER_TARGET;
    ConfigInfo->WmiDataProvider = TRUE;

    TvWmiInitialize(Adapter);

    // On entry the field says what the system can do; it is then overwritten with the driver's
    // answer. Only an explicit 0 for the parameter chooses the plain 64-bit answer. An absent
    // keyword or another value chooses the full one.
    if (ConfigInfo->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED) {
        ConfigInfo->Dma64BitAddresses = TvParameterRaw(S, TV_PARAM_SUPPORTS64BIT) == 0
                                            ? SCSI_DMA64_MINIPORT_SUPPORTED
                                            : SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
        ConfigInfo->Dma32BitAddresses = FALSE;
        Adapter->AdapterFlags |= TV_AF_DMA64;
    } else {
        ConfigInfo->Dma32BitAddresses = TRUE;
    }
    TvApplyRemainingParameters(Adapter, S, ConfigInfo);
}

// The last step, also taken by an adapter found without a register range (which then has no
// tables to load into, so the registry and database work is skipped).
VOID TvFinishFind(TvDeviceExtension* Adapter, PCHAR S, BOOLEAN Tables) {
    Adapter->NameServerRetryState = 0;
    // This depends on the DIF bit as the regdif parameter left it, so the port configuration step
    // has to come first.
    if (Tables && !TvDriver.CrashDump && (Adapter->ExtraFlags5 & TV_XF5_T10_DIF)) {
        TvAllocateDifProbes(Adapter);
    }
    // DumpParameter belongs to the adapter and comes from its parameter string, while CrashDump is
    // driver-wide. The two are tested separately, and either can be set without the other as far
    // as this function is concerned.
    if (!Tables || Adapter->DumpParameter) {
        return;
    }
    if (Adapter->FcspWord & TV_FCSP_ENABLED) {
        TvFcspGetKeyDatabase(Adapter);
    }
    if (!TvDriver.CrashDump) {
        Adapter->ExtraFlags |= TV_XF_REGISTRY_LOADED;
    }
    TvLoadTargetLinkSpeedFromRegistry(Adapter);
    if (TvLoadDeviceDatabaseFromRegistry(Adapter)) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvLoadDeviceDatabaseFromRegistry succeeded.\n");
    }
    TvApplyParameter(Adapter, S, TV_PARAM_CONFIGREQUIRED);
    TvDebug(TV_DBG_ERROR, Adapter, "ConfigRequired=%d.\n",
            (Adapter->AdapterFlags & TV_AF_CONFIG_REQUIRED) ? 1 : 0);
    // This must follow the database load, which would otherwise bring names back. With both names
    // zero, an entry can be matched by its port ID but no longer by name.
    if ((Adapter->ExtendedFlags & TV_EF_BIND_PID) && Adapter->CurrentVpIndex == 0) {
        TvDebug(
            TV_DBG_FLOW, Adapter,
            "TvFindAdapter: Initialize all WWNs to zeros in DeviceDatabase for binding by PID\n");
        // The null test covers an adapter that has an entry count but no table.
        for (ULONG d = 0; d < Adapter->NumDb && Adapter->DeviceDatabase != nullptr; d++) {
            TvZeroMemory(Adapter->DeviceDatabase[d].PortName, 8);
            TvZeroMemory(Adapter->DeviceDatabase[d].NodeName, 8);
        }
    }
    TvRetrieveRegistryVirtualPN(Adapter);
}

}  // namespace

// Covers only the host-name part of a UID. The slot and bus bytes at 28 to 31 are compared
// separately by TvCheckUid.
BOOLEAN TvIsZero28Bytes(const UCHAR* Bytes) {
    for (ULONG i = 0; i < 28; i++) {
        if (Bytes[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Compares a whole UID, so a change of name, slot or bus each counts as a difference.
BOOLEAN TvEqual32Bytes(const UCHAR* A, const UCHAR* B) {
    for (ULONG i = 0; i < 32; i++) {
        if (A[i] != B[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// Returns SP_RETURN_NOT_FOUND if there is no usable register range and SP_RETURN_ERROR for a
// refused device, a required window that cannot be mapped, or a required flash region that is
// missing. A status from the memory step is passed on unchanged. A failed chip reset or an invalid
// NVRAM does not end the search: the adapter is flagged and the steps go on. Outside the caching
// family, *Again becomes TRUE only on success.
ULONG TvFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                    PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                    PBOOLEAN Again) {
    TV_ASSERT_IRQL(PASSIVE_LEVEL);
    UNREFERENCED_PARAMETER(BusInformation);
    TvDeviceExtension* a = (TvDeviceExtension*)DeviceExtension;
    PCHAR s = ArgumentString;

    // 1. A clean record; the crash-dump instance learns its boot target.
    TvZeroMemory(a, sizeof(TvDeviceExtension));
    // Later steps rely on the zeros just written. A FlashWindow still null counts as a failed
    // mapping, and an NvramFlashOffset still 0 means that the region has yet to be looked up.
    a->BusNumber = ConfigInfo->SystemIoBusNumber;
    a->SlotNumber = ConfigInfo->SlotNumber;
    a->SecondWindowIndex = TV_NO_RANGE;
    if (TvDriver.CrashDump) {
        PUCHAR mappings = (PUCHAR)ConfigInfo->MiniportDumpData;
        // The pointer to the boot target's name sits 8 bytes into the dump data. If either pointer
        // is null, BootTargetWWPN stays all zero.
        PUCHAR target = mappings != nullptr ? *(PUCHAR*)(mappings + 8) : nullptr;
        if (target != nullptr) {
            RtlCopyMemory(a->BootTargetWWPN, target, 8);
        }
        const PUCHAR w = a->BootTargetWWPN;
        TvDebug(
            TV_DBG_ERROR, a,
            "TvFindAdapter: pMiniportMappings %p pFCBootTarget %p WWPN %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
            mappings, target, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    }

    // 2. Trace mode and the inline ring; event-log work-around, time stamps, debug level.
    if (s != nullptr && TvParameterRaw(s, TV_PARAM_MSGFILE) != 1) {
        // Text mode is the normal case: any msgfile value but 1, or a string without that keyword,
        // turns it on. With no parameter string at all the bit stays clear.
        a->ExtraFlags |= TV_XF_TEXT_MODE;
    }
    TvInitInlineTraceRing(a);
    TvApplyDefaultSwitches(a, s);
    // Set before the parameter is applied, so that the parameter has the last word.
    a->ExtraFlags |= TV_XF_EVTLOG_WORKAROUND;
    const LONG workaround = TvApplyParameter(a, s, TV_PARAM_MSEVTWRKAROUND);
    TvDebug(TV_DBG_STARTUP, a,
            "TvFindAdapter: TvParseRegistryString for MS_EVT_WORK_AROUND returned %x\n",
            workaround);
    TvDriver.TimeStampLog = (USHORT)TvReadParameter(s, TV_PARAM_TIMESTAMPLOG);
    const LONG level = TvParameterRaw(s, TV_PARAM_DBGLEVEL);
    // Values outside 0 to 3 are ignored and the current driver-wide level stays in force.
    if (level >= 0 && level <= 3) {
        TvDriver.DebugLevel = (USHORT)level;
    }
    TvDebug(TV_DBG_ERROR, a,
            "TvFindAdapter: [BEG] DrVer %s [ddata %d hdata %d DE %d noncache %d]\n",
            TV_DRIVER_VERSION, TV_DEVICE_ENTRY_BYTES, TV_HOST_ENTRY_BYTES,
            (ULONG)sizeof(TvDeviceExtension), TV_UNCACHED_REPORTED_SIZE);

    // 3. `dump`; the string; host and OS names.
    a->DumpParameter = TvReadParameter(s, TV_PARAM_DUMP) == 1 ? 1 : 0;
    // Bus changes are reported after every discovery pass, never by the crash-dump instance.
    a->BusChangeMode = a->DumpParameter ? TV_BUS_CHANGE_NEVER : TV_BUS_CHANGE_EVERY_PASS;
    *Again = FALSE;
    if (s != nullptr) {
        TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: DriverParameter %s\n", s);
    }
    // The names are needed later: the OS name by TvAdjustPcie in step 9, the host name for the UID
    // in step 25.
    if (!a->DumpParameter) {
        TvLoadHostNameOSNameFromRegistry(a);
    }

    // 4. The caching family takes the whole adapter.
    UCHAR pci[256];
    // Cleared first so that a failed or short read leaves zeros, and not stack contents, to be
    // taken for a device ID.
    TvZeroMemory(pci, sizeof(pci));
    TvReadConfig(a, pci);
    if (FcReadLe16(pci + 2) == TV_CACHING_DEVICE_ID) {
        *Again = a->DumpParameter;
        return TvKWFindAdapter(a, HwContext, pci, s, ConfigInfo, Again);
    }

    // 5. Access ranges: register range, second memory window, doorbell window.
    ULONG registerIndex = TV_NO_RANGE;
    ULONG doorbellIndex = TV_NO_RANGE;
    // The first non-empty memory range holds the registers. After it, range 1 is the second
    // window, and any other memory range above 0x4000 bytes is the doorbell window, the last one
    // winning. With memory ranges 0, 1 and a large 2, the roles are registers, second window,
    // doorbell. If range 0 is an I/O range, range 1 becomes the register range and there is no
    // second window.
    for (ULONG i = 0; i < ConfigInfo->NumberOfAccessRanges; i++) {
        const ACCESS_RANGE* range = &(*ConfigInfo->AccessRanges)[i];
        TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: InMem %x Addr %x:%x len %x\n",
                range->RangeInMemory, range->RangeStart.HighPart, range->RangeStart.LowPart,
                range->RangeLength);
        if (!range->RangeInMemory) {
            continue;
        }
        if (registerIndex == TV_NO_RANGE) {
            if (range->RangeLength != 0) {
                registerIndex = i;
            }
            // Taken for an empty range too, so an empty range 1 ahead of the registers is not
            // recorded as the second window.
            continue;
        }
        if (i == 1) {
            a->SecondWindowIndex = i;
        } else if (range->RangeLength > TV_DOORBELL_MIN_BYTES) {
            doorbellIndex = i;
        }
    }
    if (registerIndex == TV_NO_RANGE) {
        TvFinishFind(a, s, FALSE);
        TvDebug(TV_DBG_FLOW, a, "TvFindAdapter: [END] [ReturnStatus %lx Again %x]\n",
                SP_RETURN_NOT_FOUND, *Again);
        return SP_RETURN_NOT_FOUND;
    }
    const ACCESS_RANGE* registers = &(*ConfigInfo->AccessRanges)[registerIndex];

    // 6. Identity.
    a->InterruptLevel = ConfigInfo->BusInterruptLevel;
    a->InterruptLevel16 = (USHORT)ConfigInfo->BusInterruptLevel;
    TvReadConfig(a, pci);
    a->DeviceId = FcReadLe16(pci + 2);
    a->SubVendorId = FcReadLe16(pci + 0x2C);
    a->SubSystemId = FcReadLe16(pci + 0x2E);
    TvDebug(
        TV_DBG_ERROR, a,
        "TvFindAdapter: Found RCP%04x %04x %04x %04x at address %lx:%lx, cmd %x af %x is24 %x\n",
        a->DeviceId, FcReadLe16(pci), a->SubVendorId, a->SubSystemId,
        registers->RangeStart.HighPart, registers->RangeStart.LowPart, FcReadLe16(pci + 4),
        a->AdapterFlags, TvFindFamily(a->DeviceId) != nullptr);
    TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: BusInterruptLevel %lx PCI Bus %02x Slot %02x\n",
            a->InterruptLevel, a->BusNumber, a->SlotNumber);

    // 7. Refusals.
    const TvFamilyEntry* family = TvFindFamily(a->DeviceId);
    // The IDs 0x8432 and 0x8001 have no table row and would be refused without being named. The
    // subsystem test matters, as it excludes one board whose device ID is in the table.
    if (a->DeviceId == 0x8432 || a->DeviceId == 0x8001 ||
        (a->DeviceId == 0x2432 && a->SubVendorId == 0x1137 && a->SubSystemId == 0x004A) ||
        family == nullptr) {
        TvDebug(TV_DBG_ALWAYS, a,
                "TvFindAdapter: DeviceID %x not supported, return with error now\n", a->DeviceId);
        return SP_RETURN_ERROR;
    }

    // 8. PCI completion time-out fix of one OEM adapter.
    a->ExtraFlags5 &= ~TV_XF5_PCI_CTO;
    if (a->DeviceId == 0x2031 && a->SubVendorId == 0x103C && a->SubSystemId == 0x1939) {
        TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: PCI CTO adapter found\n");
        if (TvParameterRaw(s, TV_PARAM_PCICTO) == 1) {
            a->ExtraFlags5 |= TV_XF5_PCI_CTO;
            TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: setting PCI Cto 128ms to PCI config space\n");
            // The low four bits of this PCI Express register select the completion time-out range;
            // 6 stands for 65 to 210 ms. The mask and the OR together set them to 6 whatever they
            // were, and keep bits 4 to 7. For example 0x1F becomes 0x16.
            UCHAR value = (UCHAR)((pci[TV_PCI_CTO] & 0xF6) | 0x06);
            TvWriteConfig(a, &value, TV_PCI_CTO, 1);
        }
    }

    // 9. Family bits, capabilities, PCI adjustments.
    a->AdapterFlags |= TV_AF_LAYOUT_24XX;
    a->ExtendedFlags |= family->ExtendedFlags;
    a->ExtraFlags4 |= family->ExtraFlags4;
    a->ExtraFlags5 |= family->ExtraFlags5;
    a->Revision = pci[8];
    // Revision has to be stored before this test. A 0x2432 of revision 2 is not MSI capable, one
    // of revision 3 is; the 25xx and later rows do not look at the revision.
    if (family->Msi == 2 || (family->Msi == 1 && a->Revision > 2)) {
        a->ExtraFlags |= TV_XF_MSI_CAPABLE;
    }
    // An offset of 0 means no MSI entry. Without this check the vendor ID at the start of
    // configuration space would be taken for the message control.
    if (family->MsiControl != 0) {
        a->MsiControl = pci[family->MsiControl];
        a->MsiControlNext = pci[family->MsiControl + 1];
    }
    a->MsixCapability = pci[family->MsixCapability];
    a->MsixControl = FcReadLe16(pci + family->MsixCapability + 2);
    if (family->Pcie) {
        // Stored before the call because TvAdjustPcie prints both values for the 26xx class.
        a->LinkCapability = FcReadLe16(pci + TV_PCI_LINK_CAPABILITY);
        a->LinkStatus = FcReadLe16(pci + TV_PCI_LINK_STATUS);
        TvAdjustPcie(a, pci);
    } else {
        // Bits 2 and 3 of the PCI-X command register are the maximum memory read byte count.
        // Clearing bit 2 and setting bit 3 gives the value 2, or 2048 bytes, and keeps the other
        // bits of the byte.
        UCHAR value = (UCHAR)((pci[TV_PCI_PCIX_COMMAND] & 0xFB) | 0x08);
        TvWriteConfig(a, &value, TV_PCI_PCIX_COMMAND, 1);
    }

    // 10. Interrupt set-up (find_queues.cpp): decided before the chip reset, whose register
    // read-backs depend on MSI-X being in use.
    TvFindInterrupts(a, s, ConfigInfo);

    // 11. Expansion-ROM base bit 0.
    if (pci[TV_PCI_ROM_BASE] & 0x01) {
        TvDebug(TV_DBG_FLOW, a, "TvFindAdapter: ROM address bit 0 is set\n");
        // Bit 0 is the ROM decode enable, so this turns the decoder off. Only the low word is
        // written; the upper half of the ROM address is not touched.
        USHORT low = (USHORT)(FcReadLe16(pci + TV_PCI_ROM_BASE) & ~1);
        TvWriteConfig(a, &low, TV_PCI_ROM_BASE, 2);
    }

    // 12. Register window.
    a->Regs24 = (PUCHAR)StorPortGetDeviceBase(
        a, ConfigInfo->AdapterInterfaceType, ConfigInfo->SystemIoBusNumber, registers->RangeStart,
        registers->RangeLength, (BOOLEAN)!registers->RangeInMemory);
    // All register access from here on goes through this pointer, starting with the trace in step
    // 13, so there is no way to continue without it.
    if (a->Regs24 == nullptr) {
        TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: Fail to map RCP registers\n");
        TvLogError(a, nullptr, TV_ERR_MAP_FAILED, TV_ERR_MAP_FAILED);
        return SP_RETURN_ERROR;
    }

    // 13. Function number.
    a->FunctionNumber = (USHORT)((a->SlotNumber >> 5) & 7);
    TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: FunctionNumber %x IntrPin %x, ControlStatus %x\n",
            a->FunctionNumber, pci[0x3D],
            StorPortReadRegisterUlong(a, (PULONG)(a->Regs24 + TV_REG_CONTROL_STATUS)));

    // 14. SPI flash data address.
    if (a->ExtraFlags5 & TV_XF5_FLASH_WINDOW) {
        if (a->SecondWindowIndex != TV_NO_RANGE) {
            const ACCESS_RANGE* window = &(*ConfigInfo->AccessRanges)[a->SecondWindowIndex];
            a->FlashWindow = (PUCHAR)StorPortGetDeviceBase(
                a, ConfigInfo->AdapterInterfaceType, ConfigInfo->SystemIoBusNumber,
                window->RangeStart, window->RangeLength, (BOOLEAN)!window->RangeInMemory);
        }
        // Catches both a missing second window, where the pointer is still null from step 1, and a
        // mapping that failed. For these parts the window is required.
        if (a->FlashWindow == nullptr) {
            TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: Fail to map MemBAR1 registers\n");
            TvLogError(a, nullptr, TV_ERR_MAP_FAILED, TV_ERR_MAP_FAILED);
            return SP_RETURN_ERROR;
        }
        a->SPIFlashDataAddr = TV_SPI_BASE_28XX;
    } else if (a->ExtendedFlags & TV_EF_FAMILY_26XX) {
        a->SPIFlashDataAddr = TV_SPI_BASE_26XX;
    } else {
        a->SPIFlashDataAddr = TV_SPI_BASE_24XX;
    }
    // The default address is stored before this load. Parts with a flash window come here too, as
    // they also carry the 26xx bit.
    if (a->ExtendedFlags & TV_EF_FAMILY_26XX) {
        TvLoadSpiAddrParamFromRegistry(a);
    }
    TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: SPIFlashDataAddr %x\n", a->SPIFlashDataAddr);

    // 15. Doorbell window (25xx parts and later).
    if ((a->ExtendedFlags & TV_EF_FAMILY_25XX) && doorbellIndex != TV_NO_RANGE) {
        const ACCESS_RANGE* doorbell = &(*ConfigInfo->AccessRanges)[doorbellIndex];
        a->DoorbellWindow = (PUCHAR)StorPortGetDeviceBase(
            a, ConfigInfo->AdapterInterfaceType, ConfigInfo->SystemIoBusNumber,
            doorbell->RangeStart, doorbell->RangeLength, (BOOLEAN)!doorbell->RangeInMemory);
        // Unlike the two windows above, this one is optional. If the mapping fails, DoorbellLength
        // stays 0 and the search goes on.
        if (a->DoorbellWindow != nullptr) {
            a->DoorbellLength = doorbell->RangeLength;
            TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: Mapping mb2ba OK %p\n", a->DoorbellWindow);
            TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: mb2ba length 0x%x\n", a->DoorbellLength);
        } else {
            TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: Fail to map mb2ba, default to 1 q\n");
        }
    }

    // 16. Both windows on the mapped registers; interrupts off, polling mode.
    a->RegsOld = a->Regs24;
    // Interrupts are masked before the chip reset, and the barrier keeps this write ahead of the
    // memory accesses that follow.
    StorPortWriteRegisterUlong(a, (PULONG)(a->Regs24 + TV_REG_INTERRUPT_CONTROL), 0);
    MemoryBarrier();
    a->AdapterFlags |= TV_AF_POLLING;
    a->ExtraFlags2 &= ~TV_XF2_BIT12;

    // 17. Chip reset: a failure disables the adapter, find-adapter goes on.
    if (!TvResetRcp(a)) {
        TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: Reset RCP failed, disable adapter\n");
        a->AdapterFlags |= TV_AF_DISABLED;
    }
    // Set after a failed reset as well; TV_AF_DISABLED tells the two outcomes apart.
    a->AdapterFlags |= TV_AF_CHIP_RESET_DONE;

    // 18-19. `nvflash`; the images in flash.
    TvApplyParameter(a, s, TV_PARAM_NVFLASH);
    TvGetBootImageVersions(a);

    // 20. NVRAM region by PCI function (25xx parts and later).
    if ((a->ExtendedFlags & TV_EF_FAMILY_25XX) && a->NvramFlashOffset == 0) {
        ULONG region = 0;
        if (a->ExtraFlags4 & TV_XF4_CLASS_27XX) {
            // Indexed by PCI function. On these parts function 4 and above gets region 0, which
            // skips the lookup below and leaves NvramFlashOffset at 0.
            static const ULONG kRegions[4] = {0x15, 0x17, 0xD5, 0xD7};
            region = a->FunctionNumber < 4 ? kRegions[a->FunctionNumber] : 0;
        } else {
            // On the other parts functions 0, 2 and 6 share one region and all the rest use the
            // second.
            region = (a->FunctionNumber == 0 || a->FunctionNumber == 2 || a->FunctionNumber == 6)
                         ? 0x15
                         : 0x17;
        }
        if (region != 0) {
            const ULONG offset = TvGetLayoutRegionBeg(a, region);
            // Without the region there is no place to read the port's settings from, so the
            // adapter is given up. Nothing has to be released yet, as the dump buffers come in
            // step 24.
            if (offset == TV_REGION_NOT_FOUND) {
                TvDebug(TV_DBG_ERROR, a,
                        "TvFindAdapter: cannot find nvram offset in flash, return error\n");
                TvLogError(a, nullptr, TV_ERR_NO_NVRAM_REGION, TV_ERR_NO_NVRAM_REGION);
                return SP_RETURN_ERROR;
            }
            a->NvramFlashOffset = offset;
        }
    }
    TvDebug(TV_DBG_ALWAYS, a,
            "TvFindAdapter: SPIFlashDataAddr=%x VpdFlashOffset=%x NvramFlashOffset=%x\n",
            a->SPIFlashDataAddr, a->VpdFlashOffset, a->NvramFlashOffset);

    // 21. Boot and option-ROM region.
    a->BootRegionStart =
        TvIs24xx(a->DeviceId) ? 0xC0000 : TvGetLayoutRegionBeg(a, TV_REGION_OPTION_ROM);

    // 22. NVRAM.
    const BOOLEAN nvramValid = TvGetNvramParameters24(a);
    // The 24xx parts get a name built from their PCI position and a flag that the NVRAM is
    // invalid. The later parts take their names from the NVRAM copy, which is why the copying
    // comes after the call that deals with the defaults. In both cases RegistryPortName starts out
    // equal to PortName.
    if (!nvramValid) {
        if (TvIs24xx(a->DeviceId)) {
            TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: Invalid NVRAM, adapter is disabled\n");
            a->AdditionalFlags |= TV_ADF_NVRAM_INVALID;
            TvLocalName(a, a->NodeName);
            TvLocalName(a, a->PortName);
            TvLocalName(a, a->RegistryPortName);
        } else {
            TvDebug(TV_DBG_ERROR, a,
                    "TvFindAdapter: Invalid NVRAM in flash, load default values\n");
            TvPrintNvramParameters(a, s);
            RtlCopyMemory(a->PortName, a->Nvram + TV_NVR_PORT_NAME, 8);
            RtlCopyMemory(a->NodeName, a->Nvram + TV_NVR_NODE_NAME, 8);
            RtlCopyMemory(a->RegistryPortName, a->Nvram + TV_NVR_PORT_NAME, 8);
        }
    }

    // 23. Flash descriptor table; temperature configuration area (26xx class).
    TvFlashGetFlashDescTable(a);
    // Cleared first, so the bit ends up set only if the area is found and its format byte is 0.
    a->ExtraFlags4 &= (USHORT)~TV_XF4_TCA_FORMAT0;
    if (a->ExtendedFlags & TV_EF_FAMILY_26XX) {
        TvDebug(TV_DBG_STARTUP, a, "TvFindAdapter: Reading TCA (Temperature Configuration Area)\n");
        const ULONG tca = TvGetLayoutRegionBeg(a, TV_REGION_TCA);
        if (tca != TV_REGION_NOT_FOUND) {
            ULONG word = 0;
            // The region start counts bytes and the reader takes dword addresses. Start and end
            // are equal, so a single dword at byte 0x28 of the area is read.
            TvFlashReadRegion24(a, &word, (tca + 0x28) / 4, (tca + 0x28) / 4);
            // The format is the third byte: a word of 0x00020000 gives format 2.
            const ULONG format = (word >> 16) & 0xFF;
            TvDebug(TV_DBG_STARTUP, a, "TvFindAdapter: TCADword %x TCAFormat %x\n", word, format);
            if (format == 0) {
                a->ExtraFlags4 |= TV_XF4_TCA_FORMAT0;
            }
        }
    }

    // 24. Firmware-dump buffers.
    TvFindDumpBuffers(a);

    // 25. The NVRAM PCI settings and the UID (device 0x2432).
    if (a->DeviceId == 0x2432) {
        // TvCheckUid can write the whole NVRAM copy back to flash, so it must not run on contents
        // that failed validation.
        if (nvramValid) {
            TvCheckUid(a);
        } else {
            TvDebug(TV_DBG_ERROR, a, "Nvram read failed \n");
        }
    }

    // 26. Names.
    TvTraceName(a, "TvFindAdapter: WWNN %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n", a->NodeName);
    TvTraceName(a, "TvFindAdapter: WWPN %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n", a->PortName);

    // 27. Firmware source.
    a->FwLoad = 2;
    const LONG fwload = TvParameterRaw(s, TV_PARAM_FWLOAD);
    if (fwload >= 0 && fwload < 3) {
        a->FwLoad = (UCHAR)fwload;
    }
    TvApplyParameter(a, s, TV_PARAM_PPTSHOOT);
    if (a->ExtraFlags2 & TV_XF2_PPTSHOOT) {
        TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: PP Trouble Shoot Enabled\n");
    }
    if (FcReadLe16(a->Nvram + TV_NVR_HOST_PARAMS2) & TV_NVR_HOST2_FORCE_FLASH_FW) {
        a->FwLoad = 1;
        TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: NvrHost.bFwload=%d\n", a->FwLoad);
    }
    if (a->ExtendedFlags & TV_EF_FAMILY_26XX) {
        a->FwLoad = 1;
        TvDebug(TV_DBG_ERROR, a, "TvFindAdapter: FwLoad %d\n", a->FwLoad);
    }
    TvApplyParameter(a, s, TV_PARAM_TGLS);
    const LONG fcptmap = TvApplyParameter(a, s, TV_PARAM_WMIFCPTMAP);
    TvDebug(TV_DBG_STARTUP, a,
            "TvFindAdapter: TvParseRegistryString for WMI_FCP_TMAP returned %x\n", fcptmap);

    // 28. Firmware attributes.
    if (!TvFindFirmware(a)) {
        TvReleaseFindBlocks(a);  // the dump buffers of step 24
        return SP_RETURN_ERROR;
    }

    // 29. Dump options, `vsa`, `fd8048`, transfer size.
    TvApplyParameter(a, s, TV_PARAM_FULLDUMP);
    TvApplyParameter(a, s, TV_PARAM_FWDUMPMQ);
    const LONG vsa = TvParameterRaw(s, TV_PARAM_VSA);
    // A value of 0 or 1 sets the extended flag, and 1 sets the adapter flag in addition. An absent
    // keyword or another value changes neither.
    if (vsa == 0 || vsa == 1) {
        a->ExtendedFlags |= TV_EF_VSA;
        if (vsa == 1) {
            a->AdapterFlags |= TV_AF_VSA;
        }
    }
    TvApplyParameter(a, s, TV_PARAM_RBFWDMP);
    TvDebug(TV_DBG_FLOW, a, "TvFindAdapter: AdditionalFlags %x\n", a->AdditionalFlags);
    TvDriver.Fd8048 = TvParameterRaw(s, TV_PARAM_FD8048) == 1 ? 1 : 0;
    TvApplyTransferSize(a, s);

    // 30. Port configuration, WMI, 64-bit DMA and the remaining options.
    TvFillPortConfiguration(a, s, ConfigInfo);

    // 31-32. Queues, memory, databases, virtual ports.
    const ULONG memory = TvFindQueuesAndMemory(a, s, ConfigInfo);
    // On this path Found stays 0 and *Again stays FALSE.
    if (memory != SP_RETURN_FOUND) {
        return memory;
    }
    a->Found = 1;
    a->RegisterRangeStart = registers->RangeStart.LowPart;
    a->RegisterRangeLength = registers->RangeLength;
    *Again = TRUE;

    // 33. Registry-persisted settings.
    TvFinishFind(a, s, TRUE);
    TvDebug(TV_DBG_FLOW, a, "TvFindAdapter: LUN masking enabled\n");
    TvDebug(TV_DBG_FLOW, a, "TvFindAdapter: [END] [ReturnStatus %lx Again %x]\n", SP_RETURN_FOUND,
            *Again);
    return SP_RETURN_FOUND;
}
