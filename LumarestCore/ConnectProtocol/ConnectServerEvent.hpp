#pragma once

// What the companion server tells its owner. Delivered synchronously on the
// thread of the connection that caused it (see LumarestConnectServer).

#include "ConnectProtocol/PairedPeerRecord.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumarest {

struct ConnectServerEvent {
    // A pairing proof matched; sent before the acceptance frame is written.
    struct DevicePaired {
        PairedPeerRecord record;
        friend bool operator==(const DevicePaired&, const DevicePaired&) = default;
    };
    // The acceptance went out and the session starts; the record as stored.
    struct ClientConnected {
        PairedPeerRecord record;
        friend bool operator==(const ClientConnected&, const ClientConnected&) = default;
    };
    // A session that had started has ended, for any reason.
    struct ClientDisconnected {
        std::string deviceId;
        friend bool operator==(const ClientDisconnected&, const ClientDisconnected&) = default;
    };
    // A rejection frame naming the pairing code or an unknown device went out.
    struct UnauthorizedAttempt {
        std::string deviceId;
        std::string displayName;
        friend bool operator==(const UnauthorizedAttempt&, const UnauthorizedAttempt&) = default;
    };
    // A clipboard write from the device succeeded, or a read answered with text.
    struct ClipboardTransferred {
        std::string direction;
        std::int64_t byteCount = 0;
        std::int64_t changeCount = 0;
        friend bool operator==(const ClipboardTransferred&, const ClipboardTransferred&) = default;
    };

    using Case =
        std::variant<DevicePaired, ClientConnected, ClientDisconnected, UnauthorizedAttempt, ClipboardTransferred>;

    Case value;

    template <typename T, typename = std::enable_if_t<std::is_constructible_v<Case, T&&> &&
                                                      !std::is_same_v<std::decay_t<T>, ConnectServerEvent>>>
    ConnectServerEvent(T&& c) : value(std::forward<T>(c)) {}

    template <typename T> bool is() const { return std::holds_alternative<T>(value); }
    template <typename T> const T* getIf() const { return std::get_if<T>(&value); }

    friend bool operator==(const ConnectServerEvent&, const ConnectServerEvent&) = default;
};

// The two direction texts of ClipboardTransferred.
inline constexpr std::string_view clipboardDirectionToMac = "iPhone \u2192 Mac";
inline constexpr std::string_view clipboardDirectionFromMac = "Mac \u2192 iPhone";

} // namespace lumarest
