/*
 * Decodes one Hextile rectangle band by band. For each band it first peeks ahead to measure how
 * many bytes whole rows of tiles take, reading only the subencoding bytes and subrect counts. It
 * then paints the peeked bytes inside one framebuffer paint call, and only after that skips them
 * from the stream. Background and foreground colours carry from tile to tile, and across bands,
 * within one rectangle. The return value is the total of the band lengths.
 */
#include "VNC/HextileDecoder.hpp"

#include <algorithm>
#include <chrono>

namespace lumarest {

namespace {

// Bounds each wait for more tile bytes to arrive.
constexpr auto kTileTimeout = std::chrono::seconds(15);
constexpr std::int64_t kTileSize = 16;
// Subencoding bits. A tile may set several at once, and Raw overrides the rest.
constexpr std::uint8_t kRaw = 1;
constexpr std::uint8_t kBackgroundSpecified = 2;
constexpr std::uint8_t kForegroundSpecified = 4;
constexpr std::uint8_t kAnySubrects = 8;
constexpr std::uint8_t kSubrectsColoured = 16;
// Every pixel on the wire is four bytes, B, G, R and one unused byte.
constexpr std::size_t kBytesPerPixel = 4;

// Calls tile(tx, ty, tw, th) for every tile of the rows [y0, y1) in order.
template <class Tile> void forEachTile(const RFBRect& rect, std::int64_t y0, std::int64_t y1, Tile&& tile) {
    for (std::int64_t ty = y0; ty < y1; ty += kTileSize) {
        // Clips the last row of tiles at the rectangle's bottom: with y = 0 and height = 40, the
        // row at ty = 32 gets th = 8.
        const auto th = std::min(kTileSize, rect.y + rect.height - ty);
        for (std::int64_t tx = rect.x; tx < rect.x + rect.width; tx += kTileSize) {
            tile(tx, ty, std::min(kTileSize, rect.x + rect.width - tx), th);
        }
    }
}

// The length of a tile's data after its subencoding byte, up to its subrect count.
std::size_t headerLength(std::uint8_t subencoding, std::int64_t tw, std::int64_t th) {
    // A raw tile is followed only by its pixels, so the other bits are ignored: a 16 × 16 tile
    // takes 1024 bytes.
    if (subencoding & kRaw) {
        return static_cast<std::size_t>(tw * th) * kBytesPerPixel;
    }
    // For subencoding 2 | 4 | 8 = 14 this is 4 + 4 + 1 = 9 bytes. The final byte is the subrect
    // count, so the subrects themselves are not included.
    return ((subencoding & kBackgroundSpecified) ? 4 : 0) + ((subencoding & kForegroundSpecified) ? 4 : 0) +
           ((subencoding & kAnySubrects) ? 1 : 0);
}

} // namespace

std::int64_t HextileDecoder::decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect) {
    // An empty rectangle has no tiles and no data, so nothing is read.
    if (rect.width == 0 || rect.height == 0) {
        return 0;
    }
    // Colours carry over from tile to tile within the rectangle.
    std::uint8_t background[3] = {0, 0, 0};
    std::uint8_t foreground[3] = {255, 255, 255};
    std::int64_t total = 0;
    for (std::int64_t y0 = rect.y; y0 < rect.y + rect.height;) {
        // Measure whole rows of tiles: how far their data reaches, reading what it takes.
        std::size_t length = 0;
        std::int64_t y1 = y0;
        // Whole rows of tiles are added until the cap is reached, so a band can pass
        // maxWholeBandBytes by up to one row.
        while (y1 < rect.y + rect.height && length < maxWholeBandBytes) {
            in.throwIfStopped();
            // The range [y1, y1 + 1) visits exactly one row of tiles, because ty starts at y1.
            forEachTile(rect, y1, y1 + 1, [&](std::int64_t, std::int64_t, std::int64_t tw, std::int64_t th) {
                // Asks for length + 1 bytes so that the byte at offset length, this tile's
                // subencoding, is present without consuming anything.
                const std::uint8_t subencoding = in.peek(length + 1, kTileTimeout)[length];
                length += 1 + headerLength(subencoding, tw, th);
                if (!(subencoding & kRaw) && (subencoding & kAnySubrects)) {
                    // After the header, length points just past the count byte, so the count is at
                    // length − 1.
                    const std::size_t count = in.peek(length, kTileTimeout)[length - 1];
                    // A coloured subrect is 4 colour bytes plus 2 geometry bytes: 3 of them take
                    // 18 bytes, and 3 plain ones take 6.
                    length += count * ((subencoding & kSubrectsColoured) ? 6 : 2);
                }
            });
            y1 = std::min(y1 + kTileSize, rect.y + rect.height);
        }
        // The whole band is fetched in one peek, before the lock is taken.
        const auto data = in.peek(length, kTileTimeout);

        // Paint them from memory under one hold of the lock.
        framebuffer.paint([&](FramebufferCanvas& canvas) {
            // p walks exactly the layout measured above, so it stays within the peeked data.
            const std::uint8_t* p = data.data();
            forEachTile(rect, y0, y1, [&](std::int64_t tx, std::int64_t ty, std::int64_t tw, std::int64_t th) {
                const std::uint8_t subencoding = *p++;
                if (subencoding & kRaw) {
                    const auto bytes = static_cast<std::size_t>(tw * th) * kBytesPerPixel;
                    canvas.writeRawRect(tx, ty, tw, th, ByteView(p, bytes));
                    p += bytes;
                    return;
                }
                if (subencoding & kBackgroundSpecified) {
                    std::copy_n(p, 3, background);
                    // Only the first three bytes are kept as the colour; the fourth is stepped
                    // over.
                    p += 4;
                }
                // The background covers the whole tile first, and subrects are drawn on top of it.
                canvas.fillRect(tx, ty, tw, th, background[0], background[1], background[2]);
                if (subencoding & kForegroundSpecified) {
                    std::copy_n(p, 3, foreground);
                    p += 4;
                }
                if (subencoding & kAnySubrects) {
                    const unsigned count = *p++;
                    const bool coloured = subencoding & kSubrectsColoured;
                    for (unsigned i = 0; i < count; ++i) {
                        const std::uint8_t* colour = coloured ? p : foreground;
                        p += coloured ? 4 : 0;
                        const std::uint8_t xy = p[0];
                        const std::uint8_t wh = p[1];
                        p += 2;
                        // The high nibbles give x and width, the low nibbles y and height, and
                        // sizes are stored minus one: wh = 0x3F paints 4 wide by 16 high.
                        canvas.fillRect(tx + (xy >> 4), ty + (xy & 0x0F), (wh >> 4) + 1, (wh & 0x0F) + 1, colour[0],
                                        colour[1], colour[2]);
                    }
                }
            });
        });
        // The bytes are consumed only once the band has been painted.
        in.skip(length);
        total += static_cast<std::int64_t>(length);
        y0 = y1;
    }
    return total;
}

} // namespace lumarest
