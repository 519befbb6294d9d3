/*
 * Each protocol error's user-facing message is built once, at construction, and passed to the
 * LumarestError base, while the kind, text and size are also kept for comparison and inspection.
 */
#include "ConnectProtocol/ConnectProtocolError.hpp"

namespace lumarest {

// describe() is called in the base-class initialiser, before the members are set, so it works from
// the constructor's arguments and not from the fields.
ConnectProtocolError::ConnectProtocolError(Kind kind, std::string text, std::int64_t size)
    : LumarestError(describe(kind, text, size)), kind_(kind), text_(std::move(text)), size_(size) {}

// Only the invalidFrame, handshakeFailed, pairingRejected and transferFailed kinds use text, and
// only payloadTooLarge uses size; the other kinds ignore both. For example, payloadTooLarge(4096)
// reads "Payload exceeds maximum size (4096 bytes).".
std::string ConnectProtocolError::describe(Kind kind, const std::string& text, std::int64_t size) {
    switch (kind) {
    case Kind::invalidFrame: return "Invalid Lumarest Connect frame: " + text;
    case Kind::payloadTooLarge: return "Payload exceeds maximum size (" + std::to_string(size) + " bytes).";
    case Kind::handshakeFailed: return "Companion handshake failed: " + text;
    case Kind::pairingRejected: return "Pairing rejected: " + text;
    case Kind::transferFailed: return "Clipboard transfer failed: " + text;
    case Kind::unauthorizedDevice: return "This device is not paired with Lumarest Connect on the Mac.";
    case Kind::serverIdentityMismatch: return "Remote Mac identity fingerprint changed. Re-pair to verify.";
    case Kind::integrityMismatch: return "Clipboard SHA-256 verification failed.";
    case Kind::timeout: return "Lumarest Connect request timed out.";
    case Kind::notConnected: return "Lumarest Connect is not connected.";
    }
    return {};
}

} // namespace lumarest
