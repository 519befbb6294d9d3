// The application as people start it: one copy per session, a window that
// closing only hides, a tray that appears after start-up, and a copy that
// finds the port taken ending instead of lingering. The real binary runs on a
// private session bus, with private folders and free ports.

#include "LumarestConnect/ConnectMenuPopover.hpp"
#include "LumarestConnect/LumarestConnectApp.hpp"

#include "TestSupport/ControllerFixture.hpp"
#include "TestSupport/DesktopSession.hpp"
#include "TestSupport/FakeLogin1.hpp"
#include "TestSupport/PrivateSystemBus.hpp"
#include "TestSupport/StandInService.hpp"
#include "TestSupport/TestProcess.hpp"

#include <QDBusVariant>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* listeningLine = "Companion service listening on port ";
// The stalls the tests below look for are a desktop service's own timeout,
// seconds long. The usual pace is measured in the same run against services
// that answer (on a loaded machine it reaches a second), and a stall is what
// goes this far beyond it.
constexpr auto stallMargin = 2s;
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

    // Asks the copy on the bus to show itself 40 times, 100 ms apart (over two
    // tray polls and a portal call's timeout), and returns the slowest answer.
    static std::chrono::milliseconds slowestShow(const QString& sessionBus) {
        auto slowest = std::chrono::steady_clock::duration::zero();
        {
            QDBusConnection caller = QDBusConnection::connectToBus(sessionBus, "show-caller");
            EXPECT_TRUE(caller.isConnected());
            for (int i = 0; i < 40; ++i) {
                const auto asked = std::chrono::steady_clock::now();
                const QDBusMessage reply =
                    caller.call(QDBusMessage::createMethodCall("app.lumarest.Connect", "/app/lumarest/Connect",
                                                               "app.lumarest.Connect", "Show"),
                                QDBus::Block, 10000);
                slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
                EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
                std::this_thread::sleep_for(100ms);
            }
        }
        QDBusConnection::disconnectFromBus("show-caller");
        return std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
    }

    struct Pace {
        std::chrono::milliseconds start;
        std::chrono::milliseconds slowestShow;
    };

    // Starts the application, times its start and its slowest Show, and stops it.
    Pace measure(const QProcessEnvironment& env, const QString& sessionBus) {
        const auto started = std::chrono::steady_clock::now();
        QProcess& app = start(env);
        const auto startTook =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const Pace pace{startTook, slowestShow(sessionBus)};
        stopProcess(app);
        return pace;
    }

    // Neither the start nor any Show stalled beyond the usual pace.
    static void expectNoStall(const Pace& pace, const Pace& usual, const std::string& what) {
        EXPECT_LT(pace.start, usual.start + stallMargin)
            << what << ": started in " << pace.start.count() << " ms, usually " << usual.start.count() << " ms";
        EXPECT_LT(pace.slowestShow, usual.slowestShow + stallMargin)
            << what << ": Show took up to " << pace.slowestShow.count() << " ms, usually up to "
            << usual.slowestShow.count() << " ms";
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
    // Nothing listens at the address: no bus, not a silent one to be left alone.
    EXPECT_TRUE(log.contains("No session bus: running without the single-instance check")) << log.toStdString();
    EXPECT_FALSE(log.contains("The session bus did not answer")) << log.toStdString();

    QProcessEnvironment env = environment(noBus);
    env.insert("LUMAREST_PORT", port);
    // logind answers this copy: it must not be asked.
    std::string whyNot;
    const PrivateSystemBus* systemBus = PrivateSystemBus::shared(whyNot);
    std::optional<FakeLogin1> login1;
    if (systemBus) {
        login1.emplace(systemBus->address());
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", systemBus->address());
    }
    const RunResult second = runProgram(LUMAREST_APP_PATH, {}, env);
    EXPECT_EQ(second.exitCode, 1) << "the copy without a service lingered or crashed";
    EXPECT_TRUE(second.standardError.contains(
        QString("port %1 is already in use, most likely by another copy of Lumarest Connect").arg(port).toUtf8()))
        << second.standardError.toStdString();
    EXPECT_FALSE(second.standardError.contains("the popover opens as a window")) << "the copy showed its window";
    if (login1) {
        EXPECT_TRUE(login1->calls().empty()) << "the copy asked for a keep-awake lock";
    }
    EXPECT_EQ(first.state(), QProcess::Running);
}

// Desktop services that take a call and never answer: the port is there at
// once and Show is answered at its usual pace. Each service on its own, so a
// stall is traced to the one that caused it; on X11 (the tray watcher is
// polled there) when Xvfb is at hand. The accessibility launcher is tried
// off-display: on X11 Qt's own accessibility bridge reads the launcher's
// switch with blocking calls of its own, which no code of ours can avoid.
TEST_F(ApplicationProcesses, AServiceThatNeverAnswersHoldsUpNothing) {
    const auto xvfb = findProgram("Xvfb");
    QString display;
    if (xvfb) {
        auto& xServer = *processes.emplace_back(std::make_unique<QProcess>());
        startChildProcess(xServer, *xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        ASSERT_TRUE(xServer.waitForReadyRead(20000));
        display = ":" + QString::fromUtf8(xServer.readLine().trimmed());
    }
    const auto silent = [](const QDBusMessage&, const QDBusConnection&) { return true; };
    const struct {
        const char* name;
        const char* path;
        bool onX11;
    } services[] = {
        {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", true},
        {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", true},
        {"org.a11y.Bus", "/org/a11y/bus", false},
    };
    for (const auto& service : services) {
        QProcessEnvironment env = environment(bus->address());
        if (service.onX11 && !display.isEmpty()) {
            env.insert("QT_QPA_PLATFORM", "xcb");
            env.insert("DISPLAY", display);
        }
        log.clear();
        const Pace usual = measure(env, bus->address());
        StandInService hung(bus->address(), service.name, service.path, silent);
        ASSERT_TRUE(hung.isRegistered()) << service.name;
        log.clear();
        expectNoStall(measure(env, bus->address()), usual, service.name);
    }
}

// The desktop's accessibility switched on and its bus daemon stopped: the
// service starts and the window answers at once (off-display, see above).
TEST_F(ApplicationProcesses, AStoppedAccessibilityBusHoldsUpNothing) {
    DesktopSession desktop(DesktopSession::Settings{false, true});
    if (!desktop.whyNot().empty())
        GTEST_SKIP() << desktop.whyNot();
    const Pace usual = measure(environment(desktop.sessionBusAddress()), desktop.sessionBusAddress());
    ASSERT_TRUE(desktop.freeze(DesktopSession::Part::accessibilityBus, true));
    log.clear();
    expectNoStall(measure(environment(desktop.sessionBusAddress()), desktop.sessionBusAddress()), usual,
                  "a stopped accessibility bus");
}

// A system bus whose daemon has stopped: the kernel queues the connection
// and nothing ever answers. Start-up takes a keep-awake lock, logind's
// simply does not come, and the window answers at once.
TEST_F(ApplicationProcesses, AStoppedSystemBusHoldsUpNothing) {
    const QByteArray path = folder.filePath("system_bus_socket").toUtf8();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);

    const Pace usual = measure(environment(bus->address()), bus->address());
    QProcessEnvironment env = environment(bus->address());
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QString::fromUtf8(path));
    log.clear();
    expectNoStall(measure(env, bus->address()), usual, "a stopped system bus");
    ::close(listener);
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

// A session bus whose daemon has stopped: start-up gives it two seconds,
// then runs without it (no single-instance name, no tray on the bus) and
// says so; the window still comes up.
TEST_F(ApplicationProcesses, AStoppedSessionBusIsLeftAloneAfterTwoSeconds) {
    QProcess busDaemon;
    const auto address = startBusDaemon(busDaemon, writePrivateBusConfig(folder.path()));
    if (!address)
        GTEST_SKIP() << "dbus-daemon did not start a private bus";
    const auto daemon = static_cast<pid_t>(busDaemon.processId());
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    QProcess& app = start(environment(*address));
    EXPECT_TRUE(log.contains("The session bus did not answer")) << log.toStdString();
    EXPECT_TRUE(logShows(app, "No system tray: the popover opens as a window")) << log.toStdString();
    const int companion = ControllerFixture::connectLoopback(static_cast<std::uint16_t>(listeningPort().toUInt()));
    EXPECT_GE(companion, 0) << "the companion port does not answer";
    if (companion >= 0)
        ::close(companion);
    stopProcess(app);
    ::kill(daemon, SIGCONT);
    stopProcess(busDaemon);
}

// A logout, `systemctl --user stop` or Ctrl-C: the service stops in order, as
// at Quit, and the process ends with status 0.
TEST_F(ApplicationProcesses, ASignalQuitsAsQuitDoes) {
    const struct {
        int number;
        const char* name;
    } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& signal : signals) {
        log.clear();
        QProcess& app = start(environment(bus->address()));
        ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), signal.number), 0);
        EXPECT_TRUE(app.waitForFinished(60000)) << signal.name << ": hung at quit";
        log += app.readAllStandardError();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << signal.name << ": ended by the signal\n"
                                                          << log.toStdString();
        EXPECT_EQ(app.exitCode(), 0) << signal.name << "\n" << log.toStdString();
        EXPECT_TRUE(log.contains(QByteArray("Quitting on ") + signal.name)) << log.toStdString();
        EXPECT_FALSE(log.contains("Sanitizer")) << log.toStdString();
    }
}

// A second signal while the first one's stop runs ends the process at once.
// The process is held stopped while both arrive, so the second always comes
// before the stop can have ended.
TEST_F(ApplicationProcesses, ASecondSignalWhileQuittingEndsTheProcess) {
    QProcess& app = start(environment(bus->address()));
    const auto pid = static_cast<pid_t>(app.processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(app.waitForFinished(60000)) << "the second signal did not end it";
    log += app.readAllStandardError();
    EXPECT_EQ(app.exitStatus(), QProcess::CrashExit) << log.toStdString();
    EXPECT_TRUE(log.contains("a second signal while quitting")) << log.toStdString();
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
