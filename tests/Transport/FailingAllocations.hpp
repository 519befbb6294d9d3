#pragma once

#include <cstddef>
#include <string>

namespace lumarest::testing {

// While it lives, operator new throws std::bad_alloc for requests of at least
// `bytes` made on threads of the given name: a way to meet an allocation
// failure on a transport's own thread, which the sanitizers' allocators never
// report as an exception. This test program replaces the two throwing forms
// of the global operator new for that; they pass every other request on to the
// definition they replace.
//
// With Kind::aligned only aligned_alloc fails, which this program's code
// reaches through Asio alone: its handler allocations, as when posting work
// to a transport's I/O thread.
class FailingAllocations {
public:
    enum class Kind { operatorNew, aligned };
    FailingAllocations(std::string threadName, std::size_t bytes, Kind kind = Kind::operatorNew);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

} // namespace lumarest::testing
