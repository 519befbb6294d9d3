#pragma once

#include "Support/Error.hpp"

#include <cstdint>
#include <string>

namespace lumarest {

// Failure of a secret store. The file-backed store reports OS failures as
// unexpectedStatus carrying the errno value.
class KeychainError : public LumarestError {
public:
    enum class Kind { unexpectedStatus, encodingError };

    static KeychainError unexpectedStatus(std::int32_t status) { return {Kind::unexpectedStatus, status}; }
    static KeychainError encodingError() { return {Kind::encodingError, 0}; }

    Kind kind() const noexcept { return kind_; }
    // The status code of unexpectedStatus; 0 for encodingError.
    std::int32_t status() const noexcept { return status_; }

    friend bool operator==(const KeychainError& a, const KeychainError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    KeychainError(Kind kind, std::int32_t status);
    static std::string describe(Kind kind, std::int32_t status);

    Kind kind_;
    std::int32_t status_;
};

} // namespace lumarest
