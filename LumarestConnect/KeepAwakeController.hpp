#pragma once

// Holds at most one idle-sleep inhibitor and takes or releases it whenever the
// owner re-applies the keep-awake policy. Main thread only; no lock. Taking
// never waits: the services' answers come back through the event loop, and
// assertionActiveChanged() tells when a lock has actually arrived or gone.
// The destructor lets go of a held inhibitor (the process ending would
// anyway) and drops answers still to come, with their locks.

#include "LumarestConnect/KeepAwakeMode.hpp"
#include "LumarestConnect/Platform/PowerInhibitor.hpp"

#include <QObject>

namespace lumarest {

class KeepAwakeController : public QObject {
    Q_OBJECT

public:
    // Whether the mode wants the machine kept awake given the connection state.
    static bool isAssertionWanted(KeepAwakeMode mode, bool hasConnectedClient);

    // Takes the inhibitor when wanted, not held and not already being taken;
    // releases it when held and not wanted. A lock that arrives when it is no
    // longer wanted is let go at once. A take that gets nothing changes
    // nothing; the next update tries again.
    void update(KeepAwakeMode mode, bool hasConnectedClient);

    // The service stop's release: lets go of a held inhibitor and of whatever
    // a take still in flight brings.
    void releaseAssertion();

    bool isAssertionActive() const { return assertion_.isHeld(); }
    bool isTakeInFlight() const { return answersAwaited_ > 0; }

Q_SIGNALS:
    void assertionActiveChanged();

private:
    void answered(PowerInhibitor given);

    PowerInhibitor assertion_;
    bool wanted_ = false;
    int answersAwaited_ = 0;
    // The last take got nothing: a repeated refusal is not logged again.
    bool refused_ = false;
};

} // namespace lumarest
