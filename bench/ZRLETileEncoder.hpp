/*
 * Encodes one tile of 0x00RRGGBB pixels in the ZRLE format, choosing whichever subencoding comes
 * out shortest. The tile is scanned once to collect its runs of equal pixels and a palette of up
 * to 128 colours, and the exact byte size of each subencoding is worked out from those counts. The
 * branch whose size equals the smallest one is then written. The two helpers write a 3-byte pixel
 * and a run length in the form every subencoding shares.
 */
#pragma once
// A ZRLE tile encoder for the benchmarks, which need the bytes a server sends.
#include "Support/Bytes.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace lumarest::bench {

using ZRLEPixel = std::uint32_t; // 0x00RRGGBB

// Writes only the low three bytes, least significant first, so 0x00RRGGBB goes out as BB, GG, RR.
inline void appendZRLECPixel(Bytes& out, ZRLEPixel p) {
    out.insert(out.end(),
               {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p >> 16)});
}

// Stores length minus one as a string of 255 bytes ended by the remainder. For example, 300
// becomes 255 then 44, 256 becomes 255 then 0, and 1 becomes a single 0.
inline void appendZRLERunLength(Bytes& out, std::int64_t length) {
    for (length -= 1; length >= 255; length -= 255) {
        out.push_back(255);
    }
    out.push_back(static_cast<std::uint8_t>(length));
}

// One tile in whichever subencoding is smallest.
inline void encodeZRLETile(const std::vector<ZRLEPixel>& tile, std::int64_t tw, std::int64_t th, Bytes& out) {
    std::vector<std::pair<ZRLEPixel, std::int64_t>> runs;
    // Maps each colour to its index in order of first appearance. It stops growing at 128 entries,
    // so a tile with more colours gets a palette that does not cover it.
    std::map<ZRLEPixel, std::uint8_t> palette;
    for (ZRLEPixel p : tile) {
        if (!runs.empty() && runs.back().first == p) {
            ++runs.back().second;
        } else {
            runs.push_back({p, 1});
        }
        if (palette.size() < 128 && !palette.contains(p)) {
            palette.emplace(p, static_cast<std::uint8_t>(palette.size()));
        }
    }
    // A full 128-entry palette only counts if every pixel is in it; otherwise palette RLE is
    // priced out below.
    const bool fitsPalette =
        palette.size() < 128 || std::all_of(tile.begin(), tile.end(), [&](ZRLEPixel p) { return palette.contains(p); });
    // A single colour is written as subencoding 1 followed by one pixel.
    if (palette.size() == 1) {
        out.push_back(1);
        appendZRLECPixel(out, tile[0]);
        return;
    }
    // Matches what appendZRLERunLength writes: 255 gives 1 byte and 256 gives 2.
    const auto lengthBytes = [](std::int64_t length) { return (length - 1) / 255 + 1; };
    // Each run costs a pixel plus its length in plain RLE. In palette RLE a run of one costs only
    // its index byte.
    std::int64_t plainRLE = 1, paletteRLE = 1 + 3 * static_cast<std::int64_t>(palette.size());
    for (const auto& run : runs) {
        plainRLE += 3 + lengthBytes(run.second);
        paletteRLE += run.second == 1 ? 1 : 1 + lengthBytes(run.second);
    }
    const std::int64_t raw = 1 + 3 * tw * th;
    // 2 colours use 1 bit, 3 to 4 colours use 2 bits, and 5 to 16 use 4. A 64-pixel row at 2 bits
    // packs into 16 bytes.
    const std::int64_t bits = palette.size() == 2 ? 1 : palette.size() <= 4 ? 2 : 4;
    const std::int64_t packed =
        palette.size() <= 16 ? 1 + 3 * static_cast<std::int64_t>(palette.size()) + th * ((tw * bits + 7) / 8) : raw + 1;
    // When sizes tie, the branch order below decides: packed, then palette RLE, then plain RLE,
    // then raw.
    const std::int64_t best = std::min({raw, plainRLE, fitsPalette ? paletteRLE : raw + 1, packed});

    const auto appendPalette = [&] {
        // Puts the colours back in index order so that position i in the palette written out
        // matches index i.
        std::vector<ZRLEPixel> ordered(palette.size());
        for (const auto& [p, i] : palette) {
            ordered[i] = p;
        }
        for (ZRLEPixel p : ordered) {
            appendZRLECPixel(out, p);
        }
    };
    if (best == packed) {
        out.push_back(static_cast<std::uint8_t>(palette.size()));
        appendPalette();
        for (std::int64_t y = 0; y < th; ++y) {
            std::uint8_t byte = 0;
            int used = 0;
            for (std::int64_t x = 0; x < tw; ++x) {
                // Fills each byte from its most significant bit down. Each row starts on a fresh
                // byte and its last byte is flushed even if only partly filled.
                byte = static_cast<std::uint8_t>(byte | palette[tile[static_cast<std::size_t>(y * tw + x)]]
                                                            << (8 - bits - used));
                used += static_cast<int>(bits);
                if (used == 8) {
                    out.push_back(byte);
                    byte = 0;
                    used = 0;
                }
            }
            if (used > 0) {
                out.push_back(byte);
            }
        }
    } else if (best == paletteRLE) {
        // Header 128 + n marks palette RLE. An index with its top bit set is followed by a run
        // length, while a bare index stands for one pixel.
        out.push_back(static_cast<std::uint8_t>(128 + palette.size()));
        appendPalette();
        for (const auto& [p, length] : runs) {
            if (length == 1) {
                out.push_back(palette[p]);
            } else {
                out.push_back(static_cast<std::uint8_t>(0x80 | palette[p]));
                appendZRLERunLength(out, length);
            }
        }
    } else if (best == plainRLE) {
        out.push_back(128);
        for (const auto& [p, length] : runs) {
            appendZRLECPixel(out, p);
            appendZRLERunLength(out, length);
        }
    } else {
        out.push_back(0);
        for (ZRLEPixel p : tile) {
            appendZRLECPixel(out, p);
        }
    }
}

} // namespace lumarest::bench
