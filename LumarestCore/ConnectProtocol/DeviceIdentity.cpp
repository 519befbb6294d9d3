/*
 * A device identity is built from a P-256 signing key, with the raw public key derived once at
 * construction and cached. The file also computes short hex fingerprints of any public key bytes,
 * for people to compare.
 */
#include "ConnectProtocol/DeviceIdentity.hpp"

namespace lumarest {

namespace {

constexpr std::size_t fingerprintByteCount = 8;
constexpr char fingerprintSeparator = ':';

} // namespace

// publicKeyData_ can be initialised from privateKey_ because members are initialised in
// declaration order, and privateKey_ is declared earlier.
DeviceIdentity::DeviceIdentity(std::string deviceId, std::string displayName, crypto::P256SigningKey privateKey)
    : deviceId_(std::move(deviceId)), displayName_(std::move(displayName)), privateKey_(std::move(privateKey)),
      publicKeyData_(privateKey_.publicKeyRawRepresentation()) {}

DeviceIdentity DeviceIdentity::fromRawPrivateKeyData(std::string deviceId, std::string displayName,
                                                     ByteView rawPrivateKeyData) {
    return DeviceIdentity(std::move(deviceId), std::move(displayName),
                          crypto::P256SigningKey::fromRawRepresentation(rawPrivateKeyData));
}

std::string DeviceIdentity::fingerprint(ByteView publicKey) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const Bytes digest = crypto::sha256(publicKey);
    std::string out;
    // Only the first 8 digest bytes are shown, each as two uppercase hex digits with ':' between
    // them: 8 × 2 digits + 7 separators = 23 characters.
    for (std::size_t i = 0; i < fingerprintByteCount; ++i) {
        if (i > 0)
            out.push_back(fingerprintSeparator);
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0x0F]);
    }
    return out;
}

} // namespace lumarest
