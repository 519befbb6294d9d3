#pragma once

#include "Support/Bytes.hpp"
#include "Support/Time.hpp"
#include "Transport/RemoteByteTransport.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>

namespace lumarest {

// Thrown by RFBInputStream::throwIfStopped; the receive loop then ends quietly.
struct RFBInputStopped {};

// The server's byte stream as the receive loop reads it: refilled from the
// transport with large reads into one buffer, and parsed from memory. Also
// made over a fixed byte buffer (decoders are tested that way), which ends
// like a closed connection. One thread reads; views handed out stay valid
// until the next call that reads or refills. Transport failures propagate.
class RFBInputStream {
public:
    // Reads from the transport, which the caller keeps alive.
    explicit RFBInputStream(RemoteByteTransport& transport, std::stop_token stop = {});
    // Reads the given bytes, which the caller keeps alive.
    explicit RFBInputStream(ByteView bytes, std::stop_token stop = {});
    RFBInputStream(const RFBInputStream&) = delete;
    RFBInputStream& operator=(const RFBInputStream&) = delete;

    // Makes at least `count` bytes from the read position available in memory
    // (each wait for more bounded by the timeout) and answers them, unread.
    ByteView peek(std::size_t count, OptionalDuration timeout);
    // What is in memory now, without waiting.
    ByteView buffered() const noexcept { return {data_ + pos_, end_ - pos_}; }
    void skip(std::size_t count) noexcept { pos_ += count; }

    // The next `count` bytes, consumed.
    ByteView read(std::size_t count, OptionalDuration timeout);
    std::uint8_t readU8(OptionalDuration timeout);
    std::uint16_t readU16(OptionalDuration timeout);
    std::uint32_t readU32(OptionalDuration timeout);
    // Copies the next into.size() bytes into the caller's memory: what is
    // buffered first, the rest straight from the transport.
    void readInto(std::span<std::uint8_t> into, OptionalDuration timeout);
    // Consumes `count` bytes without keeping them, in buffer-sized steps.
    void discard(std::uint64_t count, OptionalDuration timeout);

    // Throws RFBInputStopped when the reader was asked to stop; long decodes
    // call it between rows.
    void throwIfStopped() const;

private:
    void fill(std::size_t count, OptionalDuration timeout);

    RemoteByteTransport* transport_ = nullptr; // absent over a fixed buffer
    std::stop_token stop_;
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t capacity_ = 0;
    const std::uint8_t* data_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

} // namespace lumarest
