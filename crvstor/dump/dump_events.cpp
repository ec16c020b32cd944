// Crash-dump miniport, DHI-4 generation at run time: the polled event and completion queues,
// asynchronous events (link state, FIP, FC link), received frames, work completions, the posting
// of work queue entries, FCF selection before FLOGI and the release of every login after a link
// change. Runs in the HwInitialize poll, in HwInterrupt or in the timer under the interrupt lock;
// every mailbox command goes through the bootstrap mailbox and waits in stall loops.
#include "crvstor/dump/dump_records.h"

#define CRV_CDP_TRACE 3
#define CRV_CDP_ERROR 0

// Event queue entry
#define QZ_EQE_VALID 0x1
// Completion queue entry, dword 3
#define QZ_CQE_VALID (1u << 31)
// Dword 3 is read little-endian, so it overlaps the byte fields: the event code in byte 13 and the
// work-completion code in byte 14 lie in bits 8-23, while these flags sit in byte 15.
#define QZ_CQE_ASYNC (1u << 30)
#define QZ_CQE_XB (1u << 28)
// Asynchronous event codes (byte 13) and link statuses
#define QZ_EVENT_LINK_STATE 1
#define QZ_EVENT_FIP 2
#define QZ_EVENT_FC_LINK 16
#define QZ_LINK_DOWN 0
#define QZ_LINK_DOWN_LOGICAL 2
#define QZ_LINK_UP 3
#define QZ_FIP_NEW_FCF 1
#define QZ_FIP_FCF_DEAD 3
#define QZ_FIP_CLEAR_VLINK 4
#define QZ_ATTENTION_LINK_UP 1
#define QZ_TOPOLOGY_LOOP 2
// Work-completion codes (byte 14)
#define QZ_WCQE_COMPLETION 1
#define QZ_WCQE_XRI_ABORTED 5
#define QZ_RCQE_RECEIVE 4
#define QZ_RCQE_RECEIVE_V1 9
#define QZ_RCQE_FRAME_RECEIVED 0x10
#define QZ_RCQE_ACCEPTED_DROPPED 0x11
// Request-tag classes of work completions
#define QZ_TAG_DISCOVERY_BIT 0x1000
// The discovery tag 0x1002 carries the bit 0x1000 and the receive tags 0x2000 to 0x2007 carry
// 0x2000. A tag with neither bit is taken as a SCSI completion.
#define QZ_TAG_RESPONSE_BIT 0x2000

// The value has three uses: fcfIndex holds it while no FCF is selected, QzSelectFcf passes it to
// ask for the first record, and the adapter's reply gives it as the next index at the end of the
// table.
#define QZ_FCF_NONE 0xFFFF
#define QZ_FCF_WALK_LIMIT 256
#define QZ_ADD_FCF_EXISTS 0x3A

#define CRV_CDP_DISC_STATE_FCF 1
#define CRV_CDP_DISC_STATE_SPARM 2
#define CRV_CDP_DISC_STATE_LINK_UP 3
#define CRV_CDP_DISC_STATE_FLOGI 5
#define CRV_CDP_DISC_STATE_LINK_DOWN 129

// Each completion queue has a page of its own, filled exactly by 256 entries of 16 bytes. Entry 3
// of queue 1 lies at 0x4000 + 0x1000 + 0x30 = 0x5030.
static PUCHAR QzCqEntry(CrvCdpDeviceExtension* Ext, ULONG Cq, ULONG Index) {
    return Ext->uncached + CRV_CDP_UC_CQ0 + Cq * 0x1000 + Index * CRV_CDP_CQ_ENTRY_SIZE;
}

// ---- work queue ------------------------------------------------------------------------------
VOID QzPostWqe(CrvCdpDeviceExtension* Ext, CrvCdpRequestContext* Context) {
    PUCHAR wqe = Context->wqe;
    if ((Ext->featureFlags & (CRV_CDP_FEATURE_PHWQ | CRV_CDP_FEATURE_PHON)) ==
        (CRV_CDP_FEATURE_PHWQ | CRV_CDP_FEATURE_PHON)) {
        FcWriteLe16(wqe, 40, (USHORT)(Ext->gen.q.wqId << 1));
    }
    // Work completions are directed to completion queue 1, the one QzProcessCq hands to
    // QzProcWCqe. The field must be set here, before the entry is copied to the ring.
    FcWriteLe16(wqe, 46, Ext->gen.q.cqId[1]);
    ULONG index = Ext->gen.q.wqIndex % CRV_CDP_WQ_ENTRIES;
    // The copy must be complete before the doorbell is rung, because the adapter may fetch the
    // entry at once.
    RtlCopyMemory(Ext->uncached + CRV_CDP_UC_WQ + index * CRV_CDP_WQE_SIZE, wqe, CRV_CDP_WQE_SIZE);
    // The stored index names the next free entry and wraps from 63 to 0. The doorbell gets the
    // local index, which is the entry just filled.
    Ext->gen.q.wqIndex = (USHORT)((index + 1) % CRV_CDP_WQ_ENTRIES);
    QzRingWq(Ext, index);
}

// ---- logins ----------------------------------------------------------------------------------
static VOID QzDropNodeLogin(CrvCdpNode* Node) {
    // Only the login state is dropped. The valid, flat-LUN and relogin bits stay, as do the node's
    // names and address.
    Node->flags &= (UCHAR) ~(CRV_CDP_NODE_LOGGED_IN | CRV_CDP_NODE_READY);
    Node->rpi = 0;
}

// Releases in the reverse of the order of set-up: logins first, then the VPI, the VFI and, on
// FCoE, the FCFI. A failed command is only traced and the next one still goes out, so the host's
// own records are cleared in either case. All commands share Ext->mailbox, so each must be issued
// before the next is formatted.
VOID QzUnRegAll(CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatUnregLogin(Ext->mailbox, Ext, nullptr);
    // The mailbox command is issued while the arguments of this trace are evaluated. Taking the
    // print out would take the unregistration with it, here and in the three calls below.
    StorPortDebugPrint(CRV_CDP_TRACE, "QzUnRegAll: %p UnregLogin ALL (%x) ...\n", Ext,
                       QzIssueMailbox(Ext->mailbox, Ext));
    // The command released every login, so the whole RPI pool is free again and the nodes below
    // must not keep an RPI that could be given out a second time.
    Ext->gen.q.rpiBitmap = 0;
    QzDropNodeLogin(&Ext->fabricNode);
    QzDropNodeLogin(&Ext->nameServerNode);
    QzDropNodeLogin(&Ext->bootNode);
    CrvCdpFormatUnregId(Ext->mailbox, Ext, CRV_CDP_MBX_UNREG_VPI, Ext->gen.q.vpi);
    StorPortDebugPrint(CRV_CDP_TRACE, "QzUnRegAll: %p UnRegVPI (%x) ...\n", Ext,
                       QzIssueMailbox(Ext->mailbox, Ext));
    CrvCdpFormatUnregId(Ext->mailbox, Ext, CRV_CDP_MBX_UNREG_VFI, Ext->gen.q.vfi);
    StorPortDebugPrint(CRV_CDP_TRACE, "QzUnRegAll: %p UnRegVFI (%x) ...\n", Ext,
                       QzIssueMailbox(Ext->mailbox, Ext));
    // QzStartDiscovery registers an FCFI on FCoE adapters only, so there is none to release on
    // native Fibre Channel.
    if (Ext->discFlags & CRV_CDP_DISC_FCOE) {
        CrvCdpFormatUnregId(Ext->mailbox, Ext, CRV_CDP_MBX_UNREG_FCFI, Ext->gen.q.fcfi);
        StorPortDebugPrint(CRV_CDP_TRACE, "QzUnRegAll: %p UnRegFCFI (%x) ...\n", Ext,
                           QzIssueMailbox(Ext->mailbox, Ext));
    }
}

// ---- FCF selection ---------------------------------------------------------------------------
// The lowest VLAN set in a record's 4,096-bit map, or 0xFFFF.
static ULONG QzLowestVlan(const UCHAR* Map) {
    for (ULONG dword = 0; dword < 128; dword++) {
        ULONG bits = FcReadLe32(Map, 4 * dword);
        // An empty dword is skipped without testing its bits. VLAN 100 is found in dword 3, bit 4:
        // 3 * 32 + 4.
        for (ULONG bit = 0; bits != 0 && bit < 32; bit++) {
            if (bits & (1u << bit)) {
                return dword * 32 + bit;
            }
        }
    }
    return 0xFFFF;
}

// The bound comes first because the wanted VLAN is a full 16-bit value, and one of 4,096 or more
// would read past the 512-byte map. VLAN 100 tests bit 4 of the dword at byte 12.
static BOOLEAN QzVlanInMap(const UCHAR* Map, ULONG Vlan) {
    return Vlan < 4096 && (FcReadLe32(Map, 4 * (Vlan / 32)) & (1u << (Vlan % 32))) != 0;
}

// The record starts 24 bytes into the Read FCF reply, and the offsets below count from the record.
// The 512-byte VLAN map at 36 ends where the switch name begins, at 548.
#define QZ_FCF_RECORD 24
#define QZ_FCF_RECORD_VLAN_MAP 36
#define QZ_FCF_RECORD_FABRIC_NAME 20
#define QZ_FCF_RECORD_SWITCH_NAME 548

// Decides whether an FCF record is usable and, if it is, stores the VLAN to use with it. A
// rejected record leaves the extension untouched, so QzSelectFcf can go on to the next one.
BOOLEAN QzCheckFcfRecord(CrvCdpDeviceExtension* Ext, const UCHAR* Record) {
    if (Record[18] == 0 || Record[31] == 0) {
        return FALSE;
    }
    const UCHAR* map = Record + QZ_FCF_RECORD_VLAN_MAP;
    ULONG vlan = QzLowestVlan(map);
    const UCHAR* entry = Ext->fcfConnection;
    // Bit 0 switches the connection entry on. Without it any record that passed the test above is
    // accepted with its lowest VLAN; with it, bits 0x08, 0x10 and 0x20 each add one condition, and
    // all of those set must hold.
    if (entry[0] & 0x1) {
        // RtlCompareMemory returns the number of bytes that match, so anything but 8 is a
        // different name.
        if ((entry[0] & 0x08) &&
            RtlCompareMemory(Record + QZ_FCF_RECORD_FABRIC_NAME, entry + 4, 8) != 8) {
            return FALSE;
        }
        if ((entry[0] & 0x10) &&
            RtlCompareMemory(Record + QZ_FCF_RECORD_SWITCH_NAME, entry + 12, 8) != 8) {
            return FALSE;
        }
        if (entry[0] & 0x20) {
            ULONG wanted = FcReadLe16(entry, 2);
            if (!QzVlanInMap(map, wanted)) {
                return FALSE;
            }
            // The configured VLAN replaces the lowest one of the map.
            vlan = wanted;
        }
    }
    // An empty map does not reject the record: it is used without a VLAN, and the valid bit is
    // cleared so that a VLAN left from an earlier record is not taken for a current one.
    if (vlan != 0xFFFF) {
        Ext->fcfVlan = (USHORT)vlan;
        Ext->fcoeFlags |= CRV_CDP_FCOE_FCF_VLAN_VALID;
    } else {
        Ext->fcoeFlags &= ~CRV_CDP_FCOE_FCF_VLAN_VALID;
    }
    Ext->fcoeFlags &= ~CRV_CDP_FCOE_CHECK_BITS;
    return TRUE;
}

// Walks the FCF table from the first record; true with fcfIndex set when a record is usable.
// The walk ends at the table's end, at an index already visited or after 256 records.
static BOOLEAN QzSelectFcf(CrvCdpDeviceExtension* Ext) {
    // The command's buffer has to lie in the uncached area, so the discovery slot's response is
    // borrowed. Its 1,028 bytes hold the 580-byte reply, and whatever an earlier discovery command
    // left there is overwritten.
    PUCHAR buffer = CrvCdpDiscoverySlot(Ext)->response;
    // A walk that fails leaves this value in place, which is what lets a later new-FCF event start
    // discovery again.
    Ext->fcfIndex = QZ_FCF_NONE;
    USHORT index = QZ_FCF_NONE;
    USHORT first = QZ_FCF_NONE;
    // The tests below recognise only a link back to the first record or to the index just
    // requested. A chain such as 3, 5, 7, 5 never returns to the first and is ended by this limit.
    for (ULONG walked = 0; walked < QZ_FCF_WALK_LIMIT; walked++) {
        CrvCdpFormatReadFcf(Ext->mailbox, Ext, buffer, index);
        ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
        ULONG response = FcReadLe32(buffer, 4);
        if (status != 0 || response != 0) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzStartDiscovery: %p Read FCF (%x %x) ...\n", Ext,
                               status, response);
            return FALSE;
        }
        if (QzCheckFcfRecord(Ext, buffer + QZ_FCF_RECORD)) {
            // Bytes 56-57 of the reply are the record's own index, as opposed to the next index at
            // byte 20.
            Ext->fcfIndex = FcReadLe16(buffer, 56);
            return TRUE;
        }
        USHORT next = FcReadLe16(buffer, 20);
        // The first request carried 0xFFFF, not a real index, so the first record's index is taken
        // from its reply. In a table 3, 5, 7 whose last record points back to 3, the walk stops
        // after the third record.
        if (walked == 0) {
            first = FcReadLe16(buffer, 56);
        } else if (next == first) {
            break;
        }
        if (next == QZ_FCF_NONE || next == index) {
            break;
        }
        index = next;
    }
    StorPortDebugPrint(CRV_CDP_ERROR, "QzStartDiscovery: %p no valid FCF found ...\n", Ext);
    return FALSE;
}

// The path without FIP: the host enters an FCF record itself instead of searching for one.
static BOOLEAN QzAddFcf(CrvCdpDeviceExtension* Ext) {
    PUCHAR buffer = CrvCdpDiscoverySlot(Ext)->response;
    CrvCdpFormatAddFcf(Ext->mailbox, Ext, buffer);
    ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
    ULONG response = FcReadLe32(buffer, 4);
    // The record is there already: the firmware says so in the response, and its mailbox status
    // may carry the same code.
    if (response != QZ_ADD_FCF_EXISTS && (status != 0 || response != 0)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzStartDiscovery: %p Add FCF (%x %x) ...\n", Ext, status,
                           response);
        return FALSE;
    }
    // With an index other than QZ_FCF_NONE set, new-FCF events no longer start discovery.
    Ext->fcfIndex = 0;
    return TRUE;
}

// Runs the steps up to the first fabric login, each waiting for its mailbox command. A step that
// fails returns without a retry and discState keeps the phase it failed in, 1 for the FCF and VFI
// steps or 2 for the service parameters. On success the FLOGI is posted and its completion arrives
// later through QzProcWCqe.
VOID QzStartDiscovery(CrvCdpDeviceExtension* Ext) {
    StorPortDebugPrint(CRV_CDP_TRACE, "QzStartDiscovery: %p ...\n", Ext);
    Ext->discState = CRV_CDP_DISC_STATE_FCF;
    if (Ext->discFlags & CRV_CDP_DISC_FCOE) {
        StorPortDebugPrint(CRV_CDP_TRACE, "QzStartDiscovery: %p fipEnable %x ...\n", Ext,
                           (ULONG)(Ext->fcoeFlags & CRV_CDP_FCOE_FIP));
        BOOLEAN selected = (Ext->fcoeFlags & CRV_CDP_FCOE_FIP) ? QzSelectFcf(Ext) : QzAddFcf(Ext);
        if (!selected) {
            return;
        }
        StorPortDebugPrint(CRV_CDP_TRACE, "QzStartDiscovery: %p reg FCFI (FCF Indx %x) ...\n", Ext,
                           (ULONG)Ext->fcfIndex);
        CrvCdpFormatRegFcfi(Ext->mailbox, Ext);
        ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
        if (status != 0) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzStartDiscovery: %p Reg FCFI %d (%x) ...\n", Ext,
                               (ULONG)Ext->fcfIndex, status);
            return;
        }
        // The reply must be read now, since the next command is formatted over the same mailbox.
        // QzUnRegAll later releases this id.
        Ext->gen.q.fcfi = FcReadLe16(Ext->mailbox, 6);
    }
    ULONG type = CrvCdpInterfaceType(Ext);
    if (type == 2 || type == 6) {
        StorPortDebugPrint(CRV_CDP_TRACE, "QzStartDiscovery: %p FC InitVFI ...\n", Ext);
        CrvCdpFormatInitVfi(Ext->mailbox, Ext);
        ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
        if (status != 0) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzStartDiscovery: %p InitVFI (%x) ...\n", Ext,
                               status);
            return;
        }
    }
    Ext->discState = CRV_CDP_DISC_STATE_SPARM;
    CrvCdpFormatReadSparm(Ext->mailbox, Ext);
    ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
    if (status != 0) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzStartDiscovery: %p Read Sparm (%x) ...\n", Ext,
                           status);
        return;
    }
    // Flag and state are set before the entry is posted, so they are already right when its
    // completion is handled.
    Ext->discFlags |= CRV_CDP_DISC_FLOGI_SENT;
    Ext->discState = CRV_CDP_DISC_STATE_FLOGI;
    // This is the slot whose response buffer the FCF commands used. They have finished by now, so
    // the FLOGI can be built in it.
    CrvCdpRequestContext* slot = CrvCdpDiscoverySlot(Ext);
    CrvCdpBuildElsCommand(slot, Ext, CRV_CDP_ELS_FLOGI);
    QzPostWqe(Ext, slot);
}

// ---- link events -----------------------------------------------------------------------------
static VOID QzAbortScsiTag(CrvCdpDeviceExtension* Ext) {
    if (Ext->ioTag[CRV_CDP_TAG_SCSI].state == CRV_CDP_TAG_IN_USE) {
        // The tag is not put back on the free list yet: the adapter may still own the exchange.
        // QzProcWCqe returns it when the XRI-aborted completion arrives, and looks for this state.
        Ext->ioTag[CRV_CDP_TAG_SCSI].state = CRV_CDP_TAG_ABORTED;
    }
}

static VOID QzLinkDown(CrvCdpDeviceExtension* Ext) {
    Ext->discFlags &= ~CRV_CDP_DISC_LINK_UP;
    // Records that the logins are released, so that the next QzLinkUp does not release them again.
    Ext->discFlags |= CRV_CDP_DISC_LINK_DOWN;
    Ext->discState = CRV_CDP_DISC_STATE_LINK_DOWN;
    QzAbortScsiTag(Ext);
    QzUnRegAll(Ext);
}

static VOID QzLinkUp(CrvCdpDeviceExtension* Ext) {
    if ((Ext->discFlags & CRV_CDP_DISC_LINK_DOWN) == 0) {
        // A second link up without a link down between: the old logins are gone.
        Ext->discState = CRV_CDP_DISC_STATE_LINK_UP;
        QzUnRegAll(Ext);
    }
    Ext->discFlags &= ~CRV_CDP_DISC_LINK_DOWN;
    // The discovery slot still belongs to a command in flight, and starting over would build a
    // FLOGI on top of it. Only the retry count and the state are changed, and discovery is not
    // started from here.
    if (Ext->discFlags & CRV_CDP_DISC_COMMAND_OUTSTANDING) {
        StorPortDebugPrint(CRV_CDP_TRACE, "QzProcAsyncCqe: %p discThread used...\n", Ext);
        CrvCdpDiscoverySlot(Ext)->retries = 0;
        Ext->discState = CRV_CDP_DISC_STATE_LINK_UP_BUSY;
        return;
    }
    QzStartDiscovery(Ext);
}

// Handles a native Fibre Channel link event. An attention of link up is only a hint: the topology
// is read from the adapter, and a failed read or a different attention in the reply is treated as
// link down.
static VOID QzProcFcLinkEvent(CrvCdpDeviceExtension* Ext, ULONG Attention) {
    StorPortDebugPrint(CRV_CDP_TRACE, "QzProcAsynCqe: %p get FC Link attnType %x...\n", Ext,
                       Attention);
    Ext->discFlags &= ~CRV_CDP_DISC_FLOGI_SENT;
    if (Attention != QZ_ATTENTION_LINK_UP) {
        QzLinkDown(Ext);
        return;
    }
    CrvCdpFormatReadTopology(Ext->mailbox, Ext);
    ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
    if (status != 0) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzProcAsyncCqe: %p Issue Read Topology failed (%x)...\n",
                           Ext, status);
        QzLinkDown(Ext);
        return;
    }
    // These fields, and byte 15 below, must be taken before QzLinkUp, which formats further
    // commands over the mailbox.
    ULONG attention = Ext->mailbox[8];
    ULONG topology = Ext->mailbox[12];
    StorPortDebugPrint(CRV_CDP_TRACE, "QzProcAsynCqe: %p ReadTopology attnType %x Topo %x...\n",
                       Ext, attention, topology);
    if (attention != QZ_ATTENTION_LINK_UP) {
        QzLinkDown(Ext);
        return;
    }
    Ext->discFlags &= ~(CRV_CDP_DISC_PRIVATE_LOOP | CRV_CDP_DISC_POINT_TO_POINT);
    Ext->discFlags |= CRV_CDP_DISC_LINK_UP;
    // The port has no address until a login assigns one, except on a loop, where the reply
    // supplies the loop address.
    Ext->ownId = 0;
    if (topology == QZ_TOPOLOGY_LOOP) {
        Ext->discFlags |= CRV_CDP_DISC_LOOP;
        Ext->ownId = Ext->mailbox[15];
    } else {
        Ext->discFlags &= ~CRV_CDP_DISC_LOOP;
    }
    QzLinkUp(Ext);
    ULONG type = CrvCdpInterfaceType(Ext);
    // These are the interface types for which QzProcRCqe holds back frames received while the link
    // was down. They are worked off only now, with the link-up flag set and discovery started.
    if (type == 2 || type == 6) {
        QzProcPendingRcv(Ext);
    }
}

VOID QzProcAsynCqe(CrvCdpDeviceExtension* Ext, const UCHAR* Cqe) {
    if ((FcReadLe32(Cqe, 12) & QZ_CQE_ASYNC) == 0) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzProcAsynCqe: %p not async event...\n", Ext);
        return;
    }
    ULONG code = Cqe[13];
    ULONG tag = FcReadLe32(Cqe, 8);
    StorPortDebugPrint(CRV_CDP_TRACE, "QzProcAsynCqe: %p Event Code %x Tag %x ...\n", Ext, code,
                       tag);
    switch (code) {
        case QZ_EVENT_LINK_STATE: {
            ULONG status = Cqe[1];
            StorPortDebugPrint(CRV_CDP_TRACE, "QzProcAsynCqe: %p get Link status %x...\n", Ext,
                               status);
            // Status values other than 0, 2 and 3 change nothing.
            if (status == QZ_LINK_UP) {
                Ext->ownId = 0;
                Ext->discFlags &=
                    ~(CRV_CDP_DISC_LOOP | CRV_CDP_DISC_PRIVATE_LOOP | CRV_CDP_DISC_POINT_TO_POINT);
                Ext->discFlags |= CRV_CDP_DISC_LINK_UP;
                QzLinkUp(Ext);
            } else if (status == QZ_LINK_DOWN || status == QZ_LINK_DOWN_LOGICAL) {
                QzLinkDown(Ext);
            }
            break;
        }
        case QZ_EVENT_FIP: {
            ULONG type = Cqe[14];
            ULONG index = FcReadLe32(Cqe, 0);
            StorPortDebugPrint(CRV_CDP_TRACE, "QzProcAsynCqe: %p get Fip event %x FCFIndx %d...\n",
                               Ext, type, index);
            if (type == QZ_FIP_NEW_FCF) {
                // A new FCF matters only while none is selected; otherwise the present one is
                // kept.
                if (Ext->fcfIndex == QZ_FCF_NONE) {
                    QzStartDiscovery(Ext);
                }
            } else if (type == QZ_FIP_FCF_DEAD) {
                // The loss of an FCF that is not in use is ignored.
                if (index == Ext->fcfIndex) {
                    QzLinkDown(Ext);
                }
            } else if (type == QZ_FIP_CLEAR_VLINK) {
                // The physical link has not gone down, so the link-down flag is normally clear and
                // QzLinkUp takes its repeat path: it releases all logins and begins discovery
                // again.
                QzLinkUp(Ext);
            }
            break;
        }
        case QZ_EVENT_FC_LINK:
            QzProcFcLinkEvent(Ext, Cqe[1]);
            break;
        default:
            break;
    }
}

// ---- received frames -------------------------------------------------------------------------
static PUCHAR QzReceiveBuffer(CrvCdpDeviceExtension* Ext, ULONG Slot) {
    return Ext->uncached + CRV_CDP_UC_RECEIVE_BUFFERS + Slot * CRV_CDP_RECEIVE_BUFFER_SIZE;
}

// Hands a received request to discovery, whose answer decides whether an ELS response goes out
// on the slot's exchange (as sending, until its completion frees the slot).
static VOID QzAnswerReceived(CrvCdpDeviceExtension* Ext, ULONG Slot) {
    CrvCdpDiscoveryNotYetBuilt(Ext, QzReceiveBuffer(Ext, Slot));
}

VOID QzProcRCqe(CrvCdpDeviceExtension* Ext, const UCHAR* Cqe) {
    ULONG code = Cqe[14];
    ULONG status = Cqe[1];
    if ((code != QZ_RCQE_RECEIVE && code != QZ_RCQE_RECEIVE_V1) ||
        (status != QZ_RCQE_FRAME_RECEIVED && status != QZ_RCQE_ACCEPTED_DROPPED)) {
        return;
    }
    ULONG index = FcReadLe16(Cqe, 2) & 0xFFF;
    // The 512 receive queue entries share 8 slots through the low three bits of the index, so
    // 0x1A3 falls on slot 3.
    ULONG slotNumber = index & (CRV_CDP_RECEIVE_SLOTS - 1);
    CrvCdpRequestContext* slot = CrvCdpReceiveSlot(Ext, slotNumber);
    BOOLEAN linkUp = (Ext->discFlags & CRV_CDP_DISC_LINK_UP) != 0;
    StorPortDebugPrint(
        CRV_CDP_TRACE,
        "QzProcRCqe: %p Inx %x hLinkUp %d Status %x RcvElsSrbExt %p state %d inx %x ...\n", Ext,
        index, (ULONG)linkUp, status, slot, (ULONG)slot->data.receive.slotState,
        (ULONG)slot->data.receive.receiveIndex);
    ULONG type = CrvCdpInterfaceType(Ext);
    if (!linkUp) {
        // The buffer is not given back to the adapter here, so the frame stays intact until
        // QzProcPendingRcv looks at it and rings the doorbell for it.
        if (type == 2 || type == 6) {
            Ext->gen.q.lastPendingReceive = (USHORT)index;
            slot->data.receive.receiveIndex = (USHORT)index;
            slot->data.receive.slotState = CRV_CDP_SLOT_PENDING;
            return;
        }
        QzRingRq(Ext, 1);
        return;
    }
    // A frame reported as dropped, or one whose slot is still sending an answer, is discarded. Its
    // buffer goes back to the adapter all the same, or the receive queue would run dry.
    if (status == QZ_RCQE_FRAME_RECEIVED && slot->data.receive.slotState == CRV_CDP_SLOT_FREE) {
        slot->data.receive.receiveIndex = (USHORT)index;
        QzAnswerReceived(Ext, slotNumber);
    }
    QzRingRq(Ext, 1);
}

VOID QzProcPendingRcv(CrvCdpDeviceExtension* Ext) {
    // Begins with the slot after the last one held, so that the newest frame comes last. With a
    // last index of 0x1A3 the order is 4, 5, 6, 7, 0, 1, 2, 3.
    ULONG start = (Ext->gen.q.lastPendingReceive + 1) & (CRV_CDP_RECEIVE_SLOTS - 1);
    for (ULONG n = 0; n < CRV_CDP_RECEIVE_SLOTS; n++) {
        ULONG s = (start + n) & (CRV_CDP_RECEIVE_SLOTS - 1);
        CrvCdpRequestContext* slot = CrvCdpReceiveSlot(Ext, s);
        if (slot->data.receive.slotState != CRV_CDP_SLOT_PENDING) {
            continue;
        }
        // The slot is freed before the frame is handed over, because an answer may claim it as
        // sending.
        slot->data.receive.slotState = CRV_CDP_SLOT_FREE;
        PUCHAR frame = QzReceiveBuffer(Ext, s);
        // The low 24 bits of the first header dword are the destination address. The payload
        // starts at byte 128 of the buffer, and its first byte is the ELS code.
        ULONG destination = FcReadBe32(frame, 0) & 0xFFFFFF;
        // Of the held frames, only a FLOGI sent to the fabric address is passed on; the rest are
        // dropped and just their buffers returned.
        if (frame[128] == CRV_CDP_ELS_FLOGI && destination == CRV_CDP_FABRIC_ID) {
            QzAnswerReceived(Ext, s);
        }
        QzRingRq(Ext, 1);
    }
}

// ---- work completions ------------------------------------------------------------------------
CrvCdpIoTag* QzFindXriTag(CrvCdpDeviceExtension* Ext, ULONG Xri) {
    // Of the 11 exchanges only three lead to a tag. With a base of 0x40, 0x40 is discovery, 0x49
    // is entry 0 and 0x4A is SCSI; 0x41 to 0x48 and anything outside the range give null.
    ULONG base = Ext->gen.q.xriBase;
    if (Xri == base) {
        return &Ext->ioTag[CRV_CDP_TAG_DISCOVERY];
    }
    if (Xri == base + 9) {
        return &Ext->ioTag[0];
    }
    if (Xri == base + 10) {
        return &Ext->ioTag[CRV_CDP_TAG_SCSI];
    }
    return nullptr;
}

// Appends the tag to the free list. A null tail means an empty list, in which case the tag becomes
// the head as well, so code that takes the last tag must clear the tail too.
static VOID QzReturnScsiTag(CrvCdpDeviceExtension* Ext, CrvCdpIoTag* Tag) {
    Tag->state = CRV_CDP_TAG_FREE;
    Tag->next = nullptr;
    if (Ext->ioTagFreeTail != nullptr) {
        Ext->ioTagFreeTail->next = Tag;
    } else {
        Ext->ioTagFreeHead = Tag;
    }
    Ext->ioTagFreeTail = Tag;
}

VOID QzProcWCqe(CrvCdpDeviceExtension* Ext, const UCHAR* Cqe) {
    ULONG code = Cqe[14];
    if (code == QZ_WCQE_XRI_ABORTED) {
        ULONG xri = FcReadLe16(Cqe, 8);
        StorPortDebugPrint(CRV_CDP_ERROR, "QzProcWCqe: %p XRI %x aborted...\n", Ext, xri);
        CrvCdpIoTag* tag = QzFindXriTag(Ext, xri);
        // The tags are compared by address, so a null result matches neither branch. The state
        // test keeps a tag that was not aborted off the free list, where a second insertion would
        // corrupt the chain.
        if (tag == &Ext->ioTag[CRV_CDP_TAG_SCSI] && tag->state == CRV_CDP_TAG_ABORTED) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzProcWCqe: %p free aborted iot %p ...\n", Ext, tag);
            QzReturnScsiTag(Ext, tag);
        } else if (tag == &Ext->ioTag[CRV_CDP_TAG_DISCOVERY]) {
            // The exchange is finished, so the discovery slot may be reused and a later QzLinkUp
            // can start discovery directly.
            Ext->discFlags &= ~CRV_CDP_DISC_COMMAND_OUTSTANDING;
            CrvCdpDiscoveryNotYetBuilt(Ext, Cqe);
        }
        return;
    }
    if (code != QZ_WCQE_COMPLETION) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzProcWCqe: %p unsupported type %x ...\n", Ext, code);
        return;
    }
    ULONG tag = FcReadLe16(Cqe, 2);
    if (tag & QZ_TAG_DISCOVERY_BIT) {
        CrvCdpDiscoveryNotYetBuilt(Ext, Cqe);
        return;
    }
    if (tag & QZ_TAG_RESPONSE_BIT) {
        // The low 12 bits are the slot number: tag 0x2005 is slot 5.
        ULONG s = tag & 0xFFF;
        if (FcReadLe32(Cqe, 12) & QZ_CQE_XB) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzProcWCqe(%p): ioTag %x XRIBUSY\n", Ext, tag);
        }
        if (s >= CRV_CDP_RECEIVE_SLOTS) {
            return;  // no such slot
        }
        CrvCdpRequestContext* slot = CrvCdpReceiveSlot(Ext, s);
        // Only a slot that is sending is freed. A completion that does not fit is traced and
        // leaves the slot's state alone, so a pending frame is not lost.
        if (slot->data.receive.slotState != CRV_CDP_SLOT_SENDING) {
            StorPortDebugPrint(
                CRV_CDP_TRACE,
                "QzProcWCqe(%p): rcvSrbExt %p Not XmitRsp - rbInx %x rbState %d CQE - %08x %08x %08x %08x\n",
                Ext, slot, (ULONG)slot->data.receive.receiveIndex,
                (ULONG)slot->data.receive.slotState, FcReadLe32(Cqe, 0), FcReadLe32(Cqe, 4),
                FcReadLe32(Cqe, 8), FcReadLe32(Cqe, 12));
        } else {
            slot->data.receive.slotState = CRV_CDP_SLOT_FREE;
        }
        return;
    }
    CrvCdpDiscoveryNotYetBuilt(Ext, Cqe);  // a SCSI completion
}

// ---- event and completion queues -------------------------------------------------------------
static VOID QzProcessCq(CrvCdpDeviceExtension* Ext, ULONG Cq) {
    ULONG index = Ext->gen.q.cqIndex[Cq] % CRV_CDP_CQ_ENTRIES;
    ULONG processed = 0;
    // At most one lap of the queue per call, so an adapter that keeps adding entries cannot hold
    // the caller here.
    while (processed < CRV_CDP_CQ_ENTRIES) {
        PUCHAR cqe = QzCqEntry(Ext, Cq, index);
        ULONG word3 = FcReadLe32(cqe, 12);
        // The valid bit marks an entry the adapter has written and the host has not yet consumed;
        // the first one without it ends the pass.
        if ((word3 & QZ_CQE_VALID) == 0) {
            break;
        }
        // Queue 0 carries asynchronous events, queue 1 work completions and queue 2 received
        // frames.
        if (Cq == 0) {
            QzProcAsynCqe(Ext, cqe);
        } else if (Cq == 1) {
            QzProcWCqe(Ext, cqe);
        } else {
            QzProcRCqe(Ext, cqe);
        }
        // Cleared only after the handler, which still reads the flags in this dword. It must be
        // cleared before the doorbell: a stale valid bit would make the old entry look new on the
        // next lap.
        FcWriteLe32(cqe, 12, FcReadLe32(cqe, 12) & ~QZ_CQE_VALID);
        index = (index + 1) % CRV_CDP_CQ_ENTRIES;
        processed++;
    }
    // The index is stored only after the loop, so a handler must not process the same queue again:
    // it would start from the old position.
    Ext->gen.q.cqIndex[Cq] = (USHORT)index;
    if (processed != 0) {
        QzRingCq(Ext, Cq, processed);
    }
}

// Drains the event queue and, for each entry, the completion queue it names. It returns FALSE when
// no entry was waiting, which tells the caller that there was nothing to handle.
BOOLEAN QZIntr(CrvCdpDeviceExtension* Ext) {
    ULONG index = Ext->gen.q.eqIndex % CRV_CDP_EQ_ENTRIES;
    ULONG entries = 0;
    ULONG counted = 0;
    while (entries < CRV_CDP_EQ_ENTRIES) {
        PUCHAR eqe = Ext->uncached + CRV_CDP_UC_EQ + 4 * index;
        ULONG value = FcReadLe32(eqe, 0);
        if ((value & QZ_EQE_VALID) == 0) {
            break;
        }
        // Unlike a completion entry, this one can be released at once because its content is
        // already in a local variable.
        FcWriteLe32(eqe, 0, value & ~QZ_EQE_VALID);
        // The upper half is the adapter's queue id, which the loop turns into the index 0 to 2. An
        // entry of 0x00050001 is valid and names queue id 5.
        ULONG cqId = value >> 16;
        ULONG cq = 0;
        while (cq < 3 && Ext->gen.q.cqId[cq] != cqId) {
            cq++;
        }
        if (cq == 3) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QZIntr: %p Invalid CQid %d...\n", Ext, cqId);
        } else {
            QzProcessCq(Ext, cq);
            counted++;
        }
        index = (index + 1) % CRV_CDP_EQ_ENTRIES;
        entries++;
    }
    if (entries == 0) {
        return FALSE;
    }
    // The doorbell follows the completion queues, so events are acknowledged after the work they
    // announced has been taken.
    QzRingEq(Ext, counted, TRUE);
    Ext->gen.q.eqIndex = (USHORT)index;
    return TRUE;
}
