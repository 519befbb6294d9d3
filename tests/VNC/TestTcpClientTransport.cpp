#include "TestTcpClientTransport.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace lumarest::testing {

namespace {

int pollMilliseconds(OptionalDuration timeout) {
    if (!timeout) {
        return -1;
    }
    return static_cast<int>(std::max<std::int64_t>(0, wholeMilliseconds(*timeout)));
}

TransportError errnoFailure(const char* what) {
    return TransportError::connectionFailed(std::string(what) + " failed (errno " + std::to_string(errno) + ")");
}

} // namespace

// The descriptor is closed only here, so close() can shut the socket down without freeing the
// number while another call may still use it.
TestTcpClientTransport::~TestTcpClientTransport() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Turns a closed or never-connected transport into connectionClosed. Calls after waits and
// failures use it so a close during the wait is reported as that, not as a raw errno failure.
int TestTcpClientTransport::currentDescriptor() {
    std::lock_guard lock(stateMutex_);
    if (closed_ || fd_ < 0) {
        throw TransportError::connectionClosed();
    }
    return fd_;
}

// A second connect on a connected transport does nothing. The lock is not held during the network
// wait, so close() can run then, and the closed check is repeated before the socket is stored.
void TestTcpClientTransport::connect(Duration timeout) {
    {
        std::lock_guard lock(stateMutex_);
        if (closed_) {
            throw TransportError::cancelled();
        }
        if (fd_ >= 0) {
            return;
        }
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw errnoFailure("socket()");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect usually returns EINPROGRESS. Completion is then seen as writability,
    // and SO_ERROR gives the result.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        const auto failure = errnoFailure("connect()");
        ::close(fd);
        throw failure;
    }
    pollfd waiter{fd, POLLOUT, 0};
    const int ready = ::poll(&waiter, 1, pollMilliseconds(timeout));
    int socketError = 0;
    socklen_t length = sizeof socketError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length);
    if (ready <= 0 || socketError != 0) {
        ::close(fd);
        // A poll result of 0 means the wait ran out. Otherwise the socket's error is put into
        // errno so errnoFailure reports it.
        if (ready == 0) {
            throw TransportError::timeout();
        }
        errno = socketError;
        throw errnoFailure("connect()");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(stateMutex_);
    if (closed_) {
        ::close(fd);
        throw TransportError::cancelled();
    }
    fd_ = fd;
}

void TestTcpClientTransport::send(ByteView data) {
    // sendMutex_ keeps two senders' messages from interleaving. MSG_NOSIGNAL makes a peer-closed
    // socket give an error instead of SIGPIPE.
    std::lock_guard sending(sendMutex_);
    const int fd = currentDescriptor();
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // The socket buffer is full. Wait up to a second for room, then retry, unless close() ran
        // during the wait, in which case currentDescriptor throws.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiter{fd, POLLOUT, 0};
            ::poll(&waiter, 1, 1000);
            currentDescriptor();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        currentDescriptor();
        throw errnoFailure("send");
    }
}

// Each receiveSome call gets the full timeout, so the total wait for count bytes can exceed it. A
// count below 1 reads nothing.
Bytes TestTcpClientTransport::receiveExact(std::int64_t count, OptionalDuration timeout) {
    if (count < 1) {
        return {};
    }
    Bytes result(static_cast<std::size_t>(count));
    std::size_t received = 0;
    while (received < result.size()) {
        received += receiveSome(std::span(result).subspan(received), timeout);
    }
    return result;
}

// Waits for readability, then takes whatever recv returns, at most into.size() bytes. A recv of 0
// means the peer closed. EAGAIN or EINTR go around again, rechecking that the transport is still
// open.
std::size_t TestTcpClientTransport::receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) {
    if (into.empty()) {
        return 0;
    }
    for (;;) {
        const int fd = currentDescriptor();
        pollfd waiter{fd, POLLIN, 0};
        const int ready = ::poll(&waiter, 1, pollMilliseconds(timeout));
        if (ready == 0) {
            throw TransportError::timeout();
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw errnoFailure("poll");
        }
        const auto n = ::recv(fd, into.data(), into.size(), 0);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            throw TransportError::connectionClosed();
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            currentDescriptor();
            throw errnoFailure("recv");
        }
    }
}

void TestTcpClientTransport::close() noexcept {
    std::lock_guard lock(stateMutex_);
    if (closed_) {
        return;
    }
    // Marking closed first makes later operations fail with connectionClosed, and repeated calls
    // return at once.
    closed_ = true;
    if (fd_ >= 0) {
        // Wakes a blocked poll; the descriptor itself is released with the object.
        ::shutdown(fd_, SHUT_RDWR);
    }
}

} // namespace lumarest::testing
