// The RFB client over the client TCP transport, against a hand-driven server
// on a real socket.

#include "RFBScriptedServer.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/TCPTestPeers.hpp"
#include "Transport/TransportTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <future>
#include <optional>
#include <string>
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

// A client connected over TCP to a server socket with a small receive buffer,
// which the test drives by hand.
struct TCPSession {
    TCPSession() : fd(connectServed(client, listener)) {}
    ~TCPSession() {
        client.disconnect();
        ::close(fd);
    }

    TestListener listener{16, 16384};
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
    // A small send buffer too, so that the transport's own queue soon holds what waits.
    const int clientFD = clientSocketTo(session.listener.port());
    ASSERT_GE(clientFD, 0);
    const int sendBuffer = 16384;
    ASSERT_EQ(::setsockopt(clientFD, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);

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
    // The receive loop may report the closed connection first; disconnect's own event comes last.
    const auto endings = session.endings(200ms);
    ASSERT_FALSE(endings.empty());
    EXPECT_EQ(endings.back(), std::nullopt);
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
