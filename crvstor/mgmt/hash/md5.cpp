// MD5 as RFC 1321 defines it: words packed little-endian, 64 steps in four rounds per block.
// State only in the caller's context; any IRQL.
#include "crvstor/mgmt/hash/hash.h"

// Computes MD5 over input that may arrive in pieces. Init sets the starting state, Update runs the
// transform on each full 64-byte block and keeps the remainder in the context's buffer, and Final
// pads, appends the bit count and writes out the state. The one-shot wrappers make these calls in
// that order on a context of their own. Final leaves the context zeroed, so it needs a new Init
// before reuse. This table supplies one additive constant for each step of the transform.
static const ULONG Md5Sine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// Rotation of each step, four per round.
static const UCHAR Md5Shift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Bits must be 1 to 31, because 0 would shift right by the full 32 bits, which is undefined. The
// table above stays within 4 to 23.
static ULONG Md5Rotl(ULONG Value, ULONG Bits) {
    return (Value << Bits) | (Value >> (32 - Bits));
}

// Length counts bytes and must be a multiple of 4. The shifts fix the byte order on any processor:
// 0x67452301 is written as 01 23 45 67.
static void MD5Encode(UCHAR* Output, const ULONG* Input, ULONG Length) {
    for (ULONG i = 0, j = 0; j < Length; i++, j += 4) {
        Output[j] = (UCHAR)Input[i];
        Output[j + 1] = (UCHAR)(Input[i] >> 8);
        Output[j + 2] = (UCHAR)(Input[i] >> 16);
        Output[j + 3] = (UCHAR)(Input[i] >> 24);
    }
}

static void MD5Decode(ULONG* Output, const UCHAR* Input, ULONG Length) {
    for (ULONG i = 0, j = 0; j < Length; i++, j += 4) {
        Output[i] = (ULONG)Input[j] | ((ULONG)Input[j + 1] << 8) | ((ULONG)Input[j + 2] << 16) |
                    ((ULONG)Input[j + 3] << 24);
    }
}

static void MD5Transform(ULONG* State, const UCHAR* Block) {
    ULONG x[16];
    MD5Decode(x, Block, CRV_HASH_BLOCK_LENGTH);
    ULONG a = State[0], b = State[1], c = State[2], d = State[3];
    for (ULONG i = 0; i < 64; i++) {
        ULONG round = i / 16;
        ULONG f;
        ULONG k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // i keeps its full value of 16 to 31 here; multiples of 16 drop out of the
                // remainder, so steps 16, 17 and 18 read words 1, 6 and 11.
                k = (1 + 5 * i) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (5 + 3 * i) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // The order matters: c must take the old b before b changes, and a is still the old value
        // in the sum because it is replaced last.
        ULONG t = d;
        d = c;
        c = b;
        b = b + Md5Rotl(a + f + Md5Sine[i] + x[k], Md5Shift[round][i % 4]);
        a = t;
    }
    State[0] += a;
    State[1] += b;
    State[2] += c;
    State[3] += d;
    RtlZeroMemory(x, sizeof(x));
}

void MD5Init(CrvMd5Context* Context) {
    RtlZeroMemory(Context, sizeof(*Context));
    Context->state[0] = 0x67452301;
    Context->state[1] = 0xEFCDAB89;
    Context->state[2] = 0x98BADCFE;
    Context->state[3] = 0x10325476;
}

void MD5Update(CrvMd5Context* Context, const UCHAR* Input, ULONG Length) {
    // count holds bits, so this is the number of bytes waiting in buffer: after 70 bytes count[0]
    // is 560 and index is 6.
    ULONG index = (Context->count[0] >> 3) & 0x3F;
    ULONG bitsLow = Length << 3;
    Context->count[0] += bitsLow;
    // A sum below the addend means the low word wrapped, so one is carried. The three top bits of
    // Length that the shift by 3 drops reach the high word through Length >> 29.
    if (Context->count[0] < bitsLow) {
        Context->count[1]++;
    }
    Context->count[1] += Length >> 29;
    ULONG partLength = CRV_HASH_BLOCK_LENGTH - index;
    ULONG i = 0;
    if (Length >= partLength) {
        RtlCopyMemory(&Context->buffer[index], Input, partLength);
        MD5Transform(Context->state, Context->buffer);
        // Further full blocks are read straight from Input. For index 0 and Length 128, the second
        // block runs here and i ends at 128, leaving nothing to buffer.
        for (i = partLength; i + CRV_HASH_BLOCK_LENGTH - 1 < Length; i += CRV_HASH_BLOCK_LENGTH) {
            MD5Transform(Context->state, &Input[i]);
        }
        index = 0;
    }
    if (Length > i) {
        RtlCopyMemory(&Context->buffer[index], &Input[i], Length - i);
    }
}

void MD5Final(UCHAR* Digest, CrvMd5Context* Context) {
    static const UCHAR padding[CRV_HASH_BLOCK_LENGTH] = {0x80};
    UCHAR bits[8];
    // The bit count must be saved before any padding is fed, since MD5Update adds the padding to
    // count as well.
    MD5Encode(bits, Context->count, 8);
    ULONG index = (Context->count[0] >> 3) & 0x3F;
    // Padding stops 8 bytes short of a block edge to leave room for the count, and is 1 to 64
    // bytes long: index 55 gives 1, index 56 gives 64, index 63 gives 57.
    ULONG padLength = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(Context, padding, padLength);
    MD5Update(Context, bits, 8);
    MD5Encode(Digest, Context->state, CRV_MD5_DIGEST_LENGTH);
    RtlZeroMemory(Context, sizeof(*Context));
}

void MD5Hash(const UCHAR* Message, ULONG Length, UCHAR* Digest) {
    CrvMd5Context context;
    MD5Init(&context);
    MD5Update(&context, Message, Length);
    MD5Final(Digest, &context);
}

void MD5Hash2(UCHAR* Digest, const UCHAR* A, ULONG ALength, const UCHAR* B, ULONG BLength) {
    CrvMd5Context context;
    MD5Init(&context);
    MD5Update(&context, A, ALength);
    MD5Update(&context, B, BLength);
    MD5Final(Digest, &context);
}

void MD5HashId(UCHAR* Digest, UCHAR Id, const UCHAR* A, ULONG ALength, const UCHAR* B,
               ULONG BLength) {
    CrvMd5Context context;
    MD5Init(&context);
    // The parts follow each other without separator or length, so the digest depends only on the
    // joined bytes.
    MD5Update(&context, &Id, 1);
    MD5Update(&context, A, ALength);
    MD5Update(&context, B, BLength);
    MD5Final(Digest, &context);
}
