#pragma once

// A bounded look at a D-Bus daemon before Qt connects to it. Qt makes every
// bus connection on its one D-Bus thread and waits there for the daemon's
// answers: a stopped daemon would hold every bus connection of the process,
// and every thread that registers for a signal meanwhile. Any thread may call;
// the caller waits at most the timeout.

#include <QString>

#include <chrono>

namespace lumarest {

// Whether the bus daemon at the address greets a client within the timeout.
// An address this cannot check (not a unix socket path or abstract name) is
// left to Qt and answers true.
bool busAnswers(const QString& busAddress, std::chrono::milliseconds timeout);

// The system bus's address as libdbus finds it: DBUS_SYSTEM_BUS_ADDRESS, or
// the standard socket.
QString systemBusAddress();

// The session bus's address as libdbus finds it: DBUS_SESSION_BUS_ADDRESS, or
// the bus socket in XDG_RUNTIME_DIR; empty when neither is there.
QString sessionBusAddress();

} // namespace lumarest
