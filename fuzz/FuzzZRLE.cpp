// ZRLE tile data from a server, decoded into a small framebuffer and checked
// pixel for pixel against a plain decoder that reads one pixel at a time. The
// first bytes place the rectangle (also partly or wholly off the store).
#include "VNC/Framebuffer.hpp"
#include "VNC/RFBError.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace lumarest;

namespace {

// The store matches the framebuffer's size, so a rectangle whose origin runs from -64 to 191 can
// put tiles partly or wholly off it.
constexpr std::int64_t kStoreWidth = 96;
constexpr std::int64_t kStoreHeight = 80;

// Writes pixels one by one as they are read; stops with the failure text.
class PlainZRLE {
public:
    PlainZRLE(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    // Expects x in [0, 96) and y in [0, 80); channels keep wire order, which the check reads as
    // blue, green, red.
    std::array<std::uint8_t, 3> pixel(std::int64_t x, std::int64_t y) const {
        return store_[static_cast<std::size_t>(y * kStoreWidth + x)];
    }

    // Returns the failure text, empty when the rectangle decoded.
    std::string decode(const RFBRect& rect) {
        // Tiles go 64 by 64, left to right and then down, and the last ones in a row or column are
        // smaller: a width of 100 gives tiles 64 and 36 wide. The first failure ends decoding;
        // pixels already put stay in the store.
        try {
            for (std::int64_t ty = 0; ty < rect.height; ty += 64) {
                for (std::int64_t tx = 0; tx < rect.width; tx += 64) {
                    tile(rect.x + tx, rect.y + ty, std::min<std::int64_t>(64, rect.width - tx),
                         std::min<std::int64_t>(64, rect.height - ty));
                }
            }
        } catch (const std::string& text) {
            return text;
        }
        // An empty text stands for success, matching the failure string that stays empty when
        // decodeZRLE succeeds.
        return {};
    }

private:
    using Color = std::array<std::uint8_t, 3>;

    std::uint8_t byte() {
        if (p_ == end_) {
            throw std::string("Unexpected EOF in ZRLE stream");
        }
        return *p_++;
    }
    Color cpixel() {
        if (end_ - p_ < 3) {
            throw std::string("Unexpected EOF reading ZRLE CPIXEL");
        }
        p_ += 3;
        return {p_[-3], p_[-2], p_[-1]};
    }
    // Each byte adds to the length, and a 255 asks for another: bytes 255 then 3 give 1 + 255 + 3
    // = 259.
    std::int64_t runLength() {
        std::int64_t length = 1;
        std::uint8_t b;
        do {
            length += b = byte();
        } while (b == 255);
        return length;
    }
    std::vector<Color> palette(unsigned size) {
        // There are always 128 entries, so any 7-bit index from a palette run is in range; entries
        // past the read size stay black.
        std::vector<Color> colors(128, Color{0, 0, 0});
        for (unsigned i = 0; i < size; ++i) {
            colors[i] = cpixel();
        }
        return colors;
    }

    void tile(std::int64_t x0, std::int64_t y0, std::int64_t tw, std::int64_t th) {
        const std::int64_t total = tw * th;
        // Maps index i of the tile to row-major position; pixels off the store are read but
        // dropped.
        const auto put = [&](std::int64_t i, const Color& c) {
            const std::int64_t x = x0 + i % tw, y = y0 + i / tw;
            if (x >= 0 && y >= 0 && x < kStoreWidth && y < kStoreHeight) {
                store_[static_cast<std::size_t>(y * kStoreWidth + x)] = c;
            }
        };
        const unsigned subencoding = byte();
        if (subencoding == 0) {
            for (std::int64_t i = 0; i < total; ++i) {
                put(i, cpixel());
            }
        } else if (subencoding == 1) {
            const Color c = cpixel();
            for (std::int64_t i = 0; i < total; ++i) {
                put(i, c);
            }
        } else if (subencoding <= 16) {
            const auto colors = palette(subencoding);
            // Two colours pack 1 bit per pixel, three or four pack 2, and 5 to 16 pack 4.
            const unsigned bits = subencoding == 2 ? 1 : subencoding <= 4 ? 2 : 4;
            for (std::int64_t row = 0; row < th; ++row) {
                // Each row starts on a fresh byte: with 2 bits and a tile 5 wide, column 4 has
                // slot 0 and reads a second byte.
                unsigned b = 0;
                for (std::int64_t col = 0; col < tw; ++col) {
                    const auto slot = static_cast<unsigned>(col) % (8 / bits);
                    b = slot == 0 ? byte() : b;
                    // Pixels come from the high bits first: with 2 bits, slot 1 shifts right by 4.
                    put(row * tw + col, colors[(b >> (8 - bits * (slot + 1))) & ((1u << bits) - 1)]);
                }
            }
        } else if (subencoding == 128) {
            for (std::int64_t i = 0; i < total;) {
                const Color c = cpixel();
                // A run longer than the pixels left is cut at the tile's end without an error.
                for (std::int64_t n = runLength(); n > 0 && i < total; --n) {
                    put(i++, c);
                }
            }
        } else if (subencoding >= 130) {
            // The palette holds subencoding - 128 colours, from 2 to 127; an index beyond it reads
            // a black entry.
            const auto colors = palette(subencoding - 128);
            for (std::int64_t i = 0; i < total;) {
                const std::uint8_t index = byte();
                for (std::int64_t n = index & 0x80 ? runLength() : 1; n > 0 && i < total; --n) {
                    put(i++, colors[index & 0x7F]);
                }
            }
        } else {
            // Subencodings 17 to 127 and 129 fail with this text.
            throw "Invalid ZRLE subencoding " + std::to_string(subencoding);
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::vector<Color> store_ = std::vector<Color>(kStoreWidth * kStoreHeight, Color{0, 0, 0});
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeaderBytes = 4;
    if (size < kHeaderBytes) {
        return 0;
    }
    // Rectangle origin in [-64, 191] and size in [0, 255] around the store.
    const RFBRect rect{static_cast<std::int64_t>(data[0]) - 64, static_cast<std::int64_t>(data[1]) - 64, data[2],
                       data[3]};
    Framebuffer framebuffer(kStoreWidth, kStoreHeight);
    framebuffer.resize(kStoreWidth, kStoreHeight);
    // Success must raise the revision by exactly one, and failure must leave it unchanged.
    const auto before = framebuffer.revision();
    std::string failure;
    try {
        framebuffer.decodeZRLE(rect, ByteView(data + kHeaderBytes, size - kHeaderBytes));
        if (framebuffer.revision() != before + 1) {
            __builtin_trap();
        }
    } catch (const RFBError& error) {
        if (framebuffer.revision() != before) {
            __builtin_trap();
        }
        failure = error.text();
    }
    // The plain decoder reads the same bytes on its own, and its failure text must equal the
    // framebuffer's.
    PlainZRLE plain(data + kHeaderBytes, size - kHeaderBytes);
    if (plain.decode(rect) != failure) {
        __builtin_trap();
    }
    // The same pixels, every one opaque, whatever was decoded.
    for (std::int64_t y = 0; y < kStoreHeight; ++y) {
        for (std::int64_t x = 0; x < kStoreWidth; ++x) {
            const auto p = *framebuffer.pixel(x, y);
            if (p.a != 255 || plain.pixel(x, y) != std::array<std::uint8_t, 3>{p.b, p.g, p.r}) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
