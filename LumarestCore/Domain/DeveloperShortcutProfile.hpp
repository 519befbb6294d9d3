#pragma once

// A named set of shortcuts for one development tool. A value type identified
// by its id (fixed at creation); equality and hashing cover all four fields.

#include "Domain/DeveloperShortcutAction.hpp"
#include "Support/Json.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace lumarest {

class DeveloperShortcutProfile {
public:
    DeveloperShortcutProfile(std::string id, std::string name, std::string symbolName,
                             std::vector<DeveloperShortcutAction> actions)
        : id_(std::move(id)), name_(std::move(name)), symbolName_(std::move(symbolName)), actions_(std::move(actions)) {
    }

    // The four built-in profiles, made once per process on first use (any thread).
    static const std::vector<DeveloperShortcutProfile>& builtInProfiles();

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& symbolName() const { return symbolName_; }
    const std::vector<DeveloperShortcutAction>& actions() const { return actions_; }

    void setName(std::string value) { name_ = std::move(value); }
    void setSymbolName(std::string value) { symbolName_ = std::move(value); }
    void setActions(std::vector<DeveloperShortcutAction> value) { actions_ = std::move(value); }

    void writeJson(json::JsonWriter& writer) const;
    // Every key is required; one failing action fails the profile.
    static DeveloperShortcutProfile readJson(const boost::json::object& object);

    friend bool operator==(const DeveloperShortcutProfile&, const DeveloperShortcutProfile&) = default;

private:
    std::string id_;
    std::string name_;
    std::string symbolName_;
    std::vector<DeveloperShortcutAction> actions_;
};

} // namespace lumarest

template <> struct std::hash<lumarest::DeveloperShortcutProfile> {
    std::size_t operator()(const lumarest::DeveloperShortcutProfile& profile) const noexcept;
};
