#pragma once

// Big-endian reads and appends on byte buffers, as every RFB message uses.
// Offsets count from the first byte of the view (a slice starts at its own
// first byte). Callers read only bytes they hold in full; an offset past the
// end throws std::out_of_range rather than reading outside the buffer.

#include "Support/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace lumarest {

namespace detail {
inline void requireBytes(ByteView bytes, std::size_t offset, std::size_t count) {
    if (offset > bytes.size() || bytes.size() - offset < count) {
        throw std::out_of_range("big-endian read past the end of the buffer");
    }
}
} // namespace detail

inline std::uint16_t readUInt16BE(ByteView bytes, std::size_t offset) {
    detail::requireBytes(bytes, offset, 2);
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

inline std::uint32_t readUInt32BE(ByteView bytes, std::size_t offset) {
    detail::requireBytes(bytes, offset, 4);
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

inline std::int32_t readInt32BE(ByteView bytes, std::size_t offset) {
    return static_cast<std::int32_t>(readUInt32BE(bytes, offset));
}

inline void appendBigEndian(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

inline void appendBigEndian(Bytes& bytes, std::uint32_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 24));
    bytes.push_back(static_cast<std::uint8_t>(value >> 16));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

inline void appendBigEndian(Bytes& bytes, std::int32_t value) {
    appendBigEndian(bytes, static_cast<std::uint32_t>(value));
}

// Any other width (a byte, a size_t, a 64-bit value) must be converted on
// purpose, so a field never silently changes its wire size.
template <class T> void appendBigEndian(Bytes& bytes, T value) = delete;

} // namespace lumarest
