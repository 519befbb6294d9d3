/*
 * Tests for the companion controller, each building it through ControllerFixture with optional
 * settings (occupied ports, an unreadable identity, a stored mode, a paired-devices file) and then
 * driving it like a phone and a user would. The file helpers read the paired-devices file back as
 * records or raw bytes and list the copies kept aside next to it, so tests can compare disk
 * against pairedDevices(). SmallFileSystem gives the save path a tiny tmpfs in a private mount
 * namespace that can be filled or made read-only, so a save fails with the system's own error.
 * Tests that need files or environment in place write them before their first controller() call,
 * since that call is where the controller starts and reads them.
 */
#include "LumarestConnect/ConnectCompanionController.hpp"

#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "ConnectProtocol/DeviceIdentity.hpp"
#include "Support/Crypto.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

#include "LumarestConnect/ConnectMenuPopover.hpp"

#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/ControllerFixture.hpp"
#include "TestSupport/StandardErrorCapture.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

// Returns an empty list when the file cannot be opened or any exception comes out of parsing or
// reading the records, so a missing, broken or empty file all compare equal to an empty
// pairedDevices().
std::vector<PairedPeerRecord> readPairedDevicesFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<PairedPeerRecord> records;
    try {
        // The parser takes a byte view over the QByteArray's own storage, so bytes must stay alive
        // for the whole parse.
        const auto value = json::parse(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        for (const auto& element : value.as_array())
            records.push_back(PairedPeerRecord::readJson(element.as_object()));
    } catch (const std::exception&) {
        return {};
    }
    return records;
}

// An empty array when the file cannot be opened; tests compare these bytes against the content
// written or saved earlier.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The paired-devices files kept aside next to the file, oldest name first.
QStringList keptAside(const QString& path) {
    const QFileInfo info(path);
    QStringList kept;
    // The suffix after ".unreadable-" is a yyyyMMdd-HHmmss time stamp, so sorting by name with
    // QDir::Name lists the copies oldest first.
    for (const QString& name : info.dir().entryList({info.fileName() + ".unreadable-*"}, QDir::Files, QDir::Name))
        kept.append(info.dir().filePath(name));
    return kept;
}

// A small file system of a test's own: a tmpfs mounted in a mount namespace
// that only a helper process enters, reached through that process's root.
// Filling it or making it read-only lets a save fail for real.
class SmallFileSystem {
public:
    // Nothing when it is mounted, else the reason it could not be (to skip with).
    std::optional<std::string> mount(const QString& mountPoint) {
        // Root is checked before the programs, so a non-root run always skips with that reason.
        if (::geteuid() != 0)
            return "mounting a file system in a private mount namespace needs root";
        for (const char* program : {"unshare", "nsenter", "mount"})
            if (!fixture::findProgram(program))
                return std::string(program) + " is not installed";
        mountPoint_ = mountPoint.toStdString();
        // The script gets the mount point as $0, mounts a 256 KiB tmpfs there, prints the shell's
        // pid as $$ and then execs cat, which keeps that same pid and stays alive, holding the
        // namespace, until its input closes.
        if (!helper_.start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=256k,mode=0700 lumarest-test \"$0\" && echo \"mounted $$\" && "
                            "exec cat",
                            mountPoint_}))
            return "unshare did not start";
        const auto line = helper_.readLine();
        if (!line || !line->starts_with("mounted "))
            return "no tmpfs in a private mount namespace: " + helper_.output();
        // "mounted " is eight characters long, so what remains is the pid that path() and
        // setReadOnly() use.
        pid_ = line->substr(8);
        return std::nullopt;
    }
    // Through /proc/<pid>/root this process sees the helper's namespace, where the tmpfs covers
    // the mount point; in this process's own namespace the same directory stays empty.
    QString path() const { return QString::fromStdString("/proc/" + pid_ + "/root" + mountPoint_); }

    // Writes a filler file until no byte more fits.
    bool fill() {
        QFile filler(path() + "/filler");
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'x');
        // Unbuffered, so each write reaches the file system at once; the loop stops at the first
        // short or failed write.
        while (filler.write(block) == block.size()) {
        }
        // Counts as full only when Qt reports a resource error, so some other write failure does
        // not pass as a full disk.
        return filler.error() == QFileDevice::ResourceError;
    }
    bool unfill() { return QFile::remove(path() + "/filler"); }
    bool setReadOnly(bool readOnly) {
        // nsenter joins the helper's mount namespace to remount the tmpfs; only a zero exit code
        // counts as success.
        return fixture::runProgram(
                   {"nsenter", "-t", pid_, "-m", "mount", "-o", readOnly ? "remount,ro" : "remount,rw", mountPoint_})
                   .exitCode == 0;
    }

private:
    // The running helper keeps the namespace alive; once it ends, path() no longer leads to the
    // tmpfs.
    fixture::ChildProcess helper_;
    std::string mountPoint_;
    std::string pid_;
};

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
    // occupyPort takes the companion port before the controller starts, so its bind fails with
    // EADDRINUSE.
    ControllerFixture fixture(settings);
    auto& c = fixture.controller();
    EXPECT_FALSE(c.isListening());
    EXPECT_FALSE(c.hookServerRunning());
    // The usual cause, another copy, in words, then the system's own account.
    EXPECT_EQ(c.statusMessage(), QString("Setup failed: port %1 is already in use, most likely by another copy of "
                                         "Lumarest Connect (Connection failed: bind(port %1) failed (errno %2))")
                                     .arg(c.port())
                                     .arg(EADDRINUSE));
    // The identity was still read, so the fingerprint has its usual length even though setup
    // failed.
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
    // With no identity the fingerprint shows a single dash instead of a value.
    EXPECT_EQ(c.serverFingerprint(), QString::fromUtf8("\u2014"));
    EXPECT_FALSE(c.isListening());
    EXPECT_FALSE(c.hookServerRunning());
    c.startPairing(); // no server: nothing happens
    EXPECT_FALSE(c.activePairingCode().has_value());
}

TEST(ConnectCompanionController, UnreadablePairedDevicesFileIsKeptAsideAndLogged) {
    const QByteArray truncated = R"([{"deviceId":"8C2D1E4A","displayName":"Ada's iPhone","publicKeyData":"BOq1)";
    const QByteArray earlier = "kept at an earlier start";
    // No file, an empty file, an object instead of an array, text that is not JSON, a record with
    // a wrong field type, and a record cut off halfway.
    for (const auto& content : {std::optional<QByteArray>(), std::optional<QByteArray>(""),
                                std::optional<QByteArray>("{}"), std::optional<QByteArray>("not json"),
                                std::optional<QByteArray>("[{\"deviceId\":1}]"), std::optional(truncated)}) {
        SCOPED_TRACE(content ? content->toStdString() : "no file");
        StandardErrorCapture capture;
        ControllerFixture::Settings settings;
        settings.pairedDevicesFile = content;
        ControllerFixture fixture(settings);
        const QString path = ConnectCompanionController::pairedDevicesPath();
        // Files kept at earlier starts, under the names this start may pick.
        QStringList earlierNames;
        if (content) {
            const QDateTime now = QDateTime::currentDateTime();
            // Copies stamped now, now+1s and now+2s take the names a start within those seconds
            // would pick, so the controller must choose another name rather than overwrite one.
            for (int second = 0; second < 3; ++second) {
                earlierNames.append(path + ".unreadable-" + now.addSecs(second).toString("yyyyMMdd-HHmmss"));
                QFile file(earlierNames.back());
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(earlier);
            }
        }
        auto& c = fixture.controller();
        EXPECT_TRUE(c.isListening());
        EXPECT_TRUE(c.pairedDevices().empty());
        const QString log = QString::fromUtf8(capture.text());
        QStringList kept = keptAside(path);
        // Each earlier copy must still hold its own bytes; dropping them from the list leaves only
        // what this start kept.
        for (const QString& name : earlierNames) {
            EXPECT_EQ(fileBytes(name), earlier);
            kept.removeOne(name);
        }
        if (!content) {
            // A missing file is an empty list, silently.
            EXPECT_TRUE(kept.isEmpty());
            EXPECT_FALSE(log.contains("cannot be read")) << log.toStdString();
            continue;
        }
        // The file stays as it is until the next save, and its bytes are kept
        // under a name of their own that the log gives.
        EXPECT_EQ(fileBytes(path), *content);
        ASSERT_EQ(kept.size(), 1) << kept.join(", ").toStdString();
        EXPECT_EQ(fileBytes(kept[0]), *content);
        EXPECT_TRUE(log.contains(QString("Paired devices file %1 cannot be read (").arg(path))) << log.toStdString();
        EXPECT_TRUE(log.contains(QString("it is kept as %1\n").arg(kept[0]))) << log.toStdString();

        // Another start before any save keeps no second copy.
        fixture.destroyController();
        auto& again = fixture.controller();
        // The second start adds nothing, so the total stays at this start's single copy plus the
        // three earlier ones.
        EXPECT_EQ(keptAside(path).size(), kept.size() + earlierNames.size());

        // The next save replaces the file; the kept bytes stay.
        again.startPairing();
        ASSERT_TRUE(again.activePairingCode().has_value());
        auto device = fixture.pairDevice("Ada's iPhone", *again.activePairingCode());
        ASSERT_TRUE(fixture.waitFor([&] { return readPairedDevicesFile(path).size() == 1; }));
        EXPECT_EQ(fileBytes(kept[0]), *content);
    }
}

TEST(ConnectCompanionController, AFailedSaveLeavesThePairedDevicesFileWholeAndSaysSo) {
    struct Case {
        const char* name;
        std::function<bool(SmallFileSystem&)> fail;
        std::function<bool(SmallFileSystem&)> recover;
        QString reason;
    };
    // Each fail step makes the next save fail with the given system message; recover undoes it so
    // later saves work again.
    const Case cases[] = {
        {"full disk", [](SmallFileSystem& disk) { return disk.fill(); },
         [](SmallFileSystem& disk) { return disk.unfill(); }, "No space left on device"},
        {"read-only folder", [](SmallFileSystem& disk) { return disk.setReadOnly(true); },
         [](SmallFileSystem& disk) { return disk.setReadOnly(false); }, "Read-only file system"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        QTemporaryDir mountPoint;
        ASSERT_TRUE(mountPoint.isValid());
        SmallFileSystem disk;
        // Skips the whole test on the first case when not root or a program is missing.
        if (const auto whyNot = disk.mount(mountPoint.path()))
            GTEST_SKIP() << *whyNot;
        StandardErrorCapture capture;
        ControllerFixture fixture;
        // Set after the fixture is built but before controller(), so pairedDevicesPath() resolves
        // inside the tmpfs, as the next assertion checks.
        qputenv("XDG_DATA_HOME", (disk.path() + "/data").toUtf8());
        auto& c = fixture.controller();
        auto popover = std::make_unique<ConnectMenuPopover>(c);
        const QString path = ConnectCompanionController::pairedDevicesPath();
        ASSERT_TRUE(path.startsWith(disk.path()));

        c.startPairing();
        ASSERT_TRUE(c.activePairingCode().has_value());
        auto device = fixture.pairDevice("Ada's iPhone", *c.activePairingCode());
        // Waiting for the file as well as the session makes sure saved holds a complete first
        // save.
        ASSERT_TRUE(
            fixture.waitFor([&] { return c.connectedDeviceCount() == 1 && readPairedDevicesFile(path).size() == 1; }));
        const QByteArray saved = fileBytes(path);

        // The device connects again and its list is saved: that fails now.
        ASSERT_TRUE(test.fail(disk));
        const auto reconnect = [&] { device->connect(fixture.connectTcp(c.port()), std::nullopt, std::nullopt, 10s); };
        reconnect();
        const QString line = "Could not save paired devices: " + test.reason;
        // The transfer line carries the error text; printing the current line helps when the wait
        // times out.
        ASSERT_TRUE(fixture.waitFor([&] { return c.lastTransferSummary() == line; }))
            << c.lastTransferSummary().value_or("(none)").toStdString();
        // The failed save left the earlier file byte for byte, neither truncated nor half written.
        EXPECT_EQ(fileBytes(path), saved);
        EXPECT_EQ(popover->findChild<QLabel*>("transferLabel")->text(), line);
        const QString log = QString::fromUtf8(capture.text());
        EXPECT_TRUE(log.contains(QString("Could not save paired devices to %1: %2").arg(path, test.reason)))
            << log.toStdString();

        // A clipboard transfer meanwhile leaves the line to the failure: an
        // alert posted after it shows that its summary has been handled.
        ControllerFixture::offMain([&] { return device->setRemoteClipboard("copied meanwhile", 10s); });
        ControllerFixture::postToHook(c.hookPort(), R"({"title":"After","body":"the transfer"})");
        ASSERT_TRUE(fixture.waitFor([&] { return c.lastAlertSummary() == QString("After: the transfer"); }));
        EXPECT_EQ(c.lastTransferSummary(), line);

        // Once a save succeeds again the line no longer says it failed.
        ASSERT_TRUE(test.recover(disk));
        reconnect();
        ASSERT_TRUE(fixture.waitFor([&] { return !c.lastTransferSummary().has_value(); }));
        // After recovery the file holds exactly the in-memory list again.
        EXPECT_EQ(readPairedDevicesFile(path), c.pairedDevices());

        // And the device is still paired after a restart.
        device->disconnect();
        // The popover refers to the controller, so it goes before the controller does.
        popover.reset();
        fixture.destroyController();
        // controller() after destroyController() makes a new controller that reads the file saved
        // after recovery.
        ASSERT_EQ(fixture.controller().pairedDevices().size(), 1u);
        EXPECT_EQ(fixture.controller().pairedDevices()[0].displayName(), "Ada's iPhone");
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
        // encodeName gives the local 8-bit path that chmod and stat need.
        const QByteArray path = QFile::encodeName(ConnectCompanionController::pairedDevicesPath());
        if (existing) {
            // Widened after the start, so the file on disk is open to others until the save that
            // pairing triggers.
            ASSERT_EQ(::chmod(path.constData(), 0644), 0);
        }
        c.startPairing();
        ASSERT_TRUE(c.activePairingCode().has_value());
        auto device = fixture.pairDevice("Ada's iPhone", *c.activePairingCode());
        ASSERT_TRUE(fixture.waitFor(
            [&] { return readPairedDevicesFile(ConnectCompanionController::pairedDevicesPath()).size() == 1; }));
        struct stat status {};
        ASSERT_EQ(::stat(path.constData(), &status), 0);
        // Only the permission bits are compared, so the file type bits in st_mode do not matter.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << (existing ? "existing file" : "new file");
    }
}

TEST(ConnectCompanionController, StoredKeepAwakeModeRules) {
    struct Case {
        QString stored;
        KeepAwakeMode expected;
        QString storedAfter;
    };
    // Stored values are never rewritten at start-up, including the differently spelled ones that
    // read as alwaysOn.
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
    // Assigning the current mode still writes its name to the settings but emits no change signal.
    c.setKeepAwakeMode(KeepAwakeMode::alwaysOn);
    EXPECT_EQ(modeChanges.count(), 0);
    EXPECT_EQ(QSettings(fixture.settingsPath(), QSettings::IniFormat).value("lumarest.keepAwakeMode").toString(),
              "Always Awake");
    c.setKeepAwakeMode(KeepAwakeMode::whileConnected);
    EXPECT_EQ(modeChanges.count(), 1);
    // whileConnected with no device connected keeps the machine free to sleep.
    EXPECT_FALSE(c.isKeepAwakeActive()); // nobody connected
    c.setKeepAwakeMode(KeepAwakeMode::off);
    EXPECT_FALSE(c.isKeepAwakeActive());
}

TEST(ConnectCompanionController, PairingCountdownRunsDownAndRestarts) {
    ControllerFixture::Settings settings;
    // A short tick makes the 120-second countdown run out within the test.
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
    // Waiting for the code to expire shows that the restarted countdown reaches zero and clears
    // the code.
    ASSERT_TRUE(fixture.waitFor([&] { return !c.activePairingCode().has_value(); }));
    EXPECT_EQ(c.pairingSecondsRemaining(), 0);
    const int seen = ticks.count();
    // A predicate that never holds turns waitFor into a 50 ms wait while events are processed, so
    // a tick still running would show up in the count.
    fixture.waitFor([] { return false; }, 50ms);
    EXPECT_EQ(ticks.count(), seen); // the countdown ended

    c.startPairing();
    // Cancelling clears the code and stops the countdown at once; the later wait shows no tick
    // brings it back.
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
    // A successful pairing uses up the code.
    EXPECT_FALSE(c.activePairingCode().has_value());
    ASSERT_EQ(c.pairedDevices().size(), 1u);
    EXPECT_EQ(c.pairedDevices()[0].displayName(), "Ada's iPhone");
    EXPECT_EQ(readPairedDevicesFile(ConnectCompanionController::pairedDevicesPath()), c.pairedDevices());

    // Device → Mac: verified and written to the system clipboard.
    const std::string text = "h\xC3\xA9llo \xE2\x9C\x93 from the phone";
    // offMain runs the blocking device call off the main thread, so the controller's event loop
    // stays free to answer it.
    ControllerFixture::offMain([&] { return device->setRemoteClipboard(text, 10s); });
    ASSERT_TRUE(fixture.waitFor([&] { return c.lastTransferSummary().has_value(); }));
    // The size shown is the text's length in UTF-8 bytes, formatted by the current locale with one
    // decimal.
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
    // If the first ping was still answered, the next one must fail; a failing first ping already
    // shows the session ended.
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

    // Destroying the controller closes the open session, so the device's next request throws.
    fixture.destroyController();
    EXPECT_ANY_THROW(ControllerFixture::offMain([&] { return device->ping(10s); }));
}

TEST(ConnectCompanionController, RefusedDeviceShowsInTheTransferLine) {
    ControllerFixture fixture;
    auto& c = fixture.controller();
    c.startPairing();
    // Picks whichever of the two codes differs from the active one, so the pairing always uses a
    // wrong code.
    const QString wrong = *c.activePairingCode() == "000000" ? QString("000001") : QString("000000");
    // The refused pairing throws on the device side while the controller names the refused device
    // in the transfer line.
    EXPECT_THROW(fixture.pairDevice("Mallory's Pad", wrong), ConnectProtocolError);
    ASSERT_TRUE(fixture.waitFor([&] { return c.lastTransferSummary().has_value(); }));
    EXPECT_EQ(*c.lastTransferSummary(), "Blocked unauthorized connection from Mallory's Pad");
}

TEST(ConnectCompanionController, TestAlertAndAccessibilityPrompt) {
    ControllerFixture fixture;
    auto& c = fixture.controller();
    c.sendTestAgentAlert();
    // The test alert sets the summary before returning, so no wait is needed.
    EXPECT_EQ(c.lastAlertSummary(), QString("Lumarest Test Alert: Your remote AI coding agent is ready for review."));
    c.requestAccessibilityPermission();
    // Asking for permission does not change the trusted state in the test environment.
    EXPECT_FALSE(c.accessibilityTrusted());
}
