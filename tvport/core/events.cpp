// Asynchronous firmware events: TvIsrEventHandler, which the interrupt service hands every
// mailbox completion and event. Runs at DIRQL (or in the mailbox engine's poll loop); records
// the event, changes adapter fields with plain stores and leaves work bits for the adapter DPC.
// Talks to no fabric and writes no request ring: the stop-auto-DMA entry is posted by the DPC.
#include "tvport/core/errorlog.h"
#include "tvport/core/io.h"
#include "tvport/core/isr.h"
#include "tvport/mgmt/wmi.h"
#include "tvport/discovery/fabric_priority.h"
#include "tvport/discovery/rcv_els.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/response.h"
#include "tvport/diag/dump.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/fcsp.h"

// Event codes in mailbox 0.
#define TV_AE_SYSTEM_ERROR 0x8002
#define TV_AE_REQUEST_TRANSFER_ERROR 0x8003
#define TV_AE_RESPONSE_TRANSFER_ERROR 0x8004
#define TV_AE_LIP 0x8010
#define TV_AE_LINK_UP 0x8011
#define TV_AE_LINK_DOWN 0x8012
#define TV_AE_LIP_RESET 0x8013
#define TV_AE_PORT_UPDATE 0x8014
#define TV_AE_RSCN 0x8015
#define TV_AE_LOOP_INIT_ERRORS 0x8017
#define TV_AE_FCSP_VSAN 0x801B
#define TV_AE_DPORT_QUIET 0x8028
#define TV_AE_LINK_MODE_UP 0x8030
#define TV_AE_UPDATE_CONFIG 0x8036
#define TV_AE_RECEIVE_ERROR 0x8048
#define TV_AE_LS_RJT_SENT 0x8049
#define TV_AE_TEMPERATURE 0x8070
#define TV_AE_DPORT 0x8080
#define TV_AE_NIC_FW_STATE 0x8200
#define TV_AE_AUTO_FW_INIT_DONE 0x8400
#define TV_AE_AUTO_FW_INIT_FAIL 0x8401
#define TV_AE_EVENT_BIT 0x8000

// AdapterFlags work bits set here (with the others of devext.h).
#define TV_AF_DEVICES_TO_CHECK 0x00020000
#define TV_AF_FULL_FABRIC_UPDATE 0x00040000
// The adapter DPC defines this bit again with the same value and consumes it there, as it does the
// NIC reset bit below; a changed value has to be changed in both places.
#define TV_AF_RSCN_WAITING 0x01000000
// ExtendedFlags, ExtraFlags3 to 5 and VPFlags bits the handler reads or changes.
#define TV_EF_FCOE TV_EF_FAMILY_26XX  // the FCoE-capable families share the 26xx-class bit
#define TV_EF_BIT10 0x00000400
#define TV_EF_NIC_RESET 0x00200000
#define TV_EF_NIC_RESET2 0x00400000
#define TV_XF3_NIC_RESET 0x00800000
#define TV_XF3_NIC_STATE8 0x02000000
#define TV_XF4_TEMPERATURE_BITS 0x000C
#define TV_XF5_LINK_BIT1 0x00000002
#define TV_XF5_DPORT_BY_ADAPTER 0x00000040
#define TV_XF5_DPORT_RESULT 0x00000080
#define TV_XF5_DPORT_BY_SWITCH 0x00000100
#define TV_XF5_NS_RELOGIN 0x00000200
#define TV_XF5_LINK_UP_CLEAR 0x00000E00
#define TV_XF5_CLASS_27XX 0x00100000
#define TV_VPF_LINK_SET 0x00000001
#define TV_VPF_PORT_UPDATE_VP 0x00000040
#define TV_VPF_PORT_UPDATE_PENDING 0x00002000
#define TV_VPS_UPDATE 0x0004
#define TV_FCSP_REAUTH 0x0004
// Second dump word.
#define TV_FWD2_MPI_ENABLED 0x0080
#define TV_FWD2_MPI_WANTED 0x0200

// Address format 3 in the top byte, meaning the whole fabric, with a zero port id. It stands in
// for RSCNs that are dropped or merged, since a fabric-wide pass covers whatever they named.
#define TV_RSCN_FABRIC 0x03000000
#define TV_RSCN_QUEUE_LAST 127  // the queue holds 127 words; index 127 wraps to 0
#define TV_SNS_RSCN_PASS 9
#define TV_NS_LOOP_ID 0x07FC
#define TV_PU_LOGOUT 7
#define TV_PU_PRLI_DONE 6
#define TV_PU_REASON_LINK_DOWN 0x0B
#define TV_DPORT_SECONDS 120
#define TV_STOP_AUTO_DMA 0x0300
#define TV_MB_SET_PARAMETERS 0x0059

namespace {

// A snapshot of the mailbox registers taken once per interrupt, so that the helpers below work
// from one consistent set. Mb[0] stays unused to keep the index equal to the mailbox number.
struct TvEvMailboxes {
    USHORT Code;
    USHORT Mb[8];  // Mb[1] to Mb[7]
};

// Tells command completions from events by the code alone. 0x4004 falls between the two ranges and
// is not taken as a completion, so it goes on to the event dispatch and ends there as an
// unexpected event.
BOOLEAN TvEvIsMailboxCompletion(USHORT Code) {
    return Code == TV_MBS_BUSY || (Code >= 0x4000 && Code <= 0x4003) ||
           (Code >= 0x4005 && Code <= 0x400C) || Code == 0x4010 || Code == 0x4020;
}

// Counts one occurrence and keeps the system time of the latest one, split into two 32-bit halves.
// Which must be one of the TV_EVS_ indexes; it is not checked here.
VOID TvEvCount(TvDeviceExtension* Adapter, ULONG Which) {
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    TvEventStatistic* s = &Adapter->EventStats[Which];
    s->Count++;
    s->TimeLow = now.LowPart;
    s->TimeHigh = (ULONG)now.HighPart;
}

// Link events replace any port update or RSCN pass in preparation by a full fabric update.
VOID TvEvCommonLink(TvDeviceExtension* Adapter) {
    Adapter->VPFlags &= ~(TV_VPF_PORT_UPDATE_VP | TV_VPF_PORT_UPDATE_PENDING);
    Adapter->VPFlags |= TV_VPF_LINK_SET;
    Adapter->ExtendedFlags &= ~TV_EF_BIT10;
    // The DPC enters its discovery loop only while one of these two bits is set. Clearing them
    // drops the pass being prepared, and the full-update flag set by the callers stays behind for
    // the pass that a later port update or RSCN starts.
    Adapter->AdapterFlags &= ~(TV_AF_PORT_UPDATE | TV_AF_RSCN_WAITING);
}

VOID TvEvLinkDownSettings(TvDeviceExtension* Adapter) {
    Adapter->AdapterState = TV_AS_LINK_DOWN;
    TvEvCommonLink(Adapter);
}

// Two flags with different readers: the first asks for a complete walk of the fabric, the second
// tells an update already running that more has come in since it began.
VOID TvEvFullUpdate(TvDeviceExtension* Adapter) {
    Adapter->AdapterFlags |= TV_AF_FULL_FABRIC_UPDATE | TV_AF_PORT_UPDATE_MORE;
}

// Must be called before the event handler changes AdapterState, because it tests the state the
// adapter was in when the event arrived. An adapter that had not got past loop initialisation has
// nothing marked for cleanup.
VOID TvEvCleanupIfPastLoop(TvDeviceExtension* Adapter) {
    if (Adapter->AdapterState > TV_AS_LOOP_INIT) {
        Adapter->AdapterFlags |= TV_AF_CLEANUP_AFTER_RESET;
    }
}

BOOLEAN TvEvFcoe(TvDeviceExtension* Adapter) {
    return (Adapter->ExtendedFlags & TV_EF_FCOE) != 0;
}

BOOLEAN TvEvNicReset(TvDeviceExtension* Adapter) {
    return (Adapter->ExtendedFlags & TV_EF_NIC_RESET) || (Adapter->ExtraFlags3 & TV_XF3_NIC_RESET);
}

// Topology test used by the port-update handler: configurations 1 and 3 count as fabric, other
// values do not.
BOOLEAN TvEvFabric(TvDeviceExtension* Adapter) {
    return Adapter->CurrRcpConfig == 1 || Adapter->CurrRcpConfig == 3;
}

// The device indexes an event walks: up to the next free slot of the last port of the slot
// partition (port 0 without one), never beyond the database.
ULONG TvEvDeviceLimit(TvDeviceExtension* Adapter) {
    ULONG limit = Adapter->NumDb;
    if (Adapter->VpTable != nullptr) {
        const ULONG port = (Adapter->VPFlags & TV_VPF_PARTITIONED) && Adapter->PartitionPorts != 0
                               ? Adapter->PartitionPorts - 1u
                               : 0u;
        if (Adapter->VpTable[port].NextDeviceSlot < limit) {
            limit = Adapter->VpTable[port].NextDeviceSlot;
        }
    }
    return Adapter->DeviceDatabase != nullptr ? limit : 0;
}

// Joins the three bytes most significant first: 01 02 03 gives 0x010203, the form in which the low
// 24 bits of an RSCN word hold a port id.
ULONG TvEvPortIdWord(const UCHAR* PortId) {
    return ((ULONG)PortId[0] << 16) | ((ULONG)PortId[1] << 8) | PortId[2];
}

// The management clients' event queue: the newest record replaces the oldest when full.
VOID TvEvRecord(TvDeviceExtension* Adapter, const TvEvMailboxes& M) {
    if (Adapter->EventRegistration == 0 || (M.Code & TV_AE_EVENT_BIT) == 0) {
        return;
    }
    // The code goes into the first four bytes, low byte first, so 0x8015 is stored as 15 80 00 00.
    // An RSCN adds its port id in bytes 4 to 6: mailbox 1 of 0x0001 and mailbox 2 of 0x0200 give
    // 01 02 00. The address format in the upper half of mailbox 1 is not recorded, and unused
    // bytes stay zero.
    UCHAR record[16] = {};
    FcWriteLe32(record, M.Code);
    if (M.Code == TV_AE_RSCN) {
        record[4] = (UCHAR)M.Mb[1];
        record[5] = (UCHAR)(M.Mb[2] >> 8);
        record[6] = (UCHAR)M.Mb[2];
    }
    TvAppendAsyncEvent(Adapter, record);
}

// Shared by the system error and both transfer errors; only the system error updates the MPI dump
// request and the error count. It leaves the adapter in link-down state with the error bit set,
// and TvEvCommonEnd then decides whether the firmware dump starts at once.
VOID TvEvSystemError(TvDeviceExtension* Adapter, const TvEvMailboxes& M) {
    if (M.Code == TV_AE_SYSTEM_ERROR) {
        if (Adapter->ExtraFlags5 & TV_XF5_CLASS_27XX) {
            if ((M.Mb[7] & 0x0100) && (Adapter->FwDumpWord2 & TV_FWD2_MPI_ENABLED)) {
                Adapter->FwDumpWord2 |= TV_FWD2_MPI_WANTED;
                TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: MPI dump will be processed\n");
            } else {
                Adapter->FwDumpWord2 &= (USHORT)~TV_FWD2_MPI_WANTED;
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvIsrEventHandler: MPI dump will NOT be processed\n");
            }
        }
        // An error during polled operation is noted by a flag of its own and not counted.
        // Otherwise the count goes up, and the third error (2 becoming 3) marks the adapter as
        // failing repeatedly.
        if (Adapter->AdapterFlags & TV_AF_POLLING) {
            Adapter->ExtraFlags |= TV_XF_SYSERR_DURING_INIT;
        } else {
            Adapter->SystemErrorCount++;
            if (Adapter->SystemErrorCount > 2) {
                Adapter->ExtraFlags |= TV_XF_SYSERR_REPEATED;
            }
        }
    }
    TvDebug(
        TV_DBG_ALWAYS, Adapter,
        "TvIsrEventHandler: System/Transfer Error (%x) MB1-7 %04x %04x %04x %04x %04x %04x %04x\n",
        M.Code, M.Mb[1], M.Mb[2], M.Mb[3], M.Mb[4], M.Mb[5], M.Mb[6], M.Mb[7]);
    // Code 0x8002 with mailbox 1 of 0x1234 is logged as 0x80021234, and mailboxes 2 and 3 form the
    // unique value in the same way.
    TvLogError(Adapter, nullptr, ((ULONG)M.Code << 16) + M.Mb[1], ((ULONG)M.Mb[2] << 16) + M.Mb[3]);
    Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
    TvEvFullUpdate(Adapter);
    TvEvLinkDownSettings(Adapter);
}

// Records the speed, moves the state to link up and asks for a full fabric update. The pending
// update bits are cleared, so discovery itself waits for the port update or RSCN that follows.
VOID TvEvLinkUp(TvDeviceExtension* Adapter, const TvEvMailboxes& M) {
    Adapter->ExtraFlags5 &= ~TV_XF5_LINK_UP_CLEAR;
    Adapter->LoginNSRetryCnt = 0;
    // The hex digits of the stored value spell the decimal speed: code 5 stores 0x16, not 0x10.
    // Code 2 has no case of its own and ends up at the default.
    switch (M.Mb[1]) {
        case 1:
            Adapter->LinkSpeed = 0x02;
            break;
        case 3:
            Adapter->LinkSpeed = 0x04;
            break;
        case 4:
            Adapter->LinkSpeed = 0x08;
            break;
        case 5:
            Adapter->LinkSpeed = 0x16;
            break;
        case 6:
            Adapter->LinkSpeed = 0x32;
            break;
        case 7:
            Adapter->LinkSpeed = 0x64;
            break;
        default:  // 0 and anything unknown
            Adapter->LinkSpeed = 0x01;
            break;
    }
    Adapter->AdapterState = TV_AS_LINK_UP;
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvIsrEventHandler: Link Up (%x) %x af %x ef %x\n", M.Code,
            M.Mb[1], Adapter->AdapterFlags, Adapter->ExtendedFlags);
    // During a NIC reset on an FCoE adapter TvEvCommonEnd leaves the system-error bit set, which
    // keeps the DPC from its later work. Link up is where that hold ends, so the error bit has to
    // go together with the reset bits.
    if (TvEvNicReset(Adapter)) {
        Adapter->AdapterFlags &= ~TV_AF_SYSTEM_ERROR;
        Adapter->ExtendedFlags &= ~(TV_EF_NIC_RESET | TV_EF_NIC_RESET2);
        TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: link up after NIC reset\n");
    }
    TvEvCount(Adapter, TV_EVS_LINK_UP);
    TvEvFullUpdate(Adapter);
    Adapter->NameServerRetrySeconds = 0;
    TvEvCommonLink(Adapter);
}

// Keeps the reason words for later reporting, puts the adapter back to a state without speed, loop
// id or fabric, and arms the link-down timer. The device records are not touched here;
// TvEvCommonEnd sees the link-down state and does the rest.
VOID TvEvLinkDown(TvDeviceExtension* Adapter, const TvEvMailboxes& M) {
    Adapter->LastLinkDown[0] = M.Code;
    Adapter->LastLinkDown[1] = M.Mb[1];
    Adapter->LastLinkDown[2] = M.Mb[2];
    Adapter->LastLinkDown[3] = M.Mb[3];
    TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: Link Down (%x) MB1-3 %x %x %x\n", M.Code,
            M.Mb[1], M.Mb[2], M.Mb[3]);
    Adapter->LinkDownReason[0] = M.Mb[2];
    Adapter->LinkDownReason[1] = M.Mb[3];
    TvEvCount(Adapter, TV_EVS_LINK_DOWN);
    // Has to come before AdapterState is overwritten below, since it judges the state from before
    // the link was lost.
    TvEvCleanupIfPastLoop(Adapter);
    Adapter->LinkSpeed = 0;
    // With this flag the port name in use is not the adapter's own, so the original one is put
    // back while the link is down.
    if (Adapter->ExtraFlags3 & TV_XF3_FABRIC_PORT_NAME) {
        RtlCopyMemory(Adapter->PortName, Adapter->OriginalPortName, 8);
        const UCHAR* n = Adapter->PortName;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: Original WWPN : %02x %02x %02x %02x %02x %02x %02x %02x\n", n[0],
                n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
    }
    if (TvEvFcoe(Adapter)) {
        Adapter->LinkMode = 0;
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvIsrEventHandler: ** LB external cannot be issued when link is down \n");
    }
    Adapter->CurrentRscn = 0;
    Adapter->AdapterLoopId = 0xFFFF;
    Adapter->AdapterState = TV_AS_LINK_DOWN;
    // A retry sequence already under way is put at step 3; an idle one (0) must stay idle.
    if (Adapter->NameServerRetryState != 0) {
        Adapter->NameServerRetryState = 3;
    }
    TvEvFullUpdate(Adapter);
    TvEvCommonLink(Adapter);
    Adapter->VPFlags &= ~TV_VPF_NPIV_FABRIC;
    Adapter->ExtraFlags5 &= ~TV_XF5_LINK_BIT1;
    Adapter->LinkDownTimerArmed = 1;
    Adapter->NewVpIndex = 0xFFFF;
}

// Common to a plain LIP and a LIP reset; Reset picks the counter and the extra bookkeeping. Both
// put the state back to loop initialisation and discard the loop id.
VOID TvEvLip(TvDeviceExtension* Adapter, const TvEvMailboxes& M, BOOLEAN Reset) {
    if (Reset) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: LIP Reset Occurred (%x) MB1 %x\n",
                M.Code, M.Mb[1]);
        TvEvCount(Adapter, TV_EVS_LIP_RESET);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: LIP Occurred (%x) MB1 %x\n", M.Code,
                M.Mb[1]);
        TvEvCount(Adapter, TV_EVS_LIP);
    }
    // Once the state below is set to TV_AS_LOOP_INIT the comparison inside could not succeed, so
    // the cleanup request has to be decided first.
    TvEvCleanupIfPastLoop(Adapter);
    if (Reset) {
        Adapter->LipResetCount++;
        // The upper byte of mailbox 1 selects the second counter: 0xF8EF counts in both, 0xF7EF
        // only in LipResetCount.
        if ((M.Mb[1] >> 8) == 0xF8) {
            Adapter->LipF8Count++;
        }
    }
    Adapter->AdapterState = TV_AS_LOOP_INIT;
    Adapter->AdapterLoopId = 0xFFFF;
    TvEvFullUpdate(Adapter);
    TvEvCommonLink(Adapter);
    Adapter->MsLoginByte = 0;
    if (!Reset && Adapter->CurrRcpConfig < 2 && (Adapter->AdapterFlags & TV_AF_POLLING) == 0) {
        Adapter->NewVpIndex = 0;
    }
}

// A device the firmware logged out, or whose PRLI completed while an RSCN for it waits.
VOID TvEvMarkNotReady(TvDeviceDataEntry* Device) {
    Device->DeviceFlags |= TV_DF_NOT_READY;
    Device->DeviceState = TV_DS_NOT_READY;
}

// Walks the ring from the oldest entry to the next free one without removing anything; equal
// indexes mean an empty queue. The top byte is masked off, so an entry for the port matches
// whatever its address format. PortId must be a plain 24-bit value.
BOOLEAN TvEvRscnQueued(TvDeviceExtension* Adapter, ULONG PortId) {
    for (ULONG i = Adapter->RscnOut; i != Adapter->RscnIn; i = (i + 1) % TV_RSCN_QUEUE_WORDS) {
        if ((Adapter->RscnQueue[i] & 0x00FFFFFF) == PortId) {
            return TRUE;
        }
    }
    return FALSE;
}

// Port update (0x8014). FALSE when the handler ends without the common end.
BOOLEAN TvEvPortUpdate(TvDeviceExtension* Adapter, const TvEvMailboxes& M) {
    const UCHAR reason = (UCHAR)(M.Mb[3] >> 8);
    const UCHAR vp = (UCHAR)M.Mb[3];
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvIsrEventHandler: Port Update (%x) MB1-3 %04x %04x %04x ReasonCode %02x VP %02x RcpConfig %04x\n",
        M.Code, M.Mb[1], M.Mb[2], M.Mb[3], reason, vp, Adapter->CurrRcpConfig);
    // The loss of the link has already been handled, so the event ends before it is counted and
    // without moving the adapter from link down to port update.
    if (reason == TV_PU_REASON_LINK_DOWN && Adapter->AdapterState == TV_AS_LINK_DOWN) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvIsrEventHandler: 8014 -> Ignore this async event (link is down) AS %x\n",
                Adapter->AdapterState);
        return FALSE;
    }
    TvEvCount(Adapter, TV_EVS_PORT_UPDATE);
    // The name server has logged this port out. The flag asks for a new login and the retry count
    // starts afresh; the event still goes on through the checks below.
    if (M.Mb[1] == TV_NS_LOOP_ID && M.Mb[2] == TV_PU_LOGOUT) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: Set up for re-login to Name Server\n");
        Adapter->ExtraFlags5 |= TV_XF5_NS_RELOGIN;
        Adapter->LoginNSRetryCnt = 0;
    }
    // On this family some port updates carry virtual-fabric news as well. These checks change
    // virtual-port flags or start an exchange and do not end the event, so a global one can still
    // lead to a port update further down.
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) {
        if (M.Mb[1] == 0xFFFF && M.Mb[2] == 6 && M.Mb[3] == 0) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvIsrEventHandler: Global event from EVFP. Set flag to issue GetId MbxCmd. \n");
            Adapter->VPFlags |= TV_VPF_GET_ID;
        }
        if (reason == 0x19) {
            Adapter->VPFlags |= TV_VPF_VSAN;
            TvExchangeVirtualFabricParameters(Adapter, 0x10, 0);
        }
        if (M.Mb[1] == 0xFFFF &&
            ((M.Mb[2] == 7 && M.Mb[3] == 0x0E00) || (M.Mb[2] == 4 && M.Mb[3] == 0))) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvIsrEventHandler: Global event from EVFP. VSAN is not enabled. \n");
            Adapter->VPFlags &= ~TV_VPF_VSAN;
            Adapter->VPFlags |= TV_VPF_VSAN_CAPABLE;
        }
    }
    TvDeviceDataEntry* db = Adapter->DeviceDatabase;
    const ULONG limit = TvEvDeviceLimit(Adapter);
    // On a fabric, an event for one loop id that is not a logout ends inside this block.
    // Rediscovery is left to an RSCN or a global event, and a finished PRLI matters only when the
    // queue already holds an RSCN for the same port.
    if (M.Mb[1] != 0xFFFF && M.Mb[2] != TV_PU_LOGOUT && TvEvFabric(Adapter)) {
        if (reason == TV_PU_PRLI_DONE && M.Mb[1] != 0) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: PRLI completed on LoopID %04x\n",
                    M.Mb[1]);
            for (ULONG i = 0; i < limit; i++) {
                TvDeviceDataEntry* d = &db[i];
                if ((d->DeviceFlags & TV_DF_IN_USE) == 0 || d->LoopId != M.Mb[1]) {
                    continue;
                }
                const ULONG pid = TvEvPortIdWord(d->PortId);
                // The waiting RSCN may describe a newer change than this PRLI does, so the device
                // is held not ready until that entry has been worked off.
                if (TvEvRscnQueued(Adapter, pid)) {
                    TvDebug(
                        TV_DBG_ERROR, Adapter,
                        "TvIsrEventHandler: Mark PID %06x to 'not ready' since it's in RSCN queue\n",
                        pid);
                    TvEvMarkNotReady(d);
                    // Clears the top four bits and keeps the slot number: 0x7012 becomes 0x0012.
                    d->IoDescSlot &= 0x0FFF;
                }
                break;
            }
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: 8014 -> Ignore this async event\n");
        }
        return FALSE;
    }
    // A logout on a fabric. Loop id 0xFFFF marks every public device below the limit, while a
    // specific id stops at its first match. Without a fabric a logout is not handled here and goes
    // on to the adapter update below.
    if (M.Mb[2] == TV_PU_LOGOUT && TvEvFabric(Adapter)) {
        BOOLEAN found = FALSE;
        for (ULONG i = 0; i < limit; i++) {
            TvDeviceDataEntry* d = &db[i];
            if ((d->DeviceFlags & TV_DF_PUBLIC) == 0 ||
                (M.Mb[1] != 0xFFFF && d->LoopId != M.Mb[1])) {
                continue;
            }
            TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: LID %04x set to not rdy\n",
                    d->LoopId);
            TvEvMarkNotReady(d);
            // Tells the device check that there is something to look at; the return below skips
            // the common end, so this event does not request the DPC itself.
            Adapter->AdapterFlags |= TV_AF_DEVICES_TO_CHECK;
            found = TRUE;
            if (M.Mb[1] != 0xFFFF) {
                break;
            }
        }
        if (!found && M.Mb[1] != 0xFFFF && M.Mb[1] != TV_NS_LOOP_ID) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvIsrEventHandler: 8014 -> Ignore port log out event from unknown LID %04x\n",
                    M.Mb[1]);
        }
        return FALSE;
    }
    BOOLEAN vpActive = FALSE;
    // Starts at 1 because entry 0 is the physical port, which does not count as a virtual port
    // here.
    for (ULONG v = 1; Adapter->VpTable != nullptr && v < Adapter->VpCount; v++) {
        vpActive = vpActive || Adapter->VpTable[v].State == VP_STATE_ACTIVE;
    }
    // The whole adapter is updated when no virtual port is being acquired and the event is global
    // or no virtual port is active. Otherwise only the port named in the low byte of mailbox 3 is
    // flagged, and AdapterState stays as it is.
    if (Adapter->VpAcquisition == 0 && (M.Mb[1] == 0xFFFF || !vpActive)) {
        Adapter->AdapterFlags |= TV_AF_PORT_UPDATE;
        Adapter->AdapterState = TV_AS_PORT_UPDATE;
        Adapter->NameServerRetrySeconds = 0;
        Adapter->NewVpIndex = 0xFFFF;
        return TRUE;
    }
    // The port number comes from the firmware, so it is checked against the table size before it
    // is used as an index.
    if (vp < Adapter->VpCount && Adapter->VpTable != nullptr) {
        Adapter->VpTable[vp].VpSlotFlags |= TV_VPS_UPDATE;
    }
    Adapter->VPFlags &= ~TV_VPF_PORT_UPDATE_PENDING;
    Adapter->VPFlags |= TV_VPF_PORT_UPDATE_VP;
    return FALSE;
}

// Queues the change for the DPC. The waiting bit and the state are set before the own-port test,
// so an RSCN dropped there still leads to a pass. The word holds the address format in its top
// byte and the port id below: mailboxes 0x0001 and 0x0200 give 0x00010200.
VOID TvEvRscn(TvDeviceExtension* Adapter, const TvEvMailboxes& M) {
    const ULONG word = ((ULONG)M.Mb[1] << 16) | M.Mb[2];
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvIsrEventHandler: SCR Update (%x) RscnInfo %02x-%06x VP %02x\n", M.Code, word >> 24,
            word & 0x00FFFFFF, M.Mb[3]);
    // A change reported for one of this adapter's own active virtual ports brings no news. It
    // returns before any flag or state has been changed.
    if (TvMatchRscnToActiveVp(Adapter, word, 1)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvIsrEventHandler: Ignore new RSCN %08x as it matches a VP host PID\n", word);
        return;
    }
    if (Adapter->NameServerRetryState != 0) {
        Adapter->NameServerRetryState = 1;
    }
    Adapter->AdapterFlags |= TV_AF_RSCN_WAITING;
    Adapter->AdapterState = TV_AS_PORT_UPDATE;
    Adapter->NameServerRetrySeconds = 0;
    Adapter->NewVpIndex = 0xFFFF;
    const ULONG own = TvEvPortIdWord(Adapter->AdapterPortId);
    // Compares the whole word including the address format, so for port 010200 the word 0x00010200
    // matches and 0x01010200 does not. A full update is already due and covers the port.
    if ((Adapter->AdapterFlags & TV_AF_FULL_FABRIC_UPDATE) && word == own) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvIsrEventHandler: Ignore new RSCN %08x as it matches PP host PID %06x & update fabric is set\n",
            word, own);
        return;
    }
    const ULONG at = Adapter->RscnIn;
    Adapter->RscnQueue[at] = word;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvIsrEventHandler: New RSCN %08x put in index %x, CurRSCN %08x, SnsState %x\n", word,
            at, Adapter->CurrentRscn, Adapter->SnsState);
    TvEvCount(Adapter, TV_EVS_RSCN);
    Adapter->RscnIn = at == TV_RSCN_QUEUE_LAST ? 0 : at + 1;
    // Equal indexes mean empty, so a full queue must not be left that way. With in at 5 and out at
    // 6 the new word goes to 5 and in becomes 6; entry 5 is then turned into a fabric RSCN and out
    // moves to 7. The oldest entry is lost, but the fabric-wide one covers it.
    if (Adapter->RscnIn == Adapter->RscnOut) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvIsrEventHandler: RSCN Q full (in %x == out %x), replace last RSCN entry %x with FabricRSCN %08x\n",
            Adapter->RscnIn, Adapter->RscnOut, at, TV_RSCN_FABRIC);
        Adapter->RscnQueue[at] = TV_RSCN_FABRIC;
        Adapter->RscnOut = Adapter->RscnOut == TV_RSCN_QUEUE_LAST ? 0 : Adapter->RscnOut + 1;
    }
    // Read back from the queue because the overflow step may have replaced the word. A fabric
    // RSCN, or a repeat of the one being processed, makes the running pass out of date, so that
    // pass is told more work has arrived.
    const ULONG stored = Adapter->RscnQueue[at];
    if (stored == TV_RSCN_FABRIC ||
        (stored == Adapter->CurrentRscn && Adapter->SnsState == TV_SNS_RSCN_PASS)) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvIsrEventHandler: RSCN is fabric or same as current RSCN %08x, abort current update\n",
            stored);
        Adapter->AdapterFlags |= TV_AF_PORT_UPDATE_MORE;
    }
}

// Mailbox 1 of 0 starts a security sequence; other values turn security off. On the 25xx family
// the same event also reports the virtual-fabric support of the switch.
VOID TvEvFcsp(TvDeviceExtension* Adapter, const TvEvMailboxes& M) {
    const BOOLEAN family25 = (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) != 0;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvIsrEventHandler: FC-SP Security/VSAN Update (%x) MB1 %x MB2 %x\n", M.Code, M.Mb[1],
            M.Mb[2]);
    if (M.Mb[1] == 0) {
        if (family25 && M.Mb[2] == 0) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: VSAN is not supported\n");
            Adapter->VPFlags &= ~TV_VPF_VSAN;
            Adapter->VPFlags |= TV_VPF_VSAN_CAPABLE;
        } else if (family25 && M.Mb[2] == 1) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvIsrEventHandler: VSAN is supported; set flag to start EVFP process\n");
            Adapter->VPFlags |= TV_VPF_EVFP_START;
        }
        // A new sequence ends whatever transaction an earlier one left open: a switch's Reply or
        // Success that never came must not turn every later Negotiate into a collision.
        Adapter->FcspWord &=
            (USHORT) ~(TV_FCSP_REAUTH | TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED);
        TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: Starting FC Security sequence\n");
        // Normally the negotiation is left to the DPC as a work bit. In polled mode the interrupt
        // is cleared and authentication starts from here, and the last flag tells the poller that
        // the event has been dealt with.
        if ((Adapter->FcspWord & TV_FCSP_POLLED) == 0) {
            // Request ring 0 is written by the adapter DPC, under the lock of its other writers.
            Adapter->WorkFlags |= TV_WORK_FCSP_NEGOTIATE;
        } else {
            TvWriteRegister24(Adapter, TV_REG_HCCR, TV_HCCR_CLEAR_RISC_INTERRUPT);
            TvFcspStartAuthentication(Adapter);
            Adapter->FcspWord |= TV_FCSP_EVENT_HANDLED;
        }
        return;
    }
    Adapter->FcspWord &= (USHORT)~TV_FCSP_ENABLED;
    if (family25 && M.Mb[1] == 1 && M.Mb[2] == 1) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvIsrEventHandler: VSAN is supported; Start EVFP process\n");
        TvExchangeVirtualFabricParameters(Adapter, 0x20, 0);
    }
}

// The low four bits of mailbox 1 give the progress: 0 for started, 1 or 2 for finished, other
// values change nothing. The flags tell who started the test, which decides the timeout to arm and
// whether a result has to be fetched for a waiting request.
VOID TvEvDPort(TvDeviceExtension* Adapter, const TvEvMailboxes& M) {
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvIsrEventHandler: D-Port (%x) MB1 %x\n", M.Code, M.Mb[1]);
    const ULONG state = M.Mb[1] & 0x0F;
    if (state == 0) {
        if ((Adapter->ExtraFlags5 & TV_XF5_DPORT_BY_ADAPTER) == 0) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvIsrEventHandler: D-Port Diag was started by switch\n");
            Adapter->ExtraFlags5 |= TV_XF5_DPORT_BY_SWITCH;
            Adapter->DPortSwitchTimeout = TV_DPORT_SECONDS;
        } else {
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvIsrEventHandler: D-Port Diag was started by HBA\n");
            Adapter->DPortAdapterTimeout = TV_DPORT_SECONDS;
        }
    } else if (state == 1 || state == 2) {
        // Stored whichever side started the test, and before the flags change, so that a reader
        // who sees the result flag finds the words filled in.
        Adapter->DPortResult[0] = M.Mb[1];
        Adapter->DPortResult[1] = M.Mb[2];
        if (Adapter->ExtraFlags5 & TV_XF5_DPORT_BY_SWITCH) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvIsrEventHandler: D-Port Diag started by switch is now completed\n");
            Adapter->ExtraFlags5 &= ~TV_XF5_DPORT_BY_SWITCH;
        } else {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvIsrEventHandler: D-Port Diag started by HBA is now completed.  Will send mbx to get result and complete pending ioctl\n");
            Adapter->ExtraFlags5 |= TV_XF5_DPORT_RESULT;
        }
    }
}

// Dispatch on the event code; FALSE when the handler ends without the common end.
BOOLEAN TvEvDispatch(TvDeviceExtension* Adapter, const TvEvMailboxes& M) {
    switch (M.Code) {
        case TV_AE_SYSTEM_ERROR:
        case TV_AE_REQUEST_TRANSFER_ERROR:
        case TV_AE_RESPONSE_TRANSFER_ERROR:
            TvEvSystemError(Adapter, M);
            return TRUE;
        case TV_AE_LIP:
            TvEvLip(Adapter, M, FALSE);
            return TRUE;
        case TV_AE_LIP_RESET:
            TvEvLip(Adapter, M, TRUE);
            return TRUE;
        case TV_AE_LINK_UP:
            TvEvLinkUp(Adapter, M);
            return TRUE;
        case TV_AE_LINK_DOWN:
            TvEvLinkDown(Adapter, M);
            return TRUE;
        case TV_AE_PORT_UPDATE:
            return TvEvPortUpdate(Adapter, M);
        case TV_AE_RSCN:
            TvEvRscn(Adapter, M);
            return TRUE;
        case TV_AE_LOOP_INIT_ERRORS:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvIsrEventHandler: Loop Init Errors (%x) MB1 %x\n",
                    M.Code, M.Mb[1]);
            return TRUE;
        case TV_AE_FCSP_VSAN:
            TvEvFcsp(Adapter, M);
            return TRUE;
        case TV_AE_LINK_MODE_UP:
            if (TvEvFcoe(Adapter)) {
                Adapter->LinkMode = 1;
            }
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvIsrEventHandler: Link Mode Up (%x) LIDMinExt %x RTMode %x\n", M.Code,
                    M.Mb[1], M.Mb[2]);
            TvEvCount(Adapter, TV_EVS_LINK_MODE_UP);
            // Same order as for link down: the cleanup decision looks at the old state, and
            // TvEvLinkDownSettings then replaces it.
            TvEvCleanupIfPastLoop(Adapter);
            TvEvFullUpdate(Adapter);
            TvEvLinkDownSettings(Adapter);
            return TRUE;
        case TV_AE_UPDATE_CONFIG:
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvIsrEventHandler: Update configuration (%x) MB1 %x LIDMinExt %x RTMode %x\n",
                    M.Code, M.Mb[1], M.Mb[2], M.Mb[3]);
            return TRUE;
        case TV_AE_RECEIVE_ERROR:
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvIsrEventHandler: Receive Error (%x) MB1-3 %04x %04x %04x\n", M.Code, M.Mb[1],
                    M.Mb[2], M.Mb[3]);
            // Off by default, so the event is just traced. When switched on, the error bit set
            // here makes TvEvCommonEnd start the dump, though without the link-down settings that
            // a system error brings.
            if (TvDriver.Fd8048 == 1) {  // driver-wide, read at find-adapter
                TvLogError(Adapter, nullptr, TV_ERR_RECEIVE, ((ULONG)M.Mb[1] << 16) + M.Mb[2]);
                Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
            }
            return TRUE;
        case TV_AE_LS_RJT_SENT:
            TvDebug(TV_DBG_ALWAYS, Adapter, "TvIsrEventHandler: LS_RJT Response Sent (%x) MB1 %x\n",
                    M.Code, M.Mb[1]);
            return TRUE;
        case TV_AE_TEMPERATURE:
            // Both temperature bits have to be set and the code has to be 0x12 before the adapter
            // is disabled. With one bit missing, or on an adapter that is not FCoE-capable, the
            // event leads to the stop-auto-DMA request instead.
            if (TvEvFcoe(Adapter) &&
                (Adapter->ExtraFlags4 & TV_XF4_TEMPERATURE_BITS) == TV_XF4_TEMPERATURE_BITS &&
                M.Mb[1] == 0x12) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvIsrEventHandler: Temperature shutdown condition occurs (%x) MB1 %x ExtraFlags4 %x\n",
                    M.Code, M.Mb[1], Adapter->ExtraFlags4);
                Adapter->AdapterFlags |= TV_AF_DISABLED;
                TvLogError(Adapter, nullptr, TV_ERR_TEMPERATURE, 0x120000);
            } else {
                TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: KRMD Attention (%x) MB1 %x\n",
                        M.Code, M.Mb[1]);
                // Posted by the adapter DPC, the one writer of request ring 0 outside start-I/O.
                Adapter->StopAutoDmaArgument = TV_STOP_AUTO_DMA;
                Adapter->WorkFlags |= TV_WORK_STOP_AUTO_DMA;
            }
            return TRUE;
        case TV_AE_DPORT:
            TvEvDPort(Adapter, M);
            return TRUE;
        case TV_AE_NIC_FW_STATE:
            if (TvEvFcoe(Adapter)) {
                if (M.Mb[1] == 8) {
                    Adapter->ExtraFlags3 |= TV_XF3_NIC_STATE8;
                }
                // Mailbox 1 is added to the base code, so state 8 is logged as 0x82000008; the
                // unique value carries mailbox 2 above the PCI function number.
                TvLogError(Adapter, nullptr, 0x82000000 + M.Mb[1],
                           ((ULONG)M.Mb[2] << 16) + Adapter->FunctionNumber);
            }
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvIsrEventHandler: Nic Fw State Change (%x) MB1 %04x Fn %x extraf3 %04x\n",
                    M.Code, M.Mb[1], Adapter->FunctionNumber, Adapter->ExtraFlags3);
            return TRUE;
        case TV_AE_AUTO_FW_INIT_DONE:
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvIsrEventHandler: AutoFwInit complete (%x) MB1-7 %x %x %x %x %x %x %x\n",
                    M.Code, M.Mb[1], M.Mb[2], M.Mb[3], M.Mb[4], M.Mb[5], M.Mb[6], M.Mb[7]);
            return TRUE;
        case TV_AE_AUTO_FW_INIT_FAIL:
            TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: AutoFwInit fail (%x) MB1 %x\n",
                    M.Code, M.Mb[1]);
            return TRUE;
        default:
            // Expected while a D-Port test runs, so it passes without the trace below; at other
            // times it is reported like an unknown code.
            if (M.Code == TV_AE_DPORT_QUIET &&
                (Adapter->ExtraFlags5 & (TV_XF5_DPORT_BY_ADAPTER | TV_XF5_DPORT_BY_SWITCH))) {
                return TRUE;
            }
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvIsrEventHandler: Unexpected Async Event (%x) MB1-7 %04x %04x %04x %04x %04x %04x %04x\n",
                M.Code, M.Mb[1], M.Mb[2], M.Mb[3], M.Mb[4], M.Mb[5], M.Mb[6], M.Mb[7]);
            return TRUE;
    }
}

// Runs after each event whose handler returned TRUE. It merges queued RSCNs into a due full
// update, starts the dump for a system error, requests the DPC and, with the link down, resets
// discovery.
VOID TvEvCommonEnd(TvDeviceExtension* Adapter) {
    // The full update makes single entries pointless, so the oldest one becomes a fabric RSCN and
    // the next pass looks at the whole fabric. The index test keeps an empty queue from being
    // written.
    if ((Adapter->AdapterFlags & TV_AF_FULL_FABRIC_UPDATE) && Adapter->RscnIn != Adapter->RscnOut) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvIsrEventHandler: Update fabric needed, replace curr RSCN %08x (indx %x) with FabricRSCN %08x\n",
            Adapter->RscnQueue[Adapter->RscnOut], Adapter->RscnOut, TV_RSCN_FABRIC);
        Adapter->RscnQueue[Adapter->RscnOut] = TV_RSCN_FABRIC;
    }
    // The bit is cleared before the dump starts, so the DPC does not start it a second time.
    // During a NIC reset on an FCoE adapter the bit stays set, and the DPC then skips cleanup,
    // discovery and the pending lists.
    if ((Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) &&
        !(TvEvFcoe(Adapter) && TvEvNicReset(Adapter))) {
        // The dump, or recovery when the dump declines, follows with or without a dump buffer.
        Adapter->AdapterFlags &= ~TV_AF_SYSTEM_ERROR;
        TvRCPDebugDump24(Adapter, 0);
    }
    Adapter->DpcRequested = 1;
    // Tests the state and not the event, so a later event that leaves the link down repeats these
    // resets, which does no harm. The device database is emptied only with this mapping flag and
    // configuration 0.
    if (Adapter->AdapterState == TV_AS_LINK_DOWN) {
        Adapter->NsWalkPosition = 0xFFFF;
        Adapter->MsLoginByte = 0;
        if ((Adapter->AdapterFlags & TV_AF_MAPDDB) && Adapter->CurrRcpConfig == 0) {
            const ULONG limit = TvEvDeviceLimit(Adapter);
            for (ULONG i = 0; i < limit; i++) {
                TvDeviceDataEntry* d = &Adapter->DeviceDatabase[i];
                if ((d->DeviceFlags & TV_DF_IN_USE) == 0) {
                    continue;
                }
                TvDebug(
                    TV_DBG_FLOW, Adapter,
                    "TvIsrEventHandler: MapDDB Clear device DB, LID %04x WWN %02x%02x%02x%02x%02x%02x%02x%02x PID %02x%02x%02x\n",
                    d->LoopId, d->PortName[0], d->PortName[1], d->PortName[2], d->PortName[3],
                    d->PortName[4], d->PortName[5], d->PortName[6], d->PortName[7], d->PortId[0],
                    d->PortId[1], d->PortId[2]);
                // The loop id has to be released before the record is zeroed, because the id is
                // read from that record.
                TvFreeLoopId(Adapter, d->LoopId);
                RtlZeroMemory(d, sizeof(*d));
            }
            Adapter->DeviceCount = 0;
        }
    }
}

}  // namespace

// A ring in which equal indexes mean empty, so one slot stays unused and TV_ASYNC_EVENT_SLOTS - 1
// records fit. When the write index catches up with the read index, the oldest record is given up:
// write going from 3 to 4 with read at 4 moves read to 5. The caller's 16 bytes are copied.
VOID TvAppendAsyncEvent(TvDeviceExtension* Adapter, const UCHAR Record[16]) {
    RtlCopyMemory(Adapter->AsyncEvents[Adapter->AsyncEventWrite], Record, 16);
    Adapter->AsyncEventWrite = (USHORT)((Adapter->AsyncEventWrite + 1) % TV_ASYNC_EVENT_SLOTS);
    if (Adapter->AsyncEventWrite == Adapter->AsyncEventRead) {
        Adapter->AsyncEventRead = (USHORT)((Adapter->AsyncEventRead + 1) % TV_ASYNC_EVENT_SLOTS);
    }
    Adapter->SecondsSinceEvent = 0;
}

// Runs with the interrupt lock held (or under the mailbox engine's synchronised poll).
VOID TvIsrEventHandler(TvDeviceExtension* Adapter, USHORT Mailbox0) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvIsrEventHandler: [BEG]\n");
    TvEvMailboxes m = {};
    m.Code = Mailbox0;
    // Mailbox 0 is read again and the register wins over the value passed in, so that the code
    // belongs to the same moment as mailboxes 1 to 7 read below.
    const USHORT reread = TvReadMailbox24(Adapter, 0);
    if (reread != Mailbox0) {
        m.Code = reread;
    }
    for (ULONG n = 1; n < 8; n++) {
        m.Mb[n] = TvReadMailbox24(Adapter, n);
    }
    // Management clients are told before the dump check, so they also see events that arrive while
    // a dump is being captured and are otherwise dropped.
    TvEvRecord(Adapter, m);
    if (Adapter->WmiEventFlags != 0 && (m.Code & TV_AE_EVENT_BIT)) {
        const ULONG word = m.Code == TV_AE_RSCN ? ((ULONG)m.Mb[1] << 16) + m.Mb[2] : 0;
        TvWmiSendEventNotification(Adapter, m.Code, word, nullptr, 0);
    }
    // While a dump is captured only a successful command completion goes further; the capture may
    // itself be waiting for one. Events and failed completions end here without changing the
    // adapter's state.
    if ((Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) && m.Code != TV_MBS_COMPLETE) {
        return;
    }
    if (TvEvIsMailboxCompletion(m.Code)) {
        // Stores the result only when a command is outstanding and its answer has not been
        // captured yet. A late or repeated completion therefore cannot overwrite the snapshot, and
        // the captured bit is set last, once the snapshot is complete.
        if ((Adapter->AdapterFlags & (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED)) ==
            TV_AF_MAILBOX_OUTSTANDING) {
            Adapter->MailboxSnapshot[0] = m.Code;
            for (ULONG n = 1; n < 8; n++) {
                Adapter->MailboxSnapshot[n] = m.Mb[n];
            }
            Adapter->AdapterFlags |= TV_AF_MAILBOX_CAPTURED;
        }
        Adapter->DpcRequested = 1;
        return;
    }
    if (TvEvDispatch(Adapter, m)) {
        TvEvCommonEnd(Adapter);
    }
}

// Posts the SET_PARAMETERS mailbox entry that stops the automatic DMA on request queue 0: 0 when
// it went out, 2 when the ring is full or the doorbell was refused (the entry withdrawn), 3 when
// no outstanding slot is free. Adapter DPC, start-I/O lock held (the lock of queue 0's ring).
ULONG TvIssueStopAutoDmaMbxIocb(TvDeviceExtension* Adapter, USHORT Mailbox1) {
    // The entry starts out zeroed, so fields not set below go out as 0. Bytes 8 and 10 hold
    // mailboxes 0 and 1 of the command, low byte first: 0x0059 is stored as 59 00, and the
    // argument 0x0300 as 00 03.
    UCHAR entry[TV_RING_ENTRY_BYTES] = {};
    entry[0] = TV_ET_MAILBOX_IOCB;
    entry[1] = 1;
    entry[2] = TV_SYS_DRIVER_INTERNAL;
    FcWriteLe16(entry + 8, TV_MB_SET_PARAMETERS);
    FcWriteLe16(entry + 10, Mailbox1);
    // The signature marks the outstanding slot, so that the response can be recognised as
    // belonging to this internal entry and not to a request from Storport.
    const ULONG result = TvPostInternalEntry(Adapter, entry, AQ_IOCB_SIG_AUTO_DMA);
    if (result == TV_POST_SENT) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvIssueStopAutoDmaMbxIocb: Send IOCB success\n");
    }
    return result;
}
