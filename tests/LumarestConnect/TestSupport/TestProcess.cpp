/*
 * Helpers for tests that run outside programs. startChildProcess launches each child with a
 * parent-death signal, and runProgram and startBusDaemon build on it, reading output through
 * readLine and ending children through stopProcess. A private bus takes two steps in order:
 * writePrivateBusConfig writes the config and returns its path, then startBusDaemon hands that
 * path to dbus-daemon and reads back the address it prints. Failures come back as empty values
 * (nullopt, an empty path or line, or exitCode -1) rather than as exceptions.
 */
#include "TestProcess.hpp"

#include "TestSupport/AvahiNamespace.hpp"
#include "TestSupport/ChildProcess.hpp"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/prctl.h>

#include <csignal>
#include <thread>

namespace lumarest::testing {

namespace {
// Bounds every waitForStarted. The grace period is used twice in stopProcess, so a process that
// ignores both signals holds the caller for up to six seconds.
constexpr int startTimeoutMilliseconds = 10000;
constexpr int gracePeriodMilliseconds = 3000;
} // namespace

std::optional<QString> findProgram(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty()) {
        path = QStandardPaths::findExecutable(name, {"/usr/local/sbin", "/usr/sbin", "/sbin"});
    }
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

void startChildProcess(QProcess& process, const QString& program, const QStringList& arguments) {
    // The modifier runs in the forked child before exec and asks the kernel to send SIGKILL when
    // the parent goes away, so a crashed test leaves no daemon behind.
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(program, arguments);
}

RunResult runProgram(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                     std::chrono::milliseconds timeout) {
    QProcess process;
    process.setProcessEnvironment(environment);
    startChildProcess(process, program, arguments);
    RunResult result;
    if (!process.waitForStarted(startTimeoutMilliseconds)) {
        return result;
    }
    // Closes the child's standard input, so a program that reads it sees end of file instead of
    // waiting out the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        stopProcess(process);
        return result;
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    // A crash leaves exitCode at -1, but the captured output is still returned.
    if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    return result;
}

QByteArray readLine(QProcess& process, std::chrono::milliseconds deadline) {
    QByteArray line;
    waitUntil(
        [&] {
            if (!process.canReadLine())
                process.waitForReadyRead(50);
            if (process.canReadLine())
                line = process.readLine().trimmed();
            // A line that trims to nothing keeps the loop going, so blank lines are skipped. A
            // process that ends stops the loop with an empty result.
            return !line.isEmpty() || process.state() == QProcess::NotRunning;
        },
        deadline);
    return line;
}

void stopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(gracePeriodMilliseconds)) {
        process.kill();
        process.waitForFinished(gracePeriodMilliseconds);
    }
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    return fixture::waitUntil(condition, deadline);
}

QString writePrivateBusConfig(const QString& folder) {
    const QString path = QDir(folder).filePath("bus.conf");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return {};
    }
    const QByteArray config =
        QByteArray::fromStdString(fixture::privateBusConfig(QDir(folder).filePath("bus-socket").toStdString()));
    // A short write is reported the same way as a failed open, by an empty path.
    if (file.write(config) != config.size()) {
        return {};
    }
    return path;
}

std::optional<QString> startBusDaemon(QProcess& process, const QString& configPath, const QStringList& commandPrefix) {
    const auto daemon = findProgram("dbus-daemon");
    if (!daemon) {
        return std::nullopt;
    }
    QStringList command = commandPrefix;
    command << *daemon << "--config-file=" + configPath << "--nofork"
            << "--print-address";
    // With a prefix such as ip netns exec ns, the first word ip becomes the program and the daemon
    // path becomes an argument; with no prefix the daemon runs directly.
    const QString program = command.takeFirst();
    startChildProcess(process, program, command);
    if (!process.waitForStarted(startTimeoutMilliseconds)) {
        return std::nullopt;
    }
    const QByteArray line = readLine(process);
    if (line.isEmpty()) {
        stopProcess(process);
        return std::nullopt;
    }
    return QString::fromUtf8(line);
}

} // namespace lumarest::testing
