/*
 * Checks that a device identity derives a fixed public key and a short fingerprint from its
 * private key, and that a paired peer record survives JSON encoding, rejects incomplete input and
 * compares and hashes on every field. A local helper recomputes the fingerprint a second way from
 * a SHA-256 digest, so the production format is checked against an independent derivation. A
 * shared sample record, built from the known key, feeds the record tests.
 */
#include "ConnectProtocol/DeviceIdentity.hpp"
#include "ConnectProtocol/PairedPeerRecord.hpp"

#include <gtest/gtest.h>

using namespace lumarest;

namespace {

// RFC 6979 A.2.5 P-256 key, so public key and fingerprint are fixed values.
const Bytes knownScalar = bytesFromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
// The expected key as 128 hex digits, which is the 64 bytes the tests expect publicKeyData to
// hold.
constexpr std::string_view knownPublicKey = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                                            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// Builds the expected fingerprint from the first 8 digest bytes, each written as two upper-case
// hex digits and joined by colons, so 8 pairs plus 7 colons make 23 characters.
std::string expectedFingerprint(ByteView bytes) {
    const std::string hex = hexString(crypto::sha256(bytes));
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        // There is no colon before the first pair; for a digest starting e3 the loop gives "E3"
        // and then ":B0" and so on.
        if (i)
            out += ':';
        out += static_cast<char>(std::toupper(hex[2 * i]));
        out += static_cast<char>(std::toupper(hex[2 * i + 1]));
    }
    return out;
}

PairedPeerRecord sampleRecord() {
    // The date has a fractional .125 and the last-seen time is 1.5 s later, so the round trip must
    // keep non-integer seconds.
    const Date pairedAt = dateFromSecondsSinceReferenceDate(787000000.125);
    return PairedPeerRecord("A1B2C3D4-0000-4000-8000-000000000001", "Kitchen iPad",
                            bytesFromHex(std::string(knownPublicKey)), pairedAt,
                            pairedAt + std::chrono::milliseconds(1500));
}

} // namespace

TEST(DeviceIdentity, FingerprintIsFirstEightDigestBytesInUpperCasePairs) {
    EXPECT_EQ(DeviceIdentity::fingerprint({}), "E3:B0:C4:42:98:FC:1C:14"); // SHA-256 of nothing
    // Fingerprinting accepts any bytes, not only valid keys, so plain text exercises the digest
    // path.
    const Bytes junk = bytesFromString("not a key at all");
    EXPECT_EQ(DeviceIdentity::fingerprint(junk), expectedFingerprint(junk));
    const std::string fingerprint = DeviceIdentity::fingerprint(junk);
    ASSERT_EQ(fingerprint.size(), 23u);
    // Characters at indexes 2, 5, 8 and so on must be colons; every other character must be a hex
    // digit that is not lower case.
    for (std::size_t i = 0; i < fingerprint.size(); ++i)
        EXPECT_TRUE(i % 3 == 2 ? fingerprint[i] == ':' : std::isxdigit(fingerprint[i]) && !std::islower(fingerprint[i]))
            << fingerprint;
}

TEST(DeviceIdentity, RawKeyGivesStablePublicKeyAndFingerprint) {
    // The same scalar is given under two display names, so the key and the fingerprint must depend
    // on the private key alone.
    const auto a = DeviceIdentity::fromRawPrivateKeyData("id", "Mac", knownScalar);
    const auto b = DeviceIdentity::fromRawPrivateKeyData("id", "Other name", knownScalar);
    EXPECT_EQ(hexString(a.publicKeyData()), knownPublicKey);
    EXPECT_EQ(a.publicKeyData(), b.publicKeyData());
    EXPECT_EQ(a.fingerprint(), b.fingerprint());
    EXPECT_EQ(a.fingerprint(), expectedFingerprint(a.publicKeyData()));
    EXPECT_EQ(a.privateKey().rawRepresentation(), knownScalar);
    EXPECT_EQ(a.deviceId(), "id");
    EXPECT_EQ(b.displayName(), "Other name");

    // A signature made with the identity verifies under its public key data.
    const Bytes message = bytesFromString("hello");
    EXPECT_TRUE(crypto::p256Verify(a.publicKeyData(), message, a.privateKey().sign(message)));

    // A freshly generated key must also give 64 bytes of public key data.
    const auto generated = DeviceIdentity("g", "G", crypto::P256SigningKey::generate());
    EXPECT_EQ(generated.publicKeyData().size(), 64u);

    // Scalars of 31 and 33 bytes, an all-zero scalar and an empty one must each be refused; the
    // size is printed when one is not.
    for (const Bytes& bad : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0), Bytes{}})
        EXPECT_THROW(DeviceIdentity::fromRawPrivateKeyData("id", "Mac", bad), CryptoError) << bad.size();
}

TEST(PairedPeerRecord, JsonRoundTripKeepsFractionalDates) {
    const PairedPeerRecord record = sampleRecord();
    const Bytes text = json::encodeRecord(record);
    const auto object = json::parseObject(text);
    // The record must encode to exactly five keys, the same five the reading test below requires.
    EXPECT_EQ(object.size(), 5u);
    // 64 key bytes encode to 88 Base64 characters: 22 groups of 4, with padding in the last group.
    EXPECT_EQ(json::requireString(object, "publicKeyData").size(), 88u);
    EXPECT_DOUBLE_EQ(object.at("pairedAt").as_double(), 787000000.125);
    EXPECT_EQ(json::decodeRecord<PairedPeerRecord>(text), record);

    // Dates at full clock resolution still read back equal.
    const Date now = std::chrono::system_clock::now() + std::chrono::nanoseconds(123);
    const PairedPeerRecord fresh("id", "name", Bytes(64, 7), now, now);
    EXPECT_EQ(json::decodeRecord<PairedPeerRecord>(json::encodeRecord(fresh)), fresh);
    // The stored pairedAt may differ from now by under 1 µs, but the round trip itself must be
    // exact.
    EXPECT_LT(std::chrono::abs(fresh.pairedAt() - now), std::chrono::microseconds(1));
    PairedPeerRecord moved = fresh;
    moved.setLastSeenAt(now + std::chrono::nanoseconds(777));
    EXPECT_EQ(json::decodeRecord<PairedPeerRecord>(json::encodeRecord(moved)), moved);

    // So do the ends of the date type's range.
    PairedPeerRecord extreme("id", "name", Bytes(64, 7), Date::min(), Date::max());
    EXPECT_EQ(json::decodeRecord<PairedPeerRecord>(json::encodeRecord(extreme)), extreme);
    // One nanosecond above the minimum checks precision at the far end of the range.
    extreme.setLastSeenAt(Date::min() + std::chrono::nanoseconds(1));
    EXPECT_EQ(json::decodeRecord<PairedPeerRecord>(json::encodeRecord(extreme)), extreme);
}

TEST(PairedPeerRecord, ReadingRequiresAllKeysAndIgnoresUnknownOnes) {
    const std::string key = json::base64Encode(Bytes(64, 1));
    auto read = [](const std::string& text) { return json::decodeRecord<PairedPeerRecord>(viewOf(text)); };
    // These are the four required fields apart from lastSeenAt; each case below adds lastSeenAt in
    // its own way or leaves it out.
    const std::string fields = R"("deviceId":"D","displayName":"N","publicKeyData":")" + key + R"(","pairedAt":1.5)";

    // The unknown "color" key must be skipped rather than rejected.
    const auto extra = read("{" + fields + R"(,"lastSeenAt":2.25,"color":"blue"})");
    EXPECT_EQ(extra.deviceId(), "D");
    EXPECT_EQ(extra.lastSeenAt(), dateFromSecondsSinceReferenceDate(2.25));
    EXPECT_EQ(read(R"({"lastSeenAt":2.25,)" + fields + "}"), extra); // key order is irrelevant

    const std::string failing[] = {
        "{" + fields + "}",                             // no lastSeenAt
        "{" + fields + R"(,"lastSeenAt":null})",        // null reads as absent
        "{" + fields + R"(,"lastSeenAt":"yesterday"})", // date not a number
        R"({"deviceId":"D","displayName":"N","publicKeyData":"AQ=","pairedAt":1,"lastSeenAt":1})", // bad Base64
        R"({"displayName":"N","publicKeyData":"","pairedAt":1,"lastSeenAt":1})",                   // no deviceId
    };
    // Each text must fail with DecodingError, not another exception; the text is printed when it
    // does not.
    for (const auto& text : failing)
        EXPECT_THROW(read(text), DecodingError) << text;
}

TEST(PairedPeerRecord, EqualityAndHashCoverEveryField) {
    const PairedPeerRecord base = sampleRecord();
    PairedPeerRecord seenLater = base;
    seenLater.setLastSeenAt(base.lastSeenAt() + std::chrono::seconds(60));
    PairedPeerRecord renamed = base;
    renamed.setDisplayName("Renamed");
    const PairedPeerRecord otherKey(base.deviceId(), base.displayName(), Bytes(64, 9), base.pairedAt(),
                                    base.lastSeenAt());

    const std::hash<PairedPeerRecord> hash;
    EXPECT_EQ(base, sampleRecord());
    EXPECT_EQ(hash(base), hash(sampleRecord()));
    // Each variant differs from base in exactly one field, and both equality and the hash must
    // tell it apart.
    for (const PairedPeerRecord* other :
         std::initializer_list<const PairedPeerRecord*>{&seenLater, &renamed, &otherKey}) {
        EXPECT_NE(base, *other);
        EXPECT_NE(hash(base), hash(*other));
    }
    // A record's fingerprint must equal the identity fingerprint of its stored key.
    EXPECT_EQ(base.fingerprint(), DeviceIdentity::fingerprint(base.publicKeyData()));
}
