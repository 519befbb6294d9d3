/*
 * Builds a test controller inside a temporary home: the constructor points HOME and the XDG
 * folders there, seeds optional settings, paired-devices and identity files, and routes D-Bus to
 * private buses or to noBus, and the destructor restores the environment. The controller is made
 * lazily by controller() from options(), which may hand it ports that are already taken. The
 * static helpers drive the Qt event loop, open loopback TCP connections, speak HTTP to the hook
 * port and pair new device identities over real sockets.
 */
#include "ControllerFixture.hpp"
#include "PrivateSystemBus.hpp"

#include "ConnectProtocol/DeviceIdentity.hpp"
#include "LumarestConnect/Platform/AccessibilityInterface.hpp"
#include "LumarestConnect/Platform/X11Cursor.hpp"
#include "Support/Crypto.hpp"
#include "Support/Uuid.hpp"
#include "Transport/POSIXByteTransport.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QSettings>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace lumarest::testing {

namespace {

// Same order as the folders built in the constructor: index 0 is the home itself, 1 its data
// folder, 2 its config folder.
constexpr const char* environmentNames[3] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};

// Holds a loopback port so the code under test finds it taken.
int occupyLoopbackPort(std::uint16_t& port) {
    // Port 0 lets the kernel choose a free port, and getsockname then reads back which one. The
    // open, listening descriptor keeps that port taken until the destructor closes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
        throw std::runtime_error("cannot occupy a port");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

ControllerFixture::ControllerFixture(Settings settings) : settings_(std::move(settings)) {
    // The controller talks to logind and Avahi on the system bus: give it a
    // private one, or none at all, never the machine's.
    std::string whyNot;
    // PrivateSystemBus exports its own address when it starts. The variable is overwritten with
    // noBus only when that bus cannot start, so a failed private bus never falls back to the
    // machine's bus.
    if (PrivateSystemBus::shared(whyNot) == nullptr)
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", noBus);
    if (PrivateSystemBus::sharedSession(whyNot) == nullptr)
        qputenv("DBUS_SESSION_BUS_ADDRESS", noBus);
    if (!home_.isValid())
        throw std::runtime_error("no temporary folder");
    const QString folders[3] = {home_.path(), home_.filePath("data"), home_.filePath("config")};
    for (int i = 0; i < 3; ++i) {
        // Only variables that were set are saved, so the destructor can tell restoring a value
        // from unsetting the variable.
        if (qEnvironmentVariableIsSet(environmentNames[i]))
            savedEnvironment_[i] = qgetenv(environmentNames[i]);
        QDir().mkpath(folders[i]);
        qputenv(environmentNames[i], folders[i].toUtf8());
    }
    settingsPath_ = home_.filePath("config/settings.ini");
    // Written before the controller exists, so the controller finds this mode already stored when
    // it first starts.
    if (settings_.storedMode) {
        QSettings stored(settingsPath_, QSettings::IniFormat);
        stored.setValue("lumarest.keepAwakeMode", *settings_.storedMode);
    }
    if (settings_.pairedDevicesFile) {
        QDir().mkpath(dataHome() + "/LumarestConnect");
        QFile file(dataHome() + "/LumarestConnect/paired-devices.json");
        file.open(QIODevice::WriteOnly);
        file.write(*settings_.pairedDevicesFile);
    }
    if (settings_.identityUnreadable) {
        // A folder where the identity's file would be cannot be read as an item.
        QDir().mkpath(dataHome() + "/LumarestConnect");
        QFile blocker(dataHome() + "/LumarestConnect/keychain");
        blocker.open(QIODevice::WriteOnly);
        blocker.write("not a folder");
    }
}

ControllerFixture::~ControllerFixture() {
    // The controller goes first, while the temporary folders still exist and the environment still
    // points at them. The occupied ports are closed only once it is gone.
    controller_.reset();
    if (occupiedPortSocket_ >= 0)
        ::close(occupiedPortSocket_);
    if (occupiedHookSocket_ >= 0)
        ::close(occupiedHookSocket_);
    for (int i = 0; i < 3; ++i) {
        if (savedEnvironment_[i])
            qputenv(environmentNames[i], *savedEnvironment_[i]);
        else
            qunsetenv(environmentNames[i]);
    }
}

QString ControllerFixture::dataHome() const { return home_.filePath("data"); }

ConnectCompanionController& ControllerFixture::controller() {
    // Lazy, so the constructor's files and any changes a test makes to the folders are in place
    // before the controller reads them.
    if (!controller_)
        controller_ = std::make_unique<ConnectCompanionController>(options());
    return *controller_;
}

ConnectCompanionController::Options ControllerFixture::options() {
    ConnectCompanionController::Options options;
    // Port 0 asks for any free port. An occupy setting replaces it with a port this fixture holds,
    // so the controller meets a port that is already in use.
    options.port = 0;
    options.hookPort = 0;
    if (settings_.occupyPort)
        occupiedPortSocket_ = occupyLoopbackPort(options.port);
    if (settings_.occupyHookPort)
        occupiedHookSocket_ = occupyLoopbackPort(options.hookPort);
    options.countdownTick = settings_.countdownTick;
    options.hostName = settings_.hostName;
    options.settingsPath = settingsPath_;
    // Falls back to the fixture's own UntrustedAccessibility, so a test that passed no backend can
    // still read accessibility_->prompts.
    options.accessibility = settings_.accessibility ? settings_.accessibility : accessibility_;
    options.cursor = settings_.cursor ? settings_.cursor : std::make_shared<X11Cursor>(std::nullopt);
    return options;
}

bool ControllerFixture::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the deadline, so one that already holds returns true at once,
    // even with a zero deadline. Each failed turn serves events for up to 20 ms and then sleeps 2
    // ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

std::optional<QSize> ControllerFixture::laidOutSize(QWidget& popover) {
    // Starts empty, so the first pass never counts as settled. Two consecutive passes must see the
    // same size hint, for example 300x120 and then 300x120 again.
    std::optional<QSize> previous;
    const bool settled = waitFor([&] {
        const QSize hint = popover.sizeHint();
        const bool same = previous == hint;
        previous = hint;
        if (!same || !popover.isVisible() || popover.layout()->geometry() != popover.rect())
            return false;
        for (QLabel* label : popover.findChildren<QLabel*>()) {
            // A word-wrapped label's height depends on its width, so it is checked against
            // heightForWidth at its current width. Other labels are checked against the height of
            // their size hint.
            const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            if (label->isVisibleTo(&popover) && label->height() < needed)
                return false;
        }
        return true;
    });
    // After a settled pass, previous holds that pass's size hint.
    return settled ? previous : std::nullopt;
}

int ControllerFixture::connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::shared_ptr<RemoteByteTransport> ControllerFixture::connectTcp(std::uint16_t port) {
    const int fd = connectLoopback(port);
    if (fd < 0)
        throw std::runtime_error("cannot connect to the companion port");
    return std::make_shared<POSIXByteTransport>(fd);
}

std::string ControllerFixture::postToHook(std::uint16_t port, const std::string& body) {
    const int fd = connectLoopback(port);
    // An empty reply stands for nothing listening on the port.
    if (fd < 0)
        return {};
    const std::string request = "POST /notify HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[512];
    // Reads until the server closes the connection (recv returns 0) or recv fails, so the whole
    // reply depends on the server closing its side.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

std::unique_ptr<LumarestConnectClient> ControllerFixture::pairDevice(const std::string& displayName,
                                                                     const QString& code) {
    // Goes through controller(), so the first call here also starts the controller.
    return pairDeviceOn(controller().port(), displayName, code);
}

std::unique_ptr<LumarestConnectClient>
ControllerFixture::pairDeviceOn(std::uint16_t port, const std::string& displayName, const QString& code) {
    // A random identifier and a newly generated signing key on each call, so every call is a
    // device the controller has never seen.
    auto client = std::make_unique<LumarestConnectClient>(
        DeviceIdentity(Uuid::random().toString(), displayName, crypto::P256SigningKey::generate()));
    client->connect(connectTcp(port), std::nullopt, code.toStdString(), std::chrono::seconds(10));
    return client;
}

} // namespace lumarest::testing
