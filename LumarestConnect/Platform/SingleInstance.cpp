#include "LumarestConnect/Platform/SingleInstance.hpp"

#include "LumarestConnect/Platform/BusProbe.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace lumarest {

namespace {
// Owning the name, or finding its owner gone before it answered and trying again.
constexpr int claimAttempts = 2;
// How long the session bus daemon has to greet before it counts as absent.
constexpr auto sessionBusGreetingTimeout = std::chrono::seconds(2);
// Where the process looks for its session bus once the real one stayed
// silent: a path that cannot exist, so every later connection fails at once.
constexpr const char* unreachableBusAddress = "unix:path=/dev/null/no-session-bus";
} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::Claim SingleInstance::claim() {
    // Qt waits for a bus connection without a limit, holding the caller and
    // every other bus user of the process: a daemon that does not greet in
    // time is left alone for the life of this process, by Qt's own users too.
    if (!busAnswers(sessionBusAddress(), sessionBusGreetingTimeout)) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", unreachableBusAddress);
        return Claim::silentBus;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return Claim::noBus;
    bus.registerObject(QLatin1String(objectPath), this, QDBusConnection::ExportScriptableSlots);
    for (int attempt = 0; attempt < claimAttempts; ++attempt) {
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned =
            bus.interface()->registerService(QLatin1String(serviceName), QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::DontAllowReplacement);
        if (!owned.isValid()) {
            failure_ = owned.error().message();
            return Claim::failed;
        }
        if (owned.value() == QDBusConnectionInterface::ServiceRegistered)
            return Claim::primary;
        const QDBusMessage show = QDBusMessage::createMethodCall(QLatin1String(serviceName), QLatin1String(objectPath),
                                                                 QLatin1String(interfaceName), QStringLiteral("Show"));
        const QDBusMessage answer = bus.call(show, QDBus::Block, showTimeoutMilliseconds);
        if (answer.type() == QDBusMessage::ReplyMessage)
            return Claim::shownOther;
        failure_ = answer.errorMessage();
    }
    return Claim::failed;
}

void SingleInstance::Show() { Q_EMIT showRequested(); }

} // namespace lumarest
