/*
 * The companion protocol's error is a kind plus an optional text or byte count, and it can be made
 * only through one named factory per kind. The private constructor builds the message with
 * describe() and then stores the three fields. Equality compares those fields and not the message,
 * which is enough because the message depends only on them.
 */
#pragma once

#include "Support/Error.hpp"

#include <cstdint>
#include <string>

namespace lumarest {

// The companion protocol's error. description() is the fixed user-facing text,
// payload included; callers show it alone or after a prefix.
class ConnectProtocolError : public LumarestError {
public:
    enum class Kind {
        invalidFrame,
        payloadTooLarge,
        handshakeFailed,
        pairingRejected,
        transferFailed,
        unauthorizedDevice,
        serverIdentityMismatch,
        integrityMismatch,
        timeout,
        notConnected,
    };

    // Factories without text pass an empty string, and factories without a size pass 0. This keeps
    // text() and size() at their documented defaults, so two errors of the same kind are equal
    // exactly when the payload that kind uses is equal.
    static ConnectProtocolError invalidFrame(std::string text) { return {Kind::invalidFrame, std::move(text), 0}; }
    static ConnectProtocolError payloadTooLarge(std::int64_t size) { return {Kind::payloadTooLarge, {}, size}; }
    static ConnectProtocolError handshakeFailed(std::string text) {
        return {Kind::handshakeFailed, std::move(text), 0};
    }
    static ConnectProtocolError pairingRejected(std::string text) {
        return {Kind::pairingRejected, std::move(text), 0};
    }
    static ConnectProtocolError transferFailed(std::string text) { return {Kind::transferFailed, std::move(text), 0}; }
    static ConnectProtocolError unauthorizedDevice() { return {Kind::unauthorizedDevice, {}, 0}; }
    static ConnectProtocolError serverIdentityMismatch() { return {Kind::serverIdentityMismatch, {}, 0}; }
    static ConnectProtocolError integrityMismatch() { return {Kind::integrityMismatch, {}, 0}; }
    static ConnectProtocolError timeout() { return {Kind::timeout, {}, 0}; }
    static ConnectProtocolError notConnected() { return {Kind::notConnected, {}, 0}; }

    Kind kind() const noexcept { return kind_; }
    // The text of the text cases; empty for the others.
    const std::string& text() const noexcept { return text_; }
    // The byte count of payloadTooLarge; 0 for the others.
    std::int64_t size() const noexcept { return size_; }

    // The message is not compared: describe() makes it from these same three fields, so it cannot
    // differ when they match.
    friend bool operator==(const ConnectProtocolError& a, const ConnectProtocolError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.size_ == b.size_;
    }

private:
    ConnectProtocolError(Kind kind, std::string text, std::int64_t size);
    static std::string describe(Kind kind, const std::string& text, std::int64_t size);

    Kind kind_;
    std::string text_;
    std::int64_t size_;
};

} // namespace lumarest
