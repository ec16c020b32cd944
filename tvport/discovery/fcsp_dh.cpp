// Modular arithmetic of DH-CHAP group 3 in Montgomery form over 32-bit limbs, least
// significant limb first. Exponentiation squares and multiplies for every exponent bit and keeps
// the product by mask, so its time does not follow the private value's bits.
#include "tvport/discovery/fcsp_dh.h"

#include "tvport/core/textlib.h"
#include "tvport/discovery/md5.h"

#define TV_DH_LIMBS (TV_FCSP_DH_1536_BYTES / 4)

// The group's prime (generator 2), big-endian.
static const UCHAR TvFcspGroup3Prime[TV_FCSP_DH_1536_BYTES] = {
    0x9D, 0xEF, 0x3C, 0xAF, 0xB9, 0x39, 0x27, 0x7A, 0xB1, 0xF1, 0x2A, 0x86, 0x17, 0xA4, 0x7B, 0xBB,
    0xDB, 0xA5, 0x1D, 0xF4, 0x99, 0xAC, 0x4C, 0x80, 0xBE, 0xEE, 0xA9, 0x61, 0x4B, 0x19, 0xCC, 0x4D,
    0x5F, 0x4F, 0x5F, 0x55, 0x6E, 0x27, 0xCB, 0xDE, 0x51, 0xC6, 0xA9, 0x4B, 0xE4, 0x60, 0x7A, 0x29,
    0x15, 0x58, 0x90, 0x3B, 0xA0, 0xD0, 0xF8, 0x43, 0x80, 0xB6, 0x55, 0xBB, 0x9A, 0x22, 0xE8, 0xDC,
    0xDF, 0x02, 0x8A, 0x7C, 0xEC, 0x67, 0xF0, 0xD0, 0x81, 0x34, 0xB1, 0xC8, 0xB9, 0x79, 0x89, 0x14,
    0x9B, 0x60, 0x9E, 0x0B, 0xE3, 0xBA, 0xB6, 0x3D, 0x47, 0x54, 0x83, 0x81, 0xDB, 0xC5, 0xB1, 0xFC,
    0x76, 0x4E, 0x3F, 0x4B, 0x53, 0xDD, 0x9D, 0xA1, 0x15, 0x8B, 0xFD, 0x3E, 0x2B, 0x9C, 0x8C, 0xF5,
    0x6E, 0xDF, 0x01, 0x95, 0x39, 0x34, 0x96, 0x27, 0xDB, 0x2F, 0xD5, 0x3D, 0x24, 0xB7, 0xC4, 0x86,
    0x65, 0x77, 0x2E, 0x43, 0x7D, 0x6C, 0x7F, 0x8C, 0xE4, 0x42, 0x73, 0x4A, 0xF7, 0xCC, 0xB7, 0xAE,
    0x83, 0x7C, 0x26, 0x4A, 0xE3, 0xA9, 0xBE, 0xB8, 0x7F, 0x8A, 0x2F, 0xE9, 0xB8, 0xB5, 0x29, 0x2E,
    0x5A, 0x02, 0x1F, 0xFF, 0x5E, 0x91, 0x47, 0x9E, 0x8C, 0xE7, 0xA2, 0x8C, 0x24, 0x42, 0xC6, 0xF3,
    0x15, 0x18, 0x0F, 0x93, 0x49, 0x9A, 0x23, 0x4D, 0xCF, 0x76, 0xE3, 0xFE, 0xD1, 0x35, 0xF9, 0xBB,
};

struct TvDhModulus {
    ULONG N[TV_DH_LIMBS];
    ULONG N0Inverse;        // -N^-1 mod 2^32
    ULONG R2[TV_DH_LIMBS];  // 2^(2 * 1536) mod N
};

static VOID TvDhFromBytes(ULONG* A, const UCHAR* B) {
    for (ULONG i = 0; i < TV_DH_LIMBS; i++) {
        const UCHAR* b = B + TV_FCSP_DH_1536_BYTES - 4 * (i + 1);
        A[i] = (ULONG)b[0] << 24 | (ULONG)b[1] << 16 | (ULONG)b[2] << 8 | b[3];
    }
}

static VOID TvDhToBytes(UCHAR* B, const ULONG* A) {
    for (ULONG i = 0; i < TV_DH_LIMBS; i++) {
        UCHAR* b = B + TV_FCSP_DH_1536_BYTES - 4 * (i + 1);
        b[0] = (UCHAR)(A[i] >> 24);
        b[1] = (UCHAR)(A[i] >> 16);
        b[2] = (UCHAR)(A[i] >> 8);
        b[3] = (UCHAR)A[i];
    }
}

// -1 if A < B, 0 if equal, 1 if A > B.
static LONG TvDhCompare(const ULONG* A, const ULONG* B) {
    for (ULONG i = TV_DH_LIMBS; i-- > 0;) {
        if (A[i] != B[i]) {
            return A[i] < B[i] ? -1 : 1;
        }
    }
    return 0;
}

// A -= B; the borrow out.
static ULONG TvDhSubtract(ULONG* A, const ULONG* B) {
    ULONG borrow = 0;
    for (ULONG i = 0; i < TV_DH_LIMBS; i++) {
        const ULONG64 d = (ULONG64)A[i] - B[i] - borrow;
        A[i] = (ULONG)d;
        borrow = (ULONG)(d >> 63);
    }
    return borrow;
}

// R = A * B * 2^-1536 mod N, for A and B below N.
static VOID TvDhMontMul(ULONG* R, const ULONG* A, const ULONG* B, const TvDhModulus* M) {
    ULONG t[TV_DH_LIMBS + 2];
    TvZeroMemory(t, sizeof(t));
    for (ULONG i = 0; i < TV_DH_LIMBS; i++) {
        ULONG64 carry = 0;
        for (ULONG j = 0; j < TV_DH_LIMBS; j++) {
            const ULONG64 v = (ULONG64)t[j] + (ULONG64)A[j] * B[i] + carry;
            t[j] = (ULONG)v;
            carry = v >> 32;
        }
        ULONG64 v = (ULONG64)t[TV_DH_LIMBS] + carry;
        t[TV_DH_LIMBS] = (ULONG)v;
        t[TV_DH_LIMBS + 1] = (ULONG)(v >> 32);
        const ULONG m = t[0] * M->N0Inverse;
        carry = ((ULONG64)t[0] + (ULONG64)m * M->N[0]) >> 32;
        for (ULONG j = 1; j < TV_DH_LIMBS; j++) {
            v = (ULONG64)t[j] + (ULONG64)m * M->N[j] + carry;
            t[j - 1] = (ULONG)v;
            carry = v >> 32;
        }
        v = (ULONG64)t[TV_DH_LIMBS] + carry;
        t[TV_DH_LIMBS - 1] = (ULONG)v;
        t[TV_DH_LIMBS] = t[TV_DH_LIMBS + 1] + (ULONG)(v >> 32);
        t[TV_DH_LIMBS + 1] = 0;
    }
    if (t[TV_DH_LIMBS] != 0 || TvDhCompare(t, M->N) >= 0) {
        TvDhSubtract(t, M->N);
    }
    for (ULONG i = 0; i < TV_DH_LIMBS; i++) {
        R[i] = t[i];
    }
    TvFcspWipe(t, sizeof(t));
}

static VOID TvDhPrepare(TvDhModulus* M) {
    TvDhFromBytes(M->N, TvFcspGroup3Prime);
    // Newton's iteration doubles the correct low bits of the inverse of the odd N[0].
    ULONG x = 1;
    for (ULONG i = 0; i < 5; i++) {
        x *= 2 - M->N[0] * x;
    }
    M->N0Inverse = 0 - x;
    // 2^(2 * 1536) mod N by doubling 1 that many times.
    TvZeroMemory(M->R2, sizeof(M->R2));
    M->R2[0] = 1;
    for (ULONG i = 0; i < 2 * 32 * TV_DH_LIMBS; i++) {
        ULONG carry = 0;
        for (ULONG j = 0; j < TV_DH_LIMBS; j++) {
            const ULONG next = M->R2[j] >> 31;
            M->R2[j] = M->R2[j] << 1 | carry;
            carry = next;
        }
        if (carry != 0 || TvDhCompare(M->R2, M->N) >= 0) {
            TvDhSubtract(M->R2, M->N);
        }
    }
}

// R = Base^Exponent mod N; Base below N.
static VOID TvDhPower(ULONG* R, const ULONG* Base, const UCHAR* Exponent, const TvDhModulus* M) {
    ULONG base[TV_DH_LIMBS];
    ULONG acc[TV_DH_LIMBS];
    ULONG product[TV_DH_LIMBS];
    ULONG one[TV_DH_LIMBS];
    TvZeroMemory(one, sizeof(one));
    one[0] = 1;
    TvDhMontMul(base, Base, M->R2, M);
    TvDhMontMul(acc, one, M->R2, M);
    for (ULONG i = 0; i < 8 * TV_FCSP_DH_PRIVATE_BYTES; i++) {
        const ULONG bit = (ULONG)(Exponent[i / 8] >> (7 - i % 8)) & 1;
        const ULONG keep = 0 - bit;  // all ones when the bit is set
        TvDhMontMul(acc, acc, acc, M);
        TvDhMontMul(product, acc, base, M);
        for (ULONG j = 0; j < TV_DH_LIMBS; j++) {
            acc[j] = (product[j] & keep) | (acc[j] & ~keep);
        }
    }
    TvDhMontMul(R, acc, one, M);
    TvFcspWipe(base, sizeof(base));
    TvFcspWipe(acc, sizeof(acc));
    TvFcspWipe(product, sizeof(product));
}

BOOLEAN TvFcspDhGroup3(const UCHAR Peer[TV_FCSP_DH_1536_BYTES],
                       const UCHAR Private[TV_FCSP_DH_PRIVATE_BYTES],
                       UCHAR Public[TV_FCSP_DH_1536_BYTES], UCHAR Shared[TV_FCSP_DH_1536_BYTES]) {
    TvDhModulus m;
    TvDhPrepare(&m);
    ULONG peer[TV_DH_LIMBS];
    ULONG limit[TV_DH_LIMBS];
    ULONG value[TV_DH_LIMBS];
    TvDhFromBytes(peer, Peer);
    for (ULONG i = 0; i < TV_DH_LIMBS; i++) {
        limit[i] = m.N[i];
        value[i] = 0;
    }
    value[0] = 2;
    TvDhSubtract(limit, value);  // p - 2
    if (TvDhCompare(peer, value) < 0 || TvDhCompare(peer, limit) > 0) {
        return FALSE;
    }
    TvDhPower(value, peer, Private, &m);
    TvDhToBytes(Shared, value);
    TvZeroMemory(peer, sizeof(peer));
    peer[0] = 2;
    TvDhPower(value, peer, Private, &m);
    TvDhToBytes(Public, value);
    TvFcspWipe(value, sizeof(value));
    return TRUE;
}
