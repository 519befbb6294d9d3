#pragma once

#include "Support/Bytes.hpp"
#include "Support/Time.hpp"
#include "Transport/TransportError.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace lumarest {

// The byte-stream contract every transport implements. Held by
// std::shared_ptr and usable from several threads: a send may run while a
// receive waits, and close() may come from any thread at any time. Callers
// keep at most one receive (receiveExact or receiveSome) in progress. Failures throw TransportError.
class RemoteByteTransport {
public:
    virtual ~RemoteByteTransport() = default;

    virtual void connect(Duration timeout) = 0;
    // Returns when every byte has been taken by the stream, in order.
    virtual void send(ByteView data) = 0;
    // Exactly the next count bytes; a count below one gives an empty buffer.
    // The timeout bounds each wait for more data; none means no limit.
    virtual Bytes receiveExact(std::int64_t count, OptionalDuration timeout) = 0;
    // Waits until at least one byte is there (each wait bounded by the timeout
    // as for receiveExact, a timeout losing no bytes), then copies as many as
    // are there, up to into.size(), and answers how many. An empty span
    // answers 0 at once. Fails as receiveExact does once the stream is closed.
    virtual std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) = 0;
    // Never fails; only the first call acts.
    virtual void close() noexcept = 0;
    // Ends the connection as close() does, but leaves what a close waits for
    // (the peer taking the bytes already sent) and the release to the thread
    // still using the connection, or to a later close(): so that one thread
    // can stop many connections without waiting for each. Never fails. This
    // default simply closes, on the caller's thread and with whatever wait
    // the transport's close() makes; transports that one thread stops many
    // of override it.
    virtual void interrupt() noexcept { close(); }
    // Ends the connection as interrupt() does, and lets its socket go without
    // waiting for the peer to take what was sent, also when a close is
    // already waiting for that: nothing more is owed to this peer. Never
    // fails. The default is interrupt().
    virtual void abort() noexcept { interrupt(); }
    // The remote end as text for logs ("192.0.2.7:51234"); empty when unknown.
    virtual std::string peerAddress() const { return {}; }
};

// How the bytes of an immediate send meet those queued before them.
enum class ImmediateSendKind {
    ordered, // always sent, in call order
    // Sent in call order too, unless newer replaceable bytes come while these
    // are still wholly unsent and last in the queue: then only the newer ones
    // are sent. For state where only the latest value counts (pointer motion).
    replaceable,
};

// Optional capability of transports that can hand bytes to the stream without
// waiting for the write to finish (fire-and-forget; failures are dropped).
class ImmediateSendCapable {
public:
    virtual ~ImmediateSendCapable() = default;
    virtual void sendImmediately(Bytes data, ImmediateSendKind kind) = 0;
    void sendImmediately(Bytes data) { sendImmediately(std::move(data), ImmediateSendKind::ordered); }
};

} // namespace lumarest
