// The DH-CHAP engine's own records and routines: the protocol state of a transaction inside an
// authentication entry, the AUTH_ELS wire images, the DH groups and the big-number pool, and the
// builders, checks and computations of each message. What other layers use is in
// mgmt/mgmt_services.h.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include "crvstor/mgmt/mgmt_services.h"

// Entry flags beyond those the registry reader sets (mgmt_services.h).
#define CRV_AUTH_PEER_ASKS_SECURITY 0x0008
#define CRV_AUTH_BIDIRECTIONAL 0x0010  // in this transaction
#define CRV_AUTH_INITIATOR 0x0020
#define CRV_AUTH_NO_CALLBACK 0x0040
#define CRV_AUTH_REAUTH_REQUESTED 0x0080
#define CRV_AUTH_MESSAGE_WAITING 0x0100
#define CRV_AUTH_BOUND 0x0200
#define CRV_AUTH_AUTHENTICATED 0x1000

// AUTH_ELS.
#define CRV_AUTH_ELS_COMMAND 0x90
#define CRV_AUTH_ELS_HEADER_LENGTH 12
#define CRV_AUTH_ELS_FRAME_MAX 512
#define CRV_AUTH_PROTOCOL_VERSION 1
#define CRV_AUTH_MSG_REJECT 0x0A
#define CRV_AUTH_MSG_NEGOTIATE 0x0B
#define CRV_AUTH_MSG_DONE 0x0C
#define CRV_AUTH_MSG_CHALLENGE 0x10
#define CRV_AUTH_MSG_REPLY 0x11
#define CRV_AUTH_MSG_SUCCESS 0x12

// Payload fields.
#define CRV_AUTH_NAME_TAG 1
#define CRV_AUTH_NAME_LENGTH 8
#define CRV_AUTH_PROTOCOL_DHCHAP 1
#define CRV_AUTH_TAG_HASH_LIST 1
#define CRV_AUTH_TAG_DH_GROUP_LIST 2
#define CRV_AUTH_WIRE_MD5 5
#define CRV_AUTH_WIRE_SHA1 6

// Selected hash and group as the entry and the policy number them.
#define CRV_AUTH_HASH_MD5 1
#define CRV_AUTH_HASH_SHA1 2
#define CRV_AUTH_GROUP_NULL 1
#define CRV_AUTH_GROUP_LAST 5  // FC-SP group 4
#define CRV_AUTH_HASH_PRIORITIES 4
#define CRV_AUTH_GROUP_PRIORITIES 8

// Results of the checks; the engine sends them as AUTH_Reject explanations.
#define CRV_AUTH_OK 0
#define CRV_AUTH_NO_DHCHAP 1
#define CRV_AUTH_NO_GROUP 2
#define CRV_AUTH_NO_HASH 3
#define CRV_AUTH_RESPONSE_FAILED 5
#define CRV_AUTH_BAD_PAYLOAD 6

#define CRV_AUTH_CHALLENGE_MAX 20
#define CRV_AUTH_EXPONENT_LENGTH 16
#define CRV_AUTH_DH_VALUE_MAX 256

// The AUTH_ELS header, big-endian fields.
#pragma pack(push, 1)
struct CrvAuthElsHeader {
    UCHAR command;  // CRV_AUTH_ELS_COMMAND
    UCHAR flags;
    UCHAR messageCode;
    UCHAR version;
    UCHAR messageLength[4];  // payload bytes after the header
    UCHAR transactionId[4];
};
#pragma pack(pop)
static_assert(sizeof(CrvAuthElsHeader) == CRV_AUTH_ELS_HEADER_LENGTH);

// The protocol state of a transaction, laid out in the entry's protocolState.
struct CrvAuthProtocolState {
    UCHAR protocol;  // CRV_AUTH_PROTOCOL_DHCHAP once selected
    UCHAR hash;      // CRV_AUTH_HASH_*
    UCHAR group;     // CRV_AUTH_GROUP_NULL .. CRV_AUTH_GROUP_LAST
    UCHAR reserved;
    ULONG hashLength;                            // 16 or 20
    UCHAR challenge[CRV_AUTH_CHALLENGE_MAX];     // Ch1, received or sent
    UCHAR ownChallenge[CRV_AUTH_CHALLENGE_MAX];  // Ch2 of the bidirectional direction
    UCHAR responseReceived[CRV_AUTH_CHALLENGE_MAX];
    UCHAR responseComputed[CRV_AUTH_CHALLENGE_MAX];
    UCHAR exponent[CRV_AUTH_EXPONENT_LENGTH];
    UCHAR ownDh[CRV_AUTH_DH_VALUE_MAX];
    UCHAR peerDh[CRV_AUTH_DH_VALUE_MAX];  // the peer's value, then the shared key Z in place
    USHORT ownDhLength;
    USHORT peerDhLength;
};
static_assert(sizeof(CrvAuthProtocolState) == sizeof(((CrvAuthEntry*)0)->protocolState));

inline CrvAuthProtocolState* CrvAuthState(CrvAuthEntry* Entry) {
    return reinterpret_cast<CrvAuthProtocolState*>(Entry->protocolState);
}

// One row of the DH group table: the group identifier big-endian, the prime's length in bytes
// little-endian, the prime big-endian.
struct CrvDhGroupRow {
    UCHAR groupId[4];
    ULONG primeLength;
    UCHAR prime[CRV_AUTH_DH_VALUE_MAX];
};
static_assert(sizeof(CrvDhGroupRow) == 264);

extern const CrvDhGroupRow CrvDhGroups[CRV_AUTH_DH_GROUPS];

// The extension an entry computes with: the one its base carries; none while unbound.
CrvAuthExtension* CrvAuthEntryExtension(CrvAuthEntry* Entry);

// PASSIVE. Makes the pool's numbers, its context and each group's Montgomery context; FALSE
// (and nothing kept) when libcrypto cannot.
BOOLEAN CrvAuthInitBigNumPool(CrvAuthBigNumPool* Pool);
// PASSIVE. Clears and frees everything the pool holds.
void CrvAuthFreeBigNumPool(CrvAuthBigNumPool* Pool);

// g^x mod p of the entry's group and exponent into Output, padded to a multiple of 4 bytes;
// returns its length, 0 when the pool runs out or the group has no prime.
ULONG makeDHValue(CrvAuthEntry* Entry, PUCHAR Output);
// Replaces the peer's value by Z = peer^x mod p, left-padded to the prime length; returns that
// length, 0 when the pool runs out.
ULONG makeDHKey(CrvAuthEntry* Entry, PUCHAR Buffer);

// 16 bytes for kind CRV_AUTH_HASH_MD5, 20 otherwise, from the kernel's random source.
void makeAuthRandomBytes(CrvAuthEntry* Entry, PUCHAR Output, ULONG Kind);

// Builders: the message payload after the AUTH_ELS header; each returns its length.
ULONG buildAuthNegotiate(CrvAuthEntry* Entry, PUCHAR Payload);
ULONG buildDhchapChallenge(CrvAuthEntry* Entry, PUCHAR Payload);
ULONG buildDhchapReply(CrvAuthEntry* Entry, PUCHAR Payload);
ULONG buildDhchapSuccess(CrvAuthEntry* Entry, PUCHAR Payload);

// Checks: CRV_AUTH_OK or the result code. Negotiate and Challenge take the payload after the
// sender's name; Reply and Success the whole message payload.
ULONG processAuthNegotiate(CrvAuthEntry* Entry, const UCHAR* Payload, ULONG Length);
ULONG processDhchapChallenge(CrvAuthEntry* Entry, const UCHAR* Payload, ULONG Length);
ULONG processDhchapReply(CrvAuthEntry* Entry, const UCHAR* Payload, ULONG Length);
ULONG processDhchapSuccess(CrvAuthEntry* Entry, const UCHAR* Payload, ULONG Length);
