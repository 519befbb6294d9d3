/*
 * Turns a kind and a detail text into the exception's message through describe(), keeping both for
 * callers; systemCallFailed adds the errno to the text and to the error itself.
 */
#include "Transport/TransportError.hpp"

namespace lumarest {

TransportError::TransportError(Kind kind, std::string text)
    : LumarestError(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

TransportError TransportError::systemCallFailed(std::string_view call, int error) {
    // Example: call "listen()" with error 98 gives the text "listen() failed (errno 98)".
    TransportError failure = connectionFailed(std::string(call) + " failed (errno " + std::to_string(error) + ")");
    failure.systemErrorNumber_ = error;
    return failure;
}

std::string TransportError::describe(Kind kind, const std::string& text) {
    switch (kind) {
    case Kind::invalidEndpoint: return "Invalid endpoint: " + text;
    case Kind::connectionFailed: return "Connection failed: " + text;
    case Kind::tlsConfigurationFailed: return "TLS setup failed: " + text;
    // These last three messages ignore the text.
    case Kind::connectionClosed: return "The remote host closed the connection.";
    case Kind::timeout: return "Connection timed out.";
    case Kind::cancelled: return "Connection was cancelled.";
    }
    // Reached only for a kind value outside the listed ones; the message is then empty.
    return {};
}

} // namespace lumarest
