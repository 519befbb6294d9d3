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

// A run is stored in whole blocks of one colour (a few vector stores), the
// last one reaching up to kRunSlack - 1 pixels past the run: short runs, most
// of those in text, then take no loop and no branch.
constexpr std::int64_t kRunBlock = 8;
constexpr std::int64_t kRunSlack = 2 * kRunBlock;

struct WordBlock {
    std::uint32_t words[kRunBlock];
};

WordBlock splat(std::uint32_t word) {
    WordBlock block;
    std::fill_n(block.words, kRunBlock, word);
    return block;
}

// Fills [d, d + length) and may write up to kRunSlack - 1 pixels past it.
inline void fillRun(std::uint32_t* d, std::int64_t length, const WordBlock& block) {
    std::memcpy(d, &block, sizeof block);
    std::memcpy(d + kRunBlock, &block, sizeof block);
    for (std::int64_t i = kRunSlack; i < length; i += kRunBlock) {
        std::memcpy(d + i, &block, sizeof block);
    }
}

// Copies count pixels in blocks, the last block overlapping the one before
// (a plain memcpy of a tile row is inlined as a slow string move).
inline void copyPixels(std::uint8_t* dst, const std::uint32_t* src, std::int64_t count) {
    constexpr auto blockBytes = sizeof(WordBlock);
    std::int64_t i = 0;
    for (; i + kRunBlock <= count; i += kRunBlock) {
        std::memcpy(dst + i * kBytesPerPixel, src + i, blockBytes);
    }
    if (i == count) {
        return;
    }
    if (count >= kRunBlock) {
        std::memcpy(dst + (count - kRunBlock) * kBytesPerPixel, src + count - kRunBlock, blockBytes);
        return;
    }
    for (; i < count; ++i) {
        std::memcpy(dst + i * kBytesPerPixel, src + i, sizeof(std::uint32_t));
    }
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
        std::int64_t pixelCount() const { return width * height; }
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

    // A run length whose first byte was 255, read on from p, which it moves
    // past the bytes taken; 0 when the data ends first.
    static std::int64_t runLengthContinued(const std::uint8_t*& p, const std::uint8_t* end) {
        std::int64_t length = 1 + kRunLengthContinues;
        for (;;) {
            if (p == end) {
                return 0;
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
                  std::clamp<std::int64_t>(visibleY1_ - oy, 0, th)};
        if (tile.x0 >= tile.x1 || tile.y0 >= tile.y1) {
            tile.x0 = tile.x1 = tile.y0 = tile.y1 = 0;
        }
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
        loadPalette(paletteSize);
        if (paletteSize == 2) {
            decodePackedIndices<1>(tile);
        } else if (paletteSize <= 4) {
            decodePackedIndices<2>(tile);
        } else {
            decodePackedIndices<4>(tile);
        }
    }

    // Rows of packed indices, each row starting on a new byte, first pixel in
    // the high bits. Each 4 bits of a byte map to their pixels ready to store;
    // a row's last byte may spill past the row into what is written next.
    template <unsigned Bits> void decodePackedIndices(const Tile& tile) {
        constexpr unsigned perNibble = 4 / Bits;
        constexpr unsigned perByte = 2 * perNibble;
        constexpr unsigned mask = (1u << Bits) - 1;
        std::array<std::array<std::uint32_t, perNibble>, 16> nibbles;
        for (unsigned n = 0; n < nibbles.size(); ++n) {
            for (unsigned k = 0; k < perNibble; ++k) {
                nibbles[n][k] = palette_[(n >> (4 - Bits * (k + 1))) & mask].words[0];
            }
        }
        const auto rowBytes = static_cast<std::size_t>((tile.width + perByte - 1) / perByte);
        decodeRunsViaScratch(tile, [&](std::uint32_t* const scratch, std::int64_t) -> Decoded {
            const std::uint8_t* p = data_ + pos_;
            std::int64_t done = 0;
            for (std::int64_t row = 0; row < tile.height; ++row) {
                const std::size_t available = std::min(rowBytes, size_ - static_cast<std::size_t>(p - data_));
                std::uint32_t* out = scratch + done;
                for (std::size_t i = 0; i < available; ++i, out += perByte) {
                    std::memcpy(out, nibbles[p[i] >> 4].data(), sizeof nibbles[0]);
                    std::memcpy(out + perNibble, nibbles[p[i] & 0x0F].data(), sizeof nibbles[0]);
                }
                if (available < rowBytes) {
                    return {done + static_cast<std::int64_t>(available * perByte), kEOFInStream};
                }
                p += rowBytes;
                done += tile.width;
            }
            pos_ = static_cast<std::size_t>(p - data_);
            return {done};
        });
    }

    // Flushes the first `count` pixels (in raster order) of the tile decoded
    // into the scratch area to the visible part of the tile in the store.
    void flushScratch(const Tile& tile, std::int64_t count) {
        for (std::int64_t row = tile.y0; row < tile.y1; ++row) {
            const std::int64_t end = std::min(tile.x1, count - row * tile.width);
            if (end <= tile.x0) {
                break;
            }
            copyPixels(at(tile, tile.x0, row), scratch_.data() + row * tile.width + tile.x0, end - tile.x0);
        }
    }

    // How far decoding into the scratch area got, and why it stopped short.
    struct Decoded {
        std::int64_t done; // may pass the tile's pixels: a last run is cut to the tile
        const char* error = nullptr;
    };

    // Runs are decoded into the scratch area, where a tile is one contiguous
    // span: a run is one fill whatever rows it crosses, written in whole
    // blocks that may spill into the slack, then the tile is flushed row by
    // row. decodeRuns(out, total) returns without throwing, so its count
    // stays in a register; pixels decoded before a failure are flushed too.
    template <typename DecodeRuns> void decodeRunsViaScratch(const Tile& tile, DecodeRuns&& decodeRuns) {
        const std::int64_t total = tile.pixelCount();
        const Decoded decoded = decodeRuns(scratch_.data(), total);
        flushScratch(tile, std::min(decoded.done, total));
        if (decoded.error != nullptr) {
            throw RFBError::protocolViolation(decoded.error);
        }
    }

    void decodePlainRLE(const Tile& tile) {
        decodeRunsViaScratch(tile, [&](std::uint32_t* const out, const std::int64_t total) -> Decoded {
            const std::uint8_t* p = data_ + pos_;
            const std::uint8_t* const end = data_ + size_;
            std::int64_t done = 0;
            while (done < total) {
                if (end - p < static_cast<std::ptrdiff_t>(kCPixelBytes + 1)) [[unlikely]] {
                    return {done, end - p < static_cast<std::ptrdiff_t>(kCPixelBytes) ? kEOFInCPixel : kEOFInStream};
                }
                const WordBlock color = splat(pixelWord(p[0], p[1], p[2]));
                const std::uint8_t first = p[kCPixelBytes];
                p += kCPixelBytes + 1;
                std::int64_t length = first + 1;
                if (first == kRunLengthContinues) [[unlikely]] {
                    if ((length = runLengthContinued(p, end)) == 0) {
                        return {done, kEOFInStream};
                    }
                }
                fillRun(out + done, std::min(length, total - done), color);
                done += length;
            }
            pos_ = static_cast<std::size_t>(p - data_);
            return {done};
        });
    }

    void decodePaletteRLE(const Tile& tile, unsigned paletteSize) {
        loadPalette(paletteSize);
        decodeRunsViaScratch(tile, [&](std::uint32_t* const out, const std::int64_t total) -> Decoded {
            const WordBlock* const palette = palette_.data();
            const std::uint8_t* p = data_ + pos_;
            const std::uint8_t* const end = data_ + size_;
            std::int64_t done = 0;
            // A run's first length byte, 0 for a single pixel: told apart
            // without a branch (two bytes must be there to read).
            const auto firstLengthByte = [](const std::uint8_t* t) -> unsigned { return t[1] & (0u - (t[0] >> 7)); };
            // A single pixel, or a run whose length ends on its first byte.
            const auto shortToken = [&](const std::uint8_t* t, unsigned first) {
                const std::int64_t length = first + 1;
                fillRun(out + done, std::min(length, total - done), palette[t[0] & kPaletteRLEIndexMask]);
                done += length;
            };
            // A run whose length goes on past 255: returns past it, or null
            // when the data ends first.
            const auto longRun = [&](const std::uint8_t* t) -> const std::uint8_t* {
                const std::uint8_t* next = t + 2;
                const std::int64_t length = runLengthContinued(next, end);
                if (length == 0) {
                    return nullptr;
                }
                fillRun(out + done, std::min(length, total - done), palette[t[0] & kPaletteRLEIndexMask]);
                done += length;
                return next;
            };
            while (done < total) {
                if (end - p < 2) [[unlikely]] {
                    // The last byte: only a single pixel can be whole.
                    if (p == end || *p >= kPaletteRLERunFlag) {
                        return {done, kEOFInStream};
                    }
                    out[done++] = palette[*p++].words[0];
                    continue;
                }
                const unsigned first = firstLengthByte(p);
                if (first == kRunLengthContinues) [[unlikely]] {
                    if ((p = longRun(p)) == nullptr) {
                        return {done, kEOFInStream};
                    }
                    continue;
                }
                shortToken(p, first);
                p += 1 + (*p >> 7);
            }
            pos_ = static_cast<std::size_t>(p - data_);
            return {done};
        });
    }

    // Reads a tile's palette into palette_; entries past it paint black.
    void loadPalette(unsigned paletteSize) {
        if (remaining() < paletteSize * kCPixelBytes) {
            throw RFBError::protocolViolation(kEOFInCPixel);
        }
        for (unsigned i = 0; i < paletteSize; ++i) {
            palette_[i] = splat(readCPixel());
        }
        for (unsigned i = paletteSize; i < paletteUsed_; ++i) {
            palette_[i] = splat(kOpaqueBlack);
        }
        paletteUsed_ = paletteSize;
    }

    std::uint8_t* pixels_;
    std::int64_t storeWidth_;
    RFBRect rect_;
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::int64_t visibleX0_ = 0, visibleX1_ = 0, visibleY0_ = 0, visibleY1_ = 0;
    // Ready store blocks for every index; those past the current palette are black.
    std::array<WordBlock, kPaletteRLEIndexMask + 1> palette_;
    unsigned paletteUsed_ = static_cast<unsigned>(palette_.size());
    alignas(64) std::array<std::uint32_t, kZRLETileSize * kZRLETileSize + kRunSlack> scratch_;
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
