#include "LumarestConnect/Platform/TrayWatcher.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace lumarest {

namespace {

constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* hostProperty = "IsStatusNotifierHostRegistered";
constexpr const char* hostRegisteredSignal = "StatusNotifierHostRegistered";
constexpr int probeTimeoutMilliseconds = 1000;
constexpr int settleMilliseconds = 1000;

bool statusNotifierHostRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    // One bounded call: the bus itself answers at once when the watcher has no owner.
    QDBusMessage get =
        QDBusMessage::createMethodCall(QLatin1String(TrayWatcher::watcherService), QLatin1String(watcherPath),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QLatin1String(TrayWatcher::watcherService) << QLatin1String(hostProperty);
    get.setAutoStartService(false);
    const QDBusMessage reply = bus.call(get, QDBus::Block, probeTimeoutMilliseconds);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1 &&
           reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

bool isX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// An owner of the X11 tray selection of the first screen.
bool x11TraySelectionOwned() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (connection == nullptr)
        return false;
    static constexpr char selection[] = "_NET_SYSTEM_TRAY_S0";
    const auto atomCookie = xcb_intern_atom(connection, 0, sizeof selection - 1, selection);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, atomCookie, nullptr), &std::free);
    if (!atom)
        return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
        &std::free);
    return owner && owner->owner != XCB_NONE;
}

} // namespace

TrayWatcher::TrayWatcher(QObject* parent) : QObject(parent) {
    x11Poll_.setInterval(x11PollMilliseconds);
    connect(&x11Poll_, &QTimer::timeout, this, &TrayWatcher::recheck);
}

bool TrayWatcher::isTrayAvailable() {
    if (!statusNotifierHostRegistered() && !(isX11() && x11TraySelectionOwned()))
        return false;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayWatcher::watch() {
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
        bus.connect(QString(), QLatin1String(watcherPath), QLatin1String(watcherService),
                    QLatin1String(hostRegisteredSignal), this, SLOT(recheck()));
    }
    // X11 trays announce themselves with an X event, not on the bus: look now and then.
    if (isX11())
        x11Poll_.start();
}

void TrayWatcher::recheck() {
    if (!watching_ || !isTrayAvailable())
        return;
    watching_ = false;
    x11Poll_.stop();
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.disconnect(QString(), QLatin1String(watcherPath), QLatin1String(watcherService),
                   QLatin1String(hostRegisteredSignal), this, SLOT(recheck()));
    Q_EMIT trayAvailable();
}

} // namespace lumarest
