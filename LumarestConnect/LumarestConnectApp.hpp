#pragma once

// The application: one controller created at launch (so the service starts
// whether or not the popover is opened) and kept for the whole process, a
// tray icon that follows the service state, and the popover it opens.
// Without a system tray the popover opens as a small window once the first
// look for a tray finds none, which closing hides; a tray that appears later
// takes over. A copy whose service found its port taken shows nothing.

#include "LumarestConnect/ConnectCompanionController.hpp"

#include <QObject>

#include <memory>

class QSystemTrayIcon;

namespace lumarest {

class ConnectMenuPopover;
class TrayWatcher;

class LumarestConnectApp : public QObject {
    Q_OBJECT

public:
    static constexpr const char* displayName = "Lumarest Connect";

    explicit LumarestConnectApp(ConnectCompanionController::Options options = {}, QObject* parent = nullptr);
    ~LumarestConnectApp() override;

    ConnectCompanionController& controller() { return *controller_; }
    ConnectMenuPopover& popover() { return *popover_; }
    // The symbol the tray icon shows now.
    QString currentSymbolName() const;
    bool hasTrayIcon() const { return tray_ != nullptr; }
    // Shows the popover (at the tray icon) or the window; a later launch asks for this.
    void activate();

private:
    void setUpTray();
    void updateTrayIcon();
    void showPopover();
    void showWindow();

    std::unique_ptr<ConnectCompanionController> controller_;
    std::unique_ptr<ConnectMenuPopover> popover_;
    TrayWatcher* trayWatcher_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    bool openedAsWindow_ = false; // the first look found no tray
};

} // namespace lumarest
