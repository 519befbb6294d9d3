#pragma once

#include <string>
#include <string_view>

namespace lumarest {

// The clipboard integrity value both ends compute.
struct ClipboardDigest {
    ClipboardDigest() = delete;
    // 64 lower-case hex digits of the SHA-256 of the text's UTF-8 bytes.
    static std::string sha256Hex(std::string_view text);
};

} // namespace lumarest
