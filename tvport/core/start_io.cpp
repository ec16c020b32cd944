// Start-I/O: completes what build-I/O answered, submits prepared commands (or parks them while
// the adapter or device is not ready) and dispatches every other SRB function after its gates:
// management requests (routed by mgmt/ioctl.cpp), WMI, resets, aborts, shutdown and dump
// pointers. Runs under Storport's start-I/O lock at DISPATCH; queue 0's ring is written under
// that lock.
#include "tvport/caching/caching.h"
#include "tvport/core/io.h"
#include "tvport/core/iocb.h"
#include "tvport/core/queues.h"
#include "tvport/core/recovery.h"
#include "tvport/core/srbext.h"
#include "tvport/core/textlib.h"
#include "tvport/mgmt/ioctl.h"
#include "tvport/mgmt/wmi.h"

#define TV_PAUSE_NOT_READY_SECONDS 1

namespace {

BOOLEAN TvCodeIn(PSRB_IO_CONTROL Header, const ULONG* Codes, ULONG Count) {
    if (Header == nullptr) {
        return FALSE;
    }
    for (ULONG i = 0; i < Count; i++) {
        if (Header->ControlCode == Codes[i]) {
            return TRUE;
        }
    }
    return FALSE;
}

// The gates of a non-SCSI request: FALSE when a dump, a flash access or a disabled adapter
// refuses it.
BOOLEAN TvPassesGates(TvDeviceExtension* Adapter, PVOID Srb) {
    static const ULONG kDuringDump[] = {TV_IOCTL_TRACE_COPY, TV_IOCTL_TRACE_LEVEL,
                                        TV_IOCTL_TRACE_PARAMETERS};
    static const ULONG kDuringFlash[] = {TV_IOCTL_OPTION_ROM_WRITE, TV_IOCTL_OPTION_ROM_READ,
                                         TV_IOCTL_OPTION_ROM_LAYOUT};
    static const ULONG kWhileDisabled[] = {TV_IOCTL_QUERY,           TV_IOCTL_OPTION_ROM_WRITE,
                                           TV_IOCTL_NVRAM_READ,      TV_IOCTL_NVRAM_WRITE,
                                           TV_IOCTL_OPTION_ROM_READ, TV_IOCTL_OPTION_ROM_LAYOUT};
    PSRB_IO_CONTROL header = TvIoControlHeader(Srb);
    if ((Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) &&
        !TvCodeIn(header, kDuringDump, RTL_NUMBER_OF(kDuringDump))) {
        return FALSE;
    }
    if ((Adapter->AdditionalFlags & TV_ADF_FLASH_ACCESS) &&
        !TvCodeIn(header, kDuringFlash, RTL_NUMBER_OF(kDuringFlash))) {
        return FALSE;
    }
    if ((Adapter->AdapterFlags & TV_AF_DISABLED) &&
        !TvCodeIn(header, kWhileDisabled, RTL_NUMBER_OF(kWhileDisabled))) {
        return FALSE;
    }
    return TRUE;
}

VOID TvComplete(TvDeviceExtension* Adapter, PVOID Srb, UCHAR Status) {
    SrbSetSrbStatus(Srb, Status);
    TvDeliverRequest(Adapter, Srb);
}

// A target or LUN reset or an abort: completed here unless an entry went out for it (status
// PENDING); the entry's status then completes it.
VOID TvStartReset(TvDeviceExtension* Adapter, PVOID Srb,
                  BOOLEAN (*Handler)(TvDeviceExtension*, PVOID)) {
    Handler(Adapter, Srb);
    if (SrbGetSrbStatus(Srb) != SRB_STATUS_PENDING) {
        TvDeliverRequest(Adapter, Srb);
    }
}

// Every function other than execute-SCSI, after its gates.
VOID TvStartOtherFunction(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    extension->Flags |= SRBX_STARTED;
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    extension->Device = TvSrbDevice(Adapter, Srb);
    if (!TvPassesGates(Adapter, Srb)) {
        TvComplete(Adapter, Srb, SRB_STATUS_ERROR);
        return;
    }
    if (extension->Device == nullptr) {
        TvDebug(TV_DBG_STARTUP, Adapter, "%x:%x:TvStartIo: Path %x Target %x is out of range\n",
                Adapter->DeviceId, Adapter->SlotNumber, (ULONG)path * 128, target);
        TvComplete(Adapter, Srb, SRB_STATUS_SELECTION_TIMEOUT);
        return;
    }
    const ULONG function = SrbGetSrbFunction(Srb);
    switch (function) {
        case SRB_FUNCTION_IO_CONTROL:
            TvStartIoControl(Adapter, Srb);
            break;
        case SRB_FUNCTION_SHUTDOWN:
            TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%x:TvStartIo: Shutdown %x\n", Adapter->DeviceId,
                    Adapter->SlotNumber, path, function);
            TvComplete(Adapter, Srb, SRB_STATUS_SUCCESS);
            break;
        case SRB_FUNCTION_ABORT_COMMAND:
        case SRB_FUNCTION_TERMINATE_IO:
            TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%x:TvStartIo: Terminate/Abort %x\n",
                    Adapter->DeviceId, Adapter->SlotNumber, path, function);
            TvStartReset(Adapter, Srb, TvAbortCommand);
            break;
        case SRB_FUNCTION_RESET_BUS: {
            TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%x:TvStartIo: Reset bus %x\n", Adapter->DeviceId,
                    Adapter->SlotNumber, path, function);
            const BOOLEAN reset = TvResetBus(Adapter, 0);
            TvComplete(Adapter, Srb, reset ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
            break;
        }
        case SRB_FUNCTION_RESET_DEVICE:
            TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%x:TvStartIo: Reset device %x\n",
                    Adapter->DeviceId, Adapter->SlotNumber, path, function);
            TvStartReset(Adapter, Srb, TvResetDevice);
            break;
        case SRB_FUNCTION_WMI:
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvStartIo: WMI request wDeviceId:%x pDevExt:%x pSrb:%x: OriginalRequest %x\n",
                    Adapter->DeviceId, Adapter, Srb, SrbGetOriginalRequest(Srb));
            TvWmiSrb(Adapter, Srb);
            break;
        case SRB_FUNCTION_RESET_LOGICAL_UNIT:
            TvDebug(TV_DBG_ERROR, Adapter, "%x:%x:%x:TvStartIo: Reset lun %x\n", Adapter->DeviceId,
                    Adapter->SlotNumber, path, function);
            TvStartReset(Adapter, Srb, TvResetLun);
            break;
        case SRB_FUNCTION_DUMP_POINTERS:
            TvHandleDumpPointersSrb(Adapter, Srb);
            TvDeliverRequest(Adapter, Srb);
            break;
        default:
            TvDebug(TV_DBG_ALWAYS, Adapter, "%x:%x:%x:TvStartIo: Unsupported function %x\n",
                    Adapter->DeviceId, Adapter->SlotNumber, path, function);
            TvComplete(Adapter, Srb, SRB_STATUS_INVALID_REQUEST);
            break;
    }
}

// A queue for the request (step 3 of start-I/O): the QoS index of the target's port picks its
// queue when QoS queues are on; NULL for requests that get none.
TvQueueDescriptor* TvStartIoQueue(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    const ULONG function = SrbGetSrbFunction(Srb);
    if (function == SRB_FUNCTION_POWER || function == SRB_FUNCTION_PNP ||
        (extension->Flags & SRBX_STATUS_SET)) {
        return nullptr;
    }
    const ULONG normal = TvNormalQueueIndex(Adapter, extension->MessageId);
    if (function != SRB_FUNCTION_EXECUTE_SCSI || Adapter->NumCqs <= 1) {
        return TvGetQueueDescriptor(Adapter, Adapter->NumCqs <= 1 ? 0 : normal);
    }
    const BOOLEAN single = (Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) != 0;
    const ULONG fallback = single ? 1 : normal;
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)extension->Device;
    if ((Adapter->Qom & TV_QOM_FIXED_QOS_TABLE) == 0 || device == nullptr) {
        return TvGetQueueDescriptor(Adapter, fallback);
    }
    ULONG qos = Adapter->VpTable[device->VpIndex].QosIndex;
    if (qos > (ULONG)Adapter->QosGroupCount + 1) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvStartIo: invalid qos idx %x\n", qos);
        qos = 0;
    }
    ULONG q = fallback;
    if (single) {
        q = 1 + qos;
    } else if (Adapter->Qom & TV_QOM_FULL_QOS_GROUPS) {
        q = qos * Adapter->NumCqs + normal;
    } else if (qos != 0) {
        q = Adapter->NumCqs + qos - 1;
    }
    TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
    if (qos != 0 && (queue == nullptr || (queue->Flags & TV_QD_REGISTERED) == 0)) {
        queue = TvGetQueueDescriptor(Adapter, fallback);
    }
    return queue;
}

BOOLEAN TvSendOrQueueSynchronized(PVOID DeviceExtension, PVOID Context) {
    return TvSendOrQueueCommand((TvDeviceExtension*)DeviceExtension, Context);
}

// Response polling from start-I/O (`AdapterFlags` bit 25): the request's response queue is
// processed here when it holds a new entry.
VOID TvPollResponses(TvDeviceExtension* Adapter, PVOID Srb) {
    if ((Adapter->AdapterFlags & TV_AF_CONNECTION_5_6) == 0) {
        return;
    }
    ULONG q = TvSrbx(Srb)->MessageId;
    if (q == TV_MQ_INVALID_MESSAGE || q >= Adapter->NumCqs) {
        q = 0;
    }
    if (Adapter->ExtendedFlags & TV_EF_MQ2) {
        if (q == 0) {
            TvProcRspQueueMq2G(Adapter, 0);
        }
        return;
    }
    TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
    if (queue == nullptr || queue->ResponseRing == nullptr || queue->NextResponseEntry == nullptr) {
        return;
    }
    const PULONG last = (PULONG)(queue->NextResponseEntry + TV_RING_ENTRY_BYTES - sizeof(ULONG));
    if (*(volatile ULONG*)last != TV_RESPONSE_UNWRITTEN) {
        TvProcRspQueueMq(Adapter, q);
    }
}

// Parks a command while the adapter or device is not ready: on the retry list, or with
// build-I/O submission a one-second device pause and BUSY, so that Storport retries.
VOID TvParkNotReady(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    extension->Flags |= SRBX_STARTED;
    extension->WaitSeconds = 0;
    if (!TvBuildIoSubmits(Adapter) && extension->Queue != nullptr) {
        TvQueueRetryCommand(Adapter, Srb);
        return;
    }
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    StorPortPauseDevice(Adapter, path, target, lun, TV_PAUSE_NOT_READY_SECONDS);
    TvComplete(Adapter, Srb, SRB_STATUS_BUSY);
}

// The stage a request reaches start-I/O in, from the marks build-I/O left on it.
enum TvStartStage {
    TvStageAnswered,       // build-I/O set its status: only completed here
    TvStageBuilt,          // its entries are prepared: submitted
    TvStageParked,         // prepared while the adapter or device was not ready: parked
    TvStageOtherFunction,  // not an execute-SCSI request: dispatched by function
    TvStageUnprepared      // build-I/O did not see it: prepared here first
};

TvStartStage TvStartIoStage(const TvSrbExtension* Extension) {
    if (Extension->Flags & SRBX_STATUS_SET) {
        return TvStageAnswered;
    }
    if (Extension->Flags & SRBX_BUILT) {
        return TvStageBuilt;
    }
    if (Extension->Flags & SRBX_BUILT_NOT_READY) {
        return TvStageParked;
    }
    if (Extension->Flags & SRBX_NOT_SCSI) {
        return TvStageOtherFunction;
    }
    return TvStageUnprepared;
}

// A prepared command: counted, then submitted on its queue (BUSY when it has none).
VOID TvSubmitBuilt(TvDeviceExtension* Adapter, PVOID Srb) {
    TvSrbExtension* extension = TvSrbx(Srb);
    TvCountRequest(Adapter, Srb);
    extension->Flags |= SRBX_STARTED;
    TvSetQueueDepthOnInquiry(Adapter, Srb,
                             "TvStartIo: (fd2 and bio) Unsuccessful SetDeviceQueueDepth \n");
    if (extension->Queue == nullptr) {
        TvComplete(Adapter, Srb, SRB_STATUS_BUSY);
    } else if (extension->Queue->Flags & TV_QD_ALWAYS) {
        TvSendOrQueueCommand(Adapter, Srb);
    } else {
        StorPortSynchronizeAccess(Adapter, TvSendOrQueueSynchronized, Srb);
    }
}

}  // namespace

BOOLEAN TvStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (TvIsCachingFamily(adapter)) {
        return TvKWStartIo(adapter, Srb);
    }
    TvSrbExtension* extension = TvSrbx(Srb);
    TvStartStage stage = TvStartIoStage(extension);
    if (stage == TvStageUnprepared) {
        const BOOLEAN goOn = TvPrepareRequest(adapter, Srb, FALSE);
        if (!goOn) {
            return TRUE;  // prepared by the build path, which completed it
        }
        stage = TvStartIoStage(extension);
    }
    const ULONG function = SrbGetSrbFunction(Srb);
    extension->MessageId = function == SRB_FUNCTION_EXECUTE_SCSI ? TvGetMid(adapter, Srb) : 0;
    extension->Queue = TvStartIoQueue(adapter, Srb);

    switch (stage) {
        case TvStageAnswered:
            extension->Flags |= SRBX_STARTED;
            StorPortNotification(RequestComplete, adapter, Srb);
            return TRUE;
        case TvStageBuilt:
            TvSubmitBuilt(adapter, Srb);
            break;
        case TvStageParked:
            TvParkNotReady(adapter, Srb);
            break;
        case TvStageOtherFunction:
        case TvStageUnprepared:
            TvStartOtherFunction(adapter, Srb);
            break;
    }
    TvPollResponses(adapter, Srb);
    return TRUE;
}
