#pragma once

// Tells whether the desktop has a system tray, and when one appears later
// (an application started at login before the panel). Qt decides once per
// process whether the desktop's D-Bus tray is there and keeps that answer, so
// Qt is asked only after a tray shows up: a StatusNotifierWatcher with a host
// on the session bus, or on X11 an owner of the tray selection. Main thread only.

#include <QObject>
#include <QTimer>

namespace lumarest {

class TrayWatcher : public QObject {
    Q_OBJECT

public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr int x11PollMilliseconds = 2000;

    explicit TrayWatcher(QObject* parent = nullptr);

    // A tray exists now and Qt can show an icon in it.
    bool isTrayAvailable();
    // Starts watching; trayAvailable() fires once, when a tray appears.
    void watch();

Q_SIGNALS:
    void trayAvailable();

private Q_SLOTS:
    void recheck();

private:
    QTimer x11Poll_;
    bool watching_ = false;
};

} // namespace lumarest
