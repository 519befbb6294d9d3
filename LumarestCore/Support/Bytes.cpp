/*
 * Converts bytes to and from hexadecimal text. Encoding writes lower case only, while decoding
 * accepts either case and throws std::invalid_argument on odd length or any non-hex character.
 */
#include "Support/Bytes.hpp"

#include <stdexcept>

namespace lumarest {

std::string hexString(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high nibble comes first. For example, byte 0x3A gives digits[3] and digits[10], that
        // is "3a".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

// Returns -1 for any character that is not a hex digit, and the caller treats that as failure.
static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes bytesFromHex(std::string_view hex) {
    // Odd length is rejected before any digit is parsed. For example, "abc" throws here.
    if (hex.size() % 2 != 0) throw std::invalid_argument("hex text of odd length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(hex[2 * i]);
        int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("not a hex digit");
        // For the pair "3A", hi is 3 and lo is 10, and 3 << 4 | 10 gives 0x3A.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

} // namespace lumarest
