/*
 * Wires the controller, the popover and the tray icon together. The constructor links the
 * controller's device-count and listening signals to the icon refresh. Then, unless the companion
 * port is taken, it lets the TrayWatcher choose between a plain window (noTray) and a tray icon
 * (trayAvailable). A tray click toggles the popover, which showPopover places under the icon or
 * the cursor and keeps on screen.
 */
#include "LumarestConnect/LumarestConnectApp.hpp"

#include "LumarestConnect/ConnectMenuPopover.hpp"
#include "LumarestConnect/Platform/TrayWatcher.hpp"
#include "LumarestConnect/SymbolImage.hpp"
#include "Support/Log.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

namespace lumarest {

LumarestConnectApp::LumarestConnectApp(ConnectCompanionController::Options options, QObject* parent)
    : QObject(parent), controller_(std::make_unique<ConnectCompanionController>(std::move(options))),
      popover_(std::make_unique<ConnectMenuPopover>(*controller_)), trayWatcher_(new TrayWatcher(this)) {
    popover_->setWindowTitle(QString::fromUtf8(displayName));
    // Connected before the early return, so every copy refreshes on these signals; updateTrayIcon
    // does nothing until setUpTray has made tray_.
    connect(controller_.get(), &ConnectCompanionController::connectedDeviceCountChanged, this,
            &LumarestConnectApp::updateTrayIcon);
    connect(controller_.get(), &ConnectCompanionController::isListeningChanged, this,
            &LumarestConnectApp::updateTrayIcon);

    // A copy without a service is about to end: it shows nothing.
    if (controller_->companionPortInUse())
        return;
    // No tray on this desktop (yet): stay usable as a small ordinary window,
    // which closing only hides; a tray found later takes over.
    connect(trayWatcher_, &TrayWatcher::noTray, this, [this] {
        log::info("No system tray: the popover opens as a window");
        openedAsWindow_ = true;
        showWindow();
    });
    connect(trayWatcher_, &TrayWatcher::trayAvailable, this, [this] {
        if (openedAsWindow_)
            log::info("A system tray appeared: the popover now opens from its icon");
        // Hides a popover that noTray showed as a window before it becomes a popup anchored to the
        // new icon.
        popover_->hide();
        setUpTray();
    });
    trayWatcher_->watch();
}

void LumarestConnectApp::setUpTray() {
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip(QString::fromUtf8(displayName));
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            if (popover_->isVisible())
                popover_->hide();
            else
                showPopover();
        }
    });
    // From here on the popover is a popup, which Qt closes on a click outside it.
    popover_->setWindowFlags(Qt::Popup);
    updateTrayIcon();
    tray_->show();
}

void LumarestConnectApp::activate() {
    log::info("Showing the {}", tray_ ? "popover" : "window");
    if (tray_) {
        showPopover();
        return;
    }
    showWindow();
}

// Until a tray is found the popover is an ordinary window.
void LumarestConnectApp::showWindow() {
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
}

LumarestConnectApp::~LumarestConnectApp() = default;

QString LumarestConnectApp::currentSymbolName() const {
    return ConnectMenuPopover::menuBarSymbolName(controller_->connectedDeviceCount(), controller_->isListening());
}

void LumarestConnectApp::updateTrayIcon() {
    if (!tray_)
        return;
    const QString name = currentSymbolName();
    // The warning symbol is drawn orange; every other symbol is drawn blue.
    const QColor color =
        name == QStringLiteral("exclamationmark.triangle") ? QColor(255, 149, 0) : QColor(50, 173, 230);
    tray_->setIcon(SymbolImage::icon(name, color));
}

void LumarestConnectApp::showPopover() {
    popover_->adjustSize();
    QPoint anchor;
    const QRect iconRect = tray_ ? tray_->geometry() : QRect();
    // When the tray gives no usable geometry, the popover is centred horizontally on the cursor
    // instead, with its top at the cursor.
    if (iconRect.isValid() && !iconRect.isEmpty()) {
        anchor = QPoint(iconRect.center().x() - popover_->width() / 2, iconRect.bottom() + 4);
    } else {
        anchor = QCursor::pos() - QPoint(popover_->width() / 2, 0);
    }
    // The screen under the cursor bounds the popover. If it would run past the bottom, it flips
    // above the icon. For example, with icon bottom 1070, height 400, icon height 22 and area
    // bottom 1079, y = 1074 becomes 1074-400-22-8 = 644. Both axes are then clamped so the whole
    // popover stays inside the area.
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) {
        const QRect area = screen->availableGeometry();
        if (anchor.y() + popover_->height() > area.bottom())
            anchor.setY(qMax(area.top(), anchor.y() - popover_->height() - iconRect.height() - 8));
        anchor.setX(qBound(area.left(), anchor.x(), area.right() - popover_->width()));
        anchor.setY(qBound(area.top(), anchor.y(), area.bottom() - popover_->height()));
    }
    popover_->move(anchor);
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
}

} // namespace lumarest
