#pragma once

#include "Transport/POSIXByteTransport.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace lumarest {

// Listens on one TCP port, on every interface (IPv4 and IPv6 alike) or on the
// IPv4 loopback address only, and hands each accepted socket over as a
// POSIXByteTransport.
//
// The constructor binds and listens (or throws TransportError). start() runs an
// accept thread that calls onAccept once per connection, on that thread and
// inside the accept loop, so onAccept must return quickly. stop() (also run by
// the destructor) ends the accept thread and closes the listening socket; when
// it returns, new connections are refused. start() acts once per listener.
class POSIXTCPListener {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<POSIXByteTransport>)>;

    enum class Address {
        any,      // every interface, IPv4 and IPv6
        loopback, // 127.0.0.1 only
    };

    // Port 0 picks a free port; port() tells which.
    explicit POSIXTCPListener(std::uint16_t port, Address address = Address::any);
    ~POSIXTCPListener();

    POSIXTCPListener(const POSIXTCPListener&) = delete;
    POSIXTCPListener& operator=(const POSIXTCPListener&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    void start(AcceptHandler onAccept);
    // Any thread may call, also onAccept itself; later calls do nothing.
    void stop() noexcept;

private:
    struct AcceptState;
    static void acceptLoop(const std::shared_ptr<AcceptState>& state);

    std::uint16_t port_ = 0;
    std::mutex mutex_; // guards the two fields below
    std::shared_ptr<AcceptState> state_;
    std::thread acceptThread_;
};

} // namespace lumarest
