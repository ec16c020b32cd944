// MD5 message digest (RFC 1321), the driver's own, and the DH-CHAP response built on it. Pure
// functions over caller buffers; any IRQL, no locks, no allocation.
#pragma once

#include "tvport/core/tvport.h"

#define TV_MD5_DIGEST_BYTES 16
#define TV_MD5_BLOCK_BYTES 64
#define TV_FCSP_KEY_BYTES 16
#define TV_FCSP_CHALLENGE_BYTES 16
#define TV_FCSP_RESPONSE_INPUT_BYTES 33  // identifier, key, challenge

// A digest in progress: the four state words, the message length in bits (low word first) and
// the bytes of a block not yet transformed.
struct TvMd5Context {
    ULONG State[4];
    ULONG BitCount[2];
    UCHAR Block[TV_MD5_BLOCK_BYTES];
};

// Starts a digest with the initial state words.
VOID TvFcspMD5Init(TvMd5Context* Context);
// Adds Length bytes of Data to the digest, transforming every block that fills.
VOID TvFcspMD5Update(TvMd5Context* Context, const UCHAR* Data, ULONG Length);
// Pads the message, appends its bit length and writes the 16-byte digest; the context is wiped.
VOID TvFcspMD5Final(UCHAR Digest[TV_MD5_DIGEST_BYTES], TvMd5Context* Context);
// The four rounds over one 64-byte block, folded into State.
VOID TvFcspTransformMD5(ULONG State[4], const UCHAR Block[TV_MD5_BLOCK_BYTES]);
// DH-CHAP response: the digest of the 33 bytes Identifier, Key (16), Challenge (16). The copy of
// the key on the stack is cleared before return.
VOID TvFcspMD5Response(UCHAR Identifier, const UCHAR Key[TV_FCSP_KEY_BYTES],
                       const UCHAR Challenge[TV_FCSP_CHALLENGE_BYTES],
                       UCHAR Response[TV_MD5_DIGEST_BYTES]);
// Clears Length bytes of key material through volatile stores the compiler cannot drop.
VOID TvFcspWipe(PVOID Buffer, ULONG Length);
