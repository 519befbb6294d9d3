#pragma once

// The companion server's pasteboard: the desktop clipboard through QClipboard.
// Any thread may call; clipboard work runs on the main thread (directly when
// called there, else by a blocking hop). The change count grows on every
// change the clipboard signals and on every write. Create on the main thread.
// A call the main thread never serves (its event loop has ended) finds no
// text, or writes nothing and answers the count as it was.

#include "ConnectProtocol/CompanionPasteboardProvider.hpp"

#include <QObject>

#include <atomic>
#include <memory>

namespace lumarest {

class SystemMacPasteboard final : public CompanionPasteboardProvider {
public:
    SystemMacPasteboard();
    ~SystemMacPasteboard() override;

    std::int64_t currentChangeCount() override;
    std::optional<std::string> readString() override;
    std::int64_t writeString(std::string text) override;

private:
    // Shared with the clipboard signal connection, which may outlive a call.
    std::shared_ptr<std::atomic<std::int64_t>> changeCount_;
    QMetaObject::Connection connection_;
};

} // namespace lumarest
