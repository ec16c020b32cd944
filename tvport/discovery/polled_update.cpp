// The synchronous half of discovery: requests handed to the firmware by the mailbox command
// EXECUTE_COMMAND_IOCB, waited for in the caller's context. Callers serialise mailbox commands
// (start-up, the start-I/O lock, the adapter DPC or the timer); no lock is taken here.
#include "tvport/core/mailbox.h"
#include "tvport/core/textlib.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"
#include "tvport/discovery/iodesc.h"
#include "tvport/mgmt/ioctl.h"

// Brings the device database in line with the fabric, one mailbox command at a time.
// TvUpdateFlPortsAllVps selects each port through CurrentVpIndex, TvUpdateFlPorts checks the
// fabric port and fetches a port list, and the walks turn listed ports into templates for
// TvUpdateDeviceData, which logs in and puts devices on line. Login, logout and CT entries share
// the start of the TV_UR_PORT_DB region and name answers share TV_UR_NS_CT, so an answer has to be
// copied out before the next command. TV_DISC_FATAL ends the current port's pass;
// TV_AF_ABORT_UPDATE is polled between commands.
#define TV_EXEC_ENTRY_BYTES 0x0040

// The 64-bit address is spread over four mailbox words that are not in order: 0x0000001234567000
// gives in[2] 0x3456, in[3] 0x7000, in[6] 0x0000 and in[7] 0x0012. TRUE means just that the
// mailbox command completed. Whether the entry itself succeeded stands in the status entry, which
// the caller reads 64 bytes after its request.
BOOLEAN TvExecuteIocbByMailbox(TvDeviceExtension* Adapter, ULONG64 EntryPhysical, USHORT* Out) {
    TvMailboxWords in = {};
    in[0] = TV_MBC_EXECUTE_COMMAND_IOCB;
    in[1] = TV_EXEC_ENTRY_BYTES;
    in[2] = (USHORT)(EntryPhysical >> 16);
    in[3] = (USHORT)EntryPhysical;
    in[6] = (USHORT)(EntryPhysical >> 48);
    in[7] = (USHORT)(EntryPhysical >> 32);
    return TvMailboxCommandEx(Adapter, Out, 8, 1, in);
}

// Returns TV_DISC_DONE, TV_DISC_FATAL or TV_DISC_FAILED and leaves the outcome in LastMbxStatus as
// well. It reuses the buffer of TvLoginPublicDevice, so a login that calls it has to build its own
// entry again afterwards. Neither the databases nor the loop ID reservations are touched; that is
// left to the callers, through TvNoteLoggedOut and TvFreeLoopId.
ULONG TvLogoutPublicDevice(TvDeviceExtension* Adapter, USHORT VpIndex, USHORT LoopId,
                           USHORT Option) {
    // The request entry and, in the 64 bytes after it, the status entry the firmware writes.
    PUCHAR area = Adapter->UncachedRegion[TV_UR_PORT_DB];
    TvLoginIocb* request = (TvLoginIocb*)area;
    const TvLoginIocb* status = (const TvLoginIocb*)(area + sizeof(TvLoginIocb));
    // Request and status are cleared together, so nothing of an earlier login, logout or CT entry
    // is left in the fields that are not set below.
    TvZeroMemory(area, 2 * sizeof(TvLoginIocb));
    request->EntryType = TV_ET_LOGIN;
    request->EntryCount = 1;
    request->NPortHandle = LoopId;
    request->VpIndex = (UCHAR)(VpIndex == TV_VP_CURRENT ? Adapter->CurrentVpIndex : VpIndex);
    // A non-zero Option replaces the plain logout flags and is not added to them, so a caller that
    // passes one supplies the whole control word.
    request->ControlFlags = Option != 0 ? Option : TV_LCF_LOGOUT;
    if ((Option & TV_LCF_LOGOUT_EXTRA_MASK) == TV_LCF_LOGOUT_EXTRA) {
        FcWriteLe16(area, 20, 20);
        FcWriteLe16(area, 22, 0x2410);
        FcWriteLe16(area, 24, 0x2000);
        FcWriteLe16(area, 26, 0);
        const UCHAR* own = Adapter->AdapterPortId;
        // The port ID is joined into 24 bits and written low byte first: 01 02 03 becomes
        // 0x00010203 and lies in the entry as 03 02 01 00.
        FcWriteLe32(area, 36, ((ULONG)own[0] << 16) | ((ULONG)own[1] << 8) | own[2]);
    }
    TvMailboxWords out = {};
    BOOLEAN good =
        TvExecuteIocbByMailbox(Adapter, Adapter->UncachedRegionPhysical[TV_UR_PORT_DB], out);
    if (good && status->CompletionStatus != TV_LCS_COMPLETE) {
        // A completion error reads as a command error; reason 9 says the handle was not logged
        // in.
        out[0] = TV_MBS_COMMAND_ERROR;
        out[1] = status->IoParam[0] == TV_LIOP_NOT_LOGGED_IN ? TV_LIOP_NOT_LOGGED_IN : 0;
        good = FALSE;
    }
    // Success stores fixed values here, not the words the firmware returned. A failure stores the
    // mailbox status, or the one substituted above for a completion error.
    Adapter->LastMbxStatus[0] = good ? TV_MBS_COMPLETE : out[0];
    Adapter->LastMbxStatus[1] = good ? 0 : out[1];
    if (good) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvLogoutPublicDevice: Logout LID %04x is successful\n",
                LoopId);
        return TV_DISC_DONE;
    }
    // A completion error has been turned into TV_MBS_COMMAND_ERROR by now, so the fatal branch is
    // reached just when the mailbox command itself failed that way.
    if (out[0] == TV_MBS_FATAL) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvLogoutPublicDevice: Logout LID %04x fatal error\n",
                LoopId);
        return TV_DISC_FATAL;
    }
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvLogoutPublicDevice: Logout LID %04x error, MbStatus %x\n",
            LoopId, out[0]);
    return TV_DISC_FAILED;
}

// ---- shared pieces ---------------------------------------------------------------------------

#define TV_NS_LOOP_ID 0x07FC           // the name server
#define TV_FABRIC_PORT_LOOP_ID 0x07FE  // the fabric port (F/FL_Port)
// The name server (0x07FC) and the fabric port (0x07FE) both lie above this bound, so
// TvLoginPublicDevice keeps their handles when the firmware reports a loop ID conflict.
#define TV_WELL_KNOWN_LOOP_IDS 0x07F0  // handles from here on name well-known servers
#define TV_MBC_GET_PORT_DATABASE 0x0064
#define TV_VPF_CREATE_PENDING 0x00000001  // VPFlags: a virtual port's creation is pending
// The mask includes TV_VPF_CREATE_PENDING, so clearing it at the end of a full update also ends
// the pending creation, and the name-server login for new virtual ports is not repeated by the
// next update.
#define TV_VPF_REPORT_BITS 0x00000003     // VPFlags bits the polled update clears at its end
#define TV_XF_LINK_SPEED_PASS 0x00002000  // ExtraFlags: a link-speed pass is asked for
#define TV_XF_LINK_SPEED_MGMT 0x00040000  // ExtraFlags: management link-speed requests may run
#define TV_XF_FABRIC_REGISTER 0x02000000  // ExtraFlags: the timer starts the registration chain
#define TV_DEVICE_ID_5432 0x5432          // logs a "configrequired" port out again at once

#define TV_TOPOLOGY_FABRIC 1
#define TV_TOPOLOGY_FABRIC_VIA_LOOP 3

// Login I/O parameter 0: the failure codes, and the service bits of a good login.
#define TV_LIOP_TRANSMIT_ERROR 0x04  // transmit error or time-out
#define TV_LIOP_PORT_ID_USED 0x1A    // the port is logged in under another loop ID (parameter 1)
#define TV_LIOP_LOOP_ID_USED 0x1B    // the loop ID belongs to another port (its ID in parameter 1)
#define TV_LIOP_NO_IDS 0x1C          // the firmware has no login resources left
#define TV_LIOP_FCP_TARGET 0x0010
#define TV_LIOP_SEQUENCE_RETRY 0x0100
#define TV_LCF_FABRIC_PRIORITY 0x1000  // login control flags: ask for (and accepted) priority

// Counts the logins that were charged as attempts; conflicts that are settled by a new loop ID or
// a logout are counted by the next limit first.
#define TV_LOGIN_ATTEMPTS 6
// Together with the six charged attempts this bounds one call at twelve login commands, because
// each round raises one of the two counters.
#define TV_LOGIN_FREE_RETRIES 6  // retries after 0x4007/0x4008 that spend no attempt
#define TV_LOGIN_BACKOFF_STALL_US 1000

// CT requests by mailbox: the entry and its status entry at the start of the port-database and
// login buffer; GA_NXT's CT_IU follows them there.
#define TV_CT_STATUS_OFFSET 64
// Two 64-byte entries come first, 2 x 64 = 128. With the 608-byte answer behind them the region
// has to hold at least 736 bytes.
#define TV_CT_GA_NXT_OFFSET 128
#define TV_CT_REQUEST_BYTES 20
#define TV_CT_NAME_RESPONSE_BYTES 24  // GPN_ID and GNN_ID: header and the name
// The size field of the CT header counts 4-byte words of payload: 2 words are the 8 bytes of a
// name, which is the 24-byte response less its 16-byte header.
#define TV_CT_NAME_SIZE_WORDS 2
#define TV_CT_GA_NXT_RESPONSE_BYTES 608
#define TV_CT_REASON_UNABLE 0x09
#define TV_CT_EXPLANATION_NO_FC4 0x07
#define TV_CS_COMPLETE 0x00
#define TV_CS_DATA_OVERRUN 0x07
#define TV_CS_DATA_UNDERRUN 0x15
#define TV_GS_GNN_ID 0x0113
#define TV_FC4_TYPE_FCP 8

// Name-server list and GA_NXT answer fields.
#define TV_CT_LIST_FIRST 16
#define TV_CT_LIST_LAST 0x80
#define TV_GID_FT_ENTRY_BYTES 4
// A GNN_FT entry holds a control byte, three port ID bytes and, from byte 8, the node name. A
// GID_FT entry is just the first four of these bytes.
#define TV_GNN_FT_ENTRY_BYTES 16
#define TV_GNN_FT_NODE_NAME 8
#define TV_GA_NXT_TYPE 16
#define TV_GA_NXT_PORT_ID 17
#define TV_GA_NXT_PORT_NAME 20
#define TV_GA_NXT_NODE_NAME 284
#define TV_PORT_TYPE_N_PORT 1
#define TV_PORT_TYPE_NL_PORT 2
// System time counts in units of 100 ns, so one second is 10,000,000 and the budget is 600,000,000
// units.
#define TV_GNN_FT_BUDGET_100NS (60 * 10000000LL)  // the GNN_FT walk's logins: one minute

// "snsget" values.
#define TV_SNSGET_GA_NXT_UNLESS_SWITCH 0
#define TV_SNSGET_GNN_FT_ONLY 1
#define TV_SNSGET_GA_NXT 2
#define TV_SNSGET_GID_FT_ONLY 4
#define TV_SNSGET_GID_FT_OR_WALK 5

// GET_PORT_DATABASE answer fields.
#define TV_PDB_LOGIN_STATE 2
#define TV_PDB_NODE_NAME 32
#define TV_PDB_TRACE_WORDS 14

namespace {

// The walks and retry loops test this between commands. Those that see it set give up with
// TV_DISC_FAILED, which is why callers test the flag again before they take such a result for a
// real failure.
BOOLEAN TvAbortPending(TvDeviceExtension* Adapter) {
    return (Adapter->AdapterFlags & TV_AF_ABORT_UPDATE) != 0;
}

// The GNN_FT walk passes over entries whose node name is all zero. A single non-zero byte makes
// the name count as present.
BOOLEAN TvNameIsZero(const UCHAR* Name) {
    ULONG any = 0;
    for (ULONG i = 0; i < 8; i++) {
        any |= Name[i];
    }
    return any == 0;
}

// Differences are gathered over all eight bytes, so two all-zero names also compare as equal.
BOOLEAN TvSameName(const UCHAR* A, const UCHAR* B) {
    ULONG differ = 0;
    for (ULONG i = 0; i < 8; i++) {
        differ |= (ULONG)(A[i] ^ B[i]);
    }
    return differ == 0;
}

// Asked twice for each login: once to request priority and once before the firmware's acceptance
// bit is believed.
BOOLEAN TvFabricPriorityConfigured(TvDeviceExtension* Adapter) {
    return (Adapter->ExtraFlags5 & TV_XF5_IOCB_PRIORITY) != 0;
}

// The answer depends on CurrentVpIndex, so the port being updated has to be selected before any of
// the tests built on this are used.
const UCHAR* TvOwnPortId(TvDeviceExtension* Adapter) {
    return Adapter->CurrentVpIndex == 0 ? Adapter->AdapterPortId
                                        : Adapter->VpTable[Adapter->CurrentVpIndex].PortId;
}

// Topology 1 counts as a loop here and as a fabric in TvSetDeviceOnline, so the two tests are not
// opposites of each other.
BOOLEAN TvOnLoopTopology(TvDeviceExtension* Adapter) {
    return Adapter->CurrRcpConfig == TV_TOPOLOGY_LOOP || Adapter->CurrRcpConfig == 1;
}

// A port of the current port's own loop (its domain and area) on a loop topology.
BOOLEAN TvOnOwnLoop(TvDeviceExtension* Adapter, const UCHAR* PortId) {
    const UCHAR* own = TvOwnPortId(Adapter);
    // With the own port ID 01 02 EF, a port 01 02 E8 is on the same loop and 01 03 E8 is not. The
    // AL_PA takes no part in the comparison.
    return TvOnLoopTopology(Adapter) && PortId[0] == own[0] && PortId[1] == own[1];
}

// A listed port that is never logged in: the current port, its own loop, the adapter's ports.
BOOLEAN TvSkipListedPort(TvDeviceExtension* Adapter, const UCHAR* PortId) {
    // The first test is needed besides the second, because TvOnOwnLoop is FALSE off a loop
    // topology and would let the current port itself through.
    return TvPortIdNumber(PortId) == TvPortIdNumber(TvOwnPortId(Adapter)) ||
           TvOnOwnLoop(Adapter, PortId) || TvIsLocalPortId(Adapter, PortId);
}

VOID TvTemplateFor(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template, const UCHAR* PortId) {
    TvZeroMemory(Template, sizeof(*Template));
    // A loop ID of TV_DB_NONE marks the port as one found through the fabric: TvUpdateDeviceData
    // then reserves a loop ID and logs in, where a given loop ID is taken over as a private loop
    // device. The names stay zero until the walk fills them in.
    Template->LoopId = TV_DB_NONE;
    RtlCopyMemory(Template->PortId, PortId, 3);
    // TvUpdateDeviceData later copies this index into the device entry, and so assigns the device
    // to the port whose list is being walked.
    Template->VpIndex = (UCHAR)Adapter->CurrentVpIndex;
}

// The spread between login attempts: (domain x area x loop ID x AL_PA) mod 1000 / 6 stalls of
// 1 ms, none for the well-known addresses (domain or area 0xFF). The product is the 32-bit
// signed one: formed in 64 bits, its low 32 bits read as signed, so that a wrap is defined. A
// negative count still stalls once (the first stall is made whenever the count is not 0).
// Busy-waits at the caller's IRQL.
VOID TvLoginBackOff(const UCHAR* PortId, USHORT LoopId) {
    if (PortId[0] == 0xFF || PortId[1] == 0xFF) {
        return;
    }
    // For port ID 01 02 03 and loop ID 0x81 the product is 1 x 2 x 129 x 3 = 774, and 774 / 6
    // gives 129 stalls, about 129 ms. Any factor of 0, such as an AL_PA of 00, gives no delay.
    const ULONG64 wide = (ULONG64)PortId[0] * PortId[1] * LoopId * PortId[2];
    const LONG product = (LONG)(ULONG)wide;
    // The remainder is at most 999, so one back-off lasts at most 166 stalls. A remainder between
    // -5 and 5 divides to 0 and skips the wait.
    const LONG stalls = product % 1000 / 6;
    if (stalls == 0) {
        return;
    }
    LONG made = 0;
    do {
        StorPortStallExecution(TV_LOGIN_BACKOFF_STALL_US);
        made++;
    } while (made < stalls);
}

// A logout by mailbox that succeeded marks the entry logged out once and, while the firmware
// was out of logins, notes that one has been freed.
VOID TvNoteLoggedOut(TvDeviceExtension* Adapter, PULONG Flags) {
    // Flags may point at a local copy, because the entry can move during the mailbox wait; such a
    // caller merges TV_DF_LOGGED_OUT back into the entry once it has found it again. An entry that
    // is already marked does not report a freed login a second time.
    if (!(*Flags & TV_DF_LOGGED_OUT)) {
        *Flags |= TV_DF_LOGGED_OUT;
        if (Adapter->ExtendedFlags & TV_EF_NO_MORE_LOGINS) {
            Adapter->ExtendedFlags |= TV_EF_LOGOUT_SINCE_NO_LOGINS;
        }
    }
}

// The device entry of PortName after a mailbox wait: *Index when it still holds it, else found
// again (TvFreeDeviceDataEntry moves later entries down); NULL when it is gone.
TvDeviceDataEntry* TvRefindDevice(TvDeviceExtension* Adapter, PUSHORT Index,
                                  const UCHAR* PortName) {
    // The database may have shrunk while the caller waited, so the old index is checked against
    // NumDb before the entry is read.
    if (*Index < Adapter->NumDb) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[*Index];
        // The name has to match as well as the in-use flag, since another device may have moved
        // into this slot.
        if ((d->DeviceFlags & TV_DF_IN_USE) && TvSameName(d->PortName, PortName)) {
            return d;
        }
    }
    *Index = TvFindDeviceByPortName(Adapter, PortName);
    // Index is updated in either case and holds TV_DB_NONE when NULL is returned. The caller has
    // to drop its old pointer and go on with the one returned here.
    return *Index == TV_DB_NONE ? nullptr : &Adapter->DeviceDatabase[*Index];
}

// Format has to take sixteen byte values, the eight of the old name followed by the eight of the
// new one.
VOID TvTraceName(TvDeviceExtension* Adapter, PCSTR Format, const UCHAR* O, const UCHAR* N) {
    TvDebug(TV_DBG_ERROR, Adapter, Format, O[0], O[1], O[2], O[3], O[4], O[5], O[6], O[7], N[0],
            N[1], N[2], N[3], N[4], N[5], N[6], N[7]);
}

}  // namespace

// ---- shared with the interrupt-driven update --------------------------------------------------

BOOLEAN TvBindOnPhysical(TvDeviceExtension* Adapter) {
    // Binding by port ID applies to the physical port alone, so virtual ports keep finding their
    // devices by port name.
    return Adapter->CurrentVpIndex == 0 && (Adapter->ExtendedFlags & TV_EF_BIND_PID) != 0;
}

// When this holds and AddOption is 0, TvUpdateDeviceData leaves newly found ports in the host
// database and does not make devices of them.
BOOLEAN TvConfigRequiredOnPhysical(TvDeviceExtension* Adapter) {
    return Adapter->CurrentVpIndex == 0 && (Adapter->AdapterFlags & TV_AF_CONFIG_REQUIRED) != 0;
}

// TRUE means that a state change notification is being handled and this entry is not among the
// ports it names. With CurrentRscn 0 there is no notification to filter by, so no port is skipped.
BOOLEAN TvRscnSkips(TvDeviceExtension* Adapter, const TvDeviceDataEntry* Template) {
    if (Adapter->CurrentRscn == 0) {
        return FALSE;
    }
    // The top byte of CurrentRscn is moved to bits 8 to 15, where TvMatchRscnInfo is given it:
    // 0x02010300 yields 0x0200.
    const ULONG format = ((Adapter->CurrentRscn >> 24) & 0xFF) << 8;
    return !TvMatchRscnInfo(Adapter, Template, format);
}

// The listed port name is taken before the databases are cleared of it.
VOID TvBindKnownHost(TvDeviceExtension* Adapter, TvHostDataEntry* Host,
                     const TvDeviceDataEntry* Template) {
    // The port ID is taken over in each case, with or without binding, because the login that
    // follows in TvUpdateKnownHost uses it. The names change just when binding is on.
    RtlCopyMemory(Host->PortId, Template->PortId, 3);
    if (TvBindOnPhysical(Adapter)) {
        UCHAR portName[8];
        RtlCopyMemory(portName, Template->PortName, 8);
        TvZeroOutWWNInHostDatabase(Adapter, portName);
        TvZeroOutWWNInDeviceDatabase(Adapter, portName);
        // Written after the clearing, which goes by port name and would otherwise take the name
        // out of this entry again.
        RtlCopyMemory(Host->PortName, portName, 8);
        RtlCopyMemory(Host->NodeName, Template->NodeName, 8);
    }
}

// The listed names are taken before the databases are cleared of the port name.
VOID TvBindDeviceNames(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device,
                       const TvDeviceDataEntry* Template, const TvBindTraceTexts* Texts) {
    UCHAR portName[8];
    UCHAR nodeName[8];
    RtlCopyMemory(portName, Template->PortName, 8);
    RtlCopyMemory(nodeName, Template->NodeName, 8);
    // Both databases give up the port name before this entry takes it, so that two entries do not
    // claim the same name. The local copies keep the new names whatever the clearing does to the
    // entries.
    TvZeroOutWWNInHostDatabase(Adapter, portName);
    TvZeroOutWWNInDeviceDatabase(Adapter, portName);
    if (!TvSameName(Device->PortName, portName)) {
        TvDebug(TV_DBG_ERROR, Adapter, Texts->TrackingByPid, Device->PortId[0], Device->PortId[1],
                Device->PortId[2]);
        TvTraceName(Adapter, Texts->PortNameChanged, Device->PortName, portName);
    }
    RtlCopyMemory(Device->PortName, portName, 8);
    if (!TvSameName(Device->NodeName, nodeName)) {
        TvTraceName(Adapter, Texts->NodeNameChanged, Device->NodeName, nodeName);
    }
    RtlCopyMemory(Device->NodeName, nodeName, 8);
}

// Hands a CT request in the mailbox form to the firmware: the entry at the start of the
// port-database and login buffer, the CT_IU (request and response) at CtPhysical. TRUE when the
// mailbox command completed; the status entry's completion status in *Completion.
BOOLEAN TvExecuteSnsCt(TvDeviceExtension* Adapter, ULONG64 CtPhysical, ULONG CommandBytes,
                       ULONG ResponseBytes, USHORT* Out, USHORT* Completion) {
    // Shared by the name, list and GA_NXT queries. TRUE means that the firmware processed the
    // entry; whether the name server agreed has to be tested with TvCtAccepted on the CT_IU.
    PUCHAR area = Adapter->UncachedRegion[TV_UR_PORT_DB];
    TvCtPassThroughIocb* entry = (TvCtPassThroughIocb*)area;
    const TvCtPassThroughIocb* status = (const TvCtPassThroughIocb*)(area + TV_CT_STATUS_OFFSET);
    TvZeroMemory(area, 2 * sizeof(TvCtPassThroughIocb));
    entry->EntryType = TV_ET_CT_PASSTHROUGH;
    entry->EntryCount = 1;
    entry->SystemDefined = TV_SYS_MAILBOX_FORM;
    // Queries go to the name server's well-known handle, so the current port has to be logged in
    // there. TvSnsGetAllNext makes up for a missing login itself.
    entry->NPortHandle = TV_NS_LOOP_ID;
    entry->CommandSegments = 1;
    entry->VpIndex = (UCHAR)Adapter->CurrentVpIndex;
    // Twice the RATov value plus one, so a RATov of 10 gives a timeout of 21. The sum is formed in
    // 32 bits and then cut to the 16-bit field.
    entry->Timeout = (USHORT)(2 * (ULONG)Adapter->RATov + 1);
    entry->ResponseSegments = 1;
    entry->ResponseByteCount = ResponseBytes;
    entry->CommandByteCount = CommandBytes;
    entry->CommandAddressLow = (ULONG)CtPhysical;
    entry->CommandAddressHigh = (ULONG)(CtPhysical >> 32);
    entry->CommandLength = CommandBytes;
    // The response is received at the same address as the command and overwrites it. A retry
    // therefore has to build the CT_IU anew and cannot just send the buffer again.
    entry->ResponseAddressLow = (ULONG)CtPhysical;
    entry->ResponseAddressHigh = (ULONG)(CtPhysical >> 32);
    entry->ResponseLength = ResponseBytes;
    // Completion is left as it was on this path, so callers look at Out and skip the completion
    // status when FALSE comes back.
    if (!TvExecuteIocbByMailbox(Adapter, Adapter->UncachedRegionPhysical[TV_UR_PORT_DB], Out)) {
        return FALSE;
    }
    *Completion = status->CompletionStatus;
    return TRUE;
}

namespace {

// The response length passed down is an upper limit, so a shorter answer ends as an underrun and
// still holds a valid CT header. An overrun also leaves the header and the part that fitted, and
// the walks stop at the end of the buffer.
BOOLEAN TvCtDelivered(USHORT Completion) {
    return Completion == TV_CS_COMPLETE || Completion == TV_CS_DATA_OVERRUN ||
           Completion == TV_CS_DATA_UNDERRUN;
}

BOOLEAN TvCtAccepted(USHORT Completion, const UCHAR* Ct) {
    // Delivery is tested first because without it the buffer may still hold the request, and bytes
    // 8 and 9 would not be a response code.
    return TvCtDelivered(Completion) && FcReadBe16(Ct, 8) == TV_CT_RESPONSE_ACCEPT;
}

// A reject by reason 9, explanation 7: no port of the requested type is registered.
BOOLEAN TvCtNoPortsOfType(USHORT Completion, const UCHAR* Ct) {
    return TvCtDelivered(Completion) && FcReadBe16(Ct, 8) == TV_CT_RESPONSE_REJECT &&
           Ct[13] == TV_CT_REASON_UNABLE && Ct[14] == TV_CT_EXPLANATION_NO_FC4;
}

// Bytes of the name-server list buffer a list request may fill: one 16-byte entry per planned
// fabric device and one, within the buffer.
ULONG TvListBytes(TvDeviceExtension* Adapter) {
    // The extra 16 bytes are the room for the CT header. With a FabricDeviceCount of 255 this is
    // 4096 bytes: the header and 255 GNN_FT entries, or the header and 1020 GID_FT entries of 4
    // bytes, the same limits that the two walks count to.
    const ULONG planned = ((ULONG)TvDriver.FabricDeviceCount + 1) * 16;
    const ULONG region = Adapter->UncachedRegionBytes[TV_UR_NS_LIST];
    return planned < region ? planned : region;
}

}  // namespace

// ---- login by mailbox --------------------------------------------------------------------------

ULONG TvLoginPublicDevice(TvDeviceExtension* Adapter, PUSHORT LoopId, const UCHAR PortId[3],
                          USHORT Option) {
    // The low byte of the result is a TV_DISC_* code, and a good login adds TV_LOGIN_* flags to
    // it, so callers mask with 0xFF before comparing. LoopId is both input and output: a conflict
    // can replace it, and callers have to store the value back into their entry whatever the
    // result.
    TvDebug(TV_DBG_FLOW, Adapter, "TvLoginPublicDevice: [BEG] \n");
    PUCHAR area = Adapter->UncachedRegion[TV_UR_PORT_DB];
    TvLoginIocb* request = (TvLoginIocb*)area;
    const TvLoginIocb* status = (const TvLoginIocb*)(area + sizeof(TvLoginIocb));
    const ULONG pid = TvPortIdNumber(PortId);
    const USHORT vp = Adapter->CurrentVpIndex;
    ULONG attempts = 0;
    ULONG freeRetries = 0;
    while (attempts < TV_LOGIN_ATTEMPTS) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvLoginPublicDevice: Login LID %04x Options %x PID %06x VP %02x\n", *LoopId,
                Option, pid, vp);
        // Cleared and built anew in each round, because the logout made for a port ID conflict
        // uses this same buffer and the loop ID may have changed.
        TvZeroMemory(area, 2 * sizeof(TvLoginIocb));
        request->EntryType = TV_ET_LOGIN;
        request->EntryCount = 1;
        request->NPortHandle = *LoopId;
        // Options start at bit 4 of the control flags: option 1 becomes 0x0010 and option 2
        // becomes 0x0020.
        request->ControlFlags = (USHORT)(Option * 16);
        if (TvFabricPriorityConfigured(Adapter)) {
            request->ControlFlags |= TV_LCF_FABRIC_PRIORITY;
        }
        request->VpIndex = (UCHAR)vp;
        // The entry holds the port ID with the AL_PA first, the reverse of the order used in the
        // databases: 01 02 03 is stored as 03 02 01.
        request->PortId[0] = PortId[2];
        request->PortId[1] = PortId[1];
        request->PortId[2] = PortId[0];
        TvMailboxWords out = {};
        const BOOLEAN good =
            TvExecuteIocbByMailbox(Adapter, Adapter->UncachedRegionPhysical[TV_UR_PORT_DB], out);
        ULONG ioParam0 = 0;
        if (good && status->CompletionStatus == TV_LCS_COMPLETE) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvLoginPublicDevice: Login successful to LID %04x PID %06x VP %02x\n", *LoopId,
                    pid, vp);
            // A login that went through shows that the firmware has login resources again, so the
            // shortage noted by an earlier attempt or for another port is over.
            Adapter->ExtendedFlags &= ~TV_EF_NO_MORE_LOGINS;
            ULONG result = TV_DISC_DONE;
            // A port without the target function is still logged in. The flag lets TvUpdateNewPort
            // keep it in the host database as an initiator.
            if (!(status->IoParam[0] & TV_LIOP_FCP_TARGET)) {
                result |= TV_LOGIN_NO_TARGET;
            }
            if (status->IoParam[0] & TV_LIOP_SEQUENCE_RETRY) {
                result |= TV_LOGIN_RETRY;
            }
            // The flag needs both the configured request and the bit in the returned entry, so a
            // fabric that did not accept priority is not marked as having it.
            if (TvFabricPriorityConfigured(Adapter) &&
                (status->ControlFlags & TV_LCF_FABRIC_PRIORITY)) {
                result |= TV_LOGIN_PRIORITY;
            }
            return result;
        }
        // The mailbox command completed but the login in it failed. Translating the parameters
        // into mailbox words lets the one switch below handle this case and a failed mailbox
        // command alike.
        if (good) {
            // The completion status becomes a mailbox-style status, as the firmware reports
            // its login commands.
            ioParam0 = status->IoParam[0];
            const ULONG ioParam1 = status->IoParam[1];
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvLoginPublicDevice: CS %x, RspSize %x, IOParam0 %x, IOParam1 %x\n",
                    status->CompletionStatus, area[sizeof(TvLoginIocb) + 19], ioParam0, ioParam1);
            // The 32-bit parameter is split low half first. Depending on the status it carries the
            // loop ID to log out or the port ID of the owner.
            out[1] = (USHORT)ioParam1;
            out[2] = (USHORT)(ioParam1 >> 16);
            switch (ioParam0) {
                case TV_LIOP_PORT_ID_USED:
                    out[0] = TV_MBS_PORT_ID_USED;
                    break;
                case TV_LIOP_LOOP_ID_USED:
                    out[0] = TV_MBS_LOOP_ID_USED;
                    break;
                case TV_LIOP_NO_IDS:
                    out[0] = TV_MBS_ALL_IDS_IN_USE;
                    break;
                default:
                    out[0] = TV_MBS_COMMAND_ERROR;
                    break;
            }
        }
        // Set to FALSE when a conflict was resolved and a free retry was left. After six of those,
        // further conflicts use up ordinary attempts, which ends the loop.
        BOOLEAN spent = TRUE;
        switch (out[0]) {
            case TV_MBS_FATAL:
                TvDebug(TV_DBG_ALWAYS, Adapter, "TvLoginPublicDevice: Login fatal error\n");
                return TV_DISC_FATAL;
            case TV_MBS_LOOP_ID_USED: {
                // The owner's port ID lies AL_PA first in the parameter, as in the entries.
                const ULONG owner = ((ULONG)out[1] | ((ULONG)out[2] << 16)) & 0x00FFFFFF;
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvLoginPublicDevice: LID %04x in use by PID %06x (4008)\n", *LoopId,
                        owner);
                // A well-known server's handle is never traded for a reserved loop ID.
                if (*LoopId < TV_WELL_KNOWN_LOOP_IDS && freeRetries < TV_LOGIN_FREE_RETRIES) {
                    // Another port owns the old loop ID, so the login is tried again under a fresh
                    // reservation, which also reaches the caller through LoopId. If none can be
                    // reserved the call ends at once with TV_DISC_NO_SLOTS.
                    freeRetries++;
                    *LoopId = TV_LOOP_ID_NONE;
                    if (TvReserveLoopId(Adapter, LoopId) != TV_DISC_DONE) {
                        return TV_DISC_NO_SLOTS;
                    }
                    spent = FALSE;
                }
                break;
            }
            case TV_MBS_PORT_ID_USED:
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvLoginPublicDevice: PID already assigned to LID %04x (4007)\n", out[1]);
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvLoginPublicDevice: Disassociate LID %04x from PID %06x by logout\n",
                        out[1], pid);
                // The firmware still ties this port ID to the handle in out[1], and logging that
                // handle out frees the port ID for the next round. An ordinary logout failure is
                // not fatal here; the next login shows whether the conflict remains.
                if (TvLogoutPublicDevice(Adapter, TV_VP_CURRENT, out[1], 0) == TV_DISC_FATAL) {
                    return TV_DISC_FATAL;
                }
                if (freeRetries < TV_LOGIN_FREE_RETRIES) {
                    freeRetries++;
                    spent = FALSE;
                }
                break;
            case TV_MBS_ALL_IDS_IN_USE:
                // Remembered on the adapter, so that TvNoteLoggedOut can record when a later
                // logout gives a login back. The attempt is charged and the login is tried again
                // after the back-off.
                Adapter->ExtendedFlags |= TV_EF_NO_MORE_LOGINS;
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvLoginPublicDevice: Failed login to LID %04x, MbStatus %x\n", *LoopId,
                        out[0]);
                break;
            default:
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvLoginPublicDevice: Login error, MB0-2 %04x %04x %04x\n", out[0], out[1],
                        out[2]);
                // IoParam is meaningful just when the mailbox command completed, hence the test of
                // good. A transmit error or time-out is retried when no attempt has been charged
                // yet and ends the call later on, which keeps an unreachable port from holding up
                // the caller six times.
                if (good && ioParam0 == TV_LIOP_TRANSMIT_ERROR) {
                    if (attempts != 0) {
                        TvDebug(
                            TV_DBG_ERROR, Adapter,
                            "TvLoginPublicDevice: Login error, IOParam0 %04x IOParam1 %04x, no need to retry any more since command failed due to a transmit error or timeout.\n",
                            ioParam0, status->IoParam[1]);
                        return TV_DISC_FAILED;
                    }
                    TvDebug(
                        TV_DBG_ERROR, Adapter,
                        "TvLoginPublicDevice: Login error, IOParam0 %04x IOParam1 %04x, retry once, command failed due to a transmit error or timeout.\n",
                        ioParam0, status->IoParam[1]);
                }
                break;
        }
        if (spent) {
            attempts++;
        }
        // There is no delay after the last charged attempt, since no login follows it. Free
        // retries do wait, and with the new loop ID if it was replaced.
        if (attempts < TV_LOGIN_ATTEMPTS) {
            TvLoginBackOff(PortId, *LoopId);
        }
    }
    return TV_DISC_FAILED;
}

// ---- port database by mailbox ----------------------------------------------------------------

namespace {

// GET_PORT_DATABASE of LoopId for port Vp into the caching-family request buffer; *Status the
// mailbox status.
BOOLEAN TvReadPortDatabase(TvDeviceExtension* Adapter, USHORT LoopId, USHORT Vp, PUSHORT Status) {
    // The answer is left in the TV_UR_PORT_LIST region for the caller to read, and it stands there
    // until that region is used again. Status is set on failure too, so that callers can tell a
    // fatal error from an ordinary one.
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_PORT_LIST];
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_GET_PORT_DATABASE;
    in[1] = LoopId;
    in[2] = (USHORT)(physical >> 16);
    in[3] = (USHORT)physical;
    in[6] = (USHORT)(physical >> 48);
    in[7] = (USHORT)(physical >> 32);
    in[9] = Vp;
    const BOOLEAN good = TvMailboxCommandEx(Adapter, out, 11, 2, in);
    *Status = out[0];
    return good;
}

}  // namespace

ULONG TvGetLoginState(TvDeviceExtension* Adapter, USHORT VpIndex, USHORT LoopId,
                      PUSHORT LoginState) {
    *LoginState = 0;
    // LoginState is already 0 at this point, so an abort or a failed read never leaves the caller
    // with an old value.
    if (TvAbortPending(Adapter)) {
        return TV_DISC_FAILED;
    }
    // TV_VP_CURRENT stands for the selected port; any other value is passed on as it is given.
    const USHORT vp = VpIndex == TV_VP_CURRENT ? Adapter->CurrentVpIndex : VpIndex;
    USHORT mbStatus = 0;
    if (!TvReadPortDatabase(Adapter, LoopId, vp, &mbStatus)) {
        if (mbStatus == TV_MBS_FATAL) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetLoginState: GET_PORT_DATABASE fatal error\n");
            return TV_DISC_FATAL;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvGetLoginState: GET_PORT_DATABASE failed, Status %x\n",
                mbStatus);
        return TV_DISC_FAILED;
    }
    const UCHAR* db = Adapter->UncachedRegion[TV_UR_PORT_LIST];
    USHORT w[TV_PDB_TRACE_WORDS];
    for (ULONG i = 0; i < TV_PDB_TRACE_WORDS; i++) {
        // The words are put together low byte first from bytes 0 to 27 and serve the trace line
        // alone.
        w[i] = FcReadLe16(db, 2 * i);
    }
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvGetLoginState: LID %04x Data %04x%04x%04x%04x %04x%04x %04x%04x%04x%04x %04x%04x%04x%04x\n",
        LoopId, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12],
        w[13]);
    *LoginState = FcReadLe16(db, TV_PDB_LOGIN_STATE);
    return TV_DISC_DONE;
}

// Always asks for virtual port index 0 and does not test the abort flag. FabricNodeName keeps its
// former value unless the read succeeds.
ULONG TvGetFabricNodeName(TvDeviceExtension* Adapter, USHORT LoopId) {
    USHORT mbStatus = 0;
    if (!TvReadPortDatabase(Adapter, LoopId, 0, &mbStatus)) {
        if (mbStatus == TV_MBS_FATAL) {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvGetFabricNodeName: GET_PORT_DATABASE fatal error\n");
            return TV_DISC_FATAL;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvGetFabricNodeName: GET_PORT_DATABASE failed, Status %x\n",
                mbStatus);
        return TV_DISC_FAILED;
    }
    const UCHAR* n = Adapter->UncachedRegion[TV_UR_PORT_LIST] + TV_PDB_NODE_NAME;
    RtlCopyMemory(Adapter->FabricNodeName, n, 8);
    TvDebug(TV_DBG_ALWAYS, Adapter, "FabricNodeName = %02x%02x%02x%02x%02x%02x%02x%02x\n", n[0],
            n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
    return TV_DISC_DONE;
}

// ---- name-server queries by mailbox ------------------------------------------------------------

ULONG TvSnsGetName(TvDeviceExtension* Adapter, const UCHAR* PortId, USHORT Command) {
    // On TV_DISC_DONE the name lies behind the CT header in this region and is not returned in any
    // other way. GPN_ID and GNN_ID both use it, so a caller copies the first name before it asks
    // for the second.
    PUCHAR ct = Adapter->UncachedRegion[TV_UR_NS_CT];
    const ULONG64 ctPhysical = Adapter->UncachedRegionPhysical[TV_UR_NS_CT];
    const ULONG pid = TvPortIdNumber(PortId);
    // One retry covers a failed mailbox command as well as a refused query; a fatal mailbox status
    // ends the loop at once. The CT_IU is built inside the loop because the response has
    // overwritten the one before.
    for (ULONG attempt = 0; attempt < 2; attempt++) {
        (VOID) TvBuildSnsCtIu(Adapter, ct, Command, pid, 0);
        FcWriteBe16(ct, 10, TV_CT_NAME_SIZE_WORDS);
        TvMailboxWords out = {};
        USHORT cs = 0;
        if (!TvExecuteSnsCt(Adapter, ctPhysical, TV_CT_REQUEST_BYTES, TV_CT_NAME_RESPONSE_BYTES,
                            out, &cs)) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetName: Mb cmd failed Status %x\n", out[0]);
            if (out[0] == TV_MBS_FATAL) {
                TvDebug(TV_DBG_ALWAYS, Adapter,
                        "TvSnsGetName: Get Name MB cmd fatal error, Status %x\n", out[0]);
                return TV_DISC_FATAL;
            }
            TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetName: Get Name MB cmd failed, Status %x\n",
                    out[0]);
            continue;
        }
        if (!TvCtAccepted(cs, ct)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvSnsGetName: PID %06x Get Name MB cmd is not accepted, Status %x\n", pid,
                    TvCtDelivered(cs) ? FcReadBe16(ct, 8) : cs);
            continue;
        }
        const UCHAR* n = ct + TV_CT_IU_HEADER_BYTES;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvSnsGetName: GPN_ID (%x) response returned PN %02x%02x%02x%02x%02x%02x%02x%02x for PID %06x VP %02x\n",
            Command, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], pid, Adapter->CurrentVpIndex);
        return TV_DISC_DONE;
    }
    return TV_DISC_FAILED;
}

namespace {

// What one list query sends and says (each text follows the routine's name).
struct TvListQuery {
    PCSTR Routine;
    USHORT Command;
    PCSTR Success;
    // NULL leaves out the first of the two trace lines for a failed mailbox command; the second
    // one is printed for both queries.
    PCSTR MailboxFailed;  // or NULL
};

const TvListQuery TvGidFtQuery = {"TvSnsGetNameServerGidList", TV_GS_GID_FT,
                                  "GID_FT success, Type %x\n", nullptr};
const TvListQuery TvGnnFtQuery = {"TvSnsGetNameServerList", TV_GS_GNN_FT,
                                  "GNN_FT success, Type %x\n", "Mb cmd failed Status %x\n"};

template <typename... A>
VOID TvListTrace(TvDeviceExtension* Adapter, USHORT Level, const TvListQuery* Q, PCSTR Text,
                 A... Args) {
    CHAR format[TV_DBGPRINT_LINE_BYTES];
    // Formatting takes two steps. Text goes in as an argument, so its own conversions survive: "No
    // type %x devices" becomes "TvSnsGetNameServerGidList: No type %x devices", and the next line
    // fills in the %x from Args.
    TvFormat(format, sizeof(format), "%s: %s", Q->Routine, Text);
    TvDebug(Level, Adapter, format, Args...);
}

// GID_FT or GNN_FT into the name-server list buffer: 3 attempts once a list pass has completed
// on this adapter, 10 before.
ULONG TvGetNameServerList(TvDeviceExtension* Adapter, const TvListQuery* Q, ULONG Type) {
    // The CT header and the entries stay in this region for the walk that follows. The name
    // queries and logins made during the walk work in other regions and do not disturb the list.
    PUCHAR ct = Adapter->UncachedRegion[TV_UR_NS_LIST];
    const ULONG64 ctPhysical = Adapter->UncachedRegionPhysical[TV_UR_NS_LIST];
    // NsListDone is set by TvUpdateFlPorts after a pass with result TV_DISC_DONE, so the first
    // discovery is the more patient one.
    const ULONG attempts = Adapter->NsListDone ? 3 : 10;
    const CHAR* name = Q->Command == TV_GS_GID_FT ? "GID_FT" : "GNN_FT";
    for (ULONG attempt = 0; attempt < attempts; attempt++) {
        if (TvAbortPending(Adapter)) {
            return TV_DISC_FAILED;
        }
        // The builder clears the header and payload (bytes 16-51 among them) first.
        const ULONG length = TvBuildSnsCtIu(Adapter, ct, Q->Command, Type, TvListBytes(Adapter));
        TvMailboxWords out = {};
        USHORT cs = 0;
        if (!TvExecuteSnsCt(Adapter, ctPhysical, length, TvListBytes(Adapter), out, &cs)) {
            // A mailbox failure, fatal or not, leaves NameServerRetryState alone. Just an answer
            // moves it, to 2 for an accepted list or to 1 for any other completion.
            if (out[0] == TV_MBS_FATAL) {
                return TV_DISC_FATAL;
            }
            if (Q->MailboxFailed != nullptr) {
                TvListTrace(Adapter, TV_DBG_ERROR, Q, Q->MailboxFailed, out[0]);
            }
            TvListTrace(Adapter, TV_DBG_ERROR, Q, "SEND_SNS_COMMAND failed, Status %x\n", out[0]);
            continue;
        }
        if (TvCtAccepted(cs, ct)) {
            Adapter->NameServerRetryState = 2;
            TvListTrace(Adapter, TV_DBG_FLOW, Q, Q->Success, Type);
            return TV_DISC_DONE;
        }
        Adapter->NameServerRetryState = 1;
        const BOOLEAN delivered = TvCtDelivered(cs);
        TvListTrace(
            Adapter, TV_DBG_ERROR, Q, "%s bad response, Status %x Reason %x Explanation %x\n", name,
            delivered ? FcReadBe16(ct, 8) : cs, delivered ? ct[13] : 0, delivered ? ct[14] : 0);
        // This refusal is a definite answer, so it is not retried. TvUpdateFromList also treats it
        // as final and does not fall back to the GA_NXT walk.
        if (TvCtNoPortsOfType(cs, ct)) {
            TvListTrace(Adapter, TV_DBG_ERROR, Q, "No type %x devices\n", Type);
            return TV_DISC_NO_PORTS;
        }
    }
    return TV_DISC_FAILED;
}

}  // namespace

ULONG TvSnsGetNameServerGidList(TvDeviceExtension* Adapter, ULONG Type) {
    return TvGetNameServerList(Adapter, &TvGidFtQuery, Type);
}

ULONG TvSnsGetNameServerList(TvDeviceExtension* Adapter, ULONG Type) {
    return TvGetNameServerList(Adapter, &TvGnnFtQuery, Type);
}

ULONG TvSnsGetAllNext(TvDeviceExtension* Adapter, ULONG PortId) {
    // The CT_IU lies behind the two entries that TvExecuteSnsCt writes at the start of the same
    // region, and the answer is left here for TvWalkGaNxt.
    PUCHAR ct = Adapter->UncachedRegion[TV_UR_PORT_DB] + TV_CT_GA_NXT_OFFSET;
    const ULONG64 ctPhysical = Adapter->UncachedRegionPhysical[TV_UR_PORT_DB] + TV_CT_GA_NXT_OFFSET;
    TvDebug(TV_DBG_FLOW, Adapter, "TvSnsGetAllNext: Looking for PID > %06lx\n", PortId);
    TvDebug(TV_DBG_FLOW, Adapter, "TvSnsGetAllNext: MaxRspSize %x\n", TV_CT_GA_NXT_RESPONSE_BYTES);
    for (ULONG attempt = 0; attempt < 2; attempt++) {
        if (TvAbortPending(Adapter)) {
            break;
        }
        // The whole answer area is cleared first, so that a short answer cannot leave name or port
        // ID bytes of the port found before.
        TvZeroMemory(ct, TV_CT_GA_NXT_RESPONSE_BYTES);
        (VOID) TvBuildSnsCtIu(Adapter, ct, TV_GS_GA_NXT, PortId, TV_CT_GA_NXT_RESPONSE_BYTES);
        TvMailboxWords out = {};
        USHORT cs = 0;
        if (!TvExecuteSnsCt(Adapter, ctPhysical, TV_CT_REQUEST_BYTES, TV_CT_GA_NXT_RESPONSE_BYTES,
                            out, &cs)) {
            if (out[0] == TV_MBS_FATAL) {
                return TV_DISC_FATAL;
            }
            // The name server does not know this port. The login goes to its well-known address FF
            // FF FC, and the query is then sent again if an attempt is left, as the login uses up
            // one of the two.
            if (out[0] == TV_MBS_NOT_LOGGED_IN) {
                TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetAllNext: Forcing name server login\n");
                USHORT loopId = TV_NS_LOOP_ID;
                const UCHAR nameServer[3] = {0xFF, 0xFF, 0xFC};
                // Just the low byte counts, because a name server need not report the target
                // function and TV_LOGIN_NO_TARGET would otherwise look like an error.
                if ((TvLoginPublicDevice(Adapter, &loopId, nameServer, 0) & 0xFF) != 0) {
                    TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetAllNext: Name server login failed\n");
                    // Any failed login is reported as fatal, whatever its cause, since the rest of
                    // the walk depends on the name server.
                    return TV_DISC_FATAL;
                }
                TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetAllNext: Name server logged in\n");
                continue;
            }
            TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetAllNext: GAN MB cmd failed, Status %x\n",
                    out[0]);
            continue;
        }
        if (TvCtAccepted(cs, ct)) {
            TvDebug(TV_DBG_FLOW, Adapter, "TvSnsGetAllNext: Found PID %06lx, Type %x\n",
                    TvPortIdNumber(ct + TV_GA_NXT_PORT_ID), ct[TV_GA_NXT_TYPE]);
            return TV_DISC_DONE;
        }
        if (TvCtNoPortsOfType(cs, ct)) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvSnsGetAllNext: No devices\n");
            return TV_DISC_NO_PORTS;
        }
        Adapter->NameServerRetryState = 1;
    }
    // A forced login that succeeded does not make the query answered.
    return TV_DISC_FAILED;
}

// ---- one discovered port
// -------------------------------------------------------------------------

namespace {

// With "bind" on the physical port the device follows the port ID and takes the listed names.
const TvBindTraceTexts TvPolledBindTexts = {
    "TvUpdateDeviceData: Tracking by PID %02x%02x%02x\n",
    "TvUpdateDeviceData: Updating PN, Old %02x%02x%02x%02x%02x%02x%02x%02x New %02x%02x%02x%02x%02x%02x%02x%02x\n",
    "TvUpdateDeviceData: Updating NN, Old %02x%02x%02x%02x%02x%02x%02x%02x New %02x%02x%02x%02x%02x%02x%02x%02x\n"};

// A mailbox logout of an entry's login: 0, or TV_DISC_FATAL. A done logout marks the entry.
ULONG TvLogoutEntry(TvDeviceExtension* Adapter, UCHAR VpIndex, USHORT LoopId, PULONG Flags) {
    // An ordinary logout failure comes back as TV_DISC_DONE without the mark in Flags, so callers
    // carry on with the port's new data and stop just for a fatal error.
    const ULONG result = TvLogoutPublicDevice(Adapter, VpIndex, LoopId, 0);
    if (result == TV_DISC_FATAL) {
        return TV_DISC_FATAL;
    }
    if (result == TV_DISC_DONE) {
        TvNoteLoggedOut(Adapter, Flags);
    }
    return TV_DISC_DONE;
}

// Step 2: a port already in the host database for the current port: the names and port ID are
// taken, then a login (option 1) unless "configrequired" holds it back. A failed login leaves
// the entry not ready (bit 31, state 2) for the relogin scan.
ULONG TvUpdateKnownHost(TvDeviceExtension* Adapter, USHORT Index, const TvDeviceDataEntry* t,
                        UCHAR AddOption) {
    TvHostDataEntry* h = &Adapter->HostDatabase[Index];
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceData: Device already in Host DB, fake login & exit\n");
    TvBindKnownHost(Adapter, h, t);
    // With "configrequired" on, no request to add and no binding, the entry gets its new port ID
    // and nothing is sent to the port. With binding on, the login is made all the same.
    if (TvConfigRequiredOnPhysical(Adapter) && AddOption == 0 && !TvBindOnPhysical(Adapter)) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceData: Device already in Host DB & skip login to due to configrequired=1 & bind=0\n");
        return TV_DISC_DONE;
    }
    // The login gets copies and not the entry's own fields, because it may replace the loop ID
    // during its retries; the result is stored back below.
    USHORT loopId = h->LoopId;
    const UCHAR portId[3] = {h->PortId[0], h->PortId[1], h->PortId[2]};
    const ULONG login = TvLoginPublicDevice(Adapter, &loopId, portId, 1);
    h = &Adapter->HostDatabase[Index];  // host entries do not move
    h->LoopId = loopId;
    if ((login & 0xFF) == TV_DISC_DONE) {
        h->HostFlags &= ~(TV_DF_NEW_HOST | TV_DF_LOGGED_OUT);
        return TV_DISC_DONE;
    }
    h->HostFlags |= TV_DF_NOT_READY;
    h->HostState = TV_DS_NOT_READY;
    // An ordinary failure is reported as done, because the entry has been marked for the relogin
    // scan and the walk should go on to the next port.
    return (login & 0xFF) == TV_DISC_FATAL ? TV_DISC_FATAL : TV_DISC_DONE;
}

// What the new-port and known-device steps hand to the common end.
struct TvUpdateOutcome {
    ULONG Result;    // TV_DISC_* or the login's low byte
    ULONG Login;     // the login result (0 without a login)
    // With TV_DB_NONE, TvUpdateDeviceData returns Result at once. A valid index with a failed
    // Result still gets its VP index but is not put on line.
    USHORT Device;   // the device entry, TV_DB_NONE when the end is not reached
    // Makes the common end look up the base LUN number, which is done for newly created entries
    // alone.
    BOOLEAN New;     // the entry was created now
    BOOLEAN SkipVp;  // straight to the online step (step 8)
};

// Step 4: a port in neither database.
TvUpdateOutcome TvUpdateNewPort(TvDeviceExtension* Adapter, const TvDeviceDataEntry* t,
                                UCHAR AddOption) {
    // A new port starts in a host entry and becomes a device when it has logged in as a target and
    // "configrequired" does not hold it back. Device stays TV_DB_NONE on the other paths, so the
    // common end leaves those ports alone.
    TvUpdateOutcome o = {TV_DISC_DONE, 0, TV_DB_NONE, TRUE, FALSE};
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateDeviceData: Device not found in DB\n");
    UCHAR portName[8];
    RtlCopyMemory(portName, t->PortName, 8);
    if (TvBindOnPhysical(Adapter)) {
        TvZeroOutWWNInHostDatabase(Adapter, portName);
    }
    const USHORT hi = TvGetAvailHostData(Adapter);
    if (hi == TV_DB_NONE) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateDeviceData: Out of host slots in DB\n");
        o.Result = TV_DISC_NO_SLOTS;
        return o;
    }
    TvHostDataEntry* h = &Adapter->HostDatabase[hi];
    // Not ready until the outcome is known; each later path sets its own state or gives the entry
    // up.
    h->HostState = TV_DS_NOT_READY;
    RtlCopyMemory(h->NodeName, t->NodeName, 8);
    RtlCopyMemory(h->PortName, portName, 8);
    h->VpIndex = (UCHAR)Adapter->CurrentVpIndex;
    // A loop ID in the template means a private loop device. It is taken over under that ID and
    // this step makes no login.
    if (t->LoopId != TV_DB_NONE) {
        RtlCopyMemory(h->PortId, t->PortId, 3);
        h->LoopId = t->LoopId;
        if (TvBindOnPhysical(Adapter)) {
            TvZeroOutWWNInDeviceDatabase(Adapter, portName);
        }
        const USHORT di = TvGetAvailDeviceData(Adapter, t);
        if (di == TV_DB_NONE) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvUpdateDeviceData: Out of device slots in DB for private loop\n");
            o.Result = TV_DISC_NO_SLOTS;
            return o;
        }
        if (TvConfigRequiredOnPhysical(Adapter) && AddOption == 0) {
            // The device slot is given back and the port stays in the host database, on line but
            // without a device entry, until it is added on request.
            TvFreeDeviceDataEntry(Adapter, di);
            h->HostFlags &= ~TV_DF_NEW_HOST;
            h->HostState = TV_DS_ONLINE;
            const UCHAR* n = h->PortName;
            TvDebug(
                TV_DBG_FLOW, Adapter,
                "TvUpdateDeviceData: Reg Load & !Add for private, leave in Host DB %x WWN %02x%02x%02x%02x%02x%02x%02x%02x DF %x\n",
                hi, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], h->HostFlags);
            return o;
        }
        TvFreeHostDataEntry(Adapter, hi);
        Adapter->AddedCount++;
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[di];
        d->DeviceFlags &= ~TV_DF_PUBLIC;
        // Just the sequential bit comes from the template; the other flags are those the new
        // device entry was created with.
        d->DeviceFlags |= t->DeviceFlags & TV_DF_SEQUENTIAL;
        d->LoopId = t->LoopId;
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceData: New loop device, DF %08x\n",
                d->DeviceFlags);
        o.Device = di;
        return o;
    }
    // TV_LOOP_ID_NONE marks the entry as having no ID yet, and TvReserveLoopId fills in a free
    // one. It is needed before the login, which uses it as its handle.
    h->LoopId = TV_LOOP_ID_NONE;
    if (TvReserveLoopId(Adapter, &h->LoopId) != TV_DISC_DONE) {
        // No loop ID: the entry is given back, so that no unusable host slot stays taken.
        TvFreeHostDataEntry(Adapter, hi);
        o.Result = TV_DISC_NO_SLOTS;
        return o;
    }
    RtlCopyMemory(h->PortId, t->PortId, 3);
    h->HostFlags |= TV_DF_PUBLIC;
    USHORT loopId = h->LoopId;
    const ULONG login = TvLoginPublicDevice(Adapter, &loopId, t->PortId, 0);
    h = &Adapter->HostDatabase[hi];
    // The login may have traded the reserved ID for another one, so the entry takes what came back
    // even when the login failed.
    h->LoopId = loopId;
    o.Login = login;
    if ((login & 0xFF) != TV_DISC_DONE) {
        // The entry stays for the timer's relogin.
        h->HostState = TV_DS_OFFLINE;
        // Fatal errors and a lack of slots keep their codes for the caller; other failures are
        // folded into TV_DISC_FAILED.
        o.Result = (login & 0xFF) == TV_DISC_FATAL || (login & 0xFF) == TV_DISC_NO_SLOTS
                       ? (login & 0xFF)
                       : TV_DISC_FAILED;
        return o;
    }
    h->HostFlags &= ~(TV_DF_NEW_HOST | TV_DF_LOGGED_OUT);
    h->HostState = TV_DS_ONLINE;
    // An initiator offers no LUNs, so it stays in the host database as off line and is not made a
    // device. Result remains TV_DISC_DONE because the login itself was good.
    if (login & TV_LOGIN_NO_TARGET) {
        h->HostFlags &= ~TV_DF_PUBLIC;
        h->HostFlags |= TV_DF_INITIATOR_ONLY;
        h->HostState = TV_DS_OFFLINE;
        const UCHAR* n = h->PortName;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceData: Add to Host DB %p PID %02x%02x%02x WWN %02x%02x%02x%02x%02x%02x%02x%02x DF %x\n",
            h, h->PortId[0], h->PortId[1], h->PortId[2], n[0], n[1], n[2], n[3], n[4], n[5], n[6],
            n[7], h->HostFlags);
        return o;
    }
    if (TvConfigRequiredOnPhysical(Adapter) && AddOption == 0) {
        h->HostState = TV_DS_ONLINE;
        // The sequence retry ability is kept in the host entry, because the login result that
        // reported it is gone by the time the port might be added as a device.
        if (login & TV_LOGIN_RETRY) {
            h->HostFlags |= TV_DF_SEQUENTIAL;
        } else {
            h->HostFlags &= ~TV_DF_SEQUENTIAL;
        }
        const UCHAR* n = h->PortName;
        TvDebug(
            TV_DBG_FLOW, Adapter,
            "TvUpdateDeviceData: Reg Load & !Add for public, leave in Host DB %p WWN %02x%02x%02x%02x%02x%02x%02x%02x DF %x\n",
            h, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], h->HostFlags);
        if (Adapter->DeviceId == TV_DEVICE_ID_5432) {
            const ULONG logout = TvLogoutEntry(Adapter, h->VpIndex, h->LoopId, &h->HostFlags);
            if (logout == TV_DISC_FATAL) {
                o.Result = TV_DISC_FATAL;
            }
        }
        return o;
    }
    // The host entry's contents go to the device database here, so h is not to be used from this
    // point on; the code goes on with the device entry at di.
    const USHORT di = TvMoveHostDataEntry(Adapter, TV_DB_NONE, hi);
    if (di == TV_DB_NONE) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvUpdateDeviceData: Out of device slots in DB\n");
        o.Result = TV_DISC_NO_SLOTS;
        return o;
    }
    TvDeviceDataEntry* d = &Adapter->DeviceDatabase[di];
    (VOID) TvZcsmiAssignQoSTag(Adapter, d);
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateDeviceData: NextDeviceSlot %x\n",
            Adapter->VpTable[Adapter->CurrentVpIndex].NextDeviceSlot);
    if (login & TV_LOGIN_RETRY) {
        d->DeviceFlags |= TV_DF_SEQUENTIAL;
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceData: New retry enabled device detected\n");
    }
    o.Device = di;
    return o;
}

// Step 6: a port found in the device database (the device entry at Index).
TvUpdateOutcome TvUpdateKnownDevice(TvDeviceExtension* Adapter, USHORT Index,
                                    const TvDeviceDataEntry* t) {
    TvUpdateOutcome o = {TV_DISC_DONE, 0, Index, FALSE, FALSE};
    TvDeviceDataEntry* d = &Adapter->DeviceDatabase[Index];
    UCHAR portName[8];
    // The name is kept because it is the way back to the entry: the mailbox waits below can let
    // entries move, and after each one index and pointer are looked up again.
    RtlCopyMemory(portName, d->PortName, 8);
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceData: Device already in DB\n");
    if (t->LoopId != TV_DB_NONE) {
        if (d->DeviceFlags & TV_DF_PUBLIC) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateDeviceData: Device now on private loop, was public device before\n");
            // The loop ID is needed after the logout to give back the reservation, and the entry
            // may be elsewhere or gone by then.
            const USHORT oldLoopId = d->LoopId;
            ULONG flags = d->DeviceFlags;
            if (TvLogoutEntry(Adapter, d->VpIndex, oldLoopId, &flags) == TV_DISC_FATAL) {
                o.Result = TV_DISC_FATAL;
                return o;
            }
            d = TvRefindDevice(Adapter, &o.Device, portName);
            // The device was removed during the wait. There is no entry left to put on line, so
            // the result is done with no device.
            if (d == nullptr) {
                o.Device = TV_DB_NONE;
                return o;
            }
            d->DeviceFlags |= flags & TV_DF_LOGGED_OUT;
            TvFreeLoopId(Adapter, oldLoopId);
            d->DeviceFlags &= ~TV_DF_PUBLIC;
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateDeviceData: Device now on private loop, was on private loop before\n");
        }
        // The loop ID now comes from the loop itself and not from a reservation, which is why the
        // former public one was freed above. No login follows on this path.
        d->LoopId = t->LoopId;
        RtlCopyMemory(d->PortId, t->PortId, 3);
        if (TvBindOnPhysical(Adapter)) {
            TvBindDeviceNames(Adapter, d, t, &TvPolledBindTexts);
        }
        return o;
    }
    USHORT option = 0;
    // A former loop device has no reserved ID, so it gets one before it can log in through the
    // fabric. No logout is sent to the port for its old loop ID.
    if (!(d->DeviceFlags & TV_DF_PUBLIC)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceData: Device now public, was on private loop before\n");
        d->LoopId = TV_LOOP_ID_NONE;
        if (TvReserveLoopId(Adapter, &d->LoopId) != TV_DISC_DONE) {
            o.Result = TV_DISC_NO_SLOTS;
            return o;
        }
        RtlCopyMemory(d->PortId, t->PortId, 3);
        d->DeviceFlags |= TV_DF_PUBLIC;
    } else if (TvPortIdNumber(d->PortId) == TvPortIdNumber(t->PortId)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceData: Device now public, was public device before\n");
        // The device entry, not the list's template: the template carries no public flag and
        // would never match, so no RSCN would ever log an affected device in again.
        if (TvRscnSkips(Adapter, d)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateDeviceData: RSCN info indicates not our device, skip device\n");
            // A device the notification does not name needs no new login. It goes to the online
            // step with its VP index left as it is.
            o.SkipVp = TRUE;
            return o;
        }
        Adapter->BusChange |= 1;
        // Option 1 goes to devices known to support sequence retry, option 0 to the rest. The two
        // other ways into the login below keep option 0.
        option = (d->DeviceFlags & TV_DF_SEQUENTIAL) ? 1 : 0;
    } else {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceData: Device now public, was public device before\n");
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceData: PID changed, Old %02x%02x%02x New %02x%02x%02x\n",
                d->PortId[0], d->PortId[1], d->PortId[2], t->PortId[0], t->PortId[1], t->PortId[2]);
        const UCHAR* n = d->PortName;
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceData: WWN %02x%02x%02x%02x%02x%02x%02x%02x\n",
                n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        // The firmware still holds a login under this loop ID for the old port ID. It is logged
        // out first, so that the same loop ID can be used for the new port ID.
        ULONG flags = d->DeviceFlags;
        if (TvLogoutEntry(Adapter, d->VpIndex, d->LoopId, &flags) == TV_DISC_FATAL) {
            o.Result = TV_DISC_FATAL;
            return o;
        }
        d = TvRefindDevice(Adapter, &o.Device, portName);
        if (d == nullptr) {
            o.Device = TV_DB_NONE;
            return o;
        }
        d->DeviceFlags |= flags & TV_DF_LOGGED_OUT;
        RtlCopyMemory(d->PortId, t->PortId, 3);
    }
    if (TvBindOnPhysical(Adapter)) {
        TvBindDeviceNames(Adapter, d, t, &TvPolledBindTexts);
        // Binding may just have given the entry another port name. Without this refresh the search
        // after the login would go by the old name and miss the entry.
        RtlCopyMemory(portName, d->PortName, 8);
    }
    USHORT loopId = d->LoopId;
    const UCHAR portId[3] = {d->PortId[0], d->PortId[1], d->PortId[2]};
    const ULONG login = TvLoginPublicDevice(Adapter, &loopId, portId, option);
    // The login can wait through several commands and back-offs, so the entry is looked up again
    // before its result is written.
    d = TvRefindDevice(Adapter, &o.Device, portName);
    if (d == nullptr) {
        o.Device = TV_DB_NONE;
        // Without an entry there is nothing to mark off line, so an ordinary login failure is
        // dropped and just a fatal one is passed on.
        o.Result = (login & 0xFF) == TV_DISC_FATAL ? TV_DISC_FATAL : TV_DISC_DONE;
        return o;
    }
    d->LoopId = loopId;
    o.Login = login;
    if ((login & 0xFF) == TV_DISC_DONE) {
        // The mark is cleared after a good login, so that a later logout can count as a freed
        // login again in TvNoteLoggedOut.
        d->DeviceFlags &= ~TV_DF_LOGGED_OUT;
        if (login & TV_LOGIN_RETRY) {
            d->DeviceFlags |= TV_DF_SEQUENTIAL;
            TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateDeviceData: Retry enabled device detected\n");
        }
        return o;
    }
    d->DeviceState = TV_DS_OFFLINE;
    // The first four bytes of ReportedLuns serve as the offline word, which starts from 0 when the
    // device goes off line.
    FcWriteLe32(d->ReportedLuns, 0, 0);  // OfflineWord
    o.Result = login & 0xFF;
    return o;
}

// Steps 7 and 8: the port's VP index and, with result 0, the device on line.
VOID TvSetDeviceOnline(TvDeviceExtension* Adapter, USHORT Index, ULONG Login) {
    TvDeviceDataEntry* d = &Adapter->DeviceDatabase[Index];
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvUpdateDeviceData: Set device LID %04x DeviceIndex %03x PID %02x%02x%02x VP %02x ONLINE\n",
        d->LoopId, Index, d->PortId[0], d->PortId[1], d->PortId[2], d->VpIndex);
    if (Login & TV_LOGIN_PRIORITY) {
        d->DeviceFlags |= TV_DF_PRIORITY;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceData: Set device LID %04x DeviceIndex %03x PID %02x%02x%02x VP %02x with fabric priority support\n",
            d->LoopId, Index, d->PortId[0], d->PortId[1], d->PortId[2], d->VpIndex);
    } else {
        d->DeviceFlags &= ~TV_DF_PRIORITY;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateDeviceData: Set device LID %04x DeviceIndex %03x PID %02x%02x%02x VP %02x with NO fabric priority support\n",
            d->LoopId, Index, d->PortId[0], d->PortId[1], d->PortId[2], d->VpIndex);
    }
    d->DeviceState = TV_DS_ONLINE;
    // The mask keeps the descriptor index and clears the retry count held in the remaining bits of
    // the same word.
    d->IoDescSlot &= TV_IOD_INDEX_NONE;  // IoDescRetryCount 0
    // A device that is back on line starts with a full set of login retries.
    d->LoginRetryCnt = 0;
    (VOID) TvZcsmiAssignQoSTag(Adapter, d);
    const BOOLEAN fabric = Adapter->CurrRcpConfig == TV_TOPOLOGY_FABRIC ||
                           Adapter->CurrRcpConfig == TV_TOPOLOGY_FABRIC_VIA_LOOP;
    if ((d->DeviceFlags & TV_DF_LINK_SPEED_ELSEWHERE) ||
        ((Adapter->ExtraFlags & TV_XF_TGLS) && fabric)) {
        // Marks the device for the link-speed pass and starts that pass from index 0, so that this
        // device is covered even if a pass had already gone beyond it. Management requests are
        // held off meanwhile by clearing their flag.
        d->DeviceFlags |= TV_DF_LINK_SPEED_WORK;
        Adapter->ExtraFlags &= ~TV_XF_LINK_SPEED_MGMT;
        Adapter->ExtraFlags |= TV_XF_LINK_SPEED_PASS;
        Adapter->LinkSpeedIndex = 0;
    } else {
        d->DeviceFlags &= ~TV_DF_LINK_SPEED_WORK;
    }
}

}  // namespace

// Looks for the port in the host database, then in the device database, and creates an entry when
// it is in neither. A host entry of the current port settles the matter at once; the other cases
// meet in the common end, which sets the VP index and puts the device on line. The result is a
// TV_DISC_* code without login flags. AddOption 0, as the walks pass it, leaves "configrequired"
// in force.
ULONG TvUpdateDeviceData(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template, UCHAR AddOption) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateDeviceData: [BEG] \n");
    // The template may be a caller's buffer that the lookups and logins below do not touch; a
    // copy keeps it steady across the mailbox waits all the same.
    TvDeviceDataEntry t;
    RtlCopyMemory(&t, Template, sizeof(t));
    // In "mapddb" mode the GID_FT walk asks for no names and the template's names are zero, so the
    // port ID is the one usable key. Binding by port ID uses the same key, both for the physical
    // port alone.
    const BOOLEAN byPortId =
        Adapter->CurrentVpIndex == 0 &&
        ((Adapter->AdapterFlags & TV_AF_MAPDDB) || (Adapter->ExtendedFlags & TV_EF_BIND_PID));
    const USHORT hi = byPortId ? TvFindHostByPortId(Adapter, t.PortId, TV_HOST_ANY)
                               : TvFindHostByPortName(Adapter, t.PortName, TV_DB_NONE, TV_HOST_ANY);
    if (hi != TV_DB_NONE) {
        // A host entry that belongs to another port is left as it is, and the search goes on in
        // the device database for the current one.
        if (Adapter->HostDatabase[hi].VpIndex == Adapter->CurrentVpIndex) {
            return TvUpdateKnownHost(Adapter, hi, &t, AddOption);
        }
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvUpdateDeviceData: Device already in Host DB but for different vp\n");
    }
    const USHORT di = byPortId ? TvFindDeviceByPortId(Adapter, t.PortId)
                               : TvFindDeviceByPortName(Adapter, t.PortName);
    TvUpdateOutcome o;
    if (di == TV_DB_NONE) {
        o = TvUpdateNewPort(Adapter, &t, AddOption);
    } else if ((Adapter->AdapterFlags & TV_AF_MAPDDB) &&
               (t.PortId[0] != TvOwnPortId(Adapter)[0] ||
                (t.PortId[1] & 0xF0) != (TvOwnPortId(Adapter)[1] & 0xF0))) {
        // Taken when the domain or the upper half of the area differs from the own port. With the
        // own ID 01 10 xx, a port 01 1F xx goes through the login and 01 20 xx comes here.
        o = {TV_DISC_DONE, 0, di, FALSE, TRUE};  // step 5: on line without a login
    } else {
        o = TvUpdateKnownDevice(Adapter, di, &t);
    }
    // Covers ports kept as hosts, devices that vanished during a wait, and entries that could not
    // be created.
    if (o.Device == TV_DB_NONE) {
        return o.Result;
    }
    if (!o.SkipVp) {
        TvDeviceDataEntry* d = &Adapter->DeviceDatabase[o.Device];
        d->VpIndex = t.VpIndex;
        if (o.New) {
            // Done once per entry, after its port name and VP index are in place.
            TvGetBaseLunNumber(Adapter, d, d->PortName);
        }
    }
    if (o.Result == TV_DISC_DONE) {
        TvSetDeviceOnline(Adapter, o.Device, o.Login);
    }
    return o.Result;
}

// ---- the polled fabric update -------------------------------------------------------------------

namespace {

// Step 2: the fabric port (mailbox 0x6A for handle 0x7FE). TV_DISC_DONE when present.
ULONG TvCheckFabricPortPolled(TvDeviceExtension* Adapter) {
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_GET_PORT_NAME;
    in[1] = TV_FABRIC_PORT_LOOP_ID;
    if (!TvMailboxCommandEx(Adapter, out, 11, 8, in)) {
        // State 0 stands for an absent fabric port and makes TvUpdateFlPortsAllVps stop before the
        // virtual ports.
        Adapter->NameServerRetryState = 0;
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvUpdateFlPorts: F/FL port not present, MB0-7 %04x %04x %04x %04x %04x %04x %04x %04x\n",
            out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7]);
        return out[0] == TV_MBS_FATAL ? TV_DISC_FATAL : TV_DISC_FAILED;
    }
    // The port is there but no list has been read yet. The list queries raise the state to 2 once
    // the name server has answered.
    Adapter->NameServerRetryState = 1;
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateFlPorts: F/FL port present\n");
    // Port name bytes 2-4 of 00 60 69 name the switch family with its own name-server habits.
    Adapter->FabricNamePrefixSwitch = (out[3] == 0x6000 && (out[6] & 0xFF) == 0x69) ? 1 : 0;
    // Each mailbox word holds two name bytes, the earlier one in the low half, so bytes 00 60 read
    // as 0x6000 and 69 is the low half of the next word. TvUpdateFromList uses the result when
    // "snsget" is 0.
    if (Adapter->FabricNamePrefixSwitch == 1) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateFlPorts: switch with name prefix 00 60 69 found\n");
    }
    // Just flags are set here; the registration commands are sent later from the timer and do not
    // delay this pass.
    if (Adapter->ExtendedFlags & TV_EF_REGNS) {
        Adapter->ExtraFlags |= TV_XF_FDMI_REQUESTED | TV_XF_FABRIC_REGISTER;
    }
    return TV_DISC_DONE;
}

// Step 3: a virtual port being created logs in to the name server, and registers when it is
// taken as an initiator.
VOID TvLoginVpNameServer(TvDeviceExtension* Adapter, USHORT Port) {
    // The handle is a local copy because the login takes it by pointer; being a well-known one, it
    // is not replaced in a conflict. The outcome is traced but not returned, so the update goes on
    // after a failed login too.
    USHORT loopId = TV_NS_LOOP_ID;
    const UCHAR nameServer[3] = {0xFF, 0xFF, 0xFC};
    const ULONG login = TvLoginPublicDevice(Adapter, &loopId, nameServer, 2);
    if (login == TV_DISC_DONE) {
        TvDebug(TV_DBG_ERROR, Adapter, "VP %x: Name server logged in OK\n", Port);
    } else if (login == TV_LOGIN_NO_TARGET) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "VP %x: Name server logged in OK as Host/Initiator, Status %x\n", Port, login);
        TvRegisterRcpDevice(Adapter);
        TvRegisterRcpFeature(Adapter);
        TvRegisterRcpNodeName24(Adapter);
        TvRegisterRcpSymbolicNodeName24(Adapter);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "VP %x: Name server logged in failed %x\n", Port, login);
    }
}

// Steps 6 and 7: the GID_FT list, each port's names asked for unless in "mapddb" mode.
ULONG TvWalkGidFt(TvDeviceExtension* Adapter) {
    const BOOLEAN mapped = (Adapter->AdapterFlags & TV_AF_MAPDDB) != 0;
    const UCHAR* list = Adapter->UncachedRegion[TV_UR_NS_LIST];
    // Both name queries leave their answer at this one address, so the port name is copied out
    // before the node name is asked for.
    const UCHAR* names = Adapter->UncachedRegion[TV_UR_NS_CT] + TV_CT_IU_HEADER_BYTES;
    // The same size the list request was made with, so the walk cannot read beyond what the name
    // server was allowed to fill.
    const ULONG bytes = TvListBytes(Adapter);
    ULONG result = TV_DISC_DONE;
    // With 255 planned devices this allows 1020 entries, which end at 16 + 4 x 1020 = 4096 bytes.
    // The test below ends the walk earlier if the region is smaller.
    for (ULONG i = 0; i < (ULONG)TvDriver.FabricDeviceCount * 4; i++) {
        const ULONG at = TV_CT_LIST_FIRST + TV_GID_FT_ENTRY_BYTES * i;
        if (at + TV_GID_FT_ENTRY_BYTES > bytes) {
            break;
        }
        if (TvAbortPending(Adapter)) {
            return TV_DISC_FAILED;
        }
        const UCHAR control = list[at];
        const UCHAR id[3] = {list[at + 1], list[at + 2], list[at + 3]};
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateFlPorts: GidFtData Entry %02x PID %02x%02x%02x\n",
                i, id[0], id[1], id[2]);
        if (!TvSkipListedPort(Adapter, id)) {
            TvDeviceDataEntry t;
            TvTemplateFor(Adapter, &t, id);
            BOOLEAN take = TRUE;
            if (!mapped) {
                ULONG r = TvSnsGetName(Adapter, id, TV_GS_GPN_ID);
                if (r == TV_DISC_FATAL) {
                    return TV_DISC_FATAL;
                }
                if (r != TV_DISC_DONE) {
                    TvDebug(TV_DBG_ERROR, Adapter,
                            "TvUpdateFlPorts: Failed to get PN for PID %02x%02x%02x\n", id[0],
                            id[1], id[2]);
                    // A port without a port name cannot be looked up, so it is left out and the
                    // walk continues. A missing node name is tolerated and stays zero.
                    take = FALSE;
                } else {
                    RtlCopyMemory(t.PortName, names, 8);
                    r = TvSnsGetName(Adapter, id, TV_GS_GNN_ID);
                    if (r == TV_DISC_FATAL) {
                        return TV_DISC_FATAL;
                    }
                    if (r == TV_DISC_DONE) {
                        RtlCopyMemory(t.NodeName, names, 8);
                    }
                }
            }
            if (take) {
                // Result keeps the outcome of the latest update, so an ordinary failure of one
                // port is replaced by that of the next. Just a fatal error stops the walk.
                result = TvUpdateDeviceData(Adapter, &t, 0);
                if (result == TV_DISC_FATAL) {
                    return TV_DISC_FATAL;
                }
            }
        }
        // Tested after the entry has been handled, because the entry that carries the end mark is
        // itself a valid port. The test is outside the skip condition, so a skipped last port ends
        // the walk as well.
        if (control & TV_CT_LIST_LAST) {
            break;
        }
    }
    return result;
}

// Step 8: the GNN_FT list, within one minute of logins.
ULONG TvWalkGnnFt(TvDeviceExtension* Adapter) {
    // The list already holds the node names, so one GPN_ID query per port is enough, where the
    // GID_FT walk needs two.
    const UCHAR* list = Adapter->UncachedRegion[TV_UR_NS_LIST];
    const UCHAR* names = Adapter->UncachedRegion[TV_UR_NS_CT] + TV_CT_IU_HEADER_BYTES;
    const ULONG bytes = TvListBytes(Adapter);
    LARGE_INTEGER start;
    StorPortQuerySystemTime(&start);
    ULONG result = TV_DISC_DONE;
    for (ULONG i = 0; i < TvDriver.FabricDeviceCount; i++) {
        const ULONG at = TV_CT_LIST_FIRST + TV_GNN_FT_ENTRY_BYTES * i;
        if (at + TV_GNN_FT_ENTRY_BYTES > bytes) {
            break;
        }
        if (TvAbortPending(Adapter)) {
            return TV_DISC_FAILED;
        }
        const UCHAR control = list[at];
        const UCHAR id[3] = {list[at + 1], list[at + 2], list[at + 3]};
        UCHAR n[8];
        RtlCopyMemory(n, list + at + TV_GNN_FT_NODE_NAME, 8);
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateFlPorts: GnnFtData Entry %02x WWN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x VP %02x\n",
            i, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], id[0], id[1], id[2],
            Adapter->CurrentVpIndex);
        LARGE_INTEGER now;
        StorPortQuerySystemTime(&now);
        // Time is checked before an entry is started, so a login already under way is finished
        // even beyond the budget. The walk then returns the outcome it has so far and not an error
        // of its own.
        if (now.QuadPart - start.QuadPart > TV_GNN_FT_BUDGET_100NS) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvUpdateFlPorts: more than 1 min taken to complete device list logins, quit\n");
            break;
        }
        if (!TvSkipListedPort(Adapter, id) && !TvNameIsZero(n)) {
            const ULONG r = TvSnsGetName(Adapter, id, TV_GS_GPN_ID);
            if (r == TV_DISC_FATAL) {
                return TV_DISC_FATAL;
            }
            if (r != TV_DISC_DONE) {
                TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateFlPorts: Failed to get PN\n");
            } else {
                TvDeviceDataEntry t;
                TvTemplateFor(Adapter, &t, id);
                RtlCopyMemory(t.PortName, names, 8);
                RtlCopyMemory(t.NodeName, n, 8);
                result = TvUpdateDeviceData(Adapter, &t, 0);
                if (result == TV_DISC_FATAL) {
                    return TV_DISC_FATAL;
                }
            }
        }
        if (control & TV_CT_LIST_LAST) {
            break;
        }
    }
    return result;
}

// Step 10: the GA_NXT walk from port ID 0 until the answers wrap.
ULONG TvWalkGaNxt(TvDeviceExtension* Adapter) {
    const UCHAR* answer = Adapter->UncachedRegion[TV_UR_PORT_DB] + TV_CT_GA_NXT_OFFSET;
    // The query returns the next port after the one given. With ports 01 02 00 and 01 03 00 the
    // walk asks with 0, then 010200, then 010300; the third answer wraps to 010200 and ends it.
    ULONG previous = 0;
    ULONG result = TV_DISC_DONE;
    for (;;) {
        if (TvAbortPending(Adapter)) {
            return TV_DISC_FAILED;
        }
        const ULONG r = TvSnsGetAllNext(Adapter, previous);
        if (r == TV_DISC_FATAL) {
            return TV_DISC_FATAL;
        }
        // A refusal for lack of ports also ends here and is reported as TV_DISC_FAILED, unlike in
        // the list queries.
        if (r != TV_DISC_DONE) {
            return TV_DISC_FAILED;
        }
        // The answer is taken out of the buffer before a login uses it again.
        const UCHAR type = answer[TV_GA_NXT_TYPE];
        const UCHAR id[3] = {answer[TV_GA_NXT_PORT_ID], answer[TV_GA_NXT_PORT_ID + 1],
                             answer[TV_GA_NXT_PORT_ID + 2]};
        const ULONG next = TvPortIdNumber(id);
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateFlPorts: PID1 %x PID2 %x\n", previous, next);
        // Port IDs have to rise strictly from answer to answer. This one test detects the wrap and
        // also guarantees an end if the name server repeats itself.
        if (next <= previous) {
            Adapter->NameServerRetryState = 2;
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvUpdateFlPorts: Done, wrapped back with PID2 <= PID1\n");
            return result;
        }
        if (TvOnOwnLoop(Adapter, id)) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvUpdateFlPorts: Skipping same domain/area host adapter PID (CurrRcpConfig=%d)\n",
                Adapter->CurrRcpConfig);
        } else if (TvSkipListedPort(Adapter, id)) {
            // The adapter's own ports are listed too; the driver never logs in to itself.
        } else if (type == TV_PORT_TYPE_N_PORT || type == TV_PORT_TYPE_NL_PORT) {
            TvDeviceDataEntry t;
            TvTemplateFor(Adapter, &t, id);
            RtlCopyMemory(t.PortName, answer + TV_GA_NXT_PORT_NAME, 8);
            RtlCopyMemory(t.NodeName, answer + TV_GA_NXT_NODE_NAME, 8);
            result = TvUpdateDeviceData(Adapter, &t, 0);
            if (result == TV_DISC_FATAL) {
                return TV_DISC_FATAL;
            }
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateFlPorts: Skipping port type %x\n", type);
        }
        // Advanced for skipped ports too; otherwise the same question would be asked again and the
        // repeated answer would be taken for the wrap.
        previous = next;
    }
}

// Steps 5 to 10: the port list by the method "snsget" and the switch allow.
ULONG TvUpdateFromList(TvDeviceExtension* Adapter) {
    const UCHAR method = Adapter->SnsMethod;
    // With "snsget" 0 the walk is used unless the special switch was recognised, and with 2 it is
    // used in any case. The other values try a list first.
    if ((method == TV_SNSGET_GA_NXT_UNLESS_SWITCH && Adapter->FabricNamePrefixSwitch != 1) ||
        method == TV_SNSGET_GA_NXT) {
        return TvWalkGaNxt(Adapter);
    }
    // GID_FT is used in "mapddb" mode or when the extended flag is set, and GNN_FT otherwise. The
    // same choice has to select the walk below, since the entries differ in size.
    const BOOLEAN gidFt =
        (Adapter->AdapterFlags & TV_AF_MAPDDB) || (Adapter->ExtendedFlags & TV_EF_SNSGET_EXT);
    const ULONG listed = gidFt ? TvSnsGetNameServerGidList(Adapter, TV_FC4_TYPE_FCP)
                               : TvSnsGetNameServerList(Adapter, TV_FC4_TYPE_FCP);
    if (listed == TV_DISC_FATAL) {
        return TV_DISC_FATAL;
    }
    // An abort makes the list query return TV_DISC_FAILED. Without this test that would look like
    // an unsupported query and start the GA_NXT walk.
    if (TvAbortPending(Adapter)) {
        return TV_DISC_FAILED;
    }
    if (listed == TV_DISC_DONE) {
        return gidFt ? TvWalkGidFt(Adapter) : TvWalkGnnFt(Adapter);
    }
    if (listed == TV_DISC_NO_PORTS) {
        return TV_DISC_NO_PORTS;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateFlPorts: GNN_FT/GID_FT not supported\n");
    // These two methods allow a list query alone, so the failure is returned. The others go on to
    // the GA_NXT walk.
    if (method == TV_SNSGET_GNN_FT_ONLY || method == TV_SNSGET_GID_FT_ONLY) {
        return listed;
    }
    if (method == TV_SNSGET_GID_FT_OR_WALK) {
        Adapter->ExtendedFlags &= ~TV_EF_SNSGET_EXT;  // later passes ask GNN_FT
    }
    return TvWalkGaNxt(Adapter);
}

}  // namespace

// CurrentVpIndex has to be set to Port beforehand, since the routines below go by the index on the
// adapter and not by this parameter. A virtual port normally relies on the fabric check made for
// port 0 in the same update.
ULONG TvUpdateFlPorts(TvDeviceExtension* Adapter, USHORT Port) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvUpdateFlPorts: [BEG] \n");
    // States 1 and 2 both mean that the fabric port was found, so a virtual port repeats the check
    // just when the state is neither of them.
    if (Port == 0 || (Adapter->NameServerRetryState != 1 && Adapter->NameServerRetryState != 2)) {
        const ULONG present = TvCheckFabricPortPolled(Adapter);
        if (present != TV_DISC_DONE) {
            return present;
        }
    }
    // The name-server login comes before the list, as a new virtual port cannot query the name
    // server without one.
    if (Port > 0 && (Adapter->VPFlags & TV_VPF_CREATE_PENDING)) {
        TvLoginVpNameServer(Adapter, Port);
    }
    if (TvAbortPending(Adapter)) {
        return TV_DISC_FAILED;
    }
    const ULONG result = TvUpdateFromList(Adapter);
    // An aborted or fatal pass must not count as having seen this topology. Other failures record
    // the topology too, but just a full success sets NsListDone and with it the shorter retry
    // count of later list queries.
    if (result != TV_DISC_FATAL && !TvAbortPending(Adapter)) {
        Adapter->LastTopology = Adapter->CurrRcpConfig;
        if (result == TV_DISC_DONE) {
            Adapter->NsListDone = 1;
        }
    }
    return result;
}

ULONG TvUpdateFlPortsAllVps(TvDeviceExtension* Adapter) {
    // The physical port goes first because its pass checks the fabric port for all of them.
    // Results of the single ports are not passed on: the function returns TV_DISC_DONE in each
    // case, and NameServerRetryState shows whether the fabric was there.
    Adapter->NewVpIndex = 0xFFFF;
    Adapter->VpRscnCount = 0;
    Adapter->CurrentVpIndex = 0;
    (VOID) TvUpdateFlPorts(Adapter, 0);
    for (USHORT vp = 1; vp < Adapter->VpCount && vp < Adapter->MaxVp; vp++) {
        // The fabric port is missing, or went missing during an earlier pass, so the remaining
        // virtual ports have nothing to query.
        if (Adapter->NameServerRetryState == 0) {
            break;
        }
        // Inactive virtual ports are passed over and do not end the loop, since active ones may
        // follow at higher indexes.
        if (Adapter->VpTable[vp].State != VP_STATE_ACTIVE) {
            continue;
        }
        // Selects the port for the whole pass: own port ID, CT and login entries, templates and
        // the binding tests all read this index.
        Adapter->CurrentVpIndex = vp;
        (VOID) TvUpdateFlPorts(Adapter, vp);
    }
    Adapter->VPFlags &= ~TV_VPF_REPORT_BITS;
    // Returned to the physical port, because code that runs later and reads CurrentVpIndex would
    // otherwise act for the last virtual port.
    Adapter->CurrentVpIndex = 0;
    return TV_DISC_DONE;
}
