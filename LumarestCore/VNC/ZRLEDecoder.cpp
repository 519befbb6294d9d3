#include "VNC/ZRLEDecoder.hpp"

#include "VNC/PixelWords.hpp"
#include "VNC/RFBError.hpp"
#include "VNC/ZlibDecoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

namespace lumarest {

namespace {

using namespace pixels;

constexpr std::int64_t kZRLETileSize = 64;
constexpr std::size_t kCPixelBytes = 3;
constexpr std::uint8_t kRunLengthContinues = 255;
constexpr std::uint8_t kPaletteRLERunFlag = 0x80;
constexpr std::uint8_t kPaletteRLEIndexMask = 0x7F;

constexpr const char* kEOFInStream = "Unexpected EOF in ZRLE stream";
constexpr const char* kEOFInCPixel = "Unexpected EOF reading ZRLE CPIXEL";
constexpr const char* kInvalidSubencodingPrefix = "Invalid ZRLE subencoding ";

// The part [begin, end) of a span [origin, origin + length) that lies inside
// [0, extent), in offsets from origin. length > 0, extent ≥ 0.
std::pair<std::int64_t, std::int64_t> visibleSpan(std::int64_t origin, std::int64_t length, std::int64_t extent) {
    if (origin >= 0) {
        return origin >= extent ? std::pair<std::int64_t, std::int64_t>{0, 0}
                                : std::pair<std::int64_t, std::int64_t>{0, std::min(length, extent - origin)};
    }
    if (origin <= -length) {
        return {0, 0};
    }
    const std::int64_t begin = -origin;
    return {begin, length - begin <= extent ? length : begin + extent};
}

// Decodes one ZRLE rectangle into a locked store. Positions inside the
// rectangle are relative to its origin; only the visible window is written.
class ZRLETileDecoder {
public:
    ZRLETileDecoder(std::uint8_t* pixels, std::int64_t storeWidth, std::int64_t storeHeight, const RFBRect& rect,
                    ByteView data)
        : pixels_(pixels), storeWidth_(storeWidth), rect_(rect), data_(data.data()), size_(data.size()) {
        std::tie(visibleX0_, visibleX1_) = visibleSpan(rect.x, rect.width, storeWidth);
        std::tie(visibleY0_, visibleY1_) = visibleSpan(rect.y, rect.height, storeHeight);
    }

    void run() {
        for (std::int64_t oy = 0; oy < rect_.height; oy += kZRLETileSize) {
            const std::int64_t th = std::min(kZRLETileSize, rect_.height - oy);
            for (std::int64_t ox = 0; ox < rect_.width; ox += kZRLETileSize) {
                decodeTile(ox, oy, std::min(kZRLETileSize, rect_.width - ox), th);
            }
        }
    }

private:
    struct Tile {
        std::int64_t ox, oy, width, height;
        // The visible window in tile coordinates.
        std::int64_t x0, x1, y0, y1;
        bool isWhole; // every pixel of the tile is inside the store
        std::int64_t pixelCount() const { return width * height; }
        bool rowVisible(std::int64_t row) const { return row >= y0 && row < y1; }
    };

    std::size_t remaining() const { return size_ - pos_; }

    std::uint8_t* at(const Tile& tile, std::int64_t col, std::int64_t row) const {
        const std::int64_t x = rect_.x + tile.ox + col;
        const std::int64_t y = rect_.y + tile.oy + row;
        return pixels_ + (y * storeWidth_ + x) * kBytesPerPixel;
    }

    std::uint32_t readCPixel() {
        const std::uint8_t* p = data_ + pos_;
        pos_ += kCPixelBytes;
        return pixelWord(p[0], p[1], p[2]);
    }

    void readPalette(std::uint32_t* palette, std::size_t count) {
        if (remaining() < count * kCPixelBytes) {
            throw RFBError::protocolViolation(kEOFInCPixel);
        }
        for (std::size_t i = 0; i < count; ++i) {
            palette[i] = readCPixel();
        }
    }

    // A run length from the bytes at p, which it moves past them.
    static std::int64_t readRunLength(const std::uint8_t*& p, const std::uint8_t* end) {
        std::int64_t length = 1;
        for (;;) {
            if (p == end) {
                throw RFBError::protocolViolation(kEOFInStream);
            }
            const std::uint8_t byte = *p++;
            length += byte;
            if (byte != kRunLengthContinues) {
                return length;
            }
        }
    }

    void decodeTile(std::int64_t ox, std::int64_t oy, std::int64_t tw, std::int64_t th) {
        Tile tile{ox,
                  oy,
                  tw,
                  th,
                  std::clamp<std::int64_t>(visibleX0_ - ox, 0, tw),
                  std::clamp<std::int64_t>(visibleX1_ - ox, 0, tw),
                  std::clamp<std::int64_t>(visibleY0_ - oy, 0, th),
                  std::clamp<std::int64_t>(visibleY1_ - oy, 0, th),
                  false};
        if (tile.x0 >= tile.x1 || tile.y0 >= tile.y1) {
            tile.x0 = tile.x1 = tile.y0 = tile.y1 = 0;
        }
        tile.isWhole = tile.x0 == 0 && tile.x1 == tw && tile.y0 == 0 && tile.y1 == th;
        if (pos_ >= size_) {
            throw RFBError::protocolViolation(kEOFInStream);
        }
        const std::uint8_t subencoding = data_[pos_++];
        if (subencoding == 0) {
            decodeRaw(tile);
        } else if (subencoding == 1) {
            decodeSolid(tile);
        } else if (subencoding <= 16) {
            decodePackedPalette(tile, subencoding);
        } else if (subencoding == 128) {
            decodePlainRLE(tile);
        } else if (subencoding >= 130) {
            decodePaletteRLE(tile, subencoding - 128u);
        } else {
            throw RFBError::protocolViolation(kInvalidSubencodingPrefix + std::to_string(subencoding));
        }
    }

    void decodeRaw(const Tile& tile) {
        // Pixels before a short end are still written, as a pixel-by-pixel reader would.
        const std::int64_t complete =
            std::min<std::int64_t>(tile.pixelCount(), static_cast<std::int64_t>(remaining() / kCPixelBytes));
        const std::uint8_t* src = data_ + pos_;
        for (std::int64_t row = tile.y0; row < tile.y1 && row * tile.width < complete; ++row) {
            const std::int64_t end = std::min(tile.x1, complete - row * tile.width);
            if (end <= tile.x0) {
                continue;
            }
            const std::uint8_t* s = src + (row * tile.width + tile.x0) * static_cast<std::int64_t>(kCPixelBytes);
            std::uint8_t* d = at(tile, tile.x0, row);
            std::int64_t col = tile.x0;
            if constexpr (std::endian::native == std::endian::little) {
                // One 4-byte load per CPIXEL while a fourth byte is there to read.
                const std::int64_t wideEnd =
                    std::min(end, static_cast<std::int64_t>((size_ - pos_ - 1) / kCPixelBytes) - row * tile.width);
                for (; col < wideEnd; ++col, s += kCPixelBytes, d += kBytesPerPixel) {
                    std::uint32_t word;
                    std::memcpy(&word, s, sizeof word);
                    storeWord(d, word | kAlphaMask);
                }
            }
            for (; col < end; ++col, s += kCPixelBytes, d += kBytesPerPixel) {
                storeWord(d, pixelWord(s[0], s[1], s[2]));
            }
        }
        if (complete < tile.pixelCount()) {
            throw RFBError::protocolViolation(kEOFInCPixel);
        }
        pos_ += static_cast<std::size_t>(complete) * kCPixelBytes;
    }

    void decodeSolid(const Tile& tile) {
        if (remaining() < kCPixelBytes) {
            throw RFBError::protocolViolation(kEOFInCPixel);
        }
        const std::uint32_t color = readCPixel();
        for (std::int64_t row = tile.y0; row < tile.y1; ++row) {
            fillWords(at(tile, tile.x0, row), tile.x1 - tile.x0, color);
        }
    }

    void decodePackedPalette(const Tile& tile, unsigned paletteSize) {
        std::array<std::uint32_t, 16> palette;
        palette.fill(kOpaqueBlack); // indices past the palette paint black
        readPalette(palette.data(), paletteSize);
        if (paletteSize == 2) {
            decodePackedIndices<1>(tile, palette.data());
        } else if (paletteSize <= 4) {
            decodePackedIndices<2>(tile, palette.data());
        } else {
            decodePackedIndices<4>(tile, palette.data());
        }
    }

    // Rows of packed indices, each row starting on a new byte, first pixel in the high bits.
    template <unsigned Bits> void decodePackedIndices(const Tile& tile, const std::uint32_t* palette) {
        constexpr std::size_t perByte = 8 / Bits;
        constexpr unsigned mask = (1u << Bits) - 1;
        const auto rowBytes = (static_cast<std::size_t>(tile.width) + perByte - 1) / perByte;
        for (std::int64_t row = 0; row < tile.height; ++row) {
            const std::size_t available = std::min(rowBytes, remaining());
            if (tile.rowVisible(row)) {
                const auto end = static_cast<std::size_t>(std::min<std::int64_t>(
                    tile.x1, std::min<std::int64_t>(tile.width, static_cast<std::int64_t>(available * perByte))));
                const std::uint8_t* bytes = data_ + pos_;
                std::uint8_t* d = at(tile, tile.x0, row);
                const auto paint = [&](std::size_t col, std::uint8_t* to) {
                    const unsigned shift = 8 - Bits * static_cast<unsigned>(col % perByte + 1);
                    storeWord(to, palette[(bytes[col / perByte] >> shift) & mask]);
                };
                auto col = static_cast<std::size_t>(tile.x0);
                for (; col < end && col % perByte != 0; ++col, d += kBytesPerPixel) {
                    paint(col, d);
                }
                // Whole index bytes: one load, and the byte's pixels stored together.
                for (; col + perByte <= end; col += perByte, d += perByte * kBytesPerPixel) {
                    const unsigned byte = bytes[col / perByte];
                    std::uint32_t words[perByte];
                    for (std::size_t k = 0; k < perByte; ++k) {
                        words[k] = palette[(byte >> (8 - Bits * (k + 1))) & mask];
                    }
                    std::memcpy(d, words, sizeof words);
                }
                for (; col < end; ++col, d += kBytesPerPixel) {
                    paint(col, d);
                }
            }
            if (available < rowBytes) {
                throw RFBError::protocolViolation(kEOFInStream);
            }
            pos_ += rowBytes;
        }
    }

    // Paints runs into a tile wholly inside the store: a run fills the rest of
    // its row, then whole rows, then the start of the next; the pointer carries
    // over from run to run (text makes many short ones).
    class WholeTileRuns {
    public:
        WholeTileRuns(std::uint8_t* first, std::int64_t width, std::int64_t height, std::int64_t storeWidth)
            : d_(first), width_(width), left_(width), rowsLeft_(height),
              rowSkip_((storeWidth - width) * kBytesPerPixel) {}

        void put(std::uint32_t color) {
            storeWord(d_, color);
            d_ += kBytesPerPixel;
            if (--left_ == 0) {
                nextRow();
            }
        }

        // length ≤ the pixels left in the tile.
        void fill(std::int64_t length, std::uint32_t color) {
            if (length < left_) {
                fillWords(d_, length, color);
                d_ += length * kBytesPerPixel;
                left_ -= length;
                return;
            }
            fillWords(d_, left_, color);
            d_ += left_ * kBytesPerPixel;
            length -= left_;
            nextRow();
            for (; length >= width_; length -= width_) {
                fillWords(d_, width_, color);
                d_ += width_ * kBytesPerPixel;
                nextRow();
            }
            if (length > 0) {
                fillWords(d_, length, color);
                d_ += length * kBytesPerPixel;
                left_ -= length;
            }
        }

    private:
        void nextRow() {
            left_ = width_;
            // Past the tile's last row the pointer is not moved on (it may be the store's end).
            if (--rowsLeft_ > 0) {
                d_ += rowSkip_;
            }
        }

        std::uint8_t* d_;
        std::int64_t width_, left_, rowsLeft_, rowSkip_;
    };

    // Paints runs into a tile the store's edge cuts, writing only the visible part of each row span.
    class ClippedTileRuns {
    public:
        ClippedTileRuns(const ZRLETileDecoder& decoder, const Tile& tile) : decoder_(decoder), tile_(tile) {}

        void put(std::uint32_t color) { fill(1, color); }

        // length ≤ the pixels left in the tile.
        void fill(std::int64_t length, std::uint32_t color) {
            while (length > 0) {
                const std::int64_t span = std::min(length, tile_.width - col_);
                if (tile_.rowVisible(row_)) {
                    const std::int64_t x0 = std::max(col_, tile_.x0);
                    const std::int64_t x1 = std::min(col_ + span, tile_.x1);
                    if (x0 < x1) {
                        fillWords(decoder_.at(tile_, x0, row_), x1 - x0, color);
                    }
                }
                length -= span;
                col_ += span;
                if (col_ == tile_.width) {
                    col_ = 0;
                    ++row_;
                }
            }
        }

    private:
        const ZRLETileDecoder& decoder_;
        const Tile& tile_;
        std::int64_t row_ = 0;
        std::int64_t col_ = 0;
    };

    // Calls decodeRuns with the painter that fits the tile. The run loops read
    // through a local pointer: byte stores into the store could alias a member.
    template <typename Decode> void withRunPainter(const Tile& tile, Decode&& decodeRuns) {
        if (tile.isWhole) {
            WholeTileRuns runs(at(tile, 0, 0), tile.width, tile.height, storeWidth_);
            decodeRuns(runs);
        } else {
            ClippedTileRuns runs(*this, tile);
            decodeRuns(runs);
        }
    }

    void decodePlainRLE(const Tile& tile) {
        const std::int64_t total = tile.pixelCount();
        withRunPainter(tile, [&](auto& runs) {
            const std::uint8_t* p = data_ + pos_;
            const std::uint8_t* const end = data_ + size_;
            for (std::int64_t done = 0; done < total;) {
                if (end - p < static_cast<std::ptrdiff_t>(kCPixelBytes)) {
                    throw RFBError::protocolViolation(kEOFInCPixel);
                }
                const std::uint32_t color = pixelWord(p[0], p[1], p[2]);
                p += kCPixelBytes;
                const std::int64_t length = std::min(readRunLength(p, end), total - done);
                runs.fill(length, color);
                done += length;
            }
            pos_ = static_cast<std::size_t>(p - data_);
        });
    }

    void decodePaletteRLE(const Tile& tile, unsigned paletteSize) {
        std::array<std::uint32_t, 128> palette;
        palette.fill(kOpaqueBlack); // indices past the palette paint black
        readPalette(palette.data(), paletteSize);
        const std::int64_t total = tile.pixelCount();
        withRunPainter(tile, [&](auto& runs) {
            const std::uint8_t* p = data_ + pos_;
            const std::uint8_t* const end = data_ + size_;
            for (std::int64_t done = 0; done < total;) {
                if (p == end) {
                    throw RFBError::protocolViolation(kEOFInStream);
                }
                const std::uint8_t index = *p++;
                if (index & kPaletteRLERunFlag) {
                    const std::int64_t length = std::min(readRunLength(p, end), total - done);
                    runs.fill(length, palette[index & kPaletteRLEIndexMask]);
                    done += length;
                } else {
                    runs.put(palette[index]);
                    ++done;
                }
            }
            pos_ = static_cast<std::size_t>(p - data_);
        });
    }

    std::uint8_t* pixels_;
    std::int64_t storeWidth_;
    RFBRect rect_;
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::int64_t visibleX0_ = 0, visibleX1_ = 0, visibleY0_ = 0, visibleY1_ = 0;
};

} // namespace

void decodeZRLETiles(std::uint8_t* pixels, std::int64_t storeWidth, std::int64_t storeHeight, const RFBRect& rect,
                     ByteView decompressed) {
    if (rect.width > 0 && rect.height > 0) {
        ZRLETileDecoder(pixels, storeWidth, storeHeight, rect, decompressed).run();
    }
}

std::int64_t ZRLEDecoder::decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect,
                                 ZlibStreamInflater* inflater) {
    std::int64_t bytesRead = 0;
    const auto tiles = ZlibDecoder::readAndInflate(in, inflater, "ZRLE", bytesRead);
    framebuffer.decodeZRLE(rect, tiles);
    return bytesRead;
}

} // namespace lumarest
