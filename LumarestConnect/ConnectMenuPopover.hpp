#pragma once

// The popover: a 340-px panel over the one controller. It keeps no state of
// its own: every element follows the controller's change signals and every
// control calls one controller operation. Main thread only.

#include <QString>
#include <QWidget>

#include <cstdint>

#include <functional>

class QLabel;
class QPushButton;
class QCheckBox;
class QVBoxLayout;
class QFrame;
class QButtonGroup;
class QHBoxLayout;

namespace lumarest {

class ConnectCompanionController;

class ConnectMenuPopover : public QWidget {
    Q_OBJECT

public:
    static constexpr int popoverWidth = 340;
    static constexpr int elementSpacing = 14;
    static constexpr int contentInset = 16;
    // Exactly what "Copy Hook" puts on the clipboard for the hook's port.
    static QString hookCommand(std::uint16_t port);
    static const QString hookCopiedText;

    explicit ConnectMenuPopover(ConnectCompanionController& controller, QWidget* parent = nullptr);

    // What "Quit Lumarest Connect" runs; the application's quit by default.
    void setQuitAction(std::function<void()> action) { quitAction_ = std::move(action); }

    // A six-character code as two groups of three; other lengths unchanged.
    static QString groupedPairingCode(const QString& code);
    // The menu-bar symbol for the service state: connected, listening or warning.
    static QString menuBarSymbolName(std::int64_t connectedDeviceCount, bool isListening);

protected:
    bool event(QEvent* event) override;

private:
    void buildHeader(QVBoxLayout* root);
    void buildIdentity(QVBoxLayout* root);
    void buildPairing(QVBoxLayout* root);
    void buildDevices(QVBoxLayout* root);
    void buildKeepAwakeAndHook(QVBoxLayout* root);
    void buildAccessibility(QVBoxLayout* root);
    void buildBottom(QVBoxLayout* root);

    void updateStatus();
    void updateIdentity();
    void updateAddresses();
    void updateTransfer();
    void updatePairing();
    void updateDevices();
    void updateKeepAwake();
    void updateHook();
    void updateLastAlert();
    void updateAccessibility();
    void updateLaunchAtLogin();
    void copyHookCommand();
    void relayout();

    ConnectCompanionController& controller_;
    std::function<void()> quitAction_;

    QLabel* statusLabel_ = nullptr;
    QLabel* statusDot_ = nullptr;
    QLabel* fingerprintLabel_ = nullptr;
    QWidget* addressList_ = nullptr;
    QVBoxLayout* addressLayout_ = nullptr;
    QWidget* transferRow_ = nullptr;
    QLabel* transferLabel_ = nullptr;
    int transferTextWidth_ = 0; // the transfer line's width beside its symbol
    QFrame* pairingBox_ = nullptr;
    QLabel* pairingCodeLabel_ = nullptr;
    QLabel* pairingExpiryLabel_ = nullptr;
    QPushButton* pairButton_ = nullptr;
    QLabel* devicesHeader_ = nullptr;
    QLabel* activeBadge_ = nullptr;
    QLabel* noDevicesLabel_ = nullptr;
    QWidget* deviceList_ = nullptr;
    QVBoxLayout* deviceLayout_ = nullptr;
    QWidget* keepAwakeIcon_ = nullptr;
    QLabel* keepAwakeLabel_ = nullptr;
    QButtonGroup* keepAwakeGroup_ = nullptr;
    QWidget* hookIcon_ = nullptr;
    QLabel* hookLabel_ = nullptr;
    QLabel* lastAlertLabel_ = nullptr;
    QWidget* accessibilityIcon_ = nullptr;
    QLabel* accessibilityLabel_ = nullptr;
    QPushButton* enableButton_ = nullptr;
    QCheckBox* launchAtLoginSwitch_ = nullptr;
};

} // namespace lumarest
