// Random bytes for the few choices that must not repeat from one adapter to the next (FCF
// selection among equals): the SHA-1 digest of the system time, a driver-wide call counter and
// the adapter's mailbox buffer. Any IRQL; touches nothing but the caller's buffer.
#include "crvstor/bridge/adapter.h"
#include "crvstor/mgmt/mgmt_services.h"

#define CRV_SHA1_BLOCK 64
#define CRV_RANDOM_MAILBOX_WORDS 8

static volatile LONG CrvRandomCalls;

static ULONG CrvRotl(ULONG Value, ULONG Bits) {
    return (Value << Bits) | (Value >> (32 - Bits));
}

// One 64-byte block into the five state words.
static void CrvSha1Block(ULONG* State, const UCHAR* Block) {
    ULONG w[80];
    for (ULONG i = 0; i < 16; i++) {
        w[i] = ((ULONG)Block[4 * i] << 24) | ((ULONG)Block[4 * i + 1] << 16) |
               ((ULONG)Block[4 * i + 2] << 8) | Block[4 * i + 3];
    }
    for (ULONG i = 16; i < 80; i++) {
        w[i] = CrvRotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    ULONG a = State[0], b = State[1], c = State[2], d = State[3], e = State[4];
    for (ULONG i = 0; i < 80; i++) {
        ULONG f;
        ULONG k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        ULONG t = CrvRotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = CrvRotl(b, 30);
        b = a;
        a = t;
    }
    State[0] += a;
    State[1] += b;
    State[2] += c;
    State[3] += d;
    State[4] += e;
}

// The digest of a message shorter than one block less its padding (at most 55 bytes).
static void CrvSha1Short(const UCHAR* Message, ULONG Length, PUCHAR Digest) {
    ULONG state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    UCHAR block[CRV_SHA1_BLOCK];
    RtlZeroMemory(block, sizeof(block));
    RtlCopyMemory(block, Message, Length);
    block[Length] = 0x80;
    ULONG64 bits = (ULONG64)Length * 8;
    for (ULONG i = 0; i < 8; i++) {
        block[CRV_SHA1_BLOCK - 1 - i] = (UCHAR)(bits >> (8 * i));
    }
    CrvSha1Block(state, block);
    for (ULONG i = 0; i < 5; i++) {
        Digest[4 * i] = (UCHAR)(state[i] >> 24);
        Digest[4 * i + 1] = (UCHAR)(state[i] >> 16);
        Digest[4 * i + 2] = (UCHAR)(state[i] >> 8);
        Digest[4 * i + 3] = (UCHAR)state[i];
    }
}

// Output: at least 20 bytes.
void makeRandomBytes(CrvDeviceExtension* Adapter, PUCHAR Output) {
    UCHAR seed[8 + 4 + 4 * CRV_RANDOM_MAILBOX_WORDS];
    static_assert(sizeof(seed) <= CRV_SHA1_BLOCK - 9);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    ULONG calls = (ULONG)InterlockedIncrement(&CrvRandomCalls);
    RtlCopyMemory(seed, &now.QuadPart, 8);
    RtlCopyMemory(seed + 8, &calls, 4);
    RtlCopyMemory(seed + 12, Adapter->mailboxBuffer, 4 * CRV_RANDOM_MAILBOX_WORDS);
    CrvSha1Short(seed, sizeof(seed), Output);
}
