// The caching family's one-second timer: reachability, the delayed start, critical temperature,
// the warm-reset wait, the offline sweep and the heartbeat, pauses, the disabled adapter, port
// updates, time-outs and the DPC kick. DISPATCH, under the start-I/O lock Storport holds around
// the timer; re-arms itself on every path.
#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"

// The counts below are in ticks and match wall-clock seconds only because the timer is armed with
// a one-second period; a change of KW_TIMER_PERIOD_US stretches or shrinks each of these waits.
#define KW_HEARTBEAT_COUNTDOWN 3
#define KW_HEARTBEAT_MISSING 2
#define KW_SWEEP_TICKS 5
#define KW_CRITICAL_READ_TICKS 60
#define KW_RECOVERY_FIRST_POLL 10
#define KW_RECOVERY_LIMIT 120
#define KW_RECOVERY_LONG_LIMIT 600
#define KW_DISABLED_RETRY_SECONDS 240
#define KW_DISABLED_MESSAGES 5
#define KW_EF_KEEP_ENABLED 0x80  // `ef` bit 7: never set for this family

namespace {

// How the rest of the tick runs: ToPause counts down the pause, then does the disabled-adapter
// step, the work and the kick; ToKick jumps straight to the kick; Rearm ends the tick at once, so
// neither a pause nor an ioctl time-out advances. GoOn is the starting value, and it also stands
// when the adapter is unreachable.
enum TvKWTickNext { TvKWGoOn, TvKWToPause, TvKWToKick, TvKWRearm };

// RequestTimerCall fires once per request, so a return from TvKWTimer without this call would stop
// supervision for good.
VOID TvKWArmTimer(TvDeviceExtension* Adapter) {
    StorPortNotification(RequestTimerCall, Adapter, TvKWTimer, (ULONG)KW_TIMER_PERIOD_US);
}

// Step 2. FALSE when the adapter counts as gone (the tick goes on at the disabled-adapter step).
BOOLEAN TvKWTickReachable(TvDeviceExtension* Adapter) {
    // A disabled adapter is not probed, so VanishCount keeps its last value, which
    // TvKWTickDisabled still relies on.
    if (Adapter->AdapterFlags & TV_AF_DISABLED) {
        return TRUE;
    }
    ULONG status = TvKWRead0(Adapter, KW_REG_HOST_STATUS);
    if (status == KW_STS_UNREACHABLE) {
        // One bad status read may be a glitch, so a second register space is read and the status
        // is read again. If both still look unreachable, the count jumps to the limit and the
        // adapter is gone in this same tick. If only the status is bad, the count rises by one per
        // tick: with a limit of 5, five such ticks bring it to 5 and the sixth returns FALSE.
        const ULONG word0 = TvKWRead1(Adapter, 0);
        status = TvKWRead0(Adapter, KW_REG_HOST_STATUS);
        if (word0 == KW_STS_UNREACHABLE && status == KW_STS_UNREACHABLE) {
            Adapter->VanishCount = KW_INACCESSIBLE_LIMIT;
        }
    }
    if (status != KW_STS_UNREACHABLE) {
        Adapter->VanishCount = 0;
        return TRUE;
    }
    if (Adapter->VanishCount >= KW_INACCESSIBLE_LIMIT) {
        Adapter->AdapterFlags |= KW_AF_GONE_REPORTED;
        return FALSE;
    }
    Adapter->VanishCount++;
    return TRUE;
}

// Step 5c: the warm-reset wait for "started".
TvKWTickNext TvKWTickRecovery(TvDeviceExtension* Adapter) {
    TvKWFields* kw = &Adapter->KW;
    // RecoveryTicks stops at 10, so after ten ticks without a register read every later tick
    // polls. The pause countdown keeps running meanwhile.
    if (kw->RecoveryTicks < KW_RECOVERY_FIRST_POLL) {
        kw->RecoveryTicks++;
        return TvKWToPause;
    }
    const ULONG code = TvKWRead1(Adapter, KW_SH_ASYNC_EVENT);
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWTimer: Poll AsyncEvent0 = %x\n", code);
    const ULONG done = KWFLAG_PROC_SYSTEM_RESET | KWFLAG_HEARTBEAT | KWFLAG_OFFLINE_SWEEP;
    if (code == KW_AE_STARTED) {
        // Cleared before the init, because the init can turn the heartbeat flag on again and a
        // later clear would wipe it.
        Adapter->CachingFamily &= ~done;
        TvKWInitAdapter(Adapter);
        return TvKWRearm;
    }
    if (code == KW_AE_NAND_FAILURE) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWTimer: NAND Failure, Disable adapter!!!\n");
        Adapter->AdapterFlags |= TV_AF_DISABLED;
        Adapter->CachingFamily &= ~done;
        return TvKWRearm;
    }
    // A code in this range that differs from the last one counts as progress and restarts the wait
    // with the limit for that code. A repeated code, or one outside the range, only adds to the
    // wait and leaves the limit alone. For example, moving from 0x8051 to 0x8651 after 100 ticks
    // sets the count to 0 and the limit to 600.
    if (code >= 0x8000 && code <= 0x8FFF && code != kw->RecoveryLastCode) {
        kw->RecoveryLastCode = code;
        kw->RecoveryWaitTicks = 0;
        kw->RecoveryWaitLimit = code >= KW_AE_LONG_WAIT_FIRST && code <= KW_AE_LONG_WAIT_LAST
                                    ? KW_RECOVERY_LONG_LIMIT
                                    : KW_RECOVERY_LIMIT;
    } else {
        kw->RecoveryWaitTicks++;
    }
    if (kw->RecoveryWaitTicks < kw->RecoveryWaitLimit) {
        return TvKWToPause;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWTimer: Warm Reset failed, Reset again\n");
    // Returning ToKick skips the disabled-adapter step and TvKWTickWork, either of which could
    // process the system error a second time in this tick.
    Adapter->AdapterFlags &= ~TV_AF_RESTART;
    Adapter->PauseSeconds = KW_PAUSE_SECONDS;
    StorPortPause(Adapter, KW_PAUSE_SECONDS);
    TvKWProcessSystemError(Adapter);
    return TvKWToKick;
}

// Gives devices that are not ready five ticks to come back, then marks the remaining ones offline
// and clears its own flag, so it runs once per request. The count is not reset here: whoever sets
// the flag must zero it to grant the full five ticks.
VOID TvKWTickSweep(TvDeviceExtension* Adapter) {
    if (!(Adapter->CachingFamily & KWFLAG_OFFLINE_SWEEP)) {
        return;
    }
    if (Adapter->KW.OfflineSweepTicks < KW_SWEEP_TICKS) {
        Adapter->KW.OfflineSweepTicks++;
    }
    if (Adapter->KW.OfflineSweepTicks < KW_SWEEP_TICKS) {
        return;
    }
    Adapter->CachingFamily &= ~KWFLAG_OFFLINE_SWEEP;
    for (ULONG d = 0; d < Adapter->DeviceCount && d < Adapter->NumDb; d++) {
        TvDeviceDataEntry* device = &Adapter->DeviceDatabase[d];
        if (device->DeviceState == TV_DS_NOT_READY) {
            device->DeviceState = TV_DS_OFFLINE;
            const UCHAR* n = device->PortName;
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvKWTimer: Set wwpn %02x%02x%02x%02x%02x%02x%02x%02x Offline\n", n[0], n[1],
                    n[2], n[3], n[4], n[5], n[6], n[7]);
        }
    }
}

// Step 5d, heartbeat: sampled every fourth tick; two unchanged samples make it missing.
TvKWTickNext TvKWTickHeartbeat(TvDeviceExtension* Adapter) {
    TvKWFields* kw = &Adapter->KW;
    if (!(Adapter->CachingFamily & KWFLAG_HEARTBEAT) ||
        (Adapter->CachingFamily & KWFLAG_NO_HANG_RESET)) {
        return TvKWToPause;
    }
    if (kw->HeartbeatCountdown != 0) {
        kw->HeartbeatCountdown--;
        return TvKWToPause;
    }
    kw->HeartbeatCountdown = KW_HEARTBEAT_COUNTDOWN;
    const ULONG value = TvKWRead1(Adapter, KW_SH_HEARTBEAT);
    // With 6 stored, reads of 7, 7 and 7 mean: the first stores 7, the second counts 1, the third
    // counts 2 and the heartbeat is missing.
    if (value != kw->LastHeartbeat) {
        kw->LastHeartbeat = value;
        kw->HeartbeatUnchanged = 0;
        return TvKWToPause;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWTimer: Heartbeat Timer register not updated, reg = %x\n",
            value);
    kw->HeartbeatUnchanged++;
    if (kw->HeartbeatUnchanged < KW_HEARTBEAT_MISSING) {
        return TvKWToPause;
    }
    // With this flag gone the next tick leaves at the top of the method, so one loss is handled
    // once.
    Adapter->CachingFamily &= ~KWFLAG_HEARTBEAT;
    Adapter->AdapterFlags &= ~(KW_AF_FULL_UPDATE | KW_AF_PORT_UPDATE_QUEUED);
    Adapter->AdapterFlags |= KW_AF_ABORT_UPDATE;
    Adapter->AdapterState = KW_FW_DOWN;
    TvKWMarkQueuedUpdatesSkipped(Adapter);
    const ULONG code = TvKWRead1(Adapter, KW_SH_ASYNC_EVENT);
    // A firmware that reports any state other than "not started" is treated as a system error,
    // which TvKWTickWork picks up on a later tick through the flag. "Not started" means there is
    // only a restart to wait for, so the commands are cleaned up here and the warm-reset wait
    // begins.
    if (code != KW_AE_NOT_STARTED) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWTimer: Missing Heartbeat! AsyncReg0 = %x, Process Systm Error\n", code);
        Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
        TvKWRCPDebugDump24(Adapter, 0);
        return TvKWToKick;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWTimer: Missing Heartbeat! AsyncReg0 = %x, System Reset!\n",
            code);
    TvKWCleanupAfterReset(Adapter);
    TvKWCleanupActiveCmd(Adapter);
    Adapter->CachingFamily |= KWFLAG_PROC_SYSTEM_RESET;
    // All four fields must start fresh. RecoveryTicks is also used by the critical-temperature
    // branch, and a leftover count would shorten the ten quiet ticks.
    kw->RecoveryTicks = 0;
    kw->RecoveryWaitTicks = 0;
    kw->RecoveryWaitLimit = KW_RECOVERY_LIMIT;
    kw->RecoveryLastCode = 0;
    return TvKWRearm;
}

// Step 5: the first state branch that applies.
TvKWTickNext TvKWTickState(TvDeviceExtension* Adapter) {
    TvKWFields* kw = &Adapter->KW;
    // The order is the priority: polling for the firmware start hides critical temperature, which
    // hides the warm-reset wait. The sweep and the heartbeat run only when none of the three is
    // active.
    if (Adapter->CachingFamily & KWFLAG_POLL_FW_STARTED) {
        const ULONG code = TvKWRead1(Adapter, KW_SH_ASYNC_EVENT);
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWTimer: Poll AsyncEvent0 = %x KWFLAG_POLL_FW_STARTED\n",
                code);
        if (code == KW_AE_STARTED) {
            Adapter->CachingFamily &= ~KWFLAG_POLL_FW_STARTED;
            Adapter->CachingFamily |= KWFLAG_REINIT;
            TvKWInitAdapter(Adapter);
        }
        return TvKWRearm;
    }
    if (Adapter->CachingFamily & KWFLAG_CRITICAL_TEMP) {
        // The cleanup runs on the first tick of the critical state only; later ticks just count.
        if (kw->CriticalCleanupPending) {
            kw->CriticalCleanupPending = 0;
            TvKWCleanupAfterReset(Adapter);
            TvKWCleanupActiveCmd(Adapter);
        }
        // Sixty ticks count up and the next one reads and restarts, so reads are 61 ticks apart.
        // The value read is not used here.
        if (kw->RecoveryTicks < KW_CRITICAL_READ_TICKS) {
            kw->RecoveryTicks++;
        } else {
            kw->RecoveryTicks = 0;
            TvKWRead0(Adapter, KW_REG_TEMPERATURE);
        }
        return TvKWRearm;
    }
    if (Adapter->CachingFamily & KWFLAG_PROC_SYSTEM_RESET) {
        return TvKWTickRecovery(Adapter);
    }
    TvKWTickSweep(Adapter);
    return TvKWTickHeartbeat(Adapter);
}

VOID TvKWTickPause(TvDeviceExtension* Adapter) {
    Adapter->KW.Ticks++;
    if (!(Adapter->AdapterFlags & TV_AF_PAUSED)) {
        return;
    }
    // Keeps the counter from wrapping below zero; a pause flagged with zero seconds left is
    // resumed in this same tick.
    if (Adapter->PauseSeconds != 0) {
        Adapter->PauseSeconds--;
    }
    TvDebug(TV_DBG_STARTUP, Adapter, "TvKWTimer: flag %x Pause %x\n", Adapter->AdapterFlags,
            Adapter->PauseSeconds);
    if (Adapter->PauseSeconds == 0) {
        StorPortResume(Adapter);
        Adapter->AdapterFlags &= ~TV_AF_PAUSED;
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWTimer: Pause expires %x %x\n", Adapter->AdapterFlags,
                Adapter->PauseSeconds);
    }
}

// Step 7. TRUE when the tick goes on with step 8.
BOOLEAN TvKWTickDisabled(TvDeviceExtension* Adapter) {
    if (!(Adapter->AdapterFlags & TV_AF_DISABLED) ||
        (Adapter->ExtendedFlags & KW_EF_KEEP_ENABLED)) {
        return TRUE;
    }
    // Limits the message to five ticks, since a disabled adapter comes through here every second.
    if (Adapter->DisabledReports < KW_DISABLED_MESSAGES) {
        Adapter->DisabledReports++;
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWTimer: Adapter/RCP chip disabled, AF %x\n",
                Adapter->AdapterFlags);
    }
    Adapter->KW.NotReadySeconds++;
    TvKWCleanupActiveCmd(Adapter);
    // About every four minutes a disabled adapter gets another recovery attempt, but only if it
    // answered when last probed. FALSE keeps TvKWTickWork from processing the same error again.
    if (Adapter->KW.NotReadySeconds >= KW_DISABLED_RETRY_SECONDS) {
        Adapter->KW.P2PRuntime = 0xFFFF;
        if (Adapter->VanishCount == 0) {
            TvKWProcessSystemError(Adapter);
        }
        Adapter->KW.NotReadySeconds = 0;
        return FALSE;
    }
    return (BOOLEAN)((Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) &&
                     Adapter->VanishCount < KW_INACCESSIBLE_LIMIT);
}

// Steps 8-10. TRUE when the tick goes on with step 11 normally.
VOID TvKWTickWork(TvDeviceExtension* Adapter) {
    if ((Adapter->AdapterFlags & KW_AF_PORT_UPDATE_QUEUED) && Adapter->KW.PortUpdateState == 0) {
        // The request stays flagged while another update runs. The flag goes before the call, so
        // that an update queued during it is not lost.
        Adapter->AdapterFlags &= ~(KW_AF_PORT_UPDATE_QUEUED | KW_AF_ABORT_UPDATE);
        TvKWProcPortUpdate(Adapter);
    }
    TvKWIoctlTimeout(Adapter);
    if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
        TvKWProcessSystemError(Adapter);
        return;
    }
    if (Adapter->AdapterState < KW_FW_READY) {
        Adapter->KW.NotReadySeconds++;
    }
    TvKWRetryQueue(Adapter);
}

// Step 11: pending work goes to the DPC (or runs here when the DPC is not used).
VOID TvKWTickKick(TvDeviceExtension* Adapter) {
    const ULONG busy = TV_AF_MAILBOX_OUTSTANDING | KW_AF_NOT_INITIALISED | TV_AF_INTERRUPTS_HELD;
    // WorkPending is left set, so work held back by a busy adapter is tried again on the next
    // tick.
    if (!Adapter->KW.WorkPending || (Adapter->AdapterFlags & busy)) {
        return;
    }
    if (TvKWDpcMode(Adapter)) {
        StorPortIssueDpc(Adapter, &Adapter->AdapterDpc, nullptr, nullptr);
    } else {
        TvKWDpcRoutine(Adapter, nullptr);
    }
}

}  // namespace

VOID TvKWTimer(PVOID DeviceExtension) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (adapter->AdapterFlags & TV_AF_STOPPED) {
        TvDebug(TV_DBG_ALWAYS, adapter, "TvKWTimer: HBA stopped %x\n", adapter->AdapterFlags);
        TvKWArmTimer(adapter);
        return;
    }
    TvKWTickNext next = TvKWGoOn;
    BOOLEAN reachable = TvKWTickReachable(adapter);
    if (reachable) {
        if (adapter->CachingFamily & KWFLAG_REBOOT_REQUIRED) {
            // Cleared before processing, so one request leads to one system-error pass.
            adapter->CachingFamily &= ~KWFLAG_REBOOT_REQUIRED;
            TvDebug(TV_DBG_ALWAYS, adapter, "TvKWTimer: Reboot/ProcessSysErr\n");
            TvKWProcessSystemError(adapter);
            next = TvKWToKick;
        }
    }
    if (reachable && next == TvKWGoOn) {
        const ULONG info = KWFLAG_HOST_INFO_SAVED | KWFLAG_HOST_INFO_READY;
        if ((adapter->CachingFamily & info) == info) {
            adapter->CachingFamily &= ~KWFLAG_HOST_INFO_SAVED;
            TvDebug(TV_DBG_ALWAYS, adapter,
                    "TvKWTimer: TvRegHostInfo (called from co-installer)\n");
            TvRegHostInfo(adapter);
        }
        next = TvKWTickState(adapter);
        if (next == TvKWRearm) {
            TvKWArmTimer(adapter);
            return;
        }
        if (next == TvKWToPause) {
            TvKWTickPause(adapter);
        }
    }
    // An unreachable adapter arrives here with GoOn: it skips the state branches and the pause
    // countdown but not this step.
    if (next != TvKWToKick && TvKWTickDisabled(adapter)) {
        TvKWTickWork(adapter);
    }
    TvKWTickKick(adapter);
    TvKWArmTimer(adapter);
}
