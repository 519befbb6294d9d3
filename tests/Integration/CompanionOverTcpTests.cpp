// The companion client against the real server over loopback TCP: the POSIX
// listener on a free port on the server side, the client TCP transport on the
// device side.

#include "ConnectProtocol/CompanionFixture.hpp"

#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "Support/Log.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "Transport/GracefulClose.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/POSIXTCPListener.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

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
#include <sstream>
#include <thread>
#include <vector>

namespace lumarest {
namespace {

using namespace std::chrono_literals;
using fixture::waitUntil;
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

// Strangers that hold every place they can, each reopened as soon as the
// server closes it: silent ones, or ones refused as unknown devices that keep
// their end open after the refusal. A paired device from another address
// still gets through, and the bounds hold on the threads the server starts.
struct Flood {
    const char* name;
    int addresses;
    int perAddress;
    bool refusedHandshakes;
    std::size_t threadBound; // connection threads at once
};

class StrangerFlood : public TcpCompanion, public ::testing::WithParamInterface<Flood> {};

TEST_P(StrangerFlood, APairedDeviceIsServedThroughIt) {
    const Flood flood = GetParam();
    std::ostringstream logged;
    log::logger().sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
    const auto code = server->generatePairingCode(120);
    const auto serverKey = LumarestConnectClient(deviceIdentity)
                               .connect(openDeviceTransport(), std::nullopt, code.code, kNetworkTimeout)
                               .serverPublicKeyData;

    std::atomic<bool> flooding{true};
    std::atomic<int> connections{0};
    std::vector<std::jthread> slots;
    for (int a = 0; a < flood.addresses; ++a) {
        const std::string source = "127.0.0." + std::to_string(2 + a);
        for (int i = 0; i < flood.perAddress; ++i) {
            slots.emplace_back([&, source] {
                testing::floodAsStranger([&] { return connectFrom(source.c_str()); }, flood.refusedHandshakes, flooding,
                                         connections);
            });
        }
    }
    const int slotCount = flood.addresses * flood.perAddress;
    // Each has connected, and the refused ones have connected again.
    const int running = flood.refusedHandshakes ? 2 * slotCount : slotCount;
    ASSERT_TRUE(waitUntil([&] { return connections.load() >= running; }, 120s))
        << connections.load() << " connections of " << slotCount << " strangers";

    int served = 0;
    constexpr int tries = 10;
    for (int i = 0; i < tries; ++i) {
        try {
            LumarestConnectClient device(deviceIdentity);
            device.connect(openDeviceTransport(), serverKey, std::nullopt, kNetworkTimeout);
            (void)device.ping(kNetworkTimeout);
            ++served;
        } catch (const LumarestError&) {
        }
    }
    flooding = false;
    slots.clear();
    EXPECT_GE(served, tries - 1) << "of " << tries;
    EXPECT_LE(threads.peak.load(), flood.threadBound);

    // Every thread that logs has ended before the sink goes.
    listener->stop();
    stopConnections();
    server.reset();
    log::logger().sinks().pop_back();
    // The log sums the strangers up: a line or two per address (one more
    // where the flood outlasts a minute) and one for the total bound.
    const std::string text = logged.str();
    const auto lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_LE(lines, 3 * flood.addresses + 2) << text.substr(0, 4000);
}

constexpr std::size_t allPlaces = 2 * LumarestConnectServer::maxStrangers + 2;
constexpr std::size_t onePlace = 2 * LumarestConnectServer::maxStrangersPerAddress + 2;

INSTANTIATE_TEST_SUITE_P(TcpCompanion, StrangerFlood,
                         ::testing::Values(Flood{"SilentStrangersFillingTheTotal", 16, 8, false, allPlaces},
                                           Flood{"RefusedHandshakesKeptOpenFromManyAddresses", 200, 4, true, allPlaces},
                                           Flood{"RefusedHandshakesKeptOpenFromOneAddress", 1, 50, true, onePlace}),
                         [](const auto& info) { return std::string(info.param.name); });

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
