#pragma once

#include "Support/Error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lumarest {

// Every failure of the remote desktop client. description() (and what()) is
// the fixed user-facing text including the payload; callers show it as is.
class RFBError : public LumarestError {
public:
    enum class Kind {
        invalidProtocolVersion,
        unsupportedSecurityTypes,
        authenticationFailed,
        missingCredentials,
        protocolViolation,
        decompressionFailed,
        unsupportedEncoding,
        notConnected
    };

    // The banner as read.
    static RFBError invalidProtocolVersion(std::string banner);
    static RFBError unsupportedSecurityTypes(std::vector<std::uint8_t> types);
    static RFBError authenticationFailed(std::string text);
    static RFBError missingCredentials(std::string requiredType);
    static RFBError protocolViolation(std::string text);
    static RFBError decompressionFailed(std::string text);
    static RFBError unsupportedEncoding(std::int32_t encoding);
    static RFBError notConnected();

    Kind kind() const noexcept { return kind_; }
    // The text payload of the text cases (the required type for missingCredentials); empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // The payload of unsupportedSecurityTypes; empty otherwise.
    const std::vector<std::uint8_t>& securityTypes() const noexcept { return securityTypes_; }
    // The payload of unsupportedEncoding; 0 otherwise.
    std::int32_t encoding() const noexcept { return encoding_; }

    friend bool operator==(const RFBError& a, const RFBError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.securityTypes_ == b.securityTypes_ &&
               a.encoding_ == b.encoding_;
    }

private:
    RFBError(Kind kind, std::string text, std::vector<std::uint8_t> securityTypes, std::int32_t encoding);

    Kind kind_;
    std::string text_;
    std::vector<std::uint8_t> securityTypes_;
    std::int32_t encoding_;
};

} // namespace lumarest
