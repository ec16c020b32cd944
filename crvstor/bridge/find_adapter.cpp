// Find-adapter. The host-interface level comes from the scratch-pad register in configuration
// space and the personality (FC or FCoE, and the service name) from the PCI identity. A DHI-4
// adapter is mapped, pre-initialised for its names, sized, given its memory and its port object;
// a DHI-2/3 adapter is mapped, reset, named through the management mailbox, sized and given its
// memory and port object. A failing find-adapter releases what it took (Storport calls no
// release callback after it), after a port reset so that no DMA is in flight. PASSIVE.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/find_adapter.h"
#include "crvstor/bridge/stor_callbacks.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/msix.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/parameters.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/registry.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"
#include "crvstor/nvme/nvme_services.h"

namespace {

// The register is read from the copy of configuration space in pciConfig, not from a mapped BAR,
// so the level can be decided before anything is mapped. The fields used are flag bit 0, level
// bits 4-7, chip type bits 8-11 and interface type bits 12-15.
#define FND_SCRATCH_PAD_OFFSET 0x58
#define FND_SCRATCH_VALID_MASK 0xE0000000U
#define FND_SCRATCH_VALID 0xC0000000U  // 110b in bits 31-29
#define FND_SCRATCH_IF_TYPE_SHIFT 12
#define FND_SCRATCH_CHIP_TYPE_SHIFT 8
#define FND_SCRATCH_LEVEL_SHIFT 4
#define FND_SCRATCH_FIELD_MASK 0xF
#define FND_SCRATCH_FLAG 0x1

#define FND_LEVEL_DHI23 3
#define FND_LEVEL_DHI4 4

#define FND_VENDOR_VARNEL 0x10DF
#define FND_DEVICE_VARNEL_PROTO 0xE2FF
#define FND_VENDOR_XA 0x19A2
#define FND_DEVICE_XA_PROTO 0x0704
#define FND_DEVICE_XB_PROTO 0x0714

// The first device ID means FCoE by itself. The second is shared with plain FC adapters and counts
// as FCoE only together with both the subvendor and the subsystem below.
#define FND_DEVICE_FCOE 0xFE05
#define FND_DEVICE_FCOE_BY_SUBSYSTEM 0xFE12
#define FND_SUBVENDOR_FCOE 0x1137
#define FND_SUBSYSTEM_FCOE 0x004B

// Copies the four bytes out of pciConfig, so Offset needs no alignment. The buffer is filled with
// 256 bytes by find-adapter, so Offset must not exceed 252, and the result is only as fresh as the
// last bus-data read.
ULONG FndConfigDword(CrvDeviceExtension* Adapter, ULONG Offset) {
    ULONG value;
    RtlCopyMemory(&value, Adapter->pciConfig + Offset, sizeof(value));
    return value;
}

// Stores the name and a length that counts the terminator: "crvfc" ends with n = 5 and gives
// length 6. A longer name is cut at CRV_SERVICE_NAME_LENGTH - 1 characters, so the terminator
// always has room. The registry readers take name and length together, so both must change
// together.
void FndSetServiceName(CrvDeviceExtension* Adapter, PCSTR Name) {
    ULONG n = 0;
    for (; Name[n] != '\0' && n + 1 < CRV_SERVICE_NAME_LENGTH; n++) {
        Adapter->serviceName[n] = Name[n];
    }
    Adapter->serviceName[n] = '\0';
    Adapter->serviceNameLength = n + 1;
}

// The adapter's names as they stand, traced by Routine.
void FndTraceNames(CrvDeviceExtension* Adapter, PCSTR Routine) {
    CrvDebugTraceAdapter(Adapter, "%s: WWPN: %08X%08X: WWNN: %08X%08X...\n", Routine,
                         Adapter->WWPN[0], Adapter->WWPN[1], Adapter->WWNN[0], Adapter->WWNN[1]);
}

}  // namespace

// Works from the PCI identity fields, so find-adapter must have filled them first. The result is
// provisional for a DHI-4 adapter: pre-initialisation may replace fcoePersonality, and
// FndSetDhi4ServiceName then picks the name again, with a third choice for personality 2.
void CrvStorSetPersonality(CrvDeviceExtension* Adapter) {
    BOOLEAN fcoe = (BOOLEAN)(Adapter->pciDeviceId == FND_DEVICE_FCOE ||
                             (Adapter->pciDeviceId == FND_DEVICE_FCOE_BY_SUBSYSTEM &&
                              Adapter->pciSubVendorId == FND_SUBVENDOR_FCOE &&
                              Adapter->pciSubSystemId == FND_SUBSYSTEM_FCOE));
    Adapter->fcoePersonality = fcoe ? 1 : 0;
    FndSetServiceName(Adapter, fcoe ? "crvcna" : "crvfc");
}

// Decides which of the two roads find-adapter takes, and as a side effect fills DHILevel,
// chipType, IFType and scratchPadFlag for the code that follows. For example, 0xC0002041 has 110b
// on top, so it is valid and gives level 4, chip type 0, IFType 2 and flag 1: a DHI-4 port.
BOOLEAN CrvStorIsDHI4Port(CrvDeviceExtension* Adapter) {
    ULONG scratch = FndConfigDword(Adapter, FND_SCRATCH_PAD_OFFSET);
    Adapter->scratchPadWord = scratch;
    ULONG vendor = Adapter->pciVendorId, device = Adapter->pciDeviceId;
    ULONG subVendor = Adapter->pciSubVendorId, subSystem = Adapter->pciSubSystemId;
    CrvDebugTraceAdapter(
        Adapter, "CrvStorIsDHI4Port:  Checking for DHI4 Port: scratchPadInfo: %X...\n", scratch);
    // Without the 110b signature the fields mean nothing and are not decoded. DHILevel then keeps
    // the zero from the clearing of the extension, and since later code tests only for level 4,
    // the adapter is treated as DHI-2/3.
    if ((scratch & FND_SCRATCH_VALID_MASK) != FND_SCRATCH_VALID) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIsDHI4Port:  Invalid scratchpad signature for DHI level checking: assuming kestane DHI...\n");
        return FALSE;
    }
    Adapter->DHILevel = (UCHAR)((scratch >> FND_SCRATCH_LEVEL_SHIFT) & FND_SCRATCH_FIELD_MASK);
    Adapter->chipType = (UCHAR)((scratch >> FND_SCRATCH_CHIP_TYPE_SHIFT) & FND_SCRATCH_FIELD_MASK);
    Adapter->IFType = (UCHAR)((scratch >> FND_SCRATCH_IF_TYPE_SHIFT) & FND_SCRATCH_FIELD_MASK);
    Adapter->scratchPadFlag = (UCHAR)(scratch & FND_SCRATCH_FLAG);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorIsDHI4Port:  Valid scratchPadSignature: %X: DHILevel: %X: chipType: %X: IFType: %X...\n",
        scratch, (ULONG)Adapter->DHILevel, (ULONG)Adapter->chipType, (ULONG)Adapter->IFType);
    if (Adapter->DHILevel == FND_LEVEL_DHI23) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIsDHI4Port:  Found DHI3 Port: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n",
            vendor, device, subVendor, subSystem);
        return FALSE;
    }
    if (Adapter->DHILevel == FND_LEVEL_DHI4) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIsDHI4Port:  Found DHI4 Port: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n",
            vendor, device, subVendor, subSystem);
        return TRUE;
    }
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorIsDHI4Port:  Strange scratchpad value: valid non-kestane signature with invalid DHI level...\n");
    // Reached when the signature is valid but the level is neither 3 nor 4. The identity chooses
    // only which trace is written: all the branches end in TRUE, and CrvStorFindAdapterDHI4 then
    // overwrites the odd DHILevel with 4.
    if (vendor == FND_VENDOR_VARNEL && device == FND_DEVICE_VARNEL_PROTO) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIsDHI4Port:  Recognized PCI Id with invalid DHI level on proto-VARNEL port...\n");
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIsDHI4Port:  Found Varnel DHI4 Port by ID: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n",
            vendor, device, subVendor, subSystem);
    } else if (vendor == FND_VENDOR_XA &&
               (device == FND_DEVICE_XA_PROTO || device == FND_DEVICE_XB_PROTO)) {
        CrvDebugTraceAdapter(
            Adapter,
            device == FND_DEVICE_XA_PROTO
                ? "CrvStorIsDHI4Port:  Recognized PCI Id with invalid DHI level on proto-XA port...\n"
                : "CrvStorIsDHI4Port:  Recognized PCI Id with invalid DHI level on proto-XB port...\n");
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIsDHI4Port:  Found DHI4 Port by ID: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n",
            vendor, device, subVendor, subSystem);
    } else {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorIsDHI4Port:  DHI level invalid with: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X: assume DHI4...\n",
            vendor, device, subVendor, subSystem);
    }
    return TRUE;
}

namespace {

#define FND_CONFIG_SPACE_BYTES 256
// PORT_CONFIGURATION_INFORMATION has grown over Storport releases, and its Length tells how much
// of it the running Storport knows. FndMessageInterrupts compares against this before it writes
// the message fields.
#define FND_MSI_CONFIG_LENGTH 224  // a configuration this long carries the message fields
#define FND_CONFIG_SCALES 5
#define FND_SCALE_FULL 4
// One more than 128 pages: with 129 breaks the largest transfer is 128 * 4096 = 524288 bytes, and
// the extra entry covers a buffer that does not start on a page boundary.
#define FND_BASE_EXTENTS 129
#define FND_PAGE 4096
#define FND_BUSES 8
#define FND_TARGETS 128
#define FND_LUNS 255
// These four are bits of the PerfMode parameter. The first three are read while the adapter is
// configured and mapped; the last is cleared when VFA is in use.
#define FND_PERF_UNLIMITED_TRANSFER 0x8
#define FND_PERF_DMA64_MINIPORT 0x2
#define FND_PERF_NO_WC_DPP 0x20
#define FND_PERF_VFA_CLEARS 0x1
#define FND_UNLIMITED_TRANSFER 0xFFFFFF
// An SRB extension holds (extents + 99) units of 16 bytes on DHI-4: 129 extents need 228 * 16 =
// 3648 bytes. The DHI-2/3 pair further down gives a different layout, 132 extra units of 12 bytes
// each.
#define FND_SRB_EXTENSION_EXTRA 99
#define FND_SRB_EXTENSION_UNIT 16
#define FND_MAIN_POOL_BASE 1070000
#define FND_MAIN_POOL_INCREMENT 1500000
#define FND_MAIN_POOL_TARGET 1000000
#define FND_MAIN_POOL_ALIGNMENT 128
// The DHI-4 uncached memory grows with the processor count: (processors + 15) * 70000, so 8
// processors start from 1610000 bytes before the optional parts are added.
#define FND_UNCACHED_PER_PROCESSOR 70000
#define FND_UNCACHED_PROCESSOR_EXTRA 15
#define FND_UNCACHED_TARGET 4000000
#define FND_UNCACHED_NPIV 1200000
#define FND_UNCACHED_NVME 230000
#define FND_UNCACHED_SGL_IFTYPE_2_6 4510000
#define FND_TARGET_FCP_CONTEXTS 1024
#define FND_NVME_AUTO_MAP 2
#define FND_LOW_32_LIMIT 0xFFFFFFFFULL
#define FND_4GB 0x100000000ULL
#define FND_PREINIT_ZERO_BYTES 4096

#define FND_REGION22_WORDS 4
// Index, in ULONGs from the start of the mailbox image, of the first word of dumped data; that is
// byte 20 of the reply.
#define FND_REGION22_DATA_WORD 5
#define FND_DHI23_MAIN_POOL 670000
#define FND_DHI23_MAIN_POOL_TARGET 2670000
#define FND_DHI23_POOL_ALIGNMENT 8
#define FND_DHI23_UNCACHED 1050000
#define FND_DHI23_UNCACHED_NPIV 2250000
#define FND_DHI23_TARGET_FCP_CONTEXTS 512
#define FND_DHI23_SRB_EXTENSION_EXTRA 132
#define FND_DHI23_SRB_EXTENSION_UNIT 12
#define FND_AMD_PCI_MAX_READ 1024
#define FND_BAR_RESET_OFFSETS 2
#define FND_REPORT_DHI23_PORT 196

// Error reports of find-adapter (severity 3).
#define FND_REPORT_NO_UNCACHED 193
#define FND_REPORT_UNCACHED_CROSSES_4GB 194
#define FND_REPORT_DHI4_PORT 195
#define FND_REPORT_PREINIT 198
#define FND_REPORT_IF_TYPE 203

// The four tables below are indexed by ConfigScale, except FndLimitedBreaks, which is indexed by
// LimTransferSize. FndConfigureDhi4 forces ConfigScale below FND_CONFIG_SCALES, so code that
// indexes by scale must run after it. At scale 4 the extents are computed from FND_BASE_EXTENTS
// and not taken from here.
const ULONG FndMaxFcpExtents[FND_CONFIG_SCALES] = {126, 254, 510, 510, 254};
const UCHAR FndNumberOfBuses[FND_CONFIG_SCALES] = {1, 8, 8, 8, 8};
const ULONG FndGeneralIncrement[FND_CONFIG_SCALES] = {300000, 300000, 300000, 300000, 370000};
const ULONG FndSglIncrement[FND_CONFIG_SCALES] = {1000000, 2500000, 4700000, 8750000, 2500000};
const ULONG FndLimitedBreaks[4] = {0, 17, 33, 65};  // entry 0: the port's own value

// Run once pre-initialisation has reported the final personality. The name must be settled before
// CrvStorGetParameterString, which looks up the adapter's parameters under it.
void FndSetDhi4ServiceName(CrvDeviceExtension* Adapter) {
    FndSetServiceName(Adapter, Adapter->fcoePersonality == 2   ? "ktfcoe"
                               : Adapter->fcoePersonality == 1 ? "crvcna"
                                                               : "crvfc");
}

// Folds three forms of absence into one null result: no range list, an index past the end, and a
// range of zero length. Callers therefore need only a null test before they use the range.
ACCESS_RANGE* FndRange(PPORT_CONFIGURATION_INFORMATION ConfigInfo, ULONG Index) {
    if (ConfigInfo->AccessRanges == nullptr || Index >= ConfigInfo->NumberOfAccessRanges) {
        return nullptr;
    }
    ACCESS_RANGE* range = &(*ConfigInfo->AccessRanges)[Index];
    return range->RangeLength != 0 ? range : nullptr;
}

// Keeps the range in the extension, because ConfigInfo belongs to Storport while the address and
// length of range 2 are needed again later, to map it for IFType 6 and to unmap it with the same
// length.
void FndRecordRange(CrvDeviceExtension* Adapter, ULONG Index, const ACCESS_RANGE* Range) {
    Adapter->accessRanges[Index].start = (ULONG64)Range->RangeStart.QuadPart;
    Adapter->accessRanges[Index].length = Range->RangeLength;
    Adapter->accessRanges[Index].inMemory = Range->RangeInMemory ? 1 : 0;
}

// Maps access range Index into *Base; FALSE when it is absent (a required range) or cannot
// be mapped.
BOOLEAN FndMapRange(CrvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                    ULONG Index, PVOID* Base) {
    // The range is recorded before mapping is tried, so a mapping failure still leaves the record
    // filled. Nothing is undone here on failure; ranges mapped by earlier calls stay in their bar
    // fields until FndReleaseOnFailure unmaps them.
    ACCESS_RANGE* range = FndRange(ConfigInfo, Index);
    if (range == nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "%s: Access range %d missing...\n",
            Adapter->DHILevel == FND_LEVEL_DHI4 ? "CrvStorFindAdapterDHI4" : "CrvStorFindAdapter",
            Index);
        return FALSE;
    }
    FndRecordRange(Adapter, Index, range);
    *Base = StorPortGetDeviceBase(Adapter, ConfigInfo->AdapterInterfaceType,
                                  ConfigInfo->SystemIoBusNumber, range->RangeStart,
                                  range->RangeLength, (BOOLEAN)!range->RangeInMemory);
    // *Base is null on this path, which is what lets FndUnmapBars skip it.
    if (*Base == nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "%s: Access range %d not mapped...\n",
            Adapter->DHILevel == FND_LEVEL_DHI4 ? "CrvStorFindAdapterDHI4" : "CrvStorFindAdapter",
            Index);
        return FALSE;
    }
    return TRUE;
}

// Gives back the register mappings and clears the pointers, so a second call does nothing. It has
// to come after any port reset, which still needs the registers.
void FndUnmapBars(CrvDeviceExtension* Adapter) {
    PVOID* bases[] = {&Adapter->bar0, &Adapter->bar1, &Adapter->bar2};
    for (PVOID* base : bases) {
        // For a write-combined IFType 6 mapping, bar2 and DPPRegBase hold the same address. That
        // address did not come from StorPortGetDeviceBase, so it is left out here and unmapped
        // once below by its own routine. DPPRegBase must therefore stay set until the loop is
        // done.
        if (*base != nullptr && *base != Adapter->DPPRegBase) {
            StorPortFreeDeviceBase(Adapter, *base);
        }
        *base = nullptr;
    }
    if (Adapter->DPPRegBase != nullptr) {
        CrvSanityUnmapIoSpace(Adapter->DPPRegBase, Adapter->accessRanges[2].length);
        Adapter->DPPRegBase = nullptr;
    }
}

// Called both on the success path of pre-initialisation and on failure. The cleared pointer makes
// the second call harmless. The length and cache type must match those of the allocation.
void FndFreePreInitBuffer(CrvDeviceExtension* Adapter) {
    if (Adapter->preInitBuffer != nullptr) {
        StorPortFreeContiguousMemorySpecifyCache(Adapter, Adapter->preInitBuffer,
                                                 Adapter->preInitLength, MmCached);
        Adapter->preInitBuffer = nullptr;
    }
}

// Releases what a failing find-adapter took. ResetPort is the port object to reset first (the
// pre-initialisation scratch object or the constructed port; null when the adapter was never
// touched). When that reset fails the adapter may still write the memory it was given: the
// pre-initialisation buffer and the uncached memory are then kept (a bounded leak, traced).
void FndReleaseOnFailure(CrvDeviceExtension* Adapter, PortObject* ResetPort) {
    // Stays TRUE when there was no port to reset or the reset worked, and then DMA memory may go
    // back. The reset comes first in this routine because everything after it removes memory or
    // registers that the adapter or the reset itself may be using.
    BOOLEAN quiet = TRUE;
    if (ResetPort != nullptr && !Dhi4AbResetPort(ResetPort, nullptr)) {
        quiet = FALSE;
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorFindAdapterDHI4: Port reset failed: keeping DMA memory: preInitBuffer: %X: uncached: %X...\n",
            (ULONG)(ULONG_PTR)Adapter->preInitBuffer, (ULONG)(ULONG_PTR)Adapter->uncachedExtension);
    }
    if (quiet) {
        FndFreePreInitBuffer(Adapter);
    }
    // The port's dynamic resources go before the main pool, which was handed to the port layer in
    // DhiCommonInitialize. The guard on the counter keeps it from dropping below zero.
    if (Adapter->portObject != nullptr) {
        DhiCommonReleaseDynRes(Adapter->portObject);
        Adapter->portObject = nullptr;
        if (CrvDriver.portCounter != 0) {
            CrvDriver.portCounter--;
        }
    }
    if (Adapter->mainPool != nullptr) {
        StorPortFreePool(Adapter, Adapter->mainPool);
        Adapter->mainPool = nullptr;
    }
    // Only the topology-aware path allocated this memory itself, so only then is it freed here.
    // The size must be the one recorded by FndObtainUncached.
    if (quiet && Adapter->topologyAware && Adapter->uncachedExtension != nullptr) {
        StorPortFreeContiguousMemorySpecifyCache(Adapter, Adapter->uncachedExtension,
                                                 Adapter->uncachedSize, MmCached);
    }
    if (quiet) {
        Adapter->uncachedExtension = nullptr;  // an uncached extension is Storport's own
    }
    // Trace buffers go late, after the steps above that may still write traces.
    CrvStorReleaseTraceBuffers(Adapter);
    FndUnmapBars(Adapter);
}

// The common way out of a failing find-adapter: it returns Result unchanged, so a caller can write
// one return statement. Report 0 means that no error is logged. The report is made before the
// release, while the adapter's resources are still in place.
ULONG FndFail(CrvDeviceExtension* Adapter, PortObject* ResetPort, ULONG Report, ULONG Result) {
    if (Report != 0) {
        CrvBridgeReportError(Adapter, 3, (UCHAR)Report, 0);
    }
    FndReleaseOnFailure(Adapter, ResetPort);
    return Result;
}

// The memory of the later port object also serves as the scratch object of pre-initialisation.
// Failure paths can thus pass the same pointer to the reset both before the port is constructed
// and after a construction that stopped half way.
PortObject* FndScratchPort(CrvDeviceExtension* Adapter) {
    return (PortObject*)Adapter->ObjectPool;
}

// Which ranges are needed depends on IFType. Range 0 is required for each type; type 0 also needs
// 1 and 2; type 2 takes 1 if it is there; type 6 needs 1 and 2, with 2 only recorded for now. On
// FALSE, ranges already mapped are left for FndFail to unmap.
BOOLEAN FndMapDhi4Bars(CrvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    if (!FndMapRange(Adapter, ConfigInfo, 0, &Adapter->bar0)) {
        return FALSE;
    }
    if (Adapter->IFType == 0) {
        return (BOOLEAN)(FndMapRange(Adapter, ConfigInfo, 1, &Adapter->bar1) &&
                         FndMapRange(Adapter, ConfigInfo, 2, &Adapter->bar2));
    }
    if (Adapter->IFType == 2) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFindAdapterDHI4: IFType 2: checking for diagnostic registers...\n");
        ACCESS_RANGE* range = FndRange(ConfigInfo, 1);
        // A missing range 1 is normal for this interface type: bar1 stays null and the adapter is
        // still usable. A range that is present but cannot be mapped is a failure.
        if (range == nullptr) {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvStorFindAdapterDHI4: IFType 2: diagnostic register set not indicated...\n");
            return TRUE;
        }
        if (!FndMapRange(Adapter, ConfigInfo, 1, &Adapter->bar1)) {
            return FALSE;
        }
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorFindAdapterDHI4: IFType 2: diagnostic register set present: Base: %X: length: %X...\n",
            (ULONG)(ULONG_PTR)Adapter->bar1, range->RangeLength);
        return TRUE;
    }
    // IFType 6: range 2 is mapped later, write-combined where possible.
    ACCESS_RANGE* range2 = FndRange(ConfigInfo, 2);
    // Range 2 is checked for presence now, although it is mapped later, so that an adapter lacking
    // it is turned down before pre-initialisation touches the hardware.
    if (!FndMapRange(Adapter, ConfigInfo, 1, &Adapter->bar1) || range2 == nullptr) {
        return FALSE;
    }
    FndRecordRange(Adapter, 2, range2);
    return TRUE;
}

// Transfer limits and the rest of the configuration Storport reads back.
// The configuration Storport reads back that both families fill alike, for Extents extents
// and Breaks physical breaks; the SRB extension and the buses are the caller's. Name prefixes
// the traces.
void FndConfigureCommon(CrvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                        ULONG Extents, ULONG Breaks, PCSTR Name) {
    Adapter->MaxFcpExtents = Extents;
    ConfigInfo->WmiDataProvider = TRUE;
    ConfigInfo->DmaWidth = Width32Bits;
    // Full duplex lets Storport run the start-I/O and interrupt paths at the same time, so state
    // they share needs the driver's own locking.
    ConfigInfo->SynchronizationModel = StorSynchronizeFullDuplex;
    ConfigInfo->AlignmentMask = 0;
    ConfigInfo->ScatterGather = TRUE;
    ConfigInfo->Master = TRUE;
    ConfigInfo->Dma32BitAddresses = TRUE;
    ConfigInfo->MapBuffers = STOR_MAP_NO_BUFFERS;
    ConfigInfo->NeedPhysicalAddresses = TRUE;
    ConfigInfo->BufferAccessScsiPortControlled = TRUE;
    ConfigInfo->NumberOfPhysicalBreaks = Breaks;
    // One break is held back because a buffer that starts inside a page touches one page more than
    // its length suggests. With 129 breaks the limit is 128 * 4096 = 524288 bytes, and such a
    // transfer starting at offset 0x800 of a page spans exactly 129 pages. The PerfMode bit
    // replaces the computed limit with 0xFFFFFF.
    ConfigInfo->MaximumTransferLength = (Adapter->PerfMode & FND_PERF_UNLIMITED_TRANSFER)
                                            ? FND_UNLIMITED_TRANSFER
                                            : (Breaks - 1) * FND_PAGE;
    // The extension keeps its own copy, so the two values must be changed together.
    Adapter->maxTransferLength = ConfigInfo->MaximumTransferLength;
    ConfigInfo->ResetTargetSupported = FALSE;
    ConfigInfo->MaximumNumberOfLogicalUnits = FND_LUNS;
    ConfigInfo->Dma64BitAddresses = (Adapter->PerfMode & FND_PERF_DMA64_MINIPORT)
                                        ? SCSI_DMA64_MINIPORT_SUPPORTED
                                        : SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
    // All eight entries are filled, even if the caller later reports fewer buses. 255 stored in a
    // CHAR is -1, so no valid target ID is taken up by the initiator.
    for (ULONG bus = 0; bus < FND_BUSES; bus++) {
        ConfigInfo->InitiatorBusId[bus] = (CHAR)255;
    }
    ConfigInfo->MaximumNumberOfTargets = FND_TARGETS;
    CrvDebugTraceAdapter(
        Adapter,
        "%s: MaxFcpExtents: %d: NumberOfPhysicalBreaks: %d: MaximumTransferLength: %d...\n", Name,
        Extents, Breaks, ConfigInfo->MaximumTransferLength);
}

// Turns the parsed parameters into the sizes Storport reads back, so it must follow the parameter
// parse. It also settles ConfigScale and ExtTransferSize, on which the uncached size computed
// later depends.
void FndConfigureDhi4(CrvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    // Types 2 and 6 use scale 4 whatever the parameter says and may enlarge it through
    // ExtTransferSize. Type 0 keeps the configured scale but loses the enlargement.
    if (Adapter->IFType != 0) {
        Adapter->ConfigScale = FND_SCALE_FULL;
    } else {
        Adapter->ExtTransferSize = 0;
    }
    // An out-of-range parameter would index past the end of the tables, so it falls back to the
    // full scale.
    if (Adapter->ConfigScale >= FND_CONFIG_SCALES) {
        Adapter->ConfigScale = FND_SCALE_FULL;
    }
    ULONG scale = Adapter->ConfigScale;
    ULONG extents = FndMaxFcpExtents[scale];
    // The lower scales report one break fewer than the extents: scale 0 has 126 extents and 125
    // breaks, so its transfer limit is 124 * 4096 = 507904 bytes.
    ULONG breaks = extents - 1;
    // Each step of ExtTransferSize doubles the count: 0 gives 129, 1 gives 258 and 2 gives 516,
    // for extents and breaks alike.
    if (scale == FND_SCALE_FULL) {
        extents = breaks = FND_BASE_EXTENTS << Adapter->ExtTransferSize;
    }
    // Lowers only the breaks, and so the transfer length: 1 gives 17 breaks or 64 KB, 2 gives 33
    // or 128 KB, 3 gives 65 or 256 KB. The extents, and with them the SRB extension size, stay as
    // they were. Other values leave the breaks alone.
    if (Adapter->LimTransferSize != 0 && Adapter->LimTransferSize < 4) {
        breaks = FndLimitedBreaks[Adapter->LimTransferSize];
    }
    FndConfigureCommon(Adapter, ConfigInfo, extents, breaks, "CrvStorFindAdapterDHI4");
    ConfigInfo->SrbExtensionSize = (extents + FND_SRB_EXTENSION_EXTRA) * FND_SRB_EXTENSION_UNIT;
    ConfigInfo->NumberOfBuses = FndNumberOfBuses[scale];
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapterDHI4: SrbExtensionSize: %d...\n",
                         ConfigInfo->SrbExtensionSize);
}

// Adds up what the port will carve out of one uncached block. With 8 processors, IFType 2, NPIV on
// and neither target mode nor NVMe, it is 1610000 + 1200000 + 370000 + 4510000 = 7690000 bytes. It
// needs processorCount, the parsed parameters and the ConfigScale that FndConfigureDhi4 has
// checked, and it also sets NumFcpContext and, for NVMe, MapBuffers.
ULONG FndDhi4UncachedSize(CrvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    ULONG size = ((ULONG)Adapter->processorCount + FND_UNCACHED_PROCESSOR_EXTRA) *
                 FND_UNCACHED_PER_PROCESSOR;
    CrvDebugTraceAdapter(Adapter,
                         "CrvStorFindAdapterDHI4: Uncached extension base: %d: processors: %d...\n",
                         size, (ULONG)Adapter->processorCount);
    if (Adapter->TargetOption) {
        size += FND_UNCACHED_TARGET;
        Adapter->NumFcpContext = FND_TARGET_FCP_CONTEXTS;
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFindAdapterDHI4: TargetOption: uncached extension: %d...\n", size);
    }
    if (Adapter->EnableNPIV) {
        size += FND_UNCACHED_NPIV;
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFindAdapterDHI4: EnableNPIV: uncached extension: %d...\n", size);
    }
    ULONG scale = Adapter->ConfigScale;
    if (Adapter->IFType != 0) {
        // NVMe is sized only for the non-zero interface types. The node data depends on the
        // configured counts of nodes, queues and namespaces, so the port layer computes that part.
        if (Adapter->EnableNVME) {
            ULONG nodes = CrvNvmeGetTotalNodeDataSize(Adapter);
            CrvDebugTraceAdapter(
                Adapter,
                "CrvStorFindAdapterDHI4: NVME: maxNode %d maxIOQ %d maxNS %d DbgMode 0x%X ...\n",
                (ULONG)Adapter->NumNVMENode, (ULONG)Adapter->NumNVMEIOQ, (ULONG)Adapter->NumNVMENS,
                (ULONG)Adapter->DbgMode);
            CrvDebugTraceAdapter(
                Adapter,
                "CrvStorFindAdapterDHI4: Additional resources for NVME: increment: %d + %d ...\n",
                (ULONG)FND_UNCACHED_NVME, nodes);
            size += FND_UNCACHED_NVME + nodes;
            // Overrides the STOR_MAP_NO_BUFFERS set by FndConfigureCommon: Storport then maps the
            // data buffers of requests other than reads and writes. Configuring after sizing would
            // lose this setting.
            ConfigInfo->MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
            Adapter->nvmeSettings.maxNode = Adapter->NumNVMENode;
        }
        // Scale is 4 for these interface types, so the general part is 370000. The SGL part is a
        // fixed amount here and not taken from the table.
        size += FndGeneralIncrement[scale] + FND_UNCACHED_SGL_IFTYPE_2_6;
    } else {
        size += FndGeneralIncrement[scale] + FndSglIncrement[scale];
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapterDHI4: Uncached extension size: %d...\n", size);
    return size;
}

// The uncached memory, below the next 4 GB boundary. 0 or the report code of the failure.
ULONG FndObtainUncached(CrvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                        ULONG Size) {
    PVOID memory = nullptr;
    // Two sources for the same memory. The topology-aware one asks for contiguous memory that does
    // not cross a 4 GB boundary and is ours to free; the other is Storport's uncached extension,
    // which may be requested only during find-adapter and is freed by Storport.
    if (Adapter->topologyAware) {
        PHYSICAL_ADDRESS low, high, boundary;
        low.QuadPart = 0;
        high.QuadPart = -1;
        boundary.QuadPart = (LONGLONG)FND_4GB;
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFindAdapterDHI4: Requesting %d bytes of contiguous memory...\n", Size);
        if (StorPortAllocateContiguousMemorySpecifyCacheNode(Adapter, Size, low, high, boundary,
                                                             MmCached, MM_ANY_NODE_OK,
                                                             &memory) != STOR_STATUS_SUCCESS) {
            memory = nullptr;
        }
        CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapterDHI4: Contiguous memory: %X...\n",
                             (ULONG)(ULONG_PTR)memory);
    } else {
        memory = StorPortGetUncachedExtension(Adapter, ConfigInfo, Size);
    }
    if (memory == nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFindAdapterDHI4: Failed to allocate uncached extension: size: %d...\n",
            Size);
        return FND_REPORT_NO_UNCACHED;
    }
    // Pointer and size are stored before the address check below, so that a block turned down
    // there is still found and freed by FndReleaseOnFailure.
    Adapter->uncachedExtension = memory;
    Adapter->uncachedSize = Size;
    CrvSanityZeroMemory(memory, Size);
    ULONG contiguous = 0;
    Adapter->uncachedPhysical =
        (ULONG64)StorPortGetPhysicalAddress(Adapter, nullptr, memory, &contiguous).QuadPart;
    // The uncached extension was requested without any boundary, so its placement has to be
    // checked. The allocated block passes through the same test, which also refuses one that ends
    // exactly on the boundary.
    if (!CrvStorUncachedFitsBelow4GB(Adapter->uncachedPhysical, Size)) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorFindAdapter: Uncached extension: space: %u: too small: should be at least: %d...\n",
            (ULONG)(FND_4GB - (Adapter->uncachedPhysical & FND_LOW_32_LIMIT)), Size);
        return FND_REPORT_UNCACHED_CROSSES_4GB;
    }
    return 0;
}

// Pre-initialisation for the adapter's names, and the parameter string it selects. FALSE when
// the adapter did not answer.
BOOLEAN FndPreInitialize(CrvDeviceExtension* Adapter, PCHAR* ParameterString) {
    ULONG size = Dhi4AbGetPreInitBufferSize();
    PHYSICAL_ADDRESS low, high, boundary;
    low.QuadPart = 0;
    high.QuadPart = -1;
    // A boundary of 0 means no restriction, unlike the 4 GB boundary asked for the uncached
    // memory.
    boundary.QuadPart = 0;
    PVOID buffer = nullptr;
    if (StorPortAllocateContiguousMemorySpecifyCacheNode(Adapter, size, low, high, boundary,
                                                         MmCached, MM_ANY_NODE_OK,
                                                         &buffer) != STOR_STATUS_SUCCESS ||
        buffer == nullptr) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFindAdapterDHI4: No preInitBuffer: using the argument string...\n");
        // Lack of memory is not fatal. The names stay zero, the personality stays as the PCI
        // identity gave it, and the caller goes on with the string it passed in.
        return TRUE;
    }
    Adapter->preInitBuffer = buffer;
    Adapter->preInitLength = size;
    RTL_OSVERSIONINFOEXW version;
    BOOLEAN server = FALSE;
    CrvSanityGetOsVersion(&version, &Adapter->osMajor, &Adapter->osMinor, &server);
    Adapter->osIsServer = server ? 1 : 0;
    // Clears at most the first 4096 bytes, and less when the buffer itself is smaller, so the
    // clearing cannot run past its end.
    CrvSanityZeroMemory(buffer, size < FND_PREINIT_ZERO_BYTES ? size : FND_PREINIT_ZERO_BYTES);
    ULONG contiguous = 0;
    Adapter->preInitPhysical =
        (ULONG64)StorPortGetPhysicalAddress(Adapter, nullptr, buffer, &contiguous).QuadPart;
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorFindAdapterDHI4: Have preInitBuffer: %X: PhysAddrLo: %X: preInitLength: %d...\n",
        (ULONG)(ULONG_PTR)buffer, (ULONG)Adapter->preInitPhysical, size);
    ULONG nvWwpn[2] = {0, 0};
    ULONG region22 = 0;
    UCHAR fcoeMode = Adapter->fcoePersonality;
    // Some of the register bases may be null here: bar2 for types 2 and 6, and bar1 for a type 2
    // adapter without diagnostic registers. IFType is passed along with them.
    if (!Dhi4AbPreInitialize(Adapter, FndScratchPort(Adapter), buffer, Adapter->preInitPhysical,
                             (PUCHAR)Adapter->bar0, (PUCHAR)Adapter->bar1, (PUCHAR)Adapter->bar2,
                             Adapter->WWPN, Adapter->WWNN, nvWwpn, &region22, &fcoeMode,
                             Adapter->IFType)) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorFindAdapterDHI4: Pre-initialization failed: Returning SP_RETURN_NOT_FOUND...\n");
        // The buffer is deliberately not freed here, since the adapter may still be writing to it.
        // The caller's FndFail resets the port first and then frees it, or keeps it if the reset
        // fails.
        return FALSE;
    }
    // Copied as raw bytes, so that FndRegion22Signed can compare the characters in memory order.
    RtlCopyMemory(Adapter->Region22Signature, &region22, sizeof(region22));
    Adapter->fcoePersonality = fcoeMode;
    FndSetDhi4ServiceName(Adapter);
    FndTraceNames(Adapter, "CrvStorFindAdapterDHI4");
    if (CrvStorGetParameterString(Adapter)) {
        *ParameterString = Adapter->parameterString;
    }
    FndFreePreInitBuffer(Adapter);
    return TRUE;
}

// Tells whether the adapter carries the RG22 mark. Both roads then turn NPIV on even if the
// parameters left it off. When region 22 was not read, the signature is still zero from the
// clearing of the extension and the test fails.
BOOLEAN FndRegion22Signed(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->Region22Signature[0] == 'R' && Adapter->Region22Signature[1] == 'G' &&
                     Adapter->Region22Signature[2] == '2' && Adapter->Region22Signature[3] == '2');
}

// Must follow construction of the port, because it asks the port object about redirection.
// TargetException is TRUE on the DHI-2/3 road, where target mode keeps all messages serialised;
// the DHI-4 road makes no such exception.
void FndMessageInterrupts(CrvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                          BOOLEAN TargetException) {
    // An older Storport passes a shorter structure without the message fields. Writing them would
    // go past its end, so the adapter stays on its line interrupt.
    if (ConfigInfo->Length < FND_MSI_CONFIG_LENGTH) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFindAdapter: Storport is down-rev and cannot support MSI...\n");
        return;
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: Vectoring MSI handler...\n");
    // The default holds one lock across all messages, so two message interrupts do not run
    // together. Only with redirection enabled is this relaxed to a lock per message, and then
    // handlers of different messages can run at once.
    ConfigInfo->InterruptSynchronizationMode = InterruptSynchronizeAll;
    ConfigInfo->HwMSInterruptRoutine = CrvStorMSInterrupt;
    Adapter->msiVectored = 1;
    Adapter->perMessageCapable = (UCHAR)((TargetException && Adapter->TargetOption)
                                             ? 0
                                             : DhiCommonIsRedirectionEnabled(Adapter->portObject));
    if (Adapter->perMessageCapable) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorFindAdapter: Enabling PER-MESSAGE interrupt synchronization mode...\n");
        ConfigInfo->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
    }
}

}  // namespace

// Checks that the block stays inside one 4 GB window, so that the upper address half is the same
// throughout. The block itself may lie above 4 GB. The sum is made in 64 bits so it cannot wrap:
// low half 0xFFF00000 with size 0x100000 gives 0x100000000, over the limit, so it is refused; one
// byte less passes.
BOOLEAN CrvStorUncachedFitsBelow4GB(ULONG64 Physical, ULONG Size) {
    return (BOOLEAN)((Physical & FND_LOW_32_LIMIT) + (ULONG64)Size <= FND_LOW_32_LIMIT);
}

// DHI-2/3: the names from READ_NV and the region-22 signature, through the polled management
// mailbox. FALSE when READ_NV fails (no names, no per-adapter string).
static BOOLEAN FndReadDhi23Names(CrvDeviceExtension* Adapter) {
    ULONG image[DHI_MBX_POLLED_COPY_WORDS];
    // The mailbox memory is cleared along with the image, so that nothing left from earlier can be
    // taken for a reply. The image carries the command in and the reply out, which is why the
    // status is read from it after the call.
    CrvSanityZeroMemory(Adapter->mailboxBuffer, sizeof(Adapter->mailboxBuffer));
    CrvSanityZeroMemory(image, sizeof(image));
    ((DhiMailbox*)image)->header.command = MBX_READ_NV;
    CrvStorIssueMailBox(image, DHI_MBX_POLLED_COPY_WORDS, Adapter);
    USHORT status = ((DhiMailbox*)image)->header.status;
    if (status != MBX_SUCCESS) {
        return FALSE;
    }
    const DhiMbxReadNv* nv = (const DhiMbxReadNv*)image;
    // The name bytes arrive most significant first. Each half is loaded as a little-endian ULONG
    // and swapped, so bytes 10 00 00 00 load as 0x00000010 and are kept as 0x10000000, the form
    // that prints and compares in normal reading order.
    for (ULONG half = 0; half < 2; half++) {
        ULONG wwpn, wwnn;
        RtlCopyMemory(&wwpn, nv->portName + 4 * half, sizeof(wwpn));
        RtlCopyMemory(&wwnn, nv->nodeName + 4 * half, sizeof(wwnn));
        Adapter->WWPN[half] = FcByteSwap32(wwpn);
        Adapter->WWNN[half] = FcByteSwap32(wwnn);
    }
    // The image still holds the READ_NV reply, so it is cleared before it is reused for the dump
    // request.
    CrvSanityZeroMemory(image, sizeof(image));
    DhiMbxDump* dump = (DhiMbxDump*)image;
    dump->command = MBX_DUMP_MEMORY;
    dump->type = DHI_DUMP_IN_MAILBOX;
    dump->regionId = DHI_DUMP_REGION_CONFIG22;
    dump->wordCount = FND_REGION22_WORDS;
    CrvStorIssueMailBox(image, DHI_MBX_POLLED_COPY_WORDS, Adapter);
    status = dump->status;
    // A failed dump is only traced. The names are already known by now, so the routine still
    // returns TRUE and the signature merely stays blank.
    if (status == MBX_SUCCESS) {
        const UCHAR* data = (const UCHAR*)&image[FND_REGION22_DATA_WORD];
        // The signature is stored only when it matches, so data without the mark cannot look like
        // a signed region later.
        if (data[0] == 'R' && data[1] == 'G' && data[2] == '2' && data[3] == '2') {
            RtlCopyMemory(Adapter->Region22Signature, data, sizeof(Adapter->Region22Signature));
        }
        ULONG signature;
        RtlCopyMemory(&signature, Adapter->Region22Signature, sizeof(signature));
        CrvDebugTraceAdapter(
            Adapter, "CrvStorGetParameterString: Region 22 dumped: Region22Signature: %X...\n",
            signature);
    } else {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorGetParameterString: Region 22 dump failed: mbxStatus: %X...\n",
                             (ULONG)status);
    }
    return TRUE;
}

// Settles the names, then looks for a parameter string stored for this port name. FALSE tells the
// caller to use Storport's string, either because no specific one was found or because a DHI-2/3
// adapter gave no names; in the latter case the host name is not read either.
BOOLEAN CrvStorGetParameterString(CrvDeviceExtension* Adapter) {
    if (Adapter->DHILevel != FND_LEVEL_DHI4) {
        if (!FndReadDhi23Names(Adapter)) {
            return FALSE;
        }
    } else {
        // The DHI-4 names are kept as the adapter reported them, byte-swapped in each half.
        for (ULONG half = 0; half < 2; half++) {
            Adapter->WWPN[half] = FcByteSwap32(Adapter->WWPN[half]);
            Adapter->WWNN[half] = FcByteSwap32(Adapter->WWNN[half]);
        }
    }
    FndTraceNames(Adapter, "CrvStorGetParameterString");
    BOOLEAN found = CrvSanityReadParameterString(Adapter->WWPN, Adapter->parameterString,
                                                 Adapter->serviceName, Adapter->serviceNameLength);
    CrvDebugTraceAdapter(
        Adapter, found
                     ? "CrvStorGetParameterString: Using HBA-specific parameter string...\n"
                     : "CrvStorGetParameterString: Using Storport-supplied parameter string...\n");
    CrvSanityReadComputerName(Adapter->HostNameString);
    // Points into the same extension, so the pointer lives exactly as long as the adapter does.
    Adapter->hostName = Adapter->HostNameString;
    CrvDebugTraceAdapter(Adapter, "CrvStorGetParameterString: HostName: %s...\n",
                         Adapter->HostNameString);
    return found;
}

// Prepares the DPC objects before anything can queue them. The discovery DPCs share one routine
// and are told apart by the argument given when they are queued. The result is always TRUE.
BOOLEAN CrvStorPassiveInitialization(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvStorPassiveInitialization: Initializing StorDpc...\n");
    for (ULONG i = 0; i < CRV_DISCOVERY_DPCS; i++) {
        StorPortInitializeDpc(Adapter, &Adapter->discoveryDpcs[i], CrvStorDPC);
    }
    StorPortInitializeDpc(Adapter, &Adapter->deferredFreeDpc, CrvStorDeferredFreeDpc);
    return TRUE;
}

// Runs at DISPATCH_LEVEL and passes the work on to discovery.
void CrvStorDPC(PSTOR_DPC Dpc, PVOID DeviceExtension, PVOID SystemArgument1,
                PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)DeviceExtension;
    CrvDebugTraceAdapter(adapter, "CrvStorDPC: Enter: SysArg1 %X: SysArg2: %X..\n",
                         (ULONG)(ULONG_PTR)SystemArgument1, (ULONG)(ULONG_PTR)SystemArgument2);
    // The first argument points at the identifier slot of the DPC that was queued.
    if (SystemArgument1 == nullptr) {
        return;
    }
    // The identifier is read when the DPC runs, not when it is queued, so its slot must stay valid
    // and unchanged until then.
    CrvBridgeStartDiscoveryDPC(adapter, *(PULONG)SystemArgument1);
}

// Frees a pool block outside the path that gave it up. Whoever queues the DPC hands over ownership
// of Block and must not touch it afterwards. A null block is ignored.
void CrvStorDeferredFreeDpc(PSTOR_DPC Dpc, PVOID DeviceExtension, PVOID Block, PVOID Unused) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Unused);
    if (Block != nullptr) {
        StorPortFreePool(DeviceExtension, Block);
    }
}

// The order of steps matters: map, learn the names, parse parameters, configure, allocate,
// construct the port, then add the services that need a port object. Each failure after mapping
// passes the scratch object to FndFail, since pre-initialisation has by then worked with the
// adapter.
ULONG CrvStorFindAdapterDHI4(CrvDeviceExtension* Adapter, PCHAR ArgumentString,
                             PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    // Replaces an invalid level that CrvStorIsDHI4Port let through, so that the later tests for
    // level 4, as in CrvStorGetParameterString, take the DHI-4 branch.
    Adapter->DHILevel = 4;
    if (Adapter->IFType != 0 && Adapter->IFType != 2 && Adapter->IFType != 6) {
        CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapterDHI4: Unsupported IFType: %d...\n",
                             (ULONG)Adapter->IFType);
        // No port is passed for reset here or after a mapping failure, because the adapter has not
        // yet been started on any work.
        return FndFail(Adapter, nullptr, FND_REPORT_IF_TYPE, SP_RETURN_NOT_FOUND);
    }
    if (!FndMapDhi4Bars(Adapter, ConfigInfo)) {
        return FndFail(Adapter, nullptr, 0, SP_RETURN_NOT_FOUND);
    }
    CrvDebugTraceAdapter(
        Adapter, "CrvStorFindAdapterDHI4: All BARs mapped: BAR0: %X: BAR1: %X: BAR2: %X...\n",
        (ULONG)(ULONG_PTR)Adapter->bar0, (ULONG)(ULONG_PTR)Adapter->bar1,
        (ULONG)(ULONG_PTR)Adapter->bar2);

    CrvStorUtilInitParamSlots(Adapter);
    PCHAR parameters = ArgumentString;
    if (!FndPreInitialize(Adapter, &parameters)) {
        return FndFail(Adapter, FndScratchPort(Adapter), FND_REPORT_PREINIT, SP_RETURN_NOT_FOUND);
    }
    CrvStorUtilParseParameters(Adapter, parameters, FALSE);
    // A signed adapter gets NPIV regardless of its parameters. This has to happen before the
    // uncached size is computed, which adds 1200000 bytes for it, and the reported parameter
    // values are refreshed to match.
    if (FndRegion22Signed(Adapter) && !Adapter->EnableNPIV) {
        Adapter->EnableNPIV = 1;
        CrvStorUtilUpdateParamValues(Adapter);
    }
    // NVMe overrides the configured mapping mode. The result goes in a separate field, so AutoMap
    // still shows what was configured.
    Adapter->autoMapEffective = Adapter->EnableNVME ? FND_NVME_AUTO_MAP : Adapter->AutoMap;
    CrvStorUtilInitialize(Adapter);
    CrvStorAllocateTraceBuffers(Adapter);
    CrvDebugTraceAdapter(
        Adapter, "CrvStorFindAdapterDHI4: %s: Executing: Instance: %d: platform type: x64...\n",
        CRV_DRIVER_VERSION_TEXT, Adapter->instance);
    CrvDebugTraceAdapter(
        Adapter, "CrvStorFindAdapterDHI4: TraceBuffer: %X: CommonTraceBuffer: %X...\n",
        (ULONG)(ULONG_PTR)Adapter->TraceBuffer, (ULONG)(ULONG_PTR)CrvDriver.commonTraceBuffer);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorFindAdapterDHI4: Command: %X: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n",
        (ULONG)Adapter->pciCommand, (ULONG)Adapter->pciVendorId, (ULONG)Adapter->pciDeviceId,
        (ULONG)Adapter->pciSubVendorId, (ULONG)Adapter->pciSubSystemId);

    FndConfigureDhi4(Adapter, ConfigInfo);

    ULONG poolSize = FND_MAIN_POOL_BASE + FND_MAIN_POOL_INCREMENT +
                     (Adapter->TargetOption ? FND_MAIN_POOL_TARGET : 0);
    // Rounded up to a multiple of 128: 2570000 becomes 2570112, and with target mode 3570000
    // becomes 3570048. The rounded size is the one recorded and given to the port layer.
    poolSize = ALIGN_UP_BY(poolSize, FND_MAIN_POOL_ALIGNMENT);
    if (StorPortAllocatePool(Adapter, poolSize, CRV_POOL_TAG, &Adapter->mainPool) !=
            STOR_STATUS_SUCCESS ||
        Adapter->mainPool == nullptr) {
        // A failed call might leave something in the output, and the release path frees any
        // non-null pool, so the pointer is cleared first.
        Adapter->mainPool = nullptr;
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFindAdapterDHI4: Failed to allocate %d byte main driver pool...\n",
            poolSize);
        return FndFail(Adapter, FndScratchPort(Adapter), 0, SP_RETURN_BAD_CONFIG);
    }
    Adapter->mainPoolSize = poolSize;
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapterDHI4: Allocated %d byte main driver pool...\n",
                         poolSize);

    // Must come before the sizing on the next line, which multiplies by processorCount.
    CrvStorGetProcessorConfiguration(Adapter);
    ULONG uncachedSize = FndDhi4UncachedSize(Adapter, ConfigInfo);
    ULONG report = FndObtainUncached(Adapter, ConfigInfo, uncachedSize);
    if (report != 0) {
        return FndFail(Adapter, FndScratchPort(Adapter), report, SP_RETURN_ERROR);
    }

    // Range 2 waits until now because the choice of mapping depends on PerfMode, which is settled
    // by the parameters. Its address and length come from the record made in FndMapDhi4Bars.
    if (Adapter->IFType == 6) {
        PHYSICAL_ADDRESS start;
        start.QuadPart = (LONGLONG)Adapter->accessRanges[2].start;
        if (!(Adapter->PerfMode & FND_PERF_NO_WC_DPP)) {
            Adapter->DPPRegBase = CrvSanityMapIoSpace(start, Adapter->accessRanges[2].length);
        }
        // If write combining is switched off or could not be had, the range is mapped in the
        // ordinary way through Storport. Only when both ways leave nothing does find-adapter fail.
        // A null DPPRegBase later tells FndUnmapBars which way was used.
        Adapter->bar2 = Adapter->DPPRegBase != nullptr
                            ? Adapter->DPPRegBase
                            : StorPortGetDeviceBase(Adapter, ConfigInfo->AdapterInterfaceType,
                                                    ConfigInfo->SystemIoBusNumber, start,
                                                    Adapter->accessRanges[2].length, FALSE);
        CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapterDHI4: DPPRegBase %X Bar2Base %X\n",
                             (ULONG)(ULONG_PTR)Adapter->DPPRegBase,
                             (ULONG)(ULONG_PTR)Adapter->bar2);
        if (Adapter->bar2 == nullptr) {
            return FndFail(Adapter, FndScratchPort(Adapter), 0, SP_RETURN_NOT_FOUND);
        }
    }

    CrvDebugTraceAdapter(Adapter,
                         "CrvStorFindAdapterDHI4: About to initialize port: ObjectPool: %X...\n",
                         (ULONG)(ULONG_PTR)Adapter->ObjectPool);
    // The common layer must accept the pool and uncached memory before the port is constructed
    // from them; the short circuit skips construction if it does not.
    if (!DhiCommonInitialize(Adapter, Adapter->mainPool, Adapter->uncachedExtension,
                             Adapter->mainPoolSize, Adapter->uncachedSize,
                             Adapter->uncachedPhysical) ||
        !CrvBridgeInitializeDHI4Port(Adapter, Adapter->ObjectPool, CrvStorGetMSIXInfo(Adapter),
                                     Adapter->processorCount)) {
        // The constructor leaves the port memory as far as it got: its reset reaches the
        // adapter when the registers were mapped, and fails (memory kept) otherwise.
        return FndFail(Adapter, FndScratchPort(Adapter), FND_REPORT_DHI4_PORT, SP_RETURN_NOT_FOUND);
    }
    PortObject* port = Adapter->portObject;
    // Each outstanding request needs an exchange resource, so Storport is told not to have more
    // requests open than the port has XRIs. The count exists only once the port is constructed.
    ConfigInfo->MaxNumberOfIO = DhiCommonGetIOXRICount(port);

    FndMessageInterrupts(Adapter, ConfigInfo, FALSE);

    CrvSanityReadScsiMap(port, Adapter->WWPN, &Adapter->bindingTable);
    // A request for VFA on a port without support is dropped quietly, so the test below sees the
    // effective setting.
    if (!Dhi4AbIsVfaSupported(port)) {
        Adapter->EnableVelv = 0;
    }
    if (Adapter->EnableVelv) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorFindAdapterDHI4: VFA Enabled - reset PerfMode bit0 (%X)...\n",
                             (ULONG)Adapter->PerfMode);
        Dhi4AbSetVfaMode(port, Adapter->EnableVelv);
        // VFA and bit 0 of PerfMode are not used together. The other bits survive: 0x21 becomes
        // 0x20.
        Adapter->PerfMode = (USHORT)(Adapter->PerfMode & ~FND_PERF_VFA_CLEARS);
        CrvSanityReadVfaTable(port, &Adapter->vfaTable, &Adapter->vfaCount, Adapter->WWPN,
                              Adapter->serviceName, Adapter->serviceNameLength);
    }
    // NVMe is optional: if its resources cannot be had, it is disabled on the port and the adapter
    // is still reported as found.
    if (Adapter->EnableNVME && !CrvNvmeInit(Adapter)) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvStorFindAdapterDHI4: Failed to allocate NVME resources. Disable Nvme...\n");
        Dhi4AbSetNvmeDisabled(port);
    }
    CrvStorWmiInitialize(Adapter, Adapter->wmiContexts.adapterContext);
    CrvStorWmiLUNInitialize(Adapter, Adapter->wmiContexts.lunContext);
    CrvStorPassiveInitialization(Adapter);
    // Authentication setup is also allowed to fail; this is traced and does not change the result.
    if (Adapter->EnableAUTH && !CrvAuthPassiveInitialization(Adapter)) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorFindAdapterDHI4: Authentication not initialized...\n");
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapterDHI4: Returning SP_RETURN_FOUND...\n");
    return SP_RETURN_FOUND;
}

namespace {

// Configuration offsets a DHI-2/3 adapter may report as all ones (the 64-bit BAR halves).
const ULONG FndBarResetOffsets[FND_BAR_RESET_OFFSETS] = {0x14, 0x1C};

// Steps 6 and 7 of the DHI-2/3 road: BAR halves reading all ones are written 0 and the
// configuration read again; ranges 0 (adapter memory) and 1 (registers) mapped.
BOOLEAN FndPrepareDhi23Function(CrvDeviceExtension* Adapter,
                                PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    BOOLEAN rewritten = FALSE;
    // Only halves that read as all ones are rewritten; a valid upper address is left alone. A
    // write that does not cover all four bytes ends the attempt.
    for (ULONG offset : FndBarResetOffsets) {
        if (FndConfigDword(Adapter, offset) != 0xFFFFFFFFU) {
            continue;
        }
        ULONG zero = 0;
        if (StorPortSetBusDataByOffset(Adapter, PCIConfiguration, Adapter->pciBusNumber,
                                       Adapter->pciSlotNumber, &zero, offset,
                                       sizeof(zero)) != sizeof(zero)) {
            return FALSE;
        }
        rewritten = TRUE;
    }
    // After a rewrite the copy in pciConfig is out of date, so the whole 256 bytes are read again.
    // Without a rewrite the copy is still good and the read is skipped.
    if (rewritten &&
        StorPortGetBusData(Adapter, PCIConfiguration, Adapter->pciBusNumber, Adapter->pciSlotNumber,
                           Adapter->pciConfig, FND_CONFIG_SPACE_BYTES) < FND_CONFIG_SPACE_BYTES) {
        return FALSE;
    }
    // Both ranges are checked before either is mapped, so an incomplete adapter leaves nothing to
    // unmap.
    if (FndRange(ConfigInfo, 0) == nullptr || FndRange(ConfigInfo, 1) == nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: Access ranges missing...\n");
        return FALSE;
    }
    if (!FndMapRange(Adapter, ConfigInfo, 0, &Adapter->bar0) ||
        !FndMapRange(Adapter, ConfigInfo, 1, &Adapter->bar1)) {
        return FALSE;
    }
    // Second names for the same two mappings, not mappings of their own; they must not be unmapped
    // separately.
    Adapter->dhi23Range0 = Adapter->bar0;
    Adapter->dhi23Range1 = Adapter->bar1;
    return TRUE;
}

// The DHI-2/3 sizes have no scale table: extents are 129 << ExtTransferSize and breaks start out
// equal to them. At 129 extents the SRB extension is (129 + 132) * 12 = 3132 bytes. As on DHI-4,
// LimTransferSize cuts only the breaks.
void FndConfigureDhi23(CrvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    ULONG extents = FND_BASE_EXTENTS << Adapter->ExtTransferSize;
    ULONG breaks = extents;
    if (Adapter->LimTransferSize != 0 && Adapter->LimTransferSize < 4) {
        breaks = FndLimitedBreaks[Adapter->LimTransferSize];
    }
    FndConfigureCommon(Adapter, ConfigInfo, extents, breaks, "CrvStorFindAdapter");
    ConfigInfo->SrbExtensionSize =
        (extents + FND_DHI23_SRB_EXTENSION_EXTRA) * FND_DHI23_SRB_EXTENSION_UNIT;
    ConfigInfo->NumberOfBuses = FND_BUSES;
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: SrbExtensionSize: %d...\n",
                         ConfigInfo->SrbExtensionSize);
}

ULONG FndDhi23UncachedSize(CrvDeviceExtension* Adapter) {
    ULONG size = FND_DHI23_UNCACHED;
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: Uncached extension base: %d...\n", size);
    if (Adapter->EnableNPIV) {
        // Replaces the base size, whereas target mode below adds to whichever size was chosen.
        // NPIV and target mode together come to 2250000 + 4000000 = 6250000 bytes.
        size = FND_DHI23_UNCACHED_NPIV;
        CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: EnableNPIV: uncached extension: %d...\n",
                             size);
    }
    if (Adapter->TargetOption) {
        size += FND_UNCACHED_TARGET;
        Adapter->NumFcpContext = FND_DHI23_TARGET_FCP_CONTEXTS;
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorFindAdapter: TargetOption: uncached extension: %d...\n", size);
    }
    return size;
}

// The DHI-2/3 road of find-adapter, from the BAR check to the port object and its messages.
ULONG FndFindDhi23Adapter(CrvDeviceExtension* Adapter, PCHAR ArgumentString,
                          PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    if (!FndPrepareDhi23Function(Adapter, ConfigInfo)) {
        return FndFail(Adapter, nullptr, 0, SP_RETURN_NOT_FOUND);
    }
    CrvStorUtilInitParamSlots(Adapter);
    // The reset must come before the names are read, as they are fetched through the polled
    // mailbox. It takes the registers (bar1) first and the adapter memory (bar0) second.
    if (!Dhi23AbPrimitiveReset(Adapter, Adapter->ObjectPool, (PULONG)Adapter->bar1,
                               (PULONG)Adapter->bar0)) {
        CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: Initial reset FAILED...\n");
        return FndFail(Adapter, nullptr, 0, SP_RETURN_ERROR);
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: Initial reset COMPLETE...\n");
    PCHAR parameters =
        CrvStorGetParameterString(Adapter) ? Adapter->parameterString : ArgumentString;
    CrvStorUtilParseParameters(Adapter, parameters, FALSE);
    // As on the DHI-4 road, this precedes the sizing of the uncached memory, which more than
    // doubles with NPIV.
    if (FndRegion22Signed(Adapter) && !Adapter->EnableNPIV) {
        Adapter->EnableNPIV = 1;
        CrvStorUtilUpdateParamValues(Adapter);
    }
    // The BIOS topology wins over the parameter string: read once the string is parsed.
    CrvStorGetBiosData(Adapter);
    Adapter->autoMapEffective = Adapter->AutoMap;
    CrvStorUtilInitialize(Adapter);
    CrvStorAllocateTraceBuffers(Adapter);
    CrvDebugTraceAdapter(Adapter,
                         "CrvStorFindAdapter: %s: Executing: Instance: %d: platform type: x64...\n",
                         CRV_DRIVER_VERSION_TEXT, Adapter->instance);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvStorFindAdapter: Command: %X: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n",
        (ULONG)Adapter->pciCommand, (ULONG)Adapter->pciVendorId, (ULONG)Adapter->pciDeviceId,
        (ULONG)Adapter->pciSubVendorId, (ULONG)Adapter->pciSubSystemId);
    // Done after the parse so that it overrides any configured value. The parameter values are
    // updated to show what is really in force.
    if (CrvSanityIsAmd8131Present()) {
        CrvDebugTraceAdapter(
            Adapter, "CrvStorFindAdapter: AMD bridge found: forcing PciMaxRead to 1024...\n");
        Adapter->PciMaxRead = FND_AMD_PCI_MAX_READ;
        CrvStorUtilUpdateParamValues(Adapter);
    }
    FndConfigureDhi23(Adapter, ConfigInfo);

    ULONG poolSize = Adapter->TargetOption ? FND_DHI23_MAIN_POOL_TARGET : FND_DHI23_MAIN_POOL;
    // Both sizes are already multiples of 8, so the rounding changes nothing at present; it
    // matters only if the constants are changed.
    poolSize = ALIGN_UP_BY(poolSize, FND_DHI23_POOL_ALIGNMENT);
    if (StorPortAllocatePool(Adapter, poolSize, CRV_POOL_TAG, &Adapter->mainPool) !=
            STOR_STATUS_SUCCESS ||
        Adapter->mainPool == nullptr) {
        Adapter->mainPool = nullptr;
        return FndFail(Adapter, nullptr, 0, SP_RETURN_BAD_CONFIG);
    }
    Adapter->mainPoolSize = poolSize;
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: Allocated %d byte main driver pool...\n",
                         poolSize);
    RTL_OSVERSIONINFOEXW version;
    BOOLEAN server = FALSE;
    CrvSanityGetOsVersion(&version, &Adapter->osMajor, &Adapter->osMinor, &server);
    Adapter->osIsServer = server ? 1 : 0;

    ULONG report = FndObtainUncached(Adapter, ConfigInfo, FndDhi23UncachedSize(Adapter));
    if (report != 0) {
        return FndFail(Adapter, nullptr, report, SP_RETURN_ERROR);
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvStorFindAdapter: About to initialize port: ObjectPool: %X...\n",
                         (ULONG)(ULONG_PTR)Adapter->ObjectPool);
    // Same order as on DHI-4: the port is constructed only after the common layer has taken its
    // memory. In target mode the port is given 0 in place of the MSI-X information, which is then
    // not queried at all.
    if (!DhiCommonInitialize(Adapter, Adapter->mainPool, Adapter->uncachedExtension,
                             Adapter->mainPoolSize, Adapter->uncachedSize,
                             Adapter->uncachedPhysical) ||
        !CrvBridgeInitializePort(Adapter, Adapter->ObjectPool,
                                 Adapter->TargetOption ? 0 : CrvStorGetMSIXInfo(Adapter))) {
        CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: Returning SP_RETURN_NOT_FOUND...\n");
        return FndFail(Adapter, nullptr, FND_REPORT_DHI23_PORT, SP_RETURN_NOT_FOUND);
    }
    FndMessageInterrupts(Adapter, ConfigInfo, TRUE);
    CrvStorUtilReadAdapterVpd(Adapter, FALSE);
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: NumberOfBuses: %d...\n",
                         (ULONG)ConfigInfo->NumberOfBuses);
    // The steps from here on use the finished port or the names read earlier, and their results do
    // not turn a found adapter into a failure.
    Adapter->timeIncrement = CrvSanityQueryTimeIncrement();
    CrvSanityReadScsiMap(Adapter->portObject, Adapter->WWPN, &Adapter->bindingTable);
    CrvStorWmiInitialize(Adapter, Adapter->wmiContexts.adapterContext);
    CrvStorWmiLUNInitialize(Adapter, Adapter->wmiContexts.lunContext);
    CrvStorPassiveInitialization(Adapter);
    if (Adapter->EnableAUTH && !CrvAuthPassiveInitialization(Adapter)) {
        CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: Authentication not initialized...\n");
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorFindAdapter: Returning SP_RETURN_FOUND...\n");
    return SP_RETURN_FOUND;
}

}  // namespace

// Storport's entry point: it collects the PCI identity once into the extension and then hands over
// to one of the two roads, which produce the final status.
ULONG CrvStorFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                         PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                         PBOOLEAN Again) {
    UNREFERENCED_PARAMETER(HwContext);
    UNREFERENCED_PARAMETER(BusInformation);
    CrvDeviceExtension* adapter = (CrvDeviceExtension*)DeviceExtension;
    // Much of the later code relies on this clearing: null pointers tell the release path what was
    // not taken, and zero stands for a missing signature or level. Nothing may be stored in the
    // extension before it.
    CrvSanityZeroMemory(adapter, sizeof(*adapter));
    adapter->ObjectPool = CrvStorGetObjectPool(adapter);
    adapter->instance = CrvStorNextAdapterInstance();
    CrvDebugTraceAdapter(adapter, "CrvStorFindAdapter: %s: Enter: Instance: %d...\n",
                         CRV_DRIVER_VERSION_TEXT, adapter->instance);
    // A null and an empty string are treated alike, so the roads below receive one pointer and
    // need no test of their own.
    PCHAR argument = CrvDriver.emptyArgumentString;
    if (ArgumentString != nullptr && ArgumentString[0] != '\0') {
        CrvDebugTraceAdapter(adapter, "CrvStorFindAdapter: Have ArgumentString from STORPort...\n");
        argument = ArgumentString;
    }
    // Set ahead of the first early return, so the caller gets the same answer whatever the outcome
    // of this adapter.
    if (Again != nullptr) {
        *Again = TRUE;
    }
    CrvStorUtilInitParamTable(adapter->parameterValues);

    adapter->pciBusNumber = ConfigInfo->SystemIoBusNumber;
    adapter->pciSlotNumber = ConfigInfo->SlotNumber;
    // All identity and level decisions read this copy, so a short read ends the search here,
    // before any register is mapped.
    if (StorPortGetBusData(adapter, PCIConfiguration, adapter->pciBusNumber, adapter->pciSlotNumber,
                           adapter->pciConfig, FND_CONFIG_SPACE_BYTES) < FND_CONFIG_SPACE_BYTES) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvStorFindAdapter: Short PCI configuration read: Returning SP_RETURN_NOT_FOUND...\n");
        return SP_RETURN_NOT_FOUND;
    }
    USHORT ids[2];
    // Two 16-bit IDs are taken at a time: vendor and device from offsets 0 and 2, and below,
    // subvendor and subsystem from 0x2C and 0x2E.
    RtlCopyMemory(ids, adapter->pciConfig, sizeof(ids));
    adapter->pciVendorId = ids[0];
    adapter->pciDeviceId = ids[1];
    // This is the command register as first found. CrvStorConfigPerrSerr relies on it to know
    // which enables to restore, so it must not be updated later.
    RtlCopyMemory(&adapter->pciCommand, adapter->pciConfig + 4, sizeof(USHORT));
    RtlCopyMemory(ids, adapter->pciConfig + 0x2C, sizeof(ids));
    adapter->pciSubVendorId = ids[0];
    adapter->pciSubSystemId = ids[1];
    CrvStorSetPersonality(adapter);

    if (CrvStorIsDHI4Port(adapter)) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvStorFindAdapter: DHI4 Port detected: VendorID: %X: DeviceID: %X: SubVendorID: %X: SubSystemID: %X...\n",
            (ULONG)adapter->pciVendorId, (ULONG)adapter->pciDeviceId,
            (ULONG)adapter->pciSubVendorId, (ULONG)adapter->pciSubSystemId);
        return CrvStorFindAdapterDHI4(adapter, argument, ConfigInfo);
    }
    return FndFindDhi23Adapter(adapter, argument, ConfigInfo);
}

// The parity-error and SERR enables of the PCI command register, as find-adapter found them.
#define FND_PCI_COMMAND_OFFSET 4
#define FND_PCI_COMMAND_PARITY 0x0040
#define FND_PCI_COMMAND_SERR 0x0100

// Called by the DHI-2/3 reset around a chip reset: the enables that were set at find-adapter are
// cleared (Enable false) or set again, in the configuration copy and in the command register.
// Enables that were clear at find-adapter are never touched.
void CrvStorConfigPerrSerr(CrvDeviceExtension* Adapter, BOOLEAN Enable) {
    // The bits come from the saved pciCommand and not from pciConfig, which this routine changes.
    // After a disable, the copy no longer shows what has to be set again. With pciCommand 0x0146
    // the bits are 0x0140.
    USHORT bits = (USHORT)(Adapter->pciCommand & (FND_PCI_COMMAND_PARITY | FND_PCI_COMMAND_SERR));
    if (bits == 0) {
        return;
    }
    USHORT command = 0;
    RtlCopyMemory(&command, Adapter->pciConfig + FND_PCI_COMMAND_OFFSET, sizeof(command));
    // With those bits, disabling turns 0x0146 into 0x0006 and enabling brings back 0x0146.
    // Starting from the copy keeps its other command bits as they are, and repeating the same call
    // gives the same value.
    command = Enable ? (USHORT)(command | bits) : (USHORT)(command & ~bits);
    // The copy is updated along with the register, since the next call starts from it.
    RtlCopyMemory(Adapter->pciConfig + FND_PCI_COMMAND_OFFSET, &command, sizeof(command));
    StorPortSetBusDataByOffset(Adapter, PCIConfiguration, Adapter->pciBusNumber,
                               Adapter->pciSlotNumber, &command, FND_PCI_COMMAND_OFFSET,
                               sizeof(command));
    CrvDebugTraceAdapter(Adapter, "CrvStorConfigPerrSerr: Enable: %X: pciConfig.Command: %X...\n",
                         (ULONG)Enable, (ULONG)command);
}
