#pragma once

#include "VNC/Framebuffer.hpp"
#include "VNC/RFBInputStream.hpp"
#include "VNC/RFBTypes.hpp"

#include <cstdint>

namespace lumarest {

// A Hextile rectangle: 16 × 16 tiles, each raw, or a background with
// optional subrectangles in the foreground or their own colours.
struct HextileDecoder {
    // Rows of tiles whose data reaches this far are painted together; a
    // rectangle within it (a 4K screen and more) is painted whole.
    static constexpr std::size_t maxWholeBandBytes = std::size_t{64} << 20;

    // Reads the rectangle into memory first (waiting for the network with no
    // lock held), then paints it under one hold of the framebuffer's lock, in
    // bands of rows when its data is longer than maxWholeBandBytes. Returns
    // the bytes read.
    static std::int64_t decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect);
};

} // namespace lumarest
