#pragma once

#include <atomic>
#include <cstdint>

namespace lumarest {

// A small non-recursive lock for state changed in many short steps (one
// framebuffer paint each). Fair: threads get the lock in the order they asked
// for it, so a reader waiting behind a long run of paints gets it after the
// paint in progress rather than after the whole run. Taking and releasing it
// uncontended is one inline atomic operation each, with no library call; a
// waiter spins briefly, then sleeps until its turn. Usable with
// std::lock_guard and std::unique_lock.
class TicketLock {
public:
    TicketLock() = default;
    TicketLock(const TicketLock&) = delete;
    TicketLock& operator=(const TicketLock&) = delete;

    void lock() noexcept {
        const std::uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
        if (serving_.load(std::memory_order_acquire) != ticket) {
            waitForTurn(ticket);
        }
    }

    void unlock() noexcept {
        // Only the holder writes serving_. The store and the load of sleepers_
        // pair with a sleeper's increment and its re-check of serving_, so a
        // sleeper either sees its turn come or is woken.
        serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) {
            wakeSleepers();
        }
    }

private:
    void waitForTurn(std::uint32_t ticket) noexcept;
    void wakeSleepers() noexcept;

    // Tickets wrap around; only equality is compared.
    std::atomic<std::uint32_t> next_{0};
    std::atomic<std::uint32_t> serving_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

} // namespace lumarest
