// SHA-1 as FIPS 180-1 defines it: words packed big-endian, 80 steps per block, the padding fed
// one byte at a time. The driver's only SHA-1: the authentication wrappers and the FCF
// tie-break's random bytes both use it. State only in the caller's context; any IRQL.
#include "crvstor/mgmt/hash/hash.h"

// Computes SHA-1 over input fed in one or more pieces. Init, Update and Final must run in that
// order on one context; full 64-byte blocks go through the transform, and the remainder waits in
// the context's buffer. Final feeds the padding and bit count through Update, so the same block
// handling closes the message, and then zeroes the context. The wrappers run the sequence on a
// local context and join their parts without a separator.
static ULONG Sha1Rotl(ULONG Value, ULONG Bits) {
    return (Value << Bits) | (Value >> (32 - Bits));
}

static void SHA1Transform(ULONG* State, const UCHAR* Block) {
    ULONG w[80];
    for (ULONG i = 0; i < 16; i++) {
        // The first byte lands in the top bits whatever the processor's byte order: 61 62 63 80
        // gives 0x61626380.
        w[i] = ((ULONG)Block[4 * i] << 24) | ((ULONG)Block[4 * i + 1] << 16) |
               ((ULONG)Block[4 * i + 2] << 8) | Block[4 * i + 3];
    }
    // Each word is built from earlier ones, so they must be filled in ascending order; w[16] reads
    // w[13], w[8], w[2] and w[0].
    for (ULONG i = 16; i < 80; i++) {
        w[i] = Sha1Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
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
        // t needs all five old values, so it is computed before they move. The moves then run from
        // e back to a, so that each value is copied before it is overwritten.
        ULONG t = Sha1Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Sha1Rotl(b, 30);
        b = a;
        a = t;
    }
    State[0] += a;
    State[1] += b;
    State[2] += c;
    State[3] += d;
    State[4] += e;
    RtlZeroMemory(w, sizeof(w));
}

void SHA1Init(CrvSha1Context* Context) {
    RtlZeroMemory(Context, sizeof(*Context));
    Context->state[0] = 0x67452301;
    Context->state[1] = 0xEFCDAB89;
    Context->state[2] = 0x98BADCFE;
    Context->state[3] = 0x10325476;
    Context->state[4] = 0xC3D2E1F0;
}

void SHA1Update(CrvSha1Context* Context, const UCHAR* Input, ULONG Length) {
    ULONG index = (Context->count[0] >> 3) & 0x3F;
    ULONG bitsLow = Length << 3;
    Context->count[0] += bitsLow;
    if (Context->count[0] < bitsLow) {
        Context->count[1]++;
    }
    Context->count[1] += Length >> 29;
    ULONG i = 0;
    // With 60 bytes buffered, a Length of 4 completes the block: i becomes 4, the transform runs
    // once and nothing is left to buffer.
    if (index + Length >= CRV_HASH_BLOCK_LENGTH) {
        i = CRV_HASH_BLOCK_LENGTH - index;
        RtlCopyMemory(&Context->buffer[index], Input, i);
        SHA1Transform(Context->state, Context->buffer);
        for (; i + CRV_HASH_BLOCK_LENGTH - 1 < Length; i += CRV_HASH_BLOCK_LENGTH) {
            SHA1Transform(Context->state, &Input[i]);
        }
        index = 0;
    }
    if (Length > i) {
        RtlCopyMemory(&Context->buffer[index], &Input[i], Length - i);
    }
}

void SHA1Final(UCHAR* Digest, CrvSha1Context* Context) {
    UCHAR bits[8];
    // The count is saved before the padding because each SHA1Update call adds to it. The high word
    // count[1] goes first: a 3-byte message gives seven zero bytes and then 0x18, for 24 bits.
    for (ULONG i = 0; i < 8; i++) {
        bits[i] = (UCHAR)(Context->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    }
    UCHAR pad = 0x80;
    SHA1Update(Context, &pad, 1);
    pad = 0;
    // 504 keeps the position within the block, in bits, and 448 is byte 56. After a 55-byte
    // message the 0x80 already reaches it and no zero is fed; after 56 bytes, 63 zeros run on into
    // the next block.
    while ((Context->count[0] & 504) != 448) {
        SHA1Update(Context, &pad, 1);
    }
    SHA1Update(Context, bits, 8);
    // i >> 2 picks the state word and i & 3 the byte, highest first, so digest byte 5 is bits 16
    // to 23 of state[1].
    for (ULONG i = 0; i < CRV_SHA1_DIGEST_LENGTH; i++) {
        Digest[i] = (UCHAR)(Context->state[i >> 2] >> ((3 - (i & 3)) * 8));
    }
    RtlZeroMemory(Context, sizeof(*Context));
}

void SHA1Hash(const UCHAR* Message, ULONG Length, UCHAR* Digest) {
    CrvSha1Context context;
    SHA1Init(&context);
    SHA1Update(&context, Message, Length);
    SHA1Final(Digest, &context);
}

void SHA1Hash2(UCHAR* Digest, const UCHAR* A, ULONG ALength, const UCHAR* B, ULONG BLength) {
    CrvSha1Context context;
    SHA1Init(&context);
    SHA1Update(&context, A, ALength);
    SHA1Update(&context, B, BLength);
    SHA1Final(Digest, &context);
}

void SHA1HashId(UCHAR* Digest, UCHAR Id, const UCHAR* A, ULONG ALength, const UCHAR* B,
                ULONG BLength) {
    CrvSha1Context context;
    SHA1Init(&context);
    SHA1Update(&context, &Id, 1);
    SHA1Update(&context, A, ALength);
    SHA1Update(&context, B, BLength);
    SHA1Final(Digest, &context);
}
