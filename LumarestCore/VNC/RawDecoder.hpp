#pragma once

#include "VNC/Framebuffer.hpp"
#include "VNC/RFBInputStream.hpp"
#include "VNC/RFBTypes.hpp"

#include <cstdint>

namespace lumarest {

// A Raw rectangle: width × height pixels of B, G, R, x, rows top to bottom.
struct RawDecoder {
    // Rectangles up to this many bytes are painted whole under one lock; larger
    // ones (beyond a 4K screen) in bands of rows, each whole.
    static constexpr std::uint64_t maxWholeRectBytes = std::uint64_t{64} << 20;

    // Reads the pixels and paints them when the rectangle lies wholly inside
    // the framebuffer (otherwise they are read and dropped). Returns the bytes read.
    static std::int64_t decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect);
};

} // namespace lumarest
