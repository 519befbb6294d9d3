// The application as people start it: one copy per session, a window that
// closing only hides, a tray that appears after start-up, and a copy that
// finds the port taken ending instead of lingering. The real binary runs on a
// private session bus, with private folders and free ports.

#include "LumarestConnect/ConnectMenuPopover.hpp"
#include "LumarestConnect/LumarestConnectApp.hpp"
#include "LumarestConnect/Platform/TrayWatcher.hpp"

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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* listeningLine = "Companion service listening on port ";
// Start-up's last word from the desktop services: the keep-awake lock held or
// refused, once the portal and logind have answered or timed out.
constexpr const char* keepAwakeLine = "Keep-awake ";
// Everything waited for here comes within seconds; the sanitized application
// on a loaded machine takes tens of them. The deadline only ends a wait that failed.
constexpr auto waitDeadline = std::chrono::milliseconds(2min);
// How often Show is asked while start-up deals with the desktop services.
constexpr auto showInterval = 100ms;
// The stalls the tests below look for add a desktop service's own timeout,
// seconds long; load stretches a pace by a factor instead. So a stall is what
// goes beyond twice the usual pace, measured in the same run against services
// that answer, and this much more.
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
        EXPECT_TRUE(process.waitForStarted(static_cast<int>(waitDeadline.count())));
        EXPECT_TRUE(logShows(process, listeningLine)) << log.toStdString();
        return process;
    }

    bool logShows(QProcess& process, const char* text) {
        return waitUntil(
                   [&] {
                       readLog(process, 50ms);
                       return log.contains(text) || process.state() == QProcess::NotRunning;
                   },
                   waitDeadline) &&
               log.contains(text);
    }

    // Takes what the process wrote to `log`, waiting at most `wait` for more.
    // Read as it comes: a full pipe would hold the application up.
    void readLog(QProcess& process, std::chrono::milliseconds wait) {
        process.waitForReadyRead(static_cast<int>(wait.count()));
        log += process.readAllStandardError();
    }

    // Starts Xvfb for the rest of the test and returns its display, or
    // nothing when it did not come up.
    std::optional<QString> startDisplay(const QString& xvfb) {
        auto& server = *processes.emplace_back(std::make_unique<QProcess>());
        startChildProcess(server, xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        const QByteArray number = readLine(server, waitDeadline);
        if (number.isEmpty())
            return std::nullopt;
        return ":" + QString::fromUtf8(number);
    }

    // Asks the copy on the bus to show itself, 100 ms apart, for as long as
    // start-up deals with the desktop services: over two tray polls and until
    // the keep-awake line, which waits for the portal's answer or its call's
    // timeout. Returns the slowest answer.
    std::chrono::milliseconds slowestShow(QProcess& app, const QString& sessionBus) {
        constexpr auto twoTrayPolls = 2 * std::chrono::milliseconds(TrayWatcher::x11PollMilliseconds);
        auto slowest = std::chrono::steady_clock::duration::zero();
        {
            QDBusConnection caller = QDBusConnection::connectToBus(sessionBus, "show-caller");
            EXPECT_TRUE(caller.isConnected());
            const QDBusMessage show = QDBusMessage::createMethodCall("app.lumarest.Connect", "/app/lumarest/Connect",
                                                                     "app.lumarest.Connect", "Show");
            const auto first = std::chrono::steady_clock::now();
            const bool settled = waitUntil(
                [&] {
                    const auto asked = std::chrono::steady_clock::now();
                    const QDBusMessage reply = caller.call(show, QDBus::Block, static_cast<int>(waitDeadline.count()));
                    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
                    const bool answered = reply.type() == QDBusMessage::ReplyMessage;
                    EXPECT_TRUE(answered) << reply.errorMessage().toStdString();
                    readLog(app, showInterval);
                    return !answered ||
                           (std::chrono::steady_clock::now() - first >= twoTrayPolls && log.contains(keepAwakeLine));
                },
                waitDeadline);
            EXPECT_TRUE(settled) << "no keep-awake line\n" << log.toStdString();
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
        log.clear();
        const auto started = std::chrono::steady_clock::now();
        QProcess& app = start(env);
        const auto startTook =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const Pace pace{startTook, slowestShow(app, sessionBus)};
        stopProcess(app);
        return pace;
    }

    // Measures `tried` between two measurements of the usual pace, and expects
    // neither its start nor any of its Shows to stall beyond the slower of
    // them: load that rises in between is no stall.
    static void expectNoStall(const std::function<Pace()>& usual, const std::function<Pace()>& tried,
                              const std::string& what) {
        const Pace before = usual();
        const Pace pace = tried();
        const Pace after = usual();
        const auto usualStart = std::max(before.start, after.start);
        const auto usualShow = std::max(before.slowestShow, after.slowestShow);
        EXPECT_LT(pace.start, 2 * usualStart + stallMargin)
            << what << ": started in " << pace.start.count() << " ms, usually " << usualStart.count() << " ms";
        EXPECT_LT(pace.slowestShow, 2 * usualShow + stallMargin)
            << what << ": Show took up to " << pace.slowestShow.count() << " ms, usually up to " << usualShow.count()
            << " ms";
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
    std::optional<QString> display;
    if (xvfb) {
        display = startDisplay(*xvfb);
        ASSERT_TRUE(display) << "Xvfb did not start";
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
        if (service.onX11 && display) {
            env.insert("QT_QPA_PLATFORM", "xcb");
            env.insert("DISPLAY", *display);
        }
        expectNoStall([&] { return measure(env, bus->address()); },
                      [&] {
                          StandInService hung(bus->address(), service.name, service.path, silent);
                          EXPECT_TRUE(hung.isRegistered()) << service.name;
                          return measure(env, bus->address());
                      },
                      service.name);
    }
}

// The desktop's accessibility switched on and its bus daemon stopped: the
// service starts and the window answers at once (off-display, see above).
TEST_F(ApplicationProcesses, AStoppedAccessibilityBusHoldsUpNothing) {
    DesktopSession desktop(DesktopSession::Settings{false, true});
    if (!desktop.whyNot().empty())
        GTEST_SKIP() << desktop.whyNot();
    const auto measureHere = [&] {
        return measure(environment(desktop.sessionBusAddress()), desktop.sessionBusAddress());
    };
    expectNoStall(
        measureHere,
        [&] {
            EXPECT_TRUE(desktop.freeze(DesktopSession::Part::accessibilityBus, true));
            const Pace pace = measureHere();
            desktop.freeze(DesktopSession::Part::accessibilityBus, false);
            return pace;
        },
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

    QProcessEnvironment env = environment(bus->address());
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QString::fromUtf8(path));
    expectNoStall([&] { return measure(environment(bus->address()), bus->address()); },
                  [&] { return measure(env, bus->address()); }, "a stopped system bus");
    ::close(listener);
}

TEST_F(ApplicationProcesses, ATrayAppearingAfterStartUpIsPickedUp) {
    const auto xvfb = findProgram("Xvfb");
    if (!xvfb)
        GTEST_SKIP() << "Xvfb is not installed";
    const auto display = startDisplay(*xvfb);
    ASSERT_TRUE(display) << "Xvfb did not start";

    QProcessEnvironment env = environment(bus->address());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", *display);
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
    EXPECT_TRUE(waitUntil([&] { return itemsRegistered > 0; }, waitDeadline))
        << "the application never showed a tray icon";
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
