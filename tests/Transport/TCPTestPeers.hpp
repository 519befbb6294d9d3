#pragma once

// Real TCP peers on 127.0.0.1 for the client transport's tests: a listener on
// a free port, a scripted peer that serves one accepted connection on its own
// thread, a listener whose accept queue is full (connects to it hang), and a
// TLS peer with certificates made here.

#include "Support/Bytes.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumarest::testing {

inline void writeAll(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            throw std::runtime_error("test peer: send failed");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

// Exactly n bytes, or fewer when the stream ends or nothing comes within the wait.
inline Bytes readUpTo(int fd, std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            break;
        }
        const auto r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// A numeric IPv4 or IPv6 address with a port; length is 0 when the text is neither.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

inline SocketAddress socketAddress(const char* text, std::uint16_t port) {
    SocketAddress address;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage); ::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
               ::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
    }
    return address;
}

inline std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Finds this process's socket connected to the given port of the peer.
inline int clientSocketTo(std::uint16_t peerPort) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == peerPort) {
            return fd;
        }
    }
    return -1;
}

class TestListener {
public:
    // A receiveBuffer above zero sets the accepted sockets' SO_RCVBUF.
    explicit TestListener(int backlog = 16, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, backlog) != 0) {
            throw std::runtime_error("test listener: cannot listen");
        }
        port_ = localPort(fd_);
    }
    ~TestListener() { ::close(fd_); }
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // The next accepted socket, or -1 when none arrives within the wait.
    int acceptOne(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return -1;
        }
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Accepts one connection and runs the script on it on its own thread; the
// socket is closed after the script. A receiveBuffer above zero sets the
// accepted socket's SO_RCVBUF (a small receive window).
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd)> script, int receiveBuffer = 0)
        : listener_(16, receiveBuffer), thread_([this, script = std::move(script)] {
              const int fd = listener_.acceptOne();
              if (fd < 0) {
                  return;
              }
              try {
                  script(fd);
              } catch (const std::exception& e) {
                  ADD_FAILURE() << "peer script: " << e.what();
              }
              ::close(fd);
          }) {}
    ~ScriptedPeer() { thread_.join(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return listener_.port(); }

private:
    TestListener listener_;
    std::thread thread_;
};

// A listener that never accepts, its queue filled so that further connects get
// no answer at all. full() is false when the queue could not be filled.
class SilentListener {
public:
    SilentListener() : listener_(0) {
        for (int i = 0; i < 32 && !full_; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(listener_.port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
            pollfd p{fd, POLLOUT, 0};
            full_ = ::poll(&p, 1, 300) == 0;
        }
    }
    ~SilentListener() {
        for (const int fd : fillers_) {
            ::close(fd);
        }
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool full() const { return full_; }
    std::uint16_t port() const { return listener_.port(); }
    // Takes the queued connections off, so the listener answers again.
    void drain() {
        for (std::size_t i = 0; i < fillers_.size(); ++i) {
            const int fd = listener_.acceptOne(std::chrono::milliseconds(200));
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

private:
    TestListener listener_;
    std::vector<int> fillers_;
    bool full_ = false;
};

// Accepts one connection and sends it the given bytes one at a time, `gap`
// apart, until all are sent, the client has gone or `limit` has passed; then
// closes it. Reads nothing.
class TricklingPeer {
public:
    TricklingPeer(Bytes bytes, std::chrono::milliseconds gap, std::chrono::seconds limit)
        : thread_([this, bytes = std::move(bytes), gap, limit](std::stop_token stop) {
              const int fd = listener_.acceptOne();
              if (fd < 0) {
                  return;
              }
              const auto until = std::chrono::steady_clock::now() + limit;
              for (std::size_t i = 0; i < bytes.size() && !stop.stop_requested(); ++i) {
                  if (std::chrono::steady_clock::now() >= until || ::send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) {
                      break;
                  }
                  std::this_thread::sleep_for(gap);
              }
              ::close(fd);
          }) {}
    TricklingPeer(const TricklingPeer&) = delete;
    TricklingPeer& operator=(const TricklingPeer&) = delete;

    std::uint16_t port() const { return listener_.port(); }

private:
    TestListener listener_;
    std::jthread thread_; // after the listener it uses; stopped and joined first
};

// The number of threads of this process.
inline std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// Waits a little for threads that are ending to be gone.
inline std::size_t threadCountSettled(std::size_t expected) {
    for (int i = 0; i < 100 && threadCount() != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return threadCount();
}

} // namespace lumarest::testing
