// The companion client against the real server over loopback TCP: the POSIX
// listener on a free port on the server side, the client TCP transport on the
// device side.

#include "ConnectProtocol/CompanionFixture.hpp"

#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "Transport/GracefulClose.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/POSIXTCPListener.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace lumarest {
namespace {

using namespace std::chrono_literals;
using testing::DeviceScript;
using testing::kNetworkTimeout;

class TcpCompanion : public testing::CompanionFixture {
protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        listener = std::make_unique<POSIXTCPListener>(0);
        listener->start([this](std::shared_ptr<POSIXByteTransport> transport) {
            const std::string address = transport->peerHost();
            serve(std::move(transport), address);
        });
    }
    void TearDown() override {
        listener->stop();
        CompanionFixture::TearDown();
    }

    // Not yet connected: the client connects it, as it would a real host.
    std::shared_ptr<RemoteByteTransport> openDeviceTransport() override {
        return std::make_shared<NWByteTransport>(
            NWTransportConfiguration{"127.0.0.1", listener->port(), false, false, true});
    }
    std::shared_ptr<RemoteByteTransport> connectedDeviceTransport() {
        auto transport = openDeviceTransport();
        transport->connect(kNetworkTimeout);
        return transport;
    }

    // A raw socket connected from the given loopback source address; -1 when
    // the machine does not route that source.
    int connectFrom(const char* source) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &address.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        address.sin_port = htons(listener->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::unique_ptr<POSIXTCPListener> listener;
};

TEST_F(TcpCompanion, PairsReconnectsAndServesEveryRequestKind) { pairReconnectAndRunEveryRequest(); }

TEST_F(TcpCompanion, RefusesAWrongCodeAndAnUnknownDevice) {
    const auto code = server->generatePairingCode(120);
    LumarestConnectClient client(deviceIdentity);
    std::string wrong = code.code;
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    try {
        client.connect(openDeviceTransport(), std::nullopt, wrong, kNetworkTimeout);
        FAIL() << "paired with a wrong code";
    } catch (const ConnectProtocolError& error) {
        EXPECT_EQ(error, ConnectProtocolError::pairingRejected("Incorrect 6-digit pairing code"));
    }
    try {
        client.connect(openDeviceTransport(), std::nullopt, std::nullopt, kNetworkTimeout);
        FAIL() << "an unpaired device was accepted";
    } catch (const ConnectProtocolError& error) {
        EXPECT_EQ(error, ConnectProtocolError::unauthorizedDevice());
    }
    ASSERT_TRUE(log.waitForEvents(2));
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"unauthorizedAttempt", "unauthorizedAttempt"}));
    EXPECT_EQ(server->currentPairingCode(), code);
}

TEST_F(TcpCompanion, ClosesOnAVersion2HelloAndDropsASilentDevice) {
    auto versionTwo = connectedDeviceTransport();
    EXPECT_FALSE(testing::runDeviceScript(versionTwo, deviceIdentity, DeviceScript{.protocolVersion = 2}).result);

    auto silent = connectedDeviceTransport();
    const auto started = ContinuousClock::now();
    try {
        silent->receiveExact(1, kNetworkTimeout);
        FAIL() << "the server sent something";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::connectionClosed);
    }
    const auto waited = ContinuousClock::now() - started;
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 25s);
    EXPECT_TRUE(log.events().empty());
}

TEST_F(TcpCompanion, TextThatIsNotUtf8GoesOutRepairedAndTheSessionGoesOn) {
    // A device whose name holds a Latin-1 byte pairs, under the name with U+FFFD.
    auto client = pairedClient(testing::makeIdentity("LATIN1-DEVICE", "Jos\xE9's iPhone"));
    ASSERT_EQ(server->listPairedDevices().size(), 1u);
    EXPECT_EQ(server->listPairedDevices().front().displayName(), "Jos\uFFFD's iPhone");

    // So does a clipboard text, in each direction, with digests that match.
    client->setRemoteClipboard("caf\xE9 cr\xE8me", kNetworkTimeout);
    EXPECT_EQ(pasteboard->readString(), "caf\uFFFD cr\uFFFDme");
    pasteboard->writeString("na\xEFve");
    EXPECT_EQ(client->getRemoteClipboard(std::nullopt, 0, kNetworkTimeout).text, "na\uFFFDve");
    EXPECT_NO_THROW(client->ping(kNetworkTimeout));
}

TEST_F(TcpCompanion, ASessionIdleAfterALargeTransferGivesItsBuffersBackAndGoesOnServing) {
    auto client = pairedClient();
    const std::string large = testing::largeClipboardText();
    client->setRemoteClipboard(large, kNetworkTimeout);
    std::this_thread::sleep_for(LumarestConnectServer::idleBufferReleaseDelay + 500ms);
    EXPECT_NO_THROW(client->ping(kNetworkTimeout));
    EXPECT_TRUE(client->getRemoteClipboard(std::nullopt, 0, kNetworkTimeout).text == large);
    EXPECT_NO_THROW(client->ping(kNetworkTimeout));
}

// A pasteboard whose reads wait until the test lets them go, as a read that
// hops to a busy main thread does.
class HeldPasteboard final : public CompanionPasteboardProvider {
public:
    std::int64_t currentChangeCount() override { return 1; }
    std::optional<std::string> readString() override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return "held";
    }
    std::int64_t writeString(std::string) override { return 1; }

    bool waitForReaders(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kNetworkTimeout, [&] { return waiting_ >= count; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool released_ = false;
};

// Stopping only wakes the sessions: a session that is away from its socket
// (in a pasteboard read) when the stop comes waits for its own close once it
// is back, so the stopping thread never waits for a device to take the last
// bytes. Here every device has them and keeps its end open, which makes each
// close wait GracefulClose::lingerBound.
TEST_F(TcpCompanion, StoppingLeavesEachSessionsClosingWaitToItsOwnThread) {
    constexpr int devices = 8;
    auto held = std::make_shared<HeldPasteboard>();
    stopConnections();
    server = std::make_unique<LumarestConnectServer>(macIdentity, held, focus, std::vector<PairedPeerRecord>{});
    server->setEventHandler(log.handler());
    // Scripted devices: each asks for the clipboard and then neither reads nor closes.
    std::vector<std::shared_ptr<SecureSessionChannel>> sessions;
    for (int i = 0; i < devices; ++i) {
        const auto code = server->generatePairingCode(120);
        auto outcome = testing::runDeviceScript(connectedDeviceTransport(),
                                                testing::makeIdentity("DEVICE-" + std::to_string(i), "Device"),
                                                DeviceScript{.isPairingRequest = true, .pairingCode = code.code});
        ASSERT_TRUE(outcome.channel);
        outcome.channel->sendMessage(CompanionMessage::ClipboardGetRequest{"get", std::nullopt, 0});
        sessions.push_back(std::move(outcome.channel));
    }
    ASSERT_TRUE(held->waitForReaders(devices));

    const auto stopping = ContinuousClock::now();
    requestStops();
    const auto stopTook = ContinuousClock::now() - stopping;
    held->release();
    stopConnections();
    // Closing on the stopping thread would take devices * lingerBound.
    EXPECT_LT(stopTook, GracefulClose::bound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count() << " ms";
}

// Whether the server closed the socket (the stream ends with no byte sent)
// within the wait; false while it stays open and silent.
bool closedWithoutReply(int fd, std::chrono::milliseconds wait) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

std::ptrdiff_t countClosed(const std::vector<int>& fds) {
    return std::count_if(fds.begin(), fds.end(), [](int fd) { return closedWithoutReply(fd, 0ms); });
}

// How many of the sockets, connected at `connectedAt`, the server has closed
// without a reply once `expected` of them are closed and a short while later
// no more have followed. The server turns a stranger away as soon as it takes
// the connection in, but it takes them in one after another, which on a busy
// machine or under a sanitizer can take seconds. The wait ends before the
// handshake deadline of the batch, which closes the admitted ones as well.
std::ptrdiff_t closedWhenTurnedAway(const std::vector<int>& fds, std::ptrdiff_t expected,
                                    ContinuousClock::time_point connectedAt) {
    const auto deadline = deadlineAfter(LumarestConnectServer::handshakeDeadline - 1s, connectedAt);
    while (countClosed(fds) < expected && remainingUntil(deadline) > Duration::zero())
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(std::min<Duration>(300ms, *remainingUntil(deadline)));
    return countClosed(fds);
}

// Sockets of this test, closed when it ends.
struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
        for (const int fd : fds)
            ::close(fd);
    }
};

TEST_F(TcpCompanion, StrangersPastTheBoundsPerAddressAndInTotalAreClosedAtOnce) {
    auto paired = pairedClient();
    Sockets held;
    // The ninth silent stranger from one address is turned away; which of
    // the nine depends on the order the server takes them in.
    const auto firstConnectedAt = ContinuousClock::now();
    for (std::size_t i = 0; i <= LumarestConnectServer::maxStrangersPerAddress; ++i)
        held.fds.push_back(connectFrom("127.0.0.1"));
    ASSERT_EQ(std::count(held.fds.begin(), held.fds.end(), -1), 0);
    EXPECT_EQ(closedWhenTurnedAway(held.fds, 1, firstConnectedAt), 1);

    // Other addresses fill the total; every connection past it is turned away.
    // The wait for this batch ends before this batch's own handshake deadline
    // (the first batch's may pass meanwhile: it closes none of these).
    const std::size_t firstOfOthers = held.fds.size();
    const auto othersConnectedAt = ContinuousClock::now();
    for (int host = 2; held.fds.size() - 1 < LumarestConnectServer::maxStrangers + 4; ++host) {
        const std::string source = "127.0.0." + std::to_string(host);
        for (std::size_t i = 0; i < LumarestConnectServer::maxStrangersPerAddress; ++i) {
            const int fd = connectFrom(source.c_str());
            if (fd < 0)
                GTEST_SKIP() << "this machine does not route " << source;
            held.fds.push_back(fd);
        }
    }
    const std::size_t others = held.fds.size() - firstOfOthers;
    const auto turnedAway = static_cast<std::ptrdiff_t>(
        others - (LumarestConnectServer::maxStrangers - LumarestConnectServer::maxStrangersPerAddress));
    EXPECT_EQ(closedWhenTurnedAway(
                  std::vector<int>(held.fds.begin() + static_cast<std::ptrdiff_t>(firstOfOthers), held.fds.end()),
                  turnedAway, othersConnectedAt),
              turnedAway);

    // The paired device's session is untouched.
    EXPECT_NO_THROW(paired->ping(kNetworkTimeout));
}

TEST_F(TcpCompanion, ASlowDripStrangerEndsAtTheDeadlineWhileAHelloFloodRunsAndAPairedDeviceIsServed) {
    auto paired = pairedClient();
    const auto started = ContinuousClock::now();

    // Most of a hello, then one byte a second: each wait is far below the
    // read timeout, so only a deadline for the whole handshake ends it.
    auto drip = std::async(std::launch::async, [&]() -> std::optional<Duration> {
        const int fd = connectFrom("127.0.0.2");
        if (fd < 0)
            return std::nullopt;
        const std::uint8_t header[] = {0, 0, 1, 0};
        ::send(fd, header, sizeof header, MSG_NOSIGNAL);
        for (int i = 0; i < 30; ++i) {
            if (closedWithoutReply(fd, 1s)) {
                ::close(fd);
                return ContinuousClock::now() - started;
            }
            const char byte = ' ';
            ::send(fd, &byte, 1, MSG_NOSIGNAL);
        }
        ::close(fd);
        return std::nullopt;
    });

    // Strangers from one address sending hellos in a loop until the drip ends.
    std::atomic<bool> flooding{true};
    std::atomic<int> hellos{0};
    std::vector<std::jthread> flood;
    for (int i = 0; i < 4; ++i) {
        flood.emplace_back([&] {
            const auto stranger = testing::makeIdentity("STRANGER", "Stranger");
            while (flooding) {
                auto transport = openDeviceTransport();
                try {
                    transport->connect(kNetworkTimeout);
                    const auto hello = testing::runDeviceScript(transport, stranger, DeviceScript{});
                    hellos += hello.result ? 1 : 0;
                } catch (...) {
                }
                transport->close();
            }
        });
    }

    std::vector<double> latencies;
    while (drip.wait_for(50ms) != std::future_status::ready)
        latencies.push_back(paired->ping(kNetworkTimeout).latencyMs);
    flooding = false;
    flood.clear();

    const auto dropped = drip.get();
    ASSERT_TRUE(dropped) << "the drip was never closed";
    EXPECT_GE(*dropped, 9s);
    EXPECT_LT(*dropped, 15s);
    EXPECT_GT(hellos.load(), 0);
    ASSERT_FALSE(latencies.empty());
    std::sort(latencies.begin(), latencies.end());
    EXPECT_LT(latencies[latencies.size() / 2], 100.0) << "slowest " << latencies.back() << " ms";
}

} // namespace
} // namespace lumarest
