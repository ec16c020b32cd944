// crvcna's own MD5 and SHA-1 and the one-shot wrappers the authentication engine and the FCF
// selection call. Contexts live on the caller's stack; every routine is reentrant and runs at
// any IRQL.
#pragma once

#include "crvstor/bridge/crvstor.h"

#define CRV_MD5_DIGEST_LENGTH 16
#define CRV_SHA1_DIGEST_LENGTH 20
#define CRV_HASH_BLOCK_LENGTH 64

struct CrvMd5Context {
    ULONG state[4];
    ULONG count[2];  // bits, low word first
    UCHAR buffer[CRV_HASH_BLOCK_LENGTH];
};
static_assert(sizeof(CrvMd5Context) == 88);

struct CrvSha1Context {
    ULONG state[5];
    ULONG count[2];  // bits, low word first
    UCHAR buffer[CRV_HASH_BLOCK_LENGTH];
};
static_assert(sizeof(CrvSha1Context) == 92);

void MD5Init(CrvMd5Context* Context);
void MD5Update(CrvMd5Context* Context, const UCHAR* Input, ULONG Length);
// Writes the 16-byte digest and zeroes the context.
void MD5Final(UCHAR* Digest, CrvMd5Context* Context);

void SHA1Init(CrvSha1Context* Context);
void SHA1Update(CrvSha1Context* Context, const UCHAR* Input, ULONG Length);
// Writes the 20-byte digest and zeroes the context.
void SHA1Final(UCHAR* Digest, CrvSha1Context* Context);

// MD5(m) / SHA-1(m).
void MD5Hash(const UCHAR* Message, ULONG Length, UCHAR* Digest);
void SHA1Hash(const UCHAR* Message, ULONG Length, UCHAR* Digest);
// H(a || b).
void MD5Hash2(UCHAR* Digest, const UCHAR* A, ULONG ALength, const UCHAR* B, ULONG BLength);
void SHA1Hash2(UCHAR* Digest, const UCHAR* A, ULONG ALength, const UCHAR* B, ULONG BLength);
// H(id || a || b), the id hashed as one byte.
void MD5HashId(UCHAR* Digest, UCHAR Id, const UCHAR* A, ULONG ALength, const UCHAR* B,
               ULONG BLength);
void SHA1HashId(UCHAR* Digest, UCHAR Id, const UCHAR* A, ULONG ALength, const UCHAR* B,
                ULONG BLength);

#define CRV_RANDOM_SEED_LENGTH 8

// The seed of the driver's pseudo-random bytes: the 64-bit tick count, its low word mixed with
// the seed's own address and LowMix, its high word with Counter. Any IRQL.
void CrvRandomTickSeed(ULONG Counter, ULONG LowMix, UCHAR* Seed);
