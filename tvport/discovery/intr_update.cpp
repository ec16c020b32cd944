// The interrupt-driven fabric update: each port the name server lists is queued for an ADISC or
// a login (TvUpdateDeviceDataIntr logs nothing in itself), then the ADISC phase and the login
// phase put the queued work out through login descriptors; descriptors that come back take the
// work left waiting (iodesc.cpp). Runs in response processing and the retry timer, which are
// serialised; the synchronous logouts wait for their mailbox command there.
#include "tvport/core/later_handlers.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/iodesc.h"

// The lookups' branches end the work themselves, or leave the common end to the caller.
#define TV_QUEUE_GO_ON 0x100

namespace {

BOOLEAN TvNameIsZero(const UCHAR* Name) {
    for (ULONG i = 0; i < 8; i++) {
        if (Name[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN TvNamesDiffer(const UCHAR* A, const UCHAR* B) {
    for (ULONG i = 0; i < 8; i++) {
        if (A[i] != B[i]) {
            return TRUE;
        }
    }
    return FALSE;
}

// No loop ID (0 or 0x00FF) and no port ID: nothing to log in.
BOOLEAN TvNothingToLogIn(USHORT LoopId, const UCHAR* PortId) {
    return (LoopId == 0 || LoopId == TV_LOOP_ID_NONE) && TvPortIdNumber(PortId) == 0;
}

BOOLEAN TvBindOnPhysical(TvDeviceExtension* Adapter) {
    return Adapter->CurrentVpIndex == 0 && (Adapter->ExtendedFlags & TV_EF_BIND_PID);
}

BOOLEAN TvConfigRequiredOnPhysical(TvDeviceExtension* Adapter) {
    return Adapter->CurrentVpIndex == 0 && (Adapter->AdapterFlags & TV_AF_CONFIG_REQUIRED);
}

VOID TvClearSlotRetries(PUSHORT Slot) {
    *Slot &= TV_IOD_INDEX_NONE;
}

// The device's old login is logged out by mailbox, with the name-server state cleared for the
// call. TV_DISC_FATAL when the mailbox failed hard.
ULONG TvIntrLogoutOld(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device) {
    const ULONG savedSns = Adapter->SnsState;
    Adapter->SnsState = 0;
    const ULONG result = TvLogoutPublicDevice(Adapter, Device->VpIndex, Device->LoopId, 0);
    Adapter->SnsState = savedSns;
    if (result == TV_DISC_FATAL) {
        return TV_DISC_FATAL;
    }
    if (result == TV_DISC_DONE && !(Device->DeviceFlags & TV_DF_LOGGED_OUT)) {
        Device->DeviceFlags |= TV_DF_LOGGED_OUT;
        if (Adapter->ExtendedFlags & TV_EF_NO_MORE_LOGINS) {
            Adapter->ExtendedFlags |= TV_EF_LOGOUT_SINCE_NO_LOGINS;
        }
    }
    return TV_DISC_DONE;
}

// The RSCN filter: TRUE when the RSCN being processed leaves the port alone.
BOOLEAN TvRscnSkips(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template) {
    if (Adapter->CurrentRscn == 0) {
        return FALSE;
    }
    const ULONG format = ((Adapter->CurrentRscn >> 24) & 0xFF) << 8;
    return !TvMatchRscnInfo(Adapter, Template, format);
}

// With "bind" on the physical port the device follows the port ID: t's names are cleared from
// both databases and replace differing ones in the device.
VOID TvBindNames(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device,
                 const TvDeviceDataEntry* Template) {
    UCHAR portName[8];
    UCHAR nodeName[8];
    RtlCopyMemory(portName, Template->PortName, 8);
    RtlCopyMemory(nodeName, Template->NodeName, 8);
    TvZeroOutWWNInHostDatabase(Adapter, portName);
    TvZeroOutWWNInDeviceDatabase(Adapter, portName);
    const UCHAR* o = Device->PortName;
    const UCHAR* n = portName;
    if (TvNamesDiffer(o, n)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDataIntr: Tracking by PID %02x%02x%02x\n",
                Device->PortId[0], Device->PortId[1], Device->PortId[2]);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceDataIntr: Updating portname, Old %02x%02x%02x%02x%02x%02x%02x%02x "
                "New %02x%02x%02x%02x%02x%02x%02x%02x\n",
                o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], n[0], n[1], n[2], n[3], n[4], n[5],
                n[6], n[7]);
    }
    RtlCopyMemory(Device->PortName, portName, 8);
    o = Device->NodeName;
    n = nodeName;
    if (TvNamesDiffer(o, n)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceDataIntr: Updating nodename, Old %02x%02x%02x%02x%02x%02x%02x%02x "
                "New %02x%02x%02x%02x%02x%02x%02x%02x\n",
                o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], n[0], n[1], n[2], n[3], n[4], n[5],
                n[6], n[7]);
    }
    RtlCopyMemory(Device->NodeName, nodeName, 8);
}

// A port already in the host database, of the current port: its login is queued (option 1).
ULONG TvQueueKnownHost(TvDeviceExtension* Adapter, TvHostDataEntry* Host,
                       const TvDeviceDataEntry* Template, UCHAR AddOption) {
    RtlCopyMemory(Host->PortId, Template->PortId, 3);
    if (TvBindOnPhysical(Adapter)) {
        UCHAR portName[8];
        RtlCopyMemory(portName, Template->PortName, 8);
        TvZeroOutWWNInHostDatabase(Adapter, portName);
        TvZeroOutWWNInDeviceDatabase(Adapter, portName);
        RtlCopyMemory(Host->PortName, portName, 8);
        RtlCopyMemory(Host->NodeName, Template->NodeName, 8);
    }
    if (TvConfigRequiredOnPhysical(Adapter) && AddOption == 0 && !TvBindOnPhysical(Adapter)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceDataIntr: Device already in Host DB & skip login due to "
                "configrequired=1 & bind=0\n");
        return TV_DISC_DONE;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceDataIntr: Device already in Host DB, set up for fake login & exit\n");
    Host->HostFlags |= TV_DF_LOGIN_QUEUED | TV_DF_LOGIN_OPTION1;
    return TV_DISC_DONE;
}

// A port in the device database, without "mapddb".
ULONG TvQueueKnownDevice(TvDeviceExtension* Adapter, TvDeviceDataEntry* d, TvDeviceDataEntry* t) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDataIntr: Device already in DB\n");
    if ((d->DeviceFlags & TV_DF_LINK_SPEED_ELSEWHERE) && TvNameIsZero(d->NodeName)) {
        RtlCopyMemory(d->NodeName, t->NodeName, 8);
    }
    if (t->LoopId != TV_DB_NONE) {
        // Now on a loop: a public device's fabric login goes.
        if (d->DeviceFlags & TV_DF_PUBLIC) {
            if (TvIntrLogoutOld(Adapter, d) == TV_DISC_FATAL) {
                return TV_DISC_FATAL;
            }
            TvFreeLoopId(Adapter, d->LoopId);
            d->DeviceFlags &= ~TV_DF_PUBLIC;
        }
        d->LoopId = t->LoopId;
        if (TvBindOnPhysical(Adapter)) {
            TvBindNames(Adapter, d, t);
        }
        return TV_DISC_DONE;
    }
    if (!(d->DeviceFlags & TV_DF_PUBLIC)) {
        d->LoopId = TV_LOOP_ID_NONE;
        const ULONG reserved = TvReserveLoopId(Adapter, &d->LoopId);
        if (reserved != TV_DISC_DONE) {
            return reserved;
        }
        RtlCopyMemory(d->PortId, t->PortId, 3);
        d->DeviceFlags |= TV_DF_PUBLIC | TV_DF_LOGIN_QUEUED;
        d->DeviceState = TV_DS_NOT_READY;
    } else if (TvPortIdNumber(d->PortId) == TvPortIdNumber(t->PortId)) {
        if (TvRscnSkips(Adapter, t)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateDeviceDataIntr: RSCN info indicates not our device - Skip device\n");
            return TV_DISC_DONE;
        }
        if (d->DeviceFlags & TV_DF_SEQUENTIAL) {
            d->DeviceFlags |= TV_DF_ADISC_QUEUED;  // a tape keeps its exchange: ADISC only
        }
        if (!(d->DeviceFlags & TV_DF_ADISC_QUEUED)) {
            d->DeviceFlags |= TV_DF_LOGIN_QUEUED;
        }
    } else {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceDataIntr: PID changed, Old %02x%02x%02x New %02x%02x%02x\n",
                d->PortId[0], d->PortId[1], d->PortId[2], t->PortId[0], t->PortId[1], t->PortId[2]);
        const UCHAR* n = d->PortName;
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvUpdateDeviceDataIntr: WWN %02x%02x%02x%02x%02x%02x%02x%02x\n", n[0], n[1], n[2],
                n[3], n[4], n[5], n[6], n[7]);
        RtlCopyMemory(d->PortId, t->PortId, 3);
        if (TvIntrLogoutOld(Adapter, d) == TV_DISC_FATAL) {
            return TV_DISC_FATAL;
        }
        d->DeviceState = TV_DS_NOT_READY;
        d->DeviceFlags |= TV_DF_LOGIN_QUEUED;
    }
    return TV_QUEUE_GO_ON;
}

// A port in the device database, in "mapddb" mode: the device index is the loop ID, and a port
// outside the adapter's domain and area group is left as it is.
ULONG TvQueueMappedDevice(TvDeviceExtension* Adapter, TvDeviceDataEntry* d, TvDeviceDataEntry* t) {
    const ULONG dd = ((ULONG)d->PortId[0] << 8) | (d->PortId[1] & 0xF0);
    const ULONG td = ((ULONG)t->PortId[0] << 8) | (t->PortId[1] & 0xF0);
    const ULONG queued = (d->DeviceFlags & TV_DF_LOGIN_QUEUED) ? 1 : 0;
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateDeviceDataIntr: ddb %x dd %x dflogin %x\n", dd, td,
            queued);
    if (d->DeviceFlags & TV_DF_SEEN_IN_LIST) {
        return TV_DISC_DONE;
    }
    d->DeviceFlags |= TV_DF_SEEN_IN_LIST;
    if (dd != td) {
        if (Adapter->CurrentRscn == 0) {
            TvDebug(TV_DBG_FLOW, Adapter,
                    "TvUpdateDeviceDataIntr: ddb %x dd %x dflogin %x, finishupdate\n", dd, td,
                    queued);
            return TV_DISC_DONE;
        }
        if (TvRscnSkips(Adapter, t)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateDeviceDataIntr: RSCN info indicates not our device - Skip device\n");
            return TV_DISC_DONE;
        }
        if (queued) {
            TvDebug(TV_DBG_FLOW, Adapter,
                    "TvUpdateDeviceDataIntr: ddb %x dd %x dflogin %x, login flag set, perform "
                    "login\n",
                    dd, td, queued);
        } else {
            if (TvIntrLogoutOld(Adapter, d) == TV_DISC_FATAL) {
                return TV_DISC_FATAL;
            }
            RtlCopyMemory(d->PortId, t->PortId, 3);
            d->DeviceFlags |= TV_DF_LOGIN_QUEUED;
        }
    } else if (Adapter->CurrentRscn == 0) {
        if (d->DeviceState == TV_DS_OFFLINE) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateDeviceDataIntr: ddb %x dd %x dflogin %x DS %x if OFFLINE, skip "
                    "login\n",
                    dd, td, queued, d->DeviceState);
            return TV_DISC_DONE;
        }
        d->DeviceFlags |= TV_DF_LOGIN_QUEUED;
    } else if (TvRscnSkips(Adapter, t)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceDataIntr: RSCN info indicates not our device - Skip device\n");
        return TV_DISC_DONE;
    } else {
        d->DeviceFlags |= TV_DF_LOGIN_QUEUED;
    }
    return TV_QUEUE_GO_ON;
}

// A port in neither database: a host entry that the login phase logs in and the login's
// completion moves into the device database (a loop device goes there at once).
ULONG TvQueueNewPort(TvDeviceExtension* Adapter, TvDeviceDataEntry* t, UCHAR AddOption) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateDeviceDataIntr: Device not found in DB\n");
    if (TvBindOnPhysical(Adapter)) {
        UCHAR portName[8];
        RtlCopyMemory(portName, t->PortName, 8);
        TvZeroOutWWNInHostDatabase(Adapter, portName);
    }
    const USHORT hi = TvGetAvailHostData(Adapter);
    if (hi == TV_DB_NONE) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateDeviceDataIntr: Out of host slots in DB\n");
        return TV_DISC_NO_SLOTS;
    }
    TvHostDataEntry* h = &Adapter->HostDatabase[hi];
    h->HostState = TV_DS_NOT_READY;
    RtlCopyMemory(h->NodeName, t->NodeName, 8);
    RtlCopyMemory(h->PortName, t->PortName, 8);
    h->VpIndex = t->VpIndex;
    if (t->LoopId != TV_DB_NONE) {
        if (TvBindOnPhysical(Adapter)) {
            UCHAR portName[8];
            RtlCopyMemory(portName, t->PortName, 8);
            TvZeroOutWWNInDeviceDatabase(Adapter, portName);
            RtlCopyMemory(h->PortId, t->PortId, 3);
            h->LoopId = t->LoopId;
        }
        if (TvConfigRequiredOnPhysical(Adapter) && AddOption == 0) {
            h->HostFlags &= ~TV_DF_NEW_HOST;
            const UCHAR* n = h->PortName;
            TvDebug(TV_DBG_FLOW, Adapter,
                    "TvUpdateDeviceDataIntr: Reg Load & !Add for private, leave in Host DB %x WWN "
                    "%02x%02x%02x%02x%02x%02x%02x%02x DF %x\n",
                    hi, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], h->HostFlags);
            return TV_DISC_DONE;
        }
        const USHORT di = TvGetAvailDeviceData(Adapter, t);
        if (di == TV_DB_NONE) {
            return TV_DISC_DONE;  // the port waits in the host database
        }
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[di];
        d->BaseLun = TvGetBaseLunNumber(Adapter, d);
        TvFreeHostDataEntry(Adapter, hi);
        Adapter->AddedCount++;
        d->DeviceFlags &= ~TV_DF_PUBLIC;
        d->DeviceFlags |= t->DeviceFlags & TV_DF_SEQUENTIAL;
        d->LoopId = t->LoopId;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceDataIntr: New local device, pDDB->deviceFlags %x "
                "pDD->deviceflags %x\n",
                d->DeviceFlags, t->DeviceFlags);
        d->VpIndex = t->VpIndex;
        return TV_DISC_DONE;
    }
    h->LoopId = TV_LOOP_ID_NONE;
    if (TvReserveLoopId(Adapter, &h->LoopId) != TV_DISC_DONE) {
        // No loop ID: the entry is given back, so that no unusable host slot stays taken.
        TvFreeHostDataEntry(Adapter, hi);
        return TV_DISC_NO_SLOTS;
    }
    RtlCopyMemory(h->PortId, t->PortId, 3);
    h->HostFlags |= TV_DF_PUBLIC;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceDataIntr: Add new host in DB PID %02x%02x%02x VP %02x, set up for "
            "login\n",
            h->PortId[0], h->PortId[1], h->PortId[2], h->VpIndex);
    h->HostFlags &= ~(TV_DF_LOGIN_OPTION1 | TV_DF_LOGIN_OPTION2);
    h->HostFlags |= TV_DF_NEW_DEVICE | TV_DF_LOGIN_QUEUED;
    if (AddOption != 0) {
        h->HostFlags |= TV_DF_ADDED_ON_REQUEST;
    }
    return TV_DISC_DONE;
}

}  // namespace

ULONG TvUpdateDeviceDataIntr(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template,
                             UCHAR AddOption) {
    const BOOLEAN byPortId =
        Adapter->CurrentVpIndex == 0 &&
        (Adapter->AdapterFlags & TV_AF_MAPDDB || Adapter->ExtendedFlags & TV_EF_BIND_PID);
    const USHORT hi =
        byPortId ? TvFindHostByPortId(Adapter, Template->PortId, TV_HOST_ANY)
                 : TvFindHostByPortName(Adapter, Template->PortName, TV_DB_NONE, TV_HOST_ANY);
    if (hi != TV_DB_NONE) {
        TvHostDataEntry* h = &Adapter->HostDatabase[hi];
        if (h->VpIndex == Adapter->CurrentVpIndex) {
            return TvQueueKnownHost(Adapter, h, Template, AddOption);
        }
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceDataIntr: Device already in Host DB but for different vp\n");
    }
    const USHORT di = byPortId ? TvFindDeviceByPortId(Adapter, Template->PortId)
                               : TvFindDeviceByPortName(Adapter, Template->PortName);
    if (di == TV_DB_NONE) {
        return TvQueueNewPort(Adapter, Template, AddOption);
    }
    TvDeviceDataEntry* d = &Adapter->DeviceDatabase[di];
    d->VpIndex = Template->VpIndex;
    const ULONG queued = (Adapter->AdapterFlags & TV_AF_MAPDDB)
                             ? TvQueueMappedDevice(Adapter, d, Template)
                             : TvQueueKnownDevice(Adapter, d, Template);
    if (queued != TV_QUEUE_GO_ON) {
        return queued;
    }
    if (TvBindOnPhysical(Adapter)) {
        TvBindNames(Adapter, d, Template);
    }
    if (!(d->DeviceFlags & TV_DF_LOGIN_OPTION1)) {
        d->DeviceState = TV_DS_NOT_READY;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDataIntr: Setup for login, DF %08x DS %x\n",
            d->DeviceFlags, d->DeviceState);
    return TV_DISC_DONE;
}

VOID TvSnsAdisc(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId, USHORT Unused,
                USHORT DeviceIndex, TvDeviceDataEntry* Device) {
    UNREFERENCED_PARAMETER(Unused);
    Adapter->SnsCmd = TV_SNS_CMD_ADISC;
    TvIoDesc* descriptor = nullptr;
    if (!TvAllocateIoDesc(Adapter, &descriptor)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvSnsAdisc: out of io descriptor, queue %x%x%x for later\n", PortId[0], PortId[1],
                PortId[2]);
        Adapter->IoDescUsage |= TV_IOD_WAITING;
        return;
    }
    descriptor->EntryIndex = DeviceIndex;
    descriptor->PortId = TvPortIdNumber(PortId);
    descriptor->IoDescFlags |= TV_IOD_CB_ADISC << TV_IOD_ROUTINE_SHIFT;
    if (TvCheckLoginIocb(Adapter, LoopId, PortId, 0, descriptor->Signature) != 0) {
        // The check turns into a login of the login phase.
        TvFreeIoDesc(Adapter, descriptor);
        Device->DeviceFlags &= ~TV_DF_ADISC_QUEUED;
        Device->DeviceFlags |= TV_DF_LOGIN_QUEUED;
        return;
    }
    TvIodOwn(&Device->IoDescSlot, TvIoDescIndex(descriptor));
    Device->DeviceFlags &= ~TV_DF_ADISC_QUEUED;
}

BOOLEAN TvSnsAdiscNext(TvDeviceExtension* Adapter, USHORT First) {
    USHORT beg = 0;
    USHORT next = 0;
    TvCurrentDeviceRange(Adapter, &beg, &next);
    for (ULONG i = (ULONG)beg + First; i < next; i++) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        if ((d->DeviceFlags & (TV_DF_IN_USE | TV_DF_PUBLIC | TV_DF_ADISC_QUEUED)) !=
            (TV_DF_IN_USE | TV_DF_PUBLIC | TV_DF_ADISC_QUEUED)) {
            continue;
        }
        const UCHAR* n = d->PortName;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvSnsAdiscNext: [%x] Adisc remote device (%x) option %x LID %02x PID "
                "%02x%02x%02x PN %02x%02x%02x%02x%02x%02x%02x%02x\n",
                Adapter->CurrentVpIndex, i, 0, d->LoopId, d->PortId[0], d->PortId[1], d->PortId[2],
                n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        TvSnsAdisc(Adapter, d->LoopId, d->PortId, 0, (USHORT)i, d);
        TvClearSlotRetries(&d->IoDescSlot);
    }
    if (TvIoDescsInUse(Adapter)) {
        return FALSE;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvSnsAdiscNext: Adisc target device complete, return true\n");
    return TRUE;
}

VOID TvSnsLogin(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId, USHORT Option,
                USHORT Index, PVOID Entry, BOOLEAN IsHost) {
    Adapter->SnsCmd = TV_SNS_CMD_LOGIN;
    PULONG flags =
        IsHost ? &((TvHostDataEntry*)Entry)->HostFlags : &((TvDeviceDataEntry*)Entry)->DeviceFlags;
    PUCHAR state =
        IsHost ? &((TvHostDataEntry*)Entry)->HostState : &((TvDeviceDataEntry*)Entry)->DeviceState;
    PUSHORT slot =
        IsHost ? &((TvHostDataEntry*)Entry)->IoDescSlot : &((TvDeviceDataEntry*)Entry)->IoDescSlot;
    TvIoDesc* descriptor = nullptr;
    if (!TvAllocateIoDesc(Adapter, &descriptor)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvSnsLogin: out of io descriptor, queue %x%x%x for later\n", PortId[0], PortId[1],
                PortId[2]);
        Adapter->IoDescUsage |= TV_IOD_WAITING;
        return;
    }
    descriptor->EntryIndex = Index;
    descriptor->PortId = TvPortIdNumber(PortId);
    descriptor->IoDescFlags |= (IsHost ? TV_IOD_CB_LOGIN_HOST : TV_IOD_CB_LOGIN_TARGET)
                               << TV_IOD_ROUTINE_SHIFT;
    if (TvLoginPublicDeviceIocb(Adapter, LoopId, PortId, (UCHAR)Adapter->CurrentVpIndex, Option,
                                descriptor->Signature) != 0) {
        TvFreeIoDesc(Adapter, descriptor);
        *flags |= TV_DF_NOT_READY;  // for the relogin scan of the retry timer
        *state = TV_DS_OFFLINE;
        return;
    }
    TvIodOwn(slot, TvIoDescIndex(descriptor));
    *flags &= ~(TV_DF_LOGGED_OUT | TV_DF_LOGIN_QUEUED);
}

namespace {

// One step of a login walk: a device entry (Host NULL) or a host entry at Index.
typedef VOID (*TvLoginVisit)(TvDeviceExtension* Adapter, USHORT Index, TvDeviceDataEntry* Device,
                             TvHostDataEntry* Host, USHORT MinRetries);

// Phase 0 walks the current port's device range from Beg + First and then the host entries
// from 0; phase 1 only the host entries from First. TRUE when no descriptor is in use after.
BOOLEAN TvWalkLogins(TvDeviceExtension* Adapter, USHORT First, USHORT Phase, TvLoginVisit Visit,
                     USHORT MinRetries, PCSTR DevicesDone) {
    USHORT hostFirst = First;
    if (Phase == 0) {
        USHORT beg = 0;
        USHORT next = 0;
        TvCurrentDeviceRange(Adapter, &beg, &next);
        for (ULONG i = (ULONG)beg + First; i < next; i++) {
            TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
            if (d->DeviceFlags & TV_DF_IN_USE) {
                Visit(Adapter, (USHORT)i, d, nullptr, MinRetries);
            }
        }
        TvDebug(TV_DBG_FLOW, Adapter, DevicesDone);
        Adapter->NsListIndex = 0;
        Adapter->LoginPhase = 1;
        hostFirst = 0;
    }
    if (Adapter->HostDatabase != nullptr) {
        for (ULONG h = hostFirst; h <= Adapter->LastHostSlot && h < Adapter->NumHost; h++) {
            TvHostDataEntry* e = &Adapter->HostDatabase[h];
            if (e->HostFlags & TV_DF_IN_USE) {
                Visit(Adapter, (USHORT)h, nullptr, e, MinRetries);
            }
        }
    }
    return !TvIoDescsInUse(Adapter);
}

BOOLEAN TvHasAll(ULONG Flags, ULONG Bits) {
    return (Flags & Bits) == Bits;
}

VOID TvLoginQueued(TvDeviceExtension* Adapter, USHORT Index, TvDeviceDataEntry* d,
                   TvHostDataEntry* h, USHORT MinRetries) {
    UNREFERENCED_PARAMETER(MinRetries);
    if (d != nullptr) {
        if (!TvHasAll(d->DeviceFlags, TV_DF_PUBLIC | TV_DF_LOGIN_QUEUED) ||
            TvNothingToLogIn(d->LoopId, d->PortId)) {
            return;
        }
        const USHORT option = TvLoginOptionOf(d->DeviceFlags);
        const UCHAR* n = d->PortName;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvSnsLoginNext: [%x] Login %s remote device (%x) option %x LID %04x DeviceIndex "
                "%03x PID %02x%02x%02x PN %02x%02x%02x%02x%02x%02x%02x%02x\n",
                Adapter->CurrentVpIndex, (d->DeviceFlags & TV_DF_NEW_DEVICE) ? "new" : "", Index,
                option, d->LoopId, Index, d->PortId[0], d->PortId[1], d->PortId[2], n[0], n[1],
                n[2], n[3], n[4], n[5], n[6], n[7]);
        TvSnsLogin(Adapter, d->LoopId, d->PortId, option, Index, d, FALSE);
        TvClearSlotRetries(&d->IoDescSlot);
        return;
    }
    if (!TvHasAll(h->HostFlags, TV_DF_PUBLIC | TV_DF_LOGIN_QUEUED) ||
        TvNothingToLogIn(h->LoopId, h->PortId)) {
        return;
    }
    const UCHAR* n = h->PortName;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvSnsLoginNext: Login remote host PN %02x%02x%02x%02x%02x%02x%02x%02x HostIndex "
            "%03x PID %02x%02x%02x VP %02x\n",
            n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], Index, h->PortId[0], h->PortId[1],
            h->PortId[2], h->VpIndex);
    TvSnsLogin(Adapter, h->LoopId, h->PortId, TvLoginOptionOf(h->HostFlags), Index, h, TRUE);
    TvClearSlotRetries(&h->IoDescSlot);
}

VOID TvReloginNotReady(TvDeviceExtension* Adapter, USHORT Index, TvDeviceDataEntry* d,
                       TvHostDataEntry* h, USHORT MinRetries) {
    const BOOLEAN host = h != nullptr;
    const ULONG flags = host ? h->HostFlags : d->DeviceFlags;
    const UCHAR state = host ? h->HostState : d->DeviceState;
    const USHORT loopId = host ? h->LoopId : d->LoopId;
    const UCHAR* id = host ? h->PortId : d->PortId;
    const UCHAR* n = host ? h->PortName : d->PortName;
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvSnsReLoginNext: Check %s device for relogin LID %02x PID %02x%02x%02x PN "
            "%02x%02x%02x%02x%02x%02x%02x%02x\n",
            host ? "Host DB" : "TARGET DB", loopId, id[0], id[1], id[2], n[0], n[1], n[2], n[3],
            n[4], n[5], n[6], n[7]);
    if (state != TV_DS_NOT_READY || !TvHasAll(flags, TV_DF_PUBLIC | TV_DF_NOT_READY) ||
        TvNothingToLogIn(loopId, id) || (!host && d->LoginRetryCnt < MinRetries)) {
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvSnsReLoginNext: ReLogin %s device LID %02x PID %02x%02x%02x PN "
            "%02x%02x%02x%02x%02x%02x%02x%02x\n",
            host ? "Host DB" : "TARGET DB", loopId, id[0], id[1], id[2], n[0], n[1], n[2], n[3],
            n[4], n[5], n[6], n[7]);
    if (host) {
        TvSnsLogin(Adapter, loopId, id, 0, Index, h, TRUE);
        TvClearSlotRetries(&h->IoDescSlot);
    } else {
        d->DeviceFlags &= ~TV_DF_NOT_READY;
        TvSnsLogin(Adapter, loopId, id, 0, Index, d, FALSE);
        TvClearSlotRetries(&d->IoDescSlot);
    }
}

}  // namespace

BOOLEAN TvSnsLoginNext(TvDeviceExtension* Adapter, USHORT First, USHORT Phase) {
    TvWalkLogins(Adapter, First, Phase, TvLoginQueued, 0,
                 "TvSnsLoginNext: Login TARGET device complete, start login in HOST devices\n");
    Adapter->AdapterFlags |= TV_AF_CHECK_ONLINE;
    if (TvIoDescsInUse(Adapter)) {
        return FALSE;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvSnsLoginNext: Login target device complete, return true\n");
    return TRUE;
}

BOOLEAN TvSnsReLoginNext(TvDeviceExtension* Adapter, USHORT First, USHORT Phase,
                         USHORT MinRetries) {
    const BOOLEAN idle = TvWalkLogins(
        Adapter, First, Phase, TvReloginNotReady, MinRetries,
        "TvSnsReLoginNext: ReLogin TARGET device complete, start login in HOST devices\n");
    TvDebug(TV_DBG_FLOW, Adapter, "TvSnsReLoginNext: ReLogin Host DB devices complete\n");
    return idle;
}
