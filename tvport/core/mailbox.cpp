// The mailbox engine: issues one command through the chip's mailbox registers, waits for the
// completion the interrupt side captures, copies and classifies the answer, re-issues on busy,
// keeps the four-entry history and turns a hard failure into a firmware dump. Takes no lock and
// never touches the request rings; the capture itself belongs to the event handler.
#include "tvport/core/mailbox.h"

#include "tvport/core/errorlog.h"
#include "tvport/core/isr.h"
#include "tvport/diag/dump.h"

namespace {

BOOLEAN TvMbDumpInProgress(TvDeviceExtension* Adapter) {
    return (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) != 0;
}

BOOLEAN TvMbIsDumpRead(USHORT Command) {
    return Command == TV_MBC_DUMP_RISC_RAM_EXT || Command == TV_MBC_DUMP_RISC_RAM;
}

// Commands whose time-out is not an adapter failure: the remote-register commands, RESTART
// NIC FW and the flash-access sub-commands above 5.
BOOLEAN TvMbInIgnoreSet(USHORT Command, USHORT SubCommand) {
    return Command == TV_MBC_WRITE_REMOTE_REG || Command == TV_MBC_READ_REMOTE_REG ||
           Command == TV_MBC_RESTART_NIC_FW || (Command == TV_MBC_FLASH_ACCESS && SubCommand > 5);
}

// The wait budget in 10-µs units, in the order of precedence the engine applies; 64-bit
// arithmetic so that large NVRAM or fabric values cannot wrap.
ULONG TvMbWaitBudget(TvDeviceExtension* Adapter, USHORT Command, USHORT SubCommand) {
    const ULONG flags = Adapter->AdapterFlags;
    const ULONG64 login = Adapter->LoginTimeout > 10 ? Adapter->LoginTimeout : 10;
    const ULONG64 fabric = (ULONG64)Adapter->RATov + 1;
    ULONG64 wait = login * TV_MB_WAIT_PER_SECOND;
    if (fabric * TV_MB_WAIT_PER_SECOND > wait) {
        wait = fabric * TV_MB_WAIT_PER_SECOND;
    }
    if ((flags & TV_AF_POLLING) == 0 ||
        (flags & (TV_AF_POLLING | TV_AF_RESTART)) == (TV_AF_POLLING | TV_AF_RESTART) ||
        (TvMbDumpInProgress(Adapter) && TvMbIsDumpRead(Command))) {
        wait = TV_MB_WAIT_INTERRUPTS;
    }
    if (Command == TV_MBC_EXECUTE_COMMAND_IOCB || Command == TV_MBC_RATOV_WAIT_006F) {
        // These carry a firmware time-out of 2 x R_A_TOV + 1 s: the wait must outlast it in
        // every mode, or a slow remote port would pass for a dead adapter.
        wait = fabric * 2 * TV_MB_WAIT_PER_SECOND;
        if (wait < TV_MB_WAIT_INTERRUPTS) {
            wait = TV_MB_WAIT_INTERRUPTS;
        }
    }
    if (Command == TV_MBC_WRITE_REMOTE_REG || Command == TV_MBC_READ_REMOTE_REG ||
        (Command == TV_MBC_FLASH_ACCESS && SubCommand > 5)) {
        wait = TV_MB_WAIT_SHORT;
    }
    return wait > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)wait;
}

// Writes the command registers (OutCount-1 down to 0) and rings the doorbell. 1 to 32 registers;
// any other count writes none but still rings.
VOID TvMbIssue(TvDeviceExtension* Adapter, const USHORT* In, ULONG OutCount) {
    if (OutCount >= 1 && OutCount <= TV_MAILBOX_COUNT) {
        for (ULONG n = OutCount; n-- > 0;) {
            StorPortWriteRegisterUshort(Adapter, (PUSHORT)(Adapter->Regs24 + TV_REG_MAILBOX(n)),
                                        In[n]);
            MemoryBarrier();
        }
    }
    // A capture left by the fire-and-forget command belongs to no command: were it kept, this
    // command's own answer would never be captured and the old snapshot would be returned.
    Adapter->AdapterFlags &= ~TV_AF_MAILBOX_CAPTURED;
    Adapter->AdapterFlags |= TV_AF_MAILBOX_OUTSTANDING;
    TvWriteRegister24(Adapter, TV_REG_HCCR, TV_HCCR_SET_HOST_INTERRUPT);
}

// Whether the poll loop must run the interrupt routine itself: interrupts are not being
// serviced (polling mode, STOP_FW, dump reads, stopping, crash-dump mode) and nothing has been
// captured or failed yet.
BOOLEAN TvMbMustServiceInline(TvDeviceExtension* Adapter, USHORT Command) {
    const ULONG flags = Adapter->AdapterFlags;
    const BOOLEAN inline_service = (flags & TV_AF_POLLING) != 0 || Command == TV_MBC_STOP_FW ||
                                   (TvMbIsDumpRead(Command) && TvMbDumpInProgress(Adapter)) ||
                                   (Adapter->ExtraFlags2 & TV_XF2_STOPPING) != 0 ||
                                   TvDriver.CrashDump != 0;
    return inline_service && (flags & (TV_AF_MAILBOX_CAPTURED | TV_AF_SYSTEM_ERROR)) == 0;
}

// Copies the answer: mailboxes 0-7 from the snapshot, the further registers some commands
// return straight from the chip. Every index stays inside the 32-word array.
VOID TvMbCopyAnswer(TvDeviceExtension* Adapter, USHORT* Out, USHORT Command, UCHAR InCount) {
    for (ULONG n = 0; n < 8; n++) {
        Out[n] = Adapter->MailboxSnapshot[n];
    }
    if (Command == TV_MBC_GET_ADAPTER_ID) {
        if ((Adapter->ExtraFlags3 & TV_XF3_FABRIC_PORT_NAME) && InCount >= 20) {
            for (ULONG n = 8; n <= 19; n++) {
                Out[n] = TvReadMailbox24(Adapter, n);
            }
        }
        if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) && InCount >= 9) {
            Out[8] = TvReadMailbox24(Adapter, 8);
        }
        if (InCount >= 16) {
            for (ULONG n = 9; n <= 15; n++) {
                Out[n] = TvReadMailbox24(Adapter, n);
            }
        }
    }
    if ((Command == TV_MBC_WIDE_0044 || Command == TV_MBC_WIDE_0045) && InCount >= 20) {
        Out[18] = TvReadMailbox24(Adapter, 18);
        Out[19] = TvReadMailbox24(Adapter, 19);
    }
    if (Command == TV_MBC_ABOUT_FIRMWARE && (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) &&
        InCount >= 17) {
        for (ULONG n = 14; n <= 17; n++) {
            Out[n] = TvReadMailbox24(Adapter, n);
        }
        if (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) {
            for (ULONG n = 8; n <= 13; n++) {
                Out[n] = TvReadMailbox24(Adapter, n);
            }
            for (ULONG n = 18; n <= 25; n++) {
                Out[n] = TvReadMailbox24(Adapter, n);
            }
        }
    }
}

// Outcome of one wait.
enum TvMbWaitResult { TvMbAnswered, TvMbAnsweredLate, TvMbFailed };

// Polls in 50-µs stalls until the completion is captured, the adapter fails or the budget is
// spent; a completion pending after the budget is still serviced (TvMbAnsweredLate).
TvMbWaitResult TvMbWait(TvDeviceExtension* Adapter, USHORT Command) {
    for (;;) {
        StorPortStallExecution(TV_MB_POLL_STALL_US);
        const ULONG status = TvReadRegister24(Adapter, TV_REG_INTERRUPT_STATUS);
        if ((status & 0xFFFF) == 0xFFFF) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvMailboxCommandEx: rInterruptStatus %x is 0xFFFF, HBA %0x has failed\n",
                    0xFFFF, Adapter);
            return TvMbFailed;
        }
        if ((status & TV_ISR_RISC_INTERRUPT) && TvMbMustServiceInline(Adapter, Command)) {
            TvIsr24(Adapter, 0xFFFFFFFF);
        }
        if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
            Adapter->AdapterFlags &= ~(TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED);
            return TvMbFailed;
        }
        if (Adapter->AdapterFlags & TV_AF_MAILBOX_CAPTURED) {
            Adapter->AdapterFlags &= ~(TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED);
            return TvMbAnswered;
        }
        if (Adapter->MailboxPollCount == 0) {
            break;
        }
        Adapter->MailboxPollCount--;
    }

    if (TvDriver.DebugLevel >= TV_DBG_FLOW) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvMailboxCommandEx: Before nop, Hccr = %x\n",
                TvReadRegister24(Adapter, TV_REG_HCCR) & 0xFFFF);
    }
    const ULONG r2h = TvReadRegister24(Adapter, TV_REG_RISC_TO_HOST);
    const ULONG kind = r2h & TV_R2H_KIND_MASK;
    if ((r2h & TV_R2H_INTERRUPT) == 0 ||
        (kind != 0x01 && kind != 0x02 && kind != 0x10 && kind != 0x11)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvMailboxCommandEx: Mbcmd %x completion timeout\n",
                Command);
        TvLogError(Adapter, nullptr, TV_ERR_MAILBOX_TIMEOUT, Command);
        return TvMbFailed;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvMailboxCommandEx: Mbcmd %x completion (r2h check %x)\n",
            Command, r2h);
    if ((Adapter->AdapterFlags & (TV_AF_MAILBOX_CAPTURED | TV_AF_SYSTEM_ERROR)) == 0) {
        TvIsr24(Adapter, 0xFFFFFFFF);
    }
    if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
        Adapter->AdapterFlags &= ~(TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED);
        return TvMbFailed;
    }
    if ((Adapter->AdapterFlags & TV_AF_MAILBOX_CAPTURED) == 0) {
        // The pending interrupt carried no status the event handler captures: the snapshot still
        // holds an earlier command's answer, so this command had no completion.
        TvDebug(TV_DBG_ERROR, Adapter, "TvMailboxCommandEx: Mbcmd %x completion timeout\n",
                Command);
        TvLogError(Adapter, nullptr, TV_ERR_MAILBOX_TIMEOUT, Command);
        return TvMbFailed;
    }
    Adapter->AdapterFlags &= ~(TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED);
    return TvMbAnsweredLate;
}

// Hard failure: adapter state 0, the fatal bit raised and dropped around the history print,
// Out[0] 0xF000 and a firmware dump started.
VOID TvMbHardFailure(TvDeviceExtension* Adapter, USHORT* Out) {
    Adapter->AdapterState = TV_AS_LINK_DOWN;
    Adapter->AdapterFlags &= ~(TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED);
    Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
    Out[0] = TV_MBS_FATAL;
    TvMbCloseHistory(Adapter, TV_MBS_FATAL);
    TvMbPrintHistory(Adapter);
    Adapter->AdapterFlags &= ~TV_AF_SYSTEM_ERROR;
    TvRCPDebugDump24(Adapter, 0);
}

}  // namespace

// Closes the history entry of the command under way with its final status and moves the index
// on (4 wraps to 0). Nothing while a dump is in progress: a capture records the ring as it was.
VOID TvMbCloseHistory(TvDeviceExtension* Adapter, USHORT Status) {
    if (TvMbDumpInProgress(Adapter)) {
        return;
    }
    ULONG index = Adapter->MailboxHistoryIndex;
    if (index >= TV_MAILBOX_HISTORY_ENTRIES) {
        index = 0;
    }
    Adapter->MailboxHistory[index].Status = Status;
    index++;
    Adapter->MailboxHistoryIndex = index >= TV_MAILBOX_HISTORY_ENTRIES ? 0 : index;
}

VOID TvMbOpenHistory(TvDeviceExtension* Adapter, USHORT Command, ULONG Wait) {
    if (TvMbDumpInProgress(Adapter)) {
        return;
    }
    if (Adapter->MailboxHistoryIndex >= TV_MAILBOX_HISTORY_ENTRIES) {
        Adapter->MailboxHistoryIndex = 0;
    }
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    TvMailboxHistoryEntry* entry = &Adapter->MailboxHistory[Adapter->MailboxHistoryIndex];
    entry->TimeLow = (ULONG)now.QuadPart;
    entry->TimeHigh = (ULONG)((ULONG64)now.QuadPart >> 32);
    entry->Command = Command;
    entry->WaitCount = Wait;
}

VOID TvMbPrintHistory(TvDeviceExtension* Adapter) {
    for (ULONG n = 0; n < TV_MAILBOX_HISTORY_ENTRIES; n++) {
        const TvMailboxHistoryEntry* entry = &Adapter->MailboxHistory[n];
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvMailboxCommandEx : Entry %x Mbx %x Sts %x WaitCount %x ts %x %x\n", n,
                entry->Command, entry->Status, entry->WaitCount, entry->TimeHigh, entry->TimeLow);
    }
}

BOOLEAN TvMailboxCommandEx(TvDeviceExtension* Adapter, USHORT* Out, UCHAR OutCount, UCHAR InCount,
                           USHORT* In) {
    const USHORT command = In[0];
    const USHORT sub_command = In[1];

    if (TvIsCachingFamily(Adapter)) {
        Out[0] = TV_MBS_INVALID_COMMAND;
        TvDebug(TV_DBG_ERROR, Adapter, "TvMailboxCommandEx: Invalid command (Mbcmd %lx) \n",
                command);
        return FALSE;
    }

    const BOOLEAN dumping = TvMbDumpInProgress(Adapter);
    if ((Adapter->AdapterFlags & TV_AF_MAILBOX_OUTSTANDING) && !dumping) {
        // The report shows whether the firmware still holds the last doorbell, whichever reason
        // raised it.
        const ULONG hccr_pending =
            TvReadRegister24(Adapter, TV_REG_HCCR) & TV_HCCR_HOST_INTERRUPT_PENDING;
        if ((Adapter->AdapterFlags & TV_AF_MAILBOX_CAPTURED) == 0 || hccr_pending != 0) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvMailboxCommandEx: deserialized mb af %x hccr %x - cInCnt %x cOutCnt %x Param %x: %x %x %x %x %x %x %x %x %x %x\n",
                Adapter->AdapterFlags, hccr_pending, InCount, OutCount, In[0], In[1], In[2], In[3],
                In[4], In[5], In[6], In[7], In[8], In[9], In[10]);
        }
    }

    if (dumping && !TvMbIsDumpRead(command)) {
        return FALSE;
    }

    ULONG wait = TvMbWaitBudget(Adapter, command, sub_command);

    Adapter->LastMailboxCommand = command;
    TvMbOpenHistory(Adapter, command, wait);

    TvDebug(TV_DBG_FLOW, Adapter,
            "TvMailboxCommandEx: cInCnt %x cOutCnt %x Param %x: %x %x %x %x %x %x %x %x %x %x\n",
            InCount, OutCount, In[0], In[1], In[2], In[3], In[4], In[5], In[6], In[7], In[8], In[9],
            In[10]);

    ULONG out_count = OutCount;
    if ((command == TV_MBC_WIDE_0044 || command == TV_MBC_WIDE_0045) && out_count == 2) {
        out_count = 22;
    }

    ULONG reissues = TV_MB_REISSUE_BUDGET;
    BOOLEAN result = FALSE;
    BOOLEAN failed = FALSE;
    for (;;) {
        TvMbIssue(Adapter, In, out_count);
        if (command == TV_MBC_GENERATE_SYSTEM_ERROR) {
            // Fire and forget: the firmware halts; both engine bits stay set until the next
            // command.
            Adapter->AdapterFlags |= TV_AF_MAILBOX_CAPTURED;
            TvMbCloseHistory(Adapter, TV_MBC_GENERATE_SYSTEM_ERROR);
            return TRUE;
        }

        wait /= 5;
        Adapter->MailboxPollCount = wait;
        const TvMbWaitResult outcome = TvMbWait(Adapter, command);
        if (outcome == TvMbFailed) {
            failed = TRUE;
            break;
        }
        if (outcome == TvMbAnsweredLate) {
            reissues = 0;  // a retryable status now ends in the busy time-out
        }

        TvMbCopyAnswer(Adapter, Out, command, InCount);

        const USHORT status = Out[0];
        BOOLEAN retry = FALSE;
        switch (status) {
            case TV_MBS_COMPLETE:
                result = TRUE;
                break;
            case TV_MBS_INVALID_COMMAND:
            case 0x4002:
            case 0x4003:
            case TV_MBS_COMMAND_ERROR:
            case TV_MBS_PARAMETER_ERROR:
            case 0x400B:
            case 0x400C:
            case 0x4020:
                if (command != TV_MBC_GET_PORT_NAME && !TvMbDumpInProgress(Adapter)) {
                    TvDebug(TV_DBG_ERROR, Adapter,
                            "TvMailboxCommandEx: Mbcmd %x Status %x MB1-3 %04x %04x %04x\n",
                            command, Out[0], Out[1], Out[2], Out[3]);
                }
                break;
            case TV_MBS_PORT_ID_USED:
            case TV_MBS_LOOP_ID_USED:
            case TV_MBS_ALL_IDS_IN_USE:
            case TV_MBS_NOT_LOGGED_IN:
                break;
            case TV_MBS_BUSY:
                TvDebug(TV_DBG_ERROR, Adapter, "TvMailboxCommandEx: Mbcmd %x, RCP busy\n", command);
                retry = TRUE;
                break;
            default:
                TvDebug(TV_DBG_ERROR, Adapter, "TvMailboxCommandEx: Mbcmd %lx, Status %lx\n",
                        command, status);
                retry = TRUE;
                break;
        }
        if (!retry) {
            break;
        }
        if (reissues > 0) {
            reissues--;
            continue;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvMailboxCommandEx: Mbcmd %lx, busy timeout\n", command);
        if (!TvMbInIgnoreSet(command, sub_command)) {
            TvLogError(Adapter, nullptr, TV_ERR_MAILBOX_TIMEOUT, command);
        }
        failed = TRUE;
        break;
    }

    if (failed) {
        if (!TvMbInIgnoreSet(command, sub_command)) {
            TvMbHardFailure(Adapter, Out);
            return FALSE;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvMailboxCommandEx: Mbcmd %x %x, ignore timeout\n", command,
                sub_command);
        Out[0] = TV_MBS_COMMAND_ERROR;
        result = FALSE;
    }

    if (command == TV_MBC_RESTART_NIC_FW && Out[0] == TV_MBS_COMMAND_ERROR) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvMailboxCommandEx: (Mbcmd %lx sts %x) (Restart NIC Fw) start fwdump\n", command,
                Out[0]);
        TvRCPDebugDump24(Adapter, 0);
    }
    Adapter->DpcRequested = 1;
    TvDebug(TV_DBG_FLOW, Adapter, "TvMailboxCommandEx: (Mbcmd %lx) [END]\n", command);
    TvMbCloseHistory(Adapter, Out[0]);
    return result;
}
