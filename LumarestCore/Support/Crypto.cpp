/*
 * Wraps OpenSSL 3 behind byte-span functions: SHA-256 and MD5 digests, HMAC-SHA256, HKDF-SHA256,
 * random bytes, AES-256-GCM, single DES and AES-128 in ECB, P-256 ECDSA keys and signatures, and
 * X25519 key agreement. Failures the library reports go through fail, which adds the first queued
 * OpenSSL error to the message, clears the queue and throws CryptoError. Functions that answer
 * false instead clear the queue themselves, so no stale error ends up in a later message. Ciphers
 * and digests are fetched once into function-local statics, and keys live in an EVP_PKEY held by
 * an Impl behind a shared_ptr.
 */
#include "Support/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <string>

namespace lumarest::crypto {

namespace {

constexpr std::size_t aes256KeySize = 32;
constexpr std::size_t aes128KeySize = 16;
constexpr std::size_t desKeySize = 8;
constexpr std::size_t p256ScalarSize = 32;
constexpr std::size_t p256PublicKeySize = 64;
constexpr std::size_t x25519KeySize = 32;
constexpr const char* p256GroupName = "prime256v1";
// EVP lengths are int; larger buffers go through in chunks of this size.
constexpr std::size_t maxUpdateChunk = std::size_t{1} << 30;

// Drains OpenSSL's error queue into the message so a failure says why.
[[noreturn]] void fail(const std::string& what) {
    std::string message = "Crypto operation failed: " + what;
    // Only the oldest queued error is quoted. ERR_clear_error then discards the rest so they
    // cannot attach to an unrelated later failure.
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        message += " (";
        message += buffer;
        message += ")";
    }
    ERR_clear_error();
    throw CryptoError(message);
}

// Lets each OpenSSL return-code check stay on one line while still throwing through fail with a
// label.
void require(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

// Never hands OpenSSL a null pointer for an empty buffer: some APIs read null as "unset".
const unsigned char* dataOrEmpty(ByteView view) {
    // The static byte gives a valid non-null address. The length passed alongside stays 0, so the
    // byte itself is never read.
    static const unsigned char empty = 0;
    return view.empty() ? &empty : view.data();
}

// unique_ptr deleter calling the library's free function.
template <auto freeFunction> struct Freer {
    // The free function is a template argument, so the deleter stores nothing and works for any
    // pointee type T.
    template <typename T> void operator()(T* p) const { freeFunction(p); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BN_clear_free>>;

// Fetched once: fetching per call costs a provider lookup on every frame.
const EVP_CIPHER* fetchedCipher(const char* name) {
    // A fetched cipher is never freed. The static that receives it keeps it for the process
    // lifetime.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    require(cipher != nullptr, std::string("cipher unavailable: ").append(name).c_str());
    return cipher;
}

const EVP_CIPHER* aes256Gcm() {
    // Initialization runs once and is thread-safe. If fetchedCipher throws, the static stays
    // uninitialized and the next call fetches again.
    static const EVP_CIPHER* cipher = fetchedCipher("AES-256-GCM");
    return cipher;
}

const EVP_CIPHER* desEde3Ecb() {
    static const EVP_CIPHER* cipher = fetchedCipher("DES-EDE3-ECB");
    return cipher;
}

const EVP_CIPHER* aes128Ecb() {
    static const EVP_CIPHER* cipher = fetchedCipher("AES-128-ECB");
    return cipher;
}

const EVP_MD* fetchedDigest(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    require(md != nullptr, std::string("digest unavailable: ").append(name).c_str());
    return md;
}

const EVP_MD* sha256Digest() {
    static const EVP_MD* md = fetchedDigest("SHA256");
    return md;
}

Bytes digest(const EVP_MD* md, ByteView data) {
    // The buffer is sized from the digest, 32 bytes for SHA-256 and 16 for MD5, then trimmed to
    // the length OpenSSL reports writing.
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    require(EVP_Digest(dataOrEmpty(data), data.size(), out.data(), &length, md, nullptr) == 1, "digest");
    out.resize(length);
    return out;
}

// Runs `in` through an initialised cipher context in int-sized chunks; returns bytes written.
std::size_t cipherUpdate(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    std::size_t written = 0;
    // EVP takes int lengths, so a 3 GiB input goes through as three calls of 1 GiB each, and every
    // call stays below INT_MAX.
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t chunk = std::min(size - offset, maxUpdateChunk);
        int produced = 0;
        require(EVP_CipherUpdate(ctx, out + written, &produced, in + offset, static_cast<int>(chunk)) == 1,
                "cipher update");
        // The output advances by produced, not chunk, because a block cipher may hold back a
        // partial block until a later call or the final step.
        written += static_cast<std::size_t>(produced);
        offset += chunk;
    }
    return written;
}

Bytes ecbCrypt(const EVP_CIPHER* cipher, ByteView key, ByteView data, bool encrypt) {
    // The block size is 8 for DES-EDE3 and 16 for AES-128.
    const auto blockSize = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
    // With padding off, the final step cannot complete a partial block, so such input is refused
    // before any context is made.
    if (data.size() % blockSize != 0)
        fail("ECB input is not a multiple of the block size");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, "cipher context");
    // ECB takes no IV, hence nullptr. The key length is the cipher's own, and the public callers
    // check it before this point.
    require(EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1, "ECB init");
    // With padding disabled, output length equals input length. For example, 32 bytes in gives 32
    // bytes out.
    require(EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1, "ECB padding");
    // One extra block of room covers anything the final step flushes. The resize below trims it
    // away.
    Bytes out(data.size() + blockSize);
    std::size_t written = cipherUpdate(ctx.get(), data.data(), data.size(), out.data());
    int tail = 0;
    require(EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) == 1, "ECB final");
    out.resize(written + static_cast<std::size_t>(tail));
    return out;
}

void checkGcmSizes(ByteView key, ByteView nonce) {
    if (key.size() != aes256KeySize)
        fail("AES-256-GCM key must be 32 bytes");
    if (nonce.size() != aesGcmNonceSize)
        fail("AES-256-GCM nonce must be 12 bytes");
}

Bignum bignumFromBytes(ByteView bytes) {
    // BN_bin2bn reads big-endian bytes, and an empty span gives zero. Bignum frees through
    // BN_clear_free, which wipes the value first, since these can be private scalars.
    Bignum bn(BN_bin2bn(dataOrEmpty(bytes), static_cast<int>(bytes.size()), nullptr));
    require(bn != nullptr, "bignum");
    return bn;
}

void appendPadded(Bytes& out, const BIGNUM* bn, std::size_t width) {
    const std::size_t start = out.size();
    out.resize(start + width);
    // BN_bn2binpad zero-pads on the left and returns -1 when the value needs more than width
    // bytes. For example, a 31-byte scalar comes out as 0x00 followed by its 31 bytes.
    require(BN_bn2binpad(bn, out.data() + start, static_cast<int>(width)) == static_cast<int>(width),
            "bignum too large");
}

// Null when the library refuses the parameters; its error queue then says why.
Pkey pkeyFromParamsOrNull(const char* type, OSSL_PARAM_BLD* builder, int selection) {
    // params and ctx are released by their unique_ptrs on every return path. The builder stays
    // owned by the caller.
    std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(builder));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    // Every failure yields null and leaves the error queue intact, so the caller can either clear
    // it or report it through require.
    if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1)
        return nullptr;
    return Pkey(raw);
}

// Builds a public P-256 key from 64 bytes X‖Y; returns null (queue cleared) when they are not a point.
Pkey p256PublicKeyOrNull(ByteView publicKey64) {
    if (publicKey64.size() != p256PublicKeySize)
        return nullptr;
    // One marker byte plus X‖Y makes the 65-byte uncompressed SEC1 encoding that OpenSSL imports.
    unsigned char encoded[1 + p256PublicKeySize];
    encoded[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::copy(publicKey64.begin(), publicKey64.end(), encoded + 1);
    std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD_free>> builder(OSSL_PARAM_BLD_new());
    Pkey key;
    // A length of 0 makes the builder measure the group name as a NUL-terminated string.
    if (builder != nullptr &&
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, p256GroupName, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded) == 1)
        key = pkeyFromParamsOrNull("EC", builder.get(), EVP_PKEY_PUBLIC_KEY);
    // A failed import, for example X and Y that are not on the curve, ends here. Verification can
    // then answer false without a stale error remaining.
    if (key == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    // The import decodes the point onto the curve; the quick check also rules out the point at infinity
    // (the cofactor is 1, so the full order check adds nothing).
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (check == nullptr || EVP_PKEY_public_check_quick(check.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

// Any length other than size counts as failure, so X25519 keys always come back as exactly 32
// bytes.
Bytes rawPrivateKey(EVP_PKEY* key, std::size_t size) {
    Bytes out(size);
    std::size_t length = size;
    require(EVP_PKEY_get_raw_private_key(key, out.data(), &length) == 1 && length == size, "raw private key");
    return out;
}

Bytes rawPublicKey(EVP_PKEY* key, std::size_t size) {
    Bytes out(size);
    std::size_t length = size;
    require(EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == size, "raw public key");
    return out;
}

} // namespace

Bytes sha256(ByteView data) { return digest(sha256Digest(), data); }

Bytes md5(ByteView data) {
    static const EVP_MD* md = fetchedDigest("MD5");
    return digest(md, data);
}

// EVP_Q_mac does the whole HMAC in one call. Anything other than a 32-byte result throws.
Bytes hmacSha256(ByteView key, ByteView data) {
    Bytes out(sha256Size);
    std::size_t length = 0;
    const unsigned char* result = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, dataOrEmpty(key), key.size(),
                                            dataOrEmpty(data), data.size(), out.data(), out.size(), &length);
    require(result != nullptr && length == sha256Size, "HMAC-SHA256");
    return out;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength) {
    // The fetch result, null included, is kept for the process lifetime, and the KDF object is
    // never freed.
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    require(kdf != nullptr, "HKDF unavailable");
    std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX_free>> ctx(EVP_KDF_CTX_new(kdf));
    require(ctx != nullptr, "HKDF context");
    // A char array rather than a literal, because OSSL_PARAM_construct_utf8_string takes a
    // non-const char pointer.
    char digestName[] = "SHA256";
    // OpenSSL treats a missing salt as a zero-filled one, as RFC 5869 does for an empty salt.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(dataOrEmpty(inputKeyMaterial)), inputKeyMaterial.size());
    // The const_casts only satisfy the non-const parameter type, and the KDF reads these buffers
    // only.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()),
                                                        salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(dataOrEmpty(info)),
                                                    info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(outputLength);
    // An empty output is returned without calling the KDF, even though the context and parameters
    // have already been built.
    if (outputLength == 0)
        return out;
    require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF-SHA256");
    return out;
}

void fillRandom(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count, so large fills are split into 2^30-byte chunks, as in
    // cipherUpdate.
    for (std::size_t offset = 0; offset < out.size();) {
        const std::size_t chunk = std::min(out.size() - offset, maxUpdateChunk);
        require(RAND_bytes(out.data() + offset, static_cast<int>(chunk)) == 1, "random bytes");
        offset += chunk;
    }
}

Bytes randomBytes(std::size_t count) {
    // A count of 0 gives an empty vector, and the fill loop then does nothing.
    Bytes out(count);
    fillRandom(out);
    return out;
}

void aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, std::uint8_t* out, std::uint8_t* tagOut,
                   ByteView aad) {
    // out must have room for plaintext.size() bytes and tagOut for aesGcmTagSize bytes. GCM is a
    // stream mode, so the ciphertext is exactly as long as the plaintext.
    checkGcmSizes(key, nonce);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, "cipher context");
    require(EVP_EncryptInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) == 1, "GCM init");
    // A null output pointer makes EVP treat the bytes as additional authenticated data. Empty AAD
    // skips the call.
    if (!aad.empty())
        cipherUpdate(ctx.get(), aad.data(), aad.size(), nullptr);
    cipherUpdate(ctx.get(), plaintext.data(), plaintext.size(), out);
    int tail = 0;
    // GCM emits nothing at final, so any tail other than 0 is treated as failure. The tag exists
    // only after this step, which is why it is read afterwards.
    require(EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &tail) == 1 && tail == 0, "GCM final");
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(aesGcmTagSize), tagOut) == 1,
            "GCM tag");
}

bool aes256GcmOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag, std::uint8_t* out, ByteView aad) {
    checkGcmSizes(key, nonce);
    // A wrong-length tag answers false like any authentication failure, while a bad key or nonce
    // size throws.
    if (tag.size() != aesGcmTagSize)
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, "cipher context");
    require(EVP_DecryptInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) == 1, "GCM init");
    if (!aad.empty())
        cipherUpdate(ctx.get(), aad.data(), aad.size(), nullptr);
    // Plaintext is written to out before the tag is checked. When the function returns false, out
    // holds unauthenticated bytes that the caller must discard.
    cipherUpdate(ctx.get(), ciphertext.data(), ciphertext.size(), out);
    // The expected tag must be set before the final step, because that step performs the
    // comparison.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aesGcmTagSize),
                                const_cast<std::uint8_t*>(tag.data())) == 1,
            "GCM tag");
    int tail = 0;
    // Failure here means the tag did not match. The queue is cleared so the mismatch comes out
    // only as false.
    if (EVP_DecryptFinal_ex(ctx.get(), out + ciphertext.size(), &tail) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

Bytes desEcbEncrypt(ByteView key8, ByteView data) {
    if (key8.size() != desKeySize)
        fail("DES key must be 8 bytes");
    // Single DES lives in the legacy provider; three equal keys make triple DES reduce to it.
    Bytes tripled;
    tripled.reserve(3 * desKeySize);
    // The result is K‖K‖K, 24 bytes. With equal keys, encrypt-decrypt-encrypt collapses to a
    // single DES encryption under K.
    for (int i = 0; i < 3; ++i)
        tripled.insert(tripled.end(), key8.begin(), key8.end());
    Bytes out = ecbCrypt(desEde3Ecb(), tripled, data, true);
    // The tripled key copy is wiped before the vector frees its memory.
    OPENSSL_cleanse(tripled.data(), tripled.size());
    return out;
}

Bytes aes128EcbEncrypt(ByteView key16, ByteView data) {
    if (key16.size() != aes128KeySize)
        fail("AES-128 key must be 16 bytes");
    return ecbCrypt(aes128Ecb(), key16, data, true);
}

Bytes aes128EcbDecrypt(ByteView key16, ByteView data) {
    if (key16.size() != aes128KeySize)
        fail("AES-128 key must be 16 bytes");
    return ecbCrypt(aes128Ecb(), key16, data, false);
}

// ---- P-256 ----

struct P256SigningKey::Impl {
    Pkey key;
};

P256SigningKey P256SigningKey::generate() {
    // For "EC", the extra argument names the curve.
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    require(raw != nullptr, "P-256 key generation");
    // The key is owned by Impl from here on and is freed when the last shared holder of Impl goes
    // away.
    auto impl = std::make_shared<Impl>();
    impl->key.reset(raw);
    return P256SigningKey(std::move(impl));
}

P256SigningKey P256SigningKey::fromRawRepresentation(ByteView raw32) {
    if (raw32.size() != p256ScalarSize)
        fail("P-256 private key must be 32 bytes");
    std::unique_ptr<EC_GROUP, Freer<EC_GROUP_free>> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    require(group != nullptr, "P-256 group");
    Bignum scalar = bignumFromBytes(raw32);
    // Valid private scalars lie in 1 to n-1, where n is the group order. Zero, or any value of n
    // or above, throws.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0)
        fail("not a valid P-256 private scalar");
    // The import wants the public point too; derive it as scalar × G.
    std::unique_ptr<EC_POINT, Freer<EC_POINT_free>> point(EC_POINT_new(group.get()));
    // With a scalar for the generator and no second term, EC_POINT_mul computes scalar × G.
    require(point != nullptr && EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) == 1,
            "P-256 public point");
    unsigned char encoded[1 + p256PublicKeySize];
    // point2oct returns the number of bytes written, and anything other than all 65 throws.
    require(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded,
                               nullptr) == sizeof encoded,
            "P-256 public point encoding");

    std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD_free>> builder(OSSL_PARAM_BLD_new());
    require(builder != nullptr &&
                OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, p256GroupName, 0) == 1 &&
                OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) == 1 &&
                OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded) == 1,
            "P-256 key parameters");
    auto impl = std::make_shared<Impl>();
    // The KEYPAIR selection imports both the private scalar and the public point just derived.
    impl->key = pkeyFromParamsOrNull("EC", builder.get(), EVP_PKEY_KEYPAIR);
    require(impl->key != nullptr, "P-256 key import");
    return P256SigningKey(std::move(impl));
}

Bytes P256SigningKey::rawRepresentation() const {
    BIGNUM* raw = nullptr;
    // get_bn_param allocates a new bignum, which is wrapped on the next line so it is wiped and
    // freed.
    require(EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) == 1, "P-256 private scalar");
    Bignum scalar(raw);
    Bytes out;
    // The scalar is padded to 32 bytes, so a key whose top byte is zero still round-trips through
    // fromRawRepresentation.
    appendPadded(out, scalar.get(), p256ScalarSize);
    return out;
}

Bytes P256SigningKey::publicKeyRawRepresentation() const {
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    // The && skips fetching Y when X fails. Both pointers are wrapped before require, so whatever
    // was allocated is freed when it throws.
    const bool ok = EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                    EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    Bignum xOwned(x);
    Bignum yOwned(y);
    require(ok, "P-256 public key");
    Bytes out;
    out.reserve(p256PublicKeySize);
    appendPadded(out, xOwned.get(), p256ScalarSize);
    appendPadded(out, yOwned.get(), p256ScalarSize);
    return out;
}

Bytes P256SigningKey::sign(ByteView message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    require(ctx != nullptr, "digest context");
    require(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, impl_->key.get(), nullptr) == 1,
            "ECDSA sign init");
    std::size_t derLength = 0;
    // The first call, with a null buffer, asks for the largest DER length. The second call writes
    // the signature and may lower derLength to the real size.
    require(EVP_DigestSign(ctx.get(), nullptr, &derLength, dataOrEmpty(message), message.size()) == 1, "ECDSA sign");
    Bytes der(derLength);
    require(EVP_DigestSign(ctx.get(), der.data(), &derLength, dataOrEmpty(message), message.size()) == 1, "ECDSA sign");
    // d2i_ECDSA_SIG advances cursor, so it works on a copy of the buffer pointer.
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>> sig(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    require(sig != nullptr, "ECDSA signature decoding");
    Bytes out;
    out.reserve(2 * p256ScalarSize);
    // The DER signature becomes a fixed 64 bytes, r‖s, each value zero-padded to 32 bytes.
    // p256Verify takes this same layout.
    appendPadded(out, ECDSA_SIG_get0_r(sig.get()), p256ScalarSize);
    appendPadded(out, ECDSA_SIG_get0_s(sig.get()), p256ScalarSize);
    return out;
}

bool p256Verify(ByteView publicKey64, ByteView message, ByteView signature64) {
    // A signature that is not 64 bytes is rejected before OpenSSL is involved.
    if (signature64.size() != 2 * p256ScalarSize)
        return false;
    Pkey key = p256PublicKeyOrNull(publicKey64);
    if (key == nullptr)
        return false;

    std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
    // Each 32-byte half is read as a big-endian integer.
    BIGNUM* r = BN_bin2bn(signature64.data(), static_cast<int>(p256ScalarSize), nullptr);
    BIGNUM* s = BN_bin2bn(signature64.data() + p256ScalarSize, static_cast<int>(p256ScalarSize), nullptr);
    // ECDSA_SIG_set0 takes r and s only when it succeeds, so on this path they are freed by hand.
    // BN_free accepts null.
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ERR_clear_error();
        return false;
    }
    unsigned char* der = nullptr;
    // The signature is re-encoded as DER because EVP_DigestVerify expects that form. i2d allocates
    // der, which is owned just below.
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) {
        ERR_clear_error();
        return false;
    }
    // OPENSSL_free is a macro, so a lambda wraps it for use as the deleter.
    std::unique_ptr<unsigned char, Freer<[](void* p) { OPENSSL_free(p); }>> derOwned(der);

    MdCtx ctx(EVP_MD_CTX_new());
    // Every failure, a mismatch included, collapses to false. Only a signature that actually
    // verifies yields true.
    const bool valid =
        ctx != nullptr &&
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLength), dataOrEmpty(message), message.size()) ==
            1;
    // The queue is cleared on both outcomes, so a rejected signature leaves nothing behind.
    ERR_clear_error();
    return valid;
}

void p256ValidatePublicKey(ByteView publicKey64) {
    // Uses the same import and point check as p256Verify, but throws where that function answers
    // false.
    if (p256PublicKeyOrNull(publicKey64) == nullptr)
        fail("not a valid P-256 public key");
}

// ---- X25519 ----

struct X25519PrivateKey::Impl {
    Pkey key;
};

X25519PrivateKey X25519PrivateKey::generate() {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    require(raw != nullptr, "X25519 key generation");
    auto impl = std::make_shared<Impl>();
    impl->key.reset(raw);
    return X25519PrivateKey(std::move(impl));
}

X25519PrivateKey X25519PrivateKey::fromRawRepresentation(ByteView raw32) {
    if (raw32.size() != x25519KeySize)
        fail("X25519 private key must be 32 bytes");
    // The 32 bytes are imported as the X25519 scalar. Their length has already been checked above.
    EVP_PKEY* raw = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw32.data(), raw32.size());
    require(raw != nullptr, "X25519 key import");
    auto impl = std::make_shared<Impl>();
    impl->key.reset(raw);
    return X25519PrivateKey(std::move(impl));
}

Bytes X25519PrivateKey::rawRepresentation() const { return rawPrivateKey(impl_->key.get(), x25519KeySize); }

Bytes X25519PrivateKey::publicKeyRawRepresentation() const { return rawPublicKey(impl_->key.get(), x25519KeySize); }

Bytes X25519PrivateKey::sharedSecret(ByteView peerPublicKey32) const {
    if (peerPublicKey32.size() != x25519KeySize)
        fail("X25519 public key must be 32 bytes");
    Pkey peer(
        EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublicKey32.data(), peerPublicKey32.size()));
    require(peer != nullptr, "X25519 public key import");
    // The context is built from this key's private half, and the peer is attached next.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
    // The final 0 requests no separate peer-key validation. The all-zero check after derivation
    // covers small-order peers.
    require(ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1,
            "X25519 agreement");
    Bytes out(x25519KeySize);
    std::size_t length = out.size();
    // OpenSSL refuses an all-zero result (a small-order peer key); the check below keeps that promise explicit.
    require(EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == x25519KeySize, "X25519 agreement");
    // An all-zero secret throws instead of being returned, and the comparison reuses
    // constantTimeEquals.
    const Bytes zero(x25519KeySize, 0);
    if (constantTimeEquals(out, zero))
        fail("X25519 shared secret is all zero");
    return out;
}

bool constantTimeEquals(ByteView a, ByteView b) {
    // Lengths are compared plainly. Only the contents go through the constant-time comparison.
    if (a.size() != b.size())
        return false;
    // Two empty spans count as equal, so CRYPTO_memcmp is never called with a zero length.
    if (a.empty())
        return true;
    // CRYPTO_memcmp takes the same time however early the bytes differ.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace lumarest::crypto
