/*
 * Drives RFBClient's receive loop from RFBScriptedServer, a scripted server end: each test has the
 * server send hand-built RFB bytes (update headers, rectangle headers, encoded payloads) and then
 * checks the client's events, framebuffer pixels, metrics and the requests it sends back. The
 * fixture connects without authentication at 64×48, and each finished framebuffer update is
 * followed by an incremental request for the whole framebuffer, which sendUpdate reads to keep the
 * script in step. A table of malformed messages checks the exact reason the session ends with and
 * that the client falls silent afterwards. The remaining tests bound what a hostile server can
 * cost in memory, time and unread events, and check that teardown reports a disconnect once.
 */
#include "RFBScriptedServer.hpp"

#include "VNC/Framebuffer.hpp"
#include "VNC/ZlibStreamDeflater.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// GCC defines __SANITIZE_THREAD__; Clang is asked through __has_feature, which is tested in a
// nested #if because a compiler lacking it could not parse the call.
#define LUMAREST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMAREST_THREAD_SANITIZER 1
#endif
#endif
#ifndef LUMAREST_THREAD_SANITIZER
#define LUMAREST_THREAD_SANITIZER 0
#endif

namespace {

// Every incremental request the fixture expects covers exactly this 64×48 framebuffer.
constexpr std::uint16_t fbWidth = 64;
constexpr std::uint16_t fbHeight = 48;

class RFBClientReceiveLoop : public ::testing::Test {
protected:
    void SetUp() override { server.connectNone(fbWidth, fbHeight); }

    // Sends one update and reads the request that follows it.
    void sendUpdate(const Bytes& update) {
        server.send(update);
        // Reading the request proves the client finished the update and keeps the next scripted
        // read aligned.
        server.expectIncrementalRequest(fbWidth, fbHeight);
    }

    FramebufferPixel pixelAt(std::int64_t x, std::int64_t y) {
        // The fallback {1, 2, 3, 4} has alpha 4, while every decoded pixel in these tests has
        // alpha 255, so a read outside the framebuffer shows up as a mismatch.
        return server.client->framebuffer()->pixel(x, y).value_or(FramebufferPixel{1, 2, 3, 4});
    }

    RFBScriptedServer server;
};

} // namespace

TEST_F(RFBClientReceiveLoop, EmptyUpdateCountsAsAFrameAndAsksForTheNext) {
    // An empty update is only its 4-byte header, which is the whole byte count checked below.
    sendUpdate(updateHeader(0));
    // Bell proves the update was finished without a framebufferUpdated event.
    server.send(Bytes{2});
    server.nextEventAs<RemoteSessionBell>();
    const auto metrics = server.client->currentMetrics();
    EXPECT_EQ(metrics.totalFrames, 1);
    EXPECT_EQ(metrics.bytesReceived, 4);
    ASSERT_TRUE(metrics.lastFrameLatencyMs.has_value()) << "measured from the request sent by connect";
    EXPECT_GE(*metrics.lastFrameLatencyMs, 0.0);
}

TEST_F(RFBClientReceiveLoop, RawCopyRectAndByteCount) {
    const auto pixels = solidPixels(4 * 2, 10, 20, 30);
    sendUpdate(concat({updateHeader(3),
                       rectHeader(1, 1, 4, 2, 0),
                       pixels,
                       rectHeader(20, 20, 4, 2, 1),
                       {0, 1, 0, 1},
                       // Past the right edge: read, not painted, still reported.
                       rectHeader(62, 0, 4, 1, 0),
                       solidPixels(4, 1, 1, 1)}));
    const auto updated = server.nextEventAs<RemoteSessionFramebufferUpdated>();
    // The rectangle reaching past the right edge is still listed as dirty.
    EXPECT_EQ(updated.dirtyRects, (std::vector<RFBRect>{{1, 1, 4, 2}, {20, 20, 4, 2}, {62, 0, 4, 1}}));
    EXPECT_EQ(pixelAt(1, 1), (FramebufferPixel{10, 20, 30, 255}));
    // The CopyRect source (1, 1) maps (23, 21) back to (4, 2), inside the first raw rectangle, so
    // the copied colour is that rectangle's.
    EXPECT_EQ(pixelAt(23, 21), (FramebufferPixel{10, 20, 30, 255}));
    // The overhanging rectangle is not painted at all, so even column 63, inside the framebuffer,
    // keeps its black.
    EXPECT_EQ(pixelAt(63, 0), (FramebufferPixel{0, 0, 0, 255}));
    // 4 update header + 12 rect header + 32 raw bytes (4×2 pixels, 4 bytes each) + 12 + 4 CopyRect
    // source + 12 + 16 raw bytes for 4×1.
    EXPECT_EQ(server.client->currentMetrics().bytesReceived, 4 + 12 + 32 + 12 + 4 + 12 + 16);
}

TEST_F(RFBClientReceiveLoop, ZlibAndZRLEShareOneStreamEachAcrossRectangles) {
    // -1 is zlib's default compression level; one deflater per stream, so later data depends on
    // what was compressed before it.
    ZlibStreamDeflater zlib(-1);
    ZlibStreamDeflater zrle(-1);
    // Prefixes the compressed bytes with their 4-byte big-endian length.
    const auto compressed = [](ZlibStreamDeflater& d, const Bytes& data) {
        const auto out = d.compress(data);
        Bytes framed;
        appendBigEndian(framed, static_cast<std::uint32_t>(out.size()));
        framed.insert(framed.end(), out.begin(), out.end());
        return framed;
    };
    // A zero-area zlib rectangle still feeds its stream, keeping it in step.
    sendUpdate(concat({updateHeader(2), rectHeader(0, 0, 0, 0, 6), compressed(zlib, solidPixels(3, 9, 9, 9)),
                       rectHeader(0, 0, 2, 2, 6), compressed(zlib, solidPixels(4, 50, 60, 70))}));
    server.nextEventAs<RemoteSessionFramebufferUpdated>();
    EXPECT_EQ(pixelAt(1, 1), (FramebufferPixel{50, 60, 70, 255}));

    // ZRLE: a solid tile (subencoding 1 and one 3-byte CPIXEL), twice on the same stream.
    sendUpdate(concat({updateHeader(1), rectHeader(10, 10, 5, 5, 16), compressed(zrle, Bytes{1, 1, 2, 3})}));
    server.nextEventAs<RemoteSessionFramebufferUpdated>();
    // This data comes from the same deflate stream as the previous ZRLE rectangle, so it decodes
    // only if the client kept its inflater between updates.
    sendUpdate(concat({updateHeader(1), rectHeader(30, 30, 2, 2, 16), compressed(zrle, Bytes{1, 4, 5, 6})}));
    server.nextEventAs<RemoteSessionFramebufferUpdated>();
    EXPECT_EQ(pixelAt(14, 14), (FramebufferPixel{1, 2, 3, 255}));
    EXPECT_EQ(pixelAt(31, 31), (FramebufferPixel{4, 5, 6, 255}));
}

TEST_F(RFBClientReceiveLoop, HextileTilesKeepColoursAndSubrectsReachPastTheTile) {
    // Tile 1 (x 0..15): background red, no subrects. Tile 2 (x 16..31): only
    // foreground and subrects, so it is first painted with the kept background.
    const Bytes tile1{2, 0, 0, 200, 0};
    // Subencoding 4|8 gives a foreground {0, 255, 0}, then one subrect with xy 0x00 and wh 0x00: a
    // single pixel at the tile's origin, (16, 0).
    const Bytes tile2{4 | 8, 0, 255, 0, 0, 1, 0x00, 0x00};
    sendUpdate(concat({updateHeader(1), rectHeader(0, 0, 32, 16, 5), tile1, tile2}));
    server.nextEventAs<RemoteSessionFramebufferUpdated>();
    EXPECT_EQ(pixelAt(5, 5), (FramebufferPixel{0, 0, 200, 255}));
    EXPECT_EQ(pixelAt(20, 5), (FramebufferPixel{0, 0, 200, 255}));
    EXPECT_EQ(pixelAt(16, 0), (FramebufferPixel{0, 255, 0, 255}));

    // First tile of a rectangle: black background; xy F0, wh F0 paints 16 pixels from column 15.
    const Bytes solo{8, 1, 0xF0, 0xF0};
    sendUpdate(concat({updateHeader(1), rectHeader(0, 32, 16, 16, 5), solo}));
    server.nextEventAs<RemoteSessionFramebufferUpdated>();
    EXPECT_EQ(pixelAt(0, 32), (FramebufferPixel{0, 0, 0, 255}));
    // Columns 15 to 30 are painted and column 31 is not, so the subrect runs past the tile's right
    // edge at column 15.
    EXPECT_EQ(pixelAt(15, 32), (FramebufferPixel{255, 255, 255, 255}));
    EXPECT_EQ(pixelAt(30, 32), (FramebufferPixel{255, 255, 255, 255}));
    EXPECT_EQ(pixelAt(31, 32), (FramebufferPixel{0, 0, 0, 255}));

    // Raw tile, then coloured subrects.
    const Bytes raw = concat({Bytes{1}, solidPixels(4, 7, 8, 9)});
    // 2|8|16: background {1, 1, 1}, one subrect with its own colour {40, 41, 42}, xy 0x11 placing
    // it at (1, 1) of the tile, wh 0x00 making it 1×1.
    const Bytes coloured{2 | 8 | 16, 1, 1, 1, 0, 1, 40, 41, 42, 0, 0x11, 0x00};
    sendUpdate(concat({updateHeader(2), rectHeader(40, 0, 2, 2, 5), raw, rectHeader(40, 10, 2, 2, 5), coloured}));
    server.nextEventAs<RemoteSessionFramebufferUpdated>();
    EXPECT_EQ(pixelAt(41, 1), (FramebufferPixel{7, 8, 9, 255}));
    EXPECT_EQ(pixelAt(41, 11), (FramebufferPixel{40, 41, 42, 255}));
    EXPECT_EQ(pixelAt(40, 11), (FramebufferPixel{1, 1, 1, 255}));
}

TEST_F(RFBClientReceiveLoop, RichCursorAppliesTheMask) {
    // 10 × 2: 80 pixel bytes and 2 mask bytes per row.
    Bytes pixels = solidPixels(20, 1, 2, 3);
    // The fourth byte of the first pixel sits in the alpha position, which the mask overrides.
    pixels[3] = 200; // ignored: the mask decides
    // Two mask bytes per row for 10 columns. Row 0: 0xFF, 0xC0 sets all 10 bits. Row 1: 0x00, 0x40
    // sets only column 9, leaving column 8 clear.
    const Bytes mask{0xFF, 0xC0, 0x00, 0x40};
    server.send(concat({updateHeader(1), rectHeader(3, 4, 10, 2, -239), pixels, mask}));
    const auto cursor = server.nextEventAs<RemoteSessionCursorUpdated>().cursor;
    server.expectIncrementalRequest(fbWidth, fbHeight);
    EXPECT_EQ(cursor.width, 10);
    EXPECT_EQ(cursor.hotspotX, 3);
    EXPECT_EQ(cursor.hotspotY, 4);
    ASSERT_EQ(cursor.pixels.size(), 80u);
    // Cursor pixels are stored row-major, 4 bytes each, with alpha as the fourth byte.
    const auto alpha = [&](int c, int r) { return cursor.pixels[(r * 10 + c) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 255);
    EXPECT_EQ(alpha(9, 0), 255);
    EXPECT_EQ(alpha(0, 1), 0);
    EXPECT_EQ(alpha(9, 1), 255);
    EXPECT_EQ(alpha(8, 1), 0);
    EXPECT_EQ(cursor.pixels[0], 1);
    // 4 update header + 12 rect header + 80 pixel bytes + 4 mask bytes.
    EXPECT_EQ(server.client->currentMetrics().bytesReceived, 4 + 12 + 84);

    // A zero-sized cursor still reports its hotspot, taken from the rectangle's x and y.
    server.send(concat({updateHeader(1), rectHeader(1, 1, 0, 0, -239)}));
    const auto empty = server.nextEventAs<RemoteSessionCursorUpdated>().cursor;
    EXPECT_TRUE(empty.pixels.empty());
    EXPECT_EQ(empty.hotspotX, 1);
    server.expectIncrementalRequest(fbWidth, fbHeight);

    // Empty, however wide: nothing is read, so no size bound applies.
    server.send(concat({updateHeader(1), rectHeader(1, 1, 2000, 0, -239)}));
    const auto wide = server.nextEventAs<RemoteSessionCursorUpdated>().cursor;
    EXPECT_EQ(wide.width, 2000);
    EXPECT_TRUE(wide.pixels.empty());
    server.expectIncrementalRequest(fbWidth, fbHeight);
}

TEST_F(RFBClientReceiveLoop, DesktopSizeResizesAndReports) {
    server.send(concat({updateHeader(1), rectHeader(0, 0, 0, 800, -223)}));
    const auto resized = server.nextEventAs<RemoteSessionDesktopResized>();
    EXPECT_EQ(resized.width, 0);
    EXPECT_EQ(resized.height, 800);
    // A width of 0 is reported as sent, but the framebuffer, and so the next request, uses width
    // 1.
    server.expectIncrementalRequest(1, 800);
    EXPECT_EQ(server.client->framebuffer()->dimensions(), (FramebufferDimensions{1, 800}));
    EXPECT_EQ(server.client->currentMetrics().width, 0);
    EXPECT_EQ(server.client->currentMetrics().height, 800);
}

TEST_F(RFBClientReceiveLoop, ColourMapIsReadAndDropped) {
    // Two colour map messages, with 0 and then 2 entries of 6 bytes each; both are consumed
    // without producing an event, and the bell shows the stream stayed aligned.
    server.send(Bytes{1, 0, 0, 0, 0, 0});
    server.send(concat({Bytes{1, 0, 0, 0, 0, 2}, Bytes(12, 0xAB)}));
    server.send(Bytes{2});
    server.nextEventAs<RemoteSessionBell>();
    EXPECT_TRUE(server.noEventFor(50ms));
}

TEST_F(RFBClientReceiveLoop, ServerCutTextAsUTF8OrLatin1) {
    // Type 3, three padding bytes, a 4-byte big-endian length, then the text.
    const auto cutText = [](const Bytes& text) {
        Bytes message{3, 0, 0, 0};
        appendBigEndian(message, static_cast<std::uint32_t>(text.size()));
        message.insert(message.end(), text.begin(), text.end());
        return message;
    };
    server.send(cutText(bytesFromString("h\xC3\xA9llo")));
    EXPECT_EQ(server.nextEventAs<RemoteSessionServerCutText>().text, "h\xC3\xA9llo");
    // 0xE9 is not valid UTF-8, so the bytes are read as Latin-1 and é comes out as its UTF-8 form
    // C3 A9.
    server.send(cutText(Bytes{'c', 0xE9, 'a'}));
    EXPECT_EQ(server.nextEventAs<RemoteSessionServerCutText>().text, "c\xC3\xA9"
                                                                     "a");
    server.send(cutText({}));
    EXPECT_EQ(server.nextEventAs<RemoteSessionServerCutText>().text, "");
    // Text of exactly the limit is still accepted; the next test shows one byte more is not.
    Bytes limit(RFBClient::maxServerCutTextBytes, 'x');
    server.send(cutText(limit));
    EXPECT_EQ(server.nextEventAs<RemoteSessionServerCutText>().text.size(), limit.size());
}

TEST_F(RFBClientReceiveLoop, ServerCutTextOverTheLimitEndsTheSession) {
    static_assert(RFBClient::maxServerCutTextBytes == 16777216);
    Bytes message{3, 0, 0, 0};
    appendBigEndian(message, RFBClient::maxServerCutTextBytes + 1);
    server.send(message);
    EXPECT_EQ(server.disconnectReason(), "RFB protocol error: Invalid ServerCutText length 16777217");
}

TEST_F(RFBClientReceiveLoop, StatisticsRatesAfterOneSecond) {
    sendUpdate(updateHeader(0));
    // Waiting more than a second lets the second frame produce a metrics event with rates; two
    // frames in about 1.1 s keep the rate at most 2.
    std::this_thread::sleep_for(1100ms);
    sendUpdate(updateHeader(0));
    const auto metrics = server.nextEventAs<RemoteSessionMetricsUpdated>().metrics;
    EXPECT_EQ(metrics.totalFrames, 2);
    EXPECT_GT(metrics.framesPerSecond, 0.0);
    EXPECT_LE(metrics.framesPerSecond, 2.0);
    EXPECT_GT(metrics.bandwidthBytesPerSecond, 0.0);
}

TEST_F(RFBClientReceiveLoop, RequestFullUpdateAsksForTheWholeFramebuffer) {
    server.client->requestFullUpdate();
    // Type 03, incremental flag 00, x 0000, y 0000, width 0040 (64), height 0030 (48).
    EXPECT_EQ(hexString(server.receive(10)), "03000000000000400030");
}

// Each entry ends the session with the given reason (or a protocol error naming the bound).
TEST(RFBClientReceiveLoopFailures, SessionEndsWithTheReason) {
    // Builds the 4-byte big-endian length field that zlib and ZRLE rectangles begin with.
    const auto lengthOf = [](std::uint32_t n) {
        Bytes b;
        appendBigEndian(b, n);
        return b;
    };
    const struct {
        const char* name;
        Bytes message;
        std::string reason;
    } cases[] = {
        {"unknown type", {9}, "RFB protocol error: Unknown server message type 9"},
        {"encoding 7", concat({updateHeader(1), rectHeader(0, 0, 1, 1, 7)}), "Unsupported framebuffer encoding: 7"},
        {"encoding -308", concat({updateHeader(1), rectHeader(0, 0, 1, 1, -308)}),
         "Unsupported framebuffer encoding: -308"},
        {"zlib bound",
         concat({updateHeader(1), rectHeader(0, 0, 1, 1, 6), lengthOf(RFBClient::maxAnnouncedPayloadBytes + 1)}),
         "268435456 bytes"},
        {"zrle bound", concat({updateHeader(1), rectHeader(0, 0, 1, 1, 16), lengthOf(0xFFFFFFFF)}), "268435456 bytes"},
        {"cursor bound", concat({updateHeader(1), rectHeader(0, 0, 1025, 1, -239)}), "1024x1024"},
        {"desktop size bound", concat({updateHeader(1), rectHeader(0, 0, 65535, 65535, -223)}),
         "65535 x 65535 exceeds the limit"},
        {"bad zlib data", concat({updateHeader(1), rectHeader(0, 0, 1, 1, 6), lengthOf(4), {1, 2, 3, 4}}),
         "Framebuffer decompression error: zlib inflate failed with code -3"},
    };
    static_assert(RFBClient::maxAnnouncedPayloadBytes == 268435456);
    static_assert(RFBClient::maxCursorDimension == 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RFBScriptedServer server;
        server.connectNone();
        server.send(c.message);
        const auto reason = server.disconnectReason();
        ASSERT_TRUE(reason.has_value());
        // Full reasons are compared exactly; the others are fragments that must appear after the
        // protocol-error prefix.
        if (c.reason.starts_with("RFB") || c.reason.starts_with("Unsupported") || c.reason.starts_with("Frame")) {
            EXPECT_EQ(*reason, c.reason);
        } else {
            EXPECT_TRUE(reason->starts_with("RFB protocol error: ")) << *reason;
            EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
        }
        // After a failure, sending throws, and the client issues no further update request.
        EXPECT_THROW(server.client->sendKey(0x61, true), RFBError);
        EXPECT_TRUE(server.clientIsQuiet()) << "no request after a failed update";
    }
}

// What a hostile server can make the client spend.

std::size_t residentBytes() {
    // The second field of /proc/self/statm is the resident set size in pages.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(RFBClientHostileServer, ResizesCostWhatIsPaintedNotTheAnnouncedSize) {
#if LUMAREST_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer's allocator touches every store it hands out; the figure holds for the "
                    "system allocator only";
#endif
    RFBScriptedServer server;
    server.connectNone();
    const auto before = residentBytes();
    Bytes update = updateHeader(20);
    // Each announced 16384×16384 size is 16384 × 16384 × 4 bytes, 1 GiB of store.
    for (int i = 0; i < 20; ++i) {
        const auto rect = rectHeader(0, 0, 16384, 16384, -223);
        update.insert(update.end(), rect.begin(), rect.end());
    }
    server.send(update);
    for (int i = 0; i < 20; ++i) {
        server.nextEventAs<RemoteSessionDesktopResized>();
    }
    server.expectIncrementalRequest(16384, 16384);
    // Reading one pixel at the far corner touches only its own page of the store.
    EXPECT_EQ(server.client->framebuffer()->pixel(16383, 16383), (FramebufferPixel{0, 0, 0, 255}));
    const auto after = residentBytes();
    // Subtracting the smaller value avoids unsigned wrap-around when the resident size shrank.
    EXPECT_LT(after - std::min(before, after), std::size_t{128} << 20) << "twenty 1 GiB stores announced, none touched";
}

TEST(RFBClientHostileServer, DisconnectDoesNotWaitForTheUpdateBeingDecoded) {
    RFBScriptedServer server;
    server.connectNone();
    // Each 16-byte CopyRect moves a 16 MiB picture: minutes of copying in one update.
    Bytes update = concat({updateHeader(65535), rectHeader(0, 0, 2048, 2048, -223)});
    const Bytes copyRect = concat({rectHeader(0, 1, 2048, 2047, 1), Bytes{0, 0, 0, 0}});
    for (int i = 1; i < 65535; ++i) {
        update.insert(update.end(), copyRect.begin(), copyRect.end());
    }
    server.send(update);
    server.nextEventAs<RemoteSessionDesktopResized>();
    const auto framebuffer = server.client->framebuffer();
    // Waiting until revision 3 makes the disconnect fall while the update is still being decoded.
    while (framebuffer->revision() < 3) {
        std::this_thread::sleep_for(1ms);
    }
    const auto start = std::chrono::steady_clock::now();
    server.client->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the loop checks for the stop between rectangles";
    // A disconnect the application asked for ends the session without a reason.
    EXPECT_EQ(server.disconnectReason(), std::nullopt);
}

TEST(RFBClientHostileServer, UnreadEventsEndTheSessionInsteadOfGrowingWithoutBound) {
    RFBScriptedServer server;
    server.connectNone();
    const auto bellBytes = RemoteSessionEventStream::footprint(RemoteSessionBell{});
    const std::size_t fit = RemoteSessionEventStream::maxUnreadBytes / bellBytes;
    // Each bell is the single byte 2; 1000 more than fit go past the unread limit.
    server.send(Bytes(fit + 1000, 2));
    // Nothing is read until the session has ended; then every bell that fit is there, in order, before the reason.
    for (;;) {
        try {
            // Polling a send, rather than reading events, keeps the queue unread until the session
            // has ended.
            server.client->requestFullUpdate();
        } catch (const RFBError&) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::size_t bells = 0;
    for (;;) {
        auto event = server.nextEvent();
        if (auto* end = std::get_if<RemoteSessionDisconnected>(&event)) {
            ASSERT_TRUE(end->reason.has_value());
            // The application's doing, not the server's: no protocol error.
            EXPECT_EQ(*end->reason, "The application stopped reading session events (more than 67108864 bytes of "
                                    "them unread).");
            break;
        }
        ASSERT_TRUE(std::holds_alternative<RemoteSessionBell>(event));
        ++bells;
    }
    // Exactly the bells that fit under the limit were kept, and nothing after them.
    EXPECT_EQ(bells, fit);
}

TEST(RFBClientHostileServer, ARawUpdateOfTheLargestAcceptedFramebufferDecodes) {
    RFBScriptedServer server;
    auto connecting = server.startConnect();
    // 16384 × 8193 × 4 = 536,936,448 bytes of raw pixels.
    server.completeHandshake(connecting, 16384, 8193);
    // Drains two events before the update is sent.
    server.nextEvent();
    server.nextEvent();
    server.send(concat({updateHeader(1), rectHeader(0, 0, 16384, 8193, 0)}));
    const Bytes rows = solidPixels(16384 * 64, 5, 6, 7);
    // 8193 rows go out as 128 chunks of 64 rows (4 MiB each) plus a final chunk of 1 row.
    for (int sent = 0; sent < 8193; sent += 64) {
        server.send(ByteView(rows).first(16384 * 4 * std::min(64, 8193 - sent)));
    }
    // Half a gigabyte of pixels takes a while under the sanitizers (and may bring a metrics update first).
    std::optional<RemoteSessionEvent> event;
    do {
        event = server.client->events()->next(300s);
        ASSERT_TRUE(event.has_value());
        ASSERT_FALSE(std::holds_alternative<RemoteSessionDisconnected>(*event));
    } while (!std::holds_alternative<RemoteSessionFramebufferUpdated>(*event));
    server.expectIncrementalRequest(16384, 8193);
    EXPECT_EQ(server.client->framebuffer()->pixel(16383, 8192), (FramebufferPixel{5, 6, 7, 255}));
}

TEST(RFBClientTeardown, ServerCloseThenDisconnectReportsTwiceThenNothing) {
    RFBScriptedServer server;
    server.connectNone();
    server.client->sendKey(0xFFE1, true);
    server.receive(8);
    // The modifier pressed above is still held when the server closes.
    server.closeServer();
    EXPECT_EQ(server.disconnectReason(), "The remote host closed the connection.");
    // A closed session reports no modifiers as still held.
    EXPECT_TRUE(server.client->activeModifiers().empty());
    server.client->disconnect();
    // The explicit disconnect after the server's close reports once more, without a reason; a
    // further disconnect reports nothing.
    EXPECT_EQ(server.disconnectReason(), std::nullopt);
    server.client->disconnect();
    EXPECT_TRUE(server.noEventFor(100ms));
}

TEST(RFBClientTeardown, DisconnectReleasesModifiersClosesAndReportsOnce) {
    RFBScriptedServer server;
    server.connectNone();
    server.client->sendKey(0xFFE3, true);
    // Type 04, down flag 01, two padding bytes, then the 4-byte keysym.
    EXPECT_EQ(hexString(server.receive(8)), "040100000000ffe3");
    server.client->disconnect();
    // The same key, now with down flag 00.
    EXPECT_EQ(hexString(server.receive(8)), "040000000000ffe3") << "key-up sent while still connected";
    EXPECT_EQ(server.disconnectReason(), std::nullopt);
    EXPECT_TRUE(server.noEventFor(200ms)) << "the loop ends without a teardown of its own";
    EXPECT_THROW(server.send(Bytes{0}), TransportError) << "the transport is closed";
    server.client->disconnect();
    EXPECT_TRUE(server.noEventFor(100ms));
    EXPECT_THROW(server.client->requestFullUpdate(), RFBError);
    // The desktop name from the handshake is still available after disconnect.
    EXPECT_EQ(server.client->currentMetrics().desktopName, "scripted");
}

// The server closes while one teardown waits for the server to take its
// key-up: whichever began first reports, once.
TEST(RFBClientTeardown, DisconnectRacingTheServersCloseReportsOnce) {
    struct Case {
        const char* name;
        bool serverClosesFirst;
        std::optional<std::string> reason;
    };
    for (const auto& [name, serverClosesFirst, reason] : {
             Case{"disconnect first", false, std::nullopt},
             Case{"server first", true, "The remote host closed the connection."},
         }) {
        SCOPED_TRACE(name);
        auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
        auto transport = std::make_shared<StallingTransport>(clientEnd);
        RFBScriptedServer server(transport, serverEnd);
        server.connectNone();
        server.client->sendKey(0xFFE3, true);
        server.receive(8);
        // Key events from now on stall in the transport, so the key-up sent by disconnect waits
        // there.
        transport->hold(keyEventType);
        std::future<void> disconnecting;
        const auto disconnect = [&] {
            disconnecting = std::async(std::launch::async, [&] { server.client->disconnect(); });
        };
        // The two cases swap which of the two closings starts first.
        serverClosesFirst ? server.closeServer() : disconnect();
        // The key-up waits until its bound closes the transport.
        ASSERT_TRUE(transport->waitForHeldSends(1));
        serverClosesFirst ? disconnect() : server.closeServer();
        // Waits for disconnect to return, however the race went.
        disconnecting.get();
        EXPECT_EQ(server.disconnectReason(), reason);
        EXPECT_TRUE(server.noEventFor(200ms));
        server.client->disconnect();
        EXPECT_TRUE(server.noEventFor(100ms));
    }
}

TEST(RFBClientTeardown, DestroyingAConnectedClientEndsItsReceiveThread) {
    RFBScriptedServer server;
    server.connectNone();
    // Destroying the client closes its transport, so the server end can no longer send.
    server.client.reset();
    EXPECT_THROW(server.send(Bytes{0}), TransportError);
}
