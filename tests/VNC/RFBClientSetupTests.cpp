/*
 * Drives an RFBClient's connect() through scripted servers to pin down each step of the set-up:
 * the version chosen from the banner, the security type chosen from the offer and the credentials
 * held, server refusals and failed SecurityResults, ServerInit bounds, the messages sent after
 * ServerInit, and cancellation. Each test starts connect() on a worker with startConnect(), then
 * plays the server side by sending bytes and checking exactly what the client writes back. A test
 * that checks only one step closes the server afterwards, so connect() ends with a TransportError
 * instead of finishing the handshake. Failures are read back as RFBErrors through
 * connectFailure().
 */
#include "RFBScriptedServer.hpp"
#include "Transport/TransportTestSupport.hpp"

#include "VNC/BigUIntBE.hpp"
#include "VNC/Framebuffer.hpp"
#include "VNC/RFBCrypto.hpp"

#include <gtest/gtest.h>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

// What connect() threw, as the RFBError it must be.
RFBError connectFailure(std::future<void>& connecting) {
    try {
        connecting.get();
    } catch (const RFBError& e) {
        return e;
    }
    // Reached only when get() returned normally; other exception types pass through uncaught. The
    // placeholder keeps the caller's comparisons running, and they then fail too unless they
    // expect notConnected.
    ADD_FAILURE() << "connect did not fail with an RFBError";
    return RFBError::notConnected();
}

// A 3.8 server offering VNC Authentication, up to the client's response.
void answerVNCChallenge(RFBScriptedServer& server) {
    // Offers a one-entry list holding type 2, checks that the client picks it, then sends a
    // challenge of sixteen 7s. The response is read but not checked, which leaves the client
    // waiting for the SecurityResult.
    server.greet38();
    server.send(Bytes{1, 2});
    EXPECT_EQ(server.receive(1), Bytes{2});
    server.send(Bytes(16, 7));
    server.receive(16);
}

} // namespace

TEST(RFBClientSetup, VersionChoiceFollowsTheBannersMinorVersion) {
    const struct {
        const char* banner;
        const char* answer;
    } cases[] = {
        {"RFB 003.889\n", "RFB 003.008\n"}, {"RFB 003.008\n", "RFB 003.008\n"}, {"RFB 003.007\n", "RFB 003.007\n"},
        {"RFB 003.005\n", "RFB 003.003\n"}, {"RFB 004.001\n", "RFB 003.003\n"}, {"RFB 003.abc\n", "RFB 003.008\n"},
        {"RFB 003.-01\n", "RFB 003.003\n"}, {"RFB 003.+07\n", "RFB 003.007\n"},
    };
    // A minor of 8 or more, or one that is not a number, gives 3.8, and 7 gives 3.7. A lower
    // minor, a negative one or a major other than 3 gives 3.3, and a leading plus sign reads like
    // a plain number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.banner);
        RFBScriptedServer server;
        auto connecting = server.startConnect();
        server.send(c.banner);
        EXPECT_EQ(stringFromBytes(server.receive(12)), c.answer);
        // Closing right after the answer makes the client's next read fail, so connect() ends with
        // a TransportError rather than an RFBError.
        server.closeServer();
        EXPECT_THROW(connecting.get(), TransportError);
    }
}

TEST(RFBClientSetup, BannersThatAreNotRFBFail) {
    // The last one is 12 bytes but 11 characters once its broken sequence becomes one U+FFFD.
    for (const std::string banner : {"XFB 003.008\n", "RFB 03.008\r\n",
                                     "RFB 003.\xe2\x82"
                                     "8\n"}) {
        RFBScriptedServer server;
        auto connecting = server.startConnect();
        server.send(banner);
        // The client must reject each banner without writing anything back.
        const auto error = connectFailure(connecting);
        EXPECT_EQ(error.kind(), RFBError::Kind::invalidProtocolVersion);
        EXPECT_TRUE(server.clientIsQuiet());
    }
    RFBScriptedServer server;
    auto connecting = server.startConnect();
    server.send("RFB 003.\xe2\x82"
                "8\n");
    // The error text carries the banner with its broken UTF-8 sequence replaced by U+FFFD (EF BF
    // BD).
    EXPECT_EQ(connectFailure(connecting), RFBError::invalidProtocolVersion("RFB 003.\xEF\xBF\xBD"
                                                                           "8\n"));
}

TEST(RFBClientSetup, SecurityTypeChoiceByCredentials) {
    const RFBCredentials vnc = RFBCredentialsVNCPassword{"secret"};
    const RFBCredentials mac = RFBCredentialsMacOSUser{"user", "pw"};
    const RFBCredentials none = RFBCredentialsNone{};
    const struct {
        Bytes offered;
        RFBCredentials credentials;
        std::optional<std::uint8_t> choice;
        std::optional<RFBError> error;
    } cases[] = {
        {{1, 2}, vnc, 2, {}},
        {{1, 2}, none, 1, {}},
        {{1, 2}, mac, 2, {}},
        {{2, 30, 1}, mac, 30, {}},
        {{1}, vnc, 1, {}},
        {{30}, vnc, {}, RFBError::missingCredentials("macOS Username & Password (Apple Remote Desktop)")},
        {{30}, none, {}, RFBError::missingCredentials("macOS Username & Password")},
        {{2}, none, {}, RFBError::missingCredentials("VNC Password")},
        {{33, 35}, vnc, {}, RFBError::unsupportedSecurityTypes({33, 35})},
        {{33, 35}, mac, {}, RFBError::unsupportedSecurityTypes({33, 35})},
        {{33, 35}, none, {}, RFBError::unsupportedSecurityTypes({33, 35})},
    };
    // Offered both 1 and 2, a VNC password picks 2 and no credentials pick 1. macOS user
    // credentials pick 30 when it is offered and otherwise fall back to 2. A lone offer of 1 is
    // taken even with a password. The missing-credentials text for type 30 differs with and
    // without a VNC password.
    for (const auto& c : cases) {
        // index() is the position of the active alternative in the credentials variant.
        SCOPED_TRACE(hexString(c.offered) + " credentials " + std::to_string(c.credentials.index()));
        RFBScriptedServer server;
        auto connecting = server.startConnect(c.credentials);
        server.greet38();
        // The 3.8 list is a count byte followed by the type bytes.
        Bytes list{static_cast<std::uint8_t>(c.offered.size())};
        list.insert(list.end(), c.offered.begin(), c.offered.end());
        server.send(list);
        if (c.choice) {
            EXPECT_EQ(server.receive(1), Bytes{*c.choice});
            // Closing once the choice is read ends connect() with a TransportError, because these
            // cases check only the choice.
            server.closeServer();
            EXPECT_THROW(connecting.get(), TransportError);
        } else {
            EXPECT_EQ(connectFailure(connecting), *c.error);
            EXPECT_TRUE(server.clientIsQuiet()) << "nothing is sent after a refused list";
        }
    }
}

TEST(RFBClientSetup, ServerRefusalsCarryTheirReason) {
    // 3.8: an empty security list and its reason.
    {
        RFBScriptedServer server;
        auto connecting = server.startConnect();
        server.greet38();
        // A count of 0, then a 4-byte big-endian reason length of 16, then the reason's bytes.
        Bytes refusal{0, 0, 0, 0, 16};
        const std::string reason = "Too many clients";
        refusal.insert(refusal.end(), reason.begin(), reason.end());
        server.send(refusal);
        EXPECT_EQ(connectFailure(connecting), RFBError::authenticationFailed(reason));
    }
    // 3.3: type 0 and a reason of length 0.
    {
        RFBScriptedServer server;
        auto connecting = server.startConnect();
        server.send("RFB 003.003\n");
        server.receive(12);
        // A 4-byte type of 0 and a 4-byte reason length of 0; the empty reason is replaced by the
        // fixed text.
        server.send(Bytes{0, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(connectFailure(connecting), RFBError::authenticationFailed("Rejected by server"));
    }
    // A reason longer than 4095 bytes is not read.
    {
        RFBScriptedServer server;
        auto connecting = server.startConnect();
        server.greet38();
        // Count 0 and a length of 0x1000 = 4096. The client gives up on the reason without waiting
        // for its bytes, so the test sends none.
        server.send(Bytes{0, 0, 0, 0x10, 0x00});
        EXPECT_EQ(connectFailure(connecting), RFBError::authenticationFailed("Rejected by server"));
    }
}

TEST(RFBClientSetup, Version33UsesTheServersTypeAsIs) {
    const struct {
        std::uint8_t type;
        RFBCredentials credentials;
        RFBError error;
    } refusals[] = {
        {2, RFBCredentialsNone{}, RFBError::missingCredentials("VNC Password")},
        {7, RFBCredentialsNone{}, RFBError::unsupportedSecurityTypes({7})},
        {30, RFBCredentialsNone{}, RFBError::missingCredentials("macOS Username & Password (ARD)")},
        {30, RFBCredentialsVNCPassword{"pw"}, RFBError::missingCredentials("macOS Username & Password (ARD)")},
    };
    // In 3.3 the server names one 4-byte type instead of offering a list, so the client has no
    // choice to send. Type 30 is refused with the shorter "(ARD)" text here, even when a VNC
    // password is held.
    for (const auto& c : refusals) {
        SCOPED_TRACE(int{c.type});
        RFBScriptedServer server;
        auto connecting = server.startConnect(c.credentials);
        server.send("RFB 003.003\n");
        server.receive(12);
        server.send(Bytes{0, 0, 0, c.type});
        EXPECT_EQ(connectFailure(connecting), c.error);
        EXPECT_TRUE(server.clientIsQuiet()) << "nothing is sent back";
    }
    // 258 names type 2: the challenge is answered, and nothing is chosen back.
    {
        RFBScriptedServer server;
        auto connecting = server.startConnect(RFBCredentialsVNCPassword{"pass"});
        server.send("RFB 003.003\n");
        server.receive(12);
        // The client treats 0x00000102 (258) as type 2 and goes straight to the challenge.
        server.send(Bytes{0, 0, 1, 2});
        const Bytes challenge = bytesFromHex("00112233445566778899aabbccddeeff");
        server.send(challenge);
        EXPECT_EQ(server.receive(16), RFBCrypto::vncDESResponse("pass", challenge));
        // A SecurityResult of 0 means success, and ClientInit follows it.
        server.send(Bytes{0, 0, 0, 0});
        EXPECT_EQ(server.receive(1), Bytes{1}); // ClientInit
        server.closeServer();
        EXPECT_THROW(connecting.get(), TransportError);
    }
}

TEST(RFBClientSetup, NoneReadsASecurityResultOnlyOn38) {
    for (const char* banner : {"RFB 003.007\n", "RFB 003.003\n"}) {
        SCOPED_TRACE(banner);
        RFBScriptedServer server;
        auto connecting = server.startConnect();
        server.send(banner);
        server.receive(12);
        // banner[10] is the minor's last digit. The 3.7 server gets a one-entry list offering type
        // 1, and the 3.3 server gets the 4-byte type 1.
        server.send(banner[10] == '7' ? Bytes{1, 1} : Bytes{0, 0, 0, 1});
        if (banner[10] == '7') {
            EXPECT_EQ(server.receive(1), Bytes{1}); // the choice
        }
        EXPECT_EQ(server.receive(1), Bytes{1}); // ClientInit straight away
        server.closeServer();
        EXPECT_THROW(connecting.get(), TransportError);
    }
    RFBScriptedServer server;
    auto connecting = server.startConnect();
    server.greet38();
    server.send(Bytes{1, 1});
    server.receive(1);
    // Under 3.8 the client sends nothing more until the SecurityResult arrives.
    EXPECT_TRUE(server.clientIsQuiet()) << "3.8 waits for the SecurityResult";
    server.send(Bytes{0, 0, 0, 0});
    EXPECT_EQ(server.receive(1), Bytes{1});
    server.closeServer();
    EXPECT_THROW(connecting.get(), TransportError);
}

TEST(RFBClientSetup, FailedSecurityResult) {
    // A reason of length 0.
    {
        RFBScriptedServer server;
        auto connecting = server.startConnect(RFBCredentialsVNCPassword{"x"});
        answerVNCChallenge(server);
        // A SecurityResult of 1 is a failure; here it is followed by a reason length of 0.
        server.send(Bytes{0, 0, 0, 1, 0, 0, 0, 0});
        EXPECT_EQ(connectFailure(connecting), RFBError::authenticationFailed("Rejected by server"));
    }
    // No reason at all: after the fixed two seconds, not the caller's longer timeout.
    {
        RFBScriptedServer server;
        auto connecting = server.startConnect(RFBCredentialsVNCPassword{"x"}, RemoteImageQuality::crisp, 60s);
        answerVNCChallenge(server);
        const auto start = std::chrono::steady_clock::now();
        // The failure code alone, with no length. The client waits about two seconds for a reason
        // and then falls back to "Invalid credentials". The 60 s connect timeout would overshoot
        // the 30 s upper bound, so the wait must come from a separate limit.
        server.send(Bytes{0, 0, 0, 1});
        EXPECT_EQ(connectFailure(connecting), RFBError::authenticationFailed("Invalid credentials"));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 1900ms);
        EXPECT_LT(waited, 30s);
    }
}

TEST(RFBClientSetup, EstablishedSessionMessagesAndEvents) {
    RFBScriptedServer server;
    auto connecting = server.startConnect(RFBCredentialsNone{}, RemoteImageQuality::crisp);
    // serveNoneUntilClientInit plays the None exchange up to ClientInit. The desktop name then
    // contains a byte that is not valid UTF-8.
    server.serveNoneUntilClientInit();
    server.send(serverInitMessage(1920, 1080, "Desk \xff"));
    // After ServerInit the client writes three messages of 20, 32 and 10 bytes. connect() is
    // collected only after all three are read.
    EXPECT_EQ(hexString(server.receive(20)), "000000002018000100ff00ff00ff100800000000");
    EXPECT_EQ(hexString(server.receive(32)), "020000070000001000000001000000050000000600000000ffffff21ffffff11");
    EXPECT_EQ(hexString(server.receive(10)), "03000000000007800438");
    connecting.get();

    // The connected event comes first, then a metrics update whose fields match it.
    const auto connected = server.nextEventAs<RemoteSessionConnected>();
    EXPECT_EQ(connected.desktopName, "Desk \xEF\xBF\xBD");
    EXPECT_EQ(connected.width, 1920);
    EXPECT_EQ(connected.height, 1080);
    EXPECT_EQ(connected.securityType, "None");
    const auto metrics = server.nextEventAs<RemoteSessionMetricsUpdated>().metrics;
    EXPECT_EQ(metrics.desktopName, connected.desktopName);
    EXPECT_EQ(metrics.width, 1920);
    EXPECT_EQ(metrics.securityTypeName, "None");
    // The connect duration is measured, so it is positive, and no frame has arrived yet.
    EXPECT_GT(metrics.connectDurationMs, 0.0);
    EXPECT_EQ(metrics.totalFrames, 0);
    EXPECT_FALSE(metrics.lastFrameLatencyMs.has_value());
    // currentMetrics() returns what the event carried.
    EXPECT_EQ(server.client->currentMetrics(), metrics);
    EXPECT_EQ(server.client->framebuffer()->dimensions(), (FramebufferDimensions{1920, 1080}));
}

TEST(RFBClientSetup, ZeroSizedDesktopAndEmptyName) {
    RFBScriptedServer server;
    auto connecting = server.startConnect();
    server.serveNoneUntilClientInit();
    server.send(serverInitMessage(0, 0, ""));
    server.receive(20);
    // 4 + 7 * 4 = 32 bytes, the same length as in the 1920 x 1080 case.
    server.receive(4 + 7 * 4);
    EXPECT_EQ(hexString(server.receive(10)), "03000000000000000000");
    connecting.get();
    const auto connected = server.nextEventAs<RemoteSessionConnected>();
    EXPECT_EQ(connected.desktopName, "");
    EXPECT_EQ(connected.width, 0);
    EXPECT_EQ(connected.height, 0);
    EXPECT_EQ(server.nextEventAs<RemoteSessionMetricsUpdated>().metrics.width, 0);
    // The event reports 0 x 0, while the framebuffer itself is 1 x 1.
    EXPECT_EQ(server.client->framebuffer()->dimensions(), (FramebufferDimensions{1, 1}));
}

TEST(RFBClientSetup, PresetsAnnounceTheirEncodings) {
    // For every preset, the client must announce exactly the values in its encodings() list, each
    // as 4 big-endian bytes, in that order.
    for (const auto quality : allCases<RemoteImageQuality>()) {
        RFBScriptedServer server;
        auto connecting = server.startConnect(RFBCredentialsNone{}, quality);
        server.serveNoneUntilClientInit();
        server.send(serverInitMessage(8, 8, "q"));
        Bytes expected;
        for (const auto e : encodings(quality)) {
            appendBigEndian(expected, rawValue(e));
        }
        EXPECT_EQ(server.readClientSetUp(), expected);
        connecting.get();
    }
}

TEST(RFBClientSetup, ServerInitBoundsEndTheSetUp) {
    const struct {
        std::uint16_t width, height;
        std::uint32_t nameLength;
        const char* named;
    } cases[] = {
        {65535, 65535, 0, "65535 x 65535 exceeds the limit"},
        {16384, 16385, 0, "16384 x 16385 exceeds the limit"},
        {10, 10, RFBClient::maxDesktopNameBytes + 1, "1048576 bytes"},
        {10, 10, 0xFFFFFFFF, "1048576 bytes"},
    };
    // 16384 x 16385 is one row past the 16384 x 16384 pixel bound. Name lengths of 1048577 and
    // 0xFFFFFFFF both exceed 1048576. Each case fails as a protocol violation whose text names the
    // limit, and the client writes nothing back.
    for (const auto& c : cases) {
        RFBScriptedServer server;
        auto connecting = server.startConnect();
        server.serveNoneUntilClientInit();
        auto init = serverInitMessage(c.width, c.height, "");
        // Cut ServerInit to its first 20 bytes, dropping the name length and the name, then append
        // the chosen length with no name bytes after it. The client must refuse on the length
        // alone, or it would wait for bytes that never come.
        init.resize(20);
        appendBigEndian(init, c.nameLength);
        server.send(init);
        const auto error = connectFailure(connecting);
        EXPECT_EQ(error.kind(), RFBError::Kind::protocolViolation);
        EXPECT_NE(error.description().find(c.named), std::string::npos) << error.description();
        EXPECT_TRUE(server.clientIsQuiet());
    }
    // These pin the limits that the cases' texts are written against.
    static_assert(RFBClient::maxDesktopNameBytes == 1048576);
    static_assert(Framebuffer::maxPixelCount == 16384 * 16384);
}

// Only the pixel count is bounded: a side may be as long as its 16-bit field allows.
TEST(RFBClientSetup, LongSidesWithinThePixelBoundAreAccepted) {
    RFBScriptedServer server;
    auto connecting = server.startConnect();
    // 18048 is longer than 16384, but 18048 x 3384 = 61,074,432 pixels is under 16384 x 16384 =
    // 268,435,456.
    server.completeHandshake(connecting, 18048, 3384);
    const auto connected = server.nextEventAs<RemoteSessionConnected>();
    EXPECT_EQ(connected.width, 18048);
    EXPECT_EQ(connected.height, 3384);
    EXPECT_EQ(server.client->framebuffer()->dimensions(), (FramebufferDimensions{18048, 3384}));
    server.nextEventAs<RemoteSessionMetricsUpdated>();

    // A one-rectangle update with encoding -223 carries a new size. 65535 x 4096 = 268,431,360
    // pixels also stays within the bound.
    server.send(concat({updateHeader(1), rectHeader(0, 0, 65535, 4096, -223)}));
    const auto resized = server.nextEventAs<RemoteSessionDesktopResized>();
    EXPECT_EQ(resized.width, 65535);
    // The client then asks for an incremental update of the whole new area.
    server.expectIncrementalRequest(65535, 4096);
    EXPECT_EQ(server.client->framebuffer()->dimensions(), (FramebufferDimensions{65535, 4096}));
}

TEST(RFBClientSetup, VNCAuthenticationSucceeds) {
    RFBScriptedServer server;
    // macOS user credentials with only type 2 offered: the password alone answers the challenge,
    // and the user name plays no part.
    auto connecting = server.startConnect(RFBCredentialsMacOSUser{"ignored", "p4ssw0rd!"});
    server.greet38();
    server.send(Bytes{1, 2});
    EXPECT_EQ(server.receive(1), Bytes{2});
    const auto challenge = bytesFromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    server.send(challenge);
    EXPECT_EQ(server.receive(16), RFBCrypto::vncDESResponse("p4ssw0rd!", challenge));
    EXPECT_EQ(server.acceptAuthentication(connecting), "VNC Auth (DES)");
}

// No Linux server offers type 30, so this side of the exchange is the test's own.
TEST(RFBClientSetup, AppleRemoteDesktopAuthentication) {
    // The 1024-bit MODP group of RFC 2409 with generator 2.
    const auto prime =
        bytesFromHex("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A"
                     "08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9"
                     "A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFF"
                     "FFFF");
    ASSERT_EQ(prime.size(), 128u);
    // The server's private exponent; its public key is 2^key mod prime, padded to the prime's 128
    // bytes.
    auto serverPrivateKey = bytesFromHex("5a319f0d156acf28c5001676059e1f71646fceb8559fa18eb1b1ff3fc464fc25");
    const auto serverPublicKey = BigUIntBE::modPow(BigUIntBE::fromUInt64(2), BigUIntBE::fromBigEndian(serverPrivateKey),
                                                   BigUIntBE::fromBigEndian(prime))
                                     .toBigEndianData(prime.size());

    RFBScriptedServer server;
    auto connecting = server.startConnect(RFBCredentialsMacOSUser{"alice", "correct horse"});
    server.greet38();
    // A count of 2 offering types 2 and 30; macOS credentials make the client pick 30.
    server.send(Bytes{2, 2, 30});
    EXPECT_EQ(server.receive(1), Bytes{30});
    // A big-endian 16-bit generator of 2 and key length of 128, then the prime and the server's
    // public key.
    Bytes parameters{0, 2, 0, 128};
    server.send(concat({parameters, prime, serverPublicKey}));
    // The client answers with 128 bytes of encrypted credentials followed by its 128-byte public
    // key, and the server side recovers both fields from them.
    const auto reply = server.receive(128 + 128);
    const Bytes encrypted(reply.begin(), reply.begin() + 128);
    const Bytes clientPublicKey(reply.begin() + 128, reply.end());
    const auto [username, password] =
        RFBCrypto::ardDecryptCredentials(prime, serverPrivateKey, clientPublicKey, encrypted);
    EXPECT_EQ(username, "alice");
    EXPECT_EQ(password, "correct horse");
    EXPECT_EQ(server.acceptAuthentication(connecting), "Apple Remote Desktop (DH-AES128)");
}

TEST(RFBClientSetup, DisconnectDuringTheSetUpCancelsItWithoutAnEvent) {
    RFBScriptedServer server;
    // A 60 s timeout, so a prompt finish can only come from the disconnect.
    auto connecting = server.startConnect(RFBCredentialsNone{}, RemoteImageQuality::crisp, 60s);
    server.greet38(); // the client now waits for the security types
    server.client->disconnect();
    ASSERT_TRUE(finishesPromptly(connecting)) << "the set-up went on waiting";
    // The set-up ends as cancelled, emits no event, and leaves nothing that keys could be sent
    // through.
    EXPECT_EQ(failureOf([&] { connecting.get(); }), TransportError::cancelled());
    EXPECT_TRUE(server.noEventFor(100ms));
    EXPECT_THROW(server.client->sendKey(0x61, true), RFBError);
}

// connected is out and the first update request waits when disconnect() comes.
TEST(RFBClientSetup, DisconnectBeforeTheReceiveLoopStartsCancelsTheConnect) {
    auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
    // StallingTransport holds back the client's sends of updateRequestType, so the set-up stalls
    // just after ServerInit.
    auto transport = std::make_shared<StallingTransport>(clientEnd, updateRequestType);
    RFBScriptedServer server(transport, serverEnd);
    auto connecting = server.startConnect();
    server.serveNoneUntilClientInit();
    server.send(serverInitMessage(64, 48, "scripted"));
    ASSERT_TRUE(transport->waitForHeldSends(1));
    server.client->disconnect();
    ASSERT_TRUE(finishesPromptly(connecting));
    EXPECT_EQ(failureOf([&] { connecting.get(); }), TransportError::cancelled());
    // The connected and metrics events were already emitted, yet connect() reports cancellation
    // and no disconnect reason is recorded.
    server.nextEventAs<RemoteSessionConnected>();
    server.nextEventAs<RemoteSessionMetricsUpdated>();
    EXPECT_EQ(server.disconnectReason(), std::nullopt);
    // A second disconnect() emits nothing.
    server.client->disconnect();
    EXPECT_TRUE(server.noEventFor(100ms)) << "one disconnected, and no receive loop left behind";
    EXPECT_THROW(server.client->sendKey(0x61, true), RFBError);
}

TEST(RFBClientSetup, FailedSetUpLeavesTheClientIdle) {
    RFBScriptedServer server;
    auto connecting = server.startConnect();
    // An invalid banner fails the set-up before any event.
    server.send("XFB 003.008\n");
    EXPECT_THROW(connecting.get(), RFBError);
    EXPECT_TRUE(server.noEventFor(100ms));
    EXPECT_THROW(server.client->sendKey(0x61, true), RFBError);
    // disconnect() on a client that never connected is quiet.
    server.client->disconnect();
    EXPECT_TRUE(server.noEventFor(100ms));
    // The transport stays open for its owner.
    EXPECT_NO_THROW(server.send(Bytes{1}));
}
