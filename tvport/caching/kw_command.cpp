// The caching family's command entry: one SCSI request turned into a type-0x07 entry and its
// continuation entries, prepared in the request record at build time and copied onto the ring
// when the command is sent. Build-I/O context: writes only the request and its record.
#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"
#include "tvport/core/iocb.h"

namespace {

VOID TvKWPutSegment(PUCHAR At, const STOR_SCATTER_GATHER_ELEMENT* Element) {
    const ULONG64 address = (ULONG64)Element->PhysicalAddress.QuadPart;
    FcWriteLe32(At, 0, (ULONG)address);
    FcWriteLe32(At, 4, (ULONG)(address >> 32));
    FcWriteLe32(At, 8, Element->Length);
}

// TRUE for an extended request whose CDB block is of the 32-byte or variable kind.
BOOLEAN TvKWLongCdbBlock(PVOID Srb) {
    TvSrbExtension* ext = TvSrbx(Srb);
    if (SrbAsExtended(Srb) == nullptr || ext->ExScsiData == nullptr) {
        return FALSE;
    }
    const SRBEXDATATYPE type = ((PSRBEX_DATA)ext->ExScsiData)->Type;
    return (BOOLEAN)(type == SrbExDataTypeScsiCdb32 || type == SrbExDataTypeScsiCdbVar);
}

}  // namespace

VOID TvKWCdb16(PVOID Srb, PUCHAR Cdb) {
    const PUCHAR cdb = (PUCHAR)SrbGetCdb(Srb);
    const ULONG length = cdb != nullptr ? SrbGetCdbLength(Srb) : 0;
    for (ULONG i = 0; i < 16; i++) {
        Cdb[i] = i < length ? cdb[i] : 0;
    }
}

ULONG TvKWMaxCommandEntries(TvDeviceExtension* Adapter) {
    const ULONG depth = Adapter->KW.RequestDepth;
    // The ring keeps one entry free; before the firmware reported its depth only the record
    // limits the command.
    if (depth > 1 && depth - 1 < KW_EXTENSION_ENTRIES) {
        return depth - 1;
    }
    return KW_EXTENSION_ENTRIES;
}

BOOLEAN TvKWPrepareIocbBs10(TvDeviceExtension* Adapter, PVOID Srb) {
    if (Srb == nullptr) {
        return FALSE;
    }
    TvSrbExtension* ext = TvSrbx(Srb);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)ext->Device;
    const PUCHAR cdb = (PUCHAR)SrbGetCdb(Srb);
    const ULONG cdbLength = cdb != nullptr ? SrbGetCdbLength(Srb) : 0;
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    const ULONG length = SrbGetDataTransferLength(Srb);
    const ULONG srbFlags = SrbGetSrbFlags(Srb);
    UCHAR c[16];
    TvKWCdb16(Srb, c);

    // 1. The scatter-gather list; a data request without one is built without segments.
    PSTOR_SCATTER_GATHER_LIST sgl = StorPortGetScatterGatherList(Adapter, (PSCSI_REQUEST_BLOCK)Srb);
    if (length != 0 && sgl == nullptr && c[0] != 0) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "%x:%x:TvKWPrepareIocbBs10: Fail to get SgList for Srb %p P/T/L %02x/%02x/%02x CDB %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
            Adapter->DeviceId, Adapter, Srb, path, target, lun, c[0], c[1], c[2], c[3], c[4], c[5],
            c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
        LARGE_INTEGER now;
        StorPortQuerySystemTime(&now);
        Adapter->LastSgListFailureTime = (ULONG64)now.QuadPart;
        Adapter->SgListFailures++;
    }
    USHORT direction = 0;
    if (srbFlags & SRB_FLAGS_DATA_IN) {
        direction = KW_CMD_DATA_IN;
    } else if (srbFlags & SRB_FLAGS_DATA_OUT) {
        direction = KW_CMD_DATA_OUT;
    } else {
        TvDebug(TV_DBG_FLOW, Adapter, "TvKWPrepareIocbBs10: No data specified\n");
    }
    // Segments go out only with a direction; an entry count naming none would be wrong.
    const ULONG n = sgl != nullptr && direction != 0 ? sgl->NumberOfElements : 0;
    const BOOLEAN extendedIo = (BOOLEAN)((Adapter->CachingFamily & KWFLAG_EXTENDED_IO) != 0);
    const BOOLEAN longCdb = (BOOLEAN)(extendedIo && cdbLength > 16 && TvKWLongCdbBlock(Srb));

    // 2. Entries.
    if (n > KW_SEGMENTS_WITHOUT_EXTENDED_IO && !extendedIo) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvKWPrepareIocbBs10: pSrb %p noSgList %x no extended io\n", Srb, n);
        return FALSE;
    }
    ULONG count =
        n >= 2 ? 1 + (n - 1 + KW_SEGMENTS_PER_CONTINUATION - 1) / KW_SEGMENTS_PER_CONTINUATION : 1;
    count += longCdb ? 1 : 0;
    if (count > TvKWMaxCommandEntries(Adapter)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWPrepareIocbBs10: pSrb %p needs %x entries, at most %x fit\n", Srb, count,
                TvKWMaxCommandEntries(Adapter));
        return FALSE;
    }
    ext->EntryCount = count;
    PUCHAR e = ext->Entries;
    TvZeroMemory(e, count * KW_ENTRY_BYTES);

    // 3. Head.
    e[0] = KW_ET_COMMAND;
    e[1] = 1;
    FcWriteLe16(e, 12, device != nullptr ? (USHORT)(device->LoopId - 1) : 0);
    if (longCdb) {
        FcWriteLe16(e, 18, cdbLength);
    }
    // 4. LUN: REPORT LUNS goes to the LUN asked for, everything else behind the LUN base.
    const UCHAR base = device != nullptr ? (UCHAR)device->BaseLun : 0;
    e[21] = c[0] == SCSIOP_REPORT_LUNS ? lun : (UCHAR)(lun + base);
    if (device != nullptr && (device->DeviceFlags & TV_DF_FLAT_LUN)) {
        e[20] = KW_LUN_FLAT;
    }
    // 5. Time-out.
    const USHORT t = (USHORT)SrbGetTimeOutValue(Srb);
    FcWriteLe16(e, 14, TvCommandTimeout(Adapter, t, ext->WaitSeconds, t));
    // 6-8. Direction, task attribute, long-CDB flag and the first 16 CDB bytes.
    USHORT flags = direction;
    switch (TvSrbQueueAction(Srb)) {
        case SRB_HEAD_OF_QUEUE_TAG_REQUEST:
            e[30] = 1;
            break;
        case SRB_ORDERED_QUEUE_TAG_REQUEST:
            e[30] = 2;
            break;
        default:
            break;
    }
    if (longCdb) {
        flags |= KW_CMD_LONG_CDB;
    }
    FcWriteLe16(e, 28, flags);
    for (ULONG i = 0; i < 16; i++) {
        e[32 + i] = c[i];
    }
    // 9. Data and the continuation entries.
    ULONG used = 1;
    if (direction != 0 && sgl != nullptr) {
        FcWriteLe32(e, 48, length);
        if (n != 0) {
            TvKWPutSegment(e + 52, &sgl->List[0]);
        }
    }
    if (longCdb) {
        PUCHAR cont = e + used * KW_ENTRY_BYTES;
        cont[0] = KW_ET_CONTINUATION;
        cont[1] = 1;
        for (ULONG i = 16; i < cdbLength && i < KW_CDB_MAX; i++) {
            cont[4 + i - 16] = cdb[i];
        }
        used++;
        e[1]++;
    }
    for (ULONG i = 1; i < n; i++) {
        const ULONG within = (i - 1) % KW_SEGMENTS_PER_CONTINUATION;
        PUCHAR cont = e + used * KW_ENTRY_BYTES;
        if (within == 0) {
            cont[0] = KW_ET_CONTINUATION;
            cont[1] = 1;
            e[1]++;
        }
        TvKWPutSegment(cont + 4 + 12 * within, &sgl->List[i]);
        if (within == KW_SEGMENTS_PER_CONTINUATION - 1 || i + 1 == n) {
            used++;
        }
    }
    FcWriteLe16(e, 16, n);
    return TRUE;
}

// Stand-ins until the family's driver-internal and WMI SCSI commands: nothing is sent.
BOOLEAN TvKWSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Command);
    return FALSE;
}

BOOLEAN TvKWWmiSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command,
                                    PVOID Device) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Command);
    UNREFERENCED_PARAMETER(Device);
    return FALSE;
}
