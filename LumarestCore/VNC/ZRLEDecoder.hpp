#pragma once

#include "Support/Bytes.hpp"
#include "VNC/Framebuffer.hpp"
#include "VNC/RFBInputStream.hpp"
#include "VNC/RFBTypes.hpp"
#include "VNC/ZlibStreamInflater.hpp"

#include <cstdint>

namespace lumarest {

// Decodes the inflated tiles of one ZRLE rectangle (3-byte CPIXELs) straight
// into a store of storeWidth × storeHeight pixels whose lock the caller holds,
// skipping pixels outside it. Throws RFBError::protocolViolation on bad data;
// tiles written before the failure stay.
void decodeZRLETiles(std::uint8_t* pixels, std::int64_t storeWidth, std::int64_t storeHeight, const RFBRect& rect,
                     ByteView decompressed);

// A ZRLE rectangle: a length, then that many bytes of the session's ZRLE
// stream, which inflate to the rectangle's tiles.
struct ZRLEDecoder {
    // Returns the bytes read. The inflater may be absent: the data is still
    // consumed, then the rectangle fails. Tiles decoded before a failure stay.
    static std::int64_t decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect,
                               ZlibStreamInflater* inflater);
};

} // namespace lumarest
