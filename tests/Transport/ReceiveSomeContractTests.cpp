// The receiveSome contract, run alike on every transport of this library.
#include "Transport/LoopbackByteTransport.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/POSIXByteTransport.hpp"
#include "Transport/TransportTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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

// The far end is a plain socket the harness owns.
Harness withSocketPeer(std::shared_ptr<RemoteByteTransport> transport, int peerFD) {
    // The descriptor sits in one shared int so that both closures see the same value; peerClose
    // sets it to -1 after closing.
    auto peer = std::make_shared<int>(peerFD);
    return {std::move(transport),
            [peer](ByteView bytes) {
                // A single send may write fewer bytes than asked, so this loops until every byte
                // is out. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
                // SIGPIPE.
                for (std::size_t sent = 0; sent < bytes.size();) {
                    const auto n = ::send(*peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                    ASSERT_GT(n, 0);
                    sent += static_cast<std::size_t>(n);
                }
            },
            [peer] {
                // Because of this guard, peerClose can be called twice: a test may close the peer,
                // and TearDown closes it again.
                if (*peer >= 0) {
                    ::close(std::exchange(*peer, -1));
                }
            }};
}

Harness posixHarness() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair failed";
        // A failed setup is recorded, and a loopback pair is returned so that the test body still
        // has a working harness to run against.
        return loopbackHarness();
    }
    // The transport owns fds[0]. The harness keeps fds[1] as the far end.
    return withSocketPeer(std::make_shared<POSIXByteTransport>(fds[0]), fds[1]);
}

// The client transport connected to a plain listening socket on loopback.
Harness networkHarness() {
    // The address stays zeroed apart from family and host, so bind picks a free port. getsockname
    // then writes that port back into address for the client to use.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "loopback listener failed";
        if (listener >= 0)
            ::close(listener);
        return loopbackHarness();
    }
    auto transport = std::make_shared<NWByteTransport>(
        NWTransportConfiguration{"127.0.0.1", ntohs(address.sin_port), false, false, true});
    // With a backlog of 1, the kernel completes the handshake before accept runs, so this connect
    // does not wait on the accept below.
    transport->connect(5s);
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return withSocketPeer(transport, peer);
}

struct Maker {
    const char* name;
    Harness (*make)();
    // The client transport checks its state first, even for an empty receive.
    bool emptyReceiveFailsOnceClosed = false;
};

// SetUp builds a fresh harness for each test and parameter.
class ReceiveSomeContract : public ::testing::TestWithParam<Maker> {
protected:
    void SetUp() override { h = GetParam().make(); }
    // Tests may already have closed either end, so both close calls here must tolerate a second
    // close.
    void TearDown() override {
        h.transport->close();
        h.peerClose();
    }
    std::size_t receiveSome(Bytes& into, OptionalDuration timeout = 5s) {
        return h.transport->receiveSome(std::span<std::uint8_t>(into), timeout);
    }
    Harness h;
};

// The span shrinks to what is still missing. For example, if the first call returns 3, the next
// span is 1 byte long, so no call can take more than 4 in total. receiveExact(6) then shows that
// bytes 4 to 9 were kept.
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

// A nullopt timeout would allow waiting, so answering 0 here shows the empty span returns without
// blocking.
TEST_P(ReceiveSomeContract, AnEmptySpanAnswersZeroAtOnce) {
    Bytes none;
    EXPECT_EQ(receiveSome(none, std::nullopt), 0u);
    h.transport->close();
    if (GetParam().emptyReceiveFailsOnceClosed) {
        try {
            receiveSome(none, std::nullopt);
            ADD_FAILURE() << "an empty receive on a closed client transport succeeded";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.kind(), TransportError::Kind::connectionClosed);
        }
    } else {
        EXPECT_EQ(receiveSome(none, std::nullopt), 0u);
    }
}

// With nothing sent, the 150 ms receive must fail with timeout. The later loop then shows that the
// timeout left the transport able to deliver bytes that arrive afterwards.
TEST_P(ReceiveSomeContract, WaitsForTheFirstByteAndTimesOutWithoutLosingBytes) {
    Bytes buffer(64);
    EXPECT_EQ(failureOf([&] { receiveSome(buffer, 150ms); }), TransportError::timeout());
    // jthread joins when the test body ends, so the sender thread never outlives h.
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
    // The bytes are sent before the close, so they must all be read before any receive reports
    // connectionClosed.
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

// The receive blocks with kNoHang on another thread. Closing this end must wake it with a failure
// other than timeout, which shows the close ended the wait and the time limit did not.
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

// Each Maker's name becomes the suffix of its generated test names.
INSTANTIATE_TEST_SUITE_P(Transports, ReceiveSomeContract,
                         ::testing::Values(Maker{"Loopback", loopbackHarness}, Maker{"POSIX", posixHarness},
                                           Maker{"Network", networkHarness, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
