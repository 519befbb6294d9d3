#pragma once

// Private buses per test program, standing in for the system bus and the
// session bus: each started on first use, with DBUS_SYSTEM_BUS_ADDRESS or
// DBUS_SESSION_BUS_ADDRESS pointed at it before anything in the process opens
// that bus, and stopped when the tests end.

#include <QString>

#include <string>

namespace lumarest::testing {

class PrivateSystemBus {
public:
    // The shared stand-in system bus; nullptr (with the reason) when it cannot be started.
    static const PrivateSystemBus* shared(std::string& whyNot);
    // The shared stand-in session bus, likewise.
    static const PrivateSystemBus* sharedSession(std::string& whyNot);
    const QString& address() const { return address_; }

private:
    QString address_;
    friend class PrivateSystemBusEnvironment;
};

} // namespace lumarest::testing
