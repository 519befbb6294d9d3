#pragma once

// A transport that passes every call to another one: test wrappers derive
// from it and override only what they watch or hold. interrupt() keeps its
// default, so it goes through the wrapper's close().

#include "Transport/RemoteByteTransport.hpp"

#include <memory>
#include <utility>

namespace lumarest::fixture {

class ForwardingTransport : public RemoteByteTransport {
public:
    explicit ForwardingTransport(std::shared_ptr<RemoteByteTransport> inner) : inner_(std::move(inner)) {}
    void connect(Duration timeout) override { inner_->connect(timeout); }
    void send(ByteView data) override { inner_->send(data); }
    Bytes receiveExact(std::int64_t count, OptionalDuration timeout) override {
        return inner_->receiveExact(count, timeout);
    }
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) override {
        return inner_->receiveSome(into, timeout);
    }
    void close() noexcept override { inner_->close(); }
    std::string peerAddress() const override { return inner_->peerAddress(); }

protected:
    const std::shared_ptr<RemoteByteTransport> inner_;
};

} // namespace lumarest::fixture
