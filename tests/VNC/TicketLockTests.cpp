#include "VNC/TicketLock.hpp"

#include "TestSupport/ThreadWait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace lumarest;
using namespace std::chrono_literals;

namespace {

TEST(TicketLock, ContendingThreadsNeverOverlap) {
    TicketLock lock;
    std::int64_t counter = 0; // plain on purpose: only the lock keeps the increments whole
    int inside = 0;
    bool overlapped = false;
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    // A fair lock hands over at the pace the next thread in line gets a core:
    // on a busy machine the threads stop early rather than run for minutes.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::atomic<std::int64_t> rounds = 0;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                int i = 0;
                for (; i < kRounds && std::chrono::steady_clock::now() < until; ++i) {
                    std::lock_guard guard(lock);
                    overlapped = overlapped || ++inside != 1;
                    ++counter;
                    if (i % 1000 == 0) {
                        std::this_thread::sleep_for(50us); // long enough that waiters go to sleep
                    }
                    --inside;
                }
                rounds += i;
            });
        }
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, rounds);
}

TEST(TicketLock, ASleepingWaiterGetsTheLockWhenItIsReleased) {
    TicketLock lock;
    lock.lock();
    std::atomic<bool> released = false;
    auto [waiter, waiterThread] = fixture::inBackground([&] {
        std::lock_guard guard(lock);
        return released.load();
    });
    EXPECT_TRUE(fixture::waitUntilAsleepOn(waiterThread, lock));
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
    released = true;
    lock.unlock();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(TicketLock, AWaiterGoesBeforeTheReleasingThreadTakingItAgain) {
    TicketLock lock;
    std::vector<char> order; // guarded by the lock
    lock.lock();
    auto [waiter, waiterThread] = fixture::inBackground([&] {
        std::lock_guard guard(lock);
        order.push_back('w');
    });
    EXPECT_TRUE(fixture::waitUntilAsleepOn(waiterThread, lock)); // it has asked, and sleeps
    lock.unlock();
    lock.lock(); // at once, as a decoder starting its next rectangle does
    order.push_back('r');
    lock.unlock();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<char>{'w', 'r'}));
}

} // namespace
