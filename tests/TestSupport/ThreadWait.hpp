#pragma once

// Lets a test wait until another of its threads is asleep where the test
// needs it (in a wait of the object under test, or in a poll), instead of
// sleeping a while and hoping it got there. Reads the system call a thread
// is blocked in from /proc.

#include "TestSupport/ChildProcess.hpp"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string>
#include <utility>

namespace lumarest::fixture {

// The calling thread's id, for another thread to watch.
inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Starts the operation on a thread of its own: its result to come, and the
// thread's id.
template <class Operation> auto inBackground(Operation operation) {
    std::promise<pid_t> started;
    auto thread = started.get_future();
    auto result =
        std::async(std::launch::async, [operation = std::move(operation), started = std::move(started)]() mutable {
            started.set_value(currentThreadId());
            return operation();
        });
    return std::pair(std::move(result), thread.get());
}

namespace detail {

// Whether the thread is in one of the system calls, with its first argument
// inside [from, from + size) when size is not 0.
inline bool isBlockedIn(pid_t thread, std::initializer_list<long> calls, const void* from, std::size_t size) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string number;
    std::string first;
    // "running" while it runs, -1 when it is stopped outside a system call.
    if (!(file >> number >> first) || number == "running")
        return false;
    const long call = std::stol(number);
    bool listed = false;
    for (const long wanted : calls)
        listed = listed || call == wanted;
    if (!listed)
        return false;
    if (size == 0)
        return true;
    const auto argument = static_cast<std::uintptr_t>(std::stoull(first, nullptr, 16));
    const auto begin = reinterpret_cast<std::uintptr_t>(from);
    return argument >= begin && argument < begin + size;
}

} // namespace detail

// Waits until the thread sleeps on a futex inside the object: a mutex,
// condition variable or atomic wait of the object's own (generous deadline).
template <class Object>
bool waitUntilAsleepOn(pid_t thread, const Object& object,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return waitUntil([&] { return detail::isBlockedIn(thread, {SYS_futex}, &object, sizeof(Object)); }, deadline);
}

// Whether the thread waits in poll() now.
inline bool isPolling(pid_t thread) {
#ifdef SYS_poll
    return detail::isBlockedIn(thread, {SYS_poll, SYS_ppoll}, nullptr, 0);
#else
    return detail::isBlockedIn(thread, {SYS_ppoll}, nullptr, 0);
#endif
}

// Waits until the thread waits in poll() (generous deadline).
inline bool waitUntilPolling(pid_t thread, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return waitUntil([&] { return isPolling(thread); }, deadline);
}

} // namespace lumarest::fixture
