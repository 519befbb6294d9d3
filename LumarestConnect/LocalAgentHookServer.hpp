#pragma once

// A tiny HTTP hook on 127.0.0.1 through which local scripts and AI coding
// agents post alerts. One thread of its own accepts connections and serves
// them strictly one after another: one read of at most 16384 bytes (2 s
// timeout), the body after the first blank line becomes an AgentAlertItem,
// onAlert receives it on the hook's thread, and the fixed 103-byte answer
// follows. Request line and headers are otherwise ignored.
//
// Requests that a web page in the user's browser could have sent (an Origin
// or Sec-Fetch-* header, or a Host that is not a loopback name) are closed
// with no alert and no answer, so pages cannot post alerts to the loopback
// port.
//
// start() and stop() belong to the owner's thread; onAlert must not block and
// must not call stop(). The destructor stops.

#include "ConnectProtocol/AgentAlertItem.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace lumarest {

class LocalAgentHookServer {
public:
    using AlertHandler = std::function<void(const AgentAlertItem&)>;

    static constexpr std::uint16_t defaultPort = 5941;
    static constexpr std::size_t receiveBufferBytes = 16384;
    static constexpr std::chrono::seconds receiveTimeout{2};
    static constexpr int listenBacklog = 16;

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

    // Port 0 picks a free port (tests); boundPort() tells which.
    explicit LocalAgentHookServer(std::uint16_t port = defaultPort);
    ~LocalAgentHookServer();
    LocalAgentHookServer(const LocalAgentHookServer&) = delete;
    LocalAgentHookServer& operator=(const LocalAgentHookServer&) = delete;

    // Stops a running hook, then listens again; false when the socket cannot
    // be bound or listened on (the port is taken, for example).
    bool start(AlertHandler onAlert);
    // Stops listening; safe when not started. Waits for a request in progress.
    void stop();

    // The listening port; 0 while stopped.
    std::uint16_t boundPort() const { return boundPort_; }

private:
    struct Listener;
    static void serve(const std::shared_ptr<Listener>& listener);
    static void handleClient(int fd, const AlertHandler& onAlert);

    std::uint16_t port_;
    std::uint16_t boundPort_ = 0;
    std::shared_ptr<Listener> listener_;
    std::thread thread_;
};

} // namespace lumarest
