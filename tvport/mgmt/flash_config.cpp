// Flash QoS and NPIV configuration blocks: finding each block of the adapter's PCI function in
// the layout, reading the QoS block (cut to 2,064 bytes), writing it back by rewriting its
// 64-KB sector, and turning the NPIV block into virtual-port records for the timer to create.
// The NPIV block is outside input: its checksum must cover what was read.
#include "tvport/discovery/discovery.h"
#include "tvport/mgmt/flash.h"

// Has to be a power of two: the write path takes both the sector start and the offset in the
// sector from it by masking, and uses it as the buffer size too.
#define TV_FLASH_SECTOR_BYTES 0x10000
// These fixed places equal regions 0x29 and 0x2A of built-in table A, 0x4000 bytes each, so the
// 24xx family needs no layout lookup for its NPIV block.
#define TV_NPIV_24XX_FIRST 0x58000
#define TV_NPIV_24XX_SECOND 0x5C000
#define TV_NPIV_24XX_BYTES 0x4000

namespace {

// Functions 0, 2 and 6 count as first port; every other number, 4 included, is taken as the second
// port by the callers.
BOOLEAN TvFirstPortFunction(ULONG Function) {
    return Function == 0 || Function == 2 || Function == 6;
}

// Tollis and Dravo have a region of their own for each of functions 0 to 3. A higher function
// gives 0, which TvFindQosBlock takes as not found without a lookup; the other families share two
// regions by port.
ULONG TvQosRegion(TvDeviceExtension* Adapter, TvFlashFamily Family) {
    const ULONG function = Adapter->FunctionNumber;
    if (Family == TV_FLASH_TOLLIS || Family == TV_FLASH_DRAVO) {
        static const ULONG kRegions[4] = {0x87, 0x88, 0x3C, 0x3D};
        return function < 4 ? kRegions[function] : 0;
    }
    return TvFirstPortFunction(function) ? 0x87 : 0x88;
}

// Begin and size (cut to 2,064 bytes) of the QoS block; on the 24xx and 25xx families a layout
// without the region switches the adapter to the built-in tables for good and looks again.
BOOLEAN TvFindQosBlock(TvDeviceExtension* Adapter, PULONG Begin, PULONG Size, PCSTR MissingMessage,
                       PCSTR OverrideMessage) {
    const TvFlashFamily family = TvGetFlashFamily(Adapter->DeviceId);
    const ULONG region = TvQosRegion(Adapter, family);
    // The second pass runs only after the switch to the built-in tables below, so the same lookup
    // then goes to the other table.
    for (ULONG attempt = 0; attempt < 2; attempt++) {
        const ULONG begin =
            region != 0 ? TvGetLayoutRegionBeg(Adapter, region) : TV_REGION_NOT_FOUND;
        const ULONG size =
            region != 0 ? TvGetLayoutRegionSize(Adapter, region) : TV_REGION_NOT_FOUND;
        // Both values must be found before the outputs are written, so a caller's begin and size
        // stay untouched on failure. Region 0x87 of table B is 0x8000 bytes long and is handed out
        // as 2,064.
        if (begin != TV_REGION_NOT_FOUND && size != TV_REGION_NOT_FOUND) {
            *Begin = begin;
            *Size = size > TV_QOS_AREA_BYTES ? TV_QOS_AREA_BYTES : size;
            return TRUE;
        }
        TvDebug(TV_DBG_ALWAYS, Adapter, MissingMessage);
        // With the built-in table already in use a second look would search the same rows, and the
        // newer families have no built-in table to turn to.
        if (attempt == 1 || (family != TV_FLASH_24XX && family != TV_FLASH_25XX) ||
            Adapter->UseBuiltInTable) {
            return FALSE;
        }
        TvDebug(TV_DBG_ALWAYS, Adapter, OverrideMessage);
        // TvGetOptionRomTable tests this flag before the cached flash table, so from here on the
        // lookups of other regions change tables as well, not just the QoS one.
        Adapter->UseBuiltInTable = 1;
    }
    return FALSE;
}

}  // namespace

// Clears the adapter's own QoS area before the lookup, so that area is zero even when FALSE comes
// back. The block goes to Destination, which needs room for 2,064 bytes; TRUE tells that the block
// was located, and its contents are not checked here.
BOOLEAN TvGetFlashZTQosConfig(TvDeviceExtension* Adapter, PUCHAR Destination) {
    if (Adapter->QosArea != nullptr) {
        TvZeroMemory(Adapter->QosArea, TV_QOS_AREA_BYTES);
    }
    ULONG begin = 0;
    ULONG size = 0;
    if (!TvFindQosBlock(Adapter, &begin, &size,
                        "TvGetFlashZTQosConfig: cannot find StartAddr or Size in Flash table\n",
                        "TvGetFlashZTQosConfig: overide Flash table to internal driver table \n")) {
        return FALSE;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetFlashZTQosConfig: Will read flash address %xh size %xh \n",
            begin, size);
    // The reader takes the first and the last dword, both included: begin 0xF0000 with 2,064 bytes
    // gives 0x3C000 to 0x3C203. Below 4 bytes size / 4 is 0 and the last dword would come before
    // the first.
    if (size >= 4) {
        TvFlashReadRegion24(Adapter, (PULONG)Destination, begin / 4, begin / 4 + size / 4 - 1);
    }
    return TRUE;
}

// Rewrites the 64-KB sector that holds the QoS block, with the block copied over its place and
// every other byte of the sector as it was.
BOOLEAN TvPutFlashZTQosConfig(TvDeviceExtension* Adapter, const UCHAR* Source) {
    ULONG begin = 0;
    ULONG size = 0;
    if (!TvFindQosBlock(Adapter, &begin, &size,
                        "TvPutFlashZTQosConfig: cannot find StartAddr or Size in Flash table\n",
                        "TvPutFlashZTQosConfig: overide Flash table to internal driver table \n")) {
        return FALSE;
    }
    // In table B the two ports' blocks share one sector: begin 0xF8000 gives sector 0xF0000 and
    // offset 0x8000. Writing one port's block must therefore carry the other port's block along
    // unchanged.
    const ULONG sector = begin & ~(TV_FLASH_SECTOR_BYTES - 1);
    const ULONG offset = begin & (TV_FLASH_SECTOR_BYTES - 1);
    // The buffer holds one sector, so a block that runs over its end would be copied past the
    // buffer: offset 0xFC00 plus 0x810 bytes is 0x10410.
    if (offset + size > TV_FLASH_SECTOR_BYTES) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvPutFlashZTQosConfig: QoS region %xh size %xh crosses a flash sector, not written\n",
            begin, size);
        return FALSE;
    }
    PVOID buffer = nullptr;
    const ULONG status =
        StorPortAllocatePool(Adapter, TV_FLASH_SECTOR_BYTES, TV_TAG_FLASH_SECTOR, &buffer);
    if (status != STOR_STATUS_SUCCESS || buffer == nullptr) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvPutFlashZTQosConfig: unable to allocate flash sector buffer. status %x\n",
                status);
        return FALSE;
    }
    PULONG data = (PULONG)buffer;
    // The order read, patch, write is what keeps the neighbours: the write covers the full 64 KB,
    // so whatever is in the buffer replaces what the sector held.
    TvFlashReadRegion24(Adapter, data, sector / 4, sector / 4 + TV_FLASH_SECTOR_BYTES / 4 - 1);
    RtlCopyMemory((PUCHAR)buffer + offset, Source, size);
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvPutFlashZTQosConfig: write flash sector @ address %xh size %xh \n", sector,
            TV_FLASH_SECTOR_BYTES);
    const USHORT result =
        TvFlashWriteRegion24(Adapter, data, sector / 4, sector / 4 + TV_FLASH_SECTOR_BYTES / 4 - 1);
    StorPortFreePool(Adapter, buffer);
    return result == TV_FLASH_OK;
}

// Reads the NPIV block of the adapter's function and turns every entry in use into a virtual
// port to be created (state 6, deferred creation) in the first free record from index 1.
BOOLEAN TvGetFlashNPIVConfig(TvDeviceExtension* Adapter) {
    const TvFlashFamily family = TvGetFlashFamily(Adapter->DeviceId);
    const ULONG function = Adapter->FunctionNumber;
    const BOOLEAN firstPort = TvFirstPortFunction(function);
    ULONG begin = TV_REGION_NOT_FOUND;
    ULONG size = TV_REGION_NOT_FOUND;
    PCSTR missing =
        firstPort ? "TvGetFlashNPIVConfig: cannot find npiv0StartAddr or flashNpivSize in FLT\n"
                  : "TvGetFlashNPIVConfig: cannot find npiv1StartAddr or flashNpivSize in FLT\n";
    // The sizes and addresses here are constants, so the not-found test below can only fail for
    // the other families.
    if (family == TV_FLASH_24XX) {
        begin = firstPort ? TV_NPIV_24XX_FIRST : TV_NPIV_24XX_SECOND;
        size = TV_NPIV_24XX_BYTES;
    } else {
        ULONG region;
        if (family == TV_FLASH_TOLLIS || family == TV_FLASH_DRAVO) {
            static const ULONG kRegions[4] = {0x29, 0x2A, 0x5E, 0x5F};
            // Functions above 3 use the last region here, whereas TvQosRegion gives them none.
            region = kRegions[function < 3 ? function : 3];
            missing = "TvGetFlashNPIVConfig: cannot find npivStartAddr or flashNpivSize in FLT\n";
        } else if (family == TV_FLASH_QUENNA_FCOE) {
            region = firstPort ? 0xC2 : 0xC3;
        } else {
            region = firstPort ? 0x29 : 0x2A;
        }
        begin = TvGetLayoutRegionBeg(Adapter, region);
        size = TvGetLayoutRegionSize(Adapter, region);
    }
    if (begin == TV_REGION_NOT_FOUND || size == TV_REGION_NOT_FOUND) {
        TvDebug(TV_DBG_ALWAYS, Adapter, missing);
        return FALSE;
    }
    // The block is read into the adapter's own area, which must have been set up before this call.
    if (Adapter->NpivArea == nullptr || Adapter->NpivAreaBytes < 4) {
        return FALSE;
    }
    // The smaller of region and area limits the read, so a large region cannot run past the
    // buffer.
    const ULONG bytes = size < Adapter->NpivAreaBytes ? size : Adapter->NpivAreaBytes;
    // The sum below always runs over the full checksum length; a shorter read would let it take in
    // bytes that did not come from this block.
    if (bytes < TV_NPIV_CHECKSUM_BYTES) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetFlashNPIVConfig: NPIV region size %x is below %x\n",
                bytes, TV_NPIV_CHECKSUM_BYTES);
        return FALSE;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetFlashNPIVConfig: Will read flash address %xh\n", begin);
    TvFlashReadRegion24(Adapter, (PULONG)Adapter->NpivArea, begin / 4, begin / 4 + bytes / 4 - 1);

    const UCHAR* block = Adapter->NpivArea;
    const USHORT signature = FcReadLe16(block);
    if (signature != TV_NPIV_SIGNATURE) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvGetFlashNPIVConfig: Signature %X is incorrect (expects %X)\n", signature,
                TV_NPIV_SIGNATURE);
        return FALSE;
    }
    // The stored checksum at offset 14 is part of the sum and is chosen to bring it to 0 modulo
    // 0x10000: if the other words add up to 0x1234, it is 0xEDCC.
    USHORT sum = 0;
    for (ULONG w = 0; w < TV_NPIV_CHECKSUM_BYTES / 2; w++) {
        sum = (USHORT)(sum + FcReadLe16(block + 2 * w));
    }
    if (sum != 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetFlashNPIVConfig: Invalid CheckSum %x\n",
                FcReadLe16(block + 14));
        return FALSE;
    }

    for (ULONG i = 0; i < TV_NPIV_ENTRIES; i++) {
        // Entries follow a 16-byte header. Offsets used in an entry: 0 flags, 2 fabric id, 4 QoS,
        // 5 priority, 8 port name, 16 node name.
        const UCHAR* entry = block + 16 + TV_NPIV_ENTRY_BYTES * i;
        const USHORT flags = FcReadLe16(entry);
        // An erased entry reads 0xFFFF, which has the in-use bit set as well, so it needs its own
        // test.
        if ((flags & 1) == 0 || flags == 0xFFFF) {
            continue;
        }
        const UCHAR* pn = entry + 8;
        const UCHAR* nn = entry + 16;
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvGetFlashNPIVConfig: Flash  VP %03d PN %02x%02x%02x%02x%02x%02x%02x%02x NN %02x%02x%02x%02x%02x%02x%02x%02x Flags %x \n",
            i, pn[0], pn[1], pn[2], pn[3], pn[4], pn[5], pn[6], pn[7], nn[0], nn[1], nn[2], nn[3],
            nn[4], nn[5], nn[6], nn[7], flags);
        // Index 0 stands for no free record, which works because the search starts at 1 and record
        // 0 is never handed out. Without a table the loop does not run and the entry is skipped.
        USHORT index = 0;
        for (USHORT v = 1; v < Adapter->MaxVp && Adapter->VpTable != nullptr; v++) {
            const USHORT state = Adapter->VpTable[v].State;
            if (state == VP_STATE_UNUSED || state == VP_STATE_DELETED) {
                index = v;
                break;
            }
        }
        if (index == 0) {
            continue;  // more entries in use than free records: the rest are skipped
        }
        TvVpTableEntry* vp = &Adapter->VpTable[index];
        Adapter->VpCount++;
        // Leaving the unused state also reserves the record: the search for the next entry starts
        // at 1 again and passes over it.
        vp->State = VP_STATE_ENABLE_PENDING;
        vp->VpSlotFlags |= TV_VPS_DEFER_CREATE;
        const UCHAR qos = entry[4];
        // A failed QoS setup is only logged; the port is still created.
        if (TvSetupVpPortQoS(Adapter, index, qos)) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvGetFlashNPIVConfig: Vp %d using QosGrp %d QosValue %02xh\n", index,
                    vp->QosIndex, qos);
        } else {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetFlashNPIVConfig: Port QoS not set (%d)\n", index);
        }
        // Both flags are set whatever the entry holds, so a fabric id or priority of 0 counts as a
        // given value.
        vp->VsanFlags = TV_VSAN_VFID_VALID | TV_VSAN_PRIORITY_VALID;
        vp->VfId = FcReadLe16(entry + 2);
        vp->Priority = entry[5];
        vp->HopCount = 0;
        RtlCopyMemory(vp->PortName, pn, 8);
        RtlCopyMemory(vp->NodeName, nn, 8);
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvGetFlashNPIVConfig: Driver VP %03d PN %02x%02x%02x%02x%02x%02x%02x%02x NN %02x%02x%02x%02x%02x%02x%02x%02x\n",
            index, pn[0], pn[1], pn[2], pn[3], pn[4], pn[5], pn[6], pn[7], nn[0], nn[1], nn[2],
            nn[3], nn[4], nn[5], nn[6], nn[7]);
    }
    // TRUE means that the block checked out, even if no entry was in use or records ran out.
    return TRUE;
}
