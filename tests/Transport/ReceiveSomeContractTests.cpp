// The receiveSome contract, run alike on every transport of this library.
#include "Transport/LoopbackByteTransport.hpp"
#include "Transport/POSIXByteTransport.hpp"
#include "Transport/TransportTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

using namespace lumarest;
using namespace std::chrono_literals;

namespace {

// A transport under test and its far end.
struct Harness {
    std::shared_ptr<RemoteByteTransport> transport;
    std::function<void(ByteView)> peerSend;
    std::function<void()> peerClose;
};

Harness loopbackHarness() {
    auto [near, far] = LoopbackByteTransport::makePair();
    return {near, [far = far](ByteView bytes) { far->send(bytes); }, [far = far] { far->close(); }};
}

Harness posixHarness() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return loopbackHarness();
    }
    auto peer = std::make_shared<int>(fds[1]);
    return {std::make_shared<POSIXByteTransport>(fds[0]),
            [peer](ByteView bytes) {
                for (std::size_t sent = 0; sent < bytes.size();) {
                    const auto n = ::send(*peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                    ASSERT_GT(n, 0);
                    sent += static_cast<std::size_t>(n);
                }
            },
            [peer] {
                if (*peer >= 0) {
                    ::close(std::exchange(*peer, -1));
                }
            }};
}

struct Maker {
    const char* name;
    Harness (*make)();
};

class ReceiveSomeContract : public ::testing::TestWithParam<Maker> {
protected:
    void SetUp() override { h = GetParam().make(); }
    void TearDown() override {
        h.transport->close();
        h.peerClose();
    }
    std::size_t receiveSome(Bytes& into, OptionalDuration timeout = 5s) {
        return h.transport->receiveSome(std::span<std::uint8_t>(into), timeout);
    }
    Harness h;
};

TEST_P(ReceiveSomeContract, TakesWhatIsThereUpToTheSpanAndKeepsTheRest) {
    h.peerSend(viewOf(std::string_view("0123456789")));
    Bytes buffer(4);
    std::string got;
    while (got.size() < 4) {
        const std::span<std::uint8_t> rest(buffer.data(), 4 - got.size());
        const auto n = h.transport->receiveSome(rest, 5s);
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, rest.size());
        got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, "0123");
    EXPECT_EQ(stringFromBytes(h.transport->receiveExact(6, 5s)), "456789");
}

TEST_P(ReceiveSomeContract, AnEmptySpanAnswersZeroAtOnce) {
    Bytes none;
    EXPECT_EQ(receiveSome(none, std::nullopt), 0u);
    h.transport->close();
    EXPECT_EQ(receiveSome(none, std::nullopt), 0u);
}

TEST_P(ReceiveSomeContract, WaitsForTheFirstByteAndTimesOutWithoutLosingBytes) {
    Bytes buffer(64);
    EXPECT_EQ(failureOf([&] { receiveSome(buffer, 150ms); }), TransportError::timeout());
    std::jthread late([&] {
        std::this_thread::sleep_for(100ms);
        h.peerSend(viewOf(std::string_view("late")));
    });
    std::string got;
    while (got.size() < 4) {
        const auto n = receiveSome(buffer, kNoHang);
        got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, "late");
}

TEST_P(ReceiveSomeContract, BytesBeforeTheCloseArriveThenTheCloseFails) {
    h.peerSend(viewOf(std::string_view("end")));
    h.peerClose();
    Bytes buffer(64);
    std::string got;
    while (got.size() < 3) {
        const auto n = receiveSome(buffer);
        got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, "end");
    EXPECT_EQ(failureOf([&] { receiveSome(buffer); }), TransportError::connectionClosed());
}

TEST_P(ReceiveSomeContract, ACloseOnThisEndWakesAWaitingReceive) {
    Bytes buffer(8);
    auto waiting = std::async(std::launch::async, [&] { return failureOf([&] { receiveSome(buffer, kNoHang); }); });
    std::this_thread::sleep_for(100ms);
    h.transport->close();
    ASSERT_TRUE(finishesPromptly(waiting));
    const auto failure = waiting.get();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->kind(), TransportError::Kind::timeout);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReceiveSomeContract,
                         ::testing::Values(Maker{"Loopback", loopbackHarness}, Maker{"POSIX", posixHarness}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
