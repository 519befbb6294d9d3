#pragma once

#include <atomic>
#include <cstdint>

namespace lumarest {

// A small non-recursive lock for state changed in many very short steps (one
// framebuffer paint each). Taking and releasing it uncontended is one inline
// atomic operation each, with no library call; a thread that finds it held
// spins briefly, then sleeps until the holder releases it. Not fair: a thread
// that releases it may take it again before a sleeper wakes. Usable with
// std::lock_guard and std::unique_lock.
class UnfairLock {
public:
    UnfairLock() = default;
    UnfairLock(const UnfairLock&) = delete;
    UnfairLock& operator=(const UnfairLock&) = delete;

    void lock() noexcept {
        std::uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            lockContended();
        }
    }

    void unlock() noexcept {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) {
            state_.notify_one();
        }
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kHeldWithSleepers = 2;

    void lockContended() noexcept;

    std::atomic<std::uint32_t> state_{kFree};
};

} // namespace lumarest
