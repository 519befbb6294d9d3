#pragma once

#include "VNC/Framebuffer.hpp"
#include "VNC/RFBInputStream.hpp"
#include "VNC/RFBTypes.hpp"

#include <cstdint>

namespace lumarest {

// A CopyRect rectangle: the source position (two U16), copied within the framebuffer.
struct CopyRectDecoder {
    // Returns the bytes read (4).
    static std::int64_t decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect);
};

} // namespace lumarest
