/*
 * Tests the remote modifier table, the shortcut action's chord text, the strict JSON reading and
 * writing of actions and profiles, and the rules the built-in profiles keep. Actions are built
 * either directly through the seven-argument constructor or decoded from JSON text that shares a
 * fixed set of fields. Decoding goes through json::parseObject and readJson; encoding goes through
 * json::encodeRecord. A failed decode must throw DecodingError whose description quotes the
 * offending key.
 */
#include "Domain/DeveloperShortcutProfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace lumarest;

namespace {

using Action = DeveloperShortcutAction;
// Short names for the four modifiers keep each case table to one line.
constexpr auto cmd = RemoteModifier::command;
constexpr auto opt = RemoteModifier::option;
constexpr auto ctrl = RemoteModifier::control;
constexpr auto shift = RemoteModifier::shift;

// Holds every required action field except modifiers and keySym. actionJson adds the fields a case
// varies and wraps the result in braces, so actionJson(R"("keySym":1)") gives an object with no
// modifiers key.
const std::string actionFields = R"("id":"a","title":"T","symbolName":"s","keyLabel":"X","isQuickAction":true)";

std::string actionJson(const std::string& rest) { return "{" + actionFields + "," + rest + "}"; }

Action decodeAction(const std::string& text) { return Action::readJson(json::parseObject(viewOf(text))); }

// Collects the top-level keys in the order the parser returns them, which lets a test check the
// encoder's key order.
std::vector<std::string> keysOf(const Bytes& encoded) {
    std::vector<std::string> keys;
    for (const auto& member : json::parseObject(encoded))
        keys.emplace_back(member.key());
    return keys;
}

} // namespace

// Each row holds a modifier's raw value, its label, and its keysym under both command mappings.
// Only command changes between mappings (0xFFE7 against 0xFFEB). The raw value is the symbol, not
// the label, so "Opt" does not decode.
TEST(RemoteModifier, RawValuesLabelsAndKeySyms) {
    std::vector<std::tuple<std::string_view, std::string_view, std::uint32_t, std::uint32_t>> rows;
    for (auto modifier : allCases<RemoteModifier>())
        rows.emplace_back(id(modifier), label(modifier), keySym(modifier, CommandKeyMapping::macOSMeta),
                          keySym(modifier, CommandKeyMapping::standardSuper));
    EXPECT_THAT(rows, ::testing::ElementsAre(std::tuple("\u2318", "Cmd", 0xFFE7u, 0xFFEBu),
                                             std::tuple("\u2325", "Opt", 0xFFE9u, 0xFFE9u),
                                             std::tuple("\u2303", "Ctrl", 0xFFE3u, 0xFFE3u),
                                             std::tuple("\u21E7", "Shift", 0xFFE1u, 0xFFE1u)));
    EXPECT_EQ(fromRawValue<RemoteModifier>("\u2325"), RemoteModifier::option);
    EXPECT_EQ(fromRawValue<RemoteModifier>("Opt"), std::nullopt);
}

// The chord puts the modifier symbols in the order the list gives, with no fixed ordering, and
// then adds the key label. With no modifiers the chord is the label alone.
TEST(DeveloperShortcutAction, ChordDescriptionFollowsListOrder) {
    const std::tuple<std::vector<RemoteModifier>, std::string, std::string> cases[] = {
        {{ctrl, opt, cmd}, "X", "\u2303\u2325\u2318X"},
        {{cmd, shift}, "P", "\u2318\u21E7P"},
        {{}, "Esc", "Esc"},
        {{ctrl}, "C", "\u2303C"},
    };
    for (const auto& [modifiers, keyLabel, chord] : cases)
        EXPECT_EQ(Action("a", "t", "s", modifiers, 0x61, keyLabel, false).chordDescription(), chord);
}

TEST(DeveloperShortcutJson, DecodesStrictlyAndRoundTrips) {
    // 4294967295 is the largest 32-bit unsigned value, so keySym accepts the whole range.
    const auto decoded = decodeAction(actionJson(R"("modifiers":["\u2303","\u21E7"],"keySym":4294967295)"));
    EXPECT_EQ(decoded, Action("a", "T", "s", {ctrl, shift}, 0xFFFFFFFFu, "X", true));
    EXPECT_TRUE(decodeAction(actionJson(R"("modifiers":[],"keySym":0)")).modifiers().empty());
    EXPECT_THAT(keysOf(json::encodeRecord(decoded)), ::testing::ElementsAre("id", "title", "symbolName", "modifiers",
                                                                            "keySym", "keyLabel", "isQuickAction"));
    EXPECT_NE(stringFromBytes(json::encodeRecord(decoded)).find(R"("modifiers":["⌃","⇧"],"keySym":4294967295)"),
              std::string::npos);

    // Each entry pairs an input with the key its error must quote. The inputs are a label instead
    // of a symbol, a number, a bare string, and a missing list for modifiers; a negative number, a
    // fraction, one past the 32-bit maximum, and null for keySym; a missing isQuickAction; and a
    // null title.
    const std::pair<std::string, std::string> failures[] = {
        {actionJson(R"("modifiers":["Cmd"],"keySym":1)"), "modifiers"},
        {actionJson(R"("modifiers":[1],"keySym":1)"), "modifiers"},
        {actionJson(R"("modifiers":"\u2318","keySym":1)"), "modifiers"},
        {actionJson(R"("keySym":1)"), "modifiers"},
        {actionJson(R"("modifiers":[],"keySym":-1)"), "keySym"},
        {actionJson(R"("modifiers":[],"keySym":1.5)"), "keySym"},
        {actionJson(R"("modifiers":[],"keySym":4294967296)"), "keySym"},
        {actionJson(R"("modifiers":[],"keySym":null)"), "keySym"},
        {R"({"id":"a","title":"T","symbolName":"s","modifiers":[],"keySym":1,"keyLabel":"X"})", "isQuickAction"},
        {R"({"id":"a","title":null,"symbolName":"s","modifiers":[],"keySym":1,"keyLabel":"X","isQuickAction":true})",
         "title"},
    };
    for (const auto& [text, key] : failures) {
        SCOPED_TRACE(text);
        try {
            decodeAction(text);
            // This is reached only when decoding threw nothing.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_NE(error.description().find("\"" + key + "\""), std::string::npos) << error.description();
        }
    }

    // One failing action fails its profile, naming the actions key.
    const auto profile = R"({"id":"p","name":"n","symbolName":"s","actions":[)" +
                         actionJson(R"("modifiers":[],"keySym":1)") + "," +
                         actionJson(R"("modifiers":["Cmd"],"keySym":1)") + "]}";
    // The second action's bad modifier must surface as an error that quotes "actions", even though
    // the first action is valid.
    EXPECT_THAT([&] { DeveloperShortcutProfile::readJson(json::parseObject(viewOf(profile))); },
                ::testing::ThrowsMessage<DecodingError>(::testing::HasSubstr("\"actions\"")));
    // A profile without symbolName must also fail.
    EXPECT_THROW(DeveloperShortcutProfile::readJson(json::parseObject(viewOf(R"({"id":"p","name":"n","actions":[]})"))),
                 DecodingError);
}

TEST(BuiltInProfiles, FollowTheirRules) {
    const auto& profiles = DeveloperShortcutProfile::builtInProfiles();
    // Every call returns the same object, so the address matches, not just the contents.
    EXPECT_EQ(&profiles, &DeveloperShortcutProfile::builtInProfiles());
    EXPECT_EQ(profiles, DeveloperShortcutProfile::builtInProfiles());

    std::vector<std::size_t> counts;
    std::set<std::string> profileIds;
    for (const auto& profile : profiles) {
        SCOPED_TRACE(profile.name());
        counts.push_back(profile.actions().size());
        profileIds.insert(profile.id());
        // Profile ids and action ids are both held to 15 bytes.
        EXPECT_LE(profile.id().size(), 15u);
        EXPECT_EQ(json::decodeRecord<DeveloperShortcutProfile>(json::encodeRecord(profile)), profile);
        std::set<std::string> actionIds;
        for (const auto& action : profile.actions()) {
            SCOPED_TRACE(action.id());
            actionIds.insert(action.id());
            EXPECT_LE(action.id().size(), 15u);
            EXPECT_FALSE(action.symbolName().empty());
            EXPECT_EQ(json::decodeRecord<Action>(json::encodeRecord(action)), action);
            // Letter keys: lower-case keysym, upper-case label; Shift is a modifier, never a capital keysym.
            if (action.keySym() >= 'a' && action.keySym() <= 'z') {
                // For example, keySym 0x64 ('d') requires the label "D".
                EXPECT_EQ(action.keyLabel(), std::string(1, static_cast<char>(action.keySym() - 'a' + 'A')));
            }
            EXPECT_FALSE(action.keySym() >= 'A' && action.keySym() <= 'Z');
        }
        // If the set is smaller than the list, two actions in the profile share an id.
        EXPECT_EQ(actionIds.size(), profile.actions().size());
    }
    // There are four profiles, with these action counts in this order, and each has its own id.
    EXPECT_THAT(counts, ::testing::ElementsAre(10u, 9u, 8u, 9u));
    EXPECT_EQ(profileIds.size(), 4u);

    std::vector<std::string> names;
    for (const auto& profile : profiles)
        names.push_back(profile.name());
    EXPECT_EQ(names[1], "Cursor / VS Code");
    EXPECT_EQ(names[2], "Xcode");
    EXPECT_EQ(names[3], "Claude Code / Codex / Terminal");
    EXPECT_EQ(profiles[0].symbolName(), "sparkles");
    EXPECT_EQ(profiles[1].id(), "cursor-vscode");
    EXPECT_EQ(profiles[3].symbolName(), "terminal.fill");

    // Both actions that press Return share their title; spot checks of given cells.
    EXPECT_EQ(profiles[0].actions()[8].title(), profiles[3].actions()[4].title());
    EXPECT_EQ(profiles[0].actions()[8],
              Action("ag-enter", profiles[0].actions()[8].title(), "return", {}, 0xFF0D, "\u21A9", true));
    EXPECT_EQ(profiles[1].actions()[8].chordDescription(), "\u2318\u21E7Z");
    EXPECT_EQ(profiles[0].actions()[2].keyLabel(), "`");
    EXPECT_EQ(profiles[2].actions()[3].keySym(), 0x2Eu);
    EXPECT_EQ(profiles[3].actions()[6], Action("tm-eof", "Ctrl+D", "eject", {ctrl}, 0x64, "D", false));
    EXPECT_EQ(profiles[3].actions()[5].chordDescription(), "Esc");
    EXPECT_FALSE(profiles[2].actions()[6].isQuickAction());

    // The other cells left to us (the ids are checked above) keep to 15 bytes too.
    const auto action = [&](std::size_t profile, std::size_t number) -> const Action& {
        return profiles[profile].actions()[number - 1];
    };
    const std::string chosen[] = {
        profiles[0].name(),        action(0, 8).title(),      action(0, 9).title(), profiles[2].symbolName(),
        action(2, 1).symbolName(), action(2, 4).symbolName(), action(2, 3).title(), action(2, 4).title(),
        action(2, 5).title(),      action(3, 2).title(),      action(3, 5).title(), action(3, 3).symbolName(),
    };
    for (const auto& cell : chosen) {
        EXPECT_FALSE(cell.empty());
        // size() counts bytes, so a multibyte character uses more than one of the 15.
        EXPECT_LE(cell.size(), 15u) << cell;
    }
}
