/*
 * Replaces the global throwing operator new, operator new[] and aligned_alloc so a test can make
 * large allocations fail on one named thread; every other request goes to the next definition
 * found with dlsym(RTLD_NEXT). The constructor writes the thread name and kind, then the byte
 * threshold that arms shouldFail; the destructor disarms it by storing 0. shouldFail matches size,
 * kind and the calling thread's name.
 */
#include "FailingAllocations.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lumarest::testing {

namespace {

// Stored last with release and loaded first with acquire, so a thread that sees it nonzero also
// sees the name and kind written before it.
std::atomic<std::size_t> failFromBytes{0}; // 0: allocations do not fail
std::atomic<FailingAllocations::Kind> failingKind{FailingAllocations::Kind::operatorNew};
char failingThreadName[16];

bool shouldFail(std::size_t size, FailingAllocations::Kind kind) {
    const std::size_t from = failFromBytes.load(std::memory_order_acquire);
    if (from == 0 || size < from || kind != failingKind.load(std::memory_order_relaxed)) {
        return false;
    }
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return std::strcmp(name, failingThreadName) == 0;
}

using OperatorNew = void* (*)(std::size_t);

// The definition this program's replacement hides (the sanitizer's, or the
// standard library's): every allocation that does not fail goes there, so its
// checks and the matching operator delete stay as they are.
OperatorNew nextDefinition(const char* symbol) {
    auto* next = reinterpret_cast<OperatorNew>(::dlsym(RTLD_NEXT, symbol));
    if (next == nullptr) {
        std::abort();
    }
    return next;
}

void* allocate(std::size_t size, OperatorNew next) {
    if (shouldFail(size, FailingAllocations::Kind::operatorNew)) {
        throw std::bad_alloc();
    }
    return next(size);
}

} // namespace

FailingAllocations::FailingAllocations(std::string threadName, std::size_t bytes, Kind kind) {
    // At most 15 bytes are copied, so the static array's last byte stays zero and a longer name is
    // cut.
    std::strncpy(failingThreadName, threadName.c_str(), sizeof failingThreadName - 1);
    failingKind.store(kind, std::memory_order_relaxed);
    failFromBytes.store(bytes, std::memory_order_release);
}

FailingAllocations::~FailingAllocations() { failFromBytes.store(0, std::memory_order_release); }

} // namespace lumarest::testing

void* operator new(std::size_t size) {
    // Static, so dlsym runs once, on the first allocation.
    static const auto next = lumarest::testing::nextDefinition("_Znwm");
    return lumarest::testing::allocate(size, next);
}

void* operator new[](std::size_t size) {
    static const auto next = lumarest::testing::nextDefinition("_Znam");
    return lumarest::testing::allocate(size, next);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
    using AlignedAlloc = void* (*)(std::size_t, std::size_t);
    static const auto next = [] {
        auto* found = reinterpret_cast<AlignedAlloc>(::dlsym(RTLD_NEXT, "aligned_alloc"));
        if (found == nullptr) {
            std::abort();
        }
        return found;
    }();
    if (lumarest::testing::shouldFail(size, lumarest::testing::FailingAllocations::Kind::aligned)) {
        errno = ENOMEM;
        return nullptr;
    }
    return next(alignment, size);
}
