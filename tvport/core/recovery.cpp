// Error recovery, resets and aborts: system-error recovery (flush every request, reset the chip,
// start it again or leave it disabled), the same under a Storport pause, the bus reset, target
// and LUN resets and aborts as entries on queue 0's request ring, task management by mailbox,
// and the choice of the queued requests a reset or abort flushes. The chip reset belongs to
// chip_reset.cpp, the start to init_adapter.cpp, the rings and lists to srb_queues.cpp.
#include "tvport/core/recovery.h"

#include "tvport/caching/caching.h"
#include "tvport/core/chip.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/io.h"
#include "tvport/core/iocb.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/core/textlib.h"
#include "tvport/discovery/iodesc.h"
#include "tvport/diag/dump.h"

// Ends or redirects the requests the driver holds when the chip, the bus, a target or a logical
// unit is reset, or when a command is aborted. A request either finishes here with a flush status,
// or a task-management or abort entry goes to the chip and the request that asked for it stays
// pending until that entry's status arrives. System-error recovery works in a fixed order:
// interrupts off, chip reset, flush of every queue, then a new start, with AdapterFlags deciding
// whether the start takes place. The bus reset falls back on that recovery after a flash access
// and otherwise works through the mailbox. The queues' outstanding tables, pending lists and retry
// lists are the state shared by all these paths.
#define TV_REC_REG_INTERRUPT_CONTROL 0x0C
#define TV_REC_INTERRUPTS_OFF 0
#define TV_REC_REG_HOST_STATUS 0x44  // RISC-to-host status
#define TV_REC_REG_MAILBOX0 0x80
// A register read that comes back as all ones is the usual sign of a PCI device that no longer
// answers.
#define TV_REC_ALL_ONES32 0xFFFFFFFF
#define TV_REC_ALL_ONES16 0xFFFF
#define TV_REC_EF_DELAYED_PORT_UPDATE 0x00040000  // ExtendedFlags bit 18
#define TV_REC_NVH_LIP_WITH_TARGET_RESET 0x0400   // NVRAM host parameters bit 10
#define TV_REC_NVH_ENABLE_TARGET_RESET 0x0800     // NVRAM host parameters bit 11
#define TV_REC_RSTBUS_NO_CLEANUP 2                // `rstbus` 2: the lists stay as they are
// Counted in steps of TV_REC_STALL_US: 100 stalls of 1000 microseconds make 100 ms.
#define TV_REC_TARGET_RESET_SETTLE_MS 100
#define TV_REC_STALL_US 1000
#define TV_REC_MBC_RESET_LIP 0x0072
#define TV_REC_LIP_FULL_LOGIN 0x0008
// The low byte is filled with the last byte of the adapter's port ID: 0xEF there gives 0xFFEF.
#define TV_REC_LIP_AL_PA_BASE 0xFF00
#define TV_REC_TM_MB1_ENTRY_BYTES 0x0040
// Byte offset within the answer, which follows the entry in the same buffer.
#define TV_REC_TM_ANSWER_STATUS 8  // completion status in the mailbox form's answer
// Means that the chip took the command but it ended in error. TvResetBus carries on after this
// value.
#define TV_REC_MB_COMMAND_ERROR 0x4005
// Written by TvSendTMByMb24 itself when the mailbox command fails, so that callers can tell this
// from an entry that ran and ended with a bad completion status.
#define TV_REC_MB_FAILED 0xF000
// TV_AF_RESTART is among these so that a second recovery, entered while the restart is still
// marked, leaves the adapter disabled instead of starting it again and again.
#define TV_REC_RESTART_FLAGS (TV_AF_CHIP_RESET_DONE | TV_AF_POLLING | TV_AF_RESTART)

namespace {

UCHAR TvRecLun(PVOID Srb) {
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    return lun;
}

// With `mapddb` on a loop, recovery forgets the device database: the loops' addresses are
// learnt again by the rediscovery that follows.
VOID TvRecClearMappedDatabase(TvDeviceExtension* Adapter, USHORT Topology) {
    if ((Adapter->AdapterFlags & TV_AF_MAPDDB) == 0 || Topology != TV_TOPOLOGY_LOOP ||
        Adapter->DeviceDatabase == nullptr) {
        return;
    }
    for (ULONG i = 0; i < Adapter->NumDb; i++) {
        TvDeviceDataEntry* entry = &Adapter->DeviceDatabase[i];
        if ((entry->DeviceFlags & TV_DF_IN_USE) == 0) {
            continue;
        }
        const UCHAR* n = entry->PortName;
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvProcessSystemError: MAP_DDB Clear device DB, LID %04x WWN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x\n",
            entry->LoopId, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], entry->PortId[0],
            entry->PortId[1], entry->PortId[2]);
        // Zeroing the entry also drops TV_DF_IN_USE, which frees the database slot. The trace has
        // to come first, because it prints the names and IDs wiped here.
        TvZeroMemory(entry, sizeof(*entry));
    }
    TvCleanupLoopIdTable(Adapter, FALSE);  // the cleared entries' loop IDs are free again
    Adapter->DeviceCount = 0;
}

// Writes the interrupt control register and, without MSI-X, reads it back. PCI writes may be
// posted, so the read makes sure the chip has seen the write before the caller goes on to the
// reset.
VOID TvRecInterruptsOff(TvDeviceExtension* Adapter) {
    PULONG control = (PULONG)(Adapter->Regs24 + TV_REC_REG_INTERRUPT_CONTROL);
    StorPortWriteRegisterUlong(Adapter, control, TV_REC_INTERRUPTS_OFF);
    MemoryBarrier();
    if ((Adapter->ExtraFlags & TV_XF_MSIX) == 0) {
        (VOID) StorPortReadRegisterUlong(Adapter, control);
    }
}

// Hands a flushed request back with Status.
VOID TvRecFlush(TvDeviceExtension* Adapter, PVOID Srb, UCHAR Status) {
    // The status goes in before delivery, because the request is handed away by the next call and
    // must not be touched after it.
    SrbSetSrbStatus(Srb, Status);
    TvDeliverRequest(Adapter, Srb);
}

// Step 6 of recovery: every request of every queue's outstanding table, pending and retry list.
VOID TvRecFlushAll(TvDeviceExtension* Adapter, UCHAR Status) {
    // Covers all queues, not just queue 0 as TvCleanupAfterReset does. The chip has been reset by
    // now, so no entry in an outstanding table can still be answered.
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue == nullptr) {
            continue;
        }
        TvFlushOutstanding(Adapter, queue, Status, FALSE);
        // The request is taken off the list before it is delivered. The loop depends on the
        // dequeue moving PendingHead on, and it ends at the first head that TvIsSrbEntry does not
        // accept, which includes an empty list.
        while (TvIsSrbEntry(Adapter, queue->PendingHead)) {
            PVOID srb = queue->PendingHead;
            TvDequeueCommand(Adapter, srb);
            TvRecFlush(Adapter, srb, Status);
        }
        while (TvIsSrbEntry(Adapter, queue->RetryHead)) {
            PVOID srb = queue->RetryHead;
            TvDequeueRetryCommand(Adapter, srb);
            TvRecFlush(Adapter, srb, Status);
        }
    }
}

// The first ten CDB bytes of a queued request, or NULL when it carries none.
PUCHAR TvRecCdb(PVOID Srb) {
    return SrbGetSrbFunction(Srb) == SRB_FUNCTION_EXECUTE_SCSI ? TvSrbCdb(Srb) : nullptr;
}

// Empties a slot and counts it out: the senders of driver-internal entries (signatures, the
// adapter's own address) count them in like requests.
VOID TvRecReleaseSlot(TvQueueDescriptor* Queue, ULONG Slot) {
    Queue->Outstanding[Slot] = 0;
    // The count is unsigned, so lowering it from 0 would wrap to a huge value. The slot is emptied
    // either way.
    if (Queue->OutstandingCount != 0) {
        Queue->OutstandingCount--;
    }
}

}  // namespace

// Walks the whole table and sorts each used slot into one of three kinds: the adapter's own
// address, another value that is no request, and a real request. The first two are only released,
// since nobody waits for them; a real request is also completed with Status. Timer changes nothing
// but the wording of the trace lines. Pending and retry lists are left to the caller.
VOID TvFlushOutstanding(TvDeviceExtension* Adapter, TvQueueDescriptor* Queue, UCHAR Status,
                        BOOLEAN Timer) {
    // A queue without an outstanding table falls straight through the loop.
    for (ULONG slot = 0; Queue->Outstanding != nullptr && slot < TV_QD_OUTSTANDING_SLOTS; slot++) {
        PVOID entry = (PVOID)(ULONG_PTR)Queue->Outstanding[slot];
        if (entry == nullptr) {
            continue;
        }
        // The adapter's address must be tested before the general check, so that it gets its own
        // trace line.
        if (entry == (PVOID)Adapter) {
            if (Timer) {
                TvDebug(TV_DBG_ALWAYS, Adapter, "TvRetryTimer: act %x ActQ Indx %x SRB, DevExt %p",
                        Queue->OutstandingCount, slot, entry);
            } else {
                TvDebug(TV_DBG_ALWAYS, Adapter,
                        "TvProcessSystemError: ActQ Indx %x SRB,DevExt %p\n", slot, entry);
            }
            TvRecReleaseSlot(Queue, slot);
            continue;
        }
        if (!TvIsSrbEntry(Adapter, entry)) {
            if (Timer) {
                TvDebug(TV_DBG_ALWAYS, Adapter, "TvRetryTimer: act %x Indx %x SRB %p",
                        Queue->OutstandingCount, slot, entry);
            } else {
                TvDebug(TV_DBG_ALWAYS, Adapter, "TvProcessSystemError: Indx %x SRB %p\n", slot,
                        entry);
            }
            TvRecReleaseSlot(Queue, slot);
            continue;
        }
        // The slot is emptied and the request's HandleSlot reset before delivery, so neither the
        // table nor the request still refers to the other once the request has left the driver.
        TvRecReleaseSlot(Queue, slot);
        TvSrbx(entry)->HandleSlot = TV_HANDLE_NONE;
        // No WMI request can be outstanding before the WMI provider exists; one would be
        // completed with the flush status as it stands.
        TvRecFlush(Adapter, entry, Status);
    }
}

// Multiplies the login timeout by the retry count, both little-endian words from NVRAM. A zero in
// either counts as 1, so the pause is at least one second: 20 and 8 give 160, 0 and 8 give 8, 0
// and 0 give 1. The largest product, 65535 times 65535, still fits in 32 bits, and the result is
// then capped at 65535 so that it fits the 16-bit PauseSeconds.
ULONG TvRecoveryPauseSeconds(TvDeviceExtension* Adapter) {
    const ULONG loginTimeout = FcReadLe16(&Adapter->Nvram[TV_NVR_LOGIN_TIMEOUT]);
    const ULONG retryCount = FcReadLe16(&Adapter->Nvram[TV_NVR_RETRY_COUNT]);
    const ULONG seconds =
        (loginTimeout != 0 ? loginTimeout : 1) * (retryCount != 0 ? retryCount : 1);
    return seconds > 0xFFFF ? 0xFFFF : seconds;
}

// Returns FALSE at once while a dump is running, the outcome of the chip reset when the adapter
// ends up disabled, and otherwise the outcome of TvInitializeAdapter. TRUE therefore does not
// prove that the adapter is running; TV_AF_DISABLED tells that.
BOOLEAN TvProcessSystemError(TvDeviceExtension* Adapter) {
    // 1. A dump calls recovery itself when its capture is over.
    if (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) {
        // Nothing has been changed at this point: the flags that asked for recovery are still set
        // and no request has been flushed.
        return FALSE;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvProcessSystemError: Restart RISC\n");
    // 3. A name-server command in flight ends with a system error.
    if (Adapter->SnsState != 0) {
        // The result is stored before SnsState goes to zero, which is the value this test takes to
        // mean that no command is in flight. The timeout counters are cleared too, so they do not
        // go on counting for a command that has ended.
        Adapter->SnsResult = TV_SNS_RESULT_SYSTEM_ERROR;
        Adapter->SnsTOLmt = 0;
        Adapter->SnsTOCnt = 0;
        Adapter->SnsCmd = 0;
        Adapter->SnsState = 0;
        TvResetLoginState(Adapter);
    }
    // 4. The topology is forgotten here; the database clearing of `mapddb` needs it first.
    const USHORT topology = Adapter->CurrRcpConfig;
    Adapter->SystemErrorCount++;
    Adapter->AdapterState = TV_AS_LINK_DOWN;
    // Cleared before the work rather than after it, so a request for recovery raised during the
    // reset is not wiped by this line.
    Adapter->AdapterFlags &= ~(TV_AF_SYSTEM_ERROR | TV_AF_RECOVERY_REQUESTED);
    Adapter->AdapterFlags |= TV_AF_POLLING;
    // Making the two indexes equal leaves nothing between them, so change notices from before the
    // reset are dropped.
    Adapter->RscnOut = Adapter->RscnIn;
    Adapter->CurrRcpConfig = TV_TOPOLOGY_NONE;
    Adapter->CurrentRscn = 0;
    // Needs the topology saved above, because CurrRcpConfig already reads TV_TOPOLOGY_NONE here
    // and the loop test would fail.
    TvRecClearMappedDatabase(Adapter, topology);

    // 5. The chip reset; registers that read all ones mean the adapter is gone. The chip's
    // interrupt goes off first: an interrupt a paused RISC left pending would otherwise hold the
    // line through the reset's waits (the start enables it again).
    TvRecInterruptsOff(Adapter);
    // A failed reset does not end the recovery. The requests are still flushed below, and only
    // registers that no longer answer count as a lost adapter.
    const BOOLEAN reset = TvResetRcp(Adapter);
    BOOLEAN gone = FALSE;
    if (!reset) {
        const ULONG status =
            StorPortReadRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + TV_REC_REG_HOST_STATUS));
        const USHORT mb0 =
            StorPortReadRegisterUshort(Adapter, (PUSHORT)(Adapter->Regs24 + TV_REC_REG_MAILBOX0));
        // Both registers must read all ones. One of them alone is not enough to give the adapter
        // up.
        if (status == TV_REC_ALL_ONES32 && mb0 == TV_REC_ALL_ONES16) {
            gone = TRUE;
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvProcessSystemError: RCP Regs not accessible, intrStat %x MB0 %x\n", status,
                    mb0);
            TvLogError(Adapter, nullptr, TV_ERR_REGISTERS, TV_REC_ALL_ONES32);
        }
    }
    // 6. Every request ends: NO_HBA for an adapter already disabled, else BUS_RESET.
    TvRecFlushAll(Adapter, (Adapter->AdapterFlags & TV_AF_DISABLED) ? SRB_STATUS_NO_HBA
                                                                    : SRB_STATUS_BUS_RESET);
    // 7. A recovery during a restart, of a disabled adapter or of one gone leaves it disabled.
    if ((Adapter->AdapterFlags & (TV_AF_RESTART | TV_AF_DISABLED)) || gone) {
        // Set after the flush has chosen its status. An adapter found gone in this pass therefore
        // ends its requests with BUS_RESET, and only a later pass, which finds the flag already
        // set, uses NO_HBA.
        Adapter->AdapterFlags |= TV_AF_DISABLED;
        return reset;
    }
    // The flags must be in place before the start: TV_AF_RESTART is what step 7 looks at if
    // another recovery comes in while this one is starting the chip.
    Adapter->AdapterFlags |= TV_REC_RESTART_FLAGS;
    return TvInitializeAdapter(Adapter);
}

// Runs the recovery between a Storport pause and its resume. The result of the recovery is not
// passed on, so the return value is TRUE even if the adapter was left disabled. If a dump is in
// progress, the recovery returns at once and the pause is lifted straight away.
BOOLEAN TvStorProcSysError(TvDeviceExtension* Adapter, PVOID Unused) {
    UNREFERENCED_PARAMETER(Unused);
    TvDebug(TV_DBG_FLOW, Adapter, "TvStorProcSysError: [BEG]\n");
    const ULONG seconds = TvRecoveryPauseSeconds(Adapter);
    // The cast loses nothing, since TvRecoveryPauseSeconds caps its result at 0xFFFF.
    Adapter->PauseSeconds = (USHORT)seconds;
    StorPortPause(Adapter, seconds);
    Adapter->AdapterFlags |= TV_AF_PAUSED;
    (VOID) TvProcessSystemError(Adapter);
    // The resume is called whatever the recovery returned; without it the adapter would stay
    // paused until the time given above ran out.
    StorPortResume(Adapter);
    Adapter->AdapterFlags &= ~TV_AF_PAUSED;
    Adapter->PauseSeconds = 0;  // the pause ended with the recovery: no count is left running
    return TRUE;
}

// Goes from the strongest need to the mildest: a full recovery after a flash access, nothing
// during a dump, a flush of the lists when disabled, and otherwise target resets, a loop reset or
// both, followed by the cleanup of queue 0. FALSE means that a dump was running or that a reset
// command failed.
BOOLEAN TvResetBus(PVOID DeviceExtension, ULONG PathId) {
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (TvIsCachingFamily(adapter)) {
        return TvKWResetBus(adapter, PathId);
    }
    // 1. A flash access held the adapter: it is enabled and started again.
    if (adapter->AdditionalFlags & TV_ADF_FLASH_ACCESS) {
        TvDebug(TV_DBG_ALWAYS, adapter,
                "TvResetBus: Flash access in progress, call TvProcessSystemError now\n");
        TvDebug(TV_DBG_ALWAYS, adapter, "Done accessing flash. Enable adapter and reinit it\n");
        adapter->AdditionalFlags &= (UCHAR)~TV_ADF_FLASH_ACCESS;
        // Both flags have to go before the recovery is called. With either one set, its step 7
        // would leave the adapter disabled, and TV_AF_DISABLED would also turn the flush status
        // into NO_HBA.
        adapter->AdapterFlags &= ~(TV_AF_RESTART | TV_AF_DISABLED);
        adapter->DisabledReports = 0;
        (VOID) TvProcessSystemError(adapter);
        return TRUE;
    }
    // 2.
    if (adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) {
        return FALSE;
    }
    TvDebug(TV_DBG_ERROR, adapter, "TvResetBus: [BEG] [AS %x AF %x RstBus %x SendMarkerFlag %d\n",
            adapter->AdapterState, adapter->AdapterFlags, adapter->BusResetMode,
            adapter->bSendMarkerFlag);
    // 4. A disabled adapter only ends what waits on its lists.
    if (adapter->AdapterFlags & TV_AF_DISABLED) {
        TvDebug(TV_DBG_ERROR, adapter, "TvResetBus: Adapter disabled\n");
        // Only the pending and retry lists are emptied. The outstanding tables are not touched
        // here; the recovery that finds the adapter disabled flushes them.
        for (ULONG q = 0; q < adapter->NumQueueDescriptors; q++) {
            TvQueueDescriptor* queue = TvGetQueueDescriptor(adapter, q);
            if (queue == nullptr) {
                continue;
            }
            while (TvIsSrbEntry(adapter, queue->PendingHead)) {
                PVOID srb = queue->PendingHead;
                TvDequeueCommand(adapter, srb);
                TvRecFlush(adapter, srb, SRB_STATUS_NO_HBA);
            }
            while (TvIsSrbEntry(adapter, queue->RetryHead)) {
                PVOID srb = queue->RetryHead;
                TvDequeueRetryCommand(adapter, srb);
                TvRecFlush(adapter, srb, SRB_STATUS_NO_HBA);
            }
        }
        return TRUE;
    }
    // Two NVRAM bits choose the kind of reset. 0x0800 alone gives target resets only, 0x0C00 gives
    // target resets and then the loop reset, and 0x0400 or neither bit gives the loop reset only.
    // One of the two is thus always selected, though target resets also need a ready adapter and a
    // device database.
    const USHORT options = FcReadLe16(&adapter->Nvram[TV_NVR_HOST_PARAMS]);
    const BOOLEAN targetResets = (options & TV_REC_NVH_ENABLE_TARGET_RESET) != 0;
    TvDebug(TV_DBG_ERROR, adapter,
            "TvResetBus: NVH_ENABLE_TARGET_RESET %d FS %x EF %08x SendMarkerFlag %d\n",
            (ULONG)targetResets, adapter->NameServerRetryState, adapter->ExtendedFlags,
            adapter->bSendMarkerFlag);
    // 6. Target resets by mailbox to every online device but tapes.
    if (targetResets && adapter->AdapterState == TV_AS_READY &&
        adapter->DeviceDatabase != nullptr) {
        const ULONG mark = TvDeviceHighWater(adapter);
        for (ULONG i = 0; i < mark; i++) {
            TvDeviceDataEntry* entry = &adapter->DeviceDatabase[i];
            if ((entry->DeviceFlags & TV_DF_IN_USE) == 0) {
                continue;
            }
            // Tape devices are left out, as are devices that are not online. Each one skipped
            // leaves a trace line with its state and flags.
            if (entry->DeviceState != TV_DS_ONLINE || (entry->DeviceFlags & TV_DF_SEQUENTIAL)) {
                TvDebug(
                    TV_DBG_ERROR, adapter,
                    "TvResetBus: Skipping target reset to DeviceSlot %x LID %04x DS %x DF %08x\n",
                    i, entry->LoopId, entry->DeviceState, entry->DeviceFlags);
                continue;
            }
            TvDebug(TV_DBG_ERROR, adapter,
                    "TvResetBus: Target reset to DeviceSlot %x LID %04x DF %x\n", i, entry->LoopId,
                    entry->DeviceFlags);
            // The return value is ignored because status[0] says more: it tells a failed mailbox
            // command from an entry that completed with an error.
            TvMailboxWords status = {};
            (VOID) TvSendTMByMb24(adapter, entry->LoopId, entry->PortId, (UCHAR)entry->BaseLun,
                                  TV_TM_TARGET_RESET, status);
            // Only a failed mailbox command stops the loop. A device that answers with a bad
            // completion status shows up as 0x4005, and the next device still gets its reset. The
            // return here also skips the settle time, the loop reset and the cleanup.
            if (status[0] == TV_REC_MB_FAILED) {
                TvLogError(adapter, nullptr, TV_ERR_TARGET_RESET, TV_ERR_TARGET_RESET);
                TvDebug(TV_DBG_ALWAYS, adapter, "TvResetBus: RESET/TLOGO cmd failed\n");
                return FALSE;
            }
        }
        // Waits 100 ms after the last target reset, in steps of one millisecond, before anything
        // else is sent.
        for (ULONG ms = 0; ms < TV_REC_TARGET_RESET_SETTLE_MS; ms++) {
            StorPortStallExecution(TV_REC_STALL_US);
        }
    }
    // 7. A loop reset with full login.
    if ((options & TV_REC_NVH_LIP_WITH_TARGET_RESET) || !targetResets) {
        TvDebug(TV_DBG_ERROR, adapter, "TvResetBus: LIP full login/LR\n");
        TvMailboxWords in = {TV_REC_MBC_RESET_LIP, TV_REC_LIP_FULL_LOGIN,
                             (USHORT)(TV_REC_LIP_AL_PA_BASE | adapter->AdapterPortId[2]), 0};
        TvMailboxWords out = {};
        if (!TvMailboxCommandEx(adapter, out, 4, 1, in)) {
            TvDebug(TV_DBG_ALWAYS, adapter, "TvResetBus: RESET_LIP cmd failed\n");
            // Status 0x4005 is accepted and the cleanup still follows. Any other failure takes a
            // debug dump and returns before the queued requests are flushed.
            if (out[0] != TV_REC_MB_COMMAND_ERROR) {
                TvRCPDebugDump24(adapter, 0);
                return FALSE;
            }
        }
    }
    // 8.
    if (adapter->BusResetMode != TV_REC_RSTBUS_NO_CLEANUP) {
        TvDebug(TV_DBG_ERROR, adapter, "TvResetBus: Calling CleanupAfterReset\n");
        TvCleanupAfterReset(adapter);
    }
    TvDebug(TV_DBG_ERROR, adapter, "TvResetBus: [END] [AS %x AF %x]\n", adapter->AdapterState,
            adapter->AdapterFlags);
    return TRUE;
}

// Flushes queue 0's pending and retry lists with BUS_RESET, once per marker: bSendMarkerFlag is
// set at the end, and a second call returns early while it is still 1. Outstanding requests are
// not touched here.
VOID TvCleanupAfterReset(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvCleanupAfterReset: [BEG] bSendMarkerFlag %d\n",
            Adapter->bSendMarkerFlag);
    // Done ahead of the early return, so the delayed port update is cancelled even when the lists
    // are not walked again.
    Adapter->ExtendedFlags &= ~TV_REC_EF_DELAYED_PORT_UPDATE;
    if (Adapter->bSendMarkerFlag == 1) {
        return;  // a cleanup ran since the last marker
    }
    TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, 0);
    if (queue != nullptr) {
        while (TvIsSrbEntry(Adapter, queue->PendingHead)) {
            PVOID srb = queue->PendingHead;
            TvDequeueCommand(Adapter, srb);
            // The CDB pointer and the other values traced below come from the request, so they are
            // read before TvRecFlush gives it away.
            const PUCHAR c = TvRecCdb(srb);
            if (c != nullptr) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvCleanupAfterReset: QueuedSrb %p TOVal %x Lun %02x RetryCount %02x CDB %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
                    srb, SrbGetTimeOutValue(srb), TvRecLun(srb), TvSrbx(srb)->WaitSeconds, c[0],
                    c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
            } else {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvCleanupAfterReset: QueuedSrb %p TOVal %x Lun %02x RetryCount %02x\n",
                        srb, SrbGetTimeOutValue(srb), TvRecLun(srb), TvSrbx(srb)->WaitSeconds);
            }
            TvSrbx(srb)->WaitSeconds = 0;
            TvRecFlush(Adapter, srb, SRB_STATUS_BUS_RESET);
        }
        TvDebug(TV_DBG_FLOW, Adapter, "TvCleanupAfterReset: SRB_Q_TOP == NULL now\n");
        while (TvIsSrbEntry(Adapter, queue->RetryHead)) {
            PVOID srb = queue->RetryHead;
            TvDequeueRetryCommand(Adapter, srb);
            UCHAR path = 0;
            UCHAR target = 0;
            UCHAR lun = 0;
            TvSrbAddress(srb, &path, &target, &lun);
            const PUCHAR c = TvRecCdb(srb);
            if (c != nullptr) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvCleanupAfterReset: RetryQueuedSRB %p TOVal %x (P/T/L %x/%x/%x) RetryCnt %02x CDB %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
                    srb, SrbGetTimeOutValue(srb), path, target, lun, TvSrbx(srb)->WaitSeconds, c[0],
                    c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
            } else {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvCleanupAfterReset: RetryQueuedSRB %p TOVal %x (P/T/L %x/%x/%x) RetryCnt %02x\n",
                    srb, SrbGetTimeOutValue(srb), path, target, lun, TvSrbx(srb)->WaitSeconds);
            }
            TvSrbx(srb)->WaitSeconds = 0;
            TvRecFlush(Adapter, srb, SRB_STATUS_BUS_RESET);
        }
        TvDebug(TV_DBG_FLOW, Adapter, "TvCleanupAfterReset: RETRY_Q_TOP == NULL now\n");
    }
    // Set even when queue 0 has no descriptor or its lists were empty, because the flag stands for
    // the reset and not for the number of requests flushed.
    Adapter->bSendMarkerFlag = 1;
    TvDebug(TV_DBG_ERROR, Adapter, "TvCleanupAfterReset: [END] setting bSendMarkerFlag ON %d\n",
            Adapter->bSendMarkerFlag);
}

// Compares path, target and LUN in that order, and Level is the index of the last part compared.
// For addresses 0/3/5 and 0/3/0, level 1 compares path and target and returns 1, while level 2
// also compares 5 with 0 and returns 0.
ULONG TvMatchSrbs(TvDeviceExtension* Adapter, PVOID Srb, PVOID Reference, ULONG Level) {
    UNREFERENCED_PARAMETER(Adapter);
    UCHAR a[3] = {};
    UCHAR b[3] = {};
    TvSrbAddress(Srb, &a[0], &a[1], &a[2]);
    TvSrbAddress(Reference, &b[0], &b[1], &b[2]);
    // Keeps the loop inside the three-element arrays; an unknown level matches nothing.
    if (Level > TV_MATCH_LUN) {
        return 0;
    }
    for (ULONG i = 0; i <= Level; i++) {
        if (a[i] != b[i]) {
            return 0;
        }
    }
    return 1;
}

// Flushes with BUS_RESET the queued requests of every queue whose address matches the reference
// request down to the given level. Requests already in an outstanding table are left alone, and
// the reference itself is used only for its address. The return value is always TRUE.
BOOLEAN TvCleanupQueue(TvDeviceExtension* Adapter, PVOID CleanupRequest) {
    const TvCleanupRequest* request = (const TvCleanupRequest*)CleanupRequest;
    TvDebug(TV_DBG_FLOW, Adapter, "%x:%x:TvCleanupQueue: [BEG]\n", Adapter->DeviceId,
            Adapter->SlotNumber);
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue == nullptr) {
            continue;
        }
        // 1. The pending list is taken apart; what does not match is put back in order.
        PVOID keptHead = nullptr;
        PVOID keptTail = nullptr;
        ULONG kept = 0;
        // Each request is taken off at the head, and those to keep are chained on a local list.
        // With A, B and C queued and only B matching, B is completed and the queue is rebuilt with
        // head A, tail C and count 2.
        while (TvIsSrbEntry(Adapter, queue->PendingHead)) {
            PVOID srb = queue->PendingHead;
            TvDequeueCommand(Adapter, srb);
            if (TvMatchSrbs(Adapter, srb, request->Srb, request->Level)) {
                TvRecFlush(Adapter, srb, SRB_STATUS_BUS_RESET);
                continue;
            }
            // The old link is cut so that the last request kept ends the new chain instead of
            // pointing at one that was flushed.
            TvSrbx(srb)->Link = nullptr;
            if (keptHead == nullptr) {
                keptHead = srb;
            } else {
                TvSrbx(keptTail)->Link = srb;
            }
            keptTail = srb;
            kept++;
        }
        // The loop above has emptied the list, so there is nothing to restore when no request was
        // kept. Head, tail and count must be written together, or they would disagree.
        if (kept != 0) {
            queue->PendingHead = keptHead;
            queue->PendingTail = keptTail;
            queue->PendingCount = kept;
        }
        // 2. Matching requests leave the retry list; the others stay where they are.
        PVOID srb = queue->RetryHead;
        while (TvIsSrbEntry(Adapter, srb)) {
            // The successor is read first, because after the dequeue and delivery the request's
            // link can no longer be relied on.
            PVOID next = TvSrbx(srb)->Link;
            if (TvMatchSrbs(Adapter, srb, request->Srb, request->Level)) {
                TvDequeueRetryCommand(Adapter, srb);
                TvRecFlush(Adapter, srb, SRB_STATUS_BUS_RESET);
            }
            srb = next;
        }
    }
    return TRUE;
}

// Any Kind other than a target reset is matched down to the LUN, the narrowest level. The request
// structure can live on the stack because the call is finished with it on return.
VOID TvCleanupQueue(TvDeviceExtension* Adapter, PVOID Srb, ULONG Kind) {
    const ULONG level = Kind == TV_CLEANUP_TARGET_RESET ? TV_MATCH_TARGET : TV_MATCH_LUN;
    TvCleanupRequest request = {Srb, level};
    (VOID) TvCleanupQueue(Adapter, &request);
}

// Target and LUN reset share everything but the flags, the match level and the texts.
namespace {

// Sends the task-management entry and leaves Srb pending. If the request has no device, or the
// entry cannot be sent, Srb gets an error status and the queued requests in the reset's range are
// flushed instead. Both ways return TRUE, so a caller must look at the SRB status to tell them
// apart.
BOOLEAN TvRecReset(TvDeviceExtension* Adapter, PVOID Srb, USHORT Flags, ULONG Level,
                   PCSTR FailText) {
    TvDeviceDataEntry* device = TvSrbDevice(Adapter, Srb);
    if (device != nullptr && TvSendTMbyIOCB(Adapter, device->LoopId, device->PortId, TvRecLun(Srb),
                                            Flags, Srb, device->VpIndex, device)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_PENDING);  // the entry's status completes it
        return TRUE;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, FailText);
    SrbSetSrbStatus(Srb, SRB_STATUS_ERROR);
    TvCleanupRequest cleanup = {Srb, Level};
    TvCleanupQueue(Adapter, &cleanup);
    return TRUE;
}

}  // namespace

BOOLEAN TvResetDevice(TvDeviceExtension* Adapter, PVOID Srb) {
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    TvDebug(TV_DBG_FLOW, Adapter, "%x:%x:TvResetDevice: %x p/t/l %x/%x/%x\n", Adapter->DeviceId,
            Adapter->SlotNumber, Srb, path, target, lun);
    return TvRecReset(Adapter, Srb, TV_TM_TARGET_RESET, TV_MATCH_TARGET,
                      "TvResetDevice: TARGET RESET cmd failed, out of IOCBs\n");
}

BOOLEAN TvResetLun(TvDeviceExtension* Adapter, PVOID Srb) {
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    // Looked up here only for the trace line, which prints TV_DB_NONE when there is no device;
    // TvRecReset does its own lookup.
    TvDeviceDataEntry* device = TvSrbDevice(Adapter, Srb);
    TvDebug(TV_DBG_ERROR, Adapter,
            "%x:%x:TvResetLun: Reset logical unit Target %x Lun %x LID %04x\n", Adapter->DeviceId,
            Adapter->SlotNumber, target, lun, device != nullptr ? device->LoopId : TV_DB_NONE);
    return TvRecReset(Adapter, Srb, TV_TM_LUN_RESET, TV_MATCH_LUN,
                      "TvResetLun: LUN RESET cmd failed, out of IOCBs\n");
}

// Flushes what is queued for the same LUN, then looks for the command among the outstanding ones.
// The flush covers all queued requests of that LUN, not just the one to be aborted.
BOOLEAN TvAbortCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
    TvSrbAddress(Srb, &path, &target, &lun);
    TvDebug(TV_DBG_FLOW, Adapter, "%x:%x:TvAbortCommand: (%x) %x p/t/l %x/%x/%x\n",
            Adapter->DeviceId, Adapter->SlotNumber, SrbGetSrbFunction(Srb), Srb, path, target, lun);
    // Set first as the default, which stands if the command is not found outstanding.
    // TvAbortActiveQueue replaces it with PENDING once an abort entry is sent, or with
    // ABORT_FAILED if none could be, so this line must not move below that call.
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    TvCleanupRequest cleanup = {Srb, TV_MATCH_LUN};
    TvCleanupQueue(Adapter, &cleanup);
    (VOID) TvAbortActiveQueue(Adapter, Srb);
    return TRUE;
}

// Searches all outstanding tables for the request linked to the abort request. TRUE means that an
// abort entry is on its way and AbortSrb is pending. FALSE covers both a command that was not
// found, with the status left as it was, and a failed send, with ABORT_FAILED set.
BOOLEAN TvAbortActiveQueue(TvDeviceExtension* Adapter, PVOID AbortSrb) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvAbortActiveQueue: [BEG]\n");
    PVOID victim = SrbGetNextSrb(AbortSrb);
    if (victim == nullptr) {
        return FALSE;
    }
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue == nullptr || queue->Outstanding == nullptr) {
            continue;
        }
        for (ULONG slot = 0; slot < TV_QD_OUTSTANDING_SLOTS; slot++) {
            if ((PVOID)(ULONG_PTR)queue->Outstanding[slot] != victim) {
                continue;
            }
            const TvQueueDescriptor* ring = TvSrbx(victim)->Queue;
            // Rebuilds the handle: the slot in the low bits, the number of the queue whose table
            // holds the request in bits 16 to 23, and the number of the queue recorded in the
            // request in bits 24 to 31. Slot 0x25 with queue 2 in both places gives 0x02020025; a
            // request with no recorded queue gets 0 in the top byte.
            const ULONG handle = slot | ((queue->QueueNumber & 0xFF) << 16) |
                                 (((ring != nullptr ? ring->QueueNumber : 0) & 0xFF) << 24);
            TvDeviceDataEntry* device = TvSrbDevice(Adapter, AbortSrb);
            if (device != nullptr &&
                TvSendAbortByIOCB(Adapter, device->LoopId, device->PortId, handle, 0, AbortSrb)) {
                SrbSetSrbStatus(AbortSrb, SRB_STATUS_PENDING);
                return TRUE;
            }
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvAbortActiveQueue: ABORT cmd failed, out of IOCBs\n");
            SrbSetSrbStatus(AbortSrb, SRB_STATUS_ABORT_FAILED);
            return FALSE;
        }
    }
    return FALSE;
}

// Builds an abort entry and puts it on queue 0, whichever queue carried the command being aborted.
// Srb is the abort request, which the entry's status will complete, and not the command to abort.
BOOLEAN TvSendAbortByIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId,
                          ULONG HandleToAbort, USHORT Options, PVOID Srb) {
    if (TvIsCachingFamily(Adapter)) {
        return TvKWSendAbortByIOCB(Adapter, NPortHandle, PortId, HandleToAbort, Options, Srb);
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvSendAbortByIOCB [BEG]: LID %04x PID %02x%02x%02x pSrb %p\n",
            NPortHandle, PortId[0], PortId[1], PortId[2], Srb);
    // Without a request the entry's handle would be slot 0, and its status would complete
    // whatever holds that slot.
    if (Srb == nullptr) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvSendAbortByIOCB: Error - no request to complete\n");
        return FALSE;
    }
    TvAbortIocb entry;
    TvZeroMemory(&entry, sizeof(entry));
    entry.EntryType = TV_ET_ABORT;
    entry.EntryCount = 1;
    entry.NPortHandle = NPortHandle;
    entry.Options = Options;
    entry.HandleToAbort = HandleToAbort;
    // Takes the request queue number from the top byte of the handle built by TvAbortActiveQueue:
    // 0x02020025 gives 2.
    entry.RequestQueue = (USHORT)(HandleToAbort >> 24);
    // The entry holds the port ID in reverse byte order, so 01 02 03 is stored as 03 02 01.
    entry.PortId[0] = PortId[2];
    entry.PortId[1] = PortId[1];
    entry.PortId[2] = PortId[0];
    entry.VpIndex = (UCHAR)Adapter->CurrentVpIndex;
    ULONG slot = 0;
    const TvEntrySendResult sent = TvSendEntryOnQueue0(Adapter, (PUCHAR)&entry, Srb, TRUE, &slot);
    if (sent == TvEntryRingFull) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvSendAbortByIOCB: Error - Request Q is full\n");
    }
    // Other send failures also end here, without the ring-full message. HandleSlot is left
    // unchanged in that case.
    if (sent != TvEntrySent) {
        return FALSE;
    }
    // Records which slot the request now holds. TvFlushOutstanding resets it to TV_HANDLE_NONE if
    // a recovery ends the request first.
    TvSrbx(Srb)->HandleSlot = (USHORT)slot;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvSendAbortByIOCB: Queue %x TidLo %x TidHi %x abrtHandle %x Options %x VpIndex %x\n",
            0, NPortHandle & 0xFF, NPortHandle >> 8, HandleToAbort, Options, entry.VpIndex);
    return TRUE;
}

namespace {

// The task-management entry of both forms.
VOID TvRecFormatTm(TvDeviceExtension* Adapter, TvTaskMgmtIocb* Entry, USHORT NPortHandle,
                   const UCHAR* PortId, UCHAR Lun, USHORT ControlFlags, UCHAR VpIndex) {
    TvZeroMemory(Entry, sizeof(*Entry));
    Entry->EntryType = TV_ET_TASK_MANAGEMENT;
    Entry->EntryCount = 1;
    Entry->NPortHandle = NPortHandle;
    // One more than RATov: 10 gives 11, and 0 still gives 1 rather than a zero timeout.
    Entry->Timeout = (USHORT)(Adapter->RATov + 1);
    // The LUN is a single byte here, so only this byte of the field is filled and the others stay
    // zero from the clearing above.
    Entry->Lun[2] = Lun;
    Entry->ControlFlags = ControlFlags;
    // Judged when the entry is built. The flag is added to the caller's reset type and does not
    // replace it.
    if (Adapter->AdapterState == TV_AS_LINK_DOWN) {
        Entry->ControlFlags |= TV_TM_LINK_DOWN;
    }
    Entry->PortId[0] = PortId[2];
    Entry->PortId[1] = PortId[1];
    Entry->PortId[2] = PortId[0];
    Entry->VpIndex = VpIndex;
}

}  // namespace

// The queued form of task management: it returns 1 as soon as the entry is on queue 0, and the
// result comes later through Srb. Srb must be a real request, since its HandleSlot is written
// after the send. Device is used only by the caching family's version.
UCHAR TvSendTMbyIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId, UCHAR Lun,
                     USHORT ControlFlags, PVOID Srb, UCHAR VpIndex, PVOID Device) {
    if (TvIsCachingFamily(Adapter)) {
        return TvKWSendTMbyIOCB(Adapter, NPortHandle, PortId, Lun, ControlFlags, Srb, VpIndex,
                                Device);
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvSendTMbyIOCB [BEG]: LID %04x PID %02x%02x%02x LUN %x CF %x pSrb %p\n", NPortHandle,
            PortId[0], PortId[1], PortId[2], Lun, ControlFlags, Srb);
    TvTaskMgmtIocb entry;
    TvRecFormatTm(Adapter, &entry, NPortHandle, PortId, Lun, ControlFlags, VpIndex);
    ULONG slot = 0;
    const TvEntrySendResult sent = TvSendEntryOnQueue0(Adapter, (PUCHAR)&entry, Srb, TRUE, &slot);
    if (sent == TvEntryRingFull) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvSendTMbyIOCB: Error - Request Q is full\n");
    }
    if (sent != TvEntrySent) {
        return 0;
    }
    TvSrbx(Srb)->HandleSlot = (USHORT)slot;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvSendTMbyIOCB: TidLo %x TidHi %x Lun %02X%02X CF %x VpIndex %x\n", NPortHandle & 0xFF,
            NPortHandle >> 8, entry.Lun[2], entry.Lun[3], entry.ControlFlags, VpIndex);
    return 1;
}

// The mailbox form needs no request, which is why the bus reset uses it. TRUE means only that the
// mailbox command went through, so callers must also read MailboxStatus[0]: 0xF000 for a failed
// command, 0x4005 for an entry that completed with an error.
BOOLEAN TvSendTMByMb24(TvDeviceExtension* Adapter, ULONG NPortHandle, const UCHAR* PortId,
                       UCHAR Lun, USHORT ControlFlags, USHORT* MailboxStatus) {
    if (TvIsCachingFamily(Adapter)) {
        return TvKWSendTMByMb24(Adapter, NPortHandle, PortId, Lun, ControlFlags, MailboxStatus);
    }
    PUCHAR area = (PUCHAR)Adapter->UncachedExtension + TV_UNC_PORT_DB;
    // Clears room for two entries: the first is the command, the second receives the chip's
    // answer. Without this, an answer left by an earlier call could be read as the status of this
    // one.
    TvZeroMemory(area, 2 * sizeof(TvTaskMgmtIocb));
    TvTaskMgmtIocb* entry = (TvTaskMgmtIocb*)area;
    TvRecFormatTm(Adapter, entry, (USHORT)NPortHandle, PortId, Lun, ControlFlags,
                  (UCHAR)Adapter->CurrentVpIndex);
    TvDebug(TV_DBG_STARTUP, Adapter, "TvSendTMByMb24: TidLo %x TidHi %x Lun %02X%02X\n",
            NPortHandle & 0xFF, (NPortHandle >> 8) & 0xFF, entry->Lun[2], entry->Lun[3]);
    ULONG length = 0;
    const ULONG64 physical =
        (ULONG64)StorPortGetPhysicalAddress(Adapter, nullptr, area, &length).QuadPart;
    // The 64-bit physical address is split into four words that are not in a row: bits 16 to 31
    // and 0 to 15 in words 2 and 3, bits 48 to 63 and 32 to 47 in words 6 and 7. Address
    // 0x123456780 gives 0x2345, 0x6780, 0 and 1.
    TvMailboxWords in = {TV_MBC_EXECUTE_COMMAND_IOCB,
                         TV_REC_TM_MB1_ENTRY_BYTES,
                         (USHORT)(physical >> 16),
                         (USHORT)physical,
                         0,
                         0,
                         (USHORT)(physical >> 48),
                         (USHORT)(physical >> 32)};
    if (!TvMailboxCommandEx(Adapter, MailboxStatus, 8, 1, in)) {
        // Replaces whatever the mailbox returned, because TvResetBus tests for exactly this value.
        MailboxStatus[0] = TV_REC_MB_FAILED;
        return FALSE;
    }
    const USHORT completion = FcReadLe16(area + sizeof(TvTaskMgmtIocb) + TV_REC_TM_ANSWER_STATUS);
    if (completion != 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendTMByMb24: Completion Status %x MailboxStatus: %x\n",
                completion, MailboxStatus[0]);
        // The mailbox itself succeeded, so the entry's own failure has to be put into the status
        // word, or the caller would not see it.
        MailboxStatus[0] = TV_REC_MB_COMMAND_ERROR;
    }
    return TRUE;
}
