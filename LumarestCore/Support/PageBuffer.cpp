/*
 * Provides a growable byte buffer whose small capacities come from new[] and whose large ones come
 * from anonymous mmap, started on a 2 MiB boundary and advised as huge pages; reserveText() gives
 * std::string storage the same advice. resize() builds larger storage in a temporary PageBuffer,
 * copies the live bytes and swaps, so a failed allocation leaves the buffer unchanged. Moves are
 * swaps too, and release() frees according to whether mapping_ is set.
 */
#include "Support/PageBuffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace lumarest {

namespace {

constexpr std::size_t hugePageBytes = 2 * 1024 * 1024;
// Smaller ranges are not worth a system call.
constexpr std::size_t adviceMinimumBytes = 2 * hugePageBytes;

std::uintptr_t roundUp(std::uintptr_t value, std::size_t to) { return (value + to - 1) / to * to; }

} // namespace

// Only whole 2 MiB blocks inside the range are advised: 6 MiB at 0x201000 advises 0x400000 to
// 0x800000, that is 4 MiB. Ranges under 4 MiB are skipped, and madvise's result is ignored.
void adviseHugePages(void* data, std::size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
    if (size < adviceMinimumBytes)
        return;
    const auto begin = roundUp(reinterpret_cast<std::uintptr_t>(data), hugePageBytes);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / hugePageBytes * hugePageBytes;
    if (end > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// A capacity already large enough is left alone, and the advice is given only when the string is
// empty.
void reserveText(std::string& text, std::size_t size) {
    if (text.capacity() >= size)
        return;
    text.reserve(size);
    if (text.empty())
        adviseHugePages(text.data(), size);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept { swap(other); }

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        // This buffer's storage is freed first, so the swap leaves other empty.
        release();
        swap(other);
    }
    return *this;
}

void PageBuffer::swap(PageBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mappedLength_, other.mappedLength_);
    std::swap(mapping_, other.mapping_);
}

void PageBuffer::resize(std::size_t size) {
    if (size <= capacity_) {
        size_ = size;
        return;
    }
    // No storage gets this large, and the sums below would wrap past it.
    if (size > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        throw std::bad_alloc();
    // Grows by half at least, so a text written in steps is moved few times.
    const std::size_t capacity = std::max(size, capacity_ + capacity_ / 2);
    PageBuffer grown;
    if (capacity < mappedBytes) {
        grown.data_ = new std::uint8_t[capacity]; // left uninitialised on purpose
        grown.capacity_ = capacity;
    } else {
        // Room to start at a 2 MiB boundary, so whole blocks can be huge pages.
        const std::size_t slack = capacity >= adviceMinimumBytes ? hugePageBytes : 0;
        const std::size_t length = roundUp(capacity + slack, 4096);
        void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            throw std::bad_alloc();
        grown.mapping_ = mapping;
        grown.mappedLength_ = length;
        // The start moves up to the next 2 MiB boundary inside the mapping; the slack covers that
        // shift, so capacity_ is never less than asked.
        const auto start = slack == 0 ? reinterpret_cast<std::uintptr_t>(mapping)
                                      : roundUp(reinterpret_cast<std::uintptr_t>(mapping), hugePageBytes);
        grown.data_ = reinterpret_cast<std::uint8_t*>(start);
        grown.capacity_ = length - (start - reinterpret_cast<std::uintptr_t>(mapping));
        adviseHugePages(grown.data_, grown.capacity_);
    }
    // Only the live bytes move; past size_, new[] storage is uninitialised and mapped pages are
    // zero.
    if (size_ > 0)
        std::memcpy(grown.data_, data_, size_);
    grown.size_ = size;
    swap(grown);
}

void PageBuffer::release() noexcept {
    // munmap takes the mapping's own start and length, since data_ may sit up to 2 MiB inside it.
    if (mapping_ != nullptr)
        (void)::munmap(mapping_, mappedLength_);
    else
        delete[] data_;
    data_ = nullptr;
    mapping_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    mappedLength_ = 0;
}

} // namespace lumarest
