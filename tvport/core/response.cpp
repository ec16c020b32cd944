// Response-queue processing: the only reader of the response rings. Each pass takes the
// firmware's entries from the queue's current pointer up to the first stamped one, hands each
// to the owner of what it answers (a request or a driver-internal signature) and publishes the
// out index once. Runs inline in the interrupt service, in the queue's DPC, in the adapter DPC
// or from start-I/O; every caller holds the lock that guards the queue. Never allocates.
#include "tvport/core/response.h"

#include "tvport/core/errorlog.h"
#include "tvport/core/io.h"
#include "tvport/core/isr.h"
#include "tvport/core/internal_scsi.h"
#include "tvport/mgmt/ioctl.h"
#include "tvport/discovery/fabric_priority.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/npiv.h"
#include "tvport/discovery/rcv_els.h"
#include "tvport/core/recovery.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/iodesc.h"
#include "tvport/discovery/fcsp.h"
#include "tvport/discovery/fdmi.h"
#include "tvport/discovery/target_link_speed.h"

#define TV_REG_RESPONSE_OUT 0x28
// ExtraFlags4 bit 11: build-I/O submission runs under the start-I/O lock.
#define TV_XF4_BIO_STARTIO_LOCK TV_XF4_PARAMETER_STRING
#define TV_ENTRY_STAMP_OFFSET 60
// Marker reasons of the completions that resynchronise the firmware.
#define TV_MARKER_AFTER_ABORT 0x15
#define TV_MARKER_AFTER_TARGET_RESET 0x66
#define TV_MARKER_AFTER_LUN_RESET 0x7E
// Queue-full and busy retries stop this many seconds before the request's time-out.
#define TV_BUSY_RETRY_MARGIN 25
#define TV_SEQ_DELAY_MAX 0xFFEF
#define TV_SEQ_NO_RETRY 0xFFFE

typedef VOID TV_WMI_COMPLETION(TvDeviceExtension* Adapter, PVOID Srb, PVOID Entry, ULONG Zero);

VOID TvAdvanceResponseOut(TvQueueDescriptor* Queue) {
    Queue->ResponseOut = (USHORT)((Queue->ResponseOut + 1) % TV_RESPONSE_RING_ENTRIES);
    Queue->NextResponseEntry = Queue->ResponseRing + Queue->ResponseOut * TV_RING_ENTRY_BYTES;
}

namespace {

// How a handler left the pass.
enum TvPass {
    TvPassContinue,     // entry consumed: stamp it and go on
    TvPassEndPublish,   // an incomplete set: the entry is read again; publish what was consumed
    TvPassEndNoPublish  // a failure: nothing stamped, nothing published
};

PUCHAR TvRspEntryAt(TvQueueDescriptor* Queue, ULONG Index) {
    return Queue->ResponseRing + Index * TV_RING_ENTRY_BYTES;
}

BOOLEAN TvRspStamped(const UCHAR* Entry) {
    return *(volatile const ULONG*)(Entry + TV_ENTRY_STAMP_OFFSET) == TV_RESPONSE_UNWRITTEN;
}

VOID TvRspStamp(PUCHAR Entry) {
    *(volatile ULONG*)(Entry + TV_ENTRY_STAMP_OFFSET) = TV_RESPONSE_UNWRITTEN;
}

VOID TvRspAdvance(TvQueueDescriptor* Queue) {
    TvAdvanceResponseOut(Queue);
}

VOID TvRspStepBack(TvQueueDescriptor* Queue) {
    Queue->ResponseOut = Queue->ResponseOut == 0 ? (USHORT)(TV_RESPONSE_RING_ENTRIES - 1)
                                                 : (USHORT)(Queue->ResponseOut - 1);
    Queue->NextResponseEntry = TvRspEntryAt(Queue, Queue->ResponseOut);
}

// Per-queue submission: build-I/O posts commands itself on several request queues.
BOOLEAN TvRspPerQueueSubmission(TvDeviceExtension* Adapter) {
    return (Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) == 0 && Adapter->NumRqs > 1 &&
           (Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY) != 0;
}

VOID TvRspDump(TvDeviceExtension* Adapter, PUCHAR Entry) {
    for (ULONG row = 0; row < 4; row++) {
        const UCHAR* b = Entry + row * 16;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: %x:    %04x %04x %04x %04x %04x %04x %04x %04x\n", row * 16,
                FcReadLe16(b), FcReadLe16(b + 2), FcReadLe16(b + 4), FcReadLe16(b + 6),
                FcReadLe16(b + 8), FcReadLe16(b + 10), FcReadLe16(b + 12), FcReadLe16(b + 14));
    }
}

// An entry that names no request this driver holds: logged, and the firmware dump (or, when the
// dump declines, recovery) follows, whether or not a dump buffer exists.
TvPass TvRspInvalidHandle(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, ULONG Tag,
                          ULONG Type) {
    TvDebugQueue(TV_DBG_ALWAYS, Adapter, Queue,
                 "TvProcRspQueueMq: INVALID handle, Tag %x Type %x\n", Tag, Type);
    TvLogError(Adapter, nullptr, TV_ERR_INVALID_HANDLE, Tag);
    TvRCPDebugDump24(Adapter, 0);
    return TvPassEndNoPublish;
}

// Takes the value of Slot from Holder's outstanding table and frees the slot; FALSE for a slot
// beyond the table or a free one.
BOOLEAN TvRspTakeSlot(TvQueueDescriptor* Holder, ULONG Slot, ULONG64* Value) {
    if (Holder == nullptr || Holder->Outstanding == nullptr || Slot >= Holder->SlotCount ||
        Holder->Outstanding[Slot] == 0) {
        return FALSE;
    }
    *Value = Holder->Outstanding[Slot];
    Holder->Outstanding[Slot] = 0;
    return TRUE;
}

VOID TvRspDecrement(TvQueueDescriptor* Queue) {
    if (Queue->OutstandingCount != 0) {
        Queue->OutstandingCount--;
        Queue->CompletedCount++;
    }
}

// A set of more than one entry is taken only once its last entry is written; a count beyond the
// ring is not a set the firmware can write.
TvPass TvRspWholeSet(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry,
                     BOOLEAN* Invalid) {
    *Invalid = FALSE;
    const ULONG count = Entry[1];
    if (count <= 1) {
        return TvPassContinue;
    }
    if (count > TV_RESPONSE_RING_ENTRIES) {
        *Invalid = TRUE;
        return TvPassEndNoPublish;
    }
    const ULONG index = (ULONG)((Entry - Queue->ResponseRing) / TV_RING_ENTRY_BYTES);
    const ULONG last = (index + count - 1) % TV_RESPONSE_RING_ENTRIES;
    if (TvRspStamped(TvRspEntryAt(Queue, last))) {
        UNREFERENCED_PARAMETER(Adapter);
        TvRspStepBack(Queue);
        return TvPassEndPublish;
    }
    return TvPassContinue;
}

// An entry of a type this driver does not take, or a set it cannot be: logged with its bytes,
// the dump follows and the pass ends unstamped.
TvPass TvRspInvalidEntry(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry) {
    TvDebugQueue(TV_DBG_ALWAYS, Adapter, Queue,
                 "TvProcRspQueueMq: Invalid entry in response Q, StsEntry %p Type %x\n", Entry,
                 Entry[0]);
    TvRspDump(Adapter, Entry);
    TvLogError(Adapter, nullptr, TV_ERR_INVALID_HANDLE2, Entry[0]);
    TvRCPDebugDump24(Adapter, 0);
    return TvPassEndNoPublish;
}

VOID TvRspSetGood(PVOID Srb) {
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    SrbSetScsiStatus(Srb, 0);
}

BOOLEAN TvRspIsWmi(PVOID Srb) {
    return SrbGetSrbFunction(Srb) == SRB_FUNCTION_WMI;
}

VOID TvRspWmiComplete(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry) {
    TV_WMI_COMPLETION* routine = (TV_WMI_COMPLETION*)TvSrbx(Srb)->WmiCompletion;
    if (routine != nullptr) {
        routine(Adapter, Srb, Entry, 0);
    } else {
        TvDeliverRequest(Adapter, Srb);
    }
}

// The last step after a status entry: the masked-LUN report, then the request's own routine
// with the entry, or standard delivery.
VOID TvRspDeliverStatus(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry) {
    TvSrbExtension* x = TvSrbx(Srb);
    // The protection rule reads the INQUIRY data as delivered (status and length final).
    if ((Adapter->ExtraFlags5 & TV_XF5_T10_DIF) && !TvProcDIFCmdComp(Adapter, Srb)) {
        return;
    }
    if (x->Flags & SRBX_MASKED_LUN) {
        TvSetMaskedLunStatus(Adapter, Srb);
    }
    if ((x->Flags & (SRBX_OEM_PASSTHROUGH | SRBX_INTERNAL)) && x->InternalCompletion != nullptr) {
        x->InternalCompletion(Adapter, Srb, Entry);
    } else {
        TvDeliverRequest(Adapter, Srb);
    }
}

// Seconds spent since the request was last started (at least 1) added to its wait.
VOID TvRspGrowWait(TvDeviceExtension* Adapter, TvSrbExtension* X) {
    const ULONG elapsed =
        Adapter->TimerTicks > X->StartTick ? Adapter->TimerTicks - X->StartTick : 1;
    X->WaitSeconds = (USHORT)(X->WaitSeconds + elapsed);
}

UCHAR TvRspOperation(PVOID Srb) {
    PCDB cdb = SrbGetCdb(Srb);
    return cdb != nullptr ? ((PUCHAR)cdb)[0] : 0;
}

VOID TvRspAddress(PVOID Srb, UCHAR* Path, UCHAR* Target, UCHAR* Lun) {
    SrbGetPathTargetLun(Srb, Path, Target, Lun);
}

// Task-management and abort completions: the status, the marker that resynchronises the
// firmware and Storport's completion.
VOID TvRspTaskManagement(TvDeviceExtension* Adapter, TvQueueDescriptor* Request, PVOID Srb,
                         ULONG Function, USHORT Status) {
    UCHAR path = 0, target = 0, lun = 0;
    TvRspAddress(Srb, &path, &target, &lun);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)TvSrbx(Srb)->Device;
    const USHORT loopId = device != nullptr ? device->LoopId : TV_DB_NONE;
    switch (Function) {
        case SRB_FUNCTION_ABORT_COMMAND:
        case SRB_FUNCTION_TERMINATE_IO:
            if (Status == TV_CS_COMPLETE) {
                SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
                TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: ABORT cmd successful SRB %p\n",
                        Srb);
                if (!TvSendMarkerStorSyn(Adapter, Srb, TV_MARKER_AFTER_ABORT, 0)) {
                    TvDebug(
                        TV_DBG_ERROR, Adapter,
                        "%x:%x:TvProcRspQueueMq: Send Marker fails after abort command Tid %x Lun %x\n",
                        path, target, target, lun);
                }
            } else {
                SrbSetSrbStatus(Srb, SRB_STATUS_ABORT_FAILED);
                TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: ABORT cmd failed SRB %p\n", Srb);
            }
            break;
        case SRB_FUNCTION_RESET_DEVICE:
            TvCleanupQueue(Adapter, Srb, TV_CLEANUP_TARGET_RESET);
            Request->TargetResets++;
            if (Status == TV_CS_COMPLETE) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcRspQueueMq: TARGET RESET cmd to Tid %x Lun %x LoopId %x\n", target,
                        lun, loopId);
                SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
                if (!TvSendMarkerStorSyn(Adapter, Srb, TV_MARKER_AFTER_TARGET_RESET, 0)) {
                    TvDebug(
                        TV_DBG_ERROR, Adapter,
                        "TvProcRspQueueMq: Send Marker fails after reset device Tid %x Lun %x LoopId %x\n",
                        target, lun, loopId);
                }
            } else {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcRspQueueMq: TARGET RESET cmd failed Tid %x Lun %x LoopId %x\n",
                        target, lun, loopId);
                SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
            }
            break;
        default:  // SRB_FUNCTION_RESET_LOGICAL_UNIT
            TvCleanupQueue(Adapter, Srb, TV_CLEANUP_LUN_RESET);
            Request->LunResets++;
            if (Status == TV_CS_COMPLETE) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcRspQueueMq: LUN RESET cmd to Target %x Lun %x LID %04x\n", target,
                        lun, loopId);
                SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
                if (!TvSendMarkerStorSyn(Adapter, Srb, TV_MARKER_AFTER_LUN_RESET, 0)) {
                    TvDebug(
                        TV_DBG_ERROR, Adapter,
                        "TvProcRspQueueMq: Send Marker fails after reset logical unit Target %x Lun %x LID %04x\n",
                        target, lun, loopId);
                }
            } else if (Status == TV_CS_PORT_UNAVAILABLE || Status == TV_CS_PORT_LOGGED_OUT) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcRspQueueMq: LUN RESET cmd Target %x Lun %x LID %04x (CS=%x)\n",
                        target, lun, loopId, Status);
                SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
            } else {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvProcRspQueueMq: LUN RESET cmd failed Target %x Lun %x LID %04x\n",
                        target, lun, loopId);
                SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
            }
            break;
    }
    TvDeliverRequest(Adapter, Srb);
}

// A busy sequential-access device: the qualifier is the delay the device asks for, in tenths of
// a second: the rest below a second is waited here, whole seconds pause the LUN.
VOID TvRspSequentialBusy(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PVOID Srb,
                         TvStatusEntry* Status) {
    UCHAR path = 0, target = 0, lun = 0;
    TvRspAddress(Srb, &path, &target, &lun);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)TvSrbx(Srb)->Device;
    const USHORT qualifier = Status->StatusQualifier;
    const UCHAR scsi = (UCHAR)(Status->ScsiStatus & TV_SS_STATUS_MASK);
    TvDebugQueue(TV_DBG_ERROR, Adapter, Queue,
                 "TvProcRspQueueMq: seq_acc Target %x Lun %x LID %04x sstatus %x retrydelay %d\n",
                 target, lun, device->LoopId, scsi, qualifier);
    if (qualifier <= TV_SEQ_DELAY_MAX) {
        const ULONG stalls = (ULONG)(qualifier % 10) * 100;
        for (ULONG n = 0; n < stalls; n++) {
            StorPortStallExecution(1000);
        }
        const ULONG pause = qualifier / 10;
        if (pause != 0) {
            StorPortPauseDevice(Adapter, path, target, lun, pause);
        }
        SrbSetSrbStatus(Srb, SRB_STATUS_BUSY);
        TvDebugQueue(TV_DBG_ERROR, Adapter, Queue, "TvProcRspQueueMq: seq_acc p %d s %d sr %x\n",
                     pause, stalls, SRB_STATUS_BUSY);
    } else if (qualifier >= TV_SEQ_NO_RETRY && scsi == SCSISTAT_BUSY) {
        SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
        TvDebug(TV_DBG_STARTUP, Adapter, "TvProcRspQueueMq: seq_acc sr %x\n", SRB_STATUS_ERROR);
    } else {
        // A qualifier the device gives no delay for: the status the entry itself says.
        TvSetErrorStatus(Adapter, Srb, Status, Queue);
    }
}

// A command that failed: the retries the device and adapter state allow, or its final status.
// TRUE when the request is to be delivered after the status entry.
BOOLEAN TvRspFailed(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PVOID Srb,
                    TvStatusEntry* Status) {
    TvSrbExtension* x = TvSrbx(Srb);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)x->Device;
    TvSetErrorStatus(Adapter, Srb, Status, Queue);
    Queue->ErrorCompletions++;
    if (x->Flags & (SRBX_OEM_PASSTHROUGH | SRBX_INTERNAL)) {
        if (x->InternalCompletion != nullptr) {
            x->InternalCompletion(Adapter, Srb, Status);
            return FALSE;
        }
        return TRUE;
    }
    if (Status->CompletionStatus == TV_CS_TIMEOUT) {
        return TRUE;
    }
    const UCHAR srbStatus = SRB_STATUS(SrbGetSrbStatus(Srb));
    const UCHAR operation = TvRspOperation(Srb);
    const USHORT loopId = device != nullptr ? device->LoopId : TV_DB_NONE;
    if (srbStatus == SRB_STATUS_SELECTION_TIMEOUT && x->WaitSeconds < Adapter->PortDownRetryCount &&
        device != nullptr) {
        if (device->DeviceState == TV_DS_OFFLINE) {
            TvDebugQueue(
                TV_DBG_STARTUP, Adapter, Queue,
                "TvProcRspQueueMq: Device (LID %04x PID %02x%02x%02x) already OFFLINE, SEL TO for SRB %x\n",
                loopId, device->PortId[0], device->PortId[1], device->PortId[2], Srb);
            return TRUE;
        }
        if (device->DeviceFlags & TV_DF_SEQUENTIAL) {
            TvDebugQueue(
                TV_DBG_ERROR, Adapter, Queue,
                "TvProcRspQueueMq: Tape Device(1) (LID %04x PID %02x%02x%02x, DF:%08x, DS: %08x) return SRB %x with error status \n",
                loopId, device->PortId[0], device->PortId[1], device->PortId[2],
                device->DeviceFlags, device->DeviceState, Srb);
            SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
            return TRUE;
        }
        const ULONG limit = (Adapter->AdapterState == TV_AS_READY || Adapter->LinkDownTimeout == 0)
                                ? Adapter->PortDownRetryCount
                                : Adapter->LinkDownTimeout;
        const ULONG timeout = SrbGetTimeOutValue(Srb);
        if ((ULONG)x->WaitSeconds + 1 < timeout && x->WaitSeconds < limit) {
            TvRspGrowWait(Adapter, x);
            if (TvRspPerQueueSubmission(Adapter)) {
                SrbSetSrbStatus(Srb, SRB_STATUS_BUSY);
                return TRUE;
            }
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvProcRspQueueMq: RetryCnt %x < PortDownRetryCnt %x, Q SRB %p in Retry Q\n",
                    x->WaitSeconds, Adapter->PortDownRetryCount, Srb);
            TvQueueRetryCommand(Adapter, Srb);
            return FALSE;
        }
        return TRUE;
    }
    if (srbStatus == SRB_STATUS_DATA_OVERRUN && operation == SCSIOP_REPORT_LUNS) {
        SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    } else if (srbStatus == SRB_STATUS_SELECTION_TIMEOUT && operation == SCSIOP_INQUIRY) {
        SrbSetSrbStatus(Srb, SRB_STATUS_BUS_RESET);
    } else if (srbStatus == SRB_STATUS_SELECTION_TIMEOUT && device != nullptr) {
        device->DeviceState = TV_DS_OFFLINE;
        FcWriteLe32(device->ReportedLuns, 0);
        TvDebugQueue(
            TV_DBG_ERROR, Adapter, Queue,
            "TvProcRspQueueMq: Mark device OFFLINE, LID %04x PID %02x%02x%02x CDB %02x SrbStatus %x RetryCount %x\n",
            loopId, device->PortId[0], device->PortId[1], device->PortId[2], operation, srbStatus,
            x->WaitSeconds);
    }
    if (SrbGetScsiStatus(Srb) != 0) {
        TvDebugQueue(TV_DBG_ERROR, Adapter, Queue,
                     "TvProcRspQueueMq: SrbStatus %x ScsiStatus %x DataTransferLength %x\n",
                     SrbGetSrbStatus(Srb), SrbGetScsiStatus(Srb), SrbGetDataTransferLength(Srb));
    }
    return TRUE;
}

// A SCSI command's status entry.
VOID TvRspScsiCompletion(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue,
                         TvQueueDescriptor* Request, TvQueueDescriptor* Holder, PVOID Srb,
                         TvStatusEntry* Status) {
    TvSrbExtension* x = TvSrbx(Srb);
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)x->Device;
    const USHORT cs = Status->CompletionStatus;
    const USHORT ss = Status->ScsiStatus;
    const UCHAR scsi = (UCHAR)(ss & TV_SS_STATUS_MASK);
    Request->BytesRequested += SrbGetDataTransferLength(Srb);

    if (cs == TV_CS_COMPLETE && (ss & TV_SS_ANY_STATUS) == 0) {
        TvRspSetGood(Srb);
        if (x->Flags & SRBX_LUN0_DISCOVERY) {
            TvIsrPostProc(Adapter, Srb);
        }
        Request->GoodRequestQueue++;
        Holder->GoodHoldingQueue++;
    } else if (device != nullptr && (device->DeviceFlags & TV_DF_SEQUENTIAL) &&
               Status->StatusQualifier != 0 &&
               (scsi == SCSISTAT_BUSY || scsi == SCSISTAT_QUEUE_FULL)) {
        TvRspSequentialBusy(Adapter, Queue, Srb, Status);
    } else if (cs == TV_CS_QUEUE_FULL || scsi == SCSISTAT_BUSY) {
        // BUSY by its status byte: a target that moved no data also reports the residual (FCP
        // flags in bits 8 to 11), and the request is just as worth retrying.
        ULONG limit = 0;
        if ((Adapter->ExtendedFlags & TV_EF_QF2BSY) == 0) {
            const ULONG timeout = SrbGetTimeOutValue(Srb);
            limit = timeout > TV_BUSY_RETRY_MARGIN ? timeout - TV_BUSY_RETRY_MARGIN : 0;
        }
        if (x->WaitSeconds < limit && (x->Flags & (SRBX_OEM_PASSTHROUGH | SRBX_INTERNAL)) == 0) {
            TvRspGrowWait(Adapter, x);
            TvQueueRetryCommand(Adapter, Srb);
            return;
        }
        TvSetErrorStatus(Adapter, Srb, Status, Queue);
        Queue->ErrorCompletions++;
    } else if (!TvRspFailed(Adapter, Queue, Srb, Status)) {
        return;
    }
    TvRspDeliverStatus(Adapter, Srb, (PUCHAR)Status);
}

// Type 0x03: command completion.
TvPass TvRspStatus(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry) {
    BOOLEAN invalid = FALSE;
    const TvPass set = TvRspWholeSet(Adapter, Queue, Entry, &invalid);
    if (invalid) {
        return TvRspInvalidEntry(Adapter, Queue, Entry);
    }
    if (set != TvPassContinue) {
        return set;
    }
    TvStatusEntry* status = (TvStatusEntry*)Entry;
    const ULONG handle = status->Handle;
    TvQueueDescriptor* holder = TvGetQueueDescriptor(Adapter, TV_HANDLE_HOLDING(handle));
    ULONG64 value = 0;
    if (!TvRspTakeSlot(holder, TV_HANDLE_SLOT(handle), &value)) {
        return TvRspInvalidHandle(Adapter, Queue, handle, Entry[0]);
    }
    TvQueueDescriptor* request = TvGetQueueDescriptor(Adapter, TV_HANDLE_REQUEST(handle));
    if (request == nullptr) {
        request = Queue;
    }
    // The count belongs to the table the slot was taken from: the holding queue, which differs
    // from the request queue when one request queue feeds several response queues.
    if (TvIsRequestSignature(value)) {
        TvRspDecrement(holder);
        if (value == AQ_IOCB_SIG_NS_CMD) {
            TvProcIFSnsStatus(Adapter, Entry);
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: status for signature %x dropped\n",
                    (ULONG)value);
        }
        return TvPassContinue;
    }
    PVOID srb = (PVOID)(ULONG_PTR)value;
    TvRspDecrement(holder);
    if ((status->SysDefined & TV_SYS_DRIVER_INTERNAL) && TvRspIsWmi(srb)) {
        TvRspWmiComplete(Adapter, srb, Entry);
        return TvPassContinue;
    }
    const ULONG function = SrbGetSrbFunction(srb);
    if (function == SRB_FUNCTION_ABORT_COMMAND || function == SRB_FUNCTION_TERMINATE_IO ||
        function == SRB_FUNCTION_RESET_DEVICE || function == SRB_FUNCTION_RESET_LOGICAL_UNIT) {
        TvRspTaskManagement(Adapter, request, srb, function, status->CompletionStatus);
        return TvPassContinue;
    }
    TvRspScsiCompletion(Adapter, Queue, request, holder, srb, status);
    return TvPassContinue;
}

// Types 0x11 and 0x19: the firmware hands a command back because the device's queue is full;
// it waits on the pending list.
TvPass TvRspQueueFull(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry) {
    const ULONG handle = FcReadLe32(Entry + 4);
    ULONG64 value = 0;
    if (!TvRspTakeSlot(Queue, TV_HANDLE_SLOT(handle), &value) || TvIsRequestSignature(value)) {
        return TvRspInvalidHandle(Adapter, Queue, handle, Entry[0]);
    }
    TvRspDecrement(Queue);
    TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: Device Q full, Q cmd\n");
    TvQueueCommand(Adapter, (PVOID)(ULONG_PTR)value);
    return TvPassContinue;
}

// Type 0x22: successful completions, one 16-bit slot each.
TvPass TvRspHandleList(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry) {
    TvHandleList* list = (TvHandleList*)Entry;
    if (list->Count > TV_HANDLE_LIST_MAX) {
        return TvRspInvalidEntry(Adapter, Queue, Entry);
    }
    for (ULONG n = 0; n < list->Count; n++) {
        ULONG64 value = 0;
        const USHORT slot = list->Slots[n];
        if (!TvRspTakeSlot(Queue, slot, &value) || TvIsRequestSignature(value)) {
            // Slots before this one are completed; the entry is read again after recovery.
            return TvRspInvalidHandle(Adapter, Queue, slot, Entry[0]);
        }
        list->Slots[n] = 0xFFFF;  // taken: a later read of this entry skips it
        TvRspDecrement(Queue);
        PVOID srb = (PVOID)(ULONG_PTR)value;
        TvRspSetGood(srb);
        if (TvSrbx(srb)->Flags & SRBX_MASKED_LUN) {
            TvSetMaskedLunStatus(Adapter, srb);
        }
        TvDeliverRequest(Adapter, srb);
    }
    return TvPassContinue;
}

// A management CT pass-through's status into its request header.
VOID TvRspCtStatus(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry) {
    const USHORT cs = FcReadLe16(Entry + TV_PT_STATUS);
    const ULONG residual = FcReadLe32(Entry + TV_PT_RESIDUAL);
    TvDebug(TV_DBG_FLOW, Adapter, "TvProcRspQueueMq: MS respond with CS 0x%x\n", cs);
    TvRspSetGood(Srb);
    TvMgmtRequest request;
    TvMgmtFromSrb(&request, Srb);
    if (TvMgmtExtHeader(&request) == nullptr) {
        return;
    }
    const ULONG length = request.OutBytes;
    ULONG result = EXT_STATUS_DEVICE_OFFLINE;
    switch (cs) {
        case TV_CS_COMPLETE:
        case TV_CS_DATA_OVERRUN:
            result = EXT_STATUS_OK;
            break;
        case TV_CS_DATA_UNDERRUN:
            result = EXT_STATUS_OK;
            if (residual <= length) {
                TvMgmtSetTransferLength(&request, (ULONG64)length - residual);
            }
            break;
        case TV_CS_PORT_UNAVAILABLE:
        case TV_CS_PORT_LOGGED_OUT:
        case TV_CS_PORT_CONFIG_CHANGED:
            result = EXT_STATUS_ERROR;
            break;
        case TV_CS_TIMEOUT:
            result = EXT_STATUS_NO_RESPONSE;
            break;
        default:
            break;
    }
    TvMgmtSetStatus(&request, result);
    if (cs != TV_CS_COMPLETE && cs != TV_CS_DATA_OVERRUN && cs != TV_CS_DATA_UNDERRUN) {
        TvMgmtSetStatusDetail(&request, result, cs);
        FcWriteLe32((PUCHAR)TvMgmtOut(&request, TV_MGMT_RESERVED1, sizeof(ULONG)), 0,
                    FcReadLe16(Entry + TV_PT_DETAIL));
        TvMgmtSetTransferLength(&request, TV_MGMT_EXT_PAYLOAD);
    }
}

// A pass-through status for a driver-internal signature: its owner takes the entry.
VOID TvRspSignature(TvDeviceExtension* Adapter, ULONG Signature, PUCHAR Entry) {
    const ULONG tag = FcReadLe32(Entry + 4);
    switch (Signature) {
        case AQ_IOCB_SIG_NS_CMD:
            TvProcIFSnsStatus(Adapter, Entry);
            break;
        case AQ_IOCB_SIG_FDMI:
            TvProcIFFdmiStatus(Adapter, Entry);
            break;
        case AQ_IOCB_SIG_GFO:
            TvProcGFOStatus(Adapter, Entry);
            break;
        case AQ_IOCB_SIG_TARGET_LS:
            TvTargetLSStatus(Adapter, Entry);
            break;
        case AQ_IOCB_SIG_NS_LOGIN:
            TvLoginNSStatus(Adapter, Entry);
            break;
        case AQ_IOCB_SIG_FCSP:
            TvFcspProcessIOSB(Adapter, Entry);
            break;
        case AQ_IOCB_SIG_LOGOUT:
            TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: Got Async Logout IOSB\n");
            break;
        case AQ_IOCB_SIG_RDP_RSP:
            TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: RDP Iosb received, lTagVal 0x%x\n",
                    tag);
            break;
        case AQ_IOCB_SIG_ABTS_RSP:
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvProcRspQueueMq: Abts Rsp Iosb received, lTagVal 0x%x\n", tag);
            break;
        case AQ_IOCB_SIG_AUTO_DMA:
            if (FcReadLe16(Entry + TV_PT_STATUS) == TV_MBX_IOCB_STATUS_OK) {
                TvDebug(
                    TV_DBG_STARTUP, Adapter,
                    "TvProcRspQueueMq: Set parameters Mbox Cmd(Auto DMA) Iosb received(status success)\n");
            } else {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvProcRspQueueMq: Set parameters Mbox Cmd(Auto DMA) Iosb received with error Mb0 %04x\n",
                    FcReadLe16(Entry + TV_PT_STATUS));
            }
            break;
        default:
            TvProcVpEntry(Adapter, Entry, Signature);
            break;
    }
}

// Types 0x29, 0x39, 0x52, 0x53: pass-through completion.
TvPass TvRspPassThrough(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry) {
    if (Entry[2] == TV_SYS_ASYNC_LOGIN) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvProcRspQueueMq: Got MB IOSB for Async IOCB\n");
        TvRscnProcIoDesc(Adapter, Entry);
        return TvPassContinue;
    }
    const ULONG handle = FcReadLe32(Entry + 4);
    ULONG64 value = 0;
    if (!TvRspTakeSlot(Queue, TV_HANDLE_SLOT(handle), &value)) {
        return TvRspInvalidHandle(Adapter, Queue, handle, Entry[0]);
    }
    // The senders of driver-internal entries count them in like requests: every completion that
    // frees a slot counts it out, so the count stays the number of entries the firmware holds.
    TvRspDecrement(Queue);
    if (TvIsRequestSignature(value)) {
        TvRspSignature(Adapter, (ULONG)value, Entry);
        return TvPassContinue;
    }
    PVOID srb = (PVOID)(ULONG_PTR)value;
    // The answer to a received ELS holds the adapter's address, not a request: never read as one.
    if (TvRcvElsPtResp(Adapter, srb, Entry) == 1) {
        return TvPassContinue;
    }
    TvSrbExtension* x = TvSrbx(srb);
    switch (Entry[0]) {
        case TV_ET_CT_PASSTHROUGH:
            if (TvRspIsWmi(srb)) {
                TvRspWmiComplete(Adapter, srb, Entry);
                return TvPassContinue;
            }
            TvRspCtStatus(Adapter, srb, Entry);
            break;
        case TV_ET_ELS_PASSTHROUGH:
            if (TvRspIsWmi(srb)) {
                TvRspWmiComplete(Adapter, srb, Entry);
                return TvPassContinue;
            }
            TvProcStatusEls(Adapter, srb, Entry);
            break;
        default:  // 0x39, 0x52
            if ((x->Flags & SRBX_INTERNAL) && x->InternalCompletion != nullptr) {
                x->InternalCompletion(Adapter, srb, Entry);
                return TvPassContinue;
            }
            TvProcStatusMbxIocb(Adapter, srb, Entry);
            break;
    }
    TvDeliverRequest(Adapter, srb);
    return TvPassContinue;
}

// Types 0x30, 0x31, 0x79: matched by the full 32-bit handle.
TvPass TvRspVirtualPort(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry) {
    const ULONG handle = FcReadLe32(Entry + 4);
    ULONG64 value = 0;
    if (!TvRspTakeSlot(Queue, handle, &value)) {
        return TvRspInvalidHandle(Adapter, Queue, handle, Entry[0]);
    }
    TvRspDecrement(Queue);
    if (TvIsRequestSignature(value) || Entry[0] == TV_ET_EVFP) {
        TvProcVpEntry(Adapter, Entry, (ULONG)value);
        return TvPassContinue;
    }
    PVOID srb = (PVOID)(ULONG_PTR)value;
    TvSrbExtension* x = TvSrbx(srb);
    if (TvRspIsWmi(srb)) {
        TvRspWmiComplete(Adapter, srb, Entry);
    } else if ((x->Flags & SRBX_OEM_PASSTHROUGH) && x->InternalCompletion != nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: calling  ZCSMI CompletionRoutine\n");
        x->InternalCompletion(Adapter, srb, Entry);
    } else {
        TvRspSetGood(srb);
        TvDeliverRequest(Adapter, srb);
    }
    return TvPassContinue;
}

// Types 0x50, 0x51: a received ELS frame. While a polled FC-SP transaction runs it takes queue
// 0's PURE entries itself. Any set is handled once it has arrived whole; AUTH_ELS frames go to
// FC-SP while it is on, every other frame to the received-ELS path.
TvPass TvRspPure(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry) {
    const BOOLEAN fcsp = (Adapter->FcspWord & TV_FCSP_ENABLED) != 0;
    if (fcsp && (Adapter->FcspWord & TV_FCSP_POLLED)) {
        TvRspStepBack(Queue);  // read again once the polled transaction is over
        return TvPassEndPublish;
    }
    BOOLEAN invalid = FALSE;
    const TvPass set = TvRspWholeSet(Adapter, Queue, Entry, &invalid);
    if (invalid) {
        return TvRspInvalidEntry(Adapter, Queue, Entry);
    }
    if (set != TvPassContinue) {
        return set;
    }
    if (!fcsp || !TvFcspIsAuthFrame(Entry)) {
        TvRcvElsPt24(Adapter, Entry);
        return TvPassContinue;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: Got a PURE IOCB\n");
    UCHAR message[TV_FCSP_RCV_BYTES];
    TvFcspRetrieveReceivedMessage24(Adapter, Entry, message);
    TvFcspReceiveAuthentication(Adapter, Entry, message);
    return TvPassContinue;
}

// An ABTS for a passed-up exchange: the exchange is terminated and the BA_ACC sent.
TvPass TvRspAbtsReceived(TvDeviceExtension* Adapter, PUCHAR Entry) {
    const TvAbtsReceivedIocb* abts = (const TvAbtsReceivedIocb*)Entry;
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvProcRspQueueMq: Got a IOCB_ABTS_RECEIVED_54 to abort pass-up ELS, RcvExchangeToAbort 0x%08x\n",
        abts->ExchangeToAbort);
    TvTerminateExchange(Adapter, abts->ExchangeToAbort);
    TvSendAbtsResponse(Adapter, Entry);
    return TvPassContinue;
}

// The status of a BA_ACC the driver sent: traced.
TvPass TvRspAbtsResponse(TvDeviceExtension* Adapter, const TvAbtsResponseStatus* Status) {
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvProcRspQueueMq: Got a IOSB_ABTS_RESPONSE_55, CS %04x ErrSubCode[1 2 3] %04x %04x %04x\n",
        Status->CompletionStatus, Status->ErrorSubcode1, Status->ErrorSubcode2,
        Status->ErrorSubcode3);
    return TvPassContinue;
}

// A type this driver does not take: a rejected request entry comes back with a non-zero entry
// status and ends its request; anything else is an invalid entry.
TvPass TvRspOther(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry) {
    if (Entry[3] == 0) {
        return TvRspInvalidEntry(Adapter, Queue, Entry);
    }
    TvDebugQueue(TV_DBG_ALWAYS, Adapter, Queue,
                 "TvProcRspQueueMq: Entry status error, StsEntry %p Type %x Status %x\n", Entry,
                 Entry[0], Entry[3]);
    TvRspDump(Adapter, Entry);
    const ULONG handle = FcReadLe32(Entry + 4);
    ULONG64 value = 0;
    if (!TvRspTakeSlot(Queue, TV_HANDLE_SLOT(handle), &value)) {
        return TvRspInvalidHandle(Adapter, Queue, handle, Entry[0]);
    }
    TvRspDecrement(Queue);
    if (TvIsRequestSignature(value)) {
        if (value == AQ_IOCB_SIG_NS_CMD) {
            Adapter->NsFailure = 1;
            TvIFProcComplete(Adapter);
        }
        return TvPassContinue;
    }
    PVOID srb = (PVOID)(ULONG_PTR)value;
    if ((Entry[2] & TV_SYS_DRIVER_INTERNAL) == 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
    }
    TvDeliverRequest(Adapter, srb);
    return TvPassContinue;
}

TvPass TvRspDispatch(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, PUCHAR Entry) {
    switch (Entry[0]) {
        case TV_ET_CONTINUATION_02:
        case TV_ET_CONTINUATION:
            TvDebugQueue(TV_DBG_FLOW, Adapter, Queue, "TvProcRspQueueMq: Continuation entry\n");
            return TvPassContinue;
        case TV_ET_STATUS:
            return TvRspStatus(Adapter, Queue, Entry);
        case TV_ET_MARKER:
            TvDebug(TV_DBG_FLOW, Adapter, "TvProcRspQueueMq: MARKER entry\n");
            return TvPassContinue;
        case TV_ET_STATUS_CONTINUATION:
            TvDebug(TV_DBG_FLOW, Adapter, "TvProcRspQueueMq: Status Continuation entry\n");
            return TvPassContinue;
        case TV_ET_QUEUE_FULL:
        case TV_ET_QUEUE_FULL2:
            return TvRspQueueFull(Adapter, Queue, Entry);
        case TV_ET_HANDLE_LIST:
            return TvRspHandleList(Adapter, Queue, Entry);
        case TV_ET_CT_PASSTHROUGH:
        case TV_ET_MAILBOX_IOCB:
        case TV_ET_LOGIN:
        case TV_ET_ELS_PASSTHROUGH:
            return TvRspPassThrough(Adapter, Queue, Entry);
        case TV_ET_VP_30:
        case TV_ET_VP_31:
        case TV_ET_EVFP:
            return TvRspVirtualPort(Adapter, Queue, Entry);
        case TV_ET_REPORT_ID_ACQUISITION:
        case TV_ET_STATUS_CONTINUATION_T1:
            TvProcVpEntry(Adapter, Entry, 0);
            return TvPassContinue;
        case TV_ET_PURE:
        case TV_ET_PURE2:
            return TvRspPure(Adapter, Queue, Entry);
        case TV_ET_ABTS_RECEIVED:
            return TvRspAbtsReceived(Adapter, Entry);
        case TV_ET_ABTS_RESPONSE:
            return TvRspAbtsResponse(Adapter, (const TvAbtsResponseStatus*)Entry);
        default:
            return TvRspOther(Adapter, Queue, Entry);
    }
}

// One out-pointer write for the whole pass: the queue's doorbell, or the response-out register.
VOID TvRspPublish(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue) {
    if (Queue->Flags & TV_QD_OWN_DOORBELL) {
        if (!TvUpdateRspQueueOutPointer(Adapter, Queue)) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: fail update response out\n");
        }
        return;
    }
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + TV_REG_RESPONSE_OUT),
                               Queue->ResponseOut);
    MemoryBarrier();
}

}  // namespace

// Runs at DIRQL (inline in the interrupt service), at DISPATCH (queue or adapter DPC, start-I/O)
// or in the caller's context (the interrupt service run by the mailbox engine's poll loop), with
// the lock that guards the queue held.
ULONG TvProcRspQueueMq(TvDeviceExtension* Adapter, ULONG QueueIndex) {
    TvQueueDescriptor* queue =
        TvGetQueueDescriptor(Adapter, TvQueueForMessage(Adapter, QueueIndex));
    if (queue == nullptr || queue->ResponseRing == nullptr) {
        return 0;
    }
    while (!TvRspStamped(queue->NextResponseEntry)) {
        PUCHAR entry = queue->NextResponseEntry;
        TvRspAdvance(queue);
        const TvPass pass = TvRspDispatch(Adapter, queue, entry);
        if (pass == TvPassEndNoPublish) {
            return 0;
        }
        if (pass == TvPassEndPublish) {
            break;
        }
        TvRspStamp(entry);
    }
    TvRspPublish(Adapter, queue);
    return 0;
}

// The fast-post ring: 4-byte successful completions, no status, sense or post-processing. Same
// context and lock as TvProcRspQueueMq.
ULONG TvProcRspQueueMq2G(TvDeviceExtension* Adapter, ULONG Queue) {
    TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, TvQueueForMessage(Adapter, Queue));
    if (queue == nullptr || queue->ResponseRing == nullptr) {
        return 0;
    }
    if (queue->NextFastPostEntry == nullptr) {
        queue->NextFastPostEntry = queue->ResponseRing + queue->ResponseOut * 4;
    }
    for (;;) {
        volatile USHORT* fast = (volatile USHORT*)queue->NextFastPostEntry;
        if (fast[1] == TV_FAST_FREE) {
            break;
        }
        const USHORT handle = fast[0];
        TvQueueDescriptor* holder = TvGetQueueDescriptor(Adapter, TV_FAST_HOLDING(handle));
        ULONG64 value = 0;
        if (!TvRspTakeSlot(holder, TV_FAST_SLOT(handle), &value) || TvIsRequestSignature(value)) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvProcRspQueueMq2G: INVALID handle %x sig %x rspptr %p\n", handle, fast[1],
                    queue->NextFastPostEntry);
            TvLogError(Adapter, nullptr, TV_ERR_INVALID_HANDLE, handle);
            TvRCPDebugDump24(Adapter, 0);
            return 0;
        }
        if (queue->ResponseOut == TV_RESPONSE_RING_ENTRIES - 1) {
            queue->ResponseOut = 0;
            queue->NextFastPostEntry = queue->ResponseRing;
        } else {
            queue->ResponseOut++;
            queue->NextFastPostEntry += 4;
        }
        PVOID srb = (PVOID)(ULONG_PTR)value;
        TvQueueDescriptor* request = TvSrbx(srb)->Queue;
        if (request == nullptr) {
            request = queue;
        }
        TvRspDecrement(holder);
        TvRspSetGood(srb);
        request->GoodRequestQueue++;
        holder->GoodHoldingQueue++;
        TvDeliverRequest(Adapter, srb);
        fast[1] = TV_FAST_FREE;
    }
    TvRspPublish(Adapter, queue);
    return 0;
}

// Drains a queue's pending list from its head: submitted while the adapter is ready and the
// device online, put back at the head when the ring is full, parked on the retry list while
// the device may come back, else completed with SELECTION_TIMEOUT. TRUE when it stopped on a
// full ring. Caller holds the lock that guards the queue.
BOOLEAN TvRestartPendingList(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue) {
    while (Queue->PendingHead != nullptr) {
        PVOID srb = Queue->PendingHead;
        TvDequeueCommand(Adapter, srb);
        TvDeviceDataEntry* device = (TvDeviceDataEntry*)TvSrbx(srb)->Device;
        const UCHAR state = device != nullptr ? device->DeviceState : (UCHAR)TV_DS_OFFLINE;
        if (Adapter->AdapterState == TV_AS_READY && state == TV_DS_ONLINE) {
            if (!TvSendCommandToRcpMq(Adapter, srb)) {
                TvQueueCommandTop(Adapter, srb);
                return TRUE;
            }
        } else if ((Adapter->AdapterFlags & TV_AF_DISABLED) == 0 && state != TV_DS_OFFLINE) {
            TvQueueRetryCommand(Adapter, srb);
        } else {
            SrbSetSrbStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
            TvDeliverRequest(Adapter, srb);
        }
    }
    return FALSE;
}

// The queue's DPC (DISPATCH): its lock, one pass, then its pending list when nobody else drains
// it.
VOID TvProcRspQueue(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID Queue, PVOID QueueIndex) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(Dpc);
    TvDeviceExtension* adapter = (TvDeviceExtension*)HwDeviceExtension;
    TvQueueDescriptor* queue = (TvQueueDescriptor*)Queue;
    const ULONG index = (ULONG)(ULONG_PTR)QueueIndex;
    if (adapter->AdapterFlags & TV_AF_STOPPED) {
        return;  // the stop empties the lists and releases the rings
    }
    const BOOLEAN perQueue = TvRspPerQueueSubmission(adapter);
    const USHORT ready = TV_DPC_READY | TV_DPC_RESPONSES_IN_DPC;
    STOR_LOCK_HANDLE handle = {};
    BOOLEAN queueLock = FALSE;
    BOOLEAN startIoLock = FALSE;
    if (perQueue && (adapter->ExtraFlags4 & TV_XF4_BIO_STARTIO_LOCK) == 0) {
        queueLock = TvAcquireQueueLock(adapter, queue, &handle) == 0;
    } else if ((adapter->DpcWord & ready) == ready) {
        StorPortAcquireSpinLock(adapter, StartIoLock, nullptr, &handle);
        startIoLock = TRUE;
    }
    TvDebugQueue(TV_DBG_STARTUP, adapter, queue, "TvProcRspQueue pde %x pqd %x cr %x\n", adapter,
                 queue, (ULONG)((PUCHAR)queue - (PUCHAR)adapter->QueueDescriptors));
    TvProcRspQueueMq(adapter, index);
    if ((adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) == 0 && !perQueue) {
        TvRestartPendingList(adapter, queue);
    }
    if (queueLock) {
        TvReleaseQueueLock(adapter, queue, &handle);
    } else if (startIoLock) {
        StorPortReleaseSpinLock(adapter, &handle);
    }
}
