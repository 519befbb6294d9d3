#include "LumarestConnect/Platform/PowerInhibitor.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace lumarest {

namespace {
constexpr const char* login1Service = "org.freedesktop.login1";
constexpr const char* login1Path = "/org/freedesktop/login1";
constexpr const char* login1Interface = "org.freedesktop.login1.Manager";
constexpr const char* inhibitMethod = "Inhibit";
constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* portalInhibitInterface = "org.freedesktop.portal.Inhibit";
constexpr const char* portalRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* portalReasonOption = "reason";

// The portal's request object path, or empty when no portal answers.
QString takePortalLock() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return {};
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, portalInhibitInterface, inhibitMethod);
    // No parent window: the lock belongs to the application.
    call << QString() << PowerInhibitor::portalFlags
         << QVariantMap{{QLatin1String(portalReasonOption), QString::fromLatin1(PowerInhibitor::why)}};
    const QDBusMessage reply = bus.call(call, QDBus::Block, PowerInhibitor::callTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("o"))
        return {};
    return reply.arguments().constFirst().value<QDBusObjectPath>().path();
}

// logind's descriptor, or -1 when it gives none.
int takeLogindLock() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return -1;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(login1Service, login1Path, login1Interface, inhibitMethod);
    call << QString::fromLatin1(PowerInhibitor::what) << QString::fromLatin1(PowerInhibitor::who)
         << QString::fromLatin1(PowerInhibitor::why) << QString::fromLatin1(PowerInhibitor::mode);
    const QDBusMessage reply = bus.call(call, QDBus::Block, PowerInhibitor::callTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("h") ||
        reply.arguments().size() != 1) {
        return -1;
    }
    const auto descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!descriptor.isValid()) {
        return -1;
    }
    // The reply's copy closes with the message; keep one of our own.
    return fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

} // namespace

PowerInhibitor::PowerInhibitor(PowerInhibitor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), portalRequest_(std::exchange(other.portalRequest_, QString())) {}

PowerInhibitor& PowerInhibitor::operator=(PowerInhibitor&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        portalRequest_ = std::exchange(other.portalRequest_, QString());
    }
    return *this;
}

PowerInhibitor::~PowerInhibitor() { release(); }

PowerInhibitor PowerInhibitor::take() {
    PowerInhibitor taken;
    taken.portalRequest_ = takePortalLock();
    taken.fd_ = takeLogindLock();
    return taken;
}

void PowerInhibitor::release() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    if (!portalRequest_.isEmpty()) {
        const QString request = std::exchange(portalRequest_, QString());
        // Nothing to wait for: the lock also ends with our bus connection.
        QDBusConnection::sessionBus().send(
            QDBusMessage::createMethodCall(portalService, request, portalRequestInterface, QStringLiteral("Close")));
    }
}

} // namespace lumarest
