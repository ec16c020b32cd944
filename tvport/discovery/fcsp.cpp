// FC-SP DH-CHAP authentication: the driver-wide key table, the challenge generator, the AUTH_ELS
// frames built in the adapter's FC-SP message region and the handlers of received frames in both
// roles. Frames go out as ELS pass-through entries through EXECUTE_COMMAND_IOCB. Keys and
// responses are never traced: only names, lengths and codes are.
#include "tvport/discovery/fcsp.h"

#include <fcbytes.h>
#include <wdm.h>

#include "tvport/core/io.h"
#include "tvport/discovery/fabric_priority.h"
#include "tvport/discovery/rcv_els.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/response.h"
#include "tvport/core/textlib.h"
#include "tvport/core/trace.h"
#include "tvport/core/uncached.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/fcsp_dh.h"

// Two key tables: start-up fills the one not published and publishes it with one store, so a
// lookup on another adapter always sees a whole table.
static TvFcspKeyEntry TvFcspKeyTables[2][TV_FCSP_KEY_ENTRIES];
// The table that lookups search, NULL until the first load has finished. TvFcspGetKeyDatabase
// exchanges it only after the new table is filled, and TvFcspGetKeyEntry reads it once per lookup,
// so a search runs on one table from start to end.
static TvFcspKeyEntry* volatile TvFcspPublishedKeys;

#define TV_FCSP_CHALLENGE_SEED 0x5DEECE66D1B2C3D4ULL
#define TV_FCSP_CHALLENGE_STEP 0x9E3779B97F4A7C15ULL
// Shared by every adapter of the driver, as are the two counters below. The counters advance by
// interlocked increments, so adapters that call at the same time still draw different values.
static ULONG64 TvFcspChallengeValue = TV_FCSP_CHALLENGE_SEED;
static ULONG TvFcspChallengeCount;
static ULONG TvFcspNextTransaction = 0x00001000;

// Payload lengths as the length field carries them, without the 12-byte header that
// TvFcspPutHeader writes. The Negotiate ends at offset 52, so 52 - 12 = 40; the Challenge and the
// null-group Reply end at 56, so 44. The group-3 Reply adds a 192-byte public value: 44 + 192 =
// 236. A change of a frame's layout must change its length here.
#define TV_FCSP_NEGOTIATE_LENGTH 40
#define TV_FCSP_CHALLENGE_LENGTH 44
#define TV_FCSP_REPLY_LENGTH 44
#define TV_FCSP_REPLY_1536_LENGTH 236
#define TV_FCSP_REJECT_LENGTH 4
#define TV_FCSP_ELS_ANSWER_BYTES 28
#define TV_FCSP_LS_ACC_BYTES 4
#define TV_FCSP_FABRIC_PORT_ID 0xFFFFFE
#define TV_FCSP_SOF_AUTH 0x10

// ---- key table ---------------------------------------------------------------------------------

VOID TvFcspGetKeyDatabase(TvDeviceExtension* Adapter) {
    // Picks the table that lookups are not using. On the first load nothing is published, so table
    // 0 is filled; the next load fills table 1, and the one after that table 0 again.
    TvFcspKeyEntry* table =
        TvFcspPublishedKeys == TvFcspKeyTables[0] ? TvFcspKeyTables[1] : TvFcspKeyTables[0];
    TvFcspWipe(table, sizeof(TvFcspKeyTables[0]));
    ULONG length = TV_FCSP_KEY_DATABASE_BYTES;
    PUCHAR buffer = StorPortAllocateRegistryBuffer(Adapter, &length);
    if (buffer == NULL) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspGetKeyDatabase: StorPortAllocateRegistryBuffer failed\n");
        // The empty table is published on this failure too, so keys of an earlier load stop
        // matching instead of staying in force.
        InterlockedExchangePointer((PVOID volatile*)&TvFcspPublishedKeys, table);
        return;
    }
    // The read below overwrites length with the size of the value, so the buffer's own size is
    // kept for the wipe at the end.
    const ULONG allocated = length;
    TvZeroMemory(buffer, allocated);
    length = allocated < TV_FCSP_KEY_DATABASE_BYTES ? allocated : TV_FCSP_KEY_DATABASE_BYTES;
    if (!StorPortRegistryRead(Adapter, (PUCHAR) "KeyDatabase", 1, MINIPORT_REG_BINARY, buffer,
                              &length)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspGetKeyDatabase: StorPortRegistryRead failed\n");
        // A failed read counts as an empty value: the count comes out as 0 and a table without
        // keys is published.
        length = 0;
    }
    // Only entries the value holds are taken: a count larger than the value reads no zeros.
    ULONG count = length >= 8 ? FcReadLe16(buffer, 0) : 0;
    // The value is an 8-byte header, with the entry count in its first two bytes, followed by
    // packed entries. A count of 5 in a value with room for two whole entries gives stored = 2,
    // and two are taken; a partial entry at the end is dropped by the division. The second limit
    // keeps the copy inside the table.
    const ULONG stored = length >= 8 ? (length - 8) / sizeof(TvFcspKeyEntry) : 0;
    if (count > stored) {
        count = stored;
    }
    if (count > TV_FCSP_KEY_ENTRIES) {
        count = TV_FCSP_KEY_ENTRIES;
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspGetKeyDatabase: \n");
    TvDebug(TV_DBG_FLOW, Adapter, "NumberOfEntries: %d\n", length >= 8 ? FcReadLe16(buffer, 0) : 0);
    for (ULONG i = 0; i < count; i++) {
        const UCHAR* e = buffer + 8 + i * sizeof(TvFcspKeyEntry);
        for (ULONG b = 0; b < sizeof(TvFcspKeyEntry); b++) {
            ((UCHAR*)&table[i])[b] = e[b];
        }
        const UCHAR* n = table[i].Name;
        TvDebug(TV_DBG_FLOW, Adapter, "WWN %02x %02x %02x %02x %02x %02x %02x %02x\n", n[0], n[1],
                n[2], n[3], n[4], n[5], n[6], n[7]);
    }
    // The buffer holds the keys as read from the registry, so it is wiped over its whole
    // allocation before it goes back to Storport.
    TvFcspWipe(buffer, allocated);
    StorPortFreeRegistryBuffer(Adapter, buffer);
    // The exchange is also a full memory barrier: the entries written above are visible to other
    // processors before the pointer that leads to them.
    InterlockedExchangePointer((PVOID volatile*)&TvFcspPublishedKeys, table);
}

// Finds the key entry for an 8-byte port name, or returns NULL when no table is published, the
// name is all zero or no entry matches; with duplicate names the lowest index wins. The result
// points into the published table and is not a copy, so it should not be kept beyond the frame
// being handled: the second load that follows wipes and refills that table.
const TvFcspKeyEntry* TvFcspGetKeyEntry(const UCHAR Name[8]) {
    const TvFcspKeyEntry* table = TvFcspPublishedKeys;
    if (table == NULL) {
        return NULL;
    }
    UCHAR any = 0;
    for (ULONG b = 0; b < 8; b++) {
        any |= Name[b];
    }
    // The tables start out zeroed, so a slot that was never filled has an all-zero name and would
    // match a name that was never learned. Such a name is refused before the search.
    if (any == 0) {
        return NULL;
    }
    for (ULONG i = 0; i < TV_FCSP_KEY_ENTRIES; i++) {
        ULONG b = 0;
        while (b < 8 && table[i].Name[b] == Name[b]) {
            b++;
        }
        if (b == 8) {
            return &table[i];
        }
    }
    return NULL;
}

// Compares two responses in time independent of where they differ.
static BOOLEAN TvFcspSameResponse(const UCHAR* A, const UCHAR* B) {
    UCHAR diff = 0;
    for (ULONG i = 0; i < TV_MD5_DIGEST_BYTES; i++) {
        // The OR keeps a differing bit until the end: 0x5A against 0x5B leaves 0x01 in diff
        // whatever the later bytes are. An early exit here would make the time depend on the
        // position of the first difference.
        diff |= (UCHAR)(A[i] ^ B[i]);
    }
    return (BOOLEAN)(diff == 0);
}

// ---- challenge ---------------------------------------------------------------------------------

// The running value advances by the time and a constant, never by an address; the challenge is
// the digest of the running value, the system time, the performance counter and a per-call
// count, so no two calls give the same 16 bytes and nothing of the driver's memory is sent.
VOID TvFcspGenerateChallenge(TvDeviceExtension* Adapter, UCHAR Challenge[TV_FCSP_CHALLENGE_BYTES]) {
    LARGE_INTEGER now;
    LARGE_INTEGER counter;
    StorPortQuerySystemTime(&now);
    // Gives the counter bytes a defined value even if the query leaves the variable unwritten.
    counter.QuadPart = 0;
    StorPortQueryPerformanceCounter(Adapter, NULL, &counter);
    // Unsigned 64-bit arithmetic, so the sum wraps without harm. This update is not interlocked;
    // the interlocked count below is what tells two simultaneous calls apart.
    TvFcspChallengeValue += (ULONG64)now.QuadPart + TV_FCSP_CHALLENGE_STEP;
    const ULONG count = InterlockedIncrement(&TvFcspChallengeCount);
    // Digest input, little-endian: running value at 0-7, system time at 8-15, performance counter
    // at 16-23 and call count at 24-27, 28 bytes in all.
    UCHAR input[28];
    for (ULONG i = 0; i < 8; i++) {
        input[i] = (UCHAR)(TvFcspChallengeValue >> (8 * i));
        input[8 + i] = (UCHAR)((ULONG64)now.QuadPart >> (8 * i));
        input[16 + i] = (UCHAR)((ULONG64)counter.QuadPart >> (8 * i));
    }
    FcWriteLe32(input, 24, count);
    TvMd5Context context;
    TvFcspMD5Init(&context);
    TvFcspMD5Update(&context, input, sizeof(input));
    TvFcspMD5Final(Challenge, &context);
    TvFcspWipe(input, sizeof(input));
}

// ---- frames ------------------------------------------------------------------------------------

static UCHAR* TvFcspMessage(TvDeviceExtension* Adapter) {
    // The start of this region holds the frame being sent, and the firmware writes its answer over
    // the same bytes. The receive handlers zero it before they build their own frame, so a
    // received frame passed to them must lie elsewhere.
    return Adapter->UncachedRegion[TV_UR_FCSP_MSG];
}

// Writes the 12 bytes common to the frames built here: link service code, flags, message code,
// version, then big-endian payload length and transaction ID. Length leaves out these 12 bytes;
// TvFcspPrepareIocb adds them back for the transfer size.
static VOID TvFcspPutHeader(UCHAR* M, UCHAR Code, ULONG Length, ULONG TransactionId) {
    M[0] = TV_ELS_AUTH;
    M[1] = 0;
    M[2] = Code;
    M[3] = TV_AUTH_VERSION;
    FcWriteBe32(M, 4, Length);
    FcWriteBe32(M, 8, TransactionId);
}

static VOID TvFcspPutBytes(UCHAR* M, ULONG Offset, const UCHAR* Bytes, ULONG Length) {
    for (ULONG i = 0; i < Length; i++) {
        M[Offset + i] = Bytes[i];
    }
}

// The port's name in a Negotiate or Challenge: tag, length 8, name.
static VOID TvFcspPutName(TvDeviceExtension* Adapter, UCHAR* M) {
    FcWriteBe16(M, 12, TV_AUTH_NAME_TAG);
    FcWriteBe16(M, 14, 8);
    TvFcspPutBytes(M, 16, Adapter->NodeName, 8);
}

// Fills a region that the caller has zeroed. The single protocol descriptor starts at 28: its
// length word counts what follows it, 4 bytes of identifier plus two lists of 2 + 2 + 4 bytes, so
// 4 + 8 + 8 = 20. The frame thus ends at 32 + 20 = 52, which is the header plus
// TV_FCSP_NEGOTIATE_LENGTH.
static VOID TvFcspBuildNegotiate(TvDeviceExtension* Adapter, UCHAR* M, ULONG TransactionId) {
    TvFcspPutHeader(M, TV_AUTH_NEGOTIATE, TV_FCSP_NEGOTIATE_LENGTH, TransactionId);
    TvFcspPutName(Adapter, M);
    FcWriteBe32(M, 24, 1);   // usable protocols
    FcWriteBe32(M, 28, 20);  // identifier and two parameter lists of one word
    FcWriteBe32(M, 32, TV_AUTH_PROTOCOL_DHCHAP);
    FcWriteBe16(M, 36, TV_AUTH_TAG_HASH_LIST);
    FcWriteBe16(M, 38, 1);
    FcWriteBe32(M, 40, TV_AUTH_HASH_MD5);
    FcWriteBe16(M, 44, TV_AUTH_TAG_GROUP_LIST);
    FcWriteBe16(M, 46, 1);
    FcWriteBe32(M, 48, TV_AUTH_GROUP_NULL);
}

// A challenge augmented by the group-3 shared value: the digest of the challenge and the value.
static VOID TvFcspAugment(const UCHAR Challenge[TV_FCSP_CHALLENGE_BYTES],
                          const UCHAR Shared[TV_FCSP_DH_1536_BYTES],
                          UCHAR Augmented[TV_MD5_DIGEST_BYTES]) {
    TvMd5Context context;
    TvFcspMD5Init(&context);
    // Both sides must hash in this order, challenge first and shared value second, or their
    // digests differ and the responses built on them never match.
    TvFcspMD5Update(&context, Challenge, TV_FCSP_CHALLENGE_BYTES);
    TvFcspMD5Update(&context, Shared, TV_FCSP_DH_1536_BYTES);
    TvFcspMD5Final(Augmented, &context);
}

// Reads the length back from the header already built, so the transfer size follows the frame and
// the builders need not pass it separately.
static ULONG TvFcspMessageLength(const UCHAR* M) {
    return FcReadBe32(M, 4);
}

// ---- sending -----------------------------------------------------------------------------------

ULONG TvFcspPrepareIocb(TvDeviceExtension* Adapter, TvElsPassThroughIocb* Entry, ULONG MsgLength) {
    // Storport reports how many bytes are physically contiguous from this address. The entry
    // carries one data segment for the frame, so a shorter run than a whole message can't be
    // described and nothing is sent.
    ULONG avail = 0;
    StorPortGetPhysicalAddress(Adapter, NULL, TvFcspMessage(Adapter), &avail);
    if (avail < TV_FCSP_MSG_BYTES) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspPrepareIocb: No resource, Avail %d ReqBufLength %d\n",
                avail, TV_FCSP_MSG_BYTES);
        return TV_FCSP_NOT_PREPARED;
    }
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_FCSP_MSG];
    TvZeroMemory(Entry, sizeof(*Entry));
    Entry->EntryType = TV_ET_ELS_PASSTHROUGH;
    Entry->EntryCount = 1;
    Entry->NPortHandle = TV_FCSP_FABRIC_HANDLE;
    Entry->TxDsdCount = 1;
    Entry->SofType = TV_FCSP_SOF_AUTH;
    Entry->RxDsdCount = 1;
    Entry->ElsOpcode = TV_ELS_AUTH;
    // The port ID goes in low byte first: 0xFFFFFE becomes FE, FF, FF.
    Entry->DestinationId[0] = (UCHAR)TV_FCSP_FABRIC_PORT_ID;
    Entry->DestinationId[1] = (UCHAR)(TV_FCSP_FABRIC_PORT_ID >> 8);
    Entry->DestinationId[2] = (UCHAR)(TV_FCSP_FABRIC_PORT_ID >> 16);
    Entry->ControlFlags = TV_ELS_PT_AUTH_CONTROL;
    Entry->RxByteCount = TV_FCSP_ELS_ANSWER_BYTES;
    // The firmware is told the whole frame, header included: a Negotiate gives 40 + 12 = 52 bytes.
    Entry->TxByteCount = MsgLength + TV_AUTH_HEADER_BYTES;
    Entry->TxAddress = physical;
    Entry->TxLength = Entry->TxByteCount;
    // The answer lands on top of the frame just sent, so a frame must be built again before it can
    // be sent a second time.
    Entry->RxAddress = physical;
    Entry->RxLength = TV_FCSP_ELS_ANSWER_BYTES;
    return TV_FCSP_SENT;
}

// Queues the entry on the request ring. A pending marker has to go out first, and if it can't, the
// entry is not queued and TV_FCSP_ENDED is returned; a full ring or no free handle gives
// TV_FCSP_SEND_FAILED. TV_FCSP_SENT means queued only, since the completion arrives later with the
// FC-SP signature.
ULONG TvFcspSendMsCommandToRcp(TvDeviceExtension* Adapter, TvElsPassThroughIocb* Entry) {
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspSendMsCommandToRcp: Error sending marker\n");
        return TV_FCSP_ENDED;
    }
    const ULONG result = TvPostInternalEntry(Adapter, (PUCHAR)Entry, AQ_IOCB_SIG_FCSP);
    if (result == TV_POST_RING_FULL) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspSendMsCommandToRcp: Error - Request Q is full\n");
        return TV_FCSP_SEND_FAILED;
    }
    if (result != TV_POST_SENT) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspSendMsCommandToRcp: Error - No tag handles left\n");
        return TV_FCSP_SEND_FAILED;
    }
    return TV_FCSP_SENT;
}

// The mailbox counterpart of TvFcspSendMsCommandToRcp, used at run time for the name-server login
// and the state-change registration. It has the same marker rule and the same meaning of
// TV_FCSP_SENT, but reports a full ring and a missing handle in one trace line, told apart by the
// printed result.
ULONG TvFcspSendMbxIocb(TvDeviceExtension* Adapter, const TvMailboxWords Words) {
    if (Adapter->bSendMarkerFlag && !TvSendMarker(Adapter)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspSendMbxIocb: Error sending marker\n");
        return TV_FCSP_ENDED;
    }
    const ULONG result = TvPostSrblessMbxEntry(Adapter, Words, 0, AQ_IOCB_SIG_FCSP);
    if (result != TV_POST_SENT) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspSendMbxIocb: Error - Request Q is full (%x)\n",
                result);
        return TV_FCSP_SEND_FAILED;
    }
    return TV_FCSP_SENT;
}

// Completion of entries queued at run time. Offset 8 is mailbox 0 in a mailbox completion and the
// completion status in the others. It only traces: neither FcspWord nor the transaction changes
// here, so a frame that fails after queuing leaves the transaction flags as they were.
ULONG TvFcspProcessIOSB(TvDeviceExtension* Adapter, PUCHAR Entry) {
    const USHORT status = FcReadLe16(Entry, 8);
    if (Entry[0] == TV_ET_MAILBOX_IOCB) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvFcspProcessIOSB: EntryType %x Mbx0 %x\n", Entry[0],
                status);
    } else if (status == 0 || status == 0x15) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvFcspProcessIOSB: success IOCS %04x\n", status);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspProcessIOSB: error IOCS %04x Mbx0 %x\n", status,
                status);
    }
    return 0;
}

// In a polled transaction Entry goes by EXECUTE_COMMAND_IOCB from the entry area of the FC-SP
// region, and the frame counts as sent only when the firmware reports it completed (status 0,
// or 0x15 for data underrun); at run time it goes on queue 0's request ring and its answer
// reaches TvFcspProcessIOSB.
ULONG TvFcspSendCommand(TvDeviceExtension* Adapter, TvElsPassThroughIocb* Entry) {
    if (!(Adapter->FcspWord & TV_FCSP_POLLED)) {
        return TvFcspSendMsCommandToRcp(Adapter, Entry);
    }
    // The entry is copied into the uncached region because the firmware fetches it by physical
    // address; the caller's copy is on the stack.
    UCHAR* area = TvFcspMessage(Adapter) + TV_UNC_FCSP_IOCB;
    TvFcspPutBytes(area, 0, (const UCHAR*)Entry, sizeof(*Entry));
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_FCSP_MSG] + TV_UNC_FCSP_IOCB;
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_EXECUTE_COMMAND_IOCB;
    in[1] = 0;
    // The 64-bit address is spread over four mailboxes, low half in 2 and 3, high half in 6 and 7.
    // For 0x0000000123456780 they hold 0x2345 and 0x6780, then 0x0000 and 0x0001.
    in[2] = (USHORT)(physical >> 16);
    in[3] = (USHORT)physical;
    in[6] = (USHORT)(physical >> 48);
    in[7] = (USHORT)(physical >> 32);
    if (!TvMailboxCommandEx(Adapter, out, 8, 1, in)) {
        if (out[0] == 0xF000) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFcspSendCommand: EXECUTE_COMMAND_IOCB fatal error\n");
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFcspSendCommand: EXECUTE_COMMAND_IOCB failed MB0-2 %04x %04x %04x\n", out[0],
                    out[1], out[2]);
        }
        return TV_FCSP_SEND_FAILED;
    }
    // A mailbox success says only that the firmware ran the entry. What became of the frame is in
    // the status entry written behind it, so that status is checked as well.
    const USHORT iocs = FcReadLe16(area, sizeof(*Entry) + 8);  // the status entry follows it
    const UCHAR* answer = TvFcspMessage(Adapter);
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvFcspSendCommand: Mbx succeeded IOCS %04x pRsts->Sts.Code %04x\n", iocs, answer[0]);
    if (iocs != 0 && iocs != 0x15) {
        return TV_FCSP_SEND_FAILED;
    }
    return TV_FCSP_SENT;
}

// Sends the AUTH_ELS frame in the message region; Name is the sender's name for the trace.
static ULONG TvFcspSendMessage(TvDeviceExtension* Adapter, PCSTR Name) {
    UCHAR* m = TvFcspMessage(Adapter);
    const ULONG length = TvFcspMessageLength(m);
    TvElsPassThroughIocb entry;
    const ULONG prepared = TvFcspPrepareIocb(Adapter, &entry, length);
    // When the region can't be described to the firmware, the code of TvFcspPrepareIocb is passed
    // on and nothing is sent.
    if (prepared != TV_FCSP_SENT) {
        return prepared;
    }
    TvDebug(TV_DBG_FLOW, Adapter,
            "%s: Send to switch with LID %04x [MsgCode %x] Tid %x MsgLen %x\n", Name,
            entry.NPortHandle, m[2], FcReadBe32(m, 8), length);
    return TvFcspSendCommand(Adapter, &entry);
}

// Opens a transaction from the port's side. The sent flag is dropped first and set again only
// after a successful send, so a failed send leaves no transaction for the dispatcher or the
// polling loop to wait on. If the switch has already started one, the port sends nothing and
// returns TV_FCSP_ENDED.
ULONG TvFcspSendAuthNegotiate(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspSendAuthNegotiate: [BEG]\n");
    Adapter->FcspWord &= (USHORT)~TV_FCSP_NEGOTIATE_SENT;
    // The increment returns the new value, so one is subtracted to use the old one: the first
    // Negotiate of the driver gets 0x1000 and leaves 0x1001 for the next adapter or attempt.
    Adapter->FcspTransactionId = InterlockedIncrement(&TvFcspNextTransaction) - 1;
    if (Adapter->FcspWord & TV_FCSP_SWITCH_STARTED) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspSendAuthNegotiate: Failed collision, abort SendAuthNegotiate\n");
        return TV_FCSP_ENDED;
    }
    UCHAR* m = TvFcspMessage(Adapter);
    TvZeroMemory(m, TV_FCSP_MSG_BYTES);
    TvFcspBuildNegotiate(Adapter, m, Adapter->FcspTransactionId);
    const ULONG status = TvFcspSendMessage(Adapter, "TvFcspSendAuthNegotiate");
    if (status == TV_FCSP_SENT) {
        Adapter->FcspWord |= TV_FCSP_NEGOTIATE_SENT;
    }
    return status;
}

// Accepts the received link service itself; the authentication answer travels later as a frame of
// its own. Port handle, exchange address and source ID are taken from the received entry so that
// the accept goes back on the sender's exchange. No receive segment is set, because an accept gets
// no reply.
ULONG TvFcspSendAcceptMsIocb(TvDeviceExtension* Adapter, const UCHAR* Pure) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspSendAcceptMsIocb: [BEG]\n");
    // The accept word has its own place in the region. At run time the accept is only queued when
    // the next handler clears and rebuilds the message, so this offset must stay outside the first
    // TV_FCSP_MSG_BYTES.
    UCHAR* word = TvFcspMessage(Adapter) + TV_UNC_FCSP_LS_ACC_WORD;
    word[0] = 0x02;
    word[1] = 0;
    word[2] = 0;
    word[3] = 0;
    TvElsPassThroughIocb entry;
    TvZeroMemory(&entry, sizeof(entry));
    entry.EntryType = TV_ET_ELS_PASSTHROUGH;
    entry.EntryCount = 1;
    entry.NPortHandle = FcReadLe16(Pure, TV_PURE_HANDLE);
    entry.TxDsdCount = 1;
    entry.RxExchangeAddress = FcReadLe32(Pure, TV_PURE_EXCHANGE);
    entry.ElsOpcode = TV_ELS_AUTH;
    TvFcspPutBytes(entry.DestinationId, 0, Pure + TV_PURE_S_ID, 3);
    entry.ControlFlags = TV_ELS_PT_ACCEPT_CONTROL;
    entry.TxByteCount = TV_FCSP_LS_ACC_BYTES;
    entry.TxAddress = Adapter->UncachedRegionPhysical[TV_UR_FCSP_MSG] + TV_UNC_FCSP_LS_ACC_WORD;
    entry.TxLength = TV_FCSP_LS_ACC_BYTES;
    return TvFcspSendCommand(Adapter, &entry);
}

// Sends AUTH_Reject Reason/Explanation for TransactionId; a reject ends the transaction.
static ULONG TvFcspReject(TvDeviceExtension* Adapter, PCSTR Name, ULONG TransactionId, UCHAR Reason,
                          UCHAR Explanation) {
    UCHAR* m = TvFcspMessage(Adapter);
    TvZeroMemory(m, TV_FCSP_MSG_BYTES);
    TvFcspPutHeader(m, TV_AUTH_REJECT, TV_FCSP_REJECT_LENGTH, TransactionId);
    m[12] = Reason;
    m[13] = Explanation;
    // The flags are cleared before the send, so the transaction is closed even if the reject can't
    // go out. The return value describes the sending alone: TV_FCSP_SENT here means a reject was
    // delivered or queued, not that authentication goes on.
    Adapter->FcspWord &= (USHORT) ~(TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED);
    return TvFcspSendMessage(Adapter, Name);
}

// Answers a message code the dispatcher does not know with the generic authentication failure; the
// other rejects choose their own reason and explanation.
ULONG TvFcspSendReject(TvDeviceExtension* Adapter, ULONG TransactionId) {
    return TvFcspReject(Adapter, "TvFcspSendReject", TransactionId, TV_AUTH_RJT_FAILURE,
                        TV_AUTH_RJT_AUTHENTICATION);
}

// ---- received frames ---------------------------------------------------------------------------

static ULONG TvFcspEnd(const UCHAR* P) {
    const ULONG length = FcReadBe32(P, 4);
    return length < TV_FCSP_MSG_BYTES - TV_AUTH_HEADER_BYTES ? TV_AUTH_HEADER_BYTES + length
                                                             : TV_FCSP_MSG_BYTES;
}

// The fabric port's name from a Negotiate or Challenge of the fabric port.
static VOID TvFcspTakeFabricName(TvDeviceExtension* Adapter, const UCHAR* P) {
    // The name is the index of the peer's key when a Reply or Success arrives later. It is taken
    // only from frames of the fabric handle that carry the name tag; otherwise the name learned
    // earlier stays.
    if (Adapter->FcspRemoteHandle == TV_FCSP_FABRIC_HANDLE &&
        FcReadBe16(P, 12) == TV_AUTH_NAME_TAG) {
        TvFcspPutBytes(Adapter->FcspFcPortWWNN, 0, P + 16, 8);
    }
}

// The port's key is filed under its node name, the same name it sends in a Negotiate or Challenge.
// It is looked up again for each frame, so a newly published table takes effect at once.
static const TvFcspKeyEntry* TvFcspOwnKey(TvDeviceExtension* Adapter) {
    return TvFcspGetKeyEntry(Adapter->NodeName);
}

// The switch opens a transaction. The handler refuses a collision, an empty protocol list and a
// port that is disabled or has no key, then searches the offer for DH-CHAP with MD5 and the null
// group, and answers with a Challenge. Each refusal goes out through TvFcspReject, which also
// closes the transaction.
static ULONG TvFcspReceiveNegotiate(TvDeviceExtension* Adapter, const UCHAR* P) {
    const ULONG tid = FcReadBe32(P, 8);
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspReceiveNegotiate: [BEG] recvTid %x\n", tid);
    TvZeroMemory(TvFcspMessage(Adapter), TV_FCSP_MSG_BYTES);
    PCSTR name = "TvFcspReceiveNegotiate";
    TvFcspTakeFabricName(Adapter, P);
    // Both sides have sent a Negotiate to each other. The switch's one is rejected as already in
    // progress, so that no second transaction is opened on the same adapter state.
    if ((Adapter->FcspWord & TV_FCSP_NEGOTIATE_SENT) &&
        Adapter->FcspRemoteHandle == TV_FCSP_FABRIC_HANDLE) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspReceiveNegotiate: Collision abort\n");
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_IN_PROGRESS);
    }
    const ULONG protocols = FcReadBe32(P, 24);
    if (protocols == 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspReceiveNegotiate: Failed protocols\n");
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_MECH_UNUSABLE);
    }
    if (!(Adapter->FcspWord & TV_FCSP_ENABLED) || TvFcspOwnKey(Adapter) == NULL) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspReceiveNegotiate: Failed not enabled or no key\n");
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_MECH_UNUSABLE);
    }
    // Set before the offer is parsed: rejects below clear it again, and after a sent Challenge it
    // stays, which is what lets the dispatcher accept the switch's Reply.
    Adapter->FcspWord |= TV_FCSP_SWITCH_STARTED;
    // Each protocol: length (identifier and parameters), identifier, parameters.
    const ULONG end = TvFcspEnd(P);
    ULONG at = 28;
    ULONG params = 0;
    ULONG paramsEnd = 0;
    // The bound leaves room for both the length and the identifier before either is read. Each
    // pass advances by at least 8 bytes, so a large protocol count can't keep the loop going past
    // the end of the message.
    for (ULONG i = 0; i < protocols && at + 8 <= end; i++) {
        const ULONG length = FcReadBe32(P, at);
        // A length under 4 can't cover the identifier. The upper check is written as a subtraction
        // so that a huge length can't wrap. With one descriptor of length 20 at 28 and an end of
        // 52, the limit is 52 - 28 - 4 = 20, and the parameters run from 36 to 52.
        if (length < 4 || length > end - at - 4) {
            break;
        }
        if (FcReadBe32(P, at + 4) == TV_AUTH_PROTOCOL_DHCHAP) {
            params = at + 8;
            paramsEnd = at + 4 + length;
            break;
        }
        at += 4 + length;
    }
    if (params == 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspReceiveNegotiate: Failed supported protocol\n");
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_MECH_UNUSABLE);
    }
    BOOLEAN md5 = FALSE;
    BOOLEAN nullGroup = FALSE;
    ULONG q = params;
    // Walks the lists of tag, word count and values. With a hash list at 36 and a group list at
    // 44, one word each, q goes 36, 44, 52. The walk stops as soon as both choices are found, so
    // later tags are not examined; an unknown tag met before that rejects the offer.
    while (q + 4 <= paramsEnd && !(md5 && nullGroup)) {
        const USHORT tag = FcReadBe16(P, q);
        const ULONG words = FcReadBe16(P, q + 2);
        if (tag != TV_AUTH_TAG_HASH_LIST && tag != TV_AUTH_TAG_GROUP_LIST) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvFcspReceiveNegotiate: Failed unsupported tag %x\n",
                    tag);
            return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_MECH_UNUSABLE);
        }
        // The word count comes from the frame, so each value is also checked against the end of
        // the parameters. A count that is too large reads the values present, after which q passes
        // the end and the walk stops.
        for (ULONG w = 0; w < words && q + 8 + 4 * w <= paramsEnd; w++) {
            const ULONG value = FcReadBe32(P, q + 4 + 4 * w);
            if (tag == TV_AUTH_TAG_HASH_LIST && value == TV_AUTH_HASH_MD5) {
                md5 = TRUE;
            }
            if (tag == TV_AUTH_TAG_GROUP_LIST && value == TV_AUTH_GROUP_NULL) {
                nullGroup = TRUE;
            }
        }
        q += 4 + 4 * words;
    }
    if (!md5) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspReceiveNegotiate: Failed supported hash\n");
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_HASH);
    }
    if (!nullGroup) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspReceiveNegotiate: Failed supported DH Group ID\n");
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_DH_GROUP);
    }
    Adapter->FcspTransactionId = tid;
    // Kept in the extension because TvFcspReceiveReply computes the expected response from it. The
    // transaction ID is the switch's own, since the switch opened the exchange.
    TvFcspGenerateChallenge(Adapter, Adapter->FcspSwitchChallenge);
    UCHAR* m = TvFcspMessage(Adapter);
    TvFcspPutHeader(m, TV_DHCHAP_CHALLENGE, TV_FCSP_CHALLENGE_LENGTH, tid);
    TvFcspPutName(Adapter, m);
    FcWriteBe32(m, 24, TV_AUTH_HASH_MD5);
    FcWriteBe32(m, 28, TV_AUTH_GROUP_NULL);
    FcWriteBe32(m, 32, TV_FCSP_CHALLENGE_BYTES);
    TvFcspPutBytes(m, 36, Adapter->FcspSwitchChallenge, TV_FCSP_CHALLENGE_BYTES);
    // No DH value follows with the null group, so the frame ends here at 56, which is the header
    // plus TV_FCSP_CHALLENGE_LENGTH.
    FcWriteBe32(m, 52, 0);
    return TvFcspSendMessage(Adapter, name);
}

// The switch answers the port's Negotiate. After checking transaction, key, hash and group, the
// handler sends a Reply with the port's response and a challenge of its own, which the switch must
// answer in its Success. The group and the challenge are kept in the extension for that check.
static ULONG TvFcspReceiveChallenge(TvDeviceExtension* Adapter, const UCHAR* P) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspReceiveChallenge: [BEG]\n");
    TvZeroMemory(TvFcspMessage(Adapter), TV_FCSP_MSG_BYTES);
    PCSTR name = "TvFcspReceiveChallenge";
    TvFcspTakeFabricName(Adapter, P);
    const ULONG tid = FcReadBe32(P, 8);
    // Only a Challenge for the transaction the port has open is answered; the reject carries the
    // received ID so the sender can place it.
    if (tid != Adapter->FcspTransactionId) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspReceiveChallenge: Failed challenge check, TransId %x RecvTransId %x\n",
                Adapter->FcspTransactionId, tid);
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_BAD_PROTOCOL_MSG);
    }
    const TvFcspKeyEntry* own = TvFcspOwnKey(Adapter);
    if (own == NULL) {
        const UCHAR* n = Adapter->NodeName;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspReceiveChallenge: Failed key check, NN %02x%02x%02x%02x%02x%02x%02x%02x\n",
                n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_AUTHENTICATION);
    }
    const ULONG hash = FcReadBe32(P, 24);
    const ULONG group = FcReadBe32(P, 28);
    const ULONG challengeLength = FcReadBe32(P, 32);
    if (hash != TV_AUTH_HASH_MD5 || challengeLength != TV_FCSP_CHALLENGE_BYTES) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspReceiveChallenge: Failed challenge check, HashId %x ChallengeLength %x\n",
                hash, challengeLength);
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_HASH);
    }
    const ULONG dhLength = FcReadBe32(P, 52);
    // Group and DH length must agree: the null group with no value, or the 1536-bit group with
    // exactly 192 bytes. The value starts at 56 and ends at 248, within the copied message, so
    // TvFcspDhGroup3 reads a full value.
    if (!(group == TV_AUTH_GROUP_NULL && dhLength == 0) &&
        !(group == TV_AUTH_GROUP_1536 && dhLength == TV_AUTH_DH_1536_BYTES)) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspReceiveChallenge: Failed challenge check, DhGroupId %x DhLength %x\n", group,
                dhLength);
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_DH_GROUP);
    }
    const UCHAR* switchChallenge = P + 36;
    // Draws again if the port's challenge equals the switch's. A response depends on transaction
    // ID, key and challenge alone, so with a key shared by both sides equal challenges would give
    // equal responses, and the switch's proof would be no more than the port's own returned.
    do {
        TvFcspGenerateChallenge(Adapter, Adapter->FcspPortChallenge);
    } while (TvFcspSameResponse(Adapter->FcspPortChallenge, switchChallenge));
    UCHAR* m = TvFcspMessage(Adapter);
    UCHAR response[TV_MD5_DIGEST_BYTES];
    // Walks the part of the Reply whose position depends on the group, starting at the DH length.
    // The null group moves it from 32 to 36, the 1536-bit group to 32 + 4 + 192 = 228; the port's
    // challenge length and challenge go there, and the frame ends at 56 or 248.
    ULONG at = 32;
    if (group == TV_AUTH_GROUP_NULL) {
        Adapter->FcspReplyGroup = TV_AUTH_GROUP_NULL;
        // Only the low byte of the transaction ID enters the response: 0x00001001 contributes
        // 0x01. The handlers of Reply and Success make the same cast, and both ends must agree on
        // it.
        TvFcspMD5Response((UCHAR)tid, own->Key, switchChallenge, response);
        TvFcspPutHeader(m, TV_DHCHAP_REPLY, TV_FCSP_REPLY_LENGTH, tid);
        FcWriteBe32(m, at, 0);
        at += 4;
    } else {
        // A fresh private value for this transaction; the port's public value goes in the
        // Reply, and both responses cover their challenge augmented by the shared value.
        UCHAR secret[TV_FCSP_DH_PRIVATE_BYTES];
        UCHAR shared[TV_FCSP_DH_1536_BYTES];
        // Two digests in a row fill the private value. The public value derived from it is written
        // straight into the Reply at offset 36, behind the DH length.
        TvFcspGenerateChallenge(Adapter, secret);
        TvFcspGenerateChallenge(Adapter, secret + TV_FCSP_CHALLENGE_BYTES);
        const BOOLEAN usable = TvFcspDhGroup3(P + 56, secret, m + at + 4, shared);
        // The private value is needed for this one computation, so it is wiped before the result
        // is looked at and both outcomes are covered.
        TvFcspWipe(secret, sizeof(secret));
        if (!usable) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFcspReceiveChallenge: Failed challenge check, DhGroupId %x DhLength %x\n",
                    group, dhLength);
            return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_DH_GROUP);
        }
        Adapter->FcspReplyGroup = TV_AUTH_GROUP_1536;
        UCHAR augmented[TV_MD5_DIGEST_BYTES];
        TvFcspAugment(switchChallenge, shared, augmented);
        TvFcspMD5Response((UCHAR)tid, own->Key, augmented, response);
        // Computed now because the shared value is wiped a few lines below, while the switch's
        // proof arrives only with a later frame. TvFcspReceiveSuccess picks this digest or the
        // plain challenge by FcspReplyGroup.
        TvFcspAugment(Adapter->FcspPortChallenge, shared, Adapter->FcspPortChallengeAugmented);
        TvFcspWipe(augmented, sizeof(augmented));
        TvFcspWipe(shared, sizeof(shared));
        TvFcspPutHeader(m, TV_DHCHAP_REPLY, TV_FCSP_REPLY_1536_LENGTH, tid);
        FcWriteBe32(m, at, TV_AUTH_DH_1536_BYTES);
        at += 4 + TV_AUTH_DH_1536_BYTES;
    }
    // The response sits at the same place for both groups, so length and digest are written once,
    // after the branch has chosen the response.
    FcWriteBe32(m, 12, TV_MD5_DIGEST_BYTES);
    TvFcspPutBytes(m, 16, response, TV_MD5_DIGEST_BYTES);
    TvFcspWipe(response, sizeof(response));
    FcWriteBe32(m, at, TV_FCSP_CHALLENGE_BYTES);
    TvFcspPutBytes(m, at + 4, Adapter->FcspPortChallenge, TV_FCSP_CHALLENGE_BYTES);
    return TvFcspSendMessage(Adapter, name);
}

// Builds and sends DHCHAP_Success, with Response when the peer asked for the port's proof.
static ULONG TvFcspSendSuccess(TvDeviceExtension* Adapter, PCSTR Name, ULONG Tid,
                               const UCHAR* Response) {
    // The region is not cleared here; both callers zeroed it on entry. The length is 4 for the
    // response-length word alone, or 4 + 16 = 20 with a digest.
    UCHAR* m = TvFcspMessage(Adapter);
    TvFcspPutHeader(m, TV_DHCHAP_SUCCESS, Response ? 20 : 4, Tid);
    FcWriteBe32(m, 12, Response ? TV_MD5_DIGEST_BYTES : 0);
    if (Response) {
        TvFcspPutBytes(m, 16, Response, TV_MD5_DIGEST_BYTES);
    }
    return TvFcspSendMessage(Adapter, Name);
}

static VOID TvFcspTraceName(TvDeviceExtension* Adapter, PCSTR Format, const UCHAR* N) {
    TvDebug(TV_DBG_ERROR, Adapter, Format, N[0], N[1], N[2], N[3], N[4], N[5], N[6], N[7]);
}

// The fabric port's key; Format (its name's text) traced when there is none.
static const TvFcspKeyEntry* TvFcspFabricKey(TvDeviceExtension* Adapter, PCSTR Format) {
    // The name comes from the last Negotiate or Challenge of the fabric port. Until one has been
    // taken there may be no match, and callers must treat NULL as a failed authentication.
    const TvFcspKeyEntry* key = TvFcspGetKeyEntry(Adapter->FcspFcPortWWNN);
    if (key == NULL) {
        TvFcspTraceName(Adapter, Format, Adapter->FcspFcPortWWNN);
    }
    return key;
}

// Checks the switch's answer to the port's Challenge. The expected response is built from the
// peer's key and the saved challenge and compared with the one at offset 16. If the Reply carries
// a challenge in return, the port proves itself in the Success with its own key; both keys are
// therefore looked up before anything is compared.
static ULONG TvFcspReceiveReply(TvDeviceExtension* Adapter, const UCHAR* P) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspReceiveReply: [BEG]\n");
    TvZeroMemory(TvFcspMessage(Adapter), TV_FCSP_MSG_BYTES);
    PCSTR name = "TvFcspReceiveReply";
    const ULONG tid = FcReadBe32(P, 8);
    const TvFcspKeyEntry* own = TvFcspOwnKey(Adapter);
    if (own == NULL) {
        TvFcspTraceName(
            Adapter, "TvFcspReceiveReply: Failed key check, NN %02x%02x%02x%02x%02x%02x%02x%02x\n",
            Adapter->NodeName);
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_AUTHENTICATION);
    }
    const ULONG responseLength = FcReadBe32(P, 12);
    if (tid != Adapter->FcspTransactionId || responseLength != TV_MD5_DIGEST_BYTES) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspReceiveReply: Failed ReceiveReply check, Tid %x RecvTid %x RspLen %x\n",
                Adapter->FcspTransactionId, tid, responseLength);
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_FAILURE, TV_AUTH_RJT_AUTHENTICATION);
    }
    const TvFcspKeyEntry* peer = TvFcspFabricKey(
        Adapter,
        "TvFcspReceiveReply: Failed key check, FcspFcPortWWNN %02x%02x%02x%02x%02x%02x%02x%02x\n");
    if (peer == NULL) {
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_AUTHENTICATION);
    }
    const ULONG dhLength = FcReadBe32(P, 32);
    ULONG challengeAt;
    if (dhLength == 0) {
        // The challenge length follows the DH value, if there is one: 32 + 4 = 36 without it, 36 +
        // 192 = 228 with it. Any other DH length would move the field to an unknown place and is
        // rejected.
        challengeAt = 36;
    } else if (dhLength == TV_AUTH_DH_1536_BYTES) {
        challengeAt = 228;
    } else {
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_FAILURE, TV_AUTH_RJT_AUTHENTICATION);
    }
    UCHAR expected[TV_MD5_DIGEST_BYTES];
    TvFcspMD5Response((UCHAR)tid, peer->Key, Adapter->FcspSwitchChallenge, expected);
    const BOOLEAN same = TvFcspSameResponse(expected, P + 16);
    TvFcspWipe(expected, sizeof(expected));
    if (!same) {
        // The values themselves are never traced.
        if (dhLength == 0) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFcspReceiveReply: RNull failed response value check\n");
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFcspReceiveReply: R1536 failed response value check\n");
        }
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_FAILURE, TV_AUTH_RJT_AUTHENTICATION);
    }
    const ULONG challengeLength = FcReadBe32(P, challengeAt);
    // The switch asks for no proof of the port, so the Success goes out with a zero response
    // length.
    if (challengeLength == 0) {
        return TvFcspSendSuccess(Adapter, name, tid, NULL);
    }
    if (challengeLength != TV_FCSP_CHALLENGE_BYTES) {
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_FAILURE, TV_AUTH_RJT_AUTHENTICATION);
    }
    UCHAR response[TV_MD5_DIGEST_BYTES];
    // The challenge bytes follow their length word, at 40 or 232. In the longer form they end at
    // 248, the last byte of the message buffer.
    TvFcspMD5Response((UCHAR)tid, own->Key, P + challengeAt + 4, response);
    const ULONG status = TvFcspSendSuccess(Adapter, name, tid, response);
    TvFcspWipe(response, sizeof(response));
    return status;
}

// The fixed port handle under which both forms of the login below enter the name server.
#define TV_FCSP_NS_HANDLE 0x07FC
#define TV_MBC_LOGIN_FABRIC_PORT 0x006F
#define TV_FCSP_NS_LOGIN_POLLED 2  // TvLoginPublicDevice option of the polled login
#define TV_FCSP_SCR_FULL 3         // SCR function: every state change
#define TV_MBC_SCR 0x0070
#define TV_EVFP_START_INITIATE 0x20

// The name-server login in the form the current mode allows: in a polled transaction directly
// through TvLoginPublicDevice, otherwise as a queued mailbox entry whose completion only gets
// traced. The result is not returned in either case, so the caller goes on regardless.
VOID TvFcspLoginToNameServer24(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspLoginToNameServer24: [BEG]\n");
    if (Adapter->FcspWord & TV_FCSP_POLLED) {
        USHORT loopId = TV_FCSP_NS_HANDLE;
        const UCHAR portId[3] = {0xFF, 0xFF, 0xFC};  // domain, area, AL_PA
        TvLoginPublicDevice(Adapter, &loopId, portId, TV_FCSP_NS_LOGIN_POLLED);
        return;
    }
    TvMailboxWords words = {};
    words[0] = TV_MBC_LOGIN_FABRIC_PORT;
    words[1] = TV_FCSP_NS_HANDLE;
    // Port ID 0xFFFFFC split over two mailboxes, 0x00FF for the high part and 0xFFFC for the low
    // part. The polled branch passes the same ID as three bytes.
    words[2] = 0x00FF;
    words[3] = 0xFFFC;
    TvFcspSendMbxIocb(Adapter, words);
}

// Registers for state changes with the same split as the login: a mailbox entry on the request
// ring at run time, a direct mailbox command while polling. A failure is traced and does not undo
// the authentication.
VOID TvFcspSendChangeRequest(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspSendChangeRequest: [BEG]\n");
    TvMailboxWords words = {};
    words[0] = TV_MBC_SCR;
    words[1] = TV_FCSP_SCR_FULL;
    if (!(Adapter->FcspWord & TV_FCSP_POLLED)) {
        TvFcspSendMbxIocb(Adapter, words);
        return;
    }
    TvMailboxWords out = {};
    if (TvMailboxCommandEx(Adapter, out, 2, 2, words)) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvFcspSendChangeRequest: Succeeded\n");
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspSendChangeRequest: Failed\n");
    }
}

// The port is authenticated: the name-server login, the state-change registration, the EVFP
// exchange when the FC-SP event asked for it, and a port update by the adapter DPC.
static VOID TvFcspAuthenticated(TvDeviceExtension* Adapter) {
    Adapter->FcspWord |= TV_FCSP_AUTHENTICATED;
    // At run time both commands are queued one after the other, so the login is placed on the ring
    // ahead of the registration.
    TvFcspLoginToNameServer24(Adapter);
    TvFcspSendChangeRequest(Adapter);
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) && (Adapter->VPFlags & TV_VPF_EVFP_START)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspReceiveSuccess: Start EVFP process\n");
        TvExchangeVirtualFabricParameters(Adapter, TV_EVFP_START_INITIATE, 0);
    }
    // The port update makes the adapter ready only from the port-updating state, as for the
    // firmware's port-update event; a ready adapter stays ready while it runs.
    Adapter->AdapterFlags |= TV_AF_PORT_UPDATE;
    // Other adapter states are left alone, so the flag set above is the only request for the
    // update in those cases.
    if (Adapter->AdapterState == TV_AS_LINK_UP || Adapter->AdapterState == TV_AS_LOOP_INIT) {
        Adapter->AdapterState = TV_AS_PORT_UPDATE;
    }
}

// Handles the Success that closes a transaction. The peer's key is looked up first and the
// transaction ID checked next. A response, when present, must be 16 bytes and is compared with the
// one expected for the port's challenge; the port then confirms with an empty Success of its own.
static ULONG TvFcspReceiveSuccess(TvDeviceExtension* Adapter, const UCHAR* P) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspReceiveSuccess: [BEG]\n");
    TvZeroMemory(TvFcspMessage(Adapter), TV_FCSP_MSG_BYTES);
    PCSTR name = "TvFcspReceiveSuccess";
    const ULONG tid = FcReadBe32(P, 8);
    const TvFcspKeyEntry* peer = TvFcspFabricKey(
        Adapter,
        "TvFcspReceiveSuccess: Failed key check, FcspFcPortWWNN %02x%02x%02x%02x%02x%02x%02x%02x\n");
    if (peer == NULL) {
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_LOGICAL, TV_AUTH_RJT_AUTHENTICATION);
    }
    if (tid != Adapter->FcspTransactionId) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspReceiveSuccess: Failed RecvSuccess check, TransId %x RecvTransId %x\n",
                Adapter->FcspTransactionId, tid);
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_FAILURE, TV_AUTH_RJT_AUTHENTICATION);
    }
    const ULONG responseLength = FcReadBe32(P, 12);
    if (responseLength == 0) {
        Adapter->FcspWord |= TV_FCSP_AUTHENTICATED;
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFcspReceiveSuccess: Switch's Authentication Sequence is successfully finished!\n");
        TvFcspAuthenticated(Adapter);
        return TV_FCSP_SENT;
    }
    if (responseLength != TV_MD5_DIGEST_BYTES) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspReceiveSuccess: Failed RecvSuccess check RespLen %x\n", responseLength);
        return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_FAILURE, TV_AUTH_RJT_AUTHENTICATION);
    }
    UCHAR expected[TV_MD5_DIGEST_BYTES];
    TvFcspMD5Response((UCHAR)tid, peer->Key,
                      Adapter->FcspReplyGroup == TV_AUTH_GROUP_NULL
                          ? Adapter->FcspPortChallenge
                          : Adapter->FcspPortChallengeAugmented,
                      expected);
    const BOOLEAN same = TvFcspSameResponse(expected, P + 16);
    TvFcspWipe(expected, sizeof(expected));
    if (!same) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspReceiveSuccess: Failed response value check\n");
        // With this flag set, a differing response is traced and the exchange continues as if it
        // had matched; without it, the mismatch ends in a reject.
        if (!(Adapter->FcspWord & TV_FCSP_IGNORE_MISCOMPARE)) {
            return TvFcspReject(Adapter, name, tid, TV_AUTH_RJT_FAILURE,
                                TV_AUTH_RJT_AUTHENTICATION);
        }
        TvDebug(
            TV_DBG_ALWAYS, Adapter,
            "TvFcspReceiveSuccess: Ignore this error on purpose for a switch whose response differs\n");
    }
    const ULONG status = TvFcspSendSuccess(Adapter, name, tid, NULL);
    // The port counts as authenticated only once its own Success has gone out, so a failed send
    // leaves the login and the port update undone.
    if (status == TV_FCSP_SENT) {
        Adapter->FcspWord |= TV_FCSP_AUTHENTICATED;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspReceiveSuccess: HBA's Authentication Sequence is successfully finished\n");
        TvFcspAuthenticated(Adapter);
    }
    return status;
}

// Entry point for received AUTH_ELS frames, at run time and from the polling loop. It accepts the
// link service, checks that the message fits an open transaction and passes it to the handler for
// its code. The two flags in FcspWord tell whether a transaction is open and who began it; the
// polling loop runs for as long as one of them is set.
ULONG TvFcspReceiveAuthentication(TvDeviceExtension* Adapter, const UCHAR* Pure, const UCHAR* Msg) {
    const UCHAR* p = Msg + TV_FCSP_RCV_OFFSET;
    const UCHAR code = p[2];
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspReceiveAuthentication: [BEG] [MsgCode %x]\n", code);
    if (p[0] != TV_ELS_AUTH) {
        // Other link services are the received-ELS path's; not part of this transaction.
        return TV_FCSP_SENT;
    }
    Adapter->FcspRemoteHandle = FcReadLe16(Pure, TV_PURE_HANDLE);
    // The accept goes out before the message is judged, so a message that is then aborted or
    // rejected has had its link service answered too.
    TvFcspSendAcceptMsIocb(Adapter, Pure);
    // With no transaction open, only a Negotiate may start one. A late Challenge, Reply or Success
    // is accepted as a link service but changes no flags and gets no authentication answer.
    if (!(Adapter->FcspWord & (TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED)) &&
        code != TV_AUTH_NEGOTIATE) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFcspReceiveAuthentication: Sequence is initiated from switch with wrong [MsgCode %x], abort sequence\n",
            code);
        return TV_FCSP_ENDED;
    }
    ULONG status;
    switch (code) {
        case TV_AUTH_REJECT:
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFcspReceiveAuthentication: Receive AUTH_REJECT, reason %x, explanation %x\n",
                    p[12], p[13]);
            // A reject from the other side is not answered; clearing both flags ends the
            // transaction and, with it, the polling loop.
            Adapter->FcspWord &= (USHORT) ~(TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED);
            return TV_FCSP_ENDED;
        case TV_AUTH_NEGOTIATE:
            status = TvFcspReceiveNegotiate(Adapter, p);
            break;
        case TV_AUTH_DONE:
            Adapter->FcspWord &= (USHORT) ~(TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED);
            return TV_FCSP_SENT;
        case TV_DHCHAP_CHALLENGE:
            status = TvFcspReceiveChallenge(Adapter, p);
            break;
        case TV_DHCHAP_REPLY:
            status = TvFcspReceiveReply(Adapter, p);
            break;
        case TV_DHCHAP_SUCCESS:
            status = TvFcspReceiveSuccess(Adapter, p);
            // A Success is the last message the port waits for, so the transaction is closed
            // whether or not the handler was satisfied. Whether the port is authenticated is
            // recorded separately in TV_FCSP_AUTHENTICATED.
            Adapter->FcspWord &= (USHORT) ~(TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED);
            break;
        default:
            status = TvFcspSendReject(Adapter, FcReadBe32(p, 8));
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFcspReceiveAuthentication: Failed unknown [MsgCode %x]\n", code);
            break;
    }
    // Closes the transaction after a failed send. A handler that sent a reject returns
    // TV_FCSP_SENT and skips this, because TvFcspReject has already cleared the flags.
    if (status != TV_FCSP_SENT) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvFcspReceiveAuthentication: Failed [MsgCode %x] retStatus %x\n", code, status);
        Adapter->FcspWord &= (USHORT) ~(TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED);
    }
    return status;
}

// ---- polled transaction ------------------------------------------------------------------------

#define TV_FCSP_POLL_STALL_US 10
// Each step stalls 10 microseconds, so 200000 steps are 2 seconds for each second of R_A_TOV.
#define TV_FCSP_POLLS_PER_RATOV 200000  // steps per second of R_A_TOV, twice over
#define TV_FCSP_POLLS_EXTRA 100000      // and one more second
// Frame bytes in the first entry and in each continuation. A continuation is a 64-byte ring entry
// less its 4-byte header, hence 60.
#define TV_PURE_FIRST_BYTES 44
#define TV_CONT_BYTES 60
#define TV_FCSP_FRAME_HEADER_BYTES 24
#define TV_FCSP_FRAME_BYTES (TV_FCSP_FRAME_HEADER_BYTES + TV_FCSP_MSG_BYTES)

static TvQueueDescriptor* TvFcspQueue0(TvDeviceExtension* Adapter) {
    return &Adapter->QueueDescriptors[0];
}

static UCHAR* TvFcspRingEntry(TvQueueDescriptor* Queue, USHORT Index) {
    return Queue->ResponseRing + (ULONG)Index * TV_RING_ENTRY_BYTES;
}

// A ring slot whose last word still holds the marker has not been written by the firmware. A slot
// is read only after this test fails, and TvFcspConsume puts the marker back when the slot is done
// with.
static BOOLEAN TvFcspUnwritten(const UCHAR* Entry) {
    return (BOOLEAN)(FcReadLe32(Entry, TV_RING_ENTRY_BYTES - 4) == TV_RESPONSE_UNWRITTEN);
}

// Must come before the out pointer is handed to the firmware. A marker restored after that could
// land on a new entry, and one left out would make the old entry look like a new one.
static VOID TvFcspConsume(UCHAR* Entry) {
    FcWriteLe32(Entry, TV_RING_ENTRY_BYTES - 4, TV_RESPONSE_UNWRITTEN);
}

// The number of 10-microsecond steps one poll may spend. With RATov = 10 it is 10 * 200000 +
// 100000 = 2100000 steps, or 21 seconds of stalls. RATov has at most 8 bits, so the product fits
// in a ULONG.
static ULONG TvFcspPollBudget(TvDeviceExtension* Adapter) {
    return (ULONG)Adapter->RATov * TV_FCSP_POLLS_PER_RATOV + TV_FCSP_POLLS_EXTRA;
}

// Collects the frame of the PURE entry Pure and its continuations from queue 0 into Msg
// (payload from offset 4); the queue's position is just past Pure. With Budget, a continuation
// not yet written is waited for and the wait draws on *Budget (polled transaction); without it
// the set has arrived whole (the response path checked it) and an unwritten entry ends the copy.
// A continuation of another type, an empty budget or more than 24 + 248 bytes end the copy, and
// the set's remaining continuations are consumed and dropped.
static VOID TvFcspCollect(TvDeviceExtension* Adapter, const UCHAR* Pure, UCHAR* Msg,
                          ULONG* Budget) {
    TvQueueDescriptor* q = TvFcspQueue0(Adapter);
    UCHAR frame[TV_FCSP_FRAME_BYTES];
    TvZeroMemory(frame, sizeof(frame));
    // The low 12 bits give the frame size, with the 24-byte frame header counted. A frame of 76
    // bytes has 44 in the first entry and the other 32 in one continuation, so its entry count is
    // 2.
    const ULONG total = FcReadLe16(Pure, 12) & 0x0FFF;
    ULONG kept = total < TV_PURE_FIRST_BYTES ? total : TV_PURE_FIRST_BYTES;
    TvFcspPutBytes(frame, 0, Pure + TV_PURE_FRAME, kept);
    ULONG remaining = total - kept;
    ULONG entries = Pure[1];
    TvDebug(
        TV_DBG_FLOW, Adapter,
        "TvFcspRetrieveReceivedMessage24: PURE_IOCB: entryCount %x entryType %x totalBytes %x noBytes %x Buf %x\n",
        entries, Pure[0], total, kept, 0);
    if (remaining != 0 && entries <= 1) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvFcspRetrieveReceivedMessage24: PURE_IOCB: entryCount %x is 0, but totalBytes %x > 0, inconsistent info\n",
            entries, total);
    }
    if (entries > TV_RESPONSE_RING_ENTRIES) {
        entries = 1;  // not a set this ring can hold
    }
    while (remaining != 0 && entries > 1) {
        UCHAR* e = TvFcspRingEntry(q, q->ResponseOut);
        // A NULL budget skips the wait altogether. Otherwise the same budget is drawn on by all
        // continuations of the set, so a long set gets no more time than a short one.
        while (Budget != NULL && TvFcspUnwritten(e) && *Budget != 0) {
            StorPortStallExecution(TV_FCSP_POLL_STALL_US);
            (*Budget)--;
        }
        if (TvFcspUnwritten(e)) {
            break;
        }
        if (e[0] != TV_ET_STATUS_CONTINUATION) {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvFcspRetrieveReceivedMessage24: entryCount %x totalBytes %x invalid status cont type %x\n",
                entries, total, e[0]);
            break;
        }
        TvAdvanceResponseOut(q);
        const ULONG n = remaining < TV_CONT_BYTES ? remaining : TV_CONT_BYTES;
        // Bytes beyond the 272-byte buffer are dropped while their entries are still consumed. For
        // a 300-byte frame kept goes 44, 104, 164, 224; the next entry adds only 48 to reach 272,
        // and the last one, with 16 bytes left, adds none. Remaining falls by the full n each
        // time, which keeps the queue position in step with the set.
        const ULONG room = kept < sizeof(frame) ? sizeof(frame) - kept : 0;
        TvFcspPutBytes(frame, kept, e + 4, n < room ? n : room);
        kept += n < room ? n : room;
        remaining -= n;
        entries--;
        TvDebug(
            TV_DBG_FLOW, Adapter,
            "TvFcspRetrieveReceivedMessage24: CONT_IOCB: entryCount %x entryType %x totalBytes %x noBytes %x Buf %x\n",
            entries, e[0], total, n, kept);
        TvFcspConsume(e);
    }
    // The firmware stores the frame as little-endian words: each 4-byte group is reversed.
    for (ULONG at = 0; at + 4 <= sizeof(frame); at += 4) {
        // Read little-endian and written back big-endian, the stored bytes 04 03 02 01 become 01
        // 02 03 04. The handlers rely on this, as they read their fields big-endian.
        const ULONG w = FcReadLe32(frame, at);
        FcWriteBe32(frame, at, w);
    }
    // Zeroed first so that a short frame leaves zeros behind its end. The handlers read lengths at
    // fixed offsets such as 32 and 52, and for a field that never arrived they find 0.
    TvZeroMemory(Msg, TV_FCSP_RCV_BYTES);
    TvFcspPutBytes(Msg, TV_FCSP_RCV_OFFSET, frame + TV_FCSP_FRAME_HEADER_BYTES, TV_FCSP_MSG_BYTES);
    TvFcspWipe(frame, sizeof(frame));
    Adapter->FcspRemoteHandle = FcReadLe16(Pure, TV_PURE_HANDLE);
}

// Response-path form: no budget, so it never stalls. The queue's out index must already be past
// Pure, with the continuations next in the ring.
VOID TvFcspRetrieveReceivedMessage24(TvDeviceExtension* Adapter, PUCHAR Pure, PUCHAR Msg) {
    TvFcspCollect(Adapter, Pure, Msg, NULL);
}

// Looks only at the link service code in the first entry, so the path can be chosen before the
// continuations are collected.
BOOLEAN TvFcspIsAuthFrame(const UCHAR* Pure) {
    return (BOOLEAN)(Pure[TV_PURE_ELS_CODE] == TV_ELS_AUTH);
}

// TRUE once every entry of the set that begins at Entry is written, waiting within *Budget.
static BOOLEAN TvFcspWaitWholeSet(TvQueueDescriptor* Queue, const UCHAR* Entry, ULONG* Budget) {
    const ULONG count = Entry[1];
    // A single entry has already been seen as written by the caller.
    if (count <= 1 || count > TV_RESPONSE_RING_ENTRIES) {
        return TRUE;  // a count no ring holds is the received-ELS path's to refuse
    }
    const ULONG index = (ULONG)((Entry - Queue->ResponseRing) / TV_RING_ENTRY_BYTES);
    // The set may wrap round the end of the ring: three entries that begin in the last slot R - 1
    // of an R-slot ring end in slot (R - 1 + 2) % R = 1. Only this last slot is watched, which
    // relies on the firmware writing a set in order.
    const UCHAR* last =
        TvFcspRingEntry(Queue, (USHORT)((index + count - 1) % TV_RESPONSE_RING_ENTRIES));
    while (TvFcspUnwritten(last) && *Budget != 0) {
        StorPortStallExecution(TV_FCSP_POLL_STALL_US);
        (*Budget)--;
    }
    return (BOOLEAN)!TvFcspUnwritten(last);
}

// Polled transaction only (start-up, when no other work uses queue 0). A received ELS other than
// AUTH_ELS met on the way is handed whole to the received-ELS path and the poll goes on.
ULONG TvFcspPollingForPureIocb(TvDeviceExtension* Adapter, UCHAR* Entry, UCHAR* Msg) {
    TvQueueDescriptor* q = TvFcspQueue0(Adapter);
    // One budget covers the whole call: the wait for the first entry, the continuations and any
    // other link services handled on the way. Such traffic therefore can't extend the poll without
    // limit.
    ULONG budget = TvFcspPollBudget(Adapter);
    for (;;) {
        UCHAR* e = TvFcspRingEntry(q, q->ResponseOut);
        while ((TvFcspUnwritten(e) || e[0] != TV_ET_PURE2) && budget != 0) {
            StorPortStallExecution(TV_FCSP_POLL_STALL_US);
            budget--;
            e = TvFcspRingEntry(q, q->ResponseOut);
        }
        if (TvFcspUnwritten(e) || e[0] != TV_ET_PURE2) {
            break;
        }
        if (TvFcspIsAuthFrame(e)) {
            // The entry is copied out before its slot is released, since the caller still needs
            // the handle, exchange address and source ID for the accept. TvFcspCollect works from
            // that copy and expects the out index to be past the first entry already.
            TvAdvanceResponseOut(q);
            TvFcspPutBytes(Entry, 0, e, TV_RING_ENTRY_BYTES);
            TvFcspConsume(e);
            TvFcspCollect(Adapter, Entry, Msg, &budget);
            // The firmware learns the new out index only now, after the first entry and the
            // continuations taken have had their markers restored.
            TvUpdateRspQueueOutPointer(Adapter, q);
            TvWriteRegister24(Adapter, TV_REG_HCCR, TV_HCCR_CLEAR_RISC_INTERRUPT);
            KeMemoryBarrier();
            return 0;
        }
        // The received-ELS path has no budget to wait with, so the set must be complete before it
        // is handed over. If the time runs out first, the poll ends as a timeout.
        if (!TvFcspWaitWholeSet(q, e, &budget)) {
            break;
        }
        TvAdvanceResponseOut(q);
        TvRcvElsPt24(Adapter, e);
        TvFcspConsume(e);
        TvUpdateRspQueueOutPointer(Adapter, q);
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvFcspPollingForPureIocb: timeout occurs, no pure IOCB is received\n");
    Adapter->FcspWord &= (USHORT)~TV_FCSP_EVENT_HANDLED;
    return 1;
}

// Runs a whole authentication by polling. It reads the timeout from the firmware, sends a
// Negotiate unless the switch has begun, then handles one frame after another until no transaction
// is open or a step fails. It clears TV_FCSP_POLLED on every way out and never sets it, so polled
// sending must be switched on before the call.
VOID TvFcspStartAuthentication(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvFcspStartAuthentication: [BEG]\n");
    TvMailboxWords in = {};
    TvMailboxWords out = {};
    in[0] = TV_MBC_GET_RETRY_COUNT;
    if (!TvMailboxCommandEx(Adapter, out, 1, 8, in)) {
        Adapter->FcspWord &= (USHORT)~TV_FCSP_POLLED;
        if (out[0] == 0xF000) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFcspStartAuthentication: MBOX_CMD_GET_RETRY_COUNT fatal error\n");
        } else {
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvFcspStartAuthentication: MBOX_CMD_GET_RETRY_COUNT failed %x MB1 %x MB3 %x MB6 %x\n",
                out[0], out[1], out[3], out[6]);
        }
        return;
    }
    // Mailbox 3 is divided by 10 to give the whole seconds that TvFcspPollBudget works with: 100
    // becomes 10. This has to be set before the first poll, which takes its time limit from it.
    Adapter->RATov = (UCHAR)(out[3] / 10);
    // When the switch has already started a transaction, the port sends no Negotiate of its own
    // and goes straight to waiting for the switch's next frame.
    if (!(Adapter->FcspWord & TV_FCSP_SWITCH_STARTED)) {
        const ULONG status = TvFcspSendAuthNegotiate(Adapter);
        if (status != TV_FCSP_SENT) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFcspStartAuthentication: Failed TvFcspSendAuthNegotiate status %x\n",
                    status);
            Adapter->FcspWord &= (USHORT) ~(TV_FCSP_NEGOTIATE_SENT | TV_FCSP_POLLED);
            TvDebug(TV_DBG_ERROR, Adapter, "TvFcspStartAuthentication: Failed authentication\n");
            return;
        }
    }
    UCHAR entry[TV_RING_ENTRY_BYTES];
    UCHAR msg[TV_FCSP_RCV_BYTES];
    // The dispatcher clears these flags on a reject, a Done, a Success or a failed send, and that
    // is what ends the loop. In a port-started exchange the first pass normally handles the
    // Challenge and the second the Success.
    while (Adapter->FcspWord & (TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED)) {
        if (TvFcspPollingForPureIocb(Adapter, entry, msg) != 0) {
            break;
        }
        const ULONG status = TvFcspReceiveAuthentication(Adapter, entry, msg);
        if (status != TV_FCSP_SENT) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvFcspStartAuthentication: TvFcspReceiveAuthentication failed status %x\n",
                    status);
            break;
        }
    }
    // The wait is over, answered or not: no transaction stays open behind it.
    Adapter->FcspWord &=
        (USHORT) ~(TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED | TV_FCSP_POLLED);
    // The verdict comes from the authenticated bit and not from the last status, because a sent
    // reject also returns TV_FCSP_SENT and ends the loop in the ordinary way.
    if (!(Adapter->FcspWord & TV_FCSP_AUTHENTICATED)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFcspStartAuthentication: Failed authentication\n");
    }
}
