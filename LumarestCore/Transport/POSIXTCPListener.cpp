#include "Transport/POSIXTCPListener.hpp"

#include "Support/Log.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumarest {

namespace {

// The system's largest backlog: bursts of connects must not overflow the
// queue, which would make the kernel drop SYNs and the peers retry a second later.
constexpr int kListenBacklog = SOMAXCONN;
// After an accept failure that is not just "nothing pending" (out of
// descriptors, say) the socket stays readable; pause instead of spinning.
constexpr int kAcceptRetryPauseMilliseconds = 100;

[[noreturn]] void failClosing(int fd, const std::string& what) {
    const int error = errno;
    ::close(fd);
    throw TransportError::systemCallFailed(what, error);
}

bool isTransientAcceptError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
}

// The process or the system has no descriptor (or socket memory) to spare.
bool isWantOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

// Shared by the listener and its accept thread; the last owner closes both descriptors.
struct POSIXTCPListener::AcceptState {
    int listenFD = -1;
    int wakeFD = -1;        // an eventfd that stop() signals
    std::uint16_t port = 0; // for the log
    std::atomic<bool> stopping{false};
    AcceptHandler onAccept;

    ~AcceptState() {
        if (listenFD >= 0)
            ::close(listenFD);
        if (wakeFD >= 0)
            ::close(wakeFD);
    }
};

POSIXTCPListener::POSIXTCPListener(std::uint16_t port, Address address) {
    const bool anyInterface = address == Address::any;
    const int fd = ::socket(anyInterface ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        throw TransportError::systemCallFailed("socket()", errno);

    // No SO_REUSEPORT: on Linux it would let a second process share the port.
    const int one = 1;
    const int zero = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_storage storage{};
    socklen_t addressLength;
    if (anyInterface) {
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_any;
        addressLength = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addressLength = sizeof v4;
    }
    const auto* bindAddress = reinterpret_cast<const sockaddr*>(&storage);
    if (::bind(fd, bindAddress, addressLength) != 0)
        failClosing(fd, "bind(port " + std::to_string(port) + ")");
    if (::listen(fd, kListenBacklog) != 0)
        failClosing(fd, "listen()");
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    port_ = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                  : reinterpret_cast<const sockaddr_in&>(bound).sin_port);

    const int wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFD < 0)
        failClosing(fd, "eventfd()");

    state_ = std::make_shared<AcceptState>();
    state_->listenFD = fd;
    state_->wakeFD = wakeFD;
    state_->port = port_;
}

POSIXTCPListener::~POSIXTCPListener() { stop(); }

void POSIXTCPListener::start(AcceptHandler onAccept) {
    std::lock_guard lock(mutex_);
    if (!state_ || acceptThread_.joinable())
        return;
    state_->onAccept = std::move(onAccept);
    acceptThread_ = std::thread([state = state_] { acceptLoop(state); });
}

void POSIXTCPListener::stop() noexcept {
    std::shared_ptr<AcceptState> state;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        state = std::move(state_);
        thread = std::move(acceptThread_);
    }
    if (!state)
        return;
    state->stopping = true;
    const std::uint64_t signal = 1;
    (void)::write(state->wakeFD, &signal, sizeof signal);
    if (thread.joinable()) {
        // From onAccept itself the thread cannot be joined; it ends after the
        // callback returns and closes the socket when it lets go of the state.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void POSIXTCPListener::acceptLoop(const std::shared_ptr<AcceptState>& state) {
    pollfd watched[2] = {{state->listenFD, POLLIN, 0}, {state->wakeFD, POLLIN, 0}};
    // Each connection needs two descriptors, its socket and its wake eventfd.
    // The eventfd is made before the accept, so a connection is taken only
    // when both exist; short of either, accepting pauses and then tries again.
    int spareWakeFD = -1;
    bool starved = false; // within an episode of too few descriptors, said once
    const auto pauseForDescriptors = [&](const char* what, int error) {
        if (!starved)
            log::warn("Port {}: {} failed ({}); accepting pauses until descriptors are free", state->port, what,
                      std::error_code(error, std::generic_category()).message());
        starved = true;
        (void)::poll(&watched[1], 1, kAcceptRetryPauseMilliseconds);
    };
    while (!state->stopping) {
        watched[0].revents = 0;
        watched[1].revents = 0;
        if (::poll(watched, 2, -1) < 0) {
            if (errno != EINTR)
                (void)::poll(&watched[1], 1, kAcceptRetryPauseMilliseconds);
            continue;
        }
        if (state->stopping || watched[1].revents != 0)
            break;
        if (watched[0].revents == 0)
            continue;

        // One pass takes every pending connection.
        while (!state->stopping) {
            if (spareWakeFD < 0) {
                spareWakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (spareWakeFD < 0) {
                    const int error = errno;
                    if (isWantOfDescriptors(error))
                        pauseForDescriptors("eventfd", error);
                    else
                        (void)::poll(&watched[1], 1, kAcceptRetryPauseMilliseconds);
                    break;
                }
            }
            // Linux gives the accepted socket blocking mode, as the transport wants,
            // whatever the listening socket's flags. The address comes from accept
            // itself: a peer that reset the connection meanwhile has none to ask.
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int fd = ::accept4(state->listenFD, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (isWantOfDescriptors(error))
                    pauseForDescriptors("accept", error);
                else if (!isTransientAcceptError(error))
                    (void)::poll(&watched[1], 1, kAcceptRetryPauseMilliseconds);
                break;
            }
            if (starved) {
                starved = false;
                log::info("Port {}: accepting again", state->port);
            }
            std::shared_ptr<POSIXByteTransport> transport;
            try {
                transport =
                    std::make_shared<POSIXByteTransport>(fd, spareWakeFD, POSIXByteTransport::describePeer(peer));
            } catch (...) {
                ::close(fd);
                ::close(spareWakeFD);
            }
            spareWakeFD = -1;
            if (!transport)
                continue;
            try {
                state->onAccept(std::move(transport));
            } catch (...) {
                // A connection the handler cannot take is dropped; listening goes on.
            }
        }
    }
    if (spareWakeFD >= 0)
        ::close(spareWakeFD);
}

} // namespace lumarest
