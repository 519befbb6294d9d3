#pragma once

// Small helpers for tests that start system programs (dbus-daemon,
// avahi-daemon, ip). Each started program belongs to the test that started it
// and is stopped by it.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace lumarest::testing {

// The program's absolute path, looking in PATH and the sbin folders.
std::optional<QString> findProgram(const QString& name);

struct RunResult {
    int exitCode = -1; // -1 when it did not start or did not finish in time
    QByteArray standardOutput;
    QByteArray standardError;
};

// Starts a program that dies with the test program, even when the test
// program crashes before it can stop it.
void startChildProcess(QProcess& process, const QString& program, const QStringList& arguments);

// Runs a program to its end (killed after the timeout).
RunResult runProgram(const QString& program, const QStringList& arguments,
                     const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The next line the process writes, without its surrounding white space;
// empty when the process ends or the deadline passes first.
QByteArray readLine(QProcess& process, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Terminates, then kills after a grace period, and reaps.
void stopProcess(QProcess& process);

// Polls a condition until it holds or the deadline passes (generous deadlines:
// correctness never depends on speed).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A bus configuration that lets any client of this user own any name and send
// anything, listening on a socket in the given folder. Returns the config's path.
QString writePrivateBusConfig(const QString& folder);

// Starts dbus-daemon (behind an optional command prefix such as "ip netns
// exec <name>") on a config from writePrivateBusConfig and returns the bus
// address it prints, or nothing when it did not come up.
std::optional<QString> startBusDaemon(QProcess& process, const QString& configPath,
                                      const QStringList& commandPrefix = {});

} // namespace lumarest::testing
