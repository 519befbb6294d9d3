// The RFB client over the client TCP transport, against a hand-driven server
// on a real socket.

#include "RFBScriptedServer.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/TCPTestPeers.hpp"
#include "Transport/TransportTestSupport.hpp"

#include "TestSupport/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

// Plays a 3.8 server without authentication on fd up to the client's first update request.
void serveSetUp(int fd) {
    writeAll(fd, viewOf("RFB 003.008\n"));
    ASSERT_EQ(stringFromBytes(readUpTo(fd, 12)), "RFB 003.008\n");
    writeAll(fd, Bytes{1, 1});
    ASSERT_EQ(readUpTo(fd, 1), Bytes{1});
    writeAll(fd, Bytes{0, 0, 0, 0});
    ASSERT_EQ(readUpTo(fd, 1), Bytes{1}); // ClientInit
    writeAll(fd, serverInitMessage(1024, 768, "tcp"));
    ASSERT_EQ(readUpTo(fd, 20).size(), 20u); // SetPixelFormat
    const auto encodings = readUpTo(fd, 4);
    ASSERT_EQ(encodings.size(), 4u);
    readUpTo(fd, readUInt16BE(encodings, 2) * 4u + 10u); // the encodings, then the update request
}

// Connects the client to the listener's server, which serves the set-up;
// answers the server's socket.
int connectServed(RFBClient& client, TestListener& listener) {
    auto connecting =
        std::async(std::launch::async, [&] { client.connect(RFBCredentialsNone{}, RemoteImageQuality::crisp, 20s); });
    const int fd = listener.acceptOne();
    if (fd >= 0) {
        serveSetUp(fd);
    }
    connecting.get();
    return fd;
}

// The client's messages after its set-up, each as hex; the test fails on a type not sent here.
std::vector<std::string> clientMessages(const Bytes& stream) {
    std::vector<std::string> messages;
    for (std::size_t at = 0; at < stream.size();) {
        const std::uint8_t type = stream[at];
        const std::size_t length = type == 3 ? 10 : type == 4 ? 8 : type == 5 ? 6 : 0;
        if (length == 0 || at + length > stream.size()) {
            ADD_FAILURE() << "unexpected client bytes at " << at;
            break;
        }
        messages.push_back(hexString(ByteView(stream).subspan(at, length)));
        at += length;
    }
    return messages;
}

std::vector<std::string> keyEventsOf(const std::vector<std::string>& messages) {
    std::vector<std::string> keys;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(keys),
                 [](const std::string& m) { return m.starts_with("04"); });
    return keys;
}

const std::vector<std::string> controlPressedAndReleased{"040100000000ffe3", "040000000000ffe3"};

// A client connected over TCP to a server socket with a small receive buffer,
// which the test drives by hand.
struct TCPSession {
    explicit TCPSession(int receiveBuffer = 16384) : listener(16, receiveBuffer), fd(connectServed(client, listener)) {}
    ~TCPSession() {
        client.disconnect();
        ::close(fd);
    }

    // A small send buffer on the client's socket too, so that the transport's
    // own queue soon holds what waits.
    bool shrinkClientSendBuffer() {
        const int clientFD = clientSocketTo(listener.port());
        const int sendBuffer = 16384;
        return clientFD >= 0 && ::setsockopt(clientFD, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) == 0;
    }

    TestListener listener;
    RFBClient client{
        std::make_shared<NWByteTransport>(NWTransportConfiguration{"127.0.0.1", listener.port(), false, false, true})};
    int fd = -1;
};

TEST(RFBClientOverTCP, FastPointerToAServerThatStoppedReadingNeverBlocksAndLosesNoButtonChange) {
    constexpr int events = 200000; // far beyond what the two small socket buffers hold
    TCPSession session;
    auto& client = session.client;
    const int fd = session.fd;

    // The server reads nothing while the pointer moves with the left button going down and up.
    const auto buttonsOf = [](int i) { return i % 2 == 0 ? RFBMouseButtons::left : RFBMouseButtons{}; };
    auto moving = std::async(std::launch::async, [&] {
        const auto threadsBefore = threadCount();
        for (int i = 0; i < events; ++i) {
            client.sendPointerFast(static_cast<std::uint16_t>(i % 1000), static_cast<std::uint16_t>(i / 1000),
                                   buttonsOf(i));
        }
        return std::pair(threadsBefore, threadCount());
    });
    ASSERT_TRUE(finishesPromptly(moving)) << "a fast pointer call blocked";
    const auto [threadsBefore, threadsAfter] = moving.get();
    EXPECT_EQ(threadsAfter, threadsBefore) << "no thread was started";

    const auto received = readUpTo(fd, events * 6u);
    ASSERT_EQ(received.size(), events * 6u);
    for (int i = 0; i < events; ++i) {
        const auto* event = &received[static_cast<std::size_t>(i) * 6];
        ASSERT_EQ(event[0], 5) << "event " << i;
        ASSERT_EQ(event[1], buttonsOf(i).rawValue) << "event " << i;
        ASSERT_EQ(readUInt16BE(received, static_cast<std::size_t>(i) * 6 + 2), i % 1000);
        ASSERT_EQ(readUInt16BE(received, static_cast<std::size_t>(i) * 6 + 4), i / 1000);
    }
}

// Motion at full speed while the server reads nothing, with a press and a
// release along the way: queued motions replace each other, so memory stays
// flat, and once the server reads again the press and the release arrive in
// order at their own positions, followed by the last position.
TEST(RFBClientOverTCP, FastPointerMotionBehindAServerThatStoppedReadingIsCoalesced) {
    constexpr auto phase = 500ms;
    constexpr std::size_t allowedGrowth = 4 << 20;
    TCPSession session;
    ASSERT_GE(session.fd, 0);
    auto& client = session.client;
    ASSERT_TRUE(session.shrinkClientSendBuffer());

    const auto before = heapBytesInUse();
    std::size_t peak = before;
    std::optional<std::uint16_t> pressedAt;
    std::optional<std::uint16_t> releasedAt;
    const auto start = ContinuousClock::now();
    for (std::uint32_t i = 0;; ++i) {
        const auto elapsed = ContinuousClock::now() - start;
        if (elapsed >= 3 * phase) {
            break;
        }
        const auto x = static_cast<std::uint16_t>(i % 60000);
        const bool pressed = elapsed >= phase && elapsed < 2 * phase;
        if (pressed && !pressedAt) {
            pressedAt = x;
        }
        if (!pressed && pressedAt && !releasedAt) {
            releasedAt = x;
        }
        client.sendPointerFast(x, 7, pressed ? RFBMouseButtons::left : RFBMouseButtons{});
        if (i % 1024 == 0) {
            peak = std::max(peak, heapBytesInUse());
        }
    }
    ASSERT_TRUE(pressedAt && releasedAt);
    client.sendPointerFast(60001, 60001, {});
    ASSERT_LT(peak - before, allowedGrowth) << "the queued pointer events took " << (peak - before) << " bytes";

    // The server reads again, up to the last position.
    std::vector<std::string> changes; // "mask@x" at each change of the button mask
    std::uint8_t mask = 0xFF;
    for (;;) {
        const auto event = readUpTo(session.fd, 6, 10s);
        ASSERT_EQ(event.size(), 6u);
        ASSERT_EQ(event[0], 5);
        const auto x = readUInt16BE(event, 2);
        if (x == 60001) {
            break;
        }
        if (event[1] != mask) {
            mask = event[1];
            changes.push_back(std::to_string(mask) + "@" + std::to_string(x));
        }
    }
    EXPECT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes.at(1), "1@" + std::to_string(*pressedAt));
    EXPECT_EQ(changes.at(2), "0@" + std::to_string(*releasedAt));
}

// A session over TCP whose server stops reading once it is set up: a large
// ClientCutText sent from another thread fills the socket buffers and waits,
// and every send after it waits behind it.
class StalledSession {
public:
    StalledSession() {
        fd_ = connectServed(client, listener_);
        // connected, metricsUpdated
        client.events()->next(20s);
        client.events()->next(20s);
    }
    ~StalledSession() {
        unblock();
        if (filling_.valid()) {
            filling_.wait();
        }
    }

    void stopReading() {
        filling_ = std::async(std::launch::async, [this] {
            try {
                client.sendClientCutText(std::string(std::size_t{32} << 20, 'x'));
            } catch (const std::exception&) {
            }
        });
        // A buffer's worth arriving shows the large send under way; what follows queues behind it.
        int pending = 0;
        for (int i = 0; i < 2000 && pending < 8192; ++i) {
            std::this_thread::sleep_for(5ms);
            ::ioctl(fd_, FIONREAD, &pending);
        }
    }

    // Ends what still waits on the server, so that a failing test ends too.
    void unblock() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
            fd_ = -1;
        }
    }

    // The reasons of the disconnected events within the wait, in order.
    std::vector<std::optional<std::string>> endings(std::chrono::milliseconds wait) {
        std::vector<std::optional<std::string>> reasons;
        while (auto event = client.events()->next(wait)) {
            if (auto* end = std::get_if<RemoteSessionDisconnected>(&*event)) {
                reasons.push_back(end->reason);
            }
        }
        return reasons;
    }

private:
    TestListener listener_{16, 16384};
    int fd_ = -1;
    std::future<void> filling_;

public:
    RFBClient client{
        std::make_shared<NWByteTransport>(NWTransportConfiguration{"127.0.0.1", listener_.port(), false, false, true})};
};

TEST(RFBClientOverTCP, DisconnectWithAHeldModifierEndsWhenTheServerStoppedReading) {
    StalledSession session;
    session.client.sendKey(0xFFE1, true);
    session.stopReading();
    const auto start = std::chrono::steady_clock::now();
    auto disconnecting = std::async(std::launch::async, [&] { session.client.disconnect(); });
    const bool ended = disconnecting.wait_for(30s) == std::future_status::ready;
    if (!ended) {
        session.unblock();
    }
    ASSERT_TRUE(ended) << "disconnect waited on the key-up";
    EXPECT_GE(std::chrono::steady_clock::now() - start, RFBClient::modifierReleaseTimeout - 50ms);
    EXPECT_TRUE(session.client.activeModifiers().empty());
    // The receive loop's failure on the closed connection is the teardown's, not a second end.
    EXPECT_EQ(session.endings(200ms), std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(RFBClientOverTCP, AKeyTheServerDoesNotTakeFailsAfterItsBoundAndEndsTheSession) {
    StalledSession session;
    session.stopReading();
    const auto start = std::chrono::steady_clock::now();
    auto sending =
        std::async(std::launch::async, [&] { return failureOf([&] { session.client.sendKey(0x61, true); }); });
    const bool ended = sending.wait_for(30s) == std::future_status::ready;
    if (!ended) {
        session.unblock();
    }
    ASSERT_TRUE(ended) << "sendKey waited without a bound";
    EXPECT_EQ(sending.get(), TransportError::timeout());
    EXPECT_GE(std::chrono::steady_clock::now() - start, RFBClient::keySendTimeout - 50ms);
    EXPECT_EQ(session.endings(1s), std::vector<std::optional<std::string>>{"Connection timed out."});
    EXPECT_THROW(session.client.sendKey(0x61, false), RFBError);
}

// Control is held, the server stops reading and button changes queue up far
// beyond the socket buffers; disconnect() begins, and while its key-up waits
// another thread presses Shift and the pointer button.
TEST(RFBClientOverTCP, InputWhileDisconnectReleasesModifiersFailsAndNothingIsPressedAfterThem) {
    constexpr int changes = 50000;
    TCPSession session;
    ASSERT_GE(session.fd, 0);
    auto& client = session.client;
    ASSERT_TRUE(session.shrinkClientSendBuffer());
    client.sendKey(0xFFE3, true);
    for (int i = 0; i < changes; ++i) {
        client.sendPointerFast(static_cast<std::uint16_t>(i % 1000), 1,
                               i % 2 == 0 ? RFBMouseButtons::left : RFBMouseButtons{});
    }
    auto disconnecting = std::async(std::launch::async, [&] { client.disconnect(); });
    // It has begun once it has taken the held modifier.
    ASSERT_TRUE(fixture::waitUntil([&] { return client.activeModifiers().empty(); }));
    auto pressing = std::async(std::launch::async, [&] {
        try {
            client.sendKey(0xFFE1, true);
            return std::string("sent");
        } catch (const LumarestError& error) {
            return error.description();
        }
    });
    client.sendPointerFast(7, 7, RFBMouseButtons::left);
    EXPECT_EQ(pressing.get(), "Not connected to remote Mac.");

    // The server reads everything up to the client's end.
    const auto messages = clientMessages(readUpTo(session.fd, changes * 6u + (1u << 20)));
    disconnecting.get();
    EXPECT_EQ(keyEventsOf(messages), controlPressedAndReleased);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), controlPressedAndReleased.back()) << "nothing after the key-up";
}

// Control is held and button changes are queued when disconnect() comes; the
// server streams full-screen Raw updates all along and reads 4 KiB every
// 20 ms. The key-up still reaches it.
TEST(RFBClientOverTCP, DisconnectsKeyUpsReachAServerThatStreamsUpdatesWhileItReadsSlowly) {
    // A small window keeps most of what the client sends in its own socket.
    TCPSession session(4096);
    ASSERT_GE(session.fd, 0);
    const int fd = session.fd;
    auto& client = session.client;
    client.sendKey(0xFFE3, true);
    auto streaming = std::async(std::launch::async, [fd] {
        const Bytes update =
            concat({updateHeader(1), rectHeader(0, 0, 1024, 768, 0), solidPixels(1024 * 768, 1, 2, 3)});
        try {
            for (;;) {
                writeAll(fd, update);
            }
        } catch (const std::runtime_error&) {
            // The client has gone.
        }
    });
    // The client keeps reading, so the stream ends only when the socket
    // does: also on an early return, before `streaming` is waited for.
    struct EndStream {
        int fd;
        ~EndStream() { ::shutdown(fd, SHUT_RDWR); }
    } endStream{fd};
    for (;;) {
        const auto event = client.events()->next(20s);
        ASSERT_TRUE(event.has_value());
        if (std::holds_alternative<RemoteSessionFramebufferUpdated>(*event)) {
            break;
        }
    }
    for (int i = 0; i < 4000; ++i) {
        client.sendPointerFast(static_cast<std::uint16_t>(i % 1000), 2,
                               i % 2 == 0 ? RFBMouseButtons::left : RFBMouseButtons{});
    }
    auto disconnecting = std::async(std::launch::async, [&] { client.disconnect(); });

    Bytes received;
    for (;;) {
        const auto chunk = readUpTo(fd, 4096, 10s);
        received.insert(received.end(), chunk.begin(), chunk.end());
        if (chunk.size() < 4096) {
            break; // the client's end
        }
        std::this_thread::sleep_for(20ms);
    }
    ::shutdown(fd, SHUT_RDWR);
    streaming.get();
    disconnecting.get();
    EXPECT_EQ(keyEventsOf(clientMessages(received)), controlPressedAndReleased)
        << "after " << received.size() << " bytes";
}

// One byte every 100 ms keeps every single wait short; the set-up as a whole
// still ends at its time limit.
TEST(RFBClientOverTCP, ATricklingServerCannotStretchTheSetUp) {
    Bytes serverInit = serverInitMessage(800, 600, "");
    serverInit[21] = 0x10; // a desktop name of 1 MiB, trickled
    Bytes script = concat({bytesFromString("RFB 003.003\n"), Bytes{0, 0, 0, 1}, serverInit, Bytes(400, 'n')});
    TricklingPeer peer(script, 100ms, 15s);
    RFBClient client(
        std::make_shared<NWByteTransport>(NWTransportConfiguration{"127.0.0.1", peer.port(), false, false, true}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { client.connect(RFBCredentialsNone{}, RemoteImageQuality::crisp, 1s); }),
              TransportError::timeout());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

} // namespace
