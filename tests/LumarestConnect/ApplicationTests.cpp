// The application as people start it: one copy per session, a window that
// closing only hides, a tray that appears after start-up, and a copy that
// finds the port taken ending instead of lingering. The real binary runs on a
// private session bus, with private folders and free ports.

#include "LumarestConnect/ConnectMenuPopover.hpp"
#include "LumarestConnect/LumarestConnectApp.hpp"

#include "TestSupport/ControllerFixture.hpp"
#include "TestSupport/PrivateSystemBus.hpp"
#include "TestSupport/StandInService.hpp"
#include "TestSupport/TestProcess.hpp"

#include <QDBusVariant>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace lumarest;
using namespace lumarest::testing;

namespace {

constexpr const char* listeningLine = "Companion service listening on port ";
constexpr const char* noBus = "unix:path=/nonexistent/lumarest-test-bus";
// What Qt's tray reads the watcher's properties through.
constexpr const char* watcherIntrospection =
    "<interface name=\"org.kde.StatusNotifierWatcher\">"
    "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
    "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
    "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
    "</interface>";

class ApplicationProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        bus = PrivateSystemBus::sharedSession(whyNot);
        if (bus == nullptr)
            GTEST_SKIP() << "no private session bus: " << whyNot;
        ASSERT_TRUE(folder.isValid());
    }

    void TearDown() override {
        for (auto& process : processes)
            stopProcess(*process);
    }

    QProcessEnvironment environment(const QString& sessionBus) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", folder.path());
        env.insert("XDG_DATA_HOME", folder.filePath("data"));
        env.insert("XDG_CONFIG_HOME", folder.filePath("config"));
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionBus);
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", noBus);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LUMAREST_PORT", "0");
        env.insert("LUMAREST_HOOK_PORT", "0");
        env.insert("LUMAREST_LOG", "debug");
        return env;
    }

    // Starts the application and waits until its service listens; its log goes to `log`.
    QProcess& start(const QProcessEnvironment& env) {
        auto& process = *processes.emplace_back(std::make_unique<QProcess>());
        process.setProcessEnvironment(env);
        startChildProcess(process, LUMAREST_APP_PATH, {});
        EXPECT_TRUE(process.waitForStarted(10000));
        EXPECT_TRUE(logShows(process, listeningLine)) << log.toStdString();
        return process;
    }

    bool logShows(QProcess& process, const char* text) {
        return waitUntil([&] {
                   process.waitForReadyRead(50);
                   log += process.readAllStandardError();
                   return log.contains(text) || process.state() == QProcess::NotRunning;
               }) &&
               log.contains(text);
    }

    QString listeningPort() const {
        const auto match = QRegularExpression(QString(listeningLine) + "(\\d+)").match(QString::fromUtf8(log));
        return match.captured(1);
    }

    const PrivateSystemBus* bus = nullptr;
    QTemporaryDir folder;
    QByteArray log;
    std::vector<std::unique_ptr<QProcess>> processes;
};

} // namespace

TEST_F(ApplicationProcesses, ASecondLaunchShowsTheFirstCopyAndEnds) {
    QProcess& first = start(environment(bus->address()));

    const RunResult second = runProgram(LUMAREST_APP_PATH, {}, environment(bus->address()));
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.standardOutput, "Lumarest Connect is already running; its window has been brought up.\n");
    EXPECT_FALSE(second.standardError.contains(listeningLine)) << "the second copy started a service";

    EXPECT_TRUE(logShows(first, "Showing the window")) << log.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(ApplicationProcesses, WithoutASessionBusACopyFindingThePortTakenEnds) {
    QProcess& first = start(environment(noBus));
    const QString port = listeningPort();
    ASSERT_FALSE(port.isEmpty()) << log.toStdString();

    QProcessEnvironment env = environment(noBus);
    env.insert("LUMAREST_PORT", port);
    const RunResult second = runProgram(LUMAREST_APP_PATH, {}, env);
    EXPECT_EQ(second.exitCode, 1) << "the copy without a service lingered or crashed";
    EXPECT_TRUE(second.standardError.contains(
        QString("port %1 is already in use, most likely by another copy of Lumarest Connect").arg(port).toUtf8()))
        << second.standardError.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(ApplicationProcesses, ATrayAppearingAfterStartUpIsPickedUp) {
    const auto xvfb = findProgram("Xvfb");
    if (!xvfb)
        GTEST_SKIP() << "Xvfb is not installed";
    auto& xServer = *processes.emplace_back(std::make_unique<QProcess>());
    startChildProcess(xServer, *xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    QByteArray display;
    ASSERT_TRUE(waitUntil([&] {
                    xServer.waitForReadyRead(50);
                    display += xServer.readAllStandardOutput();
                    return display.contains('\n') || xServer.state() == QProcess::NotRunning;
                }) &&
                display.contains('\n'));

    QProcessEnvironment env = environment(bus->address());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", ":" + QString::fromUtf8(display.trimmed()));
    QProcess& app = start(env);
    ASSERT_TRUE(logShows(app, "No system tray")) << log.toStdString();

    // The panel comes up: a watcher with a host, which the application's icon registers with.
    std::atomic<int> itemsRegistered{0};
    StandInService watcher(
        bus->address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        [&](const QDBusMessage& message, const QDBusConnection& connection) {
            if (message.member() == "RegisterStatusNotifierItem") {
                ++itemsRegistered;
                connection.send(message.createReply());
                return true;
            }
            if (message.member() == "Get" && message.arguments().value(1) == "IsStatusNotifierHostRegistered") {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
                return true;
            }
            if (message.member() == "Get" && message.arguments().value(1) == "ProtocolVersion") {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(0))));
                return true;
            }
            return false;
        },
        watcherIntrospection);
    ASSERT_TRUE(watcher.isRegistered());
    EXPECT_TRUE(waitUntil([&] { return itemsRegistered > 0; })) << "the application never showed a tray icon";
    EXPECT_TRUE(logShows(app, "A system tray appeared")) << log.toStdString();
    stopProcess(app);
}

TEST(LumarestConnectApp, ClosingTheWindowHidesItAndActivateShowsItAgain) {
    ControllerFixture fixture;
    LumarestConnectApp app(fixture.options());
    // The window opens once the look for a tray has found none.
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return app.popover().isVisible(); }));
    ASSERT_FALSE(app.hasTrayIcon()) << "the offscreen platform has no tray";

    app.popover().close();
    EXPECT_FALSE(app.popover().isVisible());
    EXPECT_TRUE(app.controller().isListening()) << "closing the window ended the service";

    app.activate();
    EXPECT_TRUE(app.popover().isVisible());
}
