/*
 * Tests the loopback transport pair: bytes sent on one end arrive on the other, receiveExact
 * waiters are served in arrival order and only once their full count is buffered, timeouts
 * withdraw a waiter without taking bytes, and closing either end fails pending and later calls on
 * both. Background receives use inBackground and waitUntilAsleepOn, so a test goes on only once
 * the receiving thread is blocked on a futex inside the transport object, which fixes the order of
 * waiters.
 */
#include "Transport/LoopbackByteTransport.hpp"
#include "Transport/TransportTestSupport.hpp"

#include "TestSupport/ThreadWait.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

using namespace lumarest;
using namespace std::chrono_literals;
using fixture::inBackground;
using fixture::waitUntilAsleepOn;

namespace {

// How long a receive that must not be served yet is given to show it would be.
constexpr auto kSettle = 200ms;

TEST(LoopbackByteTransport, BytesSentOnOneEndArriveOnTheOther) {
    auto [a, b] = LoopbackByteTransport::makePair();
    a->connect(0s);
    a->send(viewOf("hello"));
    EXPECT_EQ(stringFromBytes(b->receiveExact(5, {})), "hello");
    b->send(viewOf("back"));
    EXPECT_EQ(stringFromBytes(a->receiveExact(4, 1s)), "back");
    a->close();
}

TEST(LoopbackByteTransport, AWaiterIsServedOnlyOnceItsCountIsThere) {
    auto [a, b] = LoopbackByteTransport::makePair();
    auto [receive, receiver] = inBackground([b = b] { return b->receiveExact(3, kNoHang); });
    // Waiting until the receiver sleeps inside the transport ensures it is queued before any bytes
    // arrive.
    EXPECT_TRUE(waitUntilAsleepOn(receiver, *b));
    a->send(viewOf("xy"));
    // Two bytes of the three asked for: the receive must still be blocked after kSettle.
    EXPECT_EQ(receive.wait_for(kSettle), std::future_status::timeout);
    a->send(viewOf("zw"));
    ASSERT_TRUE(finishesPromptly(receive));
    // The three-byte request takes "xyz" from the two sends and leaves "w" buffered for the next
    // receive.
    EXPECT_EQ(stringFromBytes(receive.get()), "xyz");
    EXPECT_EQ(stringFromBytes(b->receiveExact(1, 0s)), "w");
    a->close();
}

TEST(LoopbackByteTransport, WaitersAreServedStrictlyInOrder) {
    auto [a, b] = LoopbackByteTransport::makePair();
    auto [first, firstThread] = inBackground([b = b] { return b->receiveExact(4, kNoHang); });
    EXPECT_TRUE(waitUntilAsleepOn(firstThread, *b));
    auto [second, secondThread] = inBackground([b = b] { return b->receiveExact(1, kNoHang); });
    EXPECT_TRUE(waitUntilAsleepOn(secondThread, *b));

    a->send(viewOf("1")); // would fit the second, but the first is ahead
    EXPECT_EQ(first.wait_for(kSettle), std::future_status::timeout);
    // Only a check: the kSettle wait above already gave the second waiter its time.
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    // A receive that starts now queues behind them as well.
    EXPECT_EQ(failureOf([&] { b->receiveExact(1, 0s); }), TransportError::timeout());
    // With four bytes buffered the head takes all of "1234", so the second waiter is short again.
    a->send(viewOf("234"));
    ASSERT_TRUE(finishesPromptly(first));
    EXPECT_EQ(stringFromBytes(first.get()), "1234");
    EXPECT_EQ(second.wait_for(kSettle), std::future_status::timeout);
    a->send(viewOf("5"));
    ASSERT_TRUE(finishesPromptly(second));
    EXPECT_EQ(stringFromBytes(second.get()), "5");
    a->close();
}

TEST(LoopbackByteTransport, TimeoutWithdrawsTheWaiterAndLosesNoBytes) {
    auto [a, b] = LoopbackByteTransport::makePair();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { b->receiveExact(1, 50ms); }), TransportError::timeout());
    // The timeout has to wait, not fail at once.
    EXPECT_GE(elapsedMilliseconds(start), 45);
    a->send(viewOf("q"));
    EXPECT_EQ(stringFromBytes(b->receiveExact(1, 0s)), "q");

    // Bytes short of a timed-out request stay for the next one.
    a->send(viewOf("ab"));
    // Both the zero and the 50ms timeout fail without taking the two buffered bytes, which a later
    // two-byte receive gets intact.
    EXPECT_EQ(failureOf([&] { b->receiveExact(3, 0s); }), TransportError::timeout());
    EXPECT_EQ(failureOf([&] { b->receiveExact(3, 50ms); }), TransportError::timeout());
    EXPECT_EQ(stringFromBytes(b->receiveExact(2, 0s)), "ab");
    a->close();
}

TEST(LoopbackByteTransport, ATimedOutHeadWaiterLetsTheNextOneTakeWhatIsThere) {
    auto [a, b] = LoopbackByteTransport::makePair();
    // The head wants 4 bytes within 1s and the next wants 1; the single byte sent stays buffered
    // until the head times out, then goes to the next waiter.
    auto [head, headThread] = inBackground([b = b] { return failureOf([&] { b->receiveExact(4, 1s); }); });
    EXPECT_TRUE(waitUntilAsleepOn(headThread, *b));
    auto [next, nextThread] = inBackground([b = b] { return b->receiveExact(1, kNoHang); });
    EXPECT_TRUE(waitUntilAsleepOn(nextThread, *b));
    a->send(viewOf("n"));
    ASSERT_TRUE(finishesPromptly(head));
    EXPECT_EQ(head.get(), TransportError::timeout());
    ASSERT_TRUE(finishesPromptly(next));
    EXPECT_EQ(stringFromBytes(next.get()), "n");
    a->close();
}

TEST(LoopbackByteTransport, ClosingOneEndFailsTheOthersWaiterAndClosesIt) {
    auto [a, b] = LoopbackByteTransport::makePair();
    auto [receive, receiver] = inBackground([b = b] { return failureOf([&] { b->receiveExact(1, {}); }); });
    auto [timed, timedReceiver] = inBackground([b = b] { return failureOf([&] { b->receiveExact(2, kNoHang); }); });
    EXPECT_TRUE(waitUntilAsleepOn(receiver, *b));
    EXPECT_TRUE(waitUntilAsleepOn(timedReceiver, *b));
    a->close();
    ASSERT_TRUE(finishesPromptly(receive));
    ASSERT_TRUE(finishesPromptly(timed));
    EXPECT_EQ(receive.get(), TransportError::connectionClosed());
    EXPECT_EQ(timed.get(), TransportError::connectionClosed());
    // The peer of a closed end is closed too: even an empty send fails, and connect on either end
    // reports cancelled.
    EXPECT_EQ(failureOf([&] { b->send(viewOf("x")); }), TransportError::connectionClosed());
    EXPECT_EQ(failureOf([&] { b->send({}); }), TransportError::connectionClosed());
    EXPECT_EQ(failureOf([&] { b->connect(1s); }), TransportError::cancelled());
    EXPECT_EQ(failureOf([&] { a->connect(1s); }), TransportError::cancelled());
}

TEST(LoopbackByteTransport, BytesBufferedBeforeTheCloseCanStillBeReceived) {
    auto [a, b] = LoopbackByteTransport::makePair();
    a->send(viewOf("0123456789"));
    a->close();
    // Close does not discard buffered bytes: all 10 are received, and only the receive after them
    // reports the close.
    EXPECT_EQ(stringFromBytes(b->receiveExact(10, {})), "0123456789");
    EXPECT_EQ(failureOf([&] { b->receiveExact(1, {}); }), TransportError::connectionClosed());
}

TEST(LoopbackByteTransport, AnUnpairedEndCanNeitherSendNorReceive) {
    LoopbackByteTransport alone;
    // An unpaired end connects fine, but its send reports closed while its receive only times out.
    EXPECT_NO_THROW(alone.connect(0s));
    EXPECT_EQ(failureOf([&] { alone.send(viewOf("x")); }), TransportError::connectionClosed());
    EXPECT_EQ(failureOf([&] { alone.receiveExact(1, 20ms); }), TransportError::timeout());
    alone.close();
    alone.close();
}

TEST(LoopbackByteTransport, CloseIsRepeatableOnEitherEndAndCountsBelowOneAreEmpty) {
    auto [a, b] = LoopbackByteTransport::makePair();
    // Counts of zero or below return empty at once, even INT64_MIN; after both ends are closed, 0
    // and -1 still return empty rather than reporting the close.
    for (const std::int64_t count : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN})
        EXPECT_TRUE(a->receiveExact(count, {}).empty());
    a->close();
    a->close();
    b->close();
    b->close();
    for (const std::int64_t count : {std::int64_t{0}, std::int64_t{-1}})
        EXPECT_TRUE(b->receiveExact(count, {}).empty());
}

TEST(LoopbackByteTransport, AnEndThatIsDroppedUnclosedTakesNothingAndLeaksNothing) {
    auto [a, b] = LoopbackByteTransport::makePair();
    // One end is dropped without being closed: the other end's send does not throw, and its
    // receive times out instead of reporting connectionClosed.
    b.reset();
    EXPECT_NO_THROW(a->send(viewOf("gone")));
    EXPECT_EQ(failureOf([&] { a->receiveExact(1, 20ms); }), TransportError::timeout());
    // Neither end is closed here: the leak checker sees whether the pair is freed.
}

TEST(LoopbackByteTransport, ReceivesMayCutAcrossAndInsideLargeSends) {
    auto [a, b] = LoopbackByteTransport::makePair();
    constexpr std::size_t kSend = 5000;
    Bytes sent(3 * kSend);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    for (std::size_t at = 0; at < sent.size(); at += kSend)
        a->send(ByteView(sent).subspan(at, kSend));
    Bytes received;
    // Each receive as long as one send, but starting one byte into it.
    for (const std::int64_t count :
         {std::int64_t{1}, std::int64_t{kSend}, std::int64_t{kSend}, std::int64_t{kSend - 1}}) {
        const Bytes got = b->receiveExact(count, 0s);
        received.insert(received.end(), got.begin(), got.end());
    }
    EXPECT_EQ(received, sent);
    a->close();
}

TEST(LoopbackByteTransport, ConcurrentSendsAndReceivesKeepTheStreamInOrder) {
    auto [a, b] = LoopbackByteTransport::makePair();
    constexpr std::size_t kChunks = 2000;
    // Mostly small sends, with a few large ones among them.
    const auto sizeOf = [](std::size_t i) { return i % 250 == 0 ? 5000 + i : i % 37 + 1; };
    Bytes sent;
    for (std::size_t i = 0; i < kChunks; ++i)
        for (std::size_t j = 0; j < sizeOf(i); ++j)
            sent.push_back(static_cast<std::uint8_t>(i + j));
    // Sends run on their own thread while the main thread receives 53 bytes at a time, a size that
    // does not line up with chunk boundaries.
    std::thread sender([&, a = a] {
        std::size_t at = 0;
        for (std::size_t i = 0; i < kChunks; ++i) {
            const std::size_t size = sizeOf(i);
            a->send(ByteView(sent).subspan(at, size));
            at += size;
        }
    });
    Bytes received;
    while (received.size() < sent.size()) {
        // The last piece is cut to what remains, so no receive asks for bytes that will never be
        // sent.
        const std::size_t piece = std::min<std::size_t>(53, sent.size() - received.size());
        // 10s only bounds a hang; each receive returns as soon as its bytes are buffered.
        const Bytes got = b->receiveExact(static_cast<std::int64_t>(piece), 10s);
        received.insert(received.end(), got.begin(), got.end());
    }
    sender.join();
    EXPECT_EQ(received, sent);
    b->close();
}

} // namespace
