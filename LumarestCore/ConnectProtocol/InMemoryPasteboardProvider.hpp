#pragma once

#include "ConnectProtocol/CompanionPasteboardProvider.hpp"

#include <mutex>

namespace lumarest {

// A pasteboard held in memory, shared by std::shared_ptr; every operation
// takes the lock once for its whole body.
class InMemoryPasteboardProvider final : public CompanionPasteboardProvider {
public:
    explicit InMemoryPasteboardProvider(std::optional<std::string> initialContent = std::nullopt);

    std::int64_t currentChangeCount() override;
    std::optional<std::string> readString() override;
    // Counts every write, also one that repeats the present text.
    std::int64_t writeString(std::string text) override;

private:
    std::mutex lock_;
    std::optional<std::string> content_;
    std::int64_t changeCount_ = 1;
};

} // namespace lumarest
