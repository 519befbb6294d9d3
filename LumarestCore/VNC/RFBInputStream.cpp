#include "VNC/RFBInputStream.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace lumarest {

namespace {

// Large enough that a stream in full flow fills it in few reads.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// A buffer grown for a message is kept for the next (a session's full
// updates have one size), unless it grew past this; then it is given back
// once drained.
constexpr std::size_t kKeptBufferBytes = std::size_t{64} << 20;

// Memory left as the allocator gives it: every byte is received before it is read.
std::unique_ptr<std::uint8_t[]> uninitialized(std::size_t bytes) {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bytes]);
}

} // namespace

RFBInputStream::RFBInputStream(RemoteByteTransport& transport, std::stop_token stop)
    : transport_(&transport), stop_(std::move(stop)), storage_(uninitialized(kBufferBytes)), capacity_(kBufferBytes),
      data_(storage_.get()) {}

RFBInputStream::RFBInputStream(ByteView bytes, std::stop_token stop)
    : stop_(std::move(stop)), data_(bytes.data()), end_(bytes.size()) {}

void RFBInputStream::fill(std::size_t count, OptionalDuration timeout) {
    if (transport_ == nullptr) {
        throw TransportError::connectionClosed();
    }
    const std::size_t held = end_ - pos_;
    if (held == 0 && capacity_ > kKeptBufferBytes && count <= kBufferBytes) {
        storage_ = uninitialized(kBufferBytes);
        capacity_ = kBufferBytes;
        pos_ = end_ = 0;
    } else if (count > capacity_) {
        // Geometric growth: a decoder that peeks further and further stays linear.
        const std::size_t capacity = std::max(count, 2 * capacity_);
        auto larger = uninitialized(capacity);
        std::memcpy(larger.get(), storage_.get() + pos_, held);
        storage_ = std::move(larger);
        capacity_ = capacity;
        pos_ = 0;
        end_ = held;
    }
    if (pos_ + count > capacity_ || (held == 0 && pos_ > 0)) {
        std::memmove(storage_.get(), storage_.get() + pos_, held);
        pos_ = 0;
        end_ = held;
    }
    data_ = storage_.get();
    while (end_ - pos_ < count) {
        // Small fields read ahead a buffer's worth; a large read takes only
        // what it needs, so the buffer drains after it and the next refill
        // starts at the front with nothing to move.
        const std::size_t need = count - (end_ - pos_);
        const std::size_t span = std::min(capacity_ - end_, std::max(need, kBufferBytes));
        end_ += transport_->receiveSome({storage_.get() + end_, span}, timeout);
    }
}

ByteView RFBInputStream::peek(std::size_t count, OptionalDuration timeout) {
    if (end_ - pos_ < count) {
        fill(count, timeout);
    }
    return {data_ + pos_, count};
}

ByteView RFBInputStream::read(std::size_t count, OptionalDuration timeout) {
    const auto bytes = peek(count, timeout);
    pos_ += count;
    return bytes;
}

std::uint8_t RFBInputStream::readU8(OptionalDuration timeout) { return read(1, timeout)[0]; }

std::uint16_t RFBInputStream::readU16(OptionalDuration timeout) {
    const auto b = read(2, timeout);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t RFBInputStream::readU32(OptionalDuration timeout) {
    const auto b = read(4, timeout);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

void RFBInputStream::readInto(std::span<std::uint8_t> into, OptionalDuration timeout) {
    const std::size_t first = std::min(into.size(), end_ - pos_);
    std::memcpy(into.data(), data_ + pos_, first);
    pos_ += first;
    if (first == into.size()) {
        return;
    }
    if (transport_ == nullptr) {
        throw TransportError::connectionClosed();
    }
    for (std::size_t got = first; got < into.size();) {
        got += transport_->receiveSome(into.subspan(got), timeout);
    }
}

void RFBInputStream::throwIfStopped() const {
    if (stop_.stop_requested()) {
        throw RFBInputStopped{};
    }
}

void RFBInputStream::discard(std::uint64_t count, OptionalDuration timeout) {
    while (count > 0) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBufferBytes));
        read(step, timeout);
        count -= step;
    }
}

} // namespace lumarest
