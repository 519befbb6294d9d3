// ZRLE tile data from a server, decoded into a small framebuffer. The first
// bytes place the rectangle (also partly or wholly off the store).
#include "VNC/Framebuffer.hpp"

#include <cstddef>
#include <cstdint>

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeaderBytes = 4;
    if (size < kHeaderBytes) {
        return 0;
    }
    // Rectangle origin in [-64, 191] and size in [0, 255] around a 96 × 80 store.
    const RFBRect rect{static_cast<std::int64_t>(data[0]) - 64, static_cast<std::int64_t>(data[1]) - 64, data[2],
                       data[3]};
    Framebuffer framebuffer(96, 80);
    framebuffer.resize(96, 80);
    const auto before = framebuffer.revision();
    try {
        framebuffer.decodeZRLE(rect, ByteView(data + kHeaderBytes, size - kHeaderBytes));
        if (framebuffer.revision() != before + 1) {
            __builtin_trap();
        }
    } catch (const RFBError&) {
        if (framebuffer.revision() != before) {
            __builtin_trap();
        }
    }
    // Every pixel stays opaque whatever was decoded.
    for (std::int64_t y = 0; y < 80; ++y) {
        for (std::int64_t x = 0; x < 96; ++x) {
            if (framebuffer.pixel(x, y)->a != 255) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
