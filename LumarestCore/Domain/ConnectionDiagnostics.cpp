/*
 * Checks a host's RFB port and companion port side by side and folds both outcomes into one
 * ConnectionDiagnosticReport. run starts the companion TCP probe on another thread, runs the RFB
 * probe on the calling thread under one shared deadline, then waits for the companion result.
 * probeRFB owns the transport and turns every failure, a stop request included, into an error
 * string, while probeSteps does the protocol reads and throws. The helpers in the anonymous
 * namespace map exceptions and security-type numbers to text.
 */
#include "Domain/ConnectionDiagnostics.hpp"

#include "Support/Text.hpp"
#include "Transport/DeadlineReceive.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/NetworkProbe.hpp"
#include "Transport/TransportError.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <string_view>

namespace lumarest {

namespace {

using namespace std::chrono_literals;

// Passed whole to probeTCP; the run's deadline never reaches the companion probe, which is bounded
// by this alone.
constexpr Duration companionProbeTimeout = 3s;
constexpr Duration rfbConnectTimeout = 4s;
constexpr Duration rfbBannerTimeout = 4s;
constexpr Duration rfbSecurityTimeout = 3s;
// Each limit above bounds one wait for a chunk, so a server trickling bytes
// could hold the probe far longer; every wait also ends at the run's deadline.
constexpr Duration runDeadline = rfbConnectTimeout + rfbBannerTimeout + 2 * rfbSecurityTimeout;
constexpr std::size_t rfbBannerLength = 12;
constexpr std::string_view rfbBannerPrefix = "RFB ";
// The probe answers 3.8 whatever the server announced.
constexpr std::string_view rfbVersion38 = "RFB 003.008\n";
constexpr const char* unknownFailure = "Unknown error";

// Rethrows the captured exception to read its message; anything not derived from std::exception
// becomes unknownFailure.
std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return unknownFailure;
    }
}

// Types 33, 35 and 36 share one wording that keeps the number, and any unlisted number falls to
// the default, so 7 gives "Type 7".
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

// Catches everything, so the result is the same whether run calls it through std::async or inline:
// unreachable, no latency, and the exception's message.
NetworkProbe::ProbeResult probeCompanion(const std::string& host, std::uint16_t port) {
    try {
        return NetworkProbe::probeTCP(host, port, companionProbeTimeout);
    } catch (...) {
        return {false, std::nullopt, describe(std::current_exception())};
    }
}

} // namespace

// Example: types {1, 7} give "None (1), Type 7"; the separator is added before every entry but the
// first.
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
                                                                                    ContinuousClock::time_point start,
                                                                                    const Deadline& deadline) {
    transport.connect(rfbConnectTimeout);
    // Counts from before the transport was built through the end of connect, so the banner and
    // security reads are not included.
    const double latencyMs = fractionalMilliseconds(ContinuousClock::now() - start);

    const Bytes bannerBytes = receiveExactBy(transport, rfbBannerLength, deadline, rfbBannerTimeout);
    // Invalid UTF-8 is cleaned and surrounding whitespace, such as a closing newline, trimmed
    // before the prefix test and the report.
    std::string banner = text::trimmingWhitespaceAndNewlines(text::sanitizeUtf8(stringFromBytes(bannerBytes)));

    std::vector<std::uint8_t> securityTypes;
    // A banner without the prefix still counts as reachable; the probe returns it as read with an
    // empty security list.
    if (banner.starts_with(rfbBannerPrefix)) {
        transport.send(viewOf(rfbVersion38));
        // The server answers a one-byte count, then that many one-byte type numbers; a count of 3
        // leads to reading 3 more bytes under the same limits.
        const Bytes count = receiveExactBy(transport, 1, deadline, rfbSecurityTimeout);
        // A zero count is followed by a failure reason, which the probe does not read.
        if (count[0] > 0)
            securityTypes = receiveExactBy(transport, count[0], deadline, rfbSecurityTimeout);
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
        // Plain TCP with no-delay: the probe speaks RFB directly, without TLS.
        NWByteTransport transport(NWTransportConfiguration{
            .host = host, .port = port, .useTLS = false, .allowAppAuthenticatedTLS = false, .enableTCPNoDelay = true});
        try {
            // Closing the transport unblocks any wait inside probeSteps; if stop was already
            // requested, the callback runs here at once. Being in the inner block, it is
            // unregistered before the transport is destroyed.
            const std::stop_callback closeOnStop(stop, [&transport]() noexcept { transport.close(); });
            return probeSteps(transport, start, deadline);
        } catch (...) {
            // Whatever the closed transport reported, the caller ended the probe.
            if (stop.stop_requested())
                throw TransportError::cancelled();
            throw;
        }
    } catch (...) {
        // Every failure, cancellation included, ends here as an unreachable result carrying only
        // the message.
        return {false, std::nullopt, std::nullopt, {}, describe(std::current_exception())};
    }
}

ConnectionDiagnosticReport ConnectionDiagnosticsRunner::run(const std::string& host, std::uint16_t vncPort,
                                                            std::uint16_t connectPort, std::stop_token stop) {
    // One deadline of 14 s, 4 + 4 + 2 × 3, shared by every RFB wait.
    const Deadline deadline = deadlineAfter(runDeadline);
    // The companion probe runs on its own thread while this one probes RFB;
    // should no thread be available, it runs here afterwards.
    std::future<NetworkProbe::ProbeResult> companion;
    // std::async throws when no thread can be started; the future then stays invalid and sends the
    // companion probe down the inline path.
    try {
        companion = std::async(std::launch::async, probeCompanion, host, connectPort);
    } catch (...) {
    }
    const RFBProbeResult rfb = probeRFB(host, vncPort, stop, deadline);
    // get() waits for the companion thread, so run returns only after both probes have ended.
    const NetworkProbe::ProbeResult probe = companion.valid() ? companion.get() : probeCompanion(host, connectPort);
    // The timestamp is taken only after both probes, so it marks when the check finished.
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
