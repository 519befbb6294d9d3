#pragma once

#include "VNC/RFBTypes.hpp"
#include "VNC/X11KeySym.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumarest {

// Which keysym the Mac's Command key sends. The raw value is the display text
// (also the id), which is how the remote-Mac record stores it.
enum class CommandKeyMapping { macOSMeta, standardSuper };

std::string_view rawValue(CommandKeyMapping mapping);
inline std::string_view id(CommandKeyMapping mapping) { return rawValue(mapping); }

constexpr std::uint32_t keySym(CommandKeyMapping mapping) {
    return mapping == CommandKeyMapping::macOSMeta ? X11KeySym::metaL : X11KeySym::superL;
}

namespace detail {
inline constexpr std::array<CommandKeyMapping, 2> allCommandKeyMappings{CommandKeyMapping::macOSMeta,
                                                                        CommandKeyMapping::standardSuper};
}

template <std::same_as<CommandKeyMapping> E> constexpr std::span<const E> allCases() {
    return detail::allCommandKeyMappings;
}
template <std::same_as<CommandKeyMapping> E> std::optional<E> fromRawValue(std::string_view raw) {
    return detail::caseWithRawValue<E>(detail::allCommandKeyMappings, raw);
}

} // namespace lumarest
