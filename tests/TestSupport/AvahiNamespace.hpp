#pragma once

// avahi-daemon on a private bus inside a network namespace of its own whose
// only interface is loopback: nothing it sends can leave the machine. The bus
// socket has one path per test program, so clients in the test program itself
// (whose D-Bus library keeps the first system-bus address it is given) reach
// every namespace the program makes, one after the other.

#include "TestSupport/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lumarest::fixture {

// A bus configuration that lets any client own any name and send anything,
// listening on the given socket path.
std::string privateBusConfig(const std::string& socketPath);

class AvahiNamespace {
public:
    struct Trouble {
        bool skip = false; // the machine cannot do it, rather than a fault
        std::string reason;
    };
    using Services = std::set<std::pair<std::string, int>>; // name and port

    AvahiNamespace() = default;
    ~AvahiNamespace();
    AvahiNamespace(const AvahiNamespace&) = delete;
    AvahiNamespace& operator=(const AvahiNamespace&) = delete;

    // Makes the namespace, starts the bus and, when asked, the daemon.
    std::optional<Trouble> setUp(bool startingDaemon = true);

    // The same for every namespace of this test program.
    static std::string busAddress();
    // The environment entries that lead a client to the private bus.
    static std::vector<std::string> environment();
    std::vector<std::string> inNamespace(const std::vector<std::string>& command) const;

    // (Re)starts avahi-daemon; false (see daemonLog()) when it did not come up.
    bool startDaemon();
    // Stops it the way a service manager does (SIGTERM).
    void stopDaemon();
    const std::string& daemonLog() { return daemon_.output(); }

    // Publishes one service with avahi-publish until the process is stopped;
    // it publishes again when the daemon comes back.
    bool publish(ChildProcess& publisher, const std::string& name, const std::string& type, std::uint16_t port) const;
    // The services of the type that resolve in the namespace.
    Services browse(const std::string& type) const;

private:
    std::string name_;
    std::string folder_;
    ChildProcess bus_;
    ChildProcess daemon_;
};

// A test fixture with a running namespace; skipped with the reason where the
// machine cannot make one.
class AvahiNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override;
    virtual bool startsDaemon() const { return true; }
    AvahiNamespace avahi;
};

} // namespace lumarest::fixture
