#pragma once

// What happened to the strangers of each peer address (connections that had
// not finished their handshake), summed up in at most one line per address a
// minute, so that the log of a machine under a flood stays readable and small.
// The first outcome of an address that had no line within the interval is
// written at once; later ones are counted and written when the interval has
// passed. Not thread-safe: the owner guards it and writes the lines it gives.

#include "Support/Time.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumarest {

class StrangerLog {
public:
    enum class Outcome {
        refusedAtBound, // turned away at accept: no room could be made
        madeToGiveWay,  // closed to make room for a newer stranger
        pastDeadline,   // the handshake did not end in time
        failedHandshake,
    };

    static constexpr Duration interval = std::chrono::minutes(1);
    // Addresses followed one by one; past them, outcomes are summed up as
    // those of "other addresses", so a flood from many addresses stays bounded.
    static constexpr std::size_t maxAddresses = 1024;

    // Counts the outcome (reason: what failed, for a failed handshake) and
    // answers the line to write now, if any.
    std::optional<std::string> record(const std::string& address, Outcome outcome, std::string_view reason,
                                      ContinuousClock::time_point now);
    // The lines of the addresses whose interval has passed with outcomes
    // counted since; addresses quiet for a whole interval are forgotten.
    std::vector<std::string> takeDue(ContinuousClock::time_point now);
    // The lines of every address with outcomes counted since its last line,
    // due or not: for the end, so that nothing counted goes unsaid.
    std::vector<std::string> takeAll(ContinuousClock::time_point now);
    // Whether no address is followed (nothing will fall due).
    bool empty() const { return entries_.empty(); }
    // When takeDue() next has a line to give; none while nothing is counted.
    std::optional<ContinuousClock::time_point> nextDue() const;

    // Whether the line that the total bound was reached may be written: once an interval.
    bool mayReportTotalBound(ContinuousClock::time_point now);
    // Whether a paired device's own failure may have a line of its own: once
    // an interval per device. Otherwise it is counted with its address.
    bool mayReportDevice(const std::string& deviceId, ContinuousClock::time_point now);

private:
    struct Entry {
        std::array<std::size_t, 4> counts{};
        std::string lastReason;
        ContinuousClock::time_point firstCounted{};
        std::optional<ContinuousClock::time_point> lastLine;
        bool pending() const;
    };

    static std::string line(const std::string& address, Entry& entry, ContinuousClock::time_point now);
    // Whether a line stamped `last` lets another be written at `now`; stamps it when so.
    static bool takeTurn(std::optional<ContinuousClock::time_point>& last, ContinuousClock::time_point now);

    std::map<std::string, Entry> entries_;
    std::optional<ContinuousClock::time_point> totalBoundLine_;
    std::map<std::string, ContinuousClock::time_point> deviceLines_;
};

} // namespace lumarest
