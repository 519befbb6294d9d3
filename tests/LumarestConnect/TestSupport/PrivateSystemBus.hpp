#pragma once

// One private bus per test program, standing in for the system bus: started on
// first use, with DBUS_SYSTEM_BUS_ADDRESS pointed at it before anything in the
// process opens the system bus, and stopped when the tests end.

#include <QString>

#include <string>

namespace lumarest::testing {

class PrivateSystemBus {
public:
    // The shared bus; nullptr (with the reason) when it cannot be started.
    static const PrivateSystemBus* shared(std::string& whyNot);
    const QString& address() const { return address_; }

private:
    QString address_;
    friend class PrivateSystemBusEnvironment;
};

} // namespace lumarest::testing
