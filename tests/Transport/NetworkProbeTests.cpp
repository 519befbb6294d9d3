/*
 * Tests NetworkProbe::probeTCP against local peers. A ScriptedPeer accepts the connection and
 * reports what it then reads. A SilentListener, once its accept queue is full, leaves the connect
 * hanging until the timeout. Port 0 is rejected as an invalid endpoint. Results are compared whole
 * through ProbeResult equality, which the last test checks field by field.
 */
#include "Transport/NetworkProbe.hpp"

#include "TCPTestPeers.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

using ProbeResult = NetworkProbe::ProbeResult;

TEST(NetworkProbe, AListeningPortIsReachableAndClosedBeforeTheResult) {
    std::promise<Bytes> afterAccept;
    auto seen = afterAccept.get_future();
    // readUpTo asks for one byte and waits up to 10 s; an empty result means the stream ended
    // before any byte came.
    ScriptedPeer peer([&](int fd) { afterAccept.set_value(readUpTo(fd, 1, 10s)); });
    const auto result = NetworkProbe::probeTCP("127.0.0.1", peer.port(), 3s);
    EXPECT_TRUE(result.reachable);
    ASSERT_TRUE(result.latencyMs);
    EXPECT_GT(*result.latencyMs, 0.0);
    EXPECT_LT(*result.latencyMs, 3000.0);
    EXPECT_EQ(result.errorMessage, std::nullopt);
    // The peer sees the end of the stream at once: nothing was sent and the probe closed.
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(seen.get().empty());
}

TEST(NetworkProbe, FailuresCarryTheirDescription) {
    SilentListener silent;
    if (!silent.full()) {
        GTEST_SKIP() << "the listener's accept queue could not be filled";
    }
    // The timed-out probe must leave no extra thread behind once the count settles.
    const auto threadsBefore = threadCount();
    const auto started = std::chrono::steady_clock::now();
    const auto timedOut = NetworkProbe::probeTCP("127.0.0.1", silent.port(), 300ms);
    // The probe waits out the full timeout rather than failing early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(timedOut, (ProbeResult{false, std::nullopt, "Connection timed out."}));
    EXPECT_EQ(threadCountSettled(threadsBefore), threadsBefore);

    const auto invalid = NetworkProbe::probeTCP("127.0.0.1", 0, 1s);
    EXPECT_EQ(invalid, (ProbeResult{false, std::nullopt, "Invalid endpoint: Invalid port 0"}));
}

TEST(NetworkProbe, ResultsAreEqualOnlyWhenEveryFieldIs) {
    const ProbeResult base{true, 1.5, std::nullopt};
    EXPECT_EQ(base, (ProbeResult{true, 1.5, std::nullopt}));
    EXPECT_NE(base, (ProbeResult{false, 1.5, std::nullopt}));
    EXPECT_NE(base, (ProbeResult{true, 1.25, std::nullopt}));
    EXPECT_NE(base, (ProbeResult{true, std::nullopt, std::nullopt}));
    // An empty message still differs from no message.
    EXPECT_NE(base, (ProbeResult{true, 1.5, ""}));
}

} // namespace
