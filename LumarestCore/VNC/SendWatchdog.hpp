#pragma once

#include "Support/Bytes.hpp"
#include "Support/Time.hpp"
#include "Transport/RemoteByteTransport.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

namespace lumarest {

// Bounds how long sends on one transport may wait. A send still waiting at its
// deadline means the peer stopped reading: the watchdog closes the transport,
// which ends that send and every other wait on the transport, and the send
// fails with TransportError::timeout. One thread, started by the first send,
// watches every send; a send costs one lock hold to note its deadline and one
// to clear it.
//
// Threads: send() may be called from any thread, concurrently. The transport
// must outlive the watchdog.
class SendWatchdog {
public:
    explicit SendWatchdog(RemoteByteTransport& transport);
    ~SendWatchdog();

    SendWatchdog(const SendWatchdog&) = delete;
    SendWatchdog& operator=(const SendWatchdog&) = delete;

    // The transport's send, failing with TransportError::timeout when it has
    // not completed within `bound` (then the transport is closed) and, once
    // the watchdog has closed the transport, for every later send too.
    void send(ByteView data, Duration bound);
    // Whether the watchdog has closed the transport for a send that overran.
    bool tripped() const;

private:
    using Deadlines = std::multiset<ContinuousClock::time_point>;

    void watch(std::stop_token stop);
    void forget(Deadlines::iterator deadline);

    RemoteByteTransport& transport_;
    mutable std::mutex mutex_; // guards every field below
    std::condition_variable_any wake_;
    Deadlines deadlines_; // of the sends in progress
    // When the watching thread looks next unless woken; a send due earlier wakes it.
    ContinuousClock::time_point nextLook_ = ContinuousClock::time_point::max();
    bool tripped_ = false;
    std::jthread watcher_; // last: stopped and joined before the fields above go
};

} // namespace lumarest
