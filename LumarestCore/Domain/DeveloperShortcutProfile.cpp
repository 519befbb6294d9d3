/*
 * Defines the four built-in shortcut profiles and converts a profile to and from JSON, its actions
 * nested as objects in an array. builtInProfiles builds the list once from makeBuiltInProfiles and
 * hands the same vector to every caller. Each action's JSON comes from DeveloperShortcutAction
 * itself, so a profile only adds id, name and symbolName around the array. The profile hash
 * follows the action hash: fixed fields, then the action count, then each action in order.
 */
#include "Domain/DeveloperShortcutProfile.hpp"

#include "Domain/HashCombine.hpp"

namespace lumarest {

namespace {

using Action = DeveloperShortcutAction;
// Short aliases keep the lists readable; the order written is kept, so {cmd, shift} and {shift,
// cmd} are different values under equality.
constexpr auto cmd = RemoteModifier::command;
constexpr auto opt = RemoteModifier::option;
constexpr auto ctrl = RemoteModifier::control;
constexpr auto shift = RemoteModifier::shift;
// Both profiles that press Return call it the same.
constexpr const char* pressReturn = "Press Return";
constexpr const char* returnLabel = "\u21A9";

// Action ids carry a per-profile prefix (ag-, cv-, xc-, tm-), so no id repeats across the four
// profiles, which hold 10, 9, 8 and 9 actions. Undo and Redo share keysym 0x7A and differ only by
// shift; the second profile's palette and quick open differ the same way on 0x70. Return and
// Escape take the named X11KeySym constants with no modifiers, while the other keys are raw keysym
// numbers with a display label beside them.
std::vector<DeveloperShortcutProfile> makeBuiltInProfiles() {
    return {
        DeveloperShortcutProfile(
            "agent-editor", "Agent Editor", "sparkles",
            {
                Action("ag-palette", "Command Palette", "command", {cmd, shift}, 0x70, "P", true),
                Action("ag-chat", "Focus Agent Chat", "bubble.left.and.text.bubble.right", {cmd}, 0x6C, "L", true),
                Action("ag-term", "Toggle Terminal", "terminal", {ctrl}, 0x60, "`", true),
                Action("ag-save", "Save All", "square.and.arrow.down", {cmd, opt}, 0x73, "S", true),
                Action("ag-search", "Open Search", "magnifyingglass", {cmd, shift}, 0x66, "F", true),
                Action("ag-undo", "Undo", "arrow.uturn.backward", {cmd}, 0x7A, "Z", false),
                Action("ag-redo", "Redo", "arrow.uturn.forward", {cmd, shift}, 0x7A, "Z", false),
                Action("ag-select-all", "Select All", "selection.pin.in.out", {cmd}, 0x61, "A", false),
                Action("ag-enter", pressReturn, "return", {}, X11KeySym::returnKey, returnLabel, true),
                Action("ag-esc", "Press Escape", "escape", {}, X11KeySym::escape, "Esc", true),
            }),
        DeveloperShortcutProfile(
            "cursor-vscode", "Cursor / VS Code", "chevron.left.forwardslash.chevron.right",
            {
                Action("cv-palette", "Command Palette", "command", {cmd, shift}, 0x70, "P", true),
                Action("cv-chat", "Focus Chat Input", "bubble.left.and.text.bubble.right", {cmd}, 0x6C, "L", true),
                Action("cv-term", "Toggle Terminal", "terminal", {ctrl}, 0x60, "`", true),
                Action("cv-save", "Save All", "square.and.arrow.down", {cmd, opt}, 0x73, "S", true),
                Action("cv-build", "Run Build", "hammer", {cmd, shift}, 0x62, "B", true),
                Action("cv-search", "Open Search", "magnifyingglass", {cmd, shift}, 0x66, "F", true),
                Action("cv-open", "Quick Open File", "doc.text.magnifyingglass", {cmd}, 0x70, "P", false),
                Action("cv-undo", "Undo", "arrow.uturn.backward", {cmd}, 0x7A, "Z", false),
                Action("cv-redo", "Redo", "arrow.uturn.forward", {cmd, shift}, 0x7A, "Z", false),
            }),
        DeveloperShortcutProfile(
            "xcode", "Xcode", "hammer.fill",
            {
                Action("xc-run", "Run", "play.fill", {cmd}, 0x72, "R", true),
                Action("xc-build", "Run Build", "hammer", {cmd}, 0x62, "B", true),
                Action("xc-test", "Run Tests", "checkmark.seal", {cmd}, 0x75, "U", true),
                Action("xc-stop", "Stop", "stop.fill", {cmd}, 0x2E, ".", true),
                Action("xc-open", "Open Quickly", "magnifyingglass", {cmd, shift}, 0x6F, "O", true),
                Action("xc-find", "Project Search", "text.magnifyingglass", {cmd, shift}, 0x66, "F", true),
                Action("xc-save", "Save", "square.and.arrow.down", {cmd}, 0x73, "S", false),
                Action("xc-undo", "Undo", "arrow.uturn.backward", {cmd}, 0x7A, "Z", false),
            }),
        DeveloperShortcutProfile(
            "terminal-agents", "Claude Code / Codex / Terminal", "terminal.fill",
            {
                Action("tm-interrupt", "Interrupt (Ctrl+C)", "xmark.octagon", {ctrl}, 0x63, "C", true),
                Action("tm-clear", "Clear Screen", "sparkles.rectangle.stack", {cmd}, 0x6B, "K", true),
                Action("tm-new-tab", "New Tab", "plus.square", {cmd}, 0x74, "T", true),
                Action("tm-find", "Find in Output", "magnifyingglass", {cmd}, 0x66, "F", true),
                Action("tm-enter", pressReturn, "return", {}, X11KeySym::returnKey, returnLabel, true),
                Action("tm-esc", "Press Escape", "escape", {}, X11KeySym::escape, "Esc", true),
                Action("tm-eof", "Ctrl+D", "eject", {ctrl}, 0x64, "D", false),
                Action("tm-line-start", "Line Start (Ctrl+A)", "arrow.left.to.line", {ctrl}, 0x61, "A", false),
                Action("tm-line-end", "Line End (Ctrl+E)", "arrow.right.to.line", {ctrl}, 0x65, "E", false),
            }),
    };
}

} // namespace

// Built on the first call only; C++ initialises a local static once even under concurrent first
// calls, and the reference stays valid for the whole program.
const std::vector<DeveloperShortcutProfile>& DeveloperShortcutProfile::builtInProfiles() {
    static const std::vector<DeveloperShortcutProfile> profiles = makeBuiltInProfiles();
    return profiles;
}

// Actions go out in list order, each as a nested object written by its own writeJson inside the
// actions array.
void DeveloperShortcutProfile::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeString("id", id_);
    writer.writeString("name", name_);
    writer.writeString("symbolName", symbolName_);
    writer.beginArray("actions");
    for (const auto& action : actions_)
        action.writeJson(writer);
    writer.endArray();
    writer.endObject();
}

// All four keys are required, and every element of actions must pass
// DeveloperShortcutAction::readJson's checks, such as the keysym range.
DeveloperShortcutProfile DeveloperShortcutProfile::readJson(const boost::json::object& object) {
    auto id = json::requireString(object, "id");
    auto name = json::requireString(object, "name");
    auto symbolName = json::requireString(object, "symbolName");
    auto actions =
        json::readObjects(json::requireArray(object, "actions"), "actions", DeveloperShortcutAction::readJson);
    return DeveloperShortcutProfile(std::move(id), std::move(name), std::move(symbolName), std::move(actions));
}

} // namespace lumarest

std::size_t std::hash<lumarest::DeveloperShortcutProfile>::operator()(
    const lumarest::DeveloperShortcutProfile& profile) const noexcept {
    // As in the action hash, the count goes in before the elements, and each action is then passed
    // whole to hashCombine in list order, so reordering actions changes the hash.
    std::size_t seed = 0;
    lumarest::detail::hashCombine(seed, profile.id(), profile.name(), profile.symbolName(), profile.actions().size());
    for (const auto& action : profile.actions())
        lumarest::detail::hashCombine(seed, action);
    return seed;
}
