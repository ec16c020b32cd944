// The discovery driver of one adapter: the device-database update (own address and topology,
// the per-login time-out, the firmware's list of loop ports, the choice of the fabric update and
// the polled RSCN loop), the end of an interrupt-driven pass, the RSCN queue's consumer and the
// RSCN matching, and the device health checks the retry timer runs. No lock is taken: callers
// are serialised by start-up, the adapter DPC, the timer or response processing. Mailbox
// commands are synchronous; an entry index held across one is found again before it is used.
#include "tvport/core/mailbox.h"
#include "tvport/core/tv2xver.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/iodesc.h"
#include "tvport/mgmt/ioctl.h"

// AdapterFlags bits of discovery besides the named ones of the record.
#define TV_AF_FABRIC_NPIV 0x00002000      // the fabric supports NPIV (GET_ID)
#define TV_AF_RSCN_WAITING 0x01000000     // the event handler queued an RSCN
#define TV_XF5_RSCN_POSTPONED 0x00000800  // an RSCN waits for the name-server login

// VPFlags bits of the pass.
#define TV_VPF_NEW_VP TV_VPF_ID_REPORTED  // a new virtual port waits for its discovery
// TvIFProcComplete clears both bits together once the pass has no further active virtual port to
// visit.
#define TV_VPF_PASS_BITS (TV_VPF_ID_REPORTED | TV_VPF_FORMAT0_REPORTED)
// Consumed once: TvIFProcComplete or TvCheckOnlineDevice clears it and then calls
// TvCheckDeviceDatabaseVp directly, after the bus change has been notified.
#define TV_VPF_CHECK_DB_AFTER 0x00000040  // check the VP databases after the pass
// TvCheckDeviceDatabaseVp clears this on entry and sets it again itself when a mailbox command is
// outstanding or a query ends in a hard failure, which keeps the request alive for a later tick.
#define TV_VPF_CHECK_DB 0x00002000        // the timer checks the VP databases

// GET_ID mailbox 7.
#define TV_GETID_NPIV 0x0400
#define TV_GETID_VF_ID 0x1000
#define TV_GETID_FA_WWPN 0x4000
#define TV_GETID_VP_PRIORITY 0x8000

// Topologies (GET_ID mailbox 6).
#define TV_TOPO_PRIVATE_LOOP 0
#define TV_TOPO_PUBLIC_LOOP 1
#define TV_TOPO_POINT_TO_POINT 2
#define TV_TOPO_FABRIC 3
#define TV_TOPO_P2P_NO_FLOGI 4

#define TV_MBC_GET_PORT_DATABASE 0x0064
#define TV_MBC_GET_PORT_LIST 0x0075
#define TV_PORT_LIST_OPTIONS 4
#define TV_PORT_LIST_BYTES 0x2828  // 257 entries of 40 bytes
// Bit 15 must be tested on the raw word, since the mask drops it: 0x8005 & 0x07FF gives loop ID
// 0x0005 and the unusable mark is lost.
#define TV_LOOP_ID_MASK 0x07FF
#define TV_LOOP_ID_UNUSABLE 0x8000
#define TV_LOOP_ID_FABRIC_FIRST 0x07FC  // the fabric's own addresses: 0x7FC-0x7FE
#define TV_LOOP_ID_FABRIC_LAST 0x07FE
// TvDdbPortListEntry tests the narrower range 0x7FC-0x7FE first, before it touches the template,
// and this limit later, just before a device would be updated.
#define TV_LOOP_ID_WELL_KNOWN 0x07F0  // from here on no SCSI device
#define TV_LOOP_ID_NAME_SERVER 0x07FC
#define TV_PRLI3_RETRY 0x0100
#define TV_LOGIN_STATE_PRLI_COMPLETE 6

// Format 3 in the top byte and an address of zero. The queue code compares the whole word, so a
// format-3 word with a non-zero address still matches every public device but does not supersede
// earlier entries.
#define TV_RSCN_FABRIC_WIDE 0x03000000
#define TV_RSCN_FORMAT_PORT 0
#define TV_RSCN_FORMAT_AREA 1
#define TV_RSCN_FORMAT_DOMAIN 2
#define TV_RSCN_FORMAT_FABRIC 3

// It travels in the same ULONG as the TV_DISC_ answers, so its value must stay distinct from all
// of them. TvUpdateDeviceDatabase turns it into TV_DISC_DONE and it does not reach callers.
#define TV_DDB_GO_ON 0x100  // a step's answer: the update goes on with the next step

// One entry of the firmware's port list (hardware format, 40 bytes).
#pragma pack(push, 1)
struct TvPortListEntry {
    USHORT Flags;
    USHORT LoginState;
    // Traced only; matching and the template use PortId.
    UCHAR HardId[3];
    UCHAR Reserved0;
    // The reverse of the order in AdapterPortId and the device entries, where index 0 is the
    // domain. TvDdbPortListEntry swaps the bytes when it fills the template.
    UCHAR PortId[3];  // AL_PA, area, domain
    UCHAR SequenceId;
    USHORT PortTimer;
    USHORT LoopId;  // bits 0-10; bit 15 the entry is not usable
    USHORT ReceiveSize;
    USHORT Reserved1;
    USHORT PrliWord0;
    USHORT PrliWord3;   // bit 8 retry supported
    UCHAR PortName[8];  // least significant byte first
    UCHAR NodeName[8];
};
#pragma pack(pop)
// The entry is copied byte for byte out of the buffer the firmware writes, so a member that moves
// would silently read another field. The asserts pin the layout at compile time.
static_assert(FIELD_OFFSET(TvPortListEntry, LoginState) == 2);
static_assert(FIELD_OFFSET(TvPortListEntry, HardId) == 4);
static_assert(FIELD_OFFSET(TvPortListEntry, PortId) == 8);
static_assert(FIELD_OFFSET(TvPortListEntry, SequenceId) == 11);
static_assert(FIELD_OFFSET(TvPortListEntry, PortTimer) == 12);
static_assert(FIELD_OFFSET(TvPortListEntry, LoopId) == 14);
static_assert(FIELD_OFFSET(TvPortListEntry, ReceiveSize) == 16);
static_assert(FIELD_OFFSET(TvPortListEntry, PrliWord0) == 20);
static_assert(FIELD_OFFSET(TvPortListEntry, PrliWord3) == 22);
static_assert(FIELD_OFFSET(TvPortListEntry, PortName) == 24);
static_assert(FIELD_OFFSET(TvPortListEntry, NodeName) == 32);
static_assert(sizeof(TvPortListEntry) == 40, "port-list entries are 40 bytes");
// 257 * 40 = 10280 = 0x2828. The byte count goes to the firmware as the buffer length, so it must
// change together with the entry size and must not exceed the shared buffer.
static_assert(TV_PORT_LIST_BYTES == 257 * sizeof(TvPortListEntry));
static_assert(TV_PORT_LIST_BYTES <= TV_UNC_PORT_LIST_BYTES, "the list fits its buffer");

namespace {

// One past the last device entry in use; 0 without a database.
ULONG TvPopulatedEnd(TvDeviceExtension* Adapter) {
    // The bound is exclusive. Returning 0 without a database lets the loops over the entries run
    // zero times, so they need no null check of their own.
    return Adapter->DeviceDatabase != nullptr ? TvDeviceHighWater(Adapter) : 0;
}

// Polled between steps and between devices, so a long update stops at the next such point.
// TvIFProcComplete is where the request is taken back.
BOOLEAN TvAbortPending(const TvDeviceExtension* Adapter) {
    return (Adapter->AdapterFlags & TV_AF_ABORT_UPDATE) != 0;
}

// In this mode RSCN addresses are compared by the low four area bits and the AL_PA, see
// TvRscnWordMatches, and TvIFProcComplete logs out public devices that are offline.
BOOLEAN TvMapddb(const TvDeviceExtension* Adapter) {
    return (Adapter->AdapterFlags & TV_AF_MAPDDB) != 0;
}

// The queue is a ring: the slot after TV_RSCN_QUEUE_WORDS - 1 is 0. RscnOut equal to RscnIn means
// empty.
ULONG TvNextRscnSlot(ULONG Slot) {
    return (Slot + 1) % TV_RSCN_QUEUE_WORDS;
}

// The traces of an RSCN take: a duplicate skipped (at SameLevel), a fabric-wide entry found.
struct TvRscnTexts {
    USHORT SameLevel;
    PCSTR Same;
    PCSTR FabricWide;
};

// After Word was taken from slot *Out: *Out moves past it and its equal successors; the result
// is the slot of the last fabric-wide entry after them, TV_RSCN_QUEUE_WORDS when there is none.
ULONG TvSkipRscnRepeats(TvDeviceExtension* Adapter, ULONG Word, const TvRscnTexts& Texts,
                        PULONG Out) {
    // Slot *Out holds Word itself, so the comparison starts one further. Example: slots 5-9 hold A
    // A B F C with F fabric-wide and RscnIn 10. With Word A from slot 5, *Out becomes 7 and the
    // result is 8.
    ULONG out = TvNextRscnSlot(*Out);
    // Only neighbours are dropped: in A B A the second A stays queued. The test against RscnIn
    // comes first, because slots from there on hold no queued word.
    while (out != Adapter->RscnIn && Adapter->RscnQueue[out] == Word) {
        TvDebug(Texts.SameLevel, Adapter, Texts.Same, Word, out);
        out = TvNextRscnSlot(out);
    }
    // Slots run from 0 to TV_RSCN_QUEUE_WORDS - 1, so this value cannot be mistaken for a real
    // one.
    ULONG last = TV_RSCN_QUEUE_WORDS;
    for (ULONG i = out; i != Adapter->RscnIn; i = TvNextRscnSlot(i)) {
        // The scan goes on after a hit, because the last fabric-wide entry decides how much of the
        // queue can be skipped. Word itself is not looked at: a fabric-wide Word with no later one
        // behind it yields no slot.
        if (Adapter->RscnQueue[i] == TV_RSCN_FABRIC_WIDE) {
            TvDebug(TV_DBG_ERROR, Adapter, Texts.FabricWide, Adapter->RscnQueue[i], i);
            last = i;
        }
    }
    *Out = out;
    return last;
}

// Notification is due: after every pass (mode 2), or (mode 1) when devices were added and none
// went not ready; never in mode 0.
BOOLEAN TvNotificationDue(const TvDeviceExtension* Adapter) {
    // In mode 1 a single device that went not ready holds the notification back: AddedCount 2 with
    // NotReadyCount 0 is due, AddedCount 2 with NotReadyCount 1 is not.
    return Adapter->BusChangeMode >= 2 ||
           (Adapter->BusChangeMode == 1 && Adapter->NotReadyCount == 0 && Adapter->AddedCount > 0);
}

// The first active virtual port after the current one, or 0 when none follows.
USHORT TvNextActivePort(TvDeviceExtension* Adapter) {
    if (Adapter->VpTable == nullptr) {
        return 0;
    }
    // The search starts at 1 or above, so port 0 is never a hit and 0 is free to mean that none
    // follows. VpCount and MaxVp both bound the index into the table.
    for (ULONG p = (ULONG)Adapter->CurrentVpIndex + 1; p < Adapter->VpCount && p < Adapter->MaxVp;
         p++) {
        if (Adapter->VpTable[p].State == VP_STATE_ACTIVE) {
            return (USHORT)p;
        }
    }
    return 0;
}

// Format must take exactly twelve values in this order: the loop ID, eight port-name bytes and
// three port-ID bytes. A format string with another sequence would misread the arguments.
VOID TvTraceDevice(TvDeviceExtension* Adapter, USHORT Level, PCSTR Format,
                   const TvDeviceDataEntry* D) {
    const UCHAR* n = D->PortName;
    TvDebug(Level, Adapter, Format, D->LoopId, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7],
            D->PortId[0], D->PortId[1], D->PortId[2]);
}

BOOLEAN TvSameName(const UCHAR* A, const UCHAR* B) {
    for (ULONG i = 0; i < 8; i++) {
        if (A[i] != B[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// The entry that was at Index before a mailbox wait: still there, or moved down by a release in
// the meantime; NULL when it is gone.
TvDeviceDataEntry* TvRefindDevice(TvDeviceExtension* Adapter, ULONG Index, const UCHAR* PortName) {
    // The bound is read afresh, since entries may have been released while the mailbox command was
    // waited for.
    const ULONG end = TvPopulatedEnd(Adapter);
    // Walks down from Index, or from the last populated entry when the area has shrunk below it.
    // Index 2 with end 6 tries 2, 1, 0; Index 5 with end 4 tries 3, 2, 1, 0. Entries above Index
    // are not searched, because a release moves entries down.
    for (ULONG i = Index < end ? Index + 1 : end; i-- > 0;) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        if ((d->DeviceFlags & TV_DF_IN_USE) && TvSameName(d->PortName, PortName)) {
            return d;
        }
    }
    return nullptr;
}

// A logout by mailbox that went through: the device carries the logged-out bit, and a logout
// since the firmware ran out of logins is noted once.
VOID TvNoteLogout(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device) {
    // The bit is also the once-only guard: a repeated logout of a device that already carries it
    // leaves the adapter flags alone.
    if (!(Device->DeviceFlags & TV_DF_LOGGED_OUT)) {
        Device->DeviceFlags |= TV_DF_LOGGED_OUT;
        if (Adapter->ExtendedFlags & TV_EF_NO_MORE_LOGINS) {
            Adapter->ExtendedFlags |= TV_EF_LOGOUT_SINCE_NO_LOGINS;
        }
    }
}

// Logs Device (at Index) out by mailbox with the name-server state cleared for the call; the
// entry, found again afterwards (NULL when gone), or NULL with *Fatal after a hard failure.
TvDeviceDataEntry* TvLogoutForOffline(TvDeviceExtension* Adapter, ULONG Index,
                                      TvDeviceDataEntry* Device, BOOLEAN* Fatal) {
    // The name is copied to the stack because Device may point at another entry, or at a released
    // one, once the logout returns.
    UCHAR portName[8];
    RtlCopyMemory(portName, Device->PortName, 8);
    const ULONG savedSns = Adapter->SnsState;
    Adapter->SnsState = 0;
    const ULONG result = TvLogoutPublicDevice(Adapter, Device->VpIndex, Device->LoopId, 0);
    // Restored before the result is looked at, so the name-server state survives the hard failure
    // as well.
    Adapter->SnsState = savedSns;
    *Fatal = result == TV_DISC_FATAL;
    // NULL alone does not tell a hard failure from a device that was released, so callers must
    // test *Fatal before they test the pointer.
    if (*Fatal) {
        return nullptr;
    }
    TvDeviceDataEntry* d = TvRefindDevice(Adapter, Index, portName);
    // A logout that failed without being fatal still returns the entry, only without the
    // logged-out bit, so the callers go on and mark the device offline.
    if (d != nullptr && result == TV_DISC_DONE) {
        TvNoteLogout(Adapter, d);
    }
    return d;
}

// The end-of-pass scan of the populated area: the QoS slot of every device when QoS groups are
// on, and every device still not ready without a login under way reported gone, for the timer's
// count-down. Caller names the routine in the trace.
VOID TvScanForDisappeared(TvDeviceExtension* Adapter, PCSTR Caller) {
    const ULONG end = TvPopulatedEnd(Adapter);
    // The test for a non-zero group count also protects the modulo in the loop from a division by
    // zero.
    const BOOLEAN qos = (Adapter->Qom & TV_QOM_QOS_GROUPS) && Adapter->QosGroupCount != 0;
    for (ULONG i = 0; i < end; i++) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        if (!(d->DeviceFlags & TV_DF_IN_USE)) {
            continue;
        }
        if (qos) {
            // Device 7 with 3 groups gets 7 % 3 = 1. The mask confines the value to the low four
            // bits, so the upper four bits of the selector are not touched.
            d->QueueSelector |= (UCHAR)((i % Adapter->QosGroupCount) & 0x0F);
        }
        // A state of not ready with TV_DF_NOT_READY clear is what marks the device as gone; with
        // the flag set it is passed over here.
        if (d->DeviceState == TV_DS_NOT_READY && !(d->DeviceFlags & TV_DF_NOT_READY)) {
            const UCHAR* n = d->PortName;
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "%s: Device disappeared, LID %04x WWN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x\n",
                Caller, d->LoopId, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], d->PortId[0],
                d->PortId[1], d->PortId[2]);
            // The device keeps its entry and its state here. The flag makes the retry timer run
            // TvCheckOnlineDevice, which counts the device down and marks it offline at the end.
            Adapter->AdapterFlags |= TV_AF_CHECK_ONLINE;
        }
    }
}

// ---- the device-database update, step by step ---------------------------------------------------

// GET_ID: the adapter's own address, loop ID and topology, and what the fabric offers.
ULONG TvDdbGetId(TvDeviceExtension* Adapter) {
    TvMailboxWords in = {};
    TvMailboxWords mb = {};
    in[0] = TV_MBC_GET_ADAPTER_ID;
    // The fabric-assigned name arrives in mb[16] to mb[19], so 20 answer words are needed for it.
    // Those words are read further down under the same flag.
    const ULONG answers = (Adapter->ExtraFlags3 & TV_XF3_FABRIC_PORT_NAME) ? 20 : 14;
    if (!TvMailboxCommandEx(Adapter, mb, 11, answers, in)) {
        if (mb[0] == TV_MBS_FATAL) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateDeviceDatabase: GET_ID fatal error\n");
            return TV_DISC_FATAL;
        }
        if (mb[0] == TV_MBS_COMMAND_ERROR) {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvUpdateDeviceDatabase: GET_ID failed, Status %x Reason %x (1=LinkDown 5=NoFabric 7=FWnotRdy 1b=IDnotAcqd)\n",
                mb[0], mb[1]);
        }
        // With an abort pending the failure counts as a finished update, so the caller does not
        // treat it as an error. Either answer skips the remaining steps and the closing scan.
        return TvAbortPending(Adapter) ? TV_DISC_DONE : TV_DISC_FAILED;
    }
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) && (mb[7] & TV_GETID_VF_ID) &&
        Adapter->VpTable != nullptr) {
        Adapter->VpTable[0].VfId = mb[8];
    }
    if ((Adapter->ExtraFlags3 & TV_XF3_FABRIC_PORT_NAME) && (mb[7] & TV_GETID_FA_WWPN)) {
        UCHAR* w = Adapter->FabricAttachedWwpn;
        for (ULONG i = 0; i < 4; i++) {
            // Each word carries two name bytes, the high one first: 0x2100 becomes 0x21, 0x00. The
            // stored name is therefore most significant byte first, like PortName in a device
            // entry.
            w[2 * i] = (UCHAR)(mb[16 + i] >> 8);
            w[2 * i + 1] = (UCHAR)mb[16 + i];
        }
        TvDebug(TV_DBG_ALWAYS, Adapter,
                " TvUpdateDeviceDatabase: FA_WWPN : %02x %02x %02x %02x %02x %02x %02x %02x\n",
                w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    }
    // This bit is reported in the trace and not stored.
    if (Adapter->ExtraFlags5 & TV_XF5_IOCB_PRIORITY) {
        if (mb[7] & TV_GETID_VP_PRIORITY) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateDeviceDatabase: VP-based Fabric Priority is enabled\n");
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateDeviceDatabase: VP-based Fabric Priority is disabled\n");
        }
    }
    // The order is domain, area, AL_PA. With mb[3] = 0x0001 and mb[2] = 0x02EF the port ID is 01
    // 02 EF.
    Adapter->AdapterPortId[0] = (UCHAR)mb[3];
    Adapter->AdapterPortId[1] = (UCHAR)(mb[2] >> 8);
    Adapter->AdapterPortId[2] = (UCHAR)mb[2];
    Adapter->AdapterLoopId = mb[1];
    // The topology outlives this call: TvDdbSteps takes it for the rest of the update, and
    // TvCheckDeviceDatabaseVp later refuses to run unless it says fabric.
    Adapter->CurrRcpConfig = mb[6];
    TvDebug(
        TV_DBG_ALWAYS, Adapter,
        "TvUpdateDeviceDatabase: Adapter PID %02x%02x%02x LID %04x MB2 %04x MB3 %04x MB6 %04x MB7 %04x\n",
        Adapter->AdapterPortId[0], Adapter->AdapterPortId[1], Adapter->AdapterPortId[2], mb[1],
        mb[2], mb[3], mb[6], mb[7]);
    // Two flags record the same fact. Only the AdapterFlags bit needs clearing below, because
    // TvUpdateDeviceDatabase has already cleared TV_VPF_NPIV_FABRIC before the first step.
    if (mb[7] & TV_GETID_NPIV) {
        Adapter->VPFlags |= TV_VPF_NPIV_FABRIC;
        Adapter->AdapterFlags |= TV_AF_FABRIC_NPIV;
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvUpdateDeviceDatabase: Fabric Supports NPIV, VPFlags 0x%08x\n", Adapter->VPFlags);
    } else {
        Adapter->AdapterFlags &= ~TV_AF_FABRIC_NPIV;
    }
    return TV_DDB_GO_ON;
}

// The topology GET_ID reported: one without a usable port ends the update here.
ULONG TvDdbCheckTopology(TvDeviceExtension* Adapter, USHORT Topology) {
    // Answered as done and not as failed, but as an early end: the closing scan is skipped,
    // TV_AF_FULL_UPDATE stays set and UpdateDone is not raised.
    if (Topology == TV_TOPO_P2P_NO_FLOGI) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceDatabase: MB6 indicate HBA in P2P mode but FLOGI fails, skip port update\n");
        return TV_DISC_DONE;
    }
    // From here on the steps can rely on a topology of 0 to 3.
    if (Topology > TV_TOPO_P2P_NO_FLOGI) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvUpdateDeviceDatabase: GET_ID mb6 contains invalid value %x\n", Topology);
        return TV_DISC_FAILED;
    }
    if (TvAbortPending(Adapter)) {
        return TV_DISC_DONE;
    }
    const BOOLEAN fabric = Topology == TV_TOPO_PUBLIC_LOOP || Topology == TV_TOPO_FABRIC;
    // Public loop (1) and fabric (3) take the reserved base; private loop (0) and point to point
    // (2) count from 0.
    Adapter->LoopIdBase = fabric ? TV_LOOP_ID_RESERVED : 0;
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateDeviceDatabase: CurrRcpConfig %x\n",
            Adapter->CurrRcpConfig);
    return TV_DDB_GO_ON;
}

// GET_RETRY_COUNT: the fabric's R_A_TOV and the FDMI watchdog limit that follows from it.
ULONG TvDdbGetRetryCount(TvDeviceExtension* Adapter) {
    TvMailboxWords in = {};
    TvMailboxWords mb = {};
    in[0] = TV_MBC_GET_RETRY_COUNT;
    if (!TvMailboxCommandEx(Adapter, mb, 1, 8, in)) {
        if (mb[0] == TV_MBS_FATAL) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvUpdateDeviceDatabase: MBOX_CMD_GET_RETRY_COUNT fatal error\n");
            return TV_DISC_FATAL;
        }
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvUpdateDeviceDatabase: MBOX_CMD_GET_RETRY_COUNT failed, Status %x MB1 %x MB3 %x MB6 %x\n",
            mb[0], mb[1], mb[3], mb[6]);
        return TV_DISC_FAILED;
    }
    // mb[3] is ten times the value kept: 100 gives 10. The mask caps the result at 255.
    const USHORT ratov = (USHORT)((mb[3] / 10) & 0xFF);
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateDeviceDatabase: Login timeout, Old %x New %x\n",
            Adapter->LoginTimeout, ratov);
    Adapter->RATov = ratov;
    // Twice the time-out plus one: 10 gives 21. With the cap of 255 above, the largest value is
    // 511, which fits the USHORT.
    Adapter->FdmiTimeoutLmt = (USHORT)(2 * ratov + 1);
    return TV_DDB_GO_ON;
}

// The loop devices are found again by the port list: each loses its loop ID (and, unless it is
// bound by configuration, its port ID) and waits not ready. Public devices are the fabric
// update's.
VOID TvDdbPrepareLoopDevices(TvDeviceExtension* Adapter) {
    // The port ID is kept when configuration binds by it, and also during a virtual port's pass,
    // where CurrentVpIndex is not 0.
    const BOOLEAN keepPortId = (Adapter->AdapterFlags & TV_AF_CONFIG_REQUIRED) ||
                               (Adapter->ExtendedFlags & TV_EF_BIND_PID) ||
                               Adapter->CurrentVpIndex != 0;
    const ULONG end = TvPopulatedEnd(Adapter);
    for (ULONG i = 0; i < end; i++) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        if (!(d->DeviceFlags & TV_DF_IN_USE) || (d->DeviceFlags & TV_DF_PUBLIC)) {
            continue;
        }
        // The flag has to go, because TvScanForDisappeared ignores devices that carry it. A loop
        // device that is still not ready at the end of the update is then reported as gone.
        d->DeviceFlags &= ~TV_DF_NOT_READY;
        d->LoopId = TV_LOOP_ID_NONE;
        if (!keepPortId) {
            d->PortId[0] = d->PortId[1] = d->PortId[2] = 0;
        }
        // An offline device stays offline, so it does not enter the count-down again merely
        // because an update ran.
        if (d->DeviceState != TV_DS_OFFLINE) {
            d->DeviceState = TV_DS_NOT_READY;
        }
        const UCHAR* n = d->PortName;
        TvDebug(
            TV_DBG_FLOW, Adapter,
            "TvUpdateDeviceDatabase: Device info DF %x DS %x LID %04x WWN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x\n",
            d->DeviceFlags, d->DeviceState, d->LoopId, n[0], n[1], n[2], n[3], n[4], n[5], n[6],
            n[7], d->PortId[0], d->PortId[1], d->PortId[2]);
    }
}

// The names are printed from byte 7 down to byte 0 and the port ID from index 2 down, so the trace
// reads in the usual order and can be compared with the device traces.
VOID TvTracePortListEntry(TvDeviceExtension* Adapter, const TvPortListEntry* E) {
    const UCHAR* n = E->NodeName;
    const UCHAR* p = E->PortName;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceDatabase: NN %02x%02x%02x%02x%02x%02x%02x%02x LID %04x\n", n[7], n[6],
            n[5], n[4], n[3], n[2], n[1], n[0], E->LoopId);
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceDatabase: PN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x\n", p[7],
            p[6], p[5], p[4], p[3], p[2], p[1], p[0], E->PortId[2], E->PortId[1], E->PortId[0]);
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvUpdateDeviceDatabase: Flgs %04x LoginS %04x HId %02x%02x%02x SeqId %02x PTimer %04x RcvSize %04x PrliW0 %04x PrliW3 %04x\n",
        E->Flags, E->LoginState, E->HardId[0], E->HardId[1], E->HardId[2], E->SequenceId,
        E->PortTimer, E->ReceiveSize, E->PrliWord0, E->PrliWord3);
}

// One port-list entry: skipped, or handed to the polled update as a device-entry template.
ULONG TvDdbPortListEntry(TvDeviceExtension* Adapter, const TvPortListEntry* E, USHORT Topology) {
    TvTracePortListEntry(Adapter, E);
    const USHORT loopId = (USHORT)(E->LoopId & TV_LOOP_ID_MASK);
    // These entries are dropped before the template is touched, so NsTemplate still holds what the
    // entry before left in it.
    if (loopId >= TV_LOOP_ID_FABRIC_FIRST && loopId <= TV_LOOP_ID_FABRIC_LAST) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDatabase: Skip ID %x\n", loopId);
        return TV_DDB_GO_ON;
    }
    const UCHAR* own = Adapter->AdapterPortId;
    // The indexes run in opposite directions: E->PortId[2] and own[0] are the domain, E->PortId[1]
    // and own[1] the area. With the adapter at 01 02 EF, entry bytes E8 02 01 are on its loop and
    // E8 03 01 are not. A private loop has no domain or area to compare, so the test is left out
    // there.
    if (Topology != TV_TOPO_PRIVATE_LOOP && (E->PortId[2] != own[0] || E->PortId[1] != own[1])) {
        return TV_DDB_GO_ON;  // not on the adapter's own loop
    }
    TvDeviceDataEntry* t = &Adapter->NsTemplate;
    // The template is one scratch entry in the adapter, reused for each port. Without the
    // clearing, TV_DF_SEQUENTIAL set for one port would carry over to the next.
    TvZeroMemory(t, sizeof(*t));
    for (ULONG i = 0; i < 8; i++) {
        // Turns the firmware's least-significant-first name into the order of the device entries,
        // which TvSameName compares byte by byte.
        t->PortName[i] = E->PortName[7 - i];
        t->NodeName[i] = E->NodeName[7 - i];
    }
    t->PortId[0] = E->PortId[2];
    t->PortId[1] = E->PortId[1];
    t->PortId[2] = E->PortId[0];
    t->LoopId = loopId;
    t->VpIndex = (UCHAR)Adapter->CurrentVpIndex;
    if (E->PrliWord3 & TV_PRLI3_RETRY) {
        t->DeviceFlags |= TV_DF_SEQUENTIAL;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceDatabase: Retry enabled detected (%x), set DF %08x for Device %p LID %04x\n",
            E->PrliWord3, t->DeviceFlags, t, loopId);
    }
    // Tested on the raw word, as loopId has lost bit 15. The entry is not handed to the update;
    // the list goes on unless an abort is pending.
    if (E->LoopId & TV_LOOP_ID_UNUSABLE) {
        return TvAbortPending(Adapter) ? TV_DISC_FAILED : TV_DDB_GO_ON;
    }
    // TvDdbSteps does not read the port list in fabric topology, so in practice the loop ID
    // decides here.
    if (Topology == TV_TOPO_FABRIC || loopId >= TV_LOOP_ID_WELL_KNOWN) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDatabase: Skip ID %x\n", loopId);
        return TV_DDB_GO_ON;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDatabase: SCSI device at ID %x\n", loopId);
    // Only a hard failure or an abort ends the list. Any other answer is passed over, so one port
    // that cannot be updated does not keep the rest from being handled.
    const ULONG result = TvUpdateDeviceData(Adapter, t, 0);
    if (result == TV_DISC_FATAL) {
        return TV_DISC_FATAL;
    }
    return TvAbortPending(Adapter) ? TV_DISC_FAILED : TV_DDB_GO_ON;
}

// GET_PORT_LIST: the loop ports the firmware is logged in to, each entry in turn.
ULONG TvDdbPortList(TvDeviceExtension* Adapter, USHORT Topology) {
    // TvReadPortDatabase uses the same buffer for its answers, so the list is valid only until
    // that routine runs again.
    const PUCHAR list = Adapter->UncachedRegion[TV_UR_PORT_LIST];
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_PORT_LIST];
    TvMailboxWords in = {};
    TvMailboxWords mb = {};
    in[0] = TV_MBC_GET_PORT_LIST;
    in[1] = TV_PORT_LIST_OPTIONS;
    // The 64-bit address is spread over four words that are not in sequence. For
    // 0x0000000123456000, in[2] = 0x2345, in[3] = 0x6000, in[6] = 0 and in[7] = 0x0001.
    in[2] = (USHORT)(physical >> 16);
    in[3] = (USHORT)physical;
    in[6] = (USHORT)(physical >> 48);
    in[7] = (USHORT)(physical >> 32);
    in[8] = TV_PORT_LIST_BYTES;
    if (!TvMailboxCommandEx(Adapter, mb, 9, 2, in)) {
        if (mb[0] == TV_MBS_FATAL) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateDeviceDatabase: GET_PORT_LIST fatal error\n");
            return TV_DISC_FATAL;
        }
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateDeviceDatabase: GET_PORT_LIST failed, Status %x\n",
                mb[0]);
        return TV_DISC_FAILED;
    }
    // The firmware's count is trusted only as far as the buffer reaches.
    const ULONG bytes = mb[1] < TV_PORT_LIST_BYTES ? mb[1] : TV_PORT_LIST_BYTES;
    // An empty list is not an error: the loop below runs zero times, the loop devices stay not
    // ready, and on a public loop the fabric update still follows.
    if (bytes < sizeof(TvPortListEntry)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDatabase: Port List is empty, MB1 %x\n",
                mb[1]);
    }
    if (Topology == TV_TOPO_PRIVATE_LOOP || Topology == TV_TOPO_POINT_TO_POINT) {
        // Only bit 0 is rewritten; the other bits of BusChange keep what they held.
        Adapter->BusChange = (UCHAR)((Adapter->BusChange & ~1u) | (bytes >= 32 ? 1 : 0));
    }
    // A trailing partial entry is not read. With 100 bytes the offsets 0 and 40 are handled, and
    // 80 is not, since 80 + 40 exceeds 100.
    for (ULONG at = 0; at + sizeof(TvPortListEntry) <= bytes; at += sizeof(TvPortListEntry)) {
        if (TvAbortPending(Adapter)) {
            return TV_DISC_FAILED;
        }
        TvPortListEntry entry;
        // Works on a private copy, so the checks, the trace and the template all see the same
        // values even though the buffer belongs to the firmware's transfers.
        RtlCopyMemory(&entry, list + at, sizeof(entry));
        const ULONG result = TvDdbPortListEntry(Adapter, &entry, Topology);
        if (result != TV_DDB_GO_ON) {
            return result;
        }
    }
    return TV_DDB_GO_ON;
}

// The polled update while RSCNs are queued: one word per iteration, its duplicates skipped, and
// everything before the last fabric-wide entry superseded by it.
ULONG TvDdbPolledRscns(TvDeviceExtension* Adapter) {
    // RscnIn is read again in each round, so a word queued while an update runs is handled before
    // this returns.
    while (Adapter->RscnOut != Adapter->RscnIn) {
        ULONG out = Adapter->RscnOut % TV_RSCN_QUEUE_WORDS;
        const ULONG word = Adapter->RscnQueue[out];
        // Must be set before the update starts, because TvMatchRscnInfo compares devices with
        // CurrentRscn and not with the queue.
        Adapter->CurrentRscn = word;
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDatabase: Process RSCN %08x from index %x\n",
                word, out);
        static const TvRscnTexts texts = {
            TV_DBG_ERROR, "TvUpdateDeviceDatabase: Same RSCN %08x found @ index %x, skip it\n",
            "TvUpdateDeviceDatabase: Fabric wide RSCN %08x found @ index %x, save it\n"};
        const ULONG last = TvSkipRscnRepeats(Adapter, word, texts, &out);
        if (last != TV_RSCN_QUEUE_WORDS) {
            // Example: slots 0-2 hold P Q F with F fabric-wide and RscnIn 3. The first round takes
            // P, finds F at 2 and updates with the fabric-wide word. The second takes F itself,
            // finds nothing behind it, leaves RscnOut at 3 and the loop ends. TvIFProcRscnEntry
            // steps past the entry instead.
            out = last;  // the fabric-wide entry itself is taken again next
            Adapter->CurrentRscn = TV_RSCN_FABRIC_WIDE;
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceDatabase: Skip all RSCN entries before last fabric wide RSCN to index %x, skip it\n",
                out);
        }
        // Moved on before the update runs. If the update then fails hard or is aborted, the words
        // already taken are not offered again; the rest stay queued.
        Adapter->RscnOut = out;
        const ULONG result = TvUpdateFlPortsAllVps(Adapter);
        Adapter->CurrentRscn = 0;
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDatabase: New index %x, fabricWide %x\n",
                Adapter->RscnOut, last != TV_RSCN_QUEUE_WORDS ? 1 : 0);
        if (result == TV_DISC_FATAL) {
            return TV_DISC_FATAL;
        }
        if (TvAbortPending(Adapter)) {
            return TV_DISC_FAILED;
        }
    }
    return TV_DDB_GO_ON;
}

// The fabric update for a fabric topology: the new virtual port's, the remote-login check when
// nothing asks for more, the polled update in polling mode, else an interrupt-driven pass that
// ends in TvIFProcComplete.
ULONG TvDdbFabricUpdate(TvDeviceExtension* Adapter) {
    // The two shortcuts below apply only when no full update is asked for and no name-server
    // exchange is under way. Otherwise the whole fabric update runs.
    if (!(Adapter->AdapterFlags & TV_AF_FULL_UPDATE) && Adapter->SnsState == 0) {
        // The new port must be a real virtual port (index 1 or above, not TV_DB_NONE), and the
        // physical port must be the current one, so a pass that is already on a virtual port is
        // not interrupted.
        if ((Adapter->VPFlags & TV_VPF_NEW_VP) && Adapter->NewVpIndex >= 1 &&
            Adapter->NewVpIndex != TV_DB_NONE && Adapter->CurrentVpIndex == 0) {
            (VOID) TvUpdateFlPortsIntrNewVp(Adapter, Adapter->NewVpIndex);
            return TV_DISC_DONE;
        }
        // Zero means that no device had to be set to not ready, so the pass ends here with the
        // closing scan. Otherwise control falls through to the fabric update, which looks for the
        // devices again.
        if (TvCheckRemoteLogin(Adapter) == 0) {
            return TV_DDB_GO_ON;
        }
    }
    const BOOLEAN polling = (Adapter->AdapterFlags & TV_AF_POLLING) != 0;
    // The pass has only been started when this returns. The done answer skips the closing scan,
    // and TvIFProcComplete does the end-of-pass work when the responses are in.
    if (!polling) {
        Adapter->CurrentVpIndex = 0;
        (VOID) TvUpdateFlPortsIntrVp(Adapter, 0);
        return TV_DISC_DONE;
    }
    // Queued words go first and one at a time, since matching depends on CurrentRscn. With an
    // empty queue a single pass over all virtual ports is enough.
    if (Adapter->RscnOut != Adapter->RscnIn) {
        return TvDdbPolledRscns(Adapter);
    }
    const ULONG result = TvUpdateFlPortsAllVps(Adapter);
    if (result == TV_DISC_FATAL) {
        return TV_DISC_FATAL;
    }
    return TvAbortPending(Adapter) ? TV_DISC_FAILED : TV_DDB_GO_ON;
}

// Steps 2 to 13 of the update; TV_DDB_GO_ON when the pass ends here with its closing scan.
ULONG TvDdbSteps(TvDeviceExtension* Adapter) {
    // GET_ID has to come first: the topology selects the later steps, and the adapter's own
    // address filters the port list.
    ULONG result = TvDdbGetId(Adapter);
    if (result != TV_DDB_GO_ON) {
        return result;
    }
    (VOID) TvGetFabricNodeName(Adapter, TV_LOOP_ID_NAME_SERVER);
    // Taken once, so that the remaining steps all decide by the same topology.
    const USHORT topology = Adapter->CurrRcpConfig;
    result = TvDdbCheckTopology(Adapter, topology);
    if (result != TV_DDB_GO_ON) {
        return result;
    }
    result = TvDdbGetRetryCount(Adapter);
    if (result != TV_DDB_GO_ON) {
        return result;
    }
    // Must run before the port list is read. It takes the loop IDs away, so running it afterwards
    // would wipe out what the list had just established.
    TvDdbPrepareLoopDevices(Adapter);
    // A public loop takes both paths: its loop ports come from this list, and the fabric update
    // below finds the devices beyond the loop.
    if (topology != TV_TOPO_FABRIC) {
        result = TvDdbPortList(Adapter, topology);
        if (result != TV_DDB_GO_ON) {
            return result;
        }
    }
    // Without a fabric there is no name server to ask, so the update is complete once the port
    // list is through.
    if (topology == TV_TOPO_PRIVATE_LOOP || topology == TV_TOPO_POINT_TO_POINT) {
        return TV_DDB_GO_ON;
    }
    return TvDdbFabricUpdate(Adapter);
}

// RSCN address matching of one word against a device's port ID.
BOOLEAN TvRscnWordMatches(TvDeviceExtension* Adapter, ULONG Word, ULONG Format,
                          const TvDeviceDataEntry* D, USHORT Level, PCSTR Caller) {
    // The low 24 bits are domain, area and port; the top byte is the format. For 0x01020300 these
    // are domain 02, area 03, port 00. The format arrives separately, because the callers take it
    // from different places.
    const UCHAR domain = (UCHAR)(Word >> 16);
    const UCHAR area = (UCHAR)(Word >> 8);
    const UCHAR port = (UCHAR)Word;
    const UCHAR* id = D->PortId;
    const BOOLEAN mapddb = TvMapddb(Adapter);
    switch (Format) {
        case TV_RSCN_FORMAT_PORT:
            TvDebug(Level, Adapter, "%s: Matched if PORT RSCN %02x-%02x-%02x == PID %02x%02x%02x\n",
                    Caller, domain, area, port, id[0], id[1], id[2]);
            // With mapped addresses the domain and the upper area bits are ignored: RSCN 02-13-EF
            // matches port ID 05 23 EF, since both areas end in 3 and the AL_PA is equal.
            // Otherwise all three bytes must agree.
            return mapddb ? ((area & 0x0F) == (id[1] & 0x0F) && port == id[2])
                          : (domain == id[0] && area == id[1] && port == id[2]);
        case TV_RSCN_FORMAT_AREA:
            TvDebug(Level, Adapter, "%s: Matched if AREA RSCN %02x-%02x == PID %02x%02x(%02x)\n",
                    Caller, domain, area, id[0], id[1], id[2]);
            return mapddb ? (area & 0x0F) == (id[1] & 0x0F) : (domain == id[0] && area == id[1]);
        case TV_RSCN_FORMAT_DOMAIN:
            TvDebug(Level, Adapter, "%s: Matched if DOMAIN RSCN %02x == PID %02x(%02x%02x)\n",
                    Caller, domain, id[0], id[1], id[2]);
            // The domain is compared in full even with mapped addresses.
            return domain == id[0];
        // Every format other than port, area and domain counts as fabric-wide, so an unknown one
        // causes extra checking and not a missed device.
        default:
            TvDebug(Level, Adapter, "%s: Matched due to Fabric RSCN type\n", Caller);
            return TRUE;
    }
}

}  // namespace

// Adapter DPC, the timer or start-up; mailbox commands are issued and waited for here.
ULONG TvUpdateDeviceDatabase(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateDeviceDatabase: [BEG] \n");
    if (Adapter->AdapterFlags & TV_AF_MAILBOX_OUTSTANDING) {
        // Deferred to the adapter DPC: the outstanding command's owner is left alone.
        TvDebug(TV_DBG_ERROR, Adapter, " TvUpdateDeviceDatabase: MB cmd %x active, delay update\n",
                Adapter->SnsCmd);
        // This flag is what brings the update back: TvIFProcComplete also looks for it at the end
        // of a pass and then starts the update itself.
        Adapter->AdapterFlags |= TV_AF_PORT_UPDATE;
        Adapter->DpcRequested = 1;
        return TV_DISC_DONE;
    }
    // FwMinorSub packs two numbers, the minor one in the high byte: 0x0805 prints as 8.5.
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceDatabase: Risc %d.%d.%d (%x) Driver version %s\n",
            Adapter->FwMajor, Adapter->FwMinorSub >> 8, Adapter->FwMinorSub & 0xFF,
            Adapter->FirmwareAttributes, TV_DRIVER_VERSION);
    // Only a GET_ID answer sets this again, so an update that fails earlier leaves the adapter
    // without NPIV support and not with an outdated bit.
    Adapter->VPFlags &= ~TV_VPF_NPIV_FABRIC;
    const ULONG result = TvDdbSteps(Adapter);
    if (result != TV_DDB_GO_ON) {
        return result;
    }
    // Reached only when the steps ran to their end. It must come after them, because a device that
    // is still not ready at this point was not found again.
    TvScanForDisappeared(Adapter, "TvUpdateDeviceDatabase");
    // An update that failed, was aborted or went on by interrupt returned above with this flag
    // untouched, so the request for a full update is still there the next time.
    Adapter->AdapterFlags &= ~TV_AF_FULL_UPDATE;
    Adapter->UpdateDone = 1;
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateDeviceDatabase: [END] Successful, AS %x\n",
            Adapter->AdapterState);
    return TV_DISC_DONE;
}

// The end of an interrupt-driven pass (response processing, the timer or the DPC).
VOID TvIFProcComplete(TvDeviceExtension* Adapter) {
    if (Adapter->AdapterFlags & TV_AF_STOPPED) {
        return;
    }
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvIFProcComplete: EF %x SnsState %x SnsCBCmd %x Completed RSCN %08x\n",
            Adapter->ExtendedFlags, Adapter->SnsState, Adapter->SnsCmd, Adapter->CurrentRscn);
    // Determined before anything below changes CurrentVpIndex. The result serves both the decision
    // on CurrentRscn and the later choice between the next port and the end of the pass.
    const USHORT next = TvNextActivePort(Adapter);
    // The word is kept for the following virtual ports only if there is one and the word does not
    // concern a virtual port's own address.
    if (next == 0 || TvMatchRscnToActiveVp(Adapter, Adapter->CurrentRscn, 0)) {
        Adapter->CurrentRscn = 0;
    }
    if (TvAbortPending(Adapter)) {
        TvDebug(
            TV_DBG_FLOW, Adapter,
            "TvIFProcComplete: Abort port update, AF %x EF %x SnsState %x SnsCBCmd %x RscnInfo %x\n",
            Adapter->AdapterFlags, Adapter->ExtendedFlags, Adapter->SnsState, Adapter->SnsCmd,
            Adapter->CurrentRscn);
        // The abort is used up here and the login and name-server state is reset, so that the next
        // pass starts from idle. The devices are not looked at, because a pass that was cut short
        // says nothing about which of them are gone.
        Adapter->AdapterFlags &= ~TV_AF_ABORT_UPDATE;
        Adapter->SnsState = 0;
        Adapter->SnsCallback = nullptr;
        TvResetLoginState(Adapter);
        Adapter->IoDescUsage &= (USHORT)~TV_IOD_WAITING;
    } else {
        USHORT beg = 0;
        USHORT end = 0;
        // Without both tables the range stays 0 to 0 and the loop does nothing.
        if (Adapter->VpTable != nullptr && Adapter->DeviceDatabase != nullptr) {
            TvCurrentDeviceRange(Adapter, &beg, &end);
        }
        BOOLEAN noted = FALSE;
        for (ULONG i = beg; i < end; i++) {
            TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
            if (!(d->DeviceFlags & TV_DF_IN_USE)) {
                continue;
            }
            if (d->DeviceState == TV_DS_NOT_READY) {
                const UCHAR* n = d->PortName;
                TvDebug(
                    TV_DBG_FLOW, Adapter,
                    "TvIFProcComplete: Device disappeared, DF %x DS %x LID %02x WWN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x\n",
                    d->DeviceFlags, d->DeviceState, d->LoopId, n[0], n[1], n[2], n[3], n[4], n[5],
                    n[6], n[7], d->PortId[0], d->PortId[1], d->PortId[2]);
                // While I/O descriptors are in use this pass does not start the count-down; the
                // device just stays not ready.
                if (!TvIoDescsInUse(Adapter)) {
                    // Limits the trace to one line per pass. The flag below is set for each such
                    // device, which does no harm.
                    if (!noted) {
                        TvDebug(TV_DBG_FLOW, Adapter,
                                "TvIFProcComplete: Set flag to check for online devices\n");
                        noted = TRUE;
                    }
                    Adapter->AdapterFlags |= TV_AF_CHECK_ONLINE;
                }
            } else if (d->DeviceState == TV_DS_OFFLINE && TvMapddb(Adapter) &&
                       (d->DeviceFlags & TV_DF_PUBLIC)) {
                // The returned entry is not needed, since the loop does not touch the device
                // again. A logout that fails without being fatal just moves on to the next device.
                BOOLEAN fatal = FALSE;
                (VOID) TvLogoutForOffline(Adapter, i, d, &fatal);
                if (fatal) {
                    break;  // the engine has started the dump
                }
            }
        }
        // Must follow the loop: TvLogoutForOffline puts the saved name-server state back after
        // each logout, so clearing it earlier could be undone.
        Adapter->SnsState = 0;
        Adapter->SnsCallback = nullptr;
    }
    // What follows is in order of priority: queued RSCNs, a postponed update, the check for
    // vanished devices, then the bus-change notification. The first two return at once, because
    // they start new work that ends in its own completion.
    if (Adapter->RscnOut != Adapter->RscnIn) {
        // Cleared before the new pass starts, or an old abort request would end it at its first
        // test.
        Adapter->AdapterFlags &= ~(TV_AF_RSCN_WAITING | TV_AF_ABORT_UPDATE);
        TvIFProcRscnEntry(Adapter);
        return;
    }
    Adapter->CurrentRscn = 0;
    if (Adapter->AdapterFlags & TV_AF_PORT_UPDATE) {
        // The flag is cleared before the call and not after it: if a mailbox command is
        // outstanding, TvUpdateDeviceDatabase sets it again to postpone the work, and that request
        // must survive.
        Adapter->AdapterFlags &= ~(TV_AF_PORT_UPDATE | TV_AF_ABORT_UPDATE);
        (VOID) TvUpdateDeviceDatabase(Adapter);  // a fatal answer has started the dump
        return;
    }
    const BOOLEAN due = TvNotificationDue(Adapter);
    // Nothing is notified while the count-down is pending; TvCheckOnlineDevice does that when it
    // is over. AddedCount is left as it is on this path, because mode 1 needs it for that later
    // decision.
    if (Adapter->AdapterFlags & TV_AF_CHECK_ONLINE) {
        if (!due || TvIoDescsInUse(Adapter) || (Adapter->ExtendedFlags & TV_EF_DELAYED_UPDATE)) {
            return;
        }
        if (next != 0) {
            (VOID) TvUpdateFlPortsIntrVpNext(Adapter);
            return;
        }
        // No port is left, so the state of the pass is reset: the recorded RSCN words are
        // forgotten and the physical port is current again.
        Adapter->VPFlags &= ~TV_VPF_PASS_BITS;
        Adapter->VpRscnCount = 0;
        Adapter->CurrentVpIndex = 0;
        Adapter->NewVpIndex = TV_DB_NONE;
        Adapter->ExtendedFlags &= ~TV_EF_REGISTER_ONLY;
        return;
    }
    if (!due) {
        // The count belongs to one pass. Devices added now must not make a later pass look as if
        // it had added them.
        Adapter->AddedCount = 0;
        return;
    }
    if (!TvIoDescsInUse(Adapter)) {
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvIFProcComplete: BUS CHANGE NOTIFICATION nNotRdy %x nAdd %x\n",
                Adapter->NotReadyCount, Adapter->AddedCount);
        // The call moves the pass to the next virtual port and answers TV_DISC_NO_PORTS when there
        // is none, so the notification goes out once, after the last port. With a delayed update
        // pending the call is not made at all.
        if (!(Adapter->ExtendedFlags & TV_EF_DELAYED_UPDATE) &&
            TvUpdateFlPortsIntrVpNext(Adapter) == TV_DISC_NO_PORTS) {
            TvNotifyBusChange(Adapter, Adapter->BusChange);  // the VP buses follow
            Adapter->VPFlags &= ~TV_VPF_PASS_BITS;
            Adapter->NewVpIndex = TV_DB_NONE;
            Adapter->ExtendedFlags &= ~TV_EF_REGISTER_ONLY;
            Adapter->CurrentVpIndex = 0;
            Adapter->VpRscnCount = 0;
            if (Adapter->VPFlags & TV_VPF_CHECK_DB_AFTER) {
                // Cleared before the call, so the check runs once per request.
                Adapter->VPFlags &= ~TV_VPF_CHECK_DB_AFTER;
                TvCheckDeviceDatabaseVp(Adapter);
            }
        }
    }
    Adapter->AddedCount = 0;
}

// Adapter DPC, the timer or the end of a pass.
VOID TvIFProcRscnEntry(TvDeviceExtension* Adapter) {
    if (Adapter->ExtraFlags5 & TV_XF5_NS_LOGIN_NEEDED) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvIFProcRscnEntry: Name Server logged out, postponing processing RSCN. Restart processing RSCN when Name Server is logged back in\n");
        // The word stays in the queue, as RscnOut has not moved; the flag records that a new start
        // is owed once the login is back.
        Adapter->ExtraFlags5 |= TV_XF5_RSCN_POSTPONED;
        // A re-login given up after 21 failures starts afresh with the RSCN that waits for it.
        if (Adapter->LoginNSRetryCnt > 20) {
            Adapter->LoginNSRetryCnt = 0;
            Adapter->LoginNSTickCnt = 0;
        }
        return;
    }
    if (Adapter->RscnOut == Adapter->RscnIn) {
        Adapter->CurrentRscn = 0;
        return;
    }
    ULONG out = Adapter->RscnOut % TV_RSCN_QUEUE_WORDS;
    const ULONG word = Adapter->RscnQueue[out];
    // Needed before the pass begins, as TvMatchRscnInfo reads it for the physical port.
    Adapter->CurrentRscn = word;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvIFProcRscnEntry: Process RSCN %08x (Type %x D:A:P %02x:%02x:%02x) from index %x\n",
            word, word >> 24, (word >> 16) & 0xFF, (word >> 8) & 0xFF, word & 0xFF, out);
    static const TvRscnTexts texts = {
        TV_DBG_FLOW, "TvIFProcRscnEntry: Skipping, same RSCN %08x found @ index %x\n",
        "TvIFProcRscnEntry: Save fabric wide RSCN %08x found @ index %x\n"};
    const ULONG last = TvSkipRscnRepeats(Adapter, word, texts, &out);
    if (last != TV_RSCN_QUEUE_WORDS) {
        Adapter->CurrentRscn = TV_RSCN_FABRIC_WIDE;
        // Unlike the polled loop, this steps past the fabric-wide entry, because the pass started
        // below already covers it. Example: slots 3-6 hold P P F Q with F fabric-wide. The repeat
        // moves out to 5, last is 5 and out becomes 6, so Q is left for the next pass.
        out = TvNextRscnSlot(last);
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvIFProcRscnEntry: Skip all RSCN entries before last fabric wide RSCN @ index %x\n",
            last);
    }
    // Moved on before the pass is started, so its completion in TvIFProcComplete sees only the
    // words that are still to be handled.
    Adapter->RscnOut = out;
    // Records the word as it is acted on, already replaced by the fabric-wide one where that
    // applies, for TvMatchVpRscnInfo during the virtual ports' turns. When the list is full the
    // word is not recorded, but the physical port still handles it.
    if (Adapter->VpRscnList != nullptr && Adapter->VpRscnCount < TV_RSCN_QUEUE_WORDS) {
        Adapter->VpRscnList[Adapter->VpRscnCount++] = Adapter->CurrentRscn;
    }
    // Each RSCN starts again at the physical port; the virtual ports follow from TvIFProcComplete.
    Adapter->CurrentVpIndex = 0;
    (VOID) TvUpdateFlPortsIntrVp(Adapter, 0);
    TvDebug(TV_DBG_FLOW, Adapter, "TvIFProcRscnEntry: New index %x, fabricWide %x\n",
            Adapter->RscnOut, 0);
}

// Any context of discovery; reads only the RSCN words and the template.
BOOLEAN TvMatchRscnInfo(TvDeviceExtension* Adapter, const TvDeviceDataEntry* Template,
                        ULONG Format) {
    // RSCNs come from the fabric, so a device that is not public never matches.
    if (!(Template->DeviceFlags & TV_DF_PUBLIC)) {
        return FALSE;
    }
    // The physical port handles one word per pass, but several may have gone by before a virtual
    // port has its turn. It is therefore matched against all the recorded words and not only
    // CurrentRscn.
    if (Adapter->CurrentVpIndex != 0 && Adapter->VpRscnCount > 0) {
        return TvMatchVpRscnInfo(Adapter, Template);
    }
    // The format sits in bits 8-15 of the argument, not in the word's top byte: 0x0100 means an
    // area RSCN.
    return TvRscnWordMatches(Adapter, Adapter->CurrentRscn, (Format >> 8) & 0xFF, Template,
                             TV_DBG_FLOW, "TvMatchRscnInfo");
}

BOOLEAN TvMatchVpRscnInfo(TvDeviceExtension* Adapter, const TvDeviceDataEntry* Template) {
    if (!(Template->DeviceFlags & TV_DF_PUBLIC)) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvMatchVpRscnInfo: not fabric\n");
        return FALSE;
    }
    // The count is limited to the list's capacity before it serves as a loop bound; without a list
    // it becomes 0 and nothing matches.
    ULONG count =
        Adapter->VpRscnCount < TV_RSCN_QUEUE_WORDS ? Adapter->VpRscnCount : TV_RSCN_QUEUE_WORDS;
    if (Adapter->VpRscnList == nullptr) {
        count = 0;
    }
    for (ULONG i = 0; i < count; i++) {
        const ULONG word = Adapter->VpRscnList[i];
        // Here each word brings its own format in the top byte. One fabric-wide word in the list
        // is enough to match every public device.
        if (TvRscnWordMatches(Adapter, word, word >> 24, Template, TV_DBG_STARTUP,
                              "TvMatchVpRscnInfo")) {
            return TRUE;
        }
    }
    return FALSE;
}

// Interrupt side (DIRQL) or discovery; Mark records the match in the port's slot flags.
BOOLEAN TvMatchRscnToActiveVp(TvDeviceExtension* Adapter, ULONG Word, ULONG Mode) {
    // A fabric-wide word names no particular port, and with fewer than two ports there is no
    // virtual one, so neither can match.
    if ((Word >> 24) == TV_RSCN_FORMAT_FABRIC || Adapter->VpCount < 2 ||
        Adapter->VpTable == nullptr) {
        return FALSE;
    }
    const UCHAR domain = (UCHAR)(Word >> 16);
    const UCHAR area = (UCHAR)(Word >> 8);
    const UCHAR port = (UCHAR)Word;
    // Starts at 1: the physical port's own address is not considered.
    for (ULONG p = 1; p < Adapter->VpCount && p < Adapter->MaxVp; p++) {
        TvVpTableEntry* vp = &Adapter->VpTable[p];
        if (vp->State != VP_STATE_ACTIVE) {
            continue;
        }
        // The full address is compared whatever the format says, and only this exact match may set
        // the mark.
        if (vp->PortId[0] == domain && vp->PortId[1] == area && vp->PortId[2] == port) {
            if (Mode != 0) {
                vp->VpSlotFlags |= TV_VPS_RSCN_OWN_ID;
            }
            return TRUE;
        }
        // Word 0x01020300 against a port at 02 03 05: the exact test fails on 05 against 00, the
        // area test succeeds, and the result is TRUE without a mark.
        if ((Word >> 24) == TV_RSCN_FORMAT_AREA && vp->PortId[0] == domain &&
            vp->PortId[1] == area) {
            return TRUE;
        }
    }
    return FALSE;
}

// ---- device health: the retry timer's checks ----------------------------------------------------

// Retry timer (DISPATCH), each tick while devices are to be checked.
BOOLEAN TvCheckOnlineDevice(TvDeviceExtension* Adapter, ULONG Unused) {
    UNREFERENCED_PARAMETER(Unused);
    TvDebug(TV_DBG_FLOW, Adapter, "TvCheckOnlineDevice: [BEG]\n");
    // Becomes TRUE as soon as one device still has retries left, which puts off the notification
    // until the last count-down has ended.
    BOOLEAN counting = FALSE;
    const ULONG end = TvPopulatedEnd(Adapter);
    for (ULONG i = 0; i < end; i++) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        if (!(d->DeviceFlags & TV_DF_IN_USE) || d->DeviceState != TV_DS_NOT_READY) {
            continue;
        }
        // With PortDownRetryCount 30, thirty calls raise the counter from 0 to 30 and the next one
        // takes the device offline. With 0 it goes offline at the first call.
        if (d->LoginRetryCnt < Adapter->PortDownRetryCount) {
            d->LoginRetryCnt++;
            TvDebug(
                TV_DBG_FLOW, Adapter,
                "TvCheckOnlineDevice: PID %02x%02x%02x AF %x PortDownRCnt %d LoginRetryCnt %d\n",
                d->PortId[0], d->PortId[1], d->PortId[2], Adapter->AdapterFlags,
                Adapter->PortDownRetryCount, d->LoginRetryCnt);
            counting = TRUE;
            continue;
        }
        // The firmware is asked to log out of public devices before they are marked. Other devices
        // are marked without a mailbox command.
        if (d->DeviceFlags & TV_DF_PUBLIC) {
            BOOLEAN fatal = FALSE;
            d = TvLogoutForOffline(Adapter, i, d, &fatal);
            if (fatal) {
                TvRCPDebugDump24(Adapter, 0);  // the dump ends in recovery
                return FALSE;
            }
            if (d == nullptr) {
                continue;  // released while the logout was waited for
            }
        }
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvCheckOnlineDevice: Mark device OFFLINE LID %04x DF %08x DS %x LoginRetryCnt %d PortDownRCnt %d AS %x DeviceIndex %03x PID %02x%02x%02x VP %02x\n",
            d->LoopId, d->DeviceFlags, d->DeviceState, d->LoginRetryCnt,
            Adapter->PortDownRetryCount, Adapter->AdapterState,
            (ULONG)(d - Adapter->DeviceDatabase), d->PortId[0], d->PortId[1], d->PortId[2],
            d->VpIndex);
        d->DeviceFlags &= ~TV_DF_NOT_READY;
        d->IoDescSlot &= TV_IOD_INDEX_NONE;
        d->DeviceState = TV_DS_OFFLINE;
        // Starts from zero, so that a device which comes back and vanishes again gets the full
        // number of retries.
        d->LoginRetryCnt = 0;
        FcWriteLe32(d->ReportedLuns, 0, 0);  // OfflineWord
    }
    if (counting) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvCheckOnlineDevice: [END] [AF %x]\n",
                Adapter->AdapterFlags);
        // TV_AF_CHECK_ONLINE is still set at this point, so the next tick continues the count.
        return TRUE;
    }
    // No device is left to count, so the timer need not call again until a later pass sets the
    // flag.
    Adapter->AdapterFlags &= ~TV_AF_CHECK_ONLINE;
    if (TvNotificationDue(Adapter) && !TvIoDescsInUse(Adapter) &&
        !(Adapter->IoDescUsage & TV_IOD_WAITING)) {
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvCheckOnlineDevice: BUS_CHANGE_NOTIFICATION nNotRdy %x nAdd %x\n",
                Adapter->NotReadyCount, Adapter->AddedCount);
        TvNotifyBusChange(Adapter, 1);
        // The state of the pass is reset only when no active port follows the current one;
        // otherwise the remaining ports still need the recorded RSCN words.
        if (TvNextActivePort(Adapter) == 0) {
            Adapter->CurrentVpIndex = 0;
            Adapter->NewVpIndex = TV_DB_NONE;
            Adapter->VpRscnCount = 0;
            if (Adapter->VPFlags & TV_VPF_CHECK_DB_AFTER) {
                Adapter->VPFlags &= ~TV_VPF_CHECK_DB_AFTER;
                TvCheckDeviceDatabaseVp(Adapter);
            }
        }
    }
    // Cleared whether or not a notification went out, so the devices are not counted again in the
    // next decision.
    Adapter->AddedCount = 0;
    return TRUE;
}

// Retry timer (DISPATCH), once the link stayed down longer than LinkDownTimeout.
BOOLEAN TvMarkDeviceOffline(TvDeviceExtension* Adapter, ULONG Unused) {
    UNREFERENCED_PARAMETER(Unused);
    TvDebug(TV_DBG_FLOW, Adapter, "TvMarkDeviceOffline: [BEG]\n");
    const ULONG end = TvPopulatedEnd(Adapter);
    for (ULONG i = 0; i < end; i++) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        if (!(d->DeviceFlags & TV_DF_IN_USE)) {
            continue;
        }
        // Tested for each device and not once before the loop, as each logout waits for the
        // mailbox. Devices already marked stay offline, and the code after the loop still runs.
        if (Adapter->AdapterState == TV_AS_PORT_UPDATE) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvMarkDeviceOffline: LoodDownCount expires, but HBA is port updating, abort logging out and marking devices OFFLINE\n");
            break;
        }
        // A device that is already offline needs no second logout, but it still passes through the
        // marking below and is counted.
        if ((d->DeviceFlags & TV_DF_PUBLIC) && d->DeviceState != TV_DS_OFFLINE) {
            BOOLEAN fatal = FALSE;
            d = TvLogoutForOffline(Adapter, i, d, &fatal);
            if (fatal) {
                TvRCPDebugDump24(Adapter, 0);  // the dump ends in recovery
                return FALSE;
            }
            if (d == nullptr) {
                continue;
            }
        }
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvMarkDeviceOffline: LID %04x marked OFFLINE LipLoginCnt %x RetryCnt %x LoginTimeout %x wDeviceIndex %03x PID %02x%02x%02x VP %02x\n",
            d->LoopId, d->LoginRetryCnt, d->IoDescSlot >> TV_IOD_SLOT_RETRY_SHIFT,
            Adapter->LoginTimeout, (ULONG)(d - Adapter->DeviceDatabase), d->PortId[0], d->PortId[1],
            d->PortId[2], d->VpIndex);
        d->DeviceState = TV_DS_OFFLINE;
        FcWriteLe32(d->ReportedLuns, 0, 0);  // OfflineWord
        // Loop addresses may be assigned anew when the link returns, so the old ones are forgotten
        // and the port list supplies them again. Public devices keep both values.
        if (!(d->DeviceFlags & TV_DF_PUBLIC)) {
            d->LoopId = TV_LOOP_ID_NONE;
            d->PortId[0] = d->PortId[1] = d->PortId[2] = 0;
        }
        Adapter->NotReadyCount++;
    }
    Adapter->LinkDownTimerArmed = 0;
    // In the other modes nothing is announced here, and NotReadyCount keeps its value for
    // TvNotificationDue.
    if (Adapter->BusChangeMode >= 2) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvMarkDeviceOffline: nNotRdy %x \n",
                Adapter->NotReadyCount);
        Adapter->NotReadyCount = 0;
        TvNotifyBusChange(Adapter, 1);
    }
    return TRUE;
}

// Adapter DPC or the timer: asks the firmware for the login state of every public device.
ULONG TvCheckRemoteLogin(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvCheckRemoteLogin: [BEG] \n");
    ULONG result = 0;
    // The end is computed in every round, because a release during a mailbox wait can shrink the
    // populated area.
    for (ULONG i = 0; i < TvPopulatedEnd(Adapter); i++) {
        // An abort ends the queries early; the result then covers only the devices asked so far.
        if (TvAbortPending(Adapter)) {
            break;
        }
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
        if (!(d->DeviceFlags & TV_DF_IN_USE) || !(d->DeviceFlags & TV_DF_PUBLIC)) {
            continue;
        }
        const ULONG vp = d->VpIndex;
        // A device of an inactive virtual port is not queried. The range tests come before the
        // table access, so port 0 and an index beyond the table skip the lookup and are queried.
        if (vp >= 1 && vp < Adapter->VpCount && vp < Adapter->MaxVp &&
            Adapter->VpTable[vp].State != VP_STATE_ACTIVE) {
            continue;
        }
        TvTraceDevice(
            Adapter, TV_DBG_ERROR,
            "TvCheckRemoteLogin: GetLoginState for LID %04x WWN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x\n",
            d);
        UCHAR portName[8];
        RtlCopyMemory(portName, d->PortName, 8);
        USHORT state = 0;
        const ULONG query = TvGetLoginState(Adapter, (USHORT)vp, d->LoopId, &state);
        // d must not be used between the query and this line, as the entry may have moved while
        // the command was waited for.
        d = TvRefindDevice(Adapter, i, portName);
        if (d == nullptr) {
            continue;
        }
        // A device passes only if the query succeeded, the firmware reports the login complete and
        // the driver has it online. A device that is logged in at the firmware but offline here is
        // thus set to not ready too, so that it is taken up again.
        if (query != TV_DISC_DONE || state != TV_LOGIN_STATE_PRLI_COMPLETE ||
            d->DeviceState != TV_DS_ONLINE) {
            d->DeviceState = TV_DS_NOT_READY;
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvCheckRemoteLogin: Set LID %04x to not ready and RetStatus %02x for login\n",
                    d->LoopId, query);
            // One such device is enough to make TvDdbFabricUpdate go on to the fabric update.
            result = 1;
        } else {
            (VOID) TvZcsmiAssignQoSTag(Adapter, d);
        }
    }
    return result;
}

namespace {

// GET_PORT_DATABASE of one device into the port-list buffer; the mailbox status.
USHORT TvReadPortDatabase(TvDeviceExtension* Adapter, const TvDeviceDataEntry* D) {
    // Each call overwrites the port-list buffer, so the caller has to read the answer before the
    // next query.
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_PORT_LIST];
    TvMailboxWords in = {};
    TvMailboxWords mb = {};
    in[0] = TV_MBC_GET_PORT_DATABASE;
    in[1] = D->LoopId;
    in[2] = (USHORT)(physical >> 16);
    in[3] = (USHORT)physical;
    in[6] = (USHORT)(physical >> 48);
    in[7] = (USHORT)(physical >> 32);
    in[9] = D->VpIndex;
    // Success is reported as TV_MBS_COMPLETE whatever mb[0] holds, so the caller can tell every
    // outcome apart by one value.
    return TvMailboxCommandEx(Adapter, mb, 11, 2, in) ? (USHORT)TV_MBS_COMPLETE : mb[0];
}

// A device to check: its port is marked for checking (the physical port, or an active virtual
// port), or its port index lies beyond the table.
BOOLEAN TvPortMarkedForCheck(TvDeviceExtension* Adapter, ULONG Vp) {
    // Must precede the table access below. The caller has made sure that VpTable exists.
    if (Vp >= Adapter->MaxVp) {
        return TRUE;
    }
    const TvVpTableEntry* port = &Adapter->VpTable[Vp];
    return (Vp == 0 || port->State == VP_STATE_ACTIVE) && (port->VpSlotFlags & TV_VPS_PORT_UPDATE);
}

}  // namespace

// Retry timer (DISPATCH), when VPFlags bit 13 asks for it.
VOID TvCheckDeviceDatabaseVp(TvDeviceExtension* Adapter) {
    // The request is taken back first; the paths that need another try set it again. In a topology
    // other than fabric it simply lapses.
    Adapter->VPFlags &= ~TV_VPF_CHECK_DB;
    if (Adapter->CurrRcpConfig != TV_TOPO_FABRIC || TvAbortPending(Adapter) ||
        Adapter->VpTable == nullptr) {
        return;
    }
    const BOOLEAN mailbox = (Adapter->AdapterFlags & TV_AF_MAILBOX_OUTSTANDING) != 0;
    const BOOLEAN full = (Adapter->AdapterFlags & TV_AF_FULL_UPDATE) != 0;
    // When a full update is due the check does not wait for the mailbox: it issues no command then
    // and goes straight to clearing the marks.
    if (mailbox && !full) {
        Adapter->VPFlags |= TV_VPF_CHECK_DB;  // next tick, marks kept
        return;
    }
    BOOLEAN retry = FALSE;
    BOOLEAN anyNotReady = FALSE;
    // Otherwise no device is queried, and control goes on to the clearing of the marks.
    if (!full && Adapter->SnsState == 0) {
        for (ULONG i = 0; i < TvPopulatedEnd(Adapter); i++) {
            TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
            if (!(d->DeviceFlags & TV_DF_IN_USE) || !(d->DeviceFlags & TV_DF_PUBLIC) ||
                !TvPortMarkedForCheck(Adapter, d->VpIndex)) {
                continue;
            }
            TvTraceDevice(
                Adapter, TV_DBG_FLOW,
                "TvCheckDeviceDatabaseVp: GetLoginState for LID %04x WWN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x\n",
                d);
            UCHAR portName[8];
            RtlCopyMemory(portName, d->PortName, 8);
            const USHORT status = TvReadPortDatabase(Adapter, d);
            if (status == TV_MBS_FATAL) {
                TvDebug(TV_DBG_ALWAYS, Adapter,
                        "TvCheckDeviceDatabaseVp: GET_PORT_DATABASE fatal error\n");
                // The port marks are kept as well, because the return below skips their clearing,
                // so the next run checks the same ports.
                Adapter->VPFlags |= TV_VPF_CHECK_DB;
                retry = TRUE;
                break;
            }
            d = TvRefindDevice(Adapter, i, portName);
            if (d == nullptr) {
                continue;
            }
            if (status == TV_MBS_COMPLETE) {
                const PUCHAR db = Adapter->UncachedRegion[TV_UR_PORT_LIST];
                USHORT w[14];
                // The fourteen words are read for the trace; the decision below uses byte 2 of the
                // buffer alone.
                for (ULONG k = 0; k < 14; k++) {
                    w[k] = FcReadLe16(db, 2 * k);
                }
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvCheckDeviceDatabaseVp: LID %04x Data %04x%04x%04x%04x %04x%04x %04x%04x%04x%04x %04x%04x%04x%04x\n",
                    d->LoopId, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10],
                    w[11], w[12], w[13]);
                // Byte 2 is the login state. A device counts as good only if that is 6 and the
                // driver has it online; the same rule as in TvCheckRemoteLogin.
                if (db[2] != TV_LOGIN_STATE_PRLI_COMPLETE || d->DeviceState != TV_DS_ONLINE) {
                    TvDebug(TV_DBG_ALWAYS, Adapter,
                            "TvCheckDeviceDatabaseVp: Set LID %04x to not ready for login\n",
                            d->LoopId);
                    d->DeviceState = TV_DS_NOT_READY;
                    anyNotReady = TRUE;
                }
                continue;
            }
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvCheckDeviceDatabaseVp: GET_PORT_DATABASE failed, Status %x\n", status);
            // A rejected parameter is what an offline device may well produce, so it stays
            // offline. Any other failure, or the same one for a device not offline, sets it to not
            // ready.
            if (!(status == TV_MBS_PARAMETER_ERROR && d->DeviceState == TV_DS_OFFLINE)) {
                d->DeviceState = TV_DS_NOT_READY;
                anyNotReady = TRUE;
            }
        }
    }
    if (retry) {
        return;
    }
    // Clears the marks of all ports, active or not. This has to wait until the loop is finished,
    // because the marks choose which devices it queries.
    for (ULONG p = 0; p < Adapter->MaxVp; p++) {
        Adapter->VpTable[p].VpSlotFlags &= (USHORT)~TV_VPS_PORT_UPDATE;
    }
    // The scan turns the not-ready states set above into a count-down by TvCheckOnlineDevice.
    if (anyNotReady) {
        TvScanForDisappeared(Adapter, "TvCheckDeviceDatabaseVp");
    }
}

// Retry timer (DISPATCH), while the name-server query is to be retried.
BOOLEAN TvCheckNameServer(TvDeviceExtension* Adapter, ULONG Unused) {
    UNREFERENCED_PARAMETER(Unused);
    TvDebug(TV_DBG_FLOW, Adapter, "TvCheckNameServer: [BEG]\n");
    // Tested before the retry, so the limit itself is not tried: with a limit of 8 the updates run
    // at 0 and 4, and the call that finds 8 ends the retries.
    if (Adapter->NameServerRetrySeconds >= Adapter->NameServerRetryLimit) {
        Adapter->NameServerRetryState = 3;
        Adapter->NameServerRetrySeconds = 0;
        return TRUE;
    }
    // The update runs at 0, 4, 8 and so on; the calls in between only count.
    if (Adapter->NameServerRetrySeconds % 4 == 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvCheckNameServer: Retry name server query, %d seconds \n",
                Adapter->NameServerRetrySeconds);
        // While the link is down nothing is queried, but the seconds go on counting, so the
        // retries still come to an end.
        if (Adapter->AdapterState != TV_AS_LINK_DOWN) {
            const ULONG result = TvUpdateDeviceDatabase(Adapter);
            if (result == TV_DISC_FATAL) {
                TvDebug(TV_DBG_ALWAYS, Adapter,
                        "TvCheckNameServer: Retry name server failed, reinit HBA!\n");
                TvRCPDebugDump24(Adapter, 0);
                return FALSE;
            }
            if (result == TV_DISC_DONE) {
                // Only a complete update makes the adapter ready.
                Adapter->AdapterState = TV_AS_READY;
                Adapter->LoopDownCount = 0;
                Adapter->LinkDownTimerArmed = 1;
            }
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvCheckNameServer: pDevExt->AdapterState %x!\n",
                    Adapter->AdapterState);
        }
    }
    // Also reached after an update that failed without being fatal, which is then tried again four
    // counts later. The fatal path returns before this line.
    Adapter->NameServerRetrySeconds++;
    return TRUE;
}
