/*
 * Encodes and decodes the companion protocol's messages. Each case has a writeFields overload and
 * a readFields specialisation. writeCase wraps a case's fields in the one-member object. readJson
 * finds the single key that names a case, turns it into a variant index through caseNames, and
 * readCase dispatches to that case's reader. decode first tries a streaming reader for the two
 * clipboard-text cases and falls back to the general tree parse when that gives nothing.
 */
#include "ConnectProtocol/CompanionMessage.hpp"

#include "Support/JsonParser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace lumarest {

namespace {

using M = CompanionMessage;
using json::JsonWriter;
using Object = boost::json::object;

// Each overload writes only the inner fields of its case; writeCase adds the enclosing objects.
void writeFields(JsonWriter& w, const M::Ping& m) { w.writeString("requestId", m.requestId); }
void writeFields(JsonWriter& w, const M::Pong& m) {
    w.writeString("requestId", m.requestId);
    w.writeInt64("changeCount", m.changeCount);
}
void writeFields(JsonWriter& w, const M::ClipboardMetaRequest& m) { w.writeString("requestId", m.requestId); }
void writeFields(JsonWriter& w, const M::ClipboardMetaResponse& m) {
    w.writeString("requestId", m.requestId);
    w.writeInt64("changeCount", m.changeCount);
}
void writeFields(JsonWriter& w, const ClipboardSetRequestView& m) {
    w.writeString("requestId", m.requestId);
    w.writeString("text", m.text);
    w.writeInt64("utf8ByteCount", m.utf8ByteCount);
    w.writeString("sha256Hex", m.sha256Hex);
}
// Delegating to the view overload keeps the message and the view producing identical field order
// and JSON.
void writeFields(JsonWriter& w, const M::ClipboardSetRequest& m) {
    writeFields(w, ClipboardSetRequestView{m.requestId, m.text, m.utf8ByteCount, m.sha256Hex});
}
void writeFields(JsonWriter& w, const M::ClipboardSetAck& m) {
    w.writeString("requestId", m.requestId);
    w.writeBool("success", m.success);
    w.writeInt64("changeCount", m.changeCount);
    w.writeString("sha256Hex", m.sha256Hex);
    w.writeOptionalString("error", m.error);
}
void writeFields(JsonWriter& w, const M::ClipboardGetRequest& m) {
    w.writeString("requestId", m.requestId);
    w.writeOptionalInt64("waitAfterChangeCount", m.waitAfterChangeCount);
    w.writeInt64("timeoutMs", m.timeoutMs);
}
void writeFields(JsonWriter& w, const M::ClipboardDataResponse& m) {
    w.writeString("requestId", m.requestId);
    w.writeOptionalString("text", m.text);
    w.writeInt64("changeCount", m.changeCount);
    w.writeOptionalString("sha256Hex", m.sha256Hex);
    w.writeOptionalString("error", m.error);
}
void writeFields(JsonWriter& w, const M::FocusStateRequest& m) { w.writeString("requestId", m.requestId); }
void writeFields(JsonWriter& w, const M::FocusStateResponse& m) {
    w.writeString("requestId", m.requestId);
    w.writeBool("isTextInput", m.isTextInput);
    w.writeOptionalString("role", m.role);
    w.writeBool("accessibilityGranted", m.accessibilityGranted);
}
void writeFields(JsonWriter& w, const M::AgentAlertsRequest& m) {
    w.writeString("requestId", m.requestId);
    w.writeOptionalString("sinceId", m.sinceId);
}
void writeFields(JsonWriter& w, const M::AgentAlertsResponse& m) {
    w.writeString("requestId", m.requestId);
    // The alerts are written in vector order, and readFields pushes them back in the same order,
    // so a round trip keeps them oldest first.
    w.beginArray("alerts");
    for (const auto& alert : m.alerts)
        alert.writeJson(w);
    w.endArray();
}

// The one-member object of a case.
template <typename Fields> void writeCase(JsonWriter& writer, std::string_view caseName, const Fields& fields) {
    // For example, Ping{"r1"} is written as {"ping":{"requestId":"r1"}}: the outer object, the
    // member named after the case, then its fields.
    writer.beginObject();
    writer.beginObject(caseName);
    writeFields(writer, fields);
    writer.endObject();
    writer.endObject();
}

std::string requestIdOf(const Object& o) { return json::requireString(o, "requestId"); }

// Only declared; each case must have its own specialisation below, or the readCase instantiation
// for that index fails to link.
template <typename T> T readFields(const Object& o);

template <> M::Ping readFields(const Object& o) { return {requestIdOf(o)}; }
template <> M::Pong readFields(const Object& o) { return {requestIdOf(o), json::requireInt64(o, "changeCount")}; }
template <> M::ClipboardMetaRequest readFields(const Object& o) { return {requestIdOf(o)}; }
template <> M::ClipboardMetaResponse readFields(const Object& o) {
    return {requestIdOf(o), json::requireInt64(o, "changeCount")};
}
// Braced initialisation follows member declaration order, so the reads here must match the
// struct's order of requestId, text, utf8ByteCount and sha256Hex.
template <> M::ClipboardSetRequest readFields(const Object& o) {
    return {requestIdOf(o), json::requireString(o, "text"), json::requireInt64(o, "utf8ByteCount"),
            json::requireString(o, "sha256Hex")};
}
template <> M::ClipboardSetAck readFields(const Object& o) {
    return {requestIdOf(o), json::requireBool(o, "success"), json::requireInt64(o, "changeCount"),
            json::requireString(o, "sha256Hex"), json::optionalString(o, "error")};
}
template <> M::ClipboardGetRequest readFields(const Object& o) {
    return {requestIdOf(o), json::optionalInt64(o, "waitAfterChangeCount"), json::requireInt64(o, "timeoutMs")};
}
template <> M::ClipboardDataResponse readFields(const Object& o) {
    return {requestIdOf(o), json::optionalString(o, "text"), json::requireInt64(o, "changeCount"),
            json::optionalString(o, "sha256Hex"), json::optionalString(o, "error")};
}
template <> M::FocusStateRequest readFields(const Object& o) { return {requestIdOf(o)}; }
template <> M::FocusStateResponse readFields(const Object& o) {
    return {requestIdOf(o), json::requireBool(o, "isTextInput"), json::optionalString(o, "role"),
            json::requireBool(o, "accessibilityGranted")};
}
template <> M::AgentAlertsRequest readFields(const Object& o) {
    return {requestIdOf(o), json::optionalString(o, "sinceId")};
}
template <> M::AgentAlertsResponse readFields(const Object& o) {
    M::AgentAlertsResponse m{requestIdOf(o), {}};
    const auto& alerts = json::requireArray(o, "alerts");
    m.alerts.reserve(alerts.size());
    for (std::size_t i = 0; i < alerts.size(); ++i) {
        // The label names the failing element, for example alerts[2], in the error asObject
        // reports.
        m.alerts.push_back(AgentAlertItem::readJson(json::asObject(alerts[i], fmt::format("alerts[{}]", i))));
    }
    return m;
}

// The names come from the variant's alternatives in order, so caseNames[i] is the name of the case
// at variant index i.
template <std::size_t... I> constexpr auto makeCaseNames(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, M::Case>::caseName...};
}

// Reads the fields of the case at index (which is in range).
template <std::size_t I = 0> M::Case readCase(std::size_t index, const Object& fields) {
    if constexpr (I + 1 < std::variant_size_v<M::Case>) {
        if (index != I)
            return readCase<I + 1>(index, fields);
    }
    return readFields<std::variant_alternative_t<I, M::Case>>(fields);
}

constexpr auto caseIndices = std::make_index_sequence<std::variant_size_v<M::Case>>{};
constexpr auto caseNames = makeCaseNames(caseIndices);

// A field of a message read without a value tree: a required text, an
// optional text or a required integer.
struct DirectField {
    // The key this field matches, exactly as written in the JSON.
    std::string_view name;
    // Points into the message being built; the held pointer type decides how the value is read.
    std::variant<std::string*, std::optional<std::string>*, std::int64_t*> target;
    // Set on the first match so that a repeated key is refused and a missing required field is
    // found at the end.
    bool seen = false;
};

// Reads an object whose keys are all among `fields`, each at most once, with
// every required one present; false for anything else.
bool readDirectFields(json::JsonParser& parser, std::span<DirectField> fields) {
    if (!parser.consume('{'))
        return false;
    // An empty object skips the loop, and the final check then refuses it whenever any required
    // field exists.
    if (!parser.consume('}')) {
        std::string key;
        do {
            key.clear();
            parser.readString(key);
            const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == key; });
            // Refuses a missing colon, an unknown key or a key seen before, any of which sends the
            // caller to the general reader.
            if (!parser.consume(':') || field == fields.end() || field->seen)
                return false;
            field->seen = true;
            if (auto* text = std::get_if<std::string*>(&field->target)) {
                parser.readString(**text);
            } else if (auto* optionalText = std::get_if<std::optional<std::string>*>(&field->target)) {
                // A JSON null leaves the optional empty; otherwise a string is read into a freshly
                // emplaced value.
                if (!parser.readNull())
                    parser.readString((*optionalText)->emplace());
            } else {
                // A number that readPlainInteger cannot give, such as a fraction or exponent form,
                // makes the fast path give up rather than guess.
                const auto value = parser.readPlainInteger();
                if (!value)
                    return false;
                *std::get<std::int64_t*>(field->target) = *value;
            }
        } while (parser.consume(','));
        if (!parser.consume('}'))
            return false;
    }
    // Optional text fields may be absent; every other field must have been seen.
    return std::all_of(fields.begin(), fields.end(), [](const DirectField& f) {
        return f.seen || std::holds_alternative<std::optional<std::string>*>(f.target);
    });
}

// The two messages that carry a clipboard text, read so the text is unescaped
// straight into its field. Anything unusual (another key, a repeated key, a
// number that is not a plain integer, any error) gives nothing, and the text is
// then read the general way, with the same result or error.
std::optional<M> readTextMessage(ByteView text) {
    // Parser errors arrive as DecodingError and are caught below, so this path only ever answers
    // nothing; the general reader then produces the error the caller sees.
    try {
        json::JsonParser parser(text);
        std::string caseName;
        if (!parser.consume('{'))
            return std::nullopt;
        parser.readString(caseName);
        if (!parser.consume(':'))
            return std::nullopt;
        std::optional<M> message;
        // Only these two cases are read directly; any other case name leaves message empty and
        // falls through to the general reader.
        if (caseName == M::ClipboardSetRequest::caseName) {
            M::ClipboardSetRequest m;
            DirectField fields[] = {{"requestId", &m.requestId},
                                    {"text", &m.text},
                                    {"utf8ByteCount", &m.utf8ByteCount},
                                    {"sha256Hex", &m.sha256Hex}};
            if (readDirectFields(parser, fields))
                message.emplace(std::move(m));
        } else if (caseName == M::ClipboardDataResponse::caseName) {
            M::ClipboardDataResponse m;
            DirectField fields[] = {{"requestId", &m.requestId},
                                    {"text", &m.text},
                                    {"changeCount", &m.changeCount},
                                    {"sha256Hex", &m.sha256Hex},
                                    {"error", &m.error}};
            if (readDirectFields(parser, fields))
                message.emplace(std::move(m));
        }
        // Consumes the outer object's closing brace, so a second top-level member or trailing text
        // also gives up on the fast path.
        if (!message || !parser.consume('}') || !parser.atEnd())
            return std::nullopt;
        return message;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace

const std::string& CompanionMessage::requestId() const {
    return std::visit([](const auto& c) -> const std::string& { return c.requestId; }, value);
}

std::string_view CompanionMessage::caseName() const {
    return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; }, value);
}

void CompanionMessage::writeJson(JsonWriter& writer) const {
    std::visit([&](const auto& c) { writeCase(writer, c.caseName, c); }, value);
}

void ClipboardSetRequestView::writeJson(JsonWriter& writer) const {
    writeCase(writer, M::ClipboardSetRequest::caseName, *this);
}

// Members whose key names no case are skipped, so {"ping":{…},"x":1} counts one case, while
// {"ping":…,"pong":…} counts two and throws.
CompanionMessage CompanionMessage::readJson(const Object& object) {
    std::size_t index = 0;
    const boost::json::value* fields = nullptr;
    int counted = 0;
    for (const auto& member : object) {
        const std::string_view key(member.key().data(), member.key().size());
        for (std::size_t i = 0; i < caseNames.size(); ++i) {
            if (key != caseNames[i])
                continue;
            ++counted;
            index = i;
            fields = &member.value();
        }
    }
    if (counted != 1)
        throw DecodingError(std::string(companionMessageKeyCountError));
    // The label names the chosen key in any error raised while reading its fields.
    const auto label = fmt::format("key \"{}\"", caseNames[index]);
    return CompanionMessage(readCase(index, json::asObject(*fields, label)));
}

CompanionMessage CompanionMessage::decode(ByteView text) {
    // The fast path gives either the same message the general reader would build or nothing, so
    // falling back never changes the result.
    if (auto message = readTextMessage(text))
        return std::move(*message);
    return json::decodeRecord<CompanionMessage>(text);
}

} // namespace lumarest
