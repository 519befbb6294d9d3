/*
 * Makes random version-4 UUIDs and converts their 16 bytes to and from hyphenated hexadecimal text
 * in the 8-4-4-4-12 layout, written with uppercase digits.
 */
#include "Support/Uuid.hpp"

#include "Support/Bytes.hpp"
#include "Support/Crypto.hpp"

#include <algorithm>
#include <stdexcept>

namespace lumarest {

namespace {

constexpr char upperHexDigits[] = "0123456789ABCDEF";

constexpr bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

} // namespace

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> bytes{};
    crypto::fillRandom(bytes);
    // Keeps the low nibble of the random byte and puts 4 in the high one, so 0xE7 becomes 0x47.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    if (text.size() != textLength)
        return std::nullopt;
    std::string digits;
    digits.reserve(2 * sizeof(Uuid::bytes_));
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Rejects a hyphen anywhere but indexes 8, 13, 18 and 23, and anything else at those
        // indexes, leaving 32 characters for bytesFromHex.
        if (isHyphenPosition(i) != (text[i] == '-'))
            return std::nullopt;
        if (!isHyphenPosition(i))
            digits.push_back(text[i]);
    }
    Bytes parsed;
    try {
        parsed = bytesFromHex(digits);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::copy(parsed.begin(), parsed.end(), bytes.begin());
    return Uuid(bytes);
}

std::string Uuid::toString() const {
    std::string out;
    out.reserve(textLength);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text indexes 8, 13, 18 and 23, the positions
        // fromString requires.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(upperHexDigits[bytes_[i] >> 4]);
        out.push_back(upperHexDigits[bytes_[i] & 0x0F]);
    }
    return out;
}

} // namespace lumarest
