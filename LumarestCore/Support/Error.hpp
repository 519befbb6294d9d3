#pragma once

#include <exception>
#include <string>
#include <utility>

namespace lumarest {

// Base of every error this system throws: description() is the fixed,
// user-facing text, and what() returns the same text.
class LumarestError : public std::exception {
public:
    explicit LumarestError(std::string description) : description_(std::move(description)) {}
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

// A failure inside the crypto library (bad key bytes, a failed seal or open).
class CryptoError : public LumarestError {
public:
    using LumarestError::LumarestError;
};

// Outside bytes that do not decode to the expected value.
class DecodingError : public LumarestError {
public:
    using LumarestError::LumarestError;
};

// A value the coder refuses to write (a number that is not finite).
class EncodingError : public LumarestError {
public:
    using LumarestError::LumarestError;
};

} // namespace lumarest
