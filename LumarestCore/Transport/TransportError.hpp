#pragma once

#include "Support/Error.hpp"

#include <string>
#include <string_view>

namespace lumarest {

// Every transport failure. Callers show description() unchanged or after a prefix.
class TransportError : public LumarestError {
public:
    enum class Kind { invalidEndpoint, connectionFailed, tlsConfigurationFailed, connectionClosed, timeout, cancelled };

    static TransportError invalidEndpoint(std::string text) { return {Kind::invalidEndpoint, std::move(text)}; }
    static TransportError connectionFailed(std::string text) { return {Kind::connectionFailed, std::move(text)}; }
    // connectionFailed naming a failed system call and its errno.
    static TransportError systemCallFailed(std::string_view call, int error);
    static TransportError tlsConfigurationFailed(std::string text) {
        return {Kind::tlsConfigurationFailed, std::move(text)};
    }
    static TransportError connectionClosed() { return {Kind::connectionClosed, {}}; }
    static TransportError timeout() { return {Kind::timeout, {}}; }
    static TransportError cancelled() { return {Kind::cancelled, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The payload text of the three payload cases; empty for the others.
    const std::string& text() const noexcept { return text_; }
    // The errno of a systemCallFailed error; 0 for every other error.
    int systemErrorNumber() const noexcept { return systemErrorNumber_; }

    friend bool operator==(const TransportError& a, const TransportError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    TransportError(Kind kind, std::string text);
    static std::string describe(Kind kind, const std::string& text);

    Kind kind_;
    std::string text_;
    int systemErrorNumber_ = 0;
};

} // namespace lumarest
