#pragma once

// One ready-made key combination for a development tool on a remote Mac:
// modifiers held in list order plus one key as an X11 keysym, with a title,
// a symbol image and a short key label. A value type identified by its id
// (fixed at creation); equality and hashing cover all seven fields.

#include "Domain/RemoteModifier.hpp"
#include "Support/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumarest {

class DeveloperShortcutAction {
public:
    DeveloperShortcutAction(std::string id, std::string title, std::string symbolName,
                            std::vector<RemoteModifier> modifiers, std::uint32_t keySym, std::string keyLabel,
                            bool isQuickAction)
        : id_(std::move(id)), title_(std::move(title)), symbolName_(std::move(symbolName)),
          modifiers_(std::move(modifiers)), keySym_(keySym), keyLabel_(std::move(keyLabel)),
          isQuickAction_(isQuickAction) {}

    const std::string& id() const { return id_; }
    const std::string& title() const { return title_; }
    const std::string& symbolName() const { return symbolName_; }
    const std::vector<RemoteModifier>& modifiers() const { return modifiers_; }
    std::uint32_t keySym() const { return keySym_; }
    const std::string& keyLabel() const { return keyLabel_; }
    bool isQuickAction() const { return isQuickAction_; }

    void setTitle(std::string value) { title_ = std::move(value); }
    void setSymbolName(std::string value) { symbolName_ = std::move(value); }
    void setModifiers(std::vector<RemoteModifier> value) { modifiers_ = std::move(value); }
    void setKeySym(std::uint32_t value) { keySym_ = value; }
    void setKeyLabel(std::string value) { keyLabel_ = std::move(value); }
    void setIsQuickAction(bool value) { isQuickAction_ = value; }

    // The modifiers' symbols in list order, then the key label: ⌘⇧P.
    std::string chordDescription() const;

    void writeJson(json::JsonWriter& writer) const;
    // Every key is required.
    static DeveloperShortcutAction readJson(const boost::json::object& object);

    friend bool operator==(const DeveloperShortcutAction&, const DeveloperShortcutAction&) = default;

private:
    std::string id_;
    std::string title_;
    std::string symbolName_;
    std::vector<RemoteModifier> modifiers_;
    std::uint32_t keySym_;
    std::string keyLabel_;
    bool isQuickAction_;
};

} // namespace lumarest

template <> struct std::hash<lumarest::DeveloperShortcutAction> {
    std::size_t operator()(const lumarest::DeveloperShortcutAction& action) const noexcept;
};
