#pragma once

#include "Support/Time.hpp"
#include "VNC/RFBTypes.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace lumarest {

// A session's event stream: a thread-safe queue. The session yields from its
// own threads; any thread reads. Nothing is ever dropped, and the stream is
// never finished. What unread events may hold is bounded: tryYield refuses an
// event past the bound (the session then ends itself), while yield always
// queues, for the few events that report the session's own state.
class RemoteSessionEventStream {
public:
    // Bytes of memory unread events may hold before tryYield refuses more.
    static constexpr std::size_t maxUnreadBytes = std::size_t{64} << 20;

    void yield(RemoteSessionEvent event);
    // Queues the event unless the unread events already hold maxUnreadBytes;
    // answers whether it was queued.
    [[nodiscard]] bool tryYield(RemoteSessionEvent event);
    // The next event in order; waits up to the timeout (none, or one too long
    // to express as a deadline: indefinitely) and answers absent when it passes
    // without an event.
    std::optional<RemoteSessionEvent> next(OptionalDuration timeout = std::nullopt);

    // The memory an unread event is counted at: the queue entry and what it owns.
    static std::size_t footprint(const RemoteSessionEvent& event);

private:
    void push(RemoteSessionEvent event, std::size_t bytes, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::pair<RemoteSessionEvent, std::size_t>> events_; // with the bytes each was counted at
    std::size_t unreadBytes_ = 0;
};

} // namespace lumarest
