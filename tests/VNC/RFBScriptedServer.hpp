#pragma once

// A hand-driven RFB server on the far end of an in-memory pair: the test
// writes the server's bytes and reads the client's, byte for byte.

#include "TestSupport/ForwardingTransport.hpp"
#include "Transport/LoopbackByteTransport.hpp"
#include "VNC/BigEndian.hpp"
#include "VNC/RFBClient.hpp"
#include "VNC/RemoteSessionEventStream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace lumarest::testing {

// How long a step waits for the other side. Generous: a step may allocate a
// framebuffer of a gigabyte, which takes seconds under ThreadSanitizer on a
// loaded machine.
inline constexpr auto scriptWait = std::chrono::seconds(60);

inline Bytes serverInitMessage(std::uint16_t width, std::uint16_t height, const std::string& name) {
    Bytes message;
    appendBigEndian(message, width);
    appendBigEndian(message, height);
    // The server's own pixel format, which the client ignores (0xFF true-colour flag as x11vnc sends).
    const Bytes format{32, 24, 0, 0xFF, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    message.insert(message.end(), format.begin(), format.end());
    appendBigEndian(message, static_cast<std::uint32_t>(name.size()));
    message.insert(message.end(), name.begin(), name.end());
    return message;
}

inline Bytes rectHeader(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding) {
    Bytes header;
    for (auto v : {x, y, w, h}) {
        appendBigEndian(header, v);
    }
    appendBigEndian(header, encoding);
    return header;
}

inline Bytes updateHeader(std::uint16_t rectangles) {
    Bytes header{0, 0};
    appendBigEndian(header, rectangles);
    return header;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Packed B, G, R, x pixels of one colour.
inline Bytes solidPixels(std::size_t count, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    Bytes pixels;
    pixels.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        pixels.insert(pixels.end(), {b, g, r, 0});
    }
    return pixels;
}

inline constexpr std::uint8_t updateRequestType = 3;
inline constexpr std::uint8_t keyEventType = 4;
inline constexpr std::uint8_t pointerEventType = 5;

// A client end that hands every operation on to an in-memory end; tests
// override what they watch or hold.
using ForwardingTransport = fixture::ForwardingTransport;

// A client end that holds every send of one client message type, once that
// type is chosen, until the gate is opened or the transport is closed, as a
// server that stops reading would. A held send then goes on to the pair, which
// refuses it once closed.
class StallingTransport : public ForwardingTransport {
public:
    explicit StallingTransport(std::shared_ptr<LoopbackByteTransport> inner,
                               std::optional<std::uint8_t> heldType = std::nullopt)
        : ForwardingTransport(std::move(inner)), heldType_(heldType) {}
    void send(ByteView data) override {
        {
            std::unique_lock lock(mutex_);
            if (!data.empty() && heldType_ == data[0]) {
                ++heldSends_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return closed_ || open_; });
            }
        }
        ForwardingTransport::send(data);
    }
    void close() noexcept override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        ForwardingTransport::close();
    }
    void hold(std::uint8_t type) {
        std::lock_guard lock(mutex_);
        heldType_ = type;
    }
    void openGate() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool waitForHeldSends(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, scriptWait, [&] { return heldSends_ >= count; });
    }
    int heldSends() {
        std::lock_guard lock(mutex_);
        return heldSends_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint8_t> heldType_;
    int heldSends_ = 0;
    bool closed_ = false;
    bool open_ = false;
};

class RFBScriptedServer {
public:
    RFBScriptedServer() {
        auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
        clientEnd_ = clientEnd;
        serverEnd_ = serverEnd;
        client = std::make_unique<RFBClient>(clientEnd_);
    }
    explicit RFBScriptedServer(std::shared_ptr<RemoteByteTransport> clientTransport,
                               std::shared_ptr<LoopbackByteTransport> serverEnd)
        : serverEnd_(std::move(serverEnd)) {
        client = std::make_unique<RFBClient>(std::move(clientTransport));
    }

    void send(const Bytes& bytes) { serverEnd_->send(bytes); }
    void send(ByteView bytes) { serverEnd_->send(bytes); }
    void send(std::string_view text) { serverEnd_->send(viewOf(text)); }
    Bytes receive(std::int64_t count) { return serverEnd_->receiveExact(count, scriptWait); }
    // True when the client sends nothing more within the wait (or closed without sending more).
    bool clientIsQuiet(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
        try {
            serverEnd_->receiveExact(1, wait);
            return false;
        } catch (const TransportError&) {
            return true;
        }
    }
    void closeServer() { serverEnd_->close(); }
    LoopbackByteTransport& serverEnd() { return *serverEnd_; }

    std::future<void> startConnect(RFBCredentials credentials = RFBCredentialsNone{},
                                   RemoteImageQuality quality = RemoteImageQuality::crisp,
                                   Duration timeout = scriptWait) {
        return std::async(std::launch::async,
                          [this, credentials, quality, timeout] { client->connect(credentials, quality, timeout); });
    }

    // The 3.8 banner, and the client's 3.8 answer.
    void greet38() {
        send("RFB 003.008\n");
        EXPECT_EQ(stringFromBytes(receive(12)), "RFB 003.008\n");
    }

    // A 3.8 server offering None, up to the client's ClientInit.
    void serveNoneUntilClientInit() {
        greet38();
        send(Bytes{1, 1});
        EXPECT_EQ(receive(1), Bytes{1});
        send(Bytes{0, 0, 0, 0});
        EXPECT_EQ(receive(1), Bytes{1});
    }

    // What the client sends after ServerInit: SetPixelFormat, SetEncodings (the
    // encodings are returned) and the first update request.
    Bytes readClientSetUp() {
        receive(20);
        const auto encodingsHeader = receive(4);
        auto encodings = receive(readUInt16BE(encodingsHeader, 2) * 4);
        receive(10);
        return encodings;
    }

    // A successful SecurityResult and the rest of the set-up; returns the security type that connected names.
    std::string acceptAuthentication(std::future<void>& connecting) {
        send(Bytes{0, 0, 0, 0});
        EXPECT_EQ(receive(1), Bytes{1});
        send(serverInitMessage(4, 4, "authenticated"));
        readClientSetUp();
        connecting.get();
        return nextEventAs<RemoteSessionConnected>().securityType;
    }

    // Everything up to the client's first update request.
    void completeHandshake(std::future<void>& connecting, std::uint16_t width = 64, std::uint16_t height = 48,
                           const std::string& name = "scripted") {
        serveNoneUntilClientInit();
        send(serverInitMessage(width, height, name));
        readClientSetUp();
        connecting.get();
    }

    void connectNone(std::uint16_t width = 64, std::uint16_t height = 48) {
        auto connecting = startConnect();
        completeHandshake(connecting, width, height);
        // connected, then metricsUpdated
        nextEvent();
        nextEvent();
    }

    RemoteSessionEvent nextEvent() {
        auto event = client->events()->next(scriptWait);
        if (!event) {
            ADD_FAILURE() << "no event within the wait";
            return RemoteSessionBell{};
        }
        return std::move(*event);
    }

    template <class E> E nextEventAs() {
        auto event = nextEvent();
        if (auto* e = std::get_if<E>(&event)) {
            return std::move(*e);
        }
        ADD_FAILURE() << "unexpected event index " << event.index();
        return E{};
    }

    bool noEventFor(std::chrono::milliseconds wait) { return !client->events()->next(wait).has_value(); }

    // The reason of the session's end (absent reason → empty optional).
    std::optional<std::string> disconnectReason() { return nextEventAs<RemoteSessionDisconnected>().reason; }

    // Reads the incremental request that follows every decoded update.
    void expectIncrementalRequest(std::uint16_t width, std::uint16_t height) {
        Bytes expected{3, 1, 0, 0, 0, 0};
        appendBigEndian(expected, width);
        appendBigEndian(expected, height);
        EXPECT_EQ(receive(10), expected);
    }

    std::unique_ptr<RFBClient> client;

private:
    std::shared_ptr<LoopbackByteTransport> clientEnd_;
    std::shared_ptr<LoopbackByteTransport> serverEnd_;
};

} // namespace lumarest::testing
