#include "VNC/TicketLock.hpp"

namespace lumarest {

namespace {

// Holders keep the lock for a paint or a read, so a short spin usually sees
// the turn come without a trip through the kernel.
constexpr int kSpinsBeforeSleeping = 100;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

void TicketLock::waitForTurn(std::uint32_t ticket) noexcept {
    for (int spin = 0; spin < kSpinsBeforeSleeping; ++spin) {
        cpuRelax();
        if (serving_.load(std::memory_order_acquire) == ticket) {
            return;
        }
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const std::uint32_t serving = serving_.load(std::memory_order_seq_cst);
        if (serving == ticket) {
            break;
        }
        serving_.wait(serving, std::memory_order_acquire);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

// Every sleeper wakes and checks its ticket: few threads share a framebuffer.
void TicketLock::wakeSleepers() noexcept { serving_.notify_all(); }

} // namespace lumarest
