#include "ConnectProtocol/InMemoryPasteboardProvider.hpp"

#include "Support/PageBuffer.hpp"

namespace lumarest {

InMemoryPasteboardProvider::InMemoryPasteboardProvider(std::optional<std::string> initialContent)
    : content_(std::move(initialContent)) {}

std::int64_t InMemoryPasteboardProvider::currentChangeCount() {
    std::lock_guard guard(lock_);
    return changeCount_;
}

std::optional<std::string> InMemoryPasteboardProvider::readString() {
    std::lock_guard guard(lock_);
    if (!content_)
        return std::nullopt;
    // A copy of a large text gets fresh memory of its own.
    std::string copy;
    reserveText(copy, content_->size());
    copy.assign(*content_);
    return copy;
}

std::int64_t InMemoryPasteboardProvider::writeString(std::string text) {
    std::lock_guard guard(lock_);
    // Not a move assignment: a short text would be copied into the old
    // text's storage, and a large clipboard's memory would stay held.
    content_.emplace(std::move(text));
    return ++changeCount_;
}

} // namespace lumarest
