#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumarest {

// The server's way to the pasteboard. The server calls it synchronously from
// its session threads, so implementations must be safe to call from any
// thread. None of the operations fails.
class CompanionPasteboardProvider {
public:
    virtual ~CompanionPasteboardProvider() = default;

    // A number that grows whenever the pasteboard's content changes.
    virtual std::int64_t currentChangeCount() = 0;
    // The pasteboard's plain text; absent when it holds no text.
    virtual std::optional<std::string> readString() = 0;
    // Makes text the pasteboard's only content; returns the change count after the write.
    virtual std::int64_t writeString(std::string text) = 0;
};

} // namespace lumarest
