#include "StandInService.hpp"

#include <QDBusVirtualObject>

#include <atomic>

namespace lumarest::testing {

namespace {

std::atomic<int> connectionCounter{0};

class HandlerObject : public QDBusVirtualObject {
public:
    HandlerObject(StandInService::Handler handler, QString introspection)
        : handler_(std::move(handler)), introspection_(std::move(introspection)) {}
    QString introspect(const QString&) const override { return introspection_; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        return handler_(message, connection);
    }

private:
    StandInService::Handler handler_;
    QString introspection_;
};

} // namespace

StandInService::StandInService(const QString& busAddress, const QString& serviceName, const QString& path,
                               Handler handler, const QString& introspection)
    : connectionName_(QStringLiteral("stand-in-%1").arg(connectionCounter.fetch_add(1))), serviceName_(serviceName),
      path_(path) {
    // Registered while it still lives on this thread (registration gives it a
    // child, which must be made on the object's thread), then moved with that
    // child; the thread's start orders both before every call it handles.
    auto* object = new HandlerObject(std::move(handler), introspection);
    QDBusConnection connection = QDBusConnection::connectToBus(busAddress, connectionName_);
    const bool objectRegistered =
        connection.isConnected() && connection.registerVirtualObject(path, object, QDBusConnection::SubPath);
    object->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, object, &QObject::deleteLater);
    thread_.start();
    // The object first, so whoever sees the name appear finds it answering.
    registered_ = objectRegistered && connection.registerService(serviceName);
}

StandInService::~StandInService() {
    {
        QDBusConnection connection(connectionName_);
        connection.unregisterService(serviceName_);
        connection.unregisterObject(path_);
    }
    QDBusConnection::disconnectFromBus(connectionName_);
    thread_.quit();
    thread_.wait();
}

} // namespace lumarest::testing
