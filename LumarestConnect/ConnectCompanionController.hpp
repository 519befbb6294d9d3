#pragma once

// The application's single model object. Lives on the Qt main thread for the
// whole process, holds everything the popover shows, owns the companion
// server, the listener, the mDNS advertisement, the agent hook, the
// keep-awake controller and the secret store, and starts the service in its
// constructor. Every setter compares first and emits its change signal only
// when the value changed. All member functions must be called on the main
// thread; the listener, hook and server callbacks hop here as queued calls.

#include "ConnectProtocol/PairedPeerRecord.hpp"
#include "LumarestConnect/KeepAwakeController.hpp"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace lumarest {

class LumarestConnectServer;
class POSIXTCPListener;
class LocalAgentHookServer;
class KeychainStore;
class BonjourAdvertiser;
class LoginItem;
class AccessibilityInterface;
class CursorInterface;
struct AgentAlertItem;
struct ConnectServerEvent;
class ControllerRelay;

class ConnectCompanionController : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint16_t defaultPort = 5940;
    static constexpr std::uint16_t defaultHookPort = 5941;
    static constexpr int pairingCodeSeconds = 120;

    struct Options {
        std::uint16_t port = defaultPort;
        std::uint16_t hookPort = defaultHookPort;
        // One countdown step; tests shorten it.
        std::chrono::milliseconds countdownTick = std::chrono::seconds(1);
        // Overrides the host's display name (tests); empty uses the system's.
        std::optional<QString> hostName;
        // The accessibility backend; null uses the platform's.
        std::shared_ptr<AccessibilityInterface> accessibility;
        // The cursor backend; null uses the platform's.
        std::shared_ptr<CursorInterface> cursor;
        // The settings file; empty uses the user's standard settings.
        QString settingsPath;
    };

    explicit ConnectCompanionController(Options options, QObject* parent = nullptr);
    ConnectCompanionController() : ConnectCompanionController(Options{}) {}
    ~ConnectCompanionController() override;

    bool isListening() const { return isListening_; }
    std::uint16_t port() const { return port_; }
    const QString& statusMessage() const { return statusMessage_; }
    const QString& serverFingerprint() const { return serverFingerprint_; }
    const std::optional<QString>& activePairingCode() const { return activePairingCode_; }
    std::int64_t pairingSecondsRemaining() const { return pairingSecondsRemaining_; }
    const std::vector<PairedPeerRecord>& pairedDevices() const { return pairedDevices_; }
    std::int64_t connectedDeviceCount() const { return connectedDeviceCount_; }
    const std::optional<QString>& lastTransferSummary() const { return lastTransferSummary_; }
    bool launchAtLoginEnabled() const { return launchAtLoginEnabled_; }
    bool accessibilityTrusted() const { return accessibilityTrusted_; }
    KeepAwakeMode keepAwakeMode() const { return keepAwakeMode_; }
    bool isKeepAwakeActive() const { return isKeepAwakeActive_; }
    bool hookServerRunning() const { return hookServerRunning_; }
    const std::optional<QString>& lastAlertSummary() const { return lastAlertSummary_; }
    const QStringList& localAddresses() const { return localAddresses_; }
    // Start-up found the companion port taken (most likely by another copy).
    bool companionPortInUse() const { return companionPortInUse_; }

    // Assigned by the popover: every assignment stores the mode and re-applies the policy.
    void setKeepAwakeMode(KeepAwakeMode mode);
    void setLastAlertSummary(std::optional<QString> summary);

    // User actions.
    void startPairing();
    void cancelPairing();
    void revoke(const PairedPeerRecord& device);
    void setLaunchAtLogin(bool enabled);
    void requestAccessibilityPermission();
    void sendTestAgentAlert();
    void refreshLocalAddresses();
    void refreshLaunchAtLoginState();
    void updateKeepAwake();

    // The labelled entries ("LAN: …", "Tailscale: …") for IPv4 texts of up,
    // non-loopback interfaces, in order; link-local addresses are left out.
    static QStringList labelledAddresses(const QStringList& ipv4Addresses);
    // The port the hook listens on (differs from the option when that was 0);
    // while it does not listen, the port it was asked to use.
    std::uint16_t hookPort() const;
    // "paired-devices.json" in the application's data folder (created on access).
    static QString pairedDevicesPath();

Q_SIGNALS:
    void isListeningChanged();
    void statusMessageChanged();
    void serverFingerprintChanged();
    void activePairingCodeChanged();
    void pairingSecondsRemainingChanged();
    void pairedDevicesChanged();
    void connectedDeviceCountChanged();
    void lastTransferSummaryChanged();
    void launchAtLoginEnabledChanged();
    void accessibilityTrustedChanged();
    void keepAwakeModeChanged();
    void isKeepAwakeActiveChanged();
    void hookServerRunningChanged();
    void lastAlertSummaryChanged();
    void localAddressesChanged();

private:
    std::unique_ptr<QSettings> settings() const;
    void startService();
    void stopService();
    void failSetup(const QString& reason);
    void savePairedDevicesToDisk(const std::vector<PairedPeerRecord>& devices);
    bool saveFailureShown() const;
    // Puts a summary on the transfer line unless a failed save holds it.
    void showTransferSummary(QString summary);
    void handleServerEvent(const ConnectServerEvent& event);
    void handleAlert(const AgentAlertItem& item);
    void countdownTick();

    void setIsListening(bool value);
    void setStatusMessage(const QString& value);
    void setServerFingerprint(const QString& value);
    void setActivePairingCode(std::optional<QString> value);
    void setPairingSecondsRemaining(std::int64_t value);
    void setPairedDevices(std::vector<PairedPeerRecord> value);
    void setConnectedDeviceCount(std::int64_t value);
    void setLastTransferSummary(std::optional<QString> value);
    void setLaunchAtLoginEnabled(bool value);
    void setAccessibilityTrusted(bool value);
    void setIsKeepAwakeActive(bool value);
    void setHookServerRunning(bool value);
    void setLocalAddresses(QStringList value);

    Options options_;
    bool isListening_ = false;
    std::uint16_t port_;
    QString statusMessage_;
    QString serverFingerprint_;
    std::optional<QString> activePairingCode_;
    std::int64_t pairingSecondsRemaining_ = 0;
    std::vector<PairedPeerRecord> pairedDevices_;
    std::int64_t connectedDeviceCount_ = 0;
    std::optional<QString> lastTransferSummary_;
    bool launchAtLoginEnabled_ = false;
    bool accessibilityTrusted_ = false;
    KeepAwakeMode keepAwakeMode_ = KeepAwakeMode::alwaysOn;
    bool isKeepAwakeActive_ = false;
    bool hookServerRunning_ = false;
    std::optional<QString> lastAlertSummary_;
    QStringList localAddresses_;
    bool companionPortInUse_ = false;

    std::shared_ptr<LumarestConnectServer> server_;
    std::unique_ptr<POSIXTCPListener> listener_;
    std::unique_ptr<BonjourAdvertiser> bonjourService_;
    std::unique_ptr<KeepAwakeController> keepAwake_;
    std::unique_ptr<LocalAgentHookServer> hookServer_;
    std::unique_ptr<KeychainStore> keychain_;
    std::shared_ptr<AccessibilityInterface> accessibility_;
    QTimer* pairingCountdown_ = nullptr;
    // What the listener, server and hook callbacks reach the controller
    // through; it forgets the controller when the controller goes.
    std::shared_ptr<ControllerRelay> relay_;
};

} // namespace lumarest
