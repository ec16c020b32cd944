// The retry timer: the adapter's only periodic work, once a second for the adapter's life. Owns
// the order of the tick's work; the work itself belongs to the dump, recovery and the Parts it
// calls. Must not touch the rings or the chip itself.
#include "tvport/core/recovery.h"

#include "tvport/core/io.h"
#include "tvport/core/iocb.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/rcv_els.h"

// The retry queue: a request waits while its device is not ready, one tick at a time, until
// its time-out less this margin (and only when the time-out is above the floor).
#define TV_RQ_NOT_READY_FLOOR 3
#define TV_RQ_NOT_READY_MARGIN 4

namespace {

VOID TvRtRearm(TvDeviceExtension* Adapter) {
    StorPortNotification(RequestTimerCall, Adapter, TvRetryTimer, (ULONG)TV_RETRY_TIMER_PERIOD_US);
}

// One tick of a running capture: a flash access cannot hold the adapter during a dump; the
// dump delay lets ticks pass between the capture's parts.
VOID TvRtDumpTick(TvDeviceExtension* Adapter) {
    Adapter->AdditionalFlags &= (UCHAR)~TV_ADF_FLASH_ACCESS;
    if (Adapter->FwDumpDelay != 0) {
        Adapter->FwDumpDelay--;
        return;
    }
    TvRCPTraceDebugDump24(Adapter, Adapter->FwDumpReason);
}

// The end of a Storport pause: the pause count runs down once a second.
VOID TvRtPauseTick(TvDeviceExtension* Adapter) {
    if (Adapter->PauseSeconds != 0) {
        Adapter->PauseSeconds--;
    }
    TvDebug(TV_DBG_STARTUP, Adapter, "TvRetryTimer: flag %x Pause %x", Adapter->AdapterFlags,
            Adapter->PauseSeconds);
    if (Adapter->PauseSeconds == 0) {
        StorPortResume(Adapter);
        Adapter->AdapterFlags &= ~TV_AF_PAUSED;
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: Pause expires %x %x", Adapter->AdapterFlags,
                Adapter->PauseSeconds);
    }
}

// A ready device's request goes out again: the loop ID and port ID it has now, and the firmware
// time-out less the seconds it waited (command entries only).
VOID TvRqResubmit(TvDeviceExtension* Adapter, PVOID Srb, TvDeviceDataEntry* Device) {
    TvSrbExtension* extension = TvSrbx(Srb);
    TvIocb* entry = (TvIocb*)extension->Entries;
    if (entry->EntryType == TV_ET_COMMAND || entry->EntryType == TV_ET_COMMAND_IU) {
        // Both command layouts keep the loop ID, time-out and port ID in the same places.
        TvCommandIocb* command = (TvCommandIocb*)entry;
        command->LoopId = Device->LoopId;
        command->PortId[0] = Device->PortId[2];
        command->PortId[1] = Device->PortId[1];
        command->PortId[2] = Device->PortId[0];
        command->Timeout =
            TvCommandTimeout(Adapter, (USHORT)SrbGetTimeOutValue(Srb), extension->WaitSeconds);
    }
    TvSendOrQueueCommand(Adapter, Srb);
}

}  // namespace

static_assert(FIELD_OFFSET(TvIuCommandIocb, LoopId) == FIELD_OFFSET(TvCommandIocb, LoopId));
static_assert(FIELD_OFFSET(TvIuCommandIocb, Timeout) == FIELD_OFFSET(TvCommandIocb, Timeout));
static_assert(FIELD_OFFSET(TvIuCommandIocb, PortId) == FIELD_OFFSET(TvCommandIocb, PortId));

UCHAR TvRetryQueue(TvDeviceExtension* Adapter, PVOID Unused) {
    UNREFERENCED_PARAMETER(Unused);
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue == nullptr) {
            continue;
        }
        PVOID srb = queue->RetryHead;
        while (TvIsSrbEntry(Adapter, srb)) {
            TvSrbExtension* extension = TvSrbx(srb);
            PVOID next = extension->Link;  // the request may leave the list below
            TvDeviceDataEntry* device = (TvDeviceDataEntry*)extension->Device;
            const ULONG to = SrbGetTimeOutValue(srb);
            const USHORT w = extension->WaitSeconds;
            UCHAR path = 0;
            UCHAR target = 0;
            UCHAR lun = 0;
            TvSrbAddress(srb, &path, &target, &lun);
            const UCHAR ds = device != nullptr ? device->DeviceState : (UCHAR)TV_DS_OFFLINE;
            if (ds == TV_DS_ONLINE && Adapter->AdapterState == TV_AS_READY) {
                TvDequeueRetryCommand(Adapter, srb);
                TvRqResubmit(Adapter, srb, device);
            } else if (ds != TV_DS_OFFLINE) {
                if (to > TV_RQ_NOT_READY_FLOOR && w < to - TV_RQ_NOT_READY_MARGIN) {
                    extension->WaitSeconds++;
                    TvDebug(TV_DBG_STARTUP, Adapter,
                            "%x:%x:TvRetryQueue: Srb=%p to=%x Tid=%x Lun=%x retrycnt=%x, ds=%x not "
                            "rdy, bump retry cnt\n",
                            Adapter->DeviceId, Adapter, srb, to, target, lun, w, ds);
                } else {
                    TvDequeueRetryCommand(Adapter, srb);
                    SrbSetSrbStatus(srb, SRB_STATUS_TIMEOUT);
                    TvDebug(TV_DBG_ERROR, Adapter,
                            "%x:%x:TvRetryQueue: Srb=%p to=%x PathId=%x Tid=%x Lun=%x retrycnt=%x, "
                            "ds=%x not rdy, return SELTO %x\n",
                            Adapter->DeviceId, Adapter, srb, to, path, target, lun, w, ds,
                            SRB_STATUS_TIMEOUT);
                    TvDeliverRequest(Adapter, srb);
                }
            } else {
                TvDequeueRetryCommand(Adapter, srb);
                SrbSetSrbStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
                TvDebug(TV_DBG_ERROR, Adapter,
                        "%x:%x:TvRetryQueue: Srb=%p to=%x Pathid=%x Tid=%x Lun=%x retrycnt=%x, "
                        "ds=%x OFFLINE, return SELTO %x\n",
                        Adapter->DeviceId, Adapter, srb, to, path, target, lun, w, ds,
                        SRB_STATUS_SELECTION_TIMEOUT);
                TvDeliverRequest(Adapter, srb);
            }
            srb = next;
        }
    }
    return 1;
}

// Stand-in until the full tick lands: dump ticks, the stopped and re-initialisation guards, the
// pause end, the recovery a declined dump requested, the retry queue, and the re-arm.
// DISPATCH_LEVEL under Storport's timer serialisation (the start-I/O lock); takes no lock of its
// own. Every path re-arms except the guard of a missing record.
VOID TvRetryTimer(PVOID DeviceExtension) {
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (adapter == nullptr) {
        TvDebug(TV_DBG_ALWAYS, adapter, "TvRetryTimer: Invalid pDevExt %x", adapter);
        return;
    }
    if ((adapter->Qom & TV_QOM_NUMA_PERF) && adapter->QueueDescriptorTable == nullptr) {
        // A Stop frees the table and the start re-arms no timer that is still marked armed:
        // without the re-arm no periodic work would run after a Restart.
        TvDebug(TV_DBG_ALWAYS, adapter, "TvRetryTimer: NULL qdt");
        TvRtRearm(adapter);
        return;
    }

    if (adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) {
        TvRtDumpTick(adapter);
    } else if (adapter->AdapterFlags & TV_AF_STOPPED) {
        // A stopped adapter keeps the timer running idle.
    } else if ((adapter->AdapterFlags & (TV_AF_RESTART | TV_AF_DISABLED)) == TV_AF_RESTART) {
        // A re-initialisation is running (the tick can fall into one of its stalls): no pause
        // or recovery work may meet it half done.
        TvDebug(TV_DBG_ERROR, adapter, "TvRetryTimer: HBA is in REINIT State %x",
                adapter->AdapterFlags);
    } else {
        // The pause runs down before any recovery work of the tick, as in the full tick.
        if (adapter->AdapterFlags & TV_AF_PAUSED) {
            TvRtPauseTick(adapter);
        }
        if (adapter->AdapterFlags & TV_AF_RECOVERY_REQUESTED) {
            // A declined dump left its recovery here; a stopped or re-initialising adapter
            // keeps the request for a later tick.
            adapter->AdapterFlags &= ~TV_AF_RECOVERY_REQUESTED;
            TvDebug(TV_DBG_ERROR, adapter, "TvRetryTimer: recovery requested without a dump, AF %x",
                    adapter->AdapterFlags);
            (VOID) TvProcessSystemError(adapter);
        }
        TvRcvElsTimerTick(adapter);
        // The retry queue, while the link is ready or down (the link-down count-down and the
        // name-server checks that gate it come with discovery).
        if ((adapter->AdapterFlags & TV_AF_DISABLED) == 0) {
            (VOID) TvRetryQueue(adapter, nullptr);
        }
    }
    TvRtRearm(adapter);
}
