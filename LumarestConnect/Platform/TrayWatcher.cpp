/*
 * Watches for a system tray to appear and says so through two signals. watch() subscribes to the
 * watcher's name appearing and to its host-registered signal, and on X11 starts a poll timer; each
 * of these triggers recheck(). recheck() keeps at most one asynchronous property query in flight
 * and hands the answer to looked(). looked() reports a tray only when the bus or the X11 selection
 * shows one and Qt agrees, then stops every source from acting. The probing_ and lookAgain_ flags
 * fold any burst of triggers into one extra query.
 */
#include "LumarestConnect/Platform/TrayWatcher.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace lumarest {

namespace {

constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* hostProperty = "IsStatusNotifierHostRegistered";
constexpr const char* hostRegisteredSignal = "StatusNotifierHostRegistered";
constexpr int settleMilliseconds = 1000;

bool isX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// An owner of the X11 tray selection of the first screen.
bool x11TraySelectionOwned() {
    // Before the application object exists, or on a platform other than X11, there is no native
    // connection, which counts as no tray.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (connection == nullptr)
        return false;
    static constexpr char selection[] = "_NET_SYSTEM_TRAY_S0";
    // only_if_exists is 0, so the atom is created if needed and a reply is expected either way.
    const auto atomCookie = xcb_intern_atom(connection, 0, sizeof selection - 1, selection);
    // XCB replies are malloc'd and must be freed with free; a null reply means the request failed.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, atomCookie, nullptr), &std::free);
    if (!atom)
        return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
        &std::free);
    // XCB_NONE means no client holds the selection.
    return owner && owner->owner != XCB_NONE;
}

} // namespace

TrayWatcher::TrayWatcher(QObject* parent) : QObject(parent) {
    x11Poll_.setInterval(x11PollMilliseconds);
    connect(&x11Poll_, &QTimer::timeout, this, &TrayWatcher::recheck);
}

void TrayWatcher::watch() {
    // A call while already watching does nothing, so the bus subscriptions are not made twice.
    if (watching_)
        return;
    watching_ = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto* services = new QDBusServiceWatcher(QLatin1String(watcherService), bus,
                                                 QDBusServiceWatcher::WatchForRegistration, this);
        connect(services, &QDBusServiceWatcher::serviceRegistered, this, [this] {
            recheck();
            // The watcher may publish its object and host just after its name.
            QTimer::singleShot(settleMilliseconds, this, &TrayWatcher::recheck);
        });
        // An empty service name matches the signal from any sender at that path and interface.
        bus.connect(QString(), QLatin1String(watcherPath), QLatin1String(watcherService),
                    QLatin1String(hostRegisteredSignal), this, SLOT(recheck()));
    }
    // X11 trays announce themselves with an X event, not on the bus: look now and then.
    if (isX11())
        x11Poll_.start();
    recheck();
}

// Asks the watcher whether a host is registered; looked() gets the answer.
// The bus itself answers at once when the watcher has no owner.
void TrayWatcher::recheck() {
    if (!watching_)
        return;
    // At most one query at a time: a trigger during one only marks lookAgain_, and looked() then
    // runs a single further query however many triggers came.
    if (probing_) {
        lookAgain_ = true;
        return;
    }
    probing_ = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Queued, so looked() runs from the event loop after recheck() returns, as it does for a
        // real bus reply.
        QMetaObject::invokeMethod(
            this, [this] { looked(false); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage get =
        QDBusMessage::createMethodCall(QLatin1String(watcherService), QLatin1String(watcherPath),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QLatin1String(watcherService) << QLatin1String(hostProperty);
    // Without auto-start an absent watcher gets an immediate error from the bus instead of being
    // activated.
    get.setAutoStartService(false);
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(get, probeTimeoutMilliseconds), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending] {
        pending->deleteLater();
        // An error, a timeout or a reply that is not one true value all count as no host.
        const QDBusMessage reply = pending->reply();
        looked(reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1 &&
               reply.arguments().constFirst().value<QDBusVariant>().variant().toBool());
    });
}

void TrayWatcher::looked(bool hostRegistered) {
    // Cleared before the watching check so a later watch() can query again.
    probing_ = false;
    if (!watching_)
        return;
    const bool first = std::exchange(firstLook_, false);
    // Qt's check comes last, so the && only asks Qt once a tray is already seen on the bus or on
    // X11.
    if ((hostRegistered || (isX11() && x11TraySelectionOwned())) && QSystemTrayIcon::isSystemTrayAvailable()) {
        watching_ = false;
        x11Poll_.stop();
        // The service watcher stays connected, but recheck() returns early now that watching_ is
        // false.
        QDBusConnection::sessionBus().disconnect(QString(), QLatin1String(watcherPath), QLatin1String(watcherService),
                                                 QLatin1String(hostRegisteredSignal), this, SLOT(recheck()));
        Q_EMIT trayAvailable();
        return;
    }
    // Only the first look reports no tray: if it fails and a later one succeeds, the signals are
    // noTray then trayAvailable, each once.
    if (first)
        Q_EMIT noTray();
    // The flag is cleared before recheck() so a trigger during the new query can set it again.
    if (std::exchange(lookAgain_, false))
        recheck();
}

} // namespace lumarest
