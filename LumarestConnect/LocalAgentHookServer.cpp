#include "LumarestConnect/LocalAgentHookServer.hpp"

#include "Support/Json.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>

namespace lumarest {

namespace {

constexpr std::string_view blankLine = "\r\n\r\n";
constexpr std::array<std::string_view, 3> loopbackHosts = {"127.0.0.1", "localhost", "[::1]"};
constexpr std::string_view fetchMetadataPrefix = "sec-fetch-";
// After an accept failure other than "nothing pending" (out of descriptors,
// say) the socket stays readable; pause instead of spinning.
constexpr int acceptRetryPauseMilliseconds = 100;

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmedSpaces(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A loopback name, optionally followed by ":" and a port.
bool isLoopbackHost(std::string_view value) {
    const std::string host = lowercased(value);
    for (std::string_view allowed : loopbackHosts) {
        if (host == allowed) {
            return true;
        }
        if (host.starts_with(allowed) && host[allowed.size()] == ':') {
            const std::string_view port = std::string_view(host).substr(allowed.size() + 1);
            if (std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
                return true;
            }
        }
    }
    return false;
}

// Browsers mark their requests with an Origin or fetch-metadata header, and
// a page reaching the port through a name of its own sends that name as Host.
bool mayComeFromAWebPage(std::string_view text) {
    const std::string_view head = text.substr(0, text.find(blankLine));
    std::size_t lineStart = head.find('\n'); // the request line is not a header
    while (lineStart != std::string_view::npos) {
        const std::size_t lineEnd = head.find('\n', lineStart + 1);
        const std::string_view line = head.substr(
            lineStart + 1, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart - 1);
        lineStart = lineEnd;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string name = lowercased(trimmedSpaces(line.substr(0, colon)));
        if (name == "origin" || name.starts_with(fetchMetadataPrefix) ||
            (name == "host" && !isLoopbackHost(trimmedSpaces(line.substr(colon + 1))))) {
            return true;
        }
    }
    return false;
}

std::string requestBody(std::string_view text) {
    const std::size_t separator = text.find(blankLine);
    if (separator == std::string_view::npos) {
        return {};
    }
    return text::trimmingWhitespaceAndNewlines(text.substr(separator + blankLine.size()));
}

struct HookPayload {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> message;
    std::optional<std::string> source;
};

// Null counts as absent; any other non-text value makes the body not JSON.
std::optional<HookPayload> decodePayload(const std::string& body) {
    try {
        const boost::json::object object =
            json::parseObject(ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        return HookPayload{json::optionalString(object, "title"), json::optionalString(object, "body"),
                           json::optionalString(object, "message"), json::optionalString(object, "source")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

AgentAlertItem alertFromRequest(std::string_view text) {
    const std::string body = requestBody(text);
    std::string title(LocalAgentHookServer::defaultTitle);
    std::string alertBody(LocalAgentHookServer::defaultBody);
    std::string source(LocalAgentHookServer::defaultSource);

    if (const auto payload = decodePayload(body)) {
        if (payload->title && !payload->title->empty()) {
            title = text::prefixGraphemes(*payload->title, LocalAgentHookServer::maxTitleCharacters);
        }
        // A present body wins even when empty; only then does message count.
        const auto& chosen = payload->body ? payload->body : payload->message;
        if (chosen && !chosen->empty()) {
            alertBody = text::prefixGraphemes(*chosen, LocalAgentHookServer::maxBodyCharacters);
        }
        if (payload->source && !payload->source->empty()) {
            source = text::prefixGraphemes(*payload->source, LocalAgentHookServer::maxSourceCharacters);
        }
    } else if (!body.empty()) {
        alertBody = text::prefixGraphemes(body, LocalAgentHookServer::maxBodyCharacters);
    }
    return AgentAlertItem{Uuid::random().toString(), std::move(title), std::move(alertBody), std::move(source),
                          std::chrono::system_clock::now()};
}

} // namespace

// Shared by the owner and the hook's thread; closes both descriptors last.
struct LocalAgentHookServer::Listener {
    int listenFD = -1;
    int wakeFD = -1; // an eventfd that stop() signals
    std::atomic<bool> stopping{false};
    AlertHandler onAlert;

    ~Listener() {
        if (listenFD >= 0) {
            ::close(listenFD);
        }
        if (wakeFD >= 0) {
            ::close(wakeFD);
        }
    }
};

LocalAgentHookServer::LocalAgentHookServer(std::uint16_t port) : port_(port) {}

LocalAgentHookServer::~LocalAgentHookServer() { stop(); }

bool LocalAgentHookServer::start(AlertHandler onAlert) {
    stop();
    auto listener = std::make_shared<Listener>();
    listener->onAlert = std::move(onAlert);
    listener->listenFD = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener->listenFD < 0) {
        return false;
    }
    const int one = 1;
    (void)::setsockopt(listener->listenFD, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener->listenFD, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener->listenFD, listenBacklog) != 0) {
        return false;
    }
    const int flags = ::fcntl(listener->listenFD, F_GETFL);
    (void)::fcntl(listener->listenFD, F_SETFL, flags | O_NONBLOCK);
    listener->wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener->wakeFD < 0) {
        return false;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(listener->listenFD, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        return false;
    }
    boundPort_ = ntohs(bound.sin_port);
    listener_ = listener;
    thread_ = std::thread([listener] { serve(listener); });
    return true;
}

void LocalAgentHookServer::stop() {
    if (!listener_) {
        return;
    }
    listener_->stopping = true;
    const std::uint64_t signal = 1;
    (void)::write(listener_->wakeFD, &signal, sizeof signal);
    if (thread_.joinable()) {
        thread_.join();
    }
    listener_.reset();
    boundPort_ = 0;
}

void LocalAgentHookServer::serve(const std::shared_ptr<Listener>& listener) {
    while (!listener->stopping) {
        std::array<pollfd, 2> waits{pollfd{listener->listenFD, POLLIN, 0}, pollfd{listener->wakeFD, POLLIN, 0}};
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Serve everything pending, one connection after another.
        while (!listener->stopping) {
            const int client = ::accept4(listener->listenFD, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                    pollfd wake{listener->wakeFD, POLLIN, 0};
                    (void)::poll(&wake, 1, acceptRetryPauseMilliseconds);
                }
                break;
            }
            handleClient(client, listener->onAlert);
        }
    }
}

void LocalAgentHookServer::handleClient(int fd, const AlertHandler& onAlert) {
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval timeout{static_cast<time_t>(receiveTimeout.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::array<char, receiveBufferBytes> buffer{};
    ssize_t received;
    do {
        received = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) {
        ::close(fd);
        return;
    }
    const std::string text = text::sanitizeUtf8(std::string_view(buffer.data(), static_cast<std::size_t>(received)));
    if (mayComeFromAWebPage(text)) {
        log::warn("Agent hook refused a request carrying browser headers or a non-loopback Host");
        ::close(fd);
        return;
    }
    if (onAlert) {
        onAlert(alertFromRequest(text));
    }
    // A peer that already left must not raise SIGPIPE.
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
}

} // namespace lumarest
