// Rectangle data from a server, read by each encoding's decoder from the
// buffered reader into a small framebuffer. The first byte picks the decoder,
// the next four place the rectangle (also past the store's edges).
#include "VNC/CopyRectDecoder.hpp"
#include "VNC/HextileDecoder.hpp"
#include "VNC/RFBError.hpp"
#include "VNC/RFBInputStream.hpp"
#include "VNC/RawDecoder.hpp"
#include "VNC/RichCursorDecoder.hpp"
#include "VNC/ZRLEDecoder.hpp"
#include "VNC/ZlibDecoder.hpp"

#include <cstddef>
#include <cstdint>

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeaderBytes = 5;
    if (size < kHeaderBytes) {
        return 0;
    }
    const RFBRect rect{data[1], data[2], data[3], data[4]};
    Framebuffer framebuffer(0, 0);
    framebuffer.resize(96, 80);
    ZlibStreamInflater inflater;
    RFBInputStream in(ByteView(data + kHeaderBytes, size - kHeaderBytes));
    std::int64_t consumed = 0;
    try {
        switch (data[0] % 6) {
        case 0: consumed = RawDecoder::decode(in, framebuffer, rect); break;
        case 1: consumed = CopyRectDecoder::decode(in, framebuffer, rect); break;
        case 2: consumed = HextileDecoder::decode(in, framebuffer, rect); break;
        case 3: consumed = ZlibDecoder::decode(in, framebuffer, rect, &inflater); break;
        case 4: consumed = ZRLEDecoder::decode(in, framebuffer, rect, &inflater); break;
        default: RichCursorDecoder::decode(in, rect, consumed); break;
        }
    } catch (const LumarestError&) {
        return 0;
    }
    // A decoder reports exactly what it read.
    if (static_cast<std::size_t>(consumed) + in.buffered().size() != size - kHeaderBytes) {
        __builtin_trap();
    }
    return 0;
}
