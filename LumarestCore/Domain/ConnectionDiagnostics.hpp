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
    // ended: at most about 14 s (RFB: 4 s connect, 4 s banner, 3 s per later
    // read) against 3 s for the companion port. Blocks the calling thread;
    // never throws, every failure is reported inside the report. A stop
    // request closes the RFB probe's transport, which then reports what its
    // pending operation ends with; the companion probe stays bounded by its 3 s.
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

    static RFBProbeResult probeRFB(const std::string& host, std::uint16_t port, std::stop_token stop);
};

} // namespace lumarest
