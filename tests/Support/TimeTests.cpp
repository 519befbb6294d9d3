/*
 * Checks the time helpers: millisecond conversion that truncates toward zero while keeping the
 * fraction, round trips of seconds counted from the reference date, and deadline computation,
 * which yields no limit when the clock cannot reach the deadline.
 */
#include "Support/Time.hpp"

#include <gtest/gtest.h>

using namespace lumarest;
using namespace std::chrono_literals;

TEST(Time, MillisecondConversionTruncatesTowardZeroAndKeepsFraction) {
    struct Case { Duration d; std::int64_t whole; double fraction; };
    // -1500us gives -1 rather than -2, which shows truncation toward zero rather than flooring.
    const Case cases[] = {
        {0ns, 0, 0.0},
        {1500us, 1, 1.5},
        {-1500us, -1, -1.5},
        {2s + 999999ns, 2000, 2000.999999},
        {250ms, 250, 250.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wholeMilliseconds(c.d), c.whole);
        EXPECT_DOUBLE_EQ(fractionalMilliseconds(c.d), c.fraction);
    }
}

TEST(Time, ReferenceDateRoundTrips) {
    // 978307200 seconds after the Unix epoch is the reference date itself, so it converts to 0.
    const Date unixEpochPlus = Date(std::chrono::seconds(978307200));
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(unixEpochPlus), 0.0);
    // 0.25 is exact in binary, so the round trip can be compared almost exactly.
    const Date d = dateFromSecondsSinceReferenceDate(787000000.25);
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(d), 787000000.25);
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(dateFromSecondsSinceReferenceDate(-10.5)), -10.5);
}

TEST(Time, DeadlinesPastTheClocksRangeAreNoLimit) {
    const auto now = ContinuousClock::now();
    struct Case { OptionalDuration timeout; Deadline expected; };
    // A timeout one nanosecond past the clock's maximum means no limit, exactly reaching the
    // maximum gives the maximum, and zero or negative timeouts give `now`.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {Duration::max(), std::nullopt},
        {ContinuousClock::time_point::max() - now + 1ns, std::nullopt},
        {ContinuousClock::time_point::max() - now, ContinuousClock::time_point::max()},
        {5s, now + 5s},
        {0ns, now},
        {-3s, now},
        {Duration::min(), now},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deadlineAfter(c.timeout, now), c.expected);
}
