#include "LumarestConnect/KeepAwakeController.hpp"

namespace lumarest {

bool KeepAwakeController::isAssertionWanted(KeepAwakeMode mode, bool hasConnectedClient) {
    return mode != KeepAwakeMode::off && (mode != KeepAwakeMode::whileConnected || hasConnectedClient);
}

void KeepAwakeController::update(KeepAwakeMode mode, bool hasConnectedClient) {
    const bool wanted = isAssertionWanted(mode, hasConnectedClient);
    if (wanted && !assertion_.isHeld()) {
        assertion_ = PowerInhibitor::take();
    } else if (!wanted && assertion_.isHeld()) {
        assertion_.release();
    }
}

void KeepAwakeController::releaseAssertion() { assertion_.release(); }

} // namespace lumarest
