// Crash-dump miniport: its registration and its Storport callbacks (find-adapter, initialise,
// interrupt, reset bus, adapter control, timer). Self-contained: it shares no code or globals
// with the normal miniport, allocates nothing after find-adapter, waits only in stall loops and
// traces only through StorPortDebugPrint (level 3 progress, level 0 failures).
#include "crvstor/dump/dump_records.h"

#define CRV_CDP_TRACE 3
#define CRV_CDP_ERROR 0

// The bootstrap-mailbox interface types this miniport maps.
#define CRV_CDP_IFTYPE_0 0
#define CRV_CDP_IFTYPE_2 2
#define CRV_CDP_IFTYPE_6 6

// DHI-2/3 adapter memory: the BIOS boot block, eight dwords at dword 768.
#define CRV_CDP_BIOS_BLOCK_OFFSET 0xC00
// With the block at 0xC00, these eight dwords end at 0xC20, which is the length CrvCdpFindDhi23
// demands of access range 0.
#define CRV_CDP_BIOS_BLOCK_DWORDS 8
#define CRV_CDP_BIOS_SIGNATURE 0x42  // 'B'

// Fills the Storport registration record and passes it to StorPortInitialize, which later drives
// the adapter through the callbacks named here, starting with CrvCdpFindAdapter. PASSIVE.
NTSTATUS CrvCdpDriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    StorPortDebugPrint(CRV_CDP_TRACE, "CRVCDP: DriverEntry...\n");
    HW_INITIALIZATION_DATA init;
    // Clearing the record first leaves the optional callbacks that are not assigned below null,
    // which tells Storport they are absent.
    RtlZeroMemory(&init, sizeof(init));
    init.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    init.AdapterInterfaceType = PCIBus;
    init.HwInitialize = CrvCdpInitialize;
    init.HwStartIo = CrvCdpStartIo;
    init.HwInterrupt = CrvCdpInterrupt;
    init.HwFindAdapter = CrvCdpFindAdapter;
    init.HwResetBus = CrvCdpResetBus;
    init.HwAdapterControl = CrvCdpAdapterControl;
    init.DeviceExtensionSize = CRV_CDP_EXTENSION_SIZE;
    init.SpecificLuExtensionSize = 0;
    init.NumberOfAccessRanges = CRV_CDP_ACCESS_RANGES;
    init.MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    // Storport requires this flag and the three after it to be TRUE; a miniport that leaves one
    // clear is refused.
    init.NeedPhysicalAddresses = TRUE;
    init.TaggedQueuing = TRUE;
    init.AutoRequestSense = TRUE;
    init.MultipleRequestPerLu = TRUE;
    // Asks Storport to deliver requests as STORAGE_REQUEST_BLOCK, so CrvCdpStartIo must not read
    // them as the older SCSI_REQUEST_BLOCK.
    init.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    StorPortDebugPrint(CRV_CDP_TRACE, "CRVCDP: DriverEntry: DeviceExtensionSize: %d bytes...\n",
                       init.DeviceExtensionSize);
    // The last argument is the HwContext that would reach CrvCdpFindAdapter; it is null here, and
    // that routine ignores it.
    ULONG status = StorPortInitialize(DriverObject, RegistryPath, &init, nullptr);
    StorPortDebugPrint(CRV_CDP_TRACE,
                       "CRVCDP: DriverEntry: StorPortInitialize return status: %x...\n", status);
    return (NTSTATUS)status;
}

// Splits Ext->interfaceRegister into generation, interface type, feature bits and hint. For
// example, 0xDFAB6F4F has 6 in its top three bits and 4 in bits 4-7, so it is DHI-4; bits 12-14
// give type 6, bits 24-28 give 0x1F, stored as 0xF8 in featureFlags, and bits 16-23 give the hint
// 0xAB.
VOID CrvCdpDecodeInterfaceRegister(CrvCdpDeviceExtension* Ext) {
    ULONG reg = Ext->interfaceRegister;
    // Only the low four bits, the DHI-4 flag and the interface type, are decoded afresh. The upper
    // four hold the boot kind and topology and must survive a second decode, as must the low three
    // bits of featureFlags.
    Ext->genFlags &= (UCHAR)~0x0F;
    Ext->featureFlags &= 0x07;
    Ext->interfaceHint = 0;
    if ((reg >> 29) != 0x6) {
        return;  // DHI-2/3
    }
    // A value other than 4 leaves the DHI-4 flag clear but still records the type: 0xC0002030
    // decodes as type 2 without DHI-4. Callers must therefore test the flag before they use the
    // type.
    if (((reg >> 4) & 0xF) == 4) {
        Ext->genFlags |= CRV_CDP_GEN_DHI4;
    }
    Ext->genFlags |= (UCHAR)(((reg >> 12) & 0x7) << CRV_CDP_GEN_IFTYPE_SHIFT);
    Ext->featureFlags |= (UCHAR)(((reg >> 24) & 0x1F) << CRV_CDP_FEATURE_IFREG_SHIFT);
    Ext->interfaceHint = (UCHAR)(reg >> 16);
}

// Maps access range `Index` of configInfo, or returns null when the range is absent or shorter
// than `Needed` bytes. PASSIVE, find-adapter only.
static PUCHAR CrvCdpMapRange(CrvCdpDeviceExtension* Ext, PPORT_CONFIGURATION_INFORMATION Info,
                             ULONG Index, ULONG Needed) {
    // AccessRanges is null when no ranges were assigned. The second limit guards
    // Ext->rangeAddress, which has its own size whatever count Storport reports.
    if (Info->AccessRanges == nullptr || Index >= Info->NumberOfAccessRanges ||
        Index >= CRV_CDP_ACCESS_RANGES) {
        return nullptr;
    }
    ACCESS_RANGE* range = &(*Info->AccessRanges)[Index];
    if (range->RangeLength < Needed) {
        return nullptr;
    }
    // The bus address is recorded before the mapping is tried, so a non-zero rangeAddress does not
    // prove that the range was mapped.
    Ext->rangeAddress[Index] = (ULONG64)range->RangeStart.QuadPart;
    // The last argument asks whether the range lies in I/O space, the opposite of what
    // RangeInMemory says, hence the negation.
    return (PUCHAR)StorPortGetDeviceBase(Ext, Info->AdapterInterfaceType, Info->SystemIoBusNumber,
                                         range->RangeStart, range->RangeLength,
                                         (BOOLEAN)!range->RangeInMemory);
}

// Where a DHI-4 register lies: an access range and the offset in it.
struct CrvCdpRegisterPlace {
    UCHAR range;
    USHORT offset;
};

// The register map of one interface type: the ranges it maps (each at least `length` bytes)
// and its registers, in the order status, BMBX, CQ, EQ, WQ and RQ doorbells, port control,
// port status. Types 2 and 6 name their port-control and port-status registers in regs1 and
// regs2; type 0 keeps its mapped ranges 1 and 2 there.
struct CrvCdpDhi4Map {
    ULONG ifType;
    ULONG rangeLength[CRV_CDP_ACCESS_RANGES];  // 0: not mapped
    CrvCdpRegisterPlace reg[8];
    // TRUE when reg[6] and reg[7] are real places. When FALSE they are {0, 0} fillers that must
    // not be turned into pointers.
    BOOLEAN portRegisters;
    // Becomes Ext->ResetHBA, which CrvCdpAdapterControl calls on Stop.
    CRV_CDP_HBA_ROUTINE* reset;
};

// Each length reaches just past the highest register used in that range. Type 6 needs 0x124 bytes
// of range 1 because its EQ doorbell is the dword at 0x120, and 0x40C bytes of range 0 because
// port control is at 0x408. Raise the length whenever a register is added further up. Range 0 of
// type 0 holds no register of the table, so its length of 1 only demands that the range is
// present.
static const CrvCdpDhi4Map kCrvCdpDhi4Maps[] = {
    {CRV_CDP_IFTYPE_0,
     {1, 0xB0, 0x164},
     {{1, 0xAC}, {2, 0x160}, {2, 0x120}, {2, 0x120}, {2, 0x40}, {2, 0xA0}, {0, 0}, {0, 0}},
     FALSE,
     QzResetHBA},
    {CRV_CDP_IFTYPE_2,
     {0x40C, 0, 0},
     {{0, 0x400}, {0, 0x160}, {0, 0x120}, {0, 0x120}, {0, 0x40}, {0, 0xA0}, {0, 0x408}, {0, 0x404}},
     TRUE,
     IF2ResetHBA},
    {CRV_CDP_IFTYPE_6,
     {0x40C, 0x124, 0},
     {{0, 0x400}, {0, 0x160}, {1, 0xC0}, {1, 0x120}, {1, 0x40}, {1, 0x80}, {0, 0x408}, {0, 0x404}},
     TRUE,
     IF2ResetHBA},
};

// The DHI-4 register pointers of the interface type; false when the type is not one this
// miniport drives or a window it needs is missing or too short.
static BOOLEAN CrvCdpMapDhi4(CrvCdpDeviceExtension* Ext, PPORT_CONFIGURATION_INFORMATION Info) {
    // Stays null for a type outside the table, such as 1 or 3, and the adapter is then refused
    // before anything is mapped.
    const CrvCdpDhi4Map* map = nullptr;
    for (ULONG i = 0; i < sizeof(kCrvCdpDhi4Maps) / sizeof(kCrvCdpDhi4Maps[0]); i++) {
        if (kCrvCdpDhi4Maps[i].ifType == CrvCdpInterfaceType(Ext)) {
            map = &kCrvCdpDhi4Maps[i];
        }
    }
    if (map == nullptr) {
        return FALSE;
    }
    PUCHAR window[CRV_CDP_ACCESS_RANGES] = {};
    // The required windows are mapped before any register pointer is set, so a missing window
    // returns FALSE with those pointers still as CrvCdpFindAdapter zeroed them.
    for (ULONG r = 0; r < CRV_CDP_ACCESS_RANGES; r++) {
        if (map->rangeLength[r] != 0) {
            window[r] = CrvCdpMapRange(Ext, Info, r, map->rangeLength[r]);
            if (window[r] == nullptr) {
                return FALSE;
            }
        }
    }
    // The order must match the order of reg[] in CrvCdpDhi4Map, because the loop below pairs the
    // two by index alone. Swapping two entries in one place only would send doorbell writes to the
    // wrong register.
    PUCHAR* targets[8] = {&Ext->statusRegister, &Ext->bmbxRegister, &Ext->cqDoorbell,
                          &Ext->eqDoorbell,     &Ext->wqDoorbell,   &Ext->rqDoorbell,
                          &Ext->regs1,          &Ext->regs2};
    // Type 0 stops after the six common registers, so its two filler places never reach regs1 and
    // regs2; those receive windows 1 and 2 below.
    ULONG registers = map->portRegisters ? 8 : 6;
    for (ULONG i = 0; i < registers; i++) {
        *targets[i] = window[map->reg[i].range] + map->reg[i].offset;
    }
    Ext->bar0 = window[0];
    if (!map->portRegisters) {
        Ext->regs1 = window[1];
        Ext->regs2 = window[2];
    } else if (window[1] != nullptr) {
        // Of the types in the table only type 6 comes here, since type 2 maps range 0 alone. The
        // DHI-2/3 path uses bar0Length of this same member, so read it according to the
        // generation.
        Ext->bar1Or0Length.bar1 = window[1];
    }
    // These three pointers are how the generation-independent callbacks reach the hardware:
    // CrvCdpInitialize and Restart use InitHBA, the interrupt uses Intr, and Stop uses ResetHBA.
    // The callbacks test for null before their first use.
    Ext->ResetHBA = map->reset;
    Ext->InitHBA = QzInitHBA;
    Ext->Intr = QZIntr;
    return TRUE;
}

// Reverses each 4-byte group of an 8-byte port name kept as two little-endian dwords.
static VOID CrvCdpPortNameFromDwords(UCHAR* Name, ULONG High, ULONG Low) {
    // Writes the most significant byte first, so 0x5000C0FF becomes the bytes 50 00 C0 FF.
    FcWriteBe32(Name, 0, High);
    FcWriteBe32(Name, 4, Low);
}

// Takes the topology preference and the boot device from the eight-dword block. A block without
// the signature changes nothing, and a valid one may set the topology yet name no device, so
// callers must check CrvCdpBootKind afterwards.
VOID CrvCdpParseBiosBootBlock(CrvCdpDeviceExtension* Ext, const ULONG* Block) {
    if ((Block[0] & 0xFF) != CRV_CDP_BIOS_SIGNATURE) {
        return;
    }
    StorPortDebugPrint(CRV_CDP_TRACE, "CrvCdpFindAdapter: %p BIOS0 %08x %08x \n", Ext, Block[0],
                       Block[1]);
    StorPortDebugPrint(CRV_CDP_TRACE, "CrvCdpFindAdapter: %p BIOS1 %08x %08x \n", Ext, Block[4],
                       Block[5]);
    ULONG flags = Block[1];
    ULONG topology = 0;
    // Bits 1-2 hold the preference and only the value 1 is acted on: flags 0x02 give (0x02 >> 1) &
    // 3 = 1. With other values the field in genFlags keeps what it had.
    if (((flags >> 1) & 0x3) == 1) {
        topology = 1;  // point-to-point
        Ext->genFlags = (UCHAR)((Ext->genFlags & ~CRV_CDP_GEN_TOPOLOGY_MASK) |
                                (topology << CRV_CDP_GEN_TOPOLOGY_SHIFT));
    }
    // With bits 8-15 and 24-31 all clear the block names no boot device. Flags 0x00FF00F9
    // therefore stop here although bits 16-23 are set.
    if ((flags & 0xFF00FF00) == 0) {
        return;
    }
    // Bits 16-23 choose between the two forms. Flags 0x00010100 mean a port name in dwords 4 and
    // 5, while 0x00000100 mean an address in dword 4.
    if ((flags & 0x00FF0000) != 0) {
        CrvCdpPortNameFromDwords(Ext->bootDevice, Block[4], Block[5]);
        CrvCdpSetBootKind(Ext, CRV_CDP_BOOT_BY_PORT_NAME);
    } else {
        // The address fills only the first four bytes, so the rest is cleared to keep an earlier
        // port name from showing through.
        RtlZeroMemory(Ext->bootDevice, sizeof(Ext->bootDevice));
        // Only the low 24 bits form the address: 0xAB020400 is stored as the bytes 00 04 02 00.
        FcWriteLe32(Ext->bootDevice, Block[4] & 0xFFFFFF);
        CrvCdpSetBootKind(Ext, CRV_CDP_BOOT_BY_ADDRESS);
    }
    StorPortDebugPrint(
        CRV_CDP_TRACE,
        "CrvCdpFindAdapter: %p Valid BIOS Topology %x BootDevice %x\n WWPN %08x %08x\n", Ext,
        topology, CrvCdpBootKind(Ext), Block[4], Block[5]);
}

// DHI-2/3 find-adapter: the adapter memory window, the control registers and the BIOS boot
// block. PASSIVE.
static ULONG CrvCdpFindDhi23(CrvCdpDeviceExtension* Ext, PPORT_CONFIGURATION_INFORMATION Info) {
    PUCHAR dhim =
        CrvCdpMapRange(Ext, Info, 0, CRV_CDP_BIOS_BLOCK_OFFSET + 4 * CRV_CDP_BIOS_BLOCK_DWORDS);
    PUCHAR control = CrvCdpMapRange(Ext, Info, 1, 16);
    if (dhim == nullptr || control == nullptr) {
        StorPortDebugPrint(CRV_CDP_ERROR,
                           "CrvCdpFindAdapter: %p DHI-2/3 register windows missing...\n", Ext);
        return SP_RETURN_NOT_FOUND;
    }
    Ext->bar0 = dhim;
    Ext->regs1 = control;
    Ext->bar1Or0Length.bar0Length = (*Info->AccessRanges)[0].RangeLength;
    // A boot device taken from the dump data by CrvCdpFindAdapter has precedence. The BIOS block
    // is then not read at all, and neither is its topology preference.
    if (CrvCdpBootKind(Ext) == 0) {
        ULONG block[CRV_CDP_BIOS_BLOCK_DWORDS];
        StorPortReadRegisterBufferUlong(Ext, (PULONG)(dhim + CRV_CDP_BIOS_BLOCK_OFFSET), block,
                                        CRV_CDP_BIOS_BLOCK_DWORDS);
        CrvCdpParseBiosBootBlock(Ext, block);
    }
    // Reached with kind 0 when neither the dump data nor the BIOS block named a device; any target
    // found will then do.
    if (CrvCdpBootKind(Ext) == 0) {
        StorPortDebugPrint(CRV_CDP_ERROR,
                           "CrvCdpFindAdapter: %p no Boot Device found. Use the first found \n",
                           Ext);
        CrvCdpSetBootKind(Ext, CRV_CDP_BOOT_FIRST_FOUND);
    }
    return KtNotYetBuilt(Ext) ? SP_RETURN_FOUND : SP_RETURN_NOT_FOUND;
}

// Reads PCI configuration space, decodes the generation, picks the boot device, maps the
// registers, fills in ConfigInfo and sets up the uncached area. The decode must come before the
// mapping, which depends on it, and the dump data must be read before CrvCdpFindDhi23, which looks
// for a BIOS boot device only when none is set.
ULONG CrvCdpFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                        PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                        PBOOLEAN Again) {
    UNREFERENCED_PARAMETER(HwContext);
    UNREFERENCED_PARAMETER(BusInformation);
    UNREFERENCED_PARAMETER(ArgumentString);
    CrvCdpDeviceExtension* ext = (CrvCdpDeviceExtension*)DeviceExtension;
    if (Again != nullptr) {
        *Again = FALSE;
    }
    ULONG config[CRV_CDP_PCI_CONFIG_BYTES / 4];
    ULONG got = StorPortGetBusData(ext, PCIConfiguration, ConfigInfo->SystemIoBusNumber,
                                   ConfigInfo->SlotNumber, config, sizeof(config));
    // Everything stored below relies on this clear: boot kind 0 means that no device has been
    // chosen yet, and null routine pointers mean that no generation has been set up. Nothing may
    // be stored in the extension above this line.
    RtlZeroMemory(ext, CRV_CDP_EXTENSION_SIZE);
    // A short read would leave part of config uninitialised, and the interface register could then
    // select a generation at random.
    if (got < sizeof(config)) {
        StorPortDebugPrint(CRV_CDP_ERROR,
                           "CrvCdpFindAdapter: %p PCI configuration read %d bytes...\n", ext, got);
        return SP_RETURN_NOT_FOUND;
    }
    ext->pciId = config[0];
    ext->interfaceRegister = config[CRV_CDP_INTERFACE_REGISTER_DWORD];
    CrvCdpDecodeInterfaceRegister(ext);

    if (ConfigInfo->MiniportDumpData != nullptr) {
        const UCHAR* dump = (const UCHAR*)ConfigInfo->MiniportDumpData;
        ULONG d0 = FcReadLe32(dump, 0);
        ULONG d1 = FcReadLe32(dump, 4);
        StorPortDebugPrint(CRV_CDP_TRACE,
                           "CrvCdpFindAdapter: MiniPortDumpData %p (%08x %08x) present \n", dump,
                           d0, d1);
        // Two zero dwords mean that no port name was passed, so the boot kind stays 0. Otherwise
        // the bytes are copied in the order they have, without the dword swap that the BIOS block
        // needs.
        if (d0 != 0 || d1 != 0) {
            CrvCdpSetBootKind(ext, CRV_CDP_BOOT_BY_PORT_NAME);
            RtlCopyMemory(ext->bootDevice, dump, sizeof(ext->bootDevice));
        }
    }

    if (ext->genFlags & CRV_CDP_GEN_DHI4) {
        if (!CrvCdpMapDhi4(ext, ConfigInfo)) {
            StorPortDebugPrint(
                CRV_CDP_ERROR,
                "CrvCdpFindAdapter: %p interface type %d not supported or not mapped...\n", ext,
                CrvCdpInterfaceType(ext));
            return SP_RETURN_NOT_FOUND;
        }
    } else {
        ULONG found = CrvCdpFindDhi23(ext, ConfigInfo);
        if (found != SP_RETURN_FOUND) {
            return found;
        }
    }
    // Adds 2 to the topology field, keeping the preference in its low bit: 0 becomes 2 and 1
    // becomes 3. The parser leaves only 0 or 1 there, so the sum fits in two bits. Running this
    // twice on one record would carry out of them.
    ext->genFlags = (UCHAR)(ext->genFlags + (2u << CRV_CDP_GEN_TOPOLOGY_SHIFT));

    ConfigInfo->DeviceExtensionSize = CRV_CDP_EXTENSION_SIZE;
    // Full duplex means that Storport does not serialise StartIo with the interrupt, so state used
    // by both needs the interrupt lock, the one CrvCdpTimer takes.
    ConfigInfo->SynchronizationModel = StorSynchronizeFullDuplex;
    ConfigInfo->MaximumTransferLength = CRV_CDP_MAX_TRANSFER;
    ConfigInfo->ScatterGather = TRUE;
    ConfigInfo->NumberOfPhysicalBreaks = CRV_CDP_PHYSICAL_BREAKS;
    ConfigInfo->AlignmentMask = 0;
    ConfigInfo->Dma64BitAddresses = 1;
    ConfigInfo->MaximumNumberOfLogicalUnits = 255;
    ConfigInfo->NumberOfBuses = 1;
    ConfigInfo->MaximumNumberOfTargets = 1;
    ConfigInfo->MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    ConfigInfo->SrbExtensionSize = CRV_CDP_CONTEXT_SIZE;
    // The message-interrupt fields lie in the later part of the structure. A shorter one passed by
    // the port driver does not have them, and writing them would run past its end.
    if (ConfigInfo->Length >= CRV_CDP_CONFIG_INFO_MSI_LENGTH) {
        StorPortDebugPrint(CRV_CDP_TRACE, "CrvCdpFindAdapter: %p ConfigInfo MSIInterrupt ..\n",
                           ext);
        ConfigInfo->InterruptSynchronizationMode = InterruptSynchronizeAll;
        ConfigInfo->HwMSInterruptRoutine = CrvCdpMessageInterrupt;
    }

    // Must follow the ConfigInfo settings above, because Storport uses them to set up its DMA
    // resources when this is called.
    PUCHAR area = (PUCHAR)StorPortGetUncachedExtension(ext, ConfigInfo, CRV_CDP_UNCACHED_REQUEST);
    StorPortDebugPrint(CRV_CDP_TRACE,
                       "CrvCdpFindAdapter: %p SrbExt size: %d UnCachedExt size: %d. (%p)..\n", ext,
                       CRV_CDP_CONTEXT_SIZE, CRV_CDP_UNCACHED_REQUEST, area);
    ULONG length = 0;
    if (area != nullptr) {
        // Rounds up to the alignment, which must be a power of two: with 0x100, an area at 0x1234
        // would start at 0x1300. The bytes skipped come out of the request, so its size has to
        // include them.
        ULONG_PTR aligned = ((ULONG_PTR)area + CRV_CDP_UNCACHED_ALIGNMENT - 1) &
                            ~(ULONG_PTR)(CRV_CDP_UNCACHED_ALIGNMENT - 1);
        ext->uncached = (PUCHAR)aligned;
        // Asked for the aligned address, so length counts the contiguous bytes from there on and
        // the bytes lost to rounding are not included. It stays 0 when no area was obtained.
        STOR_PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(ext, nullptr, ext->uncached, &length);
        ext->bmbxPhysical = (ULONG64)pa.QuadPart + CRV_CDP_UC_BMBX;
    }
    // Every bus address is derived from one, so the area must be a single physical run.
    if (area == nullptr || length < CRV_CDP_UC_END) {
        StorPortDebugPrint(
            CRV_CDP_ERROR,
            "CrvCdpFindAdapter: %p Failed to allocate uncached extension: size: %d...\n", ext,
            CRV_CDP_UNCACHED_ZEROED);
        StorPortLogError(ext, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, 1);
        ext->uncached = nullptr;
        return SP_RETURN_ERROR;
    }
    StorPortDebugPrint(CRV_CDP_TRACE, "CrvCdpFindAdapter: %p UnCachedExt %p..\n", ext,
                       ext->uncached);
    RtlZeroMemory(ext->uncached, CRV_CDP_UNCACHED_ZEROED);
    ext->bmbxVirtual = ext->uncached + CRV_CDP_UC_BMBX;
    return SP_RETURN_FOUND;
}

// Starts the adapter, then polls until the boot node is ready or the budget is spent. FALSE
// reports failure to Storport, and the timer is not started in that case.
BOOLEAN CrvCdpInitialize(PVOID DeviceExtension) {
    CrvCdpDeviceExtension* ext = (CrvCdpDeviceExtension*)DeviceExtension;
    if (ext->InitHBA == nullptr || !ext->InitHBA(ext, 0)) {
        return FALSE;
    }
    // Adds up the stalls only, not the time spent inside Intr, so the real wait can exceed the
    // budget. The budget is checked before each stall, and a node that is already ready costs no
    // stall at all.
    ULONG64 waited = 0;
    while ((ext->bootNode.flags & CRV_CDP_NODE_READY) == 0) {
        if (waited >= CRV_CDP_INITIALIZE_BUDGET_US) {
            StorPortDebugPrint(CRV_CDP_ERROR,
                               "CrvCdpInitialize: %p boot target not ready after %d seconds...\n",
                               ext, (ULONG)(waited / 1000000));
            return FALSE;
        }
        StorPortStallExecution(CRV_CDP_INITIALIZE_POLL_US);
        waited += CRV_CDP_INITIALIZE_POLL_US;
        // The routine is called directly because the loop must make progress even if no interrupt
        // is delivered while it runs.
        ext->Intr(ext);
    }
    // The cast matters because StorPortNotification takes variable arguments and reads the period,
    // in microseconds, as a ULONG.
    StorPortNotification(RequestTimerCall, ext, CrvCdpTimer, (ULONG)CRV_CDP_TIMER_PERIOD_US);
    return TRUE;
}

// Returns FALSE, meaning not ours, once Stop has run or while no generation routine is set, so the
// hardware is not touched in either state.
BOOLEAN CrvCdpInterrupt(PVOID DeviceExtension) {
    CrvCdpDeviceExtension* ext = (CrvCdpDeviceExtension*)DeviceExtension;
    if (ext->adapterState == CRV_CDP_STATE_STOPPED || ext->Intr == nullptr) {
        return FALSE;
    }
    return ext->Intr(ext);
}

BOOLEAN CrvCdpMessageInterrupt(PVOID DeviceExtension, ULONG MessageId) {
    UNREFERENCED_PARAMETER(MessageId);
    return CrvCdpInterrupt(DeviceExtension);
}

BOOLEAN CrvCdpResetBus(PVOID DeviceExtension, ULONG PathId) {
    UNREFERENCED_PARAMETER(PathId);
    StorPortDebugPrint(CRV_CDP_TRACE, "CrvCdpResetBus: %p...\n", DeviceExtension);
    return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS CrvCdpAdapterControl(PVOID DeviceExtension,
                                                 SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                 PVOID Parameters) {
    CrvCdpDeviceExtension* ext = (CrvCdpDeviceExtension*)DeviceExtension;
    StorPortDebugPrint(CRV_CDP_TRACE, "CrvCdpAdapterControl: %p control %d...\n", ext,
                       (ULONG)ControlType);
    switch (ControlType) {
        case ScsiQuerySupportedControlTypes: {
            PSCSI_SUPPORTED_CONTROL_TYPE_LIST list = (PSCSI_SUPPORTED_CONTROL_TYPE_LIST)Parameters;
            // MaxControlType is the number of entries the caller provided, and writing beyond it
            // would overrun the list. With 3 entries types 0 to 2 are marked; with 12, types 0 to
            // 4 are TRUE and 5 to 11 FALSE.
            for (ULONG t = 0; t < list->MaxControlType; t++) {
                list->SupportedTypeList[t] = (BOOLEAN)(t <= ScsiSetRunningConfig);
            }
            break;
        }
        case ScsiStopAdapter:
            // Only a tag in use is marked aborted; a free one must stay free. The mark is made
            // before the reset takes the adapter away from the request.
            if (ext->ioTag[CRV_CDP_TAG_SCSI].state == CRV_CDP_TAG_IN_USE) {
                ext->ioTag[CRV_CDP_TAG_SCSI].state = CRV_CDP_TAG_ABORTED;
            }
            if (ext->ResetHBA != nullptr) {
                ext->ResetHBA(ext, 3);
            }
            // Set after the reset, so CrvCdpInterrupt still passes interrupts to the generation's
            // routine until the reset has returned.
            ext->adapterState = CRV_CDP_STATE_STOPPED;
            break;
        case ScsiRestartAdapter:
            // The flag 1 tells InitHBA that this is a restart; CrvCdpInitialize passes 0.
            if (ext->InitHBA != nullptr) {
                ext->InitHBA(ext, 1);
            }
            break;
        default:
            break;
    }
    return ScsiAdapterControlSuccess;
}

// The timer's one discovery step. Runs under the interrupt lock.
static VOID CrvCdpTimerStep(CrvCdpDeviceExtension* Ext) {
    // The tests run in order of priority and a tick takes at most one branch: the two retries
    // first, then discovery after link-up, then the work left for a finished discovery.
    if (Ext->discFlags & CRV_CDP_DISC_RETRY_READ_TOPOLOGY) {
        CrvCdpFormatReadTopology(Ext->mailbox, Ext);
        if (KtNotYetBuilt(Ext)) {  // issued without waiting
            Ext->discFlags &= ~CRV_CDP_DISC_RETRY_READ_TOPOLOGY;
        }
        return;
    }
    if (Ext->discFlags & CRV_CDP_DISC_RETRY_CLEAR_LA) {
        CrvCdpFormatClearLa(Ext->mailbox, Ext);
        if (KtNotYetBuilt(Ext)) {  // issued without waiting
            Ext->discFlags &= ~CRV_CDP_DISC_RETRY_CLEAR_LA;
        }
        return;
    }
    // Discovery is not advanced while a command is still under way; a later tick looks again. The
    // two retries above do not wait for this.
    if (Ext->discFlags & CRV_CDP_DISC_COMMAND_OUTSTANDING) {
        return;
    }
    if (Ext->discState == CRV_CDP_DISC_STATE_LINK_UP_BUSY) {
        if (Ext->genFlags & CRV_CDP_GEN_DHI4) {
            QzStartDiscovery(Ext);
        } else {
            KtNotYetBuilt(Ext);  // state 5 and FLOGI
        }
        return;
    }
    if (Ext->discState == CRV_CDP_DISC_STATE_DONE && (Ext->genFlags & CRV_CDP_GEN_DHI4)) {
        // When both requests are pending, the name-server repeat goes first and the re-login flag
        // is left set.
        if (Ext->discFlags & CRV_CDP_DISC_REPEAT_NAME_SERVER) {
            Ext->discFlags &= ~CRV_CDP_DISC_REPEAT_NAME_SERVER;
            // An rpi of 0 means that none is held. Otherwise the login is unregistered while
            // bootNode still carries the rpi, and only then is the rpi freed; zeroing it
            // afterwards keeps a later pass from freeing it twice.
            if (Ext->bootNode.rpi != 0) {
                CrvCdpFormatUnregLogin(Ext->mailbox, Ext, &Ext->bootNode);
                QzIssueMailbox(Ext->mailbox, Ext);
                CrvCdpFreeRpi(Ext, Ext->bootNode.rpi);
                Ext->bootNode.rpi = 0;
            }
            Ext->bootNode.flags &= ~CRV_CDP_NODE_LOGGED_IN;
            Ext->discState = CRV_CDP_DISC_STATE_NAME_SERVER_QUERY;
            CrvCdpDiscoveryNotYetBuilt(Ext, nullptr);  // the name-server query
        } else if (Ext->discFlags & CRV_CDP_DISC_RELOGIN) {
            CrvCdpDiscoveryNotYetBuilt(Ext, nullptr);  // the re-login
        }
    }
}

// Holds the interrupt lock for the whole step, because the step changes discovery state and the
// mailbox that the interrupt path must not see half changed.
VOID CrvCdpTimer(PVOID DeviceExtension) {
    CrvCdpDeviceExtension* ext = (CrvCdpDeviceExtension*)DeviceExtension;
    STOR_LOCK_HANDLE lock;
    StorPortNotification(AcquireSpinLock, ext, InterruptLock, nullptr, &lock);
    CrvCdpTimerStep(ext);
    StorPortNotification(ReleaseSpinLock, ext, &lock);
    // A Storport timer request fires once, so each run has to ask for the next. This is done after
    // the lock is released.
    StorPortNotification(RequestTimerCall, ext, CrvCdpTimer, (ULONG)CRV_CDP_TIMER_PERIOD_US);
}
