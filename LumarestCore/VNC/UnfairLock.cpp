#include "VNC/UnfairLock.hpp"

namespace lumarest {

namespace {

// Holders keep the lock for a paint or a read, so a short spin usually wins it
// without a trip through the kernel.
constexpr int kSpinsBeforeSleeping = 100;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

void UnfairLock::lockContended() noexcept {
    for (int spin = 0; spin < kSpinsBeforeSleeping; ++spin) {
        cpuRelax();
        std::uint32_t expected = kFree;
        if (state_.load(std::memory_order_relaxed) == kFree &&
            state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
    }
    // Taking the lock in the sleepers' state makes our own release wake the
    // next sleeper, whether or not one is still there.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
        state_.wait(kHeldWithSleepers, std::memory_order_relaxed);
    }
}

} // namespace lumarest
