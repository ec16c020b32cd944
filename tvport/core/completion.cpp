// Completion status: the firmware's completion status and FCP response turned into the SRB
// status, SCSI status, autosense data and transfer length Storport expects, the post-processing
// of a clean INQUIRY or REPORT LUNS to LUN 0, the driver's own sense data and the history of
// failed completions. Runs where response processing runs, with the queue's lock held; moves
// the queue's response pointer only to consume the status continuations it copies.
#include "tvport/core/response.h"

#include "tvport/core/internal_scsi.h"
#include "tvport/discovery/fabric_priority.h"
#include "tvport/discovery/rcv_els.h"

// Fixed-format sense runs to byte 17. TvSetSenseData writes exactly this many bytes and leaves a
// smaller buffer untouched.
#define TV_SENSE_FIXED_BYTES 18
// Bit 4 of byte 3 of standard INQUIRY data. In a VPD page the same byte belongs to the page
// length, so the EVPD bit of the CDB has to be checked before this one is read or set.
#define TV_INQUIRY_HISUP 0x10
#define TV_INQUIRY_QUALIFIER_MASK 0xE0  // byte 0 bits 5-7
// Bit 0 of CDB byte 1, not of the returned data: it tells whether the answer is a VPD page or
// standard INQUIRY data.
#define TV_INQUIRY_EVPD 0x01
#define TV_DEVICE_SEQUENTIAL 0x01
#define TV_DEVICE_DIRECT 0x00
#define TV_DEVICE_ARRAY 0x0C
// Tested in byte 0 of the first LUN entry, whose top two bits give the addressing method; 01 there
// means flat space addressing.
#define TV_REPORT_LUNS_FLAT 0x40
// One bit per LUN, so a map that TvCplLunBit reads must be 32 bytes long.
#define TV_LUN_MAP_BITS 256
// Compared with the request's own timeout value: at 60 seconds or more a timeout can be given
// driver-made sense data, while at 59 it stays a plain timeout.
#define TV_LONG_TIMEOUT_SECONDS 60

namespace {

// SRB status for each firmware completion status 0x00 to 0x2A.
const UCHAR TvCompletionTable[43] = {
    SRB_STATUS_SUCCESS,            // 0x00 complete
    SRB_STATUS_SELECTION_TIMEOUT,  // 0x01
    SRB_STATUS_ERROR,              // 0x02
    SRB_STATUS_ERROR,              // 0x03
    SRB_STATUS_SELECTION_TIMEOUT,  // 0x04
    SRB_STATUS_BUS_RESET,          // 0x05
    SRB_STATUS_TIMEOUT,            // 0x06
    SRB_STATUS_DATA_OVERRUN,       // 0x07 data overrun
    SRB_STATUS_ERROR,              // 0x08
    SRB_STATUS_ERROR,              // 0x09
    SRB_STATUS_ERROR,              // 0x0A
    SRB_STATUS_ERROR,              // 0x0B
    SRB_STATUS_ERROR,              // 0x0C
    SRB_STATUS_ERROR,              // 0x0D
    SRB_STATUS_MESSAGE_REJECTED,   // 0x0E
    SRB_STATUS_ERROR,              // 0x0F
    SRB_STATUS_ERROR,              // 0x10
    SRB_STATUS_ERROR,              // 0x11
    SRB_STATUS_MESSAGE_REJECTED,   // 0x12
    SRB_STATUS_ERROR,              // 0x13
    SRB_STATUS_ERROR,              // 0x14
    SRB_STATUS_DATA_OVERRUN,       // 0x15 data underrun
    SRB_STATUS_ERROR,              // 0x16
    SRB_STATUS_ERROR,              // 0x17
    SRB_STATUS_ERROR,              // 0x18
    SRB_STATUS_ERROR,              // 0x19
    SRB_STATUS_ERROR,              // 0x1A
    SRB_STATUS_ERROR,              // 0x1B
    SRB_STATUS_ERROR,              // 0x1C queue full (BUSY with qf2bsy)
    SRB_STATUS_ERROR,              // 0x1D
    SRB_STATUS_ERROR,              // 0x1E
    SRB_STATUS_ERROR,              // 0x1F
    SRB_STATUS_ERROR,              // 0x20
    SRB_STATUS_ERROR,              // 0x21
    SRB_STATUS_ERROR,              // 0x22
    SRB_STATUS_ERROR,              // 0x23
    SRB_STATUS_ERROR,              // 0x24
    SRB_STATUS_ERROR,              // 0x25
    SRB_STATUS_ERROR,              // 0x26
    SRB_STATUS_ERROR,              // 0x27
    SRB_STATUS_SELECTION_TIMEOUT,  // 0x28
    SRB_STATUS_SELECTION_TIMEOUT,  // 0x29
    SRB_STATUS_SELECTION_TIMEOUT,  // 0x2A
};

// Gives null both for a request without an extension and for one whose extension holds no device,
// so callers need a single test before using the device.
TvDeviceDataEntry* TvCplDevice(PVOID Srb) {
    TvSrbExtension* x = TvSrbx(Srb);
    return x != nullptr ? (TvDeviceDataEntry*)x->Device : nullptr;
}

// The opcode is byte 0 of the CDB. A request without a CDB gives 0, which matches none of the
// opcodes compared in this code, so such a request takes none of the INQUIRY, REPORT LUNS or
// PERSISTENT RESERVE IN paths.
UCHAR TvCplOperation(PVOID Srb) {
    PCDB cdb = SrbGetCdb(Srb);
    return cdb != nullptr ? ((PUCHAR)cdb)[0] : 0;
}

// LUN n is bit n % 8 of byte n / 8: LUN 11 is bit 3 of byte 1. The range test comes first, so a
// LUN of 256 or more reads nothing and counts as not set.
BOOLEAN TvCplLunBit(const UCHAR* Map, ULONG Lun) {
    return Lun < TV_LUN_MAP_BITS && (Map[Lun / 8] & (1u << (Lun % 8))) != 0;
}

// The sense key of sense data: byte 2 of fixed-format data, byte 1 of descriptor format; 0xFF
// when fewer than 8 bytes or another format.
UCHAR TvCplSenseKey(const UCHAR* Sense, ULONG Length) {
    // Reads the copied sense, which may be shorter than the sense the target sent. The 0xFF result
    // cannot equal a real key, as keys are masked to four bits.
    if (Length < 8) {
        return 0xFF;
    }
    // Bit 7 of byte 0 is the valid flag of fixed-format sense, not part of the response code, so
    // 0xF0 and 0x70 both have to compare as 0x70.
    const UCHAR code = Sense[0] & 0x7F;
    if (code == 0x70 || code == 0x71) {
        return Sense[2] & 0x0F;
    }
    if (code == 0x72 || code == 0x73) {
        return Sense[1] & 0x0F;
    }
    return 0xFF;
}

// Key, ASC and ASCQ of fixed or descriptor-format sense in the entry; FALSE when the bytes are
// not all in the entry.
BOOLEAN TvCplSenseCodes(const UCHAR* Sense, ULONG Available, UCHAR* Key, UCHAR* Asc, UCHAR* Ascq) {
    // Four bytes are enough for descriptor format, where key, ASC and ASCQ are bytes 1 to 3. On
    // FALSE the outputs are left as they were, so the caller sets them beforehand.
    if (Available < 4) {
        return FALSE;
    }
    const UCHAR code = Sense[0] & 0x7F;
    if ((code == 0x72 || code == 0x73)) {
        *Key = Sense[1] & 0x0F;
        *Asc = Sense[2];
        *Ascq = Sense[3];
        return TRUE;
    }
    // Every other response code is read with the fixed layout, where ASCQ is byte 13 and 14 bytes
    // are therefore needed. With 24 bytes of response information ahead of it the entry holds 4
    // sense bytes: descriptor codes can still be read, fixed ones cannot.
    if (Available < 14) {
        return FALSE;
    }
    *Key = Sense[2] & 0x0F;
    *Asc = Sense[12];
    *Ascq = Sense[13];
    return TRUE;
}

// Sense this request is not shown: protection errors on a LUN checked by the driver's T10 DIF
// work, and ILLEGAL REQUEST 4B/82.
BOOLEAN TvCplDropSense(TvDeviceDataEntry* Device, ULONG Lun, UCHAR Key, UCHAR Asc, UCHAR Ascq) {
    // Applies to LUNs marked in the device's DIF map: ABORTED COMMAND with no further code, or
    // with 10/01 (guard) or 10/03 (reference tag). An application tag error, 10/02, still reaches
    // the host.
    if (Device != nullptr && TvCplLunBit(Device->DifLunMap, Lun) &&
        Key == SCSI_SENSE_ABORTED_COMMAND &&
        ((Asc == 0 && Ascq == 0) || (Asc == 0x10 && (Ascq == 0x01 || Ascq == 0x03)))) {
        return TRUE;
    }
    // This pair is dropped on any LUN, with or without a device.
    return Key == SCSI_SENSE_ILLEGAL_REQUEST && Asc == 0x4B && Ascq == 0x82;
}

// Copies sense from the status entry and, when more remains, from the status continuations that
// follow it on the queue's ring (consumed here). Returns the bytes copied.
ULONG TvCplCopySense(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, TvStatusEntry* Status,
                     ULONG ResponseLength, PUCHAR Buffer, ULONG Length) {
    // ResponseLength must not exceed the entry's data area, or this unsigned subtraction wraps;
    // TvSetErrorStatus clamps it first. For 60 bytes of sense and no response information, 28 come
    // from the entry and the other 32 from one continuation.
    ULONG first = TV_STATUS_DATA_BYTES - ResponseLength;
    if (first > Length) {
        first = Length;
    }
    RtlCopyMemory(Buffer, Status->Data + ResponseLength, first);
    ULONG copied = first;
    TvDebugQueue(TV_DBG_FLOW, Adapter, Queue,
                 "TvSetErrorStatus: SIBufLen %x RSLen %x EntryCount %x lCurrentLen %x lLength %x\n",
                 Length, ResponseLength, Status->EntryCount, first, Length);
    // EntryCount includes the status entry itself, so the continuations are numbered from 1. The
    // loop also ends once the buffer is full, which leaves the remaining continuations on the ring
    // with the response pointer in front of them.
    for (ULONG n = 1; n < Status->EntryCount && copied < Length && Queue != nullptr; n++) {
        PUCHAR entry = Queue->NextResponseEntry;
        TvDebugQueue(TV_DBG_FLOW, Adapter, Queue,
                     "TvSetErrorStatus: ExtendedSense Cnt %x pSIBuf %p CurrentLen %x Length %x\n",
                     n, Buffer, copied, Length);
        // The type is checked before the pointer moves, so an entry that is not a continuation
        // stays on the ring unconsumed and the sense ends with what was copied so far.
        if (entry[0] != TV_ET_STATUS_CONTINUATION) {
            TvDebugQueue(TV_DBG_ERROR, Adapter, Queue,
                         "TvSetErrorStatus: Invalid Status Cont Type %x\n", entry[0]);
            break;
        }
        // The index and the pointer describe the same ring position and must move together, both
        // returning to the start after the last entry. The entry being consumed stays reachable
        // through the local pointer taken above.
        if (Queue->ResponseOut == TV_RESPONSE_RING_ENTRIES - 1) {
            Queue->ResponseOut = 0;
            Queue->NextResponseEntry = Queue->ResponseRing;
        } else {
            Queue->ResponseOut++;
            Queue->NextResponseEntry += TV_RING_ENTRY_BYTES;
        }
        ULONG piece = Length - copied;
        if (piece > TV_CONTINUATION_DATA_BYTES) {
            piece = TV_CONTINUATION_DATA_BYTES;
        }
        // The data is taken before the entry's last dword is stamped unwritten, since the stamp
        // marks the slot as free. Continuation bytes are copied in the order they stand; the dword
        // swap done by the caller covers the status entry alone.
        RtlCopyMemory(Buffer + copied, ((TvStatusContinuation*)entry)->Data, piece);
        copied += piece;
        *(volatile ULONG*)(entry + TV_RING_ENTRY_BYTES - 4) = TV_RESPONSE_UNWRITTEN;
    }
    return copied;
}

// The history is a ring: the slot at HistoryIndex is filled and the index moves on, so once all
// records are used the oldest is overwritten. The statuses are read back from the request, so they
// must have been set before this call.
VOID TvCplHistory(TvDeviceExtension* Adapter, PVOID Srb, TvStatusEntry* Status) {
    TvFailedCompletion* record = &Adapter->History[Adapter->HistoryIndex];
    Adapter->HistoryIndex = (USHORT)((Adapter->HistoryIndex + 1) % TV_HISTORY_RECORDS);
    // Clearing the slot first keeps the overwritten record from showing through: a 6-byte CDB
    // leaves ten zero bytes behind it, and a request without a device leaves a LoopId of 0.
    RtlZeroMemory(record, sizeof(*record));
    PUCHAR cdb = (PUCHAR)SrbGetCdb(Srb);
    const ULONG cdbLength = SrbGetCdbLength(Srb);
    if (cdb != nullptr) {
        // The record has room for 16 CDB bytes; a longer CDB is cut there.
        RtlCopyMemory(record->Cdb, cdb, cdbLength < 16 ? cdbLength : 16);
    }
    record->Srb = Srb;
    record->CompletionStatus = Status->CompletionStatus;
    record->ScsiStatusWord = Status->ScsiStatus;
    TvDeviceDataEntry* device = TvCplDevice(Srb);
    if (device != nullptr) {
        record->LoopId = device->LoopId;
    }
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    record->Lun = lun;
    record->TargetId = target;
    record->SrbStatus = SrbGetSrbStatus(Srb);
    record->ScsiStatus = SrbGetScsiStatus(Srb);
}

// Expects TvSetErrorStatus to have finished with the request and the entry: the statuses printed
// are the final ones, and with Swapped set the data area is already in byte order. ResponseLength
// must be the clamped value.
VOID TvCplTrace(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PVOID Srb,
                TvStatusEntry* Status, BOOLEAN Swapped, ULONG ResponseLength) {
    TvDeviceDataEntry* device = TvCplDevice(Srb);
    TvSrbExtension* x = TvSrbx(Srb);
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) {
        TvDebugQueue(TV_DBG_ERROR, Adapter, Queue,
                     "TvSetErrorStatus: OxId %x T/L %x/%x Tag %08x \n", Status->OxId, target, lun,
                     Status->Handle);
    }
    if (device != nullptr) {
        // The index is the entry's distance from the start of the device database; without a
        // database 0 is printed instead.
        const ULONG index =
            Adapter->DeviceDatabase != nullptr ? (ULONG)(device - Adapter->DeviceDatabase) : 0;
        TvDebugQueue(
            TV_DBG_ERROR, Adapter, Queue,
            "TvSetErrorStatus: SRB %p TO %x SR %02x SC %02x LD %02x PD %02x RC %02x AF %04x DF %04x DS %04x LRC %04x LID %04x DeviceIndex %03x PID %02x%02x%02x VP %02x LUN %02x CS %02x SS %04x ST %04x STS %04x NVP %02x DVP %02x RSDCNT %x RTL %x\n",
            Srb, SrbGetTimeOutValue(Srb), SrbGetSrbStatus(Srb), SrbGetScsiStatus(Srb),
            Adapter->LinkDownTimeout, Adapter->PortDownRetryCount, x->WaitSeconds,
            Adapter->AdapterFlags, device->DeviceFlags, device->DeviceState, device->LoginRetryCnt,
            device->LoopId, index, device->PortId[0], device->PortId[1], device->PortId[2],
            device->VpIndex, lun, Status->CompletionStatus, Status->ScsiStatus, Status->StateFlags,
            0, Adapter->CurrentVpIndex, device->VpIndex, Status->FcpResidual, Status->Residual);
    }
    // The second half of the trace depends on the request: nothing more for a pass-through, the
    // first data bytes for an internal request, and the CDB for the rest.
    if (x->Flags & SRBX_OEM_PASSTHROUGH) {
        TvDebugQueue(TV_DBG_ERROR, Adapter, Queue, "\n");
    } else if (x->Flags & SRBX_INTERNAL) {
        // The copy is zero-filled and bounded by the transfer length, so printing ten bytes is
        // possible even when the buffer is shorter or absent.
        UCHAR d[10] = {};
        const UCHAR* data = (const UCHAR*)SrbGetDataBuffer(Srb);
        const ULONG length = SrbGetDataTransferLength(Srb);
        if (data != nullptr) {
            RtlCopyMemory(d, data, length < sizeof(d) ? length : sizeof(d));
        }
        TvDebugQueue(TV_DBG_ERROR, Adapter, Queue,
                     " %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n", d[0], d[1], d[2], d[3],
                     d[4], d[5], d[6], d[7], d[8], d[9]);
    } else {
        UCHAR c[16] = {};
        const UCHAR* cdb = (const UCHAR*)SrbGetCdb(Srb);
        const ULONG length = SrbGetCdbLength(Srb);
        if (cdb != nullptr) {
            RtlCopyMemory(c, cdb, length < sizeof(c) ? length : sizeof(c));
        }
        TvDebugQueue(
            TV_DBG_ERROR, Adapter, Queue,
            " %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
            c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13],
            c[14], c[15]);
    }
    if (Swapped) {
        const UCHAR* rsp = Status->Data;
        // The sense bytes the entry holds after the response information.
        UCHAR sense[14] = {};
        // With 24 bytes of response information the room is 4, so the ASC and ASCQ of fixed-format
        // sense print as 00/00 from the zeroed array rather than from memory beyond the entry.
        const ULONG room = TV_STATUS_DATA_BYTES - ResponseLength;
        RtlCopyMemory(sense, Status->Data + ResponseLength,
                      room < sizeof(sense) ? room : sizeof(sense));
        const UCHAR code = sense[0] & 0x7F;
        // Key, ASC and ASCQ are bytes 2, 12 and 13 in fixed format but 1, 2 and 3 in descriptor
        // format. An unknown code prints the first four bytes undecoded.
        if (code == 0x70 || code == 0x71) {
            TvDebugQueue(
                TV_DBG_ERROR, Adapter, Queue,
                "TvSetErrorStatus: (%x) s/asc/ascq %02x/%02x/%02x FcpRspData %02x-%02x-%02x-%02x\n",
                sense[0], sense[2] & 0x0F, sense[12], sense[13], rsp[0], rsp[1], rsp[2], rsp[3]);
        } else if (code == 0x72 || code == 0x73) {
            TvDebugQueue(
                TV_DBG_ERROR, Adapter, Queue,
                "TvSetErrorStatus: (%x) s/asc/ascq %02x/%02x/%02x FcpRspData %02x-%02x-%02x-%02x\n",
                sense[0], sense[1] & 0x0F, sense[2], sense[3], rsp[0], rsp[1], rsp[2], rsp[3]);
        } else {
            TvDebugQueue(
                TV_DBG_ERROR, Adapter, Queue,
                "TvSetErrorStatus: sensedata %02x/%02x/%02x/%02x FcpRspData %02x-%02x-%02x-%02x\n",
                sense[0], sense[1], sense[2], sense[3], rsp[0], rsp[1], rsp[2], rsp[3]);
        }
    }
}

}  // namespace

// The table has one-byte entries, so its size is also its number of entries, 43. A status of 0x2B
// or above gives SRB_STATUS_ERROR without reading the table.
UCHAR TvCompletionSrbStatus(ULONG CompletionStatus) {
    return CompletionStatus < sizeof(TvCompletionTable) ? TvCompletionTable[CompletionStatus]
                                                        : (UCHAR)SRB_STATUS_ERROR;
}

// Works in a fixed order: put the entry's data in byte order, clamp the response length, choose
// the SCSI and SRB statuses, deliver or drop the sense, correct the transfer length, then record
// the failure. Later steps read what earlier ones stored in the request. Both exits return TRUE,
// so the result carries no information about the outcome.
BOOLEAN TvSetErrorStatus(TvDeviceExtension* Adapter, PVOID Srb, TvStatusEntry* Status,
                         TvQueueDescriptor* Queue) {
    const USHORT cs = Status->CompletionStatus;
    const USHORT ss = Status->ScsiStatus;
    const ULONG fcpResidual = Status->FcpResidual;
    const ULONG senseLength = Status->SenseLength;
    UCHAR scsi = (UCHAR)(ss & TV_SS_STATUS_MASK);
    TvDeviceDataEntry* device = TvCplDevice(Srb);
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);

    // Response information and sense arrive as big-endian dwords.
    const BOOLEAN swapped = scsi == SCSISTAT_CHECK_CONDITION || (ss & TV_SS_RESPONSE_VALID) != 0;
    // The swap rewrites the entry in place, seven dwords for 28 bytes, so it must happen once per
    // entry: a second pass would restore the wire order. After it, byte 3 is the response code and
    // sense starts directly at the response length.
    if (swapped) {
        for (ULONG d = 0; d < TV_STATUS_DATA_BYTES; d += 4) {
            FcWriteLe32(Status->Data + d, FcByteSwap32(FcReadLe32(Status->Data + d)));
        }
    }
    const BOOLEAN withSense =
        (cs == TV_CS_COMPLETE || cs == TV_CS_DATA_OVERRUN || cs == TV_CS_DATA_UNDERRUN) &&
        scsi == SCSISTAT_CHECK_CONDITION && (ss & TV_SS_SENSE_VALID) != 0;
    // What the entry can hold of the response information: all 28 bytes, or 24 when sense
    // follows it there.
    ULONG responseLength = (ss & TV_SS_RESPONSE_VALID) ? Status->ResponseLength : 0;
    // With sense present the limit keeps at least one dword for it. A stated length of 40 becomes
    // 24, and the sense is then looked for at offset 24 of the data area.
    const ULONG responseRoom = withSense ? TV_STATUS_DATA_BYTES - 4 : TV_STATUS_DATA_BYTES;
    // The length comes from the entry and is later used as an offset and subtracted from 28, so
    // the clamp is what keeps both the pointer and the remaining count inside the entry.
    if (responseLength > responseRoom) {
        responseLength = responseRoom;
    }

    // These completions are reported with SCSI status BUSY instead of the status in the entry, the
    // reset ones only with the adapter option set. None of them is complete, overrun or underrun,
    // so the sense handling below is skipped for them.
    if (cs == TV_CS_QUEUE_FULL ||
        ((cs == 0x04 || cs == TV_CS_RESET) && (Adapter->ExtraFlags & TV_XF_RSTTOSC))) {
        scsi = SCSISTAT_BUSY;
    }
    SrbSetScsiStatus(Srb, scsi);

    // This value stands for a complete status that has neither a residual flag nor response
    // information.
    UCHAR srbStatus = SRB_STATUS_ERROR;
    if (cs != TV_CS_COMPLETE) {
        // The table gives queue full as an error; the qf2bsy option below turns that into
        // SRB_STATUS_BUSY. The SCSI status is BUSY in both cases.
        srbStatus = TvCompletionSrbStatus(cs);
        if (cs == TV_CS_QUEUE_FULL && (Adapter->ExtendedFlags & TV_EF_QF2BSY)) {
            srbStatus = SRB_STATUS_BUSY;
        }
        // Both statuses raise the flag that asks for a marker; it is set here and not cleared.
        if (cs == 0x04 || cs == TV_CS_TIMEOUT) {
            Adapter->SendMarkerFlag = 1;
            TvDebugQueue(TV_DBG_ERROR, Adapter, Queue,
                         "TvSetErrorStatus: Setting marker flag ON %d\n", Adapter->SendMarkerFlag);
            // With MAPDDB on, status 0x04 also takes the device offline. The write clears the
            // first four bytes of its reported-LUN map, which cover LUNs 0 to 31.
            if (cs == 0x04 && (Adapter->AdapterFlags & TV_AF_MAPDDB) && device != nullptr) {
                device->DeviceState = TV_DS_OFFLINE;
                FcWriteLe32(device->ReportedLuns, 0);
            }
        }
    } else if (ss & (TV_SS_RESIDUAL_UNDER | TV_SS_RESIDUAL_OVER)) {
        // SRB_STATUS_DATA_OVERRUN serves for short transfers as well as long ones; the transfer
        // length set further down tells the host how much data counts.
        srbStatus = SRB_STATUS_DATA_OVERRUN;
    } else if (ss & TV_SS_RESPONSE_VALID) {
        // RSP_CODE is byte 3 of the response information.
        const UCHAR code = responseLength >= 4 ? Status->Data[3] : 0;
        // Fewer than 4 bytes of response information hold no response code and count as code 0, a
        // success. A SCSI status other than 0 still turns this into an error below.
        srbStatus = code == 0 ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    }

    // A SCSI status other than good outranks the residual. The error replaces an overrun chosen
    // above, so the transfer length stays as requested: 4096 bytes with BUSY remain 4096.
    if ((cs == TV_CS_COMPLETE || cs == TV_CS_DATA_OVERRUN || cs == TV_CS_DATA_UNDERRUN) &&
        scsi != 0) {
        srbStatus = SRB_STATUS_ERROR;
        PVOID senseBuffer = nullptr;
        UCHAR bufferLength = 0;
        SrbGetSenseInfo(Srb, &senseBuffer, &bufferLength);
        if (withSense && senseBuffer != nullptr && bufferLength != 0) {
            const UCHAR* sense = Status->Data + responseLength;
            UCHAR key = 0, asc = 0, ascq = 0;
            const BOOLEAN codes =
                TvCplSenseCodes(sense, TV_STATUS_DATA_BYTES - responseLength, &key, &asc, &ascq);
            // Dropped sense leaves the request failed but bare: SCSI status 0, SRB_STATUS_ERROR
            // without the autosense flag, and an untouched sense buffer. Any continuations stay on
            // the ring. The local SCSI status keeps its value for the tests further down.
            if (codes && TvCplDropSense(device, lun, key, asc, ascq)) {
                SrbSetScsiStatus(Srb, 0);
            } else {
                // UNIT ATTENTION 3F/03 means the INQUIRY data has changed. The new inquiry is
                // started in addition; the host still gets the sense.
                if (codes && key == SCSI_SENSE_UNIT_ATTENTION && asc == 0x3F && ascq == 0x03) {
                    TvSendDifInquiry(Adapter, Srb);
                }
                // The length is compared in full and never exceeds the request's buffer.
                ULONG length = senseLength < bufferLength ? senseLength : bufferLength;
                // A sense length of 0x105 cut to one byte would be 5; compared in full it fills an
                // 18-byte buffer. As the buffer length is itself one byte, the copied count fits
                // the cast below.
                const ULONG copied = TvCplCopySense(Adapter, Queue, Status, responseLength,
                                                    (PUCHAR)senseBuffer, length);
                // The request reports the bytes really copied, which is less than the stated
                // length when the buffer is small or an expected continuation is not on the ring.
                SrbSetSenseInfoBufferLength(Srb, (UCHAR)copied);
                srbStatus |= SRB_STATUS_AUTOSENSE_VALID;
                // A recovered error means the command worked. Together with an underrun the target
                // did not flag, it is reported as an overrun, and plain assignment removes the
                // autosense flag again. The key is read from the request's buffer and needs 8
                // copied bytes.
                if (cs == TV_CS_DATA_UNDERRUN && (ss & TV_SS_RESIDUAL_UNDER) == 0 &&
                    TvCplSenseKey((PUCHAR)senseBuffer, copied) == SCSI_SENSE_RECOVERED_ERROR) {
                    srbStatus = SRB_STATUS_DATA_OVERRUN;
                }
            }
        }
    }
    SrbSetSrbStatus(Srb, srbStatus);

    // The macro strips flag bits such as autosense before comparing. Statuses other than overrun
    // keep the requested transfer length.
    if (SRB_STATUS(srbStatus) == SRB_STATUS_DATA_OVERRUN) {
        const ULONG length = SrbGetDataTransferLength(Srb);
        // An underrun that the target's response does not flag counts as no data at all: 4096
        // becomes 0. With the flag and a residual of 1024 it becomes 3072. A residual larger than
        // the transfer is ignored, since subtracting it would wrap.
        if (cs == TV_CS_DATA_UNDERRUN && (ss & TV_SS_RESIDUAL_UNDER) == 0) {
            SrbSetDataTransferLength(Srb, 0);
        } else if (length >= fcpResidual) {
            SrbSetDataTransferLength(Srb, length - fcpResidual);
        }
    }

    // Short data that these commands legitimately return is not a failure worth recording.
    const UCHAR operation = TvCplOperation(Srb);
    // PERSISTENT RESERVE IN is exempt with any SCSI status, INQUIRY and REPORT LUNS only with
    // status 0. The statuses and length are already set at this point; only the history and the
    // trace are skipped.
    if (cs == TV_CS_DATA_UNDERRUN &&
        ((scsi != 0 && operation == SCSIOP_PERSISTENT_RESERVE_IN) ||
         (scsi == 0 && (operation == SCSIOP_INQUIRY || operation == SCSIOP_REPORT_LUNS ||
                        operation == SCSIOP_PERSISTENT_RESERVE_IN)))) {
        return TRUE;
    }
    // Recorded before the sense replacement below, so the history keeps the timeout as it was
    // first reported.
    TvCplHistory(Adapter, Srb, Status);
    TvCplTrace(Adapter, Queue, Srb, Status, swapped, responseLength);

    // With this option a timeout of a long-running request is turned into CHECK CONDITION with
    // HARDWARE ERROR 4B/06. A request with a 30-second limit keeps SRB_STATUS_TIMEOUT, as does one
    // for which the target already gave a check condition.
    if ((Adapter->ExtraFlags4 & TV_XF4_W12_NO_TIMEOUT_LOG) && cs == TV_CS_TIMEOUT &&
        SrbGetTimeOutValue(Srb) >= TV_LONG_TIMEOUT_SECONDS && scsi != SCSISTAT_CHECK_CONDITION) {
        TvSetSenseData(Adapter, Srb, SCSI_SENSE_HARDWARE_ERROR, 0x4B, 0x06);
        if (SrbGetSenseInfoBuffer(Srb) != nullptr) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvSetErrorStatus: cs %x s/asc/ascq %02x/%02x/%02x sr %x\n", cs,
                    SCSI_SENSE_HARDWARE_ERROR, 0x4B, 0x06, SrbGetSrbStatus(Srb));
        }
    }
    return TRUE;
}

// Fails a request with sense made by the driver. The statuses are set before the buffer is
// examined, so a request whose buffer is too small still ends as a check condition, only without
// the autosense flag.
VOID TvSetSenseData(TvDeviceExtension* Adapter, PVOID Srb, UCHAR Key, UCHAR Asc, UCHAR Ascq) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvSetSenseData: [BEG]\n");
    if (Srb == nullptr || TvSrbx(Srb) == nullptr) {
        return;
    }
    // An extended request block without SCSI data has no place for a SCSI status or sense, so it
    // is left unchanged.
    if (SrbAsExtended(Srb) != nullptr && SrbGetScsiData(SrbAsExtended(Srb)) == nullptr) {
        return;
    }
    SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
    SrbSetScsiStatus(Srb, SCSISTAT_CHECK_CONDITION);
    PVOID buffer = nullptr;
    UCHAR length = 0;
    SrbGetSenseInfo(Srb, &buffer, &length);
    // Nothing is written to a buffer under 18 bytes, not even a shortened form.
    if (buffer == nullptr || length < TV_SENSE_FIXED_BYTES) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSetSenseData: SRB sense buffer too small\n");
        return;
    }
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    TvDebug(TV_DBG_STARTUP, Adapter,
            "TvSetSenseData: P/T/L=%02x/%02x/%02x CDB=%02x Key/ASC/ASCQ=%02x/%02x/%02x\n", path,
            target, lun, TvCplOperation(Srb), Key, Asc, Ascq);
    PUCHAR sense = (PUCHAR)buffer;
    RtlZeroMemory(sense, TV_SENSE_FIXED_BYTES);
    // Response code 0x70 with the valid bit, 0x80, on top.
    sense[0] = 0xF0;
    // The key shares this byte with flag bits, so only its low four bits are taken: 0x14 is stored
    // as 0x04.
    sense[2] = Key & 0x0F;
    // The additional length counts the bytes after byte 7: 18 - 8 = 10.
    sense[7] = 10;
    sense[12] = Asc;
    sense[13] = Ascq;
    // A larger buffer is reported as holding 18 bytes, so that what lies behind them is not taken
    // for sense. The autosense flag follows once the buffer is filled.
    SrbSetSenseInfoBufferLength(Srb, TV_SENSE_FIXED_BYTES);
    SrbSetSrbStatus(Srb, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
}

// Edits the answer in the host's data buffer and learns device properties from it. The steps
// depend on their order: the qualifier is rewritten before the device type is read, and the
// addressing method is read before the LUN list may be shortened.
VOID TvIsrPostProc(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvIsrPostProc: [BEG]\n");
    TvSrbExtension* x = TvSrbx(Srb);
    TvDeviceDataEntry* device = TvCplDevice(Srb);
    // This call logs and changes nothing; it stands before the device test, so it also runs for a
    // request without a device.
    if (x->Flags & SRBX_MASKED_LUN) {
        TvSetMaskedLunStatus(Adapter, Srb);
    }
    if (device == nullptr) {
        return;
    }
    // An opcode of INQUIRY proves that a CDB exists, which is what lets the EVPD test below read
    // CDB byte 1 without a null test.
    const UCHAR operation = TvCplOperation(Srb);
    PUCHAR data = (PUCHAR)SrbGetDataBuffer(Srb);
    const ULONG length = SrbGetDataTransferLength(Srb);
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);

    if (operation == SCSIOP_INQUIRY && lun == 0 && TvCplLunBit(device->LunMask, 0) &&
        data != nullptr && length >= 1) {
        // The device type in the low five bits is kept and the qualifier becomes 1, not connected:
        // a disk's 0x00 turns into 0x20. A masked tape becomes 0x21 and is therefore not marked
        // sequential below.
        data[0] = (UCHAR)((data[0] & 0x1F) | 0x20);
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvIsrPostProc: Set Inquiry's DeviceTypeQualifier field to %x\n", data[0]);
    }
    if (operation == SCSIOP_REPORT_LUNS) {
        // With this option the adapter's VSA setting decides the addressing method and the
        // returned data is not consulted.
        if (Adapter->ExtendedFlags & TV_EF_VSA) {
            if (Adapter->AdapterFlags & TV_AF_VSA) {
                device->DeviceFlags |= TV_DF_FLAT_LUN;
            } else {
                device->DeviceFlags &= ~TV_DF_FLAT_LUN;
            }
        } else if (data != nullptr && length >= 8) {
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvIsrPostProc: SCSIOP_REPORT_LUNS Datalen %x Data %02x-%02x-%02x-%02x\n",
                    length, data[0], data[1], data[2], data[3]);
            const ULONG list =
                ((ULONG)data[0] << 24) | ((ULONG)data[1] << 16) | ((ULONG)data[2] << 8) | data[3];
            // The flag changes only for a plausible answer: a list longer than one 8-byte entry
            // and no longer than 1024 bytes, zero in the reserved bytes 4 to 7, and the first
            // entry's byte 0 transferred. Otherwise the device keeps the method learned before.
            if (list >= 9 && list <= 1024 && FcReadLe32(data + 4) == 0 && length >= 9) {
                if (data[8] & TV_REPORT_LUNS_FLAT) {
                    device->DeviceFlags |= TV_DF_FLAT_LUN;
                } else {
                    device->DeviceFlags &= ~TV_DF_FLAT_LUN;
                }
            }
        }
    }
    // Only standard INQUIRY data is read here: a VPD page has its own layout after byte 0 (its
    // byte 3 is the page length). The device type comes from a connected unit's answer
    // (qualifier 0) alone: a masked or absent unit describes no device.
    if (operation == SCSIOP_INQUIRY && data != nullptr && length >= 4 &&
        (((PUCHAR)SrbGetCdb(Srb))[1] & TV_INQUIRY_EVPD) == 0) {
        const UCHAR type = data[0] & 0x1F;
        // The flag is set here and not cleared, so a later INQUIRY with another type leaves it in
        // place.
        if (type == TV_DEVICE_SEQUENTIAL && (data[0] & TV_INQUIRY_QUALIFIER_MASK) == 0) {
            device->DeviceFlags |= TV_DF_SEQUENTIAL;
        }
        // For a disk or an array controller at LUN 0 the host is told that hierarchical addressing
        // is supported: byte 3 of 0x02 becomes 0x12.
        if ((type == TV_DEVICE_DIRECT || type == TV_DEVICE_ARRAY) &&
            (data[3] & TV_INQUIRY_HISUP) == 0 && lun == 0) {
            data[3] |= TV_INQUIRY_HISUP;
        }
    }
    // Comes last because it can lower the list length in the buffer. With base 1 and two LUNs the
    // length falls from 16 to 8, which would fail the test for more than one entry above. It
    // filters the opcode itself, so it is called for all commands.
    TvISRPostProcForLunMapping(Adapter, operation, length, data, device);
}

namespace {

// The reported-LUN bitmap from the 8-byte entries of a REPORT LUNS list, cleared whole first.
VOID TvCplRebuildLunMap(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device, PUCHAR Data,
                        ULONG Entries) {
    // Clearing all bytes first removes LUNs the target no longer reports. The caller must have
    // made sure that 8 + 8 * Entries bytes were transferred, since the loop has no bound of its
    // own.
    RtlZeroMemory(Device->ReportedLuns, sizeof(Device->ReportedLuns));
    for (ULONG n = 0; n < Entries; n++) {
        const UCHAR* e = Data + 8 + n * 8;
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvISRPostProcForLunMapping: Lun %x(Internal) Info   : %02X%02X%02X%02X%02X%02X%02X%02X \n",
            n, e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]);
        // The LUN is taken from byte 1 alone, so it is at most 255 and its bit falls within 32 map
        // bytes. The addressing method in byte 0 plays no part.
        Device->ReportedLuns[e[1] / 8] |= (UCHAR)(1u << (e[1] % 8));
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvISRPostProcForLunMapping: Setting Lun Mapinfo for Lun %x(Actual from Target) \n",
                e[1]);
    }
}

}  // namespace

// Returns TRUE only when the list length in the buffer was shortened. The map can be rebuilt in
// either case, so FALSE does not mean that nothing was done.
BOOLEAN TvISRPostProcForLunMapping(TvDeviceExtension* Adapter, UCHAR Operation, ULONG Length,
                                   PUCHAR Data, TvDeviceDataEntry* Device) {
    if (Operation != SCSIOP_REPORT_LUNS || Data == nullptr || Device == nullptr || Length < 8) {
        return FALSE;
    }
    const ULONG list =
        ((ULONG)Data[0] << 24) | ((ULONG)Data[1] << 16) | ((ULONG)Data[2] << 8) | Data[3];
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "TvISRPostProcForLunMapping: Cdb %x Orig Data %02x-%02x-%02x-%02x (BLN=%d); Lun Data follows\n",
        Operation, Data[0], Data[1], Data[2], Data[3], Device->BaseLun);
    const ULONG base = Device->BaseLun;
    // With no base, or a list no longer than the base covers, the answer stays as the target sent
    // it. Ten LUNs with base 10 give 80 <= 80 and are not shortened.
    if (base == 0 || (list & 0xFFFF) <= base * 8) {
        // The target's list length is checked in 64 bits: near 4 GiB it must not wrap to a
        // small value and walk past the data transferred.
        if ((ULONG64)Length >= (ULONG64)list + 8) {
            TvCplRebuildLunMap(Adapter, Device, Data, list / 8);
        }
        return FALSE;
    }
    // The test above guarantees that the list is longer than base * 8, so this cannot go below
    // zero. Ten LUNs with base 2 give 80 - 16 = 64. The entries are not moved; those that drop out
    // are at the end of the list.
    const ULONG shortened = list - base * 8;
    Data[0] = (UCHAR)(shortened >> 24);
    Data[1] = (UCHAR)(shortened >> 16);
    Data[2] = (UCHAR)(shortened >> 8);
    Data[3] = (UCHAR)shortened;
    TvDebug(TV_DBG_STARTUP, Adapter,
            "TvISRPostProcForLunMapping: Modified Data %02x-%02x-%02x-%02x (BLN=%d)\n", Data[0],
            Data[1], Data[2], Data[3], Device->BaseLun);
    // The header is already rewritten even if this test fails; only the map depends on the whole
    // shortened list having been transferred. It is then built from the entries still inside the
    // list.
    if ((ULONG64)Length >= (ULONG64)shortened + 8) {
        TvCplRebuildLunMap(Adapter, Device, Data, shortened / 8);
    }
    return TRUE;
}

// Reports which case a masked LUN's answer falls into. Each branch only writes to the debug log;
// the request, its status and its data stay unchanged.
VOID TvSetMaskedLunStatus(TvDeviceExtension* Adapter, PVOID Srb) {
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    const UCHAR* c = (const UCHAR*)SrbGetCdb(Srb);
    TvDebug(TV_DBG_STARTUP, Adapter, "TvSetMaskedLunStatus: SRB = %p, P/T/L = %02x/%02x/%02x\n",
            Srb, path, target, lun);
    if (c == nullptr) {
        return;
    }
    // The zero-filled copy lets bytes 12 to 15 be examined for every CDB length: a 6-byte INQUIRY
    // has zeros there and cannot match the marker.
    UCHAR cdb[16] = {};
    RtlCopyMemory(cdb, c, SrbGetCdbLength(Srb) < 16 ? SrbGetCdbLength(Srb) : 16);
    TvDebug(TV_DBG_STARTUP, Adapter,
            "  CDB= %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n", cdb[0], cdb[1],
            cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9], cdb[10], cdb[11]);
    PUCHAR data = (PUCHAR)SrbGetDataBuffer(Srb);
    // The order matters: the marker is tested first, and the data buffer is read only after the
    // command is known to be a standard INQUIRY and the pointer is not null.
    if (cdb[12] == 'T' && cdb[13] == 'V' && cdb[14] == 'R' && cdb[15] == 'N') {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvSetMaskedLunStatus: TVRN-marked SRB not modified\n");
    } else if (cdb[0] != SCSIOP_INQUIRY) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvSetMaskedLunStatus: LUN %d non-inquiry command (%02x) not modified\n", lun,
                cdb[0]);
    } else if (cdb[1] & TV_INQUIRY_EVPD) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvSetMaskedLunStatus: LUN %d vendor-unique inquiry not modified\n", lun);
    } else if (data == nullptr) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvSetMaskedLunStatus: NULL data buffer not modified\n");
    } else if ((data[0] >> 5) == 3) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvSetMaskedLunStatus: LUN %d device qualifier not supported; not modified\n", lun);
    } else if ((data[0] >> 5) != 1) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvSetMaskedLunStatus: LUN %d device qualifier not 1; not modified\n", lun);
    } else {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvSetMaskedLunStatus: * LUN %d device qualifier is 1\n",
                lun);
    }
}
