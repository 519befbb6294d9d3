#pragma once

// Byte storage for messages of up to several MiB that is reused from one
// message to the next. Large storage comes straight from the system, with huge
// pages advised: on virtual machines a first touch of a small page costs
// microseconds, which for a fresh 12 MiB buffer outweighs the work done on it.
// Releasing it hands the memory back at once, whatever the allocator keeps.
// Growing keeps the bytes already there; new bytes are never zero-filled.

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumarest {

class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer() { release(); }
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Makes size() equal to size, keeping the first bytes; bytes past the old
    // size are left as they were (unspecified). Throws std::bad_alloc.
    void resize(std::size_t size);
    // Gives the memory back; size and capacity become 0.
    void release() noexcept;
    void swap(PageBuffer& other) noexcept;

    // Storage from this size on is mapped from the system rather than the heap.
    static constexpr std::size_t mappedBytes = 256 * 1024;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t mappedLength_ = 0; // 0 when data_ comes from the heap
    void* mapping_ = nullptr;
};

// Advises huge pages for the whole 2 MiB blocks of a large range not yet
// touched, so its first touches fault a block at a time. Harmless on memory
// already in use, and a no-op where the system offers no huge pages.
void adviseHugePages(void* data, std::size_t size) noexcept;
// Reserves room for size bytes in an empty text, with huge pages advised when
// the room is large, before anything touches it.
void reserveText(std::string& text, std::size_t size);

} // namespace lumarest
