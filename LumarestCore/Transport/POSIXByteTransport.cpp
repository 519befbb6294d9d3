#include "Transport/POSIXByteTransport.hpp"

#include "Transport/GracefulClose.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumarest {

namespace {

// Large requests fill in few calls; small ones usually leave surplus buffered.
constexpr std::size_t kReadChunkBytes = 65536;
// The consumed front of the read buffer is dropped only past this many bytes.
constexpr std::size_t kCompactionThresholdBytes = 65536;
constexpr std::int64_t kMinimumPollWaitMilliseconds = 100;

void setIntOption(int fd, int level, int name, int value) {
    // A socket option that cannot be set is not a reason to drop the connection.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Waits until the socket is readable; false when a signal cut the wait short.
// A write to wakeFD ends the wait as a close.
bool awaitReadable(int fd, int wakeFD, int waitMilliseconds) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFD, POLLIN, 0}};
    const int ready = ::poll(watched, 2, waitMilliseconds);
    if (ready == 0)
        throw TransportError::timeout();
    if (ready < 0) {
        const int error = errno;
        if (error == EINTR)
            return false;
        throw TransportError::systemCallFailed("poll", error);
    }
    if (watched[1].revents != 0)
        throw TransportError::connectionClosed();
    return true;
}

} // namespace

POSIXByteTransport::PeerName POSIXByteTransport::describePeer(const sockaddr_storage& address) noexcept {
    try {
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            (void)::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            return {text, std::string(text) + ":" + std::to_string(ntohs(v4.sin_port))};
        }
        if (address.ss_family != AF_INET6)
            return {};
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            (void)::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            return {text, std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port))};
        }
        (void)::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return {text, "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port))};
    } catch (...) {
        // Out of memory for a few bytes of text: the peer stays unnamed.
        return {};
    }
}

namespace {

POSIXByteTransport::PeerName askPeer(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return POSIXByteTransport::describePeer(address);
}

int makeWakeFD(int socketFD) {
    const int wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFD < 0) {
        const int error = errno;
        ::close(socketFD);
        throw TransportError::systemCallFailed("eventfd", error);
    }
    return wakeFD;
}

} // namespace

// Holds this caller's place in the connection's serial order for its lifetime.
class POSIXByteTransport::IOTurn {
public:
    explicit IOTurn(POSIXByteTransport& owner) : owner_(owner) {
        std::unique_lock lock(owner_.ioMutex_);
        const std::uint64_t ticket = owner_.nextTicket_++;
        owner_.ioTurnChanged_.wait(lock, [&] { return owner_.servingTicket_ == ticket; });
    }
    ~IOTurn() {
        {
            std::lock_guard lock(owner_.ioMutex_);
            ++owner_.servingTicket_;
        }
        owner_.ioTurnChanged_.notify_all();
    }
    IOTurn(const IOTurn&) = delete;
    IOTurn& operator=(const IOTurn&) = delete;

private:
    POSIXByteTransport& owner_;
};

// The descriptor as read under the lock, kept valid until this use ends:
// a close() meanwhile only shuts the socket down, and the last user closes it.
class POSIXByteTransport::FDUse {
public:
    explicit FDUse(POSIXByteTransport& owner) : owner_(owner) {
        std::lock_guard lock(owner_.fdMutex_);
        if (owner_.fd_ >= 0) {
            fd_ = owner_.fd_;
            ++owner_.fdUsers_;
        }
    }
    ~FDUse() {
        if (fd_ >= 0)
            owner_.leave(true);
    }
    FDUse(const FDUse&) = delete;
    FDUse& operator=(const FDUse&) = delete;

    int fd() const noexcept { return fd_; }

private:
    POSIXByteTransport& owner_;
    int fd_ = -1;
};

void POSIXByteTransport::leave(bool wasUser) noexcept {
    int toClose = -1;
    int wakeToClose = -1;
    ContinuousClock::time_point closedAt;
    {
        std::lock_guard lock(fdMutex_);
        if (wasUser)
            --fdUsers_;
        if (fd_ < 0 && fdUsers_ == 0 && ownedFD_ >= 0) {
            toClose = std::exchange(ownedFD_, -1);
            wakeToClose = std::exchange(wakeFD_, -1);
            closedAt = closedAt_;
        }
    }
    if (toClose >= 0) {
        GracefulClose::lingerOn(toClose, sentData_.load(std::memory_order_relaxed), closedAt, &aborted_);
        ::close(toClose);
    }
    if (wakeToClose >= 0)
        ::close(wakeToClose);
}

POSIXByteTransport::POSIXByteTransport(int fileDescriptor)
    : POSIXByteTransport(fileDescriptor, makeWakeFD(fileDescriptor), askPeer(fileDescriptor)) {}

POSIXByteTransport::POSIXByteTransport(int fileDescriptor, int wakeFileDescriptor, PeerName peer) noexcept
    : fd_(fileDescriptor), ownedFD_(fileDescriptor), wakeFD_(wakeFileDescriptor), peer_(std::move(peer)) {
    setIntOption(fileDescriptor, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(fileDescriptor, SOL_SOCKET, SO_KEEPALIVE, 1);
}

POSIXByteTransport::~POSIXByteTransport() {
    // Never closed (or only interrupted): release the socket without waiting.
    if (ownedFD_ >= 0) {
        ::close(ownedFD_);
        ::close(wakeFD_);
    }
}

int POSIXByteTransport::pollWaitMilliseconds(OptionalDuration timeout) noexcept {
    if (!timeout)
        return -1;
    const std::int64_t ms = wholeMilliseconds(*timeout);
    if (ms <= kMinimumPollWaitMilliseconds)
        return static_cast<int>(kMinimumPollWaitMilliseconds);
    if (ms > INT_MAX)
        return INT_MAX;
    return static_cast<int>(ms);
}

void POSIXByteTransport::connect(Duration) {
    if (FDUse(*this).fd() < 0)
        throw TransportError::connectionClosed();
}

void POSIXByteTransport::send(ByteView data) {
    if (data.empty())
        return;
    if (FDUse(*this).fd() < 0)
        throw TransportError::connectionClosed();

    IOTurn turn(*this);
    FDUse use(*this);
    if (use.fd() < 0)
        throw TransportError::connectionClosed();
    std::size_t written = 0;
    while (written < data.size()) {
        // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
        const ssize_t n = ::send(use.fd(), data.data() + written, data.size() - written, MSG_NOSIGNAL);
        const int error = errno;
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            sentData_.store(true, std::memory_order_relaxed);
            continue;
        }
        if (n < 0 && error == EINTR)
            continue;
        throw TransportError::systemCallFailed("POSIX send", error);
    }
}

Bytes POSIXByteTransport::receiveExact(std::int64_t count, OptionalDuration timeout) {
    if (count < 1)
        return {};
    if (FDUse(*this).fd() < 0)
        throw TransportError::connectionClosed();
    const int waitMilliseconds = pollWaitMilliseconds(timeout);
    const auto wanted = static_cast<std::uint64_t>(count);

    IOTurn turn(*this);
    Bytes scratch;
    for (;;) {
        if (readBuffer_.size() - bufferOffset_ >= wanted)
            return takeBuffered(wanted);

        if (auto large = readMore(waitMilliseconds, scratch, wanted))
            return std::move(*large);
    }
}

Bytes POSIXByteTransport::takeBuffered(std::uint64_t count) {
    const auto first = readBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferOffset_);
    Bytes result(first, first + static_cast<std::ptrdiff_t>(count));
    dropBuffered(count);
    return result;
}

void POSIXByteTransport::dropBuffered(std::size_t count) {
    bufferOffset_ += count;
    if (bufferOffset_ == readBuffer_.size()) {
        readBuffer_.clear();
        bufferOffset_ = 0;
    }
}

std::optional<Bytes> POSIXByteTransport::readMore(int waitMilliseconds, Bytes& scratch, std::uint64_t wanted) {
    for (;;) {
        FDUse use(*this);
        if (use.fd() < 0)
            throw TransportError::connectionClosed();
        if (!awaitReadable(use.fd(), wakeFD_, waitMilliseconds))
            continue;

        if (wanted > readBuffer_.size() - bufferOffset_ &&
            wanted - (readBuffer_.size() - bufferOffset_) > kReadChunkBytes)
            return receiveLarge(use.fd(), wanted, waitMilliseconds);
        if (scratch.empty())
            scratch.resize(kReadChunkBytes);
        const ssize_t n = ::recv(use.fd(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        const int error = errno;
        if (n > 0) {
            if (bufferOffset_ > kCompactionThresholdBytes) {
                readBuffer_.erase(readBuffer_.begin(),
                                  readBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferOffset_));
                bufferOffset_ = 0;
            }
            readBuffer_.insert(readBuffer_.end(), scratch.begin(), scratch.begin() + n);
            return std::nullopt;
        }
        if (n == 0)
            throw TransportError::connectionClosed();
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
            continue;
        throw TransportError::systemCallFailed("recv", error);
    }
}

Bytes POSIXByteTransport::receiveLarge(int fd, std::size_t wanted, int waitMilliseconds) {
    // Read straight into the result, with no chunk copies and no read buffer
    // left grown to its size. The socket has just polled readable.
    const std::size_t buffered = readBuffer_.size() - bufferOffset_;
    Bytes result(wanted);
    std::copy(readBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferOffset_), readBuffer_.end(), result.begin());
    readBuffer_.clear();
    bufferOffset_ = 0;
    std::size_t got = buffered;
    try {
        bool readable = true;
        while (got < wanted) {
            if (!readable && !awaitReadable(fd, wakeFD_, waitMilliseconds))
                continue;
            // Never blocks in recv: only the poll sees a close's wake.
            const ssize_t n = ::recv(fd, result.data() + got, wanted - got, MSG_DONTWAIT);
            const int error = errno;
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                readable = false;
                continue;
            }
            if (n == 0)
                throw TransportError::connectionClosed();
            if (error == EAGAIN || error == EWOULDBLOCK)
                readable = false;
            else if (error != EINTR)
                throw TransportError::systemCallFailed("recv", error);
        }
    } catch (const TransportError&) {
        // On failure the bytes read so far stay buffered for the next request.
        result.resize(got);
        readBuffer_ = std::move(result);
        throw;
    }
    return result;
}

std::size_t POSIXByteTransport::receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) {
    if (into.empty())
        return 0;
    if (FDUse(*this).fd() < 0)
        throw TransportError::connectionClosed();
    const int waitMilliseconds = pollWaitMilliseconds(timeout);

    IOTurn turn(*this);
    if (bufferOffset_ < readBuffer_.size()) {
        const std::size_t n = std::min(into.size(), readBuffer_.size() - bufferOffset_);
        std::copy_n(readBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferOffset_), n, into.begin());
        dropBuffered(n);
        return n;
    }
    // Try the socket first: a stream in full flow needs no poll per read.
    for (;;) {
        FDUse use(*this);
        if (use.fd() < 0)
            throw TransportError::connectionClosed();
        const ssize_t n = ::recv(use.fd(), into.data(), into.size(), MSG_DONTWAIT);
        const int error = errno;
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n == 0)
            throw TransportError::connectionClosed();
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            throw TransportError::systemCallFailed("recv", error);
        (void)awaitReadable(use.fd(), wakeFD_, waitMilliseconds);
    }
}

bool POSIXByteTransport::beginClosing(bool interrupting) noexcept {
    int fd;
    {
        std::lock_guard lock(fdMutex_);
        fd = fd_;
        if (fd < 0)
            return false;
        fd_ = -1;
        closedAt_ = ContinuousClock::now();
        ++fdUsers_; // this call is a user until its shutdown is done
        if (interrupting)
            ++interrupters_;
    }
    // The end of the stream follows the bytes already sent, and a send blocked
    // on a full socket fails. A receive waiting on another thread is woken
    // through the wake descriptor, never by shutting the read side: bytes that
    // reach a socket whose read side is shut make the kernel reset the
    // connection, and its end could no longer be told from the peer's. The
    // descriptors stay open until the last user lets go of them.
    ::shutdown(fd, SHUT_WR);
    const std::uint64_t one = 1;
    (void)!::write(wakeFD_, &one, sizeof one);
    return true;
}

void POSIXByteTransport::close() noexcept {
    const bool began = beginClosing(false);
    {
        // An interrupt() on another thread never releases: once it is out
        // (a shutdown and a write), the release is this call's, unless a
        // receive or send still uses the socket.
        std::unique_lock lock(fdMutex_);
        interruptersLeft_.wait(lock, [&] { return interrupters_ == 0; });
    }
    leave(began);
}

void POSIXByteTransport::interrupt() noexcept {
    if (!beginClosing(true))
        return;
    {
        // Leaves as a user without releasing, in the same step as it stops
        // being an interrupter: a close() waiting for it then finds no user
        // left but those really reading or writing.
        std::lock_guard lock(fdMutex_);
        --interrupters_;
        --fdUsers_;
    }
    interruptersLeft_.notify_all();
}

void POSIXByteTransport::abort() noexcept {
    // Set first: a close already lingering on another thread sees it on its next turn.
    aborted_.store(true);
    interrupt();
}

} // namespace lumarest
