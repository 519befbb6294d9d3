/*
 * Keeps a remote screen's pixel store and paints rectangles into it under one lock. Public paint
 * methods run the matching FramebufferCanvas operation through paint(), so canvas code touches
 * width_, height_ and pixels_ only while stateLock_ is held. Canvas operations check bounds
 * against the current store, write rows, and bump revision_, which readers compare to decide a
 * redraw. Every size passes checkedStoreBytes before any allocation, and stores come from calloc
 * and are released by FreeStore.
 */
#include "VNC/Framebuffer.hpp"

#include "VNC/PixelWords.hpp"
#include "VNC/RFBError.hpp"
#include "VNC/ZRLEDecoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace lumarest {

namespace {

using namespace pixels;

// Dividing maxPixelCount by width instead of multiplying keeps the test itself from overflowing:
// with maxPixelCount = 2^28, 16384 × 16384 passes and 16384 × 16385 throws. A zero width skips the
// division and yields a zero-byte store.
std::size_t checkedStoreBytes(std::int64_t width, std::int64_t height) {
    if (width > 0 && height > Framebuffer::maxPixelCount / width) {
        throw RFBError::protocolViolation("Framebuffer size " + std::to_string(width) + " x " + std::to_string(height) +
                                          " exceeds the limit");
    }
    return static_cast<std::size_t>(width * height * kBytesPerPixel);
}

// Clamps instead of wrapping, so a huge x + width still clips against the store: x = INT64_MAX − 1
// with width 10 gives INT64_MAX, which min() then cuts to the store width. Only b's sign is tested
// because overflow needs both operands of that sign.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

} // namespace

namespace {

// Zeroed memory straight from the allocator: large blocks come as fresh pages
// nobody touched. An empty store is no allocation.
std::uint8_t* allocateZeroed(std::size_t bytes) {
    // Without this, a null result from calloc(0) would be reported as bad_alloc.
    if (bytes == 0) {
        return nullptr;
    }
    auto* p = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

// Unlike resize, a zero side is allowed here and gives a store with no allocation;
// unpaintedIsOpaque_ stays false, so its alpha reads 0.
Framebuffer::Framebuffer(std::int64_t width, std::int64_t height)
    : width_(std::max<std::int64_t>(width, 0)), height_(std::max<std::int64_t>(height, 0)) {
    byteCount_ = checkedStoreBytes(width_, height_);
    pixels_.reset(allocateZeroed(byteCount_));
}

FramebufferDimensions Framebuffer::dimensions() const {
    // Width and height are read under one lock, so a concurrent resize is never seen half done.
    std::lock_guard lock(stateLock_);
    return {width_, height_};
}

std::uint64_t Framebuffer::revision() const {
    std::lock_guard lock(stateLock_);
    return revision_;
}

void Framebuffer::resize(std::int64_t width, std::int64_t height) {
    // Sizes are clamped and checked before the lock is taken, so an oversize request throws
    // without touching the current store.
    width = std::max<std::int64_t>(width, 1);
    height = std::max<std::int64_t>(height, 1);
    const std::size_t bytes = checkedStoreBytes(width, height);
    std::lock_guard lock(stateLock_);
    // The old store goes first, so a resize never holds two. A failed
    // allocation leaves an empty 0 × 0 store (still consistent) and is counted.
    pixels_.reset();
    width_ = height_ = 0;
    byteCount_ = 0;
    ++revision_;
    pixels_.reset(allocateZeroed(bytes));
    width_ = width;
    height_ = height;
    byteCount_ = bytes;
    // From here on pixel() reports every alpha byte as opaque, since the calloc zeros would
    // otherwise read as transparent.
    unpaintedIsOpaque_ = true;
}

void Framebuffer::writeRawRect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                               ByteView bgraData) {
    // Empty rectangles return before the lock is taken, so they are never counted; copyRect and
    // fillRect do the same.
    if (width <= 0 || height <= 0) {
        return;
    }
    paint([&](FramebufferCanvas& canvas) { canvas.writeRawRect(x, y, width, height, bgraData); });
}

void Framebuffer::copyRect(std::int64_t srcX, std::int64_t srcY, std::int64_t dstX, std::int64_t dstY,
                           std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) {
        return;
    }
    paint([&](FramebufferCanvas& canvas) { canvas.copyRect(srcX, srcY, dstX, dstY, width, height); });
}

void Framebuffer::fillRect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, std::uint8_t b,
                           std::uint8_t g, std::uint8_t r) {
    if (width <= 0 || height <= 0) {
        return;
    }
    paint([&](FramebufferCanvas& canvas) { canvas.fillRect(x, y, width, height, b, g, r); });
}

// No size check here, unlike the other wrappers; if the decoder throws, the exception leaves
// paint() before revision_ is bumped.
void Framebuffer::decodeZRLE(const RFBRect& rect, ByteView decompressed) {
    paint([&](FramebufferCanvas& canvas) { canvas.decodeZRLE(rect, decompressed); });
}

// MARK: - Canvas (the lock is held by Framebuffer::paint)

std::int64_t FramebufferCanvas::width() const noexcept { return fb_.width_; }
std::int64_t FramebufferCanvas::height() const noexcept { return fb_.height_; }

void FramebufferCanvas::writeRawRect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                                     ByteView bgraData) {
    // Bounds are tested as x > width_ − width rather than x + width > width_, so no sum can
    // overflow: on a 100-wide store, x = 96 with width 5 fails because 96 > 95.
    if (width <= 0 || height <= 0 || x < 0 || y < 0 || x > fb_.width_ - width || y > fb_.height_ - height) {
        return;
    }
    // Inside the store, so the product cannot overflow.
    const std::int64_t rowBytes = width * kBytesPerPixel;
    // Short data drops the whole rectangle rather than painting part of it.
    if (bgraData.size() < static_cast<std::uint64_t>(rowBytes * height)) {
        return;
    }
    std::uint8_t* pixels = fb_.pixels_.get();
    for (std::int64_t r = 0; r < height; ++r) {
        // Source rows are packed at r × rowBytes; the destination row starts ((y + r) × store
        // width + x) pixels into the store.
        copyOpaque(pixels + ((y + r) * fb_.width_ + x) * kBytesPerPixel, bgraData.data() + r * rowBytes, width);
    }
    ++fb_.revision_;
}

void FramebufferCanvas::copyRect(std::int64_t srcX, std::int64_t srcY, std::int64_t dstX, std::int64_t dstY,
                                 std::int64_t width, std::int64_t height) {
    const std::int64_t w = fb_.width_;
    const std::int64_t h = fb_.height_;
    // Both rectangles must fit wholly inside; partial copies are not clipped.
    if (width <= 0 || height <= 0 || srcX < 0 || srcY < 0 || dstX < 0 || dstY < 0 || srcX > w - width ||
        srcY > h - height || dstX > w - width || dstY > h - height) {
        return;
    }
    std::uint8_t* pixels = fb_.pixels_.get();
    const auto rowBytes = static_cast<std::size_t>(width * kBytesPerPixel);
    // memmove, because source and destination can share bytes when the rectangles overlap
    // horizontally within a row.
    const auto copyRow = [&](std::int64_t r) {
        std::memmove(pixels + ((dstY + r) * w + dstX) * kBytesPerPixel,
                     pixels + ((srcY + r) * w + srcX) * kBytesPerPixel, rowBytes);
    };
    // Rows move away from the overlap: top-down when moving up, bottom-up when moving down.
    if (srcY >= dstY) {
        // With srcY = 10 and dstY = 5, row r goes from 10 + r to 5 + r, so a destination row is
        // never a source row still waiting to be copied.
        for (std::int64_t r = 0; r < height; ++r) {
            copyRow(r);
        }
    } else {
        // Moving down, bottom-up order gives the same guarantee: each destination row lies below
        // every source row not yet copied.
        for (std::int64_t r = height - 1; r >= 0; --r) {
            copyRow(r);
        }
    }
    ++fb_.revision_;
}

void FramebufferCanvas::fillRect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                                 std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    if (width <= 0 || height <= 0) {
        return;
    }
    // Unlike the other operations, fillRect clips: x = −5 with width 10 on an 8-wide store gives
    // x0 = 0 and x1 = 5.
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t x1 = std::min(saturatingAdd(x, width), fb_.width_);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t y1 = std::min(saturatingAdd(y, height), fb_.height_);
    if (x0 < x1 && y0 < y1) {
        const std::uint32_t color = pixelWord(b, g, r);
        std::uint8_t* pixels = fb_.pixels_.get();
        for (std::int64_t row = y0; row < y1; ++row) {
            fillWords(pixels + (row * fb_.width_ + x0) * kBytesPerPixel, x1 - x0, color);
        }
    }
    // Counted even when clipping left nothing to paint.
    ++fb_.revision_;
}

void FramebufferCanvas::decodeZRLE(const RFBRect& rect, ByteView decompressed) {
    // If decoding throws, the increment below is skipped, though tiles already written stay.
    decodeZRLETiles(fb_.pixels_.get(), fb_.width_, fb_.height_, rect, decompressed);
    ++fb_.revision_;
}

std::optional<FramebufferPixel> Framebuffer::pixel(std::int64_t x, std::int64_t y) const {
    std::lock_guard lock(stateLock_);
    // Out-of-range coordinates, including any coordinate of a 0 × 0 store, give nullopt rather
    // than throwing.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return std::nullopt;
    }
    const std::uint8_t* p = pixels_.get() + (y * width_ + x) * kBytesPerPixel;
    return FramebufferPixel{p[0], p[1], p[2], unpaintedIsOpaque_ ? kOpaqueAlpha : p[3]};
}

std::optional<FramebufferImage> Framebuffer::makeImage() const {
    std::lock_guard lock(stateLock_);
    if (width_ <= 0 || height_ <= 0 || byteCount_ == 0) {
        return std::nullopt;
    }
    // bytesPerRow is exactly width × kBytesPerPixel because rows are packed; copying under the
    // lock keeps a concurrent paint from tearing the image.
    return FramebufferImage{width_, height_, width_ * kBytesPerPixel, Bytes(pixels_.get(), pixels_.get() + byteCount_)};
}

} // namespace lumarest
