/*
 * Tests the log that limits lines about unpaired peers per address. record returns a line for an
 * address's first outcome and holds later ones. takeDue returns a summary for each address whose
 * interval has ended and forgets addresses that stayed quiet for a whole interval. takeAll returns
 * what is still held at the end. A separate bound groups addresses past maxAddresses, and
 * once-a-minute gates apply to the total-bound line and to each paired device.
 */
#include "ConnectProtocol/StrangerLog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumarest {
namespace {

using namespace std::chrono_literals;
using Outcome = StrangerLog::Outcome;

// Every time in these tests is an offset from this fixed point rather than the real clock.
const auto start = ContinuousClock::time_point{} + 1h;

TEST(StrangerLog, SaysTheFirstOutcomeAtOnceAndSumsUpTheRestOnceAMinute) {
    StrangerLog log;
    EXPECT_EQ(log.record("192.0.2.7", Outcome::failedHandshake, "Device is not paired", start),
              "Strangers from 192.0.2.7: 1 failed handshake (last: Device is not paired)");
    EXPECT_EQ(log.nextDue(), start + StrangerLog::interval) << "when a quiet address is forgotten";

    // A flood within the minute writes nothing of its own.
    const Outcome flood[] = {Outcome::refusedAtBound, Outcome::madeToGiveWay,   Outcome::pastDeadline,
                             Outcome::madeToGiveWay,  Outcome::failedHandshake, Outcome::failedHandshake};
    // Six outcomes at 5 s steps, the last at start + 30 s. All are held and later summed as 1
    // refused, 2 made to give way, 1 past the deadline and 2 failed handshakes, with the latest
    // detail quoted.
    auto at = start;
    for (const Outcome outcome : flood) {
        at += 5s;
        EXPECT_FALSE(log.record("192.0.2.7", outcome, "Invalid client signature", at));
    }
    // Another address has a minute of its own.
    EXPECT_TRUE(log.record("2001:db8::1", Outcome::pastDeadline, {}, at));
    EXPECT_EQ(log.nextDue(), start + StrangerLog::interval);
    EXPECT_TRUE(log.takeDue(start + StrangerLog::interval - 1ms).empty());

    // The span runs from the first held outcome at 5 s to the take at 60 s, which gives 55 s.
    EXPECT_EQ(log.takeDue(start + StrangerLog::interval),
              std::vector<std::string>{"Strangers from 192.0.2.7 in 55 s: 1 refused at a bound, 2 made to give way, "
                                       "1 past the deadline, 2 failed handshakes (last: Invalid client signature)"});
    // The next outcome waits for the next minute too.
    EXPECT_FALSE(log.record("192.0.2.7", Outcome::pastDeadline, {}, start + 61s));
    // With a single held outcome, the summary has no span.
    EXPECT_EQ(log.takeDue(start + 2 * StrangerLog::interval),
              std::vector<std::string>{"Strangers from 192.0.2.7: 1 past the deadline"});

    // A minute without outcomes forgets the address: its next one is said at once.
    EXPECT_TRUE(log.takeDue(start + 3 * StrangerLog::interval).empty());
    EXPECT_FALSE(log.nextDue());
    EXPECT_EQ(log.record("192.0.2.7", Outcome::refusedAtBound, {}, start + 4 * StrangerLog::interval),
              "Strangers from 192.0.2.7: 1 refused at a bound");
    // An empty address is named as an unknown address.
    EXPECT_EQ(log.record("", Outcome::madeToGiveWay, {}, start),
              "Strangers from an unknown address: 1 made to give way");
}

TEST(StrangerLog, SaysWhatIsLeftAtTheEnd) {
    StrangerLog log;
    EXPECT_TRUE(log.record("192.0.2.7", Outcome::madeToGiveWay, {}, start));
    EXPECT_FALSE(log.record("192.0.2.7", Outcome::madeToGiveWay, {}, start + 3s));
    EXPECT_TRUE(log.record("192.0.2.8", Outcome::pastDeadline, {}, start));
    // The second address's only outcome was already said when recorded, so takeAll has nothing
    // left for it.
    EXPECT_EQ(log.takeAll(start + 5s), std::vector<std::string>{"Strangers from 192.0.2.7: 1 made to give way"});
    EXPECT_FALSE(log.nextDue());
}

TEST(StrangerLog, StaysBoundedAcrossManyAddresses) {
    StrangerLog log;
    // Fills the table with exactly maxAddresses distinct addresses, and each one's first outcome
    // is said at once.
    for (std::size_t i = 0; i < StrangerLog::maxAddresses; ++i)
        EXPECT_TRUE(log.record("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), Outcome::pastDeadline,
                               {}, start));
    // Past the bound, addresses are summed up together.
    EXPECT_EQ(log.record("192.0.2.1", Outcome::pastDeadline, {}, start),
              "Strangers from other addresses: 1 past the deadline");
    EXPECT_FALSE(log.record("192.0.2.2", Outcome::pastDeadline, {}, start + 1s));
    // Once the quiet ones are forgotten, an address has a line of its own again.
    const auto lines = log.takeDue(start + StrangerLog::interval);
    EXPECT_EQ(lines, std::vector<std::string>{"Strangers from other addresses: 1 past the deadline"});
    EXPECT_TRUE(log.takeDue(start + 2 * StrangerLog::interval).empty());
    EXPECT_EQ(log.record("192.0.2.2", Outcome::pastDeadline, {}, start + 2 * StrangerLog::interval),
              "Strangers from 192.0.2.2: 1 past the deadline");
}

TEST(StrangerLog, TheTotalBoundAndEachPairedDeviceHaveALineAMinute) {
    StrangerLog log;
    // The total-bound line is allowed again only 60 s after the last one.
    EXPECT_TRUE(log.mayReportTotalBound(start));
    EXPECT_FALSE(log.mayReportTotalBound(start + 59s));
    EXPECT_TRUE(log.mayReportTotalBound(start + 60s));

    EXPECT_TRUE(log.mayReportDevice("A", start));
    EXPECT_TRUE(log.mayReportDevice("B", start + 1s));
    EXPECT_FALSE(log.mayReportDevice("A", start + 59s));
    // B's minute began at start + 1 s, so it is still refused at start + 60 s.
    EXPECT_FALSE(log.mayReportDevice("B", start + 60s));
    (void)log.takeDue(start + 61s);
    EXPECT_TRUE(log.mayReportDevice("A", start + 61s));
}

} // namespace
} // namespace lumarest
