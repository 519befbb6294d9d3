/*
 * Carries out a lingering close: lingerOn builds a GracefulClose, then loops discarding arrived
 * bytes and asking settled() whether the socket may go, polling for input between turns. settled()
 * reads the kernel's unacknowledged byte count and starts the linger clock once it reaches zero.
 */
#include "Transport/GracefulClose.hpp"

#include <cerrno>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace lumarest {

namespace {

constexpr std::size_t discardChunkBytes = 16384;

// Drops what has arrived; true once the peer's end or an error was read.
bool discardArrived(int fd) noexcept {
    char scratch[discardChunkBytes];
    for (;;) {
        const auto n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero from recv is the peer's end; any error other than EAGAIN/EWOULDBLOCK also counts as
        // ended, so the loop does not keep waiting on a broken socket.
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

} // namespace

std::optional<int> GracefulClose::unacknowledgedBytes(int fd) noexcept {
    int count = 0;
    if (::ioctl(fd, SIOCOUTQ, &count) != 0) {
        return std::nullopt;
    }
    return count;
}

bool GracefulClose::settled(bool peerEnded) noexcept {
    const auto now = ContinuousClock::now();
    if (peerEnded || !sentData_ || now >= deadline()) {
        return true;
    }
    if (!acknowledged_) {
        const auto unacknowledged = unacknowledgedBytes(fd_);
        // A failed ioctl (nullopt) counts like zero, so an unknown count starts the linger instead
        // of waiting out the bound.
        if (unacknowledged && *unacknowledged > 0) {
            return false;
        }
        acknowledged_ = true;
        acknowledgedAt_ = now;
    }
    return now >= acknowledgedAt_ + lingerBound;
}

void GracefulClose::lingerOn(int fd, bool sentData, ContinuousClock::time_point started,
                             const std::atomic<bool>* cut) noexcept {
    GracefulClose closing(fd, sentData, started);
    const int waitMilliseconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(pollInterval).count());
    while (!(cut && cut->load()) && !closing.settled(discardArrived(fd))) {
        // Wakes for arriving bytes at once; the acknowledgement is looked at on each turn.
        pollfd watched{fd, POLLIN, 0};
        (void)::poll(&watched, 1, waitMilliseconds);
    }
}

} // namespace lumarest
