#include "Transport/LoopbackByteTransport.hpp"

#include <algorithm>

namespace lumarest {

namespace {

// Sends smaller than this share pieces of this size, so a stream of small
// messages costs no allocation each; larger sends become a piece of their own,
// copied before the receiving end is locked.
constexpr std::size_t kSharedPieceBytes = 4096;

} // namespace

LoopbackByteTransport::Pair LoopbackByteTransport::makePair() {
    auto a = std::make_shared<LoopbackByteTransport>();
    auto b = std::make_shared<LoopbackByteTransport>();
    a->peer_ = b;
    a->hasPeer_ = true;
    b->peer_ = a;
    b->hasPeer_ = true;
    return {std::move(a), std::move(b)};
}

void LoopbackByteTransport::connect(Duration) {
    std::lock_guard lock(mutex_);
    if (isClosed_)
        throw TransportError::cancelled();
}

void LoopbackByteTransport::send(ByteView data) {
    std::shared_ptr<LoopbackByteTransport> peer;
    {
        std::lock_guard lock(mutex_);
        if (isClosed_ || !hasPeer_)
            throw TransportError::connectionClosed();
        peer = peer_.lock();
    }
    // Delivery takes only the peer's lock; an end that is gone takes nothing.
    if (peer)
        peer->deliver(data);
}

void LoopbackByteTransport::deliver(ByteView data) {
    const bool ownPiece = data.size() >= kSharedPieceBytes;
    Bytes piece;
    if (ownPiece)
        piece.assign(data.begin(), data.end());
    bool served = false;
    {
        std::lock_guard lock(mutex_);
        if (isClosed_)
            return;
        if (ownPiece) {
            incoming_.push_back(std::move(piece));
        } else if (!data.empty()) {
            if (incoming_.empty() || incoming_.back().capacity() - incoming_.back().size() < data.size()) {
                incoming_.emplace_back().reserve(kSharedPieceBytes);
            }
            incoming_.back().insert(incoming_.back().end(), data.begin(), data.end());
        }
        incomingSize_ += data.size();
        served = satisfyWaiters();
    }
    if (served)
        waitersChanged_.notify_all();
}

Bytes LoopbackByteTransport::takeIncoming(std::size_t count) {
    incomingSize_ -= count;
    // A receive of exactly one whole piece takes it without copying.
    if (frontTaken_ == 0 && incoming_.front().size() == count) {
        Bytes bytes = std::move(incoming_.front());
        incoming_.pop_front();
        return bytes;
    }
    Bytes bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
        const Bytes& front = incoming_.front();
        const auto begin = front.begin() + static_cast<std::ptrdiff_t>(frontTaken_);
        const std::size_t length = std::min(count - bytes.size(), front.size() - frontTaken_);
        bytes.insert(bytes.end(), begin, begin + static_cast<std::ptrdiff_t>(length));
        frontTaken_ += length;
        if (frontTaken_ == front.size()) {
            incoming_.pop_front();
            frontTaken_ = 0;
        }
    }
    return bytes;
}

std::size_t LoopbackByteTransport::copyIncoming(std::span<std::uint8_t> into) {
    const std::size_t count = std::min(into.size(), incomingSize_);
    incomingSize_ -= count;
    for (std::size_t done = 0; done < count;) {
        const Bytes& front = incoming_.front();
        const std::size_t length = std::min(count - done, front.size() - frontTaken_);
        std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(frontTaken_), length,
                    into.begin() + static_cast<std::ptrdiff_t>(done));
        done += length;
        frontTaken_ += length;
        if (frontTaken_ == front.size()) {
            incoming_.pop_front();
            frontTaken_ = 0;
        }
    }
    return count;
}

bool LoopbackByteTransport::satisfyWaiters() {
    bool served = false;
    // Strictly in order: a waiter that does not fit holds back the ones behind it.
    while (!waiters_.empty() && incomingSize_ >= waiters_.front()->count) {
        Waiter* waiter = waiters_.front();
        waiters_.pop_front();
        if (waiter->into.empty()) {
            waiter->bytes = takeIncoming(waiter->count);
        } else {
            waiter->copied = copyIncoming(waiter->into);
        }
        waiter->served = true;
        served = true;
    }
    return served;
}

Bytes LoopbackByteTransport::receiveExact(std::int64_t count, OptionalDuration timeout) {
    if (count < 1)
        return {};
    std::unique_lock lock(mutex_);
    Waiter waiter(static_cast<std::size_t>(count));
    // Bytes already there go to a new receive only when nobody waits ahead of it.
    if (waiters_.empty() && incomingSize_ >= waiter.count)
        return takeIncoming(waiter.count);
    if (isClosed_)
        throw TransportError::connectionClosed();

    await(waiter, lock, timeout);
    return std::move(waiter.bytes);
}

std::size_t LoopbackByteTransport::receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) {
    if (into.empty())
        return 0;
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && incomingSize_ > 0)
        return copyIncoming(into);
    if (isClosed_)
        throw TransportError::connectionClosed();
    Waiter waiter(1);
    waiter.into = into;
    await(waiter, lock, timeout);
    return waiter.copied;
}

void LoopbackByteTransport::await(Waiter& waiter, std::unique_lock<std::mutex>& lock, OptionalDuration timeout) {
    waiters_.push_back(&waiter);
    const auto finished = [&] { return waiter.served || waiter.failed; };
    const auto deadline = deadlineAfter(timeout);
    if (!deadline) {
        waitersChanged_.wait(lock, finished);
    } else if (!waitersChanged_.wait_until(lock, *deadline, finished)) {
        // The timeout came first: withdraw without touching incoming_. Waiters
        // queued behind this one may fit what is already there.
        waiters_.remove(&waiter);
        const bool served = satisfyWaiters();
        lock.unlock();
        if (served)
            waitersChanged_.notify_all();
        throw TransportError::timeout();
    }
    if (waiter.failed)
        throw TransportError::connectionClosed();
}

void LoopbackByteTransport::close() noexcept {
    std::shared_ptr<LoopbackByteTransport> peer;
    {
        std::lock_guard lock(mutex_);
        if (isClosed_)
            return;
        isClosed_ = true;
        for (Waiter* waiter : waiters_)
            waiter->failed = true;
        waiters_.clear();
        peer = peer_.lock();
        peer_.reset();
        hasPeer_ = false;
    }
    waitersChanged_.notify_all();
    // Our lock is released first; the peer's close finds us closed and returns.
    if (peer)
        peer->close();
}

} // namespace lumarest
