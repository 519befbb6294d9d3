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
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* hopRole = "hop-while-the-application-comes-and-goes";
constexpr const char* busyQuitRole = "quit-with-devices-in-session";
constexpr int hoppingThreads = 4;
constexpr int applicationRounds = 300;
constexpr int devicesInSession = 3;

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

// As the application runs it: the platform's accessibility backend, devices
// that keep writing and reading the clipboard and asking for the focus (each
// of these hops to the main thread), then Quit while they do.
int quitWithDevicesInSession(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    MainThreadGate gate(application);
    std::vector<std::thread> devices;
    std::atomic<int> requestsAnswered{0};
    std::chrono::steady_clock::time_point quitAt;
    {
        ControllerFixture fixture;
        ConnectCompanionController::Options options = fixture.options();
        options.accessibility = nullptr;
        LumarestConnectApp app(options);
        auto& controller = app.controller();
        std::vector<std::unique_ptr<LumarestConnectClient>> clients;
        // One code pairs one device: the next is asked for once the last one is used up.
        const auto pair = [&](const std::string& name) {
            ControllerFixture::waitFor([&] { return !controller.activePairingCode(); });
            controller.startPairing();
            ControllerFixture::waitFor([&] { return controller.activePairingCode().has_value(); });
            return ControllerFixture::pairDeviceOn(controller.port(), name, *controller.activePairingCode());
        };
        for (int i = 0; i < devicesInSession; ++i)
            clients.push_back(pair("Device " + std::to_string(i)));
        // One more waits in the service for a clipboard change that never comes.
        auto waiting = pair("Waiting device");
        devices.emplace_back([client = std::move(waiting)] {
            try {
                for (;;)
                    client->getRemoteClipboard(std::numeric_limits<std::int64_t>::max() - 1, 10000, 60s);
            } catch (const std::exception&) {
            }
        });
        for (auto& client : clients)
            devices.emplace_back([&requestsAnswered, client = std::move(client)] {
                try {
                    for (;;) {
                        client->setRemoteClipboard(std::string(4096, 'q'), 10s);
                        client->getRemoteClipboard(std::nullopt, 0, 10s);
                        client->queryFocusedTextInput(10s);
                        ++requestsAnswered;
                    }
                } catch (const std::exception&) {
                    // The service went away: this device's session is over.
                }
            });
        // Quit once every device is in the thick of it.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (requestsAnswered >= 3 * devicesInSession)
                QCoreApplication::quit();
        });
        poll.start(5);
        application.exec();
        quitAt = std::chrono::steady_clock::now();
    }
    for (auto& device : devices)
        device.join();
    const auto ending =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitAt);
    std::printf("quit after %d rounds of requests, ended in %lld ms\n", requestsAnswered.load(),
                static_cast<long long>(ending.count()));
    // The waiting device's request alone would hold a service that does not stop it for 10 s.
    return ending < 5s ? 0 : 4;
}

const bool hopRoleRegistered = registerChildHelper(hopRole, hopWhileTheApplicationComesAndGoes);
const bool busyQuitRoleRegistered = registerChildHelper(busyQuitRole, quitWithDevicesInSession);

RunResult runRole(const char* role) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(childHelperVariable, role);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // No desktop services: nothing but the process itself takes part.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumarest-test-bus");
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumarest-test-bus");
    return runProgram(QCoreApplication::applicationFilePath(), {}, environment, 120s);
}

} // namespace

TEST(Quitting, HopsNeverReachAnApplicationThatIsGoing) {
    const RunResult result = runRole(hopRole);
    EXPECT_EQ(result.exitCode, 0) << "crashed or hung:\n" << result.standardError.toStdString();
    EXPECT_FALSE(result.standardError.contains("Sanitizer")) << result.standardError.toStdString();
}

TEST(Quitting, DevicesInSessionEndBeforeTheApplication) {
    // Each quit races the sessions differently.
    for (int run = 0; run < 3; ++run) {
        const RunResult result = runRole(busyQuitRole);
        EXPECT_EQ(result.exitCode, 0) << "crashed or hung:\n" << result.standardError.toStdString();
        EXPECT_FALSE(result.standardError.contains("Sanitizer")) << result.standardError.toStdString();
        EXPECT_TRUE(result.standardOutput.contains("quit after")) << result.standardOutput.toStdString();
    }
}
