#pragma once

#include "VNC/RFBInputStream.hpp"
#include "VNC/RFBTypes.hpp"

#include <cstdint>

namespace lumarest {

// A RichCursor rectangle: width × height pixels, then a bit mask of
// ⌈width / 8⌉ bytes per row, most significant bit first.
struct RichCursorDecoder {
    // Larger cursors end the session before anything is read.
    static constexpr std::int64_t maxCursorDimension = 1024;

    // The cursor, hot spot at the rectangle's origin, each pixel's fourth byte
    // 255 where its mask bit is set and 0 where not. An empty cursor reads
    // nothing. Adds the bytes read to bytesRead.
    static RemoteCursor decode(RFBInputStream& in, const RFBRect& rect, std::int64_t& bytesRead);
};

} // namespace lumarest
