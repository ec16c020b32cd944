// The interrupt-driven fabric update: each port the name server lists is queued for an ADISC or
// a login (TvUpdateDeviceDataIntr logs nothing in itself), then the ADISC phase and the login
// phase put the queued work out through login descriptors; descriptors that come back take the
// work left waiting (iodesc.cpp). Runs in response processing and the retry timer, which are
// serialised; the synchronous logouts wait for their mailbox command there.
#include "tvport/discovery/fabric_priority.h"
#include "tvport/discovery/rcv_els.h"
#include "tvport/core/mailbox.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"
#include "tvport/discovery/fdmi.h"
#include "tvport/discovery/iodesc.h"

// The lookups' branches end the work themselves, or leave the common end to the caller.
#define TV_QUEUE_GO_ON 0x100

namespace {

// A name counts as missing only when all eight bytes are zero; one non-zero byte makes it a real
// name. The known-device path uses this to decide whether a node name may be filled in, and the
// GNN_FT walk uses it to pass over nameless entries.
BOOLEAN TvNameIsZero(const UCHAR* Name) {
    for (ULONG i = 0; i < 8; i++) {
        if (Name[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// No loop ID (0 or 0x00FF) and no port ID: nothing to log in.
BOOLEAN TvNothingToLogIn(USHORT LoopId, const UCHAR* PortId) {
    // Both halves must fail: a device with loop ID 0 but port ID 01 02 00 still counts as
    // something to log in, and so does one with a usable loop ID and an all-zero port ID.
    return (LoopId == 0 || LoopId == TV_LOOP_ID_NONE) && TvPortIdNumber(PortId) == 0;
}

// Keeps the bits of the slot word that belong to the descriptor index and drops the rest. The
// walks call it right after a send, when the slot may just have been given a descriptor, so the
// index has to survive.
VOID TvClearSlotRetries(PUSHORT Slot) {
    *Slot &= TV_IOD_INDEX_NONE;
}

// The device's old login is logged out by mailbox, with the name-server state cleared for the
// call. TV_DISC_FATAL when the mailbox failed hard.
ULONG TvIntrLogoutOld(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device) {
    // The saved value has to go back after the call: TvUpdateFlPortsIntrVp reads a non-zero
    // SnsState as a pass in progress, and with it left at 0 a second pass could start inside this
    // one.
    const ULONG savedSns = Adapter->SnsState;
    Adapter->SnsState = 0;
    const ULONG result = TvLogoutPublicDevice(Adapter, Device->VpIndex, Device->LoopId, 0);
    Adapter->SnsState = savedSns;
    if (result == TV_DISC_FATAL) {
        return TV_DISC_FATAL;
    }
    // The flag test records a logout only once per login; TvSnsLogin clears TV_DF_LOGGED_OUT again
    // when the next login has gone out. A result that is neither fatal nor done sets no flag, yet
    // the caller still gets TV_DISC_DONE and carries on.
    if (result == TV_DISC_DONE && !(Device->DeviceFlags & TV_DF_LOGGED_OUT)) {
        Device->DeviceFlags |= TV_DF_LOGGED_OUT;
        if (Adapter->ExtendedFlags & TV_EF_NO_MORE_LOGINS) {
            Adapter->ExtendedFlags |= TV_EF_LOGOUT_SINCE_NO_LOGINS;
        }
    }
    return TV_DISC_DONE;
}

// With "bind" on the physical port the device follows the port ID and takes the listed names.
const TvBindTraceTexts TvIntrBindTexts = {
    "TvUpdateDeviceDataIntr: Tracking by PID %02x%02x%02x\n",
    "TvUpdateDeviceDataIntr: Updating portname, Old %02x%02x%02x%02x%02x%02x%02x%02x New %02x%02x%02x%02x%02x%02x%02x%02x\n",
    "TvUpdateDeviceDataIntr: Updating nodename, Old %02x%02x%02x%02x%02x%02x%02x%02x New %02x%02x%02x%02x%02x%02x%02x%02x\n"};

// A port already in the host database, of the current port: its login is queued (option 1).
ULONG TvQueueKnownHost(TvDeviceExtension* Adapter, TvHostDataEntry* Host,
                       const TvDeviceDataEntry* Template, UCHAR AddOption) {
    // The binding comes before the configrequired test, so it is done for hosts whose login is
    // then skipped as well.
    TvBindKnownHost(Adapter, Host, Template);
    // All three conditions must hold to skip the login: configrequired is on, the port was not
    // added on request, and bind is off. Any one of them failing queues the login.
    if (TvConfigRequiredOnPhysical(Adapter) && AddOption == 0 && !TvBindOnPhysical(Adapter)) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceDataIntr: Device already in Host DB & skip login due to configrequired=1 & bind=0\n");
        return TV_DISC_DONE;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceDataIntr: Device already in Host DB, set up for fake login & exit\n");
    // The flags only queue the work. TvLoginQueued later sends a login just for entries that also
    // carry TV_DF_PUBLIC, so a host without that flag is not logged in by the walk.
    Host->HostFlags |= TV_DF_LOGIN_QUEUED | TV_DF_LOGIN_OPTION1;
    return TV_DISC_DONE;
}

// A port in the device database, without "mapddb".
ULONG TvQueueKnownDevice(TvDeviceExtension* Adapter, TvDeviceDataEntry* d, TvDeviceDataEntry* t) {
    // TV_QUEUE_GO_ON sends the caller on to the common end, which binds the names and sets the
    // device state. Every other result is final and skips that end, so a branch that returns one
    // must have done this work itself where it is wanted.
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDataIntr: Device already in DB\n");
    // Only an empty node name is filled in here, so a name the entry already holds is not replaced
    // by the listed one.
    if ((d->DeviceFlags & TV_DF_LINK_SPEED_ELSEWHERE) && TvNameIsZero(d->NodeName)) {
        RtlCopyMemory(d->NodeName, t->NodeName, 8);
    }
    // TvFillTemplate sets the template's loop ID to TV_DB_NONE, so ports found by the name-server
    // walk pass this branch by. It is taken only for a caller that supplies a real loop ID.
    if (t->LoopId != TV_DB_NONE) {
        // Now on a loop: a public device's fabric login goes.
        if (d->DeviceFlags & TV_DF_PUBLIC) {
            // The logout uses the entry's current loop ID, so it must come before that ID is freed
            // and overwritten. After a fatal logout the entry keeps its loop ID and its public
            // flag.
            if (TvIntrLogoutOld(Adapter, d) == TV_DISC_FATAL) {
                return TV_DISC_FATAL;
            }
            TvFreeLoopId(Adapter, d->LoopId);
            d->DeviceFlags &= ~TV_DF_PUBLIC;
        }
        // A loop device needs no fabric login, so nothing is queued here. Because this branch
        // returns TV_DISC_DONE, it has to bind the names itself.
        d->LoopId = t->LoopId;
        if (TvBindOnPhysical(Adapter)) {
            TvBindDeviceNames(Adapter, d, t, &TvIntrBindTexts);
        }
        return TV_DISC_DONE;
    }
    // The entry was a loop device and is now seen on the fabric. Its old loop ID is simply
    // dropped, because in this routine only the ID of a public entry is handed back through
    // TvFreeLoopId.
    if (!(d->DeviceFlags & TV_DF_PUBLIC)) {
        d->LoopId = TV_LOOP_ID_NONE;
        // The public flag is set only after a loop ID has been reserved. On failure the entry
        // stays non-public, and both the ADISC and the login walk pass over it.
        const ULONG reserved = TvReserveLoopId(Adapter, &d->LoopId);
        if (reserved != TV_DISC_DONE) {
            return reserved;
        }
        RtlCopyMemory(d->PortId, t->PortId, 3);
        d->DeviceFlags |= TV_DF_PUBLIC | TV_DF_LOGIN_QUEUED;
        d->DeviceState = TV_DS_NOT_READY;
    } else if (TvPortIdNumber(d->PortId) == TvPortIdNumber(t->PortId)) {
        // The device entry, not the list's template: the template carries no public flag and
        // would never match, so no RSCN would ever log an affected device in again.
        if (TvRscnSkips(Adapter, d)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateDeviceDataIntr: RSCN info indicates not our device - Skip device\n");
            return TV_DISC_DONE;
        }
        if (d->DeviceFlags & TV_DF_SEQUENTIAL) {
            d->DeviceFlags |= TV_DF_ADISC_QUEUED;  // a tape keeps its exchange: ADISC only
        }
        // A device goes into one queue, not both: one waiting for an ADISC gets no login here. If
        // the ADISC cannot be sent, TvSnsAdisc itself turns it into a queued login.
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
        // The port ID can be replaced before the logout because the logout is addressed by port
        // index and loop ID. The loop ID is kept and serves the new login too.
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
    // The group is the domain byte with the upper half of the area byte. Port ID 01 23 45 gives
    // 0x0100 | 0x20 = 0x120, and 01 2F 00 gives the same 0x120, while 01 30 00 gives 0x130 and is
    // another group. The device entry is compared with the listed port.
    const ULONG dd = ((ULONG)d->PortId[0] << 8) | (d->PortId[1] & 0xF0);
    const ULONG td = ((ULONG)t->PortId[0] << 8) | (t->PortId[1] & 0xF0);
    const ULONG queued = (d->DeviceFlags & TV_DF_LOGIN_QUEUED) ? 1 : 0;
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateDeviceDataIntr: ddb %x dd %x dflogin %x\n", dd, td,
            queued);
    // A device listed twice is handled once per list. TvSnsGidftIntrCB clears this mark on all
    // devices before it starts on a new list; without that, later lists would be ignored.
    if (d->DeviceFlags & TV_DF_SEEN_IN_LIST) {
        return TV_DISC_DONE;
    }
    d->DeviceFlags |= TV_DF_SEEN_IN_LIST;
    if (dd != td) {
        // With no RSCN to justify it, a device whose group differs from the listed one is not
        // moved: it keeps its port ID and gets no login.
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
            TvDebug(
                TV_DBG_FLOW, Adapter,
                "TvUpdateDeviceDataIntr: ddb %x dd %x dflogin %x, login flag set, perform login\n",
                dd, td, queued);
        } else {
            // The old login goes first and the new port ID is written only when the logout was not
            // fatal, so after a fatal one the entry still shows the old address.
            if (TvIntrLogoutOld(Adapter, d) == TV_DISC_FATAL) {
                return TV_DISC_FATAL;
            }
            RtlCopyMemory(d->PortId, t->PortId, 3);
            d->DeviceFlags |= TV_DF_LOGIN_QUEUED;
        }
    } else if (Adapter->CurrentRscn == 0) {
        // An offline device stays offline in this mode when no RSCN is being handled.
        // TvMarkForPass keeps to the same rule and does not turn OFFLINE into not ready for mapped
        // devices.
        if (d->DeviceState == TV_DS_OFFLINE) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceDataIntr: ddb %x dd %x dflogin %x DS %x if OFFLINE, skip login\n",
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
    // The name is passed in a local copy, so whatever the call does to its argument cannot touch
    // the template's name, which is still needed for the new entry below.
    if (TvBindOnPhysical(Adapter)) {
        UCHAR portName[8];
        RtlCopyMemory(portName, t->PortName, 8);
        TvZeroOutWWNInHostDatabase(Adapter, portName);
    }
    const USHORT hi = TvGetAvailHostData(Adapter);
    // Running out of slots does not stop the walk: TvQueuePort reacts only to TV_DISC_FATAL, so
    // this port is left out and the next one is still tried.
    if (hi == TV_DB_NONE) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateDeviceDataIntr: Out of host slots in DB\n");
        return TV_DISC_NO_SLOTS;
    }
    TvHostDataEntry* h = &Adapter->HostDatabase[hi];
    h->HostState = TV_DS_NOT_READY;
    RtlCopyMemory(h->NodeName, t->NodeName, 8);
    RtlCopyMemory(h->PortName, t->PortName, 8);
    h->VpIndex = t->VpIndex;
    // A real loop ID in the template marks a device on the local loop, which needs no fabric
    // login. All that follows in this branch ends without queuing one.
    if (t->LoopId != TV_DB_NONE) {
        if (TvBindOnPhysical(Adapter)) {
            UCHAR portName[8];
            RtlCopyMemory(portName, t->PortName, 8);
            TvZeroOutWWNInDeviceDatabase(Adapter, portName);
            RtlCopyMemory(h->PortId, t->PortId, 3);
            h->LoopId = t->LoopId;
        }
        // With configrequired on and no explicit request, the port is only remembered as a host
        // entry. The entry is kept on purpose and takes up a host slot.
        if (TvConfigRequiredOnPhysical(Adapter) && AddOption == 0) {
            h->HostFlags &= ~TV_DF_NEW_HOST;
            const UCHAR* n = h->PortName;
            TvDebug(
                TV_DBG_FLOW, Adapter,
                "TvUpdateDeviceDataIntr: Reg Load & !Add for private, leave in Host DB %x WWN %02x%02x%02x%02x%02x%02x%02x%02x DF %x\n",
                hi, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], h->HostFlags);
            return TV_DISC_DONE;
        }
        const USHORT di = TvGetAvailDeviceData(Adapter, t);
        if (di == TV_DB_NONE) {
            return TV_DISC_DONE;  // the port waits in the host database
        }
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[di];
        TvGetBaseLunNumber(Adapter, d, d->PortName);
        // The host entry was only a stopover. It is given back once a device slot is certain; had
        // it been freed before the slot was found, a full device database would have lost the port
        // altogether.
        TvFreeHostDataEntry(Adapter, hi);
        Adapter->AddedCount++;
        // Without the public flag, TvSnsAdiscNext and the login walk ignore this entry. From the
        // template's flags only the sequential bit is carried over.
        d->DeviceFlags &= ~TV_DF_PUBLIC;
        d->DeviceFlags |= t->DeviceFlags & TV_DF_SEQUENTIAL;
        d->LoopId = t->LoopId;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceDataIntr: New local device, pDDB->deviceFlags %x pDD->deviceflags %x\n",
            d->DeviceFlags, t->DeviceFlags);
        d->VpIndex = t->VpIndex;
        return TV_DISC_DONE;
    }
    // TvReserveLoopId gets the address of the field, and the field is set to TV_LOOP_ID_NONE
    // first, as in the known-device path, so that no stale ID from an earlier use of the slot goes
    // in.
    h->LoopId = TV_LOOP_ID_NONE;
    if (TvReserveLoopId(Adapter, &h->LoopId) != TV_DISC_DONE) {
        // No loop ID: the entry is given back, so that no unusable host slot stays taken.
        TvFreeHostDataEntry(Adapter, hi);
        return TV_DISC_NO_SLOTS;
    }
    RtlCopyMemory(h->PortId, t->PortId, 3);
    h->HostFlags |= TV_DF_PUBLIC;
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvUpdateDeviceDataIntr: Add new host in DB PID %02x%02x%02x VP %02x, set up for login\n",
        h->PortId[0], h->PortId[1], h->PortId[2], h->VpIndex);
    // Option bits left over from an earlier use of the slot would be picked up by TvLoginOptionOf
    // when the login phase sends this entry, so both are cleared before the login is queued.
    h->HostFlags &= ~(TV_DF_LOGIN_OPTION1 | TV_DF_LOGIN_OPTION2);
    h->HostFlags |= TV_DF_NEW_DEVICE | TV_DF_LOGIN_QUEUED;
    if (AddOption != 0) {
        h->HostFlags |= TV_DF_ADDED_ON_REQUEST;
    }
    return TV_DISC_DONE;
}

}  // namespace

// Files one port under the right database and queues its work without sending any of it. The host
// database is searched first and a match for the current port ends the search; then the device
// database is tried, and a port found in neither becomes a new host entry. The caller must set the
// template's loop ID to TV_DB_NONE for a fabric port. Only TV_DISC_FATAL calls for stopping the
// walk.
ULONG TvUpdateDeviceDataIntr(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template,
                             UCHAR AddOption) {
    // Ports are matched by port ID only on the physical port, and only in "mapddb" mode or with
    // binding by port ID. A virtual port matches by port name whatever the flags say.
    const BOOLEAN byPortId =
        Adapter->CurrentVpIndex == 0 &&
        (Adapter->AdapterFlags & TV_AF_MAPDDB || Adapter->ExtendedFlags & TV_EF_BIND_PID);
    const USHORT hi =
        byPortId ? TvFindHostByPortId(Adapter, Template->PortId, TV_HOST_ANY)
                 : TvFindHostByPortName(Adapter, Template->PortName, TV_DB_NONE, TV_HOST_ANY);
    if (hi != TV_DB_NONE) {
        TvHostDataEntry* h = &Adapter->HostDatabase[hi];
        // A host entry of another virtual port does not settle the matter. The search goes on to
        // the device database, and if that has no match either, this port gets a host entry of its
        // own.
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
    // The mapped and the plain path share the result convention: TV_QUEUE_GO_ON continues below,
    // and anything else goes straight back to the caller.
    const ULONG queued = (Adapter->AdapterFlags & TV_AF_MAPDDB)
                             ? TvQueueMappedDevice(Adapter, d, Template)
                             : TvQueueKnownDevice(Adapter, d, Template);
    if (queued != TV_QUEUE_GO_ON) {
        return queued;
    }
    if (TvBindOnPhysical(Adapter)) {
        TvBindDeviceNames(Adapter, d, Template, &TvIntrBindTexts);
    }
    // A device with login option 1 keeps its present state. Any other that reaches this point
    // becomes not ready, whatever the queuing step left in it.
    if (!(d->DeviceFlags & TV_DF_LOGIN_OPTION1)) {
        d->DeviceState = TV_DS_NOT_READY;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDataIntr: Setup for login, DF %08x DS %x\n",
            d->DeviceFlags, d->DeviceState);
    return TV_DISC_DONE;
}

// Sends one ADISC and leaves the device in one of three conditions: still queued when no
// descriptor was free, moved to the login queue when the request was refused, or no longer queued
// and owning a descriptor while the request is out.
VOID TvSnsAdisc(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId, USHORT Unused,
                USHORT DeviceIndex, TvDeviceDataEntry* Device) {
    UNREFERENCED_PARAMETER(Unused);
    Adapter->SnsCmd = TV_SNS_CMD_ADISC;
    TvIoDesc* descriptor = nullptr;
    // TV_DF_ADISC_QUEUED is left set here, so a later walk finds the device again, and
    // TV_IOD_WAITING records that such work was left behind.
    if (!TvAllocateIoDesc(Adapter, &descriptor)) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvSnsAdisc: out of io descriptor, queue %x%x%x for later\n", PortId[0], PortId[1],
                PortId[2]);
        Adapter->IoDescUsage |= TV_IOD_WAITING;
        return;
    }
    // The descriptor is filled in before the request goes out, so that a completion can be traced
    // to its device entry and to the ADISC handling by way of the signature alone.
    descriptor->EntryIndex = DeviceIndex;
    descriptor->PortId = TvPortIdNumber(PortId);
    descriptor->IoDescFlags |= TV_IOD_CB_ADISC << TV_IOD_ROUTINE_SHIFT;
    if (TvCheckLoginIocb(Adapter, LoopId, PortId, 0, descriptor->Signature) != 0) {
        // The check turns into a login of the login phase.
        TvFreeIoDesc(Adapter, descriptor);
        // The ADISC flag must go as the login flag comes, or the next ADISC walk would try the
        // same device again. The login phase runs after the ADISC phase and picks the device up
        // there.
        Device->DeviceFlags &= ~TV_DF_ADISC_QUEUED;
        Device->DeviceFlags |= TV_DF_LOGIN_QUEUED;
        return;
    }
    // The slot is tied to the device only after a successful send. On the refused path the
    // descriptor has already been freed, and owning it would leave the device pointing at a slot
    // someone else may get.
    TvIodOwn(&Device->IoDescSlot, TvIoDescIndex(descriptor));
    Device->DeviceFlags &= ~TV_DF_ADISC_QUEUED;
}

// First is counted from the start of the current port's device range, not from the start of the
// database. TRUE means nothing is outstanding and the login phase may start; FALSE means
// completions will carry the work on.
BOOLEAN TvSnsAdiscNext(TvDeviceExtension* Adapter, USHORT First) {
    USHORT beg = 0;
    USHORT next = 0;
    TvCurrentDeviceRange(Adapter, &beg, &next);
    // The sum is formed in 32 bits, so a large range start plus First cannot wrap round and send
    // the walk back to low entries.
    for (ULONG i = (ULONG)beg + First; i < next; i++) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        // All three flags are needed. A queued ADISC on a device that is no longer public, or on a
        // freed entry, is not sent.
        if ((d->DeviceFlags & (TV_DF_IN_USE | TV_DF_PUBLIC | TV_DF_ADISC_QUEUED)) !=
            (TV_DF_IN_USE | TV_DF_PUBLIC | TV_DF_ADISC_QUEUED)) {
            continue;
        }
        const UCHAR* n = d->PortName;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvSnsAdiscNext: [%x] Adisc remote device (%x) option %x LID %02x PID %02x%02x%02x PN %02x%02x%02x%02x%02x%02x%02x%02x\n",
            Adapter->CurrentVpIndex, i, 0, d->LoopId, d->PortId[0], d->PortId[1], d->PortId[2],
            n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        TvSnsAdisc(Adapter, d->LoopId, d->PortId, 0, (USHORT)i, d);
        TvClearSlotRetries(&d->IoDescSlot);
    }
    // The question is put for the adapter as a whole, not for the devices visited above. Even if
    // this walk sent nothing, a descriptor still out keeps the result at FALSE.
    if (TvIoDescsInUse(Adapter)) {
        return FALSE;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvSnsAdiscNext: Adisc target device complete, return true\n");
    return TRUE;
}

// Entry is cast according to IsHost, and nothing checks that the two agree. Passing a host entry
// with FALSE would make the pointers below write into the wrong fields.
VOID TvSnsLogin(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId, USHORT Option,
                USHORT Index, PVOID Entry, BOOLEAN IsHost) {
    Adapter->SnsCmd = TV_SNS_CMD_LOGIN;
    Adapter->SnsRetryCnt = 2;
    // The two entry types keep flags, state and descriptor slot in different places. Taking
    // pointers to the three fields once lets hosts and devices share all the code that follows.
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
        // TV_DF_LOGIN_QUEUED is left as it was, so a queued login is not lost and a later login
        // walk can send it.
        Adapter->IoDescUsage |= TV_IOD_WAITING;
        return;
    }
    descriptor->EntryIndex = Index;
    descriptor->PortId = TvPortIdNumber(PortId);
    descriptor->IoDescFlags |= (IsHost ? TV_IOD_CB_LOGIN_HOST : TV_IOD_CB_LOGIN_TARGET)
                               << TV_IOD_ROUTINE_SHIFT;
    if (TvLoginPublicDeviceIocb(Adapter, LoopId, PortId, (UCHAR)Adapter->CurrentVpIndex, Option,
                                descriptor->Signature) != 0) {
        // A refused request brings no completion that could give the descriptor back, so it is
        // returned here.
        TvFreeIoDesc(Adapter, descriptor);
        *flags |= TV_DF_NOT_READY;  // for the relogin scan of the retry timer
        *state = TV_DS_OFFLINE;
        return;
    }
    // The queued flag is dropped only now, when the login is really out. Cleared earlier, a failed
    // send would lose the login; left set, the next walk would send a second one for the same
    // entry.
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
    // First means two things: in phase 0 it is an offset into the port's device range, in phase 1
    // an index into the host database. This is why it is reset to 0 below when phase 0 moves on to
    // the hosts.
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
        // The text itself is the format string, so a caller must pass one without conversions; no
        // arguments follow it.
        TvDebug(TV_DBG_FLOW, Adapter, DevicesDone);
        // The change of phase is recorded on the adapter before any host is visited, so that work
        // taken up again while this walk's logins are out goes on with the hosts and does not
        // start the devices over.
        Adapter->NsListIndex = 0;
        Adapter->LoginPhase = 1;
        hostFirst = 0;
    }
    // The host database may not exist, in which case the walk covers the devices only.
    if (Adapter->HostDatabase != nullptr) {
        // LastHostSlot is the last used index and is itself visited, while NumHost is a count and
        // is not. With LastHostSlot 5 and NumHost 4 the walk stops after slot 3; with LastHostSlot
        // 0 it still looks at slot 0.
        for (ULONG h = hostFirst; h <= Adapter->LastHostSlot && h < Adapter->NumHost; h++) {
            TvHostDataEntry* e = &Adapter->HostDatabase[h];
            if (e->HostFlags & TV_DF_IN_USE) {
                Visit(Adapter, (USHORT)h, nullptr, e, MinRetries);
            }
        }
    }
    return !TvIoDescsInUse(Adapter);
}

// Asks for every bit in Bits. A plain test of the AND for non-zero would already be satisfied by
// one of them.
BOOLEAN TvHasAll(ULONG Flags, ULONG Bits) {
    return (Flags & Bits) == Bits;
}

// Exactly one of d and h is non-null, as TvWalkLogins guarantees, and Index refers to the database
// that one lives in. Entries without a queued login are passed over silently.
VOID TvLoginQueued(TvDeviceExtension* Adapter, USHORT Index, TvDeviceDataEntry* d,
                   TvHostDataEntry* h, USHORT MinRetries) {
    UNREFERENCED_PARAMETER(MinRetries);
    if (d != nullptr) {
        if (!TvHasAll(d->DeviceFlags, TV_DF_PUBLIC | TV_DF_LOGIN_QUEUED) ||
            TvNothingToLogIn(d->LoopId, d->PortId)) {
            return;
        }
        // The login option is not stored on its own but derived from the flag bits, so the queuing
        // code steers the login through TV_DF_LOGIN_OPTION1 and TV_DF_LOGIN_OPTION2.
        const USHORT option = TvLoginOptionOf(d->DeviceFlags);
        const UCHAR* n = d->PortName;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvSnsLoginNext: [%x] Login %s remote device (%x) option %x LID %04x DeviceIndex %03x PID %02x%02x%02x PN %02x%02x%02x%02x%02x%02x%02x%02x\n",
            Adapter->CurrentVpIndex, (d->DeviceFlags & TV_DF_NEW_DEVICE) ? "new" : "", Index,
            option, d->LoopId, Index, d->PortId[0], d->PortId[1], d->PortId[2], n[0], n[1], n[2],
            n[3], n[4], n[5], n[6], n[7]);
        TvSnsLogin(Adapter, d->LoopId, d->PortId, option, Index, d, FALSE);
        TvClearSlotRetries(&d->IoDescSlot);
        return;
    }
    if (!TvHasAll(h->HostFlags, TV_DF_PUBLIC | TV_DF_LOGIN_QUEUED) ||
        TvNothingToLogIn(h->LoopId, h->PortId)) {
        return;
    }
    const UCHAR* n = h->PortName;
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvSnsLoginNext: Login remote host PN %02x%02x%02x%02x%02x%02x%02x%02x HostIndex %03x PID %02x%02x%02x VP %02x\n",
        n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], Index, h->PortId[0], h->PortId[1],
        h->PortId[2], h->VpIndex);
    // TRUE makes TvSnsLogin choose the host completion routine and work on the host entry's flags,
    // state and slot.
    TvSnsLogin(Adapter, h->LoopId, h->PortId, TvLoginOptionOf(h->HostFlags), Index, h, TRUE);
    TvClearSlotRetries(&h->IoDescSlot);
}

// The visit for the relogin walk. Unlike TvLoginQueued it ignores TV_DF_LOGIN_QUEUED and looks for
// public entries marked not ready both in their state and in their flags; the login goes out with
// option 0.
VOID TvReloginNotReady(TvDeviceExtension* Adapter, USHORT Index, TvDeviceDataEntry* d,
                       TvHostDataEntry* h, USHORT MinRetries) {
    const BOOLEAN host = h != nullptr;
    const ULONG flags = host ? h->HostFlags : d->DeviceFlags;
    const UCHAR state = host ? h->HostState : d->DeviceState;
    const USHORT loopId = host ? h->LoopId : d->LoopId;
    const UCHAR* id = host ? h->PortId : d->PortId;
    const UCHAR* n = host ? h->PortName : d->PortName;
    TvDebug(
        TV_DBG_FLOW, Adapter,
        "TvSnsReLoginNext: Check %s device for relogin LID %02x PID %02x%02x%02x PN %02x%02x%02x%02x%02x%02x%02x%02x\n",
        host ? "Host DB" : "TARGET DB", loopId, id[0], id[1], id[2], n[0], n[1], n[2], n[3], n[4],
        n[5], n[6], n[7]);
    // The retry threshold applies to devices only. With MinRetries 3, a device whose LoginRetryCnt
    // is 2 is passed over and one with 3 is logged in, while a host needs no count. The host test
    // must come first, since d is null for a host.
    if (state != TV_DS_NOT_READY || !TvHasAll(flags, TV_DF_PUBLIC | TV_DF_NOT_READY) ||
        TvNothingToLogIn(loopId, id) || (!host && d->LoginRetryCnt < MinRetries)) {
        return;
    }
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvSnsReLoginNext: ReLogin %s device LID %02x PID %02x%02x%02x PN %02x%02x%02x%02x%02x%02x%02x%02x\n",
        host ? "Host DB" : "TARGET DB", loopId, id[0], id[1], id[2], n[0], n[1], n[2], n[3], n[4],
        n[5], n[6], n[7]);
    if (host) {
        TvSnsLogin(Adapter, loopId, id, 0, Index, h, TRUE);
        TvClearSlotRetries(&h->IoDescSlot);
    } else {
        // This has to precede the send: when the login is refused, TvSnsLogin sets TV_DF_NOT_READY
        // again, and clearing it afterwards would wipe out that mark.
        d->DeviceFlags &= ~TV_DF_NOT_READY;
        TvSnsLogin(Adapter, loopId, id, 0, Index, d, FALSE);
        TvClearSlotRetries(&d->IoDescSlot);
    }
}

}  // namespace

// Sends the queued logins, from the start or from the point where an earlier walk stopped. TRUE
// means no descriptor is in use any more and the pass can end; on FALSE the completions have to
// finish it.
BOOLEAN TvSnsLoginNext(TvDeviceExtension* Adapter, USHORT First, USHORT Phase) {
    TvWalkLogins(Adapter, First, Phase, TvLoginQueued, 0,
                 "TvSnsLoginNext: Login TARGET device complete, start login in HOST devices\n");
    // Set whether or not logins are still outstanding, and even when the walk found nothing to
    // send.
    Adapter->AdapterFlags |= TV_AF_CHECK_ONLINE;
    if (TvIoDescsInUse(Adapter)) {
        return FALSE;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvSnsLoginNext: Login target device complete, return true\n");
    return TRUE;
}

// Shares the walk with the queued logins and so has the same side effect on the adapter: starting
// in phase 0 leaves LoginPhase at 1 and NsListIndex at 0. It does not set TV_AF_CHECK_ONLINE.
BOOLEAN TvSnsReLoginNext(TvDeviceExtension* Adapter, USHORT First, USHORT Phase,
                         USHORT MinRetries) {
    const BOOLEAN idle = TvWalkLogins(
        Adapter, First, Phase, TvReloginNotReady, MinRetries,
        "TvSnsReLoginNext: ReLogin TARGET device complete, start login in HOST devices\n");
    TvDebug(TV_DBG_FLOW, Adapter, "TvSnsReLoginNext: ReLogin Host DB devices complete\n");
    return idle;
}

// ---- the name-server walk of a pass ---------------------------------------------------------

#define TV_WALK_RETRIES 32
#define TV_FC4_FCP 8
// A 16-byte CT header and an 8-byte name make 24 bytes, or 12 words of 16 bits.
#define TV_GS_PORT_NAME_WORDS 12  // GPN_ID and GFPN_ID responses
#define TV_GA_NXT_WORDS 304       // 608 bytes
// The port type is at byte 16, right after the CT header, and the port ID takes bytes 17 to 19, so
// the port name starts at 20.
#define TV_GA_NXT_PORT_NAME 20
#define TV_GA_NXT_NODE_NAME 284
// The entries follow the 16-byte CT header directly: entry i is at 16 + 4 * i in a GID_FT list and
// at 16 + 16 * i in a GNN_FT list.
#define TV_CT_ENTRIES 16  // first list entry of a GID_FT / GNN_FT response
// Set in the first byte of the list entry that is itself the last one; that entry still holds a
// port and has to be handled.
#define TV_CT_LAST_ENTRY 0x80
#define TV_CT_REASON_UNABLE 0x09
#define TV_CT_EXPLANATION_NO_FC4 0x07
#define TV_NS_CT_CLEAR_BYTES 256
#define TV_XF_FDMI_DELAY 0x00008000
#define TV_XF_FABRIC_REGISTER 0x02000000
#define TV_XF_FABRIC_REGISTERED 0x04000000
#define TV_VPF_NS_LOGIN_NEEDED 0x00000001
#define TV_VPS_NS_LOGIN_NEEDED 0x0001
// The method decides between the GA_NXT walk and a list, and whether a rejected list may fall back
// to the walk. Which list is asked for is decided in TvSnsGetList by TV_AF_MAPDDB and
// TV_EF_SNSGET_EXT, not by these values.
#define TV_SNSGET_GA_NXT_UNLESS_SWITCH 0
#define TV_SNSGET_GNN_FT_ONLY 1
#define TV_SNSGET_GA_NXT 2
#define TV_SNSGET_GID_FT_ONLY 4
#define TV_SNSGET_GID_FT_OR_WALK 5
#define TV_FABRIC_PORT_LOOP_ID 0x07FE

namespace {

// The code is stored high byte first, so it is put together by hand: bytes 80 02 read as 0x8002
// whatever the byte order of the processor.
BOOLEAN TvCtAccepted(const UCHAR* Ct) {
    return (((USHORT)Ct[8] << 8) | Ct[9]) == TV_CT_RESPONSE_ACCEPT;
}

// Configurations 0 and 1 count as loops, everything from 2 up does not.
BOOLEAN TvOnLoopTopology(TvDeviceExtension* Adapter) {
    return Adapter->CurrRcpConfig < 2;
}

// Returns a pointer into the adapter's own data, so the result follows any later change of that
// port's ID. CurrentVpIndex has to be right before this is called.
const UCHAR* TvOwnPortId(TvDeviceExtension* Adapter) {
    return Adapter->CurrentVpIndex == 0 ? Adapter->AdapterPortId
                                        : Adapter->VpTable[Adapter->CurrentVpIndex].PortId;
}

// A list entry the walk never logs in: the current port itself, a port of its own loop, or any
// of the adapter's own ports.
BOOLEAN TvSkipOwnPort(TvDeviceExtension* Adapter, const UCHAR* PortId) {
    const UCHAR* own = TvOwnPortId(Adapter);
    if (TvPortIdNumber(PortId) == TvPortIdNumber(own)) {
        return TRUE;
    }
    // On a loop, everything that shares domain and area with the port is a neighbour on that loop.
    // With own ID 01 02 04, the entries 01 02 xx are all passed over, but 01 03 04 is not.
    if (TvOnLoopTopology(Adapter) && PortId[0] == own[0] && PortId[1] == own[1]) {
        return TRUE;
    }
    return TvIsLocalPortId(Adapter, PortId);
}

// One request of the walk through the name-server context: 32 attempts, a watchdog of R_A_TOV +
// 1 seconds; a failed send leaves ExtendedFlags bit 31 for the retry timer.
ULONG TvSendWalk(TvDeviceExtension* Adapter, USHORT Command, ULONG Argument, const UCHAR* PortId,
                 ULONG Region, USHORT ResponseWords, TvSnsCallback* Callback) {
    // The whole request is kept in the adapter's fields, and there is only one set of them. A
    // second request sent before the first has been answered would overwrite its callback and
    // buffer.
    Adapter->SnsCallback = Callback;
    Adapter->SnsTOLmt = (USHORT)(Adapter->RATov + 1);
    Adapter->SnsRetryCnt = TV_WALK_RETRIES;
    Adapter->SnsCmd = Command;
    Adapter->SnsArgument = Argument;
    Adapter->SnsTypeArgument = 0;
    // The send is given this copy, not the caller's pointer, because callers such as TvSnsGanIntr
    // pass an array on their own stack. A null PortId gives an all-zero ID.
    for (ULONG n = 0; n < 3; n++) {
        Adapter->SnsPortId[n] = PortId != nullptr ? PortId[n] : 0;
    }
    Adapter->SnsPortId[3] = 0;
    Adapter->SnsBuffer = Adapter->UncachedRegion[Region];
    Adapter->SnsBufferPhysical = Adapter->UncachedRegionPhysical[Region];
    const ULONG result =
        TvSendIFSns(Adapter, Command, Argument, 0, Adapter->SnsPortId, Adapter->SnsBuffer,
                    Adapter->SnsBufferPhysical, Adapter->RATov, ResponseWords, 0, 0);
    // The callers in this walk throw the result away, so the flag is the only trace of a failed
    // send. It is cleared on success so that an old failure does not stay on record.
    if (result != TV_SNS_SENT) {
        Adapter->ExtendedFlags |= TV_EF_SEND_FAILED;
    } else {
        Adapter->ExtendedFlags &= ~TV_EF_SEND_FAILED;
    }
    return result;
}

// Bytes of the name-server list buffer: one 16-byte entry per planned fabric device and one.
ULONG TvListBytes(TvDeviceExtension* Adapter) {
    // The extra entry makes room for the 16-byte CT header. With 255 planned devices this is 256 *
    // 16 = 4096 bytes, which the list requests pass on as 2048 words.
    const ULONG planned = ((ULONG)TvDriver.FabricDeviceCount + 1) * 16;
    // The size is held to the region really allocated, so neither the response length nor the
    // entry checks can reach beyond the buffer.
    const ULONG region = Adapter->UncachedRegionBytes[TV_UR_NS_LIST];
    return planned < region ? planned : region;
}

// The ADISC phase, then the login phase; the pass ends when neither has anything outstanding.
VOID TvRunPhases(TvDeviceExtension* Adapter) {
    // The order of the two conditions matters: logins start only when no ADISC is outstanding. If
    // either phase returns FALSE, the pass is not ended here, since descriptors still out would
    // report into a pass already closed.
    if (TvSnsAdiscNext(Adapter, 0) && TvSnsLoginNext(Adapter, 0, 0)) {
        TvEndIntrPass(Adapter);
    }
}

// Wipes the whole template, so nothing of the port before it can leak into this one. Names must
// therefore be copied in after this call, never before it.
VOID TvFillTemplate(TvDeviceExtension* Adapter, const UCHAR* PortId) {
    TvDeviceDataEntry* t = &Adapter->NsTemplate;
    TvZeroMemory(t, sizeof(*t));
    // Marks the port as a fabric port for TvUpdateDeviceDataIntr. The zero left by the wipe would
    // be taken for a real loop ID.
    t->LoopId = TV_DB_NONE;
    t->PortId[0] = PortId[0];
    t->PortId[1] = PortId[1];
    t->PortId[2] = PortId[2];
    t->VpIndex = (UCHAR)Adapter->CurrentVpIndex;
}

// A port handed to the queuing; FALSE after a fatal logout (the dump has been started).
BOOLEAN TvQueuePort(TvDeviceExtension* Adapter) {
    // Only a fatal result stops the walk. Others, such as no free slot, concern this one port and
    // are dropped. On FALSE the callers return at once without sending another request or running
    // the phases.
    if (TvUpdateDeviceDataIntr(Adapter, &Adapter->NsTemplate, 0) == TV_DISC_FATAL) {
        TvRCPDebugDump24(Adapter, 0);
        return FALSE;
    }
    return TRUE;
}

VOID TvSnsGidftIntrCB(TvDeviceExtension* Adapter);
VOID TvSnsGnnftIntrCB(TvDeviceExtension* Adapter);
VOID TvSnsGanIntrCB(TvDeviceExtension* Adapter);
VOID TvSnsGetNameIntrCB(TvDeviceExtension* Adapter);
VOID TvSnsGetFabricNameIntrCB(TvDeviceExtension* Adapter);

ULONG TvSnsGidftIntr(TvDeviceExtension* Adapter, ULONG Type) {
    // The response length is given in 16-bit words, hence half the number of bytes.
    return TvSendWalk(Adapter, TV_GS_GID_FT, Type, nullptr, TV_UR_NS_LIST,
                      (USHORT)(TvListBytes(Adapter) / 2), TvSnsGidftIntrCB);
}

ULONG TvSnsGnnftIntr(TvDeviceExtension* Adapter, ULONG Type) {
    return TvSendWalk(Adapter, TV_GS_GNN_FT, Type, nullptr, TV_UR_NS_LIST,
                      (USHORT)(TvListBytes(Adapter) / 2), TvSnsGnnftIntrCB);
}

ULONG TvSnsGanIntr(TvDeviceExtension* Adapter, ULONG PortId) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGanIntr: Looking for PID > %06lx\n", PortId);
    // The ID is remembered because GA_NXT answers with the next higher port: TvSnsProcGanEntry
    // compares the answer with it to see when the walk has wrapped. A walk starts with 0.
    Adapter->NsWalkPortId = PortId;
    const UCHAR id[3] = {(UCHAR)(PortId >> 16), (UCHAR)(PortId >> 8), (UCHAR)PortId};
    return TvSendWalk(Adapter, TV_GS_GA_NXT, 0, id, TV_UR_PORT_DB, TV_GA_NXT_WORDS, TvSnsGanIntrCB);
}

ULONG TvSnsGetNameIntr(TvDeviceExtension* Adapter, const UCHAR* PortId) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetNameIntr: Send GPN_ID (%x) for PID %06lx VP %02x\n",
            TV_GS_GPN_ID, TvPortIdNumber(PortId), Adapter->CurrentVpIndex);
    // Clears the response area so that a name left by the previous port cannot be taken for this
    // one's. The answer has a region of its own, which keeps the list intact while its entries are
    // looked up one by one.
    TvZeroMemory(Adapter->UncachedRegion[TV_UR_NS_CT], TV_NS_CT_CLEAR_BYTES);
    return TvSendWalk(Adapter, TV_GS_GPN_ID, 0, PortId, TV_UR_NS_CT, TV_GS_PORT_NAME_WORDS,
                      TvSnsGetNameIntrCB);
}

// A list's reject: the walk by GA_NXT when the method allows it, else the pass ends.
VOID TvListRejected(TvDeviceExtension* Adapter, PCSTR Routine, PCSTR Command, BOOLEAN Walk) {
    const UCHAR* ct = Adapter->SnsBuffer;
    // A rejected list still shows that there is a fabric. With the value at 0,
    // TvUpdateFlPortsIntrVpNext would refuse to go on to the virtual ports.
    Adapter->NameServerRetryState = 1;
    TvDebug(TV_DBG_ALWAYS, Adapter, "%s: %s bad response, status %x reason %x explanation %x\n",
            Routine, Command, ((USHORT)ct[8] << 8) | ct[9], ct[13], ct[14]);
    // This only adds a line to the log; the path taken afterwards is the same for every reject
    // reason.
    if (ct[13] == TV_CT_REASON_UNABLE && ct[14] == TV_CT_EXPLANATION_NO_FC4) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "%s: No type %x devices\n", Routine, TV_FC4_FCP);
    }
    Adapter->SnsResult = TV_SNS_RESULT_NO_DEVICES;
    // Once the GA_NXT request is under way its callback is responsible for ending the pass, so the
    // pass must not be ended here as well.
    if (Walk) {
        (VOID) TvSnsGanIntr(Adapter, 0);
        return;
    }
    TvEndIntrPass(Adapter);
}

VOID TvSnsGidftIntrCB(TvDeviceExtension* Adapter) {
    const UCHAR* list = Adapter->SnsBuffer;
    if (Adapter->SnsResult != TV_SNS_RESULT_OK || !TvCtAccepted(list)) {
        const BOOLEAN prefixed = Adapter->FabricNamePrefixSwitch == 1;
        // With this flag cleared, TvSnsGetList no longer prefers GID_FT in later passes and asks
        // for GNN_FT, unless "mapddb" mode calls for GID_FT anyway.
        if (!prefixed && Adapter->SnsMethod == TV_SNSGET_GID_FT_OR_WALK) {
            Adapter->ExtendedFlags &= ~TV_EF_SNSGET_EXT;
        }
        // The fallback is barred for a switch with the name prefix and for the method that allows
        // GID_FT only; in those cases the reject ends the pass.
        TvListRejected(Adapter, "TvSnsGidftIntrCB", "GID_FT",
                       !prefixed && Adapter->SnsMethod != TV_SNSGET_GID_FT_ONLY);
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGidftIntrCB: GID_FT success, type %x\n", TV_FC4_FCP);
    Adapter->NameServerRetryState = 2;
    Adapter->SnsResult = TV_SNS_RESULT_OK;
    Adapter->NsListIndex = 0;
    if (Adapter->AdapterFlags & TV_AF_MAPDDB) {
        // Starts the duplicate check of TvQueueMappedDevice afresh. Without it, devices seen in
        // the last list would be skipped as already handled in this one.
        const ULONG end = TvDeviceHighWater(Adapter);
        for (ULONG d = 0; d < end; d++) {
            Adapter->DeviceDatabase[d].DeviceFlags &= ~TV_DF_SEEN_IN_LIST;
        }
    }
    // TRUE means that the list ended with no request sent and no port queued, so the phases must
    // be run here to bring the pass to its end. On FALSE either a name request is out or the
    // routine has dealt with the pass itself.
    if (TvSnsProcGidftEntry(Adapter, &Adapter->NsTemplate, Adapter->SnsBuffer, 0)) {
        Adapter->SnsResult = TV_SNS_RESULT_NO_DEVICES;
        TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGidftIntrCB: No device detected\n");
        TvRunPhases(Adapter);
    }
}

VOID TvSnsGnnftIntrCB(TvDeviceExtension* Adapter) {
    if (Adapter->SnsResult != TV_SNS_RESULT_OK || !TvCtAccepted(Adapter->SnsBuffer)) {
        // The walk is the fallback here too, except for a switch with the name prefix or the
        // method that allows GNN_FT only.
        TvListRejected(
            Adapter, "TvSnsGnnftIntrCB", "GNN_FT",
            Adapter->FabricNamePrefixSwitch != 1 && Adapter->SnsMethod != TV_SNSGET_GNN_FT_ONLY);
        return;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvSnsGnnftIntrCB: GNN_FT success, type %x\n", TV_FC4_FCP);
    Adapter->NameServerRetryState = 2;
    Adapter->SnsResult = TV_SNS_RESULT_OK;
    Adapter->NsListIndex = 0;
    // The first usable entry sends a name request and returns FALSE; from then on
    // TvSnsGetNameIntrCB works through the list. TRUE means no entry was usable.
    if (TvSnsProcGnnftEntry(Adapter, &Adapter->NsTemplate, Adapter->SnsBuffer, 0)) {
        Adapter->SnsResult = TV_SNS_RESULT_NO_DEVICES;
        TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGnnftIntrCB: No device detected\n");
        TvRunPhases(Adapter);
    }
}

// The loop over a list is spread over callbacks: each answer queues its port, then the next usable
// entry sends a new request that ends up here again. A rejected or failed name request costs only
// that one port, and the list goes on.
VOID TvSnsGetNameIntrCB(TvDeviceExtension* Adapter) {
    const UCHAR* ct = Adapter->UncachedRegion[TV_UR_NS_CT];
    TvDeviceDataEntry* t = &Adapter->NsTemplate;
    if (Adapter->SnsResult == TV_SNS_RESULT_OK && TvCtAccepted(ct)) {
        const UCHAR* n = ct + 16;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvSnsGetNameIntrCB: [%x] GPN_ID (%x) responnse returned PN %02x%02x%02x%02x%02x%02x%02x%02x for PID %06lx VP %02x\n",
            Adapter->CurrentVpIndex, TV_GS_GPN_ID, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7],
            TvPortIdNumber(t->PortId), Adapter->CurrentVpIndex);
        // The port ID, and after GNN_FT the node name, were put in the template when the request
        // was sent. The port name is the last piece needed before the port can be queued.
        RtlCopyMemory(t->PortName, n, 8);
        t->VpIndex = (UCHAR)Adapter->CurrentVpIndex;
        if (!TvQueuePort(Adapter)) {
            return;
        }
    }
    // The next entry of the same list, unless the one just handled was its last.
    const BOOLEAN gidft = (Adapter->ExtendedFlags & TV_EF_SNSGET_EXT) != 0;
    const UCHAR* list = Adapter->UncachedRegion[TV_UR_NS_LIST];
    const ULONG stride = gidft ? 4 : 16;
    // GID_FT entries take 4 bytes against 16, so four times as many fit into the same planned
    // space.
    const ULONG bound = gidft ? (ULONG)TvDriver.FabricDeviceCount * 4 : TvDriver.FabricDeviceCount;
    // Finds the entry just handled, not the next one. For index 3 this is 16 + 12 = 28 in a GID_FT
    // list and 16 + 48 = 64 in a GNN_FT list.
    const ULONG at = TV_CT_ENTRIES + stride * Adapter->NsListIndex;
    // The size test comes first so that the control byte is read only when the entry lies inside
    // the buffer. The count is the last stop, for a list with no end mark.
    const BOOLEAN last = at + stride > TvListBytes(Adapter) || (list[at] & TV_CT_LAST_ENTRY) ||
                         (ULONG)Adapter->NsListIndex + 1 >= bound;
    if (!last) {
        const USHORT next = (USHORT)(Adapter->NsListIndex + 1);
        const BOOLEAN done =
            gidft ? TvSnsProcGidftEntry(Adapter, t, Adapter->UncachedRegion[TV_UR_NS_LIST], next)
                  : TvSnsProcGnnftEntry(Adapter, t, Adapter->UncachedRegion[TV_UR_NS_LIST], next);
        if (!done) {
            return;  // a request is in flight, or the pass has ended
        }
    }
    // Reached when the entry just handled was the last or when none of the remaining ones was
    // usable. Every name is in by now, so the queued work can go out.
    TvRunPhases(Adapter);
}

// Each answer to the GA_NXT walk comes here. A good one is passed to TvSnsProcGanEntry, which asks
// for the next port or runs the phases; a bad one ends the pass.
VOID TvSnsGanIntrCB(TvDeviceExtension* Adapter) {
    const UCHAR* r = Adapter->SnsBuffer;
    if (Adapter->SnsResult != TV_SNS_RESULT_OK || !TvCtAccepted(r)) {
        Adapter->NameServerRetryState = 1;
        Adapter->SnsResult = TV_SNS_RESULT_OK;
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvSnsGanIntrCB: GAN bad response, status %x reason %x explanation %x\n",
                ((USHORT)r[8] << 8) | r[9], r[13], r[14]);
        if (r[13] == TV_CT_REASON_UNABLE && r[14] == TV_CT_EXPLANATION_NO_FC4) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvSnsGanIntrCB: No devices\n");
            Adapter->SnsResult = TV_SNS_RESULT_NO_DEVICES;
        }
        TvEndIntrPass(Adapter);
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGanIntrCB: Found PID %06lx, type %x\n",
            TvPortIdNumber(r + 17), r[16]);
    Adapter->SnsResult = TV_SNS_RESULT_OK;
    TvSnsProcGanEntry(Adapter, r);
}

// The list is fetched whether or not the name could be read. After a failure FabricPortName simply
// keeps its earlier content.
VOID TvSnsGetFabricNameIntrCB(TvDeviceExtension* Adapter) {
    const UCHAR* ct = Adapter->UncachedRegion[TV_UR_NS_CT];
    if (Adapter->SnsResult == TV_SNS_RESULT_OK && TvCtAccepted(ct)) {
        const UCHAR* n = ct + 16;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvSnsGetFabricNameIntrCB: [%x] Get Fabric %x name for Host PID %06lx = %02x%02x%02x%02x%02x%02x%02x%02x\n",
            Adapter->CurrentVpIndex, TV_GS_GFPN_ID, TvPortIdNumber(Adapter->AdapterPortId), n[0],
            n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        RtlCopyMemory(Adapter->FabricPortName, n, 8);
    }
    TvSnsGetList(Adapter);
}

// The fabric port's name (mailbox 0x6A for handle 0x7FE); FALSE when it could not be read.
BOOLEAN TvCheckFabricPort(TvDeviceExtension* Adapter) {
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_GET_PORT_NAME;
    in[1] = TV_FABRIC_PORT_LOOP_ID;
    in[9] = Adapter->CurrentVpIndex;
    if (!TvMailboxCommandEx(Adapter, out, 11, 8, in)) {
        return FALSE;
    }
    Adapter->NameServerRetryState = 1;
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateFlPortsIntrVp: F/FL port present\n");
    // Replaces the initial 0xFFFF with 0 or 1, so TvUpdateFlPortsIntrVp does not ask again on
    // later passes. The bytes 00 60 69 show up as word 3 equal to 0x6000 and a low byte of 0x69 in
    // word 6.
    Adapter->FabricNamePrefixSwitch = (out[3] == 0x6000 && (out[6] & 0xFF) == 0x69) ? 1 : 0;
    if (Adapter->FabricNamePrefixSwitch == 1) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateFlPortsIntrVp: switch with name prefix 00 60 69 found\n");
    }
    return TRUE;
}

// Step 4 of a pass: the devices the pass is to find again become not ready.
VOID TvMarkForPass(TvDeviceExtension* Adapter) {
    if (Adapter->CurrentRscn == 0) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateFlPortsIntrVp: Rscninfo is 0 or need fabric update, set all devices to not rdy\n");
    }
    // Moves the top byte of the RSCN into bits 8 to 15, the form TvMatchRscnInfo is given:
    // 0x02010200 becomes 0x0200.
    const ULONG format = ((Adapter->CurrentRscn >> 24) & 0xFF) << 8;
    const ULONG end = TvDeviceHighWater(Adapter);
    for (ULONG i = 0; i < end; i++) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        if (!(d->DeviceFlags & TV_DF_IN_USE)) {
            continue;
        }
        // Devices of a virtual port that is not active are left alone, flags included. Devices of
        // the physical port, index 0, are not put to this test.
        if (d->VpIndex >= 1 && d->VpIndex < Adapter->VpCount &&
            Adapter->VpTable[d->VpIndex].State != VP_STATE_ACTIVE) {
            continue;
        }
        // An RSCN narrows the work to the devices it matches. A full update overrides that and
        // treats every device as if no RSCN were given.
        if (Adapter->CurrentRscn != 0 && !(Adapter->AdapterFlags & TV_AF_FULL_UPDATE)) {
            if (TvMatchRscnInfo(Adapter, d, format)) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvUpdateFlPortsIntrVp: RSCN info indicates a match, set device DeviceIndex %03x PID %02x%02x%02x VP %02x to not rdy\n",
                    i, d->PortId[0], d->PortId[1], d->PortId[2], d->VpIndex);
                d->DeviceState = TV_DS_NOT_READY;
            }
        } else if (Adapter->AdapterFlags & TV_AF_MAPDDB) {
            if (Adapter->CurrentRscn != 0) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvUpdateFlPortsIntrVp: Fabric update, set device (%d) to not rdy iff not OFFLINE\n",
                    i);
            }
            // An offline device is not revived in this mode, in line with TvQueueMappedDevice,
            // which skips the login of an offline one.
            if (d->DeviceState != TV_DS_OFFLINE) {
                d->DeviceState = TV_DS_NOT_READY;
            }
        } else {
            if (Adapter->CurrentRscn != 0) {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvUpdateFlPortsIntrVp: Fabric update, set device (%d) to not rdy\n", i);
            }
            d->DeviceState = TV_DS_NOT_READY;
        }
        // This applies to every public device reached, including those the RSCN did not match:
        // work queued by an earlier pass is dropped, and the new list decides afresh who needs a
        // login.
        if (d->DeviceFlags & TV_DF_PUBLIC) {
            // The flag is turned into a state before the next statement clears it; in the other
            // order the mark would be lost.
            if (d->DeviceFlags & TV_DF_NOT_READY) {
                d->DeviceState = TV_DS_NOT_READY;
            }
            d->DeviceFlags &= ~(TV_DF_ADDED_ON_REQUEST | TV_DF_LOGIN_QUEUED | TV_DF_LOGIN_OPTION1 |
                                TV_DF_LOGIN_OPTION2 | TV_DF_NOT_READY);
        }
    }
}

// The first active port at or after First becomes the current one and is updated; 5 when none.
ULONG TvStartPortFrom(TvDeviceExtension* Adapter, USHORT First, PCSTR Routine) {
    for (ULONG p = First; p < Adapter->VpCount && p < Adapter->MaxVp; p++) {
        TvVpTableEntry* vp = &Adapter->VpTable[p];
        if (vp->State != VP_STATE_ACTIVE) {
            continue;
        }
        // Has to be set before the update starts, because TvOwnPortId, the name requests and the
        // template all take the port from here.
        Adapter->CurrentVpIndex = (USHORT)p;
        TvDebug(TV_DBG_ERROR, Adapter, "%s: VP %02x af %x extf %x as %x vpflag %x\n", Routine, p,
                Adapter->AdapterFlags, Adapter->ExtendedFlags, Adapter->AdapterState,
                Adapter->VPFlags);
        // A port that still has to log in to the name server does that first. Either the adapter's
        // flag or the port's own is enough to require it.
        if ((Adapter->VPFlags & TV_VPF_NS_LOGIN_NEEDED) ||
            (vp->VpSlotFlags & TV_VPS_NS_LOGIN_NEEDED)) {
            TvVpLoginNameServerIntr(Adapter);
        } else {
            (VOID) TvUpdateFlPortsIntrVp(Adapter, (USHORT)p);
        }
        // Only one port is started per call, as the ports share one name-server context.
        // TvUpdateFlPortsIntrVpNext takes up the following ones.
        return 0;
    }
    return TV_DISC_NO_PORTS;
}

}  // namespace

// Starts a pass for one port and always returns 0, also when the pass was put off or could not
// begin. What happened can be told only from SnsState and the flags.
ULONG TvUpdateFlPortsIntrVp(TvDeviceExtension* Adapter, USHORT Port) {
    if (Adapter->SnsState != 0) {
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvUpdateFlPortsIntrVp: Delay update if update is in process, SnsState %x\n",
                Adapter->SnsState);
        Adapter->ExtendedFlags |= TV_EF_DELAYED_UPDATE;
        return 0;
    }
    // For a virtual port after the fabric has answered, the fabric check and the marking are left
    // out. TvMarkForPass covers the devices of all ports, so running it again would turn devices
    // found under the ports before this one back to not ready.
    const BOOLEAN known =
        Port > 0 && (Adapter->NameServerRetryState == 1 || Adapter->NameServerRetryState == 2);
    if (!known) {
        // 0xFFFF stands for not yet asked. Once the fabric port has answered, this mailbox command
        // is not repeated.
        if (Adapter->FabricNamePrefixSwitch == 0xFFFF && !TvCheckFabricPort(Adapter)) {
            // No fabric port: the pass ends here, and the timer starts it again.
            Adapter->ExtendedFlags |= TV_EF_DELAYED_UPDATE;
            TvIFProcComplete(Adapter);
            return 0;
        }
        TvMarkForPass(Adapter);
    }
    // From here on a further call sees the context as busy and only notes a delayed update, so
    // this must be set before the first request goes out.
    Adapter->SnsState = TV_SNS_STATE_PASS;
    const BOOLEAN full = (Adapter->AdapterFlags & TV_AF_FULL_UPDATE) != 0;
    // Registration is part of a pass only when it is both asked for and a full update; otherwise
    // the port list is fetched at once.
    if ((Adapter->ExtendedFlags & TV_EF_REGNS) && full) {
        Adapter->ExtraFlags &= ~(TV_XF_FDMI_DELAY | TV_XF_FABRIC_REGISTER);
        Adapter->ExtraFlags |= TV_XF_FABRIC_REGISTERED;
        if (TvFdmiStartSequence(Adapter, "TvUpdateFlPortsIntrVp")) {
            return 0;  // the name-server registrations follow the FDMI sequence
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateFlPortsIntrVp: Start RCP sequence\n");
        (VOID) TvRegisterRcpDeviceIntr(Adapter, TvOwnPortId(Adapter), 1, TvSnsRfc4ScsiCB);
        return 0;
    }
    TvSnsGetList(Adapter);
    return 0;
}

// With NameServerRetryState still 0 there is no fabric answer to build on, and the caller gets the
// same result as when no active port is left.
ULONG TvUpdateFlPortsIntrNewVp(TvDeviceExtension* Adapter, USHORT First) {
    if (Adapter->NameServerRetryState == 0) {
        return TV_DISC_NO_PORTS;
    }
    return TvStartPortFrom(Adapter, First, "TvUpdateFlPortsIntrNewVp");
}

ULONG TvUpdateFlPortsIntrVpNext(TvDeviceExtension* Adapter) {
    if (Adapter->NameServerRetryState == 0) {
        return TV_DISC_NO_PORTS;
    }
    Adapter->CurrentVpIndex++;  // stays advanced when no port is left; the pass end resets it
    return TvStartPortFrom(Adapter, Adapter->CurrentVpIndex, "TvUpdateFlPortsIntrVpNext");
}

// An optional step ahead of the list: its callback goes on to TvSnsGetList in any case. It asks
// about the physical port's ID even while a virtual port is current.
VOID TvSnsGetFabricNameIntr(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetFabricNameIntr: Get Fabric %x name for PID %06lx\n",
            TV_GS_GFPN_ID, TvPortIdNumber(Adapter->AdapterPortId));
    (VOID) TvSendWalk(Adapter, TV_GS_GFPN_ID, 0, Adapter->AdapterPortId, TV_UR_NS_CT,
                      TV_GS_PORT_NAME_WORDS, TvSnsGetFabricNameIntrCB);
}

VOID TvSnsGetList(TvDeviceExtension* Adapter) {
    const BOOLEAN registering = Adapter->SnsState == TV_SNS_STATE_REGISTERING;
    if (registering) {
        Adapter->SnsState = TV_SNS_STATE_PASS;  // the walk belongs to the pass
    }
    if (Adapter->ExtendedFlags & TV_EF_REGISTER_ONLY) {
        // A registration on its own (the timer's) ends here: its state must not stay behind,
        // or the name-server context would read busy and no later pass could start.
        if (registering) {
            Adapter->SnsState = 0;
        }
        Adapter->ExtendedFlags &= ~TV_EF_REGISTER_ONLY;
        TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetList: Register only AF %x EF %x vp%x\n",
                Adapter->AdapterFlags, Adapter->ExtendedFlags, Adapter->CurrentVpIndex);
        return;
    }
    // Method 0 uses the GA_NXT walk only when the prefix switch value is exactly 0; with 1 it goes
    // on to a list. After that, "mapddb" mode or TV_EF_SNSGET_EXT selects GID_FT, and GNN_FT is
    // what remains.
    if ((Adapter->SnsMethod == TV_SNSGET_GA_NXT_UNLESS_SWITCH &&
         Adapter->FabricNamePrefixSwitch == 0) ||
        Adapter->SnsMethod == TV_SNSGET_GA_NXT) {
        (VOID) TvSnsGanIntr(Adapter, 0);
    } else if ((Adapter->AdapterFlags & TV_AF_MAPDDB) ||
               (Adapter->ExtendedFlags & TV_EF_SNSGET_EXT)) {
        (VOID) TvSnsGidftIntr(Adapter, TV_FC4_FCP);
    } else {
        (VOID) TvSnsGnnftIntr(Adapter, TV_FC4_FCP);
    }
}

// In "mapddb" mode all entries are queued in one go, since the port ID is enough. Otherwise it
// stops at the first usable entry and asks for its name. TRUE leaves the end of the pass to the
// caller; FALSE means the caller must do nothing more.
BOOLEAN TvSnsProcGidftEntry(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template,
                            const UCHAR* Response, USHORT First) {
    const BOOLEAN mapped = (Adapter->AdapterFlags & TV_AF_MAPDDB) != 0;
    const UCHAR* own = TvOwnPortId(Adapter);
    const ULONG bytes = TvListBytes(Adapter);
    BOOLEAN taken = FALSE;
    for (ULONG i = First; i < (ULONG)TvDriver.FabricDeviceCount * 4; i++) {
        const ULONG at = TV_CT_ENTRIES + 4 * i;
        // The whole entry has to fit, not just its first byte. This ends a list that has no end
        // mark before it runs out of the buffer.
        if (at + 4 > bytes) {
            break;
        }
        const UCHAR* e = Response + at;
        const UCHAR* id = e + 1;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvSnsProcGidftEntry: Trying Entry %02x PID %02x%02x%02x %02x\n", i, id[0], id[1],
                id[2], e[0]);
        // Mapped mode passes over the adapter's entire domain and area in every topology. The
        // normal test does so only on a loop and otherwise skips just the adapter's own ports.
        const BOOLEAN use =
            mapped ? (id[0] != own[0] || id[1] != own[1]) : !TvSkipOwnPort(Adapter, id);
        if (use) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvSnsProcGidftEntry: Entry %02x PID %02x%02x%02x\n", i,
                    id[0], id[1], id[2]);
            TvFillTemplate(Adapter, id);
            if (!mapped) {
                // The callback has only this index to find its place in the list and resumes at
                // the entry after it, so it must be set before the request is sent.
                Adapter->NsListIndex = (USHORT)i;
                (VOID) TvSnsGetNameIntr(Adapter, id);
                return FALSE;
            }
            if (!TvQueuePort(Adapter)) {
                return FALSE;
            }
            taken = TRUE;
        }
        // Tested after the entry has been handled, because the marked entry is itself a valid
        // port.
        if (e[0] & TV_CT_LAST_ENTRY) {
            break;
        }
    }
    UNREFERENCED_PARAMETER(Template);
    // Returning TRUE here would make the caller run the phases a second time and report that no
    // device was found.
    if (mapped && taken) {
        TvRunPhases(Adapter);  // the pass ends here, not in the caller
        return FALSE;
    }
    return TRUE;
}

// Finds the next usable entry from First on, sends the request for its port name and returns
// FALSE; TRUE means there was none left. Entry 2 starts at 16 + 32 = 48, with its port ID at 49
// and its node name at 56.
BOOLEAN TvSnsProcGnnftEntry(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template,
                            const UCHAR* Response, USHORT First) {
    const ULONG bytes = TvListBytes(Adapter);
    for (ULONG i = First; i < TvDriver.FabricDeviceCount; i++) {
        const ULONG at = TV_CT_ENTRIES + 16 * i;
        if (at + 16 > bytes) {
            break;
        }
        const UCHAR* e = Response + at;
        const UCHAR* id = e + 1;
        const UCHAR* n = e + 8;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvSnsProcGnnftEntry: Entry %02x WWN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x VP %02x\n",
            i, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], id[0], id[1], id[2],
            Adapter->CurrentVpIndex);
        if (!TvSkipOwnPort(Adapter, id) && !TvNameIsZero(n)) {
            TvFillTemplate(Adapter, id);
            // Has to follow TvFillTemplate, which wipes the adapter's template. The callers pass
            // that same template, so the port ID and the node name end up together.
            RtlCopyMemory(Template->NodeName, n, 8);
            Adapter->NsListIndex = (USHORT)i;
            (VOID) TvSnsGetNameIntr(Adapter, id);
            return FALSE;
        }
        if (e[0] & TV_CT_LAST_ENTRY) {
            break;
        }
    }
    return TRUE;
}

VOID TvSnsProcGanEntry(TvDeviceExtension* Adapter, const UCHAR* Response) {
    const ULONG previous = Adapter->NsWalkPortId;
    const UCHAR* id = Response + 17;
    const ULONG next = TvPortIdNumber(id);
    TvDebug(TV_DBG_ERROR, Adapter, "TvSnsProcGanEntry: PID1 %x PID2 %x\n", previous, next);
    // The name server starts again from the lowest port after the highest, so an ID that does not
    // rise ends the walk: after 0x010300, an answer of 0x010100 means that all ports have been
    // seen. An equal ID ends it too, which keeps the walk from asking for ever.
    if (next <= previous) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvSnsProcGanEntry: Done, wrapped back with PID2 <= PID1\n");
        TvRunPhases(Adapter);
        return;
    }
    // Moved on before the port is judged, since a port that is skipped must still advance the
    // walk.
    Adapter->NsWalkPortId = next;
    // Only types 1 and 2 are queued. Any other type is logged and passed over, and the walk
    // continues behind it.
    const UCHAR type = Response[16];
    if (TvOnLoopTopology(Adapter) && id[0] == TvOwnPortId(Adapter)[0] &&
        id[1] == TvOwnPortId(Adapter)[1]) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvSnsProcGanEntry: Skipping same domain/area as HBA PID (CurrRcpConfig=%d)\n",
                Adapter->CurrRcpConfig);
    } else if (TvSkipOwnPort(Adapter, id)) {
        // The adapter's own ports are listed too; the driver never logs in to itself.
    } else if (type == 1 || type == 2) {
        TvFillTemplate(Adapter, id);
        // One GA_NXT answer carries both names, so the port can be queued at once without a
        // separate request for its port name.
        RtlCopyMemory(Adapter->NsTemplate.NodeName, Response + TV_GA_NXT_NODE_NAME, 8);
        RtlCopyMemory(Adapter->NsTemplate.PortName, Response + TV_GA_NXT_PORT_NAME, 8);
        // After a fatal logout no further request is sent, which stops the walk here.
        if (!TvQueuePort(Adapter)) {
            return;
        }
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSnsProcGanEntry: Skipping port type %x\n", type);
    }
    (VOID) TvSnsGanIntr(Adapter, next);
}
