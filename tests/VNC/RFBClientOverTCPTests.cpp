// The RFB client over the client TCP transport, against a hand-driven server
// on a real socket.

#include "RFBScriptedServer.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/TCPTestPeers.hpp"
#include "Transport/TransportTestSupport.hpp"

#include <gtest/gtest.h>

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

TEST(RFBClientOverTCP, FastPointerToAServerThatStoppedReadingNeverBlocksAndLosesNoButtonChange) {
    constexpr int events = 200000; // far beyond what the two small socket buffers hold
    TestListener listener(16, 16384);
    RFBClient client(
        std::make_shared<NWByteTransport>(NWTransportConfiguration{"127.0.0.1", listener.port(), false, false, true}));
    auto connecting =
        std::async(std::launch::async, [&] { client.connect(RFBCredentialsNone{}, RemoteImageQuality::crisp, 20s); });
    const int fd = listener.acceptOne();
    ASSERT_GE(fd, 0);
    serveSetUp(fd);
    connecting.get();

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
    client.disconnect();
    ::close(fd);
}

} // namespace
