/*
 * Turns the keep-awake policy into taking or dropping an idle-sleep inhibitor. update() decides
 * whether a lock is wanted and starts a take whose two answers arrive later through answered().
 * Each answer is merged into assertion_ while a lock is still wanted, and the outcome is logged
 * once both have come in.
 */
#include "LumarestConnect/KeepAwakeController.hpp"

#include "Support/Log.hpp"

namespace lumarest {

namespace {
// The portal and logind each answer once per take.
constexpr int answersPerTake = 2;
} // namespace

bool KeepAwakeController::isAssertionWanted(KeepAwakeMode mode, bool hasConnectedClient) {
    // E.g. whileConnected with no client gives false; alwaysOn gives true whatever the connection
    // state.
    return mode != KeepAwakeMode::off && (mode != KeepAwakeMode::whileConnected || hasConnectedClient);
}

void KeepAwakeController::update(KeepAwakeMode mode, bool hasConnectedClient) {
    wanted_ = isAssertionWanted(mode, hasConnectedClient);
    if (wanted_ && !assertion_.isHeld() && !isTakeInFlight()) {
        // Set before the take, so answered() can count down to zero and isTakeInFlight() blocks a
        // second take meanwhile.
        answersAwaited_ = answersPerTake;
        PowerInhibitor::take(this, [this](PowerInhibitor given) { answered(std::move(given)); });
    } else if (!wanted_ && assertion_.isHeld()) {
        releaseAssertion();
    }
}

void KeepAwakeController::answered(PowerInhibitor given) {
    --answersAwaited_;
    if (!wanted_)
        return; // `given` lets its lock go
    const bool wasHeld = assertion_.isHeld();
    assertion_.add(std::move(given));
    // Signals only on the first lock to arrive, not when the second answer adds to a held one.
    if (!wasHeld && assertion_.isHeld())
        Q_EMIT assertionActiveChanged();
    // Logs only after the last answer of the take.
    if (isTakeInFlight())
        return;
    if (assertion_.isHeld()) {
        refused_ = false;
        log::info("Keep-awake on (desktop portal lock: {}, logind idle inhibitor: {})",
                  assertion_.holdsPortalLock() ? "held" : "refused", assertion_.holdsLogindLock() ? "held" : "refused");
    } else if (!std::exchange(refused_, true)) {
        log::warn("Keep-awake wanted, but neither the desktop portal nor logind gave a lock");
    }
}

void KeepAwakeController::releaseAssertion() {
    wanted_ = false;
    if (!assertion_.isHeld())
        return;
    log::info("Keep-awake off");
    assertion_.release();
    Q_EMIT assertionActiveChanged();
}

} // namespace lumarest
