#pragma once

#include "Support/Time.hpp"

#include <atomic>
#include <chrono>
#include <optional>

namespace lumarest {

// When a TCP socket whose write side has been shut may be released.
//
// Releasing a socket with unread bytes, or one that bytes reach afterwards,
// makes the kernel answer with a reset, and the reset drops every byte it
// still held for sending. So a close shuts the write side (the peer sees the
// end after the last byte), reads and drops what the peer still sends, and
// releases the socket once the peer has ended too, or has acknowledged every
// byte and had a short while to end, or the bound has passed. A connection
// that never sent bytes of its own has nothing to lose: it goes at once.
class GracefulClose {
public:
    // The longest a close waits for the bytes already accepted to go out.
    static constexpr Duration bound = std::chrono::seconds(2);
    // How long a peer that has every byte still has to end before the socket goes.
    static constexpr Duration lingerBound = std::chrono::milliseconds(500);
    // How often the peer's acknowledgement is looked at.
    static constexpr Duration pollInterval = std::chrono::milliseconds(5);

    // sentData: whether the connection ever sent bytes of its own; without
    // any, settled() is true at once.
    GracefulClose(int fd, bool sentData, ContinuousClock::time_point started) noexcept
        : fd_(fd), sentData_(sentData), started_(started) {}

    ContinuousClock::time_point deadline() const noexcept { return started_ + bound; }
    // Whether the socket may go now; peerEnded: its end (or an error) was read.
    bool settled(bool peerEnded) noexcept;

    // Bytes sent on the socket that the peer has not acknowledged; nothing
    // when the kernel cannot tell.
    static std::optional<int> unacknowledgedBytes(int fd) noexcept;
    // The whole close of a blocking caller's socket, short of releasing it:
    // shuts nothing, reads and drops what arrives until settled(), or until
    // cut (when given) turns true.
    static void lingerOn(int fd, bool sentData, ContinuousClock::time_point started,
                         const std::atomic<bool>* cut = nullptr) noexcept;

private:
    int fd_;
    bool sentData_;
    ContinuousClock::time_point started_;
    // When the peer was first seen to have every byte; g++ 12 misreads an
    // optional time point here as possibly uninitialised.
    bool acknowledged_ = false;
    ContinuousClock::time_point acknowledgedAt_{};
};

} // namespace lumarest
