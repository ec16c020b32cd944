// Firmware dump: the entry's gates, the start of a capture (RISC paused, capture position set,
// the retry timer asked for) and the end of a capture that took nothing. Owns the dump state
// words and counters; recovery itself belongs to recovery.cpp, the timer to retry_timer.cpp.
#include "tvport/diag/dump.h"

#include "tvport/caching/caching.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/recovery.h"

namespace {

#define TV_REG_INTERRUPT_CONTROL 0x0C
#define TV_DUMP_HCCR_PAUSE_RISC 0x30000000
#define TV_DUMP_PAUSE_POLLS 1000
#define TV_DUMP_PAUSE_STALL_US 10
#define TV_DUMP_END_INTERRUPT_CONTROL 8  // written at the end of a capture before recovery
#define TV_DUMP_GONE_CLEARED \
    (TV_FWD_IN_PROGRESS | TV_FWD_BIT3 | TV_FWD_BUFFER_FULL)  // an adapter gone

VOID TvDumpSetPosition(TvDeviceExtension* Adapter, USHORT Step, USHORT SubState) {
    Adapter->FwDumpStep = Step;
    Adapter->FwDumpSubState = SubState;
}

// Arms the retry timer unless it already runs: the timer-armed bit is set once for the adapter's
// life, so after start-up a dump begins on the next regular tick and only a dump requested
// before the first initialisation gets the 0.3-s start. Any IRQL; the caller holds the adapter.
VOID TvDumpArmTimer(TvDeviceExtension* Adapter) {
    if (Adapter->AdapterFlags & TV_AF_TIMER_ARMED) {
        return;
    }
    Adapter->AdapterFlags |= TV_AF_TIMER_ARMED;
    StorPortNotification(RequestTimerCall, Adapter, TvRetryTimer, (ULONG)TV_DUMP_START_DELAY_US);
}

// A declined request still owes the adapter its recovery: the retry timer serves the request
// outside a dump. Any IRQL; the caller holds the adapter.
VOID TvDumpRequestRecovery(TvDeviceExtension* Adapter) {
    Adapter->AdapterFlags |= TV_AF_RECOVERY_REQUESTED;
    TvDumpArmTimer(Adapter);
}

// The end of a capture that marked no completed dump: position step 0, sub-state 1, bit 0
// cleared; the adapter is left disabled when a stop-after-dump flag is set, else interrupts are
// enabled again and recovery runs. Timer context (or the caller's, for the template and
// caching stand-ins); no lock.
VOID TvDumpEndWithoutDump(TvDeviceExtension* Adapter) {
    TvDumpSetPosition(Adapter, 0, 1);
    Adapter->FwDumpFlag &= (USHORT)~TV_FWD_IN_PROGRESS;
    if (Adapter->ExtraFlags & (TV_XF_SYSERR_DURING_INIT | TV_XF_SYSERR_REPEATED)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvRCPTraceDebugDump24: adapter left disabled after the dump, ExtraFlags %x\n",
                Adapter->ExtraFlags);
        Adapter->AdapterFlags |= TV_AF_DISABLED;
        Adapter->AdapterState = TV_AS_LINK_DOWN;
        Adapter->NameServerRetryState = 0;
        return;
    }
    TvWriteRegister24(Adapter, TV_REG_INTERRUPT_CONTROL, TV_DUMP_END_INTERRUPT_CONTROL);
    if ((Adapter->ExtraFlags & TV_XF_MSIX) == 0) {
        (VOID) TvReadRegister24(Adapter, TV_REG_INTERRUPT_CONTROL);
    }
    (VOID) TvProcessSystemError(Adapter);
}

}  // namespace

VOID TvRCPDebugDump24(TvDeviceExtension* Adapter, USHORT Reason) {
    if (TvIsCachingFamily(Adapter)) {
        TvKWRCPDebugDump24(Adapter, Reason);
        return;
    }
    if (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) {
        TvTpFwDump(Adapter);
        return;
    }
    if (Adapter->FwHaltedByUser) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvRCPDebugDump24: skipping fw dump, soft reset, re-init adapter because fw is halted by user\n");
        TvDumpRequestRecovery(Adapter);
        return;
    }
    if (Adapter->FwDumpFlag & TV_FWD_DISABLED) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvRCPDebugDump24: skipping fw dump by user's request\n");
        TvDumpRequestRecovery(Adapter);
        return;
    }
    // No RAM transfer area: the crash-dump instance counts as having none, although its
    // uncached layout keeps the fixed area that holds one; it takes no dump.
    if (Adapter->UncachedRegion[TV_UR_DUMP_WORK] == nullptr || TvDriver.CrashDump) {
        TvDumpRequestRecovery(Adapter);
        return;
    }
    if (Adapter->FwDumpCount >= TV_DUMP_MAX_COUNT) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvRCPDebugDump24: skipping fw dump because numbef of fw dumps has reached max = %d\n",
            Adapter->FwDumpCount);
        TvDumpRequestRecovery(Adapter);
        return;
    }

    // Counted from here on, also while the adapter is disabled or a capture runs; neither of
    // those asks for recovery (a disabled adapter is not recovered, a capture ends in recovery).
    Adapter->FwDumpCount++;
    if (Adapter->AdapterFlags & TV_AF_DISABLED) {
        return;
    }
    Adapter->AdapterState = TV_AS_LINK_DOWN;
    if (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) {
        return;
    }

    TvDebug(TV_DBG_ALWAYS, Adapter, "Firmware Dump [BEG]\n");
    Adapter->FwDumpFlag |= TV_FWD_IN_PROGRESS;
    Adapter->FwDumpStagingIndex = 0;
    if ((Adapter->FwDumpFlag2 & TV_FWD2_BINARY_UNREAD) == 0) {
        Adapter->FwDumpBinMemCurrIndex = 0;
    }

    const ULONG hccr = TvReadRegister24(Adapter, TV_REG_HCCR);
    if (hccr == 0xFFFFFFFF) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvRCPDebugDump24: Stop dump - HBA is gone, HCCR %x\n",
                hccr);
        TvDumpSetPosition(Adapter, 0, 0);
        Adapter->FwDumpFlag &= (USHORT)~TV_DUMP_GONE_CLEARED;
        (VOID) TvProcessSystemError(Adapter);
        return;
    }

    // A RISC that never reports paused does not stop the dump.
    TvWriteRegister24(Adapter, TV_REG_HCCR, TV_DUMP_HCCR_PAUSE_RISC);
    for (ULONG poll = 0; poll < TV_DUMP_PAUSE_POLLS; poll++) {
        if (TvReadRegister24(Adapter, TV_REG_RISC_TO_HOST) & TV_R2H_PAUSED) {
            break;
        }
        StorPortStallExecution(TV_DUMP_PAUSE_STALL_US);
    }

    TvDumpSetPosition(Adapter, 1, 1);
    Adapter->FwDumpReason = Reason;
    TvDumpArmTimer(Adapter);
}

// Stand-in until the dump-capture issue: captures nothing and ends like a failed capture.
VOID TvRCPTraceDebugDump24(TvDeviceExtension* Adapter, USHORT Reason) {
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvRCPTraceDebugDump24: no capture available, reason %x, dump ends without data\n",
            Reason);
    TvDumpEndWithoutDump(Adapter);
}

// Stand-in until the template-dump issue: ends as the capture stand-in does.
VOID TvTpFwDump(TvDeviceExtension* Adapter) {
    TvRCPTraceDebugDump24(Adapter, 0);
}
