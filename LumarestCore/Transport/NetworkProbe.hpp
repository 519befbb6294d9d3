#pragma once

#include "Support/Time.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lumarest {

// Reachability of a TCP port; no instances.
class NetworkProbe {
public:
    NetworkProbe() = delete;

    struct ProbeResult {
        bool reachable;
        // Milliseconds from just before the transport was made until the connect completed; only when reachable.
        std::optional<double> latencyMs;
        // The connect failure's description; only when not reachable.
        std::optional<std::string> errorMessage;

        friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
    };

    // Connects with no-delay and without TLS, sends nothing and closes on every
    // path; never fails. Blocks the calling thread for at most about the timeout.
    static ProbeResult probeTCP(const std::string& host, std::uint16_t port, Duration timeout);
};

} // namespace lumarest
