/*
 * Reads a Raw rectangle's pixels from the stream and paints them into the framebuffer in bands of
 * rows, or reads and drops them when it falls outside.
 */
#include "VNC/RawDecoder.hpp"

#include <algorithm>
#include <chrono>

namespace lumarest {

namespace {

constexpr auto kBulkDataTimeout = std::chrono::seconds(30);
constexpr std::int64_t kBytesPerPixel = 4;

} // namespace

std::int64_t RawDecoder::decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect) {
    const std::int64_t rowBytes = rect.width * kBytesPerPixel;
    const std::int64_t length = rowBytes * rect.height;
    if (length == 0) {
        return 0;
    }
    const auto [width, height] = framebuffer.dimensions();
    if (rect.x < 0 || rect.y < 0 || rect.x + rect.width > width || rect.y + rect.height > height) {
        // The bytes are still consumed so the next message starts where expected.
        in.discard(static_cast<std::uint64_t>(length), kBulkDataTimeout);
        return length;
    }
    // Rows per band: as many as fit in maxWholeRectBytes, at least one; a 1920-wide row is 7680
    // bytes, so 64 MiB / 7680 gives 8738 rows, one band for any real screen.
    const std::int64_t bandRows = std::max<std::int64_t>(1, static_cast<std::int64_t>(maxWholeRectBytes) / rowBytes);
    for (std::int64_t row = 0; row < rect.height; row += bandRows) {
        in.throwIfStopped();
        const std::int64_t rows = std::min(bandRows, rect.height - row);
        const auto pixels = in.read(static_cast<std::size_t>(rows * rowBytes), kBulkDataTimeout);
        framebuffer.writeRawRect(rect.x, rect.y + row, rect.width, rows, pixels);
    }
    return length;
}

} // namespace lumarest
