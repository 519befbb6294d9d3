/*
 * Builds the client's answers for RFB authentication: the VNC Auth DES answer to a 16-byte
 * challenge, and a Diffie-Hellman exchange whose MD5-derived AES key encrypts a 128-byte block
 * holding the username and the password. ardDecryptCredentials runs the same key derivation from
 * the server's side and reads both fields back. Sizes the server announces badly end in
 * RFBError::protocolViolation. Failures of the crypto library end in
 * RFBError::authenticationFailed. ardResponse draws on randomBytes twice, once for the private
 * exponent and once for the block's filler, before sharedKey and aes128ECB.
 */
#include "VNC/RFBCrypto.hpp"

#include "Support/Crypto.hpp"
#include "Support/Error.hpp"
#include "Support/Text.hpp"
#include "VNC/BigUIntBE.hpp"
#include "VNC/RFBError.hpp"

#include <algorithm>
#include <string>

namespace lumarest {

namespace {

constexpr std::size_t vncChallengeSize = 16;
constexpr std::size_t desKeySize = 8;
constexpr std::size_t aesKeySize = 16;
constexpr std::size_t ardMinKeyLength = 16;
constexpr std::size_t ardMaxKeyLength = 1024;
constexpr std::size_t ardMaxPrivateKeyBytes = 48;
// The block is two 64-byte fields: the username at offset 0 and the password at ardPasswordOffset.
constexpr std::size_t ardCredentialsSize = 128;
constexpr std::size_t ardFieldSize = 64;
constexpr std::size_t ardFieldMaxTextBytes = ardFieldSize - 1; // room for the terminating zero
constexpr std::size_t ardPasswordOffset = 64;

// The crypto library reports failures without a status code of its own; this
// stands in for one in the texts below. A wrong output length alone reads 0.
constexpr int libraryFailureStatus = -1;
constexpr int successStatus = 0;

constexpr const char* challengeSizeText = "VNC Auth challenge must be 16 bytes, got ";
constexpr const char* desFailedText = "DES encryption failed (status ";
constexpr const char* randomFailedText = "SecRandomCopyBytes failed (";
constexpr const char* aesKeyLengthText = "Invalid AES-128 key length";
constexpr const char* aesFailedText = "AES-128-ECB operation failed (";
constexpr const char* keyLengthText = "Invalid ARD DH keyLength=";
constexpr const char* shortCredentialsText = "ARD credentials block must be at least 128 bytes, got ";

// Mirrors the bit order of a byte: bit i moves to bit 7-i, so 0x01 becomes 0x80 and 0x03 becomes
// 0xC0.
std::uint8_t reverseBits(std::uint8_t byte) {
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if ((byte & (1U << bit)) != 0) {
            reversed = static_cast<std::uint8_t>(reversed | (0x80U >> bit));
        }
    }
    return reversed;
}

// The text's first at most 63 UTF-8 bytes, then a zero, at the field's start;
// the rest of the field keeps what it held.
void writeCString(Bytes& block, std::size_t offset, std::string_view text) {
    const std::size_t length = std::min(text.size(), ardFieldMaxTextBytes);
    std::copy_n(text.begin(), length, block.begin() + static_cast<std::ptrdiff_t>(offset));
    // The text is capped at 63 bytes, so the zero lands at offset+63 at most and stays inside the
    // field. The block must reach offset+64.
    block[offset + length] = 0;
}

// The bytes before the field's first zero (all 64 when there is none), as
// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string readCString(ByteView field) {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    // The distance to the first zero is the text's length; with no zero it is the whole field.
    const auto bytes = field.first(static_cast<std::size_t>(end - field.begin()));
    return text::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// MD5 of y^x mod p written at the prime's length: the AES key both sides derive.
Bytes sharedKey(const BigUIntBE& y, const BigUIntBE& x, const BigUIntBE& p, std::size_t keyLength) {
    const Bytes shared = BigUIntBE::modPow(y, x, p).toBigEndianData(keyLength);
    return crypto::md5(shared);
}

} // namespace

Bytes RFBCrypto::vncDESResponse(std::string_view password, ByteView challenge) {
    // Any other challenge length is refused before a key is built.
    if (challenge.size() != vncChallengeSize) {
        throw RFBError::protocolViolation(challengeSizeText + std::to_string(challenge.size()));
    }
    Bytes key(desKeySize, 0);
    // Only the first 8 password bytes count, and a shorter password is padded with zeros: "abc"
    // gives a, b, c and five zero bytes.
    std::copy_n(password.begin(), std::min(password.size(), desKeySize), key.begin());
    // Every key byte is bit-reversed before use as the DES key.
    std::transform(key.begin(), key.end(), key.begin(), reverseBits);

    int status = successStatus;
    Bytes response;
    try {
        response = crypto::desEcbEncrypt(key, challenge);
    } catch (const CryptoError&) {
        // A library throw shows up in the error text as "(status -1)".
        status = libraryFailureStatus;
    }
    if (status != successStatus || response.size() != vncChallengeSize) {
        throw RFBError::authenticationFailed(desFailedText + std::to_string(status) + ")");
    }
    return response;
}

Bytes RFBCrypto::randomBytes(std::size_t count) {
    try {
        return crypto::randomBytes(count);
    } catch (const CryptoError&) {
        // The library gives no code of its own, so the text always carries -1.
        throw RFBError::authenticationFailed(randomFailedText + std::to_string(libraryFailureStatus) + ")");
    }
}

Bytes RFBCrypto::aes128ECB(std::uint32_t operation, ByteView key, ByteView data) {
    if (key.size() != aesKeySize) {
        throw RFBError::authenticationFailed(aesKeyLengthText);
    }
    int status = successStatus;
    Bytes output;
    try {
        // Any operation value other than aesEncrypt or aesDecrypt takes the same error path, with
        // status -1.
        if (operation == aesEncrypt) {
            output = crypto::aes128EcbEncrypt(key, data);
        } else if (operation == aesDecrypt) {
            output = crypto::aes128EcbDecrypt(key, data);
        } else {
            status = libraryFailureStatus;
        }
    } catch (const CryptoError&) {
        status = libraryFailureStatus;
    }
    // The output must be exactly as long as the input, so a result that grew or shrank is refused.
    if (status != successStatus || output.size() != data.size()) {
        throw RFBError::authenticationFailed(aesFailedText + std::to_string(status) + ")");
    }
    return output;
}

RFBCrypto::ARDClientResponse RFBCrypto::ardResponse(std::uint16_t generator, ByteView prime, ByteView serverPublicKey,
                                                    std::string_view username, std::string_view password) {
    const std::size_t keyLength = prime.size();
    // The prime must be 16 to 1024 bytes long, and the server's public key must have the same
    // length.
    if (keyLength < ardMinKeyLength || keyLength > ardMaxKeyLength || serverPublicKey.size() != keyLength) {
        throw RFBError::protocolViolation(keyLengthText + std::to_string(keyLength));
    }

    // The top bit set gives the exponent its full length.
    Bytes privateKey = randomBytes(std::min(keyLength, ardMaxPrivateKeyBytes));
    // The exponent is capped at 48 bytes: a 128-byte prime gives 48 random bytes, a 16-byte prime
    // gives 16.
    privateKey[0] |= 0x80;

    const BigUIntBE g = BigUIntBE::fromUInt64(generator);
    const BigUIntBE p = BigUIntBE::fromBigEndian(prime);
    const BigUIntBE x = BigUIntBE::fromBigEndian(privateKey);
    const BigUIntBE y = BigUIntBE::fromBigEndian(serverPublicKey);

    // g^x mod p, written at the prime's length, is the key the server needs to derive the same
    // shared key.
    Bytes clientPublicKey = BigUIntBE::modPow(g, x, p).toBigEndianData(keyLength);
    const Bytes key = sharedKey(y, x, p, keyLength);

    // Filling the block with random bytes leaves the bytes after each field's zero random, not
    // zero.
    Bytes block = randomBytes(ardCredentialsSize);
    writeCString(block, 0, username);
    writeCString(block, ardPasswordOffset, password);

    // The whole 128-byte block is encrypted with the 16-byte MD5 key, and the client's public key
    // is returned alongside it.
    return ARDClientResponse{aes128ECB(aesEncrypt, key, block), std::move(clientPublicKey)};
}

std::pair<std::string, std::string> RFBCrypto::ardDecryptCredentials(ByteView prime, ByteView serverPrivateKey,
                                                                     ByteView clientPublicKey,
                                                                     ByteView encryptedCredentials) {
    const BigUIntBE p = BigUIntBE::fromBigEndian(prime);
    const BigUIntBE x = BigUIntBE::fromBigEndian(serverPrivateKey);
    const BigUIntBE y = BigUIntBE::fromBigEndian(clientPublicKey);

    // Here y is the client's key and x the server's, so this yields the same MD5 key the client
    // derived.
    const Bytes key = sharedKey(y, x, p, prime.size());
    const Bytes plain = aes128ECB(aesDecrypt, key, encryptedCredentials);
    // A shorter block that AES accepts lacks the fields; refuse it rather
    // than read past its end.
    if (plain.size() < ardCredentialsSize) {
        throw RFBError::authenticationFailed(shortCredentialsText + std::to_string(plain.size()));
    }
    const ByteView view(plain);
    // The username is read from bytes 0 to 63 and the password from bytes 64 to 127, each cut at
    // its first zero.
    return {readCString(view.subspan(0, ardFieldSize)), readCString(view.subspan(ardPasswordOffset, ardFieldSize))};
}

} // namespace lumarest
