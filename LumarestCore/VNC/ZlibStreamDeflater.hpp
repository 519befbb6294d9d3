#pragma once

#include "Support/Bytes.hpp"

#include <cstdint>
#include <zlib.h>

namespace lumarest {

// One persistent zlib deflate stream; each call compresses one piece and
// ends it at a sync-flush point. Not safe for simultaneous use. Failures
// throw RFBError::decompressionFailed.
class ZlibStreamDeflater {
public:
    // level: -1 for the library default, 0 to 9.
    explicit ZlibStreamDeflater(std::int32_t level);
    ~ZlibStreamDeflater();
    ZlibStreamDeflater(const ZlibStreamDeflater&) = delete;
    ZlibStreamDeflater& operator=(const ZlibStreamDeflater&) = delete;

    Bytes compress(ByteView input);

private:
    z_stream stream_{};
    bool isInitialized_ = false;
};

} // namespace lumarest
