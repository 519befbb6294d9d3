/*
 * Gives the display text and the announced encoding list for each quality preset, and converts
 * PIXEL_FORMAT to and from its 16-byte wire form. It also decides whether a cursor image is a text
 * I-beam. The preset tables are static arrays, so the spans encodings() returns stay valid for the
 * whole run. The I-beam test works in stages: a buffer-size check, the ink bounding box, then
 * shape and hot spot tests, and finally a width test over the middle half of the ink.
 */
#include "VNC/RFBTypes.hpp"

#include <algorithm>
#include <cmath>

namespace lumarest {

namespace {

constexpr const char* kTruncatedPixelFormat = "Truncated PixelFormat";

// The order is preference order. Only crisp announces zlib, and lowLatencyLAN puts copyRect and
// hextile ahead of zrle. The desktopSize and richCursor pseudo-encodings come last in each list.
constexpr std::array<RFBEncoding, 7> kCrispEncodings{
    RFBEncoding::zrle, RFBEncoding::copyRect,    RFBEncoding::hextile,   RFBEncoding::zlib,
    RFBEncoding::raw,  RFBEncoding::desktopSize, RFBEncoding::richCursor};
constexpr std::array<RFBEncoding, 6> kBalancedEncodings{RFBEncoding::zrle,        RFBEncoding::copyRect,
                                                        RFBEncoding::hextile,     RFBEncoding::raw,
                                                        RFBEncoding::desktopSize, RFBEncoding::richCursor};
constexpr std::array<RFBEncoding, 6> kLowLatencyLANEncodings{RFBEncoding::copyRect,    RFBEncoding::hextile,
                                                             RFBEncoding::zrle,        RFBEncoding::raw,
                                                             RFBEncoding::desktopSize, RFBEncoding::richCursor};

// I-beam test thresholds: a pixel is ink above this alpha; the shape must be
// tall and narrow with the hot spot near the middle of its ink box.
constexpr std::int64_t kMinCursorWidth = 4;
constexpr std::int64_t kMinCursorHeight = 10;
constexpr int kInkAlphaThreshold = 32;
constexpr std::int64_t kMinInkHeight = 10;
constexpr double kMinInkAspect = 0.9;
constexpr double kHotspotXFraction = 0.45;
constexpr double kHotspotXMinSlack = 3.5;
constexpr double kHotspotYFraction = 0.38;
constexpr double kHotspotYMinSlack = 5;
constexpr double kMinBandRowsFraction = 0.75;
constexpr double kMaxBandWidthFraction = 0.62;
constexpr double kMaxBandWidthMin = 5;

} // namespace

std::string_view rawValue(RemoteImageQuality quality) {
    switch (quality) {
    case RemoteImageQuality::crisp: return "Crisp (ZRLE)";
    case RemoteImageQuality::balanced: return "Balanced (ZRLE + Hextile)";
    case RemoteImageQuality::lowLatencyLAN: return "LAN Fast (Hextile + Raw)";
    }
    return {};
}

std::span<const RFBEncoding> encodings(RemoteImageQuality quality) {
    switch (quality) {
    case RemoteImageQuality::crisp: return kCrispEncodings;
    case RemoteImageQuality::balanced: return kBalancedEncodings;
    case RemoteImageQuality::lowLatencyLAN: return kLowLatencyLANEncodings;
    }
    return {};
}

Bytes RFBPixelFormat::encode() const {
    Bytes bytes;
    bytes.reserve(wireSize);
    bytes.push_back(bitsPerPixel);
    bytes.push_back(depth);
    bytes.push_back(bigEndianFlag);
    bytes.push_back(trueColorFlag);
    appendBigEndian(bytes, redMax);
    appendBigEndian(bytes, greenMax);
    appendBigEndian(bytes, blueMax);
    bytes.push_back(redShift);
    bytes.push_back(greenShift);
    bytes.push_back(blueShift);
    // Thirteen bytes are written and three zero padding bytes bring the record to 16. Example:
    // bgra8888 gives 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0.
    bytes.resize(wireSize, 0);
    return bytes;
}

RFBPixelFormat RFBPixelFormat::decode(ByteView bytes, std::size_t offset) {
    // The offset is compared first so that size minus offset cannot wrap. Example: with 20 bytes
    // and offset 5, 15 < 16 throws. The padding bytes are never read.
    if (offset > bytes.size() || bytes.size() - offset < wireSize) {
        throw RFBError::protocolViolation(kTruncatedPixelFormat);
    }
    RFBPixelFormat format;
    format.bitsPerPixel = bytes[offset];
    format.depth = bytes[offset + 1];
    format.bigEndianFlag = bytes[offset + 2];
    format.trueColorFlag = bytes[offset + 3];
    format.redMax = readUInt16BE(bytes, offset + 4);
    format.greenMax = readUInt16BE(bytes, offset + 6);
    format.blueMax = readUInt16BE(bytes, offset + 8);
    format.redShift = bytes[offset + 10];
    format.greenShift = bytes[offset + 11];
    format.blueShift = bytes[offset + 12];
    return format;
}

bool RemoteCursor::isTextIBeam() const {
    const std::int64_t w = width;
    const std::int64_t h = height;
    if (w < kMinCursorWidth || h < kMinCursorHeight) {
        return false;
    }
    // w × h × 4 ≤ size, written so that it cannot overflow.
    if (static_cast<std::uint64_t>(h) > pixels.size() / 4 / static_cast<std::uint64_t>(w)) {
        // Example: 16 × 24 needs 1536 bytes. With 1535 bytes, 1535 / 4 / 16 is 23, below 24, so
        // the image is rejected before any pixel is read.
        return false;
    }
    const auto isInk = [&](std::int64_t x, std::int64_t y) {
        return pixels[static_cast<std::size_t>((y * w + x) * 4 + 3)] > kInkAlphaThreshold;
    };

    // The sentinels lie outside the image, so maxX still being -1 means no pixel passed the alpha
    // test.
    std::int64_t minX = w, maxX = -1, minY = h, maxY = -1;
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            if (isInk(x, y)) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
    }
    if (maxX < 0) {
        return false;
    }

    const std::int64_t inkW = maxX - minX + 1;
    const std::int64_t inkH = maxY - minY + 1;
    // The ink must be at least 10 rows tall and not much wider than tall. For example, 12 rows by
    // 10 columns passes (12 ≥ 9), but 12 by 14 fails (12 < 12.6).
    if (inkH < kMinInkHeight || static_cast<double>(inkH) < kMinInkAspect * static_cast<double>(inkW)) {
        return false;
    }

    const double centreX = static_cast<double>(minX + maxX) / 2;
    const double centreY = static_cast<double>(minY + maxY) / 2;
    // The slack scales with the ink box but has a floor. For 4-wide ink, 0.45 × 4 = 1.8, so 3.5
    // pixels applies; for 20-tall ink, 0.38 × 20 = 7.6 applies.
    if (std::abs(static_cast<double>(hotspotX) - centreX) >
            std::max(kHotspotXFraction * static_cast<double>(inkW), kHotspotXMinSlack) ||
        std::abs(static_cast<double>(hotspotY) - centreY) >
            std::max(kHotspotYFraction * static_cast<double>(inkH), kHotspotYMinSlack)) {
        return false;
    }

    // Only the middle half of the ink's rows is measured, so serifs or caps in the top and bottom
    // quarters do not widen the band.
    const std::int64_t q = inkH / 4;
    const std::int64_t top = minY + q;
    const std::int64_t bottom = maxY - q;
    if (top >= bottom) {
        return false;
    }

    std::int64_t rowsWithInk = 0;
    std::int64_t bandInk = 0;
    for (std::int64_t y = top; y <= bottom; ++y) {
        std::int64_t count = 0;
        for (std::int64_t x = minX; x <= maxX; ++x) {
            count += isInk(x, y) ? 1 : 0;
        }
        if (count > 0) {
            ++rowsWithInk;
            bandInk += count;
        }
    }
    const auto minRows = static_cast<std::int64_t>(kMinBandRowsFraction * static_cast<double>(bottom - top + 1));
    // The fraction is truncated, so 6 band rows need 4 with ink (4.5 becomes 4). The zero check
    // keeps the division below defined.
    if (rowsWithInk < minRows || rowsWithInk == 0) {
        return false;
    }
    const double meanBandWidth = static_cast<double>(bandInk) / static_cast<double>(rowsWithInk);
    // The limit has a floor: 8-wide ink gives 0.62 × 8 = 4.96, so the limit is 5. A stem averaging
    // 2 pixels wide passes, while a filled block does not.
    return meanBandWidth <= std::max(kMaxBandWidthFraction * static_cast<double>(inkW), kMaxBandWidthMin);
}

} // namespace lumarest
