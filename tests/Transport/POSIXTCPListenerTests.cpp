#include "Transport/POSIXTCPListener.hpp"
#include "Transport/TCPTestPeers.hpp"
#include "Transport/TransportTestSupport.hpp"

#include "Support/Log.hpp"
#include "TestSupport/ThreadWait.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

using namespace lumarest;
using namespace std::chrono_literals;
using lumarest::testing::socketAddress;

namespace {

class OwnedSocket {
public:
    explicit OwnedSocket(int fd) : fd_(fd) {}
    ~OwnedSocket() { close(); }
    OwnedSocket(OwnedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedSocket& operator=(OwnedSocket&&) = delete;

    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// What a listener handed over, kept open until the test ends.
class AcceptedTransports {
public:
    POSIXTCPListener::AcceptHandler handler() {
        return [this](std::shared_ptr<POSIXByteTransport> transport) {
            {
                std::lock_guard lock(mutex_);
                transports_.push_back(std::move(transport));
            }
            changed_.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return transports_.size();
    }
    // The n-th (from 0) to arrive, once it has; nullptr when it does not come promptly.
    std::shared_ptr<POSIXByteTransport> waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kPromptly, [&] { return transports_.size() > n; }))
            return nullptr;
        return transports_[n];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<POSIXByteTransport>> transports_;
};

// The shared log's lines while it lives, as "level: message", with info lines
// let through whatever level the environment chose.
class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<Sink>()), level_(log::logger().level()) {
        log::logger().sinks().push_back(sink_);
        log::logger().set_level(std::min(level_, spdlog::level::info));
    }
    ~CapturedLog() {
        log::logger().set_level(level_);
        log::logger().sinks().pop_back();
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    int count(const std::string& line) const { return sink_->count(line); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        int count(const std::string& line) {
            std::lock_guard lock(mutex_);
            return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override {
            const auto level = spdlog::level::to_string_view(message.level);
            lines_.push_back(std::string(level.data(), level.size()) + ": " +
                             std::string(message.payload.data(), message.payload.size()));
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum level_;
};

// Lowers the soft limit on descriptors so that exactly `spare` numbers below
// it are unused, until restore() or its end.
class DescriptorsShort {
public:
    explicit DescriptorsShort(int spare) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        // The limit is one past the highest number a new descriptor may get.
        int number = 0;
        for (int unused = 0;; ++number) {
            if (::fcntl(number, F_GETFD) == -1 && errno == EBADF && unused++ == spare)
                break;
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(number);
        lowered_ = lowered.rlim_cur < saved_.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorsShort() { restore(); }
    DescriptorsShort(const DescriptorsShort&) = delete;
    DescriptorsShort& operator=(const DescriptorsShort&) = delete;

    bool lowered() const { return lowered_; }
    void restore() {
        if (std::exchange(lowered_, false))
            ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return ids;
}

// How often a thread has gone to sleep, read through a descriptor opened while
// there were descriptors to spare.
class SleepCount {
public:
    explicit SleepCount(pid_t thread)
        : fd_(::open(("/proc/self/task/" + std::to_string(thread) + "/status").c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~SleepCount() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SleepCount(const SleepCount&) = delete;
    SleepCount& operator=(const SleepCount&) = delete;

    // -1 when it cannot be read.
    long now() const {
        char text[8192];
        const auto n = ::pread(fd_, text, sizeof text - 1, 0);
        if (n <= 0)
            return -1;
        text[n] = '\0';
        constexpr const char* field = "\nvoluntary_ctxt_switches:";
        const char* at = std::strstr(text, field);
        return at ? std::strtol(at + std::strlen(field), nullptr, 10) : -1;
    }

private:
    int fd_;
};

// Still connected, nothing arrived: neither a reset nor an end of stream.
bool isOpenAndQuiet(int fd) {
    std::uint8_t byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1 && errno == EAGAIN;
}

// Each accepted connection takes two descriptors (its socket and its wake
// eventfd). Short of them, the listener must leave the waiting connections
// queued, not take one it cannot keep and reset it, and must pause between
// tries rather than spin; it says so once, and once more when it accepts again.
struct ShortRow {
    const char* name;
    int spare;                      // descriptors free while short
    std::size_t acceptedWhileShort; // connections that fit
    const char* failingCall;        // the call the pause line names
};

void PrintTo(const ShortRow& row, std::ostream* os) { *os << row.name; }

class ListenerShortOfDescriptors : public ::testing::TestWithParam<ShortRow> {};

TEST_P(ListenerShortOfDescriptors, LeavesConnectionsQueuedPausesAndAcceptsThemOnceDescriptorsAreFree) {
    constexpr int kClients = 4; // connecting while short, after a first one
    const ShortRow row = GetParam();
    // Sockets first: connect() needs no further descriptor.
    std::vector<OwnedSocket> clients;
    for (int i = 0; i <= kClients; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(clients.back().fd(), 0);
    }
    const auto openClients = [&] {
        return std::count_if(clients.begin(), clients.end(), [](const auto& c) { return isOpenAndQuiet(c.fd()); });
    };
    const CapturedLog log;
    AcceptedTransports accepted;
    POSIXTCPListener listener(0, POSIXTCPListener::Address::loopback);
    const auto before = threadIds();
    listener.start(accepted.handler());
    std::vector<pid_t> started;
    std::ranges::set_difference(threadIds(), before, std::back_inserter(started));
    ASSERT_EQ(started.size(), 1u) << "the accept thread";
    const pid_t acceptThread = started.front();
    const SleepCount acceptThreadSleeps(acceptThread);
    ASSERT_GE(acceptThreadSleeps.now(), 0);

    const std::string port = std::to_string(listener.port());
    const std::string paused = "warning: Port " + port + ": " + row.failingCall + " failed (" + std::strerror(EMFILE) +
                               "); accepting pauses until descriptors are free";
    const std::string acceptingAgain = "info: Port " + port + ": accepting again";
    const auto server = socketAddress("127.0.0.1", listener.port());
    const auto connectClient = [&](int i) { return ::connect(clients[i].fd(), server.get(), server.length) == 0; };

    // A first connection, while descriptors are free: the listener then holds
    // the wake eventfd for the next one, as it does once it has accepted.
    // UndefinedBehaviorSanitizer makes a pipe the first time it checks an
    // object of a type, so what runs while short (a transport made, a line
    // logged with an error's text, the capture read) runs here once first.
    ASSERT_TRUE(connectClient(0));
    ASSERT_TRUE(accepted.waitFor(0));
    ASSERT_TRUE(fixture::waitUntilPolling(acceptThread));
    (void)log.count(paused);
    log::info("Port {}: {} connection accepted; descriptors run short next ({})", listener.port(), "a first",
              std::error_code(EMFILE, std::generic_category()).message());

    // Only observed while short: a failed expectation needs descriptors to tell it.
    DescriptorsShort limit(row.spare);
    ASSERT_TRUE(limit.lowered());
    bool connected = true;
    for (int i = 1; i <= kClients; ++i)
        connected = connectClient(i) && connected;
    const bool pauseSaid = fixture::waitUntil([&] { return log.count(paused) > 0; });
    // A few more tries, each after a sleep: a loop that spins never gets there.
    const long sleepsAtPause = acceptThreadSleeps.now();
    const bool pausedAgain = fixture::waitUntil([&] { return acceptThreadSleeps.now() >= sleepsAtPause + 3; });
    const int pauseLinesWhileShort = log.count(paused);
    const auto openWhileShort = openClients();
    const std::size_t acceptedWhileShort = accepted.count() - 1;
    limit.restore();

    ASSERT_TRUE(connected);
    EXPECT_TRUE(pauseSaid);
    EXPECT_TRUE(pausedAgain);
    EXPECT_EQ(pauseLinesWhileShort, 1);
    EXPECT_EQ(openWhileShort, kClients + 1) << "connections reset or ended";
    EXPECT_EQ(acceptedWhileShort, row.acceptedWhileShort);

    EXPECT_TRUE(accepted.waitFor(kClients));
    EXPECT_TRUE(fixture::waitUntil([&] { return log.count(acceptingAgain) > 0; }));
    EXPECT_EQ(log.count(acceptingAgain), 1);
    EXPECT_EQ(log.count(paused), 1);
    EXPECT_EQ(openClients(), kClients + 1);
    listener.stop();
}

INSTANTIATE_TEST_SUITE_P(POSIXTCPListener, ListenerShortOfDescriptors,
                         ::testing::Values(ShortRow{"OneSpare", 1, 1, "eventfd"}, ShortRow{"TwoSpare", 2, 1, "accept"},
                                           ShortRow{"NoneSpare", 0, 0, "accept"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer's address is the one accept() gave: a peer that reset the
// connection before it was accepted has none left to ask the socket for,
// yet limits per address must still count it.
TEST(POSIXTCPListener, AcceptedTransportsNameTheirPeerAlsoWhenItResetBeforeTheAccept) {
    const struct {
        const char* source;
        bool resetFirst;
        std::string expectedAddress; // with the client's port appended
    } cases[] = {
        {"127.0.0.5", false, "127.0.0.5:"},
        {"127.0.0.5", true, "127.0.0.5:"},
        {"::1", false, "[::1]:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.resetFirst ? ", reset before the accept" : ""));
        AcceptedTransports accepted;
        POSIXTCPListener listener(0); // dual-stack: IPv4 peers arrive as mapped addresses
        const auto source = socketAddress(c.source, 0);
        const auto server = socketAddress(source.family() == AF_INET ? "127.0.0.1" : "::1", listener.port());
        OwnedSocket client(::socket(source.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(client.fd(), source.get(), source.length) != 0 ||
            ::connect(client.fd(), server.get(), server.length) != 0) {
            const int error = errno;
            if (source.family() == AF_INET6)
                GTEST_SKIP() << "no IPv6 loopback on this machine: " << std::strerror(error);
            FAIL() << "connect from " << c.source << ": " << std::strerror(error);
        }
        const std::string expectedAddress =
            c.expectedAddress + std::to_string(lumarest::testing::localPort(client.fd()));
        if (c.resetFirst) {
            const linger abortive{1, 0};
            ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
            client.close();
        }

        listener.start(accepted.handler());
        const auto transport = accepted.waitFor(0);
        ASSERT_TRUE(transport) << "the connection never reached the handler";
        EXPECT_EQ(transport->peerHost(), c.source);
        EXPECT_EQ(transport->peerAddress(), expectedAddress);
        if (c.resetFirst) {
            const auto failure = failureOf([&] { (void)transport->receiveExact(1, 5s); });
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->text(), "recv failed (errno " + std::to_string(ECONNRESET) + ")");
        }
        listener.stop();
    }
}

} // namespace
