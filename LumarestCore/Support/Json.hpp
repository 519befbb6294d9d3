#pragma once

// JSON coding for records, with the default-coder rules every record shares:
// keys are field names; byte data is standard Base64 with padding; dates are
// seconds since 2001-01-01 00:00:00 UTC; integers are whole numbers inside the
// 64-bit signed range; absent optionals are left out on writing and read back
// from a missing key or null; unknown keys are ignored; every other key is
// required. Reading failures throw DecodingError naming the key.
//
// Reading works on a parsed boost::json::object with the require/optional
// helpers; writing goes through JsonWriter, which appends text straight into a
// caller's buffer so large strings are escaped once, with no intermediate tree.

#include "Support/Bytes.hpp"
#include "Support/Error.hpp"
#include "Support/PageBuffer.hpp"
#include "Support/Time.hpp"
#include "Support/Uuid.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumarest::json {

// Nesting deeper than this is refused while parsing, so hostile input cannot
// exhaust the stack.
inline constexpr std::size_t maxParseDepth = 32;

// Parses one JSON text (strict: no comments, no trailing commas, valid UTF-8).
boost::json::value parse(ByteView text);
// Parses a JSON text that must be an object.
boost::json::object parseObject(ByteView text);

// The value as an object or array; `what` names it in the error.
const boost::json::object& asObject(const boost::json::value& value, std::string_view what);
const boost::json::array& asArray(const boost::json::value& value, std::string_view what);

// Single values, as the record rules read them; `what` names them in errors.
std::string toString(const boost::json::value& value, std::string_view what);
std::int64_t toInt64(const boost::json::value& value, std::string_view what);
double toDouble(const boost::json::value& value, std::string_view what);
bool toBool(const boost::json::value& value, std::string_view what);
Bytes toBytes(const boost::json::value& value, std::string_view what);
Date toDate(const boost::json::value& value, std::string_view what);

// The member under key; nullptr when it is missing or null.
const boost::json::value* find(const boost::json::object& object, std::string_view key);
// The member under key; throws when it is missing or null.
const boost::json::value& require(const boost::json::object& object, std::string_view key);

std::string requireString(const boost::json::object& object, std::string_view key);
std::optional<std::string> optionalString(const boost::json::object& object, std::string_view key);
std::int64_t requireInt64(const boost::json::object& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const boost::json::object& object, std::string_view key);
bool requireBool(const boost::json::object& object, std::string_view key);
std::optional<bool> optionalBool(const boost::json::object& object, std::string_view key);
Bytes requireBytes(const boost::json::object& object, std::string_view key);
std::optional<Bytes> optionalBytes(const boost::json::object& object, std::string_view key);
double requireDouble(const boost::json::object& object, std::string_view key);
Date requireDate(const boost::json::object& object, std::string_view key);
std::optional<Date> optionalDate(const boost::json::object& object, std::string_view key);
// A UUID in its 36-character text form.
Uuid requireUuid(const boost::json::object& object, std::string_view key);
const boost::json::object& requireObject(const boost::json::object& object, std::string_view key);
const boost::json::array& requireArray(const boost::json::object& object, std::string_view key);
// nullptr when the key is missing or null.
const boost::json::array* optionalArray(const boost::json::object& object, std::string_view key);

// Refuses the value under key (read, but not acceptable), naming the key.
[[noreturn]] void failAtKey(std::string_view key, std::string_view problem);

// Each element of the array under key read as an object by read(object), in
// order; a failing element fails with the key, its index and the reason.
template <typename Read>
auto readObjects(const boost::json::array& array, std::string_view key, Read read)
    -> std::vector<decltype(read(std::declval<const boost::json::object&>()))> {
    std::vector<decltype(read(std::declval<const boost::json::object&>()))> values;
    values.reserve(array.size());
    for (const auto& element : array) {
        try {
            values.push_back(read(asObject(element, "an element")));
        } catch (const DecodingError& error) {
            failAtKey(key, "element " + std::to_string(values.size()) + ": " + error.description());
        }
    }
    return values;
}

// Standard Base64 with padding. Decoding is strict: the length must be a
// multiple of four, only the 64 letters and trailing '=' padding may appear,
// and the bits the padding leaves over must be zero.
std::string base64Encode(ByteView bytes);
Bytes base64Decode(std::string_view text);

// Appends compact JSON to a buffer it does not own. Members are written in the
// order of the calls; the caller nests begin/end calls properly. Keys are
// escaped like any string; text that is not valid UTF-8 is written with U+FFFD
// in place of each invalid sequence. Not thread-safe; one writer per buffer.
class JsonWriter {
public:
    // Appends at the end of out; out's size follows every call.
    explicit JsonWriter(Bytes& out) : out_(&out), size_(out.size()), sizeFollows_(true) {}
    // Writes into storage from offset on and uses the bytes already there as
    // room, so a buffer reused from one text to the next is neither filled
    // first nor shrunk: storage may stay longer than size().
    JsonWriter(Bytes& storage, std::size_t offset);
    JsonWriter(PageBuffer& storage, std::size_t offset);

    // The end of the text written so far.
    std::size_t size() const { return size_; }

    void beginObject();
    void beginObject(std::string_view key);
    void endObject();
    void beginArray();
    void beginArray(std::string_view key);
    void endArray();

    void writeString(std::string_view key, std::string_view value);
    void writeInt64(std::string_view key, std::int64_t value);
    // Throws EncodingError for a value that is not finite (JSON has no form for it).
    void writeDouble(std::string_view key, double value);
    void writeBool(std::string_view key, bool value);
    void writeBytes(std::string_view key, ByteView value);
    void writeDate(std::string_view key, Date value);
    // An array element without a key.
    void writeStringElement(std::string_view value);

    // Absent values write nothing.
    void writeOptionalString(std::string_view key, const std::optional<std::string>& value);
    void writeOptionalInt64(std::string_view key, const std::optional<std::int64_t>& value);
    void writeOptionalBool(std::string_view key, const std::optional<bool>& value);
    void writeOptionalBytes(std::string_view key, const std::optional<Bytes>& value);
    void writeOptionalDate(std::string_view key, const std::optional<Date>& value);

private:
    void separator();
    void key(std::string_view key);
    void open(char bracket);
    void close(char bracket);
    void raw(std::string_view text);
    void number(double value);
    void quoted(std::string_view text);
    // At least count bytes of room at the end of the text.
    std::uint8_t* room(std::size_t count);
    void advanceTo(std::size_t end);

    std::variant<Bytes*, PageBuffer*> out_;
    std::size_t size_;
    const bool sizeFollows_; // out_'s size is kept equal to size_
    // One entry per open object or array: whether it has a member yet.
    std::vector<bool> hasMember_;
};

// Writes a whole value with one JsonWriter into a new buffer.
template <typename Write> Bytes encode(Write&& write) {
    Bytes out;
    JsonWriter writer(out);
    write(writer);
    return out;
}

// Records that code themselves provide `void writeJson(JsonWriter&) const`
// (writing one object) and `static T readJson(const boost::json::object&)`.
template <typename Record> Bytes encodeRecord(const Record& record) {
    return encode([&](JsonWriter& writer) { record.writeJson(writer); });
}

template <typename Record> Record decodeRecord(ByteView text) { return Record::readJson(parseObject(text)); }

} // namespace lumarest::json
