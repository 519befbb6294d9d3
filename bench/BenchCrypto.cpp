// Sealing and opening large frames (clipboard texts reach 12 MiB) in place.
#include "Support/Crypto.hpp"

#include <benchmark/benchmark.h>

using namespace lumarest;

// Seals the same buffer in place each iteration, so from the second pass on it encrypts the last
// ciphertext; the cost does not depend on content, and DoNotOptimize on the tag keeps the call.
static void BM_AesGcmSealInPlace(benchmark::State& state) {
    const Bytes key = crypto::randomBytes(32), nonce = crypto::randomBytes(12);
    Bytes buffer(static_cast<std::size_t>(state.range(0)), 0x5A);
    Bytes tag(crypto::aesGcmTagSize);
    for (auto _ : state) {
        crypto::aes256GcmSeal(key, nonce, buffer, buffer.data(), tag.data());
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Run at 1 KiB and at 12 << 20 = 12,582,912 bytes, the size of the largest clipboard frame.
BENCHMARK(BM_AesGcmSealInPlace)->Arg(1 << 10)->Arg(12 << 20);

static void BM_AesGcmOpenInPlace(benchmark::State& state) {
    const Bytes key = crypto::randomBytes(32), nonce = crypto::randomBytes(12);
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
    Bytes sealed(plaintext.size()), tag(crypto::aesGcmTagSize), buffer(plaintext.size());
    crypto::aes256GcmSeal(key, nonce, plaintext, sealed.data(), tag.data());
    for (auto _ : state) {
        // Opening in place overwrites the ciphertext, so each iteration first restores it from the
        // sealed copy, and that copy is inside the timing.
        buffer = sealed;
        benchmark::DoNotOptimize(crypto::aes256GcmOpen(key, nonce, buffer, tag, buffer.data()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmOpenInPlace)->Arg(1 << 10)->Arg(12 << 20);

static void BM_P256SignVerify(benchmark::State& state) {
    const auto key = crypto::P256SigningKey::generate();
    const Bytes publicKey = key.publicKeyRawRepresentation();
    const Bytes message(200, 1);
    // One sign plus one verify of a 200-byte message per iteration.
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto::p256Verify(publicKey, message, key.sign(message)));
}
BENCHMARK(BM_P256SignVerify);

BENCHMARK_MAIN();
