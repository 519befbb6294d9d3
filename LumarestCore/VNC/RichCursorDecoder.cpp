/*
 * Reads a RichCursor rectangle's pixels and then its bit mask from the stream, and folds the mask
 * into each pixel's fourth byte as 0 or 255.
 */
#include "VNC/RichCursorDecoder.hpp"

#include "VNC/RFBError.hpp"

#include <chrono>
#include <string>

namespace lumarest {

RemoteCursor RichCursorDecoder::decode(RFBInputStream& in, const RFBRect& rect, std::int64_t& bytesRead) {
    constexpr auto timeout = std::chrono::seconds(15);
    RemoteCursor cursor{rect.width, rect.height, rect.x, rect.y, {}};
    if (rect.width * rect.height <= 0) {
        return cursor;
    }
    // Checked before any read, so an oversized cursor never allocates; the bound keeps width *
    // height * 4 within 4 MiB.
    if (rect.width > maxCursorDimension || rect.height > maxCursorDimension) {
        throw RFBError::protocolViolation(
            "Cursor size " + std::to_string(rect.width) + "x" + std::to_string(rect.height) + " exceeds the limit of " +
            std::to_string(maxCursorDimension) + "x" + std::to_string(maxCursorDimension));
    }
    const auto pixelBytes = static_cast<std::size_t>(rect.width * rect.height * 4);
    const auto pixels = in.read(pixelBytes, timeout);
    cursor.pixels.assign(pixels.begin(), pixels.end());
    // Each mask row is padded to whole bytes: width 10 gives 2 bytes per row.
    const std::int64_t maskRowBytes = (rect.width + 7) / 8;
    const auto mask = in.read(static_cast<std::size_t>(maskRowBytes * rect.height), timeout);
    bytesRead += static_cast<std::int64_t>(pixelBytes + mask.size());
    for (std::int64_t row = 0; row < rect.height; ++row) {
        for (std::int64_t column = 0; column < rect.width; ++column) {
            const auto maskByte = mask[static_cast<std::size_t>(row * maskRowBytes + column / 8)];
            // Column 9 reads bit 6 of the row's second byte (9 / 8 = 1, 7 - 9 % 8 = 6).
            const bool opaque = (maskByte >> (7 - column % 8)) & 1;
            cursor.pixels[static_cast<std::size_t>((row * rect.width + column) * 4 + 3)] = opaque ? 255 : 0;
        }
    }
    return cursor;
}

} // namespace lumarest
