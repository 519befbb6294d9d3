#pragma once

// A modifier key of a remote shortcut. The raw value is the key's symbol
// character (also the JSON form and the id).

#include "VNC/CommandKeyMapping.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumarest {

enum class RemoteModifier { command, option, control, shift };

std::string_view rawValue(RemoteModifier modifier);
inline std::string_view id(RemoteModifier modifier) { return rawValue(modifier); }
// "Cmd", "Opt", "Ctrl", "Shift".
std::string_view label(RemoteModifier modifier);
// The keysym the modifier is sent as; only command depends on the mapping.
std::uint32_t keySym(RemoteModifier modifier, CommandKeyMapping commandMapping);

namespace detail {
inline constexpr std::array<RemoteModifier, 4> allRemoteModifiers{RemoteModifier::command, RemoteModifier::option,
                                                                  RemoteModifier::control, RemoteModifier::shift};
}

template <std::same_as<RemoteModifier> E> constexpr std::span<const E> allCases() { return detail::allRemoteModifiers; }
template <std::same_as<RemoteModifier> E> std::optional<E> fromRawValue(std::string_view raw) {
    return detail::caseWithRawValue<E>(detail::allRemoteModifiers, raw);
}

} // namespace lumarest
