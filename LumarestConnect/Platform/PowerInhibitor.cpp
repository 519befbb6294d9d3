#include "LumarestConnect/Platform/PowerInhibitor.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace lumarest {

namespace {
constexpr const char* login1Service = "org.freedesktop.login1";
constexpr const char* login1Path = "/org/freedesktop/login1";
constexpr const char* login1Interface = "org.freedesktop.login1.Manager";
constexpr const char* inhibitMethod = "Inhibit";
} // namespace

PowerInhibitor::PowerInhibitor(PowerInhibitor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PowerInhibitor& PowerInhibitor::operator=(PowerInhibitor&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PowerInhibitor::~PowerInhibitor() { release(); }

PowerInhibitor PowerInhibitor::take() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return {};
    }
    QDBusMessage call = QDBusMessage::createMethodCall(login1Service, login1Path, login1Interface, inhibitMethod);
    call << QString::fromLatin1(what) << QString::fromLatin1(who) << QString::fromLatin1(why)
         << QString::fromLatin1(mode);
    const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("h") ||
        reply.arguments().size() != 1) {
        return {};
    }
    const auto descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!descriptor.isValid()) {
        return {};
    }
    // The reply's copy closes with the message; keep one of our own.
    const int fd = fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    return PowerInhibitor(fd);
}

void PowerInhibitor::release() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

} // namespace lumarest
