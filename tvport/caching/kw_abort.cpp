// The caching family's aborts, task management and queue clean-up: the abort of start-I/O, the
// clean-up of the pending and retry queues by address, the abort (0x08) and task-management
// (0x05) entries put straight onto the request ring, and task management by mailbox. Start-I/O
// lock held, except the mailbox path, which runs in its caller's context.
#include "tvport/caching/caching.h"
#include "tvport/caching/kw_regs.h"
#include "tvport/core/iocb.h"
#include "tvport/core/recovery.h"

namespace {

// The type-0x05 entry: target number, time-out, LUN and the control flags (bit 31 while the
// firmware is down).
VOID TvKWBuildTaskManagement(TvDeviceExtension* Adapter, PUCHAR Entry, USHORT LoopId, UCHAR Lun,
                             USHORT ControlFlags) {
    TvZeroMemory(Entry, KW_ENTRY_BYTES);
    Entry[0] = KW_ET_TASK_MANAGEMENT;
    Entry[1] = 1;
    FcWriteLe16(Entry, 12, (USHORT)(LoopId - 1));
    FcWriteLe16(Entry, 18, (USHORT)(Adapter->RATov + 1));
    Entry[21] = Lun;
    ULONG flags = ControlFlags;
    if (Adapter->AdapterState == KW_FW_DOWN) {
        flags |= KW_TM_FW_DOWN;
    }
    FcWriteLe32(Entry, 28, flags);
}

// Puts one prepared entry on the ring ahead of the pending queue, owned by Srb. FALSE when the
// ring is full (with the caller's message) or no handle is free; nothing changes then.
BOOLEAN TvKWPlaceEntry(TvDeviceExtension* Adapter, PUCHAR Entry, PVOID Srb, ULONG Kind,
                       PCSTR FullText) {
    TvKWFields* kw = &Adapter->KW;
    const USHORT in = kw->RequestIn;
    PUCHAR const next = kw->RequestNext;
    PUCHAR slot = nullptr;
    if (!TvKWAdvanceRequestSlot(Adapter, &slot)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, FullText);
        return FALSE;
    }
    const ULONG handle = TvKWFindFreeSlot(Adapter);
    if (handle == KW_SLOTS) {
        kw->RequestIn = in;
        kw->RequestNext = next;
        return FALSE;
    }
    FcWriteLe32(Entry, 4, handle);
    TvKWWriteRingEntry(Adapter, slot, Entry);
    TvKWTakeSlot(Adapter, handle, Srb, Kind);
    TvKWPublishRequests(Adapter);
    return TRUE;
}

// The active-command-table slot that holds Srb, or KW_SLOTS.
ULONG TvKWSlotOf(TvDeviceExtension* Adapter, PVOID Srb) {
    TvQueueDescriptor* q = Adapter->KW.Queue;
    for (ULONG slot = 0; Srb != nullptr && slot < KW_SLOTS; slot++) {
        if (TvKWSlotOwner(q->OutstandingTable[slot]) == Srb) {
            return slot;
        }
    }
    return KW_SLOTS;
}

}  // namespace

BOOLEAN TvKWAbortCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    UCHAR path = 0, target = 0, lun = 0;
    SrbGetPathTargetLun(Srb, &path, &target, &lun);
    TvDebug(TV_DBG_FLOW, Adapter, "%x:%x:TvKWAbortCommand: (%x) %x p/t/l %x/%x/%x\n",
            Adapter->DeviceId, Adapter, SrbGetSrbFunction(Srb), Srb, path, target, lun);
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    TvKWCleanupQueue(Adapter, Srb, TV_MATCH_LUN);
    // The command itself, when the firmware holds it: an abort entry, and the abort stays pending
    // until its abort-status entry. A command that was only queued is finished by now.
    PVOID victim = SrbGetNextSrb(Srb);
    const ULONG slot = TvKWSlotOf(Adapter, victim);
    if (slot == KW_SLOTS) {
        return TRUE;
    }
    TvDeviceDataEntry* device = (TvDeviceDataEntry*)TvSrbx(victim)->Device;
    if (device != nullptr &&
        TvKWSendAbortByIOCB(Adapter, device->LoopId, device->PortId, slot, 0, Srb)) {
        SrbSetSrbStatus(Srb, SRB_STATUS_PENDING);
    } else {
        SrbSetSrbStatus(Srb, SRB_STATUS_ABORT_FAILED);
    }
    return TRUE;
}

BOOLEAN TvKWCleanupQueue(TvDeviceExtension* Adapter, PVOID Key, ULONG Kind) {
    TvDebug(TV_DBG_FLOW, Adapter, "%x:%x:TvKWCleanupQueue: [BEG]\n", Adapter->DeviceId, Adapter);
    TvQueueDescriptor* q = Adapter->KW.Queue;
    PVOID keptHead = nullptr;
    PVOID keptTail = nullptr;
    PVOID srb = nullptr;
    while (TvKWDequeueTop(Adapter, &srb)) {
        if (TvMatchSrbs(Adapter, srb, Key, Kind)) {
            SrbSetSrbStatus(srb, SRB_STATUS_BUS_RESET);
            TvKWFinishRequest(Adapter, srb);
            continue;
        }
        if (keptHead == nullptr) {
            keptHead = srb;
        } else {
            TvSrbx(keptTail)->Link = srb;
        }
        keptTail = srb;
    }
    if (keptHead != nullptr) {
        q->PendingHead = keptHead;
        q->PendingTail = keptTail;
    }
    PVOID next = nullptr;
    for (srb = q->RetryHead; srb != nullptr; srb = next) {
        next = TvSrbx(srb)->Link;
        if (TvMatchSrbs(Adapter, srb, Key, Kind)) {
            TvKWDequeueRetryCommand(Adapter, srb);
            SrbSetSrbStatus(srb, SRB_STATUS_BUS_RESET);
            TvKWFinishRequest(Adapter, srb);
        }
    }
    return TRUE;
}

BOOLEAN TvKWSendAbortByIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId,
                            ULONG HandleToAbort, USHORT Options, PVOID Srb) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvKWSendAbortByIOCB [BEG]: LID %04x PID %02x%02x%02x pSrb %p\n",
            NPortHandle, PortId[0], PortId[1], PortId[2], Srb);
    UCHAR entry[KW_ENTRY_BYTES] = {};
    entry[0] = KW_ET_ABORT;
    entry[1] = 1;
    FcWriteLe16(entry, 12, (USHORT)(NPortHandle - 1));
    FcWriteLe16(entry, 14, Options);
    FcWriteLe32(entry, 16, HandleToAbort);
    TvDebug(TV_DBG_ERROR, Adapter, "TvKWSendAbortByIOCB: abrtHandle %x\n", HandleToAbort);
    return TvKWPlaceEntry(Adapter, entry, Srb, KW_SLOT_ABORT,
                          "TvKWSendAbortByIOCB: Error - Request Q is full\n");
}

UCHAR TvKWSendTMbyIOCB(TvDeviceExtension* Adapter, USHORT NPortHandle, const UCHAR* PortId,
                       UCHAR Lun, USHORT ControlFlags, PVOID Srb, UCHAR VpIndex, PVOID Device) {
    UNREFERENCED_PARAMETER(VpIndex);
    UNREFERENCED_PARAMETER(Device);
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvKWSendTMbyIOCB [BEG]: LID %04x PID %02x%02x%02x LUN %x CF %x pSrb %p\n", NPortHandle,
            PortId[0], PortId[1], PortId[2], Lun, ControlFlags, Srb);
    UCHAR entry[KW_ENTRY_BYTES];
    TvKWBuildTaskManagement(Adapter, entry, NPortHandle, Lun, ControlFlags);
    TvDebug(TV_DBG_ERROR, Adapter, "TvKWSendTMbyIOCB: Lun %x CF %x\n", entry[21],
            (ULONG)entry[28] | ((ULONG)entry[29] << 8) | ((ULONG)entry[30] << 16) |
                ((ULONG)entry[31] << 24));
    return TvKWPlaceEntry(Adapter, entry, Srb, KW_SLOT_TASK_MANAGEMENT,
                          "TvKWSendTMbyIOCB: Error - Request Q is full\n");
}

BOOLEAN TvKWSendTMByMb24(TvDeviceExtension* Adapter, ULONG NPortHandle, const UCHAR* PortId,
                         UCHAR Lun, USHORT ControlFlags, USHORT* MailboxStatus) {
    UNREFERENCED_PARAMETER(PortId);
    // The entry and the status the firmware writes behind it have a room of their own.
    PUCHAR entry = Adapter->KW.Area[KW_AREA_DRIVER] + KW_DRIVER_TM_IOCB;
    const ULONG64 physical = Adapter->KW.AreaPhysical[KW_AREA_DRIVER] + KW_DRIVER_TM_IOCB;
    TvZeroMemory(entry, 2 * KW_ENTRY_BYTES);
    TvKWBuildTaskManagement(Adapter, entry, (USHORT)NPortHandle, Lun, ControlFlags);
    TvDebug(TV_DBG_STARTUP, Adapter, "TvKWSendTMByMb24: Lun %x\n", Lun);
    const ULONG in[4] = {KW_MBC_EXECUTE_IOCB, KW_ENTRY_BYTES, (ULONG)physical,
                         (ULONG)(physical >> 32)};
    ULONG out[KW_MAILBOX_OUT_REGS] = {};
    if (!TvKWMailboxCmdEx(Adapter, out, 4, 2, in)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWSendTMByMb24: Execute Task Management IOCB cmd failed %x, MB1 %x\n", out[0],
                out[1]);
        *MailboxStatus = KW_MBS_HARD_FAILURE;
        return FALSE;
    }
    *MailboxStatus = (USHORT)out[0];
    const PUCHAR status = entry + KW_ENTRY_BYTES;
    const USHORT cs = (USHORT)(status[KW_ST_CS] | (status[KW_ST_CS + 1] << 8));
    if (cs != 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvKWSendTMByMb24: Completion Status %x MailboxStatus: %x\n",
                cs, *MailboxStatus);
        *MailboxStatus = 0x4005;
    }
    return TRUE;
}

VOID TvKWCompleteHeld(TvDeviceExtension* Adapter, UCHAR Status) {
    TvQueueDescriptor* q = Adapter->KW.Queue;
    if (q == nullptr) {
        return;
    }
    for (ULONG slot = 0; slot < KW_SLOTS; slot++) {
        PVOID owner = TvKWSlotOwner(q->OutstandingTable[slot]);
        q->OutstandingTable[slot] = 0;
        if (TvIsSrbEntry(Adapter, owner)) {
            SrbSetSrbStatus(owner, Status);
            TvKWFinishRequest(Adapter, owner);
        }
    }
    q->OutstandingCount = 0;
    PVOID srb = nullptr;
    while (TvKWDequeueTop(Adapter, &srb)) {
        SrbSetSrbStatus(srb, Status);
        TvKWFinishRequest(Adapter, srb);
    }
    while ((srb = q->RetryHead) != nullptr) {
        TvKWDequeueRetryCommand(Adapter, srb);
        SrbSetSrbStatus(srb, Status);
        TvKWFinishRequest(Adapter, srb);
    }
}
