// The service's log on standard error: what an operator needs to follow
// start-up, handshakes, pairing and revocations, and never a pairing code or
// clipboard contents.

#include "Support/Log.hpp"

#include "TestSupport/ControllerFixture.hpp"

#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

// Sends standard error to a file for the capture's life.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        file_.open();
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    ~StandardErrorCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QByteArray text() {
        std::fflush(stderr);
        QFile reader(file_.fileName());
        reader.open(QIODevice::ReadOnly);
        return reader.readAll();
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

} // namespace

TEST(ServiceLog, FollowsStartUpHandshakesAndPairingWithoutSecrets) {
    StandardErrorCapture capture;
    ControllerFixture fixture([] {
        ControllerFixture::Settings settings;
        settings.countdownTick = 5ms;
        return settings;
    }());
    auto& c = fixture.controller();

    c.startPairing();
    const QString firstCode = *c.activePairingCode();
    const QString wrongCode = QString("%1").arg((firstCode.toInt() + 1) % 1000000, 6, 10, QChar('0'));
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
          QString("Handshake from 127.0.0.1:"),
          QString("refused: Incorrect 6-digit pairing code (device \"Mallory\\x0aforged line\")"),
          QString("Pairing succeeded: \"Ada's iPhone\""), QString("Pairing code expired"),
          QString("Revoked device \"Ada's iPhone\""), QString("Keep-awake")}) {
        EXPECT_TRUE(log.contains(expected)) << expected.toStdString() << "\n--- log:\n" << log.toStdString();
    }
    for (const QString& secret :
         {firstCode, wrongCode, secondCode, QString::fromStdString(clipboardText), QString("\nforged line")}) {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString() << "\n--- log:\n" << log.toStdString();
    }
}

TEST(ServiceLog, PrintableEscapesControlsAndBrokenUtf8) {
    EXPECT_EQ(log::printable("plain text · ü"), "plain text · ü");
    EXPECT_EQ(log::printable("a\nb\r\x1b[31m\\"), "a\\x0ab\\x0d\\x1b[31m\\x5c");
    EXPECT_EQ(log::printable(std::string("x\xff\xc3", 3)), "x\\xff\\xc3");
    // An overlong newline, a C1 CSI and a lone surrogate.
    EXPECT_EQ(log::printable("\xc0\x8a|\xc2\x9b|\xed\xa0\x80"), "\\xc0\\x8a|\\xc2\\x9b|\\xed\\xa0\\x80");
}
