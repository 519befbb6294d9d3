#pragma once

// The keep-awake policy the user picks, and its place in the settings.

#include <array>
#include <optional>
#include <string>
#include <string_view>

class QSettings;

namespace lumarest {

enum class KeepAwakeMode { off, whileConnected, alwaysOn };

// In the order the popover lists them.
inline constexpr std::array<KeepAwakeMode, 3> allKeepAwakeModes = {KeepAwakeMode::off, KeepAwakeMode::whileConnected,
                                                                   KeepAwakeMode::alwaysOn};

// The display text, which is also the stored value.
std::string rawValue(KeepAwakeMode mode);
// Only an exact raw value (case and spaces included) names a mode.
std::optional<KeepAwakeMode> keepAwakeModeFromRawValue(std::string_view text);

// The settings key that remembers the mode across launches.
inline constexpr const char* keepAwakeModeSettingsKey = "lumarest.keepAwakeMode";

// The stored mode; absent when nothing is stored or the stored value is not
// exactly one raw value (the caller then keeps its default and writes nothing).
std::optional<KeepAwakeMode> storedKeepAwakeMode(const QSettings& settings);
void storeKeepAwakeMode(QSettings& settings, KeepAwakeMode mode);

} // namespace lumarest
