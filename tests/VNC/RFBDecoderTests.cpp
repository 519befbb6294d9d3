// The per-encoding decoders and the buffered reader, on byte buffers.
#include "RFBScriptedServer.hpp"

#include "Transport/LoopbackByteTransport.hpp"
#include "VNC/CopyRectDecoder.hpp"
#include "VNC/HextileDecoder.hpp"
#include "VNC/RFBInputStream.hpp"
#include "VNC/RawDecoder.hpp"
#include "VNC/RichCursorDecoder.hpp"
#include "VNC/ZRLEDecoder.hpp"
#include "VNC/ZlibDecoder.hpp"
#include "VNC/ZlibStreamDeflater.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

// Appended after each decoder's input. Reading it back right after decoding proves the decoder
// neither stopped short nor read into bytes that are not its own.
constexpr std::uint8_t kSentinel = 0xA5;

// Decodes `data` followed by a sentinel byte and checks that the decoder
// consumed exactly what it reports, ending at the sentinel.
std::int64_t decodeExactly(const Bytes& data, const std::function<std::int64_t(RFBInputStream&)>& decode) {
    // The sentinel is the only byte after the data. An over-read consumes it or throws on the
    // empty stream, and an under-read leaves a data byte for the check below.
    const Bytes stream = concat({data, Bytes{kSentinel}});
    RFBInputStream in(stream);
    const auto consumed = decode(in);
    // The decoder's reported count must match the input length exactly, not just the bytes it
    // happened to take from the stream.
    EXPECT_EQ(static_cast<std::size_t>(consumed), data.size());
    EXPECT_EQ(in.readU8(0s), kSentinel) << "the decoder stopped where its data ends";
    return consumed;
}

// Returns the LumarestError description, or an empty string when decoding finishes normally. Both
// a stream that ends early and a decoder's own RFBError come back here as text, so tests can
// compare the exact message.
std::string failureOf(const Bytes& data, const std::function<void(RFBInputStream&)>& decode) {
    RFBInputStream in(data);
    try {
        decode(in);
    } catch (const LumarestError& error) {
        return error.description();
    }
    return {};
}

// A framebuffer as the session sizes it: resized, so opaque black.
struct Opaque : Framebuffer {
    // Built at 0 × 0 and then resized, so an untouched store reports revision 1 in these tests,
    // and each painted rectangle raises it to 2.
    Opaque(std::int64_t width, std::int64_t height) : Framebuffer(0, 0) { resize(width, height); }
};

// Multi-byte fields are big-endian: bytes 0x01, 0x02 read as 0x0102. The eight bytes are used up
// as 1 + 2 + 4 + 1, so the last read finds nothing and throws TransportError.
TEST(RFBInputStream, FieldsFromMemoryAndACutShortStreamEndsLikeAClosedConnection) {
    const Bytes bytes{1, 0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0, 9};
    RFBInputStream in(bytes);
    EXPECT_EQ(in.readU8(0s), 1);
    EXPECT_EQ(in.readU16(0s), 0x0102);
    EXPECT_EQ(in.readU32(0s), 0xA0B0C0D0u);
    EXPECT_EQ(in.peek(1, 0s)[0], 9) << "peek does not consume";
    EXPECT_EQ(in.read(1, 0s)[0], 9);
    EXPECT_THROW(in.readU8(0s), TransportError);
}

// Tracks the read position across calls. After read(3) it is at 3, so peek's last byte is sent[3 +
// 1499999]; readInto ends at 1000002; discard moves to 2000003. The data arrives in 100000-byte
// pieces, so every step must refill across many of them.
TEST(RFBInputStream, RefillsAcrossPiecesReadsIntoTheCallersMemoryAndDiscards) {
    auto [near, far] = LoopbackByteTransport::makePair();
    Bytes sent(3 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The value changes with the position and gains an extra step every 1000 bytes, so reading
        // from a wrong offset would show up in the checks.
        sent[i] = static_cast<std::uint8_t>(i * 7 + i / 1000);
    }
    for (std::size_t at = 0; at < sent.size(); at += 100000) {
        far->send(ByteView(sent).subspan(at, std::min<std::size_t>(100000, sent.size() - at)));
    }
    RFBInputStream in(*near);
    EXPECT_EQ(in.read(3, 1s)[2], sent[2]);
    const auto wide = in.peek(1500000, 1s); // more than the buffer held: it grows
    EXPECT_EQ(wide[1499999], sent[1500002]);
    Bytes into(1000000);
    in.readInto(into, 1s);
    EXPECT_EQ(into.back(), sent[1000002]);
    in.discard(1000000, 1s);
    EXPECT_EQ(in.readU8(1s), sent[2000003]);
    far->close();
    // After readU8 the position is 2000004, leaving about 1.15 million bytes. Discarding the full
    // 3 MiB with the peer closed runs out and must throw.
    EXPECT_THROW(in.discard(sent.size(), 1s), TransportError);
}

// On an 8 × 4 store, (6, 2, 2, 2) covers x 6–7 and y 2–3, the last pixel. (7, 0, 2, 1) reaches x =
// 8 and (0, 3, 1, 2) reaches y = 4, so their pixels are still consumed but nothing is painted.
TEST(RFBDecoders, RawRectanglesInsideAtAndPastTheEdges) {
    const struct {
        RFBRect rect;
        bool painted;
    } cases[] = {
        {{0, 0, 2, 2}, true},  {{6, 2, 2, 2}, true},  // at the bottom-right corner
        {{7, 0, 2, 1}, false}, {{0, 3, 1, 2}, false}, // one past the right, the bottom edge: read, not painted
        {{0, 0, 0, 5}, false},                        // no area: nothing read
    };
    for (const auto& c : cases) {
        // Labels each case by x * 100 + y, for example 602 for the rectangle at (6, 2).
        SCOPED_TRACE(c.rect.x * 100 + c.rect.y);
        Opaque fb(8, 4);
        // Four bytes per pixel, so a 2 × 2 rectangle needs 16 bytes. The zero-area case gets an
        // empty buffer and must read nothing.
        const auto data = solidPixels(static_cast<std::size_t>(c.rect.width * c.rect.height), 1, 2, 3);
        decodeExactly(data, [&](RFBInputStream& in) { return RawDecoder::decode(in, fb, c.rect); });
        EXPECT_EQ(fb.revision(), c.painted ? 2u : 1u);
        if (c.painted) {
            // The last pixel of the rectangle has the given colour with full alpha, because the
            // store is opaque.
            EXPECT_EQ(fb.pixel(c.rect.x + c.rect.width - 1, c.rect.y + c.rect.height - 1),
                      (FramebufferPixel{1, 2, 3, 255}));
        }
    }
    Opaque fb(8, 4);
    // Three pixels are 12 bytes, but a 2 × 2 raw rectangle needs 16. The stream runs dry and
    // reports it as a closed connection.
    EXPECT_EQ(failureOf(solidPixels(3, 1, 1, 1),
                        [&](RFBInputStream& in) {
                            RawDecoder::decode(in, fb, {0, 0, 2, 2});
                        }),
              "The remote host closed the connection.");
}

// The four CopyRect bytes are a big-endian source x and y, here (0, 0). The 1 × 1 copy to (3, 3)
// carries the 9, 9, 9 pixel. The 2 × 1 copy reaches x = 4 on a 4-wide store, so it still reads its
// source but leaves the revision unchanged.
TEST(RFBDecoders, CopyRectReadsItsSourceAndCopiesOnlyWhollyInside) {
    Opaque fb(4, 4);
    fb.fillRect(0, 0, 1, 1, 9, 9, 9);
    decodeExactly({0, 0, 0, 0}, [&](RFBInputStream& in) { return CopyRectDecoder::decode(in, fb, {3, 3, 1, 1}); });
    EXPECT_EQ(fb.pixel(3, 3), (FramebufferPixel{9, 9, 9, 255}));
    const auto revision = fb.revision();
    decodeExactly({0, 0, 0, 0}, [&](RFBInputStream& in) { return CopyRectDecoder::decode(in, fb, {3, 3, 2, 1}); });
    EXPECT_EQ(fb.revision(), revision);
}

TEST(RFBDecoders, HextileTilesColoursEdgesAndCutShortData) {
    // 20 × 18 at (10, 10) on a 28 × 27 store: four tiles, those on the right and bottom partly off the store.
    const Bytes tiles = concat({
        Bytes{2, 10, 20, 30, 0},                                  // background only
        Bytes{4 | 8, 1, 1, 1, 0, 1, 0x00, 0x30},                  // foreground subrect 4 × 1, background kept
        concat({Bytes{1}, solidPixels(16 * 2, 7, 7, 7)}),         // raw 16 × 2, its second row off the store
        Bytes{2 | 8 | 16, 0, 0, 0, 0, 1, 5, 6, 7, 0, 0x00, 0x11}, // coloured subrect 2 × 2, clipped
    });
    Opaque fb(28, 27);
    // The 16 × 16 tiles start at (10, 10), (26, 10), (10, 26) and (26, 26), giving sizes 16 × 16,
    // 4 × 16, 16 × 2 and 4 × 2. Only x up to 27 and y up to 26 lie on the store.
    decodeExactly(tiles, [&](RFBInputStream& in) { return HextileDecoder::decode(in, fb, {10, 10, 20, 18}); });
    EXPECT_EQ(fb.pixel(10, 10), (FramebufferPixel{10, 20, 30, 255}));
    // Subrect bytes 0x00 and 0x30 give offset (0, 0) and size (3 + 1) × (0 + 1) = 4 × 1. At tile
    // (26, 10) this covers x 26–29, and only 26–27 are painted.
    EXPECT_EQ(fb.pixel(27, 10), (FramebufferPixel{1, 1, 1, 255}));
    // The second tile named no background, so it keeps the first tile's colour for pixels outside
    // its subrect.
    EXPECT_EQ(fb.pixel(26, 11), (FramebufferPixel{10, 20, 30, 255}));
    EXPECT_EQ(fb.pixel(10, 26), (FramebufferPixel{0, 0, 0, 255})) << "a raw tile not wholly on the store is dropped";
    // Size byte 0x11 gives a 2 × 2 subrect at (26, 26). Row 27 is off the store, so only row 26
    // shows the 5, 6, 7 colour.
    EXPECT_EQ(fb.pixel(27, 26), (FramebufferPixel{5, 6, 7, 255}));
    EXPECT_EQ(fb.pixel(28, 10), std::nullopt);

    // A cut of 7 leaves the first tile whole plus two bytes of the second. Revision 1 shows that
    // even that whole tile is not painted when the rectangle's data is short.
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, tiles.size() - 1}) {
        Opaque short_(28, 27);
        EXPECT_EQ(failureOf(Bytes(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(cut)),
                            [&](RFBInputStream& in) {
                                HextileDecoder::decode(in, short_, {10, 10, 20, 18});
                            }),
                  "The remote host closed the connection.");
        EXPECT_EQ(short_.revision(), 1u) << "nothing of a rectangle whose data is short is painted";
    }
}

TEST(RFBDecoders, ZlibAndZRLEConsumeTheirDataEvenWithoutAnInflater) {
    ZlibStreamDeflater deflater(-1);
    // Zlib data is framed as a four-byte big-endian length followed by the compressed bytes.
    const auto framed = [&](const Bytes& plain) {
        const auto compressed = deflater.compress(plain);
        Bytes out;
        appendBigEndian(out, static_cast<std::uint32_t>(compressed.size()));
        out.insert(out.end(), compressed.begin(), compressed.end());
        return out;
    };
    Opaque fb(8, 8);
    // Each encoding gets its own inflater, paired with its own deflater, because each deflater
    // keeps one continuous stream.
    ZlibStreamInflater inflater;
    decodeExactly(framed(solidPixels(4, 4, 5, 6)), [&](RFBInputStream& in) {
        return ZlibDecoder::decode(in, fb, {6, 6, 2, 2}, &inflater);
    });
    EXPECT_EQ(fb.pixel(7, 7), (FramebufferPixel{4, 5, 6, 255}));

    ZlibStreamDeflater zrle(-1);
    // As ZRLE tile data this is one tile of subencoding 1 and a three-byte pixel. It fills the
    // whole 3 × 3 rectangle, so pixel (2, 2) gets 8, 9, 10.
    const auto tiles = zrle.compress(Bytes{1, 8, 9, 10});
    Bytes zrleData;
    appendBigEndian(zrleData, static_cast<std::uint32_t>(tiles.size()));
    zrleData.insert(zrleData.end(), tiles.begin(), tiles.end());
    ZlibStreamInflater zrleInflater;
    decodeExactly(zrleData, [&](RFBInputStream& in) {
        return ZRLEDecoder::decode(in, fb, {0, 0, 3, 3}, &zrleInflater);
    });
    EXPECT_EQ(fb.pixel(2, 2), (FramebufferPixel{8, 9, 10, 255}));

    // A length of 2, two data bytes, then the sentinel.
    const Bytes someData = concat({Bytes{0, 0, 0, 2}, Bytes{1, 2}, Bytes{kSentinel}});
    RFBInputStream in(someData);
    EXPECT_THROW(ZlibDecoder::decode(in, fb, {0, 0, 1, 1}, nullptr), RFBError);
    EXPECT_EQ(in.readU8(0s), kSentinel) << "the data was consumed before the inflater was missed";
    EXPECT_EQ(failureOf(someData,
                        [&](RFBInputStream& s) {
                            ZRLEDecoder::decode(s, fb, {0, 0, 1, 1}, nullptr);
                        }),
              "Framebuffer decompression error: Missing ZRLE inflater");
    // The frame claims 9 bytes but holds 1. The read fails before the missing inflater is noticed,
    // which shows the data is read before the inflater is checked.
    EXPECT_EQ(failureOf({0, 0, 0, 9, 1},
                        [&](RFBInputStream& s) {
                            ZRLEDecoder::decode(s, fb, {0, 0, 1, 1}, nullptr);
                        }),
              "The remote host closed the connection.");
}

TEST(RFBDecoders, RichCursorMaskAndCutShortData) {
    std::int64_t bytesRead = 0;
    // Six 3 × 2 pixels, then one mask byte per row, because (3 + 7) / 8 = 1. Byte 0xA0 sets bits
    // for columns 0 and 2 of row 0, and 0x40 sets column 1 of row 1.
    const Bytes data = concat({solidPixels(3 * 2, 1, 2, 3), Bytes{0xA0, 0x40}});
    RemoteCursor cursor;
    decodeExactly(data, [&](RFBInputStream& in) {
        cursor = RichCursorDecoder::decode(in, {5, 6, 3, 2}, bytesRead);
        return bytesRead;
    });
    // The rectangle's x and y become the hotspot.
    EXPECT_EQ(cursor.hotspotX, 5);
    // Output is four bytes per pixel with alpha at index 3. Alphas at 3, 7 and 11 are row 0,
    // columns 0–2, and 19 is row 1, column 1, matching the mask bits.
    EXPECT_EQ(cursor.pixels[3], 255);
    EXPECT_EQ(cursor.pixels[7], 0);
    EXPECT_EQ(cursor.pixels[11], 255);
    EXPECT_EQ(cursor.pixels[19], 255);
    // Dropping the last mask byte leaves row 1 short, and the decoder reports a closed connection.
    EXPECT_EQ(failureOf(Bytes(data.begin(), data.end() - 1),
                        [&](RFBInputStream& in) {
                            RichCursorDecoder::decode(in, {0, 0, 3, 2}, bytesRead);
                        }),
              "The remote host closed the connection.");
}

} // namespace
