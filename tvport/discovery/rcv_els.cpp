// Received link services: RDP (recorded, answered by the retry timer with the diagnostic
// payload), RLIR (stored round-robin for the management interface), EVFP (answered with
// START_EVFP_RESPONSE), anything else refused with LS_RJT; the BA_ACC for a received ABTS,
// the termination of stale exchanges, and the port's EVFP operations. Every set is read from
// queue 0's ring once it has arrived whole: nothing here waits for the firmware, and no copy
// goes past its buffer.
#include "tvport/discovery/rcv_els.h"

#include <fcbytes.h>

#include "tvport/core/io.h"
#include "tvport/core/isr.h"
#include "tvport/mgmt/wmi.h"
#include "tvport/discovery/fabric_priority.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/response.h"
#include "tvport/core/textlib.h"
#include "tvport/core/trace.h"
#include "tvport/core/uncached.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/fcsp.h"
#include "tvport/discovery/fdmi.h"

// Payload bytes carried by the first entry, starting at its Frame field. Each continuation adds up
// to 60 more, read from offset 4.
#define TV_PURE_FIRST_BYTES 44
#define TV_CONT_BYTES 60
// The stored part of an RLIR frame ends here and the tick count is written at this same offset, so
// an RLIR buffer must hold at least 256 bytes.
#define TV_RLIR_FRAME_BYTES 252
#define TV_RLIR_EVENT 0x8200
// Bit 31 travels with the buffer index as a flag. It must be masked off before the index selects a
// buffer or a bit of RlirInUse, but it is kept in the event record.
#define TV_RLIR_REUSED 0x80000000
static_assert(TV_RLIR_BUFFERS <= 8, "one bit of RlirInUse per buffer");
// Counted after the 4-byte header, so the first continuation's payload begins at offset 24 and
// contributes 60 - 20 = 40 bytes.
#define TV_EVFP_FIRST_SKIP 20  // the first continuation's bytes before the EVFP payload
#define TV_SOF_GENERIC 0x10
#define TV_FABRIC_PORT_HANDLE 0x07FE
#define TV_MBC_GET_ID 0x0020
#define TV_MBC_READ_SFP 0x0031
#define TV_MBC_GET_PARAMETERS 0x005A
#define TV_MBC_GET_PORT_DATABASE 0x0064
#define TV_MBC_GET_LINK_STATUS 0x006D
#define TV_MBS_COMMAND_ERROR_CODE 0x4005
#define TV_SFP_NOT_PRESENT 0x0022
#define TV_CS_ELS_SUB_CODES 0x31  // a failure the firmware details with two sub-codes

namespace {

// Index counts entries, not bytes, and is not wrapped here, so it must already lie inside the
// ring.
PUCHAR TvElsRing(TvQueueDescriptor* Queue, ULONG Index) {
    return Queue->ResponseRing + Index * TV_RING_ENTRY_BYTES;
}

// An entry counts as written once its last four bytes no longer hold the marker that TvElsStamp
// puts there.
BOOLEAN TvElsUnwritten(const UCHAR* Entry) {
    return (BOOLEAN)(FcReadLe32(Entry, TV_RING_ENTRY_BYTES - 4) == TV_RESPONSE_UNWRITTEN);
}

// Call this only after the last read of the entry. Without the stamp, the old contents would pass
// for a new entry when the ring comes round to this place again.
VOID TvElsStamp(PUCHAR Entry) {
    FcWriteLe32(Entry, TV_RING_ENTRY_BYTES - 4, TV_RESPONSE_UNWRITTEN);
}

// Walks the continuations of a received set: Next gives each one taken off the ring (stamp it
// once read), NULL at the end of the set, at an entry not written or of another type.
struct TvElsSet {
    // Kept only for the trace in TvElsSetNext.
    TvDeviceExtension* Adapter;
    TvQueueDescriptor* Queue;
    // Starts at the entry count less one. TvElsSetNext sets it to 0 when the walk stops early, so
    // further calls keep returning NULL.
    ULONG Left;         // continuations still expected
    // Lets a caller tell a broken set from one that merely ended; TvElsRlir withholds its event
    // record when this is set.
    BOOLEAN BadType;    // the walk met an entry of another type
    // Used as a format string with two values, Left and the entry type found, so a text passed in
    // must take exactly those two.
    PCSTR BadTypeText;  // "... entryCount %x ... type %x"
};

// Prepares the walk without touching the ring. ResponseOut must already stand past the first
// entry, because the walk takes whatever is there as the first continuation. The count in byte 1
// includes the first entry: a count of 3 gives Left = 2, while 0 or 1 gives no continuations.
VOID TvElsSetStart(TvElsSet* Set, TvDeviceExtension* Adapter, const UCHAR* Pure, PCSTR BadText) {
    Set->Adapter = Adapter;
    Set->Queue = TvGetQueueDescriptor(Adapter, 0);
    const ULONG count = Pure[1];
    // A count no ring holds is not a set: nothing after the entry is taken.
    Set->Left = count >= 2 && count <= TV_RESPONSE_RING_ENTRIES ? count - 1 : 0;
    Set->BadType = FALSE;
    Set->BadTypeText = BadText;
}

// Takes the entry at ResponseOut, moves ResponseOut on and returns the entry still unstamped; the
// caller reads it and then stamps it. An unwritten entry or one of another type stays on the ring,
// with ResponseOut still pointing at it.
PUCHAR TvElsSetNext(TvElsSet* Set) {
    if (Set->Left == 0) {
        return nullptr;
    }
    PUCHAR e = TvElsRing(Set->Queue, Set->Queue->ResponseOut);
    // Tested before the type byte, because the type of an entry not yet written is left over from
    // earlier use.
    if (TvElsUnwritten(e)) {
        Set->Left = 0;
        return nullptr;
    }
    if (e[0] != TV_ET_STATUS_CONTINUATION) {
        // Traced before Left is cleared, so the text shows how many continuations were still due.
        TvDebug(TV_DBG_ERROR, Set->Adapter, Set->BadTypeText, Set->Left, e[0]);
        Set->BadType = TRUE;
        Set->Left = 0;
        return nullptr;
    }
    TvAdvanceResponseOut(Set->Queue);
    Set->Left--;
    return e;
}

// Takes the rest of the set off the ring unread.
VOID TvElsSetDrop(TvElsSet* Set) {
    // TvElsSetNext does not stamp what it returns, so even entries nobody reads have to be stamped
    // here.
    for (PUCHAR e = TvElsSetNext(Set); e != nullptr; e = TvElsSetNext(Set)) {
        TvElsStamp(e);
    }
}

// The virtual port whose port ID is the frame's D_ID (stored AL_PA first), else the physical.
UCHAR TvElsVpOf(TvDeviceExtension* Adapter, const UCHAR* Pure) {
    const UCHAR* did = Pure + FIELD_OFFSET(TvPureIocb, Frame);
    // Without a table the loop does not run and the frame is taken to be for the physical port.
    for (ULONG i = 0; Adapter->VpTable != nullptr && i < Adapter->MaxVp; i++) {
        const UCHAR* id = Adapter->VpTable[i].PortId;  // domain, area, AL_PA
        // The two addresses are stored in opposite byte order: the table's 01 02 EF matches a D_ID
        // held as EF 02 01.
        if (id[0] == did[2] && id[1] == did[1] && id[2] == did[0]) {
            return (UCHAR)i;
        }
    }
    // Index 0 is the physical port, so a D_ID that matches no table entry gives the same result as
    // a match on entry 0.
    return 0;
}

// Puts Entry on queue 0's ring with Owner in its slot, the owed marker first; Name prefixes the
// refusals' texts. TRUE when sent; nothing is left behind otherwise.
BOOLEAN TvElsPost(TvDeviceExtension* Adapter, PUCHAR Entry, PVOID Owner, PCSTR Name) {
    // An owed marker has to reach the ring ahead of any other entry. If it cannot be sent, Entry
    // is not posted either.
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        TvDebug(TV_DBG_ERROR, Adapter, "%s: No request entry for marker\n", Name);
        return FALSE;
    }
    ULONG slot = 0;
    // Owner is what later identifies the completion of this entry, so each kind of answer passes a
    // value of its own.
    switch (TvSendEntryOnQueue0(Adapter, Entry, Owner, TRUE, &slot)) {
        case TvEntrySent:
            return TRUE;
        case TvEntryNoSlot:
            TvDebug(TV_DBG_ERROR, Adapter, "%s: No tag available\n", Name);
            return FALSE;
        default:
            TvDebug(TV_DBG_ERROR, Adapter, "%s: No request entry\n", Name);
            return FALSE;
    }
}

// The ELS pass-through entry answering the received frame of Pure on its exchange: LS_ACC
// (Code TV_LS_ACC) or LS_RJT of Bytes from Physical. The caller sets the port and SOF type.
VOID TvElsAnswerEntry(TvElsPassThroughIocb* E, const UCHAR* Pure, UCHAR Code, ULONG Bytes,
                      ULONG64 Physical) {
    // Fields not set below go out as zero, so the caller must fill VpIndex and SofType after this
    // call, not before it.
    TvZeroMemory(E, sizeof(*E));
    E->EntryType = TV_ET_ELS_PASSTHROUGH;
    E->EntryCount = 1;
    E->NPortHandle = FcReadLe16(Pure, FIELD_OFFSET(TvPureIocb, NPortHandle));
    E->TxDsdCount = 1;
    E->RxExchangeAddress = FcReadLe32(Pure, FIELD_OFFSET(TvPureIocb, RxExchangeAddress));
    // Offset 44 is the first payload byte of the received frame, the ELS command being answered.
    E->ElsOpcode = Pure[44];
    for (ULONG i = 0; i < 3; i++) {
        // The bytes are copied in the order received, AL_PA first, with no reversal.
        E->DestinationId[i] = Pure[24 + i];  // the requester's S_ID
    }
    E->ControlFlags = Code == TV_LS_ACC ? TV_ELS_PT_ACCEPT : TV_ELS_PT_REJECT;
    // The answer is a single block, so the total byte count and the length of the one data
    // descriptor are the same.
    E->TxByteCount = Bytes;
    E->TxAddress = Physical;
    E->TxLength = Bytes;
}

// The 4-byte LS_ACC or LS_RJT of a received ELS; the adapter's address owns the slot.
VOID TvElsGenericAnswer(TvDeviceExtension* Adapter, const UCHAR* Pure, UCHAR Code) {
    // Accept and reject each have a word of their own. A later answer of the other kind therefore
    // leaves a queued one alone, and one of the same kind rewrites identical bytes.
    const ULONG at = TV_UNC_RDP_ANSWER_WORDS + (Code == TV_LS_ACC ? 0 : 4);
    PUCHAR word = Adapter->UncachedRegion[TV_UR_RDP_READ] + at;
    FcWriteLe32(word, 0, Code);  // the code, then three zero bytes
    TvElsPassThroughIocb e;
    TvElsAnswerEntry(&e, Pure, Code, 4, Adapter->UncachedRegionPhysical[TV_UR_RDP_READ] + at);
    // The answer has to come from the port the request was addressed to, which is found from the
    // frame's D_ID.
    e.VpIndex = TvElsVpOf(Adapter, Pure);
    e.SofType = TV_SOF_GENERIC;
    // The adapter's address as owner is what TvRcvElsPtResp compares against to recognise the
    // completion of this answer.
    if (!TvElsPost(Adapter, (PUCHAR)&e, Adapter, "TvRcvElsPt24")) {
        return;
    }
    TvDebug(TV_DBG_FLOW, Adapter,
            "%x:%x:TvRcvElsPt24: CF %x LID %04x Type %x ElsOpCode %x Accept %x Pa %x:%x\n",
            e.VpIndex, e.Handle, e.ControlFlags, e.NPortHandle, e.EntryType, e.ElsOpcode, Code,
            (ULONG)(e.TxAddress >> 32), (ULONG)e.TxAddress);
}

// Records the request and leaves the answer to TvRcvElsTimerTick, because building it takes a
// series of mailbox reads. If two requests on exchanges 0x10 and 0x11 arrive before the tick, both
// addresses are in RdpExchanges but RdpPure holds only the second: the tick answers 0x11 and
// terminates 0x10.
VOID TvElsRdp(TvDeviceExtension* Adapter, PUCHAR Entry) {
    // Only the low 12 bits of the field are the size.
    const ULONG size = FcReadLe16(Entry, FIELD_OFFSET(TvPureIocb, FrameSize)) & 0x0FFF;
    TvDebug(TV_DBG_ERROR, Adapter, "TvRcvElsPt24: ELS_RDP PURE_IOCB FrameSize %x\n", size);
    UCHAR code = TV_LS_ACC;
    // A valid request fits in the first entry alone. A longer one, or one with continuations, is
    // still recorded, but with LS_RJT as the code the tick will send.
    if (size > TV_PURE_FIRST_BYTES || Entry[1] > 1) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvRcvElsPt24: EVFP PURE_IOCB: entryCount %x is 0, but totalBytes %x > 0, inconsistent info\n",
            Entry[1], size);
        code = TV_LS_RJT;
    }
    TvElsSet set;
    TvElsSetStart(&set, Adapter, Entry,
                  "TvRcvElsPt24: RDP CONT_IOCB entryCount %x Invalid status cont type %x\n");
    // The contents are not used. The continuations are taken off so that the next read of the ring
    // starts at the next set.
    for (PUCHAR c = TvElsSetNext(&set); c != nullptr; c = TvElsSetNext(&set)) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvRcvElsPt24: RDP CONT_IOCB entryCount %x entryType %x \n",
                set.Left, c[0]);
        TvElsStamp(c);
    }
    const ULONG exchange = FcReadLe32(Entry, FIELD_OFFSET(TvPureIocb, RxExchangeAddress));
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvRcvElsPt24: Received RDP Request, vpIndex 0x%x RcvExAddr 0x%08x\n",
            Entry[TV_PURE_VP_INDEX], exchange);
    ULONG slot = 0;
    // An exchange address of 0 marks a free slot; the tick sets all slots back to 0.
    while (slot < TV_RDP_EXCHANGE_SLOTS && Adapter->RdpExchanges[slot] != 0) {
        slot++;
    }
    if (slot == TV_RDP_EXCHANGE_SLOTS) {
        // No room to remember it until the tick: refused now rather than left open.
        TvDebug(TV_DBG_ERROR, Adapter, "TvRcvElsPt24: RDP exchange table full, rejected\n");
        // Returning here leaves RdpPure and the pending flag as they were, so the request recorded
        // before this one is still the one the tick answers.
        TvElsGenericAnswer(Adapter, Entry, TV_LS_RJT);
        return;
    }
    // Every waiting exchange is remembered, even though a later request replaces the saved entry,
    // so that the tick can end those it does not answer.
    Adapter->RdpExchanges[slot] = exchange;
    RtlCopyMemory(Adapter->RdpPure, Entry, sizeof(Adapter->RdpPure));
    Adapter->RdpAcceptCode = code;
    // Set after the saved entry and the code, since the tick uses both as soon as it finds this
    // flag.
    Adapter->RdpPending = 1;
}

// The buffer an accepted RLIR goes to: the first free one after the one filled last, else that
// next one again (the least recently filled), reported by bit 31 of the index.
ULONG TvElsRlirBuffer(TvDeviceExtension* Adapter) {
    // With RlirLast = 2 the search tries 3, 4 and so on, wrapping at the end, and reaches buffer 2
    // itself last, when n equals TV_RLIR_BUFFERS. A set bit in RlirInUse means the buffer is
    // occupied.
    for (ULONG n = 1; n <= TV_RLIR_BUFFERS; n++) {
        const ULONG i = (Adapter->RlirLast + n) % TV_RLIR_BUFFERS;
        if (!(Adapter->RlirInUse & (1u << i))) {
            return i;
        }
    }
    // Reached only when every buffer is in use. The index still names a real buffer; bit 31 tells
    // the reader of the event record that an earlier frame was overwritten.
    return ((Adapter->RlirLast + 1) % TV_RLIR_BUFFERS) | TV_RLIR_REUSED;
}

// Stores the frame across its continuations, raises the events and answers at once. Acceptance
// depends only on the status flags of the first entry: a set that ends early is still accepted and
// stored, but gets no async event record.
VOID TvElsRlir(TvDeviceExtension* Adapter, PUCHAR Entry) {
    const ULONG total = FcReadLe16(Entry, FIELD_OFFSET(TvPureIocb, FrameSize));
    TvDebug(TV_DBG_ERROR, Adapter, "TvRcvElsPt24: RLIR FrameSize %x\n", total);
    const BOOLEAN accept = FcReadLe16(Entry, FIELD_OFFSET(TvPureIocb, StatusFlags)) == 0;
    ULONG index = 0;
    // Stays NULL for a refused frame. The walk below still runs in that case, to clear the
    // continuations from the ring, and skips the copies.
    PUCHAR buffer = nullptr;
    if (accept) {
        index = TvElsRlirBuffer(Adapter);
        if (index & TV_RLIR_REUSED) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvRcvElsPt24: Elsbuf used up, reused lru buffer, ELS cmd %x\n",
                    Entry[TV_PURE_ELS_AT]);
        }
        const ULONG i = index & ~TV_RLIR_REUSED;
        buffer = Adapter->RlirBuffer[i];
        // Clears the previous frame and its tick count, so a shorter frame is not followed by old
        // bytes.
        TvZeroMemory(buffer, TV_RLIR_BUFFER_BYTES);
        // Moves the starting point of the next search past this buffer, which makes the choice
        // round-robin.
        Adapter->RlirLast = (USHORT)i;
    }
    // For a total of 100 bytes, 44 come from the first entry and remaining is 56, which a single
    // continuation supplies.
    ULONG stored = total < TV_PURE_FIRST_BYTES ? total : TV_PURE_FIRST_BYTES;
    if (buffer != nullptr) {
        RtlCopyMemory(buffer, Entry + FIELD_OFFSET(TvPureIocb, Frame), stored);
    }
    ULONG remaining = total - stored;
    // Bytes are still owed but the entry count announces no continuation to carry them.
    const BOOLEAN inconsistent = (BOOLEAN)(remaining != 0 && Entry[1] <= 1);
    if (inconsistent) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvRcvElsPt24: entryCount %x is 0, but totalBytes %x > 0, inconsistent info\n",
                Entry[1], total);
    }
    TvElsSet set;
    TvElsSetStart(&set, Adapter, Entry,
                  "TvRcvElsPt24: entryCount %x totalBytes invalid status cont type %x\n");
    for (PUCHAR c = TvElsSetNext(&set); c != nullptr; c = TvElsSetNext(&set)) {
        ULONG n = remaining < TV_CONT_BYTES ? remaining : TV_CONT_BYTES;
        // stored never exceeds 252, so the subtraction cannot wrap. For a 300-byte frame it grows
        // 44, 104, 164, 224; the fourth continuation is cut from 60 to 28 bytes and any later one
        // copies 0.
        if (n > TV_RLIR_FRAME_BYTES - stored) {
            n = TV_RLIR_FRAME_BYTES - stored;  // at most 252 bytes are kept
        }
        if (buffer != nullptr) {
            RtlCopyMemory(buffer + stored, c + 4, n);
        }
        TvDebug(TV_DBG_FLOW, Adapter,
                "TvRcvElsPt24: entryCount %x entryType %x totalBytes %x noBytes %x ELS %x Buf %x\n",
                set.Left, c[0], total, n, TV_ELS_RLIR, stored);
        stored += n;
        // Falls by a full continuation rather than by n, because it follows the received frame and
        // not the part that was kept.
        remaining = remaining > TV_CONT_BYTES ? remaining - TV_CONT_BYTES : 0;
        TvElsStamp(c);
    }
    if (accept) {
        // The tick count sits directly behind the frame area. buffer is not NULL here, since
        // accept is what chose it.
        FcWriteLe32(buffer, TV_RLIR_FRAME_BYTES, Adapter->TimerTicks);
        // The frame is kept as received; its buffer is marked in use apart from it.
        Adapter->RlirInUse |= (UCHAR)(1u << (index & ~TV_RLIR_REUSED));
        if (Adapter->WmiEventFlags != 0) {
            // Only the stored frame bytes are passed, without the tick count behind them.
            TvWmiSendEventNotification(Adapter, TV_RLIR_EVENT, 0, buffer, stored);
        }
        // Stricter than the notification above: an incomplete or broken set is not reported here,
        // although its buffer stays marked in use.
        if (Adapter->EventRegistration != 0 && !inconsistent && !set.BadType) {
            UCHAR record[16];
            FcWriteLe32(record, 0, TV_RLIR_EVENT);
            // The full received size, which can be larger than the 252 bytes kept in the buffer.
            FcWriteLe32(record, 4, total);
            // Passed with bit 31 intact, so the reader can see that a buffer was reused.
            FcWriteLe32(record, 8, index);
            FcWriteLe32(record, 12, Adapter->TimerTicks);
            TvAppendAsyncEvent(Adapter, record);
        }
    }
    TvElsGenericAnswer(Adapter, Entry, accept ? TV_LS_ACC : TV_LS_RJT);
}

// Collects the payload in the uncached EVFP area and hands the request to
// TvExchangeVirtualFabricParameters. That call takes its parameters from the copy in response and
// its data from the uncached area, so both must be filled before it.
VOID TvElsEvfp(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvRcvElsPt24: EVFP PURE_IOCB FrameSize %x\n",
            FcReadLe16(Entry, FIELD_OFFSET(TvPureIocb, FrameSize)) & 0x0FFF);
    TvDebug(TV_DBG_FLOW, Adapter, "TvRcvElsPt24: EVFP PURE_IOCB entryCount %x entryType %x \n",
            Entry[1], Entry[0]);
    // The response parameters: the PURE entry and its first continuation.
    UCHAR response[2 * TV_RING_ENTRY_BYTES];
    TvZeroMemory(response, sizeof(response));
    // The second half of response stays zero when no continuation arrives, and the parameters read
    // from it are then zero too.
    RtlCopyMemory(response, Entry, TV_RING_ENTRY_BYTES);
    PUCHAR payload = Adapter->UncachedRegion[TV_UR_EVFP];
    // Cleared first, so a short payload is followed by zeros and not by the data of an earlier
    // exchange.
    TvZeroMemory(payload, TV_UNC_EVFP_BYTES);
    ULONG stored = 0;
    TvElsSet set;
    TvElsSetStart(&set, Adapter, Entry,
                  "TvRcvElsPt24: EVFP CONT_IOCB entryCount %x Invalid status cont type %x\n");
    BOOLEAN first = TRUE;
    for (PUCHAR c = TvElsSetNext(&set); c != nullptr; c = TvElsSetNext(&set)) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvRcvElsPt24: EVFP CONT_IOCB entryCount %x entryType %x \n",
                set.Left, c[0]);
        // The bytes skipped here are not lost: the whole first continuation is copied to response,
        // from which the parameters are read.
        const ULONG skip = first ? TV_EVFP_FIRST_SKIP : 0;
        if (first) {
            RtlCopyMemory(response + TV_RING_ENTRY_BYTES, c, TV_RING_ENTRY_BYTES);
            first = FALSE;
        }
        ULONG n = TV_CONT_BYTES - skip;
        // The first continuation gives 40 bytes and each later one 60, so after eight of them 460
        // bytes are stored and the ninth is cut to 52. stored never passes the limit, so the
        // subtraction cannot wrap.
        if (n > TV_UNC_EVFP_BYTES - stored) {
            n = TV_UNC_EVFP_BYTES - stored;  // at most 512 bytes are kept
        }
        RtlCopyMemory(payload + stored, c + 4 + skip, n);
        stored += n;
        TvElsStamp(c);
    }
    // START_EVFP_RESPONSE answers it; the generic answer only when that could not be queued.
    if (!TvExchangeVirtualFabricParameters(Adapter, TV_EVFP_START_RESPONSE, response)) {
        TvElsGenericAnswer(Adapter, Entry, TV_LS_RJT);
    }
}

// ---- the RDP answer ------------------------------------------------------------------------

// One mailbox read into the RDP read area: 11 command registers, 2 answer registers wanted.
BOOLEAN TvElsRead(TvDeviceExtension* Adapter, USHORT Command, USHORT Mb1, USHORT Mb8, USHORT Mb9,
                  USHORT Mb10, TvMailboxWords Out, UCHAR Written = 11) {
    // Every read made through this helper lands in the same area and clears the one before it, so
    // a caller must copy what it needs before the next read.
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_RDP_READ];
    // Clears only up to the offset where TvTerminateExchange builds its entry, leaving that part
    // of the region untouched.
    TvZeroMemory(Adapter->UncachedRegion[TV_UR_RDP_READ], TV_UNC_RDP_TERMINATE);
    TvMailboxWords in = {};
    in[0] = Command;
    in[1] = Mb1;
    // The address is split over four 16-bit registers that are not in sequence. 0x123456000 gives
    // 0x2345 in register 2, 0x6000 in 3, 0 in 6 and 0x0001 in 7.
    in[2] = (USHORT)(physical >> 16);
    in[3] = (USHORT)physical;
    in[6] = (USHORT)(physical >> 48);
    in[7] = (USHORT)(physical >> 32);
    in[8] = Mb8;
    in[9] = Mb9;
    in[10] = Mb10;
    // With Written at 9 only registers 0 to 8 are passed, and the values in 9 and 10 are left out.
    return TvMailboxCommandEx(Adapter, Out, Written, 2, in);
}

// The same four device IDs are tested by TvIs28xxDevice in port_speed.cpp, which is local to that
// file. A new ID has to be added in both places.
BOOLEAN TvElsIs28xx(TvDeviceExtension* Adapter) {
    const USHORT d = Adapter->DeviceId;
    return (BOOLEAN)(d == 0x2081 || d == 0x2089 || d == 0x2281 || d == 0x2289);
}

// SFP page Device from Address, Bytes long, into To; FALSE (To zeroed) when the read failed.
BOOLEAN TvElsSfp(TvDeviceExtension* Adapter, USHORT Device, USHORT Address, USHORT Bytes,
                 PUCHAR To) {
    TvMailboxWords out = {};
    // TvElsFillRdp does not check the result of this method. It relies on the zeros left here when
    // a read fails, and sends the descriptor with empty values.
    TvZeroMemory(To, Bytes);
    const USHORT options = TvElsIs28xx(Adapter) ? 0 : 2;
    // Register 1 carries the device, register 8 the length and register 9 the address within the
    // page.
    if (!TvElsRead(Adapter, TV_MBC_READ_SFP, Device, Bytes, Address, options, out)) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvSendRDPElsResponse: Read SFP Data MB cmd failed mbx 0-1 0x%x 0x%x, device addr 0x%X, data addr 0x%x\n",
            out[0], out[1], Device, Address);
        // Affects the trace alone; a missing SFP returns FALSE like any other failed read.
        if (out[0] == TV_MBS_COMMAND_ERROR_CODE && out[1] == TV_SFP_NOT_PRESENT) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvSendRDPElsResponse: SFP not present\n");
        }
        return FALSE;
    }
    // Copied out at once, because the next mailbox read clears the shared area.
    RtlCopyMemory(To, Adapter->UncachedRegion[TV_UR_RDP_READ], Bytes);
    return TRUE;
}

// Gives one bit in the encoding that TvGetPortSpeedBits uses for RDP. The codes carry the decimal
// rate as hex digits: 0x16 means 16 Gb/s and gives 0x0400, 0x32 gives 0x0200. Code 0x10 is
// therefore not 16 Gb/s; it has its own bit, 0x1000, which the capability table does not contain.
USHORT TvElsOperatingSpeed(UCHAR LinkSpeed) {
    switch (LinkSpeed) {
        case 0x01:
            return 0x8000;
        case 0x02:
            return 0x4000;
        case 0x04:
            return 0x2000;
        case 0x08:
            return 0x0800;
        case 0x10:
            return 0x1000;
        case 0x16:
            return 0x0400;
        case 0x32:
            return 0x0200;
        case 0x64:
            return 0x0100;
        default:
            // Any unlisted code, zero included, reports this value instead of a speed.
            return 0x0002;
    }
}

// Builds the word from the byte at A0h 0 and the two at A0h 7 and 8. Bit 0x0010 is set in every
// case, and the low two bits hold one value from 0 to 3. An identifier of 3 with 0x02 in the first
// type byte gives 0x0010 | 0x0040 | 2 = 0x0052.
USHORT TvElsSfpFlags(const UCHAR* A0Id, const UCHAR* A0Type) {
    USHORT flags = 0x0010;
    if (A0Id[0] == 3) {
        flags |= 0x0040;
    }
    // The first test that matches wins, so a module that sets several of these bits reports the
    // earliest one; if none matches, the low bits stay 0.
    if ((A0Type[0] & 0x04) || (A0Type[1] & 0x60)) {
        flags |= 1;
    } else if (A0Type[0] & 0x02) {
        flags |= 2;
    } else if (A0Type[1] & 0x10) {
        flags |= 3;
    }
    return flags;
}

// Element flags of optical element Element (0 temperature .. 4 receive power) from the alarm
// (A2h 112-113) and warning (116-117) bytes.
ULONG TvElsElementFlags(ULONG Element, const UCHAR* Alarms, const UCHAR* Warnings) {
    // Elements 0 to 3 use two bits each of the first byte, from the top down: 7 and 6, 5 and 4, 3
    // and 2, 1 and 0. Element 4 starts again at bit 7 of the second byte.
    const ULONG byte = Element == 4 ? 1 : 0;
    const ULONG high = Element == 4 ? 7 : 7 - 2 * Element;
    // The top four bits number the element from 1. Element 2 with alarm byte 0x08 and warning byte
    // 0x0C looks at bits 3 and 2 and gives 0x3000000B: high alarm, high warning and low warning.
    ULONG flags = (Element + 1) << 28;
    flags |= ((Alarms[byte] >> high) & 1) << 3;
    flags |= ((Alarms[byte] >> (high - 1)) & 1) << 2;
    flags |= ((Warnings[byte] >> high) & 1) << 1;
    flags |= (Warnings[byte] >> (high - 1)) & 1;
    return flags;
}

// The field holds wire order afterwards, so its value must not be read back as an ordinary ULONG.
VOID TvElsBe32(ULONG* Field, ULONG Value) {
    FcWriteBe32((PUCHAR)Field, 0, Value);
}

VOID TvElsBe16(USHORT* Field, USHORT Value) {
    FcWriteBe16((PUCHAR)Field, 0, Value);
}

// Every descriptor of the accept, in order (a truncated answer sends the first 136 bytes).
VOID TvElsFillRdp(TvDeviceExtension* Adapter, TvRdpLsAcc* P, const UCHAR* Pure, ULONG Size) {
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvSendRDPElsResponse: Accepted, filling info to prepare to send ELS response\n");
    // The length leaves out the first 8 bytes, which are the accept word and this field itself. It
    // follows the size really sent, while all descriptors below are written whichever size was
    // chosen.
    TvElsBe32(&P->ListLength, Size - 8);
    TvElsBe32(&P->LsriTag, 0x00000001);
    TvElsBe32(&P->LsriLength, 4);
    // Word 0 of the received payload: the first payload word, stored reversed at 44.
    TvElsBe32(&P->LsriWord, FcReadLe32(Pure, 44));
    UCHAR diag[10], id[1], type[2], thresholds[64], flags[64], vendor[64], date[8];
    // The SFP pages are read into local buffers before use, since each read overwrites the shared
    // area. A failed one leaves its buffer zero and the answer goes out all the same.
    TvElsSfp(Adapter, 0xA2, 96, sizeof(diag), diag);
    TvElsSfp(Adapter, 0xA0, 0, sizeof(id), id);
    TvElsSfp(Adapter, 0xA0, 7, sizeof(type), type);
    TvElsSfp(Adapter, 0xA2, 0, sizeof(thresholds), thresholds);
    // Starts at A2h 112, so flags holds the alarm bytes at offset 0 and the warning bytes
    // (116-117) at offset 4, which is how the element loop below passes them.
    TvElsSfp(Adapter, 0xA2, 112, sizeof(flags), flags);
    TvElsSfp(Adapter, 0xA0, 20, sizeof(vendor), vendor);
    TvElsSfp(Adapter, 0xA0, 84, sizeof(date), date);
    TvElsBe32(&P->SfpTag, 0x00010000);
    // Ten bytes of diagnostic values and the two bytes of flags.
    TvElsBe32(&P->SfpLength, 12);
    RtlCopyMemory(&P->Temperature, diag, sizeof(diag));  // five big-endian words as the SFP has
    TvElsBe16(&P->SfpFlags, TvElsSfpFlags(id, type));
    TvElsBe32(&P->SpeedTag, 0x00010001);
    TvElsBe32(&P->SpeedLength, 4);
    // The cast loses nothing, as the highest bit in the RDP encoding is 0x8000.
    const USHORT capabilities = (USHORT)TvGetPortSpeedBits(Adapter, TV_SPEED_BITS_RDP);
    const USHORT operating = TvElsOperatingSpeed(Adapter->LinkSpeed);
    TvElsBe16(&P->SpeedCapabilities, capabilities);
    TvElsBe16(&P->OperatingSpeed, operating);
    TvDebug(
        TV_DBG_FLOW, Adapter,
        "TvSendRDPElsResponse: Psd.DescriptorTag=0x%x Psd.DescriptorLen=0x%x Psd.SpeedCapabilities=0x%x Psd.OperatingSpeed=0x%x\n",
        0x00010001, 4, capabilities, operating);
    TvElsBe32(&P->LesbTag, 0x00010002);
    TvElsBe32(&P->LesbLength, 28);
    TvMailboxWords out = {};
    // If this read fails, the counters and the PHY type stay zero from the clearing in
    // TvSendRDPElsResponse, and the descriptor is still sent.
    if (TvElsRead(Adapter, TV_MBC_GET_LINK_STATUS, Adapter->AdapterLoopId, 0x28, 0, 0, out)) {
        const PUCHAR stats = Adapter->UncachedRegion[TV_UR_RDP_READ];
        for (ULONG i = 0; i < 6; i++) {
            // The firmware gives little-endian counters and the answer carries them big-endian, so
            // they are converted one by one; a block copy would send them reversed.
            TvElsBe32(&P->LinkErrors[i], FcReadLe32(stats, 4 * i));
        }
        P->PhyType = 0x40;
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendRDPElsResponse: Get Link Status cmd failed %x\n",
                out[0]);
    }
    TvElsBe32(&P->PortNameTag, 0x00010003);
    TvElsBe32(&P->PortNameLength, 16);
    RtlCopyMemory(P->NodeName, Adapter->NodeName, 8);
    RtlCopyMemory(P->PortName, Adapter->PortName, 8);
    // Uses the same tag as the descriptor before it. Only the order separates the two: this
    // adapter's names first, then the attached port's.
    TvElsBe32(&P->AttachedTag, 0x00010003);
    TvElsBe32(&P->AttachedLength, 16);
    // Asks for the fabric port's entry as seen by the virtual port that received the request.
    if (TvElsRead(Adapter, TV_MBC_GET_PORT_DATABASE, TV_FABRIC_PORT_HANDLE, 0,
                  Pure[TV_PURE_VP_INDEX], 0, out)) {
        const PUCHAR db = Adapter->UncachedRegion[TV_UR_RDP_READ];
        // The database holds the port name (24) before the node name (32), the reverse of the
        // order in the answer.
        RtlCopyMemory(P->AttachedNodeName, db + 32, 8);
        RtlCopyMemory(P->AttachedPortName, db + 24, 8);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvSendRDPElsResponse: MBOX_CMD_GET_PORT_DATABASE cmd failed, AS 0x%x, FS 0x%x\n",
                Adapter->AdapterState, Adapter->NameServerRetryState);
    }
    TvElsBe32(&P->CreditTag, 0x00010006);
    TvElsBe32(&P->CreditLength, 12);
    // This command passes 9 registers instead of the default 11.
    if (TvElsRead(Adapter, TV_MBC_GET_PARAMETERS, 0x0700, 0x1C, 0, 0, out, 9)) {
        // The credit is a 16-bit little-endian value at the start of the area, widened to the
        // 32-bit big-endian field.
        TvElsBe32(&P->BbCredit, FcReadLe16(Adapter->UncachedRegion[TV_UR_RDP_READ], 0));
    } else {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvSendRDPElsResponse: MBOX_CMD_GET_PARAMETERS to get FLOGI/PLOGI payload failed 0x%x\n",
            out[0]);
    }
    // The attached port's credit as the fabric login's accept gave it (FLOGI-accept capture).
    TvElsBe32(&P->AttachedBbCredit, Adapter->AttachedPortBBCredit);
    for (ULONG i = 0; i < 5; i++) {
        TvRdpOpticalElement* e = &P->Elements[i];
        TvElsBe32(&e->Tag, 0x00010007);
        TvElsBe32(&e->Length, 12);
        // Each element has 8 bytes of thresholds, so element 2 takes bytes 16 to 23; only the
        // first 40 of the 64 bytes read are used.
        RtlCopyMemory(e->Thresholds, thresholds + 8 * i, 8);
        TvElsBe32(&e->Flags, TvElsElementFlags(i, flags, flags + 4));
    }
    TvElsBe32(&P->ProductTag, 0x00010008);
    // The five fields that follow add up to this: 16 + 16 + 4 + 16 + 8.
    TvElsBe32(&P->ProductLength, 60);
    RtlCopyMemory(P->VendorName, vendor, 16);         // A0h 20-35
    // vendor starts at A0h 20, so an offset here is the page address less 20: 40 - 20 = 20, 56 -
    // 20 = 36, 68 - 20 = 48.
    RtlCopyMemory(P->PartNumber, vendor + 20, 16);    // A0h 40-55
    RtlCopyMemory(P->Revision, vendor + 36, 4);       // A0h 56-59
    RtlCopyMemory(P->SerialNumber, vendor + 48, 16);  // A0h 68-83
    RtlCopyMemory(P->DateCode, date, 8);              // A0h 84-91
}

}  // namespace

// Sorts a received link service by the command byte in its first entry. Each branch also takes the
// continuations off the ring, as they would otherwise be met as separate entries. Only
// continuations are stamped in these handlers, not Entry itself. Apart from a recorded RDP, an
// answer is queued before the return.
VOID TvRcvElsPt24(TvDeviceExtension* Adapter, PUCHAR Entry) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvRcvElsPt24: [BEG]\n");
    switch (Entry[TV_PURE_ELS_AT]) {
        case TV_ELS_RDP:
            TvElsRdp(Adapter, Entry);
            return;
        case TV_ELS_RLIR:
            TvElsRlir(Adapter, Entry);
            return;
        case TV_ELS_EVFP:
            TvElsEvfp(Adapter, Entry);
            return;
        default: {
            TvElsSet set;
            TvElsSetStart(&set, Adapter, Entry,
                          "TvRcvElsPt24: entryCount %x invalid status cont type %x\n");
            // The continuations go first, so the ring stands at the next set whether or not the
            // refusal can be queued.
            TvElsSetDrop(&set);
            TvElsGenericAnswer(Adapter, Entry, TV_LS_RJT);
            return;
        }
    }
}

// Returns 1 when the completion belongs to an answer sent by TvElsGenericAnswer, and 0 when it
// belongs to another owner. Srb is only compared, because for these answers it is the adapter's
// address and not a request. There is nothing to release, as the answer word is a fixed part of
// the uncached region.
ULONG TvRcvElsPtResp(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry) {
    if (Srb != (PVOID)Adapter) {
        return 0;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvRcvElsPtResp: (%x) Els responses with CS 0x%x\n",
            FcReadLe32(Entry, 4), FcReadLe16(Entry, 8));
    return 1;
}

// Ends a received exchange without answering it. The entry is built in uncached memory and run
// through a mailbox command instead of the request ring, and its result is read as soon as that
// command returns.
VOID TvTerminateExchange(TvDeviceExtension* Adapter, ULONG Exchange) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvTerminateExchange: RcvExAddr 0x%x\n", Exchange);
    if (Exchange == TV_EXCHANGE_NONE) {
        return;
    }
    // Room for two entries: the request, and behind it the status entry that is read below.
    PUCHAR area = Adapter->UncachedRegion[TV_UR_RDP_READ] + TV_UNC_RDP_TERMINATE;
    // Clears the status entry as well, so no completion status from an earlier call can be read
    // back.
    TvZeroMemory(area, 2 * TV_RING_ENTRY_BYTES);
    TvElsPassThroughIocb* e = (TvElsPassThroughIocb*)area;
    e->EntryType = TV_ET_ELS_PASSTHROUGH;
    e->EntryCount = 1;
    e->NPortHandle = 0xFFFF;
    e->RxExchangeAddress = Exchange;
    e->ControlFlags = TV_ELS_PT_TERMINATE;
    TvMailboxWords out = {};
    if (!TvExecuteIocbByMailbox(
            Adapter, Adapter->UncachedRegionPhysical[TV_UR_RDP_READ] + TV_UNC_RDP_TERMINATE, out)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvTerminateExchange: Mb cmd failed Status %x\n", out[0]);
        return;
    }
    // The completion status is at offset 8 of the second entry.
    const USHORT cs = FcReadLe16(area, TV_RING_ENTRY_BYTES + 8);
    // 0x07 and 0x15 are accepted like 0 and leave no error in the trace.
    if (cs != 0x00 && cs != 0x07 && cs != 0x15) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvTerminateExchange: mbx IOCB failed CS %x\n", cs);
    }
}

// Builds the BA_ACC from the received ABTS, copying the exchange identifiers and swapping the two
// addresses. The exchange-context bit of F_CTL is inverted because the answer comes from the other
// side: with bit 0x80 clear in the ABTS, the high byte becomes 0x19 | 0x80 = 0x99; with it set, it
// stays 0x19.
VOID TvSendAbtsResponse(TvDeviceExtension* Adapter, PUCHAR Entry) {
    const TvAbtsReceivedIocb* abts = (const TvAbtsReceivedIocb*)Entry;
    TvAbtsResponseIocb r;
    TvZeroMemory(&r, sizeof(r));
    r.EntryType = TV_ET_ABTS_RESPONSE;
    r.EntryCount = 1;
    r.NPortHandle = abts->NPortHandle;
    r.VpIndex = abts->VpIndex;
    // Only the upper four bits are carried over from the ABTS.
    r.SofType = (UCHAR)(abts->SofType & 0xF0);
    r.ExchangeAddress = abts->ExchangeAddress;
    for (ULONG i = 0; i < 3; i++) {
        r.DId[i] = abts->SId[i];
        r.SId[i] = abts->DId[i];
    }
    r.RCtl = 0x84;  // BA_ACC
    r.CsCtl = abts->CsCtl;
    // Last sequence, end sequence, sequence initiative; the exchange context of the ABTS inverted.
    r.FCtlHigh = (UCHAR)(0x19 | ((abts->FCtl[2] & 0x80) ^ 0x80));
    r.RxId = abts->RxId;
    r.OxId = abts->OxId;
    // The exchange IDs are needed twice, in the frame header above and again in the BA_ACC
    // payload.
    r.BaAccRxId = abts->RxId;
    r.BaAccOxId = abts->OxId;
    r.HighSeqCnt = 0xFFFF;
    r.ExchangeToAbort = abts->ExchangeToAbort;
    // The owner is a signature constant and not a pointer. Completion handling may compare it but
    // must not dereference it.
    if (TvElsPost(Adapter, (PUCHAR)&r, (PVOID)(ULONG_PTR)AQ_IOCB_SIG_ABTS_RSP,
                  "TvSendAbtsResponse")) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSendAbtsResponse: ABTS response sent\n");
    }
}

// Queues one EVFP operation. TRUE means only that the entry was sent; its outcome comes with a
// later completion. Response is needed for the two answering codes, and must then be two whole
// entries: the received first entry and its first continuation.
BOOLEAN TvExchangeVirtualFabricParameters(TvDeviceExtension* Adapter, ULONG Code,
                                          const UCHAR* Response) {
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        return FALSE;
    }
    TvEvfpIocb e;
    TvZeroMemory(&e, sizeof(e));
    e.EntryType = TV_ET_EVFP;
    e.EntryCount = 1;
    e.NPortHandle = TV_FABRIC_PORT_HANDLE;
    e.Parameter = 1;
    // With an RATov of 10 this gives (10 + 30) * 2 = 80.
    e.Timeout = (USHORT)((Adapter->RATov + 30) * 2);
    e.Operation = (USHORT)Code;
    // A default, like Parameter above; the answering codes replace both with values from the
    // received request.
    e.Word28 = 2;
    // One buffer serves both directions, so what is received replaces what was sent.
    const ULONG64 buffer = Adapter->UncachedRegionPhysical[TV_UR_EVFP];
    e.TxAddress = buffer;
    e.TxLength = TV_UNC_EVFP_BYTES;
    e.RxAddress = buffer;
    e.RxLength = TV_UNC_EVFP_BYTES;
    // Only this code fills the buffer here. For START_EVFP_RESPONSE it holds the payload gathered
    // by TvElsEvfp, which must not be overwritten.
    if (Code == TV_EVFP_START_INITIATE) {
        for (ULONG i = 0; i < TV_UNC_EVFP_BYTES; i++) {
            Adapter->UncachedRegion[TV_UR_EVFP][i] = 0xFF;
        }
    }
    if ((Code == TV_EVFP_START_RESPONSE || Code == TV_EVFP_SYNC_REJECT) && Response != nullptr) {
        const UCHAR* pure = Response;
        const UCHAR* first = Response + TV_RING_ENTRY_BYTES;
        // Offsets 16 and 8 lie among the bytes that TvElsEvfp skips when it collects the payload,
        // which is why the continuation is passed in whole.
        e.Parameter = FcReadLe16(first, 16);
        // The virtual port index fills the low bits, and the top four bits come from the word that
        // holds the SOF type.
        e.VpWord = (USHORT)(pure[TV_PURE_VP_INDEX] |
                            (FcReadLe16(pure, FIELD_OFFSET(TvPureIocb, SofType)) & 0xF000));
        e.ResponseWord = FcReadLe16(pure, 48);
        e.RxExchangeAddress = FcReadLe32(pure, FIELD_OFFSET(TvPureIocb, RxExchangeAddress));
        e.Word28 = FcReadLe32(first, 8);
        if (Code == TV_EVFP_START_RESPONSE) {
            // These two words are taken in opposite order, 56 before 52, and only for the
            // accepting code; a reject leaves them zero.
            e.Word32 = FcReadLe32(pure, 56);
            e.Word36 = FcReadLe32(pure, 52);
        }
    }
    ULONG slot = 0;
    switch (
        TvSendEntryOnQueue0(Adapter, (PUCHAR)&e, (PVOID)(ULONG_PTR)AQ_IOCB_SIG_EVFP, TRUE, &slot)) {
        case TvEntrySent:
            return TRUE;
        // The caller sees the same FALSE as for a full ring, but no trace is written.
        case TvEntryNoSlot:
            return FALSE;
        default:
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvExchangeVirtualFabricParameters: Error - Request Q is full\n");
            return FALSE;
    }
}

// Chooses the size of the answer, fills the payload and posts it. It waits on mailbox reads, so
// the timer tick calls it with the saved copy of the request; the ring entry itself may have been
// reused by then.
VOID TvSendRDPElsResponse(TvDeviceExtension* Adapter, const UCHAR* Pure, UCHAR AcceptCode) {
    const UCHAR vp = Pure[TV_PURE_VP_INDEX];
    TvDebug(TV_DBG_ERROR, Adapter, "TvSendRDPElsResponse: vpIndex 0x%x\n", vp);
    // The short form is the starting point and is raised to the full size only when one of the
    // tests below allows it.
    ULONG size = TV_RDP_TRUNCATED_BYTES;
    const USHORT handle = FcReadLe16(Pure, FIELD_OFFSET(TvPureIocb, NPortHandle));
    const UCHAR* sid = Pure + 24;  // AL_PA first
    if (Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) {
        size = TV_RDP_FULL_BYTES;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvSendRDPElsResponse: will always respond with full payload (fw will split into multiple frames if there is no login session) size %d\n",
            size);
    } else {
        TvMailboxWords out = {};
        // Looks up the requester's handle to learn whether that port is logged in. A failed lookup
        // keeps the truncated size.
        if (!TvElsRead(Adapter, TV_MBC_GET_PORT_DATABASE, handle, 0, vp, 0, out)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvSendRDPElsResponse: GET_PORT_DATABASE failed, Status %x NPortHandle 0x%x\n",
                    out[0], handle);
        } else {
            const PUCHAR db = Adapter->UncachedRegion[TV_UR_RDP_READ];
            const UCHAR state = db[2];
            // Both addresses are stored AL_PA first, so they compare byte by byte. The check
            // matters because the handle's entry could describe a port other than the requester.
            const BOOLEAN same = (BOOLEAN)(db[8] == sid[0] && db[9] == sid[1] && db[10] == sid[2]);
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvSendRDPElsResponse: GET_PORT_DATABASE, NPortHandle 0x%x pureX-PID %02x%02x%02x loginState 0x%x db-PID %02x%02x%02x\n",
                handle, sid[2], sid[1], sid[0], state, db[10], db[9], db[8]);
            if ((state == 4 || state == 6) && same) {
                size = TV_RDP_FULL_BYTES;
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvSendRDPElsResponse: PID %02x%02x%02x logged in, will respond with full payload, size %d\n",
                    sid[2], sid[1], sid[0], size);
            } else {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvSendRDPElsResponse: PID %02x%02x%02x NOT logged in, will respond with truncated payload, size %d\n",
                    sid[2], sid[1], sid[0], size);
            }
        }
    }
    TvRdpLsAcc* payload = (TvRdpLsAcc*)Adapter->UncachedRegion[TV_UR_RDP_LS_ACC];
    // TvElsFillRdp leaves fields alone when a read fails, so this clearing is what makes them zero
    // instead of values from an earlier answer.
    TvZeroMemory(payload, TV_UNC_RDP_LS_ACC_BYTES);
    ((PUCHAR)payload)[0] = AcceptCode == TV_LS_ACC ? TV_LS_ACC : TV_LS_RJT;
    if (AcceptCode == TV_LS_ACC) {
        TvElsFillRdp(Adapter, payload, Pure, size);
    }
    TvElsPassThroughIocb e;
    // A reject sends just the first four bytes: the code and three zeros.
    TvElsAnswerEntry(&e, Pure, AcceptCode, AcceptCode == TV_LS_ACC ? size : 4,
                     Adapter->UncachedRegionPhysical[TV_UR_RDP_LS_ACC]);
    e.VpIndex = vp;
    // Keeps the top four bits of the word, placed in the high half of a byte: 0x3A02 gives 0x30.
    e.SofType = (UCHAR)((FcReadLe16(Pure, FIELD_OFFSET(TvPureIocb, SofType)) >> 8) & 0xF0);
    // The signature as owner sets this completion apart from that of a generic answer, which
    // carries the adapter's address.
    if (!TvElsPost(Adapter, (PUCHAR)&e, (PVOID)(ULONG_PTR)AQ_IOCB_SIG_RDP_RSP,
                   "TvSendRDPElsResponse")) {
        return;
    }
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvSendRDPElsResponse: Response sent, CtrlFlags 0x%x NPortHandle 0x%04x SOFType 0x%x ElsOpCode 0x%x acceptReject0x %x tagVal 0x%x\n",
        e.ControlFlags, e.NPortHandle, e.SofType, e.ElsOpcode, AcceptCode, e.Handle);
}

// ---- the management ELS pass-through ---------------------------------------------------------

namespace {

// Bytes as rows of eight at trace level 2 (a short last row padded with zeros).
VOID TvElsDumpRows(TvDeviceExtension* Adapter, const UCHAR* Bytes, ULONG Length) {
    for (ULONG at = 0; at < Length; at += 8) {
        UCHAR row[8] = {};
        // For a length of 20 the rows start at 0, 8 and 16, and the last copies 4 bytes, so
        // nothing past the end is read.
        RtlCopyMemory(row, Bytes + at, Length - at < 8 ? Length - at : 8);
        TvDebug(TV_DBG_STARTUP, Adapter, "\t%02X %02X %02X %02X   %02X %02X %02X %02X\n", row[0],
                row[1], row[2], row[3], row[4], row[5], row[6], row[7]);
    }
}

// The request status of a completion status that did not deliver the response.
ULONG TvElsPtResult(USHORT Status) {
    switch (Status) {
        case TV_CS_PORT_UNAVAILABLE:
        case TV_CS_PORT_LOGGED_OUT:
        case TV_CS_PORT_CONFIG_CHANGED:
            return TV_ELSPT_RESULT_PORT;
        case TV_CS_TIMEOUT:
            return TV_ELSPT_RESULT_TIMEOUT;
        default:
            return TV_ELSPT_RESULT_FAILED;
    }
}

}  // namespace

// Completes a management pass-through: copies the response into the request's own buffer, writes
// the result into its header and frees the pool blocks. The outcome of the ELS is reported in that
// header, not in the SRB status.
VOID TvProcStatusEls(TvDeviceExtension* Adapter, PVOID Srb, PUCHAR Entry) {
    // Set even when the ELS failed, as the requester reads the result from the returned buffer.
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    SrbSetScsiStatus(Srb, 0);
    PUCHAR request = (PUCHAR)SrbGetDataBuffer(Srb);
    const ULONG length = SrbGetDataTransferLength(Srb);
    const USHORT cs = FcReadLe16(Entry, TV_PT_STATUS);
    const ULONG answerAt = TV_ELSPT_HEADER_BYTES + sizeof(TvElsPtAnswer);
    // The buffer must hold the header and the answer block before either is written. It also keeps
    // length - answerAt below from wrapping.
    if (request != nullptr && length >= answerAt) {
        // As many response bytes as the request asks for, its buffer holds and the response
        // block has.
        TvElsPtAnswer* answer = (TvElsPtAnswer*)(request + TV_ELSPT_HEADER_BYTES);
        // On input ResponseLength is the size the requester asks for, answer block included; a
        // value no larger than that block means no response bytes. It has to be read before it is
        // overwritten with the real size. If 200 bytes are wanted, 100 fit and the response block
        // has 80, then 80 are copied.
        ULONG copied = answer->ResponseLength > sizeof(TvElsPtAnswer)
                           ? answer->ResponseLength - (ULONG)sizeof(TvElsPtAnswer)
                           : 0;
        if (copied > length - answerAt) {
            copied = length - answerAt;
        }
        const PUCHAR response = (PUCHAR)Adapter->ElsPtResponseBuffer;
        if (response == nullptr) {
            copied = 0;
        } else if (copied > Adapter->ElsPtResponseBytes) {
            copied = Adapter->ElsPtResponseBytes;
        }
        if (copied != 0) {
            RtlCopyMemory(request + answerAt, response, copied);
            TvElsDumpRows(Adapter, response, copied);
        }
        answer->ResponseLength = copied + (ULONG)sizeof(TvElsPtAnswer);
        // The first response byte is the accept or reject code; 0 stands for no response at all.
        const UCHAR code =
            response != nullptr && Adapter->ElsPtResponseBytes != 0 ? response[0] : 0;
        // An overrun or underrun still delivered a response, so both count as success.
        if (cs == TV_CS_COMPLETE || cs == TV_CS_DATA_OVERRUN || cs == TV_CS_DATA_UNDERRUN) {
            if (cs == TV_CS_COMPLETE) {
                TvDebug(TV_DBG_STARTUP, Adapter, "TvProcStatusEls: SCS_COMPLETE, acc/rjt %x\n",
                        code);
            } else if (cs == TV_CS_DATA_OVERRUN) {
                TvDebug(TV_DBG_STARTUP, Adapter, "TvProcStatusEls: SCS_DATA_OVERRUN, acc/rjt %x\n",
                        code);
            } else {
                TvDebug(TV_DBG_STARTUP, Adapter, "TvProcStatusEls: SCS_DATA_UNDERRUN, acc/rjt %x\n",
                        code);
                const ULONG residual = FcReadLe32(Entry, TV_PT_RESIDUAL);
                // A residual larger than the buffer is ignored, since the subtraction would wrap
                // to a huge length.
                if (residual <= length) {
                    SrbSetDataTransferLength(Srb, length - residual);
                }
            }
            FcWriteLe32(request, TV_ELSPT_STATUS, TV_ELSPT_RESULT_OK);
            answer->AcceptReject = code;
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvProcStatusEls: CompletionStatus %x \n", cs);
            FcWriteLe32(request, TV_ELSPT_STATUS, TvElsPtResult(cs));
            FcWriteLe32(request, TV_ELSPT_DETAIL, cs);
            FcWriteLe32(request, TV_ELSPT_DETAIL2, FcReadLe16(Entry, TV_PT_DETAIL));
            // On failure only the header with the status and its details counts as transferred.
            SrbSetDataTransferLength(Srb, TV_ELSPT_HEADER_BYTES);
        }
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcStatusEls: request buffer of %x bytes, CS %x\n",
                length, cs);
    }
    if (cs == TV_CS_ELS_SUB_CODES) {
        const TvElsPassThroughIocb* e = (const TvElsPassThroughIocb*)Entry;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvProcStatusEls: CompletionStatus %x subCode1 %x subCode2 %x\n", cs,
                FcReadLe16(Entry, TV_PT_DETAIL), FcReadLe16(Entry, TV_PT_RESIDUAL));
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcStatusEls: ElsOpCode %x Did %02x-%02x-%02x\n",
                e->ElsOpcode, e->DestinationId[2], e->DestinationId[1], e->DestinationId[0]);
        TvDebug(TV_DBG_ERROR, Adapter, "TvProcStatusEls: CtrlFlags %x TotalDataByteCount %x\n",
                e->ControlFlags, e->TxByteCount);
        TvElsDumpRows(Adapter, Entry, TV_RING_ENTRY_BYTES);
    }
    // The pass-through is over: its pool blocks go.
    if (Adapter->ElsPtRequestBuffer != nullptr) {
        // Done on every path, even when the request buffer was too small. The adapter keeps a
        // single pair of pointers, and setting each to NULL after the free prevents a second one.
        StorPortFreePool(Adapter, Adapter->ElsPtRequestBuffer);
        Adapter->ElsPtRequestBuffer = nullptr;
    }
    if (Adapter->ElsPtResponseBuffer != nullptr) {
        StorPortFreePool(Adapter, Adapter->ElsPtResponseBuffer);
        Adapter->ElsPtResponseBuffer = nullptr;
    }
    // Must go to zero together with the response pointer, because it describes that block.
    Adapter->ElsPtResponseBytes = 0;
}

// Asks the firmware whether virtual fabrics are in use, then either requests the VSAN parameters
// or records that they are not enabled.
VOID TvGetEVFPParameters(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetEVFPParameters: Issue Get ID MbCmd\n");
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_GET_ID;
    if (!TvMailboxCommandEx(Adapter, out, 11, 9, in)) {
        // Clears the register tested below, so a failed command takes the not-enabled path.
        out[7] = 0;  // no identifier learnt
    }
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvGetEVFPParameters: Get ID returned Mb0=%x Mb1=%x Mb2=%x Mb3=%x Mb6=%x Mb7=%x Mb8=%x\n",
        out[0], out[1], out[2], out[3], out[6], out[7], out[8]);
    // Bit 12 of register 7 says that register 8 holds a fabric identifier.
    if (out[7] & 0x1000) {
        if (Adapter->VpTable != nullptr) {
            Adapter->VpTable[0].VfId = out[8];
        }
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvGetEVFPParameters: VSAN is enabled. VP0 using Port VF_ID %xh\n", out[8]);
        // Only queued here; this method does not wait for the parameters.
        TvExchangeVirtualFabricParameters(Adapter, TV_EVFP_GET_VSAN_PARAMETERS, nullptr);
        return;
    }
    Adapter->VPFlags &= ~TV_VPF_VSAN;
    Adapter->VPFlags |= TV_VPF_VSAN_CAPABLE;
    TvDebug(TV_DBG_ERROR, Adapter, "TvGetEVFPParameters: VSAN is NOT enabled. \n");
}

// Does the work that the receive path postpones because it needs mailbox commands: the RDP answer
// first, then the query for virtual fabric parameters.
VOID TvRcvElsTimerTick(TvDeviceExtension* Adapter) {
    if (Adapter->RdpPending) {
        // Read from the saved entry, so the loop below can tell the exchange being answered from
        // the older ones.
        const ULONG answered =
            FcReadLe32(Adapter->RdpPure, FIELD_OFFSET(TvPureIocb, RxExchangeAddress));
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: Send RDP response now RcvExAddr 0x%08x\n",
                answered);
        Adapter->RdpPending = 0;
        TvSendRDPElsResponse(Adapter, Adapter->RdpPure, Adapter->RdpAcceptCode);
        // Only the latest RDP is answered; the older exchanges end here.
        for (ULONG i = 0; i < TV_RDP_EXCHANGE_SLOTS; i++) {
            // The answered exchange is skipped because the response just sent uses it; free slots
            // are skipped as well.
            if (Adapter->RdpExchanges[i] != 0 && Adapter->RdpExchanges[i] != answered) {
                TvTerminateExchange(Adapter, Adapter->RdpExchanges[i]);
            }
            // Every slot is emptied, which makes the whole table available for the next requests.
            Adapter->RdpExchanges[i] = 0;
        }
    }
    // Both bits have to be set. The request bit is cleared before the call, so one request leads
    // to one query and not to one on each tick.
    if ((Adapter->VPFlags & (TV_VPF_VSAN | TV_VPF_GET_ID)) == (TV_VPF_VSAN | TV_VPF_GET_ID)) {
        Adapter->VPFlags &= ~TV_VPF_GET_ID;
        TvGetEVFPParameters(Adapter);
    }
}
