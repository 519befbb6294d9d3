#include "LumarestConnect/KeepAwakeController.hpp"

#include "Support/Log.hpp"

namespace lumarest {

bool KeepAwakeController::isAssertionWanted(KeepAwakeMode mode, bool hasConnectedClient) {
    return mode != KeepAwakeMode::off && (mode != KeepAwakeMode::whileConnected || hasConnectedClient);
}

void KeepAwakeController::update(KeepAwakeMode mode, bool hasConnectedClient) {
    const bool wanted = isAssertionWanted(mode, hasConnectedClient);
    if (wanted && !assertion_.isHeld()) {
        assertion_ = PowerInhibitor::take();
        if (assertion_.isHeld())
            log::info("Keep-awake on (desktop portal lock: {}, logind idle inhibitor: {})",
                      assertion_.holdsPortalLock() ? "held" : "refused",
                      assertion_.holdsLogindLock() ? "held" : "refused");
        else
            log::warn("Keep-awake wanted, but neither the desktop portal nor logind gave a lock");
    } else if (!wanted && assertion_.isHeld()) {
        releaseAssertion();
    }
}

void KeepAwakeController::releaseAssertion() {
    if (assertion_.isHeld())
        log::info("Keep-awake off");
    assertion_.release();
}

} // namespace lumarest
