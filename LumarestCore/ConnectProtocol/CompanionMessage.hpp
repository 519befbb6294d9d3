#pragma once

// The twelve application messages of the companion protocol. Requests go from
// the client to the server, responses back; every case carries the requester's
// requestId, repeated unchanged in the answer.
//
// JSON form: an object with exactly one member named after the case, whose
// value is an object of the case's fields. On reading, members whose key names
// no case are ignored.

#include "ConnectProtocol/AgentAlertItem.hpp"
#include "Support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace lumarest {

// Thrown text when an object names no case or more than one.
inline constexpr std::string_view companionMessageKeyCountError = "Invalid number of keys found, expected one.";

struct CompanionMessage {
    struct Ping {
        static constexpr std::string_view caseName = "ping";
        std::string requestId;
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Pong {
        static constexpr std::string_view caseName = "pong";
        std::string requestId;
        std::int64_t changeCount = 0;
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    struct ClipboardMetaRequest {
        static constexpr std::string_view caseName = "clipboardMetaRequest";
        std::string requestId;
        friend bool operator==(const ClipboardMetaRequest&, const ClipboardMetaRequest&) = default;
    };
    struct ClipboardMetaResponse {
        static constexpr std::string_view caseName = "clipboardMetaResponse";
        std::string requestId;
        std::int64_t changeCount = 0;
        friend bool operator==(const ClipboardMetaResponse&, const ClipboardMetaResponse&) = default;
    };
    struct ClipboardSetRequest {
        static constexpr std::string_view caseName = "clipboardSetRequest";
        std::string requestId;
        std::string text;
        std::int64_t utf8ByteCount = 0;
        std::string sha256Hex;
        friend bool operator==(const ClipboardSetRequest&, const ClipboardSetRequest&) = default;
    };
    struct ClipboardSetAck {
        static constexpr std::string_view caseName = "clipboardSetAck";
        std::string requestId;
        bool success = false;
        std::int64_t changeCount = 0;
        std::string sha256Hex;
        std::optional<std::string> error;
        friend bool operator==(const ClipboardSetAck&, const ClipboardSetAck&) = default;
    };
    struct ClipboardGetRequest {
        static constexpr std::string_view caseName = "clipboardGetRequest";
        std::string requestId;
        // When present, the answer waits for a change count above it.
        std::optional<std::int64_t> waitAfterChangeCount;
        std::int64_t timeoutMs = 0;
        friend bool operator==(const ClipboardGetRequest&, const ClipboardGetRequest&) = default;
    };
    struct ClipboardDataResponse {
        static constexpr std::string_view caseName = "clipboardDataResponse";
        std::string requestId;
        std::optional<std::string> text;
        std::int64_t changeCount = 0;
        std::optional<std::string> sha256Hex;
        std::optional<std::string> error;
        friend bool operator==(const ClipboardDataResponse&, const ClipboardDataResponse&) = default;
    };
    struct FocusStateRequest {
        static constexpr std::string_view caseName = "focusStateRequest";
        std::string requestId;
        friend bool operator==(const FocusStateRequest&, const FocusStateRequest&) = default;
    };
    struct FocusStateResponse {
        static constexpr std::string_view caseName = "focusStateResponse";
        std::string requestId;
        bool isTextInput = false;
        std::optional<std::string> role;
        bool accessibilityGranted = false;
        friend bool operator==(const FocusStateResponse&, const FocusStateResponse&) = default;
    };
    struct AgentAlertsRequest {
        static constexpr std::string_view caseName = "agentAlertsRequest";
        std::string requestId;
        // The alerts after the one with this id; all kept alerts when absent.
        std::optional<std::string> sinceId;
        friend bool operator==(const AgentAlertsRequest&, const AgentAlertsRequest&) = default;
    };
    struct AgentAlertsResponse {
        static constexpr std::string_view caseName = "agentAlertsResponse";
        std::string requestId;
        std::vector<AgentAlertItem> alerts; // oldest first
        friend bool operator==(const AgentAlertsResponse&, const AgentAlertsResponse&) = default;
    };

    // In declaration order.
    using Case = std::variant<Ping, Pong, ClipboardMetaRequest, ClipboardMetaResponse, ClipboardSetRequest,
                              ClipboardSetAck, ClipboardGetRequest, ClipboardDataResponse, FocusStateRequest,
                              FocusStateResponse, AgentAlertsRequest, AgentAlertsResponse>;

    Case value;

    template <typename T, typename = std::enable_if_t<std::is_constructible_v<Case, T&&> &&
                                                      !std::is_same_v<std::decay_t<T>, CompanionMessage>>>
    CompanionMessage(T&& c) : value(std::forward<T>(c)) {}

    const std::string& requestId() const;
    std::string_view caseName() const;

    template <typename T> bool is() const { return std::holds_alternative<T>(value); }
    template <typename T> const T* getIf() const { return std::get_if<T>(&value); }
    template <typename T> T* getIf() { return std::get_if<T>(&value); }

    // Writes the one-member object.
    void writeJson(json::JsonWriter& writer) const;
    // Throws DecodingError: companionMessageKeyCountError when the object names
    // no case or several, otherwise the reader's error for the failing key.
    static CompanionMessage readJson(const boost::json::object& object);
    // Reads a whole JSON text: readJson's result or error, with a clipboard
    // text unescaped straight into its field.
    static CompanionMessage decode(ByteView text);

    friend bool operator==(const CompanionMessage&, const CompanionMessage&) = default;
};

// A clipboardSetRequest written straight from a text the caller keeps, so a
// large text is not copied into a message only to be sent.
struct ClipboardSetRequestView {
    std::string_view requestId;
    std::string_view text;
    std::int64_t utf8ByteCount = 0;
    std::string_view sha256Hex;
    // The same JSON as the CompanionMessage of that request.
    void writeJson(json::JsonWriter& writer) const;
};

} // namespace lumarest
