/*
 * Tests BigUIntBE, a number held as 64-bit limbs with the least significant limb first, against
 * worked values and against OpenSSL's big numbers from BigNumberReference. The random operands
 * come from seeded mt19937_64 generators, so every run repeats the same cases. Each result is
 * turned into minimal big-endian bytes and compared as hex with OpenSSL's output. The tests pin
 * the edge cases of modPow and modulo (moduli zero and one, zero exponents, zero limbs at the
 * top), byte conversion both ways, comparison by value against equality by limbs, and limb-wise
 * subtraction.
 */
#include "VNC/BigUIntBE.hpp"

#include "VNC/BigNumberReference.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace lumarest {
namespace {

using Limbs = std::vector<std::uint64_t>;
using reference::referenceMod;
using reference::referenceModPow;

// The value's minimal big-endian bytes, comparable with OpenSSL's output.
Bytes minimalBytes(const BigUIntBE& value) {
    // Eight bytes per limb is the full width, so no high byte is cut. Leading zero bytes are then
    // stripped because OpenSSL writes a number in as few bytes as it needs. A zero value ends up
    // empty, as OpenSSL's zero does.
    Bytes bytes = value.toBigEndianData(value.limbs.size() * 8);
    std::size_t skip = 0;
    while (skip < bytes.size() && bytes[skip] == 0) {
        ++skip;
    }
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
}

// Normal form has no zero limb at the top; the empty vector is zero.
bool isNormal(const BigUIntBE& value) { return value.limbs.empty() || value.limbs.back() != 0; }

// Each byte takes the low eight bits of one 64-bit draw.
Bytes randomBytes(std::mt19937_64& rng, std::size_t count) {
    Bytes out(count);
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(rng());
    }
    return out;
}

TEST(BigUIntBETests, ModPowSmallKnownValues) {
    struct Case {
        std::uint64_t base, exponent, modulus, expected;
    };
    // 0xFFFFFFFFFFFFFFC5 is 2^64 − 59, so 2^64 ≡ 59. Also 1000² = 64 × 15625, so that even-path
    // case expects zero.
    const Case cases[] = {
        {4, 13, 497, 445},                  // odd modulus: Montgomery path
        {3, 5, 8, 3},                       // even moduli
        {2, 10, 100, 24},                   //
        {0, 0, 7, 1},                       // zero exponent gives one, also for a zero base
        {9, 0, 10, 1},                      //
        {12345, 7, 1, 0},                   // modulus one
        {12345, 0, 1, 0},                   // ...tested before the exponent
        {5, 3, 0, 0},                       // modulus zero
        {5, 0, 0, 0},                       //
        {500, 3, 497, 3 * 3 * 3},           // base reduced first: 500 ≡ 3
        {1000, 2, 64, 1000 * 1000 % 64},    // ...also on the even path
        {0, 5, 11, 0},                      // zero base
        {2, 64, 0xFFFFFFFFFFFFFFC5ULL, 59}, // 2^64 mod the largest 64-bit prime
        {3, 1, 0x8000000000000000ULL, 3},   // even modulus with the top bit set
    };
    for (const auto& c : cases) {
        // The expected values go through fromUInt64 too, so a zero result must be the empty vector
        // to compare equal, because equality is by limbs.
        const auto result = BigUIntBE::modPow(BigUIntBE::fromUInt64(c.base), BigUIntBE::fromUInt64(c.exponent),
                                              BigUIntBE::fromUInt64(c.modulus));
        EXPECT_EQ(result, BigUIntBE::fromUInt64(c.expected)) << c.base << "^" << c.exponent << " mod " << c.modulus;
    }
}

TEST(BigUIntBETests, ModPowMatchesOpenSSLAcrossSizes) {
    // With a fixed seed the operands are the same on every run, so a failure reproduces.
    std::mt19937_64 rng(0x5eed);
    struct Shape {
        std::size_t modulusBytes, exponentBytes, baseBytes;
        bool odd;
    };
    // Sizes off the limb boundary, bases longer than the modulus, and the key
    // sizes the client meets (16 to 1024 bytes with 48-byte exponents).
    const Shape shapes[] = {
        {8, 8, 8, true},    {9, 3, 20, true},     {16, 16, 16, true},   {17, 48, 17, true},
        {64, 48, 64, true}, {128, 48, 128, true}, {255, 48, 300, true}, {1024, 48, 1024, true},
        {8, 8, 8, false},   {13, 5, 30, false},   {32, 16, 32, false},  {64, 8, 64, false},
    };
    for (const auto& shape : shapes) {
        for (int round = 0; round < 3; ++round) {
            Bytes modulus = randomBytes(rng, shape.modulusBytes);
            // A set top bit keeps the modulus at its full byte count, so it has the limb count the
            // shape names.
            modulus[0] |= 0x80; // full length
            // Forcing the low bit steers each shape to the odd or the even modulus path.
            if (shape.odd) {
                modulus.back() |= 1;
            } else {
                modulus.back() &= 0xFE;
            }
            const Bytes exponent = randomBytes(rng, shape.exponentBytes);
            // Some shapes have a base longer than its modulus (20 against 9, 300 against 255), so
            // modPow must reduce the base before it multiplies.
            const Bytes base = randomBytes(rng, shape.baseBytes);
            const auto result = BigUIntBE::modPow(BigUIntBE::fromBigEndian(base), BigUIntBE::fromBigEndian(exponent),
                                                  BigUIntBE::fromBigEndian(modulus));
            // A random result can have zero high bytes, so this checks that modPow trims its top
            // limbs.
            EXPECT_TRUE(isNormal(result));
            EXPECT_EQ(hexString(minimalBytes(result)), hexString(referenceModPow(base, exponent, modulus)))
                << "modulus " << shape.modulusBytes << " bytes, round " << round;
        }
    }
}

TEST(BigUIntBETests, ModPowHandlesModuliThatStressTheFinalSubtraction) {
    // All-ones limbs and a modulus just above a limb boundary push the
    // Montgomery intermediate into the extra top limb.
    const char* moduli[] = {
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "010000000000000000000000000000000000000000000000000000000000000001",
        "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff1",
        "8000000000000000000000000000000000000000000000000000000000000001",
    };
    // The mostly-ones exponent keeps the multiply step running on nearly every bit.
    const Bytes exponent = bytesFromHex("ffffffffffffffffffffffffffffffff0123456789abcdef");
    for (const char* hex : moduli) {
        const Bytes modulus = bytesFromHex(hex);
        // The second base is 2^256 − 2. It lies below the first two moduli and above the last two,
        // so some cases need a reduction before the first product.
        for (const char* baseHex : {"02", "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"}) {
            const Bytes base = bytesFromHex(baseHex);
            const auto result = BigUIntBE::modPow(BigUIntBE::fromBigEndian(base), BigUIntBE::fromBigEndian(exponent),
                                                  BigUIntBE::fromBigEndian(modulus));
            EXPECT_EQ(hexString(minimalBytes(result)), hexString(referenceModPow(base, exponent, modulus))) << hex;
        }
    }
}

// Zero limbs at the top must not change the numbers: 4^13 mod 497 is still 445.
TEST(BigUIntBETests, ModPowIgnoresZeroLimbsAtTheTopOfItsOperands) {
    const BigUIntBE base{{4, 0}}, exponent{{13, 0, 0}}, modulus{{497, 0}};
    EXPECT_EQ(BigUIntBE::modPow(base, exponent, modulus), BigUIntBE::fromUInt64(445));
    // {0} is zero with one zero limb, so the result is one.
    EXPECT_EQ(BigUIntBE::modPow(base, BigUIntBE{{0}}, modulus), BigUIntBE::fromUInt64(1));
    // {1, 0} and {0, 0} are one and zero despite their length, so both give the empty zero.
    EXPECT_EQ(BigUIntBE::modPow(base, exponent, BigUIntBE{{1, 0}}), BigUIntBE{});
    EXPECT_EQ(BigUIntBE::modPow(base, exponent, BigUIntBE{{0, 0}}), BigUIntBE{});
}

TEST(BigUIntBETests, ModuloMatchesOpenSSL) {
    std::mt19937_64 rng(42);
    for (const auto& [valueBytes, modulusBytes] :
         std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {16, 8}, {9, 9}, {100, 17}, {256, 128}}) {
        const Bytes value = randomBytes(rng, valueBytes);
        Bytes modulus = randomBytes(rng, modulusBytes);
        // Setting the low bit of the most significant byte makes the modulus nonzero and gives it
        // its full length.
        modulus[0] |= 1;
        const auto result = BigUIntBE::modulo(BigUIntBE::fromBigEndian(value), BigUIntBE::fromBigEndian(modulus));
        EXPECT_TRUE(isNormal(result));
        EXPECT_EQ(hexString(minimalBytes(result)), hexString(referenceMod(value, modulus))) << valueBytes;
    }
    // An empty modulus and a one-limb zero modulus both give zero instead of throwing.
    EXPECT_EQ(BigUIntBE::modulo(BigUIntBE::fromUInt64(7), BigUIntBE{}), BigUIntBE{});
    EXPECT_EQ(BigUIntBE::modulo(BigUIntBE::fromUInt64(7), BigUIntBE{{0}}), BigUIntBE{});
    // A dividend below the modulus that carries a zero top limb comes back trimmed to {3}.
    EXPECT_EQ(BigUIntBE::modulo(BigUIntBE{{3, 0}}, BigUIntBE::fromUInt64(7)), BigUIntBE::fromUInt64(3));
    // An exact multiple leaves zero, the empty vector.
    EXPECT_EQ(BigUIntBE::modulo(BigUIntBE::fromUInt64(14), BigUIntBE::fromUInt64(7)), BigUIntBE{});
}

TEST(BigUIntBETests, BigEndianDataRoundTrips) {
    struct Case {
        const char* input;
        Limbs limbs;
    };
    // fromBigEndian reads the most significant byte first, fills limbs from the least significant
    // one, and drops leading zeros. Nine bytes 01 00… give {0, 1}, and all-zero or empty input
    // gives no limbs.
    const Case cases[] = {
        {"010000000000000000", {0, 1}},
        {"0000000000", {}},
        {"", {}},
        {"000102", {0x0102}},
        {"0102030405060708", {0x0102030405060708}},
        {"ff0102030405060708", {0x0102030405060708, 0xff}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BigUIntBE::fromBigEndian(bytesFromHex(c.input)).limbs, c.limbs) << c.input;
    }

    struct Out {
        Limbs limbs;
        std::size_t length;
        const char* expected;
    };
    // toBigEndianData writes exactly length bytes. A shorter length keeps the low-order bytes, so
    // five bytes of {0x0102030405060708, 0xff} are 0405060708. A longer length pads with leading
    // zeros.
    const Out outs[] = {
        {{0x0102}, 4, "00000102"},
        {{0x0102}, 1, "02"},
        {{0x0102}, 0, ""},
        {{}, 3, "000000"},
        {{0x0102030405060708, 0xff}, 9, "ff0102030405060708"},
        {{0x0102030405060708, 0xff}, 10, "00ff0102030405060708"},
        {{0x0102030405060708, 0xff}, 5, "0405060708"},
    };
    for (const auto& o : outs) {
        EXPECT_EQ(hexString(BigUIntBE{o.limbs}.toBigEndianData(o.length)), o.expected) << o.length;
    }
}

TEST(BigUIntBETests, CompareIsByNumberWhileEqualityIsByLimbs) {
    struct Case {
        Limbs a, b;
        int expected;
    };
    // compare goes by numeric value, ignores zero top limbs, and returns −1, 0 or 1. {0, 1} is
    // 2^64 and so exceeds {~0}, which is 2^64 − 1.
    const Case cases[] = {
        {{5}, {5, 0}, 0},     {{}, {0, 0}, 0},          {{4}, {5}, -1},
        {{0, 1}, {~0ULL}, 1}, {{~0ULL, 1}, {0, 2}, -1}, {{1, 2, 0}, {1, 2}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BigUIntBE::compare(c.a, c.b), c.expected);
        // Swapping the operands must negate the result.
        EXPECT_EQ(BigUIntBE::compare(c.b, c.a), -c.expected);
    }
    // operator== compares the limb vectors, so the same number with an extra zero limb is unequal.
    EXPECT_FALSE((BigUIntBE{{5}} == BigUIntBE{{5, 0}}));
    EXPECT_TRUE((BigUIntBE{{5}} == BigUIntBE::fromUInt64(5)));
    // Zero from fromUInt64 is the empty vector, the form every zero result above is compared with.
    EXPECT_TRUE(BigUIntBE::fromUInt64(0).limbs.empty());
}

TEST(BigUIntBETests, SubtractBorrowsAcrossLimbsAndKeepsTheFirstLength) {
    // 2^64 − 1 from {0, 1}: the borrow runs into the top limb, which becomes zero and is kept, so
    // the result has the first operand's length.
    EXPECT_EQ(BigUIntBE::subtract(Limbs{0, 1}, Limbs{1}), (Limbs{~0ULL, 0}));
    EXPECT_EQ(BigUIntBE::subtract(Limbs{0, 0, 1}, Limbs{1}), (Limbs{~0ULL, ~0ULL, 0}));
    EXPECT_EQ(BigUIntBE::subtract(Limbs{7, 3}, Limbs{7, 3}), (Limbs{0, 0}));
    EXPECT_EQ(BigUIntBE::subtract(Limbs{5, 0}, Limbs{2}), (Limbs{3, 0}));
    // Two empty operands give an empty result.
    EXPECT_EQ(BigUIntBE::subtract(Limbs{}, Limbs{}), Limbs{});
}

} // namespace
} // namespace lumarest
