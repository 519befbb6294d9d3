/*
 * Builds the message once, from the kind and the status, and hands it to LumarestError. Equality
 * looks only at the kind and the status.
 */
#include "Domain/KeychainError.hpp"

namespace lumarest {

namespace {

constexpr const char* unexpectedStatusPrefix = "Keychain operation failed with status ";
constexpr const char* encodingErrorText = "Failed to encode secret for Keychain storage.";

} // namespace

KeychainError::KeychainError(Kind kind, std::int32_t status)
    : LumarestError(describe(kind, status)), kind_(kind), status_(status) {}

std::string KeychainError::describe(Kind kind, std::int32_t status) {
    switch (kind) {
    // Example: status 13 gives "Keychain operation failed with status 13.".
    case Kind::unexpectedStatus: return unexpectedStatusPrefix + std::to_string(status) + ".";
    case Kind::encodingError: return encodingErrorText;
    }
    // Reached only for a kind outside the enum, which yields an empty message.
    return {};
}

} // namespace lumarest
