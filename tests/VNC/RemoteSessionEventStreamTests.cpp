/*
 * Tests the event queue between the session and its reader. Events yielded on one thread arrive in
 * order on another, a wait ends with an empty result when nothing arrives, and the extreme
 * timeouts are handled. Unread events are capped by their summed footprint for tryYield, while
 * yield still gets through past the cap.
 */
#include "VNC/RemoteSessionEventStream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace lumarest;
using namespace std::chrono_literals;

namespace {

TEST(RemoteSessionEventStream, DeliversInOrderAcrossThreadsAndTimesOut) {
    RemoteSessionEventStream stream;
    // An empty queue gives nullopt once the 10 ms wait ends.
    EXPECT_FALSE(stream.next(10ms).has_value());

    std::jthread producer([&] {
        std::this_thread::sleep_for(20ms);
        stream.yield(RemoteSessionDesktopResized{0, 800});
        stream.yield(RemoteSessionBell{});
        stream.yield(RemoteSessionDisconnected{std::nullopt});
    });
    // With no timeout this blocks until the producer's first yield, about 20 ms later.
    const auto first = stream.next(); // waits for the producer
    ASSERT_TRUE(first.has_value());
    const auto* resized = std::get_if<RemoteSessionDesktopResized>(&*first);
    ASSERT_NE(resized, nullptr);
    EXPECT_EQ(resized->height, 800);
    EXPECT_TRUE(std::holds_alternative<RemoteSessionBell>(*stream.next(10s)));
    EXPECT_FALSE(std::get<RemoteSessionDisconnected>(*stream.next(10s)).reason.has_value());
    EXPECT_FALSE(stream.next(0ms).has_value());
}

} // namespace

namespace {

TEST(RemoteSessionEventStream, LongestTimeoutWaitsForTheEvent) {
    RemoteSessionEventStream stream;
    auto waiting = std::async(std::launch::async, [&] { return stream.next(Duration::max()); });
    // Duration::max must not overflow the deadline, so the read is still waiting after 100 ms.
    // Duration::min below returns at once.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "a timeout past the clock's range is no limit";
    stream.yield(RemoteSessionBell{});
    const auto event = waiting.get();
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(std::holds_alternative<RemoteSessionBell>(*event));
    EXPECT_FALSE(stream.next(Duration::min()).has_value());
}

TEST(RemoteSessionEventStream, UnreadEventsAreBoundedAndReadingMakesRoom) {
    RemoteSessionEventStream stream;
    const RemoteSessionEvent text = RemoteSessionServerCutText{std::string(1 << 20, 'x')};
    const auto each = RemoteSessionEventStream::footprint(text);
    std::size_t accepted = 0;
    while (stream.tryYield(text)) {
        ++accepted;
    }
    // tryYield refuses an event that would push the unread total past maxUnreadBytes, so the
    // accepted count is the cap divided by one event's footprint, rounded down.
    EXPECT_EQ(accepted, RemoteSessionEventStream::maxUnreadBytes / each);
    // The session's own reports still get through past the bound.
    stream.yield(RemoteSessionDisconnected{"reason"});
    ASSERT_TRUE(stream.next(0ms).has_value());
    EXPECT_TRUE(stream.tryYield(text)) << "a read event frees its share";
}

} // namespace
