#pragma once

// Whether a catalogued Mac's screen sharing (RFB) port and companion port
// answer, how fast, and which RFB security types the screen sharing offers.
// The RFB check stops at the list of security types: it never authenticates.

#include "Support/Time.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lumarest {

class RemoteByteTransport;

// What one check found. A plain value; no JSON form.
struct ConnectionDiagnosticReport {
    std::string host;
    std::uint16_t vncPort = 0;
    std::uint16_t connectPort = 0;
    Date timestamp; // when the check finished
    bool vncTCPReachable = false;
    std::optional<double> vncTCPLatencyMs; // only when the RFB probe succeeded
    std::optional<std::string> rfbBanner;  // only when the RFB probe succeeded
    std::vector<std::uint8_t> advertisedSecurityTypes;
    std::optional<std::string> vncError; // only when the RFB probe failed
    bool connectTCPReachable = false;
    std::optional<double> connectTCPLatencyMs;
    std::optional<std::string> connectError;

    // The offered security types as one line: "None detected", or entries such
    // as "VNC Password (2)" joined with ", " in the server's order.
    std::string rfbSecuritySummary() const;

    friend bool operator==(const ConnectionDiagnosticReport&, const ConnectionDiagnosticReport&) = default;
};

// No instances and no state: two runs share nothing and may overlap.
class ConnectionDiagnosticsRunner {
public:
    ConnectionDiagnosticsRunner() = delete;

    // Probes both ports at the same time and returns when both probes have
    // ended. Each of the RFB probe's limits (4 s connect, 4 s banner, 3 s per
    // later read) bounds one wait for data, so the run also ends that probe
    // after their sum, 14 s, however slowly its server trickles bytes, and
    // reports it timed out; a stop request ends it at once and reports it
    // cancelled. The companion probe is bounded by its 3 s. Blocks the calling
    // thread; never throws, every failure is reported inside the report.
    static ConnectionDiagnosticReport run(const std::string& host, std::uint16_t vncPort, std::uint16_t connectPort,
                                          std::stop_token stop = {});

private:
    struct RFBProbeResult {
        bool reachable = false;
        std::optional<double> latencyMs;
        std::optional<std::string> banner;
        std::vector<std::uint8_t> securityTypes;
        std::optional<std::string> error;
    };

    static RFBProbeResult probeRFB(const std::string& host, std::uint16_t port, std::stop_token stop,
                                   const Deadline& deadline);
    // The probe's steps on its transport; throws the first failure.
    static RFBProbeResult probeSteps(RemoteByteTransport& transport, ContinuousClock::time_point start,
                                     const Deadline& deadline);
};

} // namespace lumarest
