#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumarest {

// A service found by BonjourDiscoveryService. The port is the one its service
// type implies; the advertised port is not resolved.
struct DiscoveredMac {
    std::string id; // the reported service type, "|", the instance name
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string serviceType;

    bool operator==(const DiscoveredMac&) const = default;
};

} // namespace lumarest

template <> struct std::hash<lumarest::DiscoveredMac> {
    std::size_t operator()(const lumarest::DiscoveredMac& mac) const noexcept;
};
