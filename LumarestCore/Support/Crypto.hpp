#pragma once

// The one facade over OpenSSL 3 for everything the companion protocol and the
// RFB client need. Every failure of the library throws CryptoError.
// All functions are thread-safe; key objects are immutable after creation.

#include "Support/Bytes.hpp"
#include "Support/Error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumarest::crypto {

inline constexpr std::size_t sha256Size = 32;
inline constexpr std::size_t aesGcmNonceSize = 12;
inline constexpr std::size_t aesGcmTagSize = 16;

Bytes sha256(ByteView data);
Bytes md5(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
// RFC 5869 extract-and-expand with SHA-256.
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength);

// Cryptographically secure random bytes.
Bytes randomBytes(std::size_t count);
void fillRandom(std::span<std::uint8_t> out);

// AES-256-GCM with a 12-byte nonce and a detached 16-byte tag. `out` must hold
// plaintext.size() bytes and may be the same memory as the input (in place).
void aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, std::uint8_t* out,
                   std::uint8_t* tagOut, ByteView aad = {});
// Returns false when the tag does not authenticate (out is then unspecified);
// throws CryptoError for bad key or nonce sizes.
bool aes256GcmOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag, std::uint8_t* out,
                   ByteView aad = {});

// Block ciphers in ECB mode without padding; data must be a multiple of the block size.
Bytes desEcbEncrypt(ByteView key8, ByteView data);
Bytes aes128EcbEncrypt(ByteView key16, ByteView data);
Bytes aes128EcbDecrypt(ByteView key16, ByteView data);

// P-256 ECDSA signing key. Raw forms: the 32-byte private scalar; the public
// key as 64 bytes X‖Y without the 0x04 prefix; signatures as 64 bytes r‖s.
class P256SigningKey {
public:
    static P256SigningKey generate();
    // Throws CryptoError when the bytes are not a valid private scalar.
    static P256SigningKey fromRawRepresentation(ByteView raw32);

    Bytes rawRepresentation() const;
    Bytes publicKeyRawRepresentation() const;
    // Hashes message with SHA-256 and signs the digest.
    Bytes sign(ByteView message) const;

private:
    struct Impl;
    explicit P256SigningKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// True only when publicKey64 is a valid point and signature64 a valid
// signature of SHA-256(message) under it; malformed input gives false.
bool p256Verify(ByteView publicKey64, ByteView message, ByteView signature64);
// Throws CryptoError when the 64 bytes are not a point on the curve.
void p256ValidatePublicKey(ByteView publicKey64);

// X25519 key agreement with raw 32-byte keys.
class X25519PrivateKey {
public:
    static X25519PrivateKey generate();
    static X25519PrivateKey fromRawRepresentation(ByteView raw32);

    Bytes rawRepresentation() const;
    Bytes publicKeyRawRepresentation() const;
    // Throws CryptoError for a malformed peer key or an all-zero shared secret.
    Bytes sharedSecret(ByteView peerPublicKey32) const;

private:
    struct Impl;
    explicit X25519PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// Compares every byte, with no early exit; different lengths compare unequal.
bool constantTimeEquals(ByteView a, ByteView b);

} // namespace lumarest::crypto
