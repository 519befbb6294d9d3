#include "VNC/ZlibStreamInflater.hpp"

#include "VNC/RFBError.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace lumarest {

namespace {

constexpr std::size_t kOutputChunkBytes = 65536;
// zlib counts available input in 32 bits; longer pieces are fed in parts.
constexpr std::size_t kMaxInputPerCall = std::numeric_limits<uInt>::max();

constexpr int kWindowBits = 15;
constexpr unsigned kDeflateMethod = 8;
constexpr std::uint8_t kPresetDictionaryFlag = 0x20;
constexpr std::size_t kDictionaryIdBytes = 4;

constexpr const char* kInitFailedPrefix = "inflateInit failed with code ";
constexpr const char* kNotInitialized = "Inflater not initialized";
constexpr const char* kInflateFailedPrefix = "zlib inflate failed with code ";

std::string limitText(std::int64_t cap) {
    return "Decompressed output exceeded limit (" + std::to_string(cap) + " bytes)";
}

} // namespace

ZlibStreamInflater::ZlibStreamInflater() {
    // Raw inflate: the two-byte header is checked here, as zlib would, and the
    // check value is never computed (an RFB stream never ends, so it would
    // never be compared). Same output, without the checksum pass.
    const int code = inflateInit2(&stream_, -kWindowBits);
    if (code != Z_OK) {
        throw RFBError::decompressionFailed(kInitFailedPrefix + std::to_string(code));
    }
    isInitialized_ = true;
}

ZlibStreamInflater::~ZlibStreamInflater() {
    if (isInitialized_) {
        inflateEnd(&stream_);
    }
}

// Takes the stream's header bytes from the front of a piece, failing as zlib
// does on a bad header (-3) and on a preset dictionary (2, after its id), and
// keeps failing so on every later piece.
ByteView ZlibStreamInflater::consumeHeader(ByteView input) {
    if (headerFailure_ != Z_OK) {
        throw RFBError::decompressionFailed(kInflateFailedPrefix + std::to_string(headerFailure_));
    }
    while (headerBytesSeen_ < 2 && !input.empty()) {
        header_[headerBytesSeen_++] = input.front();
        input = input.subspan(1);
        if (headerBytesSeen_ < 2) {
            continue;
        }
        const unsigned cmf = header_[0];
        const unsigned flg = header_[1];
        if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != kDeflateMethod || (cmf >> 4) + 8 > kWindowBits) {
            headerFailure_ = Z_DATA_ERROR;
            throw RFBError::decompressionFailed(kInflateFailedPrefix + std::to_string(headerFailure_));
        }
        dictionaryIdLeft_ = (flg & kPresetDictionaryFlag) ? kDictionaryIdBytes : 0;
    }
    if (dictionaryIdLeft_ > 0) {
        const std::size_t taken = std::min(dictionaryIdLeft_, input.size());
        dictionaryIdLeft_ -= taken;
        input = input.subspan(taken);
        if (dictionaryIdLeft_ == 0) {
            headerFailure_ = Z_NEED_DICT;
            throw RFBError::decompressionFailed(kInflateFailedPrefix + std::to_string(headerFailure_));
        }
    }
    return input;
}

Bytes ZlibStreamInflater::decompress(ByteView input, std::int64_t maxOutputBytes) {
    if (!isInitialized_) {
        throw RFBError::decompressionFailed(kNotInitialized);
    }
    if (input.empty()) {
        return {};
    }
    input = consumeHeader(input);
    if (input.empty()) {
        return {};
    }

    Bytes chunk(kOutputChunkBytes);
    Bytes result;
    // zlib never writes through next_in; the cast only satisfies its signature.
    const auto feed = [&](ByteView rest) {
        stream_.next_in = const_cast<Bytef*>(rest.data());
        stream_.avail_in = static_cast<uInt>(std::min(rest.size(), kMaxInputPerCall));
    };
    ByteView pending = input;
    feed(pending);
    pending = pending.subspan(stream_.avail_in);

    for (;;) {
        if (stream_.avail_in == 0 && !pending.empty()) {
            feed(pending);
            pending = pending.subspan(stream_.avail_in);
        }
        stream_.next_out = chunk.data();
        stream_.avail_out = static_cast<uInt>(chunk.size());
        const int code = inflate(&stream_, Z_SYNC_FLUSH);
        const std::size_t produced = chunk.size() - stream_.avail_out;

        if (produced > 0) {
            if (maxOutputBytes < 0 || result.size() + produced > static_cast<std::uint64_t>(maxOutputBytes)) {
                throw RFBError::decompressionFailed(limitText(maxOutputBytes));
            }
            if (result.empty() && produced == chunk.size()) {
                // More output follows. Pieces of one stream tend to be alike in size,
                // so start from the last one's instead of regrowing and copying step by step.
                result.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                    std::max(lastOutputBytes_, 2 * kOutputChunkBytes), static_cast<std::uint64_t>(maxOutputBytes))));
            }
            result.insert(result.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
        }

        if (code == Z_STREAM_END || code == Z_BUF_ERROR) {
            lastOutputBytes_ = result.size();
            return result;
        }
        if (code != Z_OK) {
            throw RFBError::decompressionFailed(kInflateFailedPrefix + std::to_string(code));
        }
        const bool inputLeft = stream_.avail_in > 0 || !pending.empty();
        if (!inputLeft && produced < chunk.size()) {
            lastOutputBytes_ = result.size();
            return result;
        }
    }
}

} // namespace lumarest
