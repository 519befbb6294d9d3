#include "VNC/RemoteSessionEventStream.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace lumarest;
using namespace std::chrono_literals;

namespace {

TEST(RemoteSessionEventStream, DeliversInOrderAcrossThreadsAndTimesOut) {
    RemoteSessionEventStream stream;
    EXPECT_FALSE(stream.next(10ms).has_value());

    std::jthread producer([&] {
        std::this_thread::sleep_for(20ms);
        stream.yield(RemoteSessionDesktopResized{0, 800});
        stream.yield(RemoteSessionBell{});
        stream.yield(RemoteSessionDisconnected{std::nullopt});
    });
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
