// Find-adapter's memory steps: the firmware-dump buffers, the uncached extension with its regions
// and the queue layout in it, the allocated trace ring, the device and host databases, the SCSI
// buses, the virtual-port table, the QoS data from flash and the virtual-fabric switch, and the
// re-acquisition of the pool blocks at restart. The interrupt and queue decisions are
// find_queues.cpp's; what the regions hold belongs to their users.
#include "tvport/core/chip.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/io.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/params.h"
#include "tvport/core/queues.h"
#include "tvport/core/internal_scsi.h"
#include "tvport/core/registry_settings.h"
#include "tvport/mgmt/flash.h"

// Sizes, acquires and lays out the memory an adapter runs on, and gives it back.
// TvFindQueuesAndMemory is the main path: the queue counts fix the ring area, one uncached
// extension is taken and cut into regions, then ports and targets are sized and their tables
// placed behind the adapter record. A refused pool block costs a feature or leads to a smaller
// layout, while a refused uncached extension, a failed queue layout or tables that overrun the
// record end the find through TvFailFind. TvReleaseFindBlocks frees the pool blocks and nulls
// their pointers, and TvRestartAcquireBlocks takes a block again where it finds such a null.
// TvDriver supplies the driver-wide sizes and the crash-dump switch that nearly every step
// consults.
#define TV_FWDUMP_BUFFER_BYTES 0x180000
#define TV_DEVICE_DB_POOL_BYTES (TV_MAX_DEVICE_ENTRIES * sizeof(TvDeviceDataEntry))
#define TV_MAX_BUSES 8
#define TV_MAX_BUSES_NO_POOL 2
// Without the pool, 16 ports share 128 inline entries, which makes 8 targets per port. Find and
// restart both use this pair, so the two fallbacks agree.
#define TV_NO_POOL_PORTS 16
#define TV_NO_POOL_ENTRIES 128
// The header size already includes the first target: a database of n targets takes 0x120 + (n - 1)
// * 0x110 bytes.
#define TV_QOS_FLASH_HEADER_BYTES 0x120
#define TV_QOS_FLASH_TARGET_BYTES 0x110
#define TV_QOS_FLASH_AREA_BYTES 0x20000  // one function's QoS area: the distance to the next one
#define TV_NVR_FABRIC_PRIORITY 0xC1      // bit 1
#define TV_NVR_VSAN_WORD 0x196           // bit 1
#define TV_NVR_P2P_BYTE 0x30             // bit 4
#define TV_P2P_OPTION 0x81
#define TV_VP_SLOT_FLAG_ENABLE 0x0010

// 0x21000 bytes over 1,024 entries pins TvDeviceDataEntry at 132 bytes, so a change to that
// structure stops the build here.
static_assert(TV_DEVICE_DB_POOL_BYTES == 0x21000, "the device-database pool holds 1,024 entries");
// The flash QoS check is given TV_QOS_AREA_BYTES as the length of a region recorded with
// TV_UNC_FLASH_QOS_BYTES; unequal values would let it read past the region or miss its end.
static_assert(TV_QOS_AREA_BYTES == TV_UNC_FLASH_QOS_BYTES);

// The crash-dump record: the fixed part, one queue descriptor and virtual-port entry 0 fit the
// small extension; its databases live in the uncached extension.
#define TV_ALIGN8(x) (((x) + 7) & ~(ULONG_PTR)7)
static_assert(TV_ALIGN8(sizeof(TvDeviceExtension)) + sizeof(TvQueueDescriptor) +
                      sizeof(TvVpTableEntry) <=
                  TV_DUMP_DEVICE_EXTENSION_SIZE,
              "the crash-dump record holds one descriptor and virtual-port entry 0");

namespace {

// One region of the fixed uncached area.
struct TvFixedRegion {
    TvUncachedRegionId Id;
    // Counted from the aligned UncachedExtension, not from the UncachedBase that Storport
    // returned.
    ULONG Offset;
    ULONG Bytes;
};

// These regions have the same offsets in each mode. The name-server list is also placed in the
// fixed part but is not in this table, because its length depends on the fabric device count;
// TvRecordRegions adds it.
const TvFixedRegion kFixedRegions[] = {
    {TV_UR_PTRUPD_RING, TV_UNC_PTRUPD_RING, TV_UNC_PTRUPD_RING_BYTES},
    {TV_UR_FLASH_QOS, TV_UNC_FLASH_QOS, TV_UNC_FLASH_QOS_BYTES},
    {TV_UR_DUMP_LIST, TV_UNC_DUMP_LIST, TV_UNC_DUMP_LIST_BYTES},
    {TV_UR_NS_CT, TV_UNC_NS_CT, TV_UNC_NS_CT_BYTES},
    {TV_UR_RDP_SFP, TV_UNC_RDP_SFP, TV_UNC_RDP_SFP_BYTES},
    {TV_UR_PORT_LIST, TV_UNC_PORT_LIST, TV_UNC_PORT_LIST_BYTES},
    {TV_UR_PORT_DB, TV_UNC_PORT_DB, TV_UNC_PORT_DB_BYTES},
    {TV_UR_EVFP, TV_UNC_EVFP, TV_UNC_EVFP_BYTES},
    {TV_UR_WMI_EVENT, TV_UNC_WMI_EVENT, TV_UNC_WMI_EVENT_BYTES},
    {TV_UR_SHARED, TV_UNC_SHARED, TV_UNC_SHARED_BYTES},
    {TV_UR_GFO, TV_UNC_GFO, TV_UNC_GFO_BYTES},
    {TV_UR_RDP_LS_ACC, TV_UNC_RDP_LS_ACC, TV_UNC_RDP_LS_ACC_BYTES},
    {TV_UR_EXT_IOCTL, TV_UNC_EXT_IOCTL, TV_UNC_EXT_IOCTL_BYTES},
    {TV_UR_NS_REG, TV_UNC_NS_REG, TV_UNC_NS_REG_BYTES},
    {TV_UR_DUMP_WORK, TV_UNC_DUMP_WORK, TV_UNC_DUMP_WORK_BYTES},
    {TV_UR_FLASH_ACCESS, TV_UNC_FLASH_ACCESS, TV_UNC_FLASH_ACCESS_BYTES},
    {TV_UR_LOOPBACK_TX, TV_UNC_LOOPBACK_TX, TV_UNC_LOOPBACK_BYTES},
    {TV_UR_LOOPBACK_RX, TV_UNC_LOOPBACK_RX, TV_UNC_LOOPBACK_BYTES},
    {TV_UR_LINK_SPEED, TV_UNC_LINK_SPEED, TV_UNC_LINK_SPEED_BYTES},
};

// Both cases mean a reduced set-up without the device-database pool and without QoS data from
// flash.
BOOLEAN TvDumpParameterOrCrashDump(TvDeviceExtension* Adapter) {
    return (BOOLEAN)(Adapter->DumpParameter || TvDriver.CrashDump);
}

ULONG64 TvPhysicalOf(TvDeviceExtension* Adapter, PVOID Address) {
    // Storport reports how many contiguous bytes follow the address. The value is dropped here,
    // and only the start address of each region is kept.
    ULONG length = 0;
    return (ULONG64)StorPortGetPhysicalAddress(Adapter, nullptr, Address, &length).QuadPart;
}

// Records one region at Offset from the aligned start, with its physical address.
VOID TvSetRegion(TvDeviceExtension* Adapter, TvUncachedRegionId Id, ULONG Offset, ULONG Bytes) {
    // An empty region gets a null pointer rather than the address of whatever follows it, so users
    // can test the pointer to learn whether the region exists. TvRecordFirmwareBuffers relies on
    // this for the trace and MCTP buffers.
    if (Bytes == 0) {
        Adapter->UncachedRegion[Id] = nullptr;
        Adapter->UncachedRegionPhysical[Id] = 0;
        Adapter->UncachedRegionBytes[Id] = 0;
        return;
    }
    PUCHAR address = (PUCHAR)Adapter->UncachedExtension + Offset;
    Adapter->UncachedRegion[Id] = address;
    // The physical address is looked up once and stored, so later users need no further call into
    // Storport for it.
    Adapter->UncachedRegionPhysical[Id] = TvPhysicalOf(Adapter, address);
    Adapter->UncachedRegionBytes[Id] = Bytes;
}

PVOID TvAllocateZeroed(TvDeviceExtension* Adapter, ULONG Bytes, ULONG Tag, PULONG Status) {
    PVOID block = nullptr;
    ULONG status = StorPortAllocatePool(Adapter, Bytes, Tag, &block);
    // Success with a null block is turned into a failure status, so a caller that logs the status
    // never reports success for a block it did not get.
    if (status == STOR_STATUS_SUCCESS && block == nullptr) {
        status = STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Status != nullptr) {
        *Status = status;
    }
    if (status != STOR_STATUS_SUCCESS) {
        return nullptr;
    }
    // Pool memory arrives with old contents. The tables kept in these blocks read zero as empty,
    // so the clearing is part of the contract and not a convenience.
    TvZeroMemory(block, Bytes);
    return block;
}

VOID TvReleasePool(TvDeviceExtension* Adapter, PVOID* Block) {
    // The owner's pointer is cleared before the block is freed, so it never names freed memory. A
    // null pointer is accepted, which lets the release path run over blocks that were never
    // acquired and run twice without harm.
    PVOID block = *Block;
    if (block != nullptr) {
        *Block = nullptr;
        StorPortFreePool(Adapter, block);
    }
}

// Size of the allocated trace ring in dwords: `tbe`, else by the processor count.
ULONG TvTraceRingDwords(TvDeviceExtension* Adapter, PCHAR S) {
    // Without the parameter, one or two processors get the small ring and three or more get the
    // default one. The result counts dwords, so its user multiplies by 4 for bytes.
    if (TvParameterRaw(S, TV_PARAM_TBE) == TV_PARAM_ABSENT) {
        return Adapter->ProcessorCount <= 2 ? TV_TRACE_SMALL_DWORDS : TV_TRACE_DEFAULT_DWORDS;
    }
    return TvReadParameter(S, TV_PARAM_TBE);
}

// The allocated trace ring (not in crash-dump mode); without it the inline ring stays in use.
VOID TvAcquireTraceRing(TvDeviceExtension* Adapter, ULONG Dwords) {
    // A ring that is already present is kept, which allows find and restart to call this without
    // checking first. Failure is not returned: callers look at Adapter->TraceRing to learn the
    // outcome.
    if (TvDriver.CrashDump || Adapter->TraceRing != nullptr) {
        return;
    }
    PVOID block = nullptr;
    // The block holds the ring's data, four bytes per dword, plus TV_TRACE_BLOCK_EXTRA bytes that
    // the data count does not include.
    const ULONG status =
        StorPortAllocatePool(Adapter, Dwords * 4 + TV_TRACE_BLOCK_EXTRA, TV_TAG_TRACE, &block);
    if (status != STOR_STATUS_SUCCESS || block == nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFindAdapter: StorPortAllocatePool for trace buffer returns failure status=%x\n",
                status);
        return;
    }
    // The block passes to the adapter here; TvReleaseFindBlocks frees it later through
    // Adapter->TraceRing.
    TvInstallTraceRing(Adapter, block, Dwords);
}

VOID TvAcquireDumpBuffers(TvDeviceExtension* Adapter) {
    ULONG status = STOR_STATUS_SUCCESS;
    // The two buffers of 1.5 MB each are tried independently, and one already held is kept. Losing
    // one leaves the other usable, and neither failure stops the find.
    if (Adapter->FwBuf == nullptr) {
        Adapter->FwBuf = TvAllocateZeroed(Adapter, TV_FWDUMP_BUFFER_BYTES, TV_TAG_FWDUMP, &status);
        if (Adapter->FwBuf == nullptr) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvFindAdapter: StorPortAllocatePool for fwdump buffer returns failure status=%x\n",
                status);
        }
    }
    if (Adapter->FwBinBuf == nullptr) {
        Adapter->FwBinBuf =
            TvAllocateZeroed(Adapter, TV_FWDUMP_BUFFER_BYTES, TV_TAG_FWDUMP_BIN, &status);
        if (Adapter->FwBinBuf == nullptr) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvFindAdapter: StorPortAllocatePool for fwdump binary buffer returns failure status=%x\n",
                status);
        }
    }
    // Both bits are cleared and then rebuilt from the pointers, so the flags match what is held
    // now even if an earlier pass had a different result. Other bits of the word are left alone.
    Adapter->FwDumpFlag &= (USHORT) ~(TV_FWD_BUFFER | TV_FWD_BINARY_BUFFER);
    Adapter->FwDumpFlag |= (USHORT)((Adapter->FwBuf != nullptr ? TV_FWD_BUFFER : 0) |
                                    (Adapter->FwBinBuf != nullptr ? TV_FWD_BINARY_BUFFER : 0));
}

// The pool asks of the queue layout for the current counts (as TvFindQueueMemory makes them).
VOID TvQueuePoolAsks(TvDeviceExtension* Adapter, PULONG Request, PULONG Completion,
                     PULONG Descriptors) {
    *Request = (Adapter->Qom & TV_QOM_POOL_REQUEST_RINGS) ? Adapter->NumRqs * 0x1040U + 0x40 : 0;
    *Completion = (Adapter->Qom & TV_QOM_POOL_COMPLETION_RINGS)
                      ? Adapter->NumCqs * (ULONG)TV_RESPONSE_RING_BYTES
                      : 0;
    *Descriptors = (Adapter->Qom & TV_QOM_POOL_DESCRIPTORS)
                       ? Adapter->NumQueueDescriptors * (ULONG)sizeof(TvQueueDescriptor)
                       : 0;
}

// 26xx-class parts: `fwmdp` 0 drops the management buffer; its bit, once set, says so.
BOOLEAN TvHasMctpBuffer(TvDeviceExtension* Adapter) {
    // Sizing and region recording both ask this function. It must give the same answer each time,
    // or the MCTP region would be recorded without room having been reserved for it.
    return (BOOLEAN)((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) && !TvDriver.CrashDump &&
                     !(Adapter->ExtraFlags3 & TV_XF3_NO_MCTP_BUFFER));
}

// The uncached extension: sized, acquired and aligned. FALSE when Storport refused it.
BOOLEAN TvAcquireUncached(TvDeviceExtension* Adapter, PCHAR Parameters,
                          PPORT_CONFIGURATION_INFORMATION ConfigInfo, ULONG RingArea) {
    const BOOLEAN crashDump = (BOOLEAN)(TvDriver.CrashDump != 0);
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) {
        // Applied before the size is summed, because TvHasMctpBuffer below reads the flag this
        // parameter controls.
        TvApplyParameter(Adapter, Parameters, TV_PARAM_FWMDP);
    }
    // The four optional regions (RDP read, FCSP messages, port database, port mailbox) are left
    // out in crash-dump mode. TvRecordRegions takes a zero here as the sign not to record them.
    Adapter->UncachedExtraBytes = crashDump ? 0 : TV_UNC_EXTRA_BYTES;
    // In crash-dump mode the small device extension has no room for the device and host databases,
    // so their bytes are added to the uncached block instead.
    const ULONG dumpTables = crashDump ? TV_DUMP_DEVICE_ENTRIES * (ULONG)sizeof(TvDeviceDataEntry) +
                                             TV_DUMP_HOST_ENTRIES * (ULONG)sizeof(TvHostDataEntry)
                                       : 0;
    // Each term here has its matching step in TvRecordRegions. A region added there without its
    // bytes here would run past the end of the block. The trace sizes and NsListOverflowBytes must
    // be final before this sum.
    ULONG size = TV_UNC_FIXED_BYTES + Adapter->FwTraceBytes + Adapter->FcTraceBytes +
                 TvDriver.NsListOverflowBytes + Adapter->UncachedExtraBytes + dumpTables + RingArea;
    if (TvHasMctpBuffer(Adapter)) {
        size += TV_UNC_MCTP_BYTES;
    }
    // Room for moving the start up to the alignment boundary. It is added last, so all the bytes
    // counted above remain available behind the aligned start.
    size += TV_UNC_ALIGN_SLACK;
    PUCHAR base = (PUCHAR)StorPortGetUncachedExtension(Adapter, ConfigInfo, size);
    if (base == nullptr) {
        return FALSE;
    }
    // The address as Storport gave it is kept beside the aligned one that the driver works with.
    Adapter->UncachedBase = base;
    Adapter->UncachedBytes = size;
    // Adding the full slack and masking moves up to the next boundary, even from an address that
    // is already aligned. If the slack were 0x1000, both 0x5000 and 0x5010 would become 0x6000.
    // The move is thus at most the slack reserved above, and the slack must be a power of two for
    // the mask to work.
    Adapter->UncachedExtension =
        (PVOID)(((ULONG_PTR)base + TV_UNC_ALIGN_SLACK) & ~(ULONG_PTR)(TV_UNC_ALIGN_SLACK - 1));
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvFindAdapter: uncached extension %x bytes at %p aligned %p (%x %x)\n", size, base,
            Adapter->UncachedExtension,
            (ULONG)(TvPhysicalOf(Adapter, Adapter->UncachedExtension) >> 32),
            (ULONG)TvPhysicalOf(Adapter, Adapter->UncachedExtension));
    return TRUE;
}

// Records every region and the pointers its users keep; returns the offset of the ring area.
ULONG TvRecordRegions(TvDeviceExtension* Adapter, ULONG RingArea) {
    for (const TvFixedRegion& region : kFixedRegions) {
        TvSetRegion(Adapter, region.Id, region.Offset, region.Bytes);
    }
    // The variable part starts behind the fixed area. From here on each region begins where the
    // one before it ended, so the order of the steps is the layout.
    ULONG offset = TV_UNC_FIXED_BYTES;
    // The list starts inside the fixed part and runs on beyond its end, so the offset grows by the
    // overflow alone. This needs the list to be the last region of the fixed part; anything placed
    // after it would be overwritten by a long list.
    TvSetRegion(Adapter, TV_UR_NS_LIST, TV_UNC_NS_LIST,
                TV_UNC_NS_LIST_BYTES + TvDriver.NsListOverflowBytes);
    offset += TvDriver.NsListOverflowBytes;
    if (Adapter->UncachedExtraBytes != 0) {
        TvSetRegion(Adapter, TV_UR_RDP_READ, offset, TV_UNC_RDP_READ_BYTES);
        offset += TV_UNC_RDP_READ_BYTES;
        TvSetRegion(Adapter, TV_UR_FCSP_MSG, offset, TV_UNC_FCSP_MSG_BYTES);
        offset += TV_UNC_FCSP_MSG_BYTES;
        TvSetRegion(Adapter, TV_UR_VP_DATABASE, offset, TV_UNC_VP_DATABASE_BYTES);
        offset += TV_UNC_VP_DATABASE_BYTES;
        TvSetRegion(Adapter, TV_UR_VP_MAILBOX, offset, TV_UNC_VP_MAILBOX_BYTES);
        offset += TV_UNC_VP_MAILBOX_BYTES;
    }
    // TvSizeDatabases picks up these two regions as its device and host databases, with the same
    // entry counts.
    if (TvDriver.CrashDump) {
        TvSetRegion(Adapter, TV_UR_DUMP_DEVICE_DB, offset,
                    TV_DUMP_DEVICE_ENTRIES * sizeof(TvDeviceDataEntry));
        offset += TV_DUMP_DEVICE_ENTRIES * sizeof(TvDeviceDataEntry);
        TvSetRegion(Adapter, TV_UR_DUMP_HOST_DB, offset,
                    TV_DUMP_HOST_ENTRIES * sizeof(TvHostDataEntry));
        offset += TV_DUMP_HOST_ENTRIES * sizeof(TvHostDataEntry);
    }
    // Saved before the ring area is added, since the return value is the start of the rings and
    // not their end.
    const ULONG ringOffset = offset;
    // RingArea is the size TvFindQueueMemory asked for. It is zero when no rings live in the
    // uncached block, and the region is then recorded as null.
    TvSetRegion(Adapter, TV_UR_QUEUE_RINGS, offset, RingArea);
    offset += RingArea;
    TvSetRegion(Adapter, TV_UR_FW_TRACE, offset, Adapter->FwTraceBytes);
    offset += Adapter->FwTraceBytes;
    TvSetRegion(Adapter, TV_UR_FC_TRACE, offset, Adapter->FcTraceBytes);
    offset += Adapter->FcTraceBytes;
    // The last region, so no offset has to be advanced after it.
    TvSetRegion(Adapter, TV_UR_MCTP, offset, TvHasMctpBuffer(Adapter) ? TV_UNC_MCTP_BYTES : 0);

    // Second names for regions recorded above. They own nothing and must be set again whenever the
    // regions are recorded anew.
    Adapter->QosArea = Adapter->UncachedRegion[TV_UR_FLASH_QOS];
    Adapter->DriverVersionText = Adapter->UncachedRegion[TV_UR_SHARED];
    Adapter->DriverVersionTextPhysical = Adapter->UncachedRegionPhysical[TV_UR_SHARED];
    Adapter->QueueRingArea = Adapter->UncachedRegion[TV_UR_QUEUE_RINGS];
    Adapter->QueueRingAreaBytes = RingArea;
    return ringOffset;
}

// The firmware's buffers of the 25xx parts and later, and the loopback buffers.
VOID TvRecordFirmwareBuffers(TvDeviceExtension* Adapter) {
    // Older parts keep these fields as they were; the loopback message at the end is written for
    // each part.
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) {
        Adapter->FlashBuffer = Adapter->UncachedRegion[TV_UR_FLASH_ACCESS];
        Adapter->FlashBufferPhysical = Adapter->UncachedRegionPhysical[TV_UR_FLASH_ACCESS];
        // A trace size of zero left the region null, so the test guards the clearing. Clearing
        // removes old contents before the trace areas are used.
        if (Adapter->UncachedRegion[TV_UR_FW_TRACE] != nullptr) {
            TvZeroMemory(Adapter->UncachedRegion[TV_UR_FW_TRACE], Adapter->FwTraceBytes);
        }
        if (Adapter->UncachedRegion[TV_UR_FC_TRACE] != nullptr) {
            TvZeroMemory(Adapter->UncachedRegion[TV_UR_FC_TRACE], Adapter->FcTraceBytes);
        }
        if (Adapter->UncachedRegion[TV_UR_MCTP] != nullptr) {
            const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_MCTP];
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFindAdapter: MCTP Buffer length %x address %p (%x %x)\n", TV_UNC_MCTP_BYTES,
                    Adapter->UncachedRegion[TV_UR_MCTP], (ULONG)(physical >> 32), (ULONG)physical);
        }
    }
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvFindAdapter: Get physical address for LB length %x address acLBBufTx %x acLBBufRx %x\n",
        TV_UNC_LOOPBACK_BYTES, (ULONG)Adapter->UncachedRegionPhysical[TV_UR_LOOPBACK_TX],
        (ULONG)Adapter->UncachedRegionPhysical[TV_UR_LOOPBACK_RX]);
}

// Host-table entries left in V bytes once the fixed part, the inline descriptors, the
// virtual-port table and Used bytes of database are placed: signed, never below 0.
LONG TvHostEntries(TvDeviceExtension* Adapter, ULONG V, ULONG Ports, ULONG Used) {
    // Worked in signed 64-bit numbers so that a record smaller than its fixed part gives a
    // negative remainder. In unsigned arithmetic it would wrap to a huge host count.
    const LONG64 left = (LONG64)V - (LONG64)sizeof(TvDeviceExtension) -
                        (LONG64)Adapter->MqInlineDescriptorBytes -
                        (LONG64)Ports * (LONG64)sizeof(TvVpTableEntry) - (LONG64)Used;
    if (left <= 0) {
        return 0;
    }
    const LONG64 count = left / (LONG64)sizeof(TvHostDataEntry);
    // NumHost is a 16-bit field, so the count is capped at the largest value it can hold.
    return count > 0xFFFF ? 0xFFFF : (LONG)count;
}

}  // namespace

namespace {

// Rounds the virtual-port maximum into its class and sets the targets per port.
VOID TvRoundVpClass(TvDeviceExtension* Adapter) {
    // Ports times targets is constant over the classes: 1,024 with the flag (16 * 64, 32 * 32, 64
    // * 16, 128 * 8) and 512 without it (16 * 32 down to 128 * 4). A request for 48 ports becomes
    // 64 ports, with 16 or 8 targets each. More ports therefore always means fewer targets per
    // port.
    const BOOLEAN more = (BOOLEAN)((Adapter->VPFlags & TV_VPF_MAXTARGET) != 0);
    if (Adapter->MaxVp <= 16) {
        Adapter->MaxVp = 16;
        Adapter->TgtsPerVP = more ? 64 : 32;
    } else if (Adapter->MaxVp <= 32) {
        Adapter->MaxVp = 32;
        Adapter->TgtsPerVP = more ? 32 : 16;
    } else if (Adapter->MaxVp <= 64) {
        Adapter->MaxVp = 64;
        Adapter->TgtsPerVP = more ? 16 : 8;
    } else {
        Adapter->MaxVp = 128;
        Adapter->TgtsPerVP = more ? 8 : 4;
    }
}

// The virtual-port maximum and the targets per port, from the parameters.
VOID TvSizeVirtualPorts(TvDeviceExtension* Adapter, PCHAR S) {
    // Provisional: TvSizeDatabases sets NumDb again in each of its branches, from the buses or
    // entries it could really provide.
    Adapter->NumDb = (USHORT)TvReadParameter(S, TV_PARAM_NTARGET);
    const BOOLEAN maxv = (BOOLEAN)(TvParameterRaw(S, TV_PARAM_MAXV) != TV_PARAM_ABSENT);
    if (maxv) {
        Adapter->VPFlags |= TV_VPF_MAXV;
    }
    // Dump-parameter mode leaves with these values and ignores the port parameters below.
    Adapter->MaxVp = 16;
    Adapter->TgtsPerVP = 8;
    if (Adapter->DumpParameter) {
        return;
    }
    Adapter->MaxVp = maxv ? 128 : 64;
    // The larger target count is the default. The flag is set before the parameters are applied so
    // that they have the last word on it.
    Adapter->VPFlags |= TV_VPF_MAXTARGET;
    TvApplyParameter(Adapter, S, TV_PARAM_VFCONLY);
    TvApplyParameter(Adapter, S, TV_PARAM_MAXTARGET);
    const LONG numnpiv = TvParameterRaw(S, TV_PARAM_NUMNPIV);
    if (numnpiv != TV_PARAM_ABSENT) {
        // Only multiples of 16 from 16 to 128 are taken: 48 passes and is later rounded to 64,
        // while 40 is refused. A refused value leaves the default of 64 or 128 in place.
        if (numnpiv >= 16 && numnpiv <= 128 && (numnpiv % 16) == 0) {
            Adapter->MaxVp = (USHORT)numnpiv;
            TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: NUM_NPIV_STRING %d\n", numnpiv);
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: NUM_NPIV_STRING Invalid value %d\n",
                    numnpiv);
        }
    }
    const LONG perPort = TvParameterRaw(S, TV_PARAM_NUMTGTPERNPIV);
    // Read after the port count, so when both parameters are present this one decides. It selects
    // a port class whose target count is 8, 16 or 32: asking for 12 with the flag set gives 64
    // ports, and TvRoundVpClass then gives each of them 16 targets. A request above 32 still gets
    // the 32-target class.
    if (perPort != TV_PARAM_ABSENT) {
        const BOOLEAN more = (BOOLEAN)((Adapter->VPFlags & TV_VPF_MAXTARGET) != 0);
        // The unsigned cast sends a negative value into the last branch, the one with the fewest
        // ports, instead of the first.
        const ULONG targets = (ULONG)perPort;
        if (targets <= 8) {
            Adapter->MaxVp = more ? 128 : 64;
        } else if (targets <= 16) {
            Adapter->MaxVp = more ? 64 : 32;
        } else {
            Adapter->MaxVp = more ? 32 : 16;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: NUM_TARGETS_PER_NPIV_STRING %d\n", perPort);
    }
    TvApplyParameter(Adapter, S, TV_PARAM_KEENSANZT);
}

// The device database (pool or record), the host table, the buses, and where the virtual-port
// table and the databases lie. FALSE when a table would leave the registered record.
BOOLEAN TvSizeDatabases(TvDeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    const ULONG V = ConfigInfo->DeviceExtensionSize;
    // The record's inline order is the adapter structure rounded up to 8 bytes, the inline queue
    // descriptors, the virtual-port table, then the databases. MqInlineDescriptorBytes must be
    // settled by the queue sizing before this, or the port table would overlap the descriptors.
    PUCHAR vpTable = (PUCHAR)TV_ALIGN8((ULONG_PTR)(Adapter + 1)) + Adapter->MqInlineDescriptorBytes;
    ULONG buses = 1;
    LONG hosts = 0;
    PUCHAR deviceDb = nullptr;
    PUCHAR hostDb = nullptr;

    if (TvDriver.CrashDump) {
        // One port, the databases in the uncached extension (see uncached.h).
        Adapter->MaxVp = 1;
        Adapter->NumDb = TV_DUMP_DEVICE_ENTRIES;
        Adapter->TgtsPerVP = TV_DUMP_DEVICE_ENTRIES;
        deviceDb = Adapter->UncachedRegion[TV_UR_DUMP_DEVICE_DB];
        hostDb = Adapter->UncachedRegion[TV_UR_DUMP_HOST_DB];
        hosts = TV_DUMP_HOST_ENTRIES;
    } else {
        if (!Adapter->DumpParameter) {
            // Cleared before the attempt so that the bit tells the result of this find and not of
            // an earlier one. TvRestartAcquireBlocks reads it and does not ask for the pool when
            // it is set.
            Adapter->ExtraFlags2 &= ~TV_XF2_NO_DEVICE_DB_POOL;
            Adapter->DeviceDatabasePool =
                TvAllocateZeroed(Adapter, TV_DEVICE_DB_POOL_BYTES, TV_TAG_DEVICE_DB, nullptr);
        }
        if (Adapter->DeviceDatabasePool != nullptr) {
            // Rounded up, so a partly filled bus still counts. If a bus had 128 ids, 64 ports of
            // 16 targets would need 1,024 / 128 = 8 buses, exactly the maximum.
            buses = ((ULONG)Adapter->MaxVp * Adapter->TgtsPerVP + TV_SCSI_IDS_PER_BUS - 1) /
                    TV_SCSI_IDS_PER_BUS;
            if (buses > TV_MAX_BUSES) {
                TvDebug(TV_DBG_ALWAYS, Adapter, "TvFindAdapter: nBus %x > maximum bus allowed %x\n",
                        buses, TV_MAX_BUSES);
                buses = TV_MAX_BUSES;
                // With the buses cut to the maximum, the ports are cut as well, so that ports
                // times targets stays within the 1,024 entries of the pool.
                Adapter->MaxVp = (USHORT)(TV_MAX_DEVICE_ENTRIES / Adapter->TgtsPerVP);
            }
            // NumDb must not exceed the pool's 1,024 entries, because the clearing further down
            // covers NumDb entries of it.
            Adapter->NumDb = (USHORT)(buses * TV_SCSI_IDS_PER_BUS);
            // Although the devices live in the pool, one device entry stays reserved in the record
            // between the port table and the host table. The same entry is counted here and
            // stepped over in hostDb below; the two must change together.
            hosts = TvHostEntries(Adapter, V, Adapter->MaxVp, sizeof(TvDeviceDataEntry));
            deviceDb = (PUCHAR)Adapter->DeviceDatabasePool;
            hostDb = vpTable + (ULONG)Adapter->MaxVp * sizeof(TvVpTableEntry) +
                     sizeof(TvDeviceDataEntry);
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFindAdapter: nBus %x, NumHost %x, NumDb %x, maxVp %x TgtsPerVP %x pool %p\n",
                    buses, (ULONG)hosts, Adapter->NumDb, Adapter->MaxVp, Adapter->TgtsPerVP,
                    deviceDb);
        } else {
            // Set only when the pool was tried and refused. In dump-parameter mode no attempt was
            // made, so the bit is left alone.
            if (!Adapter->DumpParameter) {
                Adapter->ExtraFlags2 |= TV_XF2_NO_DEVICE_DB_POOL;
            }
            Adapter->MaxVp = TV_NO_POOL_PORTS;
            ULONG entries = TV_NO_POOL_ENTRIES;
            // First plan with 128 entries inline. Host entries get whatever the record has left,
            // so a larger device table directly shrinks the host table.
            hosts = TvHostEntries(Adapter, V, Adapter->MaxVp, entries * sizeof(TvDeviceDataEntry));
            // More known fabric devices than entries asks for a bigger inline table: 1,500 devices
            // give (1,500 + 1,023) / 1,024 = 2 buses, and the number is capped at 2.
            if (entries < TvDriver.FabricDeviceCount) {
                buses = (TvDriver.FabricDeviceCount + TV_MAX_DEVICE_ENTRIES - 1) /
                        TV_MAX_DEVICE_ENTRIES;
                buses = buses > TV_MAX_BUSES_NO_POOL ? TV_MAX_BUSES_NO_POOL : buses;
                entries = buses * TV_SCSI_IDS_PER_BUS;
                hosts =
                    TvHostEntries(Adapter, V, Adapter->MaxVp, entries * sizeof(TvDeviceDataEntry));
                // If the second bus left no room for a single host entry, one bus is given up and
                // the hosts are counted again.
                if (hosts == 0 && buses > 1) {
                    buses--;
                    entries = buses * TV_SCSI_IDS_PER_BUS;
                    hosts = TvHostEntries(Adapter, V, Adapter->MaxVp,
                                          entries * sizeof(TvDeviceDataEntry));
                }
            }
            Adapter->NumDb = (USHORT)entries;
            // The entries are shared out evenly: 128 entries over 16 ports give 8 each.
            Adapter->TgtsPerVP = (USHORT)(entries / Adapter->MaxVp);
            // Both tables are inline here, devices first and hosts directly behind them, which is
            // the order TvRestartAcquireBlocks rebuilds when the pool is lost.
            deviceDb = vpTable + (ULONG)Adapter->MaxVp * sizeof(TvVpTableEntry);
            hostDb = deviceDb + entries * sizeof(TvDeviceDataEntry);
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFindAdapter: nbus %x mod %x %x dc %x nh*s %x db-nh*s %x\n", buses,
                    TvDriver.FabricDeviceCount % TV_MAX_DEVICE_ENTRIES, entries,
                    TvDriver.FabricDeviceCount, (ULONG)hosts * (ULONG)sizeof(TvHostDataEntry),
                    entries * (ULONG)sizeof(TvDeviceDataEntry));
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFindAdapter: poss tgts1 %d, DeviceExtensionSize = %d\n", entries, V);
        }
    }

    // Every inline table must lie inside the record Storport allocated.
    const PUCHAR recordEnd = (PUCHAR)Adapter + TvRegisteredExtensionBytes();
    const PUCHAR vpEnd = vpTable + (ULONG)Adapter->MaxVp * sizeof(TvVpTableEntry);
    // Only tables that really lie in the record are checked against its end. In crash-dump mode
    // both databases are in the uncached extension, and a pool database is outside the record too;
    // comparing such addresses with recordEnd would mean nothing.
    const BOOLEAN hostInline = (BOOLEAN)!TvDriver.CrashDump;
    const PUCHAR hostEnd = hostDb + (ULONG)hosts * sizeof(TvHostDataEntry);
    const BOOLEAN deviceInline =
        (BOOLEAN)(!TvDriver.CrashDump && Adapter->DeviceDatabasePool == nullptr);
    const PUCHAR deviceEnd = deviceDb + (ULONG)Adapter->NumDb * sizeof(TvDeviceDataEntry);
    if (vpEnd > recordEnd || (hostInline && hostEnd > recordEnd) ||
        (deviceInline && deviceEnd > recordEnd)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvFindAdapter: tables end %x beyond the device extension %x\n",
                (ULONG)((hostEnd > vpEnd ? hostEnd : vpEnd) - (PUCHAR)Adapter),
                TvRegisteredExtensionBytes());
        // Nothing has been cleared or stored in the table pointers yet, so no write went beyond
        // the record. The caller's TvFailFind frees the pool block.
        return FALSE;
    }

    Adapter->VpTable = (TvVpTableEntry*)vpTable;
    Adapter->DeviceDatabase = (TvDeviceDataEntry*)deviceDb;
    Adapter->HostDatabase = (TvHostDataEntry*)hostDb;
    Adapter->NumHost = (USHORT)hosts;
    Adapter->LastHostSlot = 0;
    // The clearing also gives each port an all-zero name, which TvNameVirtualPorts reads as not
    // configured.
    TvZeroMemory(vpTable, (ULONG)Adapter->MaxVp * sizeof(TvVpTableEntry));
    TvZeroMemory(deviceDb, (ULONG)Adapter->NumDb * sizeof(TvDeviceDataEntry));
    TvZeroMemory(hostDb, (ULONG)hosts * sizeof(TvHostDataEntry));

    Adapter->NBus = (UCHAR)buses;
    // Storport learns the number of buses from this field, so it must equal NBus, the driver's own
    // copy.
    ConfigInfo->NumberOfBuses = (UCHAR)buses;
    for (ULONG b = 0; b < buses; b++) {
        ConfigInfo->InitiatorBusId[b] = (CHAR)0x80;
    }
    // The last index over all buses: with 128 targets per bus and 8 buses it is 128 * 8 - 1 =
    // 1,023. MaximumNumberOfTargets must already hold its final value in ConfigInfo.
    Adapter->HighestTargetIndex = (USHORT)(ConfigInfo->MaximumNumberOfTargets * buses - 1);
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvFindAdapter: support dcount %d hcount %d, ddb p=%x, nbus %d, ntarget %d\n",
            Adapter->NumDb, Adapter->NumHost, (ULONG)(ULONG_PTR)deviceDb, buses,
            Adapter->HighestTargetIndex + 1);
    // Called only once the new databases are in place and empty.
    TvCleanupLoopIdTable(Adapter, FALSE);
    return TRUE;
}

BOOLEAN TvIsZeroBytes(const UCHAR* Bytes, ULONG Count) {
    // Serves as the test for a name that nobody configured; a count of zero also yields TRUE.
    for (ULONG i = 0; i < Count; i++) {
        if (Bytes[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Names of a further virtual port from the adapter's: the second byte increased by the index,
// the node name with the low nibble of the first byte cleared. FALSE when the derived name is
// already another entry's (the 8-bit sum wraps onto a configured name): it is not used.
BOOLEAN TvNameVirtualPort(TvDeviceExtension* Adapter, TvVpTableEntry* Entry, ULONG Index) {
    // A name loaded from flash or the registry wins and is not compared with the others; only an
    // empty one is derived.
    if (!TvIsZeroBytes(Entry->PortName, 8)) {
        return TRUE;
    }
    UCHAR name[8];
    RtlCopyMemory(name, Adapter->PortName, 8);
    // Only this byte changes: 0x10 becomes 0x13 for port 3, and 0xFF becomes 0x00 for port 1.
    // There are at most 128 ports and the byte wraps at 256, so two derived names cannot meet;
    // only a configured name can clash.
    name[1] = (UCHAR)(name[1] + Index);
    for (ULONG v = 0; v < Adapter->MaxVp; v++) {
        // While entry 0 has no name of its own, the adapter's name stands in for it, so a derived
        // name is never compared with an empty entry 0.
        const UCHAR* other = v == 0 && TvIsZeroBytes(Adapter->VpTable[0].PortName, 8)
                                 ? Adapter->PortName
                                 : Adapter->VpTable[v].PortName;
        ULONG same = 0;
        while (same < 8 && other[same] == name[same]) {
            same++;
        }
        if (v != Index && same == 8) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvFindAdapter: VP %d derived port name is VP %d's; VP left inactive\n", Index,
                    v);
            return FALSE;
        }
    }
    RtlCopyMemory(Entry->PortName, name, 8);
    RtlCopyMemory(Entry->NodeName, name, 8);
    // For example, a first byte of 0x21 in the port name becomes 0x20 in the node name.
    Entry->NodeName[0] &= 0xF0;
    return TRUE;
}

}  // namespace

VOID TvFindSetupVpTable(TvDeviceExtension* Adapter) {
    TvVpTableEntry* table = Adapter->VpTable;
    // Only the physical port counts at first. TvNameVirtualPorts takes the value found here after
    // the flash and registry steps as the number of configured ports.
    Adapter->VpCount = 1;
    Adapter->NewVpIndex = TV_VP_INDEX_NONE;  // no port-ID report yet
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter:nvp %d VPFlags 0x%08x\n", Adapter->VpCount,
            Adapter->VPFlags);
    // Without virtual ports, entry 0 alone gets the whole device table and is active at once, with
    // no enable step pending. Flash and registry are not consulted.
    if (Adapter->VPFlags & TV_VPF_NO_VPS) {
        table[0].PortName[0] = 0;
        table[0].State = VP_STATE_ACTIVE;
        table[0].Id = 0;
        table[0].Beg = 0;
        table[0].End = (USHORT)(Adapter->NumDb - 1);
        return;
    }
    // Skipped when there is just one port, as in crash-dump mode.
    if (Adapter->MaxVp > 1) {
        ULONG status = STOR_STATUS_SUCCESS;
        // A scratch area for the flash read only. If it cannot be had, the flash configuration is
        // passed over and the registry is still loaded.
        Adapter->NpivArea =
            (PUCHAR)TvAllocateZeroed(Adapter, TV_NPIV_AREA_BYTES, TV_TAG_NPIV_AREA, &status);
        if (Adapter->NpivArea != nullptr) {
            Adapter->NpivAreaBytes = TV_NPIV_AREA_BYTES;
            TvGetFlashNPIVConfig(Adapter);
            PVOID area = Adapter->NpivArea;
            // The field is emptied before the block is freed, so the adapter keeps no pointer to a
            // buffer that lives only for this call.
            Adapter->NpivArea = nullptr;
            Adapter->NpivAreaBytes = 0;
            StorPortFreePool(Adapter, area);
        }
        // Loaded after the flash data, so the registry works on a table that already holds the
        // flash configuration.
        TvLoadVPDatabaseFromRegistry(Adapter);
        TvLoadTvVPDatabaseFromRegistry(Adapter);
    }
    TvNameVirtualPorts(Adapter);
}

VOID TvNameVirtualPorts(TvDeviceExtension* Adapter) {
    TvVpTableEntry* table = Adapter->VpTable;
    // Entry 0 must be named before the loop, since the derived names of the other ports are
    // compared with it.
    if (TvIsZeroBytes(table[0].PortName, 8)) {
        RtlCopyMemory(table[0].PortName, Adapter->PortName, 8);
    }
    table[0].State = VP_STATE_ENABLE_PENDING;
    table[0].VpSlotFlags |= TV_VP_SLOT_FLAG_ENABLE;
    table[0].Id = 0;
    table[0].Beg = 0;
    // Entry 0 starts with the whole device table; the partitioning below runs only when there are
    // further ports.
    table[0].End = (USHORT)(Adapter->NumDb - 1);
    table[0].NextDeviceSlot = 0;
    table[0].QosIndex = 0;
    table[0].QosSlot = 0;
    // Taken before VpCount is overwritten at the end, and limited to the entries the table really
    // has.
    const ULONG configured = Adapter->VpCount < Adapter->MaxVp ? Adapter->VpCount : Adapter->MaxVp;
    // At least one group, because the remainder below divides by it.
    const ULONG groups = Adapter->QosGroupCount != 0 ? Adapter->QosGroupCount : 1;
    for (ULONG v = 1; v < configured; v++) {
        TvVpTableEntry* entry = &table[v];
        entry->Id = (USHORT)v;
        if (TvNameVirtualPort(Adapter, entry, v)) {
            entry->State = VP_STATE_ENABLE_PENDING;
            entry->VpSlotFlags |= TV_VP_SLOT_FLAG_ENABLE;
        } else {
            // A port whose derived name clashes keeps its index but is left out of enabling; the
            // ports after it are still processed.
            entry->State = VP_STATE_INACTIVE;
        }
        if (Adapter->Qom & TV_QOM_FIXED_QOS_TABLE) {
            // With 4 groups, port 3 gets slot 3 and index 3, port 4 gets slot 0 and index 4, and
            // port 6 gets slot 2 and index 1. Ports beyond the group count all share index 1.
            entry->QosSlot = (UCHAR)(v % groups);
            entry->QosIndex = v > groups ? 1 : (UCHAR)v;
        }
    }
    if (configured > 1) {
        // The split covers MaxVp ports and not just the configured ones, so a port that becomes
        // active later already has its range of device slots.
        TvChangePPandVPDeviceSlots(Adapter, 1, Adapter->MaxVp, Adapter->TgtsPerVP);
        Adapter->VpSlotCount = (UCHAR)Adapter->MaxVp;
        Adapter->PartitionPorts = Adapter->MaxVp;
        Adapter->VPFlags |= TV_VPF_PARTITIONED;
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: VP index %d nvp %d \n", configured - 1,
                configured);
    }
    // Unused entries still carry their own index, so an entry can be identified before it is
    // configured.
    for (ULONG v = configured; v < Adapter->MaxVp; v++) {
        table[v].State = VP_STATE_INACTIVE;
        table[v].Id = (USHORT)v;
    }
    // From here on the count means table entries and no longer configured ports; the State field
    // tells which are in use.
    Adapter->VpCount = (UCHAR)Adapter->MaxVp;
}

namespace {

ULONG TvQosFlashAddress(TvDeviceExtension* Adapter) {
    if (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) {
        // Four areas, one per function, spaced 0x20000 apart. That is the distance
        // TV_QOS_FLASH_AREA_BYTES uses to limit the database size.
        static const ULONG kAddresses[4] = {0x440000, 0x460000, 0x480000, 0x4A0000};
        return kAddresses[Adapter->FunctionNumber & 3];
    }
    const ULONG f = Adapter->FunctionNumber;
    // Older parts have two areas: functions 0, 2 and 6 use the lower one and the rest use the
    // upper one, again 0x20000 apart.
    return (f == 0 || f == 2 || f == 6) ? 0xFC0000 : 0xFE0000;
}

// Reads Bytes of flash at byte address Address into Destination (a multiple of 4 bytes).
VOID TvReadFlashBytes(TvDeviceExtension* Adapter, PVOID Destination, ULONG Address, ULONG Bytes) {
    // The region reader takes dword addresses and an inclusive end. Reading 0x120 bytes at
    // 0x440000 covers dwords 0x110000 to 0x110047. Bytes must not be zero, or the end would fall
    // before the start.
    TvFlashReadRegion24(Adapter, (PULONG)Destination, Address / 4, Address / 4 + Bytes / 4 - 1);
}

// Keen SAN: the QoS target databases and the QoS data from flash.
VOID TvFindKeenSanQos(TvDeviceExtension* Adapter) {
    // On this path the IOCB priority is on regardless of the nvram bit and firmware version that
    // TvFindFlashQos tests for other adapters, and it stays on in the dump modes too.
    Adapter->ExtraFlags5 |= TV_XF5_IOCB_PRIORITY;
    // The validity bits are dropped first and set again only by steps that succeed, so an early
    // return cannot leave an old verdict standing.
    Adapter->ExtraFlags5 &= ~(TV_XF5_LUN_QOS_DB | TV_XF5_FLASH_QOS_VALID | TV_XF5_FLASH_QOS_VALID2);
    if (TvDumpParameterOrCrashDump(Adapter)) {
        return;
    }
    Adapter->FlashQosAddress = TvQosFlashAddress(Adapter);
    // Only the header is read at first, because the target count in it decides how large the full
    // buffer must be.
    UCHAR header[TV_QOS_FLASH_HEADER_BYTES];
    TvZeroMemory(header, sizeof(header));
    TvReadFlashBytes(Adapter, header, Adapter->FlashQosAddress, sizeof(header));
    const USHORT version = FcReadLe16(header);
    const USHORT checksum = FcReadLe16(header + 2);
    const ULONG length = FcReadLe32(header + 4);
    const USHORT targets = FcReadLe16(header + 8);
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvFindAdapter: QoS from flash: Version 0x%x Length 0x%x Checksum 0x%x NumOfTargets %d\n",
        version, length, checksum, targets);

    ULONG flashDbBytes = 0;
    // Erased flash reads as all ones, which is why a count of 0xFFFF is treated like a missing
    // table.
    if (targets == 0 || targets == 0xFFFF || version == 0) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: QOS flash data NumOfTargets %d or Version 0x%x is NOT valid, will not use data from flash\n",
            targets, version);
    } else {
        // Four targets give 3 * 0x110 + 0x120 = 0x450 bytes. The count was checked for zero above,
        // so the subtraction cannot wrap.
        flashDbBytes = (targets - 1U) * TV_QOS_FLASH_TARGET_BYTES + TV_QOS_FLASH_HEADER_BYTES;
        // The largest count that fits is 481: 480 * 0x110 + 0x120 = 0x1FF20, while 482 targets
        // would need 0x20030 bytes.
        if (flashDbBytes > TV_QOS_FLASH_AREA_BYTES) {
            // The database would reach into the next function's QoS area: the count is not valid.
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvFindAdapter: QOS flash data NumOfTargets %d or Version 0x%x is NOT valid, will not use data from flash\n",
                targets, version);
            // Zero size and no buffer: the null pointer later stops the flash path, but the
            // driver's own target database is still allocated.
            flashDbBytes = 0;
        } else {
            Adapter->QosTargetDbFromFlash =
                TvAllocateZeroed(Adapter, flashDbBytes, TV_TAG_QOS_DB, nullptr);
            if (Adapter->QosTargetDbFromFlash != nullptr) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvFindAdapter: allocate Qos TargetDatabaseFromFlash size 0x%x OK\n",
                        flashDbBytes);
            } else {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvFindAdapter: allocate Qos TargetDatabaseFromFlash size 0x%x failed\n",
                        flashDbBytes);
            }
        }
    }
    // One entry for each device entry, so this must run after TvSizeDatabases has settled NumDb.
    const ULONG dbBytes = (ULONG)Adapter->NumDb * TV_QOS_LUN_ENTRY_BYTES;
    Adapter->QosTargetDb = TvAllocateZeroed(Adapter, dbBytes, TV_TAG_QOS_DB, nullptr);
    if (Adapter->QosTargetDb != nullptr) {
        // LUN-level QoS depends only on this buffer; it stays enabled even if the flash data turns
        // out to be missing or damaged.
        Adapter->ExtraFlags5 |= TV_XF5_LUN_QOS_DB;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: allocate Qos TargetDatabase size 0x%x OK, LUN level QOS is enabled\n",
            dbBytes);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFindAdapter: allocate Qos TargetDatabase size 0x%x failed\n", dbBytes);
    }
    // The flash data is read in full only when both databases exist.
    if (Adapter->QosTargetDbFromFlash == nullptr || Adapter->QosTargetDb == nullptr) {
        return;
    }
    PUCHAR data = (PUCHAR)Adapter->QosTargetDbFromFlash;
    // The whole database is read, header included, so the checks below judge the same copy that
    // will be used.
    TvReadFlashBytes(Adapter, data, Adapter->FlashQosAddress, flashDbBytes);
    const ULONG dataLength = FcReadLe32(data + 4);
    // The length stored in flash must match the one computed from the target count. A mismatch
    // means that the two header fields disagree.
    if (dataLength != flashDbBytes) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: QOS flash data length is NOT valid 0x%x vs expected 0x%x, will not use data from flash\n",
            dataLength, flashDbBytes);
        // The buffers stay allocated after a failed check. The validity bits, and not the
        // pointers, say whether the flash data may be used; TvReleaseFindBlocks frees both
        // buffers.
        return;
    }
    USHORT sum = 0;
    for (ULONG w = 0; w < flashDbBytes / 2; w++) {
        // Word 1 is the stored checksum at byte offset 2 and is left out of its own sum.
        if (w != 1) {
            sum = (USHORT)(sum + FcReadLe16(data + 2 * w));
        }
    }
    // The checksum is the value that brings the 16-bit sum to zero: a sum of 0x1234 expects
    // 0xEDCC, since 0x1234 + 0xEDCC = 0x10000.
    const USHORT expected = (USHORT)(0U - sum);
    const USHORT stored = FcReadLe16(data + 2);
    if (stored != expected) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: QOS flash data checksum is NOT valid 0x%x vs expected 0x%x, will not use data from flash\n",
            stored, expected);
        return;
    }
    Adapter->ExtraFlags5 |= TV_XF5_FLASH_QOS_VALID | TV_XF5_FLASH_QOS_VALID2;
    TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: QOS flash data passes validation\n");
}

// QoS from flash and IOCB priority (26xx-class parts).
VOID TvFindFlashQos(TvDeviceExtension* Adapter) {
    if (!(Adapter->ExtendedFlags & TV_EF_FAMILY_26XX)) {
        return;
    }
    // Starts from off, so each return below without setting the bit means priority is disabled.
    Adapter->ExtraFlags5 &= ~TV_XF5_IOCB_PRIORITY;
    if (Adapter->ExtraFlags3 & TV_XF3_KEEN_SAN) {
        TvFindKeenSanQos(Adapter);
        return;
    }
    if (!(Adapter->Nvram[TV_NVR_FABRIC_PRIORITY] & 0x02)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: IOCB based priority is disabled in nvram\n");
        return;
    }
    const UCHAR* v = Adapter->FwVersion;
    // Packed so that a plain comparison orders versions properly: 8.3.6 is 0x080306, 8.3.5 is
    // 0x080305 and fails, 8.10.0 is 0x080A00 and passes.
    const ULONG version = ((ULONG)v[0] << 16) | ((ULONG)v[1] << 8) | v[2];
    if (version >= ((8U << 16) | (3U << 8) | 6U)) {
        Adapter->ExtraFlags5 |= TV_XF5_IOCB_PRIORITY;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: IOCB based priority is enabled (Fabric Priority bit enabled in nvram and fw version >= 8.3.6)\n");
    } else {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFindAdapter: IOCB based priority is disabled because minimum fw 8.3.6 is required\n");
    }
}

VOID TvFindVirtualFabrics(TvDeviceExtension* Adapter, PCHAR S) {
    if (!(Adapter->ExtendedFlags & TV_EF_FAMILY_25XX)) {
        return;
    }
    // The nvram bit gives the default and the registry parameter then overrides it in either
    // direction. Values other than 0 and 1, including an absent parameter, leave the nvram choice
    // standing.
    Adapter->VPFlags &= ~TV_VPF_VSAN;
    Adapter->VPFlags |= TV_VPF_VSAN_CAPABLE;
    if (FcReadLe16(Adapter->Nvram + TV_NVR_VSAN_WORD) & 0x02) {
        Adapter->VPFlags |= TV_VPF_VSAN;
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: VSAN is enabled in nvram\n");
    }
    const LONG vsan = TvParameterRaw(S, TV_PARAM_VSAN);
    if (vsan == 0) {
        Adapter->VPFlags &= ~TV_VPF_VSAN;
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: VSAN disabled by registry\n");
    } else if (vsan == 1) {
        Adapter->VPFlags |= TV_VPF_VSAN;
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: VSAN is enabled by registry\n");
    }
}

// The inline ring and the pools of a failed find are given back; the register window too.
ULONG TvFailFind(TvDeviceExtension* Adapter) {
    // Frees whatever the find had acquired so far. Each release step accepts a block that is not
    // there, so this works from each of the failure points.
    TvReleaseFindBlocks(Adapter);
    Adapter->InlineTrace.Marker = TV_TRACE_MARKER_RUNNING;  // records go back to the inline ring
    if (Adapter->Regs24 != nullptr) {
        // Both register pointers are dropped once the mapping is gone, so no register access can
        // follow through them.
        StorPortFreeDeviceBase(Adapter, Adapter->Regs24);
        Adapter->Regs24 = nullptr;
        Adapter->RegsOld = nullptr;
    }
    return SP_RETURN_ERROR;
}

}  // namespace

ULONG TvRegisteredExtensionBytes() {
    // The size recorded in TvDriver is preferred; the constants apply while it is still zero. The
    // table checks at find and restart use this result as the end of the record.
    if (TvDriver.DeviceExtensionBytes != 0) {
        return TvDriver.DeviceExtensionBytes;
    }
    return TvDriver.CrashDump ? TV_DUMP_DEVICE_EXTENSION_SIZE : TV_DEVICE_EXTENSION_SIZE;
}

// The RSCN words of an interrupt-driven pass (not in crash-dump mode: no such pass runs there).
static VOID TvAcquireVpRscnList(TvDeviceExtension* Adapter) {
    // An existing list keeps its contents and count; the count is reset only together with a new
    // allocation attempt.
    if (!TvDriver.CrashDump && Adapter->VpRscnList == nullptr) {
        Adapter->VpRscnList = (PULONG)TvAllocateZeroed(Adapter, TV_RSCN_QUEUE_WORDS * sizeof(ULONG),
                                                       TV_TAG_RSCN_LIST, nullptr);
        Adapter->VpRscnCount = 0;
    }
}

VOID TvFindDumpBuffers(TvDeviceExtension* Adapter) {
    // Safe to repeat, since both steps skip what is already held. Failures show up as null
    // pointers and cleared flags, not as a result.
    TvAcquireDumpBuffers(Adapter);
    TvAcquireVpRscnList(Adapter);
}

ULONG TvFindQueuesAndMemory(TvDeviceExtension* Adapter, PCHAR ArgumentString,
                            PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    PCHAR s = ArgumentString;
    // These three calls build on each other: the processor count, then the queue mode, then the
    // memory the chosen queues need. The ring area they yield is part of the uncached size, so
    // they must come before TvAcquireUncached.
    TvFindProcessorCount(Adapter, s);
    TvFindQueueMode(Adapter, s);
    const ULONG ringArea = TvFindQueueMemory(Adapter, s, ConfigInfo);

    const ULONG devices = TvDriver.FabricDeviceCount;
    // Sixteen bytes per known fabric device and one entry more: 1,024 devices give 16,400 bytes.
    // Whatever exceeds the inline part becomes overflow, which must be known before the extension
    // is sized.
    TvDriver.NsListBytes = (devices + 1U) * 16;
    TvDriver.NsListOverflowBytes = (USHORT)(TvDriver.NsListBytes > TV_UNC_NS_LIST_INLINE
                                                ? TvDriver.NsListBytes - TV_UNC_NS_LIST_INLINE
                                                : 0);

    // The uncached extension: the only block find-adapter cannot do without.
    if (!TvAcquireUncached(Adapter, s, ConfigInfo, ringArea)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvFindAdapter: Fail to allocate noncached memory\n");
        TvLogError(Adapter, nullptr, TV_ERR_UNCACHED_REFUSED, TV_ERR_UNCACHED_REFUSED);
        return TvFailFind(Adapter);
    }
    // Remembered in the adapter because the restart path has no argument string from which to read
    // the parameter again.
    Adapter->TraceRingFindDwords = TvTraceRingDwords(Adapter, s);
    TvAcquireTraceRing(Adapter, Adapter->TraceRingFindDwords);
    // The regions must be recorded before the queue layout, which needs the ring area's address.
    TvRecordRegions(Adapter, ringArea);
    if (Adapter->Qom & TV_QOM_SEPARATE_LAYOUT) {
        // The virtual address is the aligned start while the physical one comes from the recorded
        // region, so the pointer-update ring has to be the first region, at offset 0.
        Adapter->PtrUpdRing = (PULONG)Adapter->UncachedExtension;
        Adapter->PtrUpdEntry = Adapter->PtrUpdRing;
        Adapter->PtrUpdIndex = 0;
        Adapter->PtrUpdRingPhysical = Adapter->UncachedRegionPhysical[TV_UR_PTRUPD_RING];
    } else if (!TvInitMq(Adapter, Adapter->MqRequestBytes, Adapter->MqCompletionBytes,
                         Adapter->MqDescriptorBytes)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvFindAdapter: queue layout failed Qom %x NumQds %x\n",
                Adapter->Qom, Adapter->NumQueueDescriptors);
        return TvFailFind(Adapter);
    }
    TvRecordFirmwareBuffers(Adapter);

    // Descriptors still marked in use from earlier activity are returned, so the adapter starts
    // with none taken.
    for (ULONG i = 0; i < TV_IO_DESCRIPTORS; i++) {
        if (Adapter->IoDescs[i].IoDescFlags & TV_IOD_IN_USE) {
            TvFreeIoDesc(Adapter, &Adapter->IoDescs[i]);
        }
    }
    // The full table size stands in while the flash steps run; TvSizeVirtualPorts and
    // TvSizeDatabases replace it.
    Adapter->NumDb = TV_MAX_DEVICE_ENTRIES;
    TvFlashGetFlashDescTable(Adapter);
    // The check runs only if a configuration was obtained. A nonzero result means invalid, and the
    // first 0x30 bytes of the area are then cleared.
    if (TvGetFlashZTQosConfig(Adapter, Adapter->QosArea) &&
        TvZcsmiCheckValidQoSData(Adapter, Adapter->QosArea, TV_QOS_AREA_BYTES) != 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: QOS table is invalid, clear table \n");
        TvZeroMemory(Adapter->QosArea, 0x30);
    }

    TvSizeVirtualPorts(Adapter, s);
    // In crash-dump mode the class does not matter, as TvSizeDatabases forces a single port.
    if (!TvDriver.CrashDump) {
        TvRoundVpClass(Adapter);
    }
    if (!TvSizeDatabases(Adapter, ConfigInfo)) {
        return TvFailFind(Adapter);
    }
    // Needs the tables from TvSizeDatabases, along with the final MaxVp, NumDb and TgtsPerVP.
    TvFindSetupVpTable(Adapter);
    TvFindFlashQos(Adapter);
    TvFindVirtualFabrics(Adapter, s);

    Adapter->ConnectionOption = (Adapter->Nvram[TV_NVR_P2P_BYTE] & 0x10) ? TV_P2P_OPTION : 0;
    TvDebug(TV_DBG_FLOW, Adapter, "TvFindAdapter: P2P %x P2PRuntime %x LIDMinExt %x\n",
            Adapter->ConnectionOption, 0, 0);
    // The raw value is stored, so an absent parameter is kept as the absent marker and not as
    // zero.
    Adapter->InitGetDumpRiscMem = (ULONG)TvParameterRaw(s, TV_PARAM_INITGETDUMPRISCMEM);
    TvApplyParameter(Adapter, s, TV_PARAM_NM);
    TvApplyParameter(Adapter, s, TV_PARAM_NEWBUSYRETRY);
    return SP_RETURN_FOUND;
}

VOID TvReleaseFindBlocks(TvDeviceExtension* Adapter) {
    // Either pointer alone is enough, so a NUMA layout that was only partly built is released as
    // well. The layout bit is set before TvFreeAll runs.
    if (Adapter->QueueDescriptorTable != nullptr || Adapter->QueueMessageTargets != nullptr) {
        Adapter->Qom |= TV_QOM_SEPARATE_LAYOUT;  // the NUMA layout: rings, descriptors, tables
        TvFreeAll(Adapter);
        TvForgetNumaTables(Adapter);
    }
    // The descriptors lie in a pool that TvReleaseMqPools is about to free, so the pointer is
    // dropped first. Inline descriptors outlive this and keep their pointer.
    if (Adapter->Qom & TV_QOM_POOL_DESCRIPTORS) {
        Adapter->QueueDescriptors = nullptr;
    }
    TvReleaseMqPools(Adapter);
    TvReleasePool(Adapter, &Adapter->FwBuf);
    TvReleasePool(Adapter, &Adapter->FwBinBuf);
    // The adapter start's blocks: the RDP exchange buffer and the template-dump buffers (the
    // next start sizes the templates again).
    TvReleasePool(Adapter, &Adapter->RdpExchangeBuffer);
    TvReleasePool(Adapter, &Adapter->FwDumpTemplate);
    TvReleasePool(Adapter, &Adapter->FwDumpData);
    TvReleasePool(Adapter, &Adapter->MpiDumpTemplate);
    TvReleasePool(Adapter, &Adapter->MpiDumpData);
    Adapter->DumpTemplateWord = 0;
    // The flags must not announce dump buffers that were just freed.
    Adapter->FwDumpFlag &= (USHORT) ~(TV_FWD_BUFFER | TV_FWD_BINARY_BUFFER);
    // The database pointer is only cleared when it points at the pool. An inline or crash-dump
    // database is not freed here and stays reachable.
    if ((PVOID)Adapter->DeviceDatabase == Adapter->DeviceDatabasePool) {
        Adapter->DeviceDatabase = nullptr;
    }
    TvReleasePool(Adapter, &Adapter->DeviceDatabasePool);
    TvReleasePool(Adapter, &Adapter->DifProbeBlock);
    Adapter->DifProbeFree = 0;
    TvReleasePool(Adapter, (PVOID*)&Adapter->VpRscnList);
    Adapter->VpRscnCount = 0;
    TvReleasePool(Adapter, &Adapter->QosTargetDbFromFlash);
    TvReleasePool(Adapter, &Adapter->QosTargetDb);
    // The bits vouch for the two QoS buffers freed just above, so they go with them.
    Adapter->ExtraFlags5 &= ~(TV_XF5_LUN_QOS_DB | TV_XF5_FLASH_QOS_VALID | TV_XF5_FLASH_QOS_VALID2);
    if (Adapter->TraceRing != nullptr) {
        TvTraceBuffer* ring = Adapter->TraceRing;
        // The marker is written while the block still exists, and the adapter's pointers are
        // cleared before the free. A record written in between therefore cannot land in freed
        // memory.
        ring->Marker = TV_TRACE_MARKER_STOPPED;
        Adapter->TraceRingData = nullptr;  // records go back to the inline ring
        Adapter->TraceRing = nullptr;
        Adapter->TraceRingDwords = 0;
        StorPortFreePool(Adapter, ring);
        // Called after the pointers have changed, so that what it records reflects the return to
        // the inline ring.
        TvRecordTraceHandout(Adapter);
    }
}

BOOLEAN TvRestartAcquireBlocks(TvDeviceExtension* Adapter) {
    // Turns FALSE when a required block could not be had again and a fallback is in use. The
    // function carries on in that case, so the caller gets an adapter with reduced resources, not
    // a half-finished one.
    BOOLEAN all = TRUE;
    if (!TvDriver.CrashDump && Adapter->TraceRing == nullptr) {
        // Uses the size found at find time, or the default if none was remembered.
        TvAcquireTraceRing(Adapter, Adapter->TraceRingFindDwords != 0 ? Adapter->TraceRingFindDwords
                                                                      : TV_TRACE_DEFAULT_DWORDS);
        all = (BOOLEAN)(all && Adapter->TraceRing != nullptr);
        if (Adapter->TraceRing != nullptr) {
            // A restarted ring starts empty: what the inline ring gathered since the stop is not
            // handed over as it is at find time.
            Adapter->TraceRing->First = 0;
            Adapter->TraceRing->Next = 0;
            TvZeroMemory(Adapter->TraceRingData, Adapter->TraceRingDwords * 4);
        }
    }

    // The NUMA layout as find-adapter and the start made it, or the pools and the layout in
    // them; without them one queue pair.
    if (TvRestartNumaQueues(Adapter)) {
        // DPC objects live inside the descriptors, and new descriptors need theirs initialized
        // again. This is done only if DPCs had been made ready before.
        if (Adapter->DpcWord & TV_DPC_READY) {
            for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
                StorPortInitializeDpc(Adapter, &TvGetQueueDescriptor(Adapter, q)->Dpc,
                                      TvProcRspQueue);
            }
        }
    }
    ULONG strq = 0;
    ULONG stcq = 0;
    ULONG stqd = 0;
    // Computed from the Qom bits and the current queue counts. All three stay zero when no part of
    // the layout comes from the pool, and the block below is then skipped.
    TvQueuePoolAsks(Adapter, &strq, &stcq, &stqd);
    if (strq != 0 || stcq != 0 || stqd != 0) {
        // TvAllocMq takes pointers to the sizes and may change them, so the original requests are
        // kept for the fallback to know which parts had been asked for.
        const ULONG askedRq = strq;
        const ULONG askedCq = stcq;
        const ULONG askedQd = stqd;
        if (TvAllocMq(Adapter, &strq, &stcq, &stqd)) {
            // A zero means this part does not come from the pool, and its earlier size stays valid
            // for TvInitMq.
            Adapter->MqRequestBytes = strq != 0 ? strq : Adapter->MqRequestBytes;
            Adapter->MqCompletionBytes = stcq != 0 ? stcq : Adapter->MqCompletionBytes;
            Adapter->MqDescriptorBytes = stqd != 0 ? stqd : Adapter->MqDescriptorBytes;
        } else {
            all = FALSE;
            // Queue 0 goes to the descriptor room kept in the record.
            TvFallBackToOneQueue(Adapter, (BOOLEAN)(askedRq != 0), (BOOLEAN)(askedCq != 0),
                                 (BOOLEAN)(askedQd != 0));
        }
        // Runs after the fallback as well, because the reduced set of queues needs a layout too.
        if (!TvInitMq(Adapter, Adapter->MqRequestBytes, Adapter->MqCompletionBytes,
                      Adapter->MqDescriptorBytes)) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvRestartAdapter: queue layout failed Qom %x NumQds %x\n", Adapter->Qom,
                    Adapter->NumQueueDescriptors);
            // With a null table and a count of zero, loops over the queues do nothing instead of
            // touching descriptors that were never laid out.
            Adapter->QueueDescriptors = nullptr;
            Adapter->NumQueueDescriptors = 0;
            all = FALSE;
        } else if (Adapter->DpcWord & TV_DPC_READY) {
            // The descriptors are new: their DPC objects as the passive routine made them.
            for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
                StorPortInitializeDpc(Adapter, &TvGetQueueDescriptor(Adapter, q)->Dpc,
                                      TvProcRspQueue);
            }
        }
    }

    TvAcquireDumpBuffers(Adapter);
    all = (BOOLEAN)(all && Adapter->FwBuf != nullptr && Adapter->FwBinBuf != nullptr);
    TvAcquireVpRscnList(Adapter);
    // In crash-dump mode the list is never allocated, so its absence does not count as a failure.
    all = (BOOLEAN)(all && (TvDriver.CrashDump || Adapter->VpRscnList != nullptr));

    // The device database: the pool again, cleared and loaded from the registry; without it the
    // 128 entries after the virtual-port table (the host table moves behind them).
    if (!TvDumpParameterOrCrashDump(Adapter) &&
        !(Adapter->ExtraFlags2 & TV_XF2_NO_DEVICE_DB_POOL) &&
        Adapter->DeviceDatabasePool == nullptr) {
        Adapter->DeviceDatabasePool =
            TvAllocateZeroed(Adapter, TV_DEVICE_DB_POOL_BYTES, TV_TAG_DEVICE_DB, nullptr);
        if (Adapter->DeviceDatabasePool != nullptr) {
            // The port and host tables lie in the record and survived the stop, so only the device
            // pointer has to be restored here.
            Adapter->DeviceDatabase = (TvDeviceDataEntry*)Adapter->DeviceDatabasePool;
        } else {
            all = FALSE;
            // With this set, the next restart goes straight past the pool attempt and keeps the
            // inline layout made below.
            Adapter->ExtraFlags2 |= TV_XF2_NO_DEVICE_DB_POOL;
            // As find-adapter without the pool: 16 ports sharing the 128 entries, so that no
            // port's slot range reaches past the inline database.
            Adapter->MaxVp = TV_NO_POOL_PORTS;
            // 128 / 16 = 8 targets per port, the same figure find-adapter reaches without the
            // pool.
            Adapter->TgtsPerVP = TV_NO_POOL_ENTRIES / TV_NO_POOL_PORTS;
            // Counts that covered more ports are lowered to match the shorter table; smaller
            // values stay as they are.
            if (Adapter->VpCount > TV_NO_POOL_PORTS) {
                Adapter->VpCount = TV_NO_POOL_PORTS;
            }
            if (Adapter->VpSlotCount > TV_NO_POOL_PORTS) {
                Adapter->VpSlotCount = TV_NO_POOL_PORTS;
                Adapter->PartitionPorts = TV_NO_POOL_PORTS;
            }
            // The device entries start behind the 16th port entry, over space that held further
            // ports or hosts before. MaxVp must therefore already be lowered to 16.
            PUCHAR inlineDb =
                (PUCHAR)Adapter->VpTable + (ULONG)Adapter->MaxVp * sizeof(TvVpTableEntry);
            PUCHAR hostDb = inlineDb + TV_NO_POOL_ENTRIES * sizeof(TvDeviceDataEntry);
            const PUCHAR recordEnd = (PUCHAR)Adapter + TvRegisteredExtensionBytes();
            // The order of the two addresses is tested first, since a host table starting beyond
            // the record would otherwise turn a negative distance into a huge count.
            const ULONG room =
                hostDb < recordEnd ? (ULONG)((recordEnd - hostDb) / sizeof(TvHostDataEntry)) : 0;
            Adapter->NumDb = TV_NO_POOL_ENTRIES;
            // The host table can only shrink here: it moved towards the end of the record, and the
            // old count may no longer fit.
            Adapter->NumHost = (USHORT)(Adapter->NumHost < room ? Adapter->NumHost : room);
            Adapter->DeviceDatabase = (TvDeviceDataEntry*)inlineDb;
            Adapter->HostDatabase = (TvHostDataEntry*)hostDb;
            // The old position could lie beyond the shortened host table.
            Adapter->LastHostSlot = 0;
            TvZeroMemory(inlineDb, TV_NO_POOL_ENTRIES * sizeof(TvDeviceDataEntry));
            TvZeroMemory(hostDb, (ULONG)Adapter->NumHost * sizeof(TvHostDataEntry));
            if (Adapter->VpTable != nullptr) {
                // The physical port's range must end at entry 127 now, and the ranges of the other
                // ports are recomputed just below if they had been partitioned.
                Adapter->VpTable[0].End = TV_NO_POOL_ENTRIES - 1;
                if (Adapter->VPFlags & TV_VPF_PARTITIONED) {
                    TvChangePPandVPDeviceSlots(Adapter, 1, Adapter->MaxVp, Adapter->TgtsPerVP);
                }
            }
        }
        // Reached with the pool or with the inline table. Both are freshly cleared, so the saved
        // devices are loaded back in either case.
        TvLoadDeviceDatabaseFromRegistry(Adapter);
    }

    // Neither this step nor the QoS step after it changes the result: missing probes or QoS
    // databases do not make the restart report a shortage.
    if (!TvDriver.CrashDump && (Adapter->ExtraFlags5 & TV_XF5_T10_DIF)) {
        TvAllocateDifProbes(Adapter);
    }

    // The QoS target databases, as find-adapter acquires them.
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) && (Adapter->ExtraFlags3 & TV_XF3_KEEN_SAN) &&
        Adapter->QosTargetDb == nullptr && Adapter->QosTargetDbFromFlash == nullptr) {
        TvFindKeenSanQos(Adapter);
    }
    return all;
}
