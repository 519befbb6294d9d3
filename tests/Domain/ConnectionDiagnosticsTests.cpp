// The diagnostics against real peers on free loopback ports: real VNC servers,
// the companion server behind its real listener, scripted TCP peers that send
// what a test tells them, a listener whose full queue never completes a
// connect, and a closed port.

#include "Domain/ConnectionDiagnostics.hpp"

#include "ConnectProtocol/CompanionTestSupport.hpp"
#include "ConnectProtocol/InMemoryPasteboardProvider.hpp"
#include "ConnectProtocol/UnavailableFocusStateProvider.hpp"
#include "Transport/POSIXTCPListener.hpp"
#include "Transport/TCPTestPeers.hpp"
#include "Transport/TransportError.hpp"
#include "VNC/VNCServerFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

using namespace lumarest;
using namespace std::chrono_literals;
namespace fixtures = lumarest::testing;

namespace {

constexpr const char* loopback = "127.0.0.1";
const std::string answer38 = "RFB 003.008\n";

// A port that nothing listens on.
std::uint16_t closedPort() { return fixtures::TestListener().port(); }

// Everything the client sends until it closes (bounded by the helper's wait).
std::string receiveUntilClosed(int fd) { return stringFromBytes(fixtures::readUpTo(fd, 4096)); }
void send(int fd, std::string_view bytes) { fixtures::writeAll(fd, viewOf(bytes)); }
// Whether the client sent something or closed within the wait.
bool readableWithin(int fd, std::chrono::milliseconds wait) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
}

// The companion server answering behind the application's own listener.
class CompanionPeer {
public:
    CompanionPeer()
        : server_(fixtures::makeIdentity("6F1C2B9A-0000-4000-8000-00000000BBBB", "Diagnosed Mac"),
                  std::make_shared<InMemoryPasteboardProvider>(), std::make_shared<UnavailableFocusStateProvider>(),
                  {}),
          listener_(0) {
        listener_.start([this](std::shared_ptr<POSIXByteTransport> transport) {
            std::lock_guard guard(mutex_);
            connections_.push_back(std::make_unique<fixtures::ServerConnection>(server_, std::move(transport)));
        });
    }
    ~CompanionPeer() {
        listener_.stop();
        std::lock_guard guard(mutex_);
        for (auto& connection : connections_)
            connection->stop();
    }
    std::uint16_t port() const { return listener_.port(); }

private:
    LumarestConnectServer server_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<fixtures::ServerConnection>> connections_;
    POSIXTCPListener listener_;
};

std::string connectionClosedText() { return TransportError::connectionClosed().description(); }
std::string timeoutText() { return TransportError::timeout().description(); }
std::string cancelledText() { return TransportError::cancelled().description(); }

void expectRFBUnreachable(const ConnectionDiagnosticReport& report, const std::string& error) {
    EXPECT_FALSE(report.vncTCPReachable);
    EXPECT_EQ(report.vncTCPLatencyMs, std::nullopt);
    EXPECT_EQ(report.rfbBanner, std::nullopt);
    EXPECT_TRUE(report.advertisedSecurityTypes.empty());
    EXPECT_EQ(report.vncError, error);
}

} // namespace

TEST(ConnectionDiagnostics, SecuritySummaryTable) {
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {{}, "None detected"},
        {{2, 30, 16}, "VNC Password (2), Apple Remote Desktop (30), Type 16"},
        {{0}, "Type 0"},
        {{2, 2}, "VNC Password (2), VNC Password (2)"},
        {{1, 33, 35, 36, 255}, "None (1), Apple Auth 33, Apple Auth 35, Apple Auth 36, Type 255"},
    };
    for (const auto& [types, summary] : cases) {
        ConnectionDiagnosticReport report;
        report.advertisedSecurityTypes = types;
        EXPECT_EQ(report.rfbSecuritySummary(), summary);
    }
}

// Scripted RFB peers, each checked with the companion answering.
TEST(ConnectionDiagnostics, ReadsWhatScriptedRFBPeersSend) {
    struct Case {
        std::string name;
        std::string banner;                        // what the server sends first
        std::string afterAnswer;                   // sent once the client's 12-byte answer arrived
        bool closes;                               // closes after sending instead of waiting for the client
        bool expectAnswer;                         // the probe answers 3.8 only after "RFB "
        std::optional<std::string> reportedBanner; // absent: not reachable
        std::vector<std::uint8_t> types;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"3.8 with two types",
         "RFB 003.008\n",
         std::string("\x02\x1e\x02", 3),
         false,
         true,
         "RFB 003.008",
         {30, 2},
         {}},
        {"3.3 and a 32-bit type", "RFB 003.003\n", std::string("\0\0\0\x02", 4), false, true, "RFB 003.003", {}, {}},
        {"count 0 then garbage",
         "RFB 003.008\n",
         std::string("\0\xff\xfe garbage", 11),
         false,
         true,
         "RFB 003.008",
         {},
         {}},
        {"not RFB", "SSH-2.0-Open", "", false, false, "SSH-2.0-Open", {}, {}},
        {"invalid UTF-8, blanks trimmed",
         std::string("\xff\xfe HELLO \r\n ", 12),
         "",
         false,
         false,
         "\uFFFD\uFFFD HELLO",
         {},
         {}},
        {"a lower-case prefix is not RFB", "rfb 003.008\n", "", false, false, "rfb 003.008", {}, {}},
        {"closes inside the banner", "RFB 0", "", true, false, std::nullopt, {}, connectionClosedText()},
        {"closes inside the types",
         "RFB 003.008\n",
         std::string("\x05\x01\x02", 3),
         true,
         true,
         std::nullopt,
         {},
         connectionClosedText()},
        {"closes before the count", "RFB 003.008\n", "", true, true, std::nullopt, {}, connectionClosedText()},
    };
    CompanionPeer companion;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string received;
        std::uint16_t port = 0;
        ConnectionDiagnosticReport report;
        {
            fixtures::ScriptedPeer peer([&](int fd) {
                send(fd, c.banner);
                if (c.expectAnswer) {
                    received = stringFromBytes(fixtures::readUpTo(fd, answer38.size()));
                    send(fd, c.afterAnswer);
                }
                if (!c.closes)
                    received += receiveUntilClosed(fd);
            });
            port = peer.port();
            report = ConnectionDiagnosticsRunner::run(loopback, port, companion.port());
        }
        EXPECT_EQ(received, c.expectAnswer ? answer38 : "");
        EXPECT_EQ(report.host, loopback);
        EXPECT_EQ(report.vncPort, port);
        EXPECT_EQ(report.connectPort, companion.port());
        EXPECT_TRUE(report.connectTCPReachable);
        EXPECT_GT(report.connectTCPLatencyMs.value_or(-1), 0);
        EXPECT_EQ(report.connectError, std::nullopt);
        if (c.reportedBanner) {
            EXPECT_TRUE(report.vncTCPReachable);
            EXPECT_GT(report.vncTCPLatencyMs.value_or(-1), 0);
            EXPECT_EQ(report.rfbBanner, c.reportedBanner);
            EXPECT_EQ(report.advertisedSecurityTypes, c.types);
            EXPECT_EQ(report.vncError, std::nullopt);
        } else {
            expectRFBUnreachable(report, *c.error);
        }
    }
}

// Running out of time after the answer drops the connection's latency and
// banner and reports a timeout. Silence runs into the 3 s read limit; 255
// security types sent a byte a second never do (each limit covers one wait for
// data), so only the run's deadline, the sum of the probe's limits, ends it.
TEST(ConnectionDiagnostics, RunningOutOfTimeAfterTheAnswerIsNotReachable) {
    struct Case {
        std::string name;
        std::function<void(int fd)> afterAnswer;
        Duration atLeast;
        Duration below;
    };
    const Case cases[] = {
        {"silent", [](int) {}, 3s, 10s},
        {"trickling",
         [](int fd) {
             send(fd, "\xff");
             // Far fewer than announced, then silence; the client's close ends it sooner.
             for (int i = 0; i < 25 && !readableWithin(fd, 1s); ++i)
                 send(fd, "\x02");
         },
         14s, 20s},
    };
    CompanionPeer companion;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string received;
        ConnectionDiagnosticReport report;
        const auto started = ContinuousClock::now();
        {
            fixtures::ScriptedPeer peer([&](int fd) {
                send(fd, "RFB 003.008\n");
                received = stringFromBytes(fixtures::readUpTo(fd, answer38.size()));
                c.afterAnswer(fd);
                received += receiveUntilClosed(fd);
            });
            report = ConnectionDiagnosticsRunner::run(loopback, peer.port(), companion.port());
        }
        const auto took = ContinuousClock::now() - started;
        expectRFBUnreachable(report, timeoutText());
        EXPECT_EQ(received, answer38);
        EXPECT_TRUE(report.connectTCPReachable);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

// Each side's failure leaves the other side's fields as they are.
TEST(ConnectionDiagnostics, ClosedPortsFailOnlyTheirOwnSide) {
    CompanionPeer companion;
    const auto closed = closedPort();
    ConnectionDiagnosticReport companionClosed;
    {
        fixtures::ScriptedPeer peer([](int fd) {
            send(fd, "RFB 003.008\n");
            fixtures::readUpTo(fd, answer38.size());
            send(fd, std::string("\x01\x02", 2));
            receiveUntilClosed(fd);
        });
        companionClosed = ConnectionDiagnosticsRunner::run(loopback, peer.port(), closed);
    }
    EXPECT_TRUE(companionClosed.vncTCPReachable);
    EXPECT_EQ(companionClosed.advertisedSecurityTypes, std::vector<std::uint8_t>{2});
    EXPECT_EQ(companionClosed.rfbBanner, "RFB 003.008");
    EXPECT_FALSE(companionClosed.connectTCPReachable);
    EXPECT_EQ(companionClosed.connectTCPLatencyMs, std::nullopt);
    EXPECT_THAT(companionClosed.connectError, ::testing::Optional(::testing::Not(::testing::IsEmpty())));

    const auto rfbClosed = ConnectionDiagnosticsRunner::run(loopback, closed, companion.port());
    EXPECT_FALSE(rfbClosed.vncTCPReachable);
    EXPECT_EQ(rfbClosed.vncTCPLatencyMs, std::nullopt);
    EXPECT_EQ(rfbClosed.rfbBanner, std::nullopt);
    EXPECT_EQ(rfbClosed.vncError, companionClosed.connectError); // the same refusal, through the same transport
    EXPECT_TRUE(rfbClosed.connectTCPReachable);

    // Endpoints the transport refuses before connecting are reported, not thrown.
    const auto nowhere = ConnectionDiagnosticsRunner::run("", 0, 0);
    EXPECT_FALSE(nowhere.vncTCPReachable);
    EXPECT_FALSE(nowhere.connectTCPReachable);
    EXPECT_TRUE(nowhere.vncError && nowhere.connectError);
}

// Both probes run at the same time: a slow RFB peer (banner after 2 s, well
// inside the 4 s banner wait, then silence until the 3 s read limit) and a
// companion port whose connect hangs for its 3 s limit take about the slower
// one (5 s), not the sum (8 s).
TEST(ConnectionDiagnostics, BothProbesRunAtTheSameTime) {
    fixtures::SilentListener hanging;
    if (!hanging.full())
        GTEST_SKIP() << "the listener's queue could not be filled, so connects to it do not hang";
    ConnectionDiagnosticReport report;
    const auto calledAt = std::chrono::system_clock::now();
    const auto started = ContinuousClock::now();
    {
        fixtures::ScriptedPeer slow([](int fd) {
            std::this_thread::sleep_for(2s);
            send(fd, "RFB 003.008\n");
            receiveUntilClosed(fd);
        });
        report = ConnectionDiagnosticsRunner::run(loopback, slow.port(), hanging.port());
    }
    const auto took = ContinuousClock::now() - started;
    expectRFBUnreachable(report, timeoutText());
    EXPECT_FALSE(report.connectTCPReachable);
    EXPECT_EQ(report.connectError, timeoutText());
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 7500ms) << "the probes ran one after the other";
    EXPECT_GE(report.timestamp - calledAt, 5s);
}

// A stop request ends the RFB probe while it waits for a banner that never comes.
TEST(ConnectionDiagnostics, AStopRequestEndsTheRFBProbe) {
    CompanionPeer companion;
    std::stop_source stop;
    ConnectionDiagnosticReport report;
    const auto started = ContinuousClock::now();
    {
        fixtures::ScriptedPeer silent([](int fd) { receiveUntilClosed(fd); });
        std::jthread stopper([&] {
            std::this_thread::sleep_for(300ms);
            stop.request_stop();
        });
        report = ConnectionDiagnosticsRunner::run(loopback, silent.port(), companion.port(), stop.get_token());
    }
    EXPECT_LT(ContinuousClock::now() - started, 3500ms) << "the 4 s banner wait ran out instead";
    expectRFBUnreachable(report, cancelledText());
    EXPECT_TRUE(report.connectTCPReachable);

    const auto stoppedBefore =
        ConnectionDiagnosticsRunner::run(loopback, companion.port(), companion.port(), stop.get_token());
    expectRFBUnreachable(stoppedBefore, cancelledText());
}

class DiagnosticsAgainstVNCServers : public ::testing::TestWithParam<fixtures::VNCServerKind> {};

TEST_P(DiagnosticsAgainstVNCServers, ReportsTheOfferedSecurityTypes) {
    CompanionPeer companion;
    for (const std::string password : {"", "s3cret"}) {
        SCOPED_TRACE(password.empty() ? "no password" : "password");
        std::string whyNot;
        auto server = fixtures::VNCTestServer::start({.kind = GetParam(), .password = password}, whyNot);
        if (!server)
            GTEST_SKIP() << whyNot;
        const auto report = ConnectionDiagnosticsRunner::run(loopback, server->port(), companion.port());
        EXPECT_TRUE(report.vncTCPReachable) << report.vncError.value_or("");
        EXPECT_GT(report.vncTCPLatencyMs.value_or(-1), 0);
        EXPECT_EQ(report.rfbBanner, "RFB 003.008");
        EXPECT_EQ(report.advertisedSecurityTypes, std::vector<std::uint8_t>{std::uint8_t(password.empty() ? 1 : 2)});
        EXPECT_EQ(report.rfbSecuritySummary(), password.empty() ? "None (1)" : "VNC Password (2)");
        EXPECT_TRUE(report.connectTCPReachable);
    }
}

INSTANTIATE_TEST_SUITE_P(RealServers, DiagnosticsAgainstVNCServers,
                         ::testing::Values(fixtures::VNCServerKind::xvnc, fixtures::VNCServerKind::x11vnc),
                         [](const auto& info) {
                             return info.param == fixtures::VNCServerKind::xvnc ? "Xvnc" : "x11vnc";
                         });
