/*
 * Keeps per-address counts of stranger outcomes in entries_ and turns them into summary lines,
 * each address allowed one line per interval through takeTurn. record may answer a line at once,
 * takeDue hands out the lines that fell due and drops entries quiet for an interval, and takeAll
 * flushes every pending entry at the end. Every call to line() empties the entry's counts, so
 * pending() means outcomes not yet written. totalBoundLine_ and deviceLines_ reuse the same stamp
 * rule for the other once-an-interval reports.
 */
#include "ConnectProtocol/StrangerLog.hpp"

#include <algorithm>

namespace lumarest {

namespace {

// Key shared by every address met after maxAddresses keys exist, so entries_ holds at most
// maxAddresses + 1 entries.
constexpr std::string_view otherAddresses = "other addresses";
constexpr std::string_view unknownAddress = "an unknown address";

struct OutcomeWords {
    std::string_view one;
    std::string_view many;
};
// In the order of StrangerLog::Outcome.
constexpr OutcomeWords outcomeWords[] = {
    {"refused at a bound", "refused at a bound"},
    {"made to give way", "made to give way"},
    {"past the deadline", "past the deadline"},
    {"failed handshake", "failed handshakes"},
};

} // namespace

bool StrangerLog::Entry::pending() const {
    return std::any_of(counts.begin(), counts.end(), [](std::size_t count) { return count > 0; });
}

// Example: a line stamped at 10:00:00 refuses at 10:00:59 and grants at 10:01:00, moving the stamp
// there; an empty stamp always grants.
bool StrangerLog::takeTurn(std::optional<ContinuousClock::time_point>& last, ContinuousClock::time_point now) {
    if (last && now < *last + interval)
        return false;
    last = now;
    return true;
}

std::optional<std::string> StrangerLog::record(const std::string& address, Outcome outcome, std::string_view reason,
                                               ContinuousClock::time_point now) {
    std::string key = address.empty() ? std::string(unknownAddress) : address;
    // The overflow key is inserted once the map already holds maxAddresses keys; empty addresses
    // share unknownAddress and count as one key.
    if (!entries_.contains(key) && entries_.size() >= maxAddresses)
        key = otherAddresses;
    Entry& entry = entries_[key];
    // The first outcome after a line restarts the span that line() reports as "in N s".
    if (!entry.pending())
        entry.firstCounted = now;
    ++entry.counts[static_cast<std::size_t>(outcome)];
    if (outcome == Outcome::failedHandshake)
        entry.lastReason = reason;
    if (!takeTurn(entry.lastLine, now))
        return std::nullopt;
    return line(key, entry, now);
}

std::vector<std::string> StrangerLog::takeDue(ContinuousClock::time_point now) {
    std::vector<std::string> lines;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        // Three cases: pending and due gives a line; nothing pending and an interval since the
        // last line (or no line) forgets the entry; otherwise it waits.
        if (entry.pending() && takeTurn(entry.lastLine, now)) {
            lines.push_back(line(it->first, entry, now));
            ++it;
        } else if (!entry.pending() && (!entry.lastLine || now >= *entry.lastLine + interval)) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    // An expired device stamp behaves like none in mayReportDevice, so dropping it changes nothing
    // but memory.
    std::erase_if(deviceLines_, [&](const auto& device) { return now >= device.second + interval; });
    return lines;
}

std::vector<std::string> StrangerLog::takeAll(ContinuousClock::time_point now) {
    std::vector<std::string> lines;
    for (auto& [address, entry] : entries_)
        if (entry.pending())
            lines.push_back(line(address, entry, now));
    entries_.clear();
    return lines;
}

std::optional<ContinuousClock::time_point> StrangerLog::nextDue() const {
    std::optional<ContinuousClock::time_point> due;
    for (const auto& [address, entry] : entries_) {
        // A quiet address is due too, to be forgotten.
        const auto at = entry.lastLine ? *entry.lastLine + interval : entry.firstCounted;
        if (!due || at < *due)
            due = at;
    }
    return due;
}

bool StrangerLog::mayReportTotalBound(ContinuousClock::time_point now) { return takeTurn(totalBoundLine_, now); }

bool StrangerLog::mayReportDevice(const std::string& deviceId, ContinuousClock::time_point now) {
    const auto known = deviceLines_.find(deviceId);
    std::optional<ContinuousClock::time_point> last;
    if (known != deviceLines_.end())
        last = known->second;
    if (!takeTurn(last, now))
        return false;
    // takeTurn has just set last to now.
    deviceLines_.insert_or_assign(deviceId, *last);
    return true;
}

// Example: three deadline outcomes and two failures over 41.2 s give "Strangers from A in 42 s: 3
// past the deadline, 2 failed handshakes (last: R)".
std::string StrangerLog::line(const std::string& address, Entry& entry, ContinuousClock::time_point now) {
    std::string text = "Strangers from " + address;
    std::size_t total = 0;
    for (const std::size_t count : entry.counts)
        total += count;
    if (total > 1) {
        // Rounded up and at least 1, so two outcomes 0.3 s apart read "in 1 s".
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(now - entry.firstCounted).count();
        text += " in " + std::to_string(std::max<std::int64_t>(seconds, 1)) + " s";
    }
    text += ":";
    const char* separator = " ";
    for (std::size_t i = 0; i < entry.counts.size(); ++i) {
        const std::size_t count = entry.counts[i];
        if (count == 0)
            continue;
        text += separator + std::to_string(count) + " ";
        text += count == 1 ? outcomeWords[i].one : outcomeWords[i].many;
        separator = ", ";
    }
    if (entry.counts[static_cast<std::size_t>(Outcome::failedHandshake)] > 0)
        text += " (last: " + entry.lastReason + ")";
    // Clearing here is what makes the entry stop being pending until record counts again.
    entry.counts = {};
    entry.lastReason.clear();
    return text;
}

} // namespace lumarest
