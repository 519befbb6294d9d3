#pragma once

// A device's long-lived identity: id, display name and P-256 signing key.
// Immutable after construction; safe to share between threads.

#include "Support/Bytes.hpp"
#include "Support/Crypto.hpp"

#include <string>

namespace lumarest {

class DeviceIdentity {
public:
    DeviceIdentity(std::string deviceId, std::string displayName, crypto::P256SigningKey privateKey);
    // From the 32-byte big-endian private scalar; throws the crypto library's
    // CryptoError when the bytes are not a valid P-256 private key.
    static DeviceIdentity fromRawPrivateKeyData(std::string deviceId, std::string displayName,
                                                ByteView rawPrivateKeyData);

    const std::string& deviceId() const { return deviceId_; }
    const std::string& displayName() const { return displayName_; }
    const crypto::P256SigningKey& privateKey() const { return privateKey_; }
    // Raw public key: X then Y, 32 bytes each, no prefix byte.
    const Bytes& publicKeyData() const { return publicKeyData_; }
    std::string fingerprint() const { return fingerprint(publicKeyData_); }

    // The first 8 bytes of SHA-256(publicKey) as "XX:XX:…" (23 characters);
    // any bytes are accepted, they need not form a key.
    static std::string fingerprint(ByteView publicKey);

private:
    std::string deviceId_;
    std::string displayName_;
    crypto::P256SigningKey privateKey_;
    Bytes publicKeyData_;
};

} // namespace lumarest
