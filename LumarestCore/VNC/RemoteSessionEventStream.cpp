/*
 * Keeps session events in a mutex-guarded deque, each paired with the footprint it was counted at,
 * so that reading one subtracts exactly what queuing it added. yield and tryYield measure the
 * event before taking the lock, then share push, which appends, adds to unreadBytes_ and wakes one
 * waiter in next.
 */
#include "VNC/RemoteSessionEventStream.hpp"

#include <algorithm>

namespace lumarest {

std::size_t RemoteSessionEventStream::footprint(const RemoteSessionEvent& event) {
    // The deque entry plus an allocation's bookkeeping.
    std::size_t bytes = sizeof(RemoteSessionEvent) + 16;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RemoteSessionConnected>) {
                bytes += e.desktopName.capacity() + e.securityType.capacity();
            } else if constexpr (std::is_same_v<E, RemoteSessionFramebufferUpdated>) {
                bytes += e.dirtyRects.capacity() * sizeof(RFBRect);
            } else if constexpr (std::is_same_v<E, RemoteSessionCursorUpdated>) {
                bytes += e.cursor.pixels.capacity();
            } else if constexpr (std::is_same_v<E, RemoteSessionServerCutText>) {
                bytes += e.text.capacity();
            } else if constexpr (std::is_same_v<E, RemoteSessionMetricsUpdated>) {
                bytes += e.metrics.desktopName.capacity() + e.metrics.securityTypeName.capacity();
            } else if constexpr (std::is_same_v<E, RemoteSessionDisconnected>) {
                bytes += e.reason ? e.reason->capacity() : 0;
            }
        },
        event);
    return bytes;
}

void RemoteSessionEventStream::push(RemoteSessionEvent event, std::size_t bytes, std::unique_lock<std::mutex>& lock) {
    events_.emplace_back(std::move(event), bytes);
    unreadBytes_ += bytes;
    // Unlocking before notifying spares the woken reader from blocking at once on a mutex still
    // held.
    lock.unlock();
    available_.notify_one();
}

void RemoteSessionEventStream::yield(RemoteSessionEvent event) {
    const auto bytes = footprint(event);
    std::unique_lock lock(mutex_);
    push(std::move(event), bytes, lock);
}

bool RemoteSessionEventStream::tryYield(RemoteSessionEvent event) {
    const auto bytes = footprint(event);
    std::unique_lock lock(mutex_);
    // An event larger than the bound on its own is refused even when the queue is empty.
    if (unreadBytes_ + bytes > maxUnreadBytes) {
        return false;
    }
    push(std::move(event), bytes, lock);
    return true;
}

std::optional<RemoteSessionEvent> RemoteSessionEventStream::next(OptionalDuration timeout) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !events_.empty(); };
    if (const auto deadline = deadlineAfter(timeout)) {
        if (!available_.wait_until(lock, *deadline, ready)) {
            return std::nullopt;
        }
    } else {
        available_.wait(lock, ready);
    }
    // The count stored at push is subtracted, so unreadBytes_ returns exactly to its value before
    // that push.
    auto [event, bytes] = std::move(events_.front());
    events_.pop_front();
    unreadBytes_ -= bytes;
    return std::move(event);
}

} // namespace lumarest
