#pragma once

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

inline constexpr std::int64_t unixToReferenceDateOffsetSeconds = 978307200;

// Seconds since 2001-01-01 00:00:00 UTC, with the fraction.
double secondsSinceReferenceDate(Date date);
Date dateFromSecondsSinceReferenceDate(double seconds);
// The date its JSON form (the seconds above) reads back as; stable when
// applied again, so values kept in this form survive a round trip unchanged.
Date representableDate(Date date);

} // namespace lumarest
