#pragma once

// Browses mDNS/DNS-SD through the Avahi daemon for the RFB servers
// ("_rfb._tcp") and the companion service ("_lumarest._tcp") in "local", and
// reports every service found as a DiscoveredMac. Results are not resolved.
//
// Threads: start() and stop() are for one owner thread at a time (any thread,
// also the callback's own). Both browsers deliver on one background thread
// (Avahi's threaded poll), one result at a time; the callback runs there,
// without the service's lock held, once per result with the whole list sorted
// by name: a browser hands over its whole current set on every change, so a
// change that leaves k services of a type gives k calls. start() never waits for the daemon: the client is made on the
// background thread. stop() from another thread waits for a callback in
// progress to return and tells the daemon to drop the browsers; from inside
// the callback it returns at once (the teardown finishes on a thread of its
// own) and no further callback arrives.
//
// Without the daemon (not installed, not running, no system bus) start()
// still succeeds and nothing is reported. When the daemon stops, the list
// stays as it was; when it comes (back), browsing starts again by itself
// (services still there are reported again, new ones are added).

#include "Transport/DiscoveredMac.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace lumarest {

class BonjourDiscoveryService {
public:
    using UpdateCallback = std::function<void(const std::vector<DiscoveredMac>&)>;

    static constexpr const char* rfbServiceType = "_rfb._tcp";
    static constexpr const char* connectServiceType = "_lumarest._tcp";
    static constexpr const char* browseDomain = "local";
    static constexpr std::uint16_t rfbPort = 5900;
    static constexpr std::uint16_t connectPort = 5940;

    BonjourDiscoveryService();
    // Stops browsing.
    ~BonjourDiscoveryService();
    BonjourDiscoveryService(const BonjourDiscoveryService&) = delete;
    BonjourDiscoveryService& operator=(const BonjourDiscoveryService&) = delete;

    // (Re)starts browsing from an empty list.
    void start(UpdateCallback onUpdate);
    // Ends browsing and drops the callback; the list is kept until the next start.
    void stop();

    // The entry for one browse result. browserType is the type the browser
    // was made for; reportedType, name and domain are as reported, the domain
    // fully qualified ("local.").
    static DiscoveredMac makeDiscoveredMac(std::string_view browserType, std::string_view reportedType,
                                           std::string_view name, std::string_view domain);

private:
    struct State;
    struct Browsing;

    std::shared_ptr<State> state_;
    std::unique_ptr<Browsing> browsing_; // absent when stopped
};

} // namespace lumarest
