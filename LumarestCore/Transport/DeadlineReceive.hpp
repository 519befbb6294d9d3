#pragma once

#include "Support/Bytes.hpp"
#include "Support/Time.hpp"
#include "Transport/RemoteByteTransport.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumarest {

// Fills `into` from `filled` on with the next bytes of the stream, all of
// them by the deadline (none: no limit) however the peer spreads them out:
// each wait gets only what is left, where receiveExact's timeout starts again
// for each wait. Throws the transport's timeout once the deadline has passed.
// `filled` counts the bytes read so far also when a wait fails, so that a
// later call goes on where this one stopped.
inline void receiveExactBy(RemoteByteTransport& transport, std::span<std::uint8_t> into, std::size_t& filled,
                           const Deadline& deadline) {
    while (filled < into.size())
        filled += transport.receiveSome(into.subspan(filled), remainingUntil(deadline));
}

// As above from the start of `into`; a timeout leaves the stream mid-message.
inline void receiveExactBy(RemoteByteTransport& transport, std::span<std::uint8_t> into, const Deadline& deadline) {
    std::size_t filled = 0;
    receiveExactBy(transport, into, filled, deadline);
}

inline Bytes receiveExactBy(RemoteByteTransport& transport, std::size_t count, const Deadline& deadline) {
    Bytes bytes(count);
    receiveExactBy(transport, bytes, deadline);
    return bytes;
}

} // namespace lumarest
