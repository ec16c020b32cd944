// DH-CHAP message payloads: the builders of AUTH_Negotiate, DHCHAP_Challenge, DHCHAP_Reply and
// DHCHAP_Success, the checks of each received payload, the responses and the random bytes
// behind challenges and exponents. Runs in the engine's serialised contexts; reads a received
// payload only within the length it is given and writes only the entry and the caller's buffer.
#include <bcrypt.h>
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/fcport/objects.h"
#include "crvstor/mgmt/auth/auth.h"
#include "crvstor/mgmt/hash/hash.h"

#define CRV_MBX_READ_STATUS 0x0E
#define CRV_MBX_COMMAND_BYTE 1

// The fallback seed's own counter (the FCF tie-break keeps another); plain increments.
static ULONG CrvAuthRandomCalls;

// Any value other than MD5 yields the SHA-1 length, so the hash has to be validated before this is
// called. The results are 16 bytes for MD5 and 20 for SHA-1.
static ULONG CrvAuthHashLength(UCHAR Hash) {
    return Hash == CRV_AUTH_HASH_MD5 ? CRV_MD5_DIGEST_LENGTH : CRV_SHA1_DIGEST_LENGTH;
}

// Maps a wire identifier to the driver's own hash number. An unknown identifier gives 0, which is
// also the end mark of a priority list, so callers must treat 0 as no hash and not look it up.
static UCHAR CrvAuthHashFromWire(ULONG Identifier) {
    if (Identifier == CRV_AUTH_WIRE_MD5) {
        return CRV_AUTH_HASH_MD5;
    }
    return Identifier == CRV_AUTH_WIRE_SHA1 ? CRV_AUTH_HASH_SHA1 : 0;
}

// Whether Value is among the first Count priority bytes, which end at the first 0.
static BOOLEAN CrvAuthPriorityHas(const UCHAR* Priorities, ULONG Count, UCHAR Value) {
    // The Count test comes first because a completely filled list has no closing 0 to stop at.
    for (ULONG i = 0; i < Count && Priorities[i] != 0; i++) {
        if (Priorities[i] == Value) {
            return TRUE;
        }
    }
    return FALSE;
}

static BOOLEAN CrvAuthSecretsEqual(const CrvAuthEntry* Entry) {
    // The lengths are compared first, so the byte comparison runs only over a length both secrets
    // share. Two empty secrets count as equal.
    return Entry->localSecret.length == Entry->remoteSecret.length &&
           RtlEqualMemory(Entry->localSecret.data, Entry->remoteSecret.data,
                          Entry->localSecret.length);
}

// Caps the stored length at the size limit, so that hashing a secret does not run past
// CRV_AUTH_SECRET_MAX bytes even if the length field holds more.
static ULONG CrvAuthSecretLength(const CrvAuthSecret* Secret) {
    return Secret->length <= CRV_AUTH_SECRET_MAX ? Secret->length : CRV_AUTH_SECRET_MAX;
}

// H(T || secret || challenge), or with a DH group H(T || secret || H(challenge || Z)).
static void CrvAuthComputeResponse(CrvAuthEntry* Entry, const CrvAuthSecret* Secret,
                                   const UCHAR* Challenge, PUCHAR Response) {
    CrvAuthProtocolState* state = CrvAuthState(Entry);
    // Only the low byte of the transaction identifier enters the hash: 0xFFFFFE37 contributes
    // 0x37. Both sides must use the same transaction identifier or the responses differ.
    UCHAR t = (UCHAR)Entry->transactionId;
    ULONG length = state->hashLength;
    UCHAR augmented[CRV_AUTH_CHALLENGE_MAX];
    const UCHAR* challenge = Challenge;
    // With a DH group, peerDh must already hold the shared key Z and not the peer's public value.
    // Callers therefore run makeDHKey before they come here.
    if (state->group != CRV_AUTH_GROUP_NULL) {
        if (state->hash == CRV_AUTH_HASH_MD5) {
            MD5Hash2(augmented, Challenge, length, state->peerDh, state->peerDhLength);
        } else {
            SHA1Hash2(augmented, Challenge, length, state->peerDh, state->peerDhLength);
        }
        // The augmented challenge is a digest of the same hash, so it has the same length as the
        // challenge it replaces and length stays right for the final hash.
        challenge = augmented;
    }
    if (state->hash == CRV_AUTH_HASH_MD5) {
        MD5HashId(Response, t, Secret->data, CrvAuthSecretLength(Secret), challenge, length);
    } else {
        SHA1HashId(Response, t, Secret->data, CrvAuthSecretLength(Secret), challenge, length);
    }
    // The buffer may hold a digest derived from the shared key. RtlSecureZeroMemory is used
    // because a plain clear of a dying local may be optimised away.
    RtlSecureZeroMemory(augmented, sizeof(augmented));
}

// Whether the peer's response matches the one expected with the remote secret. Never against an
// unset secret, which anyone could compute, nor with both secrets the same.
static BOOLEAN CrvAuthVerify(CrvAuthEntry* Entry, const UCHAR* Challenge, const UCHAR* Received) {
    if ((Entry->flags & CRV_AUTH_REMOTE_SECRET_SET) == 0 || CrvAuthSecretsEqual(Entry)) {
        return FALSE;
    }
    UCHAR expected[CRV_AUTH_CHALLENGE_MAX];
    CrvAuthComputeResponse(Entry, &Entry->remoteSecret, Challenge, expected);
    // Only hashLength bytes are compared, because the computation fills no more than that: with
    // MD5, 16 bytes of the buffer are meaningful.
    BOOLEAN match = RtlEqualMemory(expected, Received, CrvAuthState(Entry)->hashLength);
    RtlSecureZeroMemory(expected, sizeof(expected));
    return match;
}

// Kind chooses the amount as well as the fallback hash: 16 bytes for MD5, 20 for anything else.
// Output must have that much room. The DH exponents are requested with the MD5 kind simply to get
// 16 bytes, whatever hash was negotiated.
void makeAuthRandomBytes(CrvAuthEntry* Entry, PUCHAR Output, ULONG Kind) {
    ULONG length = Kind == CRV_AUTH_HASH_MD5 ? CRV_MD5_DIGEST_LENGTH : CRV_SHA1_DIGEST_LENGTH;
    if (NT_SUCCESS(BCryptGenRandom(NULL, Output, length, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return;
    }
    // Fallback: the tick count mixed with the seed's address, the counter and, when the
    // management mailbox last held READ_STATUS, two of its status words. No command is issued.
    CrvAuthRandomCalls++;
    ULONG mix = 0;
    CrvAuthExtension* extension = CrvAuthEntryExtension(Entry);
    if (extension != NULL && extension->adapter != NULL) {
        const UCHAR* mailbox = extension->adapter->mailboxBuffer;
        if (mailbox[CRV_MBX_COMMAND_BYTE] == CRV_MBX_READ_STATUS) {
            // The counter picks a pair of neighbouring words, the first from 3 to 11. On the first
            // fallback call the counter is 1, so words 4 and 5 are read, at byte offsets 16 and
            // 20.
            ULONG word = (CrvAuthRandomCalls % 9) + 3;
            mix = FcReadLe32(mailbox, 4 * word) ^ FcReadLe32(mailbox, 4 * (word + 1));
        }
    }
    UCHAR bytes[CRV_RANDOM_SEED_LENGTH];
    CrvRandomTickSeed(CrvAuthRandomCalls, mix, bytes);
    // The seed is hashed so that the fallback fills exactly as many bytes as the system source
    // would have: 16 or 20.
    if (Kind == CRV_AUTH_HASH_MD5) {
        MD5Hash(bytes, sizeof(bytes), Output);
    } else {
        SHA1Hash(bytes, sizeof(bytes), Output);
    }
}

// ---- builders ----

static ULONG CrvAuthPutName(CrvAuthEntry* Entry, PUCHAR Payload) {
    FcWriteBe16(Payload, 0, CRV_AUTH_NAME_TAG);
    FcWriteBe16(Payload, 2, CRV_AUTH_NAME_LENGTH);
    RtlCopyMemory(Payload + 4, Entry->localWwpn, CRV_AUTH_NAME_LENGTH);
    return 4 + CRV_AUTH_NAME_LENGTH;
}

// Returns the payload length. The two length fields and list counts are known only once the lists
// are written, so their offsets are remembered and filled in afterwards. Payload must have room
// for the name and both lists at their longest.
ULONG buildAuthNegotiate(CrvAuthEntry* Entry, PUCHAR Payload) {
    const CrvAuthPolicy* policy = &Entry->policy;
    ULONG offset = CrvAuthPutName(Entry, Payload);
    FcWriteBe32(Payload, offset, 1);  // usable protocols
    ULONG parameterLengthAt = offset + 4;
    offset += 8;
    FcWriteBe32(Payload, offset, CRV_AUTH_PROTOCOL_DHCHAP);
    offset += 4;

    FcWriteBe16(Payload, offset, CRV_AUTH_TAG_HASH_LIST);
    ULONG countAt = offset + 2;
    offset += 4;
    USHORT count = 0;
    for (ULONG i = 0; i < CRV_AUTH_HASH_PRIORITIES && policy->hashPriority[i] != 0; i++) {
        UCHAR hash = policy->hashPriority[i];
        // Values the driver does not know are skipped without ending the list, so count can be
        // lower than the number of configured entries.
        if (hash == CRV_AUTH_HASH_MD5 || hash == CRV_AUTH_HASH_SHA1) {
            FcWriteBe32(Payload, offset,
                        hash == CRV_AUTH_HASH_MD5 ? CRV_AUTH_WIRE_MD5 : CRV_AUTH_WIRE_SHA1);
            offset += 4;
            count++;
        }
    }
    // An empty or wholly unknown list still offers one hash, MD5, so the payload does not carry a
    // list with no entries. The group list below falls back to the NULL group, wire value 0, in
    // the same way.
    if (count == 0) {
        FcWriteBe32(Payload, offset, CRV_AUTH_WIRE_MD5);
        offset += 4;
        count = 1;
    }
    FcWriteBe16(Payload, countAt, count);

    FcWriteBe16(Payload, offset, CRV_AUTH_TAG_DH_GROUP_LIST);
    countAt = offset + 2;
    offset += 4;
    count = 0;
    for (ULONG i = 0; i < CRV_AUTH_GROUP_PRIORITIES && policy->dhGroupPriority[i] != 0; i++) {
        UCHAR group = policy->dhGroupPriority[i];
        if (group >= CRV_AUTH_GROUP_NULL && group <= CRV_AUTH_GROUP_LAST) {
            // The driver numbers groups from 1 because 0 ends a priority list, while the wire
            // numbers them from 0. Driver group 3 is sent as 2.
            FcWriteBe32(Payload, offset, group - 1U);
            offset += 4;
            count++;
        }
    }
    if (count == 0) {
        FcWriteBe32(Payload, offset, 0);
        offset += 4;
        count = 1;
    }
    FcWriteBe16(Payload, countAt, count);
    // The parameter length counts everything after its own field, including the protocol
    // identifier. With two hashes and two groups the payload ends at 48 and the field sits at 16,
    // so the value is 48 - 20 = 28.
    FcWriteBe32(Payload, parameterLengthAt, offset - (parameterLengthAt + 4));
    return offset;
}

// Needs the hash, its length and the group that processAuthNegotiate selected. The challenge and
// the exponent stay in the state, because processDhchapReply needs both to check the answer. For
// SHA-1 and the NULL group the payload is 12 + 12 + 20 + 4 = 48 bytes.
ULONG buildDhchapChallenge(CrvAuthEntry* Entry, PUCHAR Payload) {
    CrvAuthProtocolState* state = CrvAuthState(Entry);
    ULONG offset = CrvAuthPutName(Entry, Payload);
    ULONG length = state->hashLength;
    FcWriteBe32(Payload, offset,
                state->hash == CRV_AUTH_HASH_MD5 ? CRV_AUTH_WIRE_MD5 : CRV_AUTH_WIRE_SHA1);
    FcWriteBe32(Payload, offset + 4, state->group - 1U);
    FcWriteBe32(Payload, offset + 8, length);
    offset += 12;
    makeAuthRandomBytes(Entry, state->challenge, state->hash);
    RtlCopyMemory(Payload + offset, state->challenge, length);
    offset += length;
    // Cleared first so that the NULL group sends a zero length and copies nothing, even if an
    // earlier exchange left a value behind.
    state->ownDhLength = 0;
    if (state->group != CRV_AUTH_GROUP_NULL) {
        makeAuthRandomBytes(Entry, state->exponent, CRV_AUTH_HASH_MD5);
        state->ownDhLength = (USHORT)makeDHValue(Entry, state->ownDh);
    }
    FcWriteBe32(Payload, offset, state->ownDhLength);
    RtlCopyMemory(Payload + offset + 4, state->ownDh, state->ownDhLength);
    return offset + 4 + state->ownDhLength;
}

// Runs after processDhchapChallenge, which leaves the challenge and the peer's DH value in the
// state. A one-way SHA-1 reply in the NULL group takes 4 + 20 + 4 + 4 = 32 bytes, and a
// bidirectional one 52.
ULONG buildDhchapReply(CrvAuthEntry* Entry, PUCHAR Payload) {
    CrvAuthProtocolState* state = CrvAuthState(Entry);
    ULONG length = state->hashLength;
    state->ownDhLength = 0;
    if (state->group != CRV_AUTH_GROUP_NULL) {
        // The exponent must be drawn before both DH steps and left alone between them: the key
        // made here and the public value made further down have to come from the same exponent, or
        // the peer arrives at another key.
        makeAuthRandomBytes(Entry, state->exponent, CRV_AUTH_HASH_MD5);
        // The key overwrites the peer's public value in place, so this may run only once per
        // received value and must come before the response is computed.
        state->peerDhLength = (USHORT)makeDHKey(Entry, state->peerDh);
    }
    CrvAuthComputeResponse(Entry, &Entry->localSecret, state->challenge, state->responseComputed);
    if (state->group != CRV_AUTH_GROUP_NULL) {
        state->ownDhLength = (USHORT)makeDHValue(Entry, state->ownDh);
    }
    // The peer's answer is asked for only when there is a remote secret to check it with.
    ULONG challengeLength = 0;
    if ((Entry->flags & CRV_AUTH_BIDIRECTIONAL) != 0 &&
        (Entry->flags & CRV_AUTH_REMOTE_SECRET_SET) != 0) {
        makeAuthRandomBytes(Entry, state->ownChallenge, state->hash);
        challengeLength = length;
    } else {
        // Dropping the flag makes processDhchapSuccess expect an empty answer, which matches the
        // zero challenge length sent here.
        Entry->flags &= ~CRV_AUTH_BIDIRECTIONAL;
    }
    ULONG offset = 0;
    FcWriteBe32(Payload, offset, length);
    RtlCopyMemory(Payload + 4, state->responseComputed, length);
    offset += 4 + length;
    FcWriteBe32(Payload, offset, state->ownDhLength);
    RtlCopyMemory(Payload + offset + 4, state->ownDh, state->ownDhLength);
    offset += 4 + state->ownDhLength;
    FcWriteBe32(Payload, offset, challengeLength);
    RtlCopyMemory(Payload + offset + 4, state->ownChallenge, challengeLength);
    return offset + 4 + challengeLength;
}

ULONG buildDhchapSuccess(CrvAuthEntry* Entry, PUCHAR Payload) {
    CrvAuthProtocolState* state = CrvAuthState(Entry);
    // Only a responder in a bidirectional exchange has an answer to send. In the other cases the
    // payload is a single zero length. The answer itself was computed by processDhchapReply.
    if ((Entry->flags & (CRV_AUTH_BIDIRECTIONAL | CRV_AUTH_INITIATOR)) != CRV_AUTH_BIDIRECTIONAL) {
        FcWriteBe32(Payload, 0, 0);
        return 4;
    }
    FcWriteBe32(Payload, 0, state->hashLength);
    RtlCopyMemory(Payload + 4, state->responseComputed, state->hashLength);
    return 4 + state->hashLength;
}

// ---- checks ----

// The DH-CHAP parameters of an AUTH_Negotiate: the hash and group lists against the policy.
static ULONG CrvAuthSelect(CrvAuthEntry* Entry, const UCHAR* Parameters, ULONG Length) {
    CrvAuthProtocolState* state = CrvAuthState(Entry);
    const CrvAuthPolicy* policy = &Entry->policy;
    ULONG offset = 0;
    // Offset does not pass Length, so the subtraction cannot wrap. A remainder of four bytes or
    // fewer has no room for a tag, a count and an entry, and is ignored.
    while (Length - offset > 4) {
        USHORT tag = FcReadBe16(Parameters, offset);
        ULONG words = FcReadBe16(Parameters, offset + 2);
        offset += 4;
        // The count is 16 bits wide, so words * 4 is at most 262140 and cannot overflow.
        if (words * 4 > Length - offset) {
            return CRV_AUTH_BAD_PAYLOAD;
        }
        const UCHAR* list = Parameters + offset;
        offset += words * 4;
        if (tag == CRV_AUTH_TAG_HASH_LIST) {
            state->hash = 0;
            // The outer loop walks the policy and the inner one the peer's list, so the local
            // order decides. With SHA-1 before MD5 in the policy and a peer listing MD5 first,
            // SHA-1 is chosen.
            for (ULONG i = 0; i < CRV_AUTH_HASH_PRIORITIES && state->hash == 0; i++) {
                UCHAR wanted = policy->hashPriority[i];
                if (wanted == 0) {
                    break;
                }
                for (ULONG w = 0; w < words; w++) {
                    if (CrvAuthHashFromWire(FcReadBe32(list, 4 * w)) == wanted) {
                        state->hash = wanted;
                        break;
                    }
                }
            }
        } else if (tag == CRV_AUTH_TAG_DH_GROUP_LIST) {
            state->group = 0;
            for (ULONG i = 0; i < CRV_AUTH_GROUP_PRIORITIES && state->group == 0; i++) {
                UCHAR wanted = policy->dhGroupPriority[i];
                if (wanted == 0) {
                    break;
                }
                for (ULONG w = 0; w < words; w++) {
                    if (wanted >= CRV_AUTH_GROUP_NULL && wanted <= CRV_AUTH_GROUP_LAST &&
                        FcReadBe32(list, 4 * w) == wanted - 1U) {
                        state->group = wanted;
                        break;
                    }
                }
            }
        }
    }
    return CRV_AUTH_OK;
}

// Payload starts after the peer's name. The selection is cleared first so that nothing from an
// earlier exchange survives, and the result names the first thing missing: protocol, then hash,
// then group.
ULONG processAuthNegotiate(CrvAuthEntry* Entry, const UCHAR* Payload, ULONG Length) {
    CrvAuthProtocolState* state = CrvAuthState(Entry);
    if (Length < 4) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    state->protocol = 0;
    state->hash = 0;
    state->group = 0;
    ULONG protocols = FcReadBe32(Payload, 0);
    ULONG offset = 4;
    // The peer's count is no bound on the work by itself. Each pass consumes at least 8 bytes, so
    // an inflated count soon ends in CRV_AUTH_BAD_PAYLOAD.
    for (ULONG p = 0; p < protocols; p++) {
        if (Length - offset < 4) {
            return CRV_AUTH_BAD_PAYLOAD;
        }
        ULONG parameterLength = FcReadBe32(Payload, offset);
        offset += 4;
        if (parameterLength < 4 || parameterLength > Length - offset) {
            return CRV_AUTH_BAD_PAYLOAD;
        }
        // Only the first DH-CHAP entry is used. Later entries are stepped over, though their
        // lengths are still checked.
        if (state->protocol == 0 && FcReadBe32(Payload, offset) == CRV_AUTH_PROTOCOL_DHCHAP) {
            state->protocol = CRV_AUTH_PROTOCOL_DHCHAP;
            ULONG result = CrvAuthSelect(Entry, Payload + offset + 4, parameterLength - 4);
            if (result != CRV_AUTH_OK) {
                return result;
            }
        }
        offset += parameterLength;
    }
    if (state->protocol == 0) {
        return CRV_AUTH_NO_DHCHAP;
    }
    if (state->hash == 0) {
        return CRV_AUTH_NO_HASH;
    }
    if (state->group == 0) {
        return CRV_AUTH_NO_GROUP;
    }
    state->hashLength = CrvAuthHashLength(state->hash);
    return CRV_AUTH_OK;
}

// A peer's DH value: not empty, a whole number of words, within the group's prime, not all zero.
static BOOLEAN CrvAuthDhValueUsable(const CrvAuthProtocolState* State, const UCHAR* Value,
                                    ULONG Length) {
    // The group must not be the NULL group here, since the table starts at driver group 2 and a
    // lower number would index before it.
    if (Length == 0 || Length % 4 != 0 || Length > CrvDhGroups[State->group - 2].primeLength) {
        return FALSE;
    }
    for (ULONG i = 0; i < Length; i++) {
        if (Value[i] != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

ULONG processDhchapChallenge(CrvAuthEntry* Entry, const UCHAR* Payload, ULONG Length) {
    CrvAuthProtocolState* state = CrvAuthState(Entry);
    const CrvAuthPolicy* policy = &Entry->policy;
    if (Length < 12) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    state->protocol = CRV_AUTH_PROTOCOL_DHCHAP;
    UCHAR hash = CrvAuthHashFromWire(FcReadBe32(Payload, 0));
    if (hash == 0 || !CrvAuthPriorityHas(policy->hashPriority, CRV_AUTH_HASH_PRIORITIES, hash)) {
        return CRV_AUTH_NO_HASH;
    }
    ULONG groupId = FcReadBe32(Payload, 4);
    // The range is tested on the full 32 bits before the cast. Otherwise 256 would become 257, be
    // cut to 1 and pass for the NULL group.
    if (groupId > CRV_AUTH_GROUP_LAST - 1U ||
        !CrvAuthPriorityHas(policy->dhGroupPriority, CRV_AUTH_GROUP_PRIORITIES,
                            (UCHAR)(groupId + 1))) {
        return CRV_AUTH_NO_GROUP;
    }
    state->hash = hash;
    state->hashLength = CrvAuthHashLength(hash);
    state->group = (UCHAR)(groupId + 1);
    ULONG challengeLength = FcReadBe32(Payload, 8);
    ULONG offset = 12;
    // Once the length equals hashLength it is 16 or 20, so adding 4 cannot overflow. The 4 covers
    // the DH value length read next.
    if (challengeLength != state->hashLength || challengeLength + 4 > Length - offset) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    RtlCopyMemory(state->challenge, Payload + offset, challengeLength);
    offset += challengeLength;
    ULONG valueLength = FcReadBe32(Payload, offset);
    offset += 4;
    if (state->group == CRV_AUTH_GROUP_NULL) {
        return valueLength == 0 ? CRV_AUTH_OK : CRV_AUTH_BAD_PAYLOAD;
    }
    // The length is held against the remaining bytes first, because the second check reads the
    // value itself.
    if (valueLength > Length - offset ||
        !CrvAuthDhValueUsable(state, Payload + offset, valueLength)) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    RtlCopyMemory(state->peerDh, Payload + offset, valueLength);
    // From here until buildDhchapReply runs, peerDh holds the peer's public value and not yet the
    // key.
    state->peerDhLength = (USHORT)valueLength;
    return CRV_AUTH_OK;
}

// Needs the challenge and exponent left by buildDhchapChallenge. It checks the peer's response
// and, if the peer sent a challenge too, prepares the answer that buildDhchapSuccess sends.
ULONG processDhchapReply(CrvAuthEntry* Entry, const UCHAR* Payload, ULONG Length) {
    CrvAuthProtocolState* state = CrvAuthState(Entry);
    ULONG length = state->hashLength;
    if (Length < 12) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    if (FcReadBe32(Payload, 0) != length || length + 8 > Length) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    RtlCopyMemory(state->responseReceived, Payload + 4, length);
    ULONG offset = 4 + length;
    ULONG valueLength = FcReadBe32(Payload, offset);
    offset += 4;
    if (state->group == CRV_AUTH_GROUP_NULL) {
        if (valueLength != 0 || Length - offset < 4) {
            return CRV_AUTH_BAD_PAYLOAD;
        }
    } else {
        // The first test keeps the subtraction after it from wrapping. The extra 4 reserves room
        // for the challenge length that follows the DH value.
        if (Length - offset < 4 || valueLength > Length - offset - 4 || valueLength == 0 ||
            valueLength % 4 != 0 || valueLength > CrvDhGroups[state->group - 2].primeLength) {
            return CRV_AUTH_BAD_PAYLOAD;
        }
        RtlCopyMemory(state->peerDh, Payload + offset, valueLength);
        // The received length has to be in place before makeDHKey works on the value; the next
        // line then replaces it with the length of the key.
        state->peerDhLength = (USHORT)valueLength;
        state->peerDhLength = (USHORT)makeDHKey(Entry, state->peerDh);
        offset += valueLength;
    }
    // The peer must prove itself before its own challenge is looked at, so no response is computed
    // with the local secret for a peer that failed.
    if (!CrvAuthVerify(Entry, state->challenge, state->responseReceived)) {
        return CRV_AUTH_RESPONSE_FAILED;
    }
    ULONG challengeLength = FcReadBe32(Payload, offset);
    offset += 4;
    if (challengeLength > Length - offset) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    if (challengeLength == 0) {
        Entry->flags &= ~CRV_AUTH_BIDIRECTIONAL;
        return CRV_AUTH_OK;
    }
    if (challengeLength != length) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    // A peer that hands back the challenge it was sent is refused, even though its response was
    // correct.
    if (RtlEqualMemory(Payload + offset, state->challenge, length)) {
        return CRV_AUTH_RESPONSE_FAILED;
    }
    // On this side ownChallenge holds the challenge the peer sent, not one drawn here.
    RtlCopyMemory(state->ownChallenge, Payload + offset, length);
    CrvAuthComputeResponse(Entry, &Entry->localSecret, state->ownChallenge,
                           state->responseComputed);
    Entry->flags |= CRV_AUTH_BIDIRECTIONAL;
    return CRV_AUTH_OK;
}

ULONG processDhchapSuccess(CrvAuthEntry* Entry, const UCHAR* Payload, ULONG Length) {
    CrvAuthProtocolState* state = CrvAuthState(Entry);
    if (Length < 4) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    ULONG responseLength = FcReadBe32(Payload, 0);
    const USHORT bidirectionalInitiator = CRV_AUTH_BIDIRECTIONAL | CRV_AUTH_INITIATOR;
    // Only an initiator that sent a challenge expects an answer. Otherwise the length has to be
    // zero, and a response nobody asked for is a bad payload.
    if ((Entry->flags & bidirectionalInitiator) != bidirectionalInitiator) {
        return responseLength == 0 ? CRV_AUTH_OK : CRV_AUTH_BAD_PAYLOAD;
    }
    if (responseLength != state->hashLength || responseLength > Length - 4) {
        return CRV_AUTH_BAD_PAYLOAD;
    }
    RtlCopyMemory(state->responseReceived, Payload + 4, responseLength);
    // Uses the challenge drawn in buildDhchapReply and, with a DH group, the key still held in
    // peerDh, so neither may change between the two calls.
    if (!CrvAuthVerify(Entry, state->ownChallenge, state->responseReceived)) {
        return CRV_AUTH_RESPONSE_FAILED;
    }
    return CRV_AUTH_OK;
}
