#pragma once

// What a catalogue shows next to a remote Mac: online with a latency, offline
// (with an optional reason), unknown, or being checked. No JSON form.

#include <optional>
#include <string>
#include <variant>

namespace lumarest {

namespace reachability {

struct Online {
    double latencyMs = 0;
    bool companionReady = false;
    // Latencies compare as numbers: one that is not a number equals nothing.
    friend bool operator==(const Online&, const Online&) = default;
};

struct Offline {
    std::optional<std::string> reason;
    friend bool operator==(const Offline&, const Offline&) = default;
};

struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
};

} // namespace reachability

using DeviceReachabilityState =
    std::variant<reachability::Online, reachability::Offline, reachability::Unknown, reachability::Checking>;

// "Online · 12 ms" (latency rounded to whole milliseconds), "Offline", "Unknown", "Checking…".
std::string label(const DeviceReachabilityState& state);

} // namespace lumarest
