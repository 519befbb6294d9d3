#include "LumarestConnect/LocalAgentHookServer.hpp"

#include "Support/Json.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

#include "Transport/POSIXTCPListener.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace lumarest {

namespace {

constexpr std::string_view blankLine = "\r\n\r\n";
constexpr std::array<std::string_view, 3> loopbackHosts = {"127.0.0.1", "localhost", "[::1]"};
// Longer Content-Length values only mean "more than the cap".
constexpr std::size_t maxLengthDigits = 18;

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

// Calls visit(lower-case name, trimmed value) for each header line of a
// header block; the request line is not a header.
template <typename Visit> void forEachHeader(std::string_view head, Visit visit) {
    std::size_t lineStart = head.find('\n');
    while (lineStart != std::string_view::npos) {
        const std::size_t lineEnd = head.find('\n', lineStart + 1);
        const std::string_view line = head.substr(
            lineStart + 1, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart - 1);
        lineStart = lineEnd;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            visit(lowercased(trimmedSpaces(line.substr(0, colon))), trimmedSpaces(line.substr(colon + 1)));
        }
    }
}

// What the header block says about reading and serving the request.
struct RequestHead {
    bool mayComeFromAWebPage = false;
    std::size_t contentLength = 0;
    bool expectsContinue = false;
};

// Browsers send Origin on every cross-origin POST and Sec-Fetch-Site on every
// request to a loopback address ("none" only when the user typed the address),
// and a page reaching the port through a name of its own sends that name as
// Host. Sec-Fetch-Mode and Sec-Fetch-Dest alone come from other clients too.
RequestHead inspectHead(std::string_view head) {
    RequestHead result;
    forEachHeader(head, [&](const std::string& name, std::string_view value) {
        if (name == "origin" || (name == "sec-fetch-site" && lowercased(value) != "none") ||
            (name == "host" && !isLoopbackHost(value))) {
            result.mayComeFromAWebPage = true;
        } else if (name == "content-length" && !value.empty() &&
                   std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            const std::size_t length =
                value.size() > maxLengthDigits ? SIZE_MAX : static_cast<std::size_t>(std::stoull(std::string(value)));
            result.contentLength = std::max(result.contentLength, length);
        } else if (name == "expect" && lowercased(value) == "100-continue") {
            result.expectsContinue = true;
        }
    });
    return result;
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

using Clock = std::chrono::steady_clock;

// A client that left shows as the end of its stream or a failed read.
void sendIgnoringFailure(POSIXByteTransport& transport, std::string_view text) {
    try {
        transport.send(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } catch (const TransportError&) {
    }
}

// Reads one request: up to the end of its header block, then the body its
// Content-Length announces, never past the cap or the deadline. Nothing when
// there is nothing to serve: no bytes, a header block that did not end within
// the cap or by the deadline, or a request a web page could have sent. A
// client that ends its stream ends the request where it stopped.
std::optional<std::string> receiveRequest(POSIXByteTransport& transport, Clock::time_point deadline) {
    constexpr std::size_t cap = LocalAgentHookServer::requestCapBytes;
    std::string bytes;
    std::optional<std::size_t> expectedSize; // known once the header block has ended
    // One buffer for every read: a client sending a byte at a time costs no
    // allocation per byte.
    Bytes chunk(cap);
    for (;;) {
        if (expectedSize && bytes.size() >= *expectedSize) {
            return bytes;
        }
        if (bytes.size() >= cap) {
            if (!expectedSize) {
                log::warn("Agent hook refused a request whose headers do not end within {} bytes", cap);
                return std::nullopt;
            }
            return bytes;
        }
        const Duration remaining = deadline - Clock::now();
        if (remaining <= Duration::zero()) {
            return expectedSize ? std::optional(std::move(bytes)) : std::nullopt;
        }
        std::size_t received = 0;
        try {
            received = transport.receiveSome(std::span(chunk).first(cap - bytes.size()), remaining);
        } catch (const TransportError& error) {
            if (error.kind() == TransportError::Kind::timeout) {
                return expectedSize ? std::optional(std::move(bytes)) : std::nullopt;
            }
            if (bytes.empty() || (!expectedSize && inspectHead(bytes).mayComeFromAWebPage)) {
                return std::nullopt;
            }
            return bytes;
        }
        const std::size_t searchFrom = bytes.size() < blankLine.size() ? 0 : bytes.size() - blankLine.size() + 1;
        bytes.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received));
        const std::size_t headEnd = expectedSize ? std::string::npos : bytes.find(blankLine, searchFrom);
        if (headEnd != std::string::npos) {
            const std::size_t headSize = headEnd + blankLine.size();
            const RequestHead head = inspectHead(std::string_view(bytes).substr(0, headSize));
            if (head.mayComeFromAWebPage) {
                log::warn("Agent hook refused a request carrying browser headers or a non-loopback Host");
                return std::nullopt;
            }
            expectedSize = headSize + std::min(head.contentLength, cap);
            if (head.expectsContinue && *expectedSize > bytes.size() && bytes.size() < cap) {
                sendIgnoringFailure(transport, LocalAgentHookServer::continueReply);
            }
        }
    }
}

} // namespace

// The connections being served, one thread each, and the order in which
// their alerts go out. The accept thread adopts; stop() closes.
class LocalAgentHookServer::Connections {
public:
    explicit Connections(AlertHandler onAlert) : onAlert_(std::move(onAlert)) {}

    // On the listener's accept thread.
    void adopt(std::shared_ptr<POSIXByteTransport> transport) {
        // Evicted connections are only woken, outside the lock every other
        // connection needs: each one's own thread waits for its close.
        std::vector<std::shared_ptr<POSIXByteTransport>> evicted;
        {
            std::lock_guard lock(mutex_);
            if (!closing_) {
                evicted = evictForRoom();
            }
        }
        interruptEach(evicted);
        std::list<Connection> finished;
        std::shared_ptr<POSIXByteTransport> refused;
        {
            std::unique_lock lock(mutex_);
            // Closed connections end on their own; up to as many again may be
            // ending while new ones start, and no more, so threads stay bounded.
            changed_.wait(lock, [&] { return running_ < 2 * maxConcurrentConnections || closing_; });
            if (closing_) {
                refused = std::move(transport);
            } else {
                reapDone(finished);
                Connection& added = open_.emplace_back();
                added.transport = std::move(transport);
                added.deadline = Clock::now() + requestTimeout;
                ++running_;
                try {
                    added.thread = std::thread([this, &added] { serve(added); });
                } catch (const std::system_error&) {
                    // No thread to serve it: the connection is dropped.
                    refused = std::move(added.transport);
                    open_.pop_back();
                    --running_;
                }
            }
        }
        if (refused) {
            refused->close(); // it sent nothing: gone at once
        }
        joinAll(finished);
    }

    // Ends every connection and waits for their threads, whose closing waits
    // run side by side; no alert goes out afterwards.
    void closeAll() {
        std::vector<std::shared_ptr<POSIXByteTransport>> open;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            for (const Connection& c : open_) {
                open.push_back(c.transport);
            }
            changed_.notify_all();
        }
        interruptEach(open);
        std::list<Connection> finished;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return running_ == 0; });
            finished.splice(finished.end(), open_);
        }
        joinAll(finished);
    }

private:
    struct Connection {
        std::shared_ptr<POSIXByteTransport> transport;
        Clock::time_point deadline;
        std::thread thread;
        // Guarded by mutex_.
        bool delivering = false; // its alert is waiting or going out: not to be closed
        bool evicted = false;
        bool done = false;
    };

    void serve(Connection& connection) {
        POSIXByteTransport& transport = *connection.transport;
        if (const auto request = receiveRequest(transport, connection.deadline)) {
            if (deliver(connection, alertFromRequest(text::sanitizeUtf8(*request)))) {
                sendIgnoringFailure(transport, reply);
            }
        }
        // The client of a request cut by the cap may still be sending: the
        // close reads and drops the rest while the answer goes out, so no
        // reset takes the answer with it.
        transport.close();
        std::lock_guard lock(mutex_);
        connection.done = true;
        --running_;
        changed_.notify_all();
    }

    // Hands the alert over in its turn; false when the connection was closed meanwhile.
    bool deliver(Connection& connection, const AgentAlertItem& item) {
        std::uint64_t ticket;
        {
            std::unique_lock lock(mutex_);
            if (connection.evicted || closing_) {
                return false;
            }
            connection.delivering = true;
            ticket = nextTicket_++;
            changed_.wait(lock, [&] { return servingTicket_ == ticket; });
        }
        try {
            if (onAlert_) {
                onAlert_(item);
            }
        } catch (...) {
            // The alert is lost; the client still gets its answer.
        }
        std::lock_guard lock(mutex_);
        connection.delivering = false;
        ++servingTicket_;
        changed_.notify_all();
        return true;
    }

    // With mutex_ held: marks the oldest connections still reading as
    // evicted until a new one fits, and hands their transports out to be
    // closed. A client with its request ready is served whatever idle ones do.
    std::vector<std::shared_ptr<POSIXByteTransport>> evictForRoom() {
        std::vector<std::shared_ptr<POSIXByteTransport>> evicted;
        std::size_t live = 0;
        for (const Connection& c : open_) {
            live += c.done || c.evicted ? 0 : 1;
        }
        for (auto it = open_.begin(); it != open_.end() && live >= maxConcurrentConnections; ++it) {
            if (!it->done && !it->evicted && !it->delivering) {
                it->evicted = true;
                evicted.push_back(it->transport);
                --live;
            }
        }
        return evicted;
    }

    static void interruptEach(const std::vector<std::shared_ptr<POSIXByteTransport>>& transports) {
        for (const auto& transport : transports) {
            transport->interrupt();
        }
    }

    // With mutex_ held: moves the finished connections out, to be joined without it.
    void reapDone(std::list<Connection>& into) {
        for (auto it = open_.begin(); it != open_.end();) {
            const auto next = std::next(it);
            if (it->done) {
                into.splice(into.end(), open_, it);
            }
            it = next;
        }
    }

    static void joinAll(std::list<Connection>& connections) {
        for (Connection& c : connections) {
            if (c.thread.joinable()) {
                c.thread.join();
            }
        }
    }

    const AlertHandler onAlert_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Connection> open_; // in accept order
    std::size_t running_ = 0;    // threads not yet done
    bool closing_ = false;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t servingTicket_ = 0;
};

LocalAgentHookServer::LocalAgentHookServer(std::uint16_t port) : port_(port) {}

LocalAgentHookServer::~LocalAgentHookServer() { stop(); }

bool LocalAgentHookServer::start(AlertHandler onAlert) {
    stop();
    try {
        listener_ = std::make_unique<POSIXTCPListener>(port_, POSIXTCPListener::Address::loopback);
    } catch (const TransportError&) {
        return false;
    }
    connections_ = std::make_shared<Connections>(std::move(onAlert));
    listener_->start([connections = connections_](std::shared_ptr<POSIXByteTransport> transport) {
        connections->adopt(std::move(transport));
    });
    boundPort_ = listener_->port();
    return true;
}

void LocalAgentHookServer::stop() {
    // Open connections end first and any still arriving are closed on accept,
    // so an accept thread waiting for a free slot is released at once rather
    // than when a slow client's deadline passes; then the listener goes.
    if (connections_) {
        connections_->closeAll();
    }
    listener_.reset();
    connections_.reset();
    boundPort_ = 0;
}

} // namespace lumarest
