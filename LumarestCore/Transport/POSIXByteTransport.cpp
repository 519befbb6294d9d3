#include "Transport/POSIXByteTransport.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
            release(owner_);
    }
    FDUse(const FDUse&) = delete;
    FDUse& operator=(const FDUse&) = delete;

    int fd() const noexcept { return fd_; }

    static void release(POSIXByteTransport& owner) noexcept {
        int toClose = -1;
        {
            std::lock_guard lock(owner.fdMutex_);
            --owner.fdUsers_;
            if (owner.fd_ < 0 && owner.fdUsers_ == 0) {
                toClose = owner.ownedFD_;
                owner.ownedFD_ = -1;
            }
        }
        if (toClose >= 0)
            ::close(toClose);
    }

private:
    POSIXByteTransport& owner_;
    int fd_ = -1;
};

POSIXByteTransport::POSIXByteTransport(int fileDescriptor) noexcept : fd_(fileDescriptor), ownedFD_(fileDescriptor) {
    setIntOption(fileDescriptor, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(fileDescriptor, SOL_SOCKET, SO_KEEPALIVE, 1);
}

POSIXByteTransport::~POSIXByteTransport() {
    // Never closed: release the socket without a shutdown.
    if (ownedFD_ >= 0)
        ::close(ownedFD_);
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
        if (readBuffer_.size() - bufferOffset_ >= wanted) {
            const auto first = readBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferOffset_);
            Bytes result(first, first + static_cast<std::ptrdiff_t>(wanted));
            bufferOffset_ += wanted;
            if (bufferOffset_ == readBuffer_.size()) {
                readBuffer_.clear();
                bufferOffset_ = 0;
            }
            return result;
        }

        FDUse use(*this);
        if (use.fd() < 0)
            throw TransportError::connectionClosed();

        pollfd watched{use.fd(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, waitMilliseconds);
        if (ready == 0)
            throw TransportError::timeout();
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            throw TransportError::systemCallFailed("poll", error);
        }

        if (scratch.empty())
            scratch.resize(kReadChunkBytes);
        const ssize_t n = ::recv(use.fd(), scratch.data(), scratch.size(), 0);
        const int error = errno;
        if (n > 0) {
            if (bufferOffset_ > kCompactionThresholdBytes) {
                readBuffer_.erase(readBuffer_.begin(),
                                  readBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferOffset_));
                bufferOffset_ = 0;
            }
            readBuffer_.insert(readBuffer_.end(), scratch.begin(), scratch.begin() + n);
            continue;
        }
        if (n == 0)
            throw TransportError::connectionClosed();
        if (error == EINTR)
            continue;
        throw TransportError::systemCallFailed("recv", error);
    }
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
        bufferOffset_ += n;
        if (bufferOffset_ == readBuffer_.size()) {
            readBuffer_.clear();
            bufferOffset_ = 0;
        }
        return n;
    }
    // Try the socket first: a stream in full flow needs no poll per read.
    bool polled = false;
    for (;;) {
        FDUse use(*this);
        if (use.fd() < 0)
            throw TransportError::connectionClosed();
        const ssize_t n = ::recv(use.fd(), into.data(), into.size(), polled ? 0 : MSG_DONTWAIT);
        const int error = errno;
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n == 0)
            throw TransportError::connectionClosed();
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            throw TransportError::systemCallFailed("recv", error);
        pollfd watched{use.fd(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, waitMilliseconds);
        if (ready == 0)
            throw TransportError::timeout();
        if (ready < 0) {
            const int pollError = errno;
            if (pollError == EINTR)
                continue;
            throw TransportError::systemCallFailed("poll", pollError);
        }
        polled = true;
    }
}

void POSIXByteTransport::close() noexcept {
    int fd;
    {
        std::lock_guard lock(fdMutex_);
        fd = fd_;
        if (fd < 0)
            return;
        fd_ = -1;
        ++fdUsers_; // this call is a user until its shutdown is done
    }
    // Wakes a poll or recv waiting on another thread; the descriptor stays
    // open until the last user lets go of it.
    ::shutdown(fd, SHUT_RDWR);
    FDUse::release(*this);
}

} // namespace lumarest
