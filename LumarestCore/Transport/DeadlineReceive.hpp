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
// for each wait. `eachWait`, when given, bounds every single wait as well.
// Throws the transport's timeout once a bound has passed. `filled` counts the
// bytes read so far also when a wait fails, so that a later call goes on
// where this one stopped.
inline void receiveExactBy(RemoteByteTransport& transport, std::span<std::uint8_t> into, std::size_t& filled,
                           const Deadline& deadline, OptionalDuration eachWait = std::nullopt) {
    while (filled < into.size()) {
        OptionalDuration wait = remainingUntil(deadline);
        if (eachWait && !(wait && *wait <= *eachWait))
            wait = eachWait;
        filled += transport.receiveSome(into.subspan(filled), wait);
    }
}

// As above from the start of `into`; a timeout leaves the stream mid-message.
inline void receiveExactBy(RemoteByteTransport& transport, std::span<std::uint8_t> into, const Deadline& deadline) {
    std::size_t filled = 0;
    receiveExactBy(transport, into, filled, deadline);
}

inline Bytes receiveExactBy(RemoteByteTransport& transport, std::size_t count, const Deadline& deadline,
                            OptionalDuration eachWait = std::nullopt) {
    Bytes bytes(count);
    std::size_t filled = 0;
    receiveExactBy(transport, bytes, filled, deadline, eachWait);
    return bytes;
}

} // namespace lumarest
