#pragma once

// A 128-bit UUID value. Text form is the canonical 8-4-4-4-12 hexadecimal with
// upper-case digits; parsing accepts either case.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumarest {

class Uuid {
public:
    static constexpr std::size_t textLength = 36;

    // The nil UUID (all zero bits).
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Version 4 (random) from the system's secure random source.
    static Uuid random();
    // Absent unless the text is exactly the canonical form (hyphens in place, hex digits of either case).
    static std::optional<Uuid> fromString(std::string_view text);

    std::string toString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace lumarest

template <> struct std::hash<lumarest::Uuid> {
    std::size_t operator()(const lumarest::Uuid& uuid) const noexcept {
        std::size_t h = 0;
        for (std::uint8_t b : uuid.bytes())
            h = h * 131 + b;
        return h;
    }
};
