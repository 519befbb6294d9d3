#include "Support/Json.hpp"
#include "Support/JsonParser.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

using namespace lumarest;

namespace {

std::optional<std::string> reparsed(std::string_view text) {
    try {
        return boost::json::serialize(json::parse(viewOf(text)));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace

TEST(JsonParser, AcceptsStrictJsonOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> expected; // Boost's serialization of the result
    };
    const Case cases[] = {
        {" \t\r\n{ \"a\" : [ 1 , -0 , 2.5e3 , true , false , null ] } \n", R"({"a":[1,0,2.5E3,true,false,null]})"},
        {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        {R"("\u00e9\u20AC\ud83d\ude00")", "\"é€😀\""},
        {R"("\u0000")", R"("\u0000")"},
        {R"({"k":1,"k":2})", R"({"k":2})"}, // the last duplicate wins
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552E19"},
        {"1E2", "1E2"},
        {"\"é😀\"", "\"é😀\""},
        // Refused:
        {"", std::nullopt},
        {"01", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"+1", std::nullopt},
        {"1e", std::nullopt},
        {"-", std::nullopt},
        {"1e400", std::nullopt},
        {"NaN", std::nullopt},
        {"tru", std::nullopt},
        {"[1,]", std::nullopt},
        {"{\"a\":1,}", std::nullopt},
        {"{\"a\" 1}", std::nullopt},
        {"{1:1}", std::nullopt},
        {"[1] [2]", std::nullopt},
        {"\"abc", std::nullopt},
        {"\"abc\\\"", std::nullopt},
        {"\"a\tb\"", std::nullopt},             // raw control character
        {R"("\x")", std::nullopt},              // unknown escape
        {R"("\u12")", std::nullopt},            // short \u
        {R"("\u12G4")", std::nullopt},          // not hex
        {R"("\ud83d")", std::nullopt},          // lone high surrogate
        {R"("\ud83dx")", std::nullopt},         // high surrogate without a low one
        {R"("\ud83d\u0041")", std::nullopt},    // high surrogate with a non-surrogate
        {R"("\ude00")", std::nullopt},          // lone low surrogate
        {"\"\xc3\"", std::nullopt},             // truncated sequence
        {"\"\xc0\x80\"", std::nullopt},         // overlong
        {"\"\xe0\x80\x80\"", std::nullopt},     // overlong
        {"\"\xed\xa0\x80\"", std::nullopt},     // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", std::nullopt}, // above U+10FFFF
        {"\"\xff\"", std::nullopt},
        {"\"abcdefgh\x80ijklmnop\"", std::nullopt}, // stray continuation inside a block
        {"\"\\\\\"\"", std::nullopt},               // a second string after the first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reparsed(c.text), c.expected);
    }
}

TEST(JsonParser, NestingIsLimited) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(reparsed(nested(json::maxParseDepth)));
    EXPECT_FALSE(reparsed(nested(json::maxParseDepth + 1)));
    EXPECT_FALSE(reparsed(std::string(100000, '[')));
}

TEST(JsonParser, EveryByteValueSurvivesWritingAndReading) {
    // Every ASCII byte (controls included) and valid multi-byte text, at every
    // offset against the eight-byte blocks, with escapes next to each other.
    std::string text;
    for (int c = 0; c < 0x80; ++c)
        text += static_cast<char>(c);
    text += "é€😀\\\"\n\t\"\"\\\\";
    for (std::size_t shift = 0; shift < 9; ++shift) {
        const std::string shifted = std::string(shift, 'x') + text + std::string(shift, 'y');
        Bytes written;
        json::appendQuoted(written, shifted);
        const auto value = json::parse(written);
        ASSERT_TRUE(value.is_string());
        EXPECT_EQ(std::string_view(value.get_string()), shifted);
    }
    Bytes controls;
    json::appendQuoted(controls, std::string_view("\x00\x1f\x7f", 3));
    EXPECT_EQ(stringFromBytes(controls), "\"\\u0000\\u001f\x7f\"");
}

TEST(JsonParser, TextThatIsNotUtf8IsWrittenWithAReplacementPerInvalidSequence) {
    const std::string pad(11, 'p'); // puts the bad bytes inside and across the eight-byte blocks
    const struct {
        std::string text;
        std::string readBack;
    } cases[] = {
        {"caf\xE9", "caf\uFFFD"},
        {"\xE2\x82 end", "\uFFFD end"},         // a truncated sequence is one replacement
        {"\xC0\xAF", "\uFFFD\uFFFD"},           // an overlong form is one per byte
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}, // an encoded surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {pad + "\xFF\"q\"\n\xFE" + pad + "é", pad + "\uFFFD\"q\"\n\uFFFD" + pad + "é"},
    };
    for (const auto& c : cases) {
        Bytes written;
        json::appendQuoted(written, c.text);
        const auto value = json::parse(written);
        ASSERT_TRUE(value.is_string());
        EXPECT_EQ(std::string_view(value.get_string()), c.readBack);
    }
}

TEST(JsonParser, LongStringsAreExact) {
    // Long texts dense with escapes and multi-byte characters, as clipboard
    // contents are: the writer's room grows and the reader unescapes in blocks.
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += (i % 3 == 0) ? "\t\"q\"\\n\n" : "äbc→😀 plain text ";
    Bytes written{'['};
    json::appendQuoted(written, text);
    written.push_back(']');
    const auto value = json::parse(written);
    EXPECT_EQ(std::string_view(value.get_array().at(0).get_string()), text);

    const std::string allEscapes(100000, '\x01');
    Bytes escaped;
    json::appendQuoted(escaped, allEscapes);
    EXPECT_EQ(escaped.size(), allEscapes.size() * 6 + 2);
    EXPECT_EQ(std::string_view(json::parse(escaped).get_string()), allEscapes);
}
