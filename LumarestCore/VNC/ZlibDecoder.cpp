/*
 * Reads a zlib rectangle from the RFB stream: a 4-byte length, then that many compressed bytes,
 * which the session's persistent inflater turns into raw pixels for the framebuffer. Both decode
 * and readAndInflate read every byte the server sent before the inflater check can fail.
 */
#include "VNC/ZlibDecoder.hpp"

#include "VNC/RFBError.hpp"

#include <chrono>
#include <string>

namespace lumarest {

namespace {

// The 4-byte length gets a shorter wait than the data it announces, which may run to
// maxCompressedBytes.
constexpr auto kLengthTimeout = std::chrono::seconds(15);
constexpr auto kDataTimeout = std::chrono::seconds(30);

} // namespace

// The length and bytes are always consumed first, and the inflater fed even for
// an empty rectangle, so the stream stays in step with the server's.
ByteView ZlibDecoder::readAndInflate(RFBInputStream& in, ZlibStreamInflater* inflater, std::string_view what,
                                     std::int64_t& bytesRead) {
    const auto length = in.readU32(kLengthTimeout);
    // Checked before the read, so a buffer of that size is never requested.
    if (length > maxCompressedBytes) {
        throw RFBError::protocolViolation(std::string(what) + " data of " + std::to_string(length) +
                                          " bytes exceeds the limit of " + std::to_string(maxCompressedBytes) +
                                          " bytes");
    }
    const auto compressed = in.read(length, kDataTimeout);
    // Adds 4 for the length field itself, so 1000 compressed bytes count as 1004.
    bytesRead += std::int64_t{length} + 4;
    if (inflater == nullptr) {
        throw RFBError::decompressionFailed("Missing " + std::string(what) + " inflater");
    }
    return inflater->decompressView(compressed, inflateOutputCap);
}

std::int64_t ZlibDecoder::decode(RFBInputStream& in, Framebuffer& framebuffer, const RFBRect& rect,
                                 ZlibStreamInflater* inflater) {
    std::int64_t bytesRead = 0;
    const auto pixels = readAndInflate(in, inflater, "zlib", bytesRead);
    // With a zero width or height, nothing is written and the inflated bytes go unused.
    if (rect.width != 0 && rect.height != 0) {
        framebuffer.writeRawRect(rect.x, rect.y, rect.width, rect.height, pixels);
    }
    return bytesRead;
}

} // namespace lumarest
