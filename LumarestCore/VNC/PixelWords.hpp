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

// Copies packed B, G, R, x pixels and makes each opaque.
inline void copyOpaque(std::uint8_t* dst, const std::uint8_t* src, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        std::uint32_t word;
        std::memcpy(&word, src + i * kBytesPerPixel, sizeof word);
        storeWord(dst + i * kBytesPerPixel, word | kAlphaMask);
    }
}

} // namespace lumarest::pixels
