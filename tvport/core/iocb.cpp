// Command entries: the builders of schemes 10 and 11 and their protected forms. They write only
// the request's own TvSrbExtension (and read its device entry and the adapter's options); the
// ring, the handle and the response queue byte are written at submission.
#include "tvport/core/iocb.h"

#include <fcbytes.h>

#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/core/textlib.h"

// The first two values act on byte 1 of the CDB: the mask selects its top three bits, the protect
// field, and 0x20 is what a protected command carries there.
#define TV_CDB_PROTECT_MASK 0xE0
#define TV_CDB_PROTECT_TYPE1 0x20
// Seconds used by TvCommandTimeout alone: with the TV_EF_ULPTO option a request above 5 gives up 3
// for itself, otherwise a request above 25 gives up 5.
#define TV_ULPTO_MIN 5
#define TV_ULPTO_MARGIN 3
#define TV_TIMEOUT_MARGIN 5
#define TV_TIMEOUT_SHORT 25

VOID TvSrbAddress(PVOID Srb, PUCHAR Path, PUCHAR Target, PUCHAR Lun) {
    SrbGetPathTargetLun(Srb, Path, Target, Lun);
}

// The path selects a block of TV_SCSI_IDS_PER_BUS entries and the target an entry within it. The
// LUN is read but left out, so all LUNs of a target share one device entry.
ULONG TvSrbDeviceIndex(PVOID Srb) {
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    return (ULONG)path * TV_SCSI_IDS_PER_BUS + target;
}

// The bounds check for the lookups by address: callers get null both before the database exists
// and for an index at or past NumDb, and must test for it.
TvDeviceDataEntry* TvDeviceAtIndex(TvDeviceExtension* Adapter, ULONG Index) {
    if (Adapter->DeviceDatabase == nullptr || Index >= Adapter->NumDb) {
        return nullptr;
    }
    return &Adapter->DeviceDatabase[Index];
}

TvDeviceDataEntry* TvDeviceAt(TvDeviceExtension* Adapter, UCHAR Path, UCHAR Target) {
    return TvDeviceAtIndex(Adapter, (ULONG)Path * TV_SCSI_IDS_PER_BUS + Target);
}

TvDeviceDataEntry* TvSrbDevice(TvDeviceExtension* Adapter, PVOID Srb) {
    return TvDeviceAtIndex(Adapter, TvSrbDeviceIndex(Srb));
}

// Data-in is tested first, so a request with both direction flags set counts as a read. 0 means no
// direction, and TvGatherInputs then leaves the segment count at 0.
USHORT TvSrbDirection(ULONG SrbFlags) {
    if (SrbFlags & SRB_FLAGS_DATA_IN) {
        return TV_CTL_DATA_IN;
    }
    if (SrbFlags & SRB_FLAGS_DATA_OUT) {
        return TV_CTL_DATA_OUT;
    }
    return 0;
}

PUCHAR TvSrbCdb(PVOID Srb) {
    return (PUCHAR)SrbGetCdb(Srb);
}

// The action is meaningful only while SRB_FLAGS_QUEUE_ACTION_ENABLE is set. It lives in different
// fields of the two SRB layouts, so the extended form is tried before the cast to the legacy one.
UCHAR TvSrbQueueAction(PVOID Srb) {
    if ((SrbGetSrbFlags(Srb) & SRB_FLAGS_QUEUE_ACTION_ENABLE) == 0) {
        return 0;
    }
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    return ex != nullptr ? (UCHAR)ex->RequestAttribute : ((PSCSI_REQUEST_BLOCK)Srb)->QueueAction;
}

// Takes the time already waited (W) and a margin off the request's timeout (T), all in the same
// unit. With T 60 and W 10 the result is 47 under TV_EF_ULPTO (60 - 10 - 3) and 45 without it (60
// - 10 - 5). When T is too short for the subtraction, for instance 20 without the option,
// Unchanged is returned.
USHORT TvCommandTimeout(TvDeviceExtension* Adapter, USHORT T, USHORT W, USHORT Unchanged) {
    USHORT timeout = Unchanged;
    if ((Adapter->ExtendedFlags & TV_EF_ULPTO) && T > TV_ULPTO_MIN) {
        if (T > (USHORT)(W + TV_ULPTO_MARGIN)) {
            timeout = (USHORT)(T - W - TV_ULPTO_MARGIN);
        }
    } else if (T > TV_TIMEOUT_SHORT && T > (USHORT)(W + TV_TIMEOUT_MARGIN)) {
        timeout = (USHORT)(T - W - TV_TIMEOUT_MARGIN);
    }
    // A value above the limit is sent as 0 rather than clamped to it; this also applies to
    // Unchanged.
    return timeout > TV_TIMEOUT_LIMIT ? 0 : timeout;
}

// The SAM LUN in network order: one-level addressing, peripheral (0) or flat (0x40 | high bits).
static BOOLEAN TvSamLun(TvDeviceDataEntry* Device, ULONG Lun, PUCHAR Sam) {
    // Bytes 2 to 7 stay zero in both forms, as only the first addressing level is used. Flat LUN
    // 0x123 gives 41 23, peripheral LUN 5 gives 00 05.
    TvZeroMemory(Sam, 8);
    if (Device->DeviceFlags & TV_DF_FLAT_LUN) {
        if (Lun >= TV_FCP_FLAT_LUN_LIMIT) {
            return FALSE;
        }
        Sam[0] = (UCHAR)(TV_FCP_LUN_FLAT | (Lun >> 8));
        Sam[1] = (UCHAR)Lun;
        return TRUE;
    }
    if (Lun > 0xFF) {
        return FALSE;
    }
    Sam[1] = (UCHAR)Lun;
    return TRUE;
}

// Reverses the bytes inside each 32-bit word of the SAM LUN, the order the entry's LUN field
// takes: 41 23 00 00 becomes 00 00 23 41. Field must hold 8 bytes and is left untouched on FALSE.
BOOLEAN TvFcpLun(TvDeviceDataEntry* Device, ULONG Lun, PUCHAR Field) {
    UCHAR sam[8];
    if (!TvSamLun(Device, Lun, sam)) {
        return FALSE;
    }
    for (ULONG word = 0; word < 2; word++) {
        for (ULONG b = 0; b < 4; b++) {
            Field[word * 4 + b] = sam[word * 4 + 3 - b];
        }
    }
    return TRUE;
}

// The command entry holds one segment itself and the rest are divided over continuations, rounding
// up. With N descriptors per continuation, N + 1 segments need 2 entries and N + 2 need 3. Zero
// segments still need the command entry.
ULONG TvEntriesForSegments(ULONG Segments) {
    return Segments <= 1
               ? 1
               : 1 + (Segments - 1 + TV_ENTRY_DSD_CONTINUATION - 1) / TV_ENTRY_DSD_CONTINUATION;
}

// The protected command takes two entries before any continuation, and these hold up to
// TV_ENTRY_DSD_CRC_SLOT segments. The result is never below 2, so callers handle a protected
// command without data themselves.
ULONG TvCrcEntriesForSegments(ULONG Segments) {
    return Segments <= TV_ENTRY_DSD_CRC_SLOT
               ? 2
               : 2 + (Segments - TV_ENTRY_DSD_CRC_SLOT + TV_ENTRY_DSD_CONTINUATION - 1) /
                         TV_ENTRY_DSD_CONTINUATION;
}

// The room follows the adapter's own scheme, not the form being built, so a scheme 11 command that
// falls back to scheme 10 is still measured against the scheme 11 extension.
ULONG TvEntryRoom(TvDeviceExtension* Adapter) {
    if (Adapter->CommandScheme == TV_BS_COMMAND_IU) {
        return TV_SRBX_ENTRY_ROOM(TV_SRBX_BYTES_BS11);
    }
    if (Adapter->CommandScheme == TV_BS_ENTRIES_LARGE) {
        return TV_SRBX_ENTRY_ROOM(TV_SRBX_BYTES_BS20);
    }
    return TV_SRBX_ENTRY_ROOM(TV_SRB_EXTENSION_SIZE);
}

namespace {

// What every builder reads of the request, gathered once.
struct TvCommandInputs {
    TvSrbExtension* Extension;
    TvDeviceDataEntry* Device;
    PUCHAR Cdb;
    ULONG CdbLength;
    UCHAR Lun;
    ULONG DataLength;
    USHORT Direction;  // TV_CTL_DATA_IN, TV_CTL_DATA_OUT or 0
    PSTOR_SCATTER_GATHER_LIST Sgl;
    ULONG Segments;
};

// TRUE when `Entries` ring entries fit both the extension and the ring (one slot stays free).
BOOLEAN TvEntriesFit(TvDeviceExtension* Adapter, ULONG Entries) {
    if (Entries * TV_RING_ENTRY_BYTES > TvEntryRoom(Adapter)) {
        return FALSE;
    }
    return Adapter->RequestRingDepth == 0 || Entries < Adapter->RequestRingDepth;
}

// Covers the 10, 12 and 16 byte READ and WRITE. TvReferenceTag knows where the block address sits
// in exactly these layouts, so an opcode added here must also fit there.
BOOLEAN TvIsProtectedOpcode(UCHAR Opcode) {
    switch (Opcode) {
        case SCSIOP_READ:
        case SCSIOP_WRITE:
        case SCSIOP_READ16:
        case SCSIOP_WRITE16:
        case 0xA8:  // READ(12)
        case 0xAA:  // WRITE(12)
            return TRUE;
        default:
            return FALSE;
    }
}

// TRUE when the request goes to a LUN that uses T10 DIF with a READ or WRITE.
BOOLEAN TvUsesProtection(const TvCommandInputs& In) {
    const UCHAR lun = In.Lun;
    return TvLunBit(In.Device->DifLunMap, lun) && TvIsProtectedOpcode(In.Cdb[0]);
}

// Reads the request; FALSE (status ERROR) for a data request without a scatter-gather list.
BOOLEAN TvGatherInputs(TvDeviceExtension* Adapter, PVOID Srb, PSTOR_SCATTER_GATHER_LIST Sgl,
                       PCSTR Builder, TvCommandInputs* In) {
    TvZeroMemory(In, sizeof(*In));
    In->Extension = TvSrbx(Srb);
    In->Device = (TvDeviceDataEntry*)In->Extension->Device;
    In->Cdb = TvSrbCdb(Srb);
    In->CdbLength = SrbGetCdbLength(Srb);
    // The copy in TvCopyCdb goes into a buffer of TV_CDB_BYTES, so a longer CDB length is cut
    // here.
    if (In->CdbLength > TV_CDB_BYTES) {
        In->CdbLength = TV_CDB_BYTES;
    }
    UCHAR path = 0;
    UCHAR target = 0;
    TvSrbAddress(Srb, &path, &target, &In->Lun);
    In->DataLength = SrbGetDataTransferLength(Srb);
    In->Direction = TvSrbDirection(SrbGetSrbFlags(Srb));
    if (In->Direction == 0) {
        TvDebug(TV_DBG_FLOW, Adapter, "%s: No data specified\n", Builder);
    }
    // Without a data length the caller's list is ignored, even if one was passed.
    In->Sgl = In->DataLength != 0 ? Sgl : nullptr;
    // Opcode 0, TEST UNIT READY, moves no data, so a missing list is tolerated for it and the
    // command goes on with no segments.
    if (In->DataLength != 0 && In->Sgl == nullptr && In->Cdb[0] != 0) {
        const PUCHAR c = In->Cdb;
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "%x:%x:%s: Fail to get SgList for Srb %p P/T/L %02x/%02x/%02x CDB %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
            Adapter->DeviceId, Adapter->SlotNumber, Builder, Srb, path, target, In->Lun, c[0], c[1],
            c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14],
            c[15]);
        Adapter->SgListFailures++;
        LARGE_INTEGER now;
        StorPortQuerySystemTime(&now);
        Adapter->LastSgListFailureTime = (ULONG64)now.QuadPart;
        // Sent without segments a READ would end "successfully" with no data: refused instead.
        SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
        return FALSE;
    }
    // Segments becomes nonzero only with a length, a list and a direction together, so the
    // builders can use it as their single test for data.
    if (In->Sgl != nullptr && In->Direction != 0) {
        In->Segments = In->Sgl->NumberOfElements;
    }
    return TRUE;
}

// LUN number sent for the request: BaseLun + LUN, except REPORT LUNS in the plain forms.
ULONG TvLunNumber(const TvCommandInputs& In, BOOLEAN Protected) {
    if (!Protected && In.Cdb[0] == SCSIOP_REPORT_LUNS) {
        return In.Lun;
    }
    return (ULONG)In.Device->BaseLun + In.Lun;
}

// The LUN of the entry; FALSE (SELECTION_TIMEOUT, logged once per device) when it has no form.
BOOLEAN TvEntryLun(TvDeviceExtension* Adapter, PVOID Srb, const TvCommandInputs& In,
                   BOOLEAN Protected, PUCHAR Field, PUCHAR Sam) {
    const ULONG lun = TvLunNumber(In, Protected);
    if (TvFcpLun(In.Device, lun, Field) && TvSamLun(In.Device, lun, Sam)) {
        return TRUE;
    }
    const ULONG index = (ULONG)(In.Device - Adapter->DeviceDatabase);
    // One bit per device keeps a repeated refusal from filling the log: device 37 uses bit 5 of
    // word 1. An index outside the table is refused without a message.
    if (index < TV_MAX_DEVICE_ENTRIES &&
        (Adapter->WideLunLogged[index / 32] & (1U << (index % 32))) == 0) {
        Adapter->WideLunLogged[index / 32] |= 1U << (index % 32);
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvPrepareIocb: LUN %x of device %x needs flat addressing, refused\n", lun, index);
    }
    SrbSetSrbStatus(Srb, SRB_STATUS_SELECTION_TIMEOUT);
    return FALSE;
}

// Priority bits of the control word (0 when tagging is off for the adapter or the device).
USHORT TvPriority(TvDeviceExtension* Adapter, const TvCommandInputs& In, PCSTR Builder) {
    if ((Adapter->ExtraFlags5 & TV_XF5_IOCB_PRIORITY) == 0 ||
        (In.Device->DeviceFlags & TV_DF_PRIORITY) == 0) {
        return 0;
    }
    UCHAR value = 0;
    if ((Adapter->ExtraFlags5 & TV_XF5_LUN_QOS_DB) && Adapter->QosTargetDb != nullptr) {
        const ULONG index = (ULONG)(In.Device - Adapter->DeviceDatabase);
        // The table has one row of TV_QOS_LUN_ENTRY_BYTES per device with one byte per LUN. Only
        // the low two bits are used, which keeps the value inside the priority field.
        value = ((PUCHAR)Adapter->QosTargetDb)[index * TV_QOS_LUN_ENTRY_BYTES + In.Lun] & 3;
        TvDebug(TV_DBG_FLOW, Adapter, "%s:  B/T/L %x/%x/%x Qos %x Flags %x\n", Builder,
                index / TV_SCSI_IDS_PER_BUS, index % TV_SCSI_IDS_PER_BUS, In.Lun, value,
                In.Device->DeviceFlags);
    } else {
        const UCHAR qosIndex = Adapter->VpTable[In.Device->VpIndex].QosIndex;
        value = qosIndex < TV_QOS_LEVELS ? Adapter->QosLevels[qosIndex] : 0;
        // Levels 2 to 4 share priority 2 and level 5 becomes 3, while 0 and 1 pass as they are.
        if (value >= 2 && value <= 4) {
            value = 2;
        } else if (value == 5) {
            value = 3;
        }
        TvDebug(TV_DBG_STARTUP, Adapter, "%s: VP index %x Qos %x  Flags %x \n", Builder,
                In.Device->VpIndex, value, In.Device->DeviceFlags);
    }
    return (USHORT)(value << TV_CTL_PRIORITY_SHIFT);
}

// A request with tagging disabled yields action 0 and therefore lands in the default, as a simple
// task.
UCHAR TvTaskAttribute(PVOID Srb) {
    switch (TvSrbQueueAction(Srb)) {
        case SRB_HEAD_OF_QUEUE_TAG_REQUEST:
            return TV_TASK_HEAD_OF_QUEUE;
        case SRB_ORDERED_QUEUE_TAG_REQUEST:
            return TV_TASK_ORDERED;
        default:
            return TV_TASK_SIMPLE;
    }
}

// The CDB as the request holds it, zero-padded to 16 bytes, with the protect field when asked.
VOID TvCopyCdb(const TvCommandInputs& In, BOOLEAN Protected, PUCHAR Cdb) {
    TvZeroMemory(Cdb, TV_CDB_BYTES);
    for (ULONG i = 0; i < In.CdbLength; i++) {
        Cdb[i] = In.Cdb[i];
    }
    if (Protected) {
        Cdb[1] = (UCHAR)((Cdb[1] & ~TV_CDB_PROTECT_MASK) | TV_CDB_PROTECT_TYPE1);
    }
}

// Initial reference tag: the low 32 bits of the logical block address.
ULONG TvReferenceTag(const UCHAR* Cdb) {
    return FcReadBe32(Cdb, (Cdb[0] == SCSIOP_READ16 || Cdb[0] == SCSIOP_WRITE16) ? 6 : 2);
}

// Length on the wire: each whole interval of data gains one protection tuple, so three intervals
// grow by three tuples. The division rounds down, and a partial interval adds nothing.
ULONG TvProtectedLength(ULONG Length) {
    return Length + (Length / TV_PROTECTION_INTERVAL) * TV_PROTECTION_TUPLE;
}

VOID TvSetDsd(TvDsd* Dsd, const STOR_SCATTER_GATHER_ELEMENT& Element) {
    Dsd->Address = (ULONG64)Element.PhysicalAddress.QuadPart;
    Dsd->Length = Element.Length;
}

// The fields of offsets 0-51 shared by types 0x18 and 0x68 (the command's fields up to Dsd0).
BOOLEAN TvFillCommandHead(TvDeviceExtension* Adapter, PVOID Srb, const TvCommandInputs& In,
                          UCHAR Type, BOOLEAN Protected, PCSTR Builder, TvCommandIocb* Entry) {
    UCHAR sam[8];
    if (!TvEntryLun(Adapter, Srb, In, Protected, Entry->FcpLun, sam)) {
        return FALSE;
    }
    Entry->EntryType = Type;
    Entry->EntryCount = 1;
    Entry->LoopId = In.Device->LoopId;
    Entry->Timeout = TvCommandTimeout(Adapter, (USHORT)SrbGetTimeOutValue(Srb),
                                      In.Extension->WaitSeconds, (USHORT)SrbGetTimeOutValue(Srb));
    Entry->Control = (USHORT)(In.Direction | TvPriority(Adapter, In, Builder));
    Entry->TaskAttribute = TvTaskAttribute(Srb);
    UCHAR cdb[TV_CDB_BYTES];
    TvCopyCdb(In, Protected, cdb);
    TvReverseCdbWords(cdb, Entry->Cdb);
    // The port ID is stored in the opposite byte order to the device entry.
    Entry->PortId[0] = In.Device->PortId[2];
    Entry->PortId[1] = In.Device->PortId[1];
    Entry->PortId[2] = In.Device->PortId[0];
    Entry->VpIndex = In.Device->VpIndex;
    return TRUE;
}

// Called as the last step of a successful build. Scheme 11 passes 1 whatever its segment count,
// since its list is not made of ring entries.
VOID TvSetBuilt(TvSrbExtension* Extension, ULONG Entries) {
    Extension->EntryCount = Entries;
    Extension->RingSlot = (USHORT)Entries;
}

// Scheme 10 (0x18) or its protected form (0x68) from inputs already gathered.
BOOLEAN TvBuildScheme10(TvDeviceExtension* Adapter, PVOID Srb, const TvCommandInputs& In,
                        BOOLEAN Protected) {
    PCSTR builder = Protected ? "TvPrepareIocbBs10CRC" : "TvPrepareIocbBs10";
    const BOOLEAN data = In.Segments != 0;
    const ULONG entries = !Protected ? TvEntriesForSegments(In.Segments)
                          : data     ? TvCrcEntriesForSegments(In.Segments)
                                     : 1;
    if (!TvEntriesFit(Adapter, entries)) {
        TvDebug(TV_DBG_ERROR, Adapter, "%s: %d entries do not fit, Srb %p\n", builder, entries,
                Srb);
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    PUCHAR area = In.Extension->Entries;
    // Continuations get only a type and their used descriptors, so this clearing is what leaves
    // their remaining fields and unused descriptors zero.
    TvZeroMemory(area, entries * TV_RING_ENTRY_BYTES);
    TvCommandIocb* entry = (TvCommandIocb*)area;
    if (!TvFillCommandHead(Adapter, Srb, In, Protected ? TV_ET_COMMAND_CRC : TV_ET_COMMAND,
                           Protected, builder, entry)) {
        return FALSE;
    }
    ULONG placed = 0;
    ULONG continuationAt = 1;
    // The protected form overlays the same memory with a second structure that reaches into the
    // next entry, so continuations start at slot 2. A protected command without data stays at one
    // entry and must skip this block.
    if (Protected && data) {
        TvCrcCommandIocb* crc = (TvCrcCommandIocb*)area;
        crc->RefTag = TvReferenceTag(In.Cdb);
        for (ULONG i = 0; i < 4; i++) {
            crc->RefTagMask[i] = 0xFF;
        }
        crc->Options = TV_CRC_OPTIONS;
        crc->ReadFlag = In.Direction == TV_CTL_DATA_IN ? 1 : 0;
        crc->IntervalSize = TV_PROTECTION_INTERVAL;
        // The context takes the plain data length, while the entry's byte count includes the
        // protection tuples.
        crc->DataLength = In.DataLength;
        entry->ByteCount = TvProtectedLength(In.DataLength);
        entry->EntryCount = 2;
        for (; placed < In.Segments && placed < TV_ENTRY_DSD_CRC_SLOT; placed++) {
            TvSetDsd(&crc->Dsd[placed], In.Sgl->List[placed]);
        }
        continuationAt = 2;
    } else if (data) {
        entry->ByteCount = In.DataLength;
        TvSetDsd(&entry->Dsd0, In.Sgl->List[0]);
        placed = 1;
    }
    // Runs until every segment is placed, and not at all when the command entries held them.
    // `placed` carries on across continuations, so the segments keep the list's order.
    for (ULONG slot = continuationAt; placed < In.Segments; slot++) {
        TvContinuationIocb* continuation = (TvContinuationIocb*)(area + slot * TV_RING_ENTRY_BYTES);
        continuation->EntryType = TV_ET_CONTINUATION;
        for (ULONG d = 0; d < TV_ENTRY_DSD_CONTINUATION && placed < In.Segments; d++, placed++) {
            TvSetDsd(&continuation->Dsd[d], In.Sgl->List[placed]);
        }
        entry->EntryCount++;
    }
    entry->DsdCount = (USHORT)placed;
    TvSetBuilt(In.Extension, entries);
    return TRUE;
}

// A piece of the extension at a physical address: its virtual start, and how many bytes from
// there are physically contiguous (never beyond the extension's registered end).
struct TvPiece {
    PUCHAR Va;
    ULONG64 Physical;
    ULONG Contiguous;
};

// On failure Contiguous is left at 0, which TvPlaceArea relies on to tell "no memory here" from
// "too short". Capping at End keeps callers from using contiguous memory that lies past the
// extension.
BOOLEAN TvPieceAt(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Va, PUCHAR End, TvPiece* Piece) {
    Piece->Va = Va;
    Piece->Physical = 0;
    Piece->Contiguous = 0;
    if (Va >= End) {
        return FALSE;
    }
    ULONG length = 0;
    const STOR_PHYSICAL_ADDRESS physical =
        StorPortGetPhysicalAddress(Adapter, (PSCSI_REQUEST_BLOCK)Srb, Va, &length);
    if (physical.QuadPart == 0 || length == 0) {
        return FALSE;
    }
    const ULONG left = (ULONG)(End - Va);
    Piece->Physical = (ULONG64)physical.QuadPart;
    Piece->Contiguous = length < left ? length : left;
    return TRUE;
}

// Places `Bytes` contiguous bytes at Va; with Move, at the start of the next physical piece
// when the first does not hold them. FALSE when no place holds them.
BOOLEAN TvPlaceArea(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Va, PUCHAR End, ULONG Bytes,
                    BOOLEAN Move, TvPiece* Piece) {
    if (TvPieceAt(Adapter, Srb, Va, End, Piece) && Piece->Contiguous >= Bytes) {
        return TRUE;
    }
    if (!Move || Piece->Contiguous == 0) {
        return FALSE;
    }
    // Moves once only. If 64 bytes are needed and 20 are contiguous, the search goes on at Va +
    // 20, and fails if that piece is also too short. Piece then describes the new place, so
    // callers must continue from Piece->Va and not from the address they passed.
    return TvPieceAt(Adapter, Srb, Va + Piece->Contiguous, End, Piece) &&
           Piece->Contiguous >= Bytes;
}

// Writes the segment list at Va: descriptors back to back, an all-zero one at the end, and a
// chain descriptor closing every physically contiguous piece the list does not end in. Returns
// the list's physical address and the descriptor bytes of its first piece; FALSE when the list
// does not fit the extension.
BOOLEAN TvWriteSegmentList(TvDeviceExtension* Adapter, PVOID Srb, const TvCommandInputs& In,
                           PUCHAR Va, PUCHAR End, ULONG64* ListPhysical, ULONG* FirstBytes) {
    const ULONG dsd = sizeof(TvDsd);
    ULONG next = 0;  // next element to place
    TvDsd* chain = nullptr;
    for (;;) {
        TvPiece piece;
        if (!TvPieceAt(Adapter, Srb, Va, End, &piece)) {
            return FALSE;
        }
        ULONG slots = piece.Contiguous / dsd;
        if (slots == 0) {
            Va += piece.Contiguous;  // too short for one descriptor: the list goes on after it
            continue;
        }
        const ULONG left = In.Segments - next + 1;  // elements and the terminating descriptor
        const BOOLEAN last = left <= slots;
        const ULONG used = last ? left : slots;
        // The address and length of a piece are known only here, so the previous piece's chain
        // descriptor is completed one pass later, and the first piece is reported to the caller
        // instead.
        if (chain == nullptr) {
            *ListPhysical = piece.Physical;
            *FirstBytes = used * dsd;
        } else {
            chain->Address = piece.Physical;
            chain->Length = used * dsd;
        }
        TvDsd* list = (TvDsd*)piece.Va;
        const ULONG elements = used - 1;  // then the terminating or the chain descriptor
        for (ULONG i = 0; i < elements; i++, next++) {
            TvSetDsd(&list[i], In.Sgl->List[next]);
        }
        // This zero descriptor is the terminator in the last piece. In any other it is a
        // placeholder that the next pass fills in as the chain.
        TvZeroMemory(&list[elements], dsd);
        if (last) {
            return TRUE;
        }
        chain = &list[elements];
        // Starts from the end of the piece, not of the descriptors, so a tail too short for a
        // descriptor is skipped and none straddles a physical boundary.
        Va = piece.Va + piece.Contiguous;
    }
}

// Scheme 11 (0x48) or its protected form (0x6A). FALSE with the SRB status untouched when the
// memory rules fail (the caller falls back to scheme 10); FALSE with a status set otherwise.
BOOLEAN TvBuildScheme11(TvDeviceExtension* Adapter, PVOID Srb, const TvCommandInputs& In,
                        BOOLEAN Protected, BOOLEAN* MemoryFailed) {
    PCSTR builder = Protected ? "TvPrepareIocbBs11CRC" : "TvPrepareIocbBs11";
    *MemoryFailed = FALSE;
    PUCHAR area = In.Extension->Entries;
    PUCHAR end = area + TvEntryRoom(Adapter);
    TvIuCommandIocb* entry = (TvIuCommandIocb*)area;
    TvZeroMemory(entry, sizeof(*entry));
    UCHAR sam[8];
    // MemoryFailed stays FALSE here: the LUN would be refused in scheme 10 as well, so a fallback
    // would gain nothing.
    if (!TvEntryLun(Adapter, Srb, In, Protected, entry->FcpLun, sam)) {
        return FALSE;
    }
    TvPiece iu;
    // Reserves the larger bidirectional size, though the IU length written later is TV_IU_BYTES.
    // The plain form may move to the next physical piece, while the protected form must fit right
    // where it stands.
    if (!TvPlaceArea(Adapter, Srb, area + sizeof(TvIocb), end, TV_IU_BYTES_BIDIRECTIONAL,
                     !Protected, &iu)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "%x:%x:%s: Command payload memory error  \n",
                Adapter->DeviceId, Adapter->SlotNumber, builder);
        *MemoryFailed = TRUE;
        return FALSE;
    }
    TvPiece response;
    if (!TvPlaceArea(Adapter, Srb, iu.Va + TV_IU_BYTES_BIDIRECTIONAL, end,
                     TV_SCHEME11_RESPONSE_BYTES, !Protected, &response)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "%x:%x:%s: Response payload memory error\n",
                Adapter->DeviceId, Adapter->SlotNumber, builder);
        *MemoryFailed = TRUE;
        return FALSE;
    }
    PUCHAR listVa = response.Va + TV_SCHEME11_RESPONSE_BYTES;
    TvPiece context{};
    if (Protected) {
        if (!TvPlaceArea(Adapter, Srb, listVa, end, sizeof(TvCrcContext), FALSE, &context)) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "%x:%x:%s: CTX_CRC_2 memory error\n", Adapter->DeviceId,
                    Adapter->SlotNumber, builder);
            *MemoryFailed = TRUE;
            return FALSE;
        }
        listVa += sizeof(TvCrcContext);
    }
    ULONG64 listPhysical = 0;
    ULONG firstBytes = 0;
    if (In.Segments != 0 &&
        !TvWriteSegmentList(Adapter, Srb, In, listVa, end, &listPhysical, &firstBytes)) {
        TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%s: segment list memory error\n", Adapter->DeviceId,
                Adapter->SlotNumber, builder);
        *MemoryFailed = TRUE;
        return FALSE;
    }

    const ULONG wireLength = Protected ? TvProtectedLength(In.DataLength) : In.DataLength;
    TvFcpCmndIu* cmnd = (TvFcpCmndIu*)iu.Va;
    TvZeroMemory(cmnd, sizeof(*cmnd));
    for (ULONG i = 0; i < 8; i++) {
        cmnd->Lun[i] = sam[i];
    }
    cmnd->TaskAttribute = TvTaskAttribute(Srb);
    cmnd->Direction = In.Direction == TV_CTL_DATA_IN    ? TV_IU_READ_DATA
                      : In.Direction == TV_CTL_DATA_OUT ? TV_IU_WRITE_DATA
                                                        : 0;
    TvCopyCdb(In, Protected, cmnd->Cdb);
    // Without segments the length is 0 even if the request names one, in agreement with the
    // direction bits left out of the control word below.
    const ULONG length = In.Segments != 0 ? wireLength : 0;
    // The IU travels in network order, so the length is written big-endian and the CDB above is
    // copied without the word reversal of scheme 10.
    FcWriteBe32(cmnd->DataLength, 0, length);

    entry->EntryType = Protected ? TV_ET_COMMAND_IU_CRC : TV_ET_COMMAND_IU;
    entry->EntryCount = 1;
    entry->LoopId = In.Device->LoopId;
    entry->Timeout = TvCommandTimeout(Adapter, (USHORT)SrbGetTimeOutValue(Srb),
                                      In.Extension->WaitSeconds, (USHORT)SrbGetTimeOutValue(Srb));
    entry->DsdCount = (USHORT)In.Segments;
    entry->Control =
        (USHORT)((In.Segments != 0 ? In.Direction : 0) | TvPriority(Adapter, In, builder));
    entry->IuLength = TV_IU_BYTES;
    entry->IuAddress = iu.Physical;
    entry->ByteCount = length;
    entry->PortId[0] = In.Device->PortId[2];
    entry->PortId[1] = In.Device->PortId[1];
    entry->PortId[2] = In.Device->PortId[0];
    entry->VpIndex = In.Device->VpIndex;
    if (Protected) {
        TvCrcContext* crc = (TvCrcContext*)context.Va;
        TvZeroMemory(crc, sizeof(*crc));
        crc->RefTag = TvReferenceTag(In.Cdb);
        for (ULONG i = 0; i < 4; i++) {
            crc->RefTagMask[i] = 0xFF;
        }
        crc->ReadFlag = In.Direction == TV_CTL_DATA_IN ? 1 : 0;
        crc->IntervalSize = TV_PROTECTION_INTERVAL;
        crc->DataLength = In.DataLength;
        // In the protected form the context points to the segment list and the entry points to the
        // context. In the plain form the entry's own descriptor points to the list. Without
        // segments both values are still 0.
        crc->ListAddress = listPhysical;
        crc->ListLength = firstBytes;
        entry->ContextAddress = context.Physical;
        entry->ContextLength = sizeof(TvCrcContext);
        if (In.Segments != 0) {
            entry->Control |= TV_CTL_SEGMENT_LIST;
        }
    } else if (In.Segments != 0) {
        entry->Control |= TV_CTL_SEGMENT_LIST;
        entry->Dsd.Address = listPhysical;
        entry->Dsd.Length = firstBytes;
    }
    TvSetBuilt(In.Extension, 1);
    return TRUE;
}

}  // namespace

// Turns 28 00 00 00 12 34 56 78 into 00 00 00 28 78 56 34 12. Cdb must hold all TV_CDB_BYTES,
// padded if shorter, and Field must be a different buffer, because bytes would be overwritten
// before they are read.
VOID TvReverseCdbWords(const UCHAR* Cdb, PUCHAR Field) {
    for (ULONG word = 0; word < TV_CDB_BYTES / 4; word++) {
        for (ULONG b = 0; b < 4; b++) {
            Field[word * 4 + b] = Cdb[word * 4 + 3 - b];
        }
    }
}

// Gathers the request once, settles the form and builds it. Any scheme other than TV_BS_COMMAND_IU
// is built as scheme 10. On every FALSE the SRB status has been set, so the caller can complete
// the request as it is.
BOOLEAN TvPrepareIocbWithList(TvDeviceExtension* Adapter, PVOID Srb, PSTOR_SCATTER_GATHER_LIST Sgl,
                              UCHAR Scheme, BOOLEAN Protected) {
    static const PCSTR kBuilders[2][2] = {{"TvPrepareIocbBs10", "TvPrepareIocbBs10CRC"},
                                          {"TvPrepareIocbBs11", "TvPrepareIocbBs11CRC"}};
    TvCommandInputs in;
    if (!TvGatherInputs(Adapter, Srb, Sgl, kBuilders[Scheme == TV_BS_COMMAND_IU][Protected != 0],
                        &in)) {
        return FALSE;
    }
    // Protection can only be added here: a plain call for a READ on a LUN with DIF becomes
    // protected, while a call that asks for protection keeps it whatever the opcode.
    Protected = (BOOLEAN)(Protected || TvUsesProtection(in));
    if (Scheme != TV_BS_COMMAND_IU) {
        return TvBuildScheme10(Adapter, Srb, in, Protected);
    }
    BOOLEAN memoryFailed = FALSE;
    if (TvBuildScheme11(Adapter, Srb, in, Protected, &memoryFailed)) {
        return TRUE;
    }
    if (!memoryFailed) {
        return FALSE;
    }
    // The memory rules failed: scheme 10 carries the command when it fits, else it is refused.
    const ULONG entries = Protected && in.Segments != 0 ? TvCrcEntriesForSegments(in.Segments)
                                                        : TvEntriesForSegments(in.Segments);
    if (!TvEntriesFit(Adapter, entries)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
        return FALSE;
    }
    return TvBuildScheme10(Adapter, Srb, in, Protected);
}

// Storport's list for the request (none without data).
static PSTOR_SCATTER_GATHER_LIST TvRequestList(TvDeviceExtension* Adapter, PVOID Srb) {
    if (SrbGetDataTransferLength(Srb) == 0) {
        return nullptr;
    }
    return StorPortGetScatterGatherList(Adapter, (PSCSI_REQUEST_BLOCK)Srb);
}

BOOLEAN TvPrepareIocbBs10(TvDeviceExtension* Adapter, PVOID Srb) {
    return TvPrepareIocbWithList(Adapter, Srb, TvRequestList(Adapter, Srb), TV_BS_ENTRIES, FALSE);
}

BOOLEAN TvPrepareIocbBs10CRC(TvDeviceExtension* Adapter, PVOID Srb) {
    return TvPrepareIocbWithList(Adapter, Srb, TvRequestList(Adapter, Srb), TV_BS_ENTRIES, TRUE);
}

// TRUE does not prove a scheme 11 entry: after a memory failure the extension holds scheme 10
// entries, so the entry type and count there are what counts.
BOOLEAN TvPrepareIocbBs11(TvDeviceExtension* Adapter, PVOID Srb) {
    return TvPrepareIocbWithList(Adapter, Srb, TvRequestList(Adapter, Srb), TV_BS_COMMAND_IU,
                                 FALSE);
}

BOOLEAN TvPrepareIocbBs11CRC(TvDeviceExtension* Adapter, PVOID Srb) {
    return TvPrepareIocbWithList(Adapter, Srb, TvRequestList(Adapter, Srb), TV_BS_COMMAND_IU, TRUE);
}
