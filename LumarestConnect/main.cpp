#include "LumarestConnect/LumarestConnectApp.hpp"
#include "LumarestConnect/MainThread.hpp"
#include "LumarestConnect/Platform/BusProbe.hpp"
#include "LumarestConnect/Platform/QuitSignals.hpp"
#include "LumarestConnect/Platform/SingleInstance.hpp"
#include "Support/Log.hpp"
#include "Support/ProcessMemory.hpp"

#include <QApplication>

#include <cstdio>
#include <optional>

namespace {

// LUMAREST_PORT and LUMAREST_HOOK_PORT move the two ports (tests, a second
// copy for development); 0 picks free ones.
std::optional<std::uint16_t> portFromEnvironment(const char* name) {
    bool ok = false;
    const uint value = qEnvironmentVariable(name).toUInt(&ok);
    if (!ok || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

int main(int argc, char** argv) {
    lumarest::memory::useOneHeapForAllThreads();
    // Before any thread exists: it may change the environment.
    const lumarest::BusAnswer sessionBus = lumarest::checkSessionBus();
    QApplication app(argc, argv);
    // Closed when main returns, before the application object goes.
    lumarest::MainThreadGate gate(app);
    // Outlives the service, so a second signal still ends a slow stop.
    lumarest::QuitSignals quitSignals;
    QApplication::setApplicationName(QStringLiteral("LumarestConnect"));
    QApplication::setOrganizationName(QStringLiteral("Lumarest"));
    QApplication::setOrganizationDomain(QStringLiteral("lumarest.app"));
    QApplication::setApplicationDisplayName(QStringLiteral("Lumarest Connect"));
    // The popover closing must not end the service.
    QApplication::setQuitOnLastWindowClosed(false);

    lumarest::SingleInstance instance;
    switch (instance.claim(sessionBus)) {
    case lumarest::SingleInstance::Claim::shownOther:
        std::printf("Lumarest Connect is already running; its window has been brought up.\n");
        return 0;
    case lumarest::SingleInstance::Claim::failed:
        std::fprintf(stderr, "Lumarest Connect is already running but did not answer: %s\n",
                     instance.failure().toLocal8Bit().constData());
        return 1;
    case lumarest::SingleInstance::Claim::noBus:
        lumarest::log::info("No session bus: running without the single-instance check");
        break;
    case lumarest::SingleInstance::Claim::silentBus:
        lumarest::log::warn("The session bus did not answer: running without it and without the single-instance "
                            "check");
        break;
    case lumarest::SingleInstance::Claim::primary: break;
    }

    lumarest::ConnectCompanionController::Options options;
    if (const auto port = portFromEnvironment("LUMAREST_PORT"))
        options.port = *port;
    if (const auto port = portFromEnvironment("LUMAREST_HOOK_PORT"))
        options.hookPort = *port;
    lumarest::LumarestConnectApp lumarestApp(options);
    if (lumarestApp.controller().companionPortInUse()) {
        // Without a service there is nothing to linger for; the log said why.
        lumarest::log::error("Quitting: this copy has no service to offer");
        return 1;
    }
    QObject::connect(&instance, &lumarest::SingleInstance::showRequested, &lumarestApp,
                     &lumarest::LumarestConnectApp::activate);
    return app.exec();
}
