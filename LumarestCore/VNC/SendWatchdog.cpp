#include "VNC/SendWatchdog.hpp"

#include "Transport/TransportError.hpp"

namespace lumarest {

SendWatchdog::SendWatchdog(RemoteByteTransport& transport) : transport_(transport) {}

SendWatchdog::~SendWatchdog() = default;

void SendWatchdog::send(ByteView data, Duration bound) {
    Deadlines::iterator deadline;
    {
        std::lock_guard lock(mutex_);
        if (tripped_) {
            // The transport is closed: nothing can wait any more.
            throw TransportError::timeout();
        }
        if (!watcher_.joinable()) {
            watcher_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
        }
        const auto due = deadlineAfter(bound).value_or(ContinuousClock::time_point::max());
        deadline = deadlines_.insert(due);
        if (due < nextLook_) {
            nextLook_ = due;
            wake_.notify_one();
        }
    }
    try {
        transport_.send(data);
    } catch (const std::exception&) {
        forget(deadline);
        if (tripped()) {
            throw TransportError::timeout();
        }
        throw;
    }
    forget(deadline);
}

bool SendWatchdog::tripped() const {
    std::lock_guard lock(mutex_);
    return tripped_;
}

void SendWatchdog::forget(Deadlines::iterator deadline) {
    std::lock_guard lock(mutex_);
    deadlines_.erase(deadline);
}

void SendWatchdog::watch(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto now = ContinuousClock::now();
        if (!deadlines_.empty() && *deadlines_.begin() <= now) {
            tripped_ = true;
            lock.unlock();
            transport_.close();
            // Every send now fails at once; there is nothing left to watch.
            return;
        }
        nextLook_ = deadlines_.empty() ? ContinuousClock::time_point::max() : *deadlines_.begin();
        // Sends finishing in time do not wake this thread: it looks again at
        // the earliest deadline it knew of, or when a send due sooner comes.
        const auto planned = nextLook_;
        const auto dueSooner = [&] { return nextLook_ < planned; };
        if (planned == ContinuousClock::time_point::max()) {
            wake_.wait(lock, stop, dueSooner);
        } else {
            wake_.wait_until(lock, stop, planned, dueSooner);
        }
    }
}

} // namespace lumarest
