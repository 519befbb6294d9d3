/*
 * Keeps one XDG autostart entry in step with an executable path. registerItem builds the entry
 * text through execValue (shell-style quoting, doubled %, then desktop-string escaping) and
 * replaces the file whole through QSaveFile. isEnabled reads the entry back with readExecValue,
 * undoes those layers in programOfExecValue and compares the result with the stored path. Every
 * call works the entry's path out again from the environment, and failures come out as
 * LoginItemError.
 */
#include "LumarestConnect/Platform/LoginItem.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace lumarest {

namespace {

constexpr const char* autostartFolderName = "autostart";
constexpr const char* entryGroup = "[Desktop Entry]";
constexpr const char* execKey = "Exec";
// Keys with which desktops switch an entry off without removing it.
constexpr const char* hiddenKey = "Hidden";
constexpr const char* gnomeEnabledKey = "X-GNOME-Autostart-enabled";
// An entry larger than this is not ours; it is not read.
constexpr qint64 maxEntryBytes = 64 * 1024;

// The return after the switch is reached only for a Kind outside both enumerators, and then the
// message is the bare reason.
std::string describe(LoginItemError::Kind kind, const std::string& reason) {
    switch (kind) {
    case LoginItemError::Kind::registrationFailed: return "Could not add the login item: " + reason;
    case LoginItemError::Kind::unregistrationFailed: return "Could not remove the login item: " + reason;
    }
    return reason;
}

QString configHome() {
    const QString fromEnvironment = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is not trusted; fall back to ~/.config.
    if (!fromEnvironment.isEmpty() && QDir::isAbsolutePath(fromEnvironment)) {
        return fromEnvironment;
    }
    return QDir::homePath() + QStringLiteral("/.config");
}

[[noreturn]] void fail(LoginItemError::Kind kind, const QString& reason) {
    throw LoginItemError(kind, reason.toStdString());
}

// The desktop-entry string escapes (\s \n \t \r \\), both ways.
QString escapeString(const QString& text) {
    QString out;
    for (QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        // Spaces are written as they are; only unescapeString turns \s back into a space.
        default: out += c;
        }
    }
    return out;
}

QString unescapeString(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i].unicode()) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += text[i];
        }
    }
    return out;
}

// The raw (still escaped) Exec value of the entry's main group, or nothing
// when there is none or the entry is switched off.
std::optional<QString> readExecValue(const QString& path) {
    QFile file(path);
    // An unreadable or oversized file counts as no entry, so isEnabled reports false for it.
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxEntryBytes) {
        return std::nullopt;
    }
    bool inEntryGroup = false;
    std::optional<QString> exec;
    for (const QByteArray& rawLine : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.startsWith('[')) {
            // Every group header switches the state, so keys in any other group (desktop actions,
            // for one) are ignored.
            inEntryGroup = line == QLatin1String(entryGroup);
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inEntryGroup || equals <= 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if ((key == QLatin1String(hiddenKey) && value == QLatin1String("true")) ||
            (key == QLatin1String(gnomeEnabledKey) && value == QLatin1String("false"))) {
            // A switch-off key wins wherever it stands in the group, even after Exec.
            return std::nullopt;
        }
        // Only the first Exec counts; later duplicates are ignored.
        if (key == QLatin1String(execKey) && !exec) {
            exec = value;
        }
    }
    return exec;
}

} // namespace

LoginItemError::LoginItemError(Kind kind, std::string reason)
    : LumarestError(describe(kind, reason)), kind_(kind), reason_(std::move(reason)) {}

LoginItem::LoginItem(QString executablePath) : executablePath_(std::move(executablePath)) {
    if (executablePath_.isEmpty()) {
        executablePath_ = QCoreApplication::applicationFilePath();
    }
}

QString LoginItem::entryPath() {
    return QDir(configHome()).filePath(QStringLiteral("%1/%2").arg(autostartFolderName, entryFileName));
}

// Example: /opt/my$app becomes "/opt/my\$app" after quoting, then "/opt/my\\$app" once the
// desktop-string escaping doubles the backslash.
QString LoginItem::execValue(const QString& executablePath) {
    QString quoted = QStringLiteral("\"");
    for (QChar c : executablePath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // A single % would start a field code in Exec, so each literal % is doubled after quoting.
    quoted.replace('%', QStringLiteral("%%"));
    return escapeString(quoted);
}

// Reverses execValue: "/opt/my\\$app" unescapes to "/opt/my\$app", and the quoted branch drops
// each backslash and keeps the next character, giving /opt/my$app.
std::optional<QString> LoginItem::programOfExecValue(const QString& value) {
    const QString text = unescapeString(value);
    QString program;
    if (text.startsWith('"')) {
        qsizetype i = 1;
        for (; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
            }
            program += text[i];
        }
        // Running off the end without a closing quote means the value cannot be read.
        if (i == text.size()) {
            return std::nullopt; // unterminated quote
        }
    } else {
        // An unquoted value runs up to its first space.
        program = text.section(' ', 0, 0);
    }
    program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    if (program.isEmpty()) {
        return std::nullopt;
    }
    return program;
}

bool LoginItem::isEnabled() const {
    const auto exec = readExecValue(entryPath());
    const auto program = exec ? programOfExecValue(*exec) : std::nullopt;
    // The comparison is exact text, so the same file reached through another spelling of its path
    // counts as not enabled.
    return program && *program == executablePath_;
}

void LoginItem::registerItem() const {
    const QString path = entryPath();
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(folder)) {
        fail(LoginItemError::Kind::registrationFailed,
             QStringLiteral("the folder %1 could not be created").arg(folder));
    }
    // The entry is written anew, so the Hidden or X-GNOME-Autostart-enabled keys of an earlier
    // entry are dropped.
    const QString entry = QStringLiteral("%1\nType=Application\nName=%2\n%3=%4\n")
                              .arg(QLatin1String(entryGroup), QLatin1String(applicationName), QLatin1String(execKey),
                                   execValue(executablePath_));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(LoginItemError::Kind::registrationFailed, QStringLiteral("%1 (%2)").arg(path, file.errorString()));
    }
    file.write(entry.toUtf8());
    // Only commit puts the new file in place; when it fails, the earlier entry is left untouched.
    if (!file.commit()) {
        fail(LoginItemError::Kind::registrationFailed, QStringLiteral("%1 (%2)").arg(path, file.errorString()));
    }
}

void LoginItem::unregisterItem() const {
    const QString path = entryPath();
    // QFileInfo::exists follows links, so a dangling symlink reports false; the isSymLink check
    // still removes it.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        return;
    }
    QFile file(path);
    if (!file.remove()) {
        fail(LoginItemError::Kind::unregistrationFailed, QStringLiteral("%1 (%2)").arg(path, file.errorString()));
    }
}

} // namespace lumarest
