/*
 * Tests Framebuffer, a store of four bytes per pixel in red, green, blue, alpha order with a
 * revision count, through its drawing calls, its ZRLE decoder and its reads. Expected pictures are
 * strings: render() turns each pixel into the letter of its colour in kColors, '.' for alpha 0 or
 * '?' for any other colour, with '|' between rows. Z builds ZRLE bytes from numbers and colour
 * letters. The decoding cases pin each subencoding, clipping at every edge, errors with their
 * messages, and what stays drawn and counted after a failure. The last two tests use a second
 * thread to check that readers never see half a rectangle and wait behind a single paint.
 */
#include "VNC/Framebuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <variant>

using namespace lumarest;

namespace {

// Colours by letter; a pixel with alpha 0 (never written) renders as '.'.
const std::map<char, FramebufferPixel> kColors = {
    {'A', {10, 11, 12, 255}}, {'B', {20, 21, 22, 255}}, {'C', {30, 31, 32, 255}}, {'K', {0, 0, 0, 255}}};

// Coordinates come from dimensions(), so each pixel() call is in range and its optional always
// holds a value.
std::string render(const Framebuffer& fb) {
    const auto [w, h] = fb.dimensions();
    std::string out;
    for (std::int64_t y = 0; y < h; ++y) {
        if (y > 0) {
            out += '|';
        }
        for (std::int64_t x = 0; x < w; ++x) {
            const FramebufferPixel p = *fb.pixel(x, y);
            // Colours are compared with full RGBA equality, so a written pixel must have alpha 255
            // to get a letter.
            char letter = p.a == 0 ? '.' : '?';
            for (const auto& [name, color] : kColors) {
                letter = p == color ? name : letter;
            }
            out += letter;
        }
    }
    return out;
}

// ZRLE test data: numbers are bytes, letters are 3-byte CPIXELs of kColors.
struct Z {
    Bytes bytes;
    // Each int becomes one byte, cut to its low eight bits. Each char is looked up in kColors, and
    // an unknown letter makes at() throw.
    Z(std::initializer_list<std::variant<int, char>> items) {
        for (const auto& item : items) {
            if (const int* value = std::get_if<int>(&item)) {
                bytes.push_back(static_cast<std::uint8_t>(*value));
            } else {
                const FramebufferPixel& p = kColors.at(std::get<char>(item));
                // CPIXELs are written blue, green, red, the reverse of the store's order. A
                // decoder that swapped them would render '?', since no colour in kColors reads the
                // same both ways.
                bytes.insert(bytes.end(), {p.b, p.g, p.r});
            }
        }
    }
    // Appends count copies of one colour, for raw tiles that need many pixels. It returns *this so
    // calls chain.
    Z& repeat(char color, int count) {
        for (int i = 0; i < count; ++i) {
            const FramebufferPixel& p = kColors.at(color);
            bytes.insert(bytes.end(), {p.b, p.g, p.r});
        }
        return *this;
    }
    Z& then(const Z& more) {
        bytes.insert(bytes.end(), more.bytes.begin(), more.bytes.end());
        return *this;
    }
};

// Returns the error text, or an empty string when decoding succeeds. Any RFBError must also be of
// kind protocolViolation; other exception types pass through.
std::string zrleFailure(Framebuffer& fb, const RFBRect& rect, const Bytes& data) {
    try {
        fb.decodeZRLE(rect, data);
    } catch (const RFBError& error) {
        EXPECT_EQ(error.kind(), RFBError::Kind::protocolViolation);
        return error.text();
    }
    return {};
}

TEST(Framebuffer, InitialStoreAndResize) {
    const Framebuffer fb(3, 2);
    // A new store is 3 × 2 × 4 = 24 zero bytes, so every pixel has alpha 0 and renders as '.'.
    fb.withUnsafePixelBytes([](std::int64_t w, std::int64_t h, ByteView bytes) {
        EXPECT_EQ(w, 3);
        EXPECT_EQ(h, 2);
        EXPECT_EQ(bytes.size(), 24u);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    });
    EXPECT_EQ(fb.revision(), 0u);
    // Negative sizes clamp to zero on each axis, and a zero-width store holds no bytes.
    EXPECT_EQ(Framebuffer(-5, 4).dimensions(), (FramebufferDimensions{0, 4}));
    EXPECT_EQ(Framebuffer(-5, 4).withUnsafePixelBytes([](auto, auto, ByteView b) { return b.size(); }), 0u);
    EXPECT_EQ(Framebuffer(-2, -3).dimensions(), (FramebufferDimensions{0, 0}));

    Framebuffer resized(2, 2);
    resized.fillRect(0, 0, 2, 2, 10, 11, 12);
    resized.resize(2, 2); // same size still drops the contents
    EXPECT_EQ(render(resized), "KK|KK");
    // Unlike the constructor, resizing to zero gives a 1 × 1 store, and its pixel is opaque black
    // rather than all zero.
    resized.resize(0, 0);
    EXPECT_EQ(resized.dimensions(), (FramebufferDimensions{1, 1}));
    EXPECT_EQ(resized.pixel(0, 0), (FramebufferPixel{0, 0, 0, 255}));
    // Three changes are counted: the fill and both resizes.
    EXPECT_EQ(resized.revision(), 3u);
}

TEST(Framebuffer, OversizedStoreIsRefusedAndStateKept) {
    Framebuffer fb(2, 1);
    // 65535 × 65535 × 4 is about 17.2 billion bytes. The refusal throws RFBError and leaves the
    // size and the revision as they were.
    EXPECT_THROW(fb.resize(65535, 65535), RFBError);
    EXPECT_EQ(fb.dimensions(), (FramebufferDimensions{2, 1}));
    EXPECT_EQ(fb.revision(), 0u);
    // The constructor refuses an oversized store the same way.
    EXPECT_THROW(Framebuffer(std::int64_t{1} << 40, std::int64_t{1} << 40), RFBError);
    // 65535 × 1 × 4 is 262,140 bytes.
    fb.resize(65535, 1); // wide but small is fine
    EXPECT_EQ(fb.dimensions(), (FramebufferDimensions{65535, 1}));
}

TEST(Framebuffer, WriteRawRectNeedsTheWholeRectangleAndItsData) {
    Framebuffer fb(4, 2);
    const Bytes twoPixels = {10, 11, 12, 0, 20, 21, 22, 7};
    // Each bad call here is dropped whole, without an exception and without clipping. The
    // rectangle must lie inside the store and come with four bytes per pixel.
    fb.writeRawRect(1, 1, 2, 1, ByteView(twoPixels).first(7)); // one byte short
    fb.writeRawRect(3, 0, 2, 1, twoPixels);                    // one pixel past the right edge
    fb.writeRawRect(-1, 0, 2, 1, twoPixels);
    fb.writeRawRect(0, 0, 0, 1, twoPixels);
    EXPECT_EQ(render(fb), "....|....");
    EXPECT_EQ(fb.revision(), 0u);

    Bytes longer = twoPixels;
    longer.push_back(99); // extra bytes are ignored
    // The fourth byte of each pixel is not kept: 0 and 7 both give opaque A and B.
    fb.writeRawRect(1, 1, 2, 1, longer);
    EXPECT_EQ(render(fb), "....|.AB.");
    // Only the accepted write is counted.
    EXPECT_EQ(fb.revision(), 1u);
}

TEST(Framebuffer, CopyRectIsOverlapSafeBothWays) {
    Framebuffer down(2, 4);
    down.fillRect(0, 0, 2, 1, 10, 11, 12);
    down.fillRect(0, 1, 2, 1, 20, 21, 22);
    down.fillRect(0, 2, 2, 1, 30, 31, 32);
    const auto revision = down.revision();
    // The arguments are source x and y, then destination x and y, then width and height. Rows 0–2
    // move down to rows 1–3, so each row must be read before it is overwritten.
    down.copyRect(0, 0, 0, 1, 2, 3);
    EXPECT_EQ(render(down), "AA|AA|BB|CC");
    EXPECT_EQ(down.revision(), revision + 1);

    Framebuffer up(2, 4);
    up.fillRect(0, 1, 2, 1, 10, 11, 12);
    up.fillRect(0, 2, 2, 1, 20, 21, 22);
    up.fillRect(0, 3, 2, 1, 30, 31, 32);
    // Moving up, the last row keeps its old contents.
    up.copyRect(0, 1, 0, 0, 2, 3);
    EXPECT_EQ(render(up), "AA|BB|CC|CC");

    Framebuffer sideways(3, 1);
    sideways.fillRect(0, 0, 1, 1, 10, 11, 12);
    sideways.fillRect(1, 0, 1, 1, 20, 21, 22);
    // A at 0 and B at 1 shift right by one within a row. A plain left-to-right copy would smear A
    // over both and give AAA.
    sideways.copyRect(0, 0, 1, 0, 2, 1); // same row, overlapping
    EXPECT_EQ(render(sideways), "AAB");

    const auto before = sideways.revision();
    sideways.copyRect(0, 0, 2, 0, 2, 1); // destination one past the right edge
    sideways.copyRect(0, 0, 0, 0, 0, 1);
    EXPECT_EQ(render(sideways), "AAB");
    // Unlike fillRect, a copy that does not fit or has zero width is dropped and not counted.
    EXPECT_EQ(sideways.revision(), before);
}

TEST(Framebuffer, FillRectClipsAndCounts) {
    Framebuffer fb(3, 2);
    // A fill wholly outside the store still counts a revision, while a zero-width one does not.
    fb.fillRect(10, 10, 2, 2, 10, 11, 12);
    EXPECT_EQ(fb.revision(), 1u);
    fb.fillRect(0, 0, 0, 5, 10, 11, 12);
    EXPECT_EQ(fb.revision(), 1u);
    EXPECT_EQ(render(fb), "...|...");
    // This one is clipped to columns 0–1 of row 1.
    fb.fillRect(-1, 1, 3, 5, 20, 21, 22);
    // This one clips to column 2 of row 0. Its width is the int64 maximum, so x + w lies past the
    // int64 range, and the fill must still land.
    fb.fillRect(2, -5, std::numeric_limits<std::int64_t>::max(), 6, 10, 11, 12);
    EXPECT_EQ(render(fb), "..A|BB.");
    EXPECT_EQ(fb.revision(), 3u);
}

TEST(Framebuffer, PixelAndImageReads) {
    Framebuffer fb(2, 1);
    // Reads outside the store give nullopt instead of a pixel.
    EXPECT_EQ(fb.pixel(2, 0), std::nullopt);
    EXPECT_EQ(fb.pixel(0, -1), std::nullopt);
    // makeImage gives nothing when either side is zero.
    EXPECT_EQ(Framebuffer(0, 0).makeImage(), std::nullopt);
    EXPECT_EQ(Framebuffer(3, 0).makeImage(), std::nullopt);

    fb.fillRect(1, 0, 1, 1, 20, 21, 22);
    const auto image = fb.makeImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 1);
    // Two pixels of four bytes make 8 bytes per row.
    EXPECT_EQ(image->bytesPerRow, 8);
    // The unwritten pixel stays all zero. The filled one reads 14 15 16 ff: red, green, blue, then
    // alpha 255.
    EXPECT_EQ(hexString(image->pixels), "00000000141516ff");
}

// Tiles are 64 × 64, and each tile starts with its subencoding byte. 0 is raw, 1 is solid, 2–16 is
// a palette of that size with packed indices, 128 is plain RLE, and 130 and up is palette RLE with
// 128 fewer entries. A run length is the sum of its bytes plus one, and a byte of 255 means
// another follows. So 2 gives 3, and 255, 0 gives 256.
TEST(FramebufferZRLE, Subencodings) {
    // In the first palette case, 0x80 is 1000 0000, so only the first pixel takes entry 1 (B), and
    // 0xFF makes the second row all B. In the 4-bit case a 3-pixel row takes two bytes: 0x91 gives
    // entry 9, past the palette, so black, then B, and the next nibble gives A.
    const struct {
        const char* name;
        std::int64_t storeW, storeH;
        RFBRect rect;
        // In palette RLE, an index byte with the top bit set starts a run and a length follows;
        // without it the byte is one pixel. So 0x81, 3 is four B, and a plain 9 is one black
        // pixel, since entry 9 is past the palette.
        Z data;
        std::string expected;
    } cases[] = {
        {"raw", 8, 2, {0, 0, 8, 2}, Z{0, 'A', 'B', 'A', 'B', 'A', 'B', 'A', 'B'}.repeat('C', 8), "ABABABAB|CCCCCCCC"},
        {"solid", 8, 2, {0, 0, 8, 2}, Z{1, 'A'}, "AAAAAAAA|AAAAAAAA"},
        {"1-bit palette, first pixel entry 1", 8, 2, {0, 0, 8, 2}, Z{2, 'A', 'B', 0x80, 0xFF}, "BAAAAAAA|BBBBBBBB"},
        {"2-bit palette, index past the palette is black",
         8,
         2,
         {0, 0, 8, 2},
         Z{3, 'A', 'B', 'C', 0x1B, 0x1B, 0x00, 0x00},
         "ABCKABCK|AAAAAAAA"},
        {"4-bit palette, rows start on a new byte",
         3,
         2,
         {0, 0, 3, 2},
         Z{5, 'A', 'B', 'C', 'A', 'A', 0x01, 0x20, 0x91, 0x00},
         "ABC|KBA"},
        {"plain RLE runs, last cut to the tile",
         8,
         2,
         {0, 0, 8, 2},
         Z{128, 'A', 2, 'B', 4, 'C', 255, 0},
         "AAABBBBB|CCCCCCCC"},
        {"plain RLE 255,255,4 is cut; next tile follows; leftovers ignored",
         70,
         1,
         {0, 0, 70, 1},
         Z{128, 'A', 255, 255, 4, 1, 'B', 9, 9, 9},
         std::string(64, 'A') + "BBBBBB"},
        {"palette RLE: single, runs, index past palette is black",
         8,
         2,
         {0, 0, 8, 2},
         Z{131, 'A', 'B', 'C', 9, 0x81, 3, 0x82, 255, 10},
         "KBBBBCCC|CCCCCCCC"},
        {"palette RLE runs across rows of a tile narrower than the store, last ending at the tile's end",
         5,
         4,
         {0, 0, 3, 4},
         Z{130, 'A', 'B', 0x00, 0x81, 6, 0x80, 2, 0x81, 0},
         "ABB..|BBB..|BBA..|AAB.."},
        {"plain RLE runs across rows of a tile narrower than the store, last past the tile's end",
         5,
         4,
         {0, 0, 3, 4},
         Z{128, 'A', 0, 'B', 6, 'A', 2, 'B', 4},
         "ABB..|BBB..|BBA..|AAB.."},
        {"palette RLE runs across rows of a tile cut by the left edge",
         5,
         4,
         {-1, 0, 3, 4},
         Z{130, 'A', 'B', 0x00, 0x81, 6, 0x80, 2, 0x81, 0},
         "BB...|BB...|BA...|AB..."},
        {"rectangle hanging over the left edge",
         4,
         1,
         {-62, 0, 66, 1},
         Z{0}.repeat('C', 62).then(Z{'A', 'B', 1, 'A'}),
         "ABAA"},
        {"1-bit palette over the left edge, cut inside an index byte",
         16,
         1,
         {-5, 0, 21, 1},
         Z{2, 'A', 'B', 0x05, 0xF0, 0xA8},
         "BABBBBBAAAABABAB"},
        {"rectangle hanging over the right edge",
         4,
         1,
         {2, 0, 66, 1},
         Z{0, 'A', 'B'}.repeat('C', 62).then(Z{1, 'C'}),
         "..AB"},
        {"rectangle hanging over the top and bottom",
         2,
         1,
         {0, -1, 2, 3},
         Z{128, 'C', 1, 'A', 0, 'B', 0, 'C', 1},
         "AB"},
        {"rectangle wholly outside", 2, 1, {5, 5, 70, 1}, Z{0}.repeat('A', 64).then(Z{1, 'B'}), ".."},
        // Rows whose width is no multiple of the pixels per index byte: each
        // row's last byte holds padding that must not reach the next row.
        {"1-bit palette, 11-pixel rows",
         11,
         2,
         {0, 0, 11, 2},
         Z{2, 'A', 'B', 0xAA, 0xFF, 0x55, 0x00},
         "BABABABABBB|ABABABABAAA"},
        {"2-bit palette, 5-pixel rows, index past the palette is black",
         5,
         2,
         {0, 0, 5, 2},
         Z{3, 'A', 'B', 'C', 0x1B, 0x6F, 0xE4, 0x00},
         "ABCKB|KCBAA"},
        {"4-bit palette, tile cut by the right edge",
         2,
         2,
         {0, 0, 3, 2},
         Z{5, 'A', 'B', 'C', 'A', 'A', 0x12, 0xFF, 0x21, 0x0F},
         "BC|CB"},
        // Runs longer than one store block, each followed by other pixels
        // that must overwrite whatever the run's last block spilled.
        {"palette RLE runs of 9, 17 and 20 between single pixels",
         50,
         1,
         {0, 0, 50, 1},
         Z{130, 'A', 'B', 0x80, 8, 0x01, 0x80, 16, 0x01, 0x80, 19, 0x01, 0x01},
         std::string(9, 'A') + "B" + std::string(17, 'A') + "B" + std::string(20, 'A') + "BB"},
        {"plain RLE run of 21 then a single pixel, in a tile of three rows",
         8,
         3,
         {0, 0, 8, 3},
         Z{128, 'C', 20, 'B', 0, 'A', 1},
         "CCCCCCCC|CCCCCCCC|CCCCCBAA"},
    };
    // Each case gets a fresh store, so '.' marks pixels the rectangle never reached, as where it
    // hangs over an edge.
    for (const auto& c : cases) {
        Framebuffer fb(c.storeW, c.storeH);
        EXPECT_EQ(zrleFailure(fb, c.rect, c.data.bytes), "") << c.name;
        EXPECT_EQ(render(fb), c.expected) << c.name;
        // One successful rectangle counts one revision however many tiles it spans.
        EXPECT_EQ(fb.revision(), 1u) << c.name;
    }
}

TEST(FramebufferZRLE, FailuresNameTheirCause) {
    const std::string eofStream = "Unexpected EOF in ZRLE stream";
    const std::string eofCPixel = "Unexpected EOF reading ZRLE CPIXEL";
    // Each case is decoded into an 8 × 2 rectangle. The message tells an early end inside a CPIXEL
    // apart from one anywhere else. Subencoding 129, between plain and palette RLE, is rejected
    // like 17 and 127.
    const struct {
        const char* name;
        Z data;
        std::string text;
    } cases[] = {
        {"no subencoding byte", Z{}, eofStream},
        {"subencoding 17", Z{17}, "Invalid ZRLE subencoding 17"},
        {"subencoding 127", Z{127, 0, 0, 0}, "Invalid ZRLE subencoding 127"},
        {"subencoding 129", Z{129, 'A', 0}, "Invalid ZRLE subencoding 129"},
        {"raw cut inside a CPIXEL", Z{0}.repeat('A', 15).then(Z{1, 2}), eofCPixel},
        {"solid cut inside its CPIXEL", Z{1, 1, 2}, eofCPixel},
        {"palette entry missing", Z{3, 'A', 'B'}, eofCPixel},
        {"packed index byte missing", Z{2, 'A', 'B', 0x80}, eofStream},
        {"plain RLE under 3 bytes", Z{128, 1, 2}, eofCPixel},
        {"plain RLE CPIXEL without length", Z{128, 'A'}, eofStream},
        {"plain RLE length ends on 255", Z{128, 'A', 255}, eofStream},
        {"palette RLE palette missing", Z{131, 'A', 'B'}, eofCPixel},
        {"palette RLE index byte missing", Z{130, 'A', 'B', 0x01}, eofStream},
        {"palette RLE run without length", Z{130, 'A', 'B', 0x80}, eofStream},
        {"palette RLE length ends on 255", Z{130, 'A', 'B', 0x80, 255}, eofStream},
    };
    for (const auto& c : cases) {
        Framebuffer fb(8, 2);
        EXPECT_EQ(zrleFailure(fb, {0, 0, 8, 2}, c.data.bytes), c.text) << c.name;
        // A failed decode counts no revision.
        EXPECT_EQ(fb.revision(), 0u) << c.name;
    }
}

TEST(FramebufferZRLE, FailureKeepsEarlierPixelsAndRevision) {
    Framebuffer fb(130, 1);
    const Z data = Z{1, 'A', 0, 'B', 'C'}.then(Z{1}); // second tile: raw, two whole pixels, then one byte
    EXPECT_EQ(zrleFailure(fb, {0, 0, 130, 1}, data.bytes), "Unexpected EOF reading ZRLE CPIXEL");
    // Pixels are written as the decoder goes. The 64 A of the solid tile and the B and C of the
    // raw tile remain, and the rest of the second tile stays unwritten.
    EXPECT_EQ(render(fb), std::string(64, 'A') + "BC" + std::string(64, '.'));
    EXPECT_EQ(fb.revision(), 0u);
}

TEST(FramebufferZRLE, RunsAndPackedRowsBeforeAShortEndStay) {
    const struct {
        const char* name;
        Z data;
        std::string text;
        std::string expected;
    } cases[] = {
        {"palette RLE run across a row, then a run without its length", Z{130, 'A', 'B', 0x81, 9, 0x80},
         "Unexpected EOF in ZRLE stream", "BBBBBBBB|BB......"},
        {"plain RLE, one run, then a CPIXEL cut short", Z{128, 'A', 10, 1, 2}, "Unexpected EOF reading ZRLE CPIXEL",
         "AAAAAAAA|AAA....."},
        {"2-bit palette, second row cut after one byte", Z{3, 'A', 'B', 'C', 0x55, 0x55, 0xAA},
         "Unexpected EOF in ZRLE stream", "BBBBBBBB|CCCC...."},
    };
    for (const auto& c : cases) {
        Framebuffer fb(8, 2);
        EXPECT_EQ(zrleFailure(fb, {0, 0, 8, 2}, c.data.bytes), c.text) << c.name;
        EXPECT_EQ(render(fb), c.expected) << c.name;
    }
}

TEST(FramebufferZRLE, EmptyRectanglesOnlyCount) {
    Framebuffer fb(2, 2);
    // With zero height or zero width no data is needed; nothing is drawn, yet each call counts.
    fb.decodeZRLE({0, 0, 5, 0}, {});
    fb.decodeZRLE({0, 0, 0, 5}, {});
    EXPECT_EQ(fb.revision(), 2u);
    EXPECT_EQ(render(fb), "..|..");
}

} // namespace

namespace {

// Readers on other threads never see a ZRLE rectangle half written.
TEST(FramebufferZRLE, ReadersSeeWholeRectangles) {
    constexpr std::int64_t kSize = 256; // 4 × 4 tiles
    Framebuffer fb(kSize, kSize);
    // Makes every pixel opaque black before the reader starts, and adds the one revision that
    // brings the final count to 101.
    fb.resize(kSize, kSize);
    std::vector<Bytes> frames;
    for (char color : {'A', 'B'}) {
        // Each frame is 16 solid tiles of four bytes each, painting the whole 256 × 256 rectangle
        // in one colour.
        Z frame{};
        for (int tile = 0; tile < 16; ++tile) {
            frame.then(Z{1, color});
        }
        frames.push_back(frame.bytes);
    }
    std::atomic<int> mixed = 0;
    {
        // The destructor stops and joins the reader, also when a decode throws.
        std::jthread reader([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                fb.withUnsafePixelBytes([&](std::int64_t, std::int64_t, ByteView pixels) {
                    for (std::size_t i = 0; i < pixels.size(); i += 4) {
                        // Only the red byte is compared. Black, A and B have reds 0, 10 and 20, so
                        // a store caught mid-decode shows two values.
                        if (pixels[i] != pixels[0]) {
                            ++mixed;
                            return;
                        }
                    }
                });
                std::this_thread::sleep_for(std::chrono::microseconds(50)); // let the writer in
            }
        });
        // The frames alternate, so every decode changes every pixel.
        for (int i = 0; i < 100; ++i) {
            fb.decodeZRLE({0, 0, kSize, kSize}, frames[static_cast<std::size_t>(i % 2)]);
        }
    }
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(fb.revision(), 101u);
}

// A server streaming large CopyRects keeps the receive thread painting back to
// back; a viewer asking for the revision gets its turn after the paint in
// progress, not after the whole run.
TEST(Framebuffer, AReaderWaitsBehindOnePaintNotARunOfThem) {
    using namespace std::chrono;
    // 2048 × 2048 × 4 bytes is 16 MiB, so one copy takes a measurable time.
    constexpr std::int64_t kSize = 2048;
    Framebuffer fb(kSize, kSize);
    fb.resize(kSize, kSize);
    std::atomic<bool> readerDone = false;
    std::atomic<int> paints = 0;
    std::atomic<steady_clock::rep> longestPaint = 0;
    std::jthread writer([&] {
        // The bound only keeps a starved reader from waiting for ever; such a
        // reader waits seconds, far past the limit below.
        const auto until = steady_clock::now() + 20s;
        while (!readerDone && steady_clock::now() < until) {
            const auto start = steady_clock::now();
            // Shifts every row but the top one up by one row, an overlapping copy of nearly the
            // whole store.
            fb.copyRect(0, 1, 0, 0, kSize, kSize - 1);
            const auto took = (steady_clock::now() - start).count();
            // Durations are kept as raw tick counts so they fit a std::atomic. Only this thread
            // writes it.
            longestPaint = std::max(longestPaint.load(), took);
            ++paints;
        }
    });
    // Waits until the writer is looping, so the reads below meet paints in progress.
    while (paints < 2) {
        std::this_thread::sleep_for(1ms);
    }
    steady_clock::duration longestWait{};
    for (int i = 0; i < 20; ++i) {
        const auto start = steady_clock::now();
        (void)fb.revision();
        longestWait = std::max(longestWait, steady_clock::now() - start);
        std::this_thread::sleep_for(2ms);
    }
    readerDone = true;
    // The writer is joined before longestPaint is read, so the last paint's time is included.
    writer.join();
    const steady_clock::duration paint{longestPaint.load()};
    // Ten of the longest paints plus a second leaves room for scheduling. A reader kept out for a
    // whole run of paints would wait far longer, up to the writer's 20 s bound.
    EXPECT_LT(longestWait, 10 * paint + 1s)
        << "longest paint " << duration_cast<microseconds>(paint).count() << " us, longest wait "
        << duration_cast<microseconds>(longestWait).count() << " us";
}

} // namespace
