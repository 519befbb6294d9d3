#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumarest {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes bytesFromString(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string stringFromBytes(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

inline ByteView viewOf(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Lower-case hexadecimal, two digits per byte.
std::string hexString(ByteView bytes);
// Parses hexadecimal text (either case, even length); throws std::invalid_argument otherwise.
Bytes bytesFromHex(std::string_view hex);

} // namespace lumarest
