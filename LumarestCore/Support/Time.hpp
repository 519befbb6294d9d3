#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace lumarest {

// Durations resolve nanoseconds and may be zero or negative.
using Duration = std::chrono::nanoseconds;
using OptionalDuration = std::optional<Duration>;
// The continuous clock: monotonic, unaffected by wall-clock changes.
using ContinuousClock = std::chrono::steady_clock;
using Date = std::chrono::system_clock::time_point;

// Whole milliseconds of a duration: seconds × 1000 plus the sub-second part
// truncated toward zero (what poll waits use).
constexpr std::int64_t wholeMilliseconds(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Milliseconds with the fraction kept, for latencies and reported durations.
constexpr double fractionalMilliseconds(Duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto rest = d - seconds;
    return static_cast<double>(seconds.count()) * 1000.0 + static_cast<double>(rest.count()) / 1e6;
}

using Deadline = std::optional<ContinuousClock::time_point>;

// The moment `timeout` after `now`; none (no limit) when the timeout is absent
// or reaches past the clock's range. A negative timeout is already due. Every
// "now + timeout" goes through here so that Duration::max() never overflows.
constexpr Deadline deadlineAfter(OptionalDuration timeout, ContinuousClock::time_point now) {
    if (!timeout)
        return std::nullopt;
    if (*timeout <= Duration::zero())
        return now;
    if (*timeout > ContinuousClock::time_point::max() - now)
        return std::nullopt;
    return now + *timeout;
}
inline Deadline deadlineAfter(OptionalDuration timeout) { return deadlineAfter(timeout, ContinuousClock::now()); }

// What is left of a deadline, never negative; none when there is no limit.
inline OptionalDuration remainingUntil(const Deadline& deadline) {
    if (!deadline)
        return std::nullopt;
    return std::max(Duration::zero(), *deadline - ContinuousClock::now());
}

inline constexpr std::int64_t unixToReferenceDateOffsetSeconds = 978307200;

// Seconds since 2001-01-01 00:00:00 UTC, with the fraction.
double secondsSinceReferenceDate(Date date);
Date dateFromSecondsSinceReferenceDate(double seconds);
// The date its JSON form (a double of those seconds) reads back as; stable
// when applied again. Records keep their dates this way so that a record read
// back from its JSON equals the record that was written.
Date representableDate(Date date);

} // namespace lumarest
