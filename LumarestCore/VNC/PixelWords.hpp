#pragma once

// Stored pixels as 32-bit words: memory order blue, green, red, alpha whatever
// the host's byte order. Shared by the framebuffer and the decoders that
// write its store directly.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace lumarest::pixels {

inline constexpr std::int64_t kBytesPerPixel = 4;
inline constexpr std::uint8_t kOpaqueAlpha = 255;

// A stored pixel as one 32-bit word, in memory order B, G, R, A whatever the host's byte order.
inline constexpr std::uint32_t pixelWord(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{b, g, r, kOpaqueAlpha});
}
inline constexpr std::uint32_t kAlphaMask = std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{0, 0, 0, 0xFF});
inline constexpr std::uint32_t kOpaqueBlack = pixelWord(0, 0, 0);

inline void storeWord(std::uint8_t* dst, std::uint32_t word) { std::memcpy(dst, &word, sizeof word); }

inline void fillWords(std::uint8_t* dst, std::int64_t count, std::uint32_t word) {
    for (std::int64_t i = 0; i < count; ++i) {
        storeWord(dst + i * kBytesPerPixel, word);
    }
}

// Copies packed B, G, R, x pixels and makes each opaque. Sixteen pixels a
// step in four vector loads and stores: the unrolled step keeps a large copy
// near memory speed, where one vector a step is much slower.
inline void copyOpaque(std::uint8_t* dst, const std::uint8_t* src, std::int64_t count) {
    using Words = std::uint32_t __attribute__((vector_size(16)));
    constexpr Words alpha = {kAlphaMask, kAlphaMask, kAlphaMask, kAlphaMask};
    constexpr std::int64_t wordsPerVector = sizeof(Words) / kBytesPerPixel;
    const auto copyVector = [&](std::int64_t at) {
        Words v;
        std::memcpy(&v, src + at * kBytesPerPixel, sizeof v);
        v |= alpha;
        std::memcpy(dst + at * kBytesPerPixel, &v, sizeof v);
    };
    std::int64_t i = 0;
    for (; i + 4 * wordsPerVector <= count; i += 4 * wordsPerVector) {
        copyVector(i);
        copyVector(i + wordsPerVector);
        copyVector(i + 2 * wordsPerVector);
        copyVector(i + 3 * wordsPerVector);
    }
    for (; i < count; ++i) {
        std::uint32_t word;
        std::memcpy(&word, src + i * kBytesPerPixel, sizeof word);
        storeWord(dst + i * kBytesPerPixel, word | kAlphaMask);
    }
}

} // namespace lumarest::pixels
