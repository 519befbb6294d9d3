/*
 * Converts between system-clock dates and double seconds counted from the reference date,
 * 2001-01-01 UTC, and rounds a date to what that double form reads back as.
 */
#include "Support/Time.hpp"

#include <algorithm>
#include <cmath>

namespace lumarest {

double secondsSinceReferenceDate(Date date) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    // Seconds and remainder stay integers so the offset is subtracted before any precision is lost
    // to double; both truncate toward zero, so -1.5 s splits into -1 and -0.5.
    const auto wholeSeconds = ns / 1'000'000'000;
    const auto rest = ns % 1'000'000'000;
    return static_cast<double>(wholeSeconds - unixToReferenceDateOffsetSeconds) + static_cast<double>(rest) / 1e9;
}

Date dateFromSecondsSinceReferenceDate(double seconds) {
    // Inside the supported range every step below stays far from int64's limits.
    seconds = std::isnan(seconds) ? 0.0 : std::clamp(seconds, -maxReferenceDateSeconds, maxReferenceDateSeconds);
    const double whole = std::floor(seconds);
    const double fraction = seconds - whole;
    const auto unixSeconds = static_cast<std::int64_t>(whole) + unixToReferenceDateOffsetSeconds;
    const auto ns = std::chrono::seconds(unixSeconds) +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(fraction * 1e9)));
    return Date(std::chrono::duration_cast<Date::duration>(ns));
}

Date representableDate(Date date) { return dateFromSecondsSinceReferenceDate(secondsSinceReferenceDate(date)); }

} // namespace lumarest
