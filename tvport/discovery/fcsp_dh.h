// The 1536-bit Diffie-Hellman group (DH-CHAP group 3) of the port's DHCHAP_Reply: the port's
// public value and the shared value from the switch's. Pure functions over caller buffers; any
// IRQL, no locks, no allocation. Private and shared values are the caller's to wipe.
#pragma once

#include "tvport/core/tvport.h"

#define TV_FCSP_DH_1536_BYTES 192    // prime, public and shared values, big-endian
#define TV_FCSP_DH_PRIVATE_BYTES 32  // the port's private exponent

// Public = 2^Private mod p and Shared = Peer^Private mod p, both left-padded to 192 bytes.
// FALSE (nothing written) when Peer is not in 2 .. p - 2, as no honest peer sends.
BOOLEAN TvFcspDhGroup3(const UCHAR Peer[TV_FCSP_DH_1536_BYTES],
                       const UCHAR Private[TV_FCSP_DH_PRIVATE_BYTES],
                       UCHAR Public[TV_FCSP_DH_1536_BYTES], UCHAR Shared[TV_FCSP_DH_1536_BYTES]);
