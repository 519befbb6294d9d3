#pragma once

// Unsigned big integers for the Diffie-Hellman key agreement of the RFB client.
// A plain value type: 64-bit limbs, least significant first. Every operation is
// a pure function, so values may be shared between threads freely.

#include "Support/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumarest {

struct BigUIntBE {
    using Limb = std::uint64_t;
    using LimbView = std::span<const Limb>;

    // Normal form has no zero limb at the most significant end; zero is empty.
    // Equality compares the limb arrays, so it matches numbers only between
    // normal forms (compare() is by number whatever the form).
    std::vector<Limb> limbs;

    friend bool operator==(const BigUIntBE&, const BigUIntBE&) = default;

    static BigUIntBE fromUInt64(std::uint64_t value);
    // Most significant byte first; leading zero bytes do not change the value.
    static BigUIntBE fromBigEndian(ByteView bigEndianData);

    // Exactly fixedLength bytes: zero-padded on the left when the value is
    // shorter, only the least significant fixedLength bytes when it is longer.
    Bytes toBigEndianData(std::size_t fixedLength) const;

    // -1, 0 or 1 by number, ignoring zero limbs at the top of either operand.
    static int compare(LimbView a, LimbView b);
    // a − b for a not smaller than b; the result has a's limb count.
    static std::vector<Limb> subtract(LimbView a, LimbView b);
    // value mod modulus in normal form; a zero modulus gives zero.
    static BigUIntBE modulo(const BigUIntBE& value, const BigUIntBE& modulus);
    // base^exponent mod modulus in normal form. A zero or one modulus gives
    // zero; otherwise a zero exponent gives one. Odd moduli take the
    // Montgomery path, even ones full products and long division.
    static BigUIntBE modPow(const BigUIntBE& base, const BigUIntBE& exponent, const BigUIntBE& modulus);

private:
    static BigUIntBE multiplySchoolbook(const BigUIntBE& a, const BigUIntBE& b);
    // Montgomery product a·b·2^(−64n) mod modulus into out (n limbs, zero limbs
    // at the top kept); a and b have at least n limbs and only the first n are
    // read. scratch holds n + 3 limbs; out may alias a or b.
    static void montgomeryMul(const Limb* a, const Limb* b, const Limb* modulus, Limb n0Prime, std::size_t n,
                              Limb* scratch, Limb* out);
    static BigUIntBE modPowOdd(const BigUIntBE& base, const BigUIntBE& exponent, const BigUIntBE& modulus);
    static BigUIntBE modPowEven(const BigUIntBE& base, const BigUIntBE& exponent, const BigUIntBE& modulus);
};

} // namespace lumarest
