#pragma once

// X11 keysyms as RFB KeyEvents name keys, the modifier set whose pressed state
// the RFB client tracks, and the keysym of a typed character.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace lumarest::X11KeySym {

inline constexpr std::uint32_t shiftL = 0xFFE1;
inline constexpr std::uint32_t shiftR = 0xFFE2;
inline constexpr std::uint32_t controlL = 0xFFE3;
inline constexpr std::uint32_t controlR = 0xFFE4;
inline constexpr std::uint32_t metaL = 0xFFE7;
inline constexpr std::uint32_t metaR = 0xFFE8;
inline constexpr std::uint32_t altL = 0xFFE9;
inline constexpr std::uint32_t altR = 0xFFEA;
inline constexpr std::uint32_t superL = 0xFFEB;
inline constexpr std::uint32_t superR = 0xFFEC;
inline constexpr std::uint32_t capsLock = 0xFFE5;
inline constexpr std::uint32_t backSpace = 0xFF08;
inline constexpr std::uint32_t tab = 0xFF09;
inline constexpr std::uint32_t returnKey = 0xFF0D;
inline constexpr std::uint32_t escape = 0xFF1B;
inline constexpr std::uint32_t delete_ = 0xFFFF; // `delete` is a C++ keyword
inline constexpr std::uint32_t home = 0xFF50;
inline constexpr std::uint32_t left = 0xFF51;
inline constexpr std::uint32_t up = 0xFF52;
inline constexpr std::uint32_t right = 0xFF53;
inline constexpr std::uint32_t down = 0xFF54;
inline constexpr std::uint32_t pageUp = 0xFF55;
inline constexpr std::uint32_t pageDown = 0xFF56;
inline constexpr std::uint32_t end = 0xFF57;
inline constexpr std::uint32_t space = 0x20;
inline constexpr std::uint32_t f1 = 0xFFBE;
inline constexpr std::uint32_t f2 = 0xFFBF;
inline constexpr std::uint32_t f3 = 0xFFC0;
inline constexpr std::uint32_t f4 = 0xFFC1;
inline constexpr std::uint32_t f5 = 0xFFC2;
inline constexpr std::uint32_t f6 = 0xFFC3;
inline constexpr std::uint32_t f7 = 0xFFC4;
inline constexpr std::uint32_t f8 = 0xFFC5;
inline constexpr std::uint32_t f9 = 0xFFC6;
inline constexpr std::uint32_t f10 = 0xFFC7;
inline constexpr std::uint32_t f11 = 0xFFC8;
inline constexpr std::uint32_t f12 = 0xFFC9;

// Shift, Control, Meta, Alt and Super, left and right (Caps Lock is not one).
// Built once on first use; read-only afterwards, so any thread may read it.
const std::unordered_set<std::uint32_t>& allModifiers();

// The keysym of a Unicode scalar: Latin-1 printables are their own code
// point, a few controls map to their keys, everything else is 0x01000000 + c.
std::uint32_t from(char32_t scalar);
// The keysym of the first scalar of a character (UTF-8); absent when it has none.
std::optional<std::uint32_t> from(std::string_view character);

} // namespace lumarest::X11KeySym
