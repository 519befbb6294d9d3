/*
 * Checks RFBCrypto's two authentication schemes against independent computations. The VNC Auth
 * response is compared with a known answer and with DES-ECB under a key built by hand, and the
 * challenge length is enforced. For ARD, a Server built from reference big-number arithmetic and
 * the crypto helpers decrypts what ardResponse produces. ardDecryptCredentials is tried both on
 * those replies and on blocks encrypted under a shared secret of 1. Errors are read back as
 * RFBErrors through thrownError().
 */
#include "VNC/RFBCrypto.hpp"

#include "Support/Crypto.hpp"
#include "VNC/BigNumberReference.hpp"
#include "VNC/RFBError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace lumarest {
namespace {

const Bytes challenge = bytesFromHex("138ea42e0e66f3ad2df308c304cdc42a");

// Runs body and returns the RFBError it throws; fails the test when it throws nothing.
RFBError thrownError(const std::function<void()>& body) {
    try {
        body();
    } catch (const RFBError& error) {
        return error;
    }
    // Reached only when body returned normally; other exception types pass through.
    ADD_FAILURE() << "no RFBError thrown";
    return RFBError::notConnected();
}

TEST(RFBCryptoTests, VncResponseKnownAnswer) {
    EXPECT_EQ(hexString(RFBCrypto::vncDESResponse("12345678", challenge)), "5be156fa4949ef56d3f844977327959f");
}

TEST(RFBCryptoTests, VncKeyIsTheFirstEightBytesBitReversed) {
    // The DES key each password must produce, given directly.
    struct Case {
        std::string password;
        const char* key;
    };
    // Short passwords are padded with zero bytes, as the empty and one-character cases show.
    const Case cases[] = {
        {"", "0000000000000000"},
        {"p", "0e00000000000000"},               // 0x70 → 0x0E
        {"\x01", "8000000000000000"},            // 0x01 → 0x80
        {"12345678", "8c4ccc2cac6cec1c"},        // '1' = 0x31 → 0x8C
        {"12345678xyz", "8c4ccc2cac6cec1c"},     // only the first 8 bytes count
        {"1234567\xc3\xa9", "8c4ccc2cac6cecc3"}, // é straddles byte 8: its first byte 0xC3 (a palindrome) stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexString(RFBCrypto::vncDESResponse(c.password, challenge)),
                  hexString(crypto::desEcbEncrypt(bytesFromHex(c.key), challenge)))
            << c.password;
    }
}

TEST(RFBCryptoTests, VncChallengeMustBeSixteenBytes) {
    for (const std::size_t size : {0U, 15U, 17U}) {
        // Short and long challenges are both refused, and the text reports the actual size.
        const RFBError error = thrownError([&] { RFBCrypto::vncDESResponse("pw", Bytes(size, 1)); });
        EXPECT_EQ(error.kind(), RFBError::Kind::protocolViolation);
        EXPECT_EQ(error.text(), "VNC Auth challenge must be 16 bytes, got " + std::to_string(size));
    }
}

TEST(RFBCryptoTests, RandomBytes) {
    EXPECT_TRUE(RFBCrypto::randomBytes(0).empty());
    const Bytes a = RFBCrypto::randomBytes(32), b = RFBCrypto::randomBytes(32);
    EXPECT_EQ(a.size(), 32U);
    // Two independent 32-byte draws match with a probability of only 2^-256.
    EXPECT_NE(a, b);
}

// OpenSSL's big numbers play the server, independently of BigUIntBE.
struct Server {
    Bytes prime, privateKey, publicKey;
    std::uint16_t generator;

    // The seed gives each key length a fixed modulus, and the private key is at most 32 bytes.
    Server(std::size_t keyLength, std::uint16_t g, std::uint32_t seed) : generator(g) {
        std::mt19937 rng(seed);
        prime.resize(keyLength);
        privateKey.resize(std::min<std::size_t>(keyLength, 32));
        for (auto& byte : prime) {
            byte = static_cast<std::uint8_t>(rng());
        }
        for (auto& byte : privateKey) {
            byte = static_cast<std::uint8_t>(rng());
        }
        // Setting the top bit makes the modulus fill all keyLength bytes, and setting the low bit
        // makes it odd.
        prime.front() |= 0x80;
        prime.back() |= 0x01;
        // The generator as two big-endian bytes; the public key is padded to the modulus length.
        const Bytes gBytes{static_cast<std::uint8_t>(g >> 8), static_cast<std::uint8_t>(g)};
        publicKey = reference::referenceModPow(gBytes, privateKey, prime, prime.size());
    }

    // Decrypts a reply without RFBCrypto: DH by OpenSSL, MD5 key, AES-128-ECB.
    Bytes plaintext(const RFBCrypto::ARDClientResponse& reply) const {
        const Bytes shared = reference::referenceModPow(reply.clientPublicKey, privateKey, prime, prime.size());
        // The shared secret stays padded to the modulus length before hashing, so any leading zero
        // bytes count toward the MD5 key.
        return crypto::aes128EcbDecrypt(crypto::md5(shared), reply.encryptedCredentials);
    }
};

TEST(RFBCryptoTests, ArdResponseDecryptsOnTheServerSide) {
    // 16 and 1024 are the smallest and largest key lengths accepted. In each case the reply is a
    // 128-byte block plus a public key as long as the prime.
    for (const std::size_t keyLength : {16U, 128U, 256U, 1024U}) {
        const Server server(keyLength, 2, static_cast<std::uint32_t>(keyLength));
        const auto reply =
            RFBCrypto::ardResponse(server.generator, server.prime, server.publicKey, "alice", "s3cret pässword");
        ASSERT_EQ(reply.encryptedCredentials.size(), 128U);
        ASSERT_EQ(reply.clientPublicKey.size(), keyLength);

        const Bytes plain = server.plaintext(reply);
        ASSERT_EQ(plain.size(), 128U);
        // The user name starts at byte 0 and the password at byte 64, each ended by a zero.
        // "s3cret pässword" is 16 bytes in UTF-8, so it takes 17 with its terminator.
        EXPECT_EQ(stringFromBytes(ByteView(plain).first(6)), std::string("alice\0", 6)) << keyLength;
        EXPECT_EQ(stringFromBytes(ByteView(plain).subspan(64, 17)), std::string("s3cret pässword\0", 17));

        const auto [user, password] = RFBCrypto::ardDecryptCredentials(
            server.prime, server.privateKey, reply.clientPublicKey, reply.encryptedCredentials);
        EXPECT_EQ(user, "alice");
        EXPECT_EQ(password, "s3cret pässword");
    }
}

TEST(RFBCryptoTests, ArdFieldsAreCutToSixtyThreeBytes) {
    const Server server(64, 5, 99);
    const std::string exact(63, 'u'), longer(80, 'v');
    const std::string cutCharacter = std::string(62, 'w') + "\xc3\xa9"; // é's second byte falls off
    struct Case {
        std::string username, password, expectedUsername, expectedPassword;
        std::size_t usernameZero, passwordZero;
    };
    // Each field holds at most 63 bytes plus its zero. An 80-byte password is cut to 63 with its
    // zero at 127, and an empty user name has its zero at 0. Sixty-two 'w' plus a two-byte é is
    // cut mid-character, and the half character reads back as U+FFFD.
    const Case cases[] = {
        {exact, longer, exact, longer.substr(0, 63), 63, 127},
        {"", exact, "", exact, 0, 127},
        {cutCharacter, "", std::string(62, 'w') + "\xef\xbf\xbd", "", 63, 64},
    };
    for (const auto& c : cases) {
        const auto reply =
            RFBCrypto::ardResponse(server.generator, server.prime, server.publicKey, c.username, c.password);
        const Bytes plain = server.plaintext(reply);
        EXPECT_EQ(plain[c.usernameZero], 0);
        EXPECT_EQ(plain[c.passwordZero], 0);
        // No zero may appear before the user name's terminator.
        EXPECT_EQ(std::count(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(c.usernameZero), 0), 0);

        const auto [user, password] = RFBCrypto::ardDecryptCredentials(
            server.prime, server.privateKey, reply.clientPublicKey, reply.encryptedCredentials);
        EXPECT_EQ(user, c.expectedUsername);
        EXPECT_EQ(password, c.expectedPassword);
    }
}

TEST(RFBCryptoTests, ArdGeneratorZeroGivesAZeroPublicKey) {
    const Server server(32, 2, 3);
    // 0 raised to a positive exponent is 0, which is then padded to the 32-byte prime length.
    const auto reply = RFBCrypto::ardResponse(0, server.prime, server.publicKey, "u", "p");
    EXPECT_EQ(reply.clientPublicKey, Bytes(32, 0));
}

TEST(RFBCryptoTests, ArdRejectsKeyLengthsOutsideTheRange) {
    struct Case {
        std::size_t primeLength, keyLength;
        const char* text;
    };
    const Case cases[] = {
        {15, 15, "Invalid ARD DH keyLength=15"},    {1025, 1025, "Invalid ARD DH keyLength=1025"},
        {128, 127, "Invalid ARD DH keyLength=128"}, {128, 129, "Invalid ARD DH keyLength=128"},
        {0, 0, "Invalid ARD DH keyLength=0"},
    };
    // Prime lengths from 16 to 1024 are accepted, and the server public key must be just as long.
    // The text reports the prime length, so both mismatches name 128.
    for (const auto& c : cases) {
        Bytes prime(c.primeLength, 0xff);
        const RFBError error =
            thrownError([&] { RFBCrypto::ardResponse(2, prime, Bytes(c.keyLength, 1), "user", "password"); });
        EXPECT_EQ(error.kind(), RFBError::Kind::protocolViolation);
        EXPECT_EQ(error.text(), c.text);
    }
}

// A block encrypted by hand under the key a client public value of 1 gives:
// the shared secret is then 1 whatever the private key.
Bytes encryptForUnitClient(const Bytes& plain, std::size_t primeLength) {
    // 1 to any power is 1, so the shared secret is primeLength bytes ending in 1, whatever private
    // key the decrypter holds.
    Bytes shared(primeLength, 0);
    shared.back() = 1;
    return crypto::aes128EcbEncrypt(crypto::md5(shared), plain);
}

TEST(RFBCryptoTests, ArdDecryptReadsFieldsUpToTheirFirstZero) {
    const Bytes prime(16, 0xfb), privateKey{0x12, 0x34}, clientPublic{0x01};
    Bytes plain(144, 'z'); // no zero in the user name field; 16 bytes past the block
    plain[64] = 0xff;      // invalid UTF-8, then the terminator
    plain[65] = 0;
    // With no zero in the first 64 bytes, the user name is the whole field; bytes past 128 are
    // ignored.
    const auto [user, password] =
        RFBCrypto::ardDecryptCredentials(prime, privateKey, clientPublic, encryptForUnitClient(plain, 16));
    EXPECT_EQ(user, std::string(64, 'z'));
    EXPECT_EQ(password, "\xef\xbf\xbd");
}

TEST(RFBCryptoTests, ArdDecryptRefusesBlocksItCannotRead) {
    const Bytes prime(16, 0xfb), privateKey{0x12}, clientPublic{0x01};
    struct Case {
        Bytes encrypted;
        const char* text;
    };
    // 100 bytes is not a whole number of AES blocks, so it fails inside decryption, before the
    // length check. 112 bytes decrypts but is too short. Every case is reported as an
    // authentication failure.
    const Case cases[] = {
        {Bytes(100, 1), "AES-128-ECB operation failed (-1)"},
        {encryptForUnitClient(Bytes(112, 'a'), 16), "ARD credentials block must be at least 128 bytes, got 112"},
        {Bytes{}, "ARD credentials block must be at least 128 bytes, got 0"},
    };
    for (const auto& c : cases) {
        const RFBError error =
            thrownError([&] { RFBCrypto::ardDecryptCredentials(prime, privateKey, clientPublic, c.encrypted); });
        EXPECT_EQ(error.kind(), RFBError::Kind::authenticationFailed);
        EXPECT_EQ(error.text(), c.text);
    }
}

} // namespace
} // namespace lumarest
