#include "LumarestConnect/Platform/PowerInhibitor.hpp"
#include "LumarestConnect/Platform/BusProbe.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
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

using Reply = std::function<void(const QDBusMessage&)>;

// Sends the call and returns at once; `then` gets the reply (or the error or
// timeout) on the thread of `context`.
void callAsync(const QDBusConnection& bus, const QDBusMessage& call, QObject* context, Reply then) {
    if (!bus.isConnected()) {
        // Qt gives no answer at all for a call without a connection.
        QMetaObject::invokeMethod(
            context, [then = std::move(then)] { then(QDBusMessage()); }, Qt::QueuedConnection);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, PowerInhibitor::callTimeoutMilliseconds), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, then = std::move(then)] {
        watcher->deleteLater();
        then(watcher->reply());
    });
}

// Where the connect thread answers: `context` while it exists. The thread
// posts under the lock and `context` going takes it, so no post reaches an
// object that is gone, and the thread touches nothing of the caller's after.
struct Caller {
    std::mutex mutex;
    QObject* context = nullptr;
    QMetaObject::Connection watch; // clears `context` when it is destroyed
};

// Qt connects to a bus on its first use, and that first user waits until the
// bus daemon answers: the system bus is first used on a thread of its own,
// and only once its daemon has greeted (Qt's D-Bus thread would otherwise
// wait for a stopped one, with every bus of the process). `then` runs on the
// thread of `context` once the connection is made (or has failed, or the
// daemon was silent: asked again at the next take), unless `context` is gone
// by then.
void withSystemBus(QObject* context, std::function<void(const QDBusConnection&)> then) {
    static std::atomic<bool> connected{false};
    if (connected) {
        then(QDBusConnection::systemBus());
        return;
    }
    auto caller = std::make_shared<Caller>();
    caller->context = context;
    // Weak: the connection is kept in `caller`.
    caller->watch = QObject::connect(context, &QObject::destroyed, [weak = std::weak_ptr<Caller>(caller)] {
        if (const auto held = weak.lock()) {
            std::lock_guard lock(held->mutex);
            held->context = nullptr;
        }
    });
    std::thread([caller, then = std::move(then)]() mutable {
        const bool answered =
            busAnswers(systemBusAddress(), std::chrono::milliseconds(PowerInhibitor::callTimeoutMilliseconds));
        if (answered) {
            QDBusConnection::systemBus();
            connected = true;
        }
        std::lock_guard lock(caller->mutex);
        if (caller->context)
            QMetaObject::invokeMethod(
                caller->context,
                [answered, caller, then = std::move(then)] {
                    QObject::disconnect(caller->watch);
                    then(answered ? QDBusConnection::systemBus() : QDBusConnection(QString()));
                },
                Qt::QueuedConnection);
    }).detach();
}

// The portal's request object path, or empty when the answer is no lock.
QString portalRequestFrom(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("o"))
        return {};
    return reply.arguments().constFirst().value<QDBusObjectPath>().path();
}

// logind's descriptor, or -1 when the answer is no lock.
int logindDescriptorFrom(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("h") ||
        reply.arguments().size() != 1)
        return -1;
    const auto descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!descriptor.isValid())
        return -1;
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

void PowerInhibitor::take(QObject* context, std::function<void(PowerInhibitor)> answered) {
    QDBusMessage portalCall =
        QDBusMessage::createMethodCall(portalService, portalPath, portalInhibitInterface, inhibitMethod);
    // No parent window: the lock belongs to the application.
    portalCall << QString() << portalFlags
               << QVariantMap{{QLatin1String(portalReasonOption), QString::fromLatin1(why)}};
    callAsync(QDBusConnection::sessionBus(), portalCall, context, [answered](const QDBusMessage& reply) {
        PowerInhibitor given;
        given.portalRequest_ = portalRequestFrom(reply);
        answered(std::move(given));
    });

    withSystemBus(context, [context, answered](const QDBusConnection& bus) {
        QDBusMessage logindCall =
            QDBusMessage::createMethodCall(login1Service, login1Path, login1Interface, inhibitMethod);
        logindCall << QString::fromLatin1(what) << QString::fromLatin1(who) << QString::fromLatin1(why)
                   << QString::fromLatin1(mode);
        callAsync(bus, logindCall, context, [answered](const QDBusMessage& reply) {
            PowerInhibitor given;
            given.fd_ = logindDescriptorFrom(reply);
            answered(std::move(given));
        });
    });
}

void PowerInhibitor::add(PowerInhibitor&& other) {
    PowerInhibitor given = std::move(other);
    if (given.fd_ >= 0 && fd_ < 0)
        fd_ = std::exchange(given.fd_, -1);
    if (!given.portalRequest_.isEmpty() && portalRequest_.isEmpty())
        portalRequest_ = std::exchange(given.portalRequest_, QString());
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
