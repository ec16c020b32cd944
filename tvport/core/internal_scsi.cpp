// Driver-internal SCSI commands: the T10 protection rule that decides per LUN whether reads and
// writes carry protection information, the standard INQUIRY that probes it, and the OEM SCSI
// pass-through of the management interface. The probe is sent from response processing (DPC or
// inline at device IRQL) on queue 0 and never allocates: its records come from a small set
// acquired at find-adapter. The pass-through is sent from start-I/O on the management request's
// queue. Callers hold the lock of the queue the entry goes to.
#include "tvport/core/internal_scsi.h"

#include "tvport/caching/caching.h"
#include "tvport/core/io.h"
#include "tvport/core/iocb.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/core/textlib.h"

// Runs the T10 protection decision and sends the driver's own SCSI commands. A finished standard
// INQUIRY goes to TvProcDIFCmdComp, which sets or clears the LUN's bit in the device's DifLunMap,
// or, when the data is too short to decide, has TvSendDifInquiry fetch a longer answer. That probe
// completes through the same function, which then gives its record back. Free records are bits in
// DifProbeFree, so TvAllocateDifProbes has to run before a probe can be sent. The pass-through
// goes from TvSendScsiCmd, which prepares the management request, to TvSendScsiCommandToRcp, which
// builds the ring entries in that request's extension.
#define TV_DIF_INQUIRY_BYTES 255
#define TV_DIF_SLOT_BYTES 256  // a 256-aligned slot never crosses a page
// The additional length in byte 4 counts the bytes after byte 4, so 167 there means 5 + 167 = 172
// valid bytes, 0 to 171, which covers the flag in byte 170.
#define TV_DIF_DECISION_BYTES 172
#define TV_DIF_ADDITIONAL_LENGTH 167
#define TV_DIF_FLAGS_BYTE 170
#define TV_DIF_FLAG 0x80
#define TV_DIF_PROBE_EXTENSION 128
#define TV_SYS_PROBE 0x8A
#define TV_SYS_OEM_PASSTHROUGH 0x84
#define TV_INQUIRY_EVPD 0x01
#define TV_DIRECT_ACCESS 0x00
#define TV_TIMEOUT_MARGIN_ABOVE 25
#define TV_TIMEOUT_MARGIN 5

// One probe record: the request block and its 128-byte extension; the INQUIRY buffer lies in
// the block's aligned data area.
struct TvDifProbe {
    SCSI_REQUEST_BLOCK Srb;
    ULONG64 Extension[TV_DIF_PROBE_EXTENSION / 8];
    // Set once by TvAllocateDifProbes. TvSendDifInquiry clears Srb, Extension and the slot's bytes
    // one by one and not the whole record, because clearing the record would lose this pointer.
    PUCHAR Data;
};
// 88 bytes is the size of the block in a 64-bit build, so a 32-bit build stops here.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88);
static_assert(FIELD_OFFSET(TvSrbExtension, Entries) <= TV_DIF_PROBE_EXTENSION,
              "the probe's extension holds every field before the entries");

// An extended management request has no SCSI data block of its own: the pass-through keeps one
// at the end of the request's extension, below which its entries must fit.
#define TV_OEM_SCSI_BLOCK_BYTES ((sizeof(SRBEX_DATA_SCSI_CDB16) + 7) & ~(ULONG)7)

// One slot more than there are probes: rounding the first slot up to a 256-byte boundary can skip
// up to 255 bytes, and the spare slot absorbs them.
#define TV_DIF_BLOCK_BYTES \
    (TV_DIF_PROBES * sizeof(TvDifProbe) + (TV_DIF_PROBES + 1) * TV_DIF_SLOT_BYTES)

namespace {

// Eight characters with no terminator, compared one by one with INQUIRY bytes 8 to 15. String
// functions must not be used on it.
const UCHAR TvDifVendor[8] = {'D', 'I', 'F', 'A', 'R', 'R', 'A', 'Y'};

// Null when the allocation failed or has not run, so callers test the result before they index it.
TvDifProbe* TvProbes(TvDeviceExtension* Adapter) {
    return (TvDifProbe*)Adapter->DifProbeBlock;
}

// The Part-wide time-out rule of driver-internal commands.
USHORT TvInternalTimeout(ULONG Seconds) {
    ULONG t = Seconds > TV_TIMEOUT_MARGIN_ABOVE ? Seconds - TV_TIMEOUT_MARGIN : Seconds;
    return (USHORT)(t > TV_TIMEOUT_LIMIT ? 0 : t);
}

// Driver-originated and pass-through commands: unlike TvSrbDirection, both bits (an unspecified
// direction) move no data.
USHORT TvDirection(ULONG SrbFlags) {
    // SRB_FLAGS_UNSPECIFIED_DIRECTION is the in and out bits together, so it serves as the mask.
    // With both bits set the value equals neither single flag and falls through to 0, as it does
    // with none set.
    const ULONG dir = SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION;
    if (dir == SRB_FLAGS_DATA_IN) {
        return TV_CTL_DATA_IN;
    }
    if (dir == SRB_FLAGS_DATA_OUT) {
        return TV_CTL_DATA_OUT;
    }
    return 0;
}

// A probe's completion, whatever path it took: the rule runs and the record goes back.
VOID TvDifProbeDone(TvDeviceExtension* Adapter, PVOID Srb, PVOID Entry) {
    UNREFERENCED_PARAMETER(Entry);
    TvProcDIFCmdComp(Adapter, Srb);
}

// Finds the record by comparing block addresses, so a pointer that is not a probe's block changes
// nothing, and neither does a missing pool. Releasing a record twice leaves the same bit set.
VOID TvReleaseProbe(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDifProbe* probes = TvProbes(Adapter);
    for (ULONG i = 0; probes != nullptr && i < TV_DIF_PROBES; i++) {
        if ((PVOID)&probes[i].Srb == Srb) {
            Adapter->DifProbeFree |= 1u << i;
        }
    }
}

// The command entry's fields both senders fill the same way.
VOID TvFillInternalEntry(TvCommandIocb* E, TvDeviceDataEntry* Device, ULONG Timeout, ULONG SrbFlags,
                         const UCHAR* Cdb, ULONG CdbLength, ULONG Bytes) {
    E->EntryType = TV_ET_COMMAND;
    E->LoopId = Device->LoopId;
    E->Timeout = TvInternalTimeout(Timeout);
    E->Control = TvDirection(SrbFlags);
    // The CDB is padded to full length first, so a 6-byte command leaves zeros and not stack
    // contents in the words handed to TvReverseCdbWords. The loop bound also cuts a CDB longer
    // than TV_CDB_BYTES.
    UCHAR cdb[TV_CDB_BYTES];
    TvZeroMemory(cdb, sizeof(cdb));
    for (ULONG i = 0; i < CdbLength && i < TV_CDB_BYTES; i++) {
        cdb[i] = Cdb[i];
    }
    TvReverseCdbWords(cdb, E->Cdb);
    E->ByteCount = Bytes;
    // The entry takes the port ID in the opposite byte order to the device entry: 01 02 03 there
    // is stored as 03 02 01 here.
    E->PortId[0] = Device->PortId[2];
    E->PortId[1] = Device->PortId[1];
    E->PortId[2] = Device->PortId[0];
    E->VpIndex = Device->VpIndex;
}

// The task attribute of a pass-through: the management request's queue action when the
// command's flags enable queue actions, else simple.
UCHAR TvOemTaskAttribute(PVOID Srb, ULONG CommandFlags) {
    if ((CommandFlags & SRB_FLAGS_QUEUE_ACTION_ENABLE) == 0) {
        return TV_TASK_SIMPLE;
    }
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    const UCHAR action =
        ex != nullptr ? (UCHAR)ex->RequestAttribute : ((PSCSI_REQUEST_BLOCK)Srb)->QueueAction;
    if (action == SRB_HEAD_OF_QUEUE_TAG_REQUEST) {
        return TV_TASK_HEAD_OF_QUEUE;
    }
    if (action == SRB_ORDERED_QUEUE_TAG_REQUEST) {
        return TV_TASK_ORDERED;
    }
    return TV_TASK_SIMPLE;
}

// Where the SCSI data block of an extended management request lies in its extension.
PSRBEX_DATA_SCSI_CDB16 TvOemScsiBlock(TvDeviceExtension* Adapter, TvSrbExtension* X) {
    return (PSRBEX_DATA_SCSI_CDB16)(X->Entries + TvEntryRoom(Adapter) - TV_OEM_SCSI_BLOCK_BYTES);
}

// Describes Bytes of Buffer, piece by physically contiguous piece, in the command entry at
// Entries and the continuation entries after it, within Room bytes of entries. The number of
// entries, or 0 when the pieces do not fit or a piece has no physical address.
ULONG TvOemDescribeData(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entries, ULONG Room,
                        PUCHAR Buffer, ULONG Bytes) {
    TvCommandIocb* command = (TvCommandIocb*)Entries;
    TvContinuationIocb* continuation = nullptr;
    ULONG entries = 1;
    ULONG pieces = 0;
    // The first piece uses the command entry's own descriptor and later ones fill continuation
    // entries. For example, 10000 bytes in a page-aligned buffer over three scattered 4096-byte
    // pages give pieces of 4096, 4096 and 1808 bytes: one in the command entry and two in the
    // first continuation.
    for (ULONG done = 0; done < Bytes; pieces++) {
        TvDsd* dsd = &command->Dsd0;
        if (pieces != 0) {
            // Piece 1 is descriptor 0 of the first continuation, hence the minus one. The index
            // returns to 0 each time a continuation is full, and that opens the next one.
            const ULONG at = (pieces - 1) % TV_ENTRY_DSD_CONTINUATION;
            if (at == 0) {
                // Tested before the new entry is cleared, since the clearing itself would already
                // write past Room. The entry about to be added is counted, hence entries + 1.
                if ((entries + 1) * TV_RING_ENTRY_BYTES > Room) {
                    TvDebug(TV_DBG_ERROR, Adapter,
                            "TvSendScsiCommandToRcp: Error - data in more than %x pieces\n",
                            pieces);
                    return 0;
                }
                continuation = (TvContinuationIocb*)(Entries + entries * TV_RING_ENTRY_BYTES);
                TvZeroMemory(continuation, sizeof(*continuation));
                continuation->EntryType = TV_ET_CONTINUATION;
                entries++;
            }
            dsd = &continuation->Dsd[at];
        }
        ULONG contiguous = 0;
        const STOR_PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(
            Adapter, (PSCSI_REQUEST_BLOCK)Srb, Buffer + done, &contiguous);
        // Without this test a zero length would leave done where it is and the loop would keep
        // using up descriptors without progress.
        if (contiguous == 0) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvSendScsiCommandToRcp: Error - no physical address at offset %x\n", done);
            return 0;
        }
        dsd->Address = (ULONG64)pa.QuadPart;
        // The contiguous run can reach past the end of the data, so the last piece is cut to the
        // bytes that remain.
        dsd->Length = Bytes - done < contiguous ? Bytes - done : contiguous;
        done += dsd->Length;
    }
    command->DsdCount = (USHORT)pieces;
    return entries;
}

}  // namespace

// ---- the probe records --------------------------------------------------------------------------

VOID TvAllocateDifProbes(TvDeviceExtension* Adapter) {
    TV_ASSERT_IRQL(PASSIVE_LEVEL);
    if (Adapter->DifProbeBlock != nullptr) {
        return;
    }
    PVOID block = nullptr;
    if (StorPortAllocatePool(Adapter, TV_DIF_BLOCK_BYTES, TV_TAG_DIF_PROBE, &block) !=
            STOR_STATUS_SUCCESS ||
        block == nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: no T10 DIF probe records\n");
        return;
    }
    TvZeroMemory(block, TV_DIF_BLOCK_BYTES);
    Adapter->DifProbeBlock = block;
    TvDifProbe* probes = TvProbes(Adapter);
    ULONG_PTR data = (ULONG_PTR)(probes + TV_DIF_PROBES);
    // Rounds up to the next 256-byte boundary: an address ending in 0x1234 becomes 0x1300, and one
    // already aligned stays.
    data = (data + TV_DIF_SLOT_BYTES - 1) & ~(ULONG_PTR)(TV_DIF_SLOT_BYTES - 1);
    for (ULONG i = 0; i < TV_DIF_PROBES; i++) {
        probes[i].Data = (PUCHAR)(data + i * TV_DIF_SLOT_BYTES);
    }
    // One set bit for each free record; four records, for instance, would give 0x0F. It is set
    // last, once every Data pointer is in place.
    Adapter->DifProbeFree = (1u << TV_DIF_PROBES) - 1;
}

// ---- the protection rule ------------------------------------------------------------------------

BOOLEAN TvProcDIFCmdComp(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* x = TvSrbx(Srb);
    const BOOLEAN probe = (BOOLEAN)(x != nullptr && (x->Flags & SRBX_DIF_PROBE) != 0);
    const PUCHAR cdb = TvSrbCdb(Srb);
    const PUCHAR data = (PUCHAR)SrbGetDataBuffer(Srb);
    // With the EVPD bit set the answer is a vital product data page, whose bytes do not have the
    // standard layout, so it is ignored.
    if (SrbGetSrbFunction(Srb) == SRB_FUNCTION_EXECUTE_SCSI && cdb != nullptr &&
        cdb[0] == SCSIOP_INQUIRY && (cdb[1] & TV_INQUIRY_EVPD) == 0 && data != nullptr) {
        const ULONG length = SrbGetDataTransferLength(Srb);
        UCHAR path = 0, target = 0, lun = 0;
        TvSrbAddress(Srb, &path, &target, &lun);
        // 16 bytes are needed because the vendor field ends at byte 15. The mask drops the
        // peripheral qualifier from the device type. A probe that brought no data still holds the
        // zeros TvSendDifInquiry wrote, so the name does not match and the LUN's bit stays as it
        // was.
        BOOLEAN named = length >= 16 && (data[0] & 0x1F) == TV_DIRECT_ACCESS;
        for (ULONG i = 0; named && i < sizeof(TvDifVendor); i++) {
            named = (BOOLEAN)(data[8 + i] == TvDifVendor[i]);
        }
        TvDeviceDataEntry* device = x != nullptr ? (TvDeviceDataEntry*)x->Device : nullptr;
        // A probe carries its device in the extension; the address lookup serves requests that
        // have none there.
        if (device == nullptr) {
            device = TvDeviceAt(Adapter, path, target);
        }
        if (named && device != nullptr) {
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvProcDIFCmdComp: Detected the probed array, B:T:L %02X:%02X:%02X\n", path,
                    target, lun);
            if (length >= TV_DIF_DECISION_BYTES) {
                // Both tests must hold: the device has to report at least 167 additional bytes, or
                // byte 170 is not part of its answer. A negative result clears the bit, so a LUN
                // whose protection was turned off is corrected by the next long INQUIRY.
                const BOOLEAN on = (BOOLEAN)(data[4] >= TV_DIF_ADDITIONAL_LENGTH &&
                                             (data[TV_DIF_FLAGS_BYTE] & TV_DIF_FLAG));
                TvSetLunBit(device->DifLunMap, lun, on);
                if (on) {
                    TvDebug(TV_DBG_ERROR, Adapter,
                            "TvProcDIFCmdComp: T10 DIF is enabled for B:T:L %02X:%02X:%02X\n", path,
                            target, lun);
                } else {
                    TvDebug(TV_DBG_ERROR, Adapter,
                            "TvProcDIFCmdComp: T10 DIF is disabled for B:T:L %02X:%02X:%02X\n",
                            path, target, lun);
                }
            } else if (!probe) {
                TvSendDifInquiry(Adapter, Srb);
            }
        }
    }
    // Must stay after the last read of data: once the bit is set, the next TvSendDifInquiry may
    // clear and reuse the record.
    if (probe) {
        TvReleaseProbe(Adapter, Srb);
        return FALSE;
    }
    return TRUE;
}

// ---- the probe ----------------------------------------------------------------------------------

VOID TvSendDifInquiry(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDifProbe* probes = TvProbes(Adapter);
    ULONG i = 0;
    while (probes != nullptr && i < TV_DIF_PROBES && !(Adapter->DifProbeFree & (1u << i))) {
        i++;
    }
    if (probes == nullptr || i == TV_DIF_PROBES) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcDIFCmdComp: Cannot allocate SRB buffer\n");
        return;
    }
    UCHAR path = 0, target = 0, lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    TvDeviceDataEntry* device = TvDeviceAt(Adapter, path, target);
    if (device == nullptr) {
        return;
    }
    TvDifProbe* p = &probes[i];
    // Claimed only after the device check, so the early returns above have nothing to undo. This
    // is a plain read-modify-write, so two processors must not run it at the same time.
    Adapter->DifProbeFree &= ~(1u << i);
    TvZeroMemory(&p->Srb, sizeof(p->Srb));
    TvZeroMemory(p->Extension, sizeof(p->Extension));
    TvZeroMemory(p->Data, TV_DIF_SLOT_BYTES);
    SCSI_REQUEST_BLOCK* r = &p->Srb;
    r->Length = sizeof(SCSI_REQUEST_BLOCK);
    r->Function = SRB_FUNCTION_EXECUTE_SCSI;
    r->PathId = path;
    r->TargetId = target;
    r->Lun = lun;
    r->QueueAction = SRB_SIMPLE_TAG_REQUEST;
    r->CdbLength = 6;
    r->SrbFlags = SRB_FLAGS_DATA_IN;
    r->DataTransferLength = TV_DIF_INQUIRY_BYTES;
    r->TimeOutValue = SrbGetTimeOutValue(Srb);
    r->DataBuffer = p->Data;
    r->SrbExtension = p->Extension;
    r->Cdb[0] = SCSIOP_INQUIRY;
    // The allocation length is a single byte here, so 255 is the most it can ask for. Cdb[1] stays
    // zero, which makes this a standard INQUIRY that TvProcDIFCmdComp accepts on completion.
    r->Cdb[4] = TV_DIF_INQUIRY_BYTES;
    TvSrbExtension* x = (TvSrbExtension*)p->Extension;
    x->Flags = SRBX_DIF_PROBE | SRBX_INTERNAL;
    x->Device = device;
    x->InternalCompletion = TvDifProbeDone;
    // Zero could be a real slot number, so the cleared extension needs explicit "none" marks until
    // the send stores a handle slot.
    x->RingSlot = TV_RING_SLOT_NONE;
    x->HandleSlot = TV_HANDLE_NONE;
    TvDebug(
        TV_DBG_FLOW, Adapter,
        "TvProcDIFCmdComp: Sending out the SCSI standard Inquiry, with size %02X, for B:T:L %02X:%02X:%02X\n",
        TV_DIF_INQUIRY_BYTES, path, target, lun);
    if (!TvLumivaultSendScsiCommandToRcp(Adapter, r, r, device)) {
        // No completion follows a failed send, so the record is given back here. After a
        // successful send TvReleaseProbe does it.
        Adapter->DifProbeFree |= 1u << i;
    }
}

// Srb is the request that the handle slot stands for, and Command describes the SCSI command; a
// probe passes the same block for both. On FALSE the caller still owns the request.
BOOLEAN TvLumivaultSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command,
                                        TvDeviceDataEntry* Device) {
    TvDebug(TV_DBG_STARTUP, Adapter, "TvLumivaultSendScsiCommandToRcp: [BEG]\n");
    if (TvIsCachingFamily(Adapter)) {
        return TvKWWmiSendScsiCommandToRcp(Adapter, Srb, Command, Device);
    }
    // A pending marker has to go out ahead of the command, and if it cannot be sent the command is
    // not sent either.
    if (Adapter->bSendMarkerFlag == 1 && !TvSendMarker(Adapter)) {
        return FALSE;
    }
    UCHAR path = 0, target = 0, lun = 0;
    TvSrbAddress(Command, &path, &target, &lun);
    const PUCHAR cdb = TvSrbCdb(Command);
    const ULONG flags = SrbGetSrbFlags(Command);
    const ULONG bytes = SrbGetDataTransferLength(Command);
    // Built on the stack because a probe's extension is only sure to hold the fields before
    // Entries.
    TvCommandIocb e;
    TvZeroMemory(&e, sizeof(e));
    TvFillInternalEntry(&e, Device, SrbGetTimeOutValue(Command), flags, cdb,
                        SrbGetCdbLength(Command), bytes);
    e.EntryCount = 1;
    e.SysDefined = TV_SYS_PROBE;
    if (!TvFcpLun(Device, (ULONG)Device->BaseLun + lun, e.FcpLun)) {
        return FALSE;  // a LUN the device's addressing cannot name is never sent as LUN 0
    }
    e.TaskAttribute = TV_TASK_SIMPLE;
    const PVOID buffer = SrbGetDataBuffer(Command);
    if (buffer != nullptr && bytes != 0) {
        ULONG contiguous = 0;
        const STOR_PHYSICAL_ADDRESS pa =
            StorPortGetPhysicalAddress(Adapter, nullptr, buffer, &contiguous);
        e.Dsd0.Address = (ULONG64)pa.QuadPart;
        // There is a single descriptor and no continuation, so the buffer should be physically
        // contiguous. The probe's 255 bytes are, since its slot lies within one page.
        e.Dsd0.Length = contiguous < bytes ? contiguous : bytes;
        e.DsdCount = 1;
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvLumivaultSendScsiCommandToRcp: Flags %04x, TotalDataByteCount %x Cdb0 %08x Cdb4 %08x Cdb8 %08x\n",
            e.Control, bytes, FcReadLe32(e.Cdb), FcReadLe32(e.Cdb, 4), FcReadLe32(e.Cdb, 8));
        TvDebug(TV_DBG_STARTUP, Adapter, "TvLumivaultSendScsiCommandToRcp: lLength %04x \n",
                e.Dsd0.Length);
    }
    if (e.Control == 0) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvLumivaultSendScsiCommandToRcp: No data direction specified\n");
    }
    ULONG slot = 0;
    switch (TvSendEntryOnQueue0(Adapter, (PUCHAR)&e, Srb, TRUE, &slot)) {
        case TvEntrySent:
            break;
        case TvEntryNoSlot:
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvLumivaultSendScsiCommandToRcp: Error - No tag handles left\n");
            return FALSE;
        case TvEntryRingFull:
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvLumivaultSendScsiCommandToRcp: Error - Request Q is full\n");
            return FALSE;
        default:
            return FALSE;  // the doorbell was refused: entry and slot withdrawn
    }
    TvSrbx(Srb)->HandleSlot = (USHORT)slot;
    TvDebug(TV_DBG_STARTUP, Adapter, "TvLumivaultSendScsiCommandToRcp: [END]\n");
    return TRUE;
}

// ---- the OEM pass-through ---------------------------------------------------------------------

BOOLEAN TvSendScsiCmd(TvDeviceExtension* Adapter, PVOID Srb, ULONG DeviceIndex, const UCHAR* Cdb,
                      ULONG CdbLength, UCHAR Lun, PVOID Sense, ULONG SenseLength, PVOID Data,
                      ULONG DataLength, ULONG RequestFlags, TV_INTERNAL_COMPLETION* Completion) {
    // The index comes from the request, so it is checked against the database before the entry is
    // read, and the in-use flag before the entry is used.
    if (Adapter->DeviceDatabase == nullptr || DeviceIndex >= Adapter->NumDb) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendScsiCmd: device index %x beyond the database\n",
                DeviceIndex);
        return FALSE;
    }
    TvDeviceDataEntry* device = &Adapter->DeviceDatabase[DeviceIndex];
    if ((device->DeviceFlags & TV_DF_IN_USE) == 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendScsiCmd: device index %x not in use\n", DeviceIndex);
        return FALSE;
    }
    // Has to precede the copies below, which write CdbLength bytes into fixed-size CDB arrays.
    if (CdbLength > TV_CDB_BYTES) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendScsiCmd: CDB length %d above %d\n", CdbLength,
                TV_CDB_BYTES);
        return FALSE;
    }
    // 1. The command record.
    SCSI_REQUEST_BLOCK command;
    TvZeroMemory(&command, sizeof(command));
    command.Length = sizeof(command);
    command.Function = SRB_FUNCTION_EXECUTE_SCSI;
    // The reverse of a path and target lookup: with 128 IDs per bus, index 130 would give path 1,
    // target 2.
    command.PathId = (UCHAR)(DeviceIndex / TV_SCSI_IDS_PER_BUS);
    command.TargetId = (UCHAR)(DeviceIndex % TV_SCSI_IDS_PER_BUS);
    command.Lun = Lun;
    command.QueueAction = SRB_SIMPLE_TAG_REQUEST;
    command.CdbLength = (UCHAR)CdbLength;
    RtlCopyMemory(command.Cdb, Cdb, CdbLength);
    command.DataBuffer = Data;
    command.DataTransferLength = DataLength;
    command.TimeOutValue = SrbGetTimeOutValue(Srb);
    // Operation code 0 is TEST UNIT READY, which moves no data. Its flags stay zero, so
    // TvDirection gives no direction and TvOemTaskAttribute gives a simple task, whatever
    // RequestFlags holds.
    if (CdbLength != 0 && Cdb[0] != 0) {
        command.SrbFlags = RequestFlags;
    }
    // 2. The management request: device, completion and sense. A request start-I/O has taken
    // stays marked started, so that a flush can still end it.
    TvSrbExtension* x = TvSrbx(Srb);
    x->Device = device;
    x->Flags = (USHORT)(SRBX_OEM_PASSTHROUGH | (x->Flags & SRBX_STARTED));
    x->InternalCompletion = Completion;
    // Only the pointer is kept, as with Sense below, so the caller's buffers must stay valid while
    // the request is outstanding.
    x->ExCdb = (PVOID)Cdb;
    // The length field is one byte wide. Without the clamp a 256-byte sense buffer would be
    // recorded as 0 bytes.
    const UCHAR senseLength = (UCHAR)(SenseLength < 0xFF ? SenseLength : 0xFF);
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    if (ex == nullptr) {
        ((PSCSI_REQUEST_BLOCK)Srb)->SenseInfoBuffer = Sense;
        ((PSCSI_REQUEST_BLOCK)Srb)->SenseInfoBufferLength = senseLength;
    } else {
        PSRBEX_DATA_SCSI_CDB16 block = TvOemScsiBlock(Adapter, x);
        TvZeroMemory(block, sizeof(*block));
        block->Type = SrbExDataTypeScsiCdb16;
        block->Length = SRBEX_DATA_SCSI_CDB16_LENGTH;
        block->SenseInfoBuffer = Sense;
        block->SenseInfoBufferLength = senseLength;
        block->CdbLength = (UCHAR)CdbLength;
        RtlCopyMemory(block->Cdb, Cdb, CdbLength);
        x->ExScsiData = block;
        TvDebug(TV_DBG_STARTUP, Adapter, "TvSendScsiCmd: %p %p %p %p\n", Srb, x, block, Sense);
    }
    // 3. Out on the request's queue.
    if (!TvSendScsiCommandToRcp(Adapter, Srb, &command)) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvSendScsiCmd: Request queue full ... try later\n");
        return FALSE;
    }
    return TRUE;
}

// Expects x->Device to be set, which TvSendScsiCmd does, and x->Queue to be chosen by then;
// without either it returns FALSE before an entry is written. The entries are built in the
// extension of Srb, while Command is only read.
BOOLEAN TvSendScsiCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb, PVOID Command) {
    TvDebug(TV_DBG_STARTUP, Adapter, "TvSendScsiCommandToRcp: [BEG]\n");
    if (TvIsCachingFamily(Adapter)) {
        return TvKWSendScsiCommandToRcp(Adapter, Srb, Command);
    }
    if (Adapter->bSendMarkerFlag == 1 && !TvSendMarker(Adapter)) {
        return FALSE;
    }
    TvSrbExtension* x = TvSrbx(Srb);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)x->Device;
    if (device == nullptr || x->Queue == nullptr) {
        return FALSE;
    }
    UCHAR path = 0, target = 0, lun = 0;
    TvSrbAddress(Command, &path, &target, &lun);
    const ULONG flags = SrbGetSrbFlags(Command);
    const PUCHAR buffer = (PUCHAR)SrbGetDataBuffer(Command);
    // Without a buffer or a direction the count is forced to 0, so the entry never announces bytes
    // that no descriptor covers.
    const ULONG bytes =
        buffer != nullptr && TvDirection(flags) != 0 ? SrbGetDataTransferLength(Command) : 0;
    TvCommandIocb* e = (TvCommandIocb*)x->Entries;
    TvZeroMemory(e, sizeof(*e));
    TvFillInternalEntry(e, device, SrbGetTimeOutValue(Command), flags, TvSrbCdb(Command),
                        SrbGetCdbLength(Command), bytes);
    e->SysDefined = TV_SYS_OEM_PASSTHROUGH;
    // The command's LUN is relative to the device's base: base 4 and LUN 2 address LUN 6.
    if (!TvFcpLun(device, (ULONG)device->BaseLun + lun, e->FcpLun)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendScsiCommandToRcp: LUN %x has no address\n", lun);
        return FALSE;
    }
    e->TaskAttribute = TvOemTaskAttribute(Srb, flags);
    ULONG entries = 1;
    if (e->Control == 0) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvSendScsiCommandToRcp: No data specified\n");
    } else if (bytes != 0) {
        // An extended request has its SCSI data block at the end of the same area, so the entries
        // get that much less room.
        const ULONG room =
            TvEntryRoom(Adapter) - (SrbAsExtended(Srb) != nullptr ? TV_OEM_SCSI_BLOCK_BYTES : 0);
        entries = TvOemDescribeData(Adapter, Srb, x->Entries, room, buffer, bytes);
        if (entries == 0) {
            return FALSE;
        }
    }
    // The count is kept twice: in the entry itself and in the extension beside the entries. Both
    // must include the continuations, and both are set before the send.
    e->EntryCount = (UCHAR)entries;
    x->EntryCount = entries;
    // The handle names the slot, the queue whose table holds it and the request queue, so that
    // the status entry finds the request whichever response queue carries it.
    return TvSendCommandToRcpMq(Adapter, Srb);
}
