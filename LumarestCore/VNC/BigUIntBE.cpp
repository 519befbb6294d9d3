#include "VNC/BigUIntBE.hpp"

#include "VNC/LimbArithmetic.hpp"

#include <algorithm>
#include <bit>

namespace lumarest {

namespace {

using Limb = BigUIntBE::Limb;
using LimbView = BigUIntBE::LimbView;
// Full 128-bit limb products; a compiler extension, hence the marker.
__extension__ typedef unsigned __int128 Wide;

constexpr unsigned limbBits = 64;
constexpr std::size_t limbBytes = 8;
// Newton steps for the inverse of m[0] mod 2^64: each doubles the correct
// bits, starting from 2 correct bits.
constexpr int newtonSteps = 5;

Limb low(Wide value) { return static_cast<Limb>(value); }
Limb high(Wide value) { return static_cast<Limb>(value >> limbBits); }

// Limb count without zero limbs at the most significant end.
std::size_t effectiveLength(LimbView limbs) {
    std::size_t count = limbs.size();
    while (count > 0 && limbs[count - 1] == 0) {
        --count;
    }
    return count;
}

void trim(std::vector<Limb>& limbs) { limbs.resize(effectiveLength(limbs)); }

std::size_t bitLength(LimbView limbs) {
    const std::size_t count = effectiveLength(limbs);
    if (count == 0) {
        return 0;
    }
    return limbBits * (count - 1) + static_cast<std::size_t>(std::bit_width(limbs[count - 1]));
}

bool testBit(LimbView limbs, std::size_t bit) { return ((limbs[bit / limbBits] >> (bit % limbBits)) & 1U) != 0; }

// a −= b over a's count limbs (b's limbs beyond its end read as zero);
// returns the final borrow.
Limb subtractInPlace(Limb* a, std::size_t count, LimbView b) {
    Limb borrow = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Limb subtrahend = i < b.size() ? b[i] : 0;
        const Wide difference = static_cast<Wide>(a[i]) - subtrahend - borrow;
        a[i] = low(difference);
        borrow = high(difference) & 1U;
    }
    return borrow;
}

// Shifts count limbs left by one bit, bringing carryIn into bit 0; returns the
// bit shifted out of the top limb.
Limb shiftLeftOne(Limb* limbs, std::size_t count, Limb carryIn) {
    Limb carry = carryIn;
    for (std::size_t i = 0; i < count; ++i) {
        const Limb next = limbs[i] >> (limbBits - 1);
        limbs[i] = (limbs[i] << 1) | carry;
        carry = next;
    }
    return carry;
}

// Shifts count limbs left by one bit, dropping the top bit. Top-down, so each
// limb depends only on the input and the loop vectorises.
void doubleInPlace(Limb* limbs, std::size_t count) {
    for (std::size_t i = count - 1; i > 0; --i) {
        limbs[i] = (limbs[i] << 1) | (limbs[i - 1] >> (limbBits - 1));
    }
    limbs[0] <<= 1;
}

// −m0^(−1) mod 2^64 for odd m0.
Limb negativeInverse(Limb m0) {
    Limb x = 2 - m0;
    for (int step = 0; step < newtonSteps; ++step) {
        x *= 2 - m0 * x;
    }
    return 0 - x;
}

using RowFunction = Limb (*)(Limb*, const Limb*, const Limb*, Limb, std::size_t);

// The outer loop of the CIOS Montgomery product: per limb of a, add a[i]·b,
// then add u·m and drop the zero low limb. Leaves the n + 1 limb result in
// scratch[1..n+1]; scratch[0] receives each dropped limb.
template <RowFunction mulAddRow>
void montgomeryRows(const Limb* a, const Limb* b, const Limb* modulus, Limb n0Prime, std::size_t n, Limb* scratch) {
    std::fill(scratch, scratch + n + 3, Limb{0});
    Limb* t = scratch + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const Wide top = static_cast<Wide>(t[n]) + mulAddRow(t, t, b, a[i], n);
        t[n] = low(top);
        t[n + 1] = high(top);

        const Limb u = t[0] * n0Prime;
        const Wide last = static_cast<Wide>(t[n]) + mulAddRow(t - 1, t, modulus, u, n);
        t[n - 1] = low(last);
        t[n] = t[n + 1] + high(last);
        t[n + 1] = 0;
    }
}

} // namespace

BigUIntBE BigUIntBE::fromUInt64(std::uint64_t value) {
    BigUIntBE result;
    if (value != 0) {
        result.limbs.push_back(value);
    }
    return result;
}

BigUIntBE BigUIntBE::fromBigEndian(ByteView bigEndianData) {
    BigUIntBE result;
    result.limbs.reserve((bigEndianData.size() + limbBytes - 1) / limbBytes);
    std::size_t end = bigEndianData.size();
    while (end > 0) {
        const std::size_t start = end >= limbBytes ? end - limbBytes : 0;
        Limb limb = 0;
        for (std::size_t i = start; i < end; ++i) {
            limb = (limb << 8) | bigEndianData[i];
        }
        result.limbs.push_back(limb);
        end = start;
    }
    trim(result.limbs);
    return result;
}

Bytes BigUIntBE::toBigEndianData(std::size_t fixedLength) const {
    Bytes out(fixedLength, 0);
    for (std::size_t i = 0; i < fixedLength; ++i) {
        const std::size_t k = fixedLength - 1 - i;
        const std::size_t limb = k / limbBytes;
        if (limb < limbs.size()) {
            out[i] = static_cast<std::uint8_t>(limbs[limb] >> (8 * (k % limbBytes)));
        }
    }
    return out;
}

int BigUIntBE::compare(LimbView a, LimbView b) {
    const std::size_t lengthA = effectiveLength(a);
    const std::size_t lengthB = effectiveLength(b);
    if (lengthA != lengthB) {
        return lengthA < lengthB ? -1 : 1;
    }
    for (std::size_t i = lengthA; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

std::vector<BigUIntBE::Limb> BigUIntBE::subtract(LimbView a, LimbView b) {
    std::vector<Limb> result(a.begin(), a.end());
    subtractInPlace(result.data(), result.size(), b);
    return result;
}

BigUIntBE BigUIntBE::modulo(const BigUIntBE& value, const BigUIntBE& modulus) {
    const LimbView m(modulus.limbs.data(), effectiveLength(modulus.limbs));
    if (m.empty()) {
        return {};
    }
    if (compare(value.limbs, m) < 0) {
        BigUIntBE result = value;
        trim(result.limbs);
        return result;
    }
    // Long division one bit at a time; the remainder never exceeds m's
    // length plus the one limb a carry may add.
    std::vector<Limb> remainder(1, 0);
    remainder.reserve(m.size() + 1);
    for (std::size_t bit = bitLength(value.limbs); bit-- > 0;) {
        if (shiftLeftOne(remainder.data(), remainder.size(), testBit(value.limbs, bit) ? 1 : 0) != 0) {
            remainder.push_back(1);
        }
        if (compare(remainder, m) >= 0) {
            subtractInPlace(remainder.data(), remainder.size(), m);
        }
    }
    trim(remainder);
    return BigUIntBE{std::move(remainder)};
}

BigUIntBE BigUIntBE::multiplySchoolbook(const BigUIntBE& a, const BigUIntBE& b) {
    if (a.limbs.empty() || b.limbs.empty()) {
        return {};
    }
    const std::size_t countB = b.limbs.size();
    std::vector<Limb> product(a.limbs.size() + countB, 0);
    for (std::size_t i = 0; i < a.limbs.size(); ++i) {
        product[i + countB] = limbs::mulAddRow(&product[i], &product[i], b.limbs.data(), a.limbs[i], countB);
    }
    trim(product);
    return BigUIntBE{std::move(product)};
}

void BigUIntBE::montgomeryMul(const Limb* a, const Limb* b, const Limb* modulus, Limb n0Prime, std::size_t n,
                              Limb* scratch, Limb* out) {
#ifdef LUMAREST_LIMB_ROW_ADX
    if (limbs::hasFastMulAddRow()) {
        montgomeryRows<limbs::mulAddRowAdx>(a, b, modulus, n0Prime, n, scratch);
    } else {
        montgomeryRows<limbs::mulAddRowPortable>(a, b, modulus, n0Prime, n, scratch);
    }
#else
    montgomeryRows<limbs::mulAddRowPortable>(a, b, modulus, n0Prime, n, scratch);
#endif
    Limb* t = scratch + 1;
    if (t[n] != 0 || compare(LimbView(t, n), LimbView(modulus, n)) >= 0) {
        subtractInPlace(t, n, LimbView(modulus, n));
    }
    std::copy(t, t + n, out);
}

BigUIntBE BigUIntBE::modPow(const BigUIntBE& base, const BigUIntBE& exponent, const BigUIntBE& modulus) {
    BigUIntBE m = modulus;
    trim(m.limbs);
    if (m.limbs.empty() || m.limbs == std::vector<Limb>{1}) {
        return {};
    }
    if (effectiveLength(exponent.limbs) == 0) {
        return fromUInt64(1);
    }
    return (m.limbs[0] & 1U) != 0 ? modPowOdd(base, exponent, m) : modPowEven(base, exponent, m);
}

BigUIntBE BigUIntBE::modPowOdd(const BigUIntBE& base, const BigUIntBE& exponent, const BigUIntBE& modulus) {
    const LimbView m(modulus.limbs);
    const std::size_t n = m.size();
    const Limb n0Prime = negativeInverse(m[0]);

    // R² mod m with R = 2^(64n), by doubling 1 and reducing after each step.
    // Powers of two below m need no reduction, so the doubling starts from
    // the largest of them: the same steps, without the ones that only shift.
    const std::size_t freeDoublings = bitLength(m) - 1;
    std::vector<Limb> rSquared(n + 1, 0);
    rSquared[freeDoublings / limbBits] = Limb{1} << (freeDoublings % limbBits);
    for (std::size_t step = freeDoublings; step < 128 * n; ++step) {
        doubleInPlace(rSquared.data(), n + 1);
        if (rSquared[n] != 0 || compare(LimbView(rSquared.data(), n), m) >= 0) {
            rSquared[n] -= subtractInPlace(rSquared.data(), n, m);
        }
    }

    std::vector<Limb> reducedBase = modulo(base, modulus).limbs;
    reducedBase.resize(n, 0);
    std::vector<Limb> one(n, 0);
    one[0] = 1;

    std::vector<Limb> scratch(n + 3);
    std::vector<Limb> r(n);
    std::vector<Limb> s(n);
    montgomeryMul(reducedBase.data(), rSquared.data(), m.data(), n0Prime, n, scratch.data(), r.data());
    montgomeryMul(one.data(), rSquared.data(), m.data(), n0Prime, n, scratch.data(), s.data());

    const std::size_t bits = bitLength(exponent.limbs);
    for (std::size_t j = 0; j < bits; ++j) {
        if (testBit(exponent.limbs, j)) {
            montgomeryMul(s.data(), r.data(), m.data(), n0Prime, n, scratch.data(), s.data());
        }
        if (j + 1 < bits) {
            montgomeryMul(r.data(), r.data(), m.data(), n0Prime, n, scratch.data(), r.data());
        }
    }

    BigUIntBE result;
    result.limbs.resize(n);
    montgomeryMul(s.data(), one.data(), m.data(), n0Prime, n, scratch.data(), result.limbs.data());
    trim(result.limbs);
    return result;
}

BigUIntBE BigUIntBE::modPowEven(const BigUIntBE& base, const BigUIntBE& exponent, const BigUIntBE& modulus) {
    BigUIntBE q = modulo(base, modulus);
    BigUIntBE result = fromUInt64(1);
    const std::size_t bits = bitLength(exponent.limbs);
    for (std::size_t j = 0; j < bits; ++j) {
        if (testBit(exponent.limbs, j)) {
            result = modulo(multiplySchoolbook(result, q), modulus);
        }
        q = modulo(multiplySchoolbook(q, q), modulus);
    }
    return result;
}

} // namespace lumarest
