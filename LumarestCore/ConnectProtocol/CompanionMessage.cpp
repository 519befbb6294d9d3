#include "ConnectProtocol/CompanionMessage.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace lumarest {

namespace {

using M = CompanionMessage;
using json::JsonWriter;
using Object = boost::json::object;

// Room for the keys, numbers and punctuation around the strings of a message.
constexpr std::size_t jsonOverheadHint = 256;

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
void writeFields(JsonWriter& w, const M::ClipboardSetRequest& m) {
    w.writeString("requestId", m.requestId);
    w.writeString("text", m.text);
    w.writeInt64("utf8ByteCount", m.utf8ByteCount);
    w.writeString("sha256Hex", m.sha256Hex);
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
    w.beginArray("alerts");
    for (const auto& alert : m.alerts)
        alert.writeJson(w);
    w.endArray();
}

std::string requestIdOf(const Object& o) { return json::requireString(o, "requestId"); }

template <typename T> T readFields(const Object& o);

template <> M::Ping readFields(const Object& o) { return {requestIdOf(o)}; }
template <> M::Pong readFields(const Object& o) { return {requestIdOf(o), json::requireInt64(o, "changeCount")}; }
template <> M::ClipboardMetaRequest readFields(const Object& o) { return {requestIdOf(o)}; }
template <> M::ClipboardMetaResponse readFields(const Object& o) {
    return {requestIdOf(o), json::requireInt64(o, "changeCount")};
}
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
        m.alerts.push_back(AgentAlertItem::readJson(json::asObject(alerts[i], fmt::format("alerts[{}]", i))));
    }
    return m;
}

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

} // namespace

const std::string& CompanionMessage::requestId() const {
    return std::visit([](const auto& c) -> const std::string& { return c.requestId; }, value);
}

std::string_view CompanionMessage::caseName() const {
    return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; }, value);
}

void CompanionMessage::writeJson(JsonWriter& writer) const {
    std::visit(
        [&](const auto& c) {
            writer.beginObject();
            writer.beginObject(c.caseName);
            writeFields(writer, c);
            writer.endObject();
            writer.endObject();
        },
        value);
}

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
    const auto label = fmt::format("key \"{}\"", caseNames[index]);
    return CompanionMessage(readCase(index, json::asObject(*fields, label)));
}

std::size_t CompanionMessage::jsonSizeHint() const {
    return std::visit(
        [](const auto& c) {
            std::size_t size = jsonOverheadHint + c.requestId.size();
            using T = std::decay_t<decltype(c)>;
            // Texts grow by their escapes; an eighth more covers source-like text.
            const auto withEscapes = [](std::size_t n) { return n + n / 8; };
            if constexpr (std::is_same_v<T, ClipboardSetRequest>)
                size += withEscapes(c.text.size());
            if constexpr (std::is_same_v<T, ClipboardDataResponse>)
                size += c.text ? withEscapes(c.text->size()) : 0;
            if constexpr (std::is_same_v<T, AgentAlertsResponse>) {
                for (const auto& a : c.alerts)
                    size += jsonOverheadHint + withEscapes(a.title.size() + a.body.size());
            }
            return size;
        },
        value);
}

} // namespace lumarest
