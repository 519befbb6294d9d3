// The service's log on standard error: what an operator needs to follow
// start-up, handshakes, pairing and revocations, and never a pairing code or
// clipboard contents.

#include "Support/Log.hpp"

#include "TestSupport/ControllerFixture.hpp"
#include "TestSupport/StandardErrorCapture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

// Drives start-up, a failed and a successful pairing, a code expiry and a revocation while
// capturing standard error. It then checks the expected lines appear and that no pairing code,
// clipboard text or raw newline from a device name does.
TEST(ServiceLog, FollowsStartUpHandshakesAndPairingWithoutSecrets) {
    StandardErrorCapture capture;
    ControllerFixture fixture([] {
        ControllerFixture::Settings settings;
        // A 5 ms countdown tick lets the second pairing code run out within waitFor, producing the
        // expiry line.
        settings.countdownTick = 5ms;
        return settings;
    }());
    auto& c = fixture.controller();

    c.startPairing();
    const QString firstCode = *c.activePairingCode();
    // The code one above the real one, wrapped to six zero-padded digits; for example 999999 gives
    // 000000. It always differs from firstCode yet has a valid form.
    const QString wrongCode = QString("%1").arg((firstCode.toInt() + 1) % 1000000, 6, 10, QChar('0'));
    // The newline in the name must be escaped as \x0a in the log, so "forged line" cannot appear
    // at the start of a log line of its own.
    EXPECT_ANY_THROW(fixture.pairDevice("Mallory\nforged line", wrongCode));
    auto phone = fixture.pairDevice("Ada's iPhone", firstCode);
    ASSERT_TRUE(ControllerFixture::waitFor([&] { return c.pairedDevices().size() == 1; }));
    const std::string clipboardText = "clipboard-text-that-must-stay-private";
    ControllerFixture::offMain([&] { return phone->setRemoteClipboard(clipboardText, 10s); });

    c.startPairing();
    const QString secondCode = *c.activePairingCode();
    ASSERT_TRUE(ControllerFixture::waitFor([&] { return !c.activePairingCode(); }));
    c.revoke(c.pairedDevices().front());
    phone->disconnect();

    const QString log = QString::fromUtf8(capture.text());
    for (const QString& expected :
         {QString("Companion service listening on port %1 (host fingerprint %2)")
              .arg(c.port())
              .arg(c.serverFingerprint()),
          QString("Agent hook listening on 127.0.0.1:%1").arg(c.hookPort()), QString("Pairing started"),
          QString("Strangers from 127.0.0.1: 1 failed handshake (last: Incorrect 6-digit pairing code (device "
                  "\"Mallory\\x0aforged line\"))"),
          QString("Pairing succeeded: \"Ada's iPhone\""), QString("Pairing code expired"),
          QString("Revoked device \"Ada's iPhone\""), QString("Keep-awake")}) {
        EXPECT_TRUE(log.contains(expected)) << expected.toStdString() << "\n--- log:\n" << log.toStdString();
    }
    // The last entry has a raw newline: the device name may appear only in escaped form.
    for (const QString& secret :
         {firstCode, wrongCode, secondCode, QString::fromStdString(clipboardText), QString("\nforged line")}) {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString() << "\n--- log:\n" << log.toStdString();
    }
}

// printable writes control bytes, backslash, broken UTF-8 and bidirectional controls as \xNN
// escapes, byte by byte, and keeps other text.
TEST(ServiceLog, PrintableEscapesControlsAndBrokenUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text · ü", "plain text · ü"},
        {"a\nb\r\x1b[31m\\", "a\\x0ab\\x0d\\x1b[31m\\x5c"},
        {std::string("x\xff\xc3", 3), "x\\xff\\xc3"},
        // An overlong newline, a C1 CSI and a lone surrogate.
        {"\xc0\x8a|\xc2\x9b|\xed\xa0\x80", "\\xc0\\x8a|\\xc2\\x9b|\\xed\\xa0\\x80"},
        // Bidirectional embeddings, overrides and isolates, first and last of each range.
        {"a\u202Ab\u202Ec\u2066d\u2069e", "a\\xe2\\x80\\xaab\\xe2\\x80\\xaec\\xe2\\x81\\xa6d\\xe2\\x81\\xa9e"},
        // Their neighbours are ordinary text.
        {"\u2029\u202F\u2065\u206A\u200F", "\u2029\u202F\u2065\u206A\u200F"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(log::printable(text), expected) << text;

    // However long the text, a line carries a bounded part of it.
    const std::string huge(64 * 1024, '\n');
    const std::string shown = log::printable(huge);
    EXPECT_LT(shown.size(), 4096u);
    EXPECT_TRUE(shown.ends_with(" more bytes)")) << shown;
    // 512 ordinary bytes pass whole, so the cap lies above that.
    EXPECT_EQ(log::printable(std::string(512, 'a')), std::string(512, 'a'));
}

// A peer that closes without sending anything is logged at debug as a closed connection and not
// counted as a failed handshake. A peer that stops inside a frame header is counted.
TEST(ServiceLog, ConnectionClosedUnusedIsNoHandshakeFailure) {
    StandardErrorCapture capture;
    ControllerFixture fixture;
    auto& c = fixture.controller();
    // Reads the ephemeral local port so the probe's address can be matched in the log line.
    const auto localPort = [](int socket) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    };
    struct DebugLevel {
        // Initialized before the constructor body runs, so the level in force before the test is
        // saved and restored by the destructor.
        const spdlog::level::level_enum previous = log::logger().level();
        DebugLevel() { log::logger().set_level(spdlog::level::debug); }
        ~DebugLevel() { log::logger().set_level(previous); }
    } debugLevel;

    // A probe connects and closes; another peer closes halfway through a frame header.
    const int probe = ControllerFixture::connectLoopback(c.port());
    ASSERT_GE(probe, 0);
    const QString probeAddress = QString("127.0.0.1:%1").arg(localPort(probe));
    ::close(probe);
    const int partial = ControllerFixture::connectLoopback(c.port());
    ASSERT_GE(partial, 0);
    // Two zero bytes: a frame header cut short before it is complete.
    ASSERT_EQ(::write(partial, "\0\0", 2), 2);
    ::close(partial);

    const QString probeLine = "debug: Connection from " + probeAddress + " closed before sending anything";
    // The probe is not counted with the failure from its address.
    const QString partialLine = "warning: Strangers from 127.0.0.1: 1 failed handshake (last: ";
    QString log;
    EXPECT_TRUE(ControllerFixture::waitFor([&] {
        log = QString::fromUtf8(capture.text());
        return log.contains(probeLine) && log.contains(partialLine);
    })) << log.toStdString();
    // The probe's address must never appear in a handshake line.
    EXPECT_FALSE(log.contains("Handshake from " + probeAddress)) << log.toStdString();
}
