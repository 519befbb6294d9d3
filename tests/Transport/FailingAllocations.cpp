#include "FailingAllocations.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lumarest::testing {

namespace {

std::atomic<std::size_t> failFromBytes{0}; // 0: allocations do not fail
char failingThreadName[16];

bool shouldFail(std::size_t size) {
    const std::size_t from = failFromBytes.load(std::memory_order_acquire);
    if (from == 0 || size < from) {
        return false;
    }
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return std::strcmp(name, failingThreadName) == 0;
}

void* allocate(std::size_t size) {
    if (shouldFail(size)) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

FailingAllocations::FailingAllocations(std::string threadName, std::size_t bytes) {
    std::strncpy(failingThreadName, threadName.c_str(), sizeof failingThreadName - 1);
    failFromBytes.store(bytes, std::memory_order_release);
}

FailingAllocations::~FailingAllocations() { failFromBytes.store(0, std::memory_order_release); }

} // namespace lumarest::testing

// Every plain form is replaced, so that each block is freed by the family that allocated it.
void* operator new(std::size_t size) { return lumarest::testing::allocate(size); }
void* operator new[](std::size_t size) { return lumarest::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return lumarest::testing::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
