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
    void TearDown() override {
        if (process) {
            stopProcess(*process);
        }
        process.reset();
        folder.reset();
    }

    const PrivateSystemBus* start(std::string& whyNot) {
        if (started) {
            whyNot = failure;
            return bus.address_.isEmpty() ? nullptr : &bus;
        }
        started = true;
        if (!findProgram("dbus-daemon")) {
            failure = "dbus-daemon is not installed";
        } else {
            folder = std::make_unique<QTemporaryDir>();
            process = std::make_unique<QProcess>();
            const QString config = writePrivateBusConfig(folder->path());
            const auto address = config.isEmpty() ? std::nullopt : startBusDaemon(*process, config);
            if (address) {
                bus.address_ = *address;
                setenv("DBUS_SYSTEM_BUS_ADDRESS", address->toUtf8().constData(), 1);
            } else {
                failure = "dbus-daemon did not start a private bus";
            }
        }
        whyNot = failure;
        return bus.address_.isEmpty() ? nullptr : &bus;
    }

private:
    bool started = false;
    std::string failure;
    PrivateSystemBus bus;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<QProcess> process;
};

namespace {
PrivateSystemBusEnvironment* const environment = [] {
    auto* created = new PrivateSystemBusEnvironment;
    ::testing::AddGlobalTestEnvironment(created);
    return created;
}();
} // namespace

const PrivateSystemBus* PrivateSystemBus::shared(std::string& whyNot) { return environment->start(whyNot); }

} // namespace lumarest::testing
