/*
 * Starts and stops a throwaway desktop made of child processes: optionally Xvfb, then a private
 * session bus, the at-spi bus launcher and registry, and finally the focus test application. Each
 * step adds its address to environment_, which later children inherit, so the order display,
 * session bus, launcher, accessibility bus, registry, application is required. A failed step
 * records its reason in whyNot_ and ends the chain. Afterwards a test drives the application
 * through a one-line-per-command protocol on its standard input and output, moves the pointer with
 * xdotool, and can freeze parts with SIGSTOP.
 */
#include "DesktopSession.hpp"

#include "TestProcess.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>

#include <csignal>

namespace lumarest::testing {

namespace {

constexpr auto startDeadline = std::chrono::seconds(20);
const QString launcherPath = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
const QString registryPath = QStringLiteral("/usr/libexec/at-spi2-registryd");

// Whether the name has an owner on the bus, polled until the deadline.
bool waitForName(const QString& address, const QString& name) {
    static int counter = 0;
    // Each probe gets its own connection name, so a second probe never reuses a name that Qt may
    // still have registered.
    const QString connectionName = QStringLiteral("desktop-session-probe-%1").arg(++counter);
    bool found = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
        found = bus.isConnected() &&
                waitUntil([&] { return bus.interface()->isServiceRegistered(name).value(); }, startDeadline);
    }
    // The inner block has already destroyed the connection object, so only the name is left to
    // drop here.
    QDBusConnection::disconnectFromBus(connectionName);
    return found;
}

// The launcher's bus daemon outlives the launcher: it is found by the socket
// path it was given, which lies in this session's own folder.
QList<pid_t> processesUsing(const QString& folder) {
    QList<pid_t> pids;
    const QByteArray needle = folder.toUtf8();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // Non-numeric entries convert to 0 and are skipped by the pid > 0 test.
        const int pid = entry.toInt();
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // The folder path may appear anywhere in the command line, for example inside a socket
        // path argument.
        if (pid > 0 && file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            pids.append(pid);
    }
    return pids;
}

} // namespace

DesktopSession::DesktopSession(Settings settings) {
    if (!folder_.isValid()) {
        whyNot_ = "no temporary folder";
        return;
    }
    // The folder also serves as XDG_RUNTIME_DIR, which must be accessible only by its owner, hence
    // owner-only permissions.
    QFile::setPermissions(folder_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment_ = QProcessEnvironment::systemEnvironment();
    // Removing the display and accessibility addresses keeps every child off the machine's own
    // desktop, even when a later step is skipped.
    for (const char* name : {"AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY", "XDG_SESSION_TYPE"})
        environment_.remove(QString::fromLatin1(name));
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        environment_.insert(QString::fromLatin1(name), folder_.path());
    // The launcher keeps the switch in GSettings: never in the user's.
    environment_.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    // Without a display only the buses start and no application runs.
    if (settings.display && !startDisplay())
        return;
    if (!startBuses(settings.accessibilityOn))
        return;
    if (settings.display)
        startApplication();
}

DesktopSession::~DesktopSession() {
    // A stopped process holds SIGTERM pending until it continues, so both freezable parts are
    // thawed before anything is stopped.
    freeze(Part::launcher, false);
    freeze(Part::accessibilityBus, false);
    // Stopping runs in the reverse order of starting. The accessibility bus daemon, which outlives
    // the launcher, is found by its socket path and ended before the session bus and the display
    // go.
    stopProcess(application_);
    stopProcess(registry_);
    stopProcess(launcher_);
    if (folder_.isValid())
        for (const pid_t pid : processesUsing(folder_.path() + "/at-spi/"))
            ::kill(pid, SIGTERM);
    stopProcess(sessionBus_);
    stopProcess(xvfb_);
}

bool DesktopSession::freeze(Part part, bool frozen) {
    QList<pid_t> pids;
    if (part == Part::launcher && launcher_.state() != QProcess::NotRunning && launcher_.processId() > 0)
        pids.append(static_cast<pid_t>(launcher_.processId()));
    else if (part == Part::accessibilityBus && folder_.isValid())
        pids = processesUsing(folder_.path() + "/at-spi/");
    // False when no process was found; after that, every kill must succeed for the result to stay
    // true.
    bool signalled = !pids.isEmpty();
    for (const pid_t pid : pids)
        signalled = ::kill(pid, frozen ? SIGSTOP : SIGCONT) == 0 && signalled;
    return signalled;
}

bool DesktopSession::startDisplay() {
    const auto xvfb = findProgram(QStringLiteral("Xvfb"));
    if (!xvfb) {
        whyNot_ = "Xvfb is not installed";
        return false;
    }
    xvfb_.setProcessEnvironment(environment_);
    // -displayfd 1 has Xvfb choose a free display and write its number to standard output, where
    // readLine picks it up.
    startChildProcess(xvfb_, *xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    const QByteArray number = readLine(xvfb_);
    if (number.isEmpty()) {
        whyNot_ = "Xvfb did not start";
        return false;
    }
    // A display number such as 1 becomes the name ":1".
    displayName_ = QStringLiteral(":%1").arg(QString::fromLatin1(number)).toStdString();
    environment_.insert(QStringLiteral("DISPLAY"), QString::fromStdString(displayName_));
    return true;
}

bool DesktopSession::startBuses(bool accessibilityOn) {
    const QString config = writePrivateBusConfig(folder_.path());
    // An empty configuration path means it could not be written, and then no daemon is tried.
    const auto address = config.isEmpty() ? std::nullopt : startBusDaemon(sessionBus_, config);
    if (!address) {
        whyNot_ = "dbus-daemon did not start a session bus";
        return false;
    }
    sessionBusAddress_ = *address;
    // Inserted before the launcher's environment is set, so the launcher registers on this private
    // bus.
    environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBusAddress_);
    if (!QFile::exists(launcherPath) || !QFile::exists(registryPath)) {
        whyNot_ = "at-spi2-core is not installed";
        return false;
    }
    launcher_.setProcessEnvironment(environment_);
    startChildProcess(
        launcher_, launcherPath,
        {"--launch-immediately", accessibilityOn ? QStringLiteral("--a11y=1") : QStringLiteral("--a11y=0")});
    // Waiting until the launcher owns org.a11y.Bus keeps the GetAddress call below from reaching a
    // bus name that no one owns yet.
    if (!waitForName(sessionBusAddress_, QStringLiteral("org.a11y.Bus"))) {
        whyNot_ = "at-spi-bus-launcher did not start";
        return false;
    }
    {
        QDBusConnection session = QDBusConnection::connectToBus(sessionBusAddress_, "desktop-session-address");
        const QDBusReply<QString> reply =
            session.call(QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
        // An invalid reply leaves the address empty, which the next check turns into a failure.
        accessibilityBusAddress_ = reply.isValid() ? reply.value() : QString();
    }
    QDBusConnection::disconnectFromBus("desktop-session-address");
    if (accessibilityBusAddress_.isEmpty()) {
        whyNot_ = "the accessibility bus has no address";
        return false;
    }
    registry_.setProcessEnvironment(environment_);
    startChildProcess(registry_, registryPath, {});
    // The registry's name is looked for on the accessibility bus, not on the session bus.
    if (!waitForName(accessibilityBusAddress_, QStringLiteral("org.a11y.atspi.Registry"))) {
        whyNot_ = "at-spi2-registryd did not start";
        return false;
    }
    return true;
}

bool DesktopSession::startApplication() {
    // A copy, so these variables reach only the application and not later children such as
    // xdotool.
    QProcessEnvironment environment = environment_;
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    // Qt's and the X libraries' own allocations are not this project's leaks.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    application_.setProcessEnvironment(environment);
    // Separate channels keep the protocol lines on standard output apart from standard error,
    // which is put into whyNot_ when the start fails.
    application_.setProcessChannelMode(QProcess::SeparateChannels);
    startChildProcess(application_, QStringLiteral(LUMAREST_FOCUS_TEST_APP), {});
    // The application's first line must be "ready" before it takes commands.
    if (readLine(application_) != "ready") {
        whyNot_ = "the focus test application did not start: " + application_.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

std::optional<QString> DesktopSession::ask(const QString& command, const QString& answerPrefix) {
    // With no display or a failed start there is no application, and so no answer.
    if (application_.state() != QProcess::Running)
        return std::nullopt;
    application_.write((command + '\n').toUtf8());
    application_.waitForBytesWritten(1000);
    const QString line = QString::fromUtf8(readLine(application_));
    // Any other line, including an empty one, counts as no answer.
    if (!line.startsWith(answerPrefix))
        return std::nullopt;
    // For example, "at 10 20" with the prefix "at " gives "10 20".
    return line.mid(answerPrefix.size());
}

// Succeeds only when the application echoes the same widget name, for example "focused line" for
// "line".
bool DesktopSession::focus(const QString& widget) { return ask("focus " + widget, "focused ") == widget; }

std::optional<QPoint> DesktopSession::where(const QString& widget) {
    const auto answer = ask("where " + widget, "at ");
    if (!answer)
        return std::nullopt;
    const QStringList numbers = answer->split(' ');
    if (numbers.size() != 2)
        return std::nullopt;
    // A part that is not a number converts to 0.
    return QPoint(numbers[0].toInt(), numbers[1].toInt());
}

bool DesktopSession::movePointer(QPoint to) {
    const auto xdotool = findProgram(QStringLiteral("xdotool"));
    // Runs with environment_, whose DISPLAY is the Xvfb display. The result is false when xdotool
    // is not installed or exits non-zero.
    return xdotool &&
           runProgram(*xdotool, {"mousemove", QString::number(to.x()), QString::number(to.y())}, environment_)
                   .exitCode == 0;
}

} // namespace lumarest::testing
