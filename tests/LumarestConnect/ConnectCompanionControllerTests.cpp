#include "LumarestConnect/ConnectCompanionController.hpp"

#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "ConnectProtocol/DeviceIdentity.hpp"
#include "Support/Crypto.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

#include "TestSupport/ControllerFixture.hpp"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

std::vector<PairedPeerRecord> readPairedDevicesFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<PairedPeerRecord> records;
    const auto value = json::parse(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    for (const auto& element : value.as_array())
        records.push_back(PairedPeerRecord::readJson(element.as_object()));
    return records;
}

} // namespace

TEST(ConnectCompanionController, LabelsLocalAddresses) {
    EXPECT_EQ(ConnectCompanionController::labelledAddresses(
                  {"169.254.1.2", "100.64.0.1", "100.1.2.3", "10.0.0.5", "192.168.1.20", "10.0.0.5"}),
              QStringList({"Tailscale: 100.64.0.1", "Tailscale: 100.1.2.3", "LAN: 10.0.0.5", "LAN: 192.168.1.20",
                           "LAN: 10.0.0.5"}));
}

TEST(ConnectCompanionController, StartsListeningWithHookAndIdentity) {
    ControllerFixture fixture;
    auto& c = fixture.controller();
    EXPECT_TRUE(c.isListening());
    EXPECT_NE(c.port(), 0);
    EXPECT_EQ(c.statusMessage(), QString("Listening on port %1 (LAN & Tailscale)").arg(c.port()));
    EXPECT_TRUE(c.hookServerRunning());
    EXPECT_EQ(c.serverFingerprint().size(), 23);
    EXPECT_EQ(c.keepAwakeMode(), KeepAwakeMode::alwaysOn);
    EXPECT_FALSE(c.activePairingCode().has_value());
    EXPECT_TRUE(c.pairedDevices().empty());
    // Nothing stored: the default mode is not written at start-up.
    EXPECT_FALSE(QSettings(fixture.settingsPath(), QSettings::IniFormat).contains("lumarest.keepAwakeMode"));
}

TEST(ConnectCompanionController, CompanionPortTakenFailsSetup) {
    ControllerFixture::Settings settings;
    settings.occupyPort = true;
    ControllerFixture fixture(settings);
    auto& c = fixture.controller();
    EXPECT_FALSE(c.isListening());
    EXPECT_FALSE(c.hookServerRunning());
    // The usual cause, another copy, in words, then the system's own account.
    EXPECT_EQ(c.statusMessage(), QString("Setup failed: port %1 is already in use, most likely by another copy of "
                                         "Lumarest Connect (Connection failed: bind(port %1) failed (errno %2))")
                                     .arg(c.port())
                                     .arg(EADDRINUSE));
    EXPECT_TRUE(c.companionPortInUse());
    EXPECT_EQ(c.serverFingerprint().size(), 23);
}

TEST(ConnectCompanionController, HookPortTakenLeavesTheRestRunning) {
    ControllerFixture::Settings settings;
    settings.occupyHookPort = true;
    ControllerFixture fixture(settings);
    EXPECT_TRUE(fixture.controller().isListening());
    EXPECT_FALSE(fixture.controller().hookServerRunning());
}

TEST(ConnectCompanionController, UnreadableIdentityFailsSetup) {
    ControllerFixture::Settings settings;
    settings.identityUnreadable = true;
    ControllerFixture fixture(settings);
    auto& c = fixture.controller();
    EXPECT_TRUE(c.statusMessage().startsWith("Setup failed: ")) << c.statusMessage().toStdString();
    EXPECT_EQ(c.serverFingerprint(), QString::fromUtf8("\u2014"));
    EXPECT_FALSE(c.isListening());
    EXPECT_FALSE(c.hookServerRunning());
    c.startPairing(); // no server: nothing happens
    EXPECT_FALSE(c.activePairingCode().has_value());
}

TEST(ConnectCompanionController, InvalidPairedDevicesFileCountsAsEmptyAndIsLeftAlone) {
    for (const QByteArray& content : {QByteArray("{}"), QByteArray("not json"), QByteArray("[{\"deviceId\":1}]")}) {
        ControllerFixture::Settings settings;
        settings.pairedDevicesFile = content;
        ControllerFixture fixture(settings);
        EXPECT_TRUE(fixture.controller().isListening());
        EXPECT_TRUE(fixture.controller().pairedDevices().empty());
        QFile file(ConnectCompanionController::pairedDevicesPath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), content);
    }
}

TEST(ConnectCompanionController, PairedDevicesFileIsPrivateItself) {
    // A file left readable by others (as earlier versions wrote it) turns
    // private at the next save, as does a new one.
    for (const bool existing : {true, false}) {
        ControllerFixture::Settings settings;
        if (existing)
            settings.pairedDevicesFile = QByteArray("[]");
        ControllerFixture fixture(settings);
        auto& c = fixture.controller();
        const QByteArray path = QFile::encodeName(ConnectCompanionController::pairedDevicesPath());
        if (existing) {
            ASSERT_EQ(::chmod(path.constData(), 0644), 0);
        }
        c.startPairing();
        ASSERT_TRUE(c.activePairingCode().has_value());
        auto device = fixture.pairDevice("Ada's iPhone", *c.activePairingCode());
        ASSERT_TRUE(fixture.waitFor(
            [&] { return readPairedDevicesFile(ConnectCompanionController::pairedDevicesPath()).size() == 1; }));
        struct stat status {};
        ASSERT_EQ(::stat(path.constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << (existing ? "existing file" : "new file");
    }
}

TEST(ConnectCompanionController, StoredKeepAwakeModeRules) {
    struct Case {
        QString stored;
        KeepAwakeMode expected;
        QString storedAfter;
    };
    const Case cases[] = {
        {"While Connected", KeepAwakeMode::whileConnected, "While Connected"},
        {"Off", KeepAwakeMode::off, "Off"},
        {"always awake", KeepAwakeMode::alwaysOn, "always awake"},
        {"Always  Awake", KeepAwakeMode::alwaysOn, "Always  Awake"},
    };
    for (const auto& test : cases) {
        ControllerFixture::Settings settings;
        settings.storedMode = test.stored;
        ControllerFixture fixture(settings);
        EXPECT_EQ(fixture.controller().keepAwakeMode(), test.expected) << test.stored.toStdString();
        EXPECT_EQ(QSettings(fixture.settingsPath(), QSettings::IniFormat).value("lumarest.keepAwakeMode").toString(),
                  test.storedAfter);
    }
}

TEST(ConnectCompanionController, KeepAwakeModeAssignmentAlwaysStoresAndNotifiesOnlyOnChange) {
    ControllerFixture fixture;
    auto& c = fixture.controller();
    QSignalSpy modeChanges(&c, &ConnectCompanionController::keepAwakeModeChanged);
    c.setKeepAwakeMode(KeepAwakeMode::alwaysOn);
    EXPECT_EQ(modeChanges.count(), 0);
    EXPECT_EQ(QSettings(fixture.settingsPath(), QSettings::IniFormat).value("lumarest.keepAwakeMode").toString(),
              "Always Awake");
    c.setKeepAwakeMode(KeepAwakeMode::whileConnected);
    EXPECT_EQ(modeChanges.count(), 1);
    EXPECT_FALSE(c.isKeepAwakeActive()); // nobody connected
    c.setKeepAwakeMode(KeepAwakeMode::off);
    EXPECT_FALSE(c.isKeepAwakeActive());
}

TEST(ConnectCompanionController, PairingCountdownRunsDownAndRestarts) {
    ControllerFixture::Settings settings;
    settings.countdownTick = 5ms;
    ControllerFixture fixture(settings);
    auto& c = fixture.controller();
    QSignalSpy ticks(&c, &ConnectCompanionController::pairingSecondsRemainingChanged);

    c.startPairing();
    ASSERT_TRUE(c.activePairingCode().has_value());
    EXPECT_EQ(c.activePairingCode()->size(), 6);
    EXPECT_EQ(c.pairingSecondsRemaining(), 120);
    ASSERT_TRUE(fixture.waitFor([&] { return c.pairingSecondsRemaining() < 100; }));

    // Pressing pair again restarts at 120 with a new code from the server.
    c.startPairing();
    EXPECT_EQ(c.pairingSecondsRemaining(), 120);
    ASSERT_TRUE(fixture.waitFor([&] { return !c.activePairingCode().has_value(); }));
    EXPECT_EQ(c.pairingSecondsRemaining(), 0);
    const int seen = ticks.count();
    fixture.waitFor([] { return false; }, 50ms);
    EXPECT_EQ(ticks.count(), seen); // the countdown ended

    c.startPairing();
    c.cancelPairing();
    EXPECT_FALSE(c.activePairingCode().has_value());
    EXPECT_EQ(c.pairingSecondsRemaining(), 0);
    fixture.waitFor([] { return false; }, 50ms);
    EXPECT_EQ(c.pairingSecondsRemaining(), 0);
}

TEST(ConnectCompanionController, DevicePairsTransfersReceivesAlertsAndIsRevoked) {
    ControllerFixture fixture;
    auto& c = fixture.controller();
    c.setKeepAwakeMode(KeepAwakeMode::whileConnected);

    c.startPairing();
    ASSERT_TRUE(c.activePairingCode().has_value());
    auto device = fixture.pairDevice("Ada's iPhone", *c.activePairingCode());
    ASSERT_TRUE(fixture.waitFor([&] { return c.connectedDeviceCount() == 1; }));
    EXPECT_FALSE(c.activePairingCode().has_value());
    ASSERT_EQ(c.pairedDevices().size(), 1u);
    EXPECT_EQ(c.pairedDevices()[0].displayName(), "Ada's iPhone");
    EXPECT_EQ(readPairedDevicesFile(ConnectCompanionController::pairedDevicesPath()), c.pairedDevices());

    // Device → Mac: verified and written to the system clipboard.
    const std::string text = "h\xC3\xA9llo \xE2\x9C\x93 from the phone";
    ControllerFixture::offMain([&] { return device->setRemoteClipboard(text, 10s); });
    ASSERT_TRUE(fixture.waitFor([&] { return c.lastTransferSummary().has_value(); }));
    EXPECT_EQ(*c.lastTransferSummary(),
              QString::fromUtf8("iPhone \u2192 Mac \u00B7 ") +
                  QLocale().formattedDataSize(text.size(), 1, QLocale::DataSizeTraditionalFormat) + " verified");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), text);

    // Mac → device.
    QGuiApplication::clipboard()->setText(QStringLiteral("from the Mac"));
    const auto content = ControllerFixture::offMain([&] { return device->getRemoteClipboard(std::nullopt, 0, 10s); });
    EXPECT_EQ(content.text, std::optional<std::string>("from the Mac"));
    ASSERT_TRUE(
        fixture.waitFor([&] { return c.lastTransferSummary()->startsWith(QString::fromUtf8("Mac \u2192 iPhone")); }));

    // An alert posted to the hook reaches the popover line and the device.
    const std::string reply =
        ControllerFixture::postToHook(c.hookPort(), R"({"title":"Agent Ready","body":"Waiting for your review"})");
    EXPECT_EQ(reply.size(), 103u);
    ASSERT_TRUE(
        fixture.waitFor([&] { return c.lastAlertSummary() == QString("Agent Ready: Waiting for your review"); }));
    ASSERT_TRUE(fixture.waitFor([&] {
        const auto alerts = ControllerFixture::offMain([&] { return device->fetchAgentAlerts(std::nullopt, 10s); });
        return !alerts.empty() && alerts.back().title == "Agent Ready";
    }));

    // Revocation: the list empties at once; a session already waiting for its
    // next request answers that one, then ends. Whether the session had got
    // back to its wait when the revocation came is up to the scheduler, so at
    // most one more request may be answered.
    c.revoke(c.pairedDevices()[0]);
    EXPECT_TRUE(c.pairedDevices().empty());
    EXPECT_TRUE(readPairedDevicesFile(ConnectCompanionController::pairedDevicesPath()).empty());
    const auto pingAnswered = [&] {
        try {
            ControllerFixture::offMain([&] { return device->ping(10s); });
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    if (pingAnswered()) {
        EXPECT_FALSE(pingAnswered());
    }
    ASSERT_TRUE(fixture.waitFor([&] { return c.connectedDeviceCount() == 0; }));
}

TEST(ConnectCompanionController, SessionsEndWithTheController) {
    ControllerFixture fixture;
    auto& c = fixture.controller();
    c.startPairing();
    ASSERT_TRUE(c.activePairingCode().has_value());
    auto device = fixture.pairDevice("Ada's iPhone", *c.activePairingCode());
    ASSERT_TRUE(fixture.waitFor([&] { return c.connectedDeviceCount() == 1; }));
    EXPECT_NO_THROW(ControllerFixture::offMain([&] { return device->ping(10s); }));

    fixture.destroyController();
    EXPECT_ANY_THROW(ControllerFixture::offMain([&] { return device->ping(10s); }));
}

TEST(ConnectCompanionController, RefusedDeviceShowsInTheTransferLine) {
    ControllerFixture fixture;
    auto& c = fixture.controller();
    c.startPairing();
    const QString wrong = *c.activePairingCode() == "000000" ? QString("000001") : QString("000000");
    EXPECT_THROW(fixture.pairDevice("Mallory's Pad", wrong), ConnectProtocolError);
    ASSERT_TRUE(fixture.waitFor([&] { return c.lastTransferSummary().has_value(); }));
    EXPECT_EQ(*c.lastTransferSummary(), "Blocked unauthorized connection from Mallory's Pad");
}

TEST(ConnectCompanionController, TestAlertAndAccessibilityPrompt) {
    ControllerFixture fixture;
    auto& c = fixture.controller();
    c.sendTestAgentAlert();
    EXPECT_EQ(c.lastAlertSummary(), QString("Lumarest Test Alert: Your remote AI coding agent is ready for review."));
    c.requestAccessibilityPermission();
    EXPECT_FALSE(c.accessibilityTrusted());
}
