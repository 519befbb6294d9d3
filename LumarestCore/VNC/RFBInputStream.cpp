#include "VNC/RFBInputStream.hpp"

#include <algorithm>
#include <cstring>

namespace lumarest {

namespace {

// Large enough that a stream in full flow fills it in few reads.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// A buffer grown for one large message is given back once it is drained.
constexpr std::size_t kKeptBufferBytes = 4 * kBufferBytes;

} // namespace

RFBInputStream::RFBInputStream(RemoteByteTransport& transport, std::stop_token stop)
    : transport_(&transport), stop_(std::move(stop)), storage_(kBufferBytes), data_(storage_.data()) {}

RFBInputStream::RFBInputStream(ByteView bytes, std::stop_token stop)
    : stop_(std::move(stop)), data_(bytes.data()), end_(bytes.size()) {}

void RFBInputStream::fill(std::size_t count, OptionalDuration timeout) {
    if (transport_ == nullptr) {
        throw TransportError::connectionClosed();
    }
    const std::size_t held = end_ - pos_;
    if (held == 0 && storage_.size() > kKeptBufferBytes && count <= kBufferBytes) {
        storage_ = Bytes(kBufferBytes);
        pos_ = end_ = 0;
    } else if (count > storage_.size()) {
        // Geometric growth: a decoder that peeks further and further stays linear.
        Bytes larger(std::max(count, 2 * storage_.size()));
        std::memcpy(larger.data(), storage_.data() + pos_, held);
        storage_ = std::move(larger);
        pos_ = 0;
        end_ = held;
    }
    if (pos_ + count > storage_.size() || (held == 0 && pos_ > 0)) {
        std::memmove(storage_.data(), storage_.data() + pos_, held);
        pos_ = 0;
        end_ = held;
    }
    data_ = storage_.data();
    while (end_ - pos_ < count) {
        end_ += transport_->receiveSome(std::span(storage_).subspan(end_), timeout);
    }
}

ByteView RFBInputStream::peek(std::size_t count, OptionalDuration timeout) {
    if (end_ - pos_ < count) {
        fill(count, timeout);
    }
    return {data_ + pos_, count};
}

ByteView RFBInputStream::read(std::size_t count, OptionalDuration timeout) {
    if (end_ - pos_ >= count || transport_ == nullptr || count <= storage_.size() / 2) {
        const auto bytes = peek(count, timeout);
        pos_ += count;
        return bytes;
    }
    // A large read goes to memory of its own, the transport writing straight
    // into it, instead of growing the buffer and moving what it holds.
    if (large_.size() < count) {
        large_ = Bytes(count);
    }
    readInto(std::span(large_).first(count), timeout);
    return {large_.data(), count};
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
