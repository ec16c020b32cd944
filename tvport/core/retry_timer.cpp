// The retry timer: the adapter's only periodic work, once a second for the adapter's life. Owns
// the order of the tick's work; the work itself belongs to the dump, recovery and the Parts it
// calls. Must not touch the rings or the chip itself.
#include "tvport/core/recovery.h"

#include "tvport/diag/dump.h"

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

}  // namespace

// Stand-in until T6-tvport-timer-recovery: dump ticks, the stopped and re-initialisation guards,
// the pause end, the recovery a declined dump requested, and the re-arm. DISPATCH_LEVEL under
// Storport's timer serialisation (the start-I/O lock); takes no lock of its own. Every path
// re-arms except the two guards on the record.
VOID TvRetryTimer(PVOID DeviceExtension) {
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (adapter == nullptr) {
        TvDebug(TV_DBG_ALWAYS, adapter, "TvRetryTimer: Invalid pDevExt %x", adapter);
        return;
    }
    if ((adapter->Qom & TV_QOM_NUMA_PERF) && adapter->QueueDescriptorTable == nullptr) {
        TvDebug(TV_DBG_ALWAYS, adapter, "TvRetryTimer: NULL qdt");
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
    }
    TvRtRearm(adapter);
}
