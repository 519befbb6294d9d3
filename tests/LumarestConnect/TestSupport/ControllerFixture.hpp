#pragma once

// A controller started in a private world: temporary HOME and XDG folders, a
// settings file of its own, free ports, a fixed host name and a fake
// accessibility backend. Devices pair and connect over real loopback TCP.

#include "ConnectProtocol/LumarestConnectClient.hpp"
#include "LumarestConnect/ConnectCompanionController.hpp"
#include "LumarestConnect/Platform/AccessibilityInterface.hpp"
#include "LumarestConnect/Platform/CursorInterface.hpp"

#include <QSize>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <ostream>

class QWidget;

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace lumarest::testing {

// A bus address where nothing listens: no desktop service takes part.
inline constexpr const char* noBus = "unix:path=/nonexistent/lumarest-test-bus";

// Never trusted; counts how often the user was asked.
class UntrustedAccessibility : public AccessibilityInterface {
public:
    bool isProcessTrusted() override { return false; }
    bool isProcessTrustedWithPrompt() override {
        ++prompts;
        return false;
    }
    std::shared_ptr<AccessibilityElement> focusedElement() override { return nullptr; }
    int prompts = 0;
};

class ControllerFixture {
public:
    struct Settings {
        bool occupyPort = false;
        bool occupyHookPort = false;
        std::optional<QByteArray> pairedDevicesFile;
        std::optional<QString> storedMode;
        bool identityUnreadable = false;
        std::chrono::milliseconds countdownTick = std::chrono::seconds(1);
        std::optional<QString> hostName = QStringLiteral("Test Host");
        // Backends; by default never trusted (accessibility_) and no display.
        std::shared_ptr<AccessibilityInterface> accessibility;
        std::shared_ptr<CursorInterface> cursor;
    };

    ControllerFixture() : ControllerFixture(Settings{}) {}
    explicit ControllerFixture(Settings settings);
    ~ControllerFixture();

    // Made on first use, so a test can prepare the folders first.
    ConnectCompanionController& controller();
    // What controller() starts the controller with (free ports, the private
    // settings), for a test that starts it in its own way; call once.
    ConnectCompanionController::Options options();
    // Ends the controller while the test keeps its folders.
    void destroyController() { controller_.reset(); }
    const QString& settingsPath() const { return settingsPath_; }
    QString dataHome() const;

    // Runs the Qt event loop until the condition holds (false after the deadline).
    static bool waitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Runs the event loop until the shown popover is laid out for what it
    // shows: the layout spread over it, every label as tall as its text needs,
    // and a size hint that a further turn of the loop leaves as it is. Returns
    // that size hint, or nothing when it never settles.
    static std::optional<QSize> laidOutSize(QWidget& popover);
    // Runs work on another thread while the main thread keeps serving events
    // (the pasteboard hops to the main thread), and returns its result.
    template <typename F> static auto offMain(F work) -> decltype(work()) {
        auto future = std::async(std::launch::async, std::move(work));
        waitFor([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                std::chrono::seconds(60));
        return future.get();
    }

    // A connected loopback TCP socket (-1 when nothing listens).
    static int connectLoopback(std::uint16_t port);
    static std::shared_ptr<RemoteByteTransport> connectTcp(std::uint16_t port);
    // Posts a JSON body to the hook the way curl does and returns the whole reply.
    static std::string postToHook(std::uint16_t port, const std::string& body);
    // A new device identity that pairs with the code and stays connected.
    std::unique_ptr<LumarestConnectClient> pairDevice(const std::string& displayName, const QString& code);
    // The same with a service started in another way.
    static std::unique_ptr<LumarestConnectClient> pairDeviceOn(std::uint16_t port, const std::string& displayName,
                                                               const QString& code);

private:
    Settings settings_;
    QTemporaryDir home_;
    QString settingsPath_;
    std::optional<QByteArray> savedEnvironment_[3];
    int occupiedPortSocket_ = -1;
    int occupiedHookSocket_ = -1;

public:
    const std::shared_ptr<UntrustedAccessibility> accessibility_ = std::make_shared<UntrustedAccessibility>();

private:
    std::unique_ptr<ConnectCompanionController> controller_;
};

} // namespace lumarest::testing
