#pragma once

#include "Transport/TransportError.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <ostream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count (GCC ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace lumarest {

inline void PrintTo(const TransportError& error, std::ostream* os) { *os << error.description(); }

// The TransportError an operation throws, or nothing when it returns.
template <class Operation> std::optional<TransportError> failureOf(Operation&& operation) {
    try {
        operation();
    } catch (const TransportError& error) {
        return error;
    }
    return std::nullopt;
}

// Generous bound for "promptly": only a hang exceeds it.
inline constexpr auto kPromptly = std::chrono::seconds(10);

// Timeout for background receives whose point is not the lack of a timeout, so
// a fault fails the test instead of hanging it.
inline constexpr auto kNoHang = std::chrono::seconds(30);

template <class T> bool finishesPromptly(const std::future<T>& future) {
    return future.wait_for(kPromptly) == std::future_status::ready;
}

inline double elapsedMilliseconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Bytes of the heap held by live allocations. Under a sanitizer this is its
// own count, which leaves out the freed blocks it keeps in quarantine.
inline std::size_t heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Threads started while it lives get stacks of the given size, so that
// recursion without a bound shows as a crash instead of passing unseen.
// ThreadSanitizer's thread creation refuses such defaults: under it, threads
// keep their usual stacks.
class SmallThreadStacks {
public:
    explicit SmallThreadStacks([[maybe_unused]] std::size_t bytes) {
        ::pthread_getattr_default_np(&saved_);
#if !defined(__SANITIZE_THREAD__)
        pthread_attr_t small;
        ::pthread_getattr_default_np(&small);
        ::pthread_attr_setstacksize(&small, bytes);
        ::pthread_setattr_default_np(&small);
        ::pthread_attr_destroy(&small);
#endif
    }
    ~SmallThreadStacks() {
#if !defined(__SANITIZE_THREAD__)
        ::pthread_setattr_default_np(&saved_);
#endif
        ::pthread_attr_destroy(&saved_);
    }
    SmallThreadStacks(const SmallThreadStacks&) = delete;
    SmallThreadStacks& operator=(const SmallThreadStacks&) = delete;

private:
    pthread_attr_t saved_;
};

} // namespace lumarest
