#pragma once

#include "Support/Bytes.hpp"
#include "VNC/Framebuffer.hpp"
#include "VNC/RFBInputStream.hpp"
#include "VNC/RFBTypes.hpp"
#include "VNC/ZlibStreamInflater.hpp"

#include <cstdint>
#include <string_view>

namespace lumarest {

// A zlib rectangle: a length, then that many bytes of the session's zlib
// stream, which inflate to width × height Raw pixels.
struct ZlibDecoder {
    // Compressed data is read whole before inflating; longer announcements end the session.
    static constexpr std::uint64_t maxCompressedBytes = 256ull << 20;
    // The cap on one rectangle's inflated output.
    static constexpr std::int64_t inflateOutputCap = 67108864;

    // Returns the bytes read (the length field and the data). The inflater may
    // be absent: the data is still consumed, then the rectangle fails.
    static std::int64_t decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect,
                               ZlibStreamInflater* inflater);

    // The length field and the data of a zlib or ZRLE rectangle, inflated by
    // the rectangle's stream. Shared with the ZRLE decoder; `what` names the
    // data in errors ("zlib" or "ZRLE"). The output lives in the inflater's
    // memory until its next call.
    static ByteView readAndInflate(RFBInputStream& in, ZlibStreamInflater* inflater, std::string_view what,
                                   std::int64_t& bytesRead);
};

} // namespace lumarest
