#pragma once

#include "Support/Time.hpp"
#include "VNC/RFBTypes.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace lumarest {

// A session's event stream: an unbounded thread-safe queue. The session
// yields from its own threads; any thread reads. Nothing is ever dropped, and
// the stream is never finished.
class RemoteSessionEventStream {
public:
    void yield(RemoteSessionEvent event);
    // The next event in order; waits up to the timeout (none: indefinitely)
    // and answers absent when it passes without an event.
    std::optional<RemoteSessionEvent> next(OptionalDuration timeout = std::nullopt);

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<RemoteSessionEvent> events_;
};

} // namespace lumarest
