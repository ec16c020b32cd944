// Device and host databases: the loop-ID map, the slot ranges of the physical and virtual ports,
// allocation, release, copy and move of entries, and the lookups. No lock is taken: callers are
// serialised by start-up, the start-I/O lock, the adapter DPC, the timer or response processing.
#include "tvport/core/devext.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"

// ---- device and host databases --------------------------------------------------------------

#define TV_LOOP_IDS (TV_LOOP_ID_WORDS * 32)
// The CurrRcpConfig value at which TvReserveLoopId may also hand out loop IDs from 0 up to
// LoopIdBase, once those above the base are gone.
#define TV_RCP_CFG_FABRIC 3

// One bit per loop ID, 32 to a word: ID 37 is bit 5 of word 1. LoopId must be below TV_LOOP_IDS;
// nothing here checks it, so callers test the range first.
static BOOLEAN TvLoopIdTaken(const TvDeviceExtension* Adapter, ULONG LoopId) {
    return (Adapter->LoopIdTable[LoopId / 32] >> (LoopId % 32)) & 1;
}

static VOID TvTakeLoopId(TvDeviceExtension* Adapter, ULONG LoopId) {
    Adapter->LoopIdTable[LoopId / 32] |= 1u << (LoopId % 32);
}

// The port that device allocation, release and the device lookups work on. Callers choose it by
// setting CurrentVpIndex beforehand.
static TvVpTableEntry* TvCurrentPort(TvDeviceExtension* Adapter) {
    return &Adapter->VpTable[Adapter->CurrentVpIndex];
}

// One past the last device index any port uses: the last partitioned port's NextDeviceSlot on
// a partitioned database, else the physical port's; never beyond the database.
static ULONG TvPopulatedDeviceEnd(TvDeviceExtension* Adapter) {
    if (Adapter->VpTable == nullptr || Adapter->DeviceDatabase == nullptr) {
        return 0;  // not laid out yet
    }
    ULONG end = Adapter->VpTable[0].NextDeviceSlot;
    if ((Adapter->VPFlags & TV_VPF_PARTITIONED) && Adapter->PartitionPorts != 0) {
        // Port ranges ascend with the port number and an empty port's NextDeviceSlot equals its
        // Beg, so the last port's mark lies past the devices of the ports before it even when it
        // has none itself.
        end = Adapter->VpTable[Adapter->PartitionPorts - 1].NextDeviceSlot;
    }
    return end < Adapter->NumDb ? end : Adapter->NumDb;
}

// Clears the map and, unless ClearOnly is set, rebuilds it from the loop IDs recorded in device
// entries, host entries and the ports' MsLoopId. The rebuild reclaims IDs that nothing holds any
// more. An ID kept only in a caller's variable is not seen and becomes free again, so a reserved
// ID has to be stored in one of those places.
VOID TvCleanupLoopIdTable(TvDeviceExtension* Adapter, BOOLEAN ClearOnly) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvCleanupLoopIdTable: Initialize/cleanup LID table\n");
    for (ULONG w = 0; w < TV_LOOP_ID_WORDS; w++) {
        Adapter->LoopIdTable[w] = 0;
    }
    if (!ClearOnly) {
        const ULONG devices = TvPopulatedDeviceEnd(Adapter);
        for (ULONG d = 0; d < devices; d++) {
            const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[d];
            // An entry may carry a loop ID that is no real ID, such as the TV_LOOP_ID_NONE of a
            // fresh entry; the bound keeps such values from indexing past the map.
            if ((e->DeviceFlags & TV_DF_IN_USE) && e->LoopId < TV_LOOP_IDS) {
                TvTakeLoopId(Adapter, e->LoopId);
            }
        }
        // LastHostSlot is the index of the last slot ever handed out, not a count, hence the
        // inclusive test. Freed slots below it stay in place and are told apart by their in-use
        // flag.
        for (ULONG h = 0;
             Adapter->HostDatabase != nullptr && h <= Adapter->LastHostSlot && h < Adapter->NumHost;
             h++) {
            const TvHostDataEntry* e = &Adapter->HostDatabase[h];
            if ((e->HostFlags & TV_DF_IN_USE) && e->LoopId < TV_LOOP_IDS) {
                TvTakeLoopId(Adapter, e->LoopId);
            }
        }
        // Management-server logins hold their loop IDs outside both databases.
        for (ULONG p = 0; Adapter->VpTable != nullptr && p < Adapter->MaxVp; p++) {
            const USHORT ms = Adapter->VpTable[p].MsLoopId;
            if (ms != TV_MS_LOOP_ID_NONE && ms < TV_LOOP_IDS) {
                TvTakeLoopId(Adapter, ms);
            }
        }
    }
    // Marked in both modes and after the clearing, so that the search for a free ID does not hand
    // it out.
    TvTakeLoopId(Adapter, TV_LOOP_ID_RESERVED);
}

// The first free loop ID from First upwards, taken; TV_LOOP_ID_FAILED when none is free.
static ULONG TvTakeFirstFreeLoopId(TvDeviceExtension* Adapter, ULONG First) {
    for (ULONG id = First; id < TV_LOOP_IDS; id++) {
        if (!TvLoopIdTaken(Adapter, id)) {
            TvTakeLoopId(Adapter, id);
            return id;
        }
    }
    return TV_LOOP_ID_FAILED;
}

// Finds a free loop ID in up to two passes: the first trusts the map as it stands, the second
// rebuilds it from the databases to win back IDs that were never freed. The ID is marked taken
// before return and belongs to the caller until TvFreeLoopId. On failure LoopId receives
// TV_LOOP_ID_FAILED and the result is TV_DISC_NO_SLOTS.
ULONG TvReserveLoopId(TvDeviceExtension* Adapter, PUSHORT LoopId) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvReserveLoopId: [BEG] \n");
    for (ULONG pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            // Done only after the first pass fails, because it walks both databases and forgets
            // any ID not yet recorded in them.
            TvCleanupLoopIdTable(Adapter, FALSE);
        }
        // The search starts just above the base: with LoopIdBase 0x80 and 0x81 taken, the result
        // is 0x82.
        ULONG id = TvTakeFirstFreeLoopId(Adapter, (ULONG)Adapter->LoopIdBase + 1);
        if (id != TV_LOOP_ID_FAILED) {
            *LoopId = (USHORT)id;
            TvDebug(TV_DBG_FLOW, Adapter, "TvReserveLoopId: Assigned LID %04x\n", id);
            return TV_DISC_DONE;
        }
        if (Adapter->CurrRcpConfig == TV_RCP_CFG_FABRIC) {
            // Everything above the base was taken, so a search from 0 can in effect only find an
            // ID at or below LoopIdBase.
            id = TvTakeFirstFreeLoopId(Adapter, 0);
            if (id != TV_LOOP_ID_FAILED) {
                *LoopId = (USHORT)id;
                TvDebug(TV_DBG_FLOW, Adapter, "TvReserveLoopId: RCP_CFG_F Assigned LID %04x\n", id);
                return TV_DISC_DONE;
            }
        }
    }
    *LoopId = TV_LOOP_ID_FAILED;
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvReserveLoopId: Out of LIDs\n");
    return TV_DISC_NO_SLOTS;
}

// Clears the map bit only. The entry that held the ID keeps its LoopId field, and while it is in
// use a later rebuild marks the ID taken again. Freeing an ID that is already free changes
// nothing.
VOID TvFreeLoopId(TvDeviceExtension* Adapter, USHORT LoopId) {
    // A larger ID would index a word past the end of LoopIdTable.
    if (LoopId >= TV_LOOP_IDS) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvFreeLoopId: LID %04x is out of range\n", LoopId);
        return;
    }
    Adapter->LoopIdTable[LoopId / 32] &= ~(1u << (LoopId % 32));
    TvDebug(TV_DBG_ERROR, Adapter, "TvFreeLoopId: Free LID %04x\n", LoopId);
}

// Returns the port's management-server loop ID, reserving one on first use and keeping it in
// MsLoopId, so later calls return the same ID. When none can be reserved MsLoopId stays
// TV_MS_LOOP_ID_NONE and the next call tries again.
USHORT TvGetVpMsLoopId(TvDeviceExtension* Adapter, USHORT Port) {
    TvVpTableEntry* vp = &Adapter->VpTable[Port];
    if (vp->MsLoopId != TV_MS_LOOP_ID_NONE) {
        return vp->MsLoopId;
    }
    USHORT id = 0;
    if (TvReserveLoopId(Adapter, &id) != TV_DISC_DONE) {
        return TV_MS_LOOP_ID_NONE;
    }
    vp->MsLoopId = id;
    return id;
}

// Lays out equal, adjacent device ranges. NumPorts is the end of the port index range, not a count
// from FirstPort. With 128 slots, FirstPort 1 and NumPorts 3, port 0 gets 0-127, port 1 gets
// 128-255 and port 2 gets 256-383.
BOOLEAN TvChangePPandVPDeviceSlotsEx(TvDeviceExtension* Adapter, USHORT FirstPort, USHORT NumPorts,
                                     USHORT SlotsPerPort) {
    TvVpTableEntry* table = Adapter->VpTable;
    // Port 0 keeps its NextDeviceSlot, since its devices stay where they are. The mark may
    // therefore lie beyond the new End until TvCheckPPSlots brings it back.
    table[0].Beg = 0;
    table[0].End = (USHORT)(SlotsPerPort - 1);
    TvDebug(TV_DBG_STARTUP, Adapter, "TvChangePPandVPDeviceSlotsEx: PP NDS %d  BEG %d END %d\n",
            table[0].NextDeviceSlot, table[0].Beg, table[0].End);
    ULONG base = SlotsPerPort;
    for (ULONG p = FirstPort; p < NumPorts; p++) {
        TvVpTableEntry* vp = &table[p];
        vp->Beg = (USHORT)base;
        // Setting the mark to Beg makes the port's range empty: entries it had under the previous
        // layout are no longer reached through it.
        vp->NextDeviceSlot = (USHORT)base;
        vp->End = (USHORT)(base + SlotsPerPort - 1);
        base += SlotsPerPort;
        vp->VpSlotFlags &= (USHORT) ~(TV_VPS_OLD_NPIV | TV_VPS_NEW_NPIV | TV_VPS_REMOVED);
        // The flag is decided by where the range begins: a port counts as old NPIV when its first
        // device index still falls within one bus's worth of SCSI IDs.
        if (vp->Beg < TV_SCSI_IDS_PER_BUS && !(Adapter->VPFlags & TV_VPF_VFCONLY)) {
            vp->VpSlotFlags |= TV_VPS_OLD_NPIV;
        }
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvChangePPandVPDeviceSlotsEx: vp %d NDS %d  BEG %d END %d bOldNPIV %d bNewNPIV %d\n",
            p, vp->NextDeviceSlot, vp->Beg, vp->End, (vp->VpSlotFlags >> 7) & 1,
            (vp->VpSlotFlags >> 8) & 1);
    }
    return TRUE;
}

// Shrinks the port's range from the top until nothing lies past End, logging out public devices on
// the way. With End 127 and NextDeviceSlot 130 it retires devices 129 and 128 and stops at 128.
// Returns 1 when a logout fails fatally, otherwise 0.
ULONG TvCheckPPSlots(TvDeviceExtension* Adapter, USHORT Port, USHORT SlotsPerPort) {
    UNREFERENCED_PARAMETER(SlotsPerPort);
    // The loop runs with Port as the current port and SnsState 0; both are put back on every way
    // out, the fatal one included.
    const USHORT savedPort = Adapter->CurrentVpIndex;
    const ULONG savedSns = Adapter->SnsState;
    Adapter->CurrentVpIndex = Port;
    Adapter->SnsState = 0;
    TvVpTableEntry* vp = &Adapter->VpTable[Port];
    ULONG result = 0;
    // The range's last index is End, so devices from End + 1 on are beyond it.
    while (vp->NextDeviceSlot > (ULONG)vp->End + 1) {
        const USHORT index = (USHORT)(vp->NextDeviceSlot - 1);
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[index];
        d->DeviceState = TV_DS_NOT_READY;
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvCheckPPSlots(Before Logout: NDS %d for vp %d wDeviceIndex %d\n",
                vp->NextDeviceSlot, Port, index);
        // Only public devices are logged out here, and sequential ones keep their login. Either
        // way the device goes offline and leaves the range.
        if (d->DeviceFlags & TV_DF_PUBLIC) {
            d->DeviceFlags &= ~(TV_DF_ADDED_ON_REQUEST | TV_DF_LOGIN_QUEUED | TV_DF_LOGIN_OPTION1 |
                                TV_DF_LOGIN_OPTION2 | TV_DF_NOT_READY);
            if (!(d->DeviceFlags & TV_DF_SEQUENTIAL)) {
                const ULONG logout = TvLogoutPublicDevice(Adapter, d->VpIndex, d->LoopId, 0);
                if (logout == TV_DISC_FATAL) {
                    TvRCPDebugDump24(Adapter, 0);
                    result = 1;
                    // Leaves before the mark moves, so the device that failed to log out still
                    // counts as part of the range, and the caller gets 1 without a bus change
                    // being reported.
                    break;
                }
                if (logout == TV_DISC_DONE) {
                    d->DeviceFlags |= TV_DF_LOGGED_OUT;
                    // Records that a login resource came free while the adapter was marked as
                    // unable to take more logins.
                    if (Adapter->ExtendedFlags & TV_EF_NO_MORE_LOGINS) {
                        Adapter->ExtendedFlags |= TV_EF_LOGOUT_SINCE_NO_LOGINS;
                    }
                }
            }
        }
        // Reached whether or not the logout succeeded; only the fatal result keeps a device from
        // being retired.
        d->DeviceState = TV_DS_OFFLINE;
        *(PULONG)d->ReportedLuns = 0;  // OfflineWord
        if (vp->NextDeviceSlot > vp->Beg) {
            vp->NextDeviceSlot--;
        }
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvCheckPPSlots(After Logout: NDS %d for vp %d \n",
                vp->NextDeviceSlot, Port);
        if (vp->NextDeviceSlot == vp->Beg) {
            break;  // an empty range cannot shrink further
        }
    }
    Adapter->CurrentVpIndex = savedPort;
    Adapter->SnsState = savedSns;
    if (result != 0) {
        return result;
    }
    // Logins still under way end in a bus change of their own.
    if (Adapter->IoDescUsage & 0x0FFF) {
        return 0;
    }
    // Bit 0 stands for bus 0, so only that bus is reported.
    TvNotifyBusChange(Adapter, 1);
    return 0;
}

// Lays out the ranges first and then trims port 0 to its new one, the only port whose mark
// survives the layout. On FALSE the new ranges remain in force; nothing is rolled back.
BOOLEAN TvChangePPandVPDeviceSlots(TvDeviceExtension* Adapter, USHORT FirstPort, USHORT NumPorts,
                                   USHORT SlotsPerPort) {
    // Ports are indices into VpTable, so the end index is held to MaxVp.
    if (NumPorts > Adapter->MaxVp) {
        NumPorts = Adapter->MaxVp;
    }
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvChangePPandVPDeviceSlots: start %d numVp %d  numslots per port %d SCSI_IDS_PER_BUS %d\n",
        FirstPort, NumPorts, SlotsPerPort, TV_SCSI_IDS_PER_BUS);
    TvChangePPandVPDeviceSlotsEx(Adapter, FirstPort, NumPorts, SlotsPerPort);
    if (TvCheckPPSlots(Adapter, 0, SlotsPerPort) != 0) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvCheckPPSlots failed. \n");
        return FALSE;
    }
    return TRUE;
}

// Takes a device slot for the current port, resets it and returns its index, or TV_DB_NONE when
// there is none. From Template only the names and the port ID are copied; the new entry's LoopId
// stays TV_LOOP_ID_NONE until the caller sets it.
USHORT TvGetAvailDeviceData(TvDeviceExtension* Adapter, const TvDeviceDataEntry* Template) {
    TvVpTableEntry* vp = TvCurrentPort(Adapter);
    if (vp->NextDeviceSlot > vp->End) {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvGetAvailDeviceData: Out of slots in Device DB! DDB=%p dcount=%d NextDeviceSlot=%d\n",
            Adapter->DeviceDatabase, Adapter->NumDb, vp->NextDeviceSlot);
        return TV_DB_NONE;
    }
    USHORT index = vp->NextDeviceSlot;
    // In mapddb mode the loop ID picks the slot, which may lie below or above the next free one. A
    // template without a loop ID falls back to the next slot in order.
    if ((Adapter->AdapterFlags & TV_AF_MAPDDB) && Template != nullptr &&
        Template->LoopId != TV_DB_NONE) {
        // The device index is the loop ID; one outside the port's range has no slot.
        if (Template->LoopId < vp->Beg || Template->LoopId > vp->End) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvGetAvailDeviceData: LID %04x outside the range %d-%d of vp %d\n",
                    Template->LoopId, vp->Beg, vp->End, Adapter->CurrentVpIndex);
            return TV_DB_NONE;
        }
        index = Template->LoopId;
    }
    TvDeviceDataEntry* e = &Adapter->DeviceDatabase[index];
    // The slot is wiped before the template is read, so Template must not point at the slot being
    // taken.
    TvZeroMemory(e, sizeof(*e));
    e->LoopId = TV_LOOP_ID_NONE;
    e->DeviceFlags = TV_DF_IN_USE;
    e->IoDescSlot = TV_IOD_INDEX_NONE;
    e->DeviceState = TV_DS_NOT_READY;
    // A mapped index can jump ahead: with NextDeviceSlot 5 and loop ID 9 the mark becomes 10, and
    // slots 5 to 8 join the range untouched. An index below the mark leaves it alone.
    if (index >= vp->NextDeviceSlot) {
        vp->NextDeviceSlot = (USHORT)(index + 1);
    }
    if (Template != nullptr) {
        RtlCopyMemory(e->NodeName, Template->NodeName, sizeof(e->NodeName));
        RtlCopyMemory(e->PortName, Template->PortName, sizeof(e->PortName));
        RtlCopyMemory(e->PortId, Template->PortId, sizeof(e->PortId));
    }
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvGetAvailDeviceData: return a new allocated entry in device database %d\n", index);
    return index;
}

// The LUN priority bytes are indexed by device index: they move with their device.
static VOID TvMoveLunPriorities(TvDeviceExtension* Adapter, ULONG From, ULONG To) {
    if (Adapter->QosTargetDb != nullptr) {
        PUCHAR qos = (PUCHAR)Adapter->QosTargetDb;
        RtlCopyMemory(qos + To * TV_QOS_LUN_ENTRY_BYTES, qos + From * TV_QOS_LUN_ENTRY_BYTES,
                      TV_QOS_LUN_ENTRY_BYTES);
    }
}

// Removes an entry and closes the gap, so device indices above Index drop by one and any index
// kept elsewhere must be looked up again. Index has to lie in the current port's filled range,
// because the shrink at the end happens whatever it is. The entry's loop ID is not released here.
VOID TvFreeDeviceDataEntry(TvDeviceExtension* Adapter, USHORT Index) {
    TvVpTableEntry* vp = TvCurrentPort(Adapter);
    TvDeviceDataEntry* db = Adapter->DeviceDatabase;
    if (Index + 1 == vp->NextDeviceSlot) {
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvFreeDeviceDataEntry: Free last entry in Device DB=%d, NextDeviceSlot=%d\n",
                Index, vp->NextDeviceSlot);
    } else {
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvFreeDeviceDataEntry: Free entry in Device DB=%d, NextDeviceSlot=%d\n", Index,
                vp->NextDeviceSlot);
        // With NextDeviceSlot 8 and Index 5, entry 6 moves to 5 and 7 to 6; slot 7 is then cleared
        // and the mark becomes 7.
        for (ULONG d = Index; d + 1 < vp->NextDeviceSlot; d++) {
            db[d] = db[d + 1];
            TvMoveLunPriorities(Adapter, d + 1, d);
        }
    }
    // The vacated slot is cleared, so that no stale in-use entry lingers past the range's end
    // and a device that later takes it starts without the old one's LUN priorities.
    if (vp->NextDeviceSlot > vp->Beg) {
        vp->NextDeviceSlot--;
        TvZeroMemory(&db[vp->NextDeviceSlot], sizeof(db[0]));
        if (Adapter->QosTargetDb != nullptr) {
            TvZeroMemory(
                (PUCHAR)Adapter->QosTargetDb + (ULONG)vp->NextDeviceSlot * TV_QOS_LUN_ENTRY_BYTES,
                TV_QOS_LUN_ENTRY_BYTES);
        }
    }
}

// Reuses the lowest free slot before extending the used part by one. Only the flags and the I/O
// descriptor slot are reset, so names, port ID and loop ID are the previous holder's until the
// caller fills them in.
USHORT TvGetAvailHostData(TvDeviceExtension* Adapter) {
    TvHostDataEntry* hdb = Adapter->HostDatabase;
    USHORT index = TV_DB_NONE;
    for (ULONG h = 0; h <= Adapter->LastHostSlot && h < Adapter->NumHost; h++) {
        if (!(hdb[h].HostFlags & TV_DF_IN_USE)) {
            index = (USHORT)h;
            TvDebug(TV_DBG_FLOW, Adapter,
                    "TvGetAvailHostData: return a free entry in host database %d\n", index);
            break;
        }
    }
    if (index == TV_DB_NONE) {
        // LastHostSlot is an index, so with 256 slots the database is full once it reaches 255 and
        // no free slot was found below.
        if (Adapter->LastHostSlot + 1 >= Adapter->NumHost) {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvGetAvailHostData: out of slots in host database, hdb p=%x, hcount %d, lslot %d\n",
                (ULONG)(ULONG_PTR)hdb, Adapter->NumHost, Adapter->LastHostSlot);
            return TV_DB_NONE;
        }
        index = ++Adapter->LastHostSlot;
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvGetAvailHostData: return a new allocated entry in host database %d\n", index);
    }
    hdb[index].HostFlags = TV_HF_INITIAL;
    hdb[index].IoDescSlot = TV_IOD_INDEX_NONE;
    return index;
}

// Host entries never shift, so other host indices stay valid. The rest of the entry is left in
// place, which is why the host lookups test the in-use flag.
VOID TvFreeHostDataEntry(TvDeviceExtension* Adapter, USHORT Index) {
    TvHostDataEntry* h = &Adapter->HostDatabase[Index];
    h->HostFlags &= ~TV_DF_IN_USE;
    h->IoDescSlot = TV_IOD_INDEX_NONE;
    TvDebug(TV_DBG_FLOW, Adapter, "TvFreeHostDataEntry: Free entry in Host DB=%d\n", Index);
}

// Copies a host entry's identity and login state over an existing device entry of the current
// port. The host entry is untouched, so both hold the same loop ID until one is released.
USHORT TvCopyHostDataEntry(TvDeviceExtension* Adapter, USHORT Device, USHORT Host) {
    if (Host > Adapter->LastHostSlot) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvCopyHostDataEntry: Invalid host index to copy from %d\n",
                Host);
        return TV_DB_NONE;
    }
    if (Device >= TvCurrentPort(Adapter)->NextDeviceSlot) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvCopyHostDataEntry: Invalid target index to copy to %d\n",
                Device);
        return TV_DB_NONE;
    }
    const TvHostDataEntry* h = &Adapter->HostDatabase[Host];
    TvDeviceDataEntry* d = &Adapter->DeviceDatabase[Device];
    d->BaseLun = 0;
    d->DeviceInfo = h->DeviceInfo;
    d->TargetLinkSpeed = h->TargetLinkSpeed;
    d->LoginRetryCnt = h->LoginRetryCnt;
    d->VpIndex = h->VpIndex;
    d->DeviceState = h->HostState;
    d->LoopId = h->LoopId;
    RtlCopyMemory(d->PortId, h->PortId, sizeof(d->PortId));
    RtlCopyMemory(d->NodeName, h->NodeName, sizeof(d->NodeName));
    RtlCopyMemory(d->PortName, h->PortName, sizeof(d->PortName));
    const ULONG kept = TV_DF_LUN_MASKING | TV_DF_PERSISTENT;
    // LUN masking and persistence belong to the device entry and survive the copy, whatever the
    // host entry has in those bits. The new-host mark is dropped, and the other flags come from
    // the host.
    d->DeviceFlags = (h->HostFlags & ~(TV_DF_NEW_HOST | kept)) | (d->DeviceFlags & kept);
    return Device;
}

// Turns a host entry into a device entry; Device TV_DB_NONE asks for a new slot. The loop ID
// passes to the device entry, so it is not freed with the host slot.
USHORT TvMoveHostDataEntry(TvDeviceExtension* Adapter, USHORT Device, USHORT Host) {
    if (Host > Adapter->LastHostSlot) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvMoveHostDataEntry: Specified source entry is invalid %d\n",
                Host);
        return TV_DB_NONE;
    }
    if (Device == TV_DB_NONE) {
        Device = TvGetAvailDeviceData(Adapter, nullptr);
        if (Device == TV_DB_NONE) {
            return TV_DB_NONE;
        }
    } else if (Device >= TvCurrentPort(Adapter)->NextDeviceSlot) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvMoveHostDataEntry: Specified target entry is invalid %d\n",
                Device);
        return TV_DB_NONE;
    }
    // Both indices were checked above, or the slot was just allocated below the mark, so the copy
    // does not refuse them and the host entry can be freed after it.
    const USHORT result = TvCopyHostDataEntry(Adapter, Device, Host);
    TvDebug(TV_DBG_FLOW, Adapter, "TvMoveHostDataEntry: Remove entry from Host DB %d\n", Host);
    TvFreeHostDataEntry(Adapter, Host);
    return result;
}

// Port-ID comparison; in mapddb mode the domain is ignored, and in mode 1 only the low 4 bits
// of the area count.
static BOOLEAN TvPortIdMatches(const TvDeviceExtension* Adapter, const UCHAR* A, const UCHAR* B) {
    if (!(Adapter->AdapterFlags & TV_AF_MAPDDB)) {
        return A[0] == B[0] && A[1] == B[1] && A[2] == B[2];
    }
    // Areas 0x12 and 0x42 differ by 0x50: under mask 0x0F they match, under 0xFF they do not.
    const UCHAR areaMask = (Adapter->AdapterFlags & TV_AF_MAPDDB_MODE2) ? 0xFF : 0x0F;
    return ((A[1] ^ B[1]) & areaMask) == 0 && A[2] == B[2];
}

static BOOLEAN TvNameMatches(const UCHAR* A, const UCHAR* B) {
    for (ULONG i = 0; i < 8; i++) {
        if (A[i] != B[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// A port without the initiator-only flag counts as a target, even if it can act as both. Any Type
// other than the two named ones accepts every host.
static BOOLEAN TvHostTypeMatches(const TvHostDataEntry* Host, ULONG Type) {
    const BOOLEAN initiator = (Host->HostFlags & TV_DF_INITIATOR_ONLY) != 0;
    switch (Type) {
        case TV_HOST_INITIATORS:
            return initiator;
        case TV_HOST_TARGETS:
            return !initiator;
        default:
            return TRUE;
    }
}

// Searches the current port's range only and returns the lowest matching index; a device known
// through another port is not found.
USHORT TvFindDeviceByPortId(TvDeviceExtension* Adapter, const UCHAR* PortId) {
    const TvVpTableEntry* vp = TvCurrentPort(Adapter);
    for (ULONG d = vp->Beg; d < vp->NextDeviceSlot; d++) {
        if (TvPortIdMatches(Adapter, Adapter->DeviceDatabase[d].PortId, PortId)) {
            return (USHORT)d;
        }
    }
    return TV_DB_NONE;
}

USHORT TvFindDeviceByPortName(TvDeviceExtension* Adapter, const UCHAR* PortName) {
    const TvVpTableEntry* vp = TvCurrentPort(Adapter);
    for (ULONG d = vp->Beg; d < vp->NextDeviceSlot; d++) {
        if (TvNameMatches(Adapter->DeviceDatabase[d].PortName, PortName)) {
            return (USHORT)d;
        }
    }
    return TV_DB_NONE;
}

// Hosts are kept for the whole adapter, so unlike the device lookups this one does not depend on
// the current port.
USHORT TvFindHostByPortId(TvDeviceExtension* Adapter, const UCHAR* PortId, ULONG Type) {
    for (ULONG h = 0; h <= Adapter->LastHostSlot && h < Adapter->NumHost; h++) {
        const TvHostDataEntry* e = &Adapter->HostDatabase[h];
        if ((e->HostFlags & TV_DF_IN_USE) && TvHostTypeMatches(e, Type) &&
            TvPortIdMatches(Adapter, e->PortId, PortId)) {
            return (USHORT)h;
        }
    }
    return TV_DB_NONE;
}

// Skip leaves one index out, so a caller can look for a second entry with the same name. A value
// at or past NumHost leaves none out.
USHORT TvFindHostByPortName(TvDeviceExtension* Adapter, const UCHAR* PortName, USHORT Skip,
                            ULONG Type) {
    for (ULONG h = 0; h <= Adapter->LastHostSlot && h < Adapter->NumHost; h++) {
        const TvHostDataEntry* e = &Adapter->HostDatabase[h];
        if (h != Skip && (e->HostFlags & TV_DF_IN_USE) && TvHostTypeMatches(e, Type) &&
            TvNameMatches(e->PortName, PortName)) {
            return (USHORT)h;
        }
    }
    return TV_DB_NONE;
}

static VOID TvTraceZeroedName(TvDeviceExtension* Adapter, PCSTR Format, const UCHAR* N) {
    TvDebug(TV_DBG_FLOW, Adapter, Format, N[0], N[1], N[2], N[3], N[4], N[5], N[6], N[7]);
}

// Blanks both names in every entry of the current port that carries PortName, so it is no longer
// found by that name. The entry itself, with its port ID and loop ID, stays.
VOID TvZeroOutWWNInDeviceDatabase(TvDeviceExtension* Adapter, const UCHAR* PortName) {
    UCHAR name[8];
    RtlCopyMemory(name, PortName, sizeof(name));  // PortName may be one of the entries
    TvTraceZeroedName(Adapter,
                      "TvZeroOutWWNInDeviceDatabase: WWN %02x%02x%02x%02x%02x%02x%02x%02x\n", name);
    const TvVpTableEntry* vp = TvCurrentPort(Adapter);
    for (ULONG d = vp->Beg; d < vp->NextDeviceSlot; d++) {
        TvDeviceDataEntry* e = &Adapter->DeviceDatabase[d];
        if (TvNameMatches(e->PortName, name)) {
            TvZeroMemory(e->PortName, sizeof(e->PortName));
            TvZeroMemory(e->NodeName, sizeof(e->NodeName));
        }
    }
}

VOID TvZeroOutWWNInHostDatabase(TvDeviceExtension* Adapter, const UCHAR* PortName) {
    UCHAR name[8];
    // Without the copy, a PortName lying inside an entry would turn to zeros once that entry is
    // blanked, and later duplicates would no longer match.
    RtlCopyMemory(name, PortName, sizeof(name));
    TvTraceZeroedName(Adapter, "TvZeroOutWWNInHostDatabase: WWN %02x%02x%02x%02x%02x%02x%02x%02x\n",
                      name);
    for (ULONG h = 0; h <= Adapter->LastHostSlot && h < Adapter->NumHost; h++) {
        TvHostDataEntry* e = &Adapter->HostDatabase[h];
        if ((e->HostFlags & TV_DF_IN_USE) && TvNameMatches(e->PortName, name)) {
            TvZeroMemory(e->PortName, sizeof(e->PortName));
            TvZeroMemory(e->NodeName, sizeof(e->NodeName));
        }
    }
}

// Compares all three bytes, domain included, even in mapddb mode. The loop starts at port 1
// because the adapter's own address was tested first.
BOOLEAN TvIsLocalPortId(TvDeviceExtension* Adapter, const UCHAR* PortId) {
    const UCHAR* own = Adapter->AdapterPortId;
    if (own[0] == PortId[0] && own[1] == PortId[1] && own[2] == PortId[2]) {
        return TRUE;
    }
    // Only ports that hold an address: an inactive entry's PortId is left from an earlier life.
    for (ULONG p = 1; Adapter->VpCount >= 2 && p < Adapter->VpCount; p++) {
        const TvVpTableEntry* vp = &Adapter->VpTable[p];
        if (vp->State == VP_STATE_ACTIVE && vp->PortId[0] == PortId[0] &&
            vp->PortId[1] == PortId[1] && vp->PortId[2] == PortId[2]) {
            return TRUE;
        }
    }
    return FALSE;
}

// Buses is a bit mask with bus 0 in bit 0, shifted down once per bus. With Buses 5 and three
// buses, 0 and 2 are reported to Storport. The time and count are updated for each reported bus,
// and the NPIV notification follows even when the mask is 0.
VOID TvNotifyBusChange(TvDeviceExtension* Adapter, UCHAR Buses) {
    Adapter->BusChange = Buses;
    TvDebug(TV_DBG_ALWAYS, Adapter, "BUS_CHANGE_NOTIFICATION: BChange %x CurrRcpConfig %x\n",
            Adapter->BusChange, Adapter->CurrRcpConfig);
    for (ULONG bus = 0; bus < Adapter->NBus; bus++) {
        if (Adapter->BusChange & 1) {
            StorPortNotification(BusChangeDetected, Adapter, (UCHAR)bus);
            StorPortQuerySystemTime(&Adapter->BusChangeTime);
            Adapter->BusChangeCount++;
        }
        Adapter->BusChange >>= 1;
    }
    TvNotifyNPIVBus(Adapter);
}

// The device entries in use lie below the high-water mark: the physical port's next device slot,
// or the last virtual port's when the database is partitioned.
ULONG TvDeviceHighWater(TvDeviceExtension* Adapter) {
    // Without a port table there is no mark to read, so the whole database counts as possibly
    // used.
    if (Adapter->VpTable == nullptr) {
        return Adapter->NumDb;
    }
    const ULONG vp = (Adapter->VPFlags & TV_VPF_PARTITIONED) && Adapter->MaxVp != 0
                         ? (ULONG)Adapter->MaxVp - 1
                         : 0;
    // With four partitioned ports this reads entry 3; the result is an end index, one past the
    // last device, and is held to the database size.
    const ULONG mark = Adapter->VpTable[vp].NextDeviceSlot;
    return mark < Adapter->NumDb ? mark : Adapter->NumDb;
}
