// Framebuffer throughput on a full 1920 × 1080 screen:
// - ZRLE: inflating a full-screen update alone, and inflating plus decoding its
//   tiles, on a synthetic desktop (solid areas, text-like palette tiles, a
//   photo-like region) encoded here and compressed with our deflater;
// - raw rectangles and copyRect of a whole frame next to memcpy of the same bytes.
#include "VNC/Framebuffer.hpp"
#include "VNC/ZlibStreamDeflater.hpp"
#include "VNC/ZlibStreamInflater.hpp"
#include "ZRLETileEncoder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

using namespace lumarest;

namespace {

// The screen is 1920 × 1080 = 2,073,600 pixels.
constexpr std::int64_t kWidth = 1920;
constexpr std::int64_t kHeight = 1080;
// ZRLE tile edge: 1920 splits into 30 full tiles per row, while 1080 leaves a last row of tiles
// 1080 − 16 × 64 = 56 pixels high.
constexpr std::int64_t kTile = 64;
// Output limit handed to every decompress call here, 64 MiB.
constexpr std::int64_t kInflateCap = 67108864;

using Pixel = std::uint32_t; // 0x00RRGGBB

// Row-major pixels; at and fill do no bounds checks, so callers keep x below kWidth and y below
// kHeight, and fill covers the half-open box [x0, x1) × [y0, y1).
struct Screen {
    std::vector<Pixel> pixels = std::vector<Pixel>(static_cast<std::size_t>(kWidth * kHeight));
    Pixel& at(std::int64_t x, std::int64_t y) { return pixels[static_cast<std::size_t>(y * kWidth + x)]; }
    void fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Pixel color) {
        for (std::int64_t y = y0; y < y1; ++y) {
            for (std::int64_t x = x0; x < x1; ++x) {
                at(x, y) = color;
            }
        }
    }
};

// Clamps each channel before packing, so noise that leaves the range saturates: rgb(-3, 300, 10)
// gives 0x0000FF0A.
Pixel rgb(int r, int g, int b) {
    return static_cast<Pixel>(std::clamp(r, 0, 255) << 16 | std::clamp(g, 0, 255) << 8 | std::clamp(b, 0, 255));
}

// A desktop with two windows of text, a title bar, a dock and a photo.
Screen syntheticScreen() {
    Screen s;
    // A fixed seed, so every run builds the same screen and figures compare across runs.
    std::mt19937 random(42);
    s.fill(0, 0, kWidth, kHeight, rgb(58, 80, 110));              // wallpaper
    s.fill(0, 0, kWidth, 24, rgb(236, 236, 236));                 // menu bar
    s.fill(0, kHeight - 70, kWidth, kHeight, rgb(200, 200, 205)); // dock
    for (int i = 0; i < 12; ++i) {
        s.fill(400 + i * 90, kHeight - 62, 460 + i * 90, kHeight - 8, rgb(40 + i * 15, 120, 220 - i * 12));
    }
    // Text windows: white pages with glyph-like strokes in dark ink and anti-aliased shades.
    const Pixel shades[] = {rgb(30, 30, 30), rgb(90, 90, 90), rgb(150, 150, 150), rgb(200, 200, 200)};
    for (const auto& [x0, y0, x1, y1] :
         {std::array<std::int64_t, 4>{80, 60, 1000, 1000}, std::array<std::int64_t, 4>{1040, 60, 1300, 700}}) {
        s.fill(x0, y0, x1, y0 + 28, rgb(225, 225, 228)); // title bar
        s.fill(x0, y0 + 28, x1, y1, rgb(255, 255, 255));
        // Text lines every 18 rows; line + 14 < y1 keeps each 12-row glyph inside the page.
        for (std::int64_t line = y0 + 40; line + 14 < y1; line += 18) {
            // Each line ends at a random column from x0 + 20 to x1 − 21, so line lengths vary.
            const std::int64_t lineEnd =
                x0 + 20 + static_cast<std::int64_t>(random() % static_cast<unsigned>(x1 - x0 - 40));
            // Glyph cells are 6 × 12 pixels on an 8-pixel pitch; about one cell in six is left
            // blank, and each cell pixel is inked with chance one in three, giving tiles of few
            // colours.
            for (std::int64_t cx = x0 + 12; cx + 7 < lineEnd; cx += 8) {
                if (random() % 6 == 0) {
                    continue; // a space
                }
                for (std::int64_t gy = 0; gy < 12; ++gy) {
                    for (std::int64_t gx = 0; gx < 6; ++gx) {
                        if (random() % 3 == 0) {
                            s.at(cx + gx, line + gy) = shades[random() % 4];
                        }
                    }
                }
            }
        }
    }
    // A photo: smooth gradients with sensor-like noise.
    for (std::int64_t y = 150; y < 850; ++y) {
        for (std::int64_t x = 1350; x < 1850; ++x) {
            // Noise in [−8, 8] on every channel, so neighbouring photo pixels rarely repeat.
            const int noise = static_cast<int>(random() % 17) - 8;
            s.at(x, y) = rgb(static_cast<int>(x - 1350) / 2 + noise, static_cast<int>(y - 150) / 3 + noise,
                             180 - static_cast<int>((x + y) % 200) / 2 + noise);
        }
    }
    return s;
}

struct Update {
    Screen screen;
    Bytes tiles;      // the inflated ZRLE data
    Bytes compressed; // what the server sends
};

const Update& fullScreenUpdate() {
    // Built once on first use and shared by the three ZRLE benchmarks, so encoding and the check
    // below stay out of every timing.
    static const Update update = [] {
        Update u{syntheticScreen(), {}, {}};
        std::vector<Pixel> tile;
        // Tiles are cut in rows of tiles, left to right, narrower only where the screen edge cuts
        // them.
        for (std::int64_t ty = 0; ty < kHeight; ty += kTile) {
            for (std::int64_t tx = 0; tx < kWidth; tx += kTile) {
                const std::int64_t tw = std::min(kTile, kWidth - tx), th = std::min(kTile, kHeight - ty);
                tile.clear();
                for (std::int64_t y = 0; y < th; ++y) {
                    for (std::int64_t x = 0; x < tw; ++x) {
                        tile.push_back(u.screen.at(tx + x, ty + y));
                    }
                }
                bench::encodeZRLETile(tile, tw, th, u.tiles);
            }
        }
        // The whole tile stream is deflated in one piece, and every benchmark iteration inflates
        // it from the start.
        u.compressed = ZlibStreamDeflater(6).compress(u.tiles);
        // The decoder must reproduce the screen, or the figures mean nothing.
        Framebuffer check(kWidth, kHeight);
        check.decodeZRLE({0, 0, kWidth, kHeight}, u.tiles);
        // Checks every 997th pixel, about 2,080 samples; 997 does not divide 1920, so samples
        // drift across columns row by row, and each must match in colour and be opaque.
        for (std::int64_t i = 0; i < kWidth * kHeight; i += 997) {
            const auto p = check.pixel(i % kWidth, i / kWidth);
            const Pixel expected = u.screen.pixels[static_cast<std::size_t>(i)];
            if (!p || rgb(p->r, p->g, p->b) != expected || p->a != 255) {
                throw std::logic_error("ZRLE round trip mismatch");
            }
        }
        return u;
    }();
    return update;
}

void setCounters(benchmark::State& state, std::size_t bytesPerIteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerIteration));
}

void BM_ZRLEInflateOnly(benchmark::State& state) {
    const Update& u = fullScreenUpdate();
    for (auto _ : state) {
        // A new inflater per iteration, because every iteration feeds the same compressed stream
        // again from its first byte.
        ZlibStreamInflater inflater;
        benchmark::DoNotOptimize(inflater.decompress(u.compressed, kInflateCap));
    }
    state.counters["compressedKiB"] = static_cast<double>(u.compressed.size()) / 1024;
    state.counters["tileKiB"] = static_cast<double>(u.tiles.size()) / 1024;
    // Throughput is counted in inflated tile bytes, not compressed bytes, so the three ZRLE
    // figures share one unit.
    setCounters(state, u.tiles.size());
}

void BM_ZRLEInflateAndDecode(benchmark::State& state) {
    const Update& u = fullScreenUpdate();
    Framebuffer framebuffer(kWidth, kHeight);
    for (auto _ : state) {
        ZlibStreamInflater inflater;
        framebuffer.decodeZRLE({0, 0, kWidth, kHeight}, inflater.decompress(u.compressed, kInflateCap));
    }
    setCounters(state, u.tiles.size());
}

void BM_ZRLEDecodeOnly(benchmark::State& state) {
    const Update& u = fullScreenUpdate();
    Framebuffer framebuffer(kWidth, kHeight);
    for (auto _ : state) {
        framebuffer.decodeZRLE({0, 0, kWidth, kHeight}, u.tiles);
    }
    setCounters(state, u.tiles.size());
}

// 1920 × 1080 × 4 = 8,294,400 bytes, one 32-bit frame.
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kWidth * kHeight * 4);

Bytes frameBytes() {
    Bytes bytes(kFrameBytes);
    // A fixed seed gives the same frame on every run.
    std::mt19937 random(1);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<std::uint8_t>(random()); });
    return bytes;
}

void BM_FullFrameMemcpy(benchmark::State& state) {
    const Bytes source = frameBytes();
    Bytes target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        // Makes the copied bytes count as observed, so the memcpy cannot be dropped.
        benchmark::ClobberMemory();
    }
    setCounters(state, kFrameBytes);
}

void BM_FullFrameWriteRawRect(benchmark::State& state) {
    const Bytes source = frameBytes();
    Framebuffer framebuffer(kWidth, kHeight);
    for (auto _ : state) {
        framebuffer.writeRawRect(0, 0, kWidth, kHeight, source);
    }
    setCounters(state, kFrameBytes);
}

// The largest CopyRect a full frame allows: everything but one row, moved up a row.
void BM_FullFrameCopyRect(benchmark::State& state) {
    Framebuffer framebuffer(kWidth, kHeight);
    framebuffer.writeRawRect(0, 0, kWidth, kHeight, frameBytes());
    for (auto _ : state) {
        framebuffer.copyRect(0, 1, 0, 0, kWidth, kHeight - 1);
    }
    // Counts only the bytes moved: the frame less one 7,680-byte row, 8,286,720 bytes.
    setCounters(state, kFrameBytes - static_cast<std::size_t>(kWidth * 4));
}

} // namespace

BENCHMARK(BM_ZRLEInflateOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZRLEInflateAndDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZRLEDecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullFrameMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullFrameWriteRawRect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullFrameCopyRect)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
