/*
 * Reads a CopyRect source position and has the framebuffer copy the rectangle from there; the four
 * bytes are consumed even when nothing is copied.
 */
#include "VNC/CopyRectDecoder.hpp"

#include <chrono>

namespace lumarest {

std::int64_t CopyRectDecoder::decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect) {
    constexpr auto timeout = std::chrono::seconds(15);
    const std::int64_t srcX = in.readU16(timeout);
    const std::int64_t srcY = in.readU16(timeout);
    if (rect.width != 0 && rect.height != 0) {
        framebuffer.copyRect(srcX, srcY, rect.x, rect.y, rect.width, rect.height);
    }
    return 4;
}

} // namespace lumarest
