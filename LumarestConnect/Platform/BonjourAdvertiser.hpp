#pragma once

// Advertises the companion service over mDNS/DNS-SD through the Avahi daemon.
// publish() and stop() are for the owner's thread (any thread but Avahi's
// own); Avahi's threaded poll runs the client in the background between them,
// so publish() never waits for the daemon. When the name is taken, Avahi's
// alternative name is tried instead. A daemon that is not running yet, or
// restarts, is waited for and the service published again when it runs.
// Failures (an invalid name) publish nothing and are not reported, as the
// service would not be observed either way. The destructor withdraws.

#include <cstdint>
#include <memory>
#include <string>

namespace lumarest {

class BonjourAdvertiser {
public:
    static constexpr const char* serviceType = "_lumarest._tcp";
    static constexpr const char* serviceDomain = "local";

    BonjourAdvertiser(std::string name, std::uint16_t port);
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // Starts advertising (withdrawing an earlier advertisement of this object first).
    void publish();
    // Withdraws the advertisement; nothing when none runs.
    void stop();

private:
    struct Session;
    std::string name_;
    std::uint16_t port_;
    std::unique_ptr<Session> session_;
};

} // namespace lumarest
