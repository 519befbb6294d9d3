/*
 * Holds one shortcut action and converts it to and from a JSON object whose keys mirror its seven
 * fields, modifiers written as an array of their raw values in list order. readJson checks each
 * modifier against the RemoteModifier cases and the keysym against the unsigned 32-bit range
 * before constructing. The std::hash specialization mixes the same seven fields that the defaulted
 * equality compares, so equal actions hash alike.
 */
#include "Domain/DeveloperShortcutAction.hpp"

#include "Domain/HashCombine.hpp"
#include "Domain/RawValueJson.hpp"

#include <limits>

namespace lumarest {

// Each modifier's raw value in list order with no separator, then the key label; an empty list
// yields the label alone.
std::string DeveloperShortcutAction::chordDescription() const {
    std::string chord;
    for (RemoteModifier modifier : modifiers_)
        chord += rawValue(modifier);
    return chord + keyLabel_;
}

void DeveloperShortcutAction::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeString("id", id_);
    writer.writeString("title", title_);
    writer.writeString("symbolName", symbolName_);
    writer.beginArray("modifiers");
    for (RemoteModifier modifier : modifiers_)
        writer.writeStringElement(rawValue(modifier));
    writer.endArray();
    writer.writeInt64("keySym", keySym_);
    writer.writeString("keyLabel", keyLabel_);
    writer.writeBool("isQuickAction", isQuickAction_);
    writer.endObject();
}

DeveloperShortcutAction DeveloperShortcutAction::readJson(const boost::json::object& object) {
    auto id = json::requireString(object, "id");
    auto title = json::requireString(object, "title");
    auto symbolName = json::requireString(object, "symbolName");
    std::vector<RemoteModifier> modifiers;
    for (const auto& element : json::requireArray(object, "modifiers"))
        modifiers.push_back(json::caseWithRawText(allCases<RemoteModifier>(), element, "modifiers"));
    const auto keySym = json::requireInt64(object, "keySym");
    // Checked before the narrowing cast, so -1 is refused here instead of wrapping to 4294967295,
    // and 4294967296 is refused too.
    if (keySym < 0 || keySym > std::numeric_limits<std::uint32_t>::max())
        json::failAtKey("keySym", "keysym outside 0 to 4294967295");
    auto keyLabel = json::requireString(object, "keyLabel");
    const bool isQuickAction = json::requireBool(object, "isQuickAction");
    return DeveloperShortcutAction(std::move(id), std::move(title), std::move(symbolName), std::move(modifiers),
                                   static_cast<std::uint32_t>(keySym), std::move(keyLabel), isQuickAction);
}

} // namespace lumarest

std::size_t std::hash<lumarest::DeveloperShortcutAction>::operator()(
    const lumarest::DeveloperShortcutAction& action) const noexcept {
    // The modifier count goes in before the modifiers, so where the list ends and the later fields
    // begin enters the hash.
    std::size_t seed = 0;
    lumarest::detail::hashCombine(seed, action.id(), action.title(), action.symbolName(), action.modifiers().size());
    for (auto modifier : action.modifiers())
        lumarest::detail::hashCombine(seed, modifier);
    lumarest::detail::hashCombine(seed, action.keySym(), action.keyLabel(), action.isQuickAction());
    return seed;
}
