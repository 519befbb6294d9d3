#pragma once

// Launch at login through an XDG autostart entry that runs this executable.
// The entry is $XDG_CONFIG_HOME/autostart/app.lumarest.connect.desktop
// (~/.config when XDG_CONFIG_HOME is unset or not absolute), read afresh on
// every call. Any thread; no state besides the executable's path.

#include "Support/Error.hpp"

#include <QString>

#include <optional>
#include <string>

namespace lumarest {

// A failed change of the login item; description() is shown in the status line.
class LoginItemError : public LumarestError {
public:
    enum class Kind { registrationFailed, unregistrationFailed };

    LoginItemError(Kind kind, std::string reason);
    Kind kind() const noexcept { return kind_; }
    // What went wrong, for example which file could not be written and why.
    const std::string& reason() const noexcept { return reason_; }

private:
    Kind kind_;
    std::string reason_;
};

class LoginItem {
public:
    static constexpr const char* entryFileName = "app.lumarest.connect.desktop";
    static constexpr const char* applicationName = "Lumarest Connect";

    // An empty path means this program (QCoreApplication::applicationFilePath()).
    explicit LoginItem(QString executablePath = {});

    static QString entryPath();
    // The entry exists, is not switched off (Hidden=true,
    // X-GNOME-Autostart-enabled=false) and its Exec runs this executable.
    bool isEnabled() const;
    // Writes the entry atomically, replacing any switched-off one; throws LoginItemError.
    void registerItem() const;
    // Removes the entry (nothing to do when it is missing); throws LoginItemError.
    void unregisterItem() const;

    // The Exec value that runs the path: quoted, with the characters that
    // quoting leaves special escaped, then escaped again as a desktop-file string.
    static QString execValue(const QString& executablePath);
    // The program an Exec value runs (its first argument, unescaped), or
    // nothing when the value cannot be read.
    static std::optional<QString> programOfExecValue(const QString& value);

private:
    QString executablePath_;
};

} // namespace lumarest
