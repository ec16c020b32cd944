// The caching family's command path: build-I/O screening, start-I/O with the table of the other
// SRB functions, the send onto the request ring in first-in, first-out order with the pending
// queue, the active command table, the retry queue of commands for targets not ready, and the
// completion rule every place that finishes a request uses. Build-I/O writes only the request;
// everything else runs under the start-I/O lock (start-I/O, the timer, the DPC).
#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"
#include "tvport/core/io.h"
#include "tvport/core/iocb.h"
#include "tvport/core/recovery.h"
#include "tvport/mgmt/wmi.h"

// The five letters are compared without the terminating zero, so KW_TVOVQ_SIGNATURE_BYTES has to
// change together with the string.
#define KW_TVOVQ_SIGNATURE "TVOVQ"
#define KW_TVOVQ_SIGNATURE_BYTES 5
// Counted in passes of TvKWRetryQueue, which adds one to WaitSeconds for each pass a request stays
// queued. It is also the fallback when the adapter has no RetryLimit of its own.
#define KW_RETRY_LIMIT_READY 30

namespace {

TvQueueDescriptor* TvKWQueue(TvDeviceExtension* Adapter) {
    return Adapter->KW.Queue;
}

// The firmware cannot take commands: warm reset, not started, or idle at critical temperature.
BOOLEAN TvKWFirmwareUnavailable(TvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->CachingFamily & (KWFLAG_PROC_SYSTEM_RESET | KWFLAG_POLL_FW_STARTED |
                                                KWFLAG_CRITICAL_TEMP)) != 0);
}

// Records a result without completing the request. SRBX_STATUS_SET tells TvKWStartIo that the
// status is final and that only the notification to StorPort is left, so build-I/O can refuse a
// request without touching any queue.
VOID TvKWSettle(PVOID Srb, UCHAR Status) {
    SrbSetSrbStatus(Srb, Status);
    TvSrbx(Srb)->Flags |= SRBX_STATUS_SET;
}

VOID TvKWComplete(TvDeviceExtension* Adapter, PVOID Srb) {
    StorPortNotification(RequestComplete, Adapter, Srb);
}

// Byte 1 must be zero, which leaves out INQUIRY commands asking for a vital product data page. A
// null CDB gives FALSE, so callers may pass the result of SrbGetCdb unchecked.
BOOLEAN TvKWStandardInquiry(const UCHAR* Cdb) {
    return (BOOLEAN)(Cdb != nullptr && Cdb[0] == SCSIOP_INQUIRY && Cdb[1] == 0);
}

// The LUN queue depth `qd` for a standard INQUIRY; the refusal is only reported.
VOID TvKWApplyQueueDepth(TvDeviceExtension* Adapter, PVOID Srb, PCSTR Refused) {
    const PUCHAR cdb = (PUCHAR)SrbGetCdb(Srb);
    // A LunQueueDepth of 0 means no depth was configured, and StorPort then keeps its own.
    if (!TvKWStandardInquiry(cdb) || Adapter->LunQueueDepth == 0) {
        return;
    }
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    if (!StorPortSetDeviceQueueDepth(Adapter, path, target, lun, Adapter->LunQueueDepth)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, Refused);
    }
}

// Counts by the direction flags and the requested length, not by what is later transferred.
// SRB_FLAGS_DATA_IN is tested first, so a request with both direction bits set counts as a read;
// one with neither counts as a control request and adds no bytes.
VOID TvKWCountRequest(TvDeviceExtension* Adapter, PVOID Srb) {
    const ULONG flags = SrbGetSrbFlags(Srb);
    const ULONG length = SrbGetDataTransferLength(Srb);
    if (flags & SRB_FLAGS_DATA_IN) {
        Adapter->ReadRequests++;
        Adapter->ReadBytes += length;
    } else if (flags & SRB_FLAGS_DATA_OUT) {
        Adapter->WriteRequests++;
        Adapter->WriteBytes += length;
    } else {
        Adapter->ControlRequests++;
    }
}

// The scan stops at the smaller of DeviceCount and NumDb, and with either at zero the answer is
// FALSE. Build-I/O uses it to tell an adapter that has already found targets from one still
// bringing them up.
BOOLEAN TvKWAnyTargetReady(TvDeviceExtension* Adapter) {
    for (ULONG d = 0; d < Adapter->DeviceCount && d < Adapter->NumDb; d++) {
        if (Adapter->DeviceDatabase[d].DeviceState == TV_DS_ONLINE) {
            return TRUE;
        }
    }
    return FALSE;
}

// TRUE when the request's buffer is an SRB_IO_CONTROL whose signature begins with "TVOVQ".
BOOLEAN TvKWOvqSignature(PVOID Srb) {
    const PUCHAR buffer = (PUCHAR)SrbGetDataBuffer(Srb);
    // The length is checked before the cast, so a buffer too short for the whole SRB_IO_CONTROL
    // header is never read.
    if (buffer == nullptr || SrbGetDataTransferLength(Srb) < sizeof(SRB_IO_CONTROL)) {
        return FALSE;
    }
    const PUCHAR signature = ((PSRB_IO_CONTROL)buffer)->Signature;
    for (ULONG i = 0; i < KW_TVOVQ_SIGNATURE_BYTES; i++) {
        if (signature[i] != (UCHAR)KW_TVOVQ_SIGNATURE[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// An execute-SCSI request for a ready target that build-I/O did not prepare: prepared and sent
// now, or refused when it cannot be prepared.
VOID TvKWSendUnprepared(TvDeviceExtension* Adapter, PVOID Srb) {
    // The caller has already set SRBX_STARTED and found the target online. The wait count is
    // cleared because TvKWSendCommandToRcp passes it to the timeout calculation, and this request
    // has spent no time in the retry queue.
    TvSrbExtension* ext = TvSrbx(Srb);
    ext->WaitSeconds = 0;
    if (!TvKWPrepareIocbBs10(Adapter, Srb)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
        TvKWComplete(Adapter, Srb);
        return;
    }
    ext->Flags |= SRBX_BUILT;
    TvKWCountRequest(Adapter, Srb);
    TvKWStartCommand(Adapter, Srb);
}

// Step 5 of start-I/O: an execute-SCSI request without a prepared entry, by the target's state.
VOID TvKWStartUnprepared(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* ext = TvSrbx(Srb);
    ext->Flags |= SRBX_STARTED;
    ext->Device = TvSrbDevice(Adapter, Srb);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)ext->Device;
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    UCHAR cdb[16];
    TvKWCdb16(Srb, cdb);
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "[B %x(%x-%x):%x] %x:%x:TvKWStartIo: %02x/%02x/%02x %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
        Srb, ext, (ULONG)(((ULONG_PTR)ext & 0xFF) + 0xE4), SrbGetOriginalRequest(Srb),
        Adapter->DeviceId, Adapter, path, target, lun, cdb[0], cdb[1], cdb[2], cdb[3], cdb[4],
        cdb[5], cdb[6], cdb[7]);
    // An address without a device entry is treated as offline, so it ends in the selection timeout
    // below and the pointer is not followed.
    const UCHAR state = device != nullptr ? device->DeviceState : TV_DS_OFFLINE;
    if (state == TV_DS_ONLINE) {
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "%x:%x:TvKWStartIo: Srb %p:%02x/%02x/%02x %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
            Adapter->DeviceId, Adapter, Srb, path, target, lun, cdb[0], cdb[1], cdb[2], cdb[3],
            cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9], cdb[10], cdb[11], cdb[12], cdb[13],
            cdb[14], cdb[15]);
        TvKWApplyQueueDepth(Adapter, Srb, "TvKWStartIo: Unsuccessful SetDeviceQueueDepth \n");
        TvKWSendUnprepared(Adapter, Srb);
    } else if (Adapter->AdapterFlags & TV_AF_DISABLED) {
        SrbSetSrbStatus(Srb, SRB_STATUS_NO_HBA);
        TvKWComplete(Adapter, Srb);
    } else if (state != TV_DS_OFFLINE) {
        TvDebug(TV_DBG_STARTUP, Adapter,
                "%x:%x:%x:%x: TvKWStartIo: ds %x as %x (not rdy/lnk dwn)\n", Adapter->DeviceId,
                Adapter, Srb, SrbGetOriginalRequest(Srb), state, Adapter->AdapterState);
        ext->WaitSeconds = 0;
        TvKWQueueRetryCommand(Adapter, Srb);
    } else {
        SrbSetSrbStatus(Srb, SRB_STATUS_SELECTION_TIMEOUT);
        TvKWFinishRequest(Adapter, Srb);
    }
}

// Step 6 of start-I/O: the SRB functions other than execute-SCSI.
VOID TvKWStartOther(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* ext = TvSrbx(Srb);
    ext->Flags |= SRBX_STARTED;
    ext->Device = TvSrbDevice(Adapter, Srb);
    const ULONG function = SrbGetSrbFunction(Srb);
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    // The flat index is path times the targets per bus plus the target, so a path other than 0
    // skips whole buses. The check precedes the switch and so applies to every function, shutdown
    // and WMI included.
    if ((ULONG)path * TV_SCSI_IDS_PER_BUS + target >= Adapter->NumDb) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "%x:%x:TvKWStartIo: Path %x Target %x is out of range\n",
                Adapter->DeviceId, Adapter, (ULONG)path * TV_SCSI_IDS_PER_BUS, target);
        if (function == SRB_FUNCTION_WMI) {
            TvDebug(
                TV_DBG_STARTUP, Adapter,
                "TvKWStartIo: WMI completion wDeviceId:%x pDevExt:%x pSrb:%x: OriginalRequest %x\n",
                Adapter->DeviceId, Adapter, Srb, SrbGetOriginalRequest(Srb));
        }
        SrbSetSrbStatus(Srb, SRB_STATUS_SELECTION_TIMEOUT);
        TvKWComplete(Adapter, Srb);
        return;
    }
    switch (function) {
        case SRB_FUNCTION_IO_CONTROL: {
            const PSRB_IO_CONTROL control = (PSRB_IO_CONTROL)SrbGetDataBuffer(Srb);
            // The signature test also proves that the buffer exists and holds a full header, so
            // ControlCode is read only after it succeeds; otherwise 0 is printed.
            TvDebug(TV_DBG_FLOW, Adapter, "%x:%x:%x:TvKWStartIo: Ioctl type %x\n",
                    Adapter->DeviceId, Adapter, Srb,
                    TvKWOvqSignature(Srb) ? control->ControlCode : 0);
            // Both conditions are needed: the adapter must carry KWFLAG_FAMILY and the buffer the
            // signature. After the call TvStartIoctlKW owns the request, and this function no
            // longer touches it.
            if ((Adapter->CachingFamily & KWFLAG_FAMILY) && TvKWOvqSignature(Srb)) {
                TvStartIoctlKW(Adapter, Srb);
                return;
            }
            TvDebug(TV_DBG_FLOW, Adapter, "%x:%x:%x:TvKWStartIo: Not Tavrin OVQ signature\n",
                    Adapter->DeviceId, Adapter, Srb);
            SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
            break;
        }
        case SRB_FUNCTION_SHUTDOWN:
            TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%x:TvKWStartIo: Shutdown %x\n", Adapter->DeviceId,
                    Adapter, Srb, function);
            SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
            break;
        case SRB_FUNCTION_ABORT_COMMAND:
        case SRB_FUNCTION_TERMINATE_IO:
            TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%x:TvKWStartIo: Terminate/Abort %x\n",
                    Adapter->DeviceId, Adapter, Srb, function);
            // The SRB status carries the outcome back. PENDING means an abort is under way and the
            // request must stay open; any other value is final and is completed below.
            TvKWAbortCommand(Adapter, Srb);
            if (SrbGetSrbStatus(Srb) == SRB_STATUS_PENDING) {
                return;  // its abort-status entry completes it
            }
            break;
        case SRB_FUNCTION_RESET_BUS:
            TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%x:TvKWStartIo: Reset bus %x\n",
                    Adapter->DeviceId, Adapter, Srb, function);
            // TvKWResetBus returns TRUE in every case, so this reports success once the cleanup
            // has run.
            SrbSetSrbStatus(Srb, TvKWResetBus(Adapter, 0) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
            break;
        case SRB_FUNCTION_RESET_DEVICE:
            TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%x:TvKWStartIo: Reset device %x\n",
                    Adapter->DeviceId, Adapter, Srb, function);
            // Only an ERROR status means the reset was not started and has to be completed here.
            // The LUN reset below follows the same convention.
            TvResetDevice(Adapter, Srb);
            if (SrbGetSrbStatus(Srb) != SRB_STATUS_ERROR) {
                return;  // the task-management answer completes it
            }
            break;
        case SRB_FUNCTION_WMI:
            TvDebug(
                TV_DBG_STARTUP, Adapter,
                "TvKWStartIo: WMI request wDeviceId:%x pDevExt:%x pSrb:%x: OriginalRequest %x\n",
                Adapter->DeviceId, Adapter, Srb, SrbGetOriginalRequest(Srb));
            TvWmiSrb(Adapter, Srb);
            return;
        case SRB_FUNCTION_RESET_LOGICAL_UNIT:
            TvResetLun(Adapter, Srb);
            if (SrbGetSrbStatus(Srb) != SRB_STATUS_ERROR) {
                return;
            }
            break;
        default:
            TvDebug(TV_DBG_ALWAYS, Adapter, "%x:%x:%x:TvKWStartIo: Unsupported function %x\n",
                    Adapter->DeviceId, Adapter, Srb, function);
            SrbSetSrbStatus(Srb, SRB_STATUS_INVALID_REQUEST);
            break;
    }
    TvKWComplete(Adapter, Srb);
}

// The retry pass's message for a request finished or kept.
VOID TvKWRetryMessage(TvDeviceExtension* Adapter, USHORT Level, PCSTR Format, PVOID Srb,
                      TvDeviceDataEntry* Device) {
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    TvDebug(Level, Adapter, Format, Adapter->DeviceId, Adapter, Srb, SrbGetTimeOutValue(Srb),
            target, lun, TvSrbx(Srb)->WaitSeconds,
            Device != nullptr ? Device->DeviceState : TV_DS_OFFLINE, SrbGetSrbStatus(Srb));
}

}  // namespace

// ---- build-I/O ----------------------------------------------------------------------------------

BOOLEAN TvKWBuildIo(TvDeviceExtension* Adapter, PVOID Srb) {
    if (SrbAsExtended(Srb) != nullptr) {
        TvPrepareSrbx(Adapter, Srb);
    }
    TvSrbExtension* ext = TvSrbx(Srb);
    TvDeviceDataEntry* device = TvSrbDevice(Adapter, Srb);
    // Everything start-I/O branches on is reset first. A leftover SRBX_BUILT would send entries
    // that were not prepared for this request, and a leftover slot number could pass for a
    // reservation.
    ext->Flags = 0;
    ext->Device = device;
    ext->RingSlot = TV_RING_SLOT_NONE;
    ext->HandleSlot = TV_HANDLE_NONE;
    const ULONG function = SrbGetSrbFunction(Srb);
    if (function != SRB_FUNCTION_EXECUTE_SCSI) {
        // Power and PnP requests need no work from the adapter; they are settled as successful
        // here and completed by start-I/O.
        if (function == SRB_FUNCTION_POWER || function == SRB_FUNCTION_PNP) {
            TvKWSettle(Srb, SRB_STATUS_SUCCESS);
        } else {
            ext->Flags |= SRBX_NOT_SCSI;
        }
        return TRUE;
    }
    const PUCHAR cdb = (PUCHAR)SrbGetCdb(Srb);
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    if (device == nullptr || cdb == nullptr) {
        TvKWSettle(Srb, SRB_STATUS_SELECTION_TIMEOUT);  // beyond the one bus of 128 targets
        return TRUE;
    }
    if ((cdb[0] == SCSIOP_INQUIRY || cdb[0] == SCSIOP_REPORT_LUNS) && lun == 0) {
        ext->Flags |= SRBX_LUN0_DISCOVERY;
    }
    if (SrbAsExtended(Srb) != nullptr && ext->ExScsiData != nullptr) {
        const SRBEXDATATYPE type = ((PSRBEX_DATA)ext->ExScsiData)->Type;
        const ULONG length = SrbGetCdbLength(Srb);
        // Only the two long CDB types are checked. Anything above KW_CDB_MAX is refused, and
        // lengths above 16 also need KWFLAG_EXTENDED_IO: a 32-byte CDB on an adapter without that
        // flag ends as INVALID_REQUEST, while a 16-byte one passes.
        if ((type == SrbExDataTypeScsiCdb32 || type == SrbExDataTypeScsiCdbVar) &&
            (length > KW_CDB_MAX ||
             (length > 16 && !(Adapter->CachingFamily & KWFLAG_EXTENDED_IO)))) {
            TvKWSettle(Srb, SRB_STATUS_INVALID_REQUEST);
            return TRUE;
        }
    }
    // An online target is the fast path: the entries are built here, outside the start-I/O lock,
    // and start-I/O only has to send them.
    if (device->DeviceState == TV_DS_ONLINE) {
        ext->WaitSeconds = 0;
        if (!TvKWPrepareIocbBs10(Adapter, Srb)) {
            TvKWSettle(Srb, SRB_STATUS_INVALID_REQUEST);
            return TRUE;
        }
        ext->Flags |= SRBX_BUILT;
        TvKWApplyQueueDepth(Adapter, Srb, "TvKWBuildIo: Unsuccessful SetDeviceQueueDepth \n");
        return TRUE;
    }
    if (Adapter->AdapterFlags & TV_AF_DISABLED) {
        TvKWSettle(Srb, SRB_STATUS_NO_HBA);
        return TRUE;
    }
    if (TvKWFirmwareUnavailable(Adapter)) {
        TvKWSettle(Srb, SRB_STATUS_ERROR);
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvKWBuildIo:fw is not ready return ios with error status or KWFLAG_PROC_SYSTEM_RESET, SrbStatus = %x (SRB_STATUS_ERROR)\n",
            SrbGetSrbStatus(Srb));
        return TRUE;
    }
    // Three outcomes for an offline target. With the targets settled it fails at once. If another
    // target is already online, discovery counts as settled from now on and the request goes on
    // without a deciding flag. If none is online yet, it falls through, is prepared and waits in
    // the retry queue, so that early requests do not fail while targets are still appearing.
    if (device->DeviceState == TV_DS_OFFLINE) {
        if (Adapter->CachingFamily & KWFLAG_TARGETS_SETTLED) {
            TvKWSettle(Srb, SRB_STATUS_SELECTION_TIMEOUT);
            return TRUE;
        }
        if (TvKWAnyTargetReady(Adapter)) {
            Adapter->CachingFamily |= KWFLAG_TARGETS_SETTLED;
            return TRUE;  // start-I/O fails it
        }
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvKWBuildIo: no target wait, srb %p SrbStatus = %x  DeviceState=%x SRB_CDB %x\n",
                Srb, SrbGetSrbStatus(Srb), TV_DS_OFFLINE, cdb[0]);
    } else if (Adapter->AdditionalFlags & 0x04) {
        TvKWSettle(Srb, SRB_STATUS_ERROR);
        return TRUE;
    }
    // If preparation fails, this flag and SRBX_STATUS_SET are both set. TvKWStartIo tests
    // SRBX_STATUS_SET first, so the request is completed and not queued.
    ext->Flags |= SRBX_BUILT_NOT_READY;
    ext->WaitSeconds = 0;
    if (!TvKWPrepareIocbBs10(Adapter, Srb)) {
        TvKWSettle(Srb, SRB_STATUS_INVALID_REQUEST);
    }
    return TRUE;
}

// ---- start-I/O ----------------------------------------------------------------------------------

BOOLEAN TvKWStartIo(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* ext = TvSrbx(Srb);
    // Tested before the build flags, so a request prepared while the firmware was running is not
    // sent after a reset has begun. The message after the completion prints only adapter fields,
    // as the SRB has gone back to StorPort by then.
    if (TvKWFirmwareUnavailable(Adapter)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
        TvKWComplete(Adapter, Srb);
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvKWStartIo: fw is not ready, return ios with error status or handling proc system error KWFLAG %x \n",
            Adapter->CachingFamily);
        return TRUE;
    }
    if (ext->Flags & SRBX_BUILT) {
        TvKWCountRequest(Adapter, Srb);
        ext->Flags |= SRBX_STARTED;
        TvKWApplyQueueDepth(Adapter, Srb,
                            "TvKWStartIo: (fd2 and bio) Unsuccessful SetDeviceQueueDepth \n");
        TvKWStartCommand(Adapter, Srb);
        return TRUE;
    }
    // Must stay ahead of the SRBX_BUILT_NOT_READY test, since a request whose preparation failed
    // carries both flags.
    if (ext->Flags & SRBX_STATUS_SET) {
        TvKWComplete(Adapter, Srb);
        return TRUE;
    }
    if (ext->Flags & SRBX_BUILT_NOT_READY) {
        ext->Flags |= SRBX_STARTED;
        ext->WaitSeconds = 0;
        TvKWQueueRetryCommand(Adapter, Srb);
        return TRUE;
    }
    if (ext->Flags & SRBX_NOT_SCSI) {
        TvKWStartOther(Adapter, Srb);
        return TRUE;
    }
    TvKWStartUnprepared(Adapter, Srb);
    return TRUE;
}

// PathId is ignored: the cleanup covers the whole adapter, and the result is TRUE in every case.
BOOLEAN TvKWResetBus(TvDeviceExtension* Adapter, ULONG PathId) {
    UNREFERENCED_PARAMETER(PathId);
    TvDebug(TV_DBG_ERROR, Adapter, "TvKWResetBus: Call TvKWCleanupAfterReset\n");
    TvKWCleanupAfterReset(Adapter);
    return TRUE;
}

// ---- completion rule ----------------------------------------------------------------------------

VOID TvKWFinishRequest(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* ext = TvSrbx(Srb);
    const BOOLEAN started = (BOOLEAN)((ext->Flags & SRBX_STARTED) != 0);
    // A StorPort request that has not reached start-I/O is only marked, not reported. Callback
    // owners are notified either way.
    if (!started) {
        ext->Flags |= SRBX_EARLY_STATUS;
    }
    if (ext->Flags & (SRBX_OWN_COMPLETION | SRBX_OWN_COMPLETION2)) {
        if (ext->SrbCompletion != nullptr) {
            ext->SrbCompletion(Srb);
        }
    } else if (ext->Flags & SRBX_INTERNAL) {
        if (ext->InternalCompletion != nullptr) {
            ext->InternalCompletion(Adapter, Srb, nullptr);
        }
    } else if (started) {
        TvKWComplete(Adapter, Srb);
    }
}

// ---- the active command table and the ring ----------------------------------------------------

ULONG TvKWFindFreeSlot(TvDeviceExtension* Adapter) {
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    ULONG slot = q->NextHandle;
    for (ULONG i = 0; i < KW_SLOTS; i++) {
        slot = (slot + 1) % KW_SLOTS;
        if (q->OutstandingTable[slot] == 0) {
            return slot;
        }
    }
    return KW_SLOTS;
}

// Slot must be free, as found by TvKWFindFreeSlot under the same hold of the lock. Moving
// NextHandle makes the next search start beyond it, so a handle just released is not reused until
// the search comes round again. KW_SLOT_COUNTED goes with the increment of OutstandingCount.
VOID TvKWTakeSlot(TvDeviceExtension* Adapter, ULONG Slot, PVOID Owner, ULONG Kind) {
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    q->NextHandle = Slot;
    q->OutstandingTable[Slot] = TvKWSlotValue(Owner, Kind | KW_SLOT_COUNTED);
    q->OutstandingCount++;
}

VOID TvKWWriteRingEntry(TvDeviceExtension* Adapter, PUCHAR Slot, const UCHAR* Entry) {
    for (ULONG i = 0; i < KW_ENTRY_BYTES; i += 4) {
        // Bytes are joined lowest first, so 01 02 03 04 is written as 0x04030201 whatever the
        // alignment of Entry. The barrier after each word keeps the writes in order.
        const ULONG word = (ULONG)Entry[i] | ((ULONG)Entry[i + 1] << 8) |
                           ((ULONG)Entry[i + 2] << 16) | ((ULONG)Entry[i + 3] << 24);
        StorPortWriteRegisterUlong(Adapter, (PULONG)(Slot + i), word);
        KeMemoryBarrier();
    }
}

BOOLEAN TvKWGetReqQueueIndexNTag(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* ext = TvSrbx(Srb);
    // The slot is looked up first but taken only after the ring reservation succeeds. Failure at
    // either step therefore leaves the table and the outstanding count unchanged, with HandleSlot
    // at TV_HANDLE_NONE.
    const ULONG slot = TvKWFindFreeSlot(Adapter);
    ext->HandleSlot = TV_HANDLE_NONE;
    if (slot == KW_SLOTS) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "%x:%x:TvKWGetReqQueueIndexNTag: No tag slot\n",
                Adapter->DeviceId, Adapter);
        return FALSE;
    }
    if (!TvKWReserveReqQueueEntries(Adapter, Srb)) {
        return FALSE;
    }
    // Requests with an owner other than StorPort get a different kind in the table, so the slot
    // value alone tells the two apart.
    const ULONG kind = ext->Flags & (SRBX_OWN_COMPLETION | SRBX_OWN_COMPLETION2 | SRBX_INTERNAL |
                                     SRBX_OEM_PASSTHROUGH)
                           ? KW_SLOT_INTERNAL_SCSI
                           : KW_SLOT_SCSI;
    TvKWTakeSlot(Adapter, slot, Srb, kind);
    ext->HandleSlot = (USHORT)slot;
    return TRUE;
}

BOOLEAN TvKWSendCommandToRcp(TvDeviceExtension* Adapter, PVOID Srb) {
    TvKWFields* kw = &Adapter->KW;
    TvSrbExtension* ext = TvSrbx(Srb);
    // RingSlot has two meanings: it carries the number of entries needed into the reservation and
    // is read afterwards as the index of the first reserved ring entry.
    ext->RingSlot = (USHORT)ext->EntryCount;
    if (!TvKWGetReqQueueIndexNTag(Adapter, Srb) || ext->RingSlot == TV_RING_SLOT_NONE ||
        ext->HandleSlot == TV_HANDLE_NONE) {
        return FALSE;
    }
    PUCHAR e = ext->Entries;
    const ULONG handle = ext->HandleSlot;
    // The handle and the timeout are filled in at send time because neither is known when the
    // entries are built: the slot has just been taken, and the wait count may have grown in the
    // retry queue. The handle is stored low byte first, so 0x0123 becomes 23 01 00 00 in bytes 4
    // to 7.
    for (ULONG b = 0; b < 4; b++) {
        e[4 + b] = (UCHAR)(handle >> (8 * b));
    }
    const USHORT t = (USHORT)SrbGetTimeOutValue(Srb);
    const USHORT timeout = TvCommandTimeout(Adapter, t, ext->WaitSeconds, t);
    e[14] = (UCHAR)timeout;
    e[15] = (UCHAR)(timeout >> 8);
    USHORT index = ext->RingSlot;
    for (ULONG i = 0; i < ext->EntryCount; i++) {
        TvKWWriteRingEntry(Adapter, kw->RequestRing + (ULONG)index * KW_ENTRY_BYTES,
                           e + i * KW_ENTRY_BYTES);
        // Wraps at the ring's end. With a depth of 128, three entries starting at 126 go to 126,
        // 127 and 0, and the index ends at 1.
        index = (USHORT)(index + 1 >= kw->RequestDepth ? 0 : index + 1);
    }
    // RingSlot now holds the index after the last entry. Publishing comes only after all entries
    // are written, so the firmware is not told of a command that is still incomplete in the ring.
    ext->RingSlot = index;
    TvKWPublishRequests(Adapter);
    return TRUE;
}

// Keeps first-in, first-out order: a request may go straight to the ring only when nothing is
// pending. Otherwise it joins the tail and the queue is drained from the head until a send fails.
// TRUE means accepted, whether sent or queued.
BOOLEAN TvKWStartCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    TvSrbExtension* ext = TvSrbx(Srb);
    if (SrbGetSrbFunction(Srb) != SRB_FUNCTION_WMI) {
        ext->StartTick = (ULONG)Adapter->KW.Ticks;  // shares its room with a WMI completion
    }
    if (q->PendingHead == nullptr) {
        if (!TvKWSendCommandToRcp(Adapter, Srb)) {
            TvKWQueueCommand(Adapter, Srb);
        }
        return TRUE;
    }
    ext->RingSlot = TV_RING_SLOT_PENDING;
    TvKWQueueCommand(Adapter, Srb);
    while (q->PendingHead != nullptr) {
        PVOID head = q->PendingHead;
        TvKWDequeueCommand(Adapter, head);
        if (!TvKWSendCommandToRcp(Adapter, head)) {
            // A request that does not fit goes back to the head, not the tail, or later ones would
            // overtake it. The send attempt has overwritten RingSlot, so the pending mark is
            // restored when the request is the one just passed in.
            TvKWQueueCommandTop(Adapter, head);
            if (head == Srb) {
                ext->RingSlot = TV_RING_SLOT_PENDING;
            }
            break;
        }
    }
    return TRUE;
}

// ---- the pending and retry queues ---------------------------------------------------------------

namespace {

// The pending and retry queues share the single Link field in the SRB extension, so a request can
// be on only one of them at a time. It must be taken off one before being added to the other.
VOID TvKWAppend(PVOID* Head, PVOID* Tail, PVOID Srb) {
    TvSrbx(Srb)->Link = nullptr;
    if (*Head == nullptr) {
        *Head = Srb;
    } else {
        TvSrbx(*Tail)->Link = Srb;
    }
    *Tail = Srb;
}

// Walks from the head because the list is singly linked. FALSE means the request was not on this
// list, which is then unchanged.
BOOLEAN TvKWUnlink(PVOID* Head, PVOID* Tail, PVOID Srb) {
    if (Srb == nullptr || *Head == nullptr) {
        return FALSE;
    }
    PVOID previous = nullptr;
    for (PVOID at = *Head; at != nullptr; previous = at, at = TvSrbx(at)->Link) {
        if (at != Srb) {
            continue;
        }
        PVOID next = TvSrbx(at)->Link;
        if (previous == nullptr) {
            *Head = next;
        } else {
            TvSrbx(previous)->Link = next;
        }
        // Removing the last element moves the tail back to its predecessor. For a list of one that
        // is null, so head and tail are both empty, which TvKWAppend and TvKWQueueCommandTop rely
        // on.
        if (*Tail == Srb) {
            *Tail = previous;
        }
        TvSrbx(Srb)->Link = nullptr;
        return TRUE;
    }
    return FALSE;
}

}  // namespace

VOID TvKWQueueCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvKWQueueCommand: SRB %p\n", Srb);
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    TvKWAppend(&q->PendingHead, &q->PendingTail, Srb);
    Adapter->KW.WorkPending = 1;
}

VOID TvKWQueueCommandTop(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvKWQueueCommandTop: SRB %p\n", Srb);
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    TvSrbx(Srb)->Link = q->PendingHead;
    q->PendingHead = Srb;
    // On an empty queue the new head is also the tail; without this a later append would follow a
    // null tail.
    if (q->PendingTail == nullptr) {
        q->PendingTail = Srb;
    }
    Adapter->KW.WorkPending = 1;
}

BOOLEAN TvKWQueueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvKWQueueRetryCommand: SRB %p\n", Srb);
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    TvKWAppend(&q->RetryHead, &q->RetryTail, Srb);
    return TRUE;
}

BOOLEAN TvKWDequeueCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvKWDequeueCommand: SRB %p\n", Srb);
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    return TvKWUnlink(&q->PendingHead, &q->PendingTail, Srb);
}

BOOLEAN TvKWDequeueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvKWDequeueRetryCommand: [BEG] \n");
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    return TvKWUnlink(&q->RetryHead, &q->RetryTail, Srb);
}

// Hands out the oldest pending request and unlinks it. On an empty queue the output is set to null
// and the result is FALSE.
BOOLEAN TvKWDequeueTop(TvDeviceExtension* Adapter, PVOID* Srb) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvKWDequeueTop: [BEG]\n");
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    *Srb = q->PendingHead;
    if (*Srb == nullptr) {
        return FALSE;
    }
    return TvKWUnlink(&q->PendingHead, &q->PendingTail, *Srb);
}

// ---- the retry pass -----------------------------------------------------------------------------

BOOLEAN TvKWRetryQueue(TvDeviceExtension* Adapter) {
    TvQueueDescriptor* q = TvKWQueue(Adapter);
    if (q == nullptr) {
        return TRUE;
    }
    const BOOLEAN ready = (BOOLEAN)(Adapter->AdapterState == KW_FW_READY);
    // A ready adapter uses the fixed limit of 30. Otherwise a nonzero RetryLimit applies, with 30
    // again as the fallback.
    const ULONG limit = ready                         ? KW_RETRY_LIMIT_READY
                        : Adapter->KW.RetryLimit != 0 ? Adapter->KW.RetryLimit
                                                      : KW_RETRY_LIMIT_READY;
    TvDebug(TV_DBG_FLOW, Adapter, "TvKWRetryQueue: [BEG]\n");
    PVOID next = nullptr;
    for (PVOID srb = q->RetryHead; srb != nullptr; srb = next) {
        TvSrbExtension* ext = TvSrbx(srb);
        // Saved first because unlinking clears Link, and the request may then be linked into the
        // pending queue or completed.
        next = ext->Link;
        TvDeviceDataEntry* device = (TvDeviceDataEntry*)ext->Device;
        const UCHAR state = device != nullptr ? device->DeviceState : TV_DS_OFFLINE;
        const ULONG t = SrbGetTimeOutValue(srb);
        const ULONG r = ext->WaitSeconds;
        if (ready && state == TV_DS_ONLINE) {
            TvKWDequeueRetryCommand(Adapter, srb);
            if (ext->Entries[0] == KW_ET_COMMAND) {
                // The entry was built before the target was ready, so its loop index is refreshed
                // from the device: a LoopId of 5 gives 04 00 in bytes 12 and 13. The device cannot
                // be null here, since a missing one counts as offline.
                const USHORT index = (USHORT)(device->LoopId - 1);
                ext->Entries[12] = (UCHAR)index;
                ext->Entries[13] = (UCHAR)(index >> 8);
            }
            TvKWStartCommand(Adapter, srb);
            // One online target settles discovery, so offline requests further along in this same
            // pass fail at once.
            Adapter->CachingFamily |= KWFLAG_TARGETS_SETTLED;
            continue;
        }
        if (state == TV_DS_OFFLINE && (Adapter->CachingFamily & KWFLAG_TARGETS_SETTLED)) {
            TvKWDequeueRetryCommand(Adapter, srb);
            SrbSetSrbStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
            TvKWRetryMessage(
                Adapter, TV_DBG_ALWAYS,
                "%x:%x:TvKWRetryQueue: Srb=%p to=%x Tid=%x Lun=%x retrycnt=%x, ds=%x offline, return SELTO %x\n",
                srb, device);
            TvKWFinishRequest(Adapter, srb);
            continue;
        }
        // Gives up four counts before the request's own timeout or at the limit, whichever comes
        // first. With a timeout of 10 it is kept at counts 0 to 5 and finished at 6; with 60 and a
        // limit of 30 it is finished at 30. The test for t below 4 comes first because t - 4 is
        // unsigned and would wrap to a huge value.
        if (t < 4 || t - 4 <= r || r >= limit) {
            TvKWDequeueRetryCommand(Adapter, srb);
            if (state == TV_DS_OFFLINE) {
                SrbSetSrbStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
                const ULONG index = TvSrbDeviceIndex(srb);
                // One expiry for an offline target is tolerated. Counting from zero, the second
                // for the same index raises the count to 2 and settles discovery, after which
                // requests for offline targets no longer wait. The range check comes first, so an
                // index beyond the array is not counted.
                if (index < sizeof(Adapter->KW.SelectionTimeouts) &&
                    ++Adapter->KW.SelectionTimeouts[index] > 1) {
                    Adapter->CachingFamily |= KWFLAG_TARGETS_SETTLED;
                }
            } else {
                // The target exists but is not ready, so BUSY is reported in place of a selection
                // timeout, which would mean that nothing answers at that address.
                SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
            }
            TvKWRetryMessage(
                Adapter, TV_DBG_ALWAYS,
                "%x:%x:TvKWRetryQueue: Srb=%p to=%x Tid=%x Lun=%x retrycnt=%x, ds=%x not rdy, return SELTO %x\n",
                srb, device);
            TvKWFinishRequest(Adapter, srb);
            continue;
        }
        ext->WaitSeconds++;
        TvKWRetryMessage(
            Adapter, TV_DBG_STARTUP,
            "%x:%x:TvKWRetryQueue: Srb=%p to=%x Tid=%x Lun=%x retrycnt=%x, ds=%x not rdy, bump retry cnt\n",
            srb, device);
    }
    return TRUE;
}
