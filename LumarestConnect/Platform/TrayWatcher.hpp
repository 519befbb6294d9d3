#pragma once

// Tells whether the desktop has a system tray, and when one appears later
// (an application started at login before the panel). Qt decides once per
// process whether the desktop's D-Bus tray is there and keeps that answer, so
// Qt is asked only after a tray shows up: a StatusNotifierWatcher with a host
// on the session bus, or on X11 an owner of the tray selection. The watcher
// is asked without waiting: one that does not answer counts as no tray until
// it does. Main thread only; the signals fire from the event loop.

#include <QObject>
#include <QTimer>

namespace lumarest {

class TrayWatcher : public QObject {
    Q_OBJECT

public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr int x11PollMilliseconds = 2000;
    // How long the watcher's answer is awaited; nothing waits for it.
    static constexpr int probeTimeoutMilliseconds = 1000;

    explicit TrayWatcher(QObject* parent = nullptr);

    // Looks at once and keeps watching: noTray() fires once when the first
    // look finds none, trayAvailable() once when a tray is found (at the
    // first look or later). Qt can then show an icon in it.
    void watch();

Q_SIGNALS:
    void noTray();
    void trayAvailable();

private Q_SLOTS:
    void recheck();

private:
    void looked(bool hostRegistered);

    QTimer x11Poll_;
    bool watching_ = false;
    bool firstLook_ = true;
    bool probing_ = false;
    bool lookAgain_ = false; // something changed while the watcher was being asked
};

} // namespace lumarest
