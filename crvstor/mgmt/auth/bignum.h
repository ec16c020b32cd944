// The part of libcrypto the driver links: its big numbers, conversion from and to big-endian
// byte strings and Montgomery modular exponentiation. Declared here because a driver source
// includes no library header; the library's C interface is stable across its releases.
#pragma once

#include "crvstor/bridge/crvstor.h"

extern "C" {
struct bignum_st;
struct bignum_ctx;
struct bn_mont_ctx_st;
typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;
typedef struct bn_mont_ctx_st BN_MONT_CTX;

BIGNUM* BN_new(void);
void BN_clear_free(BIGNUM* Number);
int BN_set_bit(BIGNUM* Number, int Bit);
int BN_set_word(BIGNUM* Number, ULONG64 Word);
BIGNUM* BN_bin2bn(const UCHAR* Bytes, int Length, BIGNUM* Number);
int BN_bn2bin(const BIGNUM* Number, UCHAR* Bytes);
int BN_num_bits(const BIGNUM* Number);
int BN_mod_exp_mont(BIGNUM* Result, const BIGNUM* Base, const BIGNUM* Exponent,
                    const BIGNUM* Modulus, BN_CTX* Context, BN_MONT_CTX* Montgomery);
BN_CTX* BN_CTX_new(void);
void BN_CTX_free(BN_CTX* Context);
BN_MONT_CTX* BN_MONT_CTX_new(void);
int BN_MONT_CTX_set(BN_MONT_CTX* Montgomery, const BIGNUM* Modulus, BN_CTX* Context);
void BN_MONT_CTX_free(BN_MONT_CTX* Montgomery);
}
