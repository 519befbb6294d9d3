#pragma once

// A tiny HTTP hook on 127.0.0.1 through which local scripts and AI coding
// agents post alerts. Connections are served side by side, one thread each,
// at most maxConcurrentConnections at once (a newer connection closes the
// oldest one still reading). Each request is read up to the end of its header
// block plus the body its Content-Length announces, within requestCapBytes
// and requestTimeout for the whole request; "100 Continue" is answered when a
// client asks for it. The body after the first blank line becomes an
// AgentAlertItem, onAlert receives it, and the fixed 103-byte answer follows;
// one request per connection. Alerts reach onAlert one at a time, in the order
// their requests were complete.
//
// Requests that a web page in the user's browser could have sent (an Origin
// header, a Sec-Fetch-Site other than "none", a Host that is not a loopback
// name) and requests whose header block does not end within the cap are
// closed with no alert and no answer, so pages cannot post alerts to the
// loopback port.
//
// start() and stop() belong to the owner's thread; onAlert runs on a
// connection's thread, must not block and must not call stop(). The
// destructor stops.

#include "ConnectProtocol/AgentAlertItem.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace lumarest {

class POSIXTCPListener;

class LocalAgentHookServer {
public:
    using AlertHandler = std::function<void(const AgentAlertItem&)>;

    // No request is read past this many bytes.
    static constexpr std::size_t requestCapBytes = 16384;
    // For a whole request, from its accept on.
    static constexpr std::chrono::seconds requestTimeout{2};
    static constexpr std::size_t maxConcurrentConnections = 16;

    static constexpr std::string_view defaultTitle = "AI Agent Alert";
    static constexpr std::string_view defaultBody = "Action needed on your Mac";
    static constexpr std::string_view defaultSource = "Local Hook";
    // Lengths in user-perceived characters.
    static constexpr std::size_t maxTitleCharacters = 80;
    static constexpr std::size_t maxBodyCharacters = 240;
    static constexpr std::size_t maxSourceCharacters = 40;

    static constexpr std::string_view reply = "HTTP/1.1 200 OK\r\n"
                                              "Content-Type: application/json\r\n"
                                              "Content-Length: 13\r\n"
                                              "Connection: close\r\n"
                                              "\r\n"
                                              "{\"ok\":true}\r\n";
    static constexpr std::string_view continueReply = "HTTP/1.1 100 Continue\r\n\r\n";

    // Port 0 picks a free port (tests); boundPort() tells which.
    explicit LocalAgentHookServer(std::uint16_t port);
    ~LocalAgentHookServer();
    LocalAgentHookServer(const LocalAgentHookServer&) = delete;
    LocalAgentHookServer& operator=(const LocalAgentHookServer&) = delete;

    // Stops a running hook, then listens again; false when the port cannot be
    // bound or listened on (it is taken, for example).
    bool start(AlertHandler onAlert);
    // Stops listening and closes open connections; safe when not started.
    // When it returns, onAlert is no longer called.
    void stop();

    // The listening port; 0 while stopped.
    std::uint16_t boundPort() const { return boundPort_; }

private:
    class Connections;

    std::uint16_t port_;
    std::uint16_t boundPort_ = 0;
    std::unique_ptr<POSIXTCPListener> listener_;
    std::shared_ptr<Connections> connections_;
};

} // namespace lumarest
