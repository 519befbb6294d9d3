/*
 * Maps Unicode scalars to X11 keysyms and builds the shared modifier set.
 */
#include "VNC/X11KeySym.hpp"

#include "Support/Text.hpp"

namespace lumarest::X11KeySym {

namespace {
constexpr std::uint32_t kUnicodeKeySymBase = 0x01000000;
}

const std::unordered_set<std::uint32_t>& allModifiers() {
    // A function-local static is initialised once, thread-safely, on first call.
    static const std::unordered_set<std::uint32_t> modifiers{shiftL, shiftR, controlL, controlR, metaL,
                                                             metaR,  altL,   altR,     superL,   superR};
    return modifiers;
}

std::uint32_t from(char32_t scalar) {
    const auto c = static_cast<std::uint32_t>(scalar);
    switch (c) {
    case 8:
    case 127: return backSpace;
    case 9: return tab;
    case 10:
    case 13: return returnKey;
    case 27: return escape;
    default: break;
    }
    // 'é' (233) stays 233, while 'λ' (955) becomes 0x010003BB.
    if ((c >= 32 && c <= 126) || (c >= 160 && c <= 255)) {
        return c;
    }
    return kUnicodeKeySymBase + c;
}

std::optional<std::uint32_t> from(std::string_view character) {
    const std::u32string scalars = text::decodeUtf8Lossy(character);
    // Input for which the lossy decode yields no scalars gives no keysym.
    if (scalars.empty()) {
        return std::nullopt;
    }
    return from(scalars.front());
}

} // namespace lumarest::X11KeySym
