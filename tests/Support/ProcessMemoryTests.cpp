#include "Support/ProcessMemory.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace lumarest;

// Sessions ending together release memory together. The race is in a
// process's first release, so each round is a fresh child process whose
// threads all make their first one at once.
TEST(ProcessMemory, ReleasesAtOnceFromManyThreads) {
    constexpr int rounds = 20;
    constexpr int threadCount = 4;
    int crashed = 0;
    for (int round = 0; round < rounds; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < threadCount; ++i) {
                threads.emplace_back([&] {
                    ready.fetch_add(1);
                    while (ready.load() < threadCount) {
                    }
                    memory::releaseFree();
                    memory::releaseFree();
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        crashed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    EXPECT_EQ(crashed, 0) << "of " << rounds << " rounds";
}
