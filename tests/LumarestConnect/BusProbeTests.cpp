// The bounded look at a bus daemon before Qt connects to it, against a
// stand-in daemon on a unix socket that greets late or never.

#include "LumarestConnect/Platform/BusProbe.hpp"

#include "TestSupport/ScopedEnvironment.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace lumarest {
// Readable answers in failure messages.
inline void PrintTo(BusAnswer answer, std::ostream* out) {
    *out << (answer == BusAnswer::greeted ? "greeted" : answer == BusAnswer::silent ? "silent" : "nothingListens");
}
} // namespace lumarest

using namespace lumarest;
using lumarest::testing::ScopedEnvironment;
using namespace std::chrono_literals;

namespace {

void ignoreSignal(int) {}

struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> greetAfter;
    bool answers;
};

// A unix socket bound at the path, listening or not; -1 when that fails.
int unixSocket(const QByteArray& path, bool listening) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Signals reach the waiting thread every 20 ms from the moment the daemon
// reads its client's first line until it greets (or, never greeting, until
// the client gives up): one of them lands while the client waits.
TEST(BusProbe, SignalsDoNotCutTheWaitShort) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const Case cases[] = {
        {"greets after 300 ms", 300ms, true},
        {"never greets", std::nullopt, false},
    };
    for (const Case& c : cases) {
        QTemporaryDir folder;
        const QByteArray path = folder.filePath("bus").toUtf8();
        const int listener = unixSocket(path, true);
        ASSERT_GE(listener, 0);

        std::promise<pthread_t> waiterThread;
        std::atomic<bool> done{false};
        const auto started = std::chrono::steady_clock::now();
        auto answered = std::async(std::launch::async, [&] {
            waiterThread.set_value(::pthread_self());
            const bool result = busAnswers("unix:path=" + QString::fromUtf8(path), 1000ms);
            done = true;
            return result;
        });
        const pthread_t waiter = waiterThread.get_future().get();

        const int client = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(client, 0) << c.name;
        char line[256];
        ASSERT_GT(::recv(client, line, sizeof line, 0), 0) << c.name;
        const auto read = std::chrono::steady_clock::now();
        while (!done && (!c.greetAfter || std::chrono::steady_clock::now() - read < *c.greetAfter)) {
            ::pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(20ms);
        }
        if (c.greetAfter) {
            const char greeting[] = "OK 0123456789abcdef0123456789abcdef\r\n";
            ::send(client, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
        }
        EXPECT_EQ(answered.get(), c.answers) << c.name;
        // Never greeting: given up at its bound, not held by the signals.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
        ::close(client);
        ::close(listener);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// What the session bus check finds before the application object is made.
// Only a daemon that takes the connection and never greets is left alone
// through the environment; an address where nothing listens fails at once
// by itself and is left as it is.
TEST(BusProbe, OnlyASilentSessionBusIsReplaced) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A socket file left behind by a daemon that is gone: connecting is refused.
    const int leftBehind = unixSocket(folder.filePath("left-behind").toUtf8(), false);
    const int neverGreets = unixSocket(folder.filePath("never-greets").toUtf8(), true);
    ASSERT_GE(leftBehind, 0);
    ASSERT_GE(neverGreets, 0);

    const struct {
        const char* name;
        QString address; // DBUS_SESSION_BUS_ADDRESS; empty counts as unset, and XDG_RUNTIME_DIR has no bus socket
        BusAnswer answer;
    } cases[] = {
        {"no address", QString(), BusAnswer::nothingListens},
        {"no such socket", "unix:path=" + folder.filePath("missing"), BusAnswer::nothingListens},
        {"a socket file nobody listens on", "unix:path=" + folder.filePath("left-behind"), BusAnswer::nothingListens},
        {"a listening socket that never greets", "unix:path=" + folder.filePath("never-greets"), BusAnswer::silent},
    };
    const ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder.path());
    for (const auto& c : cases) {
        const ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", c.address);
        EXPECT_EQ(checkSessionBus(300ms), c.answer) << c.name;
        const std::string now = qgetenv("DBUS_SESSION_BUS_ADDRESS").toStdString();
        if (c.answer == BusAnswer::silent) {
            EXPECT_NE(now, c.address.toStdString()) << c.name << ": the silent bus is still the process's session bus";
            EXPECT_EQ(probeBus(QString::fromStdString(now), 300ms), BusAnswer::nothingListens) << c.name << ": " << now;
        } else {
            EXPECT_EQ(now, c.address.toStdString()) << c.name << ": the environment was changed";
        }
    }
    ::close(leftBehind);
    ::close(neverGreets);
}
