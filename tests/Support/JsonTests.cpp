/*
 * Tests the typed accessors, base64 coding, date handling and writer of the JSON support.
 * Accessors such as requireInt64 and requireString read from objects made by json::parseObject,
 * and on bad input they throw a DecodingError whose description names the offending key in quotes.
 * Dates go out through JsonWriter as seconds since a reference date, come back through
 * requireDate, and are clamped to a fixed range. Writer output is checked both as exact text and
 * by parsing it back.
 */
#include "Support/Json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace lumarest;

namespace {

// Parses text into an object; text that is not an object throws DecodingError, as the last test
// shows.
boost::json::object object(std::string_view text) { return json::parseObject(viewOf(text)); }

std::string textOf(const Bytes& bytes) { return stringFromBytes(bytes); }

} // namespace

TEST(Json, IntegersMustBeWholeAndInSignedRange) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected; // nullopt: must fail
    };
    // Whole-valued doubles such as 5.0 and 5e2 count as integers. 9.3e18 is above the largest
    // int64 (about 9.22e18) and is refused, while -4.5e18 is inside the range and accepted.
    // Strings, booleans, null and a missing key all fail.
    const Case cases[] = {
        {R"({"n":5})", 5},
        {R"({"n":-7})", -7},
        {R"({"n":5.0})", 5},
        {R"({"n":5e2})", 500},
        {R"({"n":9223372036854775807})", INT64_MAX},
        {R"({"n":-9223372036854775808})", INT64_MIN},
        {R"({"n":9223372036854775808})", std::nullopt},
        {R"({"n":-9223372036854775809})", std::nullopt},
        {R"({"n":5.5})", std::nullopt},
        {R"({"n":1e30})", std::nullopt},
        {R"({"n":9.3e18})", std::nullopt},
        {R"({"n":-9.3e18})", std::nullopt},
        {R"({"n":-4.5e18})", -4500000000000000000},
        {R"({"n":"5"})", std::nullopt},
        {R"({"n":true})", std::nullopt},
        {R"({"n":null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto o = object(c.json);
        if (c.expected) {
            EXPECT_EQ(json::requireInt64(o, "n"), *c.expected);
        } else {
            try {
                json::requireInt64(o, "n");
                ADD_FAILURE() << "accepted";
            } catch (const DecodingError& e) {
                // The failure must name the key together with its quotes, so that a message points
                // at the field.
                EXPECT_NE(e.description().find("\"n\""), std::string::npos) << e.description();
            }
        }
    }
}

TEST(Json, Base64IsStandardPaddedAndStrict) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // Every accepted text must also be what base64Encode makes from its bytes, so only the
    // canonical form passes. White space, the URL alphabet, missing or extra padding, and stray
    // bits under the padding are all refused.
    const Case cases[] = {
        {"", std::string()},          {"Zg==", std::string("f")},        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")}, {"Zm9vYg==", std::string("foob")}, {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zm9", std::nullopt},      // length
        {"Zg", std::nullopt},       // missing padding
        {"Zg=", std::nullopt},      // short padding
        {"Zm9v\n", std::nullopt},   // white space
        {"Zm9-", std::nullopt},     // URL alphabet
        {"Z===", std::nullopt},     // too much padding
        {"====", std::nullopt},     // only padding
        {"Zg=a", std::nullopt},     // padding in the middle
        {"Zm=v", std::nullopt},     // padding in the middle
        {"Zh==", std::nullopt},     // non-zero bits under padding
        {"Zm9=", std::nullopt},     // non-zero bits under padding
        {"Zg==Zg==", std::nullopt}, // padding before more data
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.decoded) {
            const auto bytes = json::base64Decode(c.text);
            EXPECT_EQ(stringFromBytes(bytes), *c.decoded);
            EXPECT_EQ(json::base64Encode(bytes), c.text);
        } else {
            EXPECT_THROW(json::base64Decode(c.text), DecodingError);
        }
    }
}

TEST(Json, OptionalsAndRequiredKeys) {
    // optionalString and optionalInt64 give nullopt for null just as for a missing key, while the
    // require functions fail on both. The extra key does not disturb any lookup.
    const auto o = object(R"({"s":"x","nul":null,"b":true,"d":"AAE=","extra":[1,2]})");
    EXPECT_EQ(json::requireString(o, "s"), "x");
    EXPECT_EQ(json::optionalString(o, "s"), "x");
    EXPECT_EQ(json::optionalString(o, "nul"), std::nullopt);
    EXPECT_EQ(json::optionalString(o, "missing"), std::nullopt);
    EXPECT_EQ(json::optionalInt64(o, "nul"), std::nullopt);
    EXPECT_TRUE(json::requireBool(o, "b"));
    EXPECT_EQ(json::requireBytes(o, "d"), (Bytes{0, 1}));

    // Optional accessors forgive only absence or null. A present value of the wrong kind still
    // throws with its key named, such as text that is not base64 for optionalBytes or a bool for
    // optionalDate.
    const std::pair<const char*, std::function<void()>> failures[] = {
        {"missing", [&] { json::requireString(o, "missing"); }},
        {"nul", [&] { json::requireString(o, "nul"); }},
        {"b", [&] { json::requireString(o, "b"); }},
        {"s", [&] { json::requireBool(o, "s"); }},
        {"s", [&] { json::optionalBytes(o, "s"); }},
        {"s", [&] { json::requireObject(o, "s"); }},
        {"s", [&] { json::requireArray(o, "s"); }},
        {"b", [&] { json::optionalDate(o, "b"); }},
    };
    for (const auto& [key, call] : failures) {
        try {
            call();
            ADD_FAILURE() << "no failure for " << key;
        } catch (const DecodingError& e) {
            EXPECT_NE(e.description().find(std::string("\"") + key + "\""), std::string::npos) << e.description();
        }
    }
}

TEST(Json, DatesAreSecondsSinceReferenceDate) {
    // Worked example: the reference date plus 787000000 seconds and 250 ms is written as
    // 787000000.25, the offset from the reference in seconds with the fraction kept. A value of 0
    // reads back as the reference date itself, while 1e300 and a date string throw.
    const Date date = Date(std::chrono::seconds(978307200 + 787000000)) + std::chrono::milliseconds(250);
    const auto text = json::encode([&](json::JsonWriter& w) {
        w.beginObject();
        w.writeDate("t", date);
        w.endObject();
    });
    EXPECT_EQ(textOf(text), R"({"t":787000000.25})");
    EXPECT_EQ(json::requireDate(json::parseObject(text), "t"), date);
    EXPECT_EQ(json::requireDate(object(R"({"t":0})"), "t"), Date(std::chrono::seconds(978307200)));
    EXPECT_THROW(json::requireDate(object(R"({"t":1e300})"), "t"), DecodingError);
    EXPECT_THROW(json::requireDate(object(R"({"t":"2001-01-01"})"), "t"), DecodingError);
}

// Every Date, out to the ends of its range, is kept as a date whose JSON form
// reads back equal; dates past the supported range are clamped to its ends.
TEST(Json, KeptDatesReadBackEqualAcrossTheWholeRange) {
    using namespace std::chrono_literals;
    // The kept range is the reference date plus or minus 8,000,000,000 seconds. Anything beyond
    // it, out to Date::min and Date::max, is clamped to the nearer end, while dates inside the
    // range keep their sub-second parts.
    const Date referenceDate = Date(std::chrono::seconds(978307200));
    const Date earliest = referenceDate - std::chrono::seconds(8'000'000'000);
    const Date latest = referenceDate + std::chrono::seconds(8'000'000'000);
    struct Case {
        Date date;
        Date kept;
    };
    const Case cases[] = {
        {Date::min(), earliest},
        {Date::min() + 1ns, earliest},
        {earliest - 1ns, earliest},
        {earliest, earliest},
        {earliest + 500ms, earliest + 500ms},
        {referenceDate - 1500ms, referenceDate - 1500ms},
        {referenceDate, referenceDate},
        {latest - 250ms, latest - 250ms},
        {latest, latest},
        {latest + 1ns, latest},
        {Date::max() - 1ns, latest},
        {Date::max(), latest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date.time_since_epoch().count());
        const Date kept = representableDate(c.date);
        EXPECT_EQ(kept, c.kept);
        // Clamping a kept date again must change nothing, and its JSON must read back exactly.
        EXPECT_EQ(representableDate(kept), kept);
        const auto text = json::encode([&](json::JsonWriter& w) {
            w.beginObject();
            w.writeDate("t", kept);
            w.endObject();
        });
        EXPECT_EQ(json::requireDate(json::parseObject(text), "t"), kept) << textOf(text);
    }
    // Seconds that no JSON date holds still make a date without overflow.
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(-1e300), earliest);
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(std::numeric_limits<double>::infinity()), latest);
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(std::numeric_limits<double>::quiet_NaN()), referenceDate);
}

TEST(Json, WriterEscapesAndNests) {
    const std::string tricky = "a\"b\\c\nd\te\x01 é 🙂";
    const auto text = json::encode([&](json::JsonWriter& w) {
        w.beginObject();
        w.beginObject("case");
        w.writeString("s", tricky);
        w.writeInt64("i", INT64_MIN);
        w.writeBool("f", false);
        w.writeOptionalString("absent", std::nullopt);
        w.writeOptionalBytes("bytes", Bytes{0xff});
        w.beginArray("list");
        w.beginObject();
        w.endObject();
        w.beginObject();
        w.writeInt64("x", 1);
        w.endObject();
        w.endArray();
        w.beginArray("empty");
        w.endArray();
        w.endObject();
        w.endObject();
    });
    EXPECT_EQ(textOf(text), "{\"case\":{\"s\":\"a\\\"b\\\\c\\nd\\te\\u0001 é 🙂\",\"i\":-9223372036854775808,"
                            "\"f\":false,\"bytes\":\"/w==\",\"list\":[{},{\"x\":1}],\"empty\":[]}}");
    const auto inner = json::requireObject(json::parseObject(text), "case");
    EXPECT_EQ(json::requireString(inner, "s"), tricky);
    EXPECT_EQ(json::requireArray(inner, "list").size(), 2u);
}

TEST(Json, WriterEscapesLongStringsWithManyEscapes) {
    // Every byte escaped to six characters forces the buffer to grow repeatedly.
    const std::string controls(10000, '\x1f');
    // The writer appends to the buffer it is given, so the leading X must stay, and parsing starts
    // after it.
    Bytes out{'X'};
    json::JsonWriter w(out);
    w.beginObject();
    w.writeString("k", controls);
    w.endObject();
    EXPECT_EQ(out.front(), 'X');
    const auto o = json::parseObject(ByteView(out).subspan(1));
    EXPECT_EQ(json::requireString(o, "k"), controls);
}

TEST(Json, ParseRejectsMalformedAndDeepInput) {
    // 100 levels of nesting are already refused. The bad texts cover empty and unterminated input,
    // a trailing comma, trailing text, a byte that is not UTF-8, a comment, and valid JSON that is
    // not an object.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const char* bad[] = {"", "{", "{\"a\":1,}", "[1] x", "{\"a\":\"\xff\"}", "// c\n{}", "[1]", "\"s\""};
    for (const auto* text : bad)
        EXPECT_THROW(json::parseObject(viewOf(text)), DecodingError) << text;
    EXPECT_THROW(json::parse(viewOf(deep)), DecodingError);
}
