// Decoding whole RFB sessions on a 1920 × 1080 desktop: one full screen, then
// a terminal window scrolling line by line. Each session is recorded here once
// per encoding (Raw, Hextile, zlib, ZRLE) as the bytes a server sends, then
// replayed through RFBClient over the in-memory pair (RFBClient/) and through
// RFBClient reading the recorded stream directly, one copy per read, to show
// the client without the pair's cost (RFBClientRecordedStream/). The pair run
// times only the updates; the recorded stream run includes its short
// handshake. The pair run checks the final picture against the recorded
// desktop. RFBClientSocket/ replays over a socket pair through the socket
// transport; the Floor/ runs are what no client can beat: a bare recv of the
// Raw session's bytes, and inflating the zlib and ZRLE sessions' data alone.
#include "Transport/LoopbackByteTransport.hpp"
#include "Transport/POSIXByteTransport.hpp"
#include "VNC/BigEndian.hpp"
#include "VNC/Framebuffer.hpp"
#include "VNC/RFBClient.hpp"
#include "VNC/ZlibStreamDeflater.hpp"
#include "VNC/ZlibStreamInflater.hpp"
#include "ZRLETileEncoder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

using namespace lumarest;

namespace {

// Desktop size, written into every recording's ServerInit and used for the framebuffer-sized
// buffers below.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Scroll steps after the full screen, so each recording holds 1 + 40 = 41 update messages.
constexpr int kScrollFrames = 40;
// Line pitch in rows; each scroll moves the text up by exactly this much.
constexpr int kLineHeight = 18;
// The terminal's content box is 960 × 540 pixels; its title bar takes the 28 rows above y0.
constexpr std::array<int, 4> kTerminal{100, 100, 1060, 640}; // x0, y0, x1, y1
// Limit on the wait for each client event; a replay that stalls longer ends with fewer updates
// counted.
constexpr auto kSessionTimeout = std::chrono::seconds(60);

using Pixel = std::uint32_t; // 0x00RRGGBB

// Clamps each channel before packing, so noise past the range saturates: rgb(-3, 300, 10) gives
// 0x0000FF0A.
Pixel rgb(int r, int g, int b) {
    return static_cast<Pixel>(std::clamp(r, 0, 255) << 16 | std::clamp(g, 0, 255) << 8 | std::clamp(b, 0, 255));
}

// Row-major 0x00RRGGBB pixels; the const at serves the encoders, which only read, and fill writes
// the half-open box [x0, x1) × [y0, y1) a row at a time.
struct Desktop {
    std::vector<Pixel> pixels = std::vector<Pixel>(static_cast<std::size_t>(kWidth) * kHeight);
    Pixel& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * kWidth + x]; }
    Pixel at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * kWidth + x]; }
    void fill(int x0, int y0, int x1, int y1, Pixel colour) {
        for (int y = y0; y < y1; ++y) {
            std::fill_n(&at(x0, y), x1 - x0, colour);
        }
    }
};

// One line of terminal text: glyph-like strokes in a few anti-aliased shades.
void drawTextLine(Desktop& d, std::mt19937& random, int x0, int x1, int y) {
    // Static, so the shades are built once: three greys and a green for anti-aliased and coloured
    // terminal text.
    static const Pixel shades[] = {rgb(230, 230, 230), rgb(170, 170, 170), rgb(110, 110, 110), rgb(60, 200, 90)};
    // The line ends at a random column from x0 + 16 to x1 − 17, so lines differ in length.
    const int end = x0 + 16 + static_cast<int>(random() % static_cast<unsigned>(x1 - x0 - 32));
    // Cells on an 8-pixel pitch; cx + 8 < end keeps each cell before the line's end, and about one
    // in five is left blank.
    for (int cx = x0 + 8; cx + 8 < end; cx += 8) {
        if (random() % 5 == 0) {
            continue;
        }
        // Ink stays in rows y + 2 to y + 13 and columns cx + 1 to cx + 6, leaving gaps between
        // glyphs and between lines.
        for (int gy = 2; gy < 14; ++gy) {
            for (int gx = 1; gx < 7; ++gx) {
                if (random() % 3 == 0) {
                    d.at(cx + gx, y + gy) = shades[random() % 4];
                }
            }
        }
    }
}

// Wallpaper gradient, a menu bar, a dock, a photo and the terminal window.
Desktop initialDesktop(std::mt19937& random) {
    Desktop d;
    // Each channel steps every 12, 20 or 16 rows, so the wallpaper is a banded gradient rather
    // than one solid colour.
    for (int y = 0; y < kHeight; ++y) {
        d.fill(0, y, kWidth, y + 1, rgb(40 + y / 12, 70 + y / 20, 110 + y / 16));
    }
    d.fill(0, 0, kWidth, 24, rgb(236, 236, 236));
    d.fill(0, kHeight - 70, kWidth, kHeight, rgb(200, 200, 205));
    for (int i = 0; i < 12; ++i) {
        d.fill(400 + i * 90, kHeight - 62, 460 + i * 90, kHeight - 8, rgb(40 + i * 15, 120, 220 - i * 12));
    }
    // A 500 × 700 photo with noise in [−8, 8], so neighbouring pixels rarely match.
    for (int y = 150; y < 850; ++y) {
        for (int x = 1350; x < 1850; ++x) {
            const int noise = static_cast<int>(random() % 17) - 8;
            d.at(x, y) = rgb((x - 1350) / 2 + noise, (y - 150) / 3 + noise, 180 - (x + y) % 200 / 2 + noise);
        }
    }
    const auto [x0, y0, x1, y1] = kTerminal;
    // Title bar, then the dark text area, then the text lines, so nothing covers the text.
    d.fill(x0, y0 - 28, x1, y0, rgb(225, 225, 228));
    d.fill(x0, y0, x1, y1, rgb(24, 24, 28));
    // Lines start at y0 + 4 every 18 rows while a whole line fits: y = 104, 122, … 608, 29 lines.
    for (int y = y0 + 4; y + kLineHeight <= y1; y += kLineHeight) {
        drawTextLine(d, random, x0, x1, y);
    }
    return d;
}

// The terminal scrolls by one line and prints a new one at the bottom.
void scrollTerminal(Desktop& d, std::mt19937& random) {
    const auto [x0, y0, x1, y1] = kTerminal;
    // Copies top to bottom from 18 rows below, so each source row is read before it is
    // overwritten: rows 100–621 take rows 118–639.
    for (int y = y0; y + kLineHeight < y1; ++y) {
        std::copy_n(&d.at(x0, y + kLineHeight), x1 - x0, &d.at(x0, y));
    }
    // The freed bottom strip, rows 622–639, is cleared to the terminal colour and gets a new line.
    const int last = y1 - kLineHeight;
    d.fill(x0, last, x1, y1, rgb(24, 24, 28));
    drawTextLine(d, random, x0, x1, last);
}

struct Area {
    int x, y, w, h;
};

// Writes blue, green, red, then a zero byte: 0x00123456 becomes 56 34 12 00, the order of the
// bgra8888 format the handshake declares and the order showsDesktop checks.
void appendPixel4(Bytes& out, Pixel p) {
    out.insert(out.end(), {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                           static_cast<std::uint8_t>(p >> 16), 0});
}

// x, y, w and h as 16-bit big-endian values, then the encoding number; BM_FloorInflate and
// BM_ZRLETiles read the length at offset 16 and data at 20, so this header must take 12 bytes.
void appendRectHeader(Bytes& out, const Area& a, RFBEncoding encoding) {
    for (const int v : {a.x, a.y, a.w, a.h}) {
        appendBigEndian(out, static_cast<std::uint16_t>(v));
    }
    appendBigEndian(out, rawValue(encoding));
}

// Row by row, 4 bytes a pixel: the terminal box gives 960 × 540 × 4 = 2,073,600 bytes.
Bytes rawPixels(const Desktop& d, const Area& a) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(a.w) * a.h * 4);
    for (int y = a.y; y < a.y + a.h; ++y) {
        for (int x = a.x; x < a.x + a.w; ++x) {
            appendPixel4(out, d.at(x, y));
        }
    }
    return out;
}

// Hextile: solid tiles as a background, two-colour tiles as foreground runs,
// others as coloured runs, or raw when that is smaller.
class HextileEncoder {
public:
    // Cuts a into 16 × 16 tiles, narrower at the right and bottom edges, and forgets the
    // remembered colours first, so the first tile of every rectangle states its background.
    void encode(const Desktop& d, const Area& a, Bytes& out) {
        backgroundKnown_ = foregroundKnown_ = false;
        for (int ty = a.y; ty < a.y + a.h; ty += 16) {
            for (int tx = a.x; tx < a.x + a.w; tx += 16) {
                tile(d, {tx, ty, std::min(16, a.x + a.w - tx), std::min(16, a.y + a.h - ty)}, out);
            }
        }
    }

private:
    void tile(const Desktop& d, const Area& t, Bytes& out) {
        // Colour histogram of the tile; std::map keeps colours ordered, so among colours tied for
        // most frequent the smallest value becomes the background.
        std::map<Pixel, int> counts;
        for (int y = t.y; y < t.y + t.h; ++y) {
            for (int x = t.x; x < t.x + t.w; ++x) {
                ++counts[d.at(x, y)];
            }
        }
        const Pixel bg =
            std::max_element(counts.begin(), counts.end(), [](auto& l, auto& r) { return l.second < r.second; })->first;
        // A background equal to the previous tile's is not sent again.
        const bool newBackground = !backgroundKnown_ || background_ != bg;
        // A one-colour tile is only its subencoding byte: 2 followed by the colour when the
        // background changed, 0 when it repeats.
        if (counts.size() == 1) {
            out.push_back(newBackground ? 2 : 0);
            if (newBackground) {
                appendPixel4(out, bg);
            }
            background_ = bg;
            backgroundKnown_ = true;
            return;
        }
        // Two colours make a monochrome tile whose runs carry no colour; the foreground is then
        // the one colour that is not the background.
        const bool mono = counts.size() == 2;
        Pixel fg = 0;
        for (const auto& [p, n] : counts) {
            fg = p != bg ? p : fg;
        }
        struct Run {
            int x, y, w;
            Pixel p;
        };
        std::vector<Run> runs;
        // Runs are horizontal and one row high; background pixels are skipped, and each other run
        // becomes a subrectangle.
        for (int y = 0; y < t.h; ++y) {
            for (int x = 0; x < t.w;) {
                const Pixel p = d.at(t.x + x, t.y + y);
                int w = 1;
                while (x + w < t.w && d.at(t.x + x + w, t.y + y) == p) {
                    ++w;
                }
                if (p != bg) {
                    runs.push_back({x, y, w, p});
                }
                x += w;
            }
        }
        // The foreground is sent only for monochrome tiles and only when it changed.
        const bool newForeground = mono && (!foregroundKnown_ || foreground_ != fg);
        // Size of the subrect form: subencoding byte, optional colours, a count byte, then 2 bytes
        // per run, or 6 with its colour.
        const std::size_t encoded =
            1 + (newBackground ? 4 : 0) + (newForeground ? 4 : 0) + 1 + runs.size() * (mono ? 2 : 6);
        // Raw when the count byte cannot hold the runs or the subrect form is no smaller: for 16 ×
        // 16, raw is 1 + 1,024 = 1,025 bytes, and 170 coloured runs with a new background need 1 +
        // 4 + 1 + 1,020 = 1,026, so raw is chosen.
        if (runs.size() > 255 || encoded >= 1 + static_cast<std::size_t>(t.w * t.h * 4)) {
            out.push_back(1);
            const auto raw = rawPixels(d, t);
            out.insert(out.end(), raw.begin(), raw.end());
            // Both colours are forgotten after a raw tile, so the next tile restates them.
            backgroundKnown_ = foregroundKnown_ = false;
            return;
        }
        // Subencoding bits: 8 has subrects, 2 background follows, 4 foreground follows, 16
        // subrects coloured.
        out.push_back(
            static_cast<std::uint8_t>(8 | (newBackground ? 2 : 0) | (newForeground ? 4 : 0) | (mono ? 0 : 16)));
        if (newBackground) {
            appendPixel4(out, bg);
        }
        if (newForeground) {
            appendPixel4(out, fg);
        }
        out.push_back(static_cast<std::uint8_t>(runs.size()));
        for (const auto& r : runs) {
            if (!mono) {
                appendPixel4(out, r.p);
            }
            // Packs x and y into one byte, then width − 1 and height − 1; the height nibble stays
            // 0 because every run is one row.
            out.push_back(static_cast<std::uint8_t>(r.x << 4 | r.y));
            out.push_back(static_cast<std::uint8_t>((r.w - 1) << 4));
        }
        background_ = bg;
        backgroundKnown_ = true;
        foreground_ = fg;
        // Only a monochrome tile leaves a foreground known; after a coloured tile the next
        // monochrome tile sends it again.
        foregroundKnown_ = mono;
    }

    Pixel background_ = 0;
    Pixel foreground_ = 0;
    bool backgroundKnown_ = false;
    bool foregroundKnown_ = false;
};

// ZRLE tiles before compression, each in whichever subencoding is smallest.
Bytes zrleTiles(const Desktop& d, const Area& a) {
    Bytes out;
    std::vector<Pixel> tile;
    // 64 × 64 tiles in rows, narrower at the edges: the terminal's 960 × 540 gives 15 × 9 tiles,
    // the last row 28 pixels high.
    for (int ty = a.y; ty < a.y + a.h; ty += 64) {
        for (int tx = a.x; tx < a.x + a.w; tx += 64) {
            const int tw = std::min(64, a.x + a.w - tx);
            const int th = std::min(64, a.y + a.h - ty);
            tile.clear();
            for (int y = ty; y < ty + th; ++y) {
                for (int x = tx; x < tx + tw; ++x) {
                    tile.push_back(d.at(x, y));
                }
            }
            bench::encodeZRLETile(tile, tw, th, out);
        }
    }
    return out;
}

// What a server sends: the handshake (3.8, security None, ServerInit), then
// one update message per frame, and the picture after the last one.
struct Recording {
    Bytes handshake;
    std::vector<Bytes> updates;
    std::size_t updateBytes = 0;
    Desktop finalPicture;
};

Recording record(RFBEncoding encoding) {
    Recording r;
    // Version string, then one security type and a four-byte zero result, as an RFB 3.8 server
    // sends for security None.
    r.handshake = bytesFromString("RFB 003.008\n");
    r.handshake.insert(r.handshake.end(), {1, 1, 0, 0, 0, 0});
    // ServerInit: width, height, the pixel format, then a 6-byte name.
    appendBigEndian(r.handshake, static_cast<std::uint16_t>(kWidth));
    appendBigEndian(r.handshake, static_cast<std::uint16_t>(kHeight));
    const auto format = RFBPixelFormat::bgra8888.encode();
    r.handshake.insert(r.handshake.end(), format.begin(), format.end());
    appendBigEndian(r.handshake, std::uint32_t{6});
    r.handshake.insert(r.handshake.end(), {'r', 'e', 'p', 'l', 'a', 'y'});

    // A fixed seed, so every encoding records the same desktop and the same scroll.
    std::mt19937 random(7);
    Desktop desktop = initialDesktop(random);
    // One deflater for the whole session, so the zlib and ZRLE updates form one continuing stream,
    // and an inflater must take the pieces in order.
    ZlibStreamDeflater deflater(-1);
    HextileEncoder hextile;
    const auto update = [&](const Area& a) {
        // Message type 0 (framebuffer update), a padding byte, and a rectangle count of 1.
        Bytes message{0, 0, 0, 1};
        appendRectHeader(message, a, encoding);
        if (encoding == RFBEncoding::raw) {
            const auto pixels = rawPixels(desktop, a);
            message.insert(message.end(), pixels.begin(), pixels.end());
        } else if (encoding == RFBEncoding::hextile) {
            hextile.encode(desktop, a, message);
        } else {
            const auto compressed =
                deflater.compress(encoding == RFBEncoding::zlib ? rawPixels(desktop, a) : zrleTiles(desktop, a));
            // Compressed encodings put a 4-byte big-endian length before the data.
            appendBigEndian(message, static_cast<std::uint32_t>(compressed.size()));
            message.insert(message.end(), compressed.begin(), compressed.end());
        }
        // updateBytes sums whole messages, headers included, and is the byte count every benchmark
        // here reports.
        r.updateBytes += message.size();
        r.updates.push_back(std::move(message));
    };
    // The whole screen first, then one update of the terminal box per scroll.
    update({0, 0, kWidth, kHeight});
    for (int frame = 0; frame < kScrollFrames; ++frame) {
        scrollTerminal(desktop, random);
        update({kTerminal[0], kTerminal[1], kTerminal[2] - kTerminal[0], kTerminal[3] - kTerminal[1]});
    }
    r.finalPicture = std::move(desktop);
    return r;
}

// Each encoding is recorded once, on first use; std::map nodes do not move, so returned references
// stay valid as other encodings are added.
const Recording& recording(RFBEncoding encoding) {
    static std::map<RFBEncoding, Recording> cache;
    auto it = cache.find(encoding);
    if (it == cache.end()) {
        it = cache.emplace(encoding, record(encoding)).first;
    }
    return it->second;
}

// Whether B, G, R of every pixel of a packed 4-byte picture match the desktop.
bool showsDesktop(const std::uint8_t* bytes, const Desktop& desktop) {
    // Compares bytes 0, 1 and 2 of each pixel with blue, green and red; byte 3 is ignored, and
    // bytes must hold four bytes for each desktop pixel.
    for (std::size_t i = 0; i < desktop.pixels.size(); ++i) {
        const Pixel p = desktop.pixels[i];
        const auto* q = bytes + i * 4;
        if (q[0] != static_cast<std::uint8_t>(p) || q[1] != static_cast<std::uint8_t>(p >> 8) ||
            q[2] != static_cast<std::uint8_t>(p >> 16)) {
            return false;
        }
    }
    return true;
}

// Reads the session's events until that many updates were decoded or the session ended.
std::size_t awaitUpdates(RFBClient& client, std::size_t count) {
    std::size_t decoded = 0;
    while (decoded < count) {
        const auto event = client.events()->next(kSessionTimeout);
        // No event within kSessionTimeout, or a disconnect, ends the wait early, and the caller
        // compares the count with the update total.
        if (!event || std::holds_alternative<RemoteSessionDisconnected>(*event)) {
            break;
        }
        // Events of other kinds are read and ignored.
        decoded += std::holds_alternative<RemoteSessionFramebufferUpdated>(*event) ? 1 : 0;
    }
    return decoded;
}

// The recorded stream handed out as a socket would: one copy per read, sends dropped.
class RecordedStreamTransport final : public RemoteByteTransport {
public:
    // Joins the handshake and every update into one buffer, so reads walk the same bytes a server
    // would send.
    explicit RecordedStreamTransport(const Recording& r) : stream_(r.handshake) {
        for (const auto& u : r.updates) {
            stream_.insert(stream_.end(), u.begin(), u.end());
        }
    }
    // Connecting does nothing and the client's sends are dropped, since nothing answers them.
    void connect(Duration) override {}
    void send(ByteView) override {}
    Bytes receiveExact(std::int64_t count, OptionalDuration) override {
        std::lock_guard lock(mutex_);
        // A negative count reads nothing; asking for more than remains, or reading after close,
        // throws connectionClosed without moving the offset.
        const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
        if (closed_ || stream_.size() - offset_ < n) {
            throw TransportError::connectionClosed();
        }
        Bytes bytes(stream_.begin() + static_cast<std::ptrdiff_t>(offset_),
                    stream_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
        offset_ += n;
        return bytes;
    }
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration) override {
        std::lock_guard lock(mutex_);
        // An empty read returns 0 even at the end of the stream or after close.
        if (into.empty()) {
            return 0;
        }
        // Past the last byte every read throws connectionClosed, as a closed socket would.
        if (closed_ || offset_ == stream_.size()) {
            throw TransportError::connectionClosed();
        }
        // Hands out as much as fits, one copy per call.
        const auto n = std::min(into.size(), stream_.size() - offset_);
        std::copy_n(stream_.begin() + static_cast<std::ptrdiff_t>(offset_), n, into.begin());
        offset_ += n;
        return n;
    }
    void close() noexcept override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    Bytes stream_;
    std::size_t offset_ = 0;
    bool closed_ = false;
};

// Times connect and the updates together, so the handshake is included; a new transport each
// iteration restarts the stream from its first byte.
void BM_RFBClientRecordedStream(benchmark::State& state, RFBEncoding encoding) {
    const auto& r = recording(encoding);
    for (auto _ : state) {
        auto transport = std::make_shared<RecordedStreamTransport>(r);
        RFBClient client(transport);
        const auto start = std::chrono::steady_clock::now();
        client.connect(RFBCredentialsNone{}, RemoteImageQuality::crisp, kSessionTimeout);
        const auto decoded = awaitUpdates(client, r.updates.size());
        // Manual time stops before disconnect, so teardown is not timed.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        client.disconnect();
        if (decoded != r.updates.size()) {
            state.SkipWithError("the replay did not decode every update");
            break;
        }
    }
    // Only update bytes are counted; the handshake bytes are not.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.updateBytes));
}

void BM_RFBClientReplay(benchmark::State& state, RFBEncoding encoding) {
    const auto& r = recording(encoding);
    for (auto _ : state) {
        auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
        RFBClient client(clientEnd);
        // The handshake is queued before connect, so the client reads it at once, and the clock
        // starts only after connect.
        serverEnd->send(r.handshake);
        client.connect(RFBCredentialsNone{}, RemoteImageQuality::crisp, kSessionTimeout);
        const auto start = std::chrono::steady_clock::now();
        // The thread holds its own copy of the server end and sends all 41 updates while the
        // client decodes.
        std::thread server([&, end = serverEnd] {
            for (const auto& u : r.updates) {
                end->send(u);
            }
        });
        const auto decoded = awaitUpdates(client, r.updates.size());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Joined after the clock stops, so thread teardown is not timed.
        server.join();
        // Checked once the updates are decoded: the framebuffer's blue, green and red must equal
        // the recorded final desktop.
        const bool same = client.framebuffer()->withUnsafePixelBytes(
            [&](std::int64_t, std::int64_t, ByteView pixels) { return showsDesktop(pixels.data(), r.finalPicture); });
        client.disconnect();
        // A short count or a wrong picture stops the run with an error instead of reporting a
        // time.
        if (decoded != r.updates.size() || !same) {
            state.SkipWithError("the replay did not end with the recorded picture");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.updateBytes));
    state.counters["updates"] = static_cast<double>(r.updates.size());
}

// The same session over a socket pair: the server's bytes cross the kernel
// as they would from a real server, through the socket transport.
void sendAll(int fd, ByteView bytes) {
    // Loops because send may take only part of the buffer; MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE, and an error or 0 just ends the send.
    for (std::size_t sent = 0; sent < bytes.size();) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void BM_RFBClientSocket(benchmark::State& state, RFBEncoding encoding) {
    const auto& r = recording(encoding);
    for (auto _ : state) {
        int fds[2];
        // A Unix stream socket pair carries the bytes through the kernel; fds[0] is the client's
        // end, fds[1] the server's.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            break;
        }
        const int server = fds[1];
        RFBClient client(std::make_shared<POSIXByteTransport>(fds[0]));
        sendAll(server, r.handshake);
        // recv on the server end returns 0 only once the client's end is closed, so this thread is
        // joined after disconnect.
        std::thread drain([server] {
            // Takes the client's messages so its sends never block.
            std::array<std::uint8_t, 4096> sink;
            while (::recv(server, sink.data(), sink.size(), 0) > 0) {
            }
        });
        // The handshake is already waiting, so connect reads it at once, and the clock starts
        // after it.
        client.connect(RFBCredentialsNone{}, RemoteImageQuality::crisp, kSessionTimeout);
        const auto start = std::chrono::steady_clock::now();
        std::thread feed([&] {
            for (const auto& u : r.updates) {
                sendAll(server, u);
            }
        });
        const auto decoded = awaitUpdates(client, r.updates.size());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Order matters: the feed finishes, the client disconnects, the drain then sees its peer
        // gone and ends, and only then is the server end closed.
        feed.join();
        client.disconnect();
        drain.join();
        ::close(server);
        if (decoded != r.updates.size()) {
            state.SkipWithError("the replay did not decode every update");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.updateBytes));
}

// Floor for Raw: a bare recv of the same bytes over a socket pair into
// framebuffer-sized memory, with nothing parsed.
void BM_FloorRecv(benchmark::State& state) {
    const auto& r = recording(RFBEncoding::raw);
    // One framebuffer of memory, 8,294,400 bytes; the Raw session is far larger, so reads wrap
    // around it.
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            break;
        }
        // The clock starts before the feeding thread, so its start-up is timed too.
        const auto start = std::chrono::steady_clock::now();
        std::thread feed([&] {
            for (const auto& u : r.updates) {
                sendAll(fds[1], u);
            }
        });
        std::size_t received = 0;
        std::size_t at = 0;
        // Reads until every update byte has come or the socket fails; each recv asks only for the
        // room left before the end of memory, so writes never pass it.
        while (received < r.updateBytes) {
            const auto n = ::recv(fds[0], memory.data() + at, memory.size() - at, 0);
            if (n <= 0) {
                break;
            }
            received += static_cast<std::size_t>(n);
            // Wraps the write position to the start once the buffer is full, like a ring.
            at = (at + static_cast<std::size_t>(n)) % memory.size();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        feed.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.updateBytes));
}

// Floor for zlib and ZRLE: inflating the recording's compressed pieces alone,
// one stream, piece by piece, with the inflater the client uses (or the
// library named).
void BM_FloorInflate(benchmark::State& state, RFBEncoding encoding, ZlibStreamInflater::Backend backend) {
    const auto& r = recording(encoding);
    // Pieces are views into the cached recording, so the setup copies no data.
    std::vector<ByteView> pieces;
    for (const auto& u : r.updates) {
        // Message header (4), rectangle header (12), length (4), data.
        pieces.push_back(ByteView(u).subspan(20, readUInt32BE(u, 16)));
    }
    for (auto _ : state) {
        // A new inflater each iteration, then the pieces in recorded order, since each piece
        // continues the one deflate stream.
        ZlibStreamInflater inflater(backend);
        std::size_t out = 0;
        for (const auto piece : pieces) {
            // The 64 MiB output limit again; only sizes are summed, and nothing is decoded into
            // pixels.
            out += inflater.decompressView(piece, 67108864).size();
        }
        benchmark::DoNotOptimize(out);
    }
    // Reports the session's message bytes, like the replays, so floor and replay figures share one
    // unit.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.updateBytes));
}

// The ZRLE tile decoder alone: the session's tiles, inflated beforehand,
// decoded into one framebuffer (what ZRLE costs on top of inflating).
void BM_ZRLETiles(benchmark::State& state) {
    const auto& r = recording(RFBEncoding::zrle);
    std::vector<std::pair<RFBRect, Bytes>> rects;
    ZlibStreamInflater inflater;
    for (const auto& u : r.updates) {
        // Rectangle x, y, w and h sit at offsets 4 to 10 of each message.
        const RFBRect rect{readUInt16BE(u, 4), readUInt16BE(u, 6), readUInt16BE(u, 8), readUInt16BE(u, 10)};
        // Inflated once, in order, with one inflater, so the timed loop only decodes tiles.
        rects.emplace_back(rect, inflater.decompress(ByteView(u).subspan(20, readUInt32BE(u, 16)), 67108864));
    }
    Framebuffer framebuffer(kWidth, kHeight);
    for (auto _ : state) {
        // All 41 rectangles each iteration; the first repaints the whole screen, so every
        // iteration ends on the same picture.
        for (const auto& [rect, tiles] : rects) {
            framebuffer.decodeZRLE(rect, tiles);
        }
    }
    // Checked after timing: the last iteration's picture must equal the recorded final desktop.
    const bool same = framebuffer.withUnsafePixelBytes(
        [&](std::int64_t, std::int64_t, ByteView pixels) { return showsDesktop(pixels.data(), r.finalPicture); });
    if (!same) {
        state.SkipWithError("the tiles did not decode to the recorded picture");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.updateBytes));
}

// For choosing the inflater: the library's own zlib-format inflate of the same
// pieces, header and check value included (what ZlibStreamInflater did before
// it read the header itself and inflated raw).
void BM_FloorInflateZlibFormat(benchmark::State& state, RFBEncoding encoding) {
    const auto& r = recording(encoding);
    // A 64 KiB output buffer, overwritten each call; only the produced byte count is kept.
    std::vector<std::uint8_t> out(1 << 16);
    for (auto _ : state) {
        z_stream stream{};
        // One zlib stream per iteration, fed the pieces in the order they were deflated.
        inflateInit(&stream);
        std::size_t total = 0;
        for (const auto& u : r.updates) {
            // Each piece starts 20 bytes in, after the message, rectangle and length headers.
            stream.next_in = const_cast<Bytef*>(u.data() + 20);
            stream.avail_in = readUInt32BE(u, 16);
            // Inflates until the piece's input is used up and the last call left room in the
            // buffer; a full buffer may mean output is still pending, so it loops again.
            do {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(out.size());
                if (inflate(&stream, Z_SYNC_FLUSH) < 0) {
                    state.SkipWithError("inflate failed");
                }
                // Counts what this call wrote: buffer size less the space left.
                total += out.size() - stream.avail_out;
            } while (stream.avail_in > 0 || stream.avail_out == 0);
        }
        inflateEnd(&stream);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.updateBytes));
}

// A replay with the client's inflaters on zlib, for comparing with the replays
// above where they take ISA-L.
void BM_ReplayWithZlibInflater(benchmark::State& state, void (*replay)(benchmark::State&, RFBEncoding),
                               RFBEncoding encoding) {
    ::setenv("LUMAREST_INFLATER", "zlib", 1);
    // The variable is set only around this replay and removed afterwards, so later benchmarks run
    // with it unset.
    replay(state, encoding);
    ::unsetenv("LUMAREST_INFLATER");
}

void registerAll() {
    // Three client replays per encoding, named family/encoding.
    for (const auto& [name, encoding] : {std::pair{"Raw", RFBEncoding::raw}, std::pair{"Hextile", RFBEncoding::hextile},
                                         std::pair{"Zlib", RFBEncoding::zlib}, std::pair{"ZRLE", RFBEncoding::zrle}}) {
        benchmark::RegisterBenchmark((std::string("RFBClient/") + name).c_str(), BM_RFBClientReplay, encoding)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("RFBClientRecordedStream/") + name).c_str(),
                                     BM_RFBClientRecordedStream, encoding)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("RFBClientSocket/") + name).c_str(), BM_RFBClientSocket, encoding)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("Floor/RecvRaw", BM_FloorRecv)->UseManualTime()->Unit(benchmark::kMillisecond);
    using Backend = ZlibStreamInflater::Backend;
    // Zlib and ZRLE also get inflate floors for three backends, the empty suffix being automatic,
    // and replays with the zlib inflater.
    for (const auto& [name, encoding] : {std::pair{"Zlib", RFBEncoding::zlib}, std::pair{"ZRLE", RFBEncoding::zrle}}) {
        for (const auto& [suffix, backend] : {std::pair{"", Backend::automatic}, std::pair{"/zlib", Backend::zlib},
                                              std::pair{"/isal", Backend::isal}}) {
            benchmark::RegisterBenchmark((std::string("Floor/Inflate") + name + suffix).c_str(), BM_FloorInflate,
                                         encoding, backend)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((std::string("RFBClient/") + name + "/zlib").c_str(), BM_ReplayWithZlibInflater,
                                     BM_RFBClientReplay, encoding)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("RFBClientSocket/") + name + "/zlib").c_str(),
                                     BM_ReplayWithZlibInflater, BM_RFBClientSocket, encoding)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("ZRLETiles", BM_ZRLETiles)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Floor/InflateZlibFormatZlib", BM_FloorInflateZlibFormat, RFBEncoding::zlib)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Floor/InflateZlibFormatZRLE", BM_FloorInflateZlibFormat, RFBEncoding::zrle)
        ->Unit(benchmark::kMillisecond);
}

// Runs registerAll during static initialisation, before BENCHMARK_MAIN's main runs the benchmarks:
// 12 + 1 + 10 + 3 = 26 in all.
const bool registered = (registerAll(), true);

} // namespace

BENCHMARK_MAIN();
