/*
 * Checks the mapping from Unicode scalars and UTF-8 characters to X11 keysyms, the set of modifier
 * keysyms, and CommandKeyMapping's raw values and keysyms.
 */
#include "VNC/CommandKeyMapping.hpp"
#include "VNC/X11KeySym.hpp"

#include <gtest/gtest.h>

using namespace lumarest;

namespace {

// As the table shows, printable ASCII and U+00A0 to U+00FF map to their own values, and line ends,
// tab, backspace, delete and escape get fixed keysyms. Other control characters, and scalars from
// U+0100 up, map to 0x01000000 plus the scalar.
TEST(X11KeySym, ScalarTable) {
    const std::pair<char32_t, std::uint32_t> cases[] = {
        {U'A', 0x41},       {U' ', 0x20},       {U'~', 0x7E},        {U'\n', 0xFF0D},      {U'\r', 0xFF0D},
        {U'\t', 0xFF09},    {8, 0xFF08},        {127, 0xFF08},       {27, 0xFF1B},         {0xE9, 0xE9},
        {0xA0, 0xA0},       {0xFF, 0xFF},       {0x85, 0x01000085},  {0x0B, 0x0100000B},   {0, 0x01000000},
        {0x1F, 0x0100001F}, {0x9F, 0x0100009F}, {0x100, 0x01000100}, {0x20AC, 0x010020AC}, {0x1F600, 0x0101F600},
    };
    for (const auto& [scalar, keySym] : cases) {
        EXPECT_EQ(X11KeySym::from(scalar), keySym) << "U+" << std::hex << static_cast<std::uint32_t>(scalar);
    }
}

// Only the first scalar of the UTF-8 text counts, so a combining accent or skin-tone modifier
// after it is dropped; empty text gives nullopt.
TEST(X11KeySym, CharacterTakesItsFirstScalar) {
    EXPECT_EQ(X11KeySym::from(std::string_view("e\u0301")), 0x65u);
    EXPECT_EQ(X11KeySym::from(std::string_view("\u20AC")), 0x010020ACu);
    EXPECT_EQ(X11KeySym::from(std::string_view("\U0001F44D\U0001F3FD")), 0x0101F44Du);
    EXPECT_EQ(X11KeySym::from(std::string_view("")), std::nullopt);
}

// The set holds exactly ten keysyms; caps lock is not among them, and neither is 0xFFE6.
TEST(X11KeySym, ModifierSet) {
    const auto& modifiers = X11KeySym::allModifiers();
    EXPECT_EQ(modifiers.size(), 10u);
    EXPECT_TRUE(modifiers.contains(0xFFE7));
    EXPECT_TRUE(modifiers.contains(0xFFEC));
    EXPECT_TRUE(modifiers.contains(X11KeySym::shiftL));
    EXPECT_FALSE(modifiers.contains(X11KeySym::capsLock));
    EXPECT_FALSE(modifiers.contains(0xFFE6));
}

TEST(CommandKeyMapping, RawValuesAndKeySyms) {
    EXPECT_EQ(fromRawValue<CommandKeyMapping>("Standard VNC (Super)"), CommandKeyMapping::standardSuper);
    EXPECT_EQ(keySym(CommandKeyMapping::standardSuper), 0xFFEBu);
    EXPECT_EQ(keySym(CommandKeyMapping::macOSMeta), 0xFFE7u);
    EXPECT_EQ(fromRawValue<CommandKeyMapping>("Meta"), std::nullopt);
    const auto all = allCases<CommandKeyMapping>();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], CommandKeyMapping::macOSMeta);
    EXPECT_EQ(rawValue(all[0]), "macOS Screen Sharing (Meta)");
}

} // namespace
