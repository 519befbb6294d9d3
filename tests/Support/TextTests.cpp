/*
 * Tests the text helpers. They cover lossy UTF-8 decoding, sanitizing and validation over one
 * table of cases, and a sweep that places each sequence at many offsets. They also cover grapheme
 * clustering and prefixes, scalar properties, trimming, and case-insensitive comparison. Validity
 * is judged throughout by whether the decoder produced U+FFFD, so the decoder serves as the
 * reference for isValidUtf8.
 */
#include "Support/Bytes.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

using namespace lumarest;
using namespace lumarest::text;

// Each maximal subpart becomes one U+FFFD. For example, F1 80 80 is an unfinished four-byte prefix
// and gives one replacement. In ED A0 80, A0 is outside ED's allowed second-byte range 80 to 9F,
// so ED stands alone and each trail byte is replaced separately, giving three.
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
    // Each case is checked three ways: the decoded scalars, sanitizing against re-encoding the
    // expected scalars, and validity against whether the expected text holds a replacement.
    for (const auto& c : cases) {
        EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.expected) << hexString(viewOf(c.bytes));
        EXPECT_EQ(sanitizeUtf8(c.bytes), encodeUtf8(c.expected)) << hexString(viewOf(c.bytes));
        // This equivalence holds for the table because no input contains an encoded U+FFFD itself.
        EXPECT_EQ(isValidUtf8(c.bytes), c.expected.find(U'\uFFFD') == std::u32string::npos);
    }
    // Scalars that cannot be encoded become U+FFFD.
    EXPECT_EQ(encodeUtf8(std::u32string{U'a', char32_t(0xD800), char32_t(0x110000)}), "a\uFFFD\uFFFD");
}

TEST(Text, ValidityAgreesWithTheDecoderWhereverASequenceFalls) {
    // The check goes 32 bytes at a time on most machines: each sequence is
    // put at every offset around the block edges and at the very end, in
    // ASCII and in non-ASCII surroundings, and the verdict compared with the
    // decoder's, which replaces exactly the invalid parts.
    const std::string sequences[] = {
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xE0\xA0\x80",
        "\xED\x9F\xBF",
        "\xF0\x90\x80\x80",
        "\xF4\x8F\xBF\xBF",
        "\xC0\x80",
        "\xC1\xBF",
        "\xE0\x9F\x80",
        "\xED\xA0\x80",
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFF",
        "\x80",
        "\xBF\xBF",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\xC3",
        "\xC3\xA9\xA9",
        "\xE2\x82\xAC\x80",
    };
    const auto agrees = [](const std::string& bytes) {
        return isValidUtf8(bytes) == (decodeUtf8Lossy(bytes).find(U'\uFFFD') == std::u32string::npos);
    };
    // Both fills give 100 bytes: 100 × "a", or 50 two-byte characters.
    for (const std::string fill : {"a", "\xC3\xA9"}) {
        std::string surroundings;
        while (surroundings.size() < 100)
            surroundings += fill;
        for (const auto& sequence : sequences) {
            // `at` steps by the fill's width, so an insertion never splits a fill character, and
            // it reaches 100, past the 32, 64 and 96 block edges.
            for (std::size_t at = 0; at <= surroundings.size(); at += fill.size()) {
                const std::string bytes = surroundings.substr(0, at) + sequence + surroundings.substr(at);
                EXPECT_TRUE(agrees(bytes)) << "at " << at << ": " << hexString(viewOf(bytes));
                // Ending at the sequence makes a truncated one run into the very end of the input,
                // where a block-wise check has to stop short.
                const std::string ending = surroundings.substr(0, at) + sequence;
                EXPECT_TRUE(agrees(ending)) << "ending at " << at << ": " << hexString(viewOf(ending));
            }
        }
    }
    // Texts pieced together at random from the same parts.
    std::uint32_t seed = 12345;
    // A 32-bit linear congruential generator with a fixed seed, wrapping modulo 2^32, so every run
    // builds the same 2000 texts.
    const auto next = [&] { return seed = seed * 1664525 + 1013904223; };
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        // Up to 39 parts, each with a one-in-four chance of being a sequence and otherwise 0 to 8
        // 'x' bytes.
        const std::size_t parts = next() % 40;
        for (std::size_t i = 0; i < parts; ++i)
            bytes += next() % 4 == 0 ? sequences[next() % std::size(sequences)] : std::string(next() % 9, 'x');
        EXPECT_TRUE(agrees(bytes)) << hexString(viewOf(bytes));
    }
}

TEST(Text, GraphemeClusters) {
    // Three emoji joined by zero-width joiners, which together form one cluster.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    struct Case {
        std::string text;
        std::vector<std::string> clusters;
    };
    // Four regional indicators pair up into two clusters, and the invalid FF byte comes back as a
    // U+FFFD cluster, so clusters are returned sanitized.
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
    // The text has five clusters (a, b, the family, c, d), so a prefix of 3 ends after the family,
    // and a count of 5 or more returns the whole text.
    const std::string text = "ab" + family + "cd";
    EXPECT_EQ(prefixGraphemes(text, 0), "");
    EXPECT_EQ(prefixGraphemes(text, 3), "ab" + family);
    EXPECT_EQ(prefixGraphemes(text, 5), text);
    EXPECT_EQ(prefixGraphemes(text, 100), text);
}

TEST(Text, ScalarProperties) {
    // Numeric type covers more than decimal digits: a fraction, an Arabic-Indic digit, a Roman
    // numeral, a CJK ideograph and a superscript all count.
    for (char32_t c : {U'0', U'9', U'\u00BD', U'\u0660', U'\u216B', U'\u4E94', U'\u00B2'})
        EXPECT_TRUE(hasNumericType(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U' ', U'-', U'\u00E9'})
        EXPECT_FALSE(hasNumericType(c)) << static_cast<unsigned>(c);

    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2028', U'\u2029', U'\u3000'})
        EXPECT_TRUE(isWhitespaceOrNewline(c)) << std::hex << static_cast<unsigned>(c);
    // The zero-width space and U+FEFF are not whitespace, although both are invisible.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'_'})
        EXPECT_FALSE(isWhitespaceOrNewline(c)) << static_cast<unsigned>(c);
}

TEST(Text, TrimmingWhitespaceAndNewlines) {
    // Only the ends are trimmed, so the inner double space stays, while U+3000, U+00A0 and U+2028
    // at the ends go.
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
    // A plain byte comparison would put "Banana" first, since 'B' is 0x42 and 'a' is 0x61, so this
    // result shows that case is ignored.
    EXPECT_LT(localizedCaseInsensitiveCompare("apple", "Banana"), 0);
    EXPECT_GT(localizedCaseInsensitiveCompare("Banana", "apple"), 0);
    EXPECT_NE(localizedCaseInsensitiveCompare("resume", "r\u00E9sum\u00E9"), 0); // accents still count
    // A proper prefix sorts before the longer text.
    EXPECT_LT(localizedCaseInsensitiveCompare("a", "ab"), 0);
}
