#pragma once

#include "Support/Bytes.hpp"
#include "VNC/RFBTypes.hpp"
#include "VNC/TicketLock.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace lumarest {

// A snapshot image of the framebuffer: 32-bit pixels in memory order blue,
// green, red and a fourth byte that carries no colour and is to be ignored.
struct FramebufferImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    Bytes pixels;
};

struct FramebufferDimensions {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const FramebufferDimensions&, const FramebufferDimensions&) = default;
};

struct FramebufferPixel {
    std::uint8_t b = 0;
    std::uint8_t g = 0;
    std::uint8_t r = 0;
    std::uint8_t a = 0;
    friend bool operator==(const FramebufferPixel&, const FramebufferPixel&) = default;
};

class Framebuffer;

// The paint operations of a framebuffer whose lock the caller holds: a decoder
// paints a whole rectangle through one canvas, so the lock is taken once and
// readers see the rectangle whole. Obtained only from Framebuffer::paint; the
// operations and their counting are those of Framebuffer's own.
class FramebufferCanvas {
public:
    std::int64_t width() const noexcept;
    std::int64_t height() const noexcept;

    void writeRawRect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, ByteView bgraData);
    void copyRect(std::int64_t srcX, std::int64_t srcY, std::int64_t dstX, std::int64_t dstY, std::int64_t width,
                  std::int64_t height);
    void fillRect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, std::uint8_t b,
                  std::uint8_t g, std::uint8_t r);
    void decodeZRLE(const RFBRect& rect, ByteView decompressed);

private:
    friend class Framebuffer;
    explicit FramebufferCanvas(Framebuffer& owner) noexcept : fb_(owner) {}
    Framebuffer& fb_;
};

// The remote screen of one session: width × height pixels of B, G, R, A,
// rows top to bottom, behind one lock. Shared by std::shared_ptr: one writer
// (the session's receive loop) and any number of readers on any thread. Each
// operation holds the lock only while it runs; decodeZRLE holds it for the
// whole rectangle, so readers see a successful ZRLE rectangle whole.
// `revision` grows by one per counted write; readers compare it to redraw.
class Framebuffer {
public:
    // Bounds the store a peer can make us allocate (about 1 GiB of pixels).
    static constexpr std::int64_t maxPixelCount = std::int64_t{1} << 28;

    // Negative sizes count as 0; the store is zero bytes (alpha 0).
    // Throws RFBError::protocolViolation when width × height exceeds maxPixelCount.
    Framebuffer(std::int64_t width, std::int64_t height);
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    FramebufferDimensions dimensions() const;
    std::uint64_t revision() const;

    // At least 1 × 1; opaque black; always counted, even for the same size.
    // Throws RFBError::protocolViolation when width × height exceeds
    // maxPixelCount, leaving the store as it was. The old store is freed
    // before the new one is taken, and the new one is memory the system
    // hands out zeroed and untouched, so a resize costs next to nothing until
    // pixels are painted (see withUnsafePixelBytes for the fourth byte).
    void resize(std::int64_t width, std::int64_t height);
    // Packed rows of B, G, R, x; stored with alpha 255. Ignored (uncounted)
    // unless the rectangle lies wholly inside and the data is long enough.
    void writeRawRect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, ByteView bgraData);
    // Overlap-safe; ignored (uncounted) unless both rectangles lie wholly inside.
    void copyRect(std::int64_t srcX, std::int64_t srcY, std::int64_t dstX, std::int64_t dstY, std::int64_t width,
                  std::int64_t height);
    // Clipped to the store; counted whenever width and height are positive.
    void fillRect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, std::uint8_t b,
                  std::uint8_t g, std::uint8_t r);
    // Decodes one inflated ZRLE rectangle (3-byte CPIXELs) straight into the
    // store, skipping pixels outside it. Throws RFBError::protocolViolation on
    // bad data; tiles written before the failure stay, and the failed call is
    // not counted.
    void decodeZRLE(const RFBRect& rect, ByteView decompressed);

    std::optional<FramebufferPixel> pixel(std::int64_t x, std::int64_t y) const;
    // A copy of the store taken under the lock; absent for an empty store.
    std::optional<FramebufferImage> makeImage() const;

    // Runs fn(width, height, pixels) once under the lock. fn must not call this
    // framebuffer (the lock is not recursive) nor keep the bytes. After a
    // resize, the fourth byte of a pixel not painted since reads 0 here (the
    // store is left as the system zeroed it); pixel() reports it opaque, and
    // images ignore that byte.
    template <class Fn> decltype(auto) withUnsafePixelBytes(Fn&& fn) const {
        std::lock_guard lock(stateLock_);
        return fn(width_, height_, ByteView(pixels_.get(), byteCount_));
    }

    // Runs fn(canvas) once under the lock, for painting a whole rectangle.
    // fn must not call this framebuffer, nor wait for I/O.
    template <class Fn> decltype(auto) paint(Fn&& fn) {
        std::lock_guard lock(stateLock_);
        FramebufferCanvas canvas(*this);
        return fn(canvas);
    }

private:
    friend class FramebufferCanvas;
    struct FreeStore {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };

    mutable TicketLock stateLock_; // guards every field below
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::unique_ptr<std::uint8_t, FreeStore> pixels_;
    std::size_t byteCount_ = 0;
    bool unpaintedIsOpaque_ = false; // a resize made the store; zero alpha bytes mean opaque
    std::uint64_t revision_ = 0;
};

} // namespace lumarest
