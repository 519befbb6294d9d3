/*
 * Hashes a DiscoveredMac by folding the standard hash of each of its five fields into one seed, in
 * declaration order, so equal entries hash alike.
 */
#include "Transport/DiscoveredMac.hpp"

#include <functional>

std::size_t std::hash<lumarest::DiscoveredMac>::operator()(const lumarest::DiscoveredMac& mac) const noexcept {
    std::size_t seed = 0;
    const auto combine = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    const std::hash<std::string> hashText;
    combine(hashText(mac.id));
    combine(hashText(mac.name));
    combine(hashText(mac.host));
    combine(std::hash<std::uint16_t>{}(mac.port));
    combine(hashText(mac.serviceType));
    return seed;
}
