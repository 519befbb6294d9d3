// The companion protocol end to end.
// (a) A known device's full handshake over an in-process pair, next to the
//     sum of its public-key work (two P-256 signs and verifies, two X25519 key
//     generations and agreements, the channel's HKDF on both ends).
//     Goal: within 1.5x of that sum.
// (b) A ping round trip over loopback TCP, next to a bare TCP echo of the same
//     byte counts. Goal: within 3x.
// (c) A 12 MiB clipboard set and get over loopback TCP, in bytes per second.

#include "../tests/ConnectProtocol/CompanionTestSupport.hpp"

#include "ConnectProtocol/InMemoryPasteboardProvider.hpp"
#include "ConnectProtocol/LumarestConnectClient.hpp"
#include "ConnectProtocol/UnavailableFocusStateProvider.hpp"
#include "Transport/LoopbackByteTransport.hpp"
#include "Transport/POSIXTCPListener.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

using namespace lumarest;

namespace {

constexpr auto networkTimeout = std::chrono::seconds(30);
constexpr std::size_t gcmTagBytes = 16;

// A server whose one known device is `device`, serving on a thread of its own
// every transport handed to it, one after the other.
class ServedCompanion {
public:
    ServedCompanion()
        : server(mac, std::make_shared<InMemoryPasteboardProvider>(std::string("bench")),
                 std::make_shared<UnavailableFocusStateProvider>(),
                 {PairedPeerRecord(device.deviceId(), device.displayName(), device.publicKeyData(),
                                   std::chrono::system_clock::now(), std::chrono::system_clock::now())}),
          worker_([this](std::stop_token stop) { serveQueue(stop); }) {}

    ~ServedCompanion() {
        worker_.request_stop();
        ready_.notify_all();
    }

    void handOver(std::shared_ptr<RemoteByteTransport> transport) {
        {
            std::lock_guard guard(mutex_);
            queue_.push_back(std::move(transport));
        }
        ready_.notify_all();
    }

    const DeviceIdentity mac = testing::makeIdentity("BENCH-MAC", "Bench Mac");
    const DeviceIdentity device = testing::makeIdentity("BENCH-DEVICE", "Bench iPhone");
    LumarestConnectServer server;

private:
    void serveQueue(const std::stop_token& stop) {
        for (;;) {
            std::shared_ptr<RemoteByteTransport> next;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
                if (queue_.empty())
                    return;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            server.handleConnection(next, stop);
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<RemoteByteTransport>> queue_;
    std::jthread worker_;
};

int connectedLoopbackSocket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the loopback server");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The companion served over loopback TCP with a connected client.
struct TcpCompanion {
    TcpCompanion() {
        listener.start([this](std::shared_ptr<POSIXByteTransport> transport) { served.handOver(transport); });
        client.connect(std::make_shared<POSIXByteTransport>(connectedLoopbackSocket(listener.port())),
                       served.mac.publicKeyData(), std::nullopt, networkTimeout);
    }
    ~TcpCompanion() {
        client.disconnect();
        listener.stop();
    }

    ServedCompanion served;
    POSIXTCPListener listener{0};
    LumarestConnectClient client{served.device};
};

void BM_KnownDeviceHandshake(benchmark::State& state) {
    ServedCompanion served;
    LumarestConnectClient client(served.device);
    for (auto _ : state) {
        auto [device, mac] = LoopbackByteTransport::makePair();
        served.handOver(mac);
        client.connect(device, served.mac.publicKeyData(), std::nullopt, networkTimeout);
        client.disconnect();
    }
}
BENCHMARK(BM_KnownDeviceHandshake)->Unit(benchmark::kMicrosecond);

void BM_HandshakeCryptoSum(benchmark::State& state) {
    const auto macKey = crypto::P256SigningKey::generate();
    const auto deviceKey = crypto::P256SigningKey::generate();
    const Bytes macPublic = macKey.publicKeyRawRepresentation();
    const Bytes devicePublic = deviceKey.publicKeyRawRepresentation();
    const Bytes signInput = crypto::randomBytes(32);
    const Bytes transcript = crypto::randomBytes(32);
    for (auto _ : state) {
        const auto deviceEphemeral = crypto::X25519PrivateKey::generate();
        const auto macEphemeral = crypto::X25519PrivateKey::generate();
        const Bytes macSignature = macKey.sign(signInput);
        const Bytes deviceSignature = deviceKey.sign(transcript);
        benchmark::DoNotOptimize(crypto::p256Verify(macPublic, signInput, macSignature));
        benchmark::DoNotOptimize(crypto::p256Verify(devicePublic, transcript, deviceSignature));
        const Bytes macSecret = macEphemeral.sharedSecret(deviceEphemeral.publicKeyRawRepresentation());
        const Bytes deviceSecret = deviceEphemeral.sharedSecret(macEphemeral.publicKeyRawRepresentation());
        // Each end's channel derives its two direction keys.
        for (const Bytes* secret : {&macSecret, &deviceSecret}) {
            benchmark::DoNotOptimize(crypto::hkdfSha256(*secret, transcript, viewOf("c2s"), 32));
            benchmark::DoNotOptimize(crypto::hkdfSha256(*secret, transcript, viewOf("s2c"), 32));
        }
    }
}
BENCHMARK(BM_HandshakeCryptoSum)->Unit(benchmark::kMicrosecond);

void BM_PingOverTcp(benchmark::State& state) {
    TcpCompanion companion;
    for (auto _ : state)
        benchmark::DoNotOptimize(companion.client.ping(networkTimeout));
}
BENCHMARK(BM_PingOverTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Bytes on the wire of one sealed message.
std::size_t frameBytes(const CompanionMessage& message) {
    return SecureSessionChannel::frameHeaderBytes + gcmTagBytes +
           json::encode([&](json::JsonWriter& writer) { message.writeJson(writer); }).size();
}

void readExactly(int fd, std::uint8_t* out, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = ::recv(fd, out + done, count - done, 0);
        if (n <= 0)
            throw std::runtime_error("echo connection closed");
        done += static_cast<std::size_t>(n);
    }
}

void BM_BareTcpEcho(benchmark::State& state) {
    const std::string requestId(36, 'A');
    const std::size_t requestBytes = frameBytes(CompanionMessage::Ping{requestId});
    const std::size_t answerBytes = frameBytes(CompanionMessage::Pong{requestId, 1});

    const int listenFD = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFD, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFD, 1) != 0 || ::getsockname(listenFD, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    std::thread echo([&] {
        const int fd = ::accept(listenFD, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Bytes in(requestBytes), out(answerBytes, 'x');
        try {
            for (;;) {
                readExactly(fd, in.data(), in.size());
                ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            }
        } catch (const std::runtime_error&) {
        }
        ::close(fd);
    });
    const int fd = connectedLoopbackSocket(ntohs(address.sin_port));
    Bytes out(requestBytes, 'y'), in(answerBytes);
    for (auto _ : state) {
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        readExactly(fd, in.data(), in.size());
    }
    ::close(fd);
    echo.join();
    ::close(listenFD);
    state.counters["requestBytes"] = static_cast<double>(requestBytes);
    state.counters["answerBytes"] = static_cast<double>(answerBytes);
}
BENCHMARK(BM_BareTcpEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Clipboard12MiBSetAndGetOverTcp(benchmark::State& state) {
    TcpCompanion companion;
    const std::string text = testing::largeClipboardText();
    for (auto _ : state) {
        companion.client.setRemoteClipboard(text, networkTimeout);
        benchmark::DoNotOptimize(companion.client.getRemoteClipboard(std::nullopt, 0, networkTimeout));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Clipboard12MiBSetAndGetOverTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
