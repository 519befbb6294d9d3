// Modular exponentiation at the Diffie-Hellman sizes of the RFB client, with
// OpenSSL's BN_mod_exp on the same numbers in the same run as the yardstick.

#include "VNC/BigUIntBE.hpp"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>

namespace {

using lumarest::BigUIntBE;
using lumarest::Bytes;

// The client's private exponent is at most 48 bytes.
constexpr std::size_t exponentBytes = 48;

// Big-endian byte strings for one exponentiation, built the same way for both benchmarks so they
// time the same numbers.
struct Operands {
    Bytes base, exponent, modulus;
};

Operands makeOperands(std::size_t modulusBytes) {
    // Seeded by the size, so every run and both benchmarks draw identical operands.
    std::mt19937_64 rng(modulusBytes);
    auto random = [&](std::size_t count) {
        Bytes out(count);
        for (auto& byte : out) {
            byte = static_cast<std::uint8_t>(rng());
        }
        return out;
    };
    Operands operands{random(modulusBytes), random(exponentBytes), random(modulusBytes)};
    // The top bit keeps the modulus at its full width, and the low bit makes it odd.
    operands.modulus.front() |= 0x80;
    operands.modulus.back() |= 0x01;
    // Sets the exponent's top bit so it uses all 48 bytes.
    operands.exponent.front() |= 0x80;
    operands.base.front() &= 0x7F; // below the modulus, like a peer's public value
    return operands;
}

void BM_BigUIntModPow(benchmark::State& state) {
    const Operands operands = makeOperands(static_cast<std::size_t>(state.range(0)));
    const BigUIntBE base = BigUIntBE::fromBigEndian(operands.base);
    const BigUIntBE exponent = BigUIntBE::fromBigEndian(operands.exponent);
    const BigUIntBE modulus = BigUIntBE::fromBigEndian(operands.modulus);
    for (auto _ : state) {
        // DoNotOptimize keeps the result from being discarded, so each call is really timed.
        benchmark::DoNotOptimize(BigUIntBE::modPow(base, exponent, modulus));
    }
}

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// BN_bin2bn reads big-endian, like fromBigEndian, so both benchmarks see equal values.
Bn toBn(const Bytes& bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

void BM_OpenSSLModExp(benchmark::State& state) {
    const Operands operands = makeOperands(static_cast<std::size_t>(state.range(0)));
    const Bn base = toBn(operands.base), exponent = toBn(operands.exponent), modulus = toBn(operands.modulus);
    // One context and one result are reused across iterations, which keeps their allocation out of
    // the timing.
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const Bn result(BN_new());
    for (auto _ : state) {
        // On failure the run stops with an error instead of reporting a time.
        if (BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), ctx.get()) != 1) {
            state.SkipWithError("BN_mod_exp failed");
            break;
        }
        benchmark::DoNotOptimize(result.get());
    }
}

// Arguments are modulus sizes in bytes: 256 and 512 give 2048- and 4096-bit moduli.
BENCHMARK(BM_BigUIntModPow)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSLModExp)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
