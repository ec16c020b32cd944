// Crash-dump miniport, DHI-4 generation: the bootstrap-mailbox transport, the port resets and the
// bring-up from reset to INIT_LINK. Runs in HwInitialize or in Restart, before the timer exists
// and with interrupts polled; every wait is a StorPortStallExecution loop and there is one
// bootstrap mailbox, so no two commands overlap. Touches only the dump miniport's own records.
#include "crvstor/dump/dump_records.h"

#define CRV_CDP_TRACE 3
#define CRV_CDP_ERROR 0

// Every poll count below is multiplied by this stall, so the shortest time-outs are 600000 x 50 us
// = 30 s for the mailbox, 10 s for the semaphore, 60 s for port ready and 30 s after a port reset.
// Changing the stall changes all four.
#define QZ_POLL_US 50
#define QZ_BMBX_POLLS 600000
#define QZ_SEMAPHORE_POLLS 200000
#define QZ_PORT_READY_POLLS 1200000
#define QZ_PORT_RESET_POLLS 600000
#define QZ_BMBX_READY 0x1
#define QZ_BMBX_HIGH_HALF 0x2
#define QZ_SEMAPHORE_READY 0xC000
#define QZ_PORT_STATUS_READY (1u << 23)
#define QZ_PORT_STATUS_RESET_NEEDED (1u << 24)
#define QZ_PORT_STATUS_ERROR (1u << 31)
#define QZ_PORT_CONTROL_INITIALIZE 0x08000000
// Stored little-endian, the two markers lie in memory as the bytes FF 12 34 FF and FF 56 78 FF.
#define QZ_ENDIAN_MARKER0 0xFF3412FF
#define QZ_ENDIAN_MARKER1 0xFF7856FF

static ULONG QzRead(CrvCdpDeviceExtension* Ext, PUCHAR Register) {
    return StorPortReadRegisterUlong(Ext, (PULONG)Register);
}

static VOID QzWrite(CrvCdpDeviceExtension* Ext, PUCHAR Register, ULONG Value) {
    StorPortWriteRegisterUlong(Ext, (PULONG)Register, Value);
}

// ---- bootstrap mailbox -----------------------------------------------------------------------
BOOLEAN QzWaitForMbdbReady(CrvCdpDeviceExtension* Ext) {
    // The register is read before the first stall, so a port that is already ready costs no delay.
    for (ULONG poll = 0; poll < QZ_BMBX_POLLS; poll++) {
        if (QzRead(Ext, Ext->bmbxRegister) & QZ_BMBX_READY) {
            return TRUE;
        }
        StorPortStallExecution(QZ_POLL_US);
    }
    return FALSE;
}

// Hands the bootstrap mailbox's physical address to the port in two register writes, each followed
// by a wait for the ready bit. Returns 0 or CRV_CDP_MAILBOX_TIMEOUT; the command's own status is
// left for the caller to read from the mailbox memory.
ULONG QzWriteToBMBX(CrvCdpDeviceExtension* Ext) {
    ULONG64 pa = Ext->bmbxPhysical;
    // Bits 0 and 1 of this half are taken by the ready and high-half flags, so address bits 32 and
    // 33 travel in the top of the low half instead.
    ULONG high = ((ULONG)(pa >> 32) & ~1u) | QZ_BMBX_HIGH_HALF;
    // Address bits 4 to 31 land in bits 2 to 29, so the mailbox must be 16-byte aligned or its low
    // bits are lost. For pa 0x123456780, high is 0x2 and low is 0x08D159E0 | 0x40000000 =
    // 0x48D159E0.
    ULONG low = (((ULONG)pa >> 2) & 0x3FFFFFFC) | ((ULONG)((pa >> 32) & 0x3) << 30);
    QzWrite(Ext, Ext->bmbxRegister, high);
    if (!QzWaitForMbdbReady(Ext)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzWriteToBMBX: %p MBDB Ready timeout...\n", Ext);
        return CRV_CDP_MAILBOX_TIMEOUT;
    }
    QzWrite(Ext, Ext->bmbxRegister, low);
    // This second wait covers the execution of the command: the caller reads the reply from the
    // same memory as soon as it succeeds.
    if (!QzWaitForMbdbReady(Ext)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzWriteToBMBX: %p MBDB Ready timeout1...\n", Ext);
        return CRV_CDP_MAILBOX_TIMEOUT;
    }
    return 0;
}

// Runs one command synchronously through the shared bootstrap memory. On success the reply
// replaces the command in Mailbox, so a command must be formatted again before it is reissued. The
// result is 0 on success, a time-out code from the transport, or the status found in the reply.
ULONG QzIssueMailbox(PUCHAR Mailbox, CrvCdpDeviceExtension* Ext) {
    Ext->discFlags |= CRV_CDP_DISC_MAILBOX_BUSY;
    RtlCopyMemory(Ext->bmbxVirtual, Mailbox, CRV_CDP_MAILBOX_SIZE);
    // Clearing the completion area keeps the previous command's completion from being taken for
    // this one's.
    RtlZeroMemory(Ext->bmbxVirtual + CRV_CDP_MAILBOX_SIZE, CRV_CDP_BMBX_COMPLETION_SIZE);
    ULONG result = QzWriteToBMBX(Ext);
    // After a time-out nothing is copied back, and Mailbox still holds the command rather than a
    // reply.
    if (result == 0) {
        RtlCopyMemory(Mailbox, Ext->bmbxVirtual, CRV_CDP_MAILBOX_SIZE);
        result = FcReadLe16(Mailbox, 2);
        // A DHI_CONFIG command with bit 0 of its second word set carries a further status in bytes
        // 28 and 29. These go above the 16-bit header status, so header status 0 with bytes 2 and
        // 1 gives 0x02010000 and counts as a failure.
        if (Mailbox[1] == CRV_CDP_MBX_DHI_CONFIG && (FcReadLe32(Mailbox, 4) & 1)) {
            result |= ((ULONG)Mailbox[28] << 24) | ((ULONG)Mailbox[29] << 16);
        }
    }
    Ext->discFlags &= ~CRV_CDP_DISC_MAILBOX_BUSY;
    return result;
}

// Sends the byte-order markers in place of a command, at most once while the ENDIAN_SET flag
// stands. The flag is set only after the transport succeeds, so a failed attempt is sent again on
// the next call.
ULONG QzInitEndian(CrvCdpDeviceExtension* Ext) {
    if (Ext->featureFlags & CRV_CDP_FEATURE_ENDIAN_SET) {
        return 0;
    }
    RtlZeroMemory(Ext->bmbxVirtual, CRV_CDP_MAILBOX_SIZE + CRV_CDP_BMBX_COMPLETION_SIZE);
    FcWriteLe32(Ext->bmbxVirtual, 0, QZ_ENDIAN_MARKER0);
    FcWriteLe32(Ext->bmbxVirtual, 4, QZ_ENDIAN_MARKER1);
    ULONG result = QzWriteToBMBX(Ext);
    if (result == 0) {
        Ext->featureFlags |= CRV_CDP_FEATURE_ENDIAN_SET;
    }
    return result;
}

// ---- resets ----------------------------------------------------------------------------------
static BOOLEAN QzWaitForSemaphore(CrvCdpDeviceExtension* Ext, ULONG* Last) {
    for (ULONG poll = 0; poll < QZ_SEMAPHORE_POLLS; poll++) {
        *Last = QzRead(Ext, Ext->statusRegister);
        // Only the low 16 bits are compared and they must match exactly; the full register value
        // goes back through Last so the caller can log it on a time-out.
        if ((*Last & 0xFFFF) == QZ_SEMAPHORE_READY) {
            return TRUE;
        }
        StorPortStallExecution(QZ_POLL_US);
    }
    return FALSE;
}

// Resets the function by mailbox command. A command needs a ready semaphore, a ready mailbox and
// the byte-order markers, so those three steps run once to get the reset command through and again
// to make the port usable afterwards. Flag is only logged.
BOOLEAN QzResetHBA(CrvCdpDeviceExtension* Ext, ULONG Flag) {
    StorPortDebugPrint(CRV_CDP_TRACE, "QzResetHBA: %p flag %x...\n", Ext, Flag);
    ULONG value = 0;
    if (!QzWaitForSemaphore(Ext, &value)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzResetHBA: %p Stage %x...\n", Ext, value);
        return FALSE;
    }
    if (!QzWaitForMbdbReady(Ext)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzResetHBA: %p Port not MBDB Ready...\n", Ext);
        return FALSE;
    }
    ULONG status = QzInitEndian(Ext);
    if (status != 0) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzResetHBA: %p Failed Endian initialization %x...\n",
                           Ext, status);
        return FALSE;
    }
    // The function reset discards the byte-order setting. With the flag left set, the second
    // QzInitEndian would return 0 without sending the markers.
    Ext->featureFlags &= ~CRV_CDP_FEATURE_ENDIAN_SET;
    CrvCdpFormatFunctionReset(Ext->mailbox, Ext);
    status = QzIssueMailbox(Ext->mailbox, Ext);
    if (status != 0) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzResetHBA: %p Failed Reset mailbox command %x...\n",
                           Ext, status);
        return FALSE;
    }
    if (!QzWaitForSemaphore(Ext, &value)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzResetHBA: %p Stage1 %x...\n", Ext, value);
        return FALSE;
    }
    if (!QzWaitForMbdbReady(Ext)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzResetHBA: %p Port not MBDB Ready1...\n", Ext);
        return FALSE;
    }
    status = QzInitEndian(Ext);
    if (status != 0) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzResetHBA: %p Failed Endian initialization1 %x...\n",
                           Ext, status);
        return FALSE;
    }
    // The NOP does no work of its own; its success shows that the mailbox path carries commands
    // again after the reset.
    CrvCdpFormatNop(Ext->mailbox, Ext);
    status = QzIssueMailbox(Ext->mailbox, Ext);
    if (status != 0) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzResetHBA: %p Failed NOP mailbox command %x...\n", Ext,
                           status);
        return FALSE;
    }
    return TRUE;
}

// Waits for the port-status ready bit; false on an error (bit 31 without bit 24) or time-out.
static BOOLEAN IF2WaitForReady(CrvCdpDeviceExtension* Ext, ULONG Polls, ULONG* Last) {
    for (ULONG poll = 0; poll < Polls; poll++) {
        *Last = QzRead(Ext, Ext->regs2);
        // Ready is tested before the error bit, so a port showing both is reported as ready.
        if (*Last & QZ_PORT_STATUS_READY) {
            return TRUE;
        }
        // An error together with bit 24 does not end the wait, because a reset can still clear it;
        // polling goes on until ready or time-out.
        if ((*Last & QZ_PORT_STATUS_ERROR) && !(*Last & QZ_PORT_STATUS_RESET_NEEDED)) {
            return FALSE;
        }
        StorPortStallExecution(QZ_POLL_US);
    }
    return FALSE;
}

// Resets the port through its control register instead of a mailbox command, so neither the
// semaphore nor the byte-order markers are involved. The port must be ready before the write and
// become ready again after it. Flag is only logged.
BOOLEAN IF2ResetHBA(CrvCdpDeviceExtension* Ext, ULONG Flag) {
    StorPortDebugPrint(CRV_CDP_TRACE, "IF2ResetHBA: %p flag %x...\n", Ext, Flag);
    ULONG value = 0;
    if (!IF2WaitForReady(Ext, QZ_PORT_READY_POLLS, &value)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "IF2ResetHBA: %p RDY failure %x...\n", Ext, value);
        return FALSE;
    }
    QzWrite(Ext, Ext->regs1, QZ_PORT_CONTROL_INITIALIZE);
    if (!IF2WaitForReady(Ext, QZ_PORT_RESET_POLLS, &value)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "IF2ResetHBA: %p Reset RDY failure %x...\n", Ext, value);
        return FALSE;
    }
    return TRUE;
}

// ---- doorbells -------------------------------------------------------------------------------
static BOOLEAN QzIsType6(const CrvCdpDeviceExtension* Ext) {
    return CrvCdpInterfaceType(Ext) == 6;
}

// Returns Count consumed entries to the event queue and arms it again through bit 29. Count is cut
// to 13 bits, so one call can return at most 8191. Clear has no effect on interface type 6.
VOID QzRingEq(CrvCdpDeviceExtension* Ext, ULONG Count, BOOLEAN Clear) {
    ULONG id = Ext->gen.q.eqId;
    ULONG value;
    if (QzIsType6(Ext)) {
        value = (id & 0xFFF) | ((Count & 0x1FFF) << 16) | (1u << 29);
    } else {
        // The older layout splits the id: bits 0 to 8 stay in place and bits 9 to 13 move to bits
        // 11 to 15, leaving room for the clear flag in bit 9 and the fixed bit 10. Id 0x234 with
        // Count 3 and Clear false gives 0x20030C34.
        value = (id & 0x1FF) | (((id >> 9) & 0x1F) << 11) | (1u << 10) | (1u << 29);
        value |= (Clear ? (1u << 9) : 0) | ((Count & 0x1FFF) << 16);
    }
    QzWrite(Ext, Ext->eqDoorbell, value);
}

VOID QzRingCq(CrvCdpDeviceExtension* Ext, ULONG Cq, ULONG Count) {
    ULONG id = Ext->gen.q.cqId[Cq];
    ULONG value;
    if (QzIsType6(Ext)) {
        value = (id & 0xFFFF);
    } else {
        // The split here is at bit 10, not bit 9 as for the event queue, and bit 10 of the
        // doorbell stays clear. Id 0x405 with Count 2 gives 0x20020805.
        value = (id & 0x3FF) | (((id >> 10) & 0x1F) << 11);
    }
    value |= ((Count & 0x1FFF) << 16) | (1u << 29);
    QzWrite(Ext, Ext->cqDoorbell, value);
}

VOID QzRingRq(CrvCdpDeviceExtension* Ext, ULONG Count) {
    // Count is not masked here, so it must fit in 16 bits.
    QzWrite(Ext, Ext->rqDoorbell, (Ext->gen.q.rqId & 0xFFFF) | (Count << 16));
}

VOID QzRingWq(CrvCdpDeviceExtension* Ext, ULONG Index) {
    // Only the low 8 bits of Index reach the doorbell, so index 256 is sent as 0.
    QzWrite(Ext, Ext->wqDoorbell, (Ext->gen.q.wqId & 0xFFFF) | ((Index & 0xFF) << 16) | (1u << 24));
}

// ---- bring-up --------------------------------------------------------------------------------
VOID QzPostRqBuffers(CrvCdpDeviceExtension* Ext) {
    // Fills the header and data rings in step, so entry e of both points into the same receive
    // buffer. The buffers repeat every CRV_CDP_RECEIVE_SLOTS entries; no more than that many
    // entries may be outstanding, or two of them would share memory.
    for (ULONG e = 0; e < CRV_CDP_RQ_ENTRIES; e++) {
        ULONG64 buffer = CrvCdpUncachedPhysical(
            Ext, Ext->uncached + CRV_CDP_UC_RECEIVE_BUFFERS +
                     (e % CRV_CDP_RECEIVE_SLOTS) * CRV_CDP_RECEIVE_BUFFER_SIZE);
        PUCHAR header = Ext->uncached + CRV_CDP_UC_HEADER_RQ + 8 * e;
        PUCHAR data = Ext->uncached + CRV_CDP_UC_DATA_RQ + 8 * e;
        FcWriteLe32(header, 0, (ULONG)(buffer >> 32));
        FcWriteLe32(header, 4, (ULONG)buffer);
        // The header takes the first 128 bytes of the buffer and the data the rest. The 128 is
        // added before the address is split, so a carry out of the low word reaches the high one.
        FcWriteLe32(data, 0, (ULONG)((buffer + 128) >> 32));
        FcWriteLe32(data, 4, (ULONG)(buffer + 128));
    }
}

#define QZ_REGION23_RECORDS 8
#define QZ_REGION23_END 255
#define QZ_REGION23_FCOE 0xA0
#define QZ_REGION23_CONNECTION 0xA1
#define QZ_CONNECTION_ENTRIES 16
#define QZ_CONNECTION_ENTRY_SIZE 20

// Takes the FCoE settings out of a region 23 image: an 8-byte header starting with RG23, then
// records whose length is given in dwords. An image without the signature changes nothing, and a
// malformed record ends the walk while settings already taken stay.
VOID CrvCdpParseRegion23(CrvCdpDeviceExtension* Ext, const UCHAR* Data, ULONG Length) {
    // The adapter's length is bounded by the 1,024 bytes the dump had room for.
    if (Length > CRV_CDP_REGION23_SIZE) {
        Length = CRV_CDP_REGION23_SIZE;
    }
    if (Length < QZ_REGION23_RECORDS || Data[0] != 'R' || Data[1] != 'G' || Data[2] != '2' ||
        Data[3] != '3') {
        return;
    }
    // Rounding down drops a partial dword at the end, so reading a record's 4-byte header is
    // always within Length.
    ULONG dwords = Length / 4;
    ULONG consumed = QZ_REGION23_RECORDS / 4;
    while (consumed < dwords) {
        const UCHAR* record = Data + 4 * consumed;
        UCHAR type = record[0];
        // record[1] does not count the header dword, so every step moves at least one dword and
        // the loop ends. A record starting A0 02 has 3 dwords, or 12 bytes, and moves consumed
        // from 2 to 5.
        ULONG recordDwords = 1 + record[1];  // header and its data
        if (type >= QZ_REGION23_END) {
            break;
        }
        // Every record is read only within itself and within the region.
        if (consumed + recordDwords > dwords) {
            break;
        }
        ULONG recordBytes = 4 * recordDwords;
        if (type == QZ_REGION23_FCOE && recordBytes >= 10) {
            // The VLAN is replaced only if the record marks it valid, otherwise the caller's
            // default stays; the FC map below is replaced in either case.
            if (record[3] & 0x1) {
                Ext->fcoeFlags |= CRV_CDP_FCOE_NV_VLAN_VALID;
                Ext->nvVlan = FcReadLe16(record, 8) & 0xFFF;
            }
            RtlCopyMemory(Ext->fcMap, record + 4, 3);
        } else if (type == QZ_REGION23_CONNECTION) {
            for (ULONG i = 0; i < QZ_CONNECTION_ENTRIES; i++) {
                ULONG offset = 4 + i * QZ_CONNECTION_ENTRY_SIZE;
                // The entries start after the 4-byte header, at offsets 4, 24, 44 and so on; a
                // record may hold fewer than 16.
                if (offset + QZ_CONNECTION_ENTRY_SIZE > recordBytes) {
                    break;
                }
                // The first entry with both low bits set wins and later ones are not looked at.
                if ((record[offset] & 0x3) == 0x3) {
                    RtlCopyMemory(Ext->fcfConnection, record + offset, QZ_CONNECTION_ENTRY_SIZE);
                    break;
                }
            }
        }
        consumed += recordDwords;
    }
}

// Reads the boot target's identity from the ACCESS_VDATA reply in the mailbox.
static VOID QzTakeVdataBootBlock(CrvCdpDeviceExtension* Ext) {
    const UCHAR* mb = Ext->mailbox;
    // Each early return leaves the boot kind at 0, which QzReadIdentity then treats as no boot
    // device.
    if (mb[4] < 24 || mb[8] != 'B') {
        return;
    }
    ULONG flags = FcReadLe32(mb, 12);
    if ((flags & 0xFF00FF00) == 0) {
        return;
    }
    ULONG first = FcReadLe32(mb, 24);
    ULONG second = FcReadLe32(mb, 28);
    if (flags & 0x00FF0000) {
        // The name arrives as two words and is stored big-endian, the byte order in which portName
        // is kept, so QzReadIdentity can copy it to the boot node unchanged.
        FcWriteBe32(Ext->bootDevice, 0, first);
        FcWriteBe32(Ext->bootDevice, 4, second);
        CrvCdpSetBootKind(Ext, CRV_CDP_BOOT_BY_PORT_NAME);
    } else {
        RtlZeroMemory(Ext->bootDevice, sizeof(Ext->bootDevice));
        FcWriteLe32(Ext->bootDevice, first & 0xFFFFFF);
        CrvCdpSetBootKind(Ext, CRV_CDP_BOOT_BY_ADDRESS);
    }
    StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p Valid BootDevice %x WWPN %08x %08x\n", Ext,
                       CrvCdpBootKind(Ext), first, second);
}

// Forgets the login but leaves the VALID flag, the address and the names alone, so the node can be
// logged in again.
static VOID QzDropLogin(CrvCdpNode* Node) {
    Node->flags &= (UCHAR) ~(CRV_CDP_NODE_LOGGED_IN | CRV_CDP_NODE_READY);
    Node->rpi = 0;
}

static VOID QzSetUpTags(CrvCdpDeviceExtension* Ext) {
    CrvCdpIoTag* scsi = &Ext->ioTag[CRV_CDP_TAG_SCSI];
    scsi->tag = 1;
    scsi->state = CRV_CDP_TAG_FREE;
    scsi->next = nullptr;
    // Head and tail are the same tag, so only one SCSI command can hold a tag at a time.
    Ext->ioTagFreeHead = scsi;
    Ext->ioTagFreeTail = scsi;
    CrvCdpRequestContext* disc = CrvCdpDiscoverySlot(Ext);
    CrvCdpIoTag* discTag = &Ext->ioTag[CRV_CDP_TAG_DISCOVERY];
    discTag->tag = CRV_CDP_TAG_VALUE_DISCOVERY;
    // The discovery and receive tags are in use from the start and are not put on the free list,
    // so a SCSI request cannot be given one of them. Tag and context point at each other, so
    // either can be found from the other.
    discTag->state = CRV_CDP_TAG_IN_USE;
    discTag->context = disc;
    disc->kind = CRV_CDP_KIND_DISCOVERY;
    disc->ioTag = discTag;
    for (ULONG s = 0; s < CRV_CDP_RECEIVE_SLOTS; s++) {
        CrvCdpIoTag* tag = &Ext->ioTag[CRV_CDP_TAG_FIRST_RECEIVE + s];
        CrvCdpRequestContext* slot = CrvCdpReceiveSlot(Ext, s);
        tag->tag = (USHORT)(CRV_CDP_TAG_VALUE_RECEIVE + s);
        tag->state = CRV_CDP_TAG_IN_USE;
        tag->context = slot;
        slot->kind = CRV_CDP_KIND_RECEIVE;
        slot->ioTag = tag;
    }
}

// Issues the command built in the mailbox; prints `Failure` with the result when it fails.
static BOOLEAN QzStep(CrvCdpDeviceExtension* Ext, PCCHAR Failure) {
    // Failure is used as a format string and must take exactly the extension pointer and then the
    // status, in that order.
    ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
    if (status != 0) {
        StorPortDebugPrint(CRV_CDP_ERROR, Failure, Ext, status);
        return FALSE;
    }
    return TRUE;
}

// Creates the queues in order of dependence: the event queue, the completion queues that report to
// it, then the work, receive and mailbox queues. Doorbells are rung only once the queue in
// question exists.
static BOOLEAN QzCreateQueues(CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatCreateEq(Ext->mailbox, Ext);
    if (!QzStep(Ext, "QzInitHBA: %p Create EQ (%x)...\n")) {
        return FALSE;
    }
    // The id must be saved at once, because the next command is built in the same mailbox and
    // overwrites the reply.
    Ext->gen.q.eqId = FcReadLe16(Ext->mailbox, 40);
    for (ULONG cq = 0; cq < 3; cq++) {
        if (CrvCdpInterfaceType(Ext) == 0) {
            CrvCdpFormatCreateCq(Ext->mailbox, Ext, cq);
        } else {
            CrvCdpFormatCreateCqV2(Ext->mailbox, Ext, cq);
        }
        if (!QzStep(Ext, "QzInitHBA: %p Create CQ (%x)...\n")) {
            return FALSE;
        }
        Ext->gen.q.cqId[cq] = FcReadLe16(Ext->mailbox, 40);
    }
    CrvCdpFormatCreateWq(Ext->mailbox, Ext);
    if (!QzStep(Ext, "QzInitHBA: %p Create WQ (%x)...\n")) {
        return FALSE;
    }
    Ext->gen.q.wqId = FcReadLe16(Ext->mailbox, 40);
    for (ULONG rq = 0; rq < 2; rq++) {
        CrvCdpFormatCreateRq(Ext->mailbox, Ext, rq);
        ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
        if (status != 0) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzInitHBA: %p Create RQ %d (%x)...\n", Ext, rq,
                               status);
            return FALSE;
        }
        // Only the first receive queue's id is kept, as QzRingRq rings that one for the header and
        // data pair.
        if (rq == 0) {
            Ext->gen.q.rqId = FcReadLe16(Ext->mailbox, 40);
        }
    }
    // The entries must be in memory before the doorbell hands them to the adapter. Only
    // CRV_CDP_RECEIVE_SLOTS of them are handed over, one per distinct buffer.
    QzPostRqBuffers(Ext);
    QzRingRq(Ext, CRV_CDP_RECEIVE_SLOTS);
    StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p Armed RQ ...\n", Ext);
    if (CrvCdpInterfaceType(Ext) == 0) {
        CrvCdpFormatCreateMq(Ext->mailbox, Ext);
    } else {
        CrvCdpFormatCreateMqExt(Ext->mailbox, Ext);
    }
    if (!QzStep(Ext, "QzInitHBA: %p Create MQ (%x)...\n")) {
        return FALSE;
    }
    for (ULONG cq = 0; cq < 3; cq++) {
        // A count of 0 returns no entries and only arms the queue. The completion queues are armed
        // before the event queue they feed.
        QzRingCq(Ext, cq, 0);
        if (QzIsType6(Ext)) {
            StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p Armed T6CQ %d ...\n", Ext, cq);
        } else {
            StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p Armed CQ %d ...\n", Ext, cq);
        }
    }
    QzRingEq(Ext, 0, FALSE);
    if (QzIsType6(Ext)) {
        StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p Armed T6EQ ...\n", Ext);
    } else {
        StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p Armed EQ ...\n", Ext);
    }
    return TRUE;
}

// Identity, FCoE configuration and boot data: steps 3 to 6 of the bring-up.
static BOOLEAN QzReadIdentity(CrvCdpDeviceExtension* Ext, ULONG Flag) {
    Ext->dhiMode = CRV_CDP_DHI4;
    CrvCdpFormatPlain(Ext->mailbox, Ext, CRV_CDP_MBX_READ_NV);
    if (!QzStep(Ext, "QzInitHBA: %p Failed to ReadNV (%x)...\n")) {
        return FALSE;
    }
    // The firmware gives each name as two words; the port keeps them in wire order.
    FcWriteBe32(Ext->portName, 0, FcReadLe32(Ext->mailbox, 20));
    FcWriteBe32(Ext->portName, 4, FcReadLe32(Ext->mailbox, 24));
    FcWriteBe32(Ext->nodeName, 0, FcReadLe32(Ext->mailbox, 28));
    FcWriteBe32(Ext->nodeName, 4, FcReadLe32(Ext->mailbox, 32));
    StorPortDebugPrint(CRV_CDP_ERROR, "QzInitHBA: %p WWPN %08x %08x...\n", Ext,
                       FcReadBe32(Ext->portName, 0), FcReadBe32(Ext->portName, 4));

    CrvCdpFormatPlain(Ext->mailbox, Ext, CRV_CDP_MBX_READ_REV);
    if (!QzStep(Ext, "QzInitHBA: %p Failed to ReadRev (%x)...\n")) {
        return FALSE;
    }
    ULONG rev = FcReadLe32(Ext->mailbox, 4);
    if (rev & (1u << 20)) {
        Ext->discFlags |= CRV_CDP_DISC_FCOE;
        // Bits 21 and 22 give the DCBX mode and any nonzero value turns FIP on: rev 0x00300000 is
        // FCoE with mode 1.
        ULONG dcbx = (rev >> 21) & 0x3;
        if (dcbx != 0) {
            Ext->fcoeFlags |= CRV_CDP_FCOE_FIP;
        }
        StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p DCBXMode %x FipEnable %x...\n", Ext, dcbx,
                           (ULONG)(Ext->fcoeFlags & CRV_CDP_FCOE_FIP));
        // These defaults, VLAN 0 and FC map 0E FC 00, must be set before region 23 is parsed,
        // since its records overwrite them. They also serve if the dump fails, which is not fatal.
        Ext->fcoeFlags |= CRV_CDP_FCOE_NV_VLAN_VALID;
        Ext->nvVlan = 0;
        Ext->fcMap[0] = 0x0E;
        Ext->fcMap[1] = 0xFC;
        Ext->fcMap[2] = 0x00;
        CrvCdpFormatDumpRegion23(Ext->mailbox, Ext);
        ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
        if (status != 0) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzInitHBA: %p Failed to dump Region 23 (%x) ...\n",
                               Ext, status);
        } else {
            ULONG length = FcReadLe32(Ext->mailbox, 24);
            StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p Dump Region 23, len %d ...\n", Ext,
                               length);
            CrvCdpParseRegion23(Ext, Ext->uncached, length);
            // The region was dumped to the start of the uncached area, so it is cleared before
            // that memory gets its later use.
            RtlZeroMemory(Ext->uncached, CRV_CDP_REGION23_SIZE);
        }
    }

    // A restart, with Flag nonzero, skips the boot device lookup and goes on with the boot node
    // chosen the first time.
    if (Flag == 0) {
        if (CrvCdpBootKind(Ext) == 0) {  // nothing came from the dump data
            CrvCdpFormatPlain(Ext->mailbox, Ext, CRV_CDP_MBX_ACCESS_VDATA);
            ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
            // This failure is only logged here; the boot kind stays 0 and the check below then
            // ends the bring-up.
            if (status != 0) {
                StorPortDebugPrint(CRV_CDP_ERROR, "QzInitHBA: %p Failed to access Vdata (%x) ...\n",
                                   Ext, status);
            } else {
                QzTakeVdataBootBlock(Ext);
            }
        }
        ULONG kind = CrvCdpBootKind(Ext);
        if (kind == 0) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzInitHBA: %p no Boot Device found...\n", Ext);
            return FALSE;
        }
        Ext->bootNode.flags |= CRV_CDP_NODE_VALID;
        // A boot target known by address gets its 24-bit port id now; one known by name gets only
        // the name, and its id is not set here.
        if (kind == CRV_CDP_BOOT_BY_ADDRESS) {
            Ext->bootNode.nportId = FcReadLe32(Ext->bootDevice, 0) & 0xFFFFFF;
        } else {
            RtlCopyMemory(Ext->bootNode.portName, Ext->bootDevice, 8);
        }
    }
    return TRUE;
}

// Port features: steps 7 and 8.
static BOOLEAN QzRequestFeatures(CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatGetDhi4Param(Ext->mailbox, Ext);
    ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
    // The query is optional: if it fails, the two feature flags stay as they were and the bring-up
    // continues.
    if (status != 0) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzInitHBA: %p GetDHI4Param Failure (%x) ...\n", Ext,
                           status);
    } else {
        USHORT caps = FcReadLe16(Ext->mailbox, 88);
        if (caps & (1u << 15)) {
            Ext->featureFlags |= CRV_CDP_FEATURE_PHWQ;
        }
        if (caps & (1u << 14)) {
            Ext->featureFlags |= CRV_CDP_FEATURE_PHON;
        }
        StorPortDebugPrint(CRV_CDP_TRACE,
                           "QzInitHBA: %p GetDHI4Param Success - PHWQ %d PHON %d ...\n", Ext,
                           (caps >> 15) & 1, (caps >> 14) & 1);
    }
    CrvCdpFormatRequestFeatures(Ext->mailbox, Ext);
    if (!QzStep(Ext, "QzInitHBA: %p Request Feature Failure (%x) ...\n")) {
        return FALSE;
    }
    ULONG granted = FcReadLe32(Ext->mailbox, 12);
    StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p Request Feature Requested %x Enabled %x ...\n",
                       Ext, FcReadLe32(Ext->mailbox, 8), granted);
    // PHON needs both the capability bit read above and bit 11 of the granted features; PHWQ rests
    // on the capability bit alone.
    if ((granted & 0x800) == 0) {
        Ext->featureFlags &= ~CRV_CDP_FEATURE_PHON;
    }
    return TRUE;
}

// Resources of the function: steps 10 to 12.
static BOOLEAN QzPostResources(CrvCdpDeviceExtension* Ext) {
    CrvCdpFormatPlain(Ext->mailbox, Ext, CRV_CDP_MBX_READ_CONFIG);
    if (!QzStep(Ext, "QzInitHBA: %p Failed to Read Config (%x)...\n")) {
        return FALSE;
    }
    Ext->gen.q.rpiBase = FcReadLe16(Ext->mailbox, 52);
    // The first XRI of the range is left out: a reported base of 0x100 is kept as 0x101.
    Ext->gen.q.xriBase = (USHORT)(FcReadLe16(Ext->mailbox, 48) + 1);
    Ext->gen.q.vpi = FcReadLe16(Ext->mailbox, 56);
    Ext->gen.q.vfi = FcReadLe16(Ext->mailbox, 60);
    // Posts the pages in batches, the last one cut to what remains. With 10 exchanges and 4 pages
    // per command, for example, the batches would be 4, 4 and 2.
    for (ULONG first = 0; first < CRV_CDP_EXCHANGES; first += CRV_CDP_SGL_PAGES_PER_COMMAND) {
        ULONG count = CRV_CDP_EXCHANGES - first;
        if (count > CRV_CDP_SGL_PAGES_PER_COMMAND) {
            count = CRV_CDP_SGL_PAGES_PER_COMMAND;
        }
        CrvCdpFormatPostSglPages(Ext->mailbox, Ext, first, count);
        ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
        if (status != 0) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzInitHBA: %p Post SGL pages (%x) %d...\n", Ext,
                               status, first);
            return FALSE;
        }
    }
    CrvCdpFormatPostHdrTemplates(Ext->mailbox, Ext);
    return QzStep(Ext, "QzInitHBA: %p Post HDR Template (%x) ...\n");
}

// Brings the port from reset to INIT_LINK, with Flag 0 for the first start and nonzero for a
// restart. TRUE means that INIT_LINK was accepted, not that the link is up. On FALSE the queues
// and resources made so far are not undone here; the reset at the start of the next call has to do
// that.
BOOLEAN QzInitHBA(CrvCdpDeviceExtension* Ext, ULONG Flag) {
    StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p flag %x...\n", Ext, Flag);
    Ext->adapterState = CRV_CDP_STATE_INITIALISING;
    // The reset comes before any memory is cleared, so the adapter is no longer working on the old
    // queues when the uncached area is zeroed.
    if (!Ext->ResetHBA(Ext, 0)) {
        StorPortDebugPrint(CRV_CDP_ERROR, "QzInitHBA: %p Failed to reset...\n", Ext);
        return FALSE;
    }
    if (Flag != 0) {
        PUCHAR from = &Ext->adapterState;
        // Everything from adapterState to the end of the extension is wiped, so a field's place in
        // the structure decides whether it survives a restart. adapterState is itself wiped and
        // has to be set again.
        RtlZeroMemory(from, (ULONG)((PUCHAR)Ext + CRV_CDP_EXTENSION_SIZE - from));
        Ext->adapterState = CRV_CDP_STATE_INITIALISING;
        RtlZeroMemory(Ext->uncached, CRV_CDP_UNCACHED_ZEROED);
        QzDropLogin(&Ext->fabricNode);
        QzDropLogin(&Ext->nameServerNode);
        QzDropLogin(&Ext->bootNode);
    } else {
        // The fabric and the name server have fixed addresses, so their nodes are valid without
        // discovery.
        Ext->fabricNode.flags |= CRV_CDP_NODE_VALID;
        Ext->fabricNode.nportId = CRV_CDP_FABRIC_ID;
        Ext->nameServerNode.flags |= CRV_CDP_NODE_VALID;
        Ext->nameServerNode.nportId = CRV_CDP_NAME_SERVER_ID;
    }
    if (!QzReadIdentity(Ext, Flag) || !QzRequestFeatures(Ext)) {
        return FALSE;
    }
    QzSetUpTags(Ext);
    Ext->adapterState = CRV_CDP_STATE_INITIALISED;
    Ext->raTov = 2;
    Ext->edTov = 2000;
    if (!QzPostResources(Ext) || !QzCreateQueues(Ext)) {
        return FALSE;
    }
    // Only a native Fibre Channel port registers FCF index 0 and configures the link here; an FCoE
    // port goes straight to INIT_LINK.
    if ((Ext->discFlags & CRV_CDP_DISC_FCOE) == 0) {
        StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p reg FCFI (FCF Indx 0) ...\n", Ext);
        Ext->fcfIndex = 0;
        CrvCdpFormatRegFcfi(Ext->mailbox, Ext);
        ULONG status = QzIssueMailbox(Ext->mailbox, Ext);
        if (status != 0) {
            StorPortDebugPrint(CRV_CDP_ERROR, "QzInitHBA: %p Reg FCFI %d (%x) ...\n", Ext,
                               (ULONG)Ext->fcfIndex, status);
            return FALSE;
        }
        Ext->gen.q.fcfi = FcReadLe16(Ext->mailbox, 6);
        CrvCdpFormatConfigLink(Ext->mailbox, Ext);
        if (!QzStep(Ext, "QzInitHBA: %p Issue ConfigLink failed (%x)...\n")) {
            return FALSE;
        }
    }
    StorPortDebugPrint(CRV_CDP_TRACE, "QzInitHBA: %p Issue InitLink ...\n", Ext);
    // The link is marked down before the command goes out, so the flag is already right when the
    // first link event is handled.
    Ext->discFlags |= CRV_CDP_DISC_LINK_DOWN;
    CrvCdpFormatInitLink(Ext->mailbox, Ext);
    return QzStep(Ext, "QzInitHBA: %p Issue InitLink failed (%x)...\n");
}

// ---- RPIs ------------------------------------------------------------------------------------
USHORT CrvCdpAllocRpi(CrvCdpDeviceExtension* Ext) {
    // Takes the lowest clear bit of the 16-bit map. With base 0x40 and map 0x0003 it returns 0x42
    // and leaves the map at 0x0007.
    for (ULONG bit = 0; bit < 16; bit++) {
        if ((Ext->gen.q.rpiBitmap & (1u << bit)) == 0) {
            Ext->gen.q.rpiBitmap |= (USHORT)(1u << bit);
            return (USHORT)(Ext->gen.q.rpiBase + bit);
        }
    }
    // All 16 are taken; the caller must check for 0xFFFF before using the value.
    return 0xFFFF;
}

VOID CrvCdpFreeRpi(CrvCdpDeviceExtension* Ext, USHORT Rpi) {
    // The subtraction wraps in 16 bits, so a value below the base becomes large and fails the
    // range test: with base 0x40, 0x3F gives 0xFFFF. The 0xFFFF of a failed allocation gives
    // 0xFFBF there and is ignored too.
    ULONG bit = (ULONG)(USHORT)(Rpi - Ext->gen.q.rpiBase);
    if (bit < 16) {
        Ext->gen.q.rpiBitmap &= (USHORT) ~(1u << bit);
    }
}
