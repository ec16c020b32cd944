// The adapter DPC: works off what the interrupt service and the event handler left as work bits,
// in a fixed order: queue 0's responses, the interrupt side's ring work, the firmware dump, the
// cleanup after a reset, discovery with the bus change that follows a finished update, and the
// restart of the queues' pending lists. Runs at DISPATCH holding the start-I/O lock once the
// DPCs are ready, or inline in the interrupt service (its lock) before that.
#include "tvport/core/io.h"
#include "tvport/core/isr.h"
#include "tvport/core/queues.h"
#include "tvport/core/recovery.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/fcsp.h"

#define TV_AF_RSCN_WAITING 0x01000000
#define TV_AF_DPC_WORK \
    (TV_AF_SYSTEM_ERROR | TV_AF_CLEANUP_AFTER_RESET | TV_AF_PORT_UPDATE | TV_AF_RSCN_WAITING)
#define TV_EF_NIC_RESET 0x00200000
#define TV_UPDATE_DONE 0
#define TV_UPDATE_AGAIN 1
#define TV_UPDATE_FATAL 2
#define TV_UPDATE_PENDING_BLOCKING 0x0FFF  // bit 0 and bits 1 to 11 of the update-pending word
#define TV_MESSAGE_NONE 0xFFFFFFFF

namespace {

BOOLEAN TvDpcReady(TvDeviceExtension* Adapter) {
    const USHORT both = TV_DPC_READY | TV_DPC_RESPONSES_IN_DPC;
    return (Adapter->DpcWord & both) == both;
}

BOOLEAN TvDpcQueue0HasResponses(TvDeviceExtension* Adapter) {
    TvQueueDescriptor* q = TvGetQueueDescriptor(Adapter, 0);
    return q != nullptr && q->NextResponseEntry != nullptr &&
           *(volatile ULONG*)(q->NextResponseEntry + TV_RING_ENTRY_BYTES - 4) !=
               TV_RESPONSE_UNWRITTEN;
}

// Queue 0 is drained here whenever its next entry is written. (Leaving it to its own DPC when it
// has a doorbell of its own would lose it: the interrupt service announces queue 0's responses
// to this DPC alone.) The start-I/O lock held here serialises this with queue 0's own DPC.
BOOLEAN TvDpcDrainsQueue0(TvDeviceExtension* Adapter, ULONG QueueIndex) {
    UNREFERENCED_PARAMETER(QueueIndex);
    return TvDpcQueue0HasResponses(Adapter);
}

// Request ring 0's entries that the interrupt side asked for: written here, under the lock
// every other writer of that ring holds.
VOID TvDpcRingWork(TvDeviceExtension* Adapter) {
    if (Adapter->WorkFlags & TV_WORK_STOP_AUTO_DMA) {
        Adapter->WorkFlags &= ~TV_WORK_STOP_AUTO_DMA;
        const ULONG result = TvIssueStopAutoDmaMbxIocb(Adapter, Adapter->StopAutoDmaArgument);
        if (result != 0) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvDpcRoutine: stop auto DMA not sent (%x)\n", result);
        }
    }
    if (Adapter->WorkFlags & TV_WORK_FCSP_NEGOTIATE) {
        Adapter->WorkFlags &= ~TV_WORK_FCSP_NEGOTIATE;
        TvFcspSendAuthNegotiate(Adapter);
    }
}

// Discovery work while port updates or RSCNs are waiting; then the move to ready and the bus
// change when the last update completed.
VOID TvDpcDiscovery(TvDeviceExtension* Adapter, BOOLEAN* Fatal) {
    ULONG last = TV_UPDATE_AGAIN;  // a run without an update counts as not done
    while (Adapter->AdapterFlags & (TV_AF_PORT_UPDATE | TV_AF_RSCN_WAITING)) {
        if (Adapter->AdapterFlags & TV_AF_RSCN_WAITING) {
            if (Adapter->SnsState == 0) {
                Adapter->AdapterFlags &= ~TV_AF_PORT_UPDATE_MORE;
                TvIFProcRscnEntry(Adapter);
                Adapter->AdapterFlags &= ~TV_AF_RSCN_WAITING;
            }
            break;
        }
        Adapter->AdapterFlags &= ~(TV_AF_PORT_UPDATE | TV_AF_PORT_UPDATE_MORE);
        last = TvUpdateDeviceDatabase(Adapter);
        if (Adapter->AdapterFlags & TV_AF_MAILBOX_OUTSTANDING) {
            last = TV_UPDATE_AGAIN;  // deferred to the next DPC: not a complete update
            break;
        }
        if (last == TV_UPDATE_FATAL) {
            TvRCPDebugDump24(Adapter, 0);
            *Fatal = TRUE;
            return;
        }
        if (last == TV_UPDATE_AGAIN) {
            Adapter->AdapterFlags &= ~TV_AF_FULL_FABRIC_UPDATE;
            if (Adapter->AdapterFlags & TV_AF_FULL_FABRIC_UPDATE) {
                break;
            }
        }
    }
    if (last == TV_UPDATE_DONE && Adapter->AdapterState == TV_AS_PORT_UPDATE &&
        Adapter->SnsState == 0) {
        Adapter->AdapterState = TV_AS_READY;
        Adapter->LoopDownCount = 0;
        Adapter->LinkDownTimerArmed = 1;
        const BOOLEAN due =
            Adapter->BusChangeMode >= 2 ||
            (Adapter->BusChangeMode == 1 && Adapter->NotReadyCount == 0 && Adapter->AddedCount > 0);
        if (due && (Adapter->UpdatePending & TV_UPDATE_PENDING_BLOCKING) == 0) {
            TvDebug(TV_DBG_STARTUP, Adapter, "TvDpcRoutine: nNotRdy %x nAdd %x AS %x\n",
                    Adapter->NotReadyCount, Adapter->AddedCount, Adapter->AdapterState);
            TvNotifyBusChange(Adapter, Adapter->BusChange);
        }
        Adapter->AddedCount = 0;
    }
}

// The pending lists of every queue, unless build-I/O submits on its own queues.
VOID TvDpcRestartPending(TvDeviceExtension* Adapter) {
    const BOOLEAN perQueue = (Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) == 0 &&
                             Adapter->NumRqs > 1 && (Adapter->ExtraFlags4 & TV_XF4_BIO_ONLY);
    if (perQueue) {
        return;
    }
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue != nullptr && TvRestartPendingList(Adapter, queue)) {
            Adapter->DpcRequested = 1;  // the next interrupt schedules the DPC again
        }
    }
}

}  // namespace

VOID TvAdapterDpc(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID SystemArgument1,
                  PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    TvDpcRoutine((TvDeviceExtension*)HwDeviceExtension, 0);
}

// DISPATCH with the start-I/O lock taken here once the DPCs are ready; inline from the interrupt
// service (DIRQL, its lock) before. Nothing runs while a dump is captured or the adapter stops.
VOID TvDpcRoutine(TvDeviceExtension* Adapter, ULONG QueueIndex) {
    TV_ASSERT_IRQL_AT_LEAST(DISPATCH_LEVEL);
    if ((Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) || (Adapter->AdapterFlags & TV_AF_STOPPED)) {
        return;
    }
    STOR_LOCK_HANDLE handle = {};
    const BOOLEAN locked = TvDpcReady(Adapter);
    if (locked) {
        StorPortAcquireSpinLock(Adapter, StartIoLock, nullptr, &handle);
    }
    if (TvDpcDrainsQueue0(Adapter, QueueIndex)) {
        TvProcRspQueueMq(Adapter, TV_MESSAGE_NONE);
    }
    Adapter->DpcRequested = 0;
    TvDpcRingWork(Adapter);

    BOOLEAN stop = FALSE;
    if (Adapter->AdapterFlags & TV_AF_DPC_WORK) {
        if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
            if ((Adapter->ExtendedFlags & TV_EF_NIC_RESET) == 0) {
                TvRCPDebugDump24(Adapter, 0);
            } else {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvDpcRoutine: system error after NIC reset, firmware dump skipped\n");
            }
            stop = TRUE;  // nothing else until the adapter has been reset
        }
        if (!stop && (Adapter->AdapterFlags & TV_AF_CLEANUP_AFTER_RESET)) {
            TvCleanupAfterReset(Adapter);
            Adapter->AdapterFlags &= ~TV_AF_CLEANUP_AFTER_RESET;
        }
        if (!stop) {
            TvDpcDiscovery(Adapter, &stop);
        }
    }
    if (!stop) {
        TvDpcRestartPending(Adapter);
    }
    if (locked) {
        StorPortReleaseSpinLock(Adapter, &handle);
    }
}
