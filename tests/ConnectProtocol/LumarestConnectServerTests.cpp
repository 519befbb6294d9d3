/*
 * Exercises LumarestConnectServer from the device side over in-memory loopback pairs. Each test
 * opens a pair, hands the server's end to serve(), and speaks as the phone. It uses
 * LumarestConnectClient, or runDeviceScript when it must send frames a real client never would.
 * The shared log interleaves transport activity ("send", "receive") with server event names, so
 * tests can assert the order of frames against events. Server state comes from the fixture's
 * makeServer. stopConnections waits for connection threads, so tests call it before reading a log
 * that a closing connection may still write to.
 */
#include "ConnectProtocol/CompanionFixture.hpp"

#include "ConnectProtocol/ClipboardDigest.hpp"
#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "Transport/LoopbackByteTransport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace lumarest {
namespace {

using namespace std::chrono_literals;
using testing::DeviceScript;
using testing::kNetworkTimeout;
using testing::makeIdentity;
using testing::runDeviceScript;
using M = CompanionMessage;

// Adds helpers on top of the in-memory companion fixture, which supplies the server, both
// identities, the pasteboard and the log.
class ServerTest : public testing::InMemoryCompanion {
protected:
    // A connection whose server end logs each frame it sends (and, when
    // asked, each read it begins) into the event log.
    std::shared_ptr<RemoteByteTransport> openLoggedDeviceTransport(bool logReceives = false) {
        // The device end goes back to the test; only the server's end is wrapped, so only
        // server-side sends and reads appear in the log.
        auto [device, mac] = LoopbackByteTransport::makePair();
        serve(std::make_shared<testing::LoggingTransport>(mac, log, logReceives));
        return device;
    }

    // A scripted device's session channel after pairing with a fresh code.
    std::shared_ptr<SecureSessionChannel> scriptedSession() {
        // A 120-second code, long enough that it cannot expire while the script runs.
        const auto code = server->generatePairingCode(120);
        auto outcome = runDeviceScript(openDeviceTransport(), deviceIdentity,
                                       DeviceScript{.isPairingRequest = true, .pairingCode = code.code});
        // EXPECT rather than ASSERT, because gtest's ASSERT only works in functions returning
        // void; on failure a null channel is returned and the caller's first use of it fails.
        EXPECT_TRUE(outcome.channel);
        return outcome.channel;
    }

    // True when the server closes the connection without sending anything.
    static bool closedWithoutReply(RemoteByteTransport& device) {
        try {
            // Any byte arriving means the server replied; a timeout or any other transport error
            // also yields false, so only an orderly close counts as true.
            device.receiveExact(1, kNetworkTimeout);
            return false;
        } catch (const TransportError& error) {
            return error.kind() == TransportError::Kind::connectionClosed;
        }
    }
};

// Builds a record whose pairedAt and lastSeenAt are equal; the default key is 64 bytes of value 1,
// used when a test never reaches the key check.
PairedPeerRecord recordAt(const std::string& id, Date pairedAt, const Bytes& key = Bytes(64, 1)) {
    return PairedPeerRecord(id, "name " + id, key, pairedAt, pairedAt);
}

// --- State of the server ----------------------------------------------------

TEST_F(ServerTest, KeepsTheLaterOfTwoRecordsWithOneIdAndListsNewestPairingFirst) {
    // 36,000 seconds after the reference date, so ten is ten hours past it and ten - 1h stays
    // after the reference date.
    const Date ten = dateFromSecondsSinceReferenceDate(36000);
    // "A" appears twice; the later entry wins even though its date, ten - 1h, is earlier. Sorting
    // by pairedAt, newest first, then gives B (ten+2h), C (ten+1h), A (ten-1h).
    makeServer({recordAt("A", ten), recordAt("B", ten + 2h), recordAt("C", ten + 1h), recordAt("A", ten - 1h)});
    const auto list = server->listPairedDevices();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].deviceId(), "B");
    EXPECT_EQ(list[1].deviceId(), "C");
    EXPECT_EQ(list[2].deviceId(), "A");
    EXPECT_EQ(list[2].pairedAt(), ten - 1h);
    EXPECT_EQ(server->serverFingerprint(), macIdentity.fingerprint());
}

TEST_F(ServerTest, PairingCodesAreSixDigitsThatExpireAndReplaceEachOther) {
    // The text keeps the low six decimal digits, zero-padded: 1,000,042 gives 000042 and
    // 4,294,967,295, the largest uint32, gives 967295.
    EXPECT_EQ(LumarestConnectServer::pairingCodeText(42), "000042");
    EXPECT_EQ(LumarestConnectServer::pairingCodeText(1'000'042), "000042");
    EXPECT_EQ(LumarestConnectServer::pairingCodeText(4'294'967'295u), "967295");

    const Date before = std::chrono::system_clock::now();
    const auto first = server->generatePairingCode(120);
    EXPECT_EQ(first.code.size(), 6u);
    EXPECT_EQ(first.code.find_first_not_of("0123456789"), std::string::npos);
    // expiresAt must lie between the clock read before generation and the one after, each plus the
    // 120 s lifetime.
    EXPECT_GE(first.expiresAt, before + 120s);
    EXPECT_LE(first.expiresAt, std::chrono::system_clock::now() + 120s);
    EXPECT_EQ(server->currentPairingCode(), first);

    // Generating again replaces the current code rather than offering two.
    const auto second = server->generatePairingCode(120);
    EXPECT_EQ(server->currentPairingCode(), second);
    server->cancelPairingCode();
    EXPECT_EQ(server->currentPairingCode(), std::nullopt);

    // A zero lifetime leaves no current code, as an already expired one would.
    server->generatePairingCode(0);
    EXPECT_EQ(server->currentPairingCode(), std::nullopt);
}

TEST_F(ServerTest, KeepsTheLatest25AlertsAndAnswersWhatFollowsAnId) {
    // Each alert's id defaults to alert-n and its date is n seconds after the reference date, so
    // publishing order and date order agree.
    auto alert = [](int n, std::string id = {}) {
        return AgentAlertItem{id.empty() ? "alert-" + std::to_string(n) : id, "t", "b", "s",
                              dateFromSecondsSinceReferenceDate(n)};
    };
    // 26 publishes into a history of 25 drop the first, so alert-2 is the oldest kept.
    for (int n = 1; n <= 26; ++n)
        server->publishAgentAlert(alert(n));
    auto all = server->alertsSince(std::nullopt);
    ASSERT_EQ(all.size(), 25u);
    EXPECT_EQ(all.front().id, "alert-2");
    EXPECT_EQ(all.back().id, "alert-26");
    // Asking after the newest id yields nothing; asking after an id no longer held yields the
    // whole history.
    EXPECT_TRUE(server->alertsSince("alert-26").empty());
    EXPECT_EQ(server->alertsSince("alert-1").size(), 25u); // dropped, so all
    const auto tail = server->alertsSince("alert-24");
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].id, "alert-25");

    // Republishing id alert-20 as the newest item means the id is now found at the end, so nothing
    // follows it.
    server->publishAgentAlert(alert(27, "alert-20")); // the same id again
    const auto afterNewer = server->alertsSince("alert-20");
    EXPECT_TRUE(afterNewer.empty());
}

// --- Handshake ----------------------------------------------------------------

TEST_F(ServerTest, PairsThenReconnectsAsAKnownDeviceUnderANewName) {
    // Pairing path: the client supplies the code and pins no server key.
    const auto code = server->generatePairingCode(120);
    LumarestConnectClient client(deviceIdentity);
    const auto info = client.connect(openLoggedDeviceTransport(), std::nullopt, code.code, kNetworkTimeout);
    EXPECT_EQ(info.serverDeviceId, macIdentity.deviceId());
    EXPECT_EQ(info.serverDisplayName, "Test Mac");
    EXPECT_EQ(info.serverPublicKeyData, macIdentity.publicKeyData());
    EXPECT_EQ(info.serverFingerprint, macIdentity.fingerprint());
    // The pasteboard starts at change count 1, and the acceptance reports it.
    EXPECT_EQ(info.initialChangeCount, 1);
    EXPECT_EQ(client.currentServerInfo(), info);
    EXPECT_TRUE(client.isConnected());
    // Waiting for both events ensures the clientConnected entry is in the log before the entries
    // are compared.
    ASSERT_TRUE(log.waitForEvents(2));

    // devicePaired goes out before the acceptance frame, clientConnected after.
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"send", "devicePaired", "send", "clientConnected"}));
    EXPECT_EQ(server->currentPairingCode(), std::nullopt) << "a used code is gone";
    const auto paired = server->listPairedDevices();
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].deviceId(), deviceIdentity.deviceId());
    EXPECT_EQ(paired[0].publicKeyData(), deviceIdentity.publicKeyData());
    // A fresh pairing stamps both dates with the same time.
    EXPECT_EQ(paired[0].pairedAt(), paired[0].lastSeenAt());
    const auto events = log.events();
    EXPECT_EQ(events[0], ConnectServerEvent(ConnectServerEvent::DevicePaired{paired[0]}));
    EXPECT_EQ(events[1], ConnectServerEvent(ConnectServerEvent::ClientConnected{paired[0]}));
    EXPECT_EQ(server->connectedCount(), 1);

    // The disconnect is seen asynchronously, so the test waits for the third event before checking
    // the count.
    client.disconnect();
    ASSERT_TRUE(log.waitForEvents(3));
    EXPECT_EQ(log.events()[2], ConnectServerEvent(ConnectServerEvent::ClientDisconnected{deviceIdentity.deviceId()}));
    EXPECT_EQ(server->connectedCount(), 0);

    std::this_thread::sleep_for(5ms); // let lastSeenAt move
    // Same id and private key under a new display name, so the stored public key still matches.
    const DeviceIdentity sameDeviceNewName(deviceIdentity.deviceId(), "Renamed iPhone", deviceIdentity.privateKey());
    LumarestConnectClient again(sameDeviceNewName);
    // Reconnect path: the known server key is pinned and no code is given.
    again.connect(openDeviceTransport(), info.serverPublicKeyData, std::nullopt, kNetworkTimeout);
    ASSERT_TRUE(log.waitForEvents(4));
    const auto updated = server->listPairedDevices().at(0);
    EXPECT_EQ(updated.displayName(), "Renamed iPhone");
    // A reconnect refreshes the name and lastSeenAt but keeps the original pairedAt.
    EXPECT_EQ(updated.pairedAt(), paired[0].pairedAt());
    EXPECT_GT(updated.lastSeenAt(), paired[0].lastSeenAt());
    EXPECT_EQ(log.events()[3], ConnectServerEvent(ConnectServerEvent::ClientConnected{updated}));
}

TEST_F(ServerTest, PairingAgainUnderTheSameIdReplacesTheRecord) {
    // Pairs the fixture's device and ends that session, leaving one stored record to compare
    // against.
    pairedClient()->disconnect();
    const auto first = server->listPairedDevices().at(0);
    std::this_thread::sleep_for(5ms);
    // Same device id with a new key pair: pairing replaces the record instead of adding one, and
    // the later pairedAt shows it is a new pairing.
    const auto newKey = makeIdentity(deviceIdentity.deviceId(), "New phone");
    pairedClient(newKey);
    const auto list = server->listPairedDevices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].publicKeyData(), newKey.publicKeyData());
    EXPECT_GT(list[0].pairedAt(), first.pairedAt());
}

// One rejection scenario: an optional step run on the fresh server, the script the device follows,
// the reason expected in the refusal, whether an unauthorizedAttempt event is expected, and
// whether the server starts with this id stored under another key.
struct RejectionCase {
    const char* name;
    std::function<void(LumarestConnectServer&)> prepare;
    DeviceScript script;
    const char* reason;
    bool unauthorizedEvent;
    bool knownUnderAnotherKey = false;
};

TEST_F(ServerTest, EveryRejectionSendsItsReasonThenTheEventThenCloses) {
    const auto other = makeIdentity("OTHER", "Other");
    // A record for the test device's id holding another identity's public key, so the device's
    // signature cannot match it.
    const auto knownUnderAnotherKey =
        PairedPeerRecord(deviceIdentity.deviceId(), "Known", other.publicKeyData(), std::chrono::system_clock::now(),
                         std::chrono::system_clock::now());
    // Only the bad-signature case expects no event; every other case expects an unauthorized
    // attempt to be reported.
    const std::vector<RejectionCase> cases = {
        {"invalid signature", {}, {.corruptSignature = true}, "Invalid client signature", false},
        {"no code on offer",
         {},
         {.isPairingRequest = true, .pairingCode = "123456"},
         "No active pairing code on Mac",
         true},
        {"pairing without a proof",
         [](auto& s) { s.generatePairingCode(120); },
         {.isPairingRequest = true},
         "No active pairing code on Mac",
         true},
        {"expired code",
         [](auto& s) {
             // A 0.05 s lifetime followed by a 100 ms sleep leaves the code expired before the
             // device connects.
             s.generatePairingCode(0.05);
             std::this_thread::sleep_for(100ms);
         },
         {.isPairingRequest = true, .pairingCode = "000000"},
         "No active pairing code on Mac",
         true},
        {"cancelled code",
         [](auto& s) {
             s.generatePairingCode(120);
             s.cancelPairingCode();
         },
         {.isPairingRequest = true, .pairingCode = "000000"},
         "No active pairing code on Mac",
         true},
        {"unknown device", {}, {}, "Device is not paired", true},
        {"known id, another key", {}, {}, "Device is not paired", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh server and a cleared log, so events and codes do not leak between
        // cases.
        makeServer(c.knownUnderAnotherKey ? std::vector{knownUnderAnotherKey} : std::vector<PairedPeerRecord>{});
        log.clear();
        if (c.prepare)
            c.prepare(*server);
        auto device = openLoggedDeviceTransport();
        // The refusal must carry its reason and the current change count, and then the server must
        // close without sending more.
        const auto outcome = runDeviceScript(device, deviceIdentity, c.script);
        ASSERT_TRUE(outcome.result);
        EXPECT_FALSE(outcome.result->accepted);
        EXPECT_EQ(outcome.result->reason, c.reason);
        EXPECT_EQ(outcome.result->currentChangeCount, 1);
        EXPECT_TRUE(closedWithoutReply(*device));
        stopConnections(); // the connection has ended; this waits for its thread
        if (c.unauthorizedEvent) {
            // Two frames go out before the event, so the refusal is already sent when the server
            // reports the attempt.
            EXPECT_EQ(log.entries(), (std::vector<std::string>{"send", "send", "unauthorizedAttempt"}));
            EXPECT_EQ(log.events().at(0), ConnectServerEvent(ConnectServerEvent::UnauthorizedAttempt{
                                              deviceIdentity.deviceId(), deviceIdentity.displayName()}));
        } else {
            EXPECT_EQ(log.entries(), (std::vector<std::string>{"send", "send"}));
        }
        EXPECT_EQ(server->connectedCount(), 0);
    }
}

// A six-digit code other than the given one.
std::string anotherCode(const std::string& code) {
    // Bumps the last digit modulo 10, so 123459 becomes 123450; for a digit at the end the result
    // always differs from the input.
    std::string other = code;
    other.back() = static_cast<char>('0' + (other.back() - '0' + 1) % 10);
    return other;
}

TEST_F(ServerTest, AWrongCodeStaysInForceUntilTheFifthWrongProof) {
    // Each attempt uses a new client and connection. It returns "paired" on success, otherwise the
    // refusal text, and it flags any error that is not a pairing rejection.
    auto attempt = [&](const std::string& guess) {
        LumarestConnectClient client(deviceIdentity);
        try {
            client.connect(openDeviceTransport(), std::nullopt, guess, kNetworkTimeout);
            return std::string("paired");
        } catch (const ConnectProtocolError& error) {
            EXPECT_EQ(error.kind(), ConnectProtocolError::Kind::pairingRejected);
            return error.text();
        }
    };
    const auto first = server->generatePairingCode(120);
    // Four wrong guesses each get the incorrect-code reason and leave the code on offer.
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(attempt(anotherCode(first.code)), "Incorrect 6-digit pairing code") << n;
    EXPECT_EQ(server->currentPairingCode(), first) << "four wrong proofs leave the code";

    // A new code starts a new count, and the right code pairs after wrong ones.
    const auto second = server->generatePairingCode(120);
    // The miss count belongs to the code: four misses against the new code still leave it usable,
    // and the right code then pairs.
    for (int n = 1; n <= 4; ++n)
        attempt(anotherCode(second.code));
    EXPECT_EQ(attempt(second.code), "paired");

    const auto third = server->generatePairingCode(120);
    for (int n = 1; n <= 4; ++n)
        attempt(anotherCode(third.code));
    // The fifth miss is still answered as incorrect but clears the code, so even the right code
    // then finds none on offer.
    EXPECT_EQ(attempt(anotherCode(third.code)), "Incorrect 6-digit pairing code");
    EXPECT_EQ(server->currentPairingCode(), std::nullopt) << "the fifth wrong proof clears the code";
    EXPECT_EQ(attempt(third.code), "No active pairing code on Mac");
}

TEST_F(ServerTest, ClosesWithoutReplyOnABadHelloOrAMalformedKey) {
    {
        // A hello with an unsupported version gets no result frame at all.
        SCOPED_TRACE("protocol version 2");
        auto device = openDeviceTransport();
        const auto outcome = runDeviceScript(device, deviceIdentity, DeviceScript{.protocolVersion = 2});
        EXPECT_FALSE(outcome.result);
    }
    {
        SCOPED_TRACE("hello missing a key");
        auto device = openDeviceTransport();
        // A raw frame that lacks the key fields; the server drops the connection instead of
        // answering.
        SecureSessionChannel::writeRawFrame(bytesFromString(R"({"protocolVersion":1,"clientDeviceId":"X"})"), *device);
        EXPECT_TRUE(closedWithoutReply(*device));
    }
    {
        SCOPED_TRACE("hello announcing more than a handshake frame holds");
        log.clear();
        auto device = openLoggedDeviceTransport(true);
        // One past the handshake limit, written below as a four-byte big-endian length prefix.
        const auto announced = static_cast<std::uint32_t>(LumarestConnectServer::maxHandshakeFrameBytes + 1);
        const Bytes header = {static_cast<std::uint8_t>(announced >> 24), static_cast<std::uint8_t>(announced >> 16),
                              static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
        device->send(header);
        EXPECT_TRUE(closedWithoutReply(*device));
        // The server reads only the prefix and closes before starting a read of a body it would
        // refuse.
        EXPECT_EQ(log.entries(), std::vector<std::string>{"receive"}) << "no read of the body is begun";
    }
    {
        SCOPED_TRACE("static key not on the curve");
        auto device = openDeviceTransport();
        // These 64 bytes are not a key the server accepts, so no result frame is sent.
        const auto outcome = runDeviceScript(device, deviceIdentity, DeviceScript{.staticKeyOverride = Bytes(64, 7)});
        EXPECT_FALSE(outcome.result);
    }
    {
        SCOPED_TRACE("accepted, then an unusable ephemeral key");
        auto device = openDeviceTransport();
        const auto code = server->generatePairingCode(120);
        // Pairing is accepted first, so devicePaired fires; the overridden ephemeral key then
        // makes key agreement fail.
        auto outcome = runDeviceScript(
            device, deviceIdentity,
            DeviceScript{.isPairingRequest = true, .pairingCode = code.code, .ephemeralKeyOverride = Bytes(32, 0)});
        // The acceptance went out before the key agreement failed.
        ASSERT_TRUE(outcome.result);
        EXPECT_TRUE(outcome.result->accepted);
        EXPECT_TRUE(closedWithoutReply(*device));
    }
    stopConnections();
    // Only the last case paired, and its session never started, so devicePaired is the one event
    // logged.
    EXPECT_EQ(eventNames(), std::vector<std::string>{"devicePaired"}) << "no connection event after a failed agreement";
}

TEST_F(ServerTest, DropsASilentDeviceAndOneStalledMidFrameAfterTenSeconds) {
    auto silent = openDeviceTransport();
    auto stalled = openDeviceTransport();
    // Announces a 10-byte body and sends none of it, so this connection stalls mid-frame while the
    // other sends nothing at all.
    const Bytes header = {0, 0, 0, 10};
    stalled->send(header);
    const auto started = ContinuousClock::now();
    // Both waits run in parallel, so the measured time spans one timeout rather than two in a row.
    auto silentClosed = std::async(std::launch::async, [&] { return closedWithoutReply(*silent); });
    auto stalledClosed = std::async(std::launch::async, [&] { return closedWithoutReply(*stalled); });
    EXPECT_TRUE(silentClosed.get());
    EXPECT_TRUE(stalledClosed.get());
    const auto waited = ContinuousClock::now() - started;
    // Both drops must come after about ten seconds; the 25 s bound leaves room for a slow machine.
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 25s);
}

TEST_F(ServerTest, AClientWithAnEmptyCodeStillSendsAPairingProof) {
    server->generatePairingCode(120);
    LumarestConnectClient client(deviceIdentity);
    try {
        // An empty code is still sent as a proof, so the refusal is the incorrect-code reason, not
        // the one for a missing proof.
        client.connect(openDeviceTransport(), std::nullopt, std::string(), kNetworkTimeout);
        FAIL() << "paired with an empty code";
    } catch (const ConnectProtocolError& error) {
        EXPECT_EQ(error, ConnectProtocolError::pairingRejected("Incorrect 6-digit pairing code"));
    }
}

// --- Session ----------------------------------------------------------------

TEST_F(ServerTest, PairsReconnectsAndServesEveryRequestKind) { pairReconnectAndRunEveryRequest(); }

TEST_F(ServerTest, AnEmptyPasteboardIsReadWithoutTextAndWithoutAnEvent) {
    // A pasteboard holding no string; the server is rebuilt so it reads from this provider.
    pasteboard = std::make_shared<InMemoryPasteboardProvider>(std::nullopt);
    makeServer({});
    auto client = pairedClient();
    const auto content = client->getRemoteClipboard(std::nullopt, 0, kNetworkTimeout);
    // No text comes back, but the change count still reads 1.
    EXPECT_EQ(content.text, std::nullopt);
    EXPECT_EQ(content.changeCount, 1);
    client->disconnect();
    stopConnections();
    // No clipboard event appears between connect and disconnect.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"devicePaired", "clientConnected", "clientDisconnected"}));
}

TEST_F(ServerTest, RefusesClipboardWritesWhoseCountOrDigestIsWrong) {
    auto channel = scriptedSession();
    // "café" is five bytes in UTF-8, since é takes two, so the declared count of 4 is refused
    // before the digest is checked, and the ack carries an empty digest.
    const std::string text = "caf\u00e9";
    channel->sendMessage(M::ClipboardSetRequest{"r1", text, 4, ClipboardDigest::sha256Hex(text)});
    auto answer = channel->receiveMessage(kNetworkTimeout);
    EXPECT_EQ(answer, CompanionMessage(M::ClipboardSetAck{"r1", false, 1, "", "Byte count mismatch"}));

    std::string upper = ClipboardDigest::sha256Hex(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // With the right count, the upper-case digest still fails, so the comparison is
    // case-sensitive; the ack reports the lower-case digest the server computed.
    channel->sendMessage(M::ClipboardSetRequest{"r2", text, 5, upper});
    answer = channel->receiveMessage(kNetworkTimeout);
    EXPECT_EQ(answer, CompanionMessage(M::ClipboardSetAck{"r2", false, 1, ClipboardDigest::sha256Hex(text),
                                                          "SHA-256 verification failed"}));
    // Neither refused write touched the pasteboard or its change count.
    EXPECT_EQ(pasteboard->readString(), "on the Mac");
    EXPECT_EQ(pasteboard->currentChangeCount(), 1);
}

TEST_F(ServerTest, AnswersEveryResponseKindWithAnUnexpectedPong) {
    auto channel = scriptedSession();
    // Response kinds are only valid from the server; when a device sends one, the server answers
    // it with a Pong whose id is "unexpected".
    const std::vector<CompanionMessage> responses = {
        M::Pong{"a", 1},
        M::ClipboardMetaResponse{"b", 1},
        M::ClipboardSetAck{"c", true, 1, "x", std::nullopt},
        M::ClipboardDataResponse{"d", std::nullopt, 1, std::nullopt, std::nullopt},
        M::FocusStateResponse{"e", true, std::nullopt, true},
        M::AgentAlertsResponse{"f", {}},
    };
    for (const auto& message : responses) {
        channel->sendMessage(message);
        EXPECT_EQ(channel->receiveMessage(kNetworkTimeout), CompanionMessage(M::Pong{"unexpected", 1}));
    }
}

TEST_F(ServerTest, ClipboardReadWaitsForAChangeWithinTheClampedTime) {
    auto client = pairedClient();
    // Times one read after the given change count with the given wait, and checks that the text is
    // unchanged.
    auto timed = [&](std::optional<std::int64_t> after, std::int64_t timeoutMs) {
        const auto started = ContinuousClock::now();
        const auto content = client->getRemoteClipboard(after, timeoutMs, kNetworkTimeout);
        EXPECT_EQ(content.text, "on the Mac");
        return ContinuousClock::now() - started;
    };
    // Count 0 is below the current 1, so a newer change already exists.
    EXPECT_LT(timed(0, 10'000), 2s) << "a count below the current one answers at once";
    EXPECT_LT(timed(std::nullopt, 10'000), 2s) << "no count answers at once";
    // Waiting after the current count for 50 ms: the 95 ms lower bound shows the wait is raised to
    // about 100 ms.
    const auto clampedUp = timed(1, 50);
    EXPECT_GE(clampedUp, 95ms);
    EXPECT_LT(clampedUp, 3s);
    // 60,000 ms is lowered to about 10 s, bounded below by 9,900 ms.
    const auto clampedDown = timed(1, 60'000);
    EXPECT_GE(clampedDown, 9900ms);
    EXPECT_LT(clampedDown, 20s);

    // Writes after 300 ms, moving the change count from 1 to 2 while the read waits.
    auto writer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(300ms);
        pasteboard->writeString("changed");
    });
    const auto started = ContinuousClock::now();
    const auto changed = client->getRemoteClipboard(1, 10'000, kNetworkTimeout);
    // The change ends the wait, not its 10 s clamp (which would answer the same).
    EXPECT_LT(ContinuousClock::now() - started, 8s);
    EXPECT_EQ(changed.text, "changed");
    EXPECT_EQ(changed.changeCount, 2);
}

TEST_F(ServerTest, RevokingEndsTheSessionAfterTheRequestItWaitsFor) {
    LumarestConnectClient client(deviceIdentity);
    // The log records reads as well, so the test can wait until the session is blocked on its
    // first read.
    client.connect(openLoggedDeviceTransport(true), std::nullopt, server->generatePairingCode(120).code,
                   kNetworkTimeout);
    // Two reads per handshake frame, then the session's first read.
    ASSERT_TRUE(log.waitForEntries("receive", 5));
    // Revoking drops the record and the connection count at once, while the session thread is
    // still in its read.
    server->revokeDevice(deviceIdentity.deviceId());
    EXPECT_EQ(server->connectedCount(), 0);
    EXPECT_TRUE(server->listPairedDevices().empty());
    EXPECT_EQ(client.ping(kNetworkTimeout).changeCount, 1) << "the waiting request is still answered";
    ASSERT_TRUE(log.waitForEvents(3));
    EXPECT_EQ(log.events()[2], ConnectServerEvent(ConnectServerEvent::ClientDisconnected{deviceIdentity.deviceId()}));
    // Once it has answered, the session closes, so a second ping meets a closed transport.
    EXPECT_THROW(client.ping(kNetworkTimeout), TransportError);
}

TEST_F(ServerTest, TwoSessionsOfOneDeviceCountOnceAndEndIndependently) {
    auto first = pairedClient();
    LumarestConnectClient second(deviceIdentity);
    // A second session for the same device, reconnecting with the pinned server key.
    second.connect(openDeviceTransport(), macIdentity.publicKeyData(), std::nullopt, kNetworkTimeout);
    ASSERT_TRUE(log.waitForEvents(3));
    // Two sessions of one device count as one connection.
    EXPECT_EQ(server->connectedCount(), 1);
    first->disconnect();
    ASSERT_TRUE(log.waitForEvents(4));
    EXPECT_EQ(server->connectedCount(), 0);
    // Ending one session leaves the other one usable.
    EXPECT_EQ(second.fetchRemoteChangeCount(kNetworkTimeout), 1) << "the other session goes on";
}

// A transport whose close() holds its caller, as a close waiting for its peer
// to take the last bytes does, until the test lets it go or it is aborted.
class SlowClosingTransport final : public fixture::ForwardingTransport {
public:
    // closeMayReturn is shared by every transport a test creates, so a single set_value releases
    // them all.
    SlowClosingTransport(std::shared_ptr<RemoteByteTransport> inner, std::shared_future<void> closeMayReturn)
        : ForwardingTransport(std::move(inner)), closeMayReturn_(std::move(closeMayReturn)) {}
    // Closing the inner end first lets the peer see the close at once while this call is still
    // held. The call returns when aborted, when the future is ready, or after kNetworkTimeout.
    void close() noexcept override {
        inner_->close();
        std::unique_lock lock(mutex_);
        inClose_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kNetworkTimeout,
                          [&] { return aborted_ || closeMayReturn_.wait_for(0s) == std::future_status::ready; });
        inClose_ = false;
        returned_ = true;
        changed_.notify_all();
    }
    // Interrupting only closes the inner end; it does not release a held close.
    void interrupt() noexcept override { inner_->close(); }
    // Setting the flag that a held close waits on lets that close return at once; aborted() later
    // shows which transports the server aborted.
    void abort() noexcept override {
        inner_->close();
        std::lock_guard lock(mutex_);
        aborted_ = true;
        changed_.notify_all();
    }
    // True once some close call is held; false if none starts within kNetworkTimeout.
    bool waitInClose() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kNetworkTimeout, [&] { return inClose_; });
    }
    bool waitReturned() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kNetworkTimeout, [&] { return returned_; });
    }
    bool aborted() {
        std::lock_guard lock(mutex_);
        return aborted_;
    }

private:
    std::shared_future<void> closeMayReturn_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // inClose_ is true only while close is held; returned_ stays true once a close has returned.
    bool inClose_ = false;
    bool returned_ = false;
    bool aborted_ = false;
};

// A full bound makes room for a newcomer: a stranger whose refusal is sent
// gives way first, then the one that has waited longest, each closed at once.
TEST_F(ServerTest, AFullBoundMakesRoomForANewcomerFromTheStrangerThatIsDoneOrOldest) {
    // The server knows only the test device, with default dates.
    makeServer({PairedPeerRecord(deviceIdentity.deviceId(), deviceIdentity.displayName(),
                                 deviceIdentity.publicKeyData(), Date{}, Date{})});
    // Every connection is served from this one address, so all of them count against one
    // per-address bound.
    const std::string address = "192.0.2.7";
    const auto stranger = makeIdentity("STRANGER", "Stranger");
    std::promise<void> letClosesReturn;
    const std::shared_future<void> closesMayReturn = letClosesReturn.get_future().share();
    // Each server end is a SlowClosingTransport, so any close the server makes stays held until it
    // is released or aborted.
    const auto connect = [&] {
        auto [device, mac] = LoopbackByteTransport::makePair();
        auto served = std::make_shared<SlowClosingTransport>(mac, closesMayReturn);
        serve(served, address);
        return std::pair{std::shared_ptr<RemoteByteTransport>(device), served};
    };

    // Seven that wait in their handshake, oldest first, then one refused and
    // held in its close: the address's bound is full.
    std::vector<std::pair<std::shared_ptr<RemoteByteTransport>, std::shared_ptr<SlowClosingTransport>>> silent;
    // One fewer than the bound, leaving the last place for the stranger that is refused next.
    for (std::size_t i = 0; i + 1 < LumarestConnectServer::maxStrangersPerAddress; ++i)
        silent.push_back(connect());
    auto [refusedDevice, refused] = connect();
    const auto refusal = runDeviceScript(refusedDevice, stranger, DeviceScript{});
    ASSERT_TRUE(refusal.result);
    EXPECT_FALSE(refusal.result->accepted);
    // The refused stranger is held in its close, so it still takes a place and the bound is full.
    ASSERT_TRUE(refused->waitInClose());

    // A paired device from there is served; the refused one gives way, closed at once.
    auto [secondDevice, second] = connect();
    // The paired device arrives while the bound is full.
    const auto answered = runDeviceScript(secondDevice, deviceIdentity, DeviceScript{});
    ASSERT_TRUE(answered.result && answered.result->accepted) << "the newcomer is served";
    // The stranger whose refusal was sent is aborted, which releases its held close; no silent
    // connection is touched.
    EXPECT_TRUE(refused->waitReturned());
    EXPECT_TRUE(refused->aborted());
    for (const auto& [device, mac] : silent)
        EXPECT_FALSE(mac->aborted());

    // Its session holds no stranger's place: one more fills the bound again.
    // With none done, the one that has waited longest gives way.
    ASSERT_TRUE(log.waitForEvents(2)) << "the refusal's and the session's";
    // The session freed the refused stranger's place, so this silent connection fills the bound
    // again with no stranger done.
    silent.push_back(connect());
    auto [thirdDevice, thirdMac] = connect();
    const auto third = runDeviceScript(thirdDevice, deviceIdentity, DeviceScript{});
    EXPECT_TRUE(third.result && third.result->accepted);
    // The oldest silent connection is closed and aborted; every later one is left alone.
    EXPECT_TRUE(closedWithoutReply(*silent.front().first));
    EXPECT_TRUE(silent.front().second->aborted());
    for (std::size_t i = 1; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i].second->aborted()) << i;
    // Releases every close still held, so server threads do not wait out kNetworkTimeout when the
    // test ends.
    letClosesReturn.set_value();
}

TEST_F(ServerTest, AStopRequestEndsAWaitingSession) {
    auto client = pairedClient();
    ASSERT_TRUE(log.waitForEvents(2));
    // Stopping connections ends a session that is blocked waiting for a request, and a disconnect
    // is reported.
    stopConnections();
    EXPECT_EQ(eventNames().back(), "clientDisconnected");
    EXPECT_EQ(server->connectedCount(), 0);
    // The device's end has been closed, so a ping fails with a transport error.
    EXPECT_THROW(client->ping(kNetworkTimeout), TransportError);
}

} // namespace
} // namespace lumarest
