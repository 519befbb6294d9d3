#include "LumarestConnect/Platform/BusProbe.hpp"

#include "Support/Time.hpp"

#include <QByteArray>
#include <QFileInfo>
#include <QStringList>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace lumarest {

namespace {

// The longest greeting line a bus daemon is expected to send.
constexpr std::size_t maxGreetingLength = 512;
// Where the process looks for its session bus once the real one stayed
// silent: a path that cannot exist, so every later connection fails at once.
constexpr const char* unreachableBusAddress = "unix:path=/dev/null/no-session-bus";
// Where libdbus looks for the system bus when the environment names none.
constexpr const char* defaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

// The socket address of a unix: bus address (its first entry); nothing for
// other transports.
std::optional<std::pair<sockaddr_un, socklen_t>> unixSocketAddress(const QString& busAddress) {
    const QString first = busAddress.section(QLatin1Char(';'), 0, 0);
    if (!first.startsWith(QLatin1String("unix:")))
        return std::nullopt;
    for (const QString& pair : first.mid(5).split(QLatin1Char(','))) {
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        if (key != QLatin1String("path") && key != QLatin1String("abstract"))
            continue;
        const QByteArray value = QByteArray::fromPercentEncoding(pair.section(QLatin1Char('='), 1).toUtf8());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const bool abstract = key == QLatin1String("abstract");
        const std::size_t offset = abstract ? 1 : 0; // an abstract name starts with a zero byte
        if (value.isEmpty() || offset + static_cast<std::size_t>(value.size()) >= sizeof address.sun_path)
            return std::nullopt;
        std::memcpy(address.sun_path + offset, value.constData(), static_cast<std::size_t>(value.size()));
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                   static_cast<std::size_t>(value.size()) + (abstract ? 0 : 1));
        return std::pair{address, length};
    }
    return std::nullopt;
}

} // namespace

BusAnswer probeBus(const QString& busAddress, std::chrono::milliseconds timeout) {
    if (busAddress.isEmpty())
        return BusAnswer::nothingListens;
    const auto target = unixSocketAddress(busAddress);
    if (!target)
        return BusAnswer::greeted;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return BusAnswer::silent; // nothing checked: Qt is not let near it
    BusAnswer answer = BusAnswer::nothingListens;
    const Deadline deadline = deadlineAfter(timeout);
    const std::string hello =
        std::string(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(::getuid()).toHex().toStdString() + "\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target->first), target->second) != 0) {
        // A full backlog: a daemon is there but does not accept.
        if (errno == EAGAIN)
            answer = BusAnswer::silent;
    } else if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
        std::string line;
        answer = BusAnswer::silent;
        while (line.size() < maxGreetingLength && line.find("\r\n") == std::string::npos) {
            pollfd entry{fd, POLLIN, 0};
            const auto left = remainingUntil(deadline).value_or(Duration::zero());
            const int ready = ::poll(&entry, 1, static_cast<int>(wholeMilliseconds(left)));
            // A signal that reaches this thread only interrupts the wait: it goes on with the time left.
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready != 1)
                break;
            char buffer[128];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                answer = BusAnswer::nothingListens; // hung up: a connection fails at once
                break;
            }
            line.append(buffer, static_cast<std::size_t>(got));
        }
        // Any answer will do: the daemon is there, and Qt's own greeting settles the rest.
        if (line.find("\r\n") != std::string::npos)
            answer = BusAnswer::greeted;
    }
    ::close(fd);
    return answer;
}

QString systemBusAddress() {
    const QString named = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return named.isEmpty() ? QString::fromLatin1(defaultSystemBusAddress) : named;
}

QString sessionBusAddress() {
    const QString named = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!named.isEmpty())
        return named;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QString socket = runtime + QLatin1String("/bus");
    return QFileInfo(socket).exists() ? QStringLiteral("unix:path=") + socket : QString();
}

BusAnswer checkSessionBus(std::chrono::milliseconds timeout) {
    const BusAnswer answer = probeBus(sessionBusAddress(), timeout);
    if (answer == BusAnswer::silent)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", unreachableBusAddress, 1);
    return answer;
}

} // namespace lumarest
