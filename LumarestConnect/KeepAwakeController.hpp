#pragma once

// Holds at most one idle-sleep inhibitor and takes or releases it whenever the
// owner re-applies the keep-awake policy. Main thread only; no lock. The
// destructor lets go of a held inhibitor (the process ending would anyway).

#include "LumarestConnect/KeepAwakeMode.hpp"
#include "LumarestConnect/Platform/PowerInhibitor.hpp"

namespace lumarest {

class KeepAwakeController {
public:
    // Whether the mode wants the machine kept awake given the connection state.
    static bool isAssertionWanted(KeepAwakeMode mode, bool hasConnectedClient);

    // Takes the inhibitor when wanted and not held, releases it when held and
    // not wanted. A failed take changes nothing; the next update tries again.
    void update(KeepAwakeMode mode, bool hasConnectedClient);

    // The service stop's release: lets go of a held inhibitor.
    void releaseAssertion();

    bool isAssertionActive() const { return assertion_.isHeld(); }

private:
    PowerInhibitor assertion_;
};

} // namespace lumarest
