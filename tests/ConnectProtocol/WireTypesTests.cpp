/*
 * Tests the JSON wire records and the small types around them. It checks exact encodings and round
 * trips for every message case, the decoding rules and error texts, and that the direct clipboard
 * decoder agrees with the general reader. It also covers Base64 fields in the handshake payloads,
 * the fixed error descriptions, SHA-256 hex digests, and the in-memory pasteboard and unavailable
 * focus providers.
 */
#include "ConnectProtocol/ClientAuthPayload.hpp"
#include "ConnectProtocol/ClientHelloPayload.hpp"
#include "ConnectProtocol/ClipboardDigest.hpp"
#include "ConnectProtocol/CompanionMessage.hpp"
#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "ConnectProtocol/InMemoryPasteboardProvider.hpp"
#include "ConnectProtocol/ServerAuthResultPayload.hpp"
#include "ConnectProtocol/ServerHelloPayload.hpp"
#include "ConnectProtocol/UnavailableFocusStateProvider.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

using namespace lumarest;
using M = CompanionMessage;

namespace {

std::string encodeText(const M& m) { return stringFromBytes(json::encodeRecord(m)); }
M decodeText(std::string_view text) { return json::decodeRecord<M>(viewOf(text)); }

// Returns the error's description, or "(decoded)" when decoding succeeds, so a case that wrongly
// decodes shows up as a failed string match instead of an escaped exception.
std::string decodeFailure(std::string_view text) {
    try {
        decodeText(text);
    } catch (const DecodingError& e) {
        return e.description();
    }
    return "(decoded)";
}

// This date is encoded as 700000000.5, which shows that timestamps are written as fractional
// seconds counted from 978307200 s after Date's zero.
const Date aDate = Date(std::chrono::seconds(978307200 + 700000000)) + std::chrono::milliseconds(500);

} // namespace

TEST(CompanionMessage, EveryCaseRoundTripsWithItsExactJson) {
    const AgentAlertItem alert{"a1", "Build done", "All green", "claude", aDate};
    // Each message has one top-level key naming its case. Optional fields set to nullopt are left
    // out rather than written as null, as the two ClipboardSetAck cases show.
    const std::pair<M, std::string> cases[] = {
        {M::Ping{"r"}, R"({"ping":{"requestId":"r"}})"},
        {M::Pong{"r", 7}, R"({"pong":{"requestId":"r","changeCount":7}})"},
        {M::ClipboardMetaRequest{"r"}, R"({"clipboardMetaRequest":{"requestId":"r"}})"},
        {M::ClipboardMetaResponse{"r", -1}, R"({"clipboardMetaResponse":{"requestId":"r","changeCount":-1}})"},
        {M::ClipboardSetRequest{"r", "héllo\n", 7, "ab"},
         R"({"clipboardSetRequest":{"requestId":"r","text":"héllo\n","utf8ByteCount":7,"sha256Hex":"ab"}})"},
        {M::ClipboardSetAck{"r", false, 3, "ab", "too big"},
         R"({"clipboardSetAck":{"requestId":"r","success":false,"changeCount":3,"sha256Hex":"ab","error":"too big"}})"},
        {M::ClipboardSetAck{"r", true, 3, "ab", std::nullopt},
         R"({"clipboardSetAck":{"requestId":"r","success":true,"changeCount":3,"sha256Hex":"ab"}})"},
        {M::ClipboardGetRequest{"r", 4, 1500},
         R"({"clipboardGetRequest":{"requestId":"r","waitAfterChangeCount":4,"timeoutMs":1500}})"},
        {M::ClipboardGetRequest{"r", std::nullopt, 0}, R"({"clipboardGetRequest":{"requestId":"r","timeoutMs":0}})"},
        {M::ClipboardDataResponse{"r", std::nullopt, 9, std::nullopt, std::nullopt},
         R"({"clipboardDataResponse":{"requestId":"r","changeCount":9}})"},
        {M::ClipboardDataResponse{"r", "x", 9, "cd", "e"},
         R"({"clipboardDataResponse":{"requestId":"r","text":"x","changeCount":9,"sha256Hex":"cd","error":"e"}})"},
        {M::FocusStateRequest{"r"}, R"({"focusStateRequest":{"requestId":"r"}})"},
        {M::FocusStateResponse{"r", true, "AXTextArea", true},
         R"({"focusStateResponse":{"requestId":"r","isTextInput":true,"role":"AXTextArea","accessibilityGranted":true}})"},
        {M::AgentAlertsRequest{"r", std::nullopt}, R"({"agentAlertsRequest":{"requestId":"r"}})"},
        {M::AgentAlertsRequest{"r", "a0"}, R"({"agentAlertsRequest":{"requestId":"r","sinceId":"a0"}})"},
        {M::AgentAlertsResponse{"r", {}}, R"({"agentAlertsResponse":{"requestId":"r","alerts":[]}})"},
        {M::AgentAlertsResponse{"r", {alert, alert}},
         R"({"agentAlertsResponse":{"requestId":"r","alerts":[)"
         R"({"id":"a1","title":"Build done","body":"All green","source":"claude","timestamp":700000000.5},)"
         R"({"id":"a1","title":"Build done","body":"All green","source":"claude","timestamp":700000000.5}]}})"},
    };
    for (const auto& [message, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encodeText(message), text);
        EXPECT_EQ(decodeText(text), message);
        EXPECT_EQ(message.requestId(), "r");
    }
    // The set request written from a text the caller keeps is the same JSON.
    EXPECT_EQ(stringFromBytes(json::encodeRecord(ClipboardSetRequestView{"r", "héllo\n", 7, "ab"})),
              R"({"clipboardSetRequest":{"requestId":"r","text":"héllo\n","utf8ByteCount":7,"sha256Hex":"ab"}})");
}

TEST(CompanionMessage, ReadingFollowsTheRecordRules) {
    // Unknown members at both levels are ignored, null reads as absent, key order does not matter.
    EXPECT_EQ(decodeText(R"({"x":1,"ping":{"requestId":"r","more":[1]},"y":null})"), M(M::Ping{"r"}));
    EXPECT_EQ(decodeText(R"({"clipboardGetRequest":{"timeoutMs":5,"waitAfterChangeCount":null,"requestId":"r"}})"),
              M(M::ClipboardGetRequest{"r", std::nullopt, 5}));
    // A whole-valued 5.0 reads as the integer 5, while 1.5 further down is refused.
    EXPECT_EQ(decodeText(R"({"clipboardGetRequest":{"timeoutMs":5.0,"requestId":"r"}})"),
              M(M::ClipboardGetRequest{"r", std::nullopt, 5}));

    // This fixed text is compared whole. It covers an empty object, an object with only unknown
    // keys, and one with two known keys.
    const std::string keyCount(companionMessageKeyCountError);
    struct Case {
        const char* json;
        std::string expected; // exact text, or a part of it
    };
    const Case failures[] = {
        {R"({})", keyCount},
        {R"({"other":{}})", keyCount},
        {R"({"ping":{"requestId":"r"},"pong":{"requestId":"r","changeCount":1}})", keyCount},
        {R"({"ping":"r"})", "\"ping\""},
        {R"({"ping":{}})", "\"requestId\""},
        {R"({"clipboardGetRequest":{"requestId":"r"}})", "\"timeoutMs\""},
        {R"({"clipboardGetRequest":{"requestId":"r","timeoutMs":1.5}})", "\"timeoutMs\""},
        {R"({"clipboardSetRequest":{"requestId":"r","text":null,"utf8ByteCount":0,"sha256Hex":""}})", "\"text\""},
        {R"({"pong":{"requestId":"r","changeCount":"1"}})", "\"changeCount\""},
        {R"({"focusStateResponse":{"requestId":"r","isTextInput":1,"accessibilityGranted":false}})", "\"isTextInput\""},
        {R"({"agentAlertsResponse":{"requestId":"r","alerts":[1]}})", "alerts[0]"},
        {R"({"agentAlertsResponse":{"requestId":"r","alerts":[{"id":"a"}]}})", "\"title\""},
        {R"([{"ping":{"requestId":"r"}}])", "object"},
        {R"({"ping":{"requestId":"r"})", "JSON"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.json);
        const auto error = decodeFailure(c.json);
        if (c.expected == keyCount) {
            EXPECT_EQ(error, keyCount);
        } else {
            // Every other error only has to contain the expected part, such as the offending key
            // or the array index.
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        }
    }
}

TEST(CompanionMessage, DecodingAClipboardTextDirectlyMatchesTheGeneralReader) {
    // The direct reading of the two text-carrying messages must give what the
    // general reader gives, message or error, for usual and unusual texts.
    const std::string texts[] = {
        R"({"clipboardSetRequest":{"requestId":"r","text":"a\tb \"q\" \u00e9\ud83d\ude00","utf8ByteCount":7,"sha256Hex":"h"}})",
        R"( { "clipboardSetRequest" : { "sha256Hex" : "h" , "utf8ByteCount" : -3 , "text" : "" , "requestId" : "r" } } )",
        R"({"clipboardDataResponse":{"requestId":"r","changeCount":9}})",
        R"({"clipboardDataResponse":{"requestId":"r","text":null,"changeCount":9,"sha256Hex":"x","error":null}})",
        R"({"clipboardDataResponse":{"requestId":"r","text":"t","changeCount":9.0}})",
        R"({"clipboardDataResponse":{"requestId":"r","text":"t","changeCount":1e2}})",
        R"({"clipboardDataResponse":{"requestId":"r","text":"t","text":"u","changeCount":1}})",
        R"({"clipboardDataResponse":{"requestId":"r","text":"t","changeCount":1,"extra":[1]}})",
        R"({"clipboardDataResponse":{"requestId":"r","changeCount":1},"ping":{"requestId":"p"}})",
        R"({"clipboardDataResponse":{"requestId":"r","changeCount":01}})",
        R"({"clipboardDataResponse":{"requestId":"r","changeCount":9223372036854775808}})",
        R"({"clipboardSetRequest":{"requestId":"r","text":"t","utf8ByteCount":1}})",
        R"({"clipboardSetRequest":{"requestId":null,"text":"t","utf8ByteCount":1,"sha256Hex":"h"}})",
        R"({"clipboardSetRequest":{"requestId":"r","text":"\ud800","utf8ByteCount":1,"sha256Hex":"h"}})",
        "{\"clipboardSetRequest\":{\"requestId\":\"r\",\"text\":\"\xC3\",\"utf8ByteCount\":1,\"sha256Hex\":\"h\"}}",
        R"({"clipboardSetRequest":{"requestId":"r","text":"t","utf8ByteCount":1,"sha256Hex":"h"}} x)",
        R"({"clipboardSetRequest":{"requestId":"r","text":"t","utf8ByteCount":1,"sha256Hex":"h"})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        std::optional<M> general, direct;
        std::string generalError, directError;
        try {
            general = decodeText(text);
        } catch (const DecodingError& e) {
            generalError = e.description();
        }
        try {
            direct = M::decode(viewOf(text));
        } catch (const DecodingError& e) {
            directError = e.description();
        }
        // Both the result and the exact error text must match, including the case where both
        // succeed.
        EXPECT_EQ(direct, general);
        EXPECT_EQ(directError, generalError);
    }
}

TEST(HandshakePayloads, RoundTripAndOptionalProof) {
    const ClientHelloPayload hello{1, "id", "iPhone", Bytes(64, 1), Bytes(32, 2), Bytes(16, 3), true};
    EXPECT_EQ(json::decodeRecord<ClientHelloPayload>(json::encodeRecord(hello)), hello);
    const ServerHelloPayload serverHello{1, "sid", "Mac", Bytes(64, 4), Bytes(32, 5), Bytes(16, 6), Bytes(64, 7)};
    EXPECT_EQ(json::decodeRecord<ServerHelloPayload>(json::encodeRecord(serverHello)), serverHello);

    // {0xfb, 0xff} encodes as "+/8=", which shows the standard Base64 alphabet with padding. A
    // missing proof is left out.
    const ClientAuthPayload withoutProof{Bytes{0xfb, 0xff}, std::nullopt};
    EXPECT_EQ(stringFromBytes(json::encodeRecord(withoutProof)), R"({"clientSignature":"+/8="})");
    const ClientAuthPayload withProof{Bytes{1}, Bytes(32, 9)};
    EXPECT_EQ(json::decodeRecord<ClientAuthPayload>(json::encodeRecord(withProof)), withProof);

    const ServerAuthResultPayload refused{false, "Invalid pairing code", 4};
    EXPECT_EQ(json::decodeRecord<ServerAuthResultPayload>(json::encodeRecord(refused)), refused);
    EXPECT_EQ(stringFromBytes(json::encodeRecord(ServerAuthResultPayload{true, std::nullopt, 2})),
              R"({"accepted":true,"currentChangeCount":2})");

    // The reader takes byte buffers of any length; bad Base64 names the key.
    EXPECT_EQ(json::decodeRecord<ClientAuthPayload>(viewOf(R"({"clientSignature":"","pairingProof":null})")),
              (ClientAuthPayload{Bytes{}, std::nullopt}));
    try {
        json::decodeRecord<ClientAuthPayload>(viewOf(R"({"clientSignature":"AA="})"));
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_NE(e.description().find("clientSignature"), std::string::npos);
    }
}

TEST(ConnectProtocolError, DescriptionsAreFixed) {
    const std::pair<ConnectProtocolError, std::string> cases[] = {
        {ConnectProtocolError::invalidFrame("x"), "Invalid Lumarest Connect frame: x"},
        {ConnectProtocolError::payloadTooLarge(0), "Payload exceeds maximum size (0 bytes)."},
        {ConnectProtocolError::payloadTooLarge(12582913), "Payload exceeds maximum size (12582913 bytes)."},
        {ConnectProtocolError::handshakeFailed("h"), "Companion handshake failed: h"},
        {ConnectProtocolError::pairingRejected("p"), "Pairing rejected: p"},
        {ConnectProtocolError::transferFailed("t"), "Clipboard transfer failed: t"},
        {ConnectProtocolError::unauthorizedDevice(), "This device is not paired with Lumarest Connect on the Mac."},
        {ConnectProtocolError::serverIdentityMismatch(), "Remote Mac identity fingerprint changed. Re-pair to verify."},
        {ConnectProtocolError::integrityMismatch(), "Clipboard SHA-256 verification failed."},
        {ConnectProtocolError::timeout(), "Lumarest Connect request timed out."},
        {ConnectProtocolError::notConnected(), "Lumarest Connect is not connected."},
    };
    // what() returns the same text as description().
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
    // Equality compares both the kind and its argument, so the same text under another kind, or
    // another size, is not equal.
    EXPECT_EQ(ConnectProtocolError::payloadTooLarge(3), ConnectProtocolError::payloadTooLarge(3));
    EXPECT_FALSE(ConnectProtocolError::payloadTooLarge(3) == ConnectProtocolError::payloadTooLarge(4));
    EXPECT_FALSE(ConnectProtocolError::invalidFrame("a") == ConnectProtocolError::handshakeFailed("a"));
}

TEST(ClipboardDigest, HashesUtf8Bytes) {
    EXPECT_EQ(ClipboardDigest::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The digest is lowercase hex of the SHA-256 of the string's bytes.
    EXPECT_EQ(ClipboardDigest::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Over the two UTF-8 bytes C3 A9, not another encoding.
    EXPECT_EQ(ClipboardDigest::sha256Hex("\xc3\xa9"),
              "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

// A board starts at change count 1 with no string, and every write adds one even when the text is
// unchanged. Two writes bring "start" to 3, and four threads of 250 writes add 1000, giving 1003.
TEST(Providers, InMemoryPasteboardCountsEveryWrite) {
    InMemoryPasteboardProvider empty;
    EXPECT_EQ(empty.currentChangeCount(), 1);
    EXPECT_EQ(empty.readString(), std::nullopt);

    InMemoryPasteboardProvider board("start");
    EXPECT_EQ(board.readString(), "start");
    EXPECT_EQ(board.writeString("same"), 2);
    EXPECT_EQ(board.writeString("same"), 3);
    EXPECT_EQ(board.readString(), "same");

    // Concurrent writers lose no count.
    {
        // The jthreads join when this block closes, so all writes are done before the count is
        // read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&] {
                for (int i = 0; i < 250; ++i)
                    board.writeString("w");
            });
        }
    }
    EXPECT_EQ(board.currentChangeCount(), 1003);

    UnavailableFocusStateProvider focus;
    // The unavailable provider reports no text input, no role and no accessibility access.
    EXPECT_EQ(focus.currentFocusState(), (RemoteFocusState{false, std::nullopt, false}));
}
