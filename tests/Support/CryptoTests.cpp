/*
 * Checks the crypto helpers against published test vectors and against malformed input. Each test
 * builds its inputs with hex and runs one family of primitives: digests and HMAC, HKDF,
 * randomness, AES-GCM, DES and AES block encryption, P-256 signing, X25519 agreement or
 * constant-time comparison. It then compares the hexString output with the expected text. Bad
 * sizes and out-of-range keys are expected to throw CryptoError, while bad signatures and tampered
 * sealed data only make verification or opening return false.
 */
#include "Support/Crypto.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace lumarest;
using namespace lumarest::crypto;

namespace {

// A short alias, so the vector tables stay readable.
Bytes hex(std::string_view text) { return bytesFromHex(text); }

// RFC 6979 A.2.5: a fixed P-256 key with its public point and a signature of "sample" under SHA-256.
constexpr std::string_view rfc6979Private = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// Public keys here are 64 bytes, the two coordinates side by side with no leading format byte; the
// prefixed-key case below relies on that layout.
constexpr std::string_view rfc6979Public = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                                           "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// A signature is 64 bytes, r in the first 32 and s in the last 32, which is how the zero-r and
// s-equals-order cases are built.
constexpr std::string_view rfc6979SampleSignature = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
                                                    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
// The order n of the P-256 group.
constexpr std::string_view p256Order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

} // namespace

TEST(Crypto, DigestsMatchPublishedVectors) {
    struct Case {
        // A function pointer lets SHA-256 and MD5 share one table. Streaming c.input names the
        // case that failed.
        Bytes (*fn)(ByteView);
        std::string input;
        std::string_view expected;
    };
    const Case cases[] = {
        {sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexString(c.fn(viewOf(c.input))), c.expected) << c.input;
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
    // The key is given once as 20 bytes of 0x0b and once as text through viewOf, so both ways of
    // passing it are covered.
    EXPECT_EQ(hexString(hmacSha256(Bytes(20, 0x0b), viewOf("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hexString(hmacSha256(viewOf("Jefe"), viewOf("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Case 6: a key longer than the block is hashed first.
    EXPECT_EQ(hexString(hmacSha256(Bytes(131, 0xaa), viewOf("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // An empty key is a valid HMAC key (zero-padded block).
    EXPECT_EQ(hmacSha256({}, viewOf("x")).size(), sha256Size);
}

// With SHA-256's 32-byte blocks, at most 255 × 32 = 8160 bytes can be expanded, so asking for 8161
// bytes must throw CryptoError.
TEST(Crypto, HkdfSha256MatchesRfc5869) {
    // Test case 1.
    EXPECT_EQ(
        hexString(hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Test case 3: empty salt and info.
    EXPECT_EQ(hexString(hkdfSha256(Bytes(22, 0x0b), {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // More than 255 blocks cannot be expanded.
    EXPECT_THROW(hkdfSha256(Bytes(22, 0x0b), {}, {}, 255 * 32 + 1), CryptoError);
}

// Two 32-byte draws match by chance with probability 2^-256, so EXPECT_NE is a fair check. A
// zero-length request yields an empty buffer.
TEST(Crypto, RandomBytesAreFreshEachCall) {
    const Bytes a = randomBytes(32);
    const Bytes b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBytes(0).empty());
}

TEST(Crypto, AesGcmMatchesMcGrewViegaVectorsAndOpensInPlace) {
    struct Case {
        std::string_view key, nonce, plaintext, aad, ciphertext, tag;
    };
    const Case cases[] = {
        // Test case 13: empty message.
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        // Test case 14.
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        // Test case 16: additional data and a partial last block.
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
         "6"
         "57ba637b39",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7"
         "a"
         "0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        const Bytes key = hex(c.key), nonce = hex(c.nonce), aad = hex(c.aad);
        Bytes buffer = hex(c.plaintext);
        Bytes tag(aesGcmTagSize);
        // The same pointer is both input and output, so buffer is sealed in place into ciphertext,
        // while the tag goes to its own buffer of aesGcmTagSize bytes.
        aes256GcmSeal(key, nonce, buffer, buffer.data(), tag.data(), aad);
        EXPECT_EQ(hexString(buffer), c.ciphertext);
        EXPECT_EQ(hexString(tag), c.tag);

        // Opening in place turns the ciphertext back into the plaintext, so one buffer checks both
        // verification and decryption.
        ASSERT_TRUE(aes256GcmOpen(key, nonce, buffer, tag, buffer.data(), aad));
        EXPECT_EQ(hexString(buffer), c.plaintext);
    }
}

TEST(Crypto, AesGcmRejectsTamperingAndBadSizes) {
    // A fresh random key and nonce are enough here, because this test only needs sealing and
    // opening to agree, not fixed output.
    const Bytes key = randomBytes(32), nonce = randomBytes(12), aad = bytesFromString("header");
    const Bytes plaintext = bytesFromString("a message worth protecting");
    Bytes sealed(plaintext.size()), tag(aesGcmTagSize), opened(plaintext.size());
    aes256GcmSeal(key, nonce, plaintext, sealed.data(), tag.data(), aad);

    Bytes flipped = sealed;
    flipped[3] ^= 0x01;
    Bytes badTag = tag;
    badTag[15] ^= 0x80;
    // Each refused open changes exactly one input: a ciphertext bit, a bit in the tag's last byte,
    // the additional data, or a tag cut to 12 bytes. Only the untouched set opens.
    EXPECT_FALSE(aes256GcmOpen(key, nonce, flipped, tag, opened.data(), aad));
    EXPECT_FALSE(aes256GcmOpen(key, nonce, sealed, badTag, opened.data(), aad));
    EXPECT_FALSE(aes256GcmOpen(key, nonce, sealed, tag, opened.data(), bytesFromString("other")));
    EXPECT_FALSE(aes256GcmOpen(key, nonce, sealed, ByteView(tag).first(12), opened.data(), aad));
    EXPECT_TRUE(aes256GcmOpen(key, nonce, sealed, tag, opened.data(), aad));
    EXPECT_EQ(opened, plaintext);

    // Size problems throw rather than return false. A 16-byte key is refused for AES-256, and
    // nonces of 8 or 16 bytes are refused while the 12-byte one above works. These calls leave the
    // additional data at its default.
    EXPECT_THROW(aes256GcmSeal(Bytes(16), nonce, plaintext, sealed.data(), tag.data()), CryptoError);
    EXPECT_THROW(aes256GcmSeal(key, Bytes(8), plaintext, sealed.data(), tag.data()), CryptoError);
    EXPECT_THROW(aes256GcmOpen(key, Bytes(16), sealed, tag, opened.data()), CryptoError);
}

TEST(Crypto, BlockCiphersMatchPublishedVectors) {
    // DES: the classic "Now is t" vector and the worked example of the standard's key schedule.
    EXPECT_EQ(hexString(desEcbEncrypt(hex("0123456789abcdef"), hex("4e6f772069732074"))), "3fa40e8a984d4815");
    EXPECT_EQ(hexString(desEcbEncrypt(hex("133457799bbcdff1"), hex("0123456789abcdef"))), "85e813540f0ab405");
    // Two blocks are encrypted independently (ECB).
    EXPECT_EQ(hexString(desEcbEncrypt(hex("0123456789abcdef"), hex("4e6f7720697320744e6f772069732074"))),
              "3fa40e8a984d48153fa40e8a984d4815");

    // AES-128: FIPS-197 appendices B and C.1.
    EXPECT_EQ(
        hexString(aes128EcbEncrypt(hex("2b7e151628aed2a6abf7158809cf4f3c"), hex("3243f6a8885a308d313198a2e0370734"))),
        "3925841d02dc09fbdc118597196a0b32");
    // Encrypts and then decrypts with one key, showing that aes128EcbDecrypt inverts
    // aes128EcbEncrypt.
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes cipher = aes128EcbEncrypt(key, hex("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(hexString(cipher), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(hexString(aes128EcbDecrypt(key, cipher)), "00112233445566778899aabbccddeeff");

    // Empty input gives empty output. A DES key must be 8 bytes and its input a whole number of
    // 8-byte blocks, so 9 bytes throw. AES-128 takes a 16-byte key and 16-byte blocks, so a
    // 15-byte input or a 32-byte key throws.
    EXPECT_TRUE(desEcbEncrypt(hex("0123456789abcdef"), {}).empty());
    EXPECT_THROW(desEcbEncrypt(Bytes(7), Bytes(8)), CryptoError);
    EXPECT_THROW(desEcbEncrypt(Bytes(8), Bytes(9)), CryptoError);
    EXPECT_THROW(aes128EcbEncrypt(Bytes(16), Bytes(15)), CryptoError);
    EXPECT_THROW(aes128EcbDecrypt(Bytes(32), Bytes(16)), CryptoError);
}

// Loading a known private scalar must give back the same bytes and the published public point.
// Changing one letter of the message breaks verification.
TEST(Crypto, P256KnownKeyGivesItsPublicPointAndVerifiesPublishedSignature) {
    const P256SigningKey key = P256SigningKey::fromRawRepresentation(hex(rfc6979Private));
    EXPECT_EQ(hexString(key.rawRepresentation()), rfc6979Private);
    EXPECT_EQ(hexString(key.publicKeyRawRepresentation()), rfc6979Public);
    EXPECT_TRUE(p256Verify(hex(rfc6979Public), viewOf("sample"), hex(rfc6979SampleSignature)));
    EXPECT_FALSE(p256Verify(hex(rfc6979Public), viewOf("samplE"), hex(rfc6979SampleSignature)));
}

// Sizes asserted here are a 32-byte private key, a 64-byte public key and a 64-byte signature.
// Round-tripping the raw key must rebuild the same public key, and an empty message can be signed
// and verified.
TEST(Crypto, P256SignVerifyAndRawRoundTrip) {
    const P256SigningKey key = P256SigningKey::generate();
    const Bytes raw = key.rawRepresentation();
    const Bytes publicKey = key.publicKeyRawRepresentation();
    ASSERT_EQ(raw.size(), 32u);
    ASSERT_EQ(publicKey.size(), 64u);

    const P256SigningKey again = P256SigningKey::fromRawRepresentation(raw);
    EXPECT_EQ(again.rawRepresentation(), raw);
    EXPECT_EQ(again.publicKeyRawRepresentation(), publicKey);
    EXPECT_NO_THROW(p256ValidatePublicKey(publicKey));

    const Bytes message = bytesFromString("transcript");
    const Bytes signature = again.sign(message);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(p256Verify(publicKey, message, signature));
    EXPECT_TRUE(p256Verify(publicKey, {}, key.sign({})));

    Bytes tampered = signature;
    // Byte 40 falls in s, the second half of the signature.
    tampered[40] ^= 0x01;
    EXPECT_FALSE(p256Verify(publicKey, message, tampered));
    // The right signature under another key must fail too.
    EXPECT_FALSE(p256Verify(P256SigningKey::generate().publicKeyRawRepresentation(), message, signature));
}

TEST(Crypto, P256RejectsMalformedKeysAndSignatures) {
    const Bytes publicKey = hex(rfc6979Public);
    const Bytes signature = hex(rfc6979SampleSignature);
    Bytes offCurve = publicKey;
    // Flipping the low bit of the last byte changes y but not x, giving a point the test expects
    // to lie off the curve.
    offCurve[63] ^= 0x01;
    Bytes zeroR = signature;
    std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
    Bytes sEqualsOrder = signature;
    const Bytes order = hex(p256Order);
    // Copies n into the s half, one past the largest valid s.
    std::copy(order.begin(), order.end(), sEqualsOrder.begin() + 32);

    struct Case {
        const char* name;
        Bytes key, signature;
    };
    const Case cases[] = {
        {"short key", Bytes(publicKey.begin(), publicKey.end() - 1), signature},
        {"prefixed key",
         [&] {
             Bytes k{0x04};
             k.insert(k.end(), publicKey.begin(), publicKey.end());
             return k;
         }(),
         signature},
        {"off-curve key", offCurve, signature},
        {"zero key", Bytes(64, 0), signature},
        {"short signature", publicKey, Bytes(signature.begin(), signature.end() - 1)},
        {"empty signature", publicKey, {}},
        {"zero r", publicKey, zeroR},
        {"s equal to order", publicKey, sEqualsOrder},
        {"all-ones signature", publicKey, Bytes(64, 0xff)},
    };
    // For each malformed key or signature, p256Verify answers false instead of throwing, and the
    // case name is printed on failure.
    for (const auto& c : cases)
        EXPECT_FALSE(p256Verify(c.key, viewOf("sample"), c.signature)) << c.name;

    // Validation and key loading do throw: for an off-curve or 63-byte public key, and for a
    // private scalar that is the wrong length, zero, equal to n or all 0xff.
    EXPECT_THROW(p256ValidatePublicKey(offCurve), CryptoError);
    EXPECT_THROW(p256ValidatePublicKey(Bytes(63, 1)), CryptoError);
    for (const Bytes& bad : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0), order, Bytes(32, 0xff)})
        EXPECT_THROW(P256SigningKey::fromRawRepresentation(bad), CryptoError) << hexString(bad);
}

// Both parties of the fixed vector must reach the same shared secret from the other's public key,
// and the raw private key must come back byte for byte.
TEST(Crypto, X25519MatchesRfc7748) {
    const auto alice = X25519PrivateKey::fromRawRepresentation(
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = X25519PrivateKey::fromRawRepresentation(
        hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(hexString(alice.publicKeyRawRepresentation()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexString(bob.publicKeyRawRepresentation()),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(hexString(alice.sharedSecret(bob.publicKeyRawRepresentation())), shared);
    EXPECT_EQ(hexString(bob.sharedSecret(alice.publicKeyRawRepresentation())), shared);
    EXPECT_EQ(hexString(alice.rawRepresentation()), "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
}

TEST(Crypto, X25519GeneratedKeysAgreeAndBadPeersFail) {
    const auto a = X25519PrivateKey::generate();
    const auto b = X25519PrivateKey::generate();
    // Freshly generated pairs must agree in both directions, and reloading a raw key must
    // reproduce its public key.
    EXPECT_EQ(a.sharedSecret(b.publicKeyRawRepresentation()), b.sharedSecret(a.publicKeyRawRepresentation()));
    EXPECT_EQ(X25519PrivateKey::fromRawRepresentation(a.rawRepresentation()).publicKeyRawRepresentation(),
              a.publicKeyRawRepresentation());
    // A small-order point (zero) yields an all-zero secret, which must not be used.
    EXPECT_THROW(a.sharedSecret(Bytes(32, 0)), CryptoError);
    // A 31-byte peer key and a 33-byte private key are size errors and throw.
    EXPECT_THROW(a.sharedSecret(Bytes(31, 9)), CryptoError);
    EXPECT_THROW(X25519PrivateKey::fromRawRepresentation(Bytes(33, 1)), CryptoError);
}

TEST(Crypto, ConstantTimeEquals) {
    // Two empty views are equal. Views of unequal length, 4 against 5 or 0 against 1, are unequal
    // even when one is a prefix of the other.
    EXPECT_TRUE(constantTimeEquals({}, {}));
    EXPECT_TRUE(constantTimeEquals(viewOf("same"), viewOf("same")));
    EXPECT_FALSE(constantTimeEquals(viewOf("same"), viewOf("sama")));
    EXPECT_FALSE(constantTimeEquals(viewOf("same"), viewOf("same!")));
    EXPECT_FALSE(constantTimeEquals(viewOf(""), viewOf("x")));
}
