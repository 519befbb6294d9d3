#pragma once

// A bounded look at a D-Bus daemon before Qt connects to it. Qt makes every
// bus connection on its one D-Bus thread and waits there for the daemon's
// answers: a stopped daemon would hold every bus connection of the process,
// and every thread that registers for a signal meanwhile. Any thread may call
// probeBus(); the caller waits at most the timeout.

#include <QString>

#include <chrono>

namespace lumarest {

// How long the session bus daemon has to greet before it counts as absent.
inline constexpr std::chrono::milliseconds sessionBusGreetingTimeout = std::chrono::seconds(2);

enum class BusAnswer {
    // The daemon greeted in time; also an address this cannot check (not a
    // unix socket path or abstract name), which is left to Qt.
    greeted,
    // No address, no socket there, nobody listening on it, or a peer that
    // hung up without a word: a connection fails at once, so Qt may try.
    nothingListens,
    // Something takes connections but did not greet in time: Qt would wait on it without end.
    silent,
};

BusAnswer probeBus(const QString& busAddress, std::chrono::milliseconds timeout);

// Whether the bus daemon at the address greets a client within the timeout.
inline bool busAnswers(const QString& busAddress, std::chrono::milliseconds timeout) {
    return probeBus(busAddress, timeout) == BusAnswer::greeted;
}

// The system bus's address as libdbus finds it: DBUS_SYSTEM_BUS_ADDRESS, or
// the standard socket.
QString systemBusAddress();

// The session bus's address as libdbus finds it: DBUS_SESSION_BUS_ADDRESS, or
// the bus socket in XDG_RUNTIME_DIR; empty when neither is there.
QString sessionBusAddress();

// Looks at the session bus once, before any other thread exists: a silent
// daemon is left alone for the life of the process by pointing
// DBUS_SESSION_BUS_ADDRESS at a path where nothing listens (setenv, hence
// before threads that may read the environment), so that every later
// connection, Qt's own included, fails at once. Needs no application object.
BusAnswer checkSessionBus(std::chrono::milliseconds timeout = sessionBusGreetingTimeout);

} // namespace lumarest
