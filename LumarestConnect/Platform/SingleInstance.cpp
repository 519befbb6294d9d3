#include "LumarestConnect/Platform/SingleInstance.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace lumarest {

namespace {
// Owning the name, or finding its owner gone before it answered and trying again.
constexpr int claimAttempts = 2;
} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::Claim SingleInstance::claim(BusAnswer sessionBus) {
    // Qt waits for a bus connection without a limit, holding the caller and
    // every other bus user of the process.
    if (sessionBus == BusAnswer::silent)
        return Claim::silentBus;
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
