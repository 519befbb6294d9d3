#include "VNC/RemoteSessionEventStream.hpp"

namespace lumarest {

void RemoteSessionEventStream::yield(RemoteSessionEvent event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    available_.notify_one();
}

std::optional<RemoteSessionEvent> RemoteSessionEventStream::next(OptionalDuration timeout) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !events_.empty(); };
    if (timeout) {
        if (!available_.wait_until(lock, ContinuousClock::now() + *timeout, ready)) {
            return std::nullopt;
        }
    } else {
        available_.wait(lock, ready);
    }
    RemoteSessionEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

} // namespace lumarest
