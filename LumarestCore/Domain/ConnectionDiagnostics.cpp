#include "Domain/ConnectionDiagnostics.hpp"

#include "Support/Text.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/NetworkProbe.hpp"
#include "Transport/TransportError.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

namespace lumarest {

namespace {

using namespace std::chrono_literals;

constexpr Duration companionProbeTimeout = 3s;
constexpr Duration rfbConnectTimeout = 4s;
constexpr Duration rfbBannerTimeout = 4s;
constexpr Duration rfbSecurityTimeout = 3s;
// Each limit above bounds one wait for a chunk, so a server trickling bytes
// could hold the probe far longer; the run as a whole ends the probe here.
constexpr Duration runDeadline = rfbConnectTimeout + rfbBannerTimeout + 2 * rfbSecurityTimeout;
constexpr std::int64_t rfbBannerLength = 12;
constexpr std::string_view rfbBannerPrefix = "RFB ";
// The probe answers 3.8 whatever the server announced.
constexpr std::string_view rfbVersion38 = "RFB 003.008\n";
constexpr const char* unknownFailure = "Unknown error";

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return unknownFailure;
    }
}

std::string securityTypeEntry(std::uint8_t type) {
    switch (type) {
    case 1: return "None (1)";
    case 2: return "VNC Password (2)";
    case 30: return "Apple Remote Desktop (30)";
    case 33:
    case 35:
    case 36: return fmt::format("Apple Auth {}", type);
    default: return fmt::format("Type {}", type);
    }
}

// Ends a probe from outside (the caller's stop, the run's deadline) by closing
// its transport. The first reason is kept, and the probe reports it in place
// of what the closed transport's pending operation fails with.
class ProbeEnding {
public:
    enum class Reason { stopped, deadlinePassed };

    explicit ProbeEnding(RemoteByteTransport& transport) : transport_(transport) {}

    void end(Reason reason) noexcept {
        {
            std::lock_guard guard(mutex_);
            if (reason_)
                return;
            reason_ = reason;
        }
        transport_.close();
    }

    // Throws the transport error that stands for the reason, when there is one.
    void throwReason() const {
        std::lock_guard guard(mutex_);
        if (reason_ == Reason::stopped)
            throw TransportError::cancelled();
        if (reason_ == Reason::deadlinePassed)
            throw TransportError::timeout();
    }

private:
    RemoteByteTransport& transport_;
    mutable std::mutex mutex_;
    std::optional<Reason> reason_;
};

// Waits until the deadline (without one, until done); false when done is
// requested first.
bool waitUntil(const Deadline& deadline, std::stop_token done) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const auto never = [] { return false; };
    if (deadline)
        wake.wait_until(lock, done, *deadline, never);
    else
        wake.wait(lock, done, never);
    return !done.stop_requested();
}

NetworkProbe::ProbeResult probeCompanion(const std::string& host, std::uint16_t port) {
    try {
        return NetworkProbe::probeTCP(host, port, companionProbeTimeout);
    } catch (...) {
        return {false, std::nullopt, describe(std::current_exception())};
    }
}

} // namespace

std::string ConnectionDiagnosticReport::rfbSecuritySummary() const {
    if (advertisedSecurityTypes.empty())
        return "None detected";
    std::string summary;
    for (std::uint8_t type : advertisedSecurityTypes) {
        if (!summary.empty())
            summary += ", ";
        summary += securityTypeEntry(type);
    }
    return summary;
}

ConnectionDiagnosticsRunner::RFBProbeResult ConnectionDiagnosticsRunner::probeSteps(RemoteByteTransport& transport,
                                                                                    ContinuousClock::time_point start) {
    transport.connect(rfbConnectTimeout);
    const double latencyMs = fractionalMilliseconds(ContinuousClock::now() - start);

    const Bytes bannerBytes = transport.receiveExact(rfbBannerLength, rfbBannerTimeout);
    std::string banner = text::trimmingWhitespaceAndNewlines(text::sanitizeUtf8(stringFromBytes(bannerBytes)));

    std::vector<std::uint8_t> securityTypes;
    if (banner.starts_with(rfbBannerPrefix)) {
        transport.send(viewOf(rfbVersion38));
        const Bytes count = transport.receiveExact(1, rfbSecurityTimeout);
        // A zero count is followed by a failure reason, which the probe does not read.
        if (count[0] > 0)
            securityTypes = transport.receiveExact(count[0], rfbSecurityTimeout);
    }
    return {true, latencyMs, std::move(banner), std::move(securityTypes), std::nullopt};
}

ConnectionDiagnosticsRunner::RFBProbeResult ConnectionDiagnosticsRunner::probeRFB(const std::string& host,
                                                                                  std::uint16_t port,
                                                                                  std::stop_token stop,
                                                                                  const Deadline& deadline) {
    const auto start = ContinuousClock::now();
    // The transport closes when it leaves the try block, on every path.
    try {
        NWByteTransport transport(NWTransportConfiguration{
            .host = host, .port = port, .useTLS = false, .allowAppAuthenticatedTLS = false, .enableTCPNoDelay = true});
        ProbeEnding ending(transport);
        try {
            const std::stop_callback endOnStop(stop,
                                               [&ending]() noexcept { ending.end(ProbeEnding::Reason::stopped); });
            const std::jthread endAtDeadline([&ending, &deadline](std::stop_token done) {
                if (waitUntil(deadline, done))
                    ending.end(ProbeEnding::Reason::deadlinePassed);
            });
            return probeSteps(transport, start);
        } catch (...) {
            ending.throwReason();
            throw;
        }
    } catch (...) {
        return {false, std::nullopt, std::nullopt, {}, describe(std::current_exception())};
    }
}

ConnectionDiagnosticReport ConnectionDiagnosticsRunner::run(const std::string& host, std::uint16_t vncPort,
                                                            std::uint16_t connectPort, std::stop_token stop) {
    const Deadline deadline = deadlineAfter(runDeadline);
    // The companion probe runs on its own thread while this one probes RFB;
    // should no thread be available, it runs here afterwards.
    std::future<NetworkProbe::ProbeResult> companion;
    try {
        companion = std::async(std::launch::async, probeCompanion, host, connectPort);
    } catch (...) {
    }
    const RFBProbeResult rfb = probeRFB(host, vncPort, stop, deadline);
    const NetworkProbe::ProbeResult probe = companion.valid() ? companion.get() : probeCompanion(host, connectPort);
    return ConnectionDiagnosticReport{
        .host = host,
        .vncPort = vncPort,
        .connectPort = connectPort,
        .timestamp = std::chrono::system_clock::now(),
        .vncTCPReachable = rfb.reachable,
        .vncTCPLatencyMs = rfb.latencyMs,
        .rfbBanner = rfb.banner,
        .advertisedSecurityTypes = rfb.securityTypes,
        .vncError = rfb.error,
        .connectTCPReachable = probe.reachable,
        .connectTCPLatencyMs = probe.latencyMs,
        .connectError = probe.errorMessage,
    };
}

} // namespace lumarest
