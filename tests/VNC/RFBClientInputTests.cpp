/*
 * Tests the RFB client's input messages against a scripted server over an in-memory loopback pair:
 * key events, modifier tracking, key combinations, pointer and cut-text bytes, the fast pointer
 * path and input racing with disconnect(). Each session connects without authentication before
 * sending. server.receive(n) checks the exact bytes the client wrote, and clientIsQuiet() checks
 * that nothing more followed. InstrumentedTransport and StallingTransport stand between the client
 * and its end so that tests can fail sends or hold them at chosen points.
 */
#include "RFBScriptedServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

// An in-memory end whose sends can be made to fail from a chosen one on, and
// that may offer an immediate send.
class InstrumentedTransport : public ForwardingTransport, public ImmediateSendCapable {
public:
    using ForwardingTransport::ForwardingTransport;

    void send(ByteView data) override {
        // failFromSend_ of -1 turns injection off, and the short-circuit then leaves sends_
        // uncounted. With failAfter(2), sends_ reads 0 and 1 on the first two sends, so they pass;
        // the third reads 2 >= 2 and throws.
        if (failFromSend_ >= 0 && sends_++ >= failFromSend_) {
            throw TransportError::connectionFailed("injected");
        }
        ForwardingTransport::send(data);
    }
    // Immediate sends skip failure injection and record the calling thread, so a test can check
    // which thread delivered a fast pointer event.
    void sendImmediately(Bytes data, ImmediateSendKind) override {
        immediateThread_ = std::this_thread::get_id();
        ForwardingTransport::send(data);
    }

    // Sends after the next `okSends` ones fail.
    void failAfter(int okSends) {
        // The count restarts before the threshold is set, so the allowed sends are counted from
        // this call.
        sends_ = 0;
        failFromSend_ = okSends;
    }
    std::thread::id immediateThread() const { return immediateThread_; }

private:
    std::atomic<int> sends_{0};
    std::atomic<int> failFromSend_{-1};
    // A default-constructed id means no immediate send has happened yet.
    std::thread::id immediateThread_;
};

// Without an immediate send, so the fast path takes its detached-thread road.
using PlainTransport = ForwardingTransport;

struct InstrumentedSession {
    InstrumentedSession() {
        auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
        transport = std::make_shared<InstrumentedTransport>(clientEnd);
        server = std::make_unique<RFBScriptedServer>(transport, serverEnd);
        // Completes the handshake so every test using this session starts connected.
        server->connectNone();
    }
    std::shared_ptr<InstrumentedTransport> transport;
    std::unique_ptr<RFBScriptedServer> server;
};

std::string keyHex(std::uint32_t keySym, bool down) {
    // Key event layout: type 4, the down flag, two padding bytes, then the keysym as four
    // big-endian bytes. For example, 0xFFE3 down gives "040100000000ffe3", which is checked at the
    // end of ModifierTracking.
    Bytes message{4, static_cast<std::uint8_t>(down), 0, 0};
    appendBigEndian(message, keySym);
    return hexString(message);
}

} // namespace

TEST(RFBClientInput, EverythingNeedsAConnection) {
    RFBScriptedServer server;
    const auto notConnected = RFBError::notConnected();
    EXPECT_EQ(std::string(notConnected.what()), "Not connected to remote Mac.");
    const auto expectNotConnected = [&](auto&& operation) {
        try {
            operation();
            ADD_FAILURE() << "did not throw";
        } catch (const RFBError& e) {
            EXPECT_EQ(e, notConnected);
        }
    };
    // Every blocking input call throws the same notConnected error before a connection exists.
    expectNotConnected([&] { server.client->sendKey(0xFFE3, true); });
    expectNotConnected([&] { server.client->sendKeyCombo({0xFFE1}, 0x61); });
    expectNotConnected([&] { server.client->sendPointer(1, 2, {}); });
    expectNotConnected([&] { server.client->sendClientCutText("x"); });
    expectNotConnected([&] { server.client->requestFullUpdate(); });
    EXPECT_TRUE(server.client->activeModifiers().empty());
    // The fast pointer and releaseAllModifiers return silently instead, and the quiet check
    // confirms they wrote nothing.
    server.client->sendPointerFast(1, 2, RFBMouseButtons::left);
    server.client->releaseAllModifiers();
    EXPECT_TRUE(server.clientIsQuiet());
}

TEST(RFBClientInput, ModifierTracking) {
    RFBScriptedServer server;
    server.connectNone();
    const struct {
        std::uint32_t keySym;
        bool tracked;
    } cases[] = {{0xFFE3, true}, {0xFFE1, true}, {0xFFEC, true}, {0xFFE5, false}, {0x61, false}, {0xFF0D, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keySym);
        server.client->sendKey(c.keySym, true);
        EXPECT_EQ(hexString(server.receive(8)), keyHex(c.keySym, true));
        EXPECT_EQ(server.client->activeModifiers().contains(c.keySym), c.tracked);
        server.client->sendKey(c.keySym, false);
        EXPECT_EQ(hexString(server.receive(8)), keyHex(c.keySym, false));
        EXPECT_FALSE(server.client->activeModifiers().contains(c.keySym));
    }
    EXPECT_EQ(keyHex(0xFFE3, true), "040100000000ffe3");
}

TEST(RFBClientInput, KeyCombosPressInOrderAndReleaseInReverse) {
    RFBScriptedServer server;
    server.connectNone();
    // Modifiers go down in the order given, then the key goes down and up, then the modifiers come
    // up in reverse. The set is empty once the combination completes.
    server.client->sendKeyCombo({0xFFE7, 0xFFE1}, 0x73);
    for (const auto& [key, down] : std::vector<std::pair<std::uint32_t, bool>>{
             {0xFFE7, true}, {0xFFE1, true}, {0x73, true}, {0x73, false}, {0xFFE1, false}, {0xFFE7, false}}) {
        EXPECT_EQ(hexString(server.receive(8)), keyHex(key, down));
    }
    EXPECT_TRUE(server.client->activeModifiers().empty());
    // With no modifiers, a combination is just the key's down and up.
    server.client->sendKeyCombo({}, 0x61);
    EXPECT_EQ(hexString(server.receive(8)), keyHex(0x61, true));
    EXPECT_EQ(hexString(server.receive(8)), keyHex(0x61, false));
    EXPECT_TRUE(server.clientIsQuiet());
}

TEST(RFBClientInput, AFailedComboSendStopsTheComboAndKeepsItsModifiers) {
    InstrumentedSession session;
    // The two modifier key-downs pass and the third send, the 0x73 press, throws. The combination
    // stops there with both modifiers still recorded as held.
    session.transport->failAfter(2);
    EXPECT_THROW(session.server->client->sendKeyCombo({0xFFE7, 0xFFE1}, 0x73), TransportError);
    EXPECT_EQ(session.server->client->activeModifiers(), (std::set<std::uint32_t>{0xFFE1, 0xFFE7}));
    EXPECT_EQ(hexString(session.server->receive(8)), keyHex(0xFFE7, true));
    EXPECT_EQ(hexString(session.server->receive(8)), keyHex(0xFFE1, true));
    EXPECT_TRUE(session.server->clientIsQuiet()) << "nothing after the failed send";

    // releaseAllModifiers empties the set even though its sends fail, and never throws.
    session.server->client->releaseAllModifiers();
    EXPECT_TRUE(session.server->client->activeModifiers().empty());
}

TEST(RFBClientInput, PointerAndCutTextBytes) {
    RFBScriptedServer server;
    server.connectNone();
    // Pointer event: type 5, button mask 1 for left, x 10 as 000a, y 513 as 0201.
    server.client->sendPointer(10, 513, RFBMouseButtons::left);
    EXPECT_EQ(hexString(server.receive(6)), "0501000a0201");
    // Cut text: type 6, three padding bytes, a four-byte length, then the raw bytes. The two-byte
    // string gives length 2 and is followed by c3a9.
    server.client->sendClientCutText("");
    EXPECT_EQ(hexString(server.receive(8)), "0600000000000000");
    server.client->sendClientCutText("\xC3\xA9");
    EXPECT_EQ(hexString(server.receive(10)), "0600000000000002c3a9");
}

TEST(RFBClientInput, FastPointerUsesTheImmediateSendOnTheCallingThread) {
    InstrumentedSession session;
    // Right plus scrollUp gives mask 0x0c, and x 300 encodes as 012c.
    session.server->client->sendPointerFast(300, 2, RFBMouseButtons{RFBMouseButtons::right, RFBMouseButtons::scrollUp});
    EXPECT_EQ(session.transport->immediateThread(), std::this_thread::get_id());
    EXPECT_EQ(hexString(session.server->receive(6)), "050c012c0002");
}

TEST(RFBClientInput, FastPointerWithoutImmediateSendStillArrives) {
    auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
    // Without ImmediateSendCapable, sendPointerFast cannot send on the caller's thread.
    RFBScriptedServer server(std::make_shared<PlainTransport>(clientEnd), serverEnd);
    server.connectNone();
    server.client->sendPointerFast(7, 8, {});
    EXPECT_EQ(hexString(server.receive(6)), "050000070008");
    // Events in flight when the client goes away are dropped, never sent through a dead client.
    for (int i = 0; i < 20; ++i) {
        server.client->sendPointerFast(1, 1, {});
    }
    // Resetting with up to twenty events in flight must not send through the destroyed client; the
    // test passes if teardown completes.
    server.client.reset();
}

TEST(RFBClientInput, FastPointerSendsInFlightAreBoundedWhileTheServerStopsReading) {
    auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
    // The transport holds sends of pointer events, so the first fast send blocks in the transport
    // while the rest must wait.
    auto transport = std::make_shared<StallingTransport>(clientEnd, pointerEventType);
    RFBScriptedServer server(transport, serverEnd);
    server.connectNone();
    for (int i = 0; i < 100; ++i) {
        server.client->sendPointerFast(static_cast<std::uint16_t>(i), 1, {});
    }
    ASSERT_TRUE(transport->waitForHeldSends(1));
    // Destroying the client closes the transport, which frees the held send, and waits for its thread.
    server.client.reset();
    // Only one send ever reached the transport; the other 99 were merged while it was held.
    EXPECT_EQ(transport->heldSends(), 1) << "one sender; the queued motions were coalesced, not sent";
}

TEST(RFBClientInput, FastPointerCoalescesMotionButKeepsEveryButtonChange) {
    auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
    auto transport = std::make_shared<StallingTransport>(clientEnd, pointerEventType);
    RFBScriptedServer server(transport, serverEnd);
    server.connectNone();
    auto& client = *server.client;
    client.sendPointerFast(1, 1, {});
    ASSERT_TRUE(transport->waitForHeldSends(1));
    // While that send is held: motions, a press, a drag, a release, and many motions after it.
    client.sendPointerFast(2, 2, {});
    client.sendPointerFast(3, 3, {});
    client.sendPointerFast(3, 3, RFBMouseButtons::left);
    client.sendPointerFast(4, 4, RFBMouseButtons::left);
    client.sendPointerFast(5, 5, RFBMouseButtons::left);
    client.sendPointerFast(5, 5, {});
    for (std::uint16_t i = 6; i <= 105; ++i) {
        client.sendPointerFast(i, i, {});
    }
    transport->openGate();
    // (1,1) was the held send. (2,2) merges into (3,3) because both are motions with no button.
    // The press at (3,3) is kept. (4,4) merges into the drag end (5,5), and the release at (5,5)
    // is kept. The hundred trailing motions collapse to the last one, 105, which is 0x69.
    for (const char* expected :
         {"050000010001", "050000030003", "050100030003", "050100050005", "050000050005", "050000690069"}) {
        EXPECT_EQ(hexString(server.receive(6)), expected);
    }
    EXPECT_TRUE(server.clientIsQuiet());
}

TEST(RFBClientInput, FastPointerAfterDisconnectIsDropped) {
    InstrumentedSession session;
    session.server->client->disconnect();
    // Waiting for the server to see the end makes sure the fast pointer below is issued after the
    // disconnect has taken effect.
    session.server->disconnectReason();
    session.server->client->sendPointerFast(1, 1, {});
    EXPECT_TRUE(session.server->clientIsQuiet());
}

// While disconnect() waits for the server to take its key-ups, input from
// other threads must not slip in behind them and stay pressed.
TEST(RFBClientInput, OnceDisconnectBeginsNothingIsPressedAfterItsKeyUps) {
    auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
    auto transport = std::make_shared<StallingTransport>(clientEnd);
    RFBScriptedServer server(transport, serverEnd);
    server.connectNone();
    auto& client = *server.client;
    client.sendKey(0xFFE3, true);
    EXPECT_EQ(hexString(server.receive(8)), keyHex(0xFFE3, true));
    // Holding key events from here on blocks disconnect() while it sends the Control key-up.
    transport->hold(keyEventType);
    auto disconnecting = std::async(std::launch::async, [&] { client.disconnect(); });
    ASSERT_TRUE(transport->waitForHeldSends(1)) << "the key-up waits for the server";

    // Each blocking input is tried while the key-up is held, and each must report notConnected
    // rather than queue behind the key-up.
    const std::vector<std::pair<std::string, std::function<void()>>> inputs = {
        {"pointer press", [&] { client.sendPointer(1, 1, RFBMouseButtons::left); }},
        {"key press", [&] { client.sendKey(0xFFE1, true); }},
        {"key combination", [&] { client.sendKeyCombo({0xFFE9}, 0x61); }},
    };
    for (const auto& [name, input] : inputs) {
        std::string failure = "none";
        try {
            input();
        } catch (const LumarestError& error) {
            failure = error.description();
        }
        EXPECT_EQ(failure, "Not connected to remote Mac.") << name;
    }
    // The fast pointer cannot report an error, so it must be dropped; the quiet check below
    // confirms this.
    client.sendPointerFast(2, 2, RFBMouseButtons::left);

    transport->openGate();
    disconnecting.get();
    // Only the Control key-up reaches the server.
    EXPECT_EQ(hexString(server.receive(8)), keyHex(0xFFE3, false));
    EXPECT_TRUE(server.clientIsQuiet()) << "nothing after the key-up";
    // A disconnect the client started carries no reason.
    EXPECT_EQ(server.disconnectReason(), std::nullopt);
}
