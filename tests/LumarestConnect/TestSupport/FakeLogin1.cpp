#include "FakeLogin1.hpp"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace lumarest::testing {

struct FakeLogin1::State {
    mutable std::mutex mutex;
    bool refusing = false;
    std::vector<int> readEnds;
    std::vector<InhibitArguments> calls;

    ~State() {
        for (int fd : readEnds) {
            ::close(fd);
        }
    }
};

namespace {

constexpr const char* servicePath = "/org/freedesktop/login1";
constexpr const char* serviceName = "org.freedesktop.login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

std::atomic<int> connectionCounter{0};

class Login1Object : public QDBusVirtualObject {
public:
    explicit Login1Object(std::shared_ptr<FakeLogin1::State> state) : state_(std::move(state)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(managerInterface) || message.member() != QLatin1String("Inhibit") ||
            message.signature() != QLatin1String("ssss")) {
            return false;
        }
        const QVariantList arguments = message.arguments();
        std::unique_lock lock(state_->mutex);
        state_->calls.push_back(
            {arguments[0].toString(), arguments[1].toString(), arguments[2].toString(), arguments[3].toString()});
        if (state_->refusing) {
            lock.unlock();
            connection.send(message.createErrorReply(QDBusError::AccessDenied, "refused by the test"));
            return true;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            lock.unlock();
            connection.send(message.createErrorReply(QDBusError::Failed, "pipe failed"));
            return true;
        }
        state_->readEnds.push_back(ends[0]);
        lock.unlock();
        // The descriptor object keeps its own duplicate until the reply is gone.
        const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1])));
        ::close(ends[1]);
        connection.send(reply);
        return true;
    }

private:
    std::shared_ptr<FakeLogin1::State> state_;
};

} // namespace

FakeLogin1::FakeLogin1(const QString& busAddress)
    : state_(std::make_shared<State>()),
      connectionName_(QStringLiteral("fake-login1-%1").arg(connectionCounter.fetch_add(1))) {
    // Made and moved before the thread starts, whose start orders it before every call it handles.
    auto* object = new Login1Object(state_);
    object->moveToThread(&thread_);
    thread_.start();
    QObject::connect(&thread_, &QThread::finished, object, &QObject::deleteLater);
    QDBusConnection connection = QDBusConnection::connectToBus(busAddress, connectionName_);
    registered_ = connection.isConnected() && connection.registerService(serviceName) &&
                  connection.registerVirtualObject(servicePath, object);
}

FakeLogin1::~FakeLogin1() {
    {
        QDBusConnection connection(connectionName_);
        connection.unregisterObject(servicePath);
        connection.unregisterService(serviceName);
    }
    QDBusConnection::disconnectFromBus(connectionName_);
    thread_.quit();
    thread_.wait();
}

bool FakeLogin1::isRegistered() const { return registered_; }

void FakeLogin1::setRefusing(bool refusing) {
    std::lock_guard lock(state_->mutex);
    state_->refusing = refusing;
}

int FakeLogin1::inhibitorsTaken() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->readEnds.size());
}

int FakeLogin1::inhibitorsReleased() const {
    std::lock_guard lock(state_->mutex);
    int released = 0;
    for (int fd : state_->readEnds) {
        pollfd entry{fd, POLLIN, 0};
        char byte;
        if (::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLIN | POLLHUP)) != 0 && ::read(fd, &byte, 1) == 0) {
            ++released;
        }
    }
    return released;
}

std::vector<FakeLogin1::InhibitArguments> FakeLogin1::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

} // namespace lumarest::testing
