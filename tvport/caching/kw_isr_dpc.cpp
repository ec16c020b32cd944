// The caching family's interrupt routine and DPC. The interrupt routine touches only the status
// and mask registers, the saved mailbox words, the RSCN queue, flag bits and the pause; the DPC
// runs the response pass, the device-list work and re-opens the mask. In DPC mode the DPC holds
// the start-I/O lock except around the response pass; called inline it takes no lock.
#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"
#include "tvport/core/errorlog.h"
#include "tvport/discovery/discovery.h"

namespace {

VOID TvKWCaptureMailbox(TvDeviceExtension* Adapter, ULONG Status) {
    if ((Status & KW_STS_MAILBOX) == 0) {
        return;
    }
    if ((Adapter->AdapterFlags & (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED)) ==
        TV_AF_MAILBOX_OUTSTANDING) {
        for (ULONG r = 0; r < KW_MAILBOX_OUT_REGS; r++) {
            Adapter->KW.MailboxOut[r] = TvKWRead1(Adapter, KW_SH_MAILBOX_OUT + r * 4);
        }
        Adapter->AdapterFlags |= TV_AF_MAILBOX_CAPTURED;
    }
    TvKWWrite0(Adapter, KW_REG_HOST_STATUS, KW_ACK_MAILBOX);
}

// Firmware state down and the current update abandoned: what every fatal event does first.
VOID TvKWAbandonUpdates(TvDeviceExtension* Adapter) {
    Adapter->AdapterState = KW_FW_DOWN;
    Adapter->AdapterFlags &= ~(KW_AF_FULL_UPDATE | KW_AF_PORT_UPDATE_QUEUED);
    Adapter->AdapterFlags |= KW_AF_ABORT_UPDATE;
    TvKWMarkQueuedUpdatesSkipped(Adapter);
}

VOID TvKWPause(TvDeviceExtension* Adapter) {
    Adapter->PauseSeconds = KW_PAUSE_SECONDS;
    StorPortPause(Adapter, KW_PAUSE_SECONDS);
    Adapter->AdapterFlags |= TV_AF_PAUSED;
}

VOID TvKWPortUpdateEvent(TvDeviceExtension* Adapter, const ULONG* Ae) {
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: Port Update (%x) MB1-3 %04x %04x %04x\n", Ae[0],
            Ae[1], Ae[2], Ae[3]);
    if ((Ae[1] & 0xFFFF) == KW_PORT_UPDATE_FULL) {
        Adapter->AdapterFlags |= KW_AF_FULL_UPDATE;
    } else {
        Adapter->AdapterFlags |= KW_AF_PORT_UPDATE_QUEUED;
        const ULONG word = (Ae[2] << 16) | (Ae[3] & 0xFFFF);
        const ULONG in = Adapter->RscnIn % TV_RSCN_QUEUE_WORDS;
        Adapter->RscnQueue[in] = word;
        Adapter->RscnIn = (in + 1) % TV_RSCN_QUEUE_WORDS;
        if (Adapter->RscnIn == Adapter->RscnOut % TV_RSCN_QUEUE_WORDS) {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvKWIsr: RSCN Q full (in %x == out %x), replace last RSCN entry %x with FabricRSCN %08x\n",
                Adapter->RscnIn, Adapter->RscnOut, word, KW_RSCN_FABRIC);
            Adapter->RscnOut = (Adapter->RscnOut + 1) % TV_RSCN_QUEUE_WORDS;
        }
        if (word == KW_RSCN_FABRIC || word == Adapter->CurrentRscn) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvKWIsr: RSCN is fabric or same as current RSCN %08x, abort current update\n",
                    word);
            Adapter->AdapterFlags |= KW_AF_ABORT_UPDATE;
        }
    }
    Adapter->KW.WorkPending = 1;
}

// One asynchronous event, by the AsyncEvent0 code. DIRQL.
VOID TvKWEvent(TvDeviceExtension* Adapter) {
    ULONG ae[8];
    for (ULONG i = 0; i < 8; i++) {
        ae[i] = TvKWRead1(Adapter, KW_SH_ASYNC_EVENT + i * 4);
    }
    const ULONG code = ae[0];
    switch (code) {
        case KW_AE_NOT_STARTED:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: FW not started (%x)\n", code);
            break;
        case KW_AE_STARTING:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: FW is starting (%x)\n", code);
            break;
        case KW_AE_STARTED:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: FW Restart Complete (%x)\n", code);
            TvKWMarkQueuedUpdatesSkipped(Adapter);
            break;
        case KW_AE_INIT_REQUIRED:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: FW Initialization Required (%x)\n", code);
            break;
        case KW_AE_REBOOT_REQUIRED:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: Reboot Required (%x)\n", code);
            TvKWAbandonUpdates(Adapter);
            Adapter->CachingFamily |= KWFLAG_REBOOT_REQUIRED;
            TvKWPause(Adapter);
            break;
        case KW_AE_INIT_FAILURE:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: FW Initialization Failure (%x)\n", code);
            break;
        case KW_AE_SYSTEM_ERROR_FIRST:
        case KW_AE_SYSTEM_ERROR_FIRST + 1:
        case KW_AE_SYSTEM_ERROR_LAST:
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvKWIsr: System/Transfer Error (%x) MB1-7 %04x %04x %04x %04x %04x %04x %04x\n",
                code, ae[1], ae[2], ae[3], ae[4], ae[5], ae[6], ae[7]);
            TvLogError(Adapter, nullptr, (code << 16) | (ae[1] & 0xFFFF),
                       (ae[1] << 16) | (ae[3] & 0xFFFF));
            TvKWAbandonUpdates(Adapter);
            Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
            Adapter->CachingFamily |= KWFLAG_SYSTEM_ERROR;
            TvKWPause(Adapter);
            break;
        case KW_AE_OVER_TEMPERATURE:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: Over Temperature (%x)\n", code);
            break;
        case KW_AE_NORMAL_TEMPERATURE:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: Normal Temperature (%x)\n", code);
            break;
        case KW_AE_CRITICAL_TEMPERATURE:
            // The clean-up needs the start-I/O lock: the timer does it at its next tick.
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: Critical Temperature (%x)\n", code);
            Adapter->KW.RecoveryTicks = 0;
            Adapter->CachingFamily &= ~(KWFLAG_PROC_SYSTEM_RESET | KWFLAG_HEARTBEAT);
            Adapter->CachingFamily |= KWFLAG_CRITICAL_TEMP;
            TvKWAbandonUpdates(Adapter);
            Adapter->KW.CriticalCleanupPending = 1;
            break;
        case KW_AE_PORT_UPDATE:
            TvKWPortUpdateEvent(Adapter, ae);
            break;
        default:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWIsr: Async Event (%x)\n", code);
            break;
    }
}

}  // namespace

// An update made the adapter ready; with Notify the bus changes go to Storport.
VOID TvKWBecomeReady(TvDeviceExtension* Adapter, BOOLEAN Notify) {
    Adapter->AdapterState = KW_FW_READY;
    Adapter->KW.NotReadySeconds = 0;
    Adapter->KW.ReadyByte = 1;
    if (Notify && Adapter->BusChangeMode > TV_BUS_CHANGE_ADDED_ONLY) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "BUS_CHANGE_NOTIFICATION: BChange %x CurrRcpConfig %x\n",
                Adapter->BusChange, Adapter->CurrRcpConfig);
        for (UCHAR bus = 0; Adapter->BusChange != 0; bus++, Adapter->BusChange >>= 1) {
            if (Adapter->BusChange & 1) {
                StorPortNotification(BusChangeDetected, Adapter, bus);
                StorPortQuerySystemTime(&Adapter->BusChangeTime);
                Adapter->BusChangeCount++;
            }
        }
        TvNotifyNPIVBus(Adapter);
    }
}

// After a response pass: the commands it completed leave the outstanding count.
VOID TvKWCountCompletions(TvDeviceExtension* Adapter) {
    TvQueueDescriptor* q = Adapter->KW.Queue;
    if (q == nullptr) {
        return;
    }
    const ULONG done = Adapter->KW.CompletedInPass;
    q->OutstandingCount = done < q->OutstandingCount ? q->OutstandingCount - done : 0;
    Adapter->KW.CompletedInPass = 0;
}

// The pending command queue, head first: sent to a ready target, parked for one not ready, or
// finished for an absent one; a failed send goes back on top and stops the drain.
VOID TvKWDrainPending(TvDeviceExtension* Adapter) {
    TvQueueDescriptor* q = Adapter->KW.Queue;
    while (q != nullptr && q->PendingHead != nullptr) {
        PVOID srb = q->PendingHead;
        TvKWDequeueCommand(Adapter, srb);
        TvDeviceDataEntry* device = (TvDeviceDataEntry*)TvSrbx(srb)->Device;
        const UCHAR state = device != nullptr ? device->DeviceState : TV_DS_OFFLINE;
        if (Adapter->AdapterState == KW_FW_READY && state == TV_DS_ONLINE) {
            if (!TvKWSendCommandToRcp(Adapter, srb)) {
                TvKWQueueCommandTop(Adapter, srb);
                break;
            }
        } else if (!(Adapter->AdapterFlags & TV_AF_DISABLED) && state != TV_DS_OFFLINE) {
            TvKWQueueRetryCommand(Adapter, srb);
        } else {
            SrbSetSrbStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
            TvKWFinishRequest(Adapter, srb);
        }
    }
}

VOID TvKWMarkQueuedUpdatesSkipped(TvDeviceExtension* Adapter) {
    for (ULONG i = Adapter->RscnOut % TV_RSCN_QUEUE_WORDS;
         i != Adapter->RscnIn % TV_RSCN_QUEUE_WORDS; i = (i + 1) % TV_RSCN_QUEUE_WORDS) {
        Adapter->RscnQueue[i] = KW_RSCN_SKIP;
    }
}

// Runs at DIRQL under the interrupt lock, or in a polling loop in the caller's context (the
// mailbox wait, the crash-dump start, Storport's dump-mode polling).
BOOLEAN TvKWIsr(TvDeviceExtension* Adapter, ULONG MessageId) {
    UNREFERENCED_PARAMETER(MessageId);
    ULONG status = TvKWRead0(Adapter, KW_REG_HOST_STATUS);
    if ((status & KW_STS_DRIVER_BITS) == 0) {
        return FALSE;
    }
    if (status == KW_STS_UNREACHABLE) {
        const ULONG word0 = TvKWRead1(Adapter, 0);
        status = TvKWRead0(Adapter, KW_REG_HOST_STATUS);
        if (word0 == KW_STS_UNREACHABLE && status == KW_STS_UNREACHABLE) {
            if ((Adapter->AdapterFlags & TV_AF_STOPPED) ||
                (Adapter->AdapterFlags & KW_AF_GONE_REPORTED) == KW_AF_GONE_REPORTED) {
                return FALSE;
            }
            Adapter->VanishCount = KW_INACCESSIBLE_LIMIT;
            Adapter->AdapterFlags |= KW_AF_GONE_REPORTED;
            TvLogError(Adapter, nullptr, TV_ERR_REGISTERS, 0xFFFFFFFF);
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvKWIsr: inaccessible register detected, Vallor2HostStsReg = %x\n", status);
            return FALSE;
        }
        if ((status & KW_STS_DRIVER_BITS) == 0) {
            return FALSE;
        }
    }
    if ((Adapter->AdapterFlags & TV_AF_STOPPED) ||
        (Adapter->CachingFamily & KWFLAG_PROC_SYSTEM_RESET)) {
        // Only mailbox completions; the other sources stay masked until re-initialisation.
        TvKWCaptureMailbox(Adapter, status);
        TvKWWrite0(Adapter, KW_REG_INTERRUPT_MASK, KW_MASK_NONE);
        return TRUE;
    }
    const BOOLEAN dpcMode = TvKWDpcMode(Adapter);
    if (dpcMode) {
        TvKWWrite0(Adapter, KW_REG_INTERRUPT_MASK, KW_MASK_NONE);
    }
    TvKWCaptureMailbox(Adapter, status);
    if (status & KW_STS_EVENT) {
        TvKWEvent(Adapter);
        TvKWWrite0(Adapter, KW_REG_HOST_STATUS, KW_ACK_EVENT);
    }
    if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
        Adapter->AdapterFlags &= ~TV_AF_SYSTEM_ERROR;
        TvKWRCPDebugDump24(Adapter, 0);
        return TRUE;
    }
    if (dpcMode) {
        StorPortIssueDpc(Adapter, &Adapter->AdapterDpc, nullptr, nullptr);
        return TRUE;
    }
    if (!(Adapter->AdapterFlags & KW_AF_NOT_INITIALISED)) {
        const BOOLEAN marked = (BOOLEAN)((Adapter->DpcWord & KW_DPC_INITIALISED) != 0);
        Adapter->DpcWord |= KW_DPC_INITIALISED;
        TvKWDpcRoutine(Adapter, nullptr);
        if (!marked) {
            Adapter->DpcWord &= (USHORT)~KW_DPC_INITIALISED;
        }
    }
    return TRUE;
}

VOID TvKWAdapterDpc(PSTOR_DPC Dpc, PVOID DeviceExtension, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvKWDpcRoutine((TvDeviceExtension*)DeviceExtension, nullptr);
}

// DISPATCH as the adapter DPC (takes the start-I/O lock itself); inline from the interrupt
// routine when the DPC is not used, or from the timer, which holds the start-I/O lock.
VOID TvKWDpcRoutine(TvDeviceExtension* Adapter, PVOID Unused) {
    UNREFERENCED_PARAMETER(Unused);
    // In DPC mode only the DPC object runs this body; the inline callers (the interrupt routine,
    // the timer under the start-I/O lock) run it outside DPC mode.
    const BOOLEAN lock = TvKWDpcMode(Adapter);
    if (lock) {
        TV_ASSERT_IRQL(DISPATCH_LEVEL);
    }
    STOR_LOCK_HANDLE handle;
    if (lock) {
        StorPortAcquireSpinLock(Adapter, StartIoLock, nullptr, &handle);
    }
    // The response pass runs whenever this body runs: a pass left out would leave commands
    // unanswered and the response source asserted.
    Adapter->KW.ResponseIn = (USHORT)TvKWRead1(Adapter, KW_SH_RESPONSE_IN);
    if (Adapter->KW.ResponseIn != Adapter->KW.ResponseOut &&
        !(Adapter->CachingFamily & KWFLAG_IN_RESPONSES)) {
        Adapter->CachingFamily |= KWFLAG_IN_RESPONSES;
        if (lock) {
            StorPortReleaseSpinLock(Adapter, &handle);
        }
        const ULONG result = TvKWProcessResponseQueue(Adapter);
        if (lock) {
            StorPortAcquireSpinLock(Adapter, StartIoLock, nullptr, &handle);
        }
        Adapter->CachingFamily &= ~KWFLAG_IN_RESPONSES;
        TvKWCountCompletions(Adapter);
        if (result == 2) {
            Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
        }
    }
    Adapter->KW.WorkPending = 0;
    if (Adapter->CachingFamily & KWFLAG_POST_INIT) {
        Adapter->CachingFamily &= ~KWFLAG_POST_INIT;
        TvGetPortInfo(Adapter);
    }
    if (Adapter->KW.PortUpdCompPending) {
        Adapter->KW.PortUpdCompPending = 0;
        const PUCHAR reply = Adapter->KW.PortUpdReply;
        if ((reply[KW_RP_FUNCTION] | (reply[KW_RP_FUNCTION + 1] << 8)) == KW_FN_GET_TGT_NODE_INFO) {
            TvKWProcPortUpdCont(Adapter, reply);
        } else {
            TvKWProcPortUpdComp(Adapter, reply);
        }
    }
    const ULONG work = TV_AF_SYSTEM_ERROR | TV_AF_CLEANUP_AFTER_RESET | KW_AF_FULL_UPDATE |
                       KW_AF_PORT_UPDATE_QUEUED;
    if (Adapter->AdapterFlags & work) {
        if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
            if (lock) {
                StorPortReleaseSpinLock(Adapter, &handle);
            }
            return;  // the timer runs the recovery
        }
        if (Adapter->AdapterFlags & TV_AF_CLEANUP_AFTER_RESET) {
            TvKWCleanupAfterReset(Adapter);
            Adapter->AdapterFlags &= ~TV_AF_CLEANUP_AFTER_RESET;
        }
        BOOLEAN full = FALSE;
        ULONG result = 0;
        while (Adapter->AdapterFlags & (KW_AF_FULL_UPDATE | KW_AF_PORT_UPDATE_QUEUED)) {
            if (Adapter->AdapterFlags & KW_AF_PORT_UPDATE_QUEUED) {
                if (Adapter->KW.PortUpdateState == 0) {
                    Adapter->AdapterFlags &= ~(KW_AF_PORT_UPDATE_QUEUED | KW_AF_ABORT_UPDATE);
                    TvKWProcPortUpdate(Adapter);
                }
                break;
            }
            Adapter->AdapterFlags &= ~(KW_AF_FULL_UPDATE | KW_AF_ABORT_UPDATE);
            result = TvKWUpdateDeviceDB(Adapter);
            if (result == 2) {
                if (lock) {
                    StorPortReleaseSpinLock(Adapter, &handle);
                }
                return;
            }
            full = TRUE;
        }
        // The family's firmware reports its targets itself: a full update of a running firmware
        // makes the adapter ready as the end of a port update does.
        if (full && result == 0 && Adapter->KW.PortUpdateState == 0 &&
            Adapter->AdapterState != KW_FW_DOWN) {
            TvKWBecomeReady(Adapter, TRUE);
        }
    }
    TvKWDrainPending(Adapter);
    // The mask stays closed while the adapter is gone or in a warm reset.
    if (!(Adapter->AdapterFlags & TV_AF_STOPPED) &&
        !(Adapter->CachingFamily & KWFLAG_PROC_SYSTEM_RESET)) {
        TvKWWrite0(Adapter, KW_REG_INTERRUPT_MASK, KW_MASK_ALL_SOURCES);
    }
    if (lock) {
        StorPortReleaseSpinLock(Adapter, &handle);
    }
}
