// Asynchronous login descriptors: their allocation and signatures, the login, logout and ADISC
// request entries on the base request queue, the dispatch of their status entries to the four
// completion routines, the re-use of a finished descriptor for queued work and the end of the
// pass. Everything here runs in response processing, the adapter DPC or the retry timer, which
// are serialised; the descriptor array takes no lock.
#include "tvport/discovery/iodesc.h"

#include "tvport/core/io.h"
#include "tvport/discovery/fabric_priority.h"
#include "tvport/discovery/rcv_els.h"
#include "tvport/core/queues.h"
#include "tvport/core/response.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"
#include "tvport/mgmt/ioctl.h"

// The entry form this file sends (a TvLoginIocb), by byte offset.
#define TV_LE_SIGNATURE_HIGH 4
#define TV_LE_SIGNATURE_LOW 6
#define TV_LE_STATUS 8
#define TV_LE_CONTROL 12
#define TV_LE_RESPONSE_SIZE 19
#define TV_LE_IOPARAM0 20
// This 32-bit parameter spans bytes 24 to 27, so it overlaps word 26 and the node name below. The
// status decides which reading holds: loop ID or port details after a failure, the node name after
// a good host login with TV_EF_SNSGET_EXT set.
#define TV_LE_IOPARAM1 24
#define TV_LE_WORD26 26
#define TV_LE_NODE_NAME 24  // a login's node name when the list came from GID_FT

#define TV_LCF_ADISC 0x0003
#define TV_LCF_PRIORITY 0x1000  // asked for, and in the status: fabric priority accepted
#define TV_LCS_MAILBOX_FORM 0x0030

// Login failures in I/O parameter 0, and the mailbox-style status they read as.
#define TV_LIOP_PORT_ID_USED 0x1A
#define TV_LIOP_LOOP_ID_USED 0x1B
#define TV_LIOP_NO_RESOURCES 0x1C
#define TV_LIOP_RESOURCE 0x03
#define TV_LMB_COMPLETE 0x4000
#define TV_LMB_PORT_ID_USED 0x4007
#define TV_LMB_LOOP_ID_USED 0x4008
#define TV_LMB_OUT_OF_LOGINS 0x4009
#define TV_LMB_TIMEOUT 0x0004
#define TV_LMB_ELS_REJECT 0x0018

#define TV_XF_LINK_SPEED_PASS 0x00002000  // a link-speed pass is asked for
#define TV_XF_LINK_SPEED_MGMT 0x00040000  // management link-speed requests may run
// Another name for an existing ExtraFlags3 bit: whatever sets TV_XF3_NEWBUSYRETRY also turns on
// the deferred retry of host logins that end in 0x0018.
#define TV_XF3_RETRY_HOST_ELS_REJECT TV_XF3_NEWBUSYRETRY
#define TV_DEVICE_ID_LOGOUT_UNCONFIGURED 0x5432

namespace {

// The status entry as the completion routines read it; MB0-MB2 is the mailbox-style status of
// a failed login (all 0 otherwise).
struct TvLoginStatus {
    USHORT Status;
    USHORT Control;
    UCHAR ResponseSize;
    ULONG IoParam0;
    ULONG IoParam1;
    USHORT Mb[3];
};

// I/O parameter 0 selects how the rest of a failed entry is read. For 0x1B with an IoParam1 of
// 0x00010200, byte 26 gives Mb[1] = 0x01 and the low half gives Mb[2] = 0x0200, which the
// completion routines trace as port ID 010200.
TvLoginStatus TvReadLoginStatus(PUCHAR Entry) {
    TvLoginStatus s = {};
    s.Status = FcReadLe16(Entry, TV_LE_STATUS);
    s.Control = FcReadLe16(Entry, TV_LE_CONTROL);
    s.ResponseSize = Entry[TV_LE_RESPONSE_SIZE];
    s.IoParam0 = FcReadLe32(Entry, TV_LE_IOPARAM0);
    s.IoParam1 = FcReadLe32(Entry, TV_LE_IOPARAM1);
    // On a completed login the two parameters hold data about the port, not an error code.
    // Decoding them here could turn a good login into an apparent failure, so Mb stays 0.
    if (s.Status == TV_LCS_COMPLETE) {
        return s;
    }
    switch (s.IoParam0) {
        case TV_LIOP_PORT_ID_USED:
            s.Mb[0] = TV_LMB_PORT_ID_USED;
            s.Mb[1] = (USHORT)s.IoParam1;  // the loop ID the port is logged in under
            break;
        case TV_LIOP_LOOP_ID_USED:
            s.Mb[0] = TV_LMB_LOOP_ID_USED;
            s.Mb[1] = Entry[TV_LE_WORD26];  // the other port's domain
            s.Mb[2] = (USHORT)s.IoParam1;   // its area and AL_PA
            break;
        case TV_LIOP_NO_RESOURCES:
            // This status goes into Mb[1] while Mb[0] stays 0, so a test for exhausted logins has
            // to look at Mb[1], as TvLoginGiveUp and the host completion do.
            s.Mb[1] = TV_LMB_OUT_OF_LOGINS;
            break;
        default:
            // The mailbox form arrives here too: an IoParam0 of 0x4000 becomes Mb[0], which
            // TvLoginSucceeded accepts. The resource code 0x03 also lands in Mb[0], so the
            // completion routines test IoParam0 for it before they look at Mb.
            s.Mb[0] = (USHORT)s.IoParam0;
            s.Mb[1] = (USHORT)s.IoParam1;
            s.Mb[2] = FcReadLe16(Entry, TV_LE_WORD26);
            break;
    }
    return s;
}

// Success comes in two forms: a plain completion, or status 0x30 with the real result in the
// mailbox words. In the second form the status alone proves nothing and Mb[0] must be 0x4000.
BOOLEAN TvLoginSucceeded(const TvLoginStatus& s) {
    return s.Status == TV_LCS_COMPLETE ||
           (s.Status == TV_LCS_MAILBOX_FORM && s.Mb[0] == TV_LMB_COMPLETE);
}

// Replaces the top four bits and keeps the low twelve, so the in-use bit and the index survive a
// change of routine. TvIoDescNewSignature and TvFreeIoDesc depend on both.
VOID TvIodSetRoutine(TvIoDesc* Descriptor, USHORT Routine) {
    Descriptor->IoDescFlags =
        (USHORT)((Descriptor->IoDescFlags & 0x0FFF) | (Routine << TV_IOD_ROUTINE_SHIFT));
}

// The inverse of TvPortIdNumber: 0x010203 becomes the bytes 01, 02, 03. Bits above the low 24 are
// dropped.
VOID TvPortIdBytes(ULONG Number, UCHAR* PortId) {
    PortId[0] = (UCHAR)(Number >> 16);
    PortId[1] = (UCHAR)(Number >> 8);
    PortId[2] = (UCHAR)Number;
}

// A device or a host entry, as the login work sees both.
struct TvLoginTarget {
    BOOLEAN IsHost;
    USHORT Index;
    // These pointers lead into the live database entry, so a write through them takes effect there
    // at once. They must not be used after the entry has been moved to another slot.
    PULONG Flags;
    PUSHORT LoopId;
    PUCHAR PortId;
    PUCHAR PortName;
    PUCHAR NodeName;
    PUCHAR State;
    // One word with two parts: the low bits name the outstanding descriptor, all ones meaning
    // none, and the bits above them count login retries. Each part has to be changed without
    // disturbing the other.
    PUSHORT IoDescSlot;
    UCHAR VpIndex;
};

// No range check is made here; the index must already have been tested, as TvIodEntry does. The
// initialiser goes by position, so its order has to follow the fields of TvLoginTarget.
TvLoginTarget TvDeviceTarget(TvDeviceExtension* Adapter, USHORT Index) {
    TvDeviceDataEntry* d = &Adapter->DeviceDatabase[Index];
    return {FALSE,       Index,       &d->DeviceFlags, &d->LoopId,     d->PortId,
            d->PortName, d->NodeName, &d->DeviceState, &d->IoDescSlot, d->VpIndex};
}

TvLoginTarget TvHostTarget(TvDeviceExtension* Adapter, USHORT Index) {
    TvHostDataEntry* h = &Adapter->HostDatabase[Index];
    return {TRUE,        Index,       &h->HostFlags, &h->LoopId,     h->PortId,
            h->PortName, h->NodeName, &h->HostState, &h->IoDescSlot, h->VpIndex};
}

USHORT TvSlotRetries(const TvLoginTarget& t) {
    return (USHORT)(*t.IoDescSlot >> TV_IOD_SLOT_RETRY_SHIFT);
}

// Keeps the descriptor index and stores four bits of the count. A count of 16 would be stored as 0
// and start the retries over, so callers must stay below that.
VOID TvSetSlotRetries(const TvLoginTarget& t, USHORT Retries) {
    *t.IoDescSlot = (USHORT)((*t.IoDescSlot & TV_IOD_INDEX_NONE) |
                             ((Retries & 0xF) << TV_IOD_SLOT_RETRY_SHIFT));
}

// The entry the descriptor works for, found again by index: it must still be in use, name this
// descriptor as its outstanding one and carry the port ID the request went to. An entry moved
// by a compaction, freed or re-used fails the test and the work is dropped.
BOOLEAN TvIodEntry(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, BOOLEAN IsHost,
                   TvLoginTarget* Target) {
    // The index was stored when the request was sent and the database may have changed since, so
    // it is checked against the present limits before any entry is touched. When this check fails,
    // Target is left as the caller set it.
    const USHORT index = Descriptor->EntryIndex;
    if (IsHost ? (Adapter->HostDatabase == nullptr || index > Adapter->LastHostSlot ||
                  index >= Adapter->NumHost)
               : (Adapter->DeviceDatabase == nullptr || index >= Adapter->NumDb)) {
        return FALSE;
    }
    *Target = IsHost ? TvHostTarget(Adapter, index) : TvDeviceTarget(Adapter, index);
    // All three tests are needed. The slot index alone could match an entry that was re-used for
    // another port, and the port ID alone could match an entry that is now waiting for a different
    // descriptor.
    return (*Target->Flags & TV_DF_IN_USE) &&
           (*Target->IoDescSlot & TV_IOD_INDEX_NONE) == TvIoDescIndex(Descriptor) &&
           TvPortIdNumber(Target->PortId) == (Descriptor->PortId & 0x00FFFFFF);
}

// Clears the first four bytes of the device's ReportedLuns when it goes offline. A host entry is
// left unchanged, which lets the shared login code call this for either kind.
VOID TvSetOfflineWord(TvDeviceExtension* Adapter, const TvLoginTarget& t) {
    if (!t.IsHost) {
        FcWriteLe32(Adapter->DeviceDatabase[t.Index].ReportedLuns, 0, 0);
    }
}

// The start of every completion routine: the entry the descriptor works for (stale work is
// traced and dropped: FALSE) and the status entry.
BOOLEAN TvIodBegin(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, PUCHAR Entry, BOOLEAN IsHost,
                   PCSTR Routine, PCSTR Kind, TvLoginTarget* Target, TvLoginStatus* Status) {
    // The completion routines pass a zeroed Target. If the index was out of range the slot pointer
    // is still null, and the trace then prints 0 for the expected descriptor instead of reading
    // through it.
    if (!TvIodEntry(Adapter, Descriptor, IsHost, Target)) {
        TvDebug(TV_DBG_FLOW, Adapter,
                "%s: Ignore %s cmd sent to PID %06x, expected %d received %d\n", Routine, Kind,
                Descriptor->PortId,
                Target->IoDescSlot != nullptr ? (*Target->IoDescSlot & TV_IOD_INDEX_NONE) : 0,
                TvIoDescIndex(Descriptor));
        return FALSE;
    }
    *Status = TvReadLoginStatus(Entry);
    return TRUE;
}

// Work done once a login succeeded: online, QoS tag, link-speed flags, bus change.
VOID TvSetDeviceOnline(TvDeviceExtension* Adapter, USHORT Index, const TvLoginStatus& s,
                       PCSTR Routine) {
    TvDeviceDataEntry* d = &Adapter->DeviceDatabase[Index];
    TvDebug(TV_DBG_ERROR, Adapter,
            "%s: Set device LID %04x DeviceIndex %03x PID %02x%02x%02x VP %02x ONLINE\n", Routine,
            d->LoopId, Index, d->PortId[0], d->PortId[1], d->PortId[2], d->VpIndex);
    // The login entry asks for fabric priority under this same flag, so the answer in the control
    // word is read only when the question was put. The device flag is set or cleared each time, so
    // a new login replaces an older answer.
    if (Adapter->ExtraFlags5 & TV_XF5_IOCB_PRIORITY) {
        TvUpdateQosDataToDevice(Adapter, Index);
        const BOOLEAN priority = (s.Control & TV_LCF_PRIORITY) != 0;
        d->DeviceFlags =
            priority ? (d->DeviceFlags | TV_DF_PRIORITY) : (d->DeviceFlags & ~TV_DF_PRIORITY);
        TvDebug(
            TV_DBG_ERROR, Adapter,
            priority
                ? "%s: Set device LID %04x DeviceIndex %03x PID %02x%02x%02x VP %02x with fabric priority support\n"
                : "%s: Set device LID %04x DeviceIndex %03x PID %02x%02x%02x VP %02x with NO fabric priority support\n",
            Routine, d->LoopId, Index, d->PortId[0], d->PortId[1], d->PortId[2], d->VpIndex);
    }
    d->DeviceState = TV_DS_ONLINE;
    (VOID) TvZcsmiAssignQoSTag(Adapter, d);
    // A device that needs link-speed work is marked, and the adapter flags switch from allowing
    // management link-speed requests to asking for a pass. Both adapter flags change together
    // here.
    if ((Adapter->ExtraFlags & TV_XF_TGLS) || (d->DeviceFlags & TV_DF_LINK_SPEED_ELSEWHERE)) {
        d->DeviceFlags |= TV_DF_LINK_SPEED_WORK;
        Adapter->ExtraFlags &= ~TV_XF_LINK_SPEED_MGMT;
        Adapter->ExtraFlags |= TV_XF_LINK_SPEED_PASS;
    }
    Adapter->BusChange |= 1;
}

// A login failure that cannot be retried any more; the common end of both login routines.
BOOLEAN TvLoginGiveUp(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, const TvLoginTarget& t,
                      const TvLoginStatus& s, PCSTR Routine) {
    // Traced before the count is cleared below, so the message still shows how many retries were
    // made.
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "%s: login failed, stop retry, LID %04x CS %x IoDescRetryCount %x MB0-2 %04x %04x %04x\n",
        Routine, *t.LoopId, s.Status, TvSlotRetries(t), s.Mb[0], s.Mb[1], s.Mb[2]);
    // Removes any deferral that TvLoginRetry set up earlier; otherwise the descriptor would still
    // describe a relogin for work that has ended.
    Descriptor->DeferFlags = 0;
    Descriptor->DeferEntry = nullptr;
    TvZeroMemory(Descriptor->DeferPortId, sizeof(Descriptor->DeferPortId));
    // A later login of this port starts with its full allowance of retries.
    TvSetSlotRetries(t, 0);
    if (s.Mb[1] == TV_LMB_OUT_OF_LOGINS) {
        *t.Flags &= ~TV_DF_NOT_READY;
        *t.State = TV_DS_OFFLINE;
        // The flag stays set until a login succeeds; both login completions clear it. While it is
        // set, a completed logout also records TV_EF_LOGOUT_SINCE_NO_LOGINS.
        Adapter->ExtendedFlags |= TV_EF_NO_MORE_LOGINS;
        TvSetOfflineWord(Adapter, t);
        TvDebug(TV_DBG_ALWAYS, Adapter, "%s: Maxed out available logins\n", Routine);
        return TRUE;
    }
    if (Adapter->AdapterFlags & TV_AF_MAPDDB) {
        *t.State = TV_DS_OFFLINE;
        TvSetOfflineWord(Adapter, t);
        TvDebug(TV_DBG_FLOW, Adapter,
                "%s: AF %x with map ddb on, do not relogin, mark OFFLINE DS %x\n", Routine,
                Adapter->AdapterFlags, *t.State);
    }
    // If the branch above has just put the entry offline, this test fails and TV_DF_NOT_READY
    // stays as it was.
    if (*t.State == TV_DS_NOT_READY) {
        *t.Flags &= ~TV_DF_NOT_READY;  // the pass end reports it as gone
    }
    return TRUE;
}

// A retry of a failed login: immediate, or deferred to the retry timer.
BOOLEAN TvLoginRetry(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, const TvLoginTarget& t,
                     BOOLEAN Deferred, PCSTR Routine) {
    // The new signature comes first, because the request below carries it and a late status for
    // the failed attempt must no longer match this descriptor. It also sets the age back to 0.
    TvIoDescNewSignature(Adapter, Descriptor);
    TvSetSlotRetries(t, (USHORT)(TvSlotRetries(t) + 1));
    UCHAR portId[3];
    TvPortIdBytes(Descriptor->PortId, portId);
    // Nothing is sent on this path. FALSE keeps the descriptor allocated, so the pass stays open
    // until the retry timer has dealt with it.
    if (Deferred) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "%s: Set up for retry login, will be called in RetryTimer, LID %04x PID %02x%02x%02x IoDescRetryCount %x\n",
            Routine, *t.LoopId, portId[0], portId[1], portId[2], TvSlotRetries(t));
        Adapter->ExtraFlags5 |= TV_XF5_DEFERRED_RELOGIN;
        Descriptor->DeferFlags =
            (USHORT)(TV_IOD_DEFER_RELOGIN | (t.IsHost ? TV_IOD_DEFER_HOST : 0));
        // The pointer is stored without its type, and TV_IOD_DEFER_HOST in DeferFlags tells which
        // kind of entry it leads to. The two must be set together.
        Descriptor->DeferEntry = t.IsHost ? (PVOID)&Adapter->HostDatabase[t.Index]
                                          : (PVOID)&Adapter->DeviceDatabase[t.Index];
        RtlCopyMemory(Descriptor->DeferPortId, portId, sizeof(portId));
        return FALSE;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "%s: Issue relogin, LID %04x PID %02x%02x%02x IoDescRetryCount %x\n", Routine,
            *t.LoopId, portId[0], portId[1], portId[2], TvSlotRetries(t));
    // A relogin goes out with option 0, whatever option flags the entry carries. If it cannot be
    // queued no status will arrive, so the entry is marked not ready and TRUE lets the caller
    // release the descriptor.
    if (TvLoginPublicDeviceIocb(Adapter, *t.LoopId, portId, t.VpIndex, 0, Descriptor->Signature) !=
        0) {
        *t.Flags |= TV_DF_NOT_READY;
        return TRUE;
    }
    *t.Flags &= ~TV_DF_LOGGED_OUT;
    // A request is outstanding again. The descriptor must stay in use, since its status will be
    // matched against the new signature.
    return FALSE;
}

// 0x4008: the loop ID is another port's. It stays marked taken and a new one is reserved; the
// attempt does not count. FALSE when no loop ID is left.
BOOLEAN TvLoginNewLoopId(TvDeviceExtension* Adapter, const TvLoginTarget& t, PCSTR Routine) {
    (VOID) TvRscnReserveLoopId(Adapter, t.LoopId);
    *t.LoopId = TV_LOOP_ID_NONE;
    // The same call does two jobs. With a loop ID in place, as in the call above, it marks that ID
    // as taken; with TV_LOOP_ID_NONE it looks for a free one. Marking the old ID first keeps it
    // from being handed out again.
    const ULONG result = TvRscnReserveLoopId(Adapter, t.LoopId);
    if (result != 0) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "%s: Out of LID, Status %x\n", Routine, result);
        return FALSE;
    }
    // TvLoginRetry adds one to the count afterwards, so it is lowered here to balance that: 2
    // becomes 1 and then 2 again. A count of 0 cannot be lowered and becomes 1.
    const USHORT retries = TvSlotRetries(t);
    if (retries > 0) {
        TvSetSlotRetries(t, (USHORT)(retries - 1));
    }
    return TRUE;
}

// 0x4007: the port is logged in under another loop ID, which is logged out by mailbox.
VOID TvLoginDisassociate(TvDeviceExtension* Adapter, const TvLoginTarget& t, USHORT Other,
                         ULONG PortId, PCSTR Routine) {
    TvDebug(TV_DBG_ERROR, Adapter, "%s: Disassociate LID %04x from PID %06x by logout\n", Routine,
            Other, PortId);
    // SnsState belongs to the running pass. The mailbox logout runs with it at 0, and restoring it
    // discards whatever the call leaves there. The result of the logout is ignored, because the
    // login is retried either way.
    const ULONG savedSns = Adapter->SnsState;
    Adapter->SnsState = 0;
    (VOID) TvLogoutPublicDevice(Adapter, t.VpIndex, Other, 0);
    Adapter->SnsState = savedSns;
}

// Logs out a port the configuration does not present, on the parts that want it gone.
BOOLEAN TvLogoutUnconfigured(TvDeviceExtension* Adapter, const TvLoginTarget& t) {
    TvIoDesc* logout = nullptr;
    // A second descriptor is needed because the caller's one is still in use until its completion
    // routine returns. If none is free, or the request cannot be queued, the logout is done by
    // mailbox below.
    if (TvAllocateIoDesc(Adapter, &logout)) {
        TvIodSetRoutine(logout, TV_IOD_CB_LOGOUT);
        // The host entry's slot is not pointed at this descriptor. That works because the logout
        // completion does not look the entry up; it needs no more than the descriptor's port ID.
        logout->EntryIndex = t.Index;
        logout->PortId = TvPortIdNumber(t.PortId);
        if (TvLogoutPublicDeviceIocb(Adapter, *t.LoopId, t.PortId, logout->Signature) == 0) {
            return TRUE;
        }
        // No status will come for a request that was not queued. Left allocated, the descriptor
        // would keep the in-use count above 0 and the pass would not end.
        TvFreeIoDesc(Adapter, logout);
    }
    const ULONG savedSns = Adapter->SnsState;
    Adapter->SnsState = 0;
    const ULONG result = TvLogoutPublicDevice(Adapter, t.VpIndex, *t.LoopId, 0);
    Adapter->SnsState = savedSns;
    // An entry already marked as logged out is left alone, so TV_EF_LOGOUT_SINCE_NO_LOGINS is
    // raised here only for a logout that changed its state.
    if (result == TV_DISC_DONE && !(*t.Flags & TV_DF_LOGGED_OUT)) {
        *t.Flags |= TV_DF_LOGGED_OUT;
        if (Adapter->ExtendedFlags & TV_EF_NO_MORE_LOGINS) {
            Adapter->ExtendedFlags |= TV_EF_LOGOUT_SINCE_NO_LOGINS;
        }
    }
    return TRUE;
}

// The descriptor takes new work: its entry, port ID and routine, and a fresh signature.
VOID TvIodRetarget(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, USHORT Index,
                   const UCHAR* PortId, USHORT Routine) {
    Descriptor->EntryIndex = Index;
    Descriptor->PortId = TvPortIdNumber(PortId);
    TvIodSetRoutine(Descriptor, Routine);
    TvIoDescNewSignature(Adapter, Descriptor);
}

// Step 6 of a completion: the descriptor takes the next queued ADISC or login of the current
// port's range, then of the host entries. FALSE when nothing queued could be sent.
BOOLEAN TvIodTakeQueuedWork(TvDeviceExtension* Adapter, TvIoDesc* Descriptor) {
    USHORT beg = 0;
    USHORT next = 0;
    TvCurrentDeviceRange(Adapter, &beg, &next);
    const USHORT index = TvIoDescIndex(Descriptor);
    for (USHORT i = beg; i < next; i++) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        if (!(d->DeviceFlags & TV_DF_IN_USE)) {
            continue;
        }
        // SnsCmd names the phase, and work queued for the other phase is passed over. A login
        // queued by a failed ADISC therefore waits until the login phase.
        if (Adapter->SnsCmd == TV_SNS_CMD_ADISC && (d->DeviceFlags & TV_DF_ADISC_QUEUED)) {
            TvDebug(TV_DBG_FLOW, Adapter,
                    "TvRscnProcIoDesc: Process queued ADISC for Target PID %02x%02x%02x\n",
                    d->PortId[0], d->PortId[1], d->PortId[2]);
            // The descriptor is retargeted before the send because the request carries the new
            // signature. The device entry is changed only after the send worked, so a refused
            // request stays queued and the loop goes on to the next entry.
            TvIodRetarget(Adapter, Descriptor, i, d->PortId, TV_IOD_CB_ADISC);
            if (TvCheckLoginIocb(Adapter, d->LoopId, d->PortId, 0, Descriptor->Signature) == 0) {
                d->DeviceFlags &= ~TV_DF_ADISC_QUEUED;
                TvIodOwn(&d->IoDescSlot, index);
                return TRUE;
            }
        } else if (Adapter->SnsCmd == TV_SNS_CMD_LOGIN && (d->DeviceFlags & TV_DF_LOGIN_QUEUED)) {
            TvDebug(TV_DBG_FLOW, Adapter,
                    "TvRscnProcIoDesc: Process queued Login for Target PID %02x%02x%02x\n",
                    d->PortId[0], d->PortId[1], d->PortId[2]);
            TvIodRetarget(Adapter, Descriptor, i, d->PortId, TV_IOD_CB_LOGIN_TARGET);
            if (TvLoginPublicDeviceIocb(Adapter, d->LoopId, d->PortId, d->VpIndex,
                                        TvLoginOptionOf(d->DeviceFlags),
                                        Descriptor->Signature) == 0) {
                // The queued flag is cleared so that the same login is not sent again by the next
                // completion. TvIodOwn then makes the entry name this descriptor, without which
                // TvIodEntry would reject the status.
                d->DeviceFlags &= ~(TV_DF_LOGGED_OUT | TV_DF_LOGIN_QUEUED);
                TvIodOwn(&d->IoDescSlot, index);
                return TRUE;
            }
        }
    }
    if (Adapter->SnsCmd != TV_SNS_CMD_LOGIN || Adapter->HostDatabase == nullptr) {
        return FALSE;
    }
    // LastHostSlot is the last slot in use, not a count, hence the inclusive test. The second test
    // keeps the index inside the table whatever LastHostSlot says.
    for (USHORT h = 0; h <= Adapter->LastHostSlot && h < Adapter->NumHost; h++) {
        TvHostDataEntry* e = &Adapter->HostDatabase[h];
        if (!(e->HostFlags & TV_DF_IN_USE) || !(e->HostFlags & TV_DF_LOGIN_QUEUED)) {
            continue;
        }
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvRscnProcIoDesc: Process queued Login for Host PID %02x%02x%02x\n", e->PortId[0],
                e->PortId[1], e->PortId[2]);
        TvIodRetarget(Adapter, Descriptor, h, e->PortId, TV_IOD_CB_LOGIN_HOST);
        if (TvLoginPublicDeviceIocb(Adapter, e->LoopId, e->PortId, e->VpIndex,
                                    TvLoginOptionOf(e->HostFlags), Descriptor->Signature) == 0) {
            e->HostFlags &= ~(TV_DF_LOGGED_OUT | TV_DF_LOGIN_QUEUED);
            TvIodOwn(&e->IoDescSlot, index);
            return TRUE;
        }
    }
    return FALSE;
}

// TRUE means the descriptor's work is over and it may be freed or re-used. FALSE means that a
// retry was sent or deferred under a new signature, so the descriptor must stay allocated.
BOOLEAN TvIodComplete(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, PUCHAR Entry) {
    switch (Descriptor->IoDescFlags >> TV_IOD_ROUTINE_SHIFT) {
        case TV_IOD_CB_LOGIN_HOST:
            return TvLoginHostDeviceIocbCB(Adapter, Descriptor, Entry);
        case TV_IOD_CB_LOGIN_TARGET:
            return TvLoginTargetDeviceIocbCB(Adapter, Descriptor, Entry);
        case TV_IOD_CB_ADISC:
            return TvCheckLoginTargetDeviceIocbCB(Adapter, Descriptor, Entry);
        case TV_IOD_CB_LOGOUT:
            return TvLogoutPublicDeviceIocbCB(Adapter, Descriptor, Entry);
        default:
            return TRUE;  // no such routine: the descriptor's work cannot go on
    }
}

// The 64-byte login entry with the signature in its handle.
VOID TvFormatLoginEntry(PUCHAR Entry, USHORT LoopId, USHORT Control, UCHAR VpIndex,
                        ULONG Signature) {
    // Fields not filled in below go out as 0. That includes the port ID, which the login request
    // alone adds afterwards.
    TvZeroMemory(Entry, TV_RING_ENTRY_BYTES);
    TvLoginIocb* e = (TvLoginIocb*)Entry;
    e->EntryType = TV_ET_LOGIN;
    e->EntryCount = 1;
    e->SystemDefined = TV_SYS_ASYNC_LOGIN;
    // The signature is stored as two 16-bit halves, the high one first: 0x00050003 puts 0x0005 at
    // offset 4 and 0x0003 at offset 6. TvRscnProcIoDesc joins them in the same order, so both
    // places must change together.
    FcWriteLe16(Entry, TV_LE_SIGNATURE_HIGH, (USHORT)(Signature >> 16));
    FcWriteLe16(Entry, TV_LE_SIGNATURE_LOW, (USHORT)Signature);
    e->NPortHandle = LoopId;
    e->ControlFlags = Control;
    e->VpIndex = VpIndex;
}

}  // namespace

// Writes the index bits and keeps the retry count above them. To be called once the request is
// queued: from then on TvIodEntry accepts this descriptor for the entry and no other.
VOID TvIodOwn(PUSHORT Slot, USHORT Index) {
    *Slot = (USHORT)((*Slot & ~TV_IOD_INDEX_NONE) | (Index & TV_IOD_INDEX_NONE));
}

// The index is kept in the flags word, and TvFreeIoDesc clears just the in-use bit there. The
// result is therefore still right for a descriptor that has been freed, which the trace in
// TvFreeIoDesc relies on.
USHORT TvIoDescIndex(const TvIoDesc* Descriptor) {
    return (USHORT)((Descriptor->IoDescFlags & TV_IOD_INDEX_MASK) >> TV_IOD_INDEX_SHIFT);
}

ULONG TvPortIdNumber(const UCHAR* PortId) {
    return ((ULONG)PortId[0] << 16) | ((ULONG)PortId[1] << 8) | PortId[2];
}

// Gives a half-open range, Next being the first slot not included. It is capped at the table size:
// a NextDeviceSlot of 40 with a NumDb of 32 yields 32. The range is empty when Beg is not below
// Next.
VOID TvCurrentDeviceRange(TvDeviceExtension* Adapter, USHORT* Beg, USHORT* Next) {
    const TvVpTableEntry* vp = &Adapter->VpTable[Adapter->CurrentVpIndex];
    *Beg = vp->Beg;
    *Next = vp->NextDeviceSlot < Adapter->NumDb ? vp->NextDeviceSlot : Adapter->NumDb;
}

// Looks at the count alone. The waiting flag shares the word but does not make a descriptor count
// as in use.
BOOLEAN TvIoDescsInUse(TvDeviceExtension* Adapter) {
    return (Adapter->IoDescUsage & TV_IOD_USED_MASK) != 0;
}

// The fields are settled before TvIFProcComplete is called, so that it finds the adapter ready and
// no discovery command running. To be called when no descriptor is in use any more.
VOID TvEndIntrPass(TvDeviceExtension* Adapter) {
    Adapter->NameServerRetryState = 2;
    Adapter->AdapterState = TV_AS_READY;
    Adapter->LoopDownCount = 0;
    Adapter->SnsCmd = 0;
    TvIFProcComplete(Adapter);
}

// The two flags form a number from 0 to 3: option 2 alone gives 2, both together give 3.
// TvLoginPublicDeviceIocb then shifts it into the control word.
USHORT TvLoginOptionOf(ULONG Flags) {
    return (USHORT)(((Flags & TV_DF_LOGIN_OPTION2) ? 2 : 0) +
                    ((Flags & TV_DF_LOGIN_OPTION1) ? 1 : 0));
}

// The counter fills the upper half and the index the lower one: counter 5 and index 3 give
// 0x00050003. The index finds the descriptor again and the counter tells its present request from
// earlier ones. The counter half repeats after 65536 new signatures.
VOID TvIoDescNewSignature(TvDeviceExtension* Adapter, TvIoDesc* Descriptor) {
    Adapter->IoDescCounter++;
    Descriptor->Signature = ((ULONG)Adapter->IoDescCounter << 16) | TvIoDescIndex(Descriptor);
    Descriptor->IoDescAge = 0;
}

BOOLEAN TvAllocateIoDesc(TvDeviceExtension* Adapter, TvIoDesc** Descriptor) {
    for (USHORT i = 0; i < TV_IO_DESCRIPTORS; i++) {
        TvIoDesc* d = &Adapter->IoDescs[i];
        if (d->IoDescFlags & TV_IOD_IN_USE) {
            continue;
        }
        // Clears what the last user left, including routine, port ID and deferral. The index must
        // then be put back into the flags before the signature is made, because the signature is
        // built from it.
        TvZeroMemory(d, sizeof(*d));
        d->IoDescFlags = (USHORT)(TV_IOD_IN_USE | (i << TV_IOD_INDEX_SHIFT));
        TvIoDescNewSignature(Adapter, d);
        const USHORT used = (USHORT)((Adapter->IoDescUsage & TV_IOD_USED_MASK) >> 1);
        // The count sits one bit up in the word. With 2 descriptors in use the field reads 4 and
        // becomes (2 + 1) << 1 = 6; the other bits, the waiting flag among them, are kept.
        Adapter->IoDescUsage = (USHORT)((Adapter->IoDescUsage & ~TV_IOD_USED_MASK) |
                                        (((used + 1) << 1) & TV_IOD_USED_MASK));
        TvDebug(TV_DBG_FLOW, Adapter, "TvAllocateIoDesc: ioDescIndex %d signature 0x%x\n", i,
                d->Signature);
        *Descriptor = d;
        return TRUE;
    }
    *Descriptor = nullptr;
    return FALSE;
}

VOID TvFreeIoDesc(TvDeviceExtension* Adapter, TvIoDesc* Descriptor) {
    if (!(Descriptor->IoDescFlags & TV_IOD_IN_USE)) {
        return;  // freeing twice must not lower the count of another descriptor
    }
    Descriptor->IoDescFlags &= ~TV_IOD_IN_USE;
    // A late status for this descriptor is now dropped by TvRscnProcIoDesc. The database entry
    // that named the descriptor is not changed here; TvResetLoginState clears those links itself.
    Descriptor->Signature = 0;
    Descriptor->IoDescAge = 0;
    USHORT used = (USHORT)((Adapter->IoDescUsage & TV_IOD_USED_MASK) >> 1);
    if (used != 0) {
        used--;
        Adapter->IoDescUsage = (USHORT)((Adapter->IoDescUsage & ~TV_IOD_USED_MASK) | (used << 1));
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvFreeIoDesc: ioDescIndex %d ioDescUsed %d\n",
            TvIoDescIndex(Descriptor), used);
}

PUCHAR TvRscnGetRequestQueuePointer(TvDeviceExtension* Adapter) {
    TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, 0);
    if (queue == nullptr || queue->RequestRing == nullptr || !TvRingRoom(Adapter, queue, 1)) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvRscnGetRequestQueuePointer: Q full\n");
        return nullptr;
    }
    // The address of the next free entry: with 64-byte entries a RequestIn of 3 gives byte 192 of
    // the ring. RequestIn is not advanced, so nothing is reserved by the call.
    return queue->RequestRing + (ULONG)queue->RequestIn * TV_RING_ENTRY_BYTES;
}

// Any result other than 0 means the entry was not sent and no status will come for it. The caller
// then has to release or re-use the descriptor whose signature the entry carries.
NTSTATUS TvRscnSendIocb(TvDeviceExtension* Adapter, PUCHAR Entry) {
    // A marker that is due has to go ahead of the request. If it cannot be sent, the request is
    // held back too.
    if (Adapter->bSendMarkerFlag == 1 && !TvSendMarker(Adapter)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The pointer serves as a test for room and is not written through; TvSendEntryOnQueue0 does
    // the queueing. RequestQueueFull is raised when room is the problem, not for the other
    // refusals.
    if (TvRscnGetRequestQueuePointer(Adapter) == nullptr) {
        Adapter->RequestQueueFull = 1;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The handle carries the descriptor's signature; no slot of the outstanding table is taken.
    ULONG slot = 0;
    switch (TvSendEntryOnQueue0(Adapter, Entry, nullptr, FALSE, &slot)) {
        case TvEntrySent:
            return 0;
        case TvEntryRingFull:
            Adapter->RequestQueueFull = 1;
            return STATUS_INSUFFICIENT_RESOURCES;
        default:
            return STATUS_INSUFFICIENT_RESOURCES;  // the refused entry was withdrawn
    }
}

NTSTATUS TvLoginPublicDeviceIocb(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId,
                                 UCHAR VpIndex, USHORT Option, ULONG Signature) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoginPublicDeviceIocb: [BEG]\n");
    const ULONG id = TvPortIdNumber(PortId);
    // The all-ones port ID FFFFFF is left out of the trace but is sent like any other.
    if (id < 0x00FFFFFF) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvLoginPublicDeviceIocb: Sending Login IOCB using LID %04x to PID %06x VP %02x\n",
                LoopId, id, VpIndex);
    }
    UCHAR entry[TV_RING_ENTRY_BYTES];
    // The option goes into the control word from bit 4 up: 1 becomes 0x0010 and 3 becomes 0x0030.
    // The priority request is a separate bit and does not disturb it.
    USHORT control = (USHORT)(Option * 16);
    if (Adapter->ExtraFlags5 & TV_XF5_IOCB_PRIORITY) {
        control |= TV_LCF_PRIORITY;
    }
    TvFormatLoginEntry(entry, LoopId, control, VpIndex, Signature);
    TvLoginIocb* e = (TvLoginIocb*)entry;
    // The entry holds the port ID with its lowest byte first, the reverse of the database: 01, 02,
    // 03 is sent as 03, 02, 01.
    e->PortId[0] = PortId[2];
    e->PortId[1] = PortId[1];
    e->PortId[2] = PortId[0];
    return TvRscnSendIocb(Adapter, entry);
}

NTSTATUS TvLogoutPublicDeviceIocb(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId,
                                  ULONG Signature) {
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvLogoutPublicDeviceIocb: Sending logout iocb to PID %06x [%x]\n",
            TvPortIdNumber(PortId), Signature);
    UCHAR entry[TV_RING_ENTRY_BYTES];
    // The logout is addressed by loop ID; the port ID given to this function appears only in the
    // trace. The port index comes from CurrentVpIndex, not from a database entry, so the current
    // port must be the one that holds the login.
    TvFormatLoginEntry(entry, LoopId, TV_LCF_LOGOUT, (UCHAR)Adapter->CurrentVpIndex, Signature);
    return TvRscnSendIocb(Adapter, entry);
}

NTSTATUS TvCheckLoginIocb(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId,
                          USHORT Unused, ULONG Signature) {
    UNREFERENCED_PARAMETER(Unused);
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvCheckLoginIocb: Sending Get Port DB IOCB to LID %04x PID %06x\n", LoopId,
            TvPortIdNumber(PortId));
    UCHAR entry[TV_RING_ENTRY_BYTES];
    // As with the logout, the loop ID and the current port select the login to be checked, and the
    // port ID is used for the trace alone.
    TvFormatLoginEntry(entry, LoopId, TV_LCF_ADISC, (UCHAR)Adapter->CurrentVpIndex, Signature);
    return TvRscnSendIocb(Adapter, entry);
}

// Takes a free loop ID when *LoopId is TV_LOOP_ID_NONE, and otherwise marks the given one as
// taken. Only the search can fail; a given ID beyond the table is left unmarked and still returns
// 0.
ULONG TvRscnReserveLoopId(TvDeviceExtension* Adapter, PUSHORT LoopId) {
    if (*LoopId == TV_LOOP_ID_NONE) {
        if (TvReserveLoopId(Adapter, LoopId) != TV_DISC_DONE) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvRscnReserveLoopId: Failed\n");
            return TV_DISC_NO_SLOTS;
        }
    } else if (*LoopId < TV_LOOP_ID_WORDS * 32) {
        // The table has one bit for each loop ID: 0x0081 is 129, which is word 4, bit 1. Marking
        // an ID that is already taken changes nothing.
        Adapter->LoopIdTable[*LoopId / 32] |= 1u << (*LoopId % 32);
        TvDebug(TV_DBG_ERROR, Adapter, "TvRscnReserveLoopId: Assigned LID %04x\n", *LoopId);
    }
    return 0;
}

// Drops all outstanding login work. Statuses that arrive afterwards no longer match a descriptor,
// and the entries name none. The queued flags of the entries are left as they are.
VOID TvResetLoginState(TvDeviceExtension* Adapter) {
    for (ULONG i = 0; i < TV_IO_DESCRIPTORS; i++) {
        TvFreeIoDesc(Adapter, &Adapter->IoDescs[i]);
    }
    if (Adapter->DeviceDatabase != nullptr) {
        const ULONG end = TvDeviceHighWater(Adapter);
        for (ULONG d = 0; d < end; d++) {
            TvDeviceDataEntry* e = &Adapter->DeviceDatabase[d];
            if (e->DeviceFlags & TV_DF_IN_USE) {
                // Setting all the index bits means no descriptor. The retry count above them is
                // kept.
                e->IoDescSlot |= TV_IOD_INDEX_NONE;
            }
        }
    }
    if (Adapter->HostDatabase != nullptr) {
        for (ULONG h = 0; h <= Adapter->LastHostSlot && h < Adapter->NumHost; h++) {
            TvHostDataEntry* e = &Adapter->HostDatabase[h];
            if (e->HostFlags & TV_DF_IN_USE) {
                e->IoDescSlot |= TV_IOD_INDEX_NONE;
            }
        }
    }
    Adapter->IoDescUsage &= (USHORT)~TV_IOD_WAITING;
}

VOID TvRscnProcIoDesc(TvDeviceExtension* Adapter, PUCHAR Entry) {
    if (Adapter->AdapterFlags & TV_AF_STOPPED) {
        return;
    }
    const ULONG signature = ((ULONG)FcReadLe16(Entry, TV_LE_SIGNATURE_HIGH) << 16) |
                            FcReadLe16(Entry, TV_LE_SIGNATURE_LOW);
    TvDebug(TV_DBG_FLOW, Adapter, "TvRscnProcIoDesc: [BEG] [signature 0x%x]\n", signature);
    // With an abort pending the status is not evaluated. All login work is dropped, not just this
    // descriptor, and TvIFProcComplete is called directly, without the state changes that
    // TvEndIntrPass makes.
    if (Adapter->AdapterFlags & TV_AF_ABORT_UPDATE) {
        TvResetLoginState(Adapter);
        TvIFProcComplete(Adapter);
        return;
    }
    // The mask takes the index out of the signature, which needs TV_IO_DESCRIPTORS to be a power
    // of two. It also keeps a damaged handle inside the array.
    TvIoDesc* descriptor = &Adapter->IoDescs[signature & (TV_IO_DESCRIPTORS - 1)];
    // The low bits alone would accept an old status. If descriptor 3 was sent as 0x00050003 and
    // then again as 0x00060003, a status with the first value finds the descriptor but is dropped
    // here.
    if (!(descriptor->IoDescFlags & TV_IOD_IN_USE) || descriptor->Signature != signature) {
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvRscnProcIoDesc: Wrong signature %x, IOSB will be ignored\n", signature);
        return;
    }
    // Three outcomes: a retry keeps the descriptor, finished work with nothing waiting frees it,
    // and finished work with entries waiting hands it to the next one.
    if (!TvIodComplete(Adapter, descriptor, Entry)) {
        descriptor->IoDescAge = 0;
    } else if (!(Adapter->IoDescUsage & TV_IOD_WAITING)) {
        TvFreeIoDesc(Adapter, descriptor);
    } else if (!TvIodTakeQueuedWork(Adapter, descriptor)) {
        // Nothing queued could be sent, so the flag is cleared and later completions free their
        // descriptors without searching the databases again.
        Adapter->IoDescUsage &= (USHORT)~TV_IOD_WAITING;
        TvFreeIoDesc(Adapter, descriptor);
    }
    // The phase ends with its last descriptor. As long as another request or a deferred retry is
    // open, the pass goes on.
    if (TvIoDescsInUse(Adapter)) {
        return;
    }
    if (Adapter->SnsCmd == TV_SNS_CMD_ADISC && !TvSnsLoginNext(Adapter, 0, 0)) {
        return;  // the login phase runs
    }
    TvEndIntrPass(Adapter);
}

BOOLEAN TvLoginTargetDeviceIocbCB(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, PUCHAR Entry) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoginTargetDeviceIocbCB: [BEG]\n");
    TvLoginTarget t = {};
    TvLoginStatus s = {};
    if (!TvIodBegin(Adapter, Descriptor, Entry, FALSE, "TvLoginTargetDeviceIocbCB", "Login", &t,
                    &s)) {
        return TRUE;
    }
    TvDeviceDataEntry* d = &Adapter->DeviceDatabase[t.Index];
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvLoginTargetDeviceIocbCB: CS %x RspSize %x IOParam0 %x IOParam1 %x\n", s.Status,
            s.ResponseSize, s.IoParam0, s.IoParam1);
    if (TvLoginSucceeded(s)) {
        Adapter->ExtendedFlags &= ~TV_EF_NO_MORE_LOGINS;
        TvSetSlotRetries(t, 0);
        d->LoginRetryCnt = 0;
        TvDebug(TV_DBG_FLOW, Adapter, "TvLoginTargetDeviceIocbCB: MBSts %x CS %x\n", s.Mb[0],
                s.Status);
        // Must come before TV_DF_NEW_DEVICE is cleared below, so that a new device is counted
        // once. After a plain completion Mb[1] is 0 and the device counts; bit 0 can suppress that
        // in the mailbox form alone.
        if ((d->DeviceFlags & TV_DF_NEW_DEVICE) && !(s.Mb[1] & 1)) {
            Adapter->AddedCount++;
        }
        d->DeviceFlags &= ~(TV_DF_LOGGED_OUT | TV_DF_NEW_DEVICE | TV_DF_LOGIN_QUEUED |
                            TV_DF_LOGIN_OPTION1 | TV_DF_LOGIN_OPTION2 | TV_DF_NOT_READY);
        TvSetDeviceOnline(Adapter, t.Index, s, "TvLoginTargetDeviceIocbCB");
        return TRUE;
    }
    if (Adapter->AdapterFlags & TV_AF_STOPPED) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvLoginTargetDeviceIocbCB: Stop Adapter, OFFLINE device PID %06x LID %04x \n",
                Descriptor->PortId, d->LoopId);
        d->DeviceFlags &= ~TV_DF_NOT_READY;
        d->DeviceState = TV_DS_OFFLINE;
        TvSetOfflineWord(Adapter, t);
        return TRUE;
    }
    // Tested before the mailbox words, because the decoder also puts this 0x03 into Mb[0], where
    // it would be taken for an ordinary failure and retried.
    if (s.IoParam0 == TV_LIOP_RESOURCE) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvLoginTargetDeviceIocbCB: Resource error, OFFLINE device PID %06x LID %04x \n",
                Descriptor->PortId, d->LoopId);
        d->DeviceFlags |= TV_DF_NOT_READY;
        return TRUE;
    }
    // Two and a half times RATov in whole numbers: 10 gives 5 + 20 = 25, and 11 gives 5 + 22 = 27.
    // IoDescAge must be counted in the same unit.
    const ULONG ageLimit = (ULONG)Adapter->RATov / 2 + 2 * (ULONG)Adapter->RATov;
    // Either limit ends the attempts. The host completion checks the count alone.
    if (TvSlotRetries(t) >= TV_LOGIN_RETRIES || Descriptor->IoDescAge >= ageLimit) {
        return TvLoginGiveUp(Adapter, Descriptor, t, s, "TvLoginTargetDeviceIocbCB");
    }
    BOOLEAN deferred = FALSE;
    if (s.Mb[0] == TV_LMB_LOOP_ID_USED) {
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvLoginTargetDeviceIocbCB: LID %04x in use by PID %06x (%x)\n", d->LoopId,
                ((ULONG)s.Mb[1] << 16) | s.Mb[2], s.Mb[0]);
        if (!TvLoginNewLoopId(Adapter, t, "TvLoginTargetDeviceIocbCB")) {
            return TRUE;
        }
    } else if (s.Mb[0] == TV_LMB_PORT_ID_USED) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvLoginTargetDeviceIocbCB: PID already assigned to LID %04x (%x), retry login\n",
                s.Mb[1], s.Mb[0]);
        // Once the other loop ID is logged out the login is repeated at once, under the entry's
        // own loop ID.
        TvLoginDisassociate(Adapter, t, s.Mb[1], Descriptor->PortId, "TvLoginTargetDeviceIocbCB");
    } else {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvLoginTargetDeviceIocbCB: login failed, LID %04x CS %x IoDescRetryCount %x MB0-2 %04x %04x %04x\n",
            d->LoopId, s.Status, TvSlotRetries(t), s.Mb[0], s.Mb[1], s.Mb[2]);
        if (s.Mb[0] == TV_LMB_TIMEOUT) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvLoginTargetDeviceIocbCB: login failed, SES_FAIL, limit login timeout retry to 1 more time\n");
            // Uses up the allowance, and TvLoginRetry then adds one more. The next failure finds
            // the count at or above the limit and gives up. TV_LOGIN_RETRIES + 1 must fit the four
            // bits of the count, or it would wrap to 0.
            TvSetSlotRetries(t, TV_LOGIN_RETRIES);
        }
        // An unexplained failure waits for the retry timer. The two loop ID conflicts above have
        // just been resolved, so those logins are repeated immediately.
        deferred = TRUE;
    }
    return TvLoginRetry(Adapter, Descriptor, t, deferred, "TvLoginTargetDeviceIocbCB");
}

BOOLEAN TvLoginHostDeviceIocbCB(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, PUCHAR Entry) {
    TvLoginTarget t = {};
    TvLoginStatus s = {};
    if (!TvIodBegin(Adapter, Descriptor, Entry, TRUE, "TvLoginHostDeviceIocbCB", "Login", &t, &s)) {
        return TRUE;
    }
    TvHostDataEntry* h = &Adapter->HostDatabase[t.Index];
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvLoginHostDeviceIocbCB: CS %x RspSize %x IOParam0 %x IOParam1 %x\n", s.Status,
            s.ResponseSize, s.IoParam0, s.IoParam1);
    if (TvLoginSucceeded(s)) {
        // On success parameter 0 describes the port: bit 4 clear means an initiator, bit 8 a tape.
        // A value of 0x0110 is therefore a target that is a tape.
        const BOOLEAN initiator = (s.IoParam0 & 0x0010) == 0;
        const BOOLEAN tape = (s.IoParam0 & 0x0100) != 0;
        // With this flag the node name is taken from the status entry, from the bytes that hold
        // parameter 1 in other cases. It is copied before the entry can be moved to the device
        // database, while h is still the place to write.
        if (Adapter->ExtendedFlags & TV_EF_SNSGET_EXT) {
            RtlCopyMemory(h->NodeName, Entry + TV_LE_NODE_NAME, sizeof(h->NodeName));
        }
        Adapter->ExtendedFlags &= ~TV_EF_NO_MORE_LOGINS;
        h->HostFlags &= ~(TV_DF_NEW_HOST | TV_DF_LOGGED_OUT);
        TvSetSlotRetries(t, 0);
        h->LoginRetryCnt = 0;
        TvDebug(TV_DBG_FLOW, Adapter, "TvLoginHostDeviceIocbCB: MBSts %x CS %x\n", s.Mb[0],
                s.Status);
        if (initiator) {
            if (!(h->HostFlags & TV_DF_INITIATOR_ONLY)) {
                TvDebug(TV_DBG_FLOW, Adapter,
                        "TvLoginHostDeviceIocbCB: PID %02x%02x%02x with LID %04x is a host\n",
                        h->PortId[0], h->PortId[1], h->PortId[2], h->LoopId);
            }
            Adapter->NotReadyCount++;
            // The login worked, but an initiator is not a device to present. It stays in the host
            // database as offline and is marked so that later passes know its kind.
            h->HostState = TV_DS_OFFLINE;
            h->HostFlags &= ~(TV_DF_PUBLIC | TV_DF_LOGIN_OPTION1 | TV_DF_LOGIN_OPTION2);
            h->HostFlags |= TV_DF_INITIATOR_ONLY;
            Adapter->SnsTOLmt = 0;
            Adapter->SnsTOCnt = 0;
            Adapter->SnsResult = 0;
            return TRUE;
        }
        TvDebug(
            TV_DBG_FLOW, Adapter,
            "TvLoginHostDeviceIocbCB: PID %02x%02x%02x with LID %04x is a target, NextDeviceSlot %02x\n",
            h->PortId[0], h->PortId[1], h->PortId[2], h->LoopId,
            Adapter->VpTable[Adapter->CurrentVpIndex].NextDeviceSlot);
        if (tape) {
            TvDebug(TV_DBG_FLOW, Adapter,
                    "TvLoginHostDeviceIocbCB: PID %02x%02x%02x is a FC Tape\n", h->PortId[0],
                    h->PortId[1], h->PortId[2]);
            h->HostFlags |= TV_DF_SEQUENTIAL;
        }
        if (Adapter->ExtendedFlags & TV_EF_BIND_PID) {
            TvZeroOutWWNInDeviceDatabase(Adapter, h->PortName);
        }
        // A target that the configuration requires to be named, and that was not added on request,
        // stays in the host database and does not become a device. One adapter type also logs it
        // out, so that it does not hold on to the login.
        if ((Adapter->AdapterFlags & TV_AF_CONFIG_REQUIRED) &&
            !(h->HostFlags & TV_DF_ADDED_ON_REQUEST)) {
            h->HostState = TV_DS_OFFLINE;
            h->HostFlags &= ~(TV_DF_NEW_DEVICE | TV_DF_LOGIN_QUEUED | TV_DF_LOGIN_OPTION1 |
                              TV_DF_LOGIN_OPTION2 | TV_DF_NOT_READY);
            Adapter->SnsTOLmt = 0;
            Adapter->SnsTOCnt = 0;
            const UCHAR* n = h->PortName;
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvLoginHostDeviceIocbCB: Reg Load & !Add for public, leave in Host DB %x WWN %02x%02x%02x%02x%02x%02x%02x%02x DF %x\n",
                t.Index, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], h->HostFlags);
            if (Adapter->DeviceId == TV_DEVICE_ID_LOGOUT_UNCONFIGURED) {
                return TvLogoutUnconfigured(Adapter, t);
            }
            return TRUE;
        }
        // From here on the work continues on the device entry. The pointers in t and h belong to
        // the old host slot and must not be used after a successful move.
        const USHORT device = TvMoveHostDataEntry(Adapter, TV_DB_NONE, t.Index);
        if (device == TV_DB_NONE) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoginHostDeviceIocbCB: Out of device slots in DB\n");
            return TRUE;
        }
        TvDebug(TV_DBG_FLOW, Adapter, "TvLoginHostDeviceIocbCB: New NextDeviceSlot %x\n",
                Adapter->VpTable[Adapter->CurrentVpIndex].NextDeviceSlot);
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[device];
        d->DeviceFlags &= ~(TV_DF_NEW_DEVICE | TV_DF_LOGIN_QUEUED | TV_DF_LOGIN_OPTION1 |
                            TV_DF_LOGIN_OPTION2 | TV_DF_NOT_READY);
        TvSetDeviceOnline(Adapter, device, s, "TvLoginHostDeviceIocbCB");
        TvGetBaseLunNumber(Adapter, d, d->PortName);
        return TRUE;
    }
    if (s.IoParam0 == TV_LIOP_RESOURCE) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvLoginHostDeviceIocbCB: Resource error, set PID %06x OFFLINE\n",
                Descriptor->PortId);
        h->HostFlags |= TV_DF_NOT_READY;
        return TRUE;
    }
    // There is no age limit here, so the count alone bounds the retries of a host entry.
    if (TvSlotRetries(t) >= TV_LOGIN_RETRIES) {
        return TvLoginGiveUp(Adapter, Descriptor, t, s, "TvLoginHostDeviceIocbCB");
    }
    BOOLEAN deferred = FALSE;
    if (s.Mb[0] == TV_LMB_LOOP_ID_USED) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvLoginHostDeviceIocbCB: LID %04x in use by PID %06x [%x %x] (%x) \n", h->LoopId,
                ((ULONG)s.Mb[1] << 16) | s.Mb[2], s.Status, s.IoParam0, s.Mb[0]);
        if (!TvLoginNewLoopId(Adapter, t, "TvLoginHostDeviceIocbCB")) {
            return TRUE;
        }
    } else if (s.Mb[0] == TV_LMB_PORT_ID_USED) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvLoginHostDeviceIocbCB: PID already assigned to LID %04x [%x %x] (%x), retry login\n",
            s.Mb[1], s.Status, s.IoParam0, s.Mb[0]);
        TvLoginDisassociate(Adapter, t, s.Mb[1], Descriptor->PortId, "TvLoginHostDeviceIocbCB");
    } else if (s.Mb[1] == TV_LMB_OUT_OF_LOGINS) {
        // Repeating the login cannot help while the adapter has no login left, so this case gives
        // up without using the remaining retries.
        Adapter->ExtendedFlags |= TV_EF_NO_MORE_LOGINS;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvLoginHostDeviceIocbCB: login failed, LID in use, LID %04x, CS %x IoDescRetryCount %x MB0-2 %04x %04x %04x [%x %x]\n",
            h->LoopId, s.Status, TvSlotRetries(t), s.Mb[0], s.Mb[1], s.Mb[2], s.IoParam0,
            s.IoParam1);
        return TvLoginGiveUp(Adapter, Descriptor, t, s, "TvLoginHostDeviceIocbCB");
    } else if (s.Mb[0] == TV_LMB_ELS_REJECT &&
               (Adapter->ExtraFlags3 & TV_XF3_RETRY_HOST_ELS_REJECT)) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvLoginHostDeviceIocbCB: login failed, ELS Reject, LID %04x CS %x IoDescRetryCount %x MB0-2 %04x %04x %04x [%x %x]\n",
            h->LoopId, s.Status, TvSlotRetries(t), s.Mb[0], s.Mb[1], s.Mb[2], s.IoParam0,
            s.IoParam1);
        // The rejecting port gets time before the next attempt. Without the flag bit the same
        // reject falls to the last branch and ends the login.
        deferred = TRUE;
    } else {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvLoginHostDeviceIocbCB: login failed, LID %04x CS %x IoDescRetryCount %x MB0-2 %04x %04x %04x [%x %x]\n",
            h->LoopId, s.Status, TvSlotRetries(t), s.Mb[0], s.Mb[1], s.Mb[2], s.IoParam0,
            s.IoParam1);
        // Other failures, a timeout included, end a host login at the first attempt, whereas the
        // device completion defers and retries them.
        return TvLoginGiveUp(Adapter, Descriptor, t, s, "TvLoginHostDeviceIocbCB");
    }
    return TvLoginRetry(Adapter, Descriptor, t, deferred, "TvLoginHostDeviceIocbCB");
}

BOOLEAN TvCheckLoginTargetDeviceIocbCB(TvDeviceExtension* Adapter, TvIoDesc* Descriptor,
                                       PUCHAR Entry) {
    TvLoginTarget t = {};
    TvLoginStatus s = {};
    if (!TvIodBegin(Adapter, Descriptor, Entry, FALSE, "TvCheckLoginTargetDeviceIocbCB", "ADISC",
                    &t, &s)) {
        return TRUE;
    }
    TvDeviceDataEntry* d = &Adapter->DeviceDatabase[t.Index];
    // Success here is the plain completion alone; the mailbox form that the login routines also
    // accept is treated as a failure.
    if (s.Status == TV_LCS_COMPLETE) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvCheckLoginTargetDeviceIocbCB: ADISC CS %x\n", s.Status);
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvCheckLoginTargetDeviceIocbCB: Set device LID %04x DeviceIndex %03x PID %06x VP %02x ONLINE\n",
            d->LoopId, t.Index, Descriptor->PortId, d->VpIndex);
        if (Adapter->ExtraFlags5 & TV_XF5_IOCB_PRIORITY) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                (d->DeviceFlags & TV_DF_PRIORITY)
                    ? "TvCheckLoginTargetDeviceIocbCB: device %x LID %04x PID %06x VP %02x was marked with fabric priority support before\n"
                    : "TvCheckLoginTargetDeviceIocbCB: device %x LID %04x PID %06x VP %02x was marked with NO fabric priority support before\n",
                t.Index, d->LoopId, Descriptor->PortId, d->VpIndex);
        }
        // The existing login is still good, so the state is all that changes. Flags, retry count
        // and BusChange are left alone, unlike after a new login in TvSetDeviceOnline.
        d->DeviceState = TV_DS_ONLINE;
    } else if (s.IoParam0 == TV_LIOP_RESOURCE) {
        const UCHAR* n = d->PortName;
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvCheckLoginTargetDeviceIocbCB: Resource error, set PN %02x%02x%02x%02x%02x%02x%02x%02x LID %04x offline\n",
            n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], d->LoopId);
        d->DeviceState = TV_DS_OFFLINE;
        TvSetOfflineWord(Adapter, t);
    } else {
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvCheckLoginTargetDeviceIocbCB: Remote ADISC failed after retry, CS %x ES %x ignore LoginRCnt %x\n",
            s.Status, Entry[3], d->LoginRetryCnt);
        // A failed ADISC is not repeated. The device is queued for a full login, which the login
        // phase picks up, and the cleared count gives that login its whole allowance.
        d->DeviceFlags |= TV_DF_LOGIN_QUEUED;
        TvSetSlotRetries(t, 0);
    }
    return TRUE;
}

// Does not look up a database entry, because TvLogoutUnconfigured sends its request without making
// the entry name the descriptor. It returns TRUE for any status: a failed logout is not retried
// and the descriptor is released.
BOOLEAN TvLogoutPublicDeviceIocbCB(TvDeviceExtension* Adapter, TvIoDesc* Descriptor, PUCHAR Entry) {
    const USHORT status = FcReadLe16(Entry, TV_LE_STATUS);
    if (status == TV_LCS_COMPLETE) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvLogoutPublicDeviceIocbCB: Logout completed to PID %06x, CS %x\n",
                Descriptor->PortId, status);
        // Records that a login has been given back since the adapter ran out of them, as the
        // mailbox path in TvLogoutUnconfigured does.
        if (Adapter->ExtendedFlags & TV_EF_NO_MORE_LOGINS) {
            Adapter->ExtendedFlags |= TV_EF_LOGOUT_SINCE_NO_LOGINS;
        }
    }
    return TRUE;
}
