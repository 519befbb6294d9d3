/*
 * Runs up to two private dbus-daemon instances, one for each address variable, each owned by a
 * Google Test global environment. start() tries once and remembers the outcome. On success it
 * exports the address so later bus connections in the process use it. TearDown stops the daemon
 * after all tests have run.
 */
#include "PrivateSystemBus.hpp"

#include "TestProcess.hpp"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace lumarest::testing {

class PrivateSystemBusEnvironment : public ::testing::Environment {
public:
    explicit PrivateSystemBusEnvironment(const char* addressVariable) : addressVariable_(addressVariable) {}

    void TearDown() override {
        if (process) {
            stopProcess(*process);
        }
        process.reset();
        folder.reset();
    }

    const PrivateSystemBus* start(std::string& whyNot) {
        // Later calls return the first outcome and its reason; no second daemon is ever tried.
        if (started) {
            whyNot = failure;
            return bus.address_.isEmpty() ? nullptr : &bus;
        }
        started = true;
        if (!findProgram("dbus-daemon")) {
            failure = "dbus-daemon is not installed";
        } else {
            // The folder holds the daemon's configuration and is kept until TearDown.
            folder = std::make_unique<QTemporaryDir>();
            process = std::make_unique<QProcess>();
            const QString config = writePrivateBusConfig(folder->path());
            const auto address = config.isEmpty() ? std::nullopt : startBusDaemon(*process, config);
            if (address) {
                bus.address_ = *address;
                // Overwrites any existing value, so once this daemon runs, the machine's bus is no
                // longer reached through this variable.
                setenv(addressVariable_, address->toUtf8().constData(), 1);
            } else {
                failure = "dbus-daemon did not start a private bus";
            }
        }
        whyNot = failure;
        return bus.address_.isEmpty() ? nullptr : &bus;
    }

private:
    const char* addressVariable_;
    bool started = false;
    std::string failure;
    PrivateSystemBus bus;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<QProcess> process;
};

namespace {
PrivateSystemBusEnvironment* registerEnvironment(const char* addressVariable) {
    // Google Test takes ownership of registered environments and deletes them when the test
    // program ends.
    auto* created = new PrivateSystemBusEnvironment(addressVariable);
    ::testing::AddGlobalTestEnvironment(created);
    return created;
}
// Namespace-scope initialisers run before main, so both environments are registered before any
// test starts.
PrivateSystemBusEnvironment* const systemEnvironment = registerEnvironment("DBUS_SYSTEM_BUS_ADDRESS");
PrivateSystemBusEnvironment* const sessionEnvironment = registerEnvironment("DBUS_SESSION_BUS_ADDRESS");
} // namespace

const PrivateSystemBus* PrivateSystemBus::shared(std::string& whyNot) { return systemEnvironment->start(whyNot); }
const PrivateSystemBus* PrivateSystemBus::sharedSession(std::string& whyNot) {
    return sessionEnvironment->start(whyNot);
}

} // namespace lumarest::testing
