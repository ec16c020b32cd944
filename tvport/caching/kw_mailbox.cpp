// The caching family's mailbox: one command through the BAR1 mailbox registers (MB0 last), the
// mailbox doorbell, a polled wait that drives the interrupt routine itself, three attempts on busy
// and unknown statuses, the failure classes and the hard-failure state. Takes no lock; callers are
// serialised by the path they run on (start-up, DPC, timer, stop).
#include "tvport/caching/kw_regs.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/isr.h"
#include "tvport/core/mailbox.h"

namespace {

enum TvKWMbOutcome { TvKWMbJudged, TvKWMbRetry, TvKWMbHard };

// Failures reported with MB1-MB3 (except for Deregister Driver), failures reported without them.
BOOLEAN TvKWMbLoggedFailure(ULONG Status) {
    switch (Status) {
        case 0x4001:
        case 0x4002:
        case 0x4003:
        case 0x4005:
        case 0x4006:
        case 0x400B:
        case 0x400C:
        case 0x4020:
            return TRUE;
        default:
            return FALSE;
    }
}
BOOLEAN TvKWMbQuietFailure(ULONG Status) {
    return (BOOLEAN)(Status >= 0x4007 && Status <= 0x400A);
}

// Waits for the completion the interrupt routine captures: TRUE when it came, FALSE on a hard
// failure (time-out, or system-error work raised meanwhile).
BOOLEAN TvKWMbWait(TvDeviceExtension* Adapter, ULONG Command) {
    for (ULONG budget = KW_MAILBOX_POLLS;; budget--) {
        const ULONG af = Adapter->AdapterFlags;
        if ((af & (TV_AF_MAILBOX_CAPTURED | TV_AF_SYSTEM_ERROR)) == 0 &&
            (TvKWRead0(Adapter, KW_REG_HOST_STATUS) & KW_STS_DRIVER_BITS) != 0) {
            TvIsr(Adapter);
        }
        if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
            return FALSE;
        }
        if (Adapter->AdapterFlags & TV_AF_MAILBOX_CAPTURED) {
            return TRUE;
        }
        if (budget == 0) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvKWMailboxCmdEx: Mbcmd %x completion timeout\n",
                    Command);
            TvLogError(Adapter, nullptr, TV_ERR_MAILBOX_TIMEOUT, Command);
            return FALSE;
        }
        StorPortStallExecution(KW_MAILBOX_POLL_US);
    }
}

TvKWMbOutcome TvKWMbAttempt(TvDeviceExtension* Adapter, ULONG* Out, UCHAR InCount,
                            const ULONG* In) {
    if (InCount >= 1 && InCount <= KW_MAILBOX_IN_REGS) {
        for (ULONG r = InCount; r-- > 0;) {
            TvKWWrite1(Adapter, KW_SH_MAILBOX_IN + r * 4, In[r]);
        }
    }
    Adapter->AdapterFlags |= TV_AF_MAILBOX_OUTSTANDING;
    TvKWWrite0(Adapter, KW_REG_DOORBELL, Adapter->KW.MailboxDoorbell);
    if (!TvKWMbWait(Adapter, In[0])) {
        return TvKWMbHard;
    }
    Adapter->AdapterFlags &= ~(TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED);
    for (ULONG r = 0; r < KW_MAILBOX_OUT_REGS; r++) {
        Out[r] = Adapter->KW.MailboxOut[r];
    }
    const ULONG status = Out[0];
    if (status == KW_MBS_COMPLETE || TvKWMbLoggedFailure(status) || TvKWMbQuietFailure(status)) {
        return TvKWMbJudged;
    }
    if (status == KW_MBS_BUSY) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvKWMailboxCmdEx: Mbcmd %x, RCP busy\n", In[0]);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvKWMailboxCmdEx: Mbcmd %lx, Status %lx\n", In[0], status);
    }
    return TvKWMbRetry;
}

BOOLEAN TvKWMbHardFailure(TvDeviceExtension* Adapter, ULONG* Out) {
    Adapter->AdapterFlags &= ~(TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED);
    Adapter->AdapterState = KW_FW_DOWN;
    Out[0] = KW_MBS_HARD_FAILURE;
    TvMbCloseHistory(Adapter, KW_MBS_HARD_FAILURE);
    TvMbPrintHistory(Adapter);
    return FALSE;
}

}  // namespace

// Issues In[0] with InCount input registers; Out receives MB0-MB7 whatever OutCount names (it is
// used in messages only). TRUE only for status 0x4000; Out[0] 0xF000 after a hard failure. Any
// IRQL up to DISPATCH; busy-waits in 10-µs stalls and may run the interrupt routine itself.
BOOLEAN TvKWMailboxCmdEx(TvDeviceExtension* Adapter, ULONG* Out, UCHAR InCount, UCHAR OutCount,
                         const ULONG* In) {
    if (Adapter->AdapterFlags & TV_AF_MAILBOX_OUTSTANDING) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWMailboxCmdEx: deserialized mb af %x - cInCnt %x cOutCnt %x Param %x\n",
                Adapter->AdapterFlags, InCount, OutCount, In[0]);
    }
    for (ULONG r = 0; r < KW_MAILBOX_OUT_REGS; r++) {
        Out[r] = 0;
    }
    TvMbOpenHistory(Adapter, (USHORT)In[0], KW_MAILBOX_POLLS);
    CHAR registers[KW_MAILBOX_IN_REGS * 10];
    ULONG used = 0;
    registers[0] = 0;
    for (ULONG r = 1; r < InCount && r < KW_MAILBOX_IN_REGS; r++) {
        used += TvFormat(registers + used, sizeof(registers) - used, " %x", In[r]);
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvKWMailboxCmdEx: cInCnt %x cOutCnt %x Param %x:%s\n", InCount,
            OutCount, In[0], registers);

    TvKWMbOutcome outcome = TvKWMbRetry;
    for (ULONG attempt = 0; attempt < KW_MAILBOX_ATTEMPTS && outcome == TvKWMbRetry; attempt++) {
        outcome = TvKWMbAttempt(Adapter, Out, InCount, In);
    }
    if (outcome == TvKWMbRetry) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWMailboxCmdEx: Mbcmd %lx, busy timeout\n", In[0]);
        TvLogError(Adapter, nullptr, TV_ERR_MAILBOX_TIMEOUT, In[0]);
        outcome = TvKWMbHard;
    }
    if (outcome == TvKWMbHard) {
        return TvKWMbHardFailure(Adapter, Out);
    }
    const ULONG status = Out[0];
    if (TvKWMbLoggedFailure(status) && In[0] != KW_MBC_DEREGISTER_DRIVER) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWMailboxCmdEx: Mbcmd %x Status %x MB1-3 %04x %04x %04x\n", In[0], status,
                Out[1], Out[2], Out[3]);
    }
    Adapter->KW.WorkPending = 1;
    TvDebug(TV_DBG_FLOW, Adapter, "TvKWMailboxCmdEx: (Mbcmd %lx) [END]\n", In[0]);
    TvMbCloseHistory(Adapter, (USHORT)status);
    return (BOOLEAN)(status == KW_MBS_COMPLETE);
}
