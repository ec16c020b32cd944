// The caching family's start-up: find-adapter (identity, the two windows, keywords, port
// configuration, uncached areas, databases), HwInitialize and the passive routine, the
// initialisation of a firmware that already runs (deregistration, start wait, ring geometry,
// version, INIT FIRMWARE, the timer) and the symbolic node name. PASSIVE, except that the timer
// and recovery run the initialisation at DISPATCH.
#include <fcbytes.h>

#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/params.h"
#include "tvport/core/queues.h"
#include "tvport/core/textlib.h"
#include "tvport/core/tv2xver.h"
#include "tvport/mgmt/wmi.h"

// Storport calls TvKWFindAdapter first. It maps both windows, closes the interrupt mask, and lays
// out the adapter's tables and DMA areas without sending the firmware a command.
// TvKWPassiveInitialization then has TvKWInitAdapter run, either later through
// TvKWPassiveInitRoutine or at once when Storport refuses. TvKWInitAdapter waits for the firmware,
// reads the ring geometry that the request ring code depends on, and sends INIT FIRMWARE. The
// steps share state through flag words in the adapter record: KW_AF_NOT_INITIALISED marks a first
// start, KWFLAG_REINIT a shortened repeat, and KW_DPC_INITIALISED decides who opens the interrupt
// mask.
#define KW_MODEL_NAME "KW Caching HBA"  // the family's fixed model name until the adapter's own
#define KW_START_WAITS 10               // one-second waits for "started"
#define KW_START_WAIT_STALLS 1000       // of 1 ms each
// 200 polls of 40 stalls of 1 ms make 8 seconds, the same span as KW_INIT_PAUSE_SECONDS on a
// normal first start.
#define KW_DUMP_POLLS 200               // crash-dump start: interrupt polls 40 ms apart
#define KW_DUMP_POLL_STALLS 40
#define KW_INIT_PAUSE_SECONDS 8
#define KW_SYMBOLIC_NAME_MAX 95
#define KW_SRBX_BYTES_BS10 13348
#define KW_SRBX_BYTES_BS20 12528
#define KW_SRBX_BYTES_MIN 208
// Storport allocates the request record at whichever of the two sizes TvKWFindKeywords picks, so a
// TvSrbExtension that outgrows the smaller one, 12528 bytes, has to stop the build.
static_assert(KW_SRBX_BYTES_BS10 >= sizeof(TvSrbExtension) &&
                  KW_SRBX_BYTES_BS20 >= sizeof(TvSrbExtension),
              "both registered sizes hold the whole request record");
#define KW_MAX_TRANSFER 0x2000000
#define KW_EXTENSION_BYTES_DUMP 31744  // reported with `dump`; the layout stays the family's
#define KW_BAR0_MIN_BYTES 0x41B00      // every control register the family reads or writes
#define KW_BAR1_MIN_BYTES KW_SH_RINGS  // the shared registers before the rings
#define KW_FABRIC_DEVICES 130
#define KW_FABRIC_LIST_BYTES 2096
#define KW_FABRIC_LIST_OVERFLOW 1488

static_assert(sizeof(KW_MODEL_NAME) - 1 <= 15, "the fixed model name has at most 15 characters");

namespace {

// ---- find-adapter steps
// ---------------------------------------------------------------------------

// Steps 1-3: identity and the two memory ranges. FALSE without two non-empty memory ranges.
BOOLEAN TvKWFindRanges(TvDeviceExtension* Adapter, PUCHAR Pci,
                       PPORT_CONFIGURATION_INFORMATION ConfigInfo, ULONG* Bar0, ULONG* Bar1) {
    // The identity fields come from the caller's copy of PCI configuration space at the standard
    // offsets: device ID at 0x02, revision at 0x08, subsystem IDs at 0x2C and 0x2E. They are
    // filled even when the range search below fails.
    Adapter->CachingFamily |= KWFLAG_FAMILY;
    Adapter->DeviceId = FcReadLe16(Pci + 0x02);
    Adapter->SubVendorId = FcReadLe16(Pci + 0x2C);
    Adapter->SubSystemId = FcReadLe16(Pci + 0x2E);
    Adapter->Revision = Pci[0x08];
    Adapter->KW.InterfaceType = (UCHAR)ConfigInfo->AdapterInterfaceType;
    Adapter->MsiControl = Pci[0x50];
    Adapter->MsiControlNext = Pci[0x52];
    Adapter->ExtraFlags |= TV_XF_MSI_CAPABLE;
    TvDebug(TV_DBG_ERROR, Adapter, "TvKWFindAdapter: mc %x mmc %x mxcap %x mxc %x extraflags %x\n",
            Adapter->MsiControl, Adapter->MsiControlNext, Adapter->MsixCapability,
            Adapter->MsixControl, Adapter->ExtraFlags);
    ULONG found = 0;
    // Takes the first two memory ranges with a length, in list order, and skips I/O port ranges
    // and empty ones. With the list I/O, memory, memory, *Bar0 becomes 1 and *Bar1 becomes 2. The
    // outputs are indexes into AccessRanges, not addresses, and with fewer than two matches the
    // caller must not use them.
    for (ULONG i = 0; i < ConfigInfo->NumberOfAccessRanges && found < 2; i++) {
        const ACCESS_RANGE* range = &(*ConfigInfo->AccessRanges)[i];
        if (range->RangeInMemory && range->RangeLength != 0) {
            *(found == 0 ? Bar0 : Bar1) = i;
            found++;
        }
    }
    return (BOOLEAN)(found == 2);
}

// Step 5: the message-signalled routine when Storport offers its extended functions.
VOID TvKWFindInterrupts(TvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    PVOID table = nullptr;
    // The table pointer starts as null and stays the test for support: without a table no
    // message-signalled routine is registered and TV_XF_MSIX is not set here.
    StorPortNotification(GetExtendedFunctionTable, Adapter, &table);
    Adapter->ExtFunctionTable = table;
    if (table != nullptr) {
        ConfigInfo->HwMSInterruptRoutine = TvKWMsiIsr;
        // InterruptSynchronizeAll makes Storport serialise all messages of the adapter, so
        // TvKWMsiIsr does not run for two messages at once.
        ConfigInfo->InterruptSynchronizationMode = InterruptSynchronizeAll;
        Adapter->ExtraFlags |= TV_XF_MSIX;
    }
}

// Step 6: a set ROM-enable bit is cleared in the device's configuration space.
VOID TvKWClearRomBit(TvDeviceExtension* Adapter, PUCHAR Pci,
                     PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    // Bit 0 of the expansion ROM base register at 0x30 enables ROM decoding. The bit is cleared in
    // the caller's copy first, and the low two bytes of that copy are then written to the device,
    // so both agree and the upper half of the register is left alone.
    if ((Pci[0x30] & 1) == 0) {
        return;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvKWFindAdapter: ROM address bit 0 is set\n");
    Pci[0x30] &= (UCHAR)~1;
    StorPortSetBusDataByOffset(Adapter, PCIConfiguration, ConfigInfo->SystemIoBusNumber,
                               ConfigInfo->SlotNumber, Pci + 0x30, 0x30, 2);
}

// Maps one access range and returns its virtual base, or null on failure. The final FALSE asks for
// memory space rather than I/O space, which fits because TvKWFindRanges accepts memory ranges
// only.
PUCHAR TvKWMap(TvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
               const ACCESS_RANGE* Range) {
    return (PUCHAR)StorPortGetDeviceBase(Adapter, ConfigInfo->AdapterInterfaceType,
                                         ConfigInfo->SystemIoBusNumber, Range->RangeStart,
                                         Range->RangeLength, FALSE);
}

// Undoes whatever part of the mapping exists. Each pointer is tested and then set to null, so it
// works with only BAR0 mapped, as when mapping BAR1 fails, and a second call does nothing.
VOID TvKWUnmap(TvDeviceExtension* Adapter) {
    if (Adapter->KW.Bar1 != nullptr) {
        StorPortFreeDeviceBase(Adapter, Adapter->KW.Bar1);
        Adapter->KW.Bar1 = nullptr;
    }
    if (Adapter->KW.Bar0 != nullptr) {
        StorPortFreeDeviceBase(Adapter, Adapter->KW.Bar0);
        Adapter->KW.Bar0 = nullptr;
    }
}

// Step 11: the keywords, with the family's own rules.
ULONG TvKWFindKeywords(TvDeviceExtension* Adapter, PCHAR S) {
    // Either keyword with the value 1 sets the flag. TvKWFindAdapter clears KWFLAG_NO_HANG_RESET
    // just before this call, so a setting from an earlier find does not survive once the keyword
    // is gone.
    if (TvParameterRaw(S, TV_PARAM_DISABLERESET) == 1 ||
        TvParameterRaw(S, TV_PARAM_RESETDISABLE) == 1) {
        Adapter->CachingFamily |= KWFLAG_NO_HANG_RESET;
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWFindAdapter: Disable reset card if FW hang\n");
    }
    // Only a zero limit gets the default of 30; a value already in the record is kept.
    if (Adapter->KW.RetryLimit == 0) {
        Adapter->KW.RetryLimit = 30;
    }
    const LONG ts = TvParameterRaw(S, TV_PARAM_TS);
    // Each step of ts doubles the count: 1 gives 16, 3 gives 16 << 2 = 64, 7 gives 1024. A value
    // outside 1 to 7 gives 128. The cap below applies to every case, the default included.
    Adapter->NumPhysicalBreaks = ts >= 1 && ts <= 7 ? 16u << (ts - 1) : 128u;
    // No request may need more command entries than the SRB extension holds.
    if (Adapter->NumPhysicalBreaks > KW_MAX_PHYSICAL_BREAKS) {
        Adapter->NumPhysicalBreaks = KW_MAX_PHYSICAL_BREAKS;
    }
    if (ts != TV_PARAM_ABSENT) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWFindAdapter: ts %x PhysicalBreak %x\n", ts,
                Adapter->NumPhysicalBreaks);
    }
    const LONG bs = TvParameterRaw(S, TV_PARAM_BS);
    // Any bs value other than TV_BS_ENTRIES_LARGE selects TV_BS_ENTRIES. The scheme and the
    // extension size must be chosen together: TV_BS_ENTRIES registers 13348 bytes, the large
    // scheme 12528.
    Adapter->CommandScheme = bs == TV_BS_ENTRIES_LARGE ? TV_BS_ENTRIES_LARGE : TV_BS_ENTRIES;
    ULONG srbx = Adapter->CommandScheme == TV_BS_ENTRIES ? KW_SRBX_BYTES_BS10 : KW_SRBX_BYTES_BS20;
    if (srbx < KW_SRBX_BYTES_MIN) {
        srbx = KW_SRBX_BYTES_MIN;
    }
    const LONG qd = TvParameterRaw(S, TV_PARAM_QD);
    // Values outside 1 to 254 are not clamped to the nearer end but replaced by 254, so qd=0 gives
    // the full depth and not a depth of 1.
    Adapter->LunQueueDepth = (USHORT)(qd >= 1 && qd <= 254 ? qd : 254);
    // Only an explicit 0 turns KW_DPC_USE off; every other result turns it on. The else branch
    // sets the bit again, so a value cleared by an earlier find does not stick.
    if (TvParameterRaw(S, TV_PARAM_DPC) == 0) {
        Adapter->DpcWord &= (USHORT)~KW_DPC_USE;
    } else {
        Adapter->DpcWord |= KW_DPC_USE;
    }
    if (TvParameterRaw(S, TV_PARAM_BIND) == 1) {
        Adapter->ExtendedFlags |= TV_EF_BIND_PID;
        TvDebug(TV_DBG_FLOW, Adapter, "TvKWFindAdapter: bind=1 means tracking by PID, EF %x\n",
                Adapter->ExtendedFlags);
    }
    return srbx;
}

// Step 12: the port configuration Storport reads back.
VOID TvKWFillPortConfiguration(TvDeviceExtension* Adapter,
                               PPORT_CONFIGURATION_INFORMATION ConfigInfo, ULONG SrbExtension,
                               BOOLEAN Dump) {
    ConfigInfo->MaximumTransferLength = KW_MAX_TRANSFER;
    // Must follow TvKWFindKeywords, which computes both the break count and the SRB extension size
    // passed in here.
    ConfigInfo->NumberOfPhysicalBreaks = Adapter->NumPhysicalBreaks;
    Adapter->MaxTransferLength = KW_MAX_TRANSFER;
    ConfigInfo->MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    ConfigInfo->CachesData = FALSE;
    // Full duplex lets Storport run StartIo at the same time as the interrupt and DPC path, so
    // state used by both sides, such as the ring indexes, needs the start-I/O lock.
    ConfigInfo->SynchronizationModel = StorSynchronizeFullDuplex;
    // The dump size changes only what Storport is told. TvKWFindDatabases limits its layout by the
    // registered size and KW_EXTENSION_BYTES, not by this field.
    ConfigInfo->DeviceExtensionSize = Dump ? KW_EXTENSION_BYTES_DUMP : KW_EXTENSION_BYTES;
    ConfigInfo->SrbExtensionSize = SrbExtension;
    ConfigInfo->DmaWidth = Width32Bits;
    ConfigInfo->SpecificLuExtensionSize = 0;
    ConfigInfo->AlignmentMask = 0;
    ConfigInfo->BufferAccessScsiPortControlled = TRUE;
    ConfigInfo->MaximumNumberOfTargets = KW_DEVICE_CAPACITY;
    ConfigInfo->ScatterGather = TRUE;
    ConfigInfo->Master = TRUE;
    ConfigInfo->ResetTargetSupported = TRUE;
    ConfigInfo->MaximumNumberOfLogicalUnits = 255;
    ConfigInfo->WmiDataProvider = TRUE;
    ConfigInfo->SrbType = SRB_TYPE_SCSI_REQUEST_BLOCK;
    TvWmiInitialize(Adapter);
    // The same field carries question and answer: Storport enters whether the system supports
    // 64-bit DMA, and the driver overwrites it with its own support. TV_AF_DMA64 records the
    // result, so this has to run after TvKWFindAdapter has zeroed AdapterFlags.
    if (ConfigInfo->Dma64BitAddresses == SCSI_DMA64_SYSTEM_SUPPORTED) {
        ConfigInfo->Dma64BitAddresses = SCSI_DMA64_MINIPORT_SUPPORTED;
        ConfigInfo->Dma32BitAddresses = FALSE;
        Adapter->AdapterFlags |= TV_AF_DMA64;
    } else {
        ConfigInfo->Dma32BitAddresses = TRUE;
    }
}

// Step 15: the uncached extension, aligned to 64 bytes, and the physical address of each area.
BOOLEAN TvKWFindUncached(TvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    ULONG bytes = sizeof(TvKWUncachedAreas);
    // The larger minimum is requested only outside crash-dump mode; a dump start asks for just the
    // size of the areas.
    if (!TvDriver.CrashDump && bytes < KW_UNCACHED_MINIMUM) {
        bytes = KW_UNCACHED_MINIMUM;
    }
    PUCHAR base =
        (PUCHAR)StorPortGetUncachedExtension(Adapter, ConfigInfo, bytes + KW_UNCACHED_ALIGN);
    if (base == nullptr) {
        return FALSE;
    }
    Adapter->UncachedBase = base;
    Adapter->UncachedBytes = bytes + KW_UNCACHED_ALIGN;
    // Rounds up to the next multiple of KW_UNCACHED_ALIGN: with 64, base 0x1010 becomes 0x1010 +
    // 63 = 0x104F, masked to 0x1040. The start moves by at most 63 bytes, which the extra
    // KW_UNCACHED_ALIGN bytes in the request cover. UncachedBase keeps the address Storport
    // returned.
    PUCHAR aligned =
        (PUCHAR)(((ULONG_PTR)base + KW_UNCACHED_ALIGN - 1) & ~(ULONG_PTR)(KW_UNCACHED_ALIGN - 1));
    Adapter->UncachedExtension = aligned;
    Adapter->KW.UncachedAligned = aligned;
    TvKWUncachedAreas* areas = (TvKWUncachedAreas*)aligned;
    // The order of this list defines the area index. Area and AreaPhysical are filled with the
    // same index, so reordering it changes which buffer each index means for both the virtual and
    // the physical address.
    PUCHAR starts[TV_KW_AREAS] = {areas->PassThrough, areas->Request, areas->Response,
                                  areas->TargetData, areas->Driver};
    for (ULONG i = 0; i < TV_KW_AREAS; i++) {
        ULONG length = 0;
        Adapter->KW.Area[i] = starts[i];
        Adapter->KW.AreaPhysical[i] =
            (ULONG64)StorPortGetPhysicalAddress(Adapter, nullptr, starts[i], &length).QuadPart;
    }
    return TRUE;
}

// Step 16: the device table behind the fixed record and the host table behind it, both inside
// the layout the family keeps for itself (at most KW_EXTENSION_BYTES of the extension). FALSE
// when the registered extension cannot hold the device table.
BOOLEAN TvKWFindDatabases(TvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    const ULONG registered = TvRegisteredExtensionBytes();
    // The layout uses the smaller of the registered size and the family's own size. It must not
    // run past what was really allocated, and it does not spread into a larger extension.
    const ULONG family = registered < KW_EXTENSION_BYTES ? registered : KW_EXTENSION_BYTES;
    const ULONG devices = (ULONG)((sizeof(TvDeviceExtension) + 7) & ~(ULONG_PTR)7);
    const ULONG queue = devices + KW_DEVICE_CAPACITY * sizeof(TvDeviceDataEntry);
    // The order behind the fixed record is device table, one queue descriptor, host table. These
    // are byte offsets from Adapter; the device and host offsets are rounded up to 8, so an end at
    // 0x1003 would move to 0x1008.
    const ULONG hosts = (ULONG)((queue + sizeof(TvQueueDescriptor) + 7) & ~(ULONG_PTR)7);
    // Checked before any pointer is stored. If hosts equals family the layout is still accepted,
    // and the host table then simply has zero entries.
    if (hosts > family) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWFindAdapter: extension %x cannot hold %d device entries\n", registered,
                KW_DEVICE_CAPACITY);
        return FALSE;
    }
    Adapter->DeviceDatabase = (TvDeviceDataEntry*)((PUCHAR)Adapter + devices);
    Adapter->KW.Queue = (TvQueueDescriptor*)((PUCHAR)Adapter + queue);
    TvZeroMemory(Adapter->KW.Queue, sizeof(TvQueueDescriptor));
    // The descriptor is zeroed before it is linked back to the adapter. Outstanding points into
    // the descriptor itself, so the descriptor must not be copied or moved without setting that
    // pointer again.
    Adapter->KW.Queue->Adapter = Adapter;
    Adapter->KW.Queue->SlotCount = KW_SLOTS;
    Adapter->KW.Queue->Outstanding = Adapter->KW.Queue->OutstandingTable;
    Adapter->HostDatabase = (TvHostDataEntry*)((PUCHAR)Adapter + hosts);
    // The host table takes whatever space remains, rounded down to whole entries, so a larger
    // TvDeviceDataEntry or TvDeviceExtension shrinks it. NumHost is 16 bits wide, hence the limit
    // of 0xFFFF instead of a cut-off value.
    ULONG hostCount = (family - hosts) / sizeof(TvHostDataEntry);
    Adapter->NumDb = KW_DEVICE_CAPACITY;
    Adapter->NumHost = (USHORT)(hostCount > 0xFFFF ? 0xFFFF : hostCount);
    Adapter->DeviceCount = 0;
    Adapter->LastHostSlot = 0;
    Adapter->NBus = 1;
    ConfigInfo->NumberOfBuses = 1;
    ConfigInfo->InitiatorBusId[0] = (CHAR)KW_INITIATOR_BUS_ID;
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvKWFindAdapter: support dcount %d hcount %d, ddb p=%x, nbus %d, ntarget %d\n",
            Adapter->NumDb, Adapter->NumHost, (ULONG)(ULONG_PTR)Adapter->DeviceDatabase,
            Adapter->NBus, KW_DEVICE_CAPACITY);
    Adapter->CurrRcpConfig = TV_TOPOLOGY_NONE;
    return TRUE;
}

// Logs the outcome and returns Status unchanged. Every exit of TvKWFindAdapter goes through here,
// so each result leaves one [END] line with the final *Again and adapter flags.
ULONG TvKWFindEnd(TvDeviceExtension* Adapter, ULONG Status, PBOOLEAN Again) {
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWFindAdapter: [END] [ReturnStatus %lx Again %x], %x\n",
            Status, *Again, Adapter->AdapterFlags);
    return Status;
}

// ---- initialisation steps
// ---------------------------------------------------------------------------

// Step 1e-f: deregistration when the firmware asks for it, then up to ten one-second waits for
// "started". TRUE started; FALSE with *Failed for FW Initialization Failure; FALSE alone when the
// firmware did not start in time.
BOOLEAN TvKWWaitStarted(TvDeviceExtension* Adapter, ULONG Code, BOOLEAN* Failed) {
    *Failed = FALSE;
    if (Code >= KW_AE_DEREGISTER_FIRST && Code <= KW_AE_DEREGISTER_LAST &&
        TvKWRead1(Adapter, KW_SH_DEREGISTER_FLAG) == 1) {
        // The mailbox needs a doorbell value before TvKWReadGeometry has supplied one, so it is
        // taken from the upper half of this register: 0x00120000 gives 0x12. TvKWReadGeometry
        // later replaces it.
        Adapter->KW.MailboxDoorbell = (USHORT)(TvKWRead1(Adapter, KW_SH_DEREGISTER_DOORBELL) >> 16);
        ULONG out[KW_MAILBOX_OUT_REGS];
        const ULONG in[1] = {KW_MBC_DEREGISTER_DRIVER};
        // A failed deregistration is only logged. Whether the start goes on depends solely on the
        // event code polled below.
        if (!TvKWMailboxCmdEx(Adapter, out, 1, 1, in)) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWInitAdapter: Deregistr Driver cmd failed %x\n",
                    out[0]);
        }
    }
    // Ten rounds of 1000 stalls of 1 ms bound the wait to about ten seconds. The stalls are busy
    // waits because this also runs at DISPATCH or higher, where sleeping is not allowed. A
    // reported failure code ends the wait at once.
    for (ULONG wait = 0; wait < KW_START_WAITS; wait++) {
        const ULONG code = TvKWRead1(Adapter, KW_SH_ASYNC_EVENT);
        if (code == KW_AE_STARTED) {
            return TRUE;
        }
        if (code == KW_AE_INIT_FAILURE) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvKWInitAdapter: Fw Initialization Failure (%x), MB1= %x\n", code,
                    TvKWRead1(Adapter, KW_SH_ASYNC_EVENT + 4));
            *Failed = TRUE;
            return FALSE;
        }
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWInitAdapter: wait one second, AsyncEventReg 0 = %x\n",
                code);
        for (ULONG ms = 0; ms < KW_START_WAIT_STALLS; ms++) {
            StorPortStallExecution(1000);
        }
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWInitAdapter: FW not started\n");
    return FALSE;
}

// Step 2: the ring geometry the started firmware reports. FALSE, logged, when a depth is 0 or the
// rings do not fit the shared window.
BOOLEAN TvKWReadGeometry(TvDeviceExtension* Adapter) {
    TvKWFields* kw = &Adapter->KW;
    ULONG ae[8];
    // Register 0 holds the event code that the wait already looked at, so ae[0] is never filled
    // and must not be read. ae[1] to ae[4] become CardAddress[0] to CardAddress[3].
    for (ULONG i = 1; i < 8; i++) {
        ae[i] = TvKWRead1(Adapter, KW_SH_ASYNC_EVENT + i * 4);
    }
    for (ULONG i = 0; i < 4; i++) {
        kw->CardAddress[i] = ae[i + 1];
    }
    TvDebug(
        TV_DBG_ALWAYS, Adapter,
        "TvKWInitAdapter: RequestQueue=%x:%x, ResponseQueue=%x:%x, ReqQDepth=%d, RspQDepth=%d, AsyncEvent7=%x\n",
        ae[2], ae[1], ae[4], ae[3], ae[5], ae[6], ae[7]);
    // The sum is done in 64 bits on masked depths, so it cannot wrap: with 64-byte entries the
    // largest result is (65535 + 65535) * 64 = 8388480. The unmasked depths are tested separately
    // below, because 0x10008 would otherwise pass as 8.
    const ULONG64 ringBytes = ((ULONG64)(ae[5] & 0xFFFF) + (ae[6] & 0xFFFF)) * KW_ENTRY_BYTES;
    if (ae[5] == 0 || ae[6] == 0 || ae[5] > 0xFFFF || ae[6] > 0xFFFF ||
        KW_SH_RINGS + ringBytes > kw->Bar1Length) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWInitAdapter: ring depths %x %x do not fit the shared window of %x bytes\n",
                ae[5], ae[6], kw->Bar1Length);
        // Depth 0 marks the ring as unusable: TvKWAdvanceRequestSlot and
        // TvKWReserveReqQueueEntries both return FALSE on it, so no entry is written through
        // pointers from an earlier geometry.
        kw->RequestDepth = 0;
        kw->ResponseDepth = 0;
        return FALSE;
    }
    kw->RequestDepth = (USHORT)ae[5];
    kw->ResponseDepth = (USHORT)ae[6];
    // One register carries both doorbells: 0x00050003 gives ring doorbell 3 and mailbox doorbell
    // 5. TvKWPublishRequests writes the ring value each time it publishes.
    kw->RingDoorbell = (USHORT)ae[7];
    kw->MailboxDoorbell = (USHORT)(ae[7] >> 16);
    kw->RequestRing = kw->Bar1 + KW_SH_RINGS;
    // The response ring follows directly behind the request ring. With a request depth of 8 and
    // 64-byte entries it starts 512 bytes further on, which is why both depths were checked
    // together against the window.
    kw->ResponseRing = kw->RequestRing + (ULONG)kw->RequestDepth * KW_ENTRY_BYTES;
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvKWInitAdapter: pBA1Reg=%p, pRequestQueue=%p, pResponseQueue=%p\n", kw->Bar1,
            kw->RequestRing, kw->ResponseRing);
    kw->RequestNext = kw->RequestRing;
    kw->ResponseNext = kw->ResponseRing;
    // Equal in and out indexes mean an empty ring. The slot addresses above must be reset together
    // with the indexes, since TvKWAdvanceRequestSlot steps address and index side by side and
    // relies on them naming the same entry.
    kw->RequestIn = kw->RequestOutCached = kw->ResponseIn = kw->ResponseOut = 0;
    return TRUE;
}

// The next decimal number of the version text from *Position on, never beyond Length.
UCHAR TvKWNextVersionNumber(const CHAR* Text, ULONG Length, ULONG* Position) {
    ULONG p = *Position;
    // Skips anything that is not a digit, then reads one run of digits. On "5.03.26" three calls
    // give 5, 3 and 26. When no digits are left the result is 0, so a short text leaves the
    // remaining fields at zero.
    while (p < Length && (Text[p] < '0' || Text[p] > '9')) {
        p++;
    }
    ULONG value = 0;
    while (p < Length && Text[p] >= '0' && Text[p] <= '9') {
        value = value * 10 + (ULONG)(Text[p] - '0');
        // Clamping inside the loop keeps the value from overflowing however long the run is, while
        // all its digits are still consumed: "300" returns 255, and the next call starts behind it
        // instead of at a leftover digit.
        if (value > 0xFF) {
            value = 0xFF;  // a version field is one byte
        }
        p++;
    }
    *Position = p;
    return (UCHAR)value;
}

// Step 3: About Firmware and the version fields.
VOID TvKWReadVersion(TvDeviceExtension* Adapter) {
    ULONG out[KW_MAILBOX_OUT_REGS];
    const ULONG in[1] = {KW_MBC_ABOUT_FIRMWARE};
    if (!TvKWMailboxCmdEx(Adapter, out, 1, 4, in)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWInitAdapter: About Firmware cmd failed %x, MB1 %x\n",
                out[0], out[1]);
        // Old numbers must not remain after a failed query. Initialisation carries on regardless,
        // and the symbolic name then shows version 0.00.00.00.
        TvZeroMemory(Adapter->FwVersion, sizeof(Adapter->FwVersion));
        return;
    }
    CHAR text[17];
    for (ULONG r = 0; r < 4; r++) {
        // Each register holds four characters, lowest byte first: 0x30302E35 becomes "5.00". Four
        // registers fill 16 bytes, and the seventeenth is the terminator that the %s below needs.
        FcWriteLe32((PUCHAR)text + r * 4, out[r + 1]);
    }
    text[16] = 0;
    ULONG length = 0;
    while (length < 16 && text[length] != 0) {
        length++;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWInitAdapter: Firmware version %s\n", text);
    ULONG position = 0;
    for (ULONG i = 0; i < 4; i++) {
        Adapter->FwVersion[i] = TvKWNextVersionNumber(text, length, &position);
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWInitAdapter: Firmware version %x,%x.%x %x\n",
            Adapter->FwVersion[0], Adapter->FwVersion[1], Adapter->FwVersion[2],
            Adapter->FwVersion[3]);
}

// Step 12: the tail every initialisation ends with, also after "FW not started".
VOID TvKWInitTail(TvDeviceExtension* Adapter) {
    // Devices still marked online drop to not ready. This matters most after "FW not started",
    // where TvKWInitAdapter returns before the loop that sets every device offline.
    for (ULONG d = 0; d < Adapter->NumDb && Adapter->DeviceDatabase != nullptr; d++) {
        if (Adapter->DeviceDatabase[d].DeviceState == TV_DS_ONLINE) {
            Adapter->DeviceDatabase[d].DeviceState = TV_DS_NOT_READY;
        }
    }
    Adapter->AdapterFlags &= ~(TV_AF_SYSTEM_ERROR | TV_AF_CLEANUP_AFTER_RESET | KW_AF_FULL_UPDATE |
                               KW_AF_PORT_UPDATE_QUEUED);
    Adapter->CachingFamily &= ~(KWFLAG_PROC_SYSTEM_RESET | KWFLAG_IN_RESPONSES);
    TvKWFields* kw = &Adapter->KW;
    kw->PortUpdateState = 0;
    kw->NotReadySeconds = 0;
    Adapter->CurrRcpConfig = TV_TOPOLOGY_NONE;
    kw->PortUpdCompPending = 0;
    kw->IoctlCompPending = 0;
    kw->InitCount32 = 0;
    kw->InitCount16 = 0;
    Adapter->LinkSpeed = 8;
}

// Steps 13-14: the crash-dump start polls the interrupt routine; the timer is armed once.
VOID TvKWInitFinish(TvDeviceExtension* Adapter, BOOLEAN First) {
    if (First && TvDriver.CrashDump) {
        for (ULONG poll = 0; poll < KW_DUMP_POLLS; poll++) {
            // Interrupts are not relied on in a dump start, so the interrupt routine is called
            // directly, with all ones in place of a message number.
            TvKWIsr(Adapter, (ULONG)-1);
            for (ULONG ms = 0; ms < KW_DUMP_POLL_STALLS; ms++) {
                StorPortStallExecution(1000);
            }
        }
    }
    // The flag keeps a later initialisation from requesting a second timer call on top of the
    // running one. It is set before the request, and TvKWFindAdapter clears it along with all
    // other adapter flags.
    if (!(Adapter->AdapterFlags & TV_AF_TIMER_ARMED)) {
        Adapter->AdapterFlags |= TV_AF_TIMER_ARMED;
        StorPortNotification(RequestTimerCall, Adapter, TvKWTimer, (ULONG)KW_TIMER_PERIOD_US);
    }
}

// A re-initialisation opens the interrupt mask the interrupt routine or recovery closed; the
// first one leaves it to the passive routine, which opens it once the DPC exists.
VOID TvKWOpenMask(TvDeviceExtension* Adapter) {
    // In the passive start KW_DPC_INITIALISED is clear at this point, so nothing is written. When
    // Storport refused passive initialisation outside a crash dump, the DPC already exists and the
    // mask opens here. A stopped adapter keeps its mask as it is.
    if ((Adapter->DpcWord & KW_DPC_INITIALISED) && !(Adapter->AdapterFlags & TV_AF_STOPPED)) {
        TvKWWrite0(Adapter, KW_REG_INTERRUPT_MASK, KW_MASK_ALL_SOURCES);
    }
}

}  // namespace

// Runs the find steps in a fixed order and returns SP_RETURN_FOUND only when all have succeeded.
// Without two memory ranges it returns SP_RETURN_NOT_FOUND; every later failure returns
// SP_RETURN_ERROR with any mapped window released. *Again is TRUE on return only after success.
ULONG TvKWFindAdapter(TvDeviceExtension* Adapter, PVOID HwContext, PUCHAR PciConfig,
                      PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                      PBOOLEAN Again) {
    TV_ASSERT_IRQL(PASSIVE_LEVEL);
    UNREFERENCED_PARAMETER(HwContext);
    ULONG bar0 = 0;
    ULONG bar1 = 0;
    const BOOLEAN ranges = TvKWFindRanges(Adapter, PciConfig, ConfigInfo, &bar0, &bar1);
    // *Again is read before it is overwritten: its incoming value serves as the dump flag, which
    // selects the reported extension size and the bus change mode.
    const BOOLEAN dump = *Again;
    *Again = FALSE;
    if (!ranges) {
        return TvKWFindEnd(Adapter, SP_RETURN_NOT_FOUND, Again);
    }
    const ACCESS_RANGE* range0 = &(*ConfigInfo->AccessRanges)[bar0];
    const ACCESS_RANGE* range1 = &(*ConfigInfo->AccessRanges)[bar1];
    if (range0->RangeLength < KW_BAR0_MIN_BYTES || range1->RangeLength < KW_BAR1_MIN_BYTES) {
        // A window shorter than the registers the family uses would have them written blind.
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWFindAdapter: windows too short (len %x %x)\n",
                range0->RangeLength, range1->RangeLength);
        return TvKWFindEnd(Adapter, SP_RETURN_ERROR, Again);
    }
    TvDebug(
        TV_DBG_ALWAYS, Adapter,
        "TvKWFindAdapter: Found %04x %04x %04x %04x, BAR 0 %lx:%lx (len %x), cmd %x af %x ef %x\n",
        Adapter->DeviceId, Adapter->SubVendorId, Adapter->SubSystemId, Adapter->Revision,
        range0->RangeStart.HighPart, range0->RangeStart.LowPart, range0->RangeLength,
        FcReadLe16(PciConfig + 0x04), Adapter->AdapterFlags, Adapter->ExtendedFlags);
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWFindAdapter: BAR 1 %lx:%lx (len %x), interrupt %x\n",
            range1->RangeStart.HighPart, range1->RangeStart.LowPart, range1->RangeLength,
            ConfigInfo->BusInterruptLevel);
    // Has to come before the steps that set adapter flags, namely TV_AF_DMA64 and
    // KW_AF_NOT_INITIALISED; clearing later would lose them.
    Adapter->AdapterFlags = 0;
    TvKWFindInterrupts(Adapter, ConfigInfo);
    TvKWClearRomBit(Adapter, PciConfig, ConfigInfo);

    Adapter->KW.Bar0 = TvKWMap(Adapter, ConfigInfo, range0);
    if (Adapter->KW.Bar0 == nullptr) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWFindAdapter: Fail to map BAR0\n");
        TvLogError(Adapter, nullptr, TV_ERR_MAP_FAILED, 0);
        return TvKWFindEnd(Adapter, SP_RETURN_ERROR, Again);
    }
    // SlotNumber packs the device number in bits 0 to 4 and the function in bits 5 to 7: 0x23 is
    // device 3, function 1.
    Adapter->FunctionNumber = (USHORT)((ConfigInfo->SlotNumber >> 5) & 7);
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWFindAdapter: function %x interrupt pin %x\n",
            Adapter->FunctionNumber, PciConfig[0x3D]);
    Adapter->KW.Bar1 = TvKWMap(Adapter, ConfigInfo, range1);
    if (Adapter->KW.Bar1 == nullptr) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWFindAdapter: Fail to map BAR1\n");
        TvLogError(Adapter, nullptr, TV_ERR_MAP_FAILED, 1);
        TvKWUnmap(Adapter);
        return TvKWFindEnd(Adapter, SP_RETURN_ERROR, Again);
    }
    // TvKWReadGeometry checks the rings reported by the firmware against this length.
    Adapter->KW.Bar1Length = range1->RangeLength;

    // Needs BAR0 mapped. The mask stays closed until TvKWPassiveInitRoutine or TvKWOpenMask opens
    // it, so the adapter raises no interrupt while the tables and the DPC do not exist yet.
    TvKWWrite0(Adapter, KW_REG_INTERRUPT_MASK, KW_MASK_NONE);
    Adapter->ExtraFlags &= ~TV_XF_NVFLASH;
    // TvKWInitAdapter takes this flag, without TV_AF_RESTART, as the sign of a first start. It is
    // cleared only after INIT FIRMWARE succeeds.
    Adapter->AdapterFlags |= KW_AF_NOT_INITIALISED;
    Adapter->CachingFamily &= ~KWFLAG_NO_HANG_RESET;
    Adapter->KW.ExecutionThrottle = 256;
    FcWriteLe16(&Adapter->Nvram[TV_NVR_EXECUTION_THROTTLE], 256);
    const ULONG srbx = TvKWFindKeywords(Adapter, ArgumentString);
    TvKWFillPortConfiguration(Adapter, ConfigInfo, srbx, dump);

    Adapter->SnsMethod = 3;
    Adapter->ExtendedFlags |= TV_EF_ULPTO;
    Adapter->BusChangeMode = dump ? TV_BUS_CHANGE_NEVER : TV_BUS_CHANGE_EVERY_PASS;
    // These three values sit in the driver-wide TvDriver and not in the adapter record, so they
    // apply to every adapter the driver serves.
    TvDriver.FabricDeviceCount = KW_FABRIC_DEVICES;
    TvDriver.NsListBytes = KW_FABRIC_LIST_BYTES;
    TvDriver.NsListOverflowBytes = KW_FABRIC_LIST_OVERFLOW;

    // Follows TvKWFillPortConfiguration because Storport uses the DMA settings in ConfigInfo when
    // it allocates the uncached extension.
    if (!TvKWFindUncached(Adapter, ConfigInfo)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWFindAdapter: Fail to allocate noncached memory\n");
        TvLogError(Adapter, nullptr, TV_ERR_UNCACHED_REFUSED, 0);
        TvKWUnmap(Adapter);
        return TvKWFindEnd(Adapter, SP_RETURN_ERROR, Again);
    }
    if (!TvKWFindDatabases(Adapter, ConfigInfo)) {
        TvKWUnmap(Adapter);
        return TvKWFindEnd(Adapter, SP_RETURN_ERROR, Again);
    }
    Adapter->BusNumber = ConfigInfo->SystemIoBusNumber;
    Adapter->SlotNumber = ConfigInfo->SlotNumber;
    Adapter->InterruptLevel = ConfigInfo->BusInterruptLevel;
    Adapter->RegisterRangeStart = range0->RangeStart.LowPart;
    Adapter->RegisterRangeLength = range0->RangeLength;
    *Again = TRUE;
    Adapter->KW.FwInitialized = 0;
    Adapter->Found = 1;
    return TvKWFindEnd(Adapter, SP_RETURN_FOUND, Again);
}

// Chooses where the firmware start runs. If Storport accepts passive initialisation, this returns
// TRUE before the firmware has been touched, and the outcome of the start is not part of the
// return value. If refused, TvKWInitAdapter runs here and its result is returned.
BOOLEAN TvKWPassiveInitialization(TvDeviceExtension* Adapter) {
    if (StorPortEnablePassiveInitialization(Adapter, TvKWPassiveInitRoutine)) {
        PERF_CONFIGURATION_DATA perf;
        TvZeroMemory(&perf, sizeof(perf));
        perf.Version = STOR_PERF_VERSION_4;
        perf.Size = sizeof(perf);
        // TRUE makes this a query. Only if it succeeds is the structure sent again with FALSE to
        // set options, and Flags is then overwritten so that DPC redirection is the one option
        // requested. A refusal of either call is logged and does not stop the start.
        ULONG status = StorPortInitializePerfOpts(Adapter, TRUE, &perf);
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvKWPassiveInitialization: StorPortInitializePerfOpts query ret %x, v %x sz %x flg %x ch %x\n",
            status, perf.Version, perf.Size, perf.Flags, perf.ConcurrentChannels);
        if (status == STOR_STATUS_SUCCESS) {
            perf.Flags = STOR_PERF_DPC_REDIRECTION;
            status = StorPortInitializePerfOpts(Adapter, FALSE, &perf);
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvKWPassiveInitialization: StorPortInitializePerfOpts query ret %x\n", status);
        }
        return TRUE;
    }
    // Refused: the start runs here. Outside crash-dump mode the DPC is still used, so the
    // response ring and the deferred work have their road.
    if (!TvDriver.CrashDump) {
        // The DPC comes before TvKWInitAdapter here, the reverse of the passive routine: with the
        // bit set, TvKWOpenMask at the end of the start opens the mask, and no later step does so
        // on this path.
        StorPortInitializeDpc(Adapter, &Adapter->AdapterDpc, TvKWAdapterDpc);
        Adapter->DpcWord |= KW_DPC_INITIALISED;
    }
    return TvKWInitAdapter(Adapter);
}

// The order is the point: clearing KW_DPC_INITIALISED keeps TvKWOpenMask from acting inside
// TvKWInitAdapter, then the DPC is created, and only then is the mask opened. Opening it earlier
// could let an interrupt queue a DPC that has not been initialised.
BOOLEAN TvKWPassiveInitRoutine(PVOID DeviceExtension) {
    TV_ASSERT_IRQL(PASSIVE_LEVEL);
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    adapter->DpcWord &= (USHORT)~KW_DPC_INITIALISED;
    TvKWInitAdapter(adapter);
    StorPortInitializeDpc(adapter, &adapter->AdapterDpc, TvKWAdapterDpc);
    adapter->DpcWord |= KW_DPC_INITIALISED;
    TvKWWrite0(adapter, KW_REG_INTERRUPT_MASK, KW_MASK_ALL_SOURCES);
    return TRUE;
}

// Passes the message on to TvKWIsr and claims the interrupt whatever that finds; a
// message-signalled interrupt is not shared with other devices.
BOOLEAN TvKWMsiIsr(PVOID DeviceExtension, ULONG MessageId) {
    TvKWIsr((TvDeviceExtension*)DeviceExtension, MessageId);
    return TRUE;
}

// PASSIVE from the passive routine, DIRQL as HwInitialize when passive initialisation was
// refused, DISPATCH from the timer and recovery (under the start-I/O lock).
BOOLEAN TvKWInitAdapter(TvDeviceExtension* Adapter) {
    // Both flags are sampled before any step changes them, because INIT FIRMWARE success clears
    // KW_AF_NOT_INITIALISED while the pause and the dump polls further down still need to know
    // that this was a first start.
    const BOOLEAN first = (BOOLEAN)((Adapter->AdapterFlags & KW_AF_NOT_INITIALISED) &&
                                    !(Adapter->AdapterFlags & TV_AF_RESTART));
    const BOOLEAN reinit = (BOOLEAN)((Adapter->CachingFamily & KWFLAG_REINIT) != 0);
    // A re-initialisation skips the register preparation and the wait for "started", and goes
    // straight to reading the geometry.
    if (!reinit) {
        Adapter->BusChange = 0;
        Adapter->AdapterFlags &= ~TV_AF_DISABLED;
        const ULONG source = TvKWRead0(Adapter, KW_REG_PCIE_MODULE_SOURCE);
        const ULONG target = TvKWRead0(Adapter, KW_REG_PCIE_MODULE_TARGET);
        // Combines the upper half of the source register with the lower half of the target: source
        // 0xAABB1122 and target 0xCCDD3344 write 0xAABB3344.
        TvKWWrite0(Adapter, KW_REG_PCIE_MODULE_TARGET, (source & 0xFFFF0000) | (target & 0xFFFF));
        const ULONG status = TvKWRead0(Adapter, KW_REG_HOST_STATUS);
        if (status != KW_STS_UNREACHABLE && (status & KW_STS_DRIVER_BITS) != 0) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvKWInitAdapter: Clear pending interrupt, Vallor2HostStsReg = %x\n", status);
            TvKWWrite0(Adapter, KW_REG_HOST_STATUS, KW_ACK_ALL);
        }
        const ULONG code = TvKWRead1(Adapter, KW_SH_ASYNC_EVENT);
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWInitAdapter: AsyncEvent0 = %x\n", code);
        BOOLEAN failed = FALSE;
        // A firmware already reporting "started" is neither deregistered nor waited for. A
        // reported failure returns FALSE without arming the timer. A firmware that is merely late
        // returns TRUE with KWFLAG_POLL_FW_STARTED set and the timer armed, while
        // KW_AF_NOT_INITIALISED stays set because no INIT FIRMWARE was sent.
        if (code != KW_AE_STARTED && !TvKWWaitStarted(Adapter, code, &failed)) {
            if (failed) {
                return FALSE;
            }
            Adapter->CachingFamily |= KWFLAG_POLL_FW_STARTED;
            TvKWInitTail(Adapter);
            TvKWInitFinish(Adapter, first);
            return TRUE;
        }
    }
    if (!TvKWReadGeometry(Adapter)) {
        Adapter->CachingFamily &= ~KWFLAG_REINIT;
        return FALSE;
    }
    TvKWReadVersion(Adapter);
    TvZeroMemory(Adapter->ModelText, sizeof(Adapter->ModelText));
    TvStrCopyN(Adapter->ModelText, KW_MODEL_NAME, sizeof(Adapter->ModelText));
    // Builds its text from ModelText and FwVersion, so both must be filled first.
    TvKWSymbolicNodeName(Adapter);
    for (ULONG d = 0; d < Adapter->NumDb && Adapter->DeviceDatabase != nullptr; d++) {
        if (Adapter->DeviceDatabase[d].DeviceState != TV_DS_OFFLINE) {
            Adapter->DeviceDatabase[d].DeviceState = TV_DS_OFFLINE;
            Adapter->DeviceDatabase[d].DeviceFlags &= ~TV_DF_PUBLIC;
        }
    }
    Adapter->CachingFamily |= KWFLAG_POST_INIT;
    Adapter->AdapterState = KW_FW_INITIALISING;
    Adapter->KW.WorkPending = 1;

    ULONG out[KW_MAILBOX_OUT_REGS];
    const ULONG in[2] = {KW_MBC_INIT_FIRMWARE, 0};
    if (!TvKWMailboxCmdEx(Adapter, out, 2, 2, in)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWInitAdapter: INIT FIRMWARE cmd failed %x, MB1 %x\n",
                out[0], out[1]);
        Adapter->CachingFamily &= ~KWFLAG_REINIT;
        return FALSE;
    }
    TvKWFields* kw = &Adapter->KW;
    // Reached only after INIT FIRMWARE succeeded. An attempt that failed earlier leaves these
    // flags alone, so the next one is still treated as a first start or a restart.
    Adapter->AdapterFlags &= ~(TV_AF_RESTART | KW_AF_NOT_INITIALISED);
    Adapter->CachingFamily |= KWFLAG_HEARTBEAT | KWFLAG_OFFLINE_SWEEP;
    kw->FwInitialized = 1;
    kw->OfflineSweepTicks = 0;
    kw->HeartbeatCountdown = 3;
    // The heartbeat watch starts from the register's present value with no unchanged count, so
    // nothing from before this start carries over.
    kw->LastHeartbeat = TvKWRead1(Adapter, KW_SH_HEARTBEAT);
    kw->HeartbeatUnchanged = 0;
    kw->RnidUnitType = 7;
    kw->RnidAttachedNodes = 1;
    kw->RnidTopologyFlags = 2;
    // Storport holds back requests for 8 seconds after a first start. A crash-dump start spends
    // the same time polling in TvKWInitFinish instead.
    if (first && !TvDriver.CrashDump) {
        Adapter->PauseSeconds = KW_INIT_PAUSE_SECONDS;
        StorPortPause(Adapter, KW_INIT_PAUSE_SECONDS);
    }
    // This path leaves out TvKWInitTail and TvKWInitFinish, so the flags and counters they reset,
    // and the timer, stay as they were. KWFLAG_REINIT is cleared here and on both failure exits
    // above, so one request causes one attempt.
    if (reinit) {
        Adapter->CachingFamily &= ~KWFLAG_REINIT;
        TvKWOpenMask(Adapter);
        return TRUE;
    }
    TvKWInitTail(Adapter);
    TvKWInitFinish(Adapter, first);
    TvKWOpenMask(Adapter);
    return TRUE;
}

// Builds the model, firmware and driver text in a local buffer and then stores it with its length.
// Callers must have set ModelText and FwVersion; TvKWInitAdapter does both just before. Each
// append is given only the space left in the buffer.
VOID TvKWSymbolicNodeName(TvDeviceExtension* Adapter) {
    CHAR name[KW_SYMBOLIC_NAME_MAX + 1];
    TvZeroMemory(name, sizeof(name));
    TvStrCopyN(name, Adapter->ModelText, sizeof(Adapter->ModelText));
    ULONG length = TvStrLen(name);
    length += TvFormat(name + length, sizeof(name) - length, " FW:v%d.%02d.%02d.%02d",
                       Adapter->FwVersion[0], Adapter->FwVersion[1], Adapter->FwVersion[2],
                       Adapter->FwVersion[3]);
    if (length < 32) {
        length += TvFormat(name + length, sizeof(name) - length, " DVR:v%s", TV_DRIVER_VERSION);
    } else {
        TvDebug(
            TV_DBG_FLOW, Adapter,
            "TvKWSymbolicNodeName: Model + Firmware Version String (greater than 31 bytes) SymbolicNodeNameLength 0x%x \n",
            length);
    }
    TvZeroMemory(Adapter->SymbolicNodeName, sizeof(Adapter->SymbolicNodeName));
    TvStrCopyN(Adapter->SymbolicNodeName, name, KW_SYMBOLIC_NAME_MAX);
    Adapter->SymbolicNodeNameLength = (UCHAR)TvStrLen(Adapter->SymbolicNodeName);
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "TvKWSymbolicNodeName: Model + Firmware Version String %s SymbolicNodeNameLength 0x%x \n",
        Adapter->SymbolicNodeName, Adapter->SymbolicNodeNameLength);
}
