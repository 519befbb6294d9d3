#pragma once

#include "Transport/RemoteByteTransport.hpp"

#include <cstdint>
#include <mutex>

namespace lumarest::testing {

// A plain TCP client connection to 127.0.0.1:port for tests against real
// servers. Unlike the accepted-socket transport it lets a send run while a
// receive waits, which an RFB session needs (input goes out while the receive
// loop blocks). Sends are serialised among themselves; close() may come from
// any thread and wakes a blocked receive.
class TestTcpClientTransport final : public RemoteByteTransport {
public:
    explicit TestTcpClientTransport(std::uint16_t port) : port_(port) {}
    ~TestTcpClientTransport() override;

    TestTcpClientTransport(const TestTcpClientTransport&) = delete;
    TestTcpClientTransport& operator=(const TestTcpClientTransport&) = delete;

    void connect(Duration timeout) override;
    void send(ByteView data) override;
    Bytes receiveExact(std::int64_t count, OptionalDuration timeout) override;
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) override;
    void close() noexcept override;

private:
    int currentDescriptor();

    const std::uint16_t port_;
    std::mutex stateMutex_; // guards fd_ and closed_
    int fd_ = -1;
    bool closed_ = false;
    std::mutex sendMutex_;
};

} // namespace lumarest::testing
