#pragma once

// A D-Bus service stand-in on a private bus: it owns a well-known name and
// answers every call to the object at a path and below it with a handler,
// on a thread of its own (so the test's thread may block in a call to it).

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QThread>

#include <functional>

namespace lumarest::testing {

class StandInService {
public:
    // Returns false for calls it does not answer (the bus then reports an unknown method).
    using Handler = std::function<bool(const QDBusMessage& message, const QDBusConnection& connection)>;

    // The introspection is the <interface> elements the object describes itself
    // with (callers that read properties through proxies need it).
    StandInService(const QString& busAddress, const QString& serviceName, const QString& path, Handler handler,
                   const QString& introspection = {});
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    bool isRegistered() const { return registered_; }

private:
    QThread thread_;
    QString connectionName_;
    QString serviceName_;
    QString path_;
    bool registered_ = false;
};

} // namespace lumarest::testing
