// The caching family's device list, learnt from the adapter's own reports: the full update by
// mailbox (the bitmap of target indexes, then each target's names and state), the port update
// on the request ring in two stages (by index, then by port name), the merge into the device
// database and the end of an update, which readies the adapter and reports the bus change.
// DPC or timer, start-I/O lock held.
#include "tvport/caching/kw_regs.h"
#include "tvport/discovery/discovery.h"

// Keeps Adapter->DeviceDatabase in step with the targets the firmware reports. TvKWUpdateDeviceDB
// walks all targets synchronously, while a queued change goes from TvKWProcPortUpdate through
// TvKWUpdateDevice, TvKWProcPortUpdCont and TvKWSendGetTgtInfo to TvKWProcPortUpdComp, one ring
// reply at a time. Both paths merge through TvKWUpdateDeviceData and share one target data area,
// so a reply must be used up before the next request is sent. CurrentRscn and PortUpdateState
// describe the port update in progress, and TvKWEndPortUpdate picks what runs after it.
#define KW_NODE_IDS_REPLY 320
#define KW_NODE_IDS_BITMAP 128
// One bit for each index: the 128 bitmap bytes times 8.
#define KW_TARGET_INDEXES 1024
#define KW_NODE_INFO_REPLY 212
#define KW_TGT_INFO_REQUEST 268
#define KW_TGT_INFO_REPLY 750
// Byte offsets into the target-info reply. The fields are packed: the port name fills 0x115 to
// 0x11C, the node name follows at 0x11D and the three-byte port ID at 0x125. They start at odd
// offsets, hence the bytewise copies.
#define KW_TGT_INFO_PORT_NAME 0x115
#define KW_TGT_INFO_NODE_NAME 0x11D
#define KW_TGT_INFO_PORT_ID 0x125
// Login states, carried in the upper 16 bits of a queue word and of the handle made from it.
#define KW_LOGIN_ONLINE 1
#define KW_LOGIN_GONE 2
// Answer of TvKWUpdateDeviceData when a new target finds no room. The full update only stops on 2,
// so it goes on and can still refresh targets already known.
#define KW_MERGE_FULL 3
// Means no entry; test for it before indexing DeviceDatabase.
#define KW_DB_NONE 0xFFFF

namespace {

// Low half first: 0x123456000 at offset 24 puts 0x23456000 at 24 and 1 at 28.
VOID TvKWPut64(PUCHAR E, ULONG Offset, ULONG64 Value) {
    FcWriteLe32(E, Offset, (ULONG)Value);
    FcWriteLe32(E, Offset + 4, (ULONG)(Value >> 32));
}
BOOLEAN TvKWSameBytes(const UCHAR* A, const UCHAR* B, ULONG Length) {
    for (ULONG i = 0; i < Length; i++) {
        if (A[i] != B[i]) {
            return FALSE;
        }
    }
    return TRUE;
}
VOID TvKWCopyBytes(PUCHAR To, const UCHAR* From, ULONG Length) {
    for (ULONG i = 0; i < Length; i++) {
        To[i] = From[i];
    }
}

// A firmware IOCTL entry (type 0x0B) of the device list: replies land in the target data area.
VOID TvKWBuildListIocb(TvDeviceExtension* Adapter, PUCHAR E, ULONG Handle, ULONG Requester,
                       USHORT Function, ULONG RequestBytes, ULONG ResponseBytes) {
    // Request and response use the same area, so the reply overwrites the request data.
    const ULONG64 area = Adapter->KW.AreaPhysical[KW_AREA_TARGET_DATA];
    // Clears the whole entry, so callers must write extra fields, such as the target index at
    // offset 48, after this call. A direction with zero bytes keeps its length and address fields
    // at zero.
    TvZeroMemory(E, KW_ENTRY_BYTES);
    E[0] = KW_ET_IOCTL;
    E[1] = 1;
    // The ring replies are read for this value at the same offset; a port update passes its queue
    // word here to recognise the target later.
    FcWriteLe32(E, 4, Handle);
    FcWriteLe32(E, KW_RP_REQUESTER, Requester);
    FcWriteLe16(E, KW_RP_FUNCTION, Function);
    if (RequestBytes != 0) {
        FcWriteLe16(E, 14, RequestBytes);
        FcWriteLe16(E, 16, 1);
        TvKWPut64(E, 24, area);
        FcWriteLe32(E, 32, RequestBytes);
    }
    if (ResponseBytes != 0) {
        FcWriteLe16(E, 18, ResponseBytes);
        FcWriteLe16(E, 20, 1);
        // Address and length of the response fill offsets 36 to 47, which leaves 48 free for the
        // target index.
        TvKWPut64(E, 36, area);
        FcWriteLe32(E, 44, ResponseBytes);
    }
}

// Runs one entry with mailbox Execute IOCB in the full update's own room; the reply behind it.
// FALSE when the mailbox command failed (the registers in Out).
BOOLEAN TvKWExecuteIocb(TvDeviceExtension* Adapter, PUCHAR* Reply, ULONG* Out) {
    // The caller must already have built the entry at KW_DRIVER_EXEC_IOCB; only its physical
    // address is handed over.
    const ULONG64 physical = Adapter->KW.AreaPhysical[KW_AREA_DRIVER] + KW_DRIVER_EXEC_IOCB;
    *Reply = Adapter->KW.Area[KW_AREA_DRIVER] + KW_DRIVER_EXEC_IOCB + KW_ENTRY_BYTES;
    // Clears the previous command's reply, so that its status cannot be taken for this one's.
    TvZeroMemory(*Reply, KW_ENTRY_BYTES);
    const ULONG in[4] = {KW_MBC_EXECUTE_IOCB, KW_ENTRY_BYTES, (ULONG)physical,
                         (ULONG)(physical >> 32)};
    return TvKWMailboxCmdEx(Adapter, Out, 4, 2, in);
}

// Puts a built entry on the ring as a port-update request; FALSE when the ring is full.
BOOLEAN TvKWRingRequest(TvDeviceExtension* Adapter, const UCHAR* Entry) {
    PUCHAR slot = nullptr;
    // Nothing has been written when this fails, so the caller can simply try again later.
    if (!TvKWAdvanceRequestSlot(Adapter, &slot)) {
        return FALSE;
    }
    // The entry is copied before it is published, so that the firmware does not see a half-written
    // one. No slot of the active-command table is taken, as the handle is the update's own word.
    TvKWWriteRingEntry(Adapter, slot, Entry);
    TvKWPublishRequests(Adapter);
    return TRUE;
}

// A ring that was full: the current word goes back to the head of the queue, the update is idle
// and the DPC or the timer starts it again.
VOID TvKWRequeueCurrent(TvDeviceExtension* Adapter) {
    // Steps back one place; adding the queue length first makes 0 wrap to the last word instead of
    // going below zero.
    Adapter->RscnOut = (Adapter->RscnOut + TV_RSCN_QUEUE_WORDS - 1) % TV_RSCN_QUEUE_WORDS;
    // The word is stored again because its place counted as free once RscnOut had moved past it.
    Adapter->RscnQueue[Adapter->RscnOut] = Adapter->CurrentRscn;
    Adapter->KW.PortUpdateState = 0;
    Adapter->AdapterFlags |= KW_AF_PORT_UPDATE_QUEUED;
}

// The end of a port update: the next queued one, a full update asked for meanwhile, or ready.
VOID TvKWEndPortUpdate(TvDeviceExtension* Adapter, BOOLEAN Changed) {
    if (Adapter->RscnOut % TV_RSCN_QUEUE_WORDS != Adapter->RscnIn % TV_RSCN_QUEUE_WORDS) {
        // The flags are cleared before the call, since TvKWProcPortUpdate sets the queued flag
        // again when the ring is full; clearing afterwards would lose that retry.
        Adapter->AdapterFlags &= ~(KW_AF_PORT_UPDATE_QUEUED | KW_AF_ABORT_UPDATE);
        TvKWProcPortUpdate(Adapter);
        // A requested full update keeps its flag here and waits until the queue has drained.
        return;
    }
    if (Adapter->AdapterFlags & KW_AF_FULL_UPDATE) {
        // The request is cleared first, so one that arrives later is not mistaken for this one.
        Adapter->AdapterFlags &= ~(KW_AF_FULL_UPDATE | KW_AF_ABORT_UPDATE);
        TvKWUpdateDeviceDB(Adapter);
        return;
    }
    Adapter->BusChange = 1;
    TvKWBecomeReady(Adapter, Changed);
}

}  // namespace

// ---- the full update ----------------------------------------------------------------------------

ULONG TvKWUpdateDeviceDB(TvDeviceExtension* Adapter) {
    // Runs to its end in the calling context by mailbox, without the request ring or
    // PortUpdateState.
    PUCHAR entry = Adapter->KW.Area[KW_AREA_DRIVER] + KW_DRIVER_EXEC_IOCB;
    const PUCHAR data = Adapter->KW.Area[KW_AREA_TARGET_DATA];
    PUCHAR reply = nullptr;
    ULONG out[KW_MAILBOX_OUT_REGS] = {};
    TvKWBuildListIocb(Adapter, entry, 0, 0, KW_FN_GET_TGT_NODE_IDS, 0, KW_NODE_IDS_REPLY);
    if (!TvKWExecuteIocb(Adapter, &reply, out)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWUpdateDeviceDB: Execute GET_TGT_NODE_IDS IOCTL IOCB cmd failed %x, MB1 %x\n",
                out[0], out[1]);
        // Failure also answers 0, but leaves BusChange as it was and the database untouched.
        return 0;
    }
    if (FcReadLe32(reply, KW_RP_IOCTL_STATUS) != 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWUpdateDeviceDB: GET_TGT_NODE_IDS IOCTL failed IoctlStatus %x\n",
                FcReadLe32(reply, KW_RP_IOCTL_STATUS));
        return 0;
    }
    UCHAR bitmap[KW_NODE_IDS_BITMAP];
    // The bitmap is copied out because each node-info reply below lands in the same data area and
    // would overwrite it.
    TvKWCopyBytes(bitmap, data, sizeof(bitmap));
    for (ULONG index = 0; index < KW_TARGET_INDEXES; index++) {
        // Index 10, for example, is bit 2 of byte 1, mask 0x04.
        if ((bitmap[index / 8] & (1u << (index % 8))) == 0) {
            continue;
        }
        TvKWBuildListIocb(Adapter, entry, 0, 0, KW_FN_GET_TGT_NODE_INFO, 0, KW_NODE_INFO_REPLY);
        FcWriteLe16(entry, 48, index);
        if (!TvKWExecuteIocb(Adapter, &reply, out)) {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvKWUpdateDeviceDB: Execute GET_TGT_NODE_INFO IOCTL IOCB cmd failed %x, MB1 %x\n",
                out[0], out[1]);
            // A target that cannot be read is skipped and its database entry stays as it is; the
            // others are still processed.
            continue;
        }
        if (FcReadLe32(reply, KW_RP_IOCTL_STATUS) != 0) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvKWUpdateDeviceDB: GET_TGT_NODE_INFO IOCTL failed IoctlStatus %x\n",
                    FcReadLe32(reply, KW_RP_IOCTL_STATUS));
            continue;
        }
        TvKWTargetRecord record = {};
        // Loop IDs are one above the target index, which is why the command and task-management
        // entries write LoopId - 1.
        const ULONG loop = index + 1;
        record.LoopId = (USHORT)loop;
        TvKWCopyBytes(record.PortName, data, 8);
        TvKWCopyBytes(record.NodeName, data + 8, 8);
        // The port ID is made from the loop ID: index 299 gives loop 300, 0x12C, and so the bytes
        // 00 01 2C. The first byte stays zero from the initializer.
        record.PortId[1] = (UCHAR)(loop >> 8);
        record.PortId[2] = (UCHAR)loop;
        const ULONG online = FcReadLe32(data, 16);
        // Any value but 1 leaves DeviceState at the initializer's zero.
        if (online == 1) {
            record.DeviceState = TV_DS_ONLINE;
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWUpdateDeviceDB: Tgt %d online %x\n", index,
                    online);
        } else {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWUpdateDeviceDB: Tgt %d not online %x\n", index,
                    online);
        }
        // No change flag is passed, because BusChange is set after the walk whatever the merges
        // found.
        if (TvKWUpdateDeviceData(Adapter, &record, 0, nullptr) == 2) {
            return 2;  // no merge answers 2; kept as the walk's end
        }
    }
    Adapter->BusChange = 1;
    return 0;
}

// ---- the port update ----------------------------------------------------------------------------

VOID TvKWProcPortUpdate(TvDeviceExtension* Adapter) {
    // Starts at most one update. The loop repeats only over skip words; for any other word it
    // returns after one attempt, and the reply carries the work on.
    while (Adapter->RscnOut % TV_RSCN_QUEUE_WORDS != Adapter->RscnIn % TV_RSCN_QUEUE_WORDS) {
        const ULONG out = Adapter->RscnOut % TV_RSCN_QUEUE_WORDS;
        Adapter->CurrentRscn = Adapter->RscnQueue[out];
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWProcPortUpdate: Process targetinfo %x from index %x\n",
                Adapter->CurrentRscn, out);
        Adapter->RscnOut = (out + 1) % TV_RSCN_QUEUE_WORDS;
        if (Adapter->CurrentRscn == KW_RSCN_SKIP) {
            continue;
        }
        if (TvKWUpdateDevice(Adapter) == 1) {
            // With the ring full, the read index goes back to this word, which is still in its
            // place. If out is 3, RscnOut went to 4 and returns to 3, and the flag asks for
            // another attempt.
            Adapter->AdapterFlags |= KW_AF_PORT_UPDATE_QUEUED;
            Adapter->RscnOut = out;
        }
        return;
    }
}

ULONG TvKWUpdateDevice(TvDeviceExtension* Adapter) {
    // The upper half is the login state and the lower half the target index: 0x00020005 says
    // target 5, loop ID 6, is gone.
    const ULONG word = Adapter->CurrentRscn;
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWUpdateDevice: Login State %x for target %x\n", word >> 16,
            word & 0xFFFF);
    UCHAR entry[KW_ENTRY_BYTES];
    TvKWBuildListIocb(Adapter, entry, word, KW_REQ_PORT_UPDATE, KW_FN_GET_TGT_NODE_INFO, 0,
                      KW_NODE_INFO_REPLY);
    FcWriteLe16(entry, 48, word & 0xFFFF);
    if (!TvKWRingRequest(Adapter, entry)) {
        // The answer 1 means a full ring; PortUpdateState is unchanged and the caller puts the
        // word back.
        return 1;
    }
    // Stays 1 through both stages, until a reply handler ends the update or it is queued again.
    Adapter->KW.PortUpdateState = 1;
    return 0;
}

ULONG TvKWSendGetTgtInfo(TvDeviceExtension* Adapter, const UCHAR* PortName) {
    UCHAR name[8];
    TvKWCopyBytes(name, PortName, sizeof(name));  // may lie in the area rewritten below
    UCHAR entry[KW_ENTRY_BYTES];
    // The same word serves as handle again, so the second reply still names the target and its
    // login state.
    TvKWBuildListIocb(Adapter, entry, Adapter->CurrentRscn, KW_REQ_PORT_UPDATE, KW_FN_GET_TGT_INFO,
                      KW_TGT_INFO_REQUEST, KW_TGT_INFO_REPLY);
    PUCHAR slot = nullptr;
    // The slot is secured before the data area is rewritten; a full ring therefore leaves the
    // first reply intact.
    if (!TvKWAdvanceRequestSlot(Adapter, &slot)) {
        return 1;
    }
    const PUCHAR data = Adapter->KW.Area[KW_AREA_TARGET_DATA];
    // Covers the 12 leading bytes and the 8-byte port name at offset 12; the 8 at offset 4 matches
    // the name's length.
    TvZeroMemory(data, 20);
    FcWriteLe32(data, 4, 8);
    TvKWCopyBytes(data + 12, name, sizeof(name));
    // The request data must be complete before the entry is published, because the firmware reads
    // it from the shared area.
    TvKWWriteRingEntry(Adapter, slot, entry);
    TvKWPublishRequests(Adapter);
    return 0;
}

// Takes the first-stage reply. A departed target is settled here, a good reply leads to the
// request by port name, and a failed one ends the update without a change.
VOID TvKWProcPortUpdCont(TvDeviceExtension* Adapter, PUCHAR Reply) {
    const ULONG handle = FcReadLe32(Reply, 4);
    const ULONG index = handle & 0xFFFF;
    const ULONG login = handle >> 16;
    const ULONG status = FcReadLe32(Reply, KW_RP_IOCTL_STATUS);
    BOOLEAN changed = FALSE;
    // Tested before the status, so a departed target goes offline even when the firmware could not
    // describe it.
    if (login == KW_LOGIN_GONE) {
        BOOLEAN matched = FALSE;
        for (ULONG d = 0; d < Adapter->DeviceCount && d < Adapter->NumDb; d++) {
            TvDeviceDataEntry* e = &Adapter->DeviceDatabase[d];
            // The search does not stop at the first hit: every entry with this loop ID goes
            // offline.
            if (e->LoopId == index + 1) {
                matched = TRUE;
                // Compared before the state is overwritten; an entry already offline adds no
                // change.
                changed = (BOOLEAN)(changed || e->DeviceState != TV_DS_OFFLINE);
                e->DeviceState = TV_DS_OFFLINE;
            }
        }
        // A departed target that has no entry counts as a change as well.
        changed = (BOOLEAN)(changed || !matched);
    } else if (status == 0) {
        const PUCHAR n = Adapter->KW.Area[KW_AREA_TARGET_DATA];
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWProcPortUpdCont: PortName: %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x\n", n[0],
                n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        // On a full ring the word is queued again and the update later restarts from its first
        // stage.
        if (TvKWSendGetTgtInfo(Adapter, n) == 1) {
            TvKWRequeueCurrent(Adapter);
        }
        return;  // in progress until the reply, or queued again
    } else {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWProcPortUpdCont: IOCTL func %x failed, IoctlStatus %x\n",
                Reply[KW_RP_FUNCTION] | (Reply[KW_RP_FUNCTION + 1] << 8), status);
    }
    Adapter->AdapterFlags &= ~KW_AF_ABORT_UPDATE;
    // Must precede TvKWEndPortUpdate, which may start the next update and set the state to 1
    // again.
    Adapter->KW.PortUpdateState = 0;
    TvKWEndPortUpdate(Adapter, changed);
}

VOID TvKWProcPortUpdComp(TvDeviceExtension* Adapter, PUCHAR Reply) {
    Adapter->AdapterFlags &= ~KW_AF_ABORT_UPDATE;
    Adapter->KW.PortUpdateState = 0;
    // Assumes a change; the merge only clears this for a known device whose state is the same. New
    // devices and failed merges are therefore reported as changes.
    UCHAR changed = 1;
    const ULONG status = FcReadLe32(Reply, KW_RP_IOCTL_STATUS);
    if (status != 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWProcPortUpdComp: IOCTL func %x failed, IoctlStatus %x\n",
                Reply[KW_RP_FUNCTION] | (Reply[KW_RP_FUNCTION + 1] << 8), status);
        // Unlike a failure in the first stage, this one is passed on as a change.
        TvKWEndPortUpdate(Adapter, TRUE);
        return;
    }
    const ULONG handle = FcReadLe32(Reply, 4);
    const ULONG index = handle & 0xFFFF;
    const PUCHAR data = Adapter->KW.Area[KW_AREA_TARGET_DATA];
    TvKWTargetRecord record = {};
    record.LoopId = (USHORT)(index + 1);
    TvKWCopyBytes(record.PortName, data + KW_TGT_INFO_PORT_NAME, 8);
    TvKWCopyBytes(record.NodeName, data + KW_TGT_INFO_NODE_NAME, 8);
    // When the target reported is this adapter's own port, its known port ID is used instead of
    // the one in the reply.
    if (TvKWSameBytes(record.PortName, Adapter->PortName, 8)) {
        TvKWCopyBytes(record.PortId, Adapter->AdapterPortId, 3);
    } else {
        TvKWCopyBytes(record.PortId, data + KW_TGT_INFO_PORT_ID, 3);
    }
    // Every login state other than online is recorded as offline.
    record.DeviceState = (handle >> 16) == KW_LOGIN_ONLINE ? TV_DS_ONLINE : TV_DS_OFFLINE;
    const PUCHAR p = record.PortName;
    const PUCHAR w = record.NodeName;
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvKWProcPortUpdComp: Tgt %d: PortName: %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x\n",
            index, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvKWProcPortUpdComp: Tgt %d: NodeName: %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x\n",
            index, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    // A failed merge is only logged; the update still ends, so that queued ones can go on.
    if (TvKWUpdateDeviceData(Adapter, &record, 0, &changed) != 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWProcPortUpdComp: TvKWUpdateDeviceData for TgtIndex %d failed\n", index);
    }
    TvKWEndPortUpdate(Adapter, (BOOLEAN)(changed != 0));
}

// ---- the merge ----------------------------------------------------------------------------------

ULONG TvKWUpdateDeviceData(TvDeviceExtension* Adapter, const TvKWTargetRecord* Record, ULONG Unused,
                           PUCHAR Changed) {
    UNREFERENCED_PARAMETER(Unused);
    // The key depends on the binding mode: port ID when TV_EF_BIND_PID is set, port name
    // otherwise. An entry found keeps its index while its other details are refreshed.
    const USHORT found = (Adapter->ExtendedFlags & TV_EF_BIND_PID)
                             ? TvKWFindDeviceByPortId(Adapter, Record->PortId)
                             : TvKWFindDeviceByPortName(Adapter, Record->PortName);
    if (found == KW_DB_NONE) {
        if (Adapter->DeviceCount >= KW_DEVICE_CAPACITY) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWUpdateDeviceData: Out of device slots in DB\n");
            return KW_MERGE_FULL;
        }
        TvDebug(TV_DBG_FLOW, Adapter, "TvKWUpdateDeviceData: Device not found in DB\n");
        const USHORT index = TvKWGetAvailDeviceData(Adapter, Record);
        if (index != KW_DB_NONE) {
            TvDeviceDataEntry* e = &Adapter->DeviceDatabase[index];
            // Replaces the placeholder loop ID and state that TvKWGetAvailDeviceData gave the
            // entry.
            e->LoopId = Record->LoopId;
            TvKWCopyBytes(e->PortId, Record->PortId, 3);
            TvKWCopyBytes(e->PortName, Record->PortName, 8);
            TvKWCopyBytes(e->NodeName, Record->NodeName, 8);
            e->DeviceState = Record->DeviceState;
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvKWUpdateDeviceData: Set new device %p devindex %x LID %04x PID %02x%02x%02x devState %x\n",
                e, index, e->LoopId, e->PortId[0], e->PortId[1], e->PortId[2], e->DeviceState);
        }
        return 0;
    }
    TvDeviceDataEntry* e = &Adapter->DeviceDatabase[found];
    // Must run before the state is overwritten. Only the state is compared, so a new name, loop ID
    // or port ID alone does not count as a change.
    if (Changed != nullptr && e->DeviceState == Record->DeviceState) {
        *Changed = 0;
    }
    e->DeviceState = Record->DeviceState;
    e->LoopId = Record->LoopId;
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvKWUpdateDeviceData: Device already in DB\n");
    // Removes the name from all entries, this one included, so that it ends up in this entry
    // alone. It has to come before the copies below, which would otherwise be wiped.
    TvKWZeroOutWWNInDeviceDatabase(Adapter, Record->PortName);
    TvKWCopyBytes(e->PortName, Record->PortName, 8);
    TvKWCopyBytes(e->NodeName, Record->NodeName, 8);
    TvDebug(TV_DBG_ALWAYS, Adapter,
            "TvKWUpdateDeviceData: device %p devindex %x LID %04x PID %02x%02x%02x devState %x\n",
            e, found, e->LoopId, e->PortId[0], e->PortId[1], e->PortId[2], e->DeviceState);
    // Can differ only when the entry was found by name; a match by port ID already implies
    // equality.
    if (!TvKWSameBytes(e->PortId, Record->PortId, 3)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvKWUpdateDeviceData: PID changed, Old %02x%02x%02x New %02x%02x%02x\n",
                e->PortId[0], e->PortId[1], e->PortId[2], Record->PortId[0], Record->PortId[1],
                Record->PortId[2]);
        TvKWCopyBytes(e->PortId, Record->PortId, 3);
    }
    return 0;
}

// Appends an entry at DeviceCount; places of offline devices are not reused.
USHORT TvKWGetAvailDeviceData(TvDeviceExtension* Adapter, const TvKWTargetRecord* Record) {
    if (Adapter->DeviceCount >= KW_DEVICE_CAPACITY) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvKWGetAvailDeviceData: Out of slots in Device DB! DDB=%p dcount=%d NextDeviceSlot=%d\n",
            Adapter->DeviceDatabase, KW_DEVICE_CAPACITY, Adapter->DeviceCount);
        return KW_DB_NONE;
    }
    const USHORT index = Adapter->DeviceCount;
    TvDeviceDataEntry* e = &Adapter->DeviceDatabase[index];
    TvZeroMemory(e, sizeof(*e));
    // Placeholder until the caller stores the real loop ID.
    e->LoopId = 255;
    e->DeviceFlags = TV_DF_IN_USE;
    e->DeviceState = TV_DS_NOT_READY;
    // Sets the low twelve bits, after the clearing above.
    e->IoDescSlot |= 0xFFF;
    // Without a record the names and port ID stay zero.
    if (Record != nullptr) {
        TvKWCopyBytes(e->NodeName, Record->NodeName, 8);
        TvKWCopyBytes(e->PortName, Record->PortName, 8);
        TvKWCopyBytes(e->PortId, Record->PortId, 3);
    }
    // Raised only after the entry is filled in, because the searches go by DeviceCount.
    Adapter->DeviceCount++;
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvKWGetAvailDeviceData: return a new allocated entry in device database %d\n", index);
    return index;
}

USHORT TvKWFindDeviceByPortId(TvDeviceExtension* Adapter, const UCHAR* PortId) {
    // Bounded by both the entries in use and NumDb; the first match wins.
    for (USHORT d = 0; d < Adapter->DeviceCount && d < Adapter->NumDb; d++) {
        if (TvKWSameBytes(Adapter->DeviceDatabase[d].PortId, PortId, 3)) {
            return d;
        }
    }
    return KW_DB_NONE;
}

// Same search as by port ID, but over the full 8-byte name.
USHORT TvKWFindDeviceByPortName(TvDeviceExtension* Adapter, const UCHAR* PortName) {
    for (USHORT d = 0; d < Adapter->DeviceCount && d < Adapter->NumDb; d++) {
        if (TvKWSameBytes(Adapter->DeviceDatabase[d].PortName, PortName, 8)) {
            return d;
        }
    }
    return KW_DB_NONE;
}

VOID TvKWZeroOutWWNInDeviceDatabase(TvDeviceExtension* Adapter, const UCHAR* PortName) {
    UCHAR name[8];
    // PortName may point into an entry cleared below; without the copy, later comparisons would be
    // made against zeros.
    TvKWCopyBytes(name, PortName, sizeof(name));
    TvDebug(
        TV_DBG_FLOW, Adapter,
        "TvKWZeroOutWWNInDeviceDatabase: Zero out PN %02x%02x%02x%02x%02x%02x%02x%02x in Device DB\n",
        name[0], name[1], name[2], name[3], name[4], name[5], name[6], name[7]);
    for (ULONG d = 0; d < Adapter->DeviceCount && d < Adapter->NumDb; d++) {
        TvDeviceDataEntry* e = &Adapter->DeviceDatabase[d];
        // Goes on after a match, so duplicates of the name are cleared too, along with their node
        // names. The entries themselves stay in use.
        if (TvKWSameBytes(e->PortName, name, 8)) {
            TvZeroMemory(e->PortName, 8);
            TvZeroMemory(e->NodeName, 8);
        }
    }
}
