/*
 * Tests the companion client against two kinds of Mac: scripted Macs that run their half of the
 * handshake over a loopback pair and answer each request through a responder, and the fixture's
 * in-memory server. The tests check that requests fail with notConnected outside a connection.
 * They check that answers of the wrong kind or request id, refused or mismatched clipboard
 * transfers and faulty Mac handshakes map to the expected ConnectProtocolError or let a
 * CryptoError through. They also check that timeouts, a trickling peer and a disconnect during the
 * handshake end connect promptly.
 */
#include "ConnectProtocol/CompanionFixture.hpp"

#include "ConnectProtocol/ClipboardDigest.hpp"
#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "ConnectProtocol/SecureSessionChannel.hpp"
#include "Transport/LoopbackByteTransport.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/TCPTestPeers.hpp"
#include "Transport/TransportTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace lumarest {
namespace {

using namespace std::chrono_literals;
using testing::kNetworkTimeout;
using testing::MacScript;
using M = CompanionMessage;

// The ConnectProtocolError an operation throws; fails the test otherwise.
template <typename Operation> ConnectProtocolError protocolErrorOf(Operation&& operation) {
    try {
        operation();
    } catch (const ConnectProtocolError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "threw another error: " << error.what();
        // ADD_FAILURE does not end the test, so a value must still be returned for the caller's
        // comparison.
        return ConnectProtocolError::timeout();
    }
    // Reached only when the operation returned normally.
    ADD_FAILURE() << "did not throw";
    return ConnectProtocolError::timeout();
}

// The answer of the right kind to a request, under the given request id.
CompanionMessage answerOfRightKind(const CompanionMessage& request, std::string id) {
    // Dispatches on the request's alternative with if constexpr, so each request type gets its
    // matching response type and anything else gets a Pong. The id is used as given, so a caller
    // can pass a wrong one. The set ack echoes the request's own digest so the client's digest
    // check passes, and every change count is 4.
    return std::visit(
        [&](const auto& r) -> CompanionMessage {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, M::ClipboardMetaRequest>)
                return M::ClipboardMetaResponse{id, 4};
            else if constexpr (std::is_same_v<T, M::ClipboardSetRequest>)
                return M::ClipboardSetAck{id, true, 4, r.sha256Hex, std::nullopt};
            else if constexpr (std::is_same_v<T, M::ClipboardGetRequest>)
                return M::ClipboardDataResponse{id, std::nullopt, 4, std::nullopt, std::nullopt};
            else if constexpr (std::is_same_v<T, M::FocusStateRequest>)
                return M::FocusStateResponse{id, false, std::nullopt, false};
            else if constexpr (std::is_same_v<T, M::AgentAlertsRequest>)
                return M::AgentAlertsResponse{id, {}};
            else
                return M::Pong{id, 4};
        },
        request.value);
}

// A Mac that runs its half of the handshake as scripted and then answers each
// request with what the responder returns; it keeps the requests it got.
class ScriptedMac {
public:
    using Responder = std::function<CompanionMessage(const CompanionMessage&)>;

    explicit ScriptedMac(Responder responder, MacScript script = {}) {
        // The device end goes to the client under test, while the Mac end stays with the scripted
        // thread.
        auto [device, mac] = LoopbackByteTransport::makePair();
        device_ = device;
        thread_ = std::jthread([this, mac, script, responder = std::move(responder)] {
            try {
                const auto channel = testing::runMacScript(mac, identity, script);
                // runMacScript returns null when the script refuses or overrides the ephemeral
                // key; the loop then never runs and the Mac end is simply closed.
                while (channel) {
                    // The receive has no timeout, so the loop ends only when receiving or sending
                    // throws, which the catch below swallows.
                    const CompanionMessage request = channel->receiveMessage(std::nullopt);
                    {
                        // The request is stored before the reply is sent, so once the client has
                        // its answer, requests() already contains that request.
                        std::lock_guard guard(mutex_);
                        requests_.push_back(request);
                    }
                    channel->sendMessage(responder(request));
                }
            } catch (...) {
            }
            mac->close();
        });
    }
    ~ScriptedMac() {
        // The device end must be closed before the join: the thread's receive has no timeout, so
        // only the transport ending can release it.
        device_->close();
        thread_.join();
    }

    std::shared_ptr<RemoteByteTransport> device() const { return device_; }
    std::vector<CompanionMessage> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }

    // The identity whose key signs the scripted server hello.
    const DeviceIdentity identity = testing::makeIdentity("MAC", "Scripted Mac");

private:
    std::shared_ptr<RemoteByteTransport> device_;
    mutable std::mutex mutex_;
    std::vector<CompanionMessage> requests_;
    std::jthread thread_;
};

// Builds on the shared fixture, whose server, event log and openDeviceTransport these tests use;
// the client signs with the fixture's deviceIdentity.
class ClientTest : public testing::InMemoryCompanion {
protected:
    // A client connected to a scripted Mac.
    LumarestConnectClient& connectTo(ScriptedMac& mac) {
        // No expected Mac key and no pairing code are given; the scripted Mac accepts any device,
        // so a plain connect succeeds.
        client.connect(mac.device(), std::nullopt, std::nullopt, kNetworkTimeout);
        return client;
    }

    LumarestConnectClient client{deviceIdentity};
};

// Every request operation, with the invalidFrame text it uses.
struct Operation {
    // The text the client puts into invalidFrame when this operation gets an answer of the wrong
    // kind or request id.
    const char* mismatchText;
    std::function<void(LumarestConnectClient&)> call;
};

const std::vector<Operation>& everyOperation() {
    // A function-local static, built once on first use and then shared by the tests.
    static const std::vector<Operation> operations = {
        {"Unexpected ping response", [](auto& c) { c.ping(kNetworkTimeout); }},
        {"Unexpected metadata response", [](auto& c) { c.fetchRemoteChangeCount(kNetworkTimeout); }},
        {"Unexpected clipboardSet response", [](auto& c) { c.setRemoteClipboard("x", kNetworkTimeout); }},
        {"Unexpected clipboardGet response", [](auto& c) { c.getRemoteClipboard(std::nullopt, 0, kNetworkTimeout); }},
        {"Unexpected focusState response", [](auto& c) { c.queryFocusedTextInput(kNetworkTimeout); }},
        {"Unexpected agentAlerts response", [](auto& c) { c.fetchAgentAlerts(std::nullopt, kNetworkTimeout); }},
    };
    return operations;
}

TEST_F(ClientTest, EveryRequestFailsWithNotConnectedBeforeConnectAndAfterDisconnect) {
    EXPECT_FALSE(client.isConnected());
    client.disconnect(); // does nothing
    for (const auto& operation : everyOperation())
        EXPECT_EQ(protocolErrorOf([&] { operation.call(client); }), ConnectProtocolError::notConnected());

    // A real pairing against the in-memory server followed by a disconnect, so the second loop
    // checks the state after a finished session and not only before any connect.
    client.connect(openDeviceTransport(), std::nullopt, server->generatePairingCode(120).code, kNetworkTimeout);
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    for (const auto& operation : everyOperation())
        EXPECT_EQ(protocolErrorOf([&] { operation.call(client); }), ConnectProtocolError::notConnected());
}

// The mismatch must be found from the server hello, before the device sends its auth. The logging
// transport must therefore see exactly one send, and the server must record no event once its
// connections are stopped.
TEST_F(ClientTest, AnotherMacKeyFailsBeforeTheClientAuthIsSent) {
    server->generatePairingCode(120);
    testing::EventLog deviceSends;
    auto device = std::make_shared<testing::LoggingTransport>(openDeviceTransport(), deviceSends);
    const auto otherMac = testing::makeIdentity("X", "Other Mac");
    EXPECT_EQ(protocolErrorOf([&] { client.connect(device, otherMac.publicKeyData(), std::nullopt, kNetworkTimeout); }),
              ConnectProtocolError::serverIdentityMismatch());
    EXPECT_EQ(deviceSends.entries(), std::vector<std::string>{"send"}) << "only the hello went out";
    EXPECT_FALSE(client.isConnected());
    device->close();
    stopConnections();
    EXPECT_TRUE(log.events().empty());
}

TEST_F(ClientTest, AnswersOfAnotherKindOrRequestIdAreInvalidFrames) {
    // The first pass gives the right id with the wrong message kind; the second gives the right
    // kind under a wrong request id. Both must yield the operation's own text.
    for (const bool wrongKind : {true, false}) {
        ScriptedMac mac([wrongKind](const CompanionMessage& request) -> CompanionMessage {
            if (!wrongKind)
                return answerOfRightKind(request, "another id");
            // A Pong is the correct answer to a ping, so a ping gets a metadata response instead.
            if (request.is<M::Ping>())
                return M::ClipboardMetaResponse{request.requestId(), 1};
            return M::Pong{request.requestId(), 1};
        });
        connectTo(mac);
        for (const auto& operation : everyOperation()) {
            SCOPED_TRACE(operation.mismatchText);
            EXPECT_EQ(protocolErrorOf([&] { operation.call(client); }),
                      ConnectProtocolError::invalidFrame(operation.mismatchText));
            EXPECT_TRUE(client.isConnected()) << "a failed request keeps the connection";
        }
    }
}

TEST_F(ClientTest, ChecksWhatTheMacSaysAboutClipboardTransfers) {
    struct Case {
        const char* name;
        std::function<CompanionMessage(const CompanionMessage&)> answer;
        std::function<void(LumarestConnectClient&)> call;
        ConnectProtocolError expected;
    };
    auto set = [](auto& c) { c.setRemoteClipboard("caf\u00e9", kNetworkTimeout); };
    auto get = [](auto& c) { c.getRemoteClipboard(std::nullopt, 0, kNetworkTimeout); };
    const std::vector<Case> cases = {
        {"refused without a reason",
         [](const auto& r) {
             // A refusal without a reason makes the client report its own default message.
             return M::ClipboardSetAck{r.requestId(), false, 1, "", std::nullopt};
         },
         set, ConnectProtocolError::transferFailed("Remote Mac failed to update pasteboard")},
        {"refused with a reason",
         [](const auto& r) {
             return M::ClipboardSetAck{r.requestId(), false, 1, "", "Byte count mismatch"};
         },
         set, ConnectProtocolError::transferFailed("Byte count mismatch")},
        {"acknowledged under another digest",
         [](const auto& r) {
             // The Mac acknowledges the digest of "cafe" while the client sent "café", so the
             // digests differ and integrity fails.
             return M::ClipboardSetAck{r.requestId(), true, 2, ClipboardDigest::sha256Hex("cafe"), std::nullopt};
         },
         set, ConnectProtocolError::integrityMismatch()},
        {"read with an error",
         [](const auto& r) {
             // The error field decides the outcome even though text is present.
             return M::ClipboardDataResponse{r.requestId(), "t", 1, std::nullopt, "Mac busy"};
         },
         get, ConnectProtocolError::transferFailed("Mac busy")},
        {"read text under another digest",
         [](const auto& r) {
             // "texT" differs from "text" in one letter's case, so the digest of the received text
             // does not match.
             return M::ClipboardDataResponse{r.requestId(), "text", 1, ClipboardDigest::sha256Hex("texT"),
                                             std::nullopt};
         },
         get, ConnectProtocolError::integrityMismatch()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Mac for each case; connectTo connects the same client again.
        ScriptedMac mac(c.answer);
        connectTo(mac);
        EXPECT_EQ(protocolErrorOf([&] { c.call(client); }), c.expected);
    }
}

TEST_F(ClientTest, SendsByteCountAndDigestAndReturnsUnverifiedOrAbsentText) {
    ScriptedMac mac([](const CompanionMessage& request) -> CompanionMessage {
        // Answers with no text when the get carries a waitAfterChangeCount, and with text but no
        // digest otherwise, so the absent path and the unverified path are both reached.
        if (request.is<M::ClipboardGetRequest>())
            return request.getIf<M::ClipboardGetRequest>()->waitAfterChangeCount
                       ? M::ClipboardDataResponse{request.requestId(), std::nullopt, 9, std::nullopt, std::nullopt}
                       : M::ClipboardDataResponse{request.requestId(), "no digest", 8, std::nullopt, std::nullopt};
        return answerOfRightKind(request, request.requestId());
    });
    connectTo(mac);
    // 7 is MacScript's default changeCount, carried in the auth result.
    EXPECT_EQ(client.currentServerInfo()->initialChangeCount, 7);
    // 4 is the change count answerOfRightKind puts into every set ack, even for empty text.
    EXPECT_EQ(client.setRemoteClipboard("", kNetworkTimeout), 4);
    EXPECT_EQ(client.setRemoteClipboard("caf\u00e9", kNetworkTimeout), 4);
    // No change count is given, with 123 as the wait; the text comes back even though no digest
    // accompanied it.
    const auto unverified = client.getRemoteClipboard(std::nullopt, 123, kNetworkTimeout);
    EXPECT_EQ(unverified.text, "no digest");
    EXPECT_EQ(unverified.changeCount, 8);
    const auto absent = client.getRemoteClipboard(3, 50, kNetworkTimeout);
    EXPECT_EQ(absent.text, std::nullopt);
    EXPECT_EQ(absent.changeCount, 9);

    const auto requests = mac.requests();
    // Two sets and two gets, in the order they were sent.
    ASSERT_EQ(requests.size(), 4u);
    const auto* empty = requests[0].getIf<M::ClipboardSetRequest>();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->utf8ByteCount, 0);
    // This is the SHA-256 of zero bytes in lower-case hex, whose first 8 bytes also form the empty
    // fingerprint.
    EXPECT_EQ(empty->sha256Hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // "café" is 5 UTF-8 bytes, since é takes two.
    EXPECT_EQ(requests[1].getIf<M::ClipboardSetRequest>()->utf8ByteCount, 5);
    const auto* get = requests[3].getIf<M::ClipboardGetRequest>();
    EXPECT_EQ(get->waitAfterChangeCount, 3);
    EXPECT_EQ(get->timeoutMs, 50);
    // Request ids are 36 characters long, and each request gets a new one.
    EXPECT_EQ(get->requestId.size(), 36u);
    EXPECT_NE(requests[2].requestId(), requests[3].requestId());
}

TEST_F(ClientTest, HandshakeFailuresOfTheMacSide) {
    struct Case {
        const char* name;
        MacScript script;
        std::optional<std::string> pairingCode;
        ConnectProtocolError expected;
    };
    const std::vector<Case> cases = {
        {"protocol version 2",
         {.protocolVersion = 2},
         std::nullopt,
         ConnectProtocolError::handshakeFailed("Unsupported protocol version 2")},
        {"bad signature",
         {.corruptSignature = true},
         std::nullopt,
         ConnectProtocolError::handshakeFailed("Invalid server identity signature")},
        {"refused without a reason, pairing",
         {.accept = false},
         "123456",
         ConnectProtocolError::pairingRejected("Invalid pairing code")},
        {"refused with a reason, pairing",
         {.accept = false, .reason = "Invalid client signature"},
         "123456",
         ConnectProtocolError::pairingRejected("Invalid client signature")},
        {"refused, not pairing",
         {.accept = false, .reason = "Invalid client signature"},
         std::nullopt,
         ConnectProtocolError::unauthorizedDevice()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The responder echoes requests back, but no case gets past the handshake.
        ScriptedMac mac([](const CompanionMessage& r) { return r; }, c.script);
        EXPECT_EQ(protocolErrorOf([&] { client.connect(mac.device(), std::nullopt, c.pairingCode, kNetworkTimeout); }),
                  c.expected);
        EXPECT_FALSE(client.isConnected());
    }
}

TEST_F(ClientTest, AMalformedMacKeyOrSignatureFailsWithTheCryptoError) {
    // Each override gives the client a key or signature it cannot use, and connect must let the
    // CryptoError through rather than map it to a protocol error.
    for (const auto& script :
         {MacScript{.staticKeyOverride = Bytes(64, 7)}, MacScript{.signatureOverride = Bytes(63, 1)},
          MacScript{.ephemeralKeyOverride = Bytes(32, 0)}}) {
        ScriptedMac mac([](const CompanionMessage& r) { return r; }, script);
        EXPECT_THROW(client.connect(mac.device(), std::nullopt, std::nullopt, kNetworkTimeout), CryptoError);
        EXPECT_FALSE(client.isConnected());
    }
}

TEST_F(ClientTest, ARefusalWinsOverAnUnusableMacEphemeralKey) {
    // The test expects the auth result to be judged before the shared secret is derived, so the
    // refusal is reported despite the unusable ephemeral key.
    ScriptedMac mac([](const CompanionMessage& r) { return r; },
                    MacScript{.ephemeralKeyOverride = Bytes(32, 0), .accept = false, .reason = "Device is not paired"});
    EXPECT_EQ(protocolErrorOf([&] { client.connect(mac.device(), std::nullopt, std::nullopt, kNetworkTimeout); }),
              ConnectProtocolError::unauthorizedDevice());
}

TEST_F(ClientTest, ANetworkTimeoutShorterThanTheMacsWaitFails) {
    client.connect(openDeviceTransport(), std::nullopt, server->generatePairingCode(120).code, kNetworkTimeout);
    try {
        // The Mac may wait up to 2000 ms for a change after count 1, while the client allows only
        // 100 ms, so the client times out first.
        client.getRemoteClipboard(1, 2000, 100ms);
        FAIL() << "answered before the Mac's wait ended";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::timeout);
    }
    EXPECT_TRUE(client.isConnected());
}

// One byte every 100 ms keeps every single wait short; the server hello's
// length and body each still get the timeout once, as a whole.
TEST_F(ClientTest, ATricklingMacCannotStretchAFrameBeyondItsTwoReads) {
    // A 4-byte length of 1000 (0x03E8) followed by 1000 filler bytes.
    Bytes hello{0, 0, 0x03, 0xE8};
    hello.resize(4 + 1000, 'x');
    testing::TricklingPeer mac(hello, 100ms, 15s);
    auto transport =
        std::make_shared<NWByteTransport>(NWTransportConfiguration{"127.0.0.1", mac.port(), false, false, true});
    const auto start = std::chrono::steady_clock::now();
    // Connect is given 1 s per read. Trickled at 100 ms a byte, the 1004 bytes would take over 100
    // s, so the timeout must apply to the length and to the body each as a whole.
    EXPECT_EQ(failureOf([&] { client.connect(transport, std::nullopt, std::nullopt, 1s); }), TransportError::timeout());
    // 8 s leaves room above the two 1 s reads plus setup.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(ClientTest, DisconnectDuringTheHandshakeCancelsIt) {
    auto [device, mac] = LoopbackByteTransport::makePair();
    // connect runs on another thread with a 60 s timeout, so the test can disconnect while it is
    // blocked.
    auto connecting = std::async(std::launch::async,
                                 [&, device = device] { client.connect(device, std::nullopt, std::nullopt, 60s); });
    SecureSessionChannel::readRawFrame(*mac, kNetworkTimeout); // the hello: the client now waits for the Mac's
    // Disconnect is called from this thread while connect waits for the server hello.
    client.disconnect();
    ASSERT_TRUE(finishesPromptly(connecting)) << "the handshake went on waiting";
    // The blocked read must end as cancelled, not as a timeout.
    EXPECT_EQ(failureOf([&] { connecting.get(); }), TransportError::cancelled());
    EXPECT_FALSE(client.isConnected());
    // The interrupted handshake must leave no server info behind.
    EXPECT_EQ(client.currentServerInfo(), std::nullopt);
}

} // namespace
} // namespace lumarest
