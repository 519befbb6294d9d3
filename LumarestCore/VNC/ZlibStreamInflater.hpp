#pragma once

#include "Support/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <zlib.h>

namespace lumarest {

// One persistent zlib inflate stream: each call inflates the next piece of
// the same stream (window and state carry over). Not safe for simultaneous
// use; the owner serialises calls. Failures throw RFBError::decompressionFailed.
class ZlibStreamInflater {
public:
    ZlibStreamInflater();
    ~ZlibStreamInflater();
    ZlibStreamInflater(const ZlibStreamInflater&) = delete;
    ZlibStreamInflater& operator=(const ZlibStreamInflater&) = delete;

    // The output of this piece. Output above maxOutputBytes fails the whole
    // call (nothing is returned); exactly the cap is allowed.
    Bytes decompress(ByteView input, std::int64_t maxOutputBytes);

private:
    ByteView consumeHeader(ByteView input);

    z_stream stream_{};
    bool isInitialized_ = false;
    std::size_t lastOutputBytes_ = 0; // of the last call that succeeded, to size the next result
    // The stream's two-byte header, read by this class (the library inflates raw data).
    std::uint8_t header_[2] = {0, 0};
    std::size_t headerBytesSeen_ = 0;
    std::size_t dictionaryIdLeft_ = 0;
    int headerFailure_ = Z_OK; // a failed header fails every later piece alike
};

} // namespace lumarest
