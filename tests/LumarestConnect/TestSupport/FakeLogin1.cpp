/*
 * Serves a fake logind Inhibit method. handleInhibit records every call, then either refuses it or
 * replies with the write end of a new pipe and keeps the read end in State. State is shared
 * between FakeLogin1 and the handler running on the service's thread, so every access takes its
 * mutex. Each stored read end is a lock that was taken, and end-of-file on it is a lock that was
 * released.
 */
#include "FakeLogin1.hpp"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

namespace lumarest::testing {

struct FakeLogin1::State {
    // Guards every field of State; mutable so the const getters can lock it.
    mutable std::mutex mutex;
    bool refusing = false;
    std::vector<int> readEnds;
    std::vector<InhibitArguments> calls;

    // Read ends live as long as State, so a lock counted as released is counted again on every
    // later call.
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

bool handleInhibit(FakeLogin1::State& state, const QDBusMessage& message, const QDBusConnection& connection) {
    // Returns false for any other message, so this handler does not answer it.
    if (message.interface() != QLatin1String(managerInterface) || message.member() != QLatin1String("Inhibit") ||
        message.signature() != QLatin1String("ssss")) {
        return false;
    }
    const QVariantList arguments = message.arguments();
    std::unique_lock lock(state.mutex);
    // Recorded before the refusal check, so refused calls also show in calls().
    state.calls.push_back(
        {arguments[0].toString(), arguments[1].toString(), arguments[2].toString(), arguments[3].toString()});
    if (state.refusing) {
        // The lock is released before sending, so the test's getters never wait on a D-Bus send.
        lock.unlock();
        connection.send(message.createErrorReply(QDBusError::AccessDenied, "refused by the test"));
        return true;
    }
    int ends[2];
    // O_CLOEXEC keeps child processes from inheriting either end, which would hold the lock open
    // after its real holder let go.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        lock.unlock();
        connection.send(message.createErrorReply(QDBusError::Failed, "pipe failed"));
        return true;
    }
    state.readEnds.push_back(ends[0]);
    lock.unlock();
    // The descriptor object keeps its own duplicate until the reply is gone.
    const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1])));
    ::close(ends[1]);
    // After this point only the reply's duplicate and the receiver's copies keep the write end
    // open.
    connection.send(reply);
    return true;
}

} // namespace

FakeLogin1::FakeLogin1(const QString& busAddress)
    : state_(std::make_shared<State>()),
      service_(std::make_unique<StandInService>(
          busAddress, serviceName, servicePath,
          [state = state_](const QDBusMessage& message, const QDBusConnection& connection) {
              // The handler holds its own reference to State, so State stays valid for as long as
              // the service may call it.
              return handleInhibit(*state, message, connection);
          })) {}

FakeLogin1::~FakeLogin1() = default;

bool FakeLogin1::isRegistered() const { return service_->isRegistered(); }

void FakeLogin1::setRefusing(bool refusing) {
    std::lock_guard lock(state_->mutex);
    state_->refusing = refusing;
}

int FakeLogin1::inhibitorsTaken() const {
    std::lock_guard lock(state_->mutex);
    // Counts only granted locks, because refused and failed calls store no read end.
    return static_cast<int>(state_->readEnds.size());
}

int FakeLogin1::inhibitorsReleased() const {
    std::lock_guard lock(state_->mutex);
    int released = 0;
    for (int fd : state_->readEnds) {
        pollfd entry{fd, POLLIN, 0};
        char byte;
        // A zero timeout never blocks. Readable with a zero-byte read means end-of-file, so every
        // write end is closed; a lock that is still held is not readable.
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
