// Compressed bytes from a server, fed in pieces to one persistent inflater
// with a small output cap.
#include "VNC/RFBError.hpp"
#include "VNC/ZlibStreamInflater.hpp"

#include <cstddef>
#include <cstdint>

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::int64_t kCap = 1 << 20;
    if (size < 1) {
        return 0;
    }
    // The first byte sets the piece length, so cuts fall at varied points.
    const std::size_t pieceLength = 1 + data[0] % 64;
    const ByteView stream(data + 1, size - 1);
    ZlibStreamInflater inflater;
    try {
        for (std::size_t offset = 0; offset < stream.size(); offset += pieceLength) {
            const Bytes out =
                inflater.decompress(stream.subspan(offset, std::min(pieceLength, stream.size() - offset)), kCap);
            if (out.size() > static_cast<std::size_t>(kCap)) {
                __builtin_trap();
            }
        }
    } catch (const RFBError&) {
    }
    return 0;
}
