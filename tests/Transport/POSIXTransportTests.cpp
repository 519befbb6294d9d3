#include "Transport/GracefulClose.hpp"
#include "Transport/POSIXTCPListener.hpp"
#include "Transport/TCPTestPeers.hpp"
#include "Transport/TransportTestSupport.hpp"

#include "TestSupport/ThreadWait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

using namespace lumarest;
using namespace std::chrono_literals;

namespace {

// A plain client socket for the far end of an accepted connection.
class ClientSocket {
public:
    // Connects to the given loopback address; fd() is -1 when that fails. A
    // receiveBuffer above zero sets SO_RCVBUF first (a small receive window).
    ClientSocket(const char* address, std::uint16_t port, int receiveBuffer = 0) {
        const auto peer = lumarest::testing::socketAddress(address, port);
        fd_ = ::socket(peer.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (fd_ >= 0 && ::connect(fd_, peer.get(), peer.length) != 0) {
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ClientSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ClientSocket(ClientSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}
    ClientSocket& operator=(ClientSocket&&) = delete;

    int fd() const { return fd_; }
    int connectError() const { return error_; }

    void send(ByteView bytes) const {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "client send errno " << errno;
            written += static_cast<std::size_t>(n);
        }
    }
    // Up to count bytes, fewer only when the stream ends.
    Bytes read(std::size_t count) const {
        Bytes bytes(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(fd_, bytes.data() + got, count - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    void endStream() const { ::shutdown(fd_, SHUT_WR); }
    // Up to count bytes, then how the stream went on: "clean end" or the error.
    std::pair<Bytes, std::string> readThenEnd(std::size_t count) const {
        Bytes got = read(count);
        std::uint8_t after = 0;
        const auto end = ::recv(fd_, &after, 1, 0);
        return {std::move(got), end == 0 ? std::string("clean end") : std::string(std::strerror(errno))};
    }

private:
    int fd_ = -1;
    int error_ = 0;
};

Bytes pattern(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// What a peer reading with ClientSocket::readThenEnd must have seen.
void expectPatternThenCleanEnd(std::future<std::pair<Bytes, std::string>>& reading, std::size_t sent) {
    ASSERT_EQ(reading.wait_for(kNoHang), std::future_status::ready);
    const auto [got, end] = reading.get();
    EXPECT_EQ(got.size(), sent);
    EXPECT_TRUE(got == pattern(sent));
    EXPECT_EQ(end, "clean end");
}

// Sends on the socket until the kernel takes no more: with a peer that never
// reads, the bytes stay unacknowledged.
void fillUntilFull(int fd) {
    const Bytes chunk(64 * 1024, 0x5a);
    while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

std::size_t openDescriptorCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

class POSIXTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = std::make_unique<POSIXTCPListener>(0);
        listener->start([this](std::shared_ptr<POSIXByteTransport> transport) {
            {
                std::lock_guard lock(mutex);
                accepted.push_back(std::move(transport));
            }
            acceptedChanged.notify_all();
        });
    }
    void TearDown() override { listener.reset(); }

    std::shared_ptr<POSIXByteTransport> nextAccepted() {
        std::unique_lock lock(mutex);
        if (!acceptedChanged.wait_for(lock, kPromptly, [&] { return !accepted.empty(); }))
            return nullptr;
        auto transport = std::move(accepted.front());
        accepted.pop_front();
        return transport;
    }

    ClientSocket connectClient(const char* address = "127.0.0.1") { return ClientSocket(address, listener->port()); }

    std::mutex mutex;
    std::condition_variable acceptedChanged;
    std::deque<std::shared_ptr<POSIXByteTransport>> accepted;
    std::unique_ptr<POSIXTCPListener> listener; // last, so its thread ends before the queue goes
};

TEST_F(POSIXTransportTest, IPv4AndIPv6ClientsReachTheDualStackListener) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const ClientSocket client = connectClient(address);
        if (client.fd() < 0 && std::string(address) == "::1" && client.connectError() == EADDRNOTAVAIL)
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        ASSERT_GE(client.fd(), 0) << "connect errno " << client.connectError();
        const auto server = nextAccepted();
        ASSERT_TRUE(server);

        server->connect(0s);
        client.send(viewOf("ping"));
        EXPECT_EQ(stringFromBytes(server->receiveExact(4, 5s)), "ping");
        server->send(viewOf("pong"));
        EXPECT_EQ(stringFromBytes(client.read(4)), "pong");
        server->close();
    }
}

TEST_F(POSIXTransportTest, ReceiveSomeReturnsWhatHasArrivedWithoutWaitingForMore) {
    const ClientSocket client = connectClient();
    ASSERT_GE(client.fd(), 0);
    const auto server = nextAccepted();
    ASSERT_TRUE(server);

    const auto receiveSome = [&](std::size_t maxCount, OptionalDuration timeout) {
        Bytes into(maxCount);
        into.resize(server->receiveSome(into, timeout));
        return into;
    };
    client.send(viewOf("hello"));
    EXPECT_EQ(stringFromBytes(receiveSome(3, 5s)), "hel");
    EXPECT_EQ(stringFromBytes(receiveSome(100, 5s)), "lo");
    EXPECT_TRUE(receiveSome(0, 5s).empty());
    // Bytes left by receiveSome are the next ones receiveExact gives, and the other way round.
    client.send(viewOf("abcdef"));
    EXPECT_EQ(stringFromBytes(server->receiveExact(2, 5s)), "ab");
    EXPECT_EQ(stringFromBytes(receiveSome(100, 5s)), "cdef");

    const auto failure = failureOf([&] { receiveSome(10, 100ms); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), TransportError::Kind::timeout);
    client.endStream();
    const auto closed = failureOf([&] { receiveSome(10, 5s); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind(), TransportError::Kind::connectionClosed);
}

TEST_F(POSIXTransportTest, SeveralClientsAreEachAcceptedOnTheirOwnTransport) {
    constexpr int kClients = 8;
    std::vector<ClientSocket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connectClient());
        ASSERT_GE(clients.back().fd(), 0);
        const std::uint8_t id = static_cast<std::uint8_t>(i);
        clients.back().send(ByteView(&id, 1));
    }
    std::set<int> ids;
    for (int i = 0; i < kClients; ++i) {
        const auto server = nextAccepted();
        ASSERT_TRUE(server);
        ids.insert(server->receiveExact(1, 5s).at(0));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
}

TEST(POSIXTCPListener, BindingAHeldPortFailsNamingPortAndErrnoAndLeaksNoSocket) {
    const POSIXTCPListener holder(0);
    const std::size_t descriptorsBefore = openDescriptorCount();
    const auto failure = failureOf([&] { POSIXTCPListener second(holder.port()); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), TransportError::Kind::connectionFailed);
    EXPECT_EQ(failure->text(),
              "bind(port " + std::to_string(holder.port()) + ") failed (errno " + std::to_string(EADDRINUSE) + ")");
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST(POSIXTCPListener, LoopbackAddressListensOnTheIPv4LoopbackOnly) {
    const POSIXTCPListener listener(0, POSIXTCPListener::Address::loopback);
    EXPECT_GE(ClientSocket("127.0.0.1", listener.port()).fd(), 0);
    EXPECT_EQ(ClientSocket("::1", listener.port()).fd(), -1);

    // Any other address of this machine must not reach it.
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(::getifaddrs(&interfaces), 0);
    std::vector<std::string> others;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        others.emplace_back(text);
    }
    ::freeifaddrs(interfaces);
    for (const std::string& address : others) {
        const ClientSocket client(address.c_str(), listener.port());
        EXPECT_EQ(client.fd(), -1) << address;
        EXPECT_EQ(client.connectError(), ECONNREFUSED) << address;
    }
    if (others.empty())
        GTEST_SKIP() << "no non-loopback IPv4 address to try";
}

TEST(POSIXTCPListener, StopClosesTheListeningSocketAndReleasesEverything) {
    const std::size_t descriptorsBefore = openDescriptorCount();
    {
        POSIXTCPListener idle(0); // never started: the destructor releases it
    }
    POSIXTCPListener listener(0);
    ASSERT_NE(listener.port(), 0);
    listener.start([](std::shared_ptr<POSIXByteTransport>) {});
    listener.start([](std::shared_ptr<POSIXByteTransport>) { FAIL() << "second start must not act"; });
    EXPECT_GE(ClientSocket("127.0.0.1", listener.port()).fd(), 0);

    listener.stop();
    const ClientSocket refused("127.0.0.1", listener.port());
    EXPECT_EQ(refused.fd(), -1);
    EXPECT_EQ(refused.connectError(), ECONNREFUSED);
    listener.stop();
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST(POSIXTCPListener, ABurstOfConnectsWaitingForASlowAcceptLoopIsNeverRetried) {
    // The accept loop falls behind (as it does while connection threads start
    // under load), so the connects queue up in the backlog. An overflow would
    // show as a connect taking the kernel's one-second SYN retry.
    constexpr int kConnects = 300;
    POSIXTCPListener listener(0);
    listener.start([](std::shared_ptr<POSIXByteTransport>) { std::this_thread::sleep_for(2ms); });
    std::vector<ClientSocket> clients;
    clients.reserve(kConnects);
    double slowest = 0;
    for (int i = 0; i < kConnects; ++i) {
        const auto started = std::chrono::steady_clock::now();
        clients.emplace_back("127.0.0.1", listener.port());
        slowest = std::max(slowest, elapsedMilliseconds(started));
        ASSERT_GE(clients.back().fd(), 0) << "connect " << i << " errno " << clients.back().connectError();
    }
    EXPECT_LT(slowest, 1000.0);
}

TEST(POSIXTCPListener, OnAcceptMayStopItsOwnListener) {
    POSIXTCPListener listener(0);
    std::promise<void> stopped;
    listener.start([&](std::shared_ptr<POSIXByteTransport>) {
        listener.stop();
        stopped.set_value();
    });
    const ClientSocket client("127.0.0.1", listener.port());
    auto done = stopped.get_future();
    ASSERT_TRUE(finishesPromptly(done));
}

TEST(POSIXByteTransport, PollWaitMilliseconds) {
    const struct {
        OptionalDuration timeout;
        int expected;
    } cases[] = {
        {std::nullopt, -1},
        {0ns, 100},
        {-5s, 100},
        {50ms, 100},
        {100ms, 100},
        {100ms + 999us, 100},
        {101ms, 101},
        {250ms, 250},
        {3s + 999999ns, 3000},
        {std::chrono::milliseconds(INT_MAX), INT_MAX},
        {std::chrono::milliseconds(INT_MAX) + 1ms, INT_MAX},
        {Duration::max(), INT_MAX},
        {Duration::min(), 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(POSIXByteTransport::pollWaitMilliseconds(c.timeout), c.expected)
            << (c.timeout ? std::to_string(c.timeout->count()) + " ns" : "none");
}

TEST_F(POSIXTransportTest, ShortRequestLeavesTheRestBufferedForTheNext) {
    const ClientSocket client = connectClient();
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    client.send(viewOf("0123456789"));
    EXPECT_EQ(stringFromBytes(server->receiveExact(4, 5s)), "0123");
    EXPECT_EQ(stringFromBytes(server->receiveExact(6, 5s)), "456789");
    EXPECT_EQ(failureOf([&] { server->receiveExact(1, 0s); }), TransportError::timeout());
}

TEST_F(POSIXTransportTest, LargeRequestsAndManySmallOnesReadTheStreamInOrder) {
    const ClientSocket client = connectClient();
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    const Bytes sent = pattern(400000);
    std::thread sender([&] { client.send(sent); });

    EXPECT_EQ(server->receiveExact(200000, 5s), Bytes(sent.begin(), sent.begin() + 200000));
    // Odd-sized pieces carry the consumed front past the compaction threshold several times.
    Bytes rest;
    while (rest.size() < 200000) {
        const std::size_t piece = std::min<std::size_t>(997, 200000 - rest.size());
        const Bytes got = server->receiveExact(static_cast<std::int64_t>(piece), 5s);
        rest.insert(rest.end(), got.begin(), got.end());
    }
    sender.join();
    EXPECT_EQ(rest, Bytes(sent.begin() + 200000, sent.end()));
}

TEST_F(POSIXTransportTest, StreamEndingShortFailsButKeepsBufferedBytes) {
    const ClientSocket client = connectClient();
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    client.send(viewOf("ab"));
    client.endStream();

    EXPECT_EQ(failureOf([&] { server->receiveExact(3, 5s); }), TransportError::connectionClosed());
    // The end of the stream does not close the transport, and nothing read is lost.
    EXPECT_NO_THROW(server->connect(0s));
    EXPECT_EQ(stringFromBytes(server->receiveExact(2, 5s)), "ab");
}

TEST_F(POSIXTransportTest, LargeSendIsWrittenWholeWhileThePeerReadsSlowly) {
    const ClientSocket client = connectClient();
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    const Bytes sent = pattern(8 << 20);
    auto received = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms); // let the socket buffers fill first
        return client.read(sent.size());
    });
    server->send(sent);
    ASSERT_TRUE(finishesPromptly(received));
    EXPECT_TRUE(received.get() == sent);
}

TEST_F(POSIXTransportTest, EachPollWaitsAtLeastAHundredMilliseconds) {
    const ClientSocket client = connectClient();
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    const struct {
        Duration timeout;
        double atLeastMilliseconds;
    } cases[] = {{0ms, 95}, {50ms, 95}, {100ms, 95}, {-1s, 95}, {250ms, 245}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout.count());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failureOf([&] { server->receiveExact(1, c.timeout); }), TransportError::timeout());
        EXPECT_GE(elapsedMilliseconds(start), c.atLeastMilliseconds);
    }
    // A timeout loses nothing: a byte sent afterwards goes to the next call.
    client.send(viewOf("z"));
    EXPECT_EQ(stringFromBytes(server->receiveExact(1, 5s)), "z");
}

TEST_F(POSIXTransportTest, TimeoutBoundsEachPollNotTheWholeCall) {
    const ClientSocket client = connectClient();
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    // Twelve bytes 100 ms apart take longer than the timeout in total, yet no
    // single wait comes near it, even when a busy machine wakes the sender late.
    constexpr int kBytes = 12;
    std::thread trickle([&] {
        for (int i = 0; i < kBytes; ++i) {
            std::this_thread::sleep_for(100ms);
            client.send(viewOf("t"));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stringFromBytes(server->receiveExact(kBytes, 1s)), std::string(kBytes, 't'));
    EXPECT_GT(elapsedMilliseconds(start), 1000);
    trickle.join();
}

TEST_F(POSIXTransportTest, CloseWakesABlockedReceiveAndTheSendQueuedBehindIt) {
    const ClientSocket client = connectClient();
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    auto [receive, receiver] = fixture::inBackground([&] { return failureOf([&] { server->receiveExact(1, {}); }); });
    EXPECT_TRUE(fixture::waitUntilPolling(receiver));
    auto [send, sender] = fixture::inBackground([&] { return failureOf([&] { server->send(viewOf("late")); }); });
    EXPECT_TRUE(fixture::waitUntilAsleepOn(sender, *server));

    server->close();
    ASSERT_TRUE(finishesPromptly(receive));
    EXPECT_EQ(receive.get(), TransportError::connectionClosed());
    ASSERT_TRUE(finishesPromptly(send));
    EXPECT_EQ(send.get(), TransportError::connectionClosed());
    EXPECT_TRUE(client.read(1).empty()) << "the peer sees the end of the stream";
}

TEST_F(POSIXTransportTest, CloseFailsASendBlockedOnAPeerThatDoesNotRead) {
    const ClientSocket client = connectClient();
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    const Bytes big(64 << 20, 0x5a);
    auto send = std::async(std::launch::async, [&] { return failureOf([&] { server->send(big); }); });
    ASSERT_EQ(send.wait_for(300ms), std::future_status::timeout) << "the send should be blocked";
    server->close();
    ASSERT_TRUE(finishesPromptly(send));
    const auto failure = send.get();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), TransportError::Kind::connectionFailed);
    EXPECT_EQ(failure->text().rfind("POSIX send failed (errno ", 0), 0u) << failure->text();
}

// What the companion server and the agent hook do on every way out: send,
// then close. The client's window is small and it reads only after a while;
// it had sent a byte the server never read. The client still reads every
// byte, then a clean end.
TEST_F(POSIXTransportTest, CloseLetsTheBytesAlreadySentReachASlowPeer) {
    constexpr std::size_t sent = 256 * 1024;
    const ClientSocket client("127.0.0.1", listener->port(), 4096);
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    client.send(viewOf("!"));
    auto reading = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(700ms);
        return client.readThenEnd(sent);
    });
    server->send(pattern(sent));
    server->close();
    expectPatternThenCleanEnd(reading, sent);
}

// A close while a receive waits on another thread (a session between
// requests) must not take its own wake-up for the peer's end: a peer that
// sends its next request before it has read the reply still reads all of it.
TEST_F(POSIXTransportTest, CloseWhileAReceiveWaitsLetsThePeerThatSendsItsNextRequestFirstReadTheWholeReply) {
    constexpr std::size_t sent = 64 * 1024;
    const ClientSocket client("127.0.0.1", listener->port(), 4096);
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    server->send(pattern(sent));
    auto [receive, receiver] = fixture::inBackground([&] { return failureOf([&] { server->receiveExact(1, {}); }); });
    ASSERT_TRUE(fixture::waitUntilPolling(receiver));

    std::promise<void> closed;
    auto reading = std::async(std::launch::async, [&, closedNow = closed.get_future()] {
        (void)closedNow.wait_for(kPromptly);
        client.send(Bytes(100, 'n'));
        return client.readThenEnd(sent);
    });
    server->close();
    closed.set_value();

    ASSERT_TRUE(finishesPromptly(receive));
    EXPECT_EQ(receive.get(), TransportError::connectionClosed());
    expectPatternThenCleanEnd(reading, sent);
}

// Whether a closing socket may go while the kernel still holds bytes the peer
// has not acknowledged: a connection that sent nothing has nothing to lose
// (all it could wait for is the acknowledgement of its own end of stream).
TEST(GracefulClose, OnlyAConnectionThatSentBytesWaitsForThePeerToTakeThem) {
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const ClientSocket client("127.0.0.1", ntohs(address.sin_port), 4096);
    const int server = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listening);
    ASSERT_GE(server, 0);
    // The peer reads nothing; fill its window and our buffer.
    fillUntilFull(server);
    ASSERT_GT(GracefulClose::unacknowledgedBytes(server).value_or(0), 0);

    for (const bool sentData : {false, true}) {
        GracefulClose closing(server, sentData, ContinuousClock::now());
        EXPECT_EQ(closing.settled(false), !sentData) << "sentData " << sentData;
        EXPECT_TRUE(closing.settled(true)) << "the peer's end settles it";
    }
    ::close(server);
}

TEST_F(POSIXTransportTest, OperationsAfterCloseAndCountsBelowOne) {
    const ClientSocket client = connectClient();
    const auto server = nextAccepted();
    ASSERT_TRUE(server);
    for (const std::int64_t count : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN})
        EXPECT_TRUE(server->receiveExact(count, {}).empty());

    server->close();
    server->close();
    EXPECT_EQ(failureOf([&] { server->connect(1s); }), TransportError::connectionClosed());
    EXPECT_EQ(failureOf([&] { server->send({}); }), std::nullopt);
    EXPECT_EQ(failureOf([&] { server->send(viewOf("x")); }), TransportError::connectionClosed());
    EXPECT_EQ(failureOf([&] { server->receiveExact(1, 1s); }), TransportError::connectionClosed());
    for (const std::int64_t count : {std::int64_t{0}, std::int64_t{-1}})
        EXPECT_TRUE(server->receiveExact(count, {}).empty());
}

TEST_F(POSIXTransportTest, CloseRacingBusyConnectionsNeverHangs) {
    // Each round closes while a receive and a send may be anywhere in their
    // socket calls; a descriptor closed too early would show up as a hang or
    // as a call on a reused descriptor.
    for (int round = 0; round < 50; ++round) {
        const ClientSocket client = connectClient();
        const auto server = nextAccepted();
        ASSERT_TRUE(server);
        auto receive =
            std::async(std::launch::async, [&] { (void)failureOf([&] { server->receiveExact(1 << 20, {}); }); });
        auto send = std::async(std::launch::async, [&] { (void)failureOf([&] { server->send(pattern(1 << 16)); }); });
        client.send(pattern(static_cast<std::size_t>(round) * 100 + 1));
        server->close();
        ASSERT_TRUE(finishesPromptly(receive));
        ASSERT_TRUE(finishesPromptly(send));
    }
}

// The calling thread, and the threads it starts meanwhile, run on one CPU while
// this lives: two threads then take turns at each wake-up instead of running
// side by side, which makes the interleavings of a race far more likely.
class PinnedToOneCPU {
public:
    PinnedToOneCPU() {
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~PinnedToOneCPU() {
        if (pinned_)
            ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    PinnedToOneCPU(const PinnedToOneCPU&) = delete;
    PinnedToOneCPU& operator=(const PinnedToOneCPU&) = delete;

    bool pinned() const { return pinned_; }

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

// Gives way until the thread sleeps in poll(): waitUntilPolling's pace is too
// slow for a thousand rounds.
bool yieldUntilPolling(pid_t thread) {
    const auto deadline = std::chrono::steady_clock::now() + kPromptly;
    while (!fixture::isPolling(thread)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A connection's own thread, woken from its receive by an interrupt() from
// another thread, closes the transport while that interrupt may still be
// inside it. Whichever of the two returns last, the socket must be released
// by then, not only when the transport goes.
TEST(POSIXByteTransport, CloseOnTheWokenThreadReleasesTheSocketWhileAnInterruptIsStillInside) {
    constexpr int kRounds = 1000;
    const PinnedToOneCPU pinned;
    if (!pinned.pinned())
        GTEST_SKIP() << "cannot pin this thread to one CPU";
    int leftOpen = 0;
    for (int round = 0; round < kRounds; ++round) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto transport = std::make_shared<POSIXByteTransport>(pair[0]);
        auto [receive, receiver] = fixture::inBackground([&] {
            std::uint8_t byte = 0;
            const auto failure = failureOf([&] { (void)transport->receiveSome({&byte, 1}, std::nullopt); });
            transport->close();
            return failure;
        });
        ASSERT_TRUE(yieldUntilPolling(receiver));
        transport->interrupt();
        ASSERT_TRUE(finishesPromptly(receive));
        ASSERT_EQ(receive.get(), TransportError::connectionClosed());

        // Nothing in this round opened a descriptor since: a number still in
        // use is the transport's socket.
        errno = 0;
        if (::fcntl(pair[0], F_GETFD) != -1 || errno != EBADF)
            ++leftOpen;
        transport.reset();
        ::close(pair[1]);
    }
    EXPECT_EQ(leftOpen, 0) << "rounds of " << kRounds << " that left the socket open";
}

// A peer that reads nothing holds a close in its wait for the bytes sent to
// be taken (GracefulClose::bound); abort() owes that peer nothing, whether it
// comes before the close or while the close already waits.
TEST(POSIXByteTransport, AbortLetsTheSocketGoWithoutTheClosingWait) {
    for (const bool whileClosing : {false, true}) {
        SCOPED_TRACE(whileClosing ? "abort while the close waits" : "abort before the close");
        lumarest::testing::TestListener listener;
        const ClientSocket peer("127.0.0.1", listener.port(), 4096);
        ASSERT_GE(peer.fd(), 0);
        const int fd = listener.acceptOne();
        ASSERT_GE(fd, 0);
        const auto transport = std::make_shared<POSIXByteTransport>(fd);
        transport->send(viewOf("x"));
        fillUntilFull(fd);
        ASSERT_GT(GracefulClose::unacknowledgedBytes(fd).value_or(0), 0);

        const auto started = ContinuousClock::now();
        if (!whileClosing)
            transport->abort();
        auto [close, closer] = fixture::inBackground([&] { transport->close(); });
        if (whileClosing) {
            // The close polls only in its wait for the peer.
            ASSERT_TRUE(fixture::waitUntilPolling(closer));
            transport->abort();
        }
        ASSERT_TRUE(finishesPromptly(close));
        EXPECT_LT(ContinuousClock::now() - started, GracefulClose::bound);
    }
}

} // namespace
