// Response-ring processing of the caching family: status entries with their sense continuations,
// handle lists, abort status, firmware replies routed by requester, and the status mapping with
// the error history. Runs in the DPC without the start-I/O lock (taking it around the calls that
// touch shared request state), or inline from the interrupt routine outside DPC mode, where no
// lock is taken. Slots of the active command table are freed by single stores; the DPC lowers
// the outstanding count by the pass's completion count.
#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/response.h"

#define KW_ERR_INVALID_HANDLE 0x8FFB0000
#define KW_SCSI_BUSY 0x08
// The mask keeps the SCSI status byte and the four KW_SS_* flag bits above it. A word of 0x0800
// (residual under, status byte 0) is therefore not taken as plain success, and a busy status
// matches only when no flag accompanies it.
#define KW_SS_STATUS 0x0FFF

// WmiCompletion is cast to this type before the call, so a routine stored there must have exactly
// this signature; the last two arguments are passed as 0.
typedef VOID TvKWWmiCompletion(TvDeviceExtension* Adapter, PVOID Srb, PVOID Entry, ULONG Zero1,
                               ULONG Zero2);

namespace {

// Tells the pass what to do with the ring. DONE lets it step past the entry, WAIT leaves the entry
// in place for a later pass, and INVALID ends the pass at once with result 2.
enum TvKWEntryResult { KW_ENTRY_DONE, KW_ENTRY_WAIT, KW_ENTRY_INVALID };

// One response entry out of the ring, word by word.
VOID TvKWReadEntry(TvDeviceExtension* Adapter, PUCHAR Slot, PUCHAR Entry) {
    // The entry is copied once and judged from the copy. Each 32-bit word is split low byte first,
    // so 0x04030201 becomes the bytes 01 02 03 04 and the FcReadLe helpers can be used on the
    // result.
    for (ULONG i = 0; i < KW_ENTRY_BYTES; i += 4) {
        const ULONG word = StorPortReadRegisterUlong(Adapter, (PULONG)(Slot + i));
        for (ULONG b = 0; b < 4; b++) {
            Entry[i + b] = (UCHAR)(word >> (8 * b));
        }
    }
}

// The index and the pointer must move together, because TvKWCopySense derives the next slot from
// both. With a depth of 4, index 2 goes to 3 and index 3 wraps to 0 with the pointer back at the
// ring's start. The hardware's out index is not written here; the pass does that at its end.
VOID TvKWAdvanceResponse(TvKWFields* Kw) {
    if (Kw->ResponseOut + 1 >= Kw->ResponseDepth) {
        Kw->ResponseOut = 0;
        Kw->ResponseNext = Kw->ResponseRing;
    } else {
        Kw->ResponseOut++;
        Kw->ResponseNext += KW_ENTRY_BYTES;
    }
}

// The start-I/O lock around shared request state: only in DPC mode (inline from the interrupt
// routine the caller already excludes start-I/O).
struct TvKWPassLock {
    TvDeviceExtension* Adapter;
    BOOLEAN Taken;
    STOR_LOCK_HANDLE Handle;
    // The mode is read once and kept in Taken, so the destructor releases exactly what the
    // constructor acquired. Spin locks are not recursive: these scopes must not nest, and code
    // called inside one must not acquire the start-I/O lock again. Copying the object would
    // release the lock twice.
    explicit TvKWPassLock(TvDeviceExtension* A) : Adapter(A), Taken(TvKWDpcMode(A)), Handle() {
        if (Taken) {
            StorPortAcquireSpinLock(Adapter, StartIoLock, nullptr, &Handle);
        }
    }
    ~TvKWPassLock() {
        if (Taken) {
            StorPortReleaseSpinLock(Adapter, &Handle);
        }
    }
};

VOID TvKWDumpBytes(TvDeviceExtension* Adapter, const UCHAR* E) {
    for (ULONG o = 0; o < KW_ENTRY_BYTES; o += 16) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvKWProcessResponseQueue: %x:    %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n",
            o, E[o], E[o + 1], E[o + 2], E[o + 3], E[o + 4], E[o + 5], E[o + 6], E[o + 7], E[o + 8],
            E[o + 9], E[o + 10], E[o + 11], E[o + 12], E[o + 13], E[o + 14], E[o + 15]);
    }
}

// Frees the slot the handle names and returns its owner; NULL for an invalid handle (not below
// 1,024, or a free slot), reported unless Silent.
PVOID TvKWReleaseHandle(TvDeviceExtension* Adapter, const UCHAR* E, ULONG Handle, ULONG Index,
                        BOOLEAN Silent) {
    TvQueueDescriptor* q = Adapter->KW.Queue;
    // The range check comes before the table is indexed. The owner need not be a request: it may
    // be the adapter record or an internal signature, so callers test it with TvIsSrbEntry before
    // using it as an SRB.
    PVOID owner = Handle < KW_SLOTS ? TvKWSlotOwner(q->OutstandingTable[Handle]) : nullptr;
    if (owner == nullptr) {
        if (!Silent) {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvKWProcessResponseQueue: Invalid handle, Tag %x Type %x, SystemDefined %x, index %x\n",
                Handle, E[0], E[2], Index);
        }
        return nullptr;
    }
    // The slot is freed before the caller finishes the request. A repeat of the same handle then
    // finds a free slot and counts as invalid, unless the slot has been taken again meanwhile.
    // CompletedInPass rises for owners that are no request as well.
    q->OutstandingTable[Handle] = 0;
    Adapter->KW.CompletedInPass++;
    return owner;
}

// An invalid handle: logged and dumped; recovery is left to the timer under the start-I/O lock.
VOID TvKWInvalidHandle(TvDeviceExtension* Adapter, ULONG Handle) {
    TvLogError(Adapter, nullptr, KW_ERR_INVALID_HANDLE, Handle);
    // The flag goes with the deferring reason: that reason keeps TvKWRCPDebugDump24 from entering
    // TvKWProcessSystemError, which would complete all held requests from a pass that does not
    // hold the lock.
    Adapter->CachingFamily |= KWFLAG_REBOOT_REQUIRED;
    TvKWRCPDebugDump24(Adapter, KW_DUMP_DEFER_RECOVERY);
}

// The 3-argument callbacks of flag 0x2000 and flag 0x0010 requests, under the lock. FALSE when
// the request has neither.
BOOLEAN TvKWInternalCallback(TvDeviceExtension* Adapter, PVOID Srb, PVOID Entry) {
    TvSrbExtension* ext = TvSrbx(Srb);
    if (!(ext->Flags & (SRBX_OEM_PASSTHROUGH | SRBX_INTERNAL))) {
        return FALSE;
    }
    // TRUE means the request has been dealt with, even when no callback is set, so the caller must
    // not finish it as well. The callback runs with the lock held in DPC mode and has to respect
    // that.
    TvKWPassLock lock(Adapter);
    if (ext->InternalCompletion != nullptr) {
        ext->InternalCompletion(Adapter, Srb, Entry);
    }
    return TRUE;
}

// Called on the success paths only, and before the request is finished, since the SRB may not be
// touched afterwards. The lock is dropped on return, so the internal callback that may follow can
// take it anew.
VOID TvKWPostProcess(TvDeviceExtension* Adapter, PVOID Srb) {
    if (TvSrbx(Srb)->Flags & SRBX_LUN0_DISCOVERY) {
        TvKWPassLock lock(Adapter);
        TvIsrPostProc(Adapter, Srb);
    }
}

// Runs without the start-I/O lock, unlike the internal callbacks. Entry is null when the
// completion came through a handle list, which carries no status entry, so the routine must accept
// that.
VOID TvKWWmiCallback(TvDeviceExtension* Adapter, PVOID Srb, PVOID Entry) {
    TvKWWmiCompletion* done = (TvKWWmiCompletion*)TvSrbx(Srb)->WmiCompletion;
    if (done != nullptr) {
        done(Adapter, Srb, Entry, 0, 0);
    }
}

// A request without a CDB yields 0, which is also the TEST UNIT READY code. That does no harm, as
// the callers compare only with INQUIRY and REPORT LUNS.
UCHAR TvKWOperation(PVOID Srb) {
    const PUCHAR cdb = (PUCHAR)SrbGetCdb(Srb);
    return cdb != nullptr ? cdb[0] : 0;
}

// Target and LUN resets: the answer to the task-management entry.
VOID TvKWResetAnswer(TvDeviceExtension* Adapter, PVOID Srb, USHORT Cs, BOOLEAN Target) {
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)TvSrbx(Srb)->Device;
    // The loop ID serves the messages only; 0xFFFF stands for a request without a device entry.
    const USHORT loop = device != nullptr ? device->LoopId : 0xFFFF;
    if (Target && Cs == 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWProcessResponseQueue: TARGET RESET cmd to Tid %x Lun %x LoopId %x, Srb %p\n",
                target, lun, loop, Srb);
    } else if (Target) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvKWProcessResponseQueue: TARGET RESET cmd failed %x, Tid %x Lun %x LoopId %x, Srb %p\n",
            Cs, target, lun, loop, Srb);
    } else if (Cs == 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWProcessResponseQueue: LUN RESET cmd to Target %x Lun %x LID %04x, Srb %p\n",
                target, lun, loop, Srb);
    } else {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvKWProcessResponseQueue: LUN RESET cmd failed %x, Target %x Lun %x LID %04x, Srb %p\n",
            Cs, target, lun, loop, Srb);
    }
    SrbSetSrbStatus(Srb, Cs == 0 ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
    // Resets are completed straight to Storport rather than through TvKWFinishRequest. The status
    // has to be set first, because the SRB no longer belongs to the driver after this call.
    StorPortNotification(RequestComplete, Adapter, Srb);
}

TvKWEntryResult TvKWStatusEntry(TvDeviceExtension* Adapter, PUCHAR E) {
    TvKWFields* kw = &Adapter->KW;
    const ULONG handle = FcReadLe32(E, 4);
    // With an entry error the status fields are not read at all. The handle is released silently,
    // so one that names no owner neither logs an invalid handle nor asks for recovery; a request
    // that is found ends with a plain error.
    if (E[3] != 0) {
        PVOID srb = TvKWReleaseHandle(Adapter, E, handle, 0, TRUE);
        if (TvIsSrbEntry(Adapter, srb)) {
            SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
            TvKWFinishRequest(Adapter, srb);
        }
        return KW_ENTRY_DONE;
    }
    // Entries on the ring from this one on, across the wrap: depth 8, out 6 and in 1 give (1 + 8 -
    // 6) % 8 = 3. If E[1] asks for 4, the status entry waits. Equal indexes mean an empty ring, so
    // it holds at most depth - 1 entries, which is the cap used below.
    const ULONG present =
        (ULONG)(kw->ResponseIn + kw->ResponseDepth - kw->ResponseOut) % kw->ResponseDepth;
    // A count the ring could never hold is met by what is there (a longer wait never ends).
    const ULONG wanted = E[1] < kw->ResponseDepth ? E[1] : kw->ResponseDepth - 1u;
    // This test must stay ahead of TvKWReleaseHandle. A waiting entry is read again by a later
    // pass, and its handle would be invalid by then if the slot had already been freed.
    if (wanted > 1 && present < wanted) {
        return KW_ENTRY_WAIT;
    }
    PVOID srb = TvKWReleaseHandle(Adapter, E, handle, 0, FALSE);
    if (srb == nullptr) {
        TvKWInvalidHandle(Adapter, handle);
        return KW_ENTRY_INVALID;
    }
    if (!TvIsSrbEntry(Adapter, srb)) {
        return KW_ENTRY_DONE;  // a driver command without a request: released only
    }
    TvSrbExtension* ext = TvSrbx(srb);
    const ULONG function = SrbGetSrbFunction(srb);
    // The system-defined byte marks the driver's own requests; for WMI ones the callback takes
    // over and none of the status mapping below applies.
    if ((E[2] & KW_SYSTEM_DRIVER) && function == SRB_FUNCTION_WMI) {
        TvKWWmiCallback(Adapter, srb, E);
        return KW_ENTRY_DONE;
    }
    const USHORT cs = FcReadLe16(E, KW_ST_CS);
    const USHORT ss = FcReadLe16(E, KW_ST_SS);
    if (function == SRB_FUNCTION_RESET_DEVICE || function == SRB_FUNCTION_RESET_LOGICAL_UNIT) {
        TvKWResetAnswer(Adapter, srb, cs, (BOOLEAN)(function == SRB_FUNCTION_RESET_DEVICE));
        return KW_ENTRY_DONE;
    }
    if (cs == 0 && (ss & KW_SS_STATUS) == 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        SrbSetScsiStatus(srb, 0);
        TvKWPostProcess(Adapter, srb);
    } else if (cs == KW_CS_QUEUE_FULL || (ss & KW_SS_STATUS) == KW_SCSI_BUSY) {
        if (!(Adapter->ExtendedFlags & TV_EF_QF2BSY)) {
            const ULONG t = SrbGetTimeOutValue(srb);
            // The retry allowance is the time-out less 25, and each requeue uses up one. A
            // time-out of 60 gives 35: with WaitSeconds at 34 the request is queued again, at 35
            // it fails. Time-outs up to 25 give 0 and no retry, and the subtraction cannot wrap.
            const ULONG limit = t >= 25 ? t - 25 : 0;
            if (limit > ext->WaitSeconds &&
                !(ext->Flags & (SRBX_OEM_PASSTHROUGH | SRBX_INTERNAL))) {
                ext->WaitSeconds++;
                // The retry queue is shared with start-I/O, hence the lock. The request's slot is
                // already free at this point, so a resend needs a new one.
                TvKWPassLock lock(Adapter);
                TvKWQueueRetryCommand(Adapter, srb);
                return KW_ENTRY_DONE;
            }
        }
        TvKWSetErrorStatus(Adapter, srb, E);
    } else {
        TvKWSetErrorStatus(Adapter, srb, E);
        // Driver-built requests leave here with the status as mapped; the adjustments below are
        // for requests of other origin.
        if (TvKWInternalCallback(Adapter, srb, E)) {
            return KW_ENTRY_DONE;
        }
        if (cs != KW_CS_TIMEOUT) {
            // SRB_STATUS strips the flag bits, such as the autosense one, which would otherwise
            // defeat the comparisons.
            const UCHAR status = SRB_STATUS(SrbGetSrbStatus(srb));
            const UCHAR operation = TvKWOperation(srb);
            if (status == SRB_STATUS_DATA_OVERRUN) {
                const ULONG length = SrbGetDataTransferLength(srb);
                const ULONG residual = FcReadLe32(E, KW_ST_RESIDUAL);
                // The length becomes what was really transferred: 0x1000 requested with a residual
                // of 0x200 leaves 0xE00. An underrun completion without the residual flag counts
                // as nothing transferred, and a residual above the length leaves the length alone.
                if (cs == KW_CS_DATA_UNDERRUN && !(ss & KW_SS_RESIDUAL_UNDER)) {
                    SrbSetDataTransferLength(srb, 0);
                } else if (length >= residual) {
                    SrbSetDataTransferLength(srb, length - residual);
                }
                if (operation == SCSIOP_REPORT_LUNS) {
                    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
                }
            } else if (status == SRB_STATUS_SELECTION_TIMEOUT && operation == SCSIOP_INQUIRY) {
                SrbSetSrbStatus(srb, SRB_STATUS_BUS_RESET);
            }
        }
    }
    if (!TvKWInternalCallback(Adapter, srb, E)) {
        TvKWFinishRequest(Adapter, srb);
    }
    return KW_ENTRY_DONE;
}

TvKWEntryResult TvKWHandleList(TvDeviceExtension* Adapter, PUCHAR E) {
    // In this entry type byte 2 is the handle count. The cap keeps the reads inside the entry,
    // since the fifteenth handle occupies bytes 60 to 63.
    const ULONG n = E[2] < KW_HANDLE_LIST_MAX ? E[2] : KW_HANDLE_LIST_MAX;
    for (ULONG i = 0; i < n; i++) {
        const ULONG handle = FcReadLe32(E, 4 + 4 * i);
        // Each listed request completed without error and has no status entry of its own, so
        // success is set here. An invalid handle stops the list at that point; the requests before
        // it are already finished.
        PVOID srb = TvKWReleaseHandle(Adapter, E, handle, i, FALSE);
        if (srb == nullptr) {
            TvKWInvalidHandle(Adapter, handle);
            return KW_ENTRY_INVALID;
        }
        if (!TvIsSrbEntry(Adapter, srb)) {
            continue;
        }
        if (SrbGetSrbFunction(srb) == SRB_FUNCTION_WMI) {
            TvKWWmiCallback(Adapter, srb, nullptr);
            continue;
        }
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        SrbSetScsiStatus(srb, 0);
        TvKWPostProcess(Adapter, srb);
        if (!TvKWInternalCallback(Adapter, srb, E)) {
            TvKWFinishRequest(Adapter, srb);
        }
    }
    return KW_ENTRY_DONE;
}

TvKWEntryResult TvKWAbortStatus(TvDeviceExtension* Adapter, PUCHAR E) {
    const ULONG handle = FcReadLe32(E, 4);
    PVOID srb = TvKWReleaseHandle(Adapter, E, handle, 0, FALSE);
    if (srb == nullptr) {
        TvKWInvalidHandle(Adapter, handle);
        return KW_ENTRY_INVALID;
    }
    if (!TvIsSrbEntry(Adapter, srb)) {
        return KW_ENTRY_DONE;
    }
    const ULONG function = SrbGetSrbFunction(srb);
    // An abort answer whose owner is another kind of request only releases the slot; that
    // request's status is not touched.
    if (function != SRB_FUNCTION_ABORT_COMMAND && function != SRB_FUNCTION_TERMINATE_IO) {
        return KW_ENTRY_DONE;
    }
    if (FcReadLe16(E, KW_ST_CS) == 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWProcessResponseQueue: ABORT cmd successful SRB %p\n",
                srb);
    } else {
        SrbSetSrbStatus(srb, SRB_STATUS_ABORT_FAILED);
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWProcessResponseQueue: ABORT cmd failed SRB %p\n", srb);
    }
    StorPortNotification(RequestComplete, Adapter, srb);
    return KW_ENTRY_DONE;
}

// Firmware replies: port updates and management replies are saved for the DPC.
VOID TvKWFirmwareReply(TvDeviceExtension* Adapter, PUCHAR E) {
    TvKWFields* kw = &Adapter->KW;
    switch (FcReadLe32(E, KW_RP_REQUESTER)) {
        case KW_REQ_PORT_UPDATE:
            // E is the pass's stack buffer, which the next entry overwrites, so the reply has to
            // be copied. The pending flag is set after the copy. Management and pass-through
            // replies share one buffer and one flag.
            for (ULONG i = 0; i < KW_ENTRY_BYTES; i++) {
                kw->PortUpdReply[i] = E[i];
            }
            kw->PortUpdCompPending = 1;
            break;
        case KW_REQ_MANAGEMENT:
        case KW_REQ_PASSTHROUGH:
            for (ULONG i = 0; i < KW_ENTRY_BYTES; i++) {
                kw->IoctlReply[i] = E[i];
            }
            kw->IoctlCompPending = 1;
            break;
        default:
            break;  // the identity replies come with the family's host-information requests
    }
}

TvKWEntryResult TvKWDispatch(TvDeviceExtension* Adapter, PUCHAR E) {
    switch (E[0]) {
        case KW_ET_STATUS:
            return TvKWStatusEntry(Adapter, E);
        case KW_ET_HANDLE_LIST:
            return TvKWHandleList(Adapter, E);
        case KW_ET_ABORT:
            return TvKWAbortStatus(Adapter, E);
        // Continuations normally go with their status entry in TvKWCopySense. Those reaching this
        // point were not wanted, for example because the sense data fitted into the status entry,
        // and are just stepped over.
        case KW_ET_STATUS_CONTINUATION:
            TvDebug(TV_DBG_FLOW, Adapter, "TvKWProcessResponseQueue: Status Continuation entry\n");
            return KW_ENTRY_DONE;
        case KW_ET_REMOTE_NOTIFICATION:
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvKWProcessResponseQueue: Remote Notification Message entry\n");
            return KW_ENTRY_DONE;
        case KW_ET_IOCTL_REPLY:
            TvKWFirmwareReply(Adapter, E);
            return KW_ENTRY_DONE;
        default:
            break;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvKWProcessResponseQueue: Invalid entry in response Q, StsEntry %p Type %x\n",
            Adapter->KW.ResponseNext, E[0]);
    // Here w counts 16-bit words, so the byte offset is 2 * w; four lines of eight words show the
    // whole entry. The result is still DONE, so an unknown type cannot block the ring.
    for (ULONG w = 0; w < 32; w += 8) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWProcessResponseQueue: %x:    %04x %04x %04x %04x %04x %04x %04x %04x\n", w,
                FcReadLe16(E, 2 * w), FcReadLe16(E, 2 * w + 2), FcReadLe16(E, 2 * w + 4),
                FcReadLe16(E, 2 * w + 6), FcReadLe16(E, 2 * w + 8), FcReadLe16(E, 2 * w + 10),
                FcReadLe16(E, 2 * w + 12), FcReadLe16(E, 2 * w + 14));
    }
    return KW_ENTRY_DONE;
}

VOID TvKWHistory(TvDeviceExtension* Adapter, PVOID Srb, const UCHAR* E, UCHAR Scsi) {
    // The records form a ring in which the oldest is overwritten. SrbStatus is read back from the
    // request, so the final status must be stored before this call.
    TvFailedCompletion* record = &Adapter->History[Adapter->HistoryIndex % TV_HISTORY_RECORDS];
    TvZeroMemory(record, sizeof(*record));
    TvKWCdb16(Srb, record->Cdb);
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)TvSrbx(Srb)->Device;
    record->Srb = Srb;
    record->CompletionStatus = FcReadLe16(E, KW_ST_CS);
    record->ScsiStatusWord = FcReadLe16(E, KW_ST_SS);
    record->LoopId = device != nullptr ? device->LoopId : 0;
    record->Lun = lun;
    record->TargetId = target;
    record->SrbStatus = SrbGetSrbStatus(Srb);
    record->ScsiStatus = Scsi;
    Adapter->HistoryIndex = (USHORT)((Adapter->HistoryIndex + 1) % TV_HISTORY_RECORDS);
}

// Sense data: the status entry's 32 bytes, then the continuation entries behind it, bounded by
// the request's buffer; the bytes delivered.
ULONG TvKWCopySense(TvDeviceExtension* Adapter, const UCHAR* E, PUCHAR Buffer, ULONG Room) {
    TvKWFields* kw = &Adapter->KW;
    const ULONG senseLength = FcReadLe32(E, KW_ST_SENSE_LENGTH);
    // The buffer size and the reported sense length both bound the copy. With both at 100 and E[1]
    // = 3, the status entry gives 32 bytes, the first continuation 60 and the second the remaining
    // 8.
    const ULONG length = Room < senseLength ? Room : senseLength;
    const ULONG first = length < KW_ST_SENSE_BYTES ? length : KW_ST_SENSE_BYTES;
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvKWSetErrorStatus: SIBufLen %x RSLen %x Header %x lCurrentLen %x lLength %x\n", Room,
            senseLength, FcReadLe32(E, 0), length, first);
    for (ULONG i = 0; i < first; i++) {
        Buffer[i] = E[KW_ST_SENSE + i];
    }
    ULONG delivered = first;
    if (length <= KW_ST_SENSE_BYTES) {
        return delivered;
    }
    // E[1] counts the status entry too, so one less is the number of continuations. The loop takes
    // them all from the ring, even those past the point where the buffer is full.
    for (ULONG left = E[1] > 0 ? E[1] - 1u : 0; left > 0; left--) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWSetErrorStatus: ExtendedSense Cnt %x pSIBuf %p CurrentLen %x Length %x\n",
                left, Buffer + delivered, length - delivered, KW_ST_SENSE_BYTES);
        // Looks one entry ahead without moving. ResponseOut still stands on the status entry or
        // the last continuation used, and reaching ResponseIn means nothing more has arrived.
        USHORT next = (USHORT)(kw->ResponseOut + 1 >= kw->ResponseDepth ? 0 : kw->ResponseOut + 1);
        if (next == kw->ResponseIn) {
            break;
        }
        PUCHAR slot = next == 0 ? kw->ResponseRing : kw->ResponseNext + KW_ENTRY_BYTES;
        UCHAR c[KW_ENTRY_BYTES];
        TvKWReadEntry(Adapter, slot, c);
        if (c[0] != KW_ET_STATUS_CONTINUATION) {
            // Left on the ring: the pass handles it as the entry it is.
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWSetErrorStatus: Invalid Status Cont Type %x\n",
                    c[0]);
            break;
        }
        // Only a confirmed continuation is consumed. The position then rests on the last one used,
        // and the advance at the end of the pass's loop steps over it to the next unread entry.
        TvKWAdvanceResponse(kw);
        for (ULONG i = 0; i < KW_CONT_SENSE_BYTES && delivered < length; i++) {
            Buffer[delivered++] = c[4 + i];
        }
    }
    return delivered;
}

}  // namespace

VOID TvKWSetErrorStatus(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Status) {
    const USHORT cs = FcReadLe16(Status, KW_ST_CS);
    const USHORT ss = FcReadLe16(Status, KW_ST_SS);
    UCHAR scsi = (UCHAR)ss;
    if (cs == KW_CS_QUEUE_FULL || ((Adapter->ExtendedFlags & KW_EF_CS4_BUSY) && cs == 4)) {
        scsi = KW_SCSI_BUSY;
    }
    SrbSetScsiStatus(Srb, scsi);
    // Stands for completion statuses beyond the 43 rows of the table, which have no mapping of
    // their own.
    UCHAR srbStatus = SRB_STATUS_ERROR;
    if (cs == 0) {
        srbStatus = (ss & (KW_SS_RESIDUAL_UNDER | KW_SS_RESIDUAL_OVER)) ? SRB_STATUS_DATA_OVERRUN
                                                                        : SRB_STATUS_ERROR;
    } else if (cs < KW_CS_TABLE_ROWS) {
        srbStatus = TvCompletionSrbStatus(cs);
        if (cs == KW_CS_QUEUE_FULL && (Adapter->ExtendedFlags & TV_EF_QF2BSY)) {
            srbStatus = SRB_STATUS_BUSY;
        }
    }
    // For these three completion statuses a SCSI status outranks the residual result. Completion
    // status 0 with status word 0x0202 is a check condition with valid sense: the SRB gets ERROR
    // plus the autosense flag, and the sense bytes are copied. For other completion statuses the
    // table's answer stands.
    if (scsi != 0 && (cs == 0 || cs == KW_CS_DATA_OVERRUN || cs == KW_CS_DATA_UNDERRUN)) {
        srbStatus = SRB_STATUS_ERROR;
        PVOID buffer = nullptr;
        UCHAR room = 0;
        SrbGetSenseInfo(Srb, &buffer, &room);
        if (scsi == SCSISTAT_CHECK_CONDITION && (ss & KW_SS_SENSE_VALID) && buffer != nullptr &&
            room != 0) {
            const ULONG delivered = TvKWCopySense(Adapter, Status, (PUCHAR)buffer, room);
            SrbSetSenseInfoBufferLength(Srb, (UCHAR)delivered);
            srbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        }
    }
    SrbSetSrbStatus(Srb, srbStatus);
    const UCHAR operation = TvKWOperation(Srb);
    // A short answer to INQUIRY or REPORT LUNS is ordinary, as hosts often ask for more than the
    // device has. The status is already set by now; only the history record and the messages are
    // left out.
    if (scsi == 0 && cs == KW_CS_DATA_UNDERRUN &&
        (operation == SCSIOP_INQUIRY || operation == SCSIOP_REPORT_LUNS)) {
        return;
    }
    TvKWHistory(Adapter, Srb, Status, scsi);
    TvSrbExtension* ext = TvSrbx(Srb);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)ext->Device;
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    if (device != nullptr) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvKWSetErrorStatus: srb %p To %x sr %02x sc %02x ld %02x pd %02x rc %02x af %04x df %04x ds %04x lrc %04x Lid %04x Lun %02x cs %02x ss %04x st %04x sts %04x\n",
            Srb, SrbGetTimeOutValue(Srb), srbStatus, scsi, Adapter->KW.RetryLimit, 30,
            ext->WaitSeconds, Adapter->AdapterFlags, device->DeviceFlags, device->DeviceState,
            device->LoginRetryCnt, device->LoopId, lun, cs, ss,
            FcReadLe16(Status, KW_ST_STATE_FLAGS), 0);
    }
    if (ext->Flags & SRBX_OEM_PASSTHROUGH) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "\n");
    } else if (ext->Flags & SRBX_INTERNAL) {
        const PUCHAR d = (PUCHAR)SrbGetDataBuffer(Srb);
        // The ten bytes printed end at offset 0x8F, so the buffer has to hold at least 0x90.
        if (d != nullptr && SrbGetDataTransferLength(Srb) >= 0x86 + 10) {
            TvDebug(TV_DBG_ALWAYS, Adapter, " %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
                    d[0x86], d[0x87], d[0x88], d[0x89], d[0x8A], d[0x8B], d[0x8C], d[0x8D], d[0x8E],
                    d[0x8F]);
        }
    } else {
        // TvKWHistory has just advanced the index, so one step back is this request's record. Its
        // CDB copy is zero-filled to 16 bytes, which allows printing all of them for shorter
        // commands.
        const UCHAR* c =
            Adapter->History[(Adapter->HistoryIndex + TV_HISTORY_RECORDS - 1) % TV_HISTORY_RECORDS]
                .Cdb;
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            " %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
            c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13],
            c[14], c[15]);
    }
    if (scsi == SCSISTAT_CHECK_CONDITION || (ss & KW_SS_RESPONSE_VALID)) {
        const UCHAR* s = Status + KW_ST_SENSE;
        // The low seven bits give the sense format. Fixed format (0x70, 0x71) has key, ASC and
        // ASCQ in bytes 2, 12 and 13; descriptor format (0x72, 0x73) has them in bytes 1, 2 and 3.
        // The bytes come from the status entry, so they are shown even when the request has no
        // sense buffer.
        const UCHAR code = (UCHAR)(s[0] & 0x7F);
        if (code == 0x70 || code == 0x71) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWSetErrorStatus: (%x) s/asc/ascq %02x/%02x/%02x\n",
                    code, s[2], s[12], s[13]);
        } else if (code == 0x72 || code == 0x73) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWSetErrorStatus: (%x) s/asc/ascq %02x/%02x/%02x\n",
                    code, s[1], s[2], s[3]);
        } else {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvKWSetErrorStatus: sensedata %02x-%02x-%02x-%02x %02x-%02x\n", s[0], s[1],
                    s[2], s[3], s[12], s[13]);
        }
    }
}

ULONG TvKWProcessResponseQueue(TvDeviceExtension* Adapter) {
    TvKWFields* kw = &Adapter->KW;
    kw->CompletedInPass = 0;
    // An in index at or beyond the depth could never be met by ResponseOut, which wraps below it,
    // and the loop would not end. Such a pass only acknowledges the interrupt.
    if (kw->ResponseDepth == 0 || kw->ResponseIn >= kw->ResponseDepth || kw->Queue == nullptr) {
        TvKWWrite0(Adapter, KW_REG_HOST_STATUS, KW_ACK_RESPONSE);
        return 0;
    }
    while (kw->ResponseOut != kw->ResponseIn) {
        // Checked before each entry, since a callback or another path may stop the adapter during
        // the pass. On this exit neither the out index nor the acknowledgement is written.
        if ((Adapter->AdapterFlags & TV_AF_STOPPED) ||
            (Adapter->CachingFamily & KWFLAG_PROC_SYSTEM_RESET)) {
            return 0;
        }
        UCHAR e[KW_ENTRY_BYTES];
        TvKWReadEntry(Adapter, kw->ResponseNext, e);
        if (e[3] != 0) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvKWProcessResponseQueue: Entry status error, StsEntry %p Type %x Status %x\n",
                    kw->ResponseNext, e[0], e[3]);
            TvKWDumpBytes(Adapter, e);
        }
        const TvKWEntryResult result = TvKWDispatch(Adapter, e);
        // The entry is not stepped over and no register is written; 2 tells the caller that the
        // system-error path is needed.
        if (result == KW_ENTRY_INVALID) {
            return 2;
        }
        if (result == KW_ENTRY_WAIT) {
            break;
        }
        TvKWAdvanceResponse(kw);
    }
    // One write publishes everything consumed, continuations included. After a wait the index
    // still names the unfinished status entry, so its slot is not given back to the firmware. The
    // acknowledgement follows once the index is out.
    TvKWWrite1(Adapter, KW_SH_RESPONSE_OUT, kw->ResponseOut);
    TvKWWrite0(Adapter, KW_REG_HOST_STATUS, KW_ACK_RESPONSE);
    return 0;
}
