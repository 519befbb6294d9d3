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
// The dates stored and read back: at most this many seconds either side of
// 2001 (about 1747 to 2254). Date itself reaches ±292 years around 1970; the
// margin keeps the time from now to any supported date inside that range.
inline constexpr double maxReferenceDateSeconds = 8e9;

// Seconds since 2001-01-01 00:00:00 UTC, with the fraction; any Date.
double secondsSinceReferenceDate(Date date);
// The date of those seconds, to the nanosecond, clamped to the supported
// range; a value that is not a number counts as the reference date itself.
Date dateFromSecondsSinceReferenceDate(double seconds);
// The date its JSON form (a double of those seconds) reads back as, clamped
// to the supported range; stable when applied again. Records keep their dates
// this way so that a record read back from its JSON equals the record written.
Date representableDate(Date date);

} // namespace lumarest
