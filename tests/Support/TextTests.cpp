#include "Support/Bytes.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

using namespace lumarest;
using namespace lumarest::text;

TEST(Text, InvalidUtf8IsReplacedPerMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::u32string expected;
    };
    const Case cases[] = {
        {"", U""},
        {"a\xF0\x9F\x98\x80z", U"a\U0001F600z"},
        // The standard's own example: a truncated 4-byte and 3-byte sequence, stray trail bytes.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
        {"\xC0\xAF", U"\uFFFD\uFFFD"},                     // overlong
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"x\xE2\x82", U"x\uFFFD"},                         // truncated at the end
        {"\xF0\x9F\x98", U"\uFFFD"},
        {"\xFF\xFEok", U"\uFFFD\uFFFDok"},
        {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.expected) << hexString(viewOf(c.bytes));
        EXPECT_EQ(sanitizeUtf8(c.bytes), encodeUtf8(c.expected)) << hexString(viewOf(c.bytes));
        EXPECT_EQ(isValidUtf8(c.bytes), c.expected.find(U'\uFFFD') == std::u32string::npos);
    }
    // Scalars that cannot be encoded become U+FFFD.
    EXPECT_EQ(encodeUtf8(std::u32string{U'a', char32_t(0xD800), char32_t(0x110000)}), "a\uFFFD\uFFFD");
}

TEST(Text, GraphemeClusters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    struct Case {
        std::string text;
        std::vector<std::string> clusters;
    };
    const Case cases[] = {
        {"", {}},
        {"abc", {"a", "b", "c"}},
        {"e\u0301!", {"e\u0301", "!"}},
        {"\r\nx", {"\r\n", "x"}},
        {"a" + family + "b", {"a", family, "b"}},
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", {"\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA"}},
        {"\xFFz", {"\uFFFD", "z"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graphemeClusters(c.text), c.clusters) << c.text;
        EXPECT_EQ(graphemeCount(c.text), c.clusters.size()) << c.text;
    }
    const std::string text = "ab" + family + "cd";
    EXPECT_EQ(prefixGraphemes(text, 0), "");
    EXPECT_EQ(prefixGraphemes(text, 3), "ab" + family);
    EXPECT_EQ(prefixGraphemes(text, 5), text);
    EXPECT_EQ(prefixGraphemes(text, 100), text);
}

TEST(Text, ScalarProperties) {
    for (char32_t c : {U'0', U'9', U'\u00BD', U'\u0660', U'\u216B', U'\u4E94', U'\u00B2'})
        EXPECT_TRUE(hasNumericType(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U' ', U'-', U'\u00E9'})
        EXPECT_FALSE(hasNumericType(c)) << static_cast<unsigned>(c);

    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2028', U'\u2029', U'\u3000'})
        EXPECT_TRUE(isWhitespaceOrNewline(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'_'})
        EXPECT_FALSE(isWhitespaceOrNewline(c)) << static_cast<unsigned>(c);
}

TEST(Text, TrimmingWhitespaceAndNewlines) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {" \t\n ", ""}, {"  \n hello  world \t\u3000", "hello  world"}, {"\u00A0x\u2028", "x"},
        {"plain", "plain"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(trimmingWhitespaceAndNewlines(in), out) << in;
}

TEST(Text, LocalizedCaseInsensitiveCompare) {
    EXPECT_EQ(localizedCaseInsensitiveCompare("Kitchen Mac", "kitchen mac"), 0);
    EXPECT_EQ(localizedCaseInsensitiveCompare("", ""), 0);
    EXPECT_LT(localizedCaseInsensitiveCompare("apple", "Banana"), 0);
    EXPECT_GT(localizedCaseInsensitiveCompare("Banana", "apple"), 0);
    EXPECT_NE(localizedCaseInsensitiveCompare("resume", "r\u00E9sum\u00E9"), 0); // accents still count
    EXPECT_LT(localizedCaseInsensitiveCompare("a", "ab"), 0);
}
