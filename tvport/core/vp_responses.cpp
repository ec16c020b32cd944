// Response entries of virtual-port work: VP control and VP modify answers, the port-ID reports,
// the FLOGI-accept continuation entries and the EVFP results. Each runs inside the
// response-queue pass with the queue's lock held and consumes exactly one entry; the dispatch
// (response.cpp) has already freed the slot of types 0x30, 0x31 and 0x79.
#include "tvport/core/queues.h"
#include "tvport/core/response.h"
#include "tvport/discovery/npiv.h"

namespace {

// Prints one ring entry as rows of eight little-endian 16-bit words, so the bytes 32 01 appear as
// 0132. The loop steps 16 bytes and reads each row in full, which relies on the entry size being a
// multiple of 16.
VOID TvVpDumpWords(TvDeviceExtension* Adapter, USHORT Level, const UCHAR* e) {
    for (ULONG row = 0; row < TV_RING_ENTRY_BYTES; row += 16) {
        TvDebug(Level, Adapter, "%04x %04x %04x %04x %04x %04x %04x %04x\n", FcReadLe16(e + row),
                FcReadLe16(e + row + 2), FcReadLe16(e + row + 4), FcReadLe16(e + row + 6),
                FcReadLe16(e + row + 8), FcReadLe16(e + row + 10), FcReadLe16(e + row + 12),
                FcReadLe16(e + row + 14));
    }
}

// Type 0x30: the answer is only traced.
VOID TvVpControlStatus(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Signature) {
    // The signature only chooses the wording. An answer with any other signature leaves no trace
    // line here.
    const USHORT cs = FcReadLe16(Entry + FIELD_OFFSET(IOCB_ET_30_VP, CompletionStatus));
    if (Signature == AQ_IOCB_SIG_VP_CONTROL) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: Receive IOCB_ET_30_VP entry cs=%x\n", cs);
    } else if (Signature == AQ_IOCB_SIG_RVP_RIDF) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: Receive IOCB_ET_30_VP AQ_IOCB_SIG_RVP_RIDF cs=%x\n", cs);
    }
}

// Type 0x31: the result of an enable moves the VP's state.
VOID TvVpModifyStatus(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Signature) {
    // Both senders of a VP modify entry end up here, but only an enable has a result to apply.
    // Answers to other commands leave the table entry as it is.
    if ((Signature != AQ_IOCB_SIG_VP_CONTROL && Signature != AQ_IOCB_SIG_VP_MODIFY) ||
        Entry[FIELD_OFFSET(IOCB_ET_31_VP, Command)] != VP_MODIFY_ENABLE) {
        return;
    }
    const USHORT status = FcReadLe16(Entry + FIELD_OFFSET(IOCB_ET_31_VP, CompletionStatus));
    const UCHAR index = Entry[FIELD_OFFSET(IOCB_ET_31_VP, VpIndex)];
    if (index >= Adapter->VpCount) {  // the firmware named a VP the table does not have
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: IOCB_ET_31_VP VP %d beyond VpCount %d ignored, status=%x\n",
                index, Adapter->VpCount, status);
        return;
    }
    TvVpTableEntry* vp = &Adapter->VpTable[index];
    // Success only moves the VP to ENABLING. It becomes ACTIVE when its port ID arrives in a
    // format 1 report, in TvVpReportFormat1.
    if (status == TV_VPM_STATUS_OK) {
        vp->State = VP_STATE_ENABLING;
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: Receive IOCB_ET_31_VP entry status=%x\n",
            status);
    if (status == TV_VPM_STATUS_RETRY) {
        // The timer sends the enable again on its next tick: it takes ENABLE_PENDING entries
        // with the deferred-create bit only.
        vp->State = VP_STATE_ENABLE_PENDING;
        vp->VpSlotFlags |= TV_VPS_DEFER_CREATE;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvProcRspQueueMq: Activate VP %d failed with Status %x; set state to activate (retry)\n",
            index, status);
    } else {
        // Any other status ends the attempt. The VP leaves ENABLE_PENDING out of its path, so the
        // timer's retry does not pick it up.
        vp->State = VP_STATE_INACTIVE;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: Activate VP %d failed with Status %x; set state to not active\n",
                index, status);
    }
}

// Format must hold exactly eight integer conversions, one for each byte of the name.
VOID TvVpPrintName(TvDeviceExtension* Adapter, PCSTR Format, const UCHAR* n) {
    TvDebug(TV_DBG_ERROR, Adapter, Format, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
}

// Format 1 of type 0x32: one port's report.
VOID TvVpReportFormat1(TvDeviceExtension* Adapter, PUCHAR Entry) {
    const UCHAR index = Entry[TV_RIDA_VP_INDEX];
    const UCHAR status = Entry[TV_RIDA_VP_STATUS];
    // The port ID is printed as one six-digit number: domain 01, area 02 and AL_PA 03 give 01
    // followed by 0203, that is 010203.
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvProcRspQueueMq: Format 1: VpCount %x VP %02x VpStatus %x PortId %02x%04x Flags %02x\n",
        Entry[TV_RIDA_VP_SETUP], index, status, Entry[TV_RIDA_DOMAIN],
        (Entry[TV_RIDA_AREA] << 8) | Entry[TV_RIDA_AL_PA], Entry[TV_RIDA_FLAGS]);
    // Opens the collection of the FLOGI accept that TvVpFlogiPayload carries on, for VP 0 with
    // status 0 or 2 only. Any other format 1 report, one for another VP included, takes the else
    // branch and ends a collection still under way.
    if ((Adapter->ExtraFlags5 & TV_XF5_FLOGI_CAPTURE) && index == 0 &&
        (status == 0 || status == 2)) {
        Adapter->ExtraFlags5 |= TV_XF5_FLOGI_COLLECTING;
        Adapter->FlogiAccRemaining =
            (USHORT)(FcReadLe16(Entry + TV_RIDA_FLOGI_SIZE) & TV_RIDA_FLOGI_SIZE_MASK);
        // Offset 0 is also how TvVpFlogiPayload recognises the first continuation entry, so it has
        // to be reset for each new accept.
        Adapter->FlogiAccOffset = 0;
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: FLOGI ACC payload size %d\n",
                Adapter->FlogiAccRemaining);
    } else {
        Adapter->ExtraFlags5 &= ~TV_XF5_FLOGI_COLLECTING;
    }
    // With the feature flag set, VP 0's port name follows each report: the name in the entry when
    // the fabric assigned one, otherwise the saved original. Copying the original back undoes an
    // assignment from an earlier report.
    if (index == 0 && (Adapter->ExtraFlags3 & TV_XF3_FABRIC_PORT_NAME)) {
        if (Entry[TV_RIDA_FLAGS] & TV_RIDA_FLAG_FA_PORT_NAME) {
            RtlCopyMemory(Adapter->PortName, Entry + TV_RIDA_FA_PORT_NAME, 8);
            TvVpPrintName(Adapter,
                          " TvProcRspQueueMq: FA_WWPN : %02x %02x %02x %02x %02x %02x %02x %02x\n",
                          Adapter->PortName);
        } else {
            RtlCopyMemory(Adapter->PortName, Adapter->OriginalPortName, 8);
            TvVpPrintName(
                Adapter,
                "TvProcRspQueueMq: Original WWPN : %02x %02x %02x %02x %02x %02x %02x %02x\n",
                Adapter->PortName);
        }
    }
    // The index comes from the entry, so it is checked before it selects a table slot.
    if (index < Adapter->VpCount) {
        TvVpTableEntry* vp = &Adapter->VpTable[index];
        // Only the failed status makes the VP inactive. Every other value, 2 included, counts as
        // an acquired ID and stores the address bytes in the order domain, area, AL_PA.
        if (status == TV_RIDA_STATUS_FAILED) {
            vp->State = VP_STATE_INACTIVE;
        } else {
            vp->State = VP_STATE_ACTIVE;
            vp->PortId[0] = Entry[TV_RIDA_DOMAIN];
            vp->PortId[1] = Entry[TV_RIDA_AREA];
            vp->PortId[2] = Entry[TV_RIDA_AL_PA];
            // A new port ID makes name-server registration and FDMI due again, and the two bits
            // cleared next belong to the state before this report.
            vp->VpSlotFlags |= TV_VPS_NS_REGISTRATION | TV_VPS_FDMI_DUE;
            vp->VpSlotFlags &= (USHORT) ~(TV_VPS_RSCN_OWN_ID | TV_VPS_PORT_UPDATE);
        }
        // This bit is dropped on success and on failure alike, while TV_VPS_MSFC_CREATE is left
        // set for the trace and the test below.
        vp->VpSlotFlags &= (USHORT)~TV_VPS_MSFC_REPORT;
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: VpIndex=%02x bCompleteCreateVP %d\n",
                index, (vp->VpSlotFlags & TV_VPS_MSFC_CREATE) != 0);
        // A create waiting on this report is completed whatever the status was. On failure the
        // removal routine runs as well, after the completion, and it also runs when no create was
        // waiting.
        if (vp->VpSlotFlags & TV_VPS_MSFC_CREATE) {
            TvWmiMSFCCompleteCreateVPRepIDDAcq(Adapter, Entry, 0, 0);
        }
        if (status == TV_RIDA_STATUS_FAILED) {
            TvWMIRemoveVPRepIDAcqFail(Adapter, Entry, 0, 0);
        }
    }
    // Keeps the lowest VP index reported, with a negative value meaning none yet. Reports for VPs
    // 3, 1 and 2 leave 3, then 1, then still 1. VpScan restarts at 0 each time the index is
    // lowered. Once a format 0 report has set its flag, this step is skipped.
    if ((Adapter->VPFlags & TV_VPF_FORMAT0_REPORTED) == 0 &&
        ((SHORT)Adapter->NewVpIndex < 0 || (SHORT)Adapter->NewVpIndex > (SHORT)index)) {
        Adapter->NewVpIndex = index;
        Adapter->VpScan = 0;
    }
    if ((Adapter->AdapterFlags & TV_AF_FULL_FABRIC_UPDATE) == 0) {
        Adapter->VPFlags |= TV_VPF_ID_REPORTED;
    }
}

// Type 0x32.
VOID TvVpPortIdReport(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: REPORT_ID_ACQUISITION_IOCB format %d\n",
            Entry[TV_RIDA_FORMAT]);
    // The whole entry is dumped before the format is looked at, so a format other than 0 or 1,
    // which changes no state, can still be read from the trace.
    TvVpDumpWords(Adapter, TV_DBG_ERROR, Entry);
    if (Entry[TV_RIDA_FORMAT] == 0) {
        // Format 0 discards the progress of per-VP acquisition. Its flag also keeps later format 1
        // reports from choosing NewVpIndex for as long as it stays set.
        Adapter->VPFlags |= TV_VPF_FORMAT0_REPORTED;
        Adapter->NewVpIndex = TV_VP_INDEX_NONE;
        Adapter->VpAcquisition = 0;
        Adapter->VpRscnCount = 0;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: Format 0: VpSetup %x VpAcquired %x PortId %02x%04x\n",
                Entry[TV_RIDA_VP_SETUP], Entry[TV_RIDA_VP_ACQUIRED], Entry[TV_RIDA_DOMAIN],
                (Entry[TV_RIDA_AREA] << 8) | Entry[TV_RIDA_AL_PA]);
    } else if (Entry[TV_RIDA_FORMAT] == 1) {
        TvVpReportFormat1(Adapter, Entry);
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvProcRspQueueMq: Receive REPORT_ID_ACQUISITION_IOCB entry\n");
}

// Type 0x6F: counts the FLOGI accept's payload; only the BB credit is kept.
VOID TvVpFlogiPayload(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: ET_STATUS_CONTINUATION_T1\n");
    // Continuation entries count only between the report that set the collecting flag and the last
    // piece of the payload. Outside that window they change nothing.
    if ((Adapter->ExtraFlags5 & TV_XF5_FLOGI_COLLECTING) == 0) {
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: ET_STATUS_CONTINUATION_T1 entry\n");
    TvVpDumpWords(Adapter, TV_DBG_ERROR, Entry);
    // The credit field lies in the first entry only. Later entries carry other payload bytes at
    // the same place, so the offset must still be 0 here.
    if (Adapter->FlogiAccOffset == 0) {
        Adapter->AttachedPortBBCredit = FcReadLe16(Entry + TV_FLOGI_BB_CREDIT);
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcRspQueueMq: AttachedPortBBCredit %d\n",
                Adapter->AttachedPortBBCredit);
    }
    // The comparison includes equality so that a payload ending exactly at an entry's end finishes
    // here and does not wait for a further entry. It also means the subtraction in the other
    // branch cannot go below zero. A payload of one and a half entries takes one full step, then
    // half a step that clears the flag.
    if (Adapter->FlogiAccRemaining <= TV_FLOGI_PAYLOAD_PER_ENTRY) {
        Adapter->FlogiAccOffset = (USHORT)(Adapter->FlogiAccOffset + Adapter->FlogiAccRemaining);
        Adapter->FlogiAccRemaining = 0;
        Adapter->ExtraFlags5 &= ~TV_XF5_FLOGI_COLLECTING;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: This is the last IOCB for FLOGI ACC payload\n");
    } else {
        Adapter->FlogiAccOffset = (USHORT)(Adapter->FlogiAccOffset + TV_FLOGI_PAYLOAD_PER_ENTRY);
        Adapter->FlogiAccRemaining =
            (USHORT)(Adapter->FlogiAccRemaining - TV_FLOGI_PAYLOAD_PER_ENTRY);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: FLOGI ACC payload remaining length %d, curOffset %d\n",
                Adapter->FlogiAccRemaining, Adapter->FlogiAccOffset);
    }
}

// The bitmap is not in the response entry. It is read from the adapter's EVFP buffer in uncached
// memory, and nothing is printed when that region was not set up.
VOID TvVpDumpVfIdBitmap(TvDeviceExtension* Adapter) {
    const UCHAR* b = Adapter->UncachedRegion[TV_UR_EVFP];
    if (b == nullptr) {
        return;
    }
    for (ULONG row = 0; row < TV_EVFP_VFID_BITMAP_BYTES; row += 16, b += 16) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvProcRspQueueMq: %02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X\n",
            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
            b[14], b[15]);
    }
}

// Type 0x79: acted on only for the EVFP exchange on a 25xx-class adapter.
VOID TvVpEvfpStatus(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Signature) {
    if (Signature != AQ_IOCB_SIG_EVFP || (Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) == 0) {
        return;
    }
    const USHORT status = FcReadLe16(Entry + TV_EVFP_STATUS);
    const UCHAR flags = Entry[TV_EVFP_CONTROL_FLAGS];
    // A failure carries two parameters that tell its kind. When both match the "not enabled" pair,
    // VPFlags stays as it was. If either differs, the VSAN flag is cleared and the adapter is
    // marked capable.
    if (status != 0) {
        const ULONG p0 = FcReadLe32(Entry + TV_EVFP_IO_PARAM0);
        const ULONG p1 = FcReadLe32(Entry + TV_EVFP_IO_PARAM1);
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvProcRspQueueMq: IOCB_ET_79_EVFP CntrlFlags=%xh failed CS=%xh IoParam0=%xh IoParam1=%xh (VSAN is not enabled)\n",
            flags, status, p0, p1);
        if (p0 != TV_EVFP_NOT_ENABLED_PARAM0 || p1 != TV_EVFP_NOT_ENABLED_PARAM1) {
            Adapter->VPFlags &= ~TV_VPF_VSAN;
            Adapter->VPFlags |= TV_VPF_VSAN_CAPABLE;
        }
        return;
    }
    // The control flags are tested one by one and not as alternatives, so an answer with several
    // bits set applies each matching step in turn.
    if (flags & TV_EVFP_GET_VSAN_PARAMETERS) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: EVFP's GET_VSAN_PARAMETERS Operation completed successfully\n");
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: Allowed VF_ID Bitmap updated contents follows:\n");
        TvVpDumpVfIdBitmap(Adapter);
        Adapter->VPFlags |= TV_VPF_VSAN_CAPABLE;
    }
    if (flags & TV_EVFP_START_INITIATE) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: EVFP's START_INITIATE_EVFP Operation completed successfuly\n");
    }
    if (flags & TV_EVFP_START_RESPONSE) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: EVFP's START_EVFP_RESPONSE Operation completed successfuly\n");
        Adapter->VPFlags |= TV_VPF_VSAN_CAPABLE;
    }
    if (flags & TV_EVFP_SEND_SYNC_REJECT) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcRspQueueMq: EVFP's SEND_EVFP_SYNC_REJECT Operation completed successfuly\n");
        // The reject is handled last, so its clearing of the VSAN flag stands whichever other bits
        // were set. No branch of this routine sets that flag.
        Adapter->VPFlags &= ~TV_VPF_VSAN;
        Adapter->VPFlags |= TV_VPF_VSAN_CAPABLE;
    }
}

}  // namespace

// Picks the handler by the entry type in byte 0. Value is the signature kept for the request,
// which the handlers of types 0x30, 0x31 and 0x79 use to tell whose answer it is. The port-ID
// report and the FLOGI continuation do not receive it. Handlers read at fixed offsets, so Entry
// must point to a complete ring entry.
VOID TvProcVpEntry(TvDeviceExtension* Adapter, PUCHAR Entry, ULONG Value) {
    switch (Entry[0]) {
        case TV_ET_VP_30:
            TvVpControlStatus(Adapter, Entry, Value);
            break;
        case TV_ET_VP_31:
            TvVpModifyStatus(Adapter, Entry, Value);
            break;
        case TV_ET_REPORT_ID_ACQUISITION:
            TvVpPortIdReport(Adapter, Entry);
            break;
        case TV_ET_STATUS_CONTINUATION_T1:
            TvVpFlogiPayload(Adapter, Entry);
            break;
        case TV_ET_EVFP:
            TvVpEvfpStatus(Adapter, Entry, Value);
            break;
        default:  // a pass-through answer whose slot held a signature no routine owns
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvProcRspQueueMq: entry type %x for signature %x dropped\n", Entry[0], Value);
            break;
    }
}
