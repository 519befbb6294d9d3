#pragma once

// A stand-in for systemd-logind's inhibitor call on a private bus. Each
// Inhibit hands out the write end of a fresh pipe and keeps the read end, so
// a released lock shows as end-of-file there. Serves on its own thread, so
// the test's thread may block in a call to it.

#include "StandInService.hpp"

#include <QString>

#include <array>
#include <memory>
#include <vector>

namespace lumarest::testing {

class FakeLogin1 {
public:
    using InhibitArguments = std::array<QString, 4>; // what, who, why, mode

    // Registers org.freedesktop.login1 on the bus at the address.
    explicit FakeLogin1(const QString& busAddress);
    ~FakeLogin1();
    FakeLogin1(const FakeLogin1&) = delete;
    FakeLogin1& operator=(const FakeLogin1&) = delete;

    bool isRegistered() const;
    // While refusing, Inhibit answers with an error and hands out nothing.
    void setRefusing(bool refusing);

    int inhibitorsTaken() const;
    // Locks whose descriptor has been closed by every holder.
    int inhibitorsReleased() const;
    std::vector<InhibitArguments> calls() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<StandInService> service_;
};

} // namespace lumarest::testing
