#pragma once

// A private desktop for the focus tests: an X server (Xvfb), a session bus,
// the accessibility bus launcher and registry from at-spi2-core, and the focus
// test application with accessibility forced on. Every part belongs to the
// test that made the session and stops with it; none touches the machine's
// own display or buses.

#include <QPoint>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>
#include <string>

namespace lumarest::testing {

class DesktopSession {
public:
    struct Settings {
        bool display = true;         // Xvfb, and the test application on it
        bool accessibilityOn = true; // org.a11y.Status IsEnabled at start
    };

    explicit DesktopSession(Settings settings);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Empty when every part started; otherwise why not (the test skips).
    const std::string& whyNot() const { return whyNot_; }
    const QString& sessionBusAddress() const { return sessionBusAddress_; }
    const QString& accessibilityBusAddress() const { return accessibilityBusAddress_; }
    const std::string& displayName() const { return displayName_; }

    // Stops a part as a hung desktop would (SIGSTOP), or lets it go on;
    // false when the part is not running.
    enum class Part { launcher, accessibilityBus };
    bool freeze(Part part, bool frozen);

    // Commands to the test application ("line", "password", "editor", "combo", "button").
    bool focus(const QString& widget);
    std::optional<QPoint> where(const QString& widget);
    bool movePointer(QPoint to);

private:
    bool startDisplay();
    bool startBuses(bool accessibilityOn);
    bool startApplication();
    std::optional<QString> ask(const QString& command, const QString& answerPrefix);

    std::string whyNot_;
    QTemporaryDir folder_;
    QProcessEnvironment environment_;
    QString sessionBusAddress_;
    QString accessibilityBusAddress_;
    std::string displayName_;
    QProcess xvfb_;
    QProcess sessionBus_;
    QProcess launcher_;
    QProcess registry_;
    QProcess application_;
};

} // namespace lumarest::testing
