// The client transport over loopback TCP.
// - Bulk receive of 1 GiB through receiveExact in 64 KiB requests next to a bare
//   blocking recv loop of the same requests; the same over TLS next to a bare
//   SSL_read loop. Goal: the transport at 0.8x of the bare loop or better.
//   First touches are counted where they fall: the transport's read buffer
//   (0.5 MiB, new with each repetition's connection) inside the clock, the
//   bare loop's buffer before it; both are small next to 1 GiB, and each 64 KiB
//   result reuses the heap block the one before it freed.
// - 10,000 pointer-sized messages through sendImmediately next to send: the
//   caller's time per call and the time until the last byte has arrived. The
//   queued messages' small heap blocks touch fresh pages in the first
//   iteration only (counted); later iterations reuse them.
// - The longest sendImmediately call while another thread sends 64 MiB, and
//   while another thread receives 64 MiB at once: it must wait for neither.
//   Goal: well under a millisecond. The 64 MiB payload is touched before the
//   clock runs; the copy send() makes of it, and the receive's growing buffer
//   and result, touch fresh pages, which the other thread pays for, not the
//   timed calls.
// The benchmarks run interleaved (repetitions in random order) so that the
// ratios come from one run.

#include "Transport/NWByteTransport.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace lumarest;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t bulkBytes = std::int64_t{1} << 30;
constexpr std::size_t requestBytes = 64 * 1024;
constexpr int pointerMessages = 10000;
constexpr std::size_t pointerMessageBytes = 6;
constexpr std::size_t bulkSendBytes = std::size_t{64} << 20;
// Calls of the immediate send are this far apart, about a fast pointer's rate.
constexpr auto immediateSendSpacing = std::chrono::microseconds(50);

int listenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connectBlocking(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect on loopback");
    }
    return fd;
}

// A server context with a throwaway self-signed certificate (the client does
// not verify it).
SSL_CTX* serverContext() {
    static SSL_CTX* context = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        return ctx;
    }();
    return context;
}

// Accepts one client and writes `total` bytes to it, over TLS when asked.
class BulkSender {
public:
    explicit BulkSender(bool tls, std::int64_t total = bulkBytes) : listenFD_(listenOnLoopback(port_)) {
        thread_ = std::thread([this, tls, total] {
            const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
            SSL* ssl = nullptr;
            if (tls) {
                ssl = SSL_new(serverContext());
                SSL_set_fd(ssl, fd);
                SSL_accept(ssl);
            }
            const std::vector<char> block(1 << 20, 'x');
            for (std::int64_t sent = 0; sent < total;) {
                const auto n = tls ? SSL_write(ssl, block.data(), static_cast<int>(block.size()))
                                   : ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += n;
            }
            if (ssl != nullptr) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            // Whatever the client sent is read before closing: unread bytes would make the close a reset.
            ::shutdown(fd, SHUT_WR);
            for (char sink[4096]; ::recv(fd, sink, sizeof sink, 0) > 0;) {
            }
            ::close(fd);
        });
    }
    ~BulkSender() {
        thread_.join();
        ::close(listenFD_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int listenFD_;
    std::thread thread_;
};

void BM_ReceiveExact(benchmark::State& state, bool tls) {
    for (auto _ : state) {
        state.PauseTiming();
        BulkSender sender(tls);
        NWByteTransport transport({"127.0.0.1", sender.port(), tls, true, false});
        transport.connect(10s);
        state.ResumeTiming();
        for (std::int64_t received = 0; received < bulkBytes; received += requestBytes) {
            benchmark::DoNotOptimize(transport.receiveExact(requestBytes, {}));
        }
        state.PauseTiming();
        transport.close();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bulkBytes);
}

void BM_BareReceive(benchmark::State& state, bool tls) {
    std::vector<char> buffer(requestBytes);
    for (auto _ : state) {
        state.PauseTiming();
        BulkSender sender(tls);
        const int fd = connectBlocking(sender.port());
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            SSL_connect(ssl);
        }
        state.ResumeTiming();
        for (std::int64_t received = 0; received < bulkBytes;) {
            const auto n = tls ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))
                               : ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                state.SkipWithError("the stream ended early");
                break;
            }
            received += n;
        }
        state.PauseTiming();
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(fd);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bulkBytes);
}

// Accepts one client and counts what it reads; wait() returns when a total arrived.
class CountingReceiver {
public:
    CountingReceiver() : listenFD_(listenOnLoopback(port_)) {
        thread_ = std::thread([this] {
            const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
            std::vector<char> buffer(1 << 16);
            for (;;) {
                const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    break;
                }
                std::lock_guard lock(mutex_);
                received_ += static_cast<std::size_t>(n);
                arrived_.notify_all();
            }
            ::close(fd);
        });
    }
    ~CountingReceiver() {
        thread_.join();
        ::close(listenFD_);
    }
    std::uint16_t port() const { return port_; }
    void waitFor(std::size_t total) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return received_ >= total; });
    }

private:
    std::uint16_t port_ = 0;
    int listenFD_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::size_t received_ = 0;
};

void BM_PointerMessages(benchmark::State& state, bool immediate) {
    CountingReceiver receiver;
    NWByteTransport transport({"127.0.0.1", receiver.port(), false, false, true});
    transport.connect(10s);
    const Bytes message{5, 1, 0, 100, 0, 200};
    std::size_t expected = 0;
    double callerSeconds = 0;
    double lastByteSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < pointerMessages; ++i) {
            if (immediate) {
                transport.sendImmediately(message);
            } else {
                transport.send(message);
            }
        }
        const auto returned = std::chrono::steady_clock::now();
        expected += pointerMessages * pointerMessageBytes;
        receiver.waitFor(expected);
        const auto arrived = std::chrono::steady_clock::now();
        callerSeconds += std::chrono::duration<double>(returned - start).count();
        lastByteSeconds += std::chrono::duration<double>(arrived - start).count();
    }
    transport.close();
    const auto n = static_cast<double>(state.iterations());
    state.counters["caller_ns_per_call"] = callerSeconds / n / pointerMessages * 1e9;
    state.counters["last_byte_ms"] = lastByteSeconds / n * 1e3;
}

// Calls sendImmediately at a pointer's pace while another thread does `work`;
// the longest call.
template <class Work> double longestImmediateSendDuring(NWByteTransport& transport, Work work, std::size_t& calls) {
    const Bytes message{5, 1, 0, 100, 0, 200};
    std::atomic<bool> working{true};
    std::thread other([&] {
        work();
        working = false;
    });
    double longestSeconds = 0;
    auto next = std::chrono::steady_clock::now();
    while (working) {
        const auto start = std::chrono::steady_clock::now();
        transport.sendImmediately(message);
        const auto returned = std::chrono::steady_clock::now();
        longestSeconds = std::max(longestSeconds, std::chrono::duration<double>(returned - start).count());
        ++calls;
        next += immediateSendSpacing;
        while (std::chrono::steady_clock::now() < next) {
        }
    }
    other.join();
    return longestSeconds;
}

void reportLongestCall(benchmark::State& state, double longestSeconds, std::size_t calls) {
    state.counters["longest_call_us"] = longestSeconds * 1e6;
    state.counters["calls"] = static_cast<double>(calls);
}

void BM_ImmediateSendBesideBulkSend(benchmark::State& state) {
    CountingReceiver receiver;
    NWByteTransport transport({"127.0.0.1", receiver.port(), false, false, true});
    transport.connect(10s);
    const Bytes bulk(bulkSendBytes, 'x');
    std::size_t calls = 0;
    double longestSeconds = 0;
    for (auto _ : state) {
        longestSeconds = std::max(longestSeconds, longestImmediateSendDuring(
                                                      transport, [&] { transport.send(bulk); }, calls));
        receiver.waitFor(calls * pointerMessageBytes + static_cast<std::size_t>(state.iterations()) * bulk.size());
    }
    transport.close();
    reportLongestCall(state, longestSeconds, calls);
}

// The same beside one receive of 64 MiB, whose buffer grows (and moves) as the bytes come.
void BM_ImmediateSendBesideBulkReceive(benchmark::State& state) {
    std::size_t calls = 0;
    double longestSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BulkSender sender(false, bulkSendBytes);
        NWByteTransport transport({"127.0.0.1", sender.port(), false, false, true});
        transport.connect(10s);
        state.ResumeTiming();
        longestSeconds = std::max(
            longestSeconds,
            longestImmediateSendDuring(
                transport, [&] { benchmark::DoNotOptimize(transport.receiveExact(bulkSendBytes, {})); }, calls));
        state.PauseTiming();
        transport.close();
        state.ResumeTiming();
    }
    reportLongestCall(state, longestSeconds, calls);
}

// Each repetition moves the whole payload once, timed on the wall clock.
void oneTransferPerRepetition(benchmark::internal::Benchmark* registered) {
    registered->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
}

} // namespace

BENCHMARK_CAPTURE(BM_ReceiveExact, tcp, false)->Apply(oneTransferPerRepetition);
BENCHMARK_CAPTURE(BM_BareReceive, tcp, false)->Apply(oneTransferPerRepetition);
BENCHMARK_CAPTURE(BM_ReceiveExact, tls, true)->Apply(oneTransferPerRepetition);
BENCHMARK_CAPTURE(BM_BareReceive, tls, true)->Apply(oneTransferPerRepetition);
BENCHMARK_CAPTURE(BM_PointerMessages, sendImmediately, true)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(BM_PointerMessages, send, false)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ImmediateSendBesideBulkSend)->Apply(oneTransferPerRepetition);
BENCHMARK(BM_ImmediateSendBesideBulkReceive)->Apply(oneTransferPerRepetition);

// Interleaved repetitions unless the command line says otherwise.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
