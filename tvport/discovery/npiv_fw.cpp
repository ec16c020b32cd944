// Virtual ports and the firmware: the name check, the VP control and VP modify entries by
// mailbox (EXECUTE_COMMAND_IOCB, StartIo context) and in their ring form (queue 0, answered on
// the response rings), the VP database entry, and the removal after a failed port-ID
// acquisition. The ring forms change no VP state: their answers do (vp_responses.cpp).
#include "tvport/discovery/npiv.h"

#include <wdm.h>

#include "tvport/core/io.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/response.h"
#include "tvport/discovery/discovery_api.h"

namespace {

// Both modify forms also need TV_VPF_VSAN before they fill the VSAN fields; TvIssueVPControl goes
// by this class test alone.
BOOLEAN TvIs25xxClass(TvDeviceExtension* Adapter) {
    return (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) != 0;
}

// Zeroes the whole entry before stamping the first three bytes, so callers set only the fields
// they need and must do so afterwards. Handle, CompletionStatus and the reserved bytes stay 0.
VOID TvVpEntryHeader(PUCHAR Entry, UCHAR Type) {
    TvZeroMemory(Entry, TV_RING_ENTRY_BYTES);
    Entry[0] = Type;
    Entry[1] = 1;
    Entry[2] = TV_VP_SYS_DEFINED;
}

VOID TvVpDumpEntry(TvDeviceExtension* Adapter, const UCHAR* e) {
    for (ULONG row = 0; row < TV_RING_ENTRY_BYTES; row += 8) {
        TvDebug(TV_DBG_STARTUP, Adapter, "\t%02X %02X %02X %02X   %02X %02X %02X %02X\n", e[row],
                e[row + 1], e[row + 2], e[row + 3], e[row + 4], e[row + 5], e[row + 6], e[row + 7]);
    }
}

// The one sender of the family: the owed marker, then the entry with its owner in a free slot.
BOOLEAN TvVpPostRingEntry(TvDeviceExtension* Adapter, PUCHAR Entry, PVOID Owner, PCSTR FullText) {
    // The owed marker has to be on the ring ahead of the entry. When it cannot be sent, the entry
    // is not tried at all, and the caller gets the same FALSE as for a full ring.
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        return FALSE;
    }
    ULONG slot = 0;
    // Only a full ring is traced here, with the caller's own text passed through "%s" so that it
    // is not read as a format. The slot number is not handed back.
    switch (TvSendEntryOnQueue0(Adapter, Entry, Owner, TRUE, &slot)) {
        case TvEntrySent:
            return TRUE;
        case TvEntryRingFull:
            TvDebug(TV_DBG_ERROR, Adapter, "%s", FullText);
            return FALSE;
        default:  // no free handle; or a refused doorbell, already withdrawn
            return FALSE;
    }
}

// The ring VP control entry for the VPs marked in `Map`, or FALSE when nothing is to be sent.
BOOLEAN TvFormatRingControl(TvDeviceExtension* Adapter, const TvVpRingControlRequest* Request,
                            const USHORT* Map, IOCB_ET_30_VP* Entry) {
    // The count rule works on a local copy because the request is const. An invalid command and a
    // count of 0 both end in FALSE here, whereas TvIssueVPControl reports a count of 0 as success.
    // On FALSE the entry has not been written, so callers must not read it.
    USHORT count = Request->VpCount;
    if (!TvVpControlCount(Adapter, Request->Command, &count) || count == 0) {
        return FALSE;
    }
    TvVpEntryHeader((PUCHAR)Entry, TV_VP_ET_CONTROL);
    Entry->Command = Request->Command;
    Entry->VpCount = count;
    // The ring form carries all 32 bytes of the map, where the mailbox form copies only the first
    // 16. The VSAN words keep the zeros from TvVpEntryHeader.
    RtlCopyMemory(Entry->IndexMap, Map, sizeof(Entry->IndexMap));
    return TRUE;
}

// Format must hold exactly eight byte conversions, one for each byte of the name.
VOID TvVpPrintName(TvDeviceExtension* Adapter, USHORT Level, PCSTR Format, const UCHAR* n) {
    TvDebug(Level, Adapter, Format, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
}

// Each 4-byte half of a firmware name is in reversed byte order.
VOID TvVpSwapName(PUCHAR Name) {
    // Swaps the outer pair and then the inner pair of each half: 01 02 03 04 05 06 07 08 becomes
    // 04 03 02 01 08 07 06 05. A second call restores the firmware order, so a name must be
    // swapped exactly once before it is used.
    for (ULONG half = 0; half < 8; half += 4) {
        UCHAR t = Name[half];
        Name[half] = Name[half + 3];
        Name[half + 3] = t;
        t = Name[half + 1];
        Name[half + 1] = Name[half + 2];
        Name[half + 2] = t;
    }
}

// The VSAN words of a 25xx-class entry: flag bit 0 the VF ID, bit 1 the priority.
USHORT TvVpVfIdWord(USHORT Flags, USHORT VfId, USHORT Priority) {
    // A field whose flag is clear contributes zeros, whatever value the request holds. With both
    // flags set, VF ID 0x0123 and priority 5 give 0x5123.
    USHORT word = 0;
    if (Flags & TV_VSAN_VFID_VALID) {
        word = (USHORT)(VfId & TV_VP_VFID_MASK);
    }
    if (Flags & TV_VSAN_PRIORITY_VALID) {
        word |= (USHORT)((Priority & 0x0F) << TV_VP_PRIORITY_SHIFT);
    }
    return word;
}

// The fixed mailbox-form area, zeroed: the request entry, the answer entry after it.
PUCHAR TvVpMailboxArea(TvDeviceExtension* Adapter) {
    // TvIssueVPControl and TvIssueVPModify share this one area, so each call wipes the previous
    // request and answer. Clearing the answer half keeps an old completion status from being taken
    // for the new one. Null means the region does not exist, and callers must test for it.
    PUCHAR area = Adapter->UncachedRegion[TV_UR_VP_MAILBOX];
    if (area != nullptr) {
        TvZeroMemory(area, TV_VP_MBX_AREA_BYTES);
    }
    return area;
}

}  // namespace

BOOLEAN TvVpPortNameValid(const UCHAR* PortName) {
    // The NAA is the high nibble of byte 0: a name starting 0x50 has NAA 5 and passes, one
    // starting 0x00 or 0x70 is refused.
    const UCHAR naa = (UCHAR)(PortName[0] >> 4);
    if (naa < 1 || naa > 6) {
        return FALSE;
    }
    // For NAA 1 a name starting 10 00 passes, while 10 01 and 11 00 fail. NAA 2 to 6 put no
    // condition on the following bits.
    return naa != 1 || ((PortName[0] & 0x0F) == 0 && PortName[1] == 0);
}

BOOLEAN TvVpControlCount(TvDeviceExtension* Adapter, USHORT Command, USHORT* Count) {
    // Refuses commands 1 to 7 and anything above 11, leaving the count untouched.
    if (Command != VP_CONTROL_ENABLE &&
        (Command < VP_CONTROL_DISABLE_FIRST || Command > VP_CONTROL_DISABLE_VP)) {
        return FALSE;
    }
    // With an adapter VpCount of 4, a count of 3 stays 3 and a count of 4 or more becomes 3. With
    // a VpCount of 1 the result is 0, so nothing is sent. The test for a VpCount of 0 keeps the
    // subtraction from wrapping to 0xFFFF.
    if (*Count != 0 && *Count >= Adapter->VpCount) {
        *Count = (USHORT)(Adapter->VpCount != 0 ? Adapter->VpCount - 1 : 0);
    }
    return TRUE;
}

BOOLEAN TvFindVpByPortName(TvDeviceExtension* Adapter, const UCHAR* PortName, PUCHAR VpIndex) {
    // The search starts at entry 0, the physical port, and the first match wins. On FALSE the
    // caller's index is left unwritten.
    for (ULONG v = 0; v < Adapter->MaxVp; v++) {
        // RtlCompareMemory returns the number of leading bytes that match, so only 8 means equal
        // names.
        if (RtlCompareMemory(Adapter->VpTable[v].PortName, PortName, 8) == 8) {
            *VpIndex = (UCHAR)v;
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN TvTakePendedCreate(TvDeviceExtension* Adapter, ULONG Index) {
    if (Index >= Adapter->VpCount) {
        return FALSE;
    }
    SHORT volatile* flags = (SHORT volatile*)&Adapter->VpTable[Index].VpSlotFlags;
    // InterlockedAnd16 returns the value from before the operation, so the test looks at the same
    // step that cleared the bit. Of two racing callers, only the first sees it set. The other flag
    // bits are kept.
    const SHORT before = InterlockedAnd16(flags, (SHORT)~TV_VPS_MSFC_CREATE);
    return (before & TV_VPS_MSFC_CREATE) != 0;
}

// StartIo lock or the timer's synchronisation held.
BOOLEAN TvWmiVPControlIocb24(TvDeviceExtension* Adapter, PVOID Owner,
                             const TvVpRingControlRequest* Request) {
    USHORT map[TV_VP_MAP_BYTES / 2] = {};
    // The range test keeps the write inside the 16-word map. VP 17, for example, is bit 16 counted
    // from 0, which lands in word 1, bit 0.
    if (Request->VpIndex >= 1 && Request->VpIndex <= TV_VP_MAP_BYTES * 8) {
        const ULONG bit = (ULONG)Request->VpIndex - 1;
        map[bit / 16] = (USHORT)(1u << (bit % 16));
    }
    IOCB_ET_30_VP entry;
    if (!TvFormatRingControl(Adapter, Request, map, &entry)) {
        return FALSE;
    }
    const BOOLEAN sent = TvVpPostRingEntry(
        Adapter, (PUCHAR)&entry, Owner, "TvWmiSendScsiCommandToRcp: Error - Request Q is full\n");
    // Dumps the local copy, and only when the entry was queued.
    if (sent) {
        TvVpDumpEntry(Adapter, (const UCHAR*)&entry);
    }
    return sent;
}

// StartIo lock held.
BOOLEAN TvWmiVPControlIocb24All(TvDeviceExtension* Adapter, PVOID Owner,
                                const TvVpRingControlRequest* Request, const UCHAR* Bitmap) {
    USHORT map[TV_VP_MAP_BYTES / 2] = {};
    // The loop ends at k = 255 at the latest, so the last byte read is Bitmap[31]. The caller's
    // bitmap must reach byte VpCount / 8 of the request's count.
    for (ULONG k = 1; k <= Request->VpCount && k <= TV_VP_MAP_BYTES * 8 - 1; k++) {
        // The two maps number their bits differently: the caller's has VP k at bit k, the
        // firmware's at bit k - 1. VP 9 is read from Bitmap[1] bit 1 and written to map[0] bit 8.
        if (Bitmap[k / 8] & (1u << (k % 8))) {
            map[(k - 1) / 16] |= (USHORT)(1u << ((k - 1) % 16));
            TvDebug(TV_DBG_ERROR, Adapter, " TvWmiVPControlIocb24All: VP %d is active \n", k);
        }
    }
    IOCB_ET_30_VP entry;
    if (!TvFormatRingControl(Adapter, Request, map, &entry)) {
        return FALSE;
    }
    const BOOLEAN sent = TvVpPostRingEntry(Adapter, (PUCHAR)&entry, Owner,
                                           "TvWmiVPControlIocb24All: Error - Request Q is full\n");
    if (sent) {
        TvVpDumpEntry(Adapter, (const UCHAR*)&entry);
    }
    return sent;
}

// Builds the entry for both ring senders; Wmi selects the extra option bits and the VF ID
// replacement. Request is not const because that replacement is written back to it.
VOID TvFormatVpModifyRing(TvDeviceExtension* Adapter, TvVpRingModifyRequest* Request, BOOLEAN Wmi,
                          IOCB_ET_31_VP* Entry) {
    TvVpEntryHeader((PUCHAR)Entry, TV_VP_ET_MODIFY);
    // Any command other than 1 goes out as 0.
    Entry->Command = Request->Command == VP_MODIFY_ENABLE ? VP_MODIFY_ENABLE : 0;
    Entry->VpCount = 1;
    Entry->VpIndex = Request->VpIndex;
    Entry->Options = Wmi ? (UCHAR)(Request->Options | TV_VPM_OPTIONS_WMI) : Request->Options;
    RtlCopyMemory(Entry->PortName, Request->PortName, 8);
    RtlCopyMemory(Entry->NodeName, Request->NodeName, 8);
    USHORT flags = 0;
    if (TvIs25xxClass(Adapter) && (Adapter->VPFlags & TV_VPF_VSAN)) {
        const USHORT physical = Adapter->VpTable[0].VfId;
        // This has to come before the comparison below: a WMI request with VF ID 0 then equals the
        // physical port's and gets the VF ID flag. The timer's request keeps its 0.
        if (Wmi && Request->VfId == 0) {
            Request->VfId = physical;
        }
        flags = (USHORT)(Request->VsanFlags & TV_VPM_VSAN_MASK);
        // A VF ID equal to the physical port's counts as given even if the request did not flag
        // it.
        if (Request->VfId == physical) {
            flags |= TV_VSAN_VFID_VALID;
        }
        // The flags must be settled by now, since they decide which fields enter the word. A WMI
        // request that flags only priority 3, with VF ID 0 on a port whose VF ID is 0x064, ends as
        // 0x3064.
        Entry->VfIdPriority = TvVpVfIdWord(flags, Request->VfId, Request->Priority);
        if (flags & TV_VSAN_HOPCOUNT_VALID) {
            Entry->HopCount = Request->HopCount;
        }
        // Runs after the request's hop count has been stored, so a given VF ID overrides it with
        // 15 and sets the hop-count flag as well.
        if (flags & TV_VSAN_VFID_VALID) {
            Entry->HopCount = TV_VPM_HOP_COUNT_VF_GIVEN;
            flags |= TV_VSAN_HOPCOUNT_VALID;
        }
    }
    // Adapters without VSAN support skip the block above and send flags of just 0x2000.
    Entry->Flags = (USHORT)(flags | TV_VPM_FLAG_RING);
}

// StartIo lock held.
BOOLEAN TvWmiVPModifyIocb24(TvDeviceExtension* Adapter, PVOID Owner,
                            TvVpRingModifyRequest* Request) {
    IOCB_ET_31_VP entry;
    TvFormatVpModifyRing(Adapter, Request, TRUE, &entry);
    // Traced after formatting, so the VF ID shown is the one sent, including a replaced 0.
    TvDebug(TV_DBG_STARTUP, Adapter,
            "TvWmiVPModifyIocb24: Flags %x, VFID %x Priority %x HopCt %x\n", entry.Flags,
            Request->VfId, Request->Priority, entry.HopCount);
    const BOOLEAN sent = TvVpPostRingEntry(
        Adapter, (PUCHAR)&entry, Owner, "TvWmiSendScsiCommandToRcp: Error - Request Q is full\n");
    if (sent) {
        TvVpDumpEntry(Adapter, (const UCHAR*)&entry);
    }
    return sent;
}

// The timer's synchronisation held.
BOOLEAN TvSendVPModifyIocb24(TvDeviceExtension* Adapter, TvVpRingModifyRequest* Request) {
    IOCB_ET_31_VP entry;
    // FALSE leaves the request's options and VF ID as the timer gave them.
    TvFormatVpModifyRing(Adapter, Request, FALSE, &entry);
    TvDebug(TV_DBG_FLOW, Adapter, "TvSendVPModifyIocb24: VpIndex1 %d\n", Request->VpIndex);
    // The signature takes the place of an SRB as the slot's owner, and TvProcVpEntry is later
    // handed it as Value to tell whose answer has arrived.
    return TvVpPostRingEntry(Adapter, (PUCHAR)&entry, (PVOID)(ULONG_PTR)AQ_IOCB_SIG_VP_MODIFY,
                             "TvSendVPModifyIocb24: Error - Request Q is full\n");
}

// Inside the response-queue pass (queue lock held); the entry goes on queue 0.
VOID TvWMIRemoveVPRepIDAcqFail(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Unused1,
                               ULONG Unused2) {
    UNREFERENCED_PARAMETER(Unused1);
    UNREFERENCED_PARAMETER(Unused2);
    // Only the VP index comes from the report. The removal is tried once: if it cannot be queued,
    // the failure is traced and nothing here repeats it.
    TvVpRingControlRequest request = {};
    request.VpIndex = Entry[TV_RIDA_VP_INDEX];
    request.Command = VP_CONTROL_REMOVE;
    request.VpCount = 1;
    if (TvWmiVPControlIocb24(Adapter, (PVOID)(ULONG_PTR)AQ_IOCB_SIG_RVP_RIDF, &request)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvWMIRemoveVPRepIDAcqFail: TvWmiVPControlIocb24 succeeded \n");
    } else {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvWMIRemoveVPRepIDAcqFail: TvWmiVPControlIocb24 failed to send request\n");
    }
}

// Until the NPIV WMI methods land: an MSFC create is never pended, so nothing waits here.
VOID TvWmiMSFCCompleteCreateVPRepIDDAcq(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Unused1,
                                        ULONG Unused2) {
    UNREFERENCED_PARAMETER(Unused1);
    UNREFERENCED_PARAMETER(Unused2);
    // Only traces the report; VpSlotFlags bit 5 is not touched here.
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvWmiMSFCCompleteCreateVPRepIDDAcq: VP %x status %x (no WMI create to finish)\n",
            Entry[TV_RIDA_VP_INDEX], Entry[TV_RIDA_VP_STATUS]);
}

// StartIo context: the mailbox engine waits for the answer.
ULONG TvIssueVPControl(TvDeviceExtension* Adapter, const TvVpControlRequest* Request) {
    PUCHAR area = TvVpMailboxArea(Adapter);
    USHORT count = Request->VpCount;
    // The area has already been cleared by now, so even a refused request wipes the previous
    // answer.
    if (area == nullptr || !TvVpControlCount(Adapter, Request->Command, &count)) {
        return 1;
    }
    // Nothing to send counts as success, and no mailbox command is issued.
    if (count == 0) {
        return 0;
    }
    IOCB_ET_30_VP* entry = (IOCB_ET_30_VP*)area;
    TvVpEntryHeader(area, TV_VP_ET_CONTROL);
    entry->Command = Request->Command;
    entry->VpCount = count;
    // Covers VPs 1 to 128, which are words 0 to 7 of the request's map. Words 8 to 15 are not sent
    // and stay 0 in the entry.
    RtlCopyMemory(entry->IndexMap, Request->IndexMap, TV_VP_MAP_BYTES_OLD);
    if (TvIs25xxClass(Adapter)) {
        // The flags go out as given, without the mask that the modify forms apply.
        entry->VsanFlags = Request->VsanFlags;
        entry->VfIdPriority = TvVpVfIdWord(Request->VsanFlags, Request->VfId, Request->Priority);
        if (Request->VsanFlags & TV_VSAN_HOPCOUNT_VALID) {
            entry->HopCount = Request->HopCount;
        }
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvIssueVPControl: VPCnt %x Command %x\n", count,
            Request->Command);
    for (ULONG w = 0; w < TV_VP_MAP_BYTES_OLD / 2; w++) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvIssueVPControl: VpIndexMap[%d] = %04x\n", w,
                entry->IndexMap[w]);
    }
    TvMailboxWords out = {};
    const BOOLEAN good =
        TvExecuteIocbByMailbox(Adapter, Adapter->UncachedRegionPhysical[TV_UR_VP_MAILBOX], out);
    // The answer entry follows the request entry in the area, and offset 10 is its
    // CompletionStatus.
    const USHORT cs = FcReadLe16(area + TV_RING_ENTRY_BYTES + 10);
    // Both tests are needed. The area was zeroed beforehand, so a mailbox command that failed
    // before any answer was written would still show a completion status of 0.
    if (good && cs == 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvIssueVPControl: Control Completion Status %x %x\n", cs,
                out[0]);
        return 0;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvIssueVPControl: Mailbox failed Completion Status %x %x\n", cs,
            out[0]);
    return 1;
}

// StartIo context.
ULONG TvIssueVPModify(TvDeviceExtension* Adapter, const TvVpModifyRequest* Request) {
    PUCHAR area = TvVpMailboxArea(Adapter);
    if (area == nullptr) {
        return 1;
    }
    IOCB_ET_31_VP* entry = (IOCB_ET_31_VP*)area;
    TvVpEntryHeader(area, TV_VP_ET_MODIFY);
    entry->Command = Request->Command == VP_MODIFY_ENABLE ? VP_MODIFY_ENABLE : 0;
    entry->VpCount = 1;
    entry->VpIndex = Request->VpIndex;
    // The options are fixed here; unlike the ring form, the request has no field for them.
    entry->Options = TV_VPM_OPTIONS;
    RtlCopyMemory(entry->PortName, Request->PortName, 8);
    RtlCopyMemory(entry->NodeName, Request->NodeName, 8);
    if (TvIs25xxClass(Adapter) && (Adapter->VPFlags & TV_VPF_VSAN)) {
        // Sends just what the request flags: no ring bit, no VF ID taken from the physical port
        // and no forced hop count of 15 as in TvFormatVpModifyRing.
        entry->Flags = (USHORT)(Request->VsanFlags & TV_VPM_VSAN_MASK);
        entry->VfIdPriority = TvVpVfIdWord(entry->Flags, Request->VfId, Request->Priority);
        if (entry->Flags & TV_VSAN_HOPCOUNT_VALID) {
            entry->HopCount = Request->HopCount;
        }
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvIssueVPModify: VPId %x Command %x\n", Request->VpIndex,
            entry->Command);
    TvMailboxWords out = {};
    const BOOLEAN good =
        TvExecuteIocbByMailbox(Adapter, Adapter->UncachedRegionPhysical[TV_UR_VP_MAILBOX], out);
    const PUCHAR answer = area + TV_RING_ENTRY_BYTES;
    const USHORT cs = FcReadLe16(answer + FIELD_OFFSET(IOCB_ET_31_VP, CompletionStatus));
    if (!good || cs != 0) {
        // The VP index printed is the one in the answer entry, so it shows 0 if the firmware wrote
        // no answer.
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvIssueVPModify: Mailbox failed on VPIndex %x ComplStatus %x MBSt %x \n",
                answer[FIELD_OFFSET(IOCB_ET_31_VP, VpIndex)], cs, out[0]);
        return 1;
    }
    return 0;
}

// StartIo context.
ULONG TvGetVPDatabaseEntry(TvDeviceExtension* Adapter, USHORT VpIndex) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetVPDatabaseEntry: [BEG] VpIndex %d\n", VpIndex);
    PUCHAR area = Adapter->UncachedRegion[TV_UR_VP_MAILBOX];
    // Checked before VpTable is indexed. A missing area or an index outside the table gives the
    // firmware-error result without any mailbox command.
    if (area == nullptr || VpIndex >= Adapter->MaxVp) {
        return TV_VPDB_FIRMWARE_ERROR;
    }
    TvVpDatabaseEntry* e = (TvVpDatabaseEntry*)(area + TV_UNC_VP_MAILBOX_DB_ENTRY);
    TvZeroMemory(e, sizeof(*e));
    // Uses the same offset as the virtual pointer, so the firmware writes exactly where e reads.
    // The two must be changed together.
    const ULONG64 p =
        Adapter->UncachedRegionPhysical[TV_UR_VP_MAILBOX] + TV_UNC_VP_MAILBOX_DB_ENTRY;
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = MBOX_CMD_GET_VP_DATABASE_ENTRY;
    // The 64-bit address is split into four words, low half in words 2 and 3, high half in 6 and
    // 7. Address 0x123456000 gives 0x2345, 0x6000, 0 and 1 in that order.
    in[2] = (USHORT)(p >> 16);
    in[3] = (USHORT)p;
    in[6] = (USHORT)(p >> 48);
    in[7] = (USHORT)(p >> 32);
    in[9] = VpIndex;
    TvVpTableEntry* vp = &Adapter->VpTable[VpIndex];
    if (!TvMailboxCommandEx(Adapter, out, 10, 1, in)) {
        // A hard failure returns before the table entry is touched, so the VP keeps its last known
        // state.
        if (out[0] == TV_MBS_FATAL) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvGetVPDatabaseEntry: GET_VP_DATABASE_ENTRY fatal error\n");
            return TV_VPDB_HARD_FAILURE;
        }
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvGetVPDatabaseEntry: GET_VP_DATABASE_ENTRY failed, Status %x\n", out[0]);
        // This is the one failure that changes the table: an index the firmware never set up
        // cannot be active. After other errors the old state stands.
        if (out[0] == TV_MBS_VP_UNKNOWN_INDEX) {
            vp->State = VP_STATE_INACTIVE;
        }
        return TV_VPDB_FIRMWARE_ERROR;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvGetVPDatabaseEntry: GET_VP_DATABASE_ENTRY to VpIndex %d successful \n", VpIndex);
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetVPDatabaseEntry: VpStatus   = %x \n", e->VpStatus);
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetVPDatabaseEntry: Options    = %x \n", e->Options);
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetVPDatabaseEntry: HardPrevID = %x \n", e->HardPrevId);
    // Both names are printed here still in firmware byte order, because the swap comes later.
    TvVpPrintName(Adapter, TV_DBG_ERROR,
                  "TvGetVPDatabaseEntry: PortName   = %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x \n",
                  e->PortName);
    TvVpPrintName(Adapter, TV_DBG_ERROR,
                  "TvGetVPDatabaseEntry: NodeName   = %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x \n",
                  e->NodeName);
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetVPDatabaseEntry: PortId  = %02x%04x \n", e->PortId[0],
            (e->PortId[1] << 8) | e->PortId[2]);
    // Only bit 0 decides the state. The routine returns TV_VPDB_OK for an inactive VP too, so
    // callers must look at State to learn whether it is up.
    vp->State = (e->VpStatus & TV_VPDB_ACTIVE) ? VP_STATE_ACTIVE : VP_STATE_INACTIVE;
    // An inactive VP keeps the names and port ID already in the table.
    if (vp->State == VP_STATE_ACTIVE) {
        // The swap happens in the mailbox area itself, before the copy, so the table holds names
        // in normal order. Passing the same entry to TvWmiPrintVPDatabaseEntry afterwards would
        // reverse them again. The port ID is copied without any swap.
        TvVpSwapName(e->PortName);
        TvVpSwapName(e->NodeName);
        RtlCopyMemory(vp->PortName, e->PortName, 8);
        RtlCopyMemory(vp->NodeName, e->NodeName, 8);
        RtlCopyMemory(vp->PortId, e->PortId, 3);
        TvDebug(TV_DBG_ERROR, Adapter, "TvGetVPDatabaseEntry: dbd[%d]\n", VpIndex);
        TvDebug(TV_DBG_ERROR, Adapter, "TvGetVPDatabaseEntry: Port Id = %02x%02x%02x\n",
                vp->PortId[0], vp->PortId[1], vp->PortId[2]);
    }
    return TV_VPDB_OK;
}

VOID TvWmiPrintVPDatabaseEntry(TvDeviceExtension* Adapter, TvVpDatabaseEntry* Entry,
                               ULONG VpIndex) {
    // The caller's entry stays swapped on return, so it must come in with firmware-order names,
    // and printing it twice shows the second time reversed.
    TvVpSwapName(Entry->PortName);
    TvVpSwapName(Entry->NodeName);
    const UCHAR* n = Entry->NodeName;
    const UCHAR* p = Entry->PortName;
    TvDebug(TV_DBG_STARTUP, Adapter, "VP(%d) WWNN = %02x%02x%02x%02x%02x%02x%02x%02x\n", VpIndex,
            n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
    TvDebug(TV_DBG_STARTUP, Adapter, "VP(%d) WWPN = %02x%02x%02x%02x%02x%02x%02x%02x\n", VpIndex,
            p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    // The port ID is put together with byte 0 on top: 01 02 03 prints as 00010203.
    TvDebug(TV_DBG_STARTUP, Adapter,
            "VP(%d) status %04x options %02x hardPrevId %02x portId %08x\n", VpIndex,
            Entry->VpStatus, Entry->Options, Entry->HardPrevId,
            ((ULONG)Entry->PortId[0] << 16) | ((ULONG)Entry->PortId[1] << 8) | Entry->PortId[2]);
    // The firmware's entry has already been printed by now; an index outside the table only drops
    // the driver's half of the output.
    if (VpIndex >= Adapter->MaxVp) {
        return;
    }
    const TvVpTableEntry* vp = &Adapter->VpTable[VpIndex];
    p = vp->PortName;
    n = vp->NodeName;
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "TvWmiPrintVPDatabaseEntry: INTERNAL VP(%d) WWPN = %02x%02x%02x%02x%02x%02x%02x%02x WWNN = %02x%02x%02x%02x%02x%02x%02x%02x\n",
        VpIndex, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], n[0], n[1], n[2], n[3], n[4], n[5],
        n[6], n[7]);
    CHAR name[sizeof(vp->VirtualName) + 1];  // a name that fills the field has no NUL of its own
    RtlCopyMemory(name, vp->VirtualName, sizeof(vp->VirtualName));
    name[sizeof(vp->VirtualName)] = 0;
    TvDebug(TV_DBG_STARTUP, Adapter,
            "TvWmiPrintVPDatabaseEntry: INTERNAL  State %02d Id %02d VirtualName %s\n", vp->State,
            vp->Id, name);
    TvDebug(TV_DBG_STARTUP, Adapter, "TvWmiPrintVPDatabaseEntry: INTERNAL NDS %d Beg %d End %d \n",
            vp->NextDeviceSlot, vp->Beg, vp->End);
}
