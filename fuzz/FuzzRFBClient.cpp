// Feeds arbitrary server bytes to a connected RFB client over the in-memory
// pair: everything after the handshake goes through the receive loop and its
// decoders. The session must end with a described reason, never otherwise.

#include "Transport/LoopbackByteTransport.hpp"
#include "VNC/BigEndian.hpp"
#include "VNC/RFBClient.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

using namespace lumarest;

namespace {

constexpr auto stepTimeout = std::chrono::seconds(10);
constexpr std::uint16_t desktopWidth = 64;
constexpr std::uint16_t desktopHeight = 48;

constexpr std::string_view describedPrefixes[] = {
    "RFB protocol error: ",
    "Framebuffer decompression error: ",
    "Unsupported framebuffer encoding: ",
    "The remote host closed the connection.",
};

bool isDescribed(const std::string& reason) {
    for (const auto prefix : describedPrefixes) {
        if (reason.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// A 3.8 server offering None, up to the client's first update request.
void serveHandshake(LoopbackByteTransport& server) {
    server.send(viewOf("RFB 003.008\n"));
    server.receiveExact(12, stepTimeout);
    server.send(Bytes{1, 1});
    server.receiveExact(1, stepTimeout);
    server.send(Bytes{0, 0, 0, 0});
    server.receiveExact(1, stepTimeout);
    Bytes init;
    appendBigEndian(init, desktopWidth);
    appendBigEndian(init, desktopHeight);
    init.insert(init.end(), {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
    appendBigEndian(init, std::uint32_t{4});
    init.insert(init.end(), {'f', 'u', 'z', 'z'});
    server.send(init);
}

// A DesktopSize up to the client's bound is legal but takes up to a gigabyte
// of framebuffer, which the smoke run's memory limit would report as an
// out-of-memory input; such inputs are left out.
bool announcesHugeDesktop(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint8_t desktopSize[] = {0xFF, 0xFF, 0xFF, 0x21};
    constexpr std::uint64_t pixelLimit = 1u << 22;
    for (std::size_t i = 4; i + 4 <= size; ++i) {
        if (std::equal(desktopSize, desktopSize + 4, data + i)) {
            const std::uint64_t w = readUInt16BE(ByteView(data + i - 4, 2), 0);
            const std::uint64_t h = readUInt16BE(ByteView(data + i - 2, 2), 0);
            if (w * h > pixelLimit) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (announcesHugeDesktop(data, size)) {
        return -1;
    }
    auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
    RFBClient client(clientEnd);
    std::thread connector([&] { client.connect(RFBCredentialsNone{}, RemoteImageQuality::crisp, stepTimeout); });
    serveHandshake(*serverEnd);
    connector.join();

    serverEnd->send(ByteView(data, size));
    // Bytes sent before the close are still read; then the stream ends.
    serverEnd->close();
    while (true) {
        const auto event = client.events()->next(std::chrono::seconds(60));
        if (!event) {
            std::abort(); // the loop neither finished nor failed
        }
        if (const auto* end = std::get_if<RemoteSessionDisconnected>(&*event)) {
            if (!end->reason || !isDescribed(*end->reason)) {
                std::abort();
            }
            break;
        }
    }
    return 0;
}
