/*
 * Wraps one zlib deflate stream that stays open across calls. The constructor initialises it,
 * compress pushes each input through with a sync flush so the peer can inflate every piece as it
 * arrives, and the destructor frees it. Because the stream state carries over, pieces must be
 * compressed in the order they are sent.
 */
#include "VNC/ZlibStreamDeflater.hpp"

#include "VNC/RFBError.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace lumarest {

namespace {

// The output buffer is the input size plus slack, at least 16 KiB. For example, 1000 input bytes
// get 16384 and 100000 get 100064. Larger output only takes more loop rounds.
constexpr std::size_t kMinOutputBufferBytes = 16384;
constexpr std::size_t kOutputSlackBytes = 64;
// zlib counts available input and output in 32 bits.
constexpr std::size_t kMaxPerCall = std::numeric_limits<uInt>::max();

constexpr const char* kInitFailedPrefix = "deflateInit failed with code ";
constexpr const char* kNotInitialized = "Deflater not initialized";
constexpr const char* kDeflateFailedPrefix = "zlib deflate failed with code ";

} // namespace

ZlibStreamDeflater::ZlibStreamDeflater(std::int32_t level) {
    const int code = deflateInit(&stream_, level);
    if (code != Z_OK) {
        throw RFBError::decompressionFailed(kInitFailedPrefix + std::to_string(code));
    }
    // Set only after success, so the destructor never ends a stream that was never initialised.
    isInitialized_ = true;
}

ZlibStreamDeflater::~ZlibStreamDeflater() {
    if (isInitialized_) {
        deflateEnd(&stream_);
    }
}

Bytes ZlibStreamDeflater::compress(ByteView input) {
    if (!isInitialized_) {
        throw RFBError::decompressionFailed(kNotInitialized);
    }
    const std::size_t bufferSize =
        std::min(std::max(input.size() + kOutputSlackBytes, kMinOutputBufferBytes), kMaxPerCall);
    Bytes buffer(bufferSize);
    Bytes result;

    ByteView pending = input;
    const auto feed = [&] {
        // zlib never writes through next_in; the cast only satisfies its signature.
        stream_.next_in = const_cast<Bytef*>(pending.data());
        stream_.avail_in = static_cast<uInt>(std::min(pending.size(), kMaxPerCall));
        // Input beyond zlib's 32-bit count is held back and fed once zlib has drained the current
        // part.
        pending = pending.subspan(stream_.avail_in);
    };
    feed();

    for (;;) {
        if (stream_.avail_in == 0 && !pending.empty()) {
            feed();
        }
        stream_.next_out = buffer.data();
        stream_.avail_out = static_cast<uInt>(buffer.size());
        const int code = deflate(&stream_, Z_SYNC_FLUSH);
        // Z_BUF_ERROR only means this round made no progress, so it is not treated as a failure.
        if (code != Z_OK && code != Z_BUF_ERROR) {
            throw RFBError::decompressionFailed(kDeflateFailedPrefix + std::to_string(code));
        }
        const std::size_t produced = buffer.size() - stream_.avail_out;
        result.insert(result.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
        const bool inputLeft = stream_.avail_in > 0 || !pending.empty();
        // A full buffer may mean zlib still holds flushed output. The loop ends only when all
        // input is consumed and a round leaves room to spare.
        if (!inputLeft && produced < buffer.size()) {
            return result;
        }
    }
}

} // namespace lumarest
