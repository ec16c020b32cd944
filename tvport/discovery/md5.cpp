// MD5 (RFC 1321) written for the driver: no library, no allocation, fixed tables only. Used by
// FC-SP DH-CHAP for its responses and challenges; holds no state between calls.
#include "tvport/discovery/md5.h"

#include <fcbytes.h>

#include "tvport/core/textlib.h"

// T[i] = the integer part of 2^32 x |sin(i + 1)|, i in radians.
static const ULONG TvMd5Sine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// Left-rotation amounts, four per round.
static const UCHAR TvMd5Shift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Bits must lie between 1 and 31, because a shift of a 32-bit value by 32 is undefined in C++. The
// table's amounts run from 4 to 23.
static ULONG TvMd5Rotate(ULONG Value, UCHAR Bits) {
    return (Value << Bits) | (Value >> (32 - Bits));
}

VOID TvFcspTransformMD5(ULONG State[4], const UCHAR Block[TV_MD5_BLOCK_BYTES]) {
    ULONG x[16];
    for (ULONG i = 0; i < 16; i++) {
        // Words are read as little-endian whatever the host order, as MD5 requires.
        x[i] = FcReadLe32(Block, 4 * i);
    }
    ULONG a = State[0], b = State[1], c = State[2], d = State[3];
    for (ULONG i = 0; i < 64; i++) {
        const ULONG round = i / 16;
        ULONG f;
        ULONG k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round visits all 16 words in its own order. In this one i = 16 gives 81 %
                // 16 = 1 and i = 17 gives 86 % 16 = 6.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // The sums wrap modulo 2^32 on purpose. Only one word is new per step; the other three
        // shift along one name, so the same statement serves all 64 steps.
        const ULONG next = b + TvMd5Rotate(a + f + x[k] + TvMd5Sine[i], TvMd5Shift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the old state, not stored over it, so State must stay untouched until
    // here.
    State[0] += a;
    State[1] += b;
    State[2] += c;
    State[3] += d;
    // These words are a copy of the block, which holds the key when the digest is a DH-CHAP
    // response.
    TvFcspWipe(x, sizeof(x));
}

VOID TvFcspMD5Init(TvMd5Context* Context) {
    Context->State[0] = 0x67452301;
    Context->State[1] = 0xEFCDAB89;
    Context->State[2] = 0x98BADCFE;
    Context->State[3] = 0x10325476;
    Context->BitCount[0] = 0;
    Context->BitCount[1] = 0;
    TvZeroMemory(Context->Block, sizeof(Context->Block));
}

VOID TvFcspMD5Update(TvMd5Context* Context, const UCHAR* Data, ULONG Length) {
    // The fill level of Block is not stored but derived from the bit count: after 100 bytes the
    // count is 800, and 100 & 63 gives 36 bytes waiting.
    ULONG used = (Context->BitCount[0] >> 3) & (TV_MD5_BLOCK_BYTES - 1);
    // The shift loses the top three bits of Length; they are added to the high word below as
    // Length >> 29. A sum smaller than its addend means the low word wrapped, hence the carry.
    const ULONG bits = Length << 3;
    Context->BitCount[0] += bits;
    if (Context->BitCount[0] < bits) {
        Context->BitCount[1]++;
    }
    Context->BitCount[1] += Length >> 29;
    for (ULONG i = 0; i < Length; i++) {
        Context->Block[used++] = Data[i];
        if (used == TV_MD5_BLOCK_BYTES) {
            TvFcspTransformMD5(Context->State, Context->Block);
            used = 0;
        }
    }
}

VOID TvFcspMD5Final(UCHAR Digest[TV_MD5_DIGEST_BYTES], TvMd5Context* Context) {
    UCHAR length[8];
    // The length is saved before padding, because the padding goes through TvFcspMD5Update and
    // raises BitCount too.
    FcWriteLe32(length, 0, Context->BitCount[0]);
    FcWriteLe32(length, 4, Context->BitCount[1]);
    // A single 1 bit, then zeros until 56 bytes of the last block are filled.
    static const UCHAR padding[TV_MD5_BLOCK_BYTES] = {0x80};
    const ULONG used = (Context->BitCount[0] >> 3) & (TV_MD5_BLOCK_BYTES - 1);
    // The padding is 1 to 64 bytes, so the table is long enough. A 33-byte message takes 23 (33 +
    // 23 + 8 = 64); a 56-byte one takes 64 and ends at 128.
    const ULONG pad = used < 56 ? 56 - used : 120 - used;
    TvFcspMD5Update(Context, padding, pad);
    // These eight bytes fill the last block exactly, so the update transforms it and State is
    // final.
    TvFcspMD5Update(Context, length, sizeof(length));
    for (ULONG i = 0; i < 4; i++) {
        FcWriteLe32(Digest, 4 * i, Context->State[i]);
    }
    TvFcspWipe(Context, sizeof(*Context));
}

VOID TvFcspMD5Response(UCHAR Identifier, const UCHAR Key[TV_FCSP_KEY_BYTES],
                       const UCHAR Challenge[TV_FCSP_CHALLENGE_BYTES],
                       UCHAR Response[TV_MD5_DIGEST_BYTES]) {
    UCHAR input[TV_FCSP_RESPONSE_INPUT_BYTES];
    input[0] = Identifier;
    for (ULONG i = 0; i < TV_FCSP_KEY_BYTES; i++) {
        input[1 + i] = Key[i];
    }
    for (ULONG i = 0; i < TV_FCSP_CHALLENGE_BYTES; i++) {
        input[1 + TV_FCSP_KEY_BYTES + i] = Challenge[i];
    }
    TvMd5Context context;
    TvFcspMD5Init(&context);
    TvFcspMD5Update(&context, input, sizeof(input));
    TvFcspMD5Final(Response, &context);
    // TvFcspMD5Final has wiped the context; this clears the other copy of the key.
    TvFcspWipe(input, sizeof(input));
}

VOID TvFcspWipe(PVOID Buffer, ULONG Length) {
    volatile UCHAR* p = (volatile UCHAR*)Buffer;
    for (ULONG i = 0; i < Length; i++) {
        p[i] = 0;
    }
}
