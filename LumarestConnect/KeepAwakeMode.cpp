/*
 * Maps each keep-awake mode to its text, which is both shown and stored in the settings, and maps
 * text back to a mode. Matching back is exact, so a stored value that no mode produces yields no
 * mode.
 */
#include "LumarestConnect/KeepAwakeMode.hpp"

#include <QSettings>
#include <QString>
#include <QVariant>

namespace lumarest {

std::string rawValue(KeepAwakeMode mode) {
    switch (mode) {
    case KeepAwakeMode::off: return "Off";
    case KeepAwakeMode::whileConnected: return "While Connected";
    case KeepAwakeMode::alwaysOn: return "Always Awake";
    }
    return {};
}

std::optional<KeepAwakeMode> keepAwakeModeFromRawValue(std::string_view text) {
    // Tries the modes in list order; e.g. "while connected" in lower case matches none of them.
    for (KeepAwakeMode mode : allKeepAwakeModes) {
        if (rawValue(mode) == text) {
            return mode;
        }
    }
    return std::nullopt;
}

std::optional<KeepAwakeMode> storedKeepAwakeMode(const QSettings& settings) {
    const QVariant value = settings.value(keepAwakeModeSettingsKey);
    // Anything but a plain text (a list, a number written by hand) names no mode.
    if (value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    // The text must equal a raw value exactly; trimming or case folding is never applied.
    return keepAwakeModeFromRawValue(value.toString().toStdString());
}

void storeKeepAwakeMode(QSettings& settings, KeepAwakeMode mode) {
    settings.setValue(keepAwakeModeSettingsKey, QString::fromStdString(rawValue(mode)));
}

} // namespace lumarest
