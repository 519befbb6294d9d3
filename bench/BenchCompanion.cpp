// The companion protocol end to end.
// (a) A known device's full handshake over an in-process pair, next to the
//     sum of its public-key work (two P-256 signs and verifies, two X25519 key
//     generations and agreements, the channel's HKDF on both ends).
//     Goal: within 1.5x of that sum.
// (b) A ping round trip over loopback TCP, next to a bare TCP echo of the same
//     byte counts. Goal: within 3x.
// (c) A 12 MiB clipboard set and get over loopback TCP, next to its crypto
//     floor measured in the same iterations: the SHA-256 passes (the text's
//     digest made and checked in each direction) and the AES-256-GCM seal and
//     open of each direction's JSON text. The ratio counter is protocol time
//     over floor time. Goal: within 2.5x with warm pages. "Warm" reuses one
//     session; "Fresh" gives every free page back to the system and opens a
//     new session before each iteration, as a transfer after an idle spell gets.
// (d) Memory given back: four sessions set 12 MiB texts, end, and the
//     process's resident size is watched until it is back near its idle
//     figure. Goal: within 10 MB of idle within 5 s.

#include "../tests/ConnectProtocol/CompanionTestSupport.hpp"

#include "ConnectProtocol/InMemoryPasteboardProvider.hpp"
#include "ConnectProtocol/LumarestConnectClient.hpp"
#include "ConnectProtocol/UnavailableFocusStateProvider.hpp"
#include "Support/ProcessMemory.hpp"
#include "Transport/LoopbackByteTransport.hpp"
#include "Transport/POSIXTCPListener.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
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

// The cryptography a set and get of `text` needs: four SHA-256 passes over the
// text, and an AES-256-GCM seal and open of each direction's JSON text.
void cryptoFloor(const std::string& text, Bytes& setJson, Bytes& getJson) {
    const Bytes key(32, 7), nonce(12, 9);
    Bytes tag(crypto::aesGcmTagSize);
    for (int pass = 0; pass < 4; ++pass)
        benchmark::DoNotOptimize(crypto::sha256(viewOf(text)));
    for (Bytes* json : {&setJson, &getJson}) {
        crypto::aes256GcmSeal(key, nonce, *json, json->data(), tag.data());
        if (!crypto::aes256GcmOpen(key, nonce, *json, tag, json->data()))
            throw std::runtime_error("floor: open failed");
    }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void clipboardSetAndGet(benchmark::State& state, bool fresh) {
    auto companion = std::make_unique<TcpCompanion>();
    const std::string text = testing::largeClipboardText();
    const std::string digest(64, 'a');
    Bytes setJson = json::encodeRecord(CompanionMessage(CompanionMessage::ClipboardSetRequest{
        "6A3F2C1E-0000-4000-8000-000000000000", text, static_cast<std::int64_t>(text.size()), digest}));
    Bytes getJson = json::encodeRecord(CompanionMessage(CompanionMessage::ClipboardDataResponse{
        "6A3F2C1E-0000-4000-8000-000000000000", text, 2, digest, std::nullopt}));
    double protocolSeconds = 0;
    double floorSeconds = 0;
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            companion.reset();
            lumarest::memory::releaseFree();
            companion = std::make_unique<TcpCompanion>();
            state.ResumeTiming();
        }
        const auto started = std::chrono::steady_clock::now();
        companion->client.setRemoteClipboard(text, networkTimeout);
        benchmark::DoNotOptimize(companion->client.getRemoteClipboard(std::nullopt, 0, networkTimeout));
        protocolSeconds += secondsSince(started);

        state.PauseTiming();
        const auto floorStarted = std::chrono::steady_clock::now();
        cryptoFloor(text, setJson, getJson);
        floorSeconds += secondsSince(floorStarted);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * static_cast<std::int64_t>(text.size()));
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["floorMs"] = floorSeconds / iterations * 1e3;
    state.counters["protocolMs"] = protocolSeconds / iterations * 1e3;
    state.counters["ratio"] = protocolSeconds / floorSeconds;
}

void BM_Clipboard12MiBSetAndGetOverTcpWarm(benchmark::State& state) { clipboardSetAndGet(state, false); }
void BM_Clipboard12MiBSetAndGetOverTcpFresh(benchmark::State& state) { clipboardSetAndGet(state, true); }
BENCHMARK(BM_Clipboard12MiBSetAndGetOverTcpWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Clipboard12MiBSetAndGetOverTcpFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_MemoryGivenBackAfterLargeTransfers(benchmark::State& state) {
    constexpr int sessions = 4;
    constexpr int setsPerSession = 20;
    const std::string text = testing::largeClipboardText();
    for (auto _ : state) {
        ServedCompanion served;
        POSIXTCPListener listener(0);
        // Each connection is served on a thread of its own, as the application does.
        std::vector<std::jthread> connections;
        std::mutex connectionsMutex;
        listener.start([&](std::shared_ptr<POSIXByteTransport> transport) {
            std::lock_guard guard(connectionsMutex);
            connections.emplace_back(
                [&served, transport](std::stop_token stop) { served.server.handleConnection(transport, stop); });
        });
        const double idle = residentMegabytes();
        double peak = idle;
        // The devices are processes of their own, so only the server's memory is measured.
        const auto startDevice = [&](int sets) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                int status = 0;
                try {
                    LumarestConnectClient client(served.device);
                    client.connect(std::make_shared<POSIXByteTransport>(connectedLoopbackSocket(listener.port())),
                                   served.mac.publicKeyData(), std::nullopt, networkTimeout);
                    for (int set = 0; set < sets; ++set)
                        client.setRemoteClipboard(text, networkTimeout);
                    client.setRemoteClipboard("small", networkTimeout);
                    client.disconnect();
                } catch (...) {
                    status = 1;
                }
                ::_exit(status);
            }
            return pid;
        };
        bool failed = false;
        const auto awaitDevices = [&](const std::vector<pid_t>& devices) {
            for (const pid_t pid : devices) {
                int status = 0;
                while (::waitpid(pid, &status, WNOHANG) == 0) {
                    peak = std::max(peak, residentMegabytes());
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
            }
        };
        std::vector<pid_t> devices;
        for (int i = 0; i < sessions; ++i)
            devices.push_back(startDevice(setsPerSession));
        awaitDevices(devices);
        // The sessions overlap, so the last text set may be a large one, which
        // the pasteboard rightly keeps: one more set leaves it small.
        awaitDevices({startDevice(0)});
        if (failed)
            state.SkipWithError("a device failed");
        const auto ended = std::chrono::steady_clock::now();
        double seconds = -1;
        double afterFiveSeconds = 0;
        while (secondsSince(ended) < 5.0) {
            afterFiveSeconds = residentMegabytes();
            if (seconds < 0 && afterFiveSeconds <= idle + 10)
                seconds = secondsSince(ended);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        listener.stop();
        state.counters["idleMB"] = idle;
        state.counters["peakMB"] = peak;
        state.counters["after5sMB"] = afterFiveSeconds;
        state.counters["secondsToWithin10MB"] = seconds;
    }
}
BENCHMARK(BM_MemoryGivenBackAfterLargeTransfers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

// Set up as the application is, so memory comes back as it does there.
int main(int argc, char** argv) {
    lumarest::memory::useOneHeapForAllThreads();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
