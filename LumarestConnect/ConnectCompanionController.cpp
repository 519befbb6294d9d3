#include "LumarestConnect/ConnectCompanionController.hpp"

#include "ConnectProtocol/AgentAlertItem.hpp"
#include "ConnectProtocol/ConnectServerEvent.hpp"
#include "ConnectProtocol/LumarestConnectServer.hpp"
#include "Domain/KeychainStore.hpp"
#include "LumarestConnect/ConnectionThreads.hpp"
#include "LumarestConnect/LocalAgentHookServer.hpp"
#include "LumarestConnect/MacAccessibilityFocusProvider.hpp"
#include "LumarestConnect/MainThread.hpp"
#include "LumarestConnect/Platform/AccessibilityInterface.hpp"
#include "LumarestConnect/Platform/BonjourAdvertiser.hpp"
#include "LumarestConnect/Platform/LoginItem.hpp"
#include "LumarestConnect/SystemMacPasteboard.hpp"
#include "Support/Json.hpp"
#include "Support/Log.hpp"
#include "Support/Uuid.hpp"
#include "Transport/POSIXTCPListener.hpp"
#include "Transport/TransportError.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stop_token>

namespace lumarest {

namespace {

constexpr const char* keychainService = "app.lumarest.connect.mac";
constexpr const char* identityAccountPrefix = "lumarest-connect-server";
constexpr const char* fallbackHostName = "Mac";
constexpr const char* dataFolderName = "LumarestConnect";
constexpr const char* pairedDevicesFileName = "paired-devices.json";
// A paired-devices file that cannot be read keeps its bytes under this name
// plus the time it was found, so no save can take the records it may hold.
constexpr const char* unreadableSuffix = ".unreadable-";
constexpr const char* unreadableTimeFormat = "yyyyMMdd-HHmmss";
constexpr const char* saveFailedPrefix = "Could not save paired devices: ";
// The paired devices' keys and names are the user's alone, whatever the folder allows.
constexpr mode_t pairedDevicesFileMode = 0600;
constexpr const char* machineInfoPath = "/etc/machine-info";
constexpr const char* testAlertTitle = "Lumarest Test Alert";
constexpr const char* testAlertBody = "Your remote AI coding agent is ready for review.";
constexpr const char* testAlertSource = "Test";
constexpr const char* setupFailedPrefix = "Setup failed: ";

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// The pretty host name where the system has one, else the host name, else "Mac".
QString systemHostName() {
    QFile info(QString::fromLatin1(machineInfoPath));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : info.readAll().split('\n')) {
            if (!line.startsWith("PRETTY_HOSTNAME="))
                continue;
            QString value = QString::fromUtf8(line.mid(16)).trimmed();
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            if (!value.isEmpty())
                return value;
        }
    }
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QString::fromLatin1(fallbackHostName) : host;
}

QString systemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

bool sameFile(const QString& a, const QString& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Gives an unreadable paired-devices file a second name that no save
// replaces, and returns it (empty when that failed). The file itself stays
// where it is until the next save. A file kept at an earlier start is named
// again rather than kept twice; an earlier kept file is never replaced.
QString keepUnreadable(const QString& path, const std::optional<QByteArray>& bytes) {
    const QFileInfo info(path);
    const QString prefix = info.fileName() + QLatin1String(unreadableSuffix);
    const QDir folder = info.dir();
    for (const QString& name : folder.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden)) {
        const QString kept = folder.filePath(name);
        if (sameFile(kept, path))
            return kept;
        QFile earlier(kept);
        if (bytes && earlier.size() == bytes->size() && earlier.open(QIODevice::ReadOnly) &&
            earlier.readAll() == *bytes)
            return kept;
    }
    const QString stamp = QDateTime::currentDateTime().toString(QLatin1String(unreadableTimeFormat));
    for (int attempt = 1;; ++attempt) {
        QString kept = path + QLatin1String(unreadableSuffix) + stamp;
        if (attempt > 1)
            kept += QLatin1Char('-') + QString::number(attempt);
        // A second link costs no space and cannot be half written; a copy
        // serves where the file system has no links. Neither replaces a file.
        if (::link(QFile::encodeName(path).constData(), QFile::encodeName(kept).constData()) == 0)
            return kept;
        if (errno == EEXIST)
            continue;
        return QFile::copy(path, kept) ? kept : QString();
    }
}

// The paired devices in the file; a missing file is an empty list. A file
// that is there but cannot be read as the list is kept aside and logged, and
// counts as an empty list too.
std::vector<PairedPeerRecord> loadPairedDevices(const QString& path) {
    QFile file(path);
    std::optional<QByteArray> bytes;
    QString reason;
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists())
            return {};
        reason = file.errorString();
    } else {
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            reason = file.errorString();
    }
    if (reason.isEmpty()) {
        try {
            const auto value = json::parse(ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                    static_cast<std::size_t>(bytes->size())));
            if (!value.is_array())
                throw DecodingError("not an array");
            std::vector<PairedPeerRecord> devices;
            for (const auto& element : value.as_array()) {
                if (!element.is_object())
                    throw DecodingError("not an object");
                devices.push_back(PairedPeerRecord::readJson(element.as_object()));
            }
            return devices;
        } catch (const std::exception& error) {
            reason = QString::fromUtf8(error.what());
        }
    }
    const QString kept = keepUnreadable(path, bytes);
    if (kept.isEmpty())
        log::error("Paired devices file {} cannot be read ({}) and could not be kept aside: starting with no paired "
                   "devices; the next save replaces it",
                   path.toStdString(), log::printable(reason.toStdString()));
    else
        log::error("Paired devices file {} cannot be read ({}): starting with no paired devices; it is kept as {}",
                   path.toStdString(), log::printable(reason.toStdString()), kept.toStdString());
    return {};
}

// Why a save could not begin: the system's words where the file or its
// folder cannot be written (Qt's own text names the whole path), else Qt's.
QString openFailure(const QSaveFile& file, const QString& path) {
    for (const QString& target : {path, QFileInfo(path).absolutePath()})
        if (::access(QFile::encodeName(target).constData(), W_OK) != 0 && errno != ENOENT)
            return systemErrorText(errno);
    return file.errorString();
}

// Replaces the file with the bytes, written whole or not at all; returns why
// it could not, or nothing. Writes go straight to the file so that every
// failure is seen here: a buffered write that fails only when the commit
// flushes it would still let the commit replace the file with an empty one.
std::optional<QString> writePairedDevicesFile(const QString& path, const Bytes& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return openFailure(file, path);
    // The copy being written is made private before it holds a byte; it keeps
    // that mode when it replaces the file, even one that was readable by others.
    if (::fchmod(file.handle(), pairedDevicesFileMode) != 0)
        return systemErrorText(errno);
    const auto size = static_cast<qint64>(bytes.size());
    if (file.write(reinterpret_cast<const char*>(bytes.data()), size) != size || !file.flush())
        return file.errorString();
    if (::fsync(file.handle()) != 0)
        return systemErrorText(errno);
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace

// The one way the listener, server and hook threads reach the controller:
// post() queues work on the main thread while the controller exists, and does
// nothing after it is gone. Posting only queues an event, so no thread ever
// waits on the main thread here. The connection threads end with the
// controller: forget() stops them and waits until they have ended.
class ControllerRelay {
public:
    explicit ControllerRelay(ConnectCompanionController* controller) : controller_(controller) {}

    void post(std::function<void(ConnectCompanionController&)> work) {
        std::lock_guard lock(mutex_);
        if (!controller_)
            return;
        ConnectCompanionController* controller = controller_;
        postToMainThread(controller, [controller, work = std::move(work)] { work(*controller); });
    }

    std::shared_ptr<LumarestConnectServer> server() {
        std::lock_guard lock(mutex_);
        return server_;
    }
    void setServer(std::shared_ptr<LumarestConnectServer> server) {
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
    }
    // On the accept thread: a connection that finds a stranger's place is
    // served on a thread of its own; one refused there, or arriving once the
    // controller is going, is closed without a thread ever being started.
    void serve(std::shared_ptr<LumarestConnectServer> server, std::shared_ptr<POSIXByteTransport> transport) {
        auto admission =
            std::make_shared<LumarestConnectServer::Admission>(server->admit(transport, transport->peerHost()));
        if (!*admission)
            return;
        const bool started = connections_.start(
            [server, admission](std::stop_token stop) { server->handleConnection(std::move(*admission), stop); });
        if (!started)
            transport->close();
    }
    void forget() {
        {
            std::lock_guard lock(mutex_);
            controller_ = nullptr;
            server_.reset();
        }
        connections_.stopAndJoin();
    }

private:
    ConnectionThreads connections_;
    std::mutex mutex_;
    ConnectCompanionController* controller_;
    std::shared_ptr<LumarestConnectServer> server_;
};

ConnectCompanionController::ConnectCompanionController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), port_(options_.port),
      statusMessage_(QStringLiteral("Starting Lumarest Connect\u2026")), serverFingerprint_(QStringLiteral("\u2014")),
      keepAwake_(std::make_unique<KeepAwakeController>()),
      hookServer_(std::make_unique<LocalAgentHookServer>(options_.hookPort)),
      keychain_(std::make_unique<KeychainStore>(keychainService)), relay_(std::make_shared<ControllerRelay>(this)) {
    accessibility_ = options_.accessibility ? options_.accessibility : makePlatformAccessibility();
    // The desktop's accessibility service answers in its own time, and the
    // line follows it when it does.
    accessibility_->setTrustChangeHandler([relay = std::weak_ptr<ControllerRelay>(relay_)] {
        if (auto strong = relay.lock())
            strong->post(
                [](ConnectCompanionController& c) { c.setAccessibilityTrusted(c.accessibility_->isProcessTrusted()); });
    });
    accessibilityTrusted_ = accessibility_->isProcessTrusted();
    // Locks arrive after the services answer; the line shows what is held.
    connect(keepAwake_.get(), &KeepAwakeController::assertionActiveChanged, this,
            [this] { setIsKeepAwakeActive(keepAwake_->isAssertionActive()); });

    // The stored mode takes effect in the updateKeepAwake() that ends start-up;
    // applying it here would take the inhibitor only for startService() to
    // let it go again.
    if (const auto stored = storedKeepAwakeMode(*settings()))
        keepAwakeMode_ = *stored;
    refreshLaunchAtLoginState();
    refreshLocalAddresses();
    startService();
    // A copy that found its port taken ends at once (another copy serves):
    // it takes no lock on its way out.
    if (!companionPortInUse_)
        updateKeepAwake();
}

ConnectCompanionController::~ConnectCompanionController() {
    relay_->forget();
    hookServer_->stop();
    if (listener_)
        listener_->stop();
    bonjourService_.reset();
}

std::unique_ptr<QSettings> ConnectCompanionController::settings() const {
    if (!options_.settingsPath.isEmpty())
        return std::make_unique<QSettings>(options_.settingsPath, QSettings::IniFormat);
    return std::make_unique<QSettings>(QStringLiteral("Lumarest"), QStringLiteral("LumarestConnect"));
}

std::uint16_t ConnectCompanionController::hookPort() const {
    const std::uint16_t bound = hookServer_->boundPort();
    return bound != 0 ? bound : options_.hookPort;
}

void ConnectCompanionController::startService() {
    stopService();
    const QString hostName = options_.hostName.value_or(systemHostName());

    std::optional<DeviceIdentity> identity;
    try {
        identity = keychain_->loadOrCreateDeviceIdentity(identityAccountPrefix, hostName.toStdString());
    } catch (const LumarestError& error) {
        failSetup(fromStd(error.description()));
        return;
    }
    setServerFingerprint(fromStd(identity->fingerprint()));

    const std::vector<PairedPeerRecord> devices = loadPairedDevices(pairedDevicesPath());
    setPairedDevices(devices);

    auto pasteboard = std::make_shared<SystemMacPasteboard>();
    auto focus = std::make_shared<MacAccessibilityFocusProvider>(accessibility_, options_.cursor);
    server_ = std::make_shared<LumarestConnectServer>(*identity, pasteboard, focus, devices);
    relay_->setServer(server_);
    // Installed at once: every event still reaches the controller as a queued
    // call, so none is handled before start-up has returned, and none is lost
    // to a device that connects before the event loop first runs.
    server_->setEventHandler([relay = std::weak_ptr<ControllerRelay>(relay_)](const ConnectServerEvent& event) {
        if (auto strong = relay.lock())
            strong->post([event](ConnectCompanionController& c) { c.handleServerEvent(event); });
    });

    try {
        listener_ = std::make_unique<POSIXTCPListener>(port_);
    } catch (const TransportError& error) {
        // The usual cause is another copy of the application: say so in words.
        companionPortInUse_ = error.systemErrorNumber() == EADDRINUSE;
        failSetup(companionPortInUse_ ? QStringLiteral("port %1 is already in use, most likely by another copy of "
                                                       "Lumarest Connect (%2)")
                                            .arg(port_)
                                            .arg(fromStd(error.description()))
                                      : fromStd(error.description()));
        return;
    } catch (const LumarestError& error) {
        failSetup(fromStd(error.description()));
        return;
    }
    port_ = listener_->port();
    listener_->start([relay = std::weak_ptr<ControllerRelay>(relay_)](std::shared_ptr<POSIXByteTransport> transport) {
        auto strong = relay.lock();
        std::shared_ptr<LumarestConnectServer> server = strong ? strong->server() : nullptr;
        if (!server) {
            transport->close();
            return;
        }
        // One thread per connection stays in the server for the whole session,
        // or until the controller goes.
        strong->serve(std::move(server), std::move(transport));
    });

    bonjourService_ = std::make_unique<BonjourAdvertiser>(hostName.toStdString(), port_);
    bonjourService_->publish();
    setIsListening(true);
    setStatusMessage(QStringLiteral("Listening on port %1 (LAN & Tailscale)").arg(port_));
    log::info("Companion service listening on port {} (host fingerprint {})", port_, identity->fingerprint());

    const bool hookStarted =
        hookServer_->start([relay = std::weak_ptr<ControllerRelay>(relay_)](const AgentAlertItem& item) {
            if (auto strong = relay.lock())
                strong->post([item](ConnectCompanionController& c) { c.handleAlert(item); });
        });
    setHookServerRunning(hookStarted);
    if (hookStarted)
        log::info("Agent hook listening on 127.0.0.1:{}", hookServer_->boundPort());
    else
        log::warn("Agent hook could not listen on 127.0.0.1:{}", options_.hookPort);
}

void ConnectCompanionController::failSetup(const QString& reason) {
    setStatusMessage(QLatin1String(setupFailedPrefix) + reason);
    log::error("Setup failed: {}", reason.toStdString());
}

void ConnectCompanionController::stopService() {
    hookServer_->stop();
    setHookServerRunning(false);
    keepAwake_->releaseAssertion();
    setIsKeepAwakeActive(false);
    if (bonjourService_)
        bonjourService_->stop();
    bonjourService_.reset();
    if (listener_)
        listener_->stop();
    listener_.reset();
    setIsListening(false);
    if (pairingCountdown_) {
        pairingCountdown_->stop();
        pairingCountdown_->deleteLater();
        pairingCountdown_ = nullptr;
    }
}

QString ConnectCompanionController::pairedDevicesPath() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString folder = base + QLatin1Char('/') + QLatin1String(dataFolderName);
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + QLatin1String(pairedDevicesFileName);
}

void ConnectCompanionController::savePairedDevicesToDisk(const std::vector<PairedPeerRecord>& devices) {
    const Bytes bytes = json::encode([&](json::JsonWriter& writer) {
        writer.beginArray();
        for (const auto& device : devices)
            device.writeJson(writer);
        writer.endArray();
    });
    const QString path = pairedDevicesPath();
    if (const auto failure = writePairedDevicesFile(path, bytes)) {
        log::error("Could not save paired devices to {}: {}", path.toStdString(), failure->toStdString());
        setLastTransferSummary(QLatin1String(saveFailedPrefix) + *failure);
    } else if (saveFailureShown()) {
        // The line no longer holds: the devices are saved now.
        setLastTransferSummary(std::nullopt);
    }
}

bool ConnectCompanionController::saveFailureShown() const {
    return lastTransferSummary_ && lastTransferSummary_->startsWith(QLatin1String(saveFailedPrefix));
}

// The file on disk stays the old one until a save succeeds, so a failed save
// keeps the line until then.
void ConnectCompanionController::showTransferSummary(QString summary) {
    if (!saveFailureShown())
        setLastTransferSummary(std::move(summary));
}

void ConnectCompanionController::refreshLaunchAtLoginState() {
    setLaunchAtLoginEnabled(LoginItem().isEnabled());
    setAccessibilityTrusted(accessibility_->isProcessTrusted());
}

QStringList ConnectCompanionController::labelledAddresses(const QStringList& ipv4Addresses) {
    QStringList entries;
    for (const QString& address : ipv4Addresses) {
        if (address.startsWith(QLatin1String("169.254.")))
            continue;
        const QString label =
            address.startsWith(QLatin1String("100.")) ? QStringLiteral("Tailscale") : QStringLiteral("LAN");
        entries.append(label + QStringLiteral(": ") + address);
    }
    return entries;
}

void ConnectCompanionController::refreshLocalAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || list == nullptr)
        return;
    QStringList addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char host[NI_MAXHOST + 1] = {};
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, NI_MAXHOST, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        addresses.append(QString::fromUtf8(host));
    }
    ::freeifaddrs(list);
    setLocalAddresses(labelledAddresses(addresses));
}

// ---- Server events and user actions

void ConnectCompanionController::handleServerEvent(const ConnectServerEvent& event) {
    if (const auto* paired = event.getIf<ConnectServerEvent::DevicePaired>()) {
        setActivePairingCode(std::nullopt);
        setPairingSecondsRemaining(0);
        if (pairingCountdown_)
            pairingCountdown_->stop();
        log::info("Pairing succeeded: \"{}\" (fingerprint {})", log::printable(paired->record.displayName()),
                  paired->record.fingerprint());
        const auto list = server_ ? server_->listPairedDevices() : std::vector<PairedPeerRecord>{paired->record};
        setPairedDevices(list);
        savePairedDevicesToDisk(list);
    } else if (event.is<ConnectServerEvent::ClientConnected>()) {
        const std::int64_t count = server_ ? server_->connectedCount() : 0;
        const auto list = server_ ? server_->listPairedDevices() : std::vector<PairedPeerRecord>{};
        setConnectedDeviceCount(count);
        setPairedDevices(list);
        savePairedDevicesToDisk(list);
        updateKeepAwake();
    } else if (event.is<ConnectServerEvent::ClientDisconnected>()) {
        setConnectedDeviceCount(server_ ? server_->connectedCount() : 0);
        updateKeepAwake();
    } else if (const auto* refused = event.getIf<ConnectServerEvent::UnauthorizedAttempt>()) {
        showTransferSummary(QStringLiteral("Blocked unauthorized connection from ") + fromStd(refused->displayName));
    } else if (const auto* transfer = event.getIf<ConnectServerEvent::ClipboardTransferred>()) {
        const QString size = QLocale().formattedDataSize(transfer->byteCount, 1, QLocale::DataSizeTraditionalFormat);
        showTransferSummary(fromStd(transfer->direction) + QStringLiteral(" \u00B7 ") + size +
                            QStringLiteral(" verified"));
    }
}

void ConnectCompanionController::handleAlert(const AgentAlertItem& item) {
    setLastAlertSummary(fromStd(item.title) + QStringLiteral(": ") + fromStd(item.body));
    if (server_)
        server_->publishAgentAlert(item);
}

void ConnectCompanionController::startPairing() {
    if (!server_)
        return;
    if (pairingCountdown_)
        pairingCountdown_->stop();
    const auto code = server_->generatePairingCode(pairingCodeSeconds);
    // Never the code itself: whoever reads the log could pair with it.
    log::info("Pairing started: a new code is on show for {} s", pairingCodeSeconds);
    setActivePairingCode(fromStd(code.code));
    setPairingSecondsRemaining(pairingCodeSeconds);
    if (pairingCountdown_)
        pairingCountdown_->deleteLater();
    pairingCountdown_ = new QTimer(this);
    pairingCountdown_->setTimerType(Qt::PreciseTimer);
    pairingCountdown_->setInterval(options_.countdownTick);
    connect(pairingCountdown_, &QTimer::timeout, this, &ConnectCompanionController::countdownTick);
    pairingCountdown_->start();
}

void ConnectCompanionController::countdownTick() {
    if (pairingSecondsRemaining_ <= 1) {
        log::info("Pairing code expired");
        setActivePairingCode(std::nullopt);
        setPairingSecondsRemaining(0);
        if (pairingCountdown_)
            pairingCountdown_->stop();
        return;
    }
    setPairingSecondsRemaining(pairingSecondsRemaining_ - 1);
}

void ConnectCompanionController::cancelPairing() {
    if (activePairingCode_)
        log::info("Pairing cancelled");
    if (pairingCountdown_)
        pairingCountdown_->stop();
    setActivePairingCode(std::nullopt);
    setPairingSecondsRemaining(0);
    if (server_)
        server_->cancelPairingCode();
}

void ConnectCompanionController::revoke(const PairedPeerRecord& device) {
    log::info("Revoked device \"{}\" (fingerprint {})", log::printable(device.displayName()), device.fingerprint());
    if (server_)
        server_->revokeDevice(device.deviceId());
    const auto list = server_ ? server_->listPairedDevices() : std::vector<PairedPeerRecord>{};
    setPairedDevices(list);
    savePairedDevicesToDisk(list);
}

void ConnectCompanionController::setLaunchAtLogin(bool enabled) {
    try {
        LoginItem item;
        if (enabled)
            item.registerItem();
        else
            item.unregisterItem();
    } catch (const LumarestError& error) {
        setStatusMessage(QStringLiteral("Launch at Login requires app bundle installation: ") +
                         fromStd(error.description()));
    }
    refreshLaunchAtLoginState();
}

void ConnectCompanionController::requestAccessibilityPermission() {
    accessibility_->isProcessTrustedWithPrompt();
    setAccessibilityTrusted(accessibility_->isProcessTrusted());
}

void ConnectCompanionController::sendTestAgentAlert() {
    AgentAlertItem item{Uuid::random().toString(), testAlertTitle, testAlertBody, testAlertSource,
                        std::chrono::system_clock::now()};
    setLastAlertSummary(fromStd(item.title) + QStringLiteral(": ") + fromStd(item.body));
    if (server_)
        server_->publishAgentAlert(std::move(item));
}

// ---- Keep-awake

void ConnectCompanionController::setKeepAwakeMode(KeepAwakeMode mode) {
    if (keepAwakeMode_ != mode) {
        keepAwakeMode_ = mode;
        Q_EMIT keepAwakeModeChanged();
    }
    storeKeepAwakeMode(*settings(), mode);
    updateKeepAwake();
}

void ConnectCompanionController::updateKeepAwake() {
    keepAwake_->update(keepAwakeMode_, connectedDeviceCount_ > 0);
    setIsKeepAwakeActive(keepAwake_->isAssertionActive());
}

// ---- Setters: compare first, notify only on change

#define LUMAREST_SETTER(Name, member, Type, signal)                                                                    \
    void ConnectCompanionController::Name(Type value) {                                                                \
        if (member == value)                                                                                           \
            return;                                                                                                    \
        member = std::move(value);                                                                                     \
        Q_EMIT signal();                                                                                               \
    }

LUMAREST_SETTER(setIsListening, isListening_, bool, isListeningChanged)
LUMAREST_SETTER(setStatusMessage, statusMessage_, const QString&, statusMessageChanged)
LUMAREST_SETTER(setServerFingerprint, serverFingerprint_, const QString&, serverFingerprintChanged)
LUMAREST_SETTER(setActivePairingCode, activePairingCode_, std::optional<QString>, activePairingCodeChanged)
LUMAREST_SETTER(setPairingSecondsRemaining, pairingSecondsRemaining_, std::int64_t, pairingSecondsRemainingChanged)
LUMAREST_SETTER(setPairedDevices, pairedDevices_, std::vector<PairedPeerRecord>, pairedDevicesChanged)
LUMAREST_SETTER(setConnectedDeviceCount, connectedDeviceCount_, std::int64_t, connectedDeviceCountChanged)
LUMAREST_SETTER(setLastTransferSummary, lastTransferSummary_, std::optional<QString>, lastTransferSummaryChanged)
LUMAREST_SETTER(setLaunchAtLoginEnabled, launchAtLoginEnabled_, bool, launchAtLoginEnabledChanged)
LUMAREST_SETTER(setAccessibilityTrusted, accessibilityTrusted_, bool, accessibilityTrustedChanged)
LUMAREST_SETTER(setIsKeepAwakeActive, isKeepAwakeActive_, bool, isKeepAwakeActiveChanged)
LUMAREST_SETTER(setHookServerRunning, hookServerRunning_, bool, hookServerRunningChanged)
LUMAREST_SETTER(setLastAlertSummary, lastAlertSummary_, std::optional<QString>, lastAlertSummaryChanged)
LUMAREST_SETTER(setLocalAddresses, localAddresses_, QStringList, localAddressesChanged)

#undef LUMAREST_SETTER

} // namespace lumarest
