/*
 * Connects the companion pasteboard to the desktop clipboard. Reads and writes run on the main
 * thread through onMainThread. A shared atomic counter counts both the clipboard's change signals
 * and this object's own writes, so currentChangeCount can be read from any thread without a hop.
 */
#include "LumarestConnect/SystemMacPasteboard.hpp"

#include "LumarestConnect/MainThread.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace lumarest {

SystemMacPasteboard::SystemMacPasteboard() : changeCount_(std::make_shared<std::atomic<std::int64_t>>(0)) {
    // The lambda captures the shared counter by value rather than this, so a signal that arrives
    // after a call has returned still updates a live counter.
    onMainThread([this] {
        if (auto* clipboard = QGuiApplication::clipboard()) {
            connection_ =
                QObject::connect(clipboard, &QClipboard::dataChanged, [count = changeCount_] { count->fetch_add(1); });
        }
    });
}

SystemMacPasteboard::~SystemMacPasteboard() { QObject::disconnect(connection_); }

// The counter is updated on the main thread as the clipboard signals; reading
// it needs no hop.
std::int64_t SystemMacPasteboard::currentChangeCount() { return changeCount_->load(); }

std::optional<std::string> SystemMacPasteboard::readString() {
    return onMainThread(
        []() -> std::optional<std::string> {
            auto* clipboard = QGuiApplication::clipboard();
            const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
            if (data == nullptr || !data->hasText())
                return std::nullopt;
            return data->text().toStdString();
        },
        std::nullopt);
}

std::int64_t SystemMacPasteboard::writeString(std::string text) {
    return onMainThread(
        [this, &text] {
            if (auto* clipboard = QGuiApplication::clipboard()) {
                clipboard->clear();
                clipboard->setText(QString::fromStdString(text));
            }
            // The answer is the counter after this write's own increment, but the clipboard's
            // dataChanged signal from clear or setText may add more later. The fallback count is
            // read before the hop, and it is what the caller gets if the main thread never runs
            // the call.
            return changeCount_->fetch_add(1) + 1;
        },
        changeCount_->load());
}

} // namespace lumarest
