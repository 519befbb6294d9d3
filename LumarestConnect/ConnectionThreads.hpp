#pragma once

// The threads that serve the companion connections, one per connection. Any
// thread may start one; stopAndJoin() asks every one to stop (which only
// wakes its connection: each thread closes its own, so their closing waits
// run at once and none on the caller) and waits until all have ended,
// serving their hops to the main thread meanwhile when called there.
// After it, start() refuses.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace lumarest {

class ConnectionThreads {
public:
    ConnectionThreads() = default;
    ~ConnectionThreads() { stopAndJoin(); }
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Runs body on a thread of its own; false (nothing runs) once stopping.
    bool start(std::function<void(std::stop_token)> body);
    void stopAndJoin();

private:
    void reapFinished();

    std::stop_source stops_;
    std::atomic<std::size_t> running_{0};
    std::mutex mutex_; // guards the fields below
    bool stopping_ = false;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::thread> finished_; // their bodies have returned; joined soon
};

} // namespace lumarest
