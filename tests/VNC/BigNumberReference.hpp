#pragma once

// OpenSSL's big numbers as the independent reference for BigUIntBE and the
// Diffie-Hellman of the RFB crypto tests.

#include "Support/Bytes.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <optional>

namespace lumarest::reference {

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

inline Bn toBn(ByteView bigEndian) {
    return Bn(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
}

// The number's big-endian bytes: as few as it needs, or exactly fixedLength.
inline Bytes bnBytes(const BIGNUM* bn, std::optional<std::size_t> fixedLength) {
    Bytes out(fixedLength.value_or(static_cast<std::size_t>(BN_num_bytes(bn))));
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    return out;
}

inline Bytes referenceModPow(ByteView base, ByteView exponent, ByteView modulus,
                             std::optional<std::size_t> fixedLength = std::nullopt) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bn result(BN_new()), b = toBn(base), e = toBn(exponent), m = toBn(modulus);
    EXPECT_EQ(BN_mod_exp(result.get(), b.get(), e.get(), m.get(), ctx.get()), 1);
    return bnBytes(result.get(), fixedLength);
}

inline Bytes referenceMod(ByteView value, ByteView modulus) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bn result(BN_new()), v = toBn(value), m = toBn(modulus);
    EXPECT_EQ(BN_mod(result.get(), v.get(), m.get(), ctx.get()), 1);
    return bnBytes(result.get(), std::nullopt);
}

} // namespace lumarest::reference
