/*
 * Turns each RFBError's kind and payload into its fixed user-facing message once, at construction,
 * and keeps the payload for the accessors. The named factories fill only the field their kind uses
 * and leave the rest empty or zero, so equality compares like with like. The message itself takes
 * no part in equality.
 */
#include "VNC/RFBError.hpp"

namespace lumarest {

namespace {

constexpr const char* kInvalidProtocolVersionPrefix = "Unsupported RFB server banner: ";
constexpr const char* kUnsupportedSecurityTypesPrefix = "Server offered unsupported authentication types: ";
constexpr const char* kUnsupportedSecurityTypesSuffix =
    ". Enable macOS Screen Sharing with macOS login or VNC password.";
constexpr const char* kAuthenticationFailedPrefix = "Authentication failed: ";
constexpr const char* kMissingCredentialsPrefix = "Credentials required for ";
constexpr const char* kMissingCredentialsSuffix = " authentication.";
constexpr const char* kProtocolViolationPrefix = "RFB protocol error: ";
constexpr const char* kDecompressionFailedPrefix = "Framebuffer decompression error: ";
constexpr const char* kUnsupportedEncodingPrefix = "Unsupported framebuffer encoding: ";
constexpr const char* kNotConnectedText = "Not connected to remote Mac.";

// "[33, 35]"; "[]" for none.
std::string listText(const std::vector<std::uint8_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(values[i]);
    }
    return text + "]";
}

} // namespace

// The message lambda runs while the base class is built, before any member is initialized, so it
// reads the parameters. Text is moved into text_ only afterwards, which is why the lambda still
// sees it.
RFBError::RFBError(Kind kind, std::string text, std::vector<std::uint8_t> securityTypes, std::int32_t encoding)
    : LumarestError([&] {
          switch (kind) {
          case Kind::invalidProtocolVersion: return kInvalidProtocolVersionPrefix + text;
          case Kind::unsupportedSecurityTypes:
              // Example: types {33, 35} give "Server offered unsupported authentication types:
              // [33, 35]. Enable macOS Screen Sharing with macOS login or VNC password."
              return kUnsupportedSecurityTypesPrefix + listText(securityTypes) + kUnsupportedSecurityTypesSuffix;
          case Kind::authenticationFailed: return kAuthenticationFailedPrefix + text;
          // The payload is the required type, framed on both sides: "VNC" gives "Credentials
          // required for VNC authentication."
          case Kind::missingCredentials: return kMissingCredentialsPrefix + text + kMissingCredentialsSuffix;
          case Kind::protocolViolation: return kProtocolViolationPrefix + text;
          case Kind::decompressionFailed: return kDecompressionFailedPrefix + text;
          case Kind::unsupportedEncoding: return kUnsupportedEncodingPrefix + std::to_string(encoding);
          case Kind::notConnected: return std::string(kNotConnectedText);
          }
          // Reached only for a Kind value outside the enumerators; the message is then empty.
          return std::string();
      }()),
      kind_(kind), text_(std::move(text)), securityTypes_(std::move(securityTypes)), encoding_(encoding) {}

RFBError RFBError::invalidProtocolVersion(std::string banner) {
    return {Kind::invalidProtocolVersion, std::move(banner), {}, 0};
}
RFBError RFBError::unsupportedSecurityTypes(std::vector<std::uint8_t> types) {
    return {Kind::unsupportedSecurityTypes, {}, std::move(types), 0};
}
RFBError RFBError::authenticationFailed(std::string text) {
    return {Kind::authenticationFailed, std::move(text), {}, 0};
}
RFBError RFBError::missingCredentials(std::string requiredType) {
    return {Kind::missingCredentials, std::move(requiredType), {}, 0};
}
RFBError RFBError::protocolViolation(std::string text) { return {Kind::protocolViolation, std::move(text), {}, 0}; }
RFBError RFBError::decompressionFailed(std::string text) { return {Kind::decompressionFailed, std::move(text), {}, 0}; }
// The encoding is kept for encoding() and printed in decimal, so -308 reads "Unsupported
// framebuffer encoding: -308".
RFBError RFBError::unsupportedEncoding(std::int32_t encoding) { return {Kind::unsupportedEncoding, {}, {}, encoding}; }
RFBError RFBError::notConnected() { return {Kind::notConnected, {}, {}, 0}; }

} // namespace lumarest
