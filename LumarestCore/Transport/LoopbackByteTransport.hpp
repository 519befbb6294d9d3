#pragma once

#include "Transport/RemoteByteTransport.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace lumarest {

// One end of an in-process byte stream: what one end of a pair sends, the other
// receives. Any thread may call. Waiting receives are served strictly in the
// order they began to wait; closing either end closes both, and bytes that
// arrived before the close can still be received.
//
// Each end refers to the other weakly, so a pair that is dropped without being
// closed is freed; sends to an end that no longer exists are discarded, as
// they would be for a closed end.
class LoopbackByteTransport final : public RemoteByteTransport {
public:
    using Pair = std::pair<std::shared_ptr<LoopbackByteTransport>, std::shared_ptr<LoopbackByteTransport>>;

    // An unpaired, open end: its sends fail and nothing ever arrives.
    LoopbackByteTransport() = default;
    static Pair makePair();

    LoopbackByteTransport(const LoopbackByteTransport&) = delete;
    LoopbackByteTransport& operator=(const LoopbackByteTransport&) = delete;

    // Fails with cancelled once closed; the duration is not used.
    void connect(Duration timeout) override;
    void send(ByteView data) override;
    // The timeout bounds the whole wait for the missing bytes.
    Bytes receiveExact(std::int64_t count, OptionalDuration timeout) override;
    // Served in the same order as the exact receives; the timeout bounds the whole wait.
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) override;
    void close() noexcept override;

private:
    struct Waiter {
        explicit Waiter(std::size_t count) : count(count) {}
        std::size_t count; // bytes needed before it is served
        Bytes bytes;
        std::span<std::uint8_t> into; // a receiveSome: served from count on, up to this span
        std::size_t copied = 0;
        bool served = false;
        bool failed = false;
    };

    void deliver(ByteView data);
    // The helpers below run with mutex_ held.
    Bytes takeIncoming(std::size_t count);
    std::size_t copyIncoming(std::span<std::uint8_t> into);
    // Both receives: queue the waiter and wait for it to be served or failed.
    void await(Waiter& waiter, std::unique_lock<std::mutex>& lock, OptionalDuration timeout);
    bool satisfyWaiters();

    std::mutex mutex_; // guards every field below
    std::condition_variable waitersChanged_;
    // Bytes not yet received, oldest first, kept in the pieces they came in
    // (small sends share a piece); the first frontTaken_ bytes of the front
    // piece are already received. incomingSize_ counts the rest.
    std::deque<Bytes> incoming_;
    std::size_t frontTaken_ = 0;
    std::size_t incomingSize_ = 0;
    bool isClosed_ = false;
    bool hasPeer_ = false;
    std::weak_ptr<LoopbackByteTransport> peer_;
    std::list<Waiter*> waiters_; // oldest first; each lives on its receiving thread's stack
};

} // namespace lumarest
