// Test helpers: arithmetic of DH-CHAP group 3 (the 1536-bit prime of FC-SP, generator 2) by
// libcrypto, independent of the driver's own.
#pragma once

#include <openssl/bn.h>

#include <vector>

namespace tv::testing {

using DhBytes = std::vector<unsigned char>;
constexpr size_t kDhGroup3Bytes = 192;

// The group's prime as FC-SP lists it.
inline const char* const kDhGroup3Prime =
    "9DEF3CAFB939277AB1F12A8617A47BBBDBA51DF499AC4C80BEEEA9614B19CC4D5F4F5F556E27CBDE51C6A94B"
    "E4607A291558903BA0D0F84380B655BB9A22E8DCDF028A7CEC67F0D08134B1C8B97989149B609E0BE3BAB63D"
    "47548381DBC5B1FC764E3F4B53DD9DA1158BFD3E2B9C8CF56EDF019539349627DB2FD53D24B7C48665772E43"
    "7D6C7F8CE442734AF7CCB7AE837C264AE3A9BEB87F8A2FE9B8B5292E5A021FFF5E91479E8CE7A28C2442C6F3"
    "15180F93499A234DCF76E3FED135F9BB";

// base^exponent mod p by libcrypto, 192 bytes big-endian.
inline DhBytes DhPower(const DhBytes& base, const DhBytes& exponent) {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, kDhGroup3Prime);
    BIGNUM* b = BN_bin2bn(base.data(), int(base.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), int(exponent.size()), nullptr);
    BIGNUM* r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r, b, e, p, ctx);
    DhBytes out(kDhGroup3Bytes);
    BN_bn2binpad(r, out.data(), int(out.size()));
    BN_CTX_free(ctx);
    BN_free(r);
    BN_free(e);
    BN_free(b);
    BN_free(p);
    return out;
}

inline DhBytes DhPrimePlus(int delta) {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, kDhGroup3Prime);
    if (delta < 0)
        BN_sub_word(p, static_cast<BN_ULONG>(-delta));
    else
        BN_add_word(p, static_cast<BN_ULONG>(delta));
    DhBytes out(kDhGroup3Bytes);
    BN_bn2binpad(p, out.data(), int(out.size()));
    BN_free(p);
    return out;
}

}  // namespace tv::testing
