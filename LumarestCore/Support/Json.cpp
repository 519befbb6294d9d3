/*
 * Implements the JSON helpers for records: typed readers over a parsed boost::json tree, strict
 * Base64, and JsonWriter, which writes compact text straight into a Bytes or PageBuffer. Every
 * reader goes through the anonymous-namespace helpers, which take a Label so that each
 * DecodingError names either a record key or the caller's own description. JsonWriter keeps its
 * own end offset, size_, and a stack of per-level flags that decides where commas go, so begin and
 * end calls must nest. Base64 is shared: writeBytes encodes in place with writeBase64, and bytesOf
 * decodes with base64Decode.
 */
#include "Support/Json.hpp"

#include "Support/JsonParser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace lumarest::json {

namespace {

// 2^63 as a double: the first value above the signed 64-bit range.
constexpr double twoToThe63 = 9223372036854775808.0;

// A character's position in this string is the 6-bit value it encodes.
constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time; the 64 alphabet letters map to their index and every other byte, '='
// included, maps to -1, which base64Decode rejects.
constexpr std::array<std::int8_t, 256> makeBase64Table() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto base64Table = makeBase64Table();

// Base64 text of `size` bytes is this many characters, padding included.
constexpr std::size_t base64Length(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes base64Length(bytes.size()) characters to out.
template <typename Char> void writeBase64(ByteView bytes, Char* out) {
    const auto put = [&](char c) { *out++ = static_cast<Char>(c); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits and emits four 6-bit groups from high to low; bytes 0x4D
        // 0x61 0x6E give n = 0x4D616E and the groups 19, 22, 5, 46, which is "TWFu".
        const std::uint32_t n = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        put(base64Alphabet[n >> 18]);
        put(base64Alphabet[(n >> 12) & 63]);
        put(base64Alphabet[(n >> 6) & 63]);
        put(base64Alphabet[n & 63]);
    }
    // A tail of one or two bytes is shifted into the high bits with zeros below and padded with
    // '='; the single byte 0x4D gives groups 19 and 16, which is "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        if (rest == 2)
            n |= std::uint32_t(bytes[i + 1]) << 8;
        put(base64Alphabet[n >> 18]);
        put(base64Alphabet[(n >> 12) & 63]);
        put(rest == 2 ? base64Alphabet[(n >> 6) & 63] : '=');
        put('=');
    }
}

// Names a value in an error: a key of a record, or a caller's description.
struct Label {
    std::string_view text;
    bool isKey;
    // Label{"id", true} prints as key "id", while Label{"top level", false} prints its text
    // unchanged.
    std::string str() const { return isKey ? fmt::format("key \"{}\"", text) : std::string(text); }
};

// Gives messages such as: Invalid JSON at key "id": expected a string, found a number.
[[noreturn]] void fail(Label label, std::string_view problem) {
    throw DecodingError(fmt::format("Invalid JSON at {}: {}", label.str(), problem));
}

// All three numeric kinds are reported as "a number"; the final return covers a kind outside the
// listed cases.
const char* kindName(const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a Boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
    }
    return "a value";
}

[[noreturn]] void mismatch(const boost::json::value& value, Label label, std::string_view expected) {
    fail(label, fmt::format("expected {}, found {}", expected, kindName(value)));
}

// Returns a reference into value, so the caller must keep the parsed tree alive while using it.
const boost::json::object& objectOf(const boost::json::value& value, Label label) {
    if (!value.is_object())
        mismatch(value, label, "an object");
    return value.get_object();
}

const boost::json::array& arrayOf(const boost::json::value& value, Label label) {
    if (!value.is_array())
        mismatch(value, label, "an array");
    return value.get_array();
}

// Copies the text, so the result outlives the tree.
std::string stringOf(const boost::json::value& value, Label label) {
    if (!value.is_string())
        mismatch(value, label, "a string");
    const auto& s = value.get_string();
    return std::string(s.data(), s.size());
}

bool boolOf(const boost::json::value& value, Label label) {
    if (!value.is_bool())
        mismatch(value, label, "a Boolean");
    return value.get_bool();
}

// Non-numeric kinds fail as a type mismatch, while numbers that cannot be represented fall through
// to the range failure at the end.
std::int64_t int64Of(const boost::json::value& value, Label label) {
    switch (value.kind()) {
    case boost::json::kind::int64: return value.get_int64();
    case boost::json::kind::uint64: break; // only used above the signed range
    case boost::json::kind::double_: {
        // -2^63 itself is only taken in integer form: as a double it may be
        // the rounding of a text below the range.
        const double d = value.get_double();
        // Only whole doubles strictly between -2^63 and 2^63 are accepted: 1000.0 returns 1000,
        // while 1.5 or 1e19 fail.
        if (d > -twoToThe63 && d < twoToThe63 && std::trunc(d) == d)
            return static_cast<std::int64_t>(d);
        break;
    }
    default: mismatch(value, label, "an integer");
    }
    fail(label, "number is not a whole number in the 64-bit signed range");
}

// Integer kinds convert with rounding once they exceed 2^53; 9007199254740993 becomes
// 9007199254740992.0.
double numberOf(const boost::json::value& value, Label label) {
    switch (value.kind()) {
    case boost::json::kind::int64: return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_: return value.get_double();
    default: mismatch(value, label, "a number");
    }
}

Date dateOf(const boost::json::value& value, Label label) {
    const double seconds = numberOf(value, label);
    // The negated comparison also rejects NaN, which fails every comparison.
    if (!(std::fabs(seconds) <= maxReferenceDateSeconds))
        fail(label, "date out of the supported range");
    return dateFromSecondsSinceReferenceDate(seconds);
}

Bytes bytesOf(const boost::json::value& value, Label label) {
    if (!value.is_string())
        mismatch(value, label, "a Base64 string");
    const auto& s = value.get_string();
    // A Base64 failure is thrown again with the label, as in: Invalid JSON at key "data": Base64
    // text contains an invalid character.
    try {
        return base64Decode(std::string_view(s.data(), s.size()));
    } catch (const DecodingError& error) {
        fail(label, error.description());
    }
}

// A missing or null member gives nullopt, but a member that is present with the wrong type still
// throws through read.
template <typename T, typename Read>
std::optional<T> optionalOf(const boost::json::object& object, std::string_view key, Read read) {
    const auto* value = find(object, key);
    if (value == nullptr)
        return std::nullopt;
    return read(*value, Label{key, true});
}

} // namespace

// The depth limit is passed on every parse, so no caller can parse without it.
boost::json::value parse(ByteView text) { return JsonParser::parse(text, maxParseDepth); }

boost::json::object parseObject(ByteView text) {
    auto value = parse(text);
    if (!value.is_object())
        mismatch(value, Label{"top level", false}, "an object");
    // Moves the object out of the temporary value rather than copying the tree.
    return std::move(value.get_object());
}

// These wrappers label errors with the caller's description rather than a key, for values that do
// not sit under a key, such as array elements.
const boost::json::object& asObject(const boost::json::value& value, std::string_view what) {
    return objectOf(value, Label{what, false});
}
const boost::json::array& asArray(const boost::json::value& value, std::string_view what) {
    return arrayOf(value, Label{what, false});
}
std::string toString(const boost::json::value& value, std::string_view what) {
    return stringOf(value, Label{what, false});
}
std::int64_t toInt64(const boost::json::value& value, std::string_view what) {
    return int64Of(value, Label{what, false});
}
double toDouble(const boost::json::value& value, std::string_view what) { return numberOf(value, Label{what, false}); }
bool toBool(const boost::json::value& value, std::string_view what) { return boolOf(value, Label{what, false}); }
Bytes toBytes(const boost::json::value& value, std::string_view what) { return bytesOf(value, Label{what, false}); }
Date toDate(const boost::json::value& value, std::string_view what) { return dateOf(value, Label{what, false}); }

const boost::json::value* find(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(boost::json::string_view(key.data(), key.size()));
    // A null member counts as missing, which is what lets the optional readers accept both forms.
    return value == nullptr || value->is_null() ? nullptr : value;
}

// The second lookup runs only on failure, so that the message can tell a null member from a
// missing one; this message carries no "at" part, unlike fail.
const boost::json::value& require(const boost::json::object& object, std::string_view key) {
    const auto* value = find(object, key);
    if (value == nullptr) {
        const bool present = object.contains(boost::json::string_view(key.data(), key.size()));
        throw DecodingError(fmt::format("Invalid JSON: key \"{}\" is {}", key, present ? "null" : "missing"));
    }
    return *value;
}

std::string requireString(const boost::json::object& object, std::string_view key) {
    return stringOf(require(object, key), Label{key, true});
}
std::optional<std::string> optionalString(const boost::json::object& object, std::string_view key) {
    return optionalOf<std::string>(object, key, stringOf);
}
std::int64_t requireInt64(const boost::json::object& object, std::string_view key) {
    return int64Of(require(object, key), Label{key, true});
}
std::optional<std::int64_t> optionalInt64(const boost::json::object& object, std::string_view key) {
    return optionalOf<std::int64_t>(object, key, int64Of);
}
bool requireBool(const boost::json::object& object, std::string_view key) {
    return boolOf(require(object, key), Label{key, true});
}
std::optional<bool> optionalBool(const boost::json::object& object, std::string_view key) {
    return optionalOf<bool>(object, key, boolOf);
}
Bytes requireBytes(const boost::json::object& object, std::string_view key) {
    return bytesOf(require(object, key), Label{key, true});
}
std::optional<Bytes> optionalBytes(const boost::json::object& object, std::string_view key) {
    return optionalOf<Bytes>(object, key, bytesOf);
}
double requireDouble(const boost::json::object& object, std::string_view key) {
    return numberOf(require(object, key), Label{key, true});
}
Date requireDate(const boost::json::object& object, std::string_view key) {
    return dateOf(require(object, key), Label{key, true});
}
std::optional<Date> optionalDate(const boost::json::object& object, std::string_view key) {
    return optionalOf<Date>(object, key, dateOf);
}
Uuid requireUuid(const boost::json::object& object, std::string_view key) {
    // A non-string member fails inside requireString; only string text that Uuid::fromString
    // rejects reaches failAtKey.
    const auto text = requireString(object, key);
    const auto uuid = Uuid::fromString(text);
    if (!uuid)
        failAtKey(key, "not a UUID text");
    return *uuid;
}
const boost::json::object& requireObject(const boost::json::object& object, std::string_view key) {
    return objectOf(require(object, key), Label{key, true});
}
const boost::json::array& requireArray(const boost::json::object& object, std::string_view key) {
    return arrayOf(require(object, key), Label{key, true});
}
const boost::json::array* optionalArray(const boost::json::object& object, std::string_view key) {
    const auto* value = find(object, key);
    // Missing or null gives nullptr; a member of another type still throws rather than reading as
    // absent.
    return value == nullptr ? nullptr : &arrayOf(*value, Label{key, true});
}

void failAtKey(std::string_view key, std::string_view problem) { fail(Label{key, true}, problem); }

std::string base64Encode(ByteView bytes) {
    // The string is sized exactly before encoding; 4 bytes take 8 characters.
    std::string out(base64Length(bytes.size()), '\0');
    writeBase64(bytes, out.data());
    return out;
}

Bytes base64Decode(std::string_view text) {
    // Empty text passes every check and decodes to no bytes.
    if (text.size() % 4 != 0)
        throw DecodingError("Base64 text length is not a multiple of 4");
    std::size_t padding = 0;
    // Only the last two characters are examined as padding; an '=' anywhere else reaches the table
    // lookup and fails as an invalid character, so "T===" is rejected.
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3 - padding);
    const std::size_t dataChars = text.size() - padding;
    std::uint32_t accumulator = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        const auto sextet = base64Table[static_cast<unsigned char>(text[i])];
        if (sextet < 0)
            throw DecodingError("Base64 text contains an invalid character");
        accumulator = accumulator << 6 | static_cast<std::uint32_t>(sextet);
        // Every fourth character completes 24 bits, which are flushed as three bytes before the
        // accumulator starts over.
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(accumulator >> 16));
            out.push_back(static_cast<std::uint8_t>(accumulator >> 8));
            out.push_back(static_cast<std::uint8_t>(accumulator));
            accumulator = 0;
        }
    }
    // Two padding characters leave 12 bits, of which the top 8 form a byte; for "TQ==" the
    // accumulator is 0x4D0, its low 4 bits are zero, and the result is 0x4D.
    if (padding == 2) {
        if (accumulator & 0x0F)
            throw DecodingError("Base64 padding leaves non-zero bits");
        out.push_back(static_cast<std::uint8_t>(accumulator >> 4));
    } else if (padding == 1) {
        if (accumulator & 0x03)
            throw DecodingError("Base64 padding leaves non-zero bits");
        out.push_back(static_cast<std::uint8_t>(accumulator >> 10));
        out.push_back(static_cast<std::uint8_t>(accumulator >> 2));
    }
    return out;
}

// Grows storage only up to offset and never shrinks it, and sizeFollows_ stays false, so bytes
// past size() are left as spare room.
JsonWriter::JsonWriter(Bytes& storage, std::size_t offset) : out_(&storage), size_(offset), sizeFollows_(false) {
    if (storage.size() < offset)
        storage.resize(offset);
}

JsonWriter::JsonWriter(PageBuffer& storage, std::size_t offset) : out_(&storage), size_(offset), sizeFollows_(false) {
    if (storage.size() < offset)
        storage.resize(offset);
}

// Resizes only when the buffer is too short and returns a pointer at size_; the pointer is valid
// only until the next resize.
std::uint8_t* JsonWriter::room(std::size_t count) {
    return std::visit(
        [&](auto* out) {
            if (out->size() < size_ + count)
                out->resize(size_ + count);
            return out->data() + size_;
        },
        out_);
}

// Only the appending constructor sets sizeFollows_, and it always takes a Bytes, so std::get
// cannot meet a PageBuffer here.
void JsonWriter::advanceTo(std::size_t end) {
    size_ = end;
    if (sizeFollows_)
        std::get<Bytes*>(out_)->resize(end);
}

// At top level, where the stack is empty, no comma is written; within a container the first member
// marks the level and every later member is preceded by ','.
void JsonWriter::separator() {
    if (hasMember_.empty())
        return;
    if (hasMember_.back())
        raw(",");
    hasMember_.back() = true;
}

void JsonWriter::key(std::string_view name) {
    separator();
    quoted(name);
    raw(":");
}

// Pushes a fresh level so that the container's first member gets no comma; the parent level
// already recorded the container itself as a member in separator.
void JsonWriter::open(char bracket) {
    raw(std::string_view(&bracket, 1));
    hasMember_.push_back(false);
}

void JsonWriter::close(char bracket) {
    raw(std::string_view(&bracket, 1));
    hasMember_.pop_back();
}

// Empty text returns early, so room is never asked for zero bytes.
void JsonWriter::raw(std::string_view text) {
    if (text.empty())
        return;
    std::memcpy(room(text.size()), text.data(), text.size());
    advanceTo(size_ + text.size());
}

void JsonWriter::quoted(std::string_view text) {
    // writeQuoted escapes the text at size_ and returns the new end, which advanceTo then records.
    advanceTo(std::visit([&](auto* out) { return writeQuoted(*out, size_, text); }, out_));
}

// The keyless form is for a top-level value or an array element.
void JsonWriter::beginObject() {
    separator();
    open('{');
}
void JsonWriter::beginObject(std::string_view name) {
    key(name);
    open('{');
}
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() {
    separator();
    open('[');
}
void JsonWriter::beginArray(std::string_view name) {
    key(name);
    open('[');
}
void JsonWriter::endArray() { close(']'); }

void JsonWriter::writeString(std::string_view name, std::string_view value) {
    key(name);
    quoted(value);
}

void JsonWriter::writeInt64(std::string_view name, std::int64_t value) {
    key(name);
    // 24 characters hold the longest int64 text, "-9223372036854775808", which has 20.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    raw(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

void JsonWriter::writeBool(std::string_view name, bool value) {
    key(name);
    raw(value ? "true" : "false");
}

void JsonWriter::writeBytes(std::string_view name, ByteView value) {
    key(name);
    // Encoded straight into the buffer: byte fields can be several MiB.
    const std::size_t length = base64Length(value.size());
    // Base64 needs no escaping, so the two quotes and the encoded text are written directly; 5
    // bytes take 8 characters plus the quotes, 10 bytes in all.
    std::uint8_t* out = room(length + 2);
    out[0] = '"';
    writeBase64(value, out + 1);
    out[length + 1] = '"';
    advanceTo(size_ + length + 2);
}

void JsonWriter::number(double value) {
    // Shortest text that reads back as the same double.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    raw(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

void JsonWriter::writeDouble(std::string_view name, double value) {
    // Checked before key is called, so a refused value writes nothing, not even its key.
    if (!std::isfinite(value))
        throw EncodingError(fmt::format("Cannot encode the non-finite number {} at key \"{}\"", value, name));
    key(name);
    number(value);
}

void JsonWriter::writeDate(std::string_view name, Date value) {
    key(name);
    // Unlike writeDouble, this performs no finiteness check before writing.
    number(secondsSinceReferenceDate(value));
}

// Goes through separator so that elements are comma-separated like keyed members.
void JsonWriter::writeStringElement(std::string_view value) {
    separator();
    quoted(value);
}

// Because absent values write nothing, an optional field is missing from the output rather than
// null, and the readers accept either form.
void JsonWriter::writeOptionalString(std::string_view name, const std::optional<std::string>& value) {
    if (value)
        writeString(name, *value);
}
void JsonWriter::writeOptionalInt64(std::string_view name, const std::optional<std::int64_t>& value) {
    if (value)
        writeInt64(name, *value);
}
void JsonWriter::writeOptionalBool(std::string_view name, const std::optional<bool>& value) {
    if (value)
        writeBool(name, *value);
}
void JsonWriter::writeOptionalBytes(std::string_view name, const std::optional<Bytes>& value) {
    if (value)
        writeBytes(name, *value);
}
void JsonWriter::writeOptionalDate(std::string_view name, const std::optional<Date>& value) {
    if (value)
        writeDate(name, *value);
}

} // namespace lumarest::json
