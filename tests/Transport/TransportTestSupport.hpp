#pragma once

#include "Transport/TransportError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>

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

} // namespace lumarest
