#include "ConnectProtocol/InMemoryPasteboardProvider.hpp"

namespace lumarest {

InMemoryPasteboardProvider::InMemoryPasteboardProvider(std::optional<std::string> initialContent)
    : content_(std::move(initialContent)) {}

std::int64_t InMemoryPasteboardProvider::currentChangeCount() {
    std::lock_guard guard(lock_);
    return changeCount_;
}

std::optional<std::string> InMemoryPasteboardProvider::readString() {
    std::lock_guard guard(lock_);
    return content_;
}

std::int64_t InMemoryPasteboardProvider::writeString(std::string text) {
    std::lock_guard guard(lock_);
    content_ = std::move(text);
    return ++changeCount_;
}

} // namespace lumarest
