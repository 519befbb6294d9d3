// Quitting: threads that hop to the main thread while the application object
// comes and goes, and a quit while paired devices are in mid-session. Each
// runs in a child process of its own (the test program keeps one application
// object for its whole life), which must end by itself with status 0 and
// without a sanitizer report.

#include "LumarestConnect/LumarestConnectApp.hpp"
#include "LumarestConnect/MainThread.hpp"

#include "TestSupport/ChildHelper.hpp"
#include "TestSupport/ControllerFixture.hpp"
#include "TestSupport/TestProcess.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* hopRole = "hop-while-the-application-comes-and-goes";
constexpr const char* quitRole = "run-until-quit";
constexpr int hoppingThreads = 4;
constexpr int applicationRounds = 300;
constexpr int devicesInSession = 4;
// Large enough that a session gives its buffers back when it ends.
constexpr std::size_t clipboardBytes = 3 * 512 * 1024;

// Threads hop all the time while the application object is made, runs a
// moment, quits and is deleted, round after round. Every hop must return.
int hopWhileTheApplicationComesAndGoes(int argc, char** argv) {
    std::atomic<bool> finished{false};
    std::atomic<long> ran{0};
    std::vector<std::thread> hoppers;
    for (int i = 0; i < hoppingThreads; ++i)
        hoppers.emplace_back([&] {
            while (!finished)
                if (onMainThread([] { return true; }, false))
                    ++ran;
        });
    for (int round = 0; round < applicationRounds; ++round) {
        auto application = std::make_unique<QCoreApplication>(argc, argv);
        {
            MainThreadGate gate(*application);
            QTimer::singleShot(2ms, application.get(), &QCoreApplication::quit);
            application->exec();
        }
        application.reset();
    }
    finished = true;
    for (auto& hopper : hoppers)
        hopper.join();
    std::printf("%ld hops served\n", ran.load());
    return ran > 0 ? 0 : 3;
}

// The application as main() runs it, with the platform's accessibility
// backend, on free ports and in private folders. It prints its port, a new
// pairing code for each "pair" line on its input, and quits at "quit" the way
// the popover's Quit does. Devices are other processes, as in life: when the
// application ends they may still be in the middle of their requests.
int runUntilQuit(int argc, char** argv) {
    // Made first, so it ends last: how long the application took to end
    // once it was asked to quit.
    struct EndingTime {
        std::optional<std::chrono::steady_clock::time_point> quit;
        ~EndingTime() {
            if (!quit)
                return;
            const auto took = std::chrono::steady_clock::now() - *quit;
            std::printf("ended in %lld ms\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            std::fflush(stdout);
            // A thread of the service still running now would go on while
            // the process exits: this gives it the time to show itself.
            std::this_thread::sleep_for(300ms);
        }
    } ending;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    MainThreadGate gate(application);
    ControllerFixture fixture;
    ConnectCompanionController::Options options = fixture.options();
    options.accessibility = nullptr;
    LumarestConnectApp app(options);
    auto& controller = app.controller();
    std::printf("port %u\n", unsigned(controller.port()));
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buffer, got);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            const QByteArray line = pending.left(end);
            if (line == "pair") {
                controller.startPairing();
                std::printf("code %s\n", controller.activePairingCode()->toUtf8().constData());
                std::fflush(stdout);
            } else if (line == "quit") {
                ending.quit = std::chrono::steady_clock::now();
                QCoreApplication::quit();
            }
        }
    });
    return application.exec();
}

const bool hopRoleRegistered = registerChildHelper(hopRole, hopWhileTheApplicationComesAndGoes);
const bool quitRoleRegistered = registerChildHelper(quitRole, runUntilQuit);

QProcessEnvironment roleEnvironment(const char* role) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(childHelperVariable, role);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // No desktop services: nothing but the process itself takes part.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", noBus);
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", noBus);
    return environment;
}

// The next line the process prints that starts with `prefix`, without it.
std::optional<QByteArray> nextLine(QProcess& process, const QByteArray& prefix) {
    QByteArray line;
    const bool seen = waitUntil([&] {
        if (!process.canReadLine())
            process.waitForReadyRead(50);
        while (process.canReadLine()) {
            line = process.readLine().trimmed();
            if (line.startsWith(prefix))
                return true;
        }
        return process.state() == QProcess::NotRunning;
    });
    if (!seen || !line.startsWith(prefix))
        return std::nullopt;
    return line.mid(prefix.size());
}

} // namespace

TEST(Quitting, HopsNeverReachAnApplicationThatIsGoing) {
    const RunResult result = runProgram(QCoreApplication::applicationFilePath(), {}, roleEnvironment(hopRole), 120s);
    EXPECT_EQ(result.exitCode, 0) << "crashed or hung:\n" << result.standardError.toStdString();
    EXPECT_FALSE(result.standardError.contains("Sanitizer")) << result.standardError.toStdString();
}

// Devices that keep writing and reading large clipboard texts and asking for
// the focus (each of these hops to the main thread), and one that waits in
// the service for a clipboard change; Quit while they do.
TEST(Quitting, DevicesInSessionEndBeforeTheApplication) {
    const std::string largeText(clipboardBytes, 'q');
    // Each quit races the sessions differently.
    for (int run = 0; run < 5; ++run) {
        QProcess app;
        app.setProcessEnvironment(roleEnvironment(quitRole));
        startChildProcess(app, QCoreApplication::applicationFilePath(), {});
        const auto port = nextLine(app, "port ");
        ASSERT_TRUE(port) << app.readAllStandardError().toStdString();
        const auto pair = [&](const std::string& name) -> std::unique_ptr<LumarestConnectClient> {
            app.write("pair\n");
            const auto code = nextLine(app, "code ");
            if (!code)
                return nullptr;
            return ControllerFixture::pairDeviceOn(static_cast<std::uint16_t>(port->toUInt()), name,
                                                   QString::fromUtf8(*code));
        };
        std::atomic<int> rounds{0};
        std::vector<std::thread> devices;
        // Devices end only when the service does: on an early return the
        // service is stopped first, then every device thread is joined.
        struct EndDevices {
            QProcess& app;
            std::vector<std::thread>& devices;
            ~EndDevices() {
                stopProcess(app);
                for (auto& device : devices)
                    if (device.joinable())
                        device.join();
            }
        } endDevices{app, devices};
        for (int i = 0; i < devicesInSession; ++i) {
            auto client = pair("Device " + std::to_string(i));
            ASSERT_TRUE(client);
            devices.emplace_back([&, client = std::move(client)] {
                try {
                    for (;;) {
                        client->setRemoteClipboard(largeText, 20s);
                        client->getRemoteClipboard(std::nullopt, 0, 20s);
                        client->queryFocusedTextInput(20s);
                        ++rounds;
                    }
                } catch (const std::exception&) {
                    // The service went away: this device's session is over.
                }
            });
        }
        auto waiting = pair("Waiting device");
        ASSERT_TRUE(waiting);
        devices.emplace_back([client = std::move(waiting)] {
            try {
                client->getRemoteClipboard(std::numeric_limits<std::int64_t>::max() - 1, 10000, 60s);
            } catch (const std::exception&) {
            }
        });

        EXPECT_TRUE(waitUntil([&] { return rounds >= devicesInSession; }));
        app.write("quit\n");
        const auto ending = nextLine(app, "ended in ");
        EXPECT_TRUE(app.waitForFinished(60000)) << "hung at quit";
        stopProcess(app);
        const QByteArray log = app.readAllStandardError();
        // Ending waits for no device: the waiting one alone would hold it for 10 s.
        ASSERT_TRUE(ending) << log.toStdString();
        EXPECT_LT(ending->split(' ').front().toInt(), 5000) << log.toStdString();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << log.toStdString();
        EXPECT_EQ(app.exitCode(), 0) << log.toStdString();
        EXPECT_FALSE(log.contains("Sanitizer")) << log.toStdString();
        for (auto& device : devices)
            device.join();
    }
}
