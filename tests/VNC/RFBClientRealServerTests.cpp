// The client against real VNC servers on a private display each: TigerVNC's
// Xvnc and x11vnc on Xvfb. A test that cannot get its server skips itself.

#include "VNCServerFixture.hpp"

#include "Transport/NWByteTransport.hpp"
#include "VNC/Framebuffer.hpp"
#include "VNC/RFBClient.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

// connectTimeout bounds each connect call; settleTimeout is the default wait for the polling
// helpers below, long enough for a server that is slow to paint or forward events.
constexpr auto connectTimeout = 20s;
constexpr auto settleTimeout = 30s;
constexpr const char* testPassword = "s3cret!";

// The client transport to the server on loopback, as an application would open it.
std::shared_ptr<NWByteTransport> tcpTransport(std::uint16_t port) {
    return std::make_shared<NWByteTransport>(NWTransportConfiguration{"127.0.0.1", port, false, false, true});
}

// Members are destroyed in reverse order, so the client goes first, then its transport, and the
// server process last, while the client may still be talking to it.
struct Session {
    std::unique_ptr<VNCTestServer> server;
    std::shared_ptr<NWByteTransport> transport;
    std::unique_ptr<RFBClient> client;
};

// Used only for SCOPED_TRACE labels, so a failure in a loop over both server kinds says which
// server it came from.
const char* kindName(VNCServerKind kind) { return kind == VNCServerKind::xvnc ? "Xvnc" : "x11vnc"; }

// Returns null and fills whyNot when the server cannot be started; callers turn that into a skip.
// Callers pass an empty password for the runs without authentication.
std::unique_ptr<VNCTestServer> startServer(VNCServerKind kind, const std::string& password, std::string& whyNot) {
    VNCServerOptions options;
    options.kind = kind;
    options.password = password;
    return VNCTestServer::start(options, whyNot);
}

// Polls until the condition holds or the timeout passes; returns the last result.
template <class Condition> bool eventually(Condition condition, std::chrono::seconds timeout = settleTimeout) {
    // After the deadline the condition is checked once more, so a state reached during the last
    // 100 ms sleep still counts as success.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        // With the default 30 s timeout this gives roughly 300 checks before giving up.
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// Drains events into the list the test looks at.
template <class E> std::optional<E> awaitEvent(RFBClient& client, std::chrono::seconds timeout = settleTimeout) {
    // Events of other types are discarded while waiting; only the first event of type E is
    // returned.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each wait gets only the time left before the deadline, so the whole call never exceeds
        // the timeout however many unrelated events arrive.
        auto event = client.events()->next(deadline - std::chrono::steady_clock::now());
        if (!event) {
            break;
        }
        if (auto* e = std::get_if<E>(&*event)) {
            return *e;
        }
        // A disconnect ends the wait with a failure, unless the caller is waiting for the
        // disconnect itself, in which case the get_if above has already returned it.
        if (auto* d = std::get_if<RemoteSessionDisconnected>(&*event);
            d && !std::is_same_v<E, RemoteSessionDisconnected>) {
            ADD_FAILURE() << "session ended: " << d->reason.value_or("(no reason)");
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Points of the screen where the framebuffer differs from the X server's own picture.
std::vector<std::string> mismatches(const Framebuffer& framebuffer, const XScreenImage& screen) {
    std::vector<std::string> found;
    // A size mismatch is reported alone, since comparing pixels of differently sized pictures
    // would be meaningless.
    if (framebuffer.dimensions() != FramebufferDimensions{screen.width, screen.height}) {
        found.push_back("size differs");
        return found;
    }
    // Only every 7th row and every 5th column is sampled, which keeps each poll cheap while still
    // crossing the 16-pixel stripes of drawPattern.
    for (int y = 0; y < screen.height; y += 7) {
        for (int x = 0; x < screen.width; x += 5) {
            const auto p = framebuffer.pixel(x, y);
            // Channels are packed as 0xRRGGBB, e.g. {255, 128, 0} becomes 0xFF8000; a pixel the
            // framebuffer cannot give becomes 0xFFFFFFFF, which no packed 24-bit colour equals, so
            // it counts as a difference.
            const std::uint32_t rgb = p ? (std::uint32_t(p->r) << 16) | (std::uint32_t(p->g) << 8) | p->b : 0xFFFFFFFF;
            // Scanning continues after five differences but no more are recorded, keeping the
            // failure message short.
            if (rgb != screen.at(x, y) && found.size() < 5) {
                found.push_back("(" + std::to_string(x) + "," + std::to_string(y) + ")");
            }
        }
    }
    return found;
}

// The framebuffer comes to match the X server's picture (updates may still be on their way).
void expectShowsScreen(const RFBClient& client, const XScreenImage& screen) {
    // Captured by reference so the failure message shows the first difference from the last
    // attempt, not from the first one.
    std::vector<std::string> differences;
    EXPECT_TRUE(eventually([&] {
        differences = mismatches(*client.framebuffer(), screen);
        return differences.empty();
    })) << "first difference: "
        << (differences.empty() ? "" : differences.front());
}

// A plaid the eye (and the test) can recognise: stripes every 16 pixels.
void drawPattern(VNCTestServer& server) {
    // A failed ASSERT here returns only from drawPattern, not from the calling test, which then
    // goes on and fails its own picture comparison.
    ASSERT_EQ(server.runOnDisplay({"xsetroot", "-mod", "16", "16", "-fg", "#ff8000", "-bg", "#2040c0"}).exitCode, 0);
}

// Parameterised on server kind and on whether the server requires a VNC password; the
// instantiation below yields four combinations.
class RFBClientRealServer : public ::testing::TestWithParam<std::tuple<VNCServerKind, bool>> {
protected:
    VNCServerKind kind() const { return std::get<0>(GetParam()); }
    bool withPassword() const { return std::get<1>(GetParam()); }

    // A skip must come from the test body, so on failure the reason is kept in skipReason_ for the
    // test to pass to GTEST_SKIP.
    std::optional<Session> startSession() {
        std::string whyNot;
        Session session;
        session.server = startServer(kind(), withPassword() ? testPassword : "", whyNot);
        if (!session.server) {
            skipReason_ = whyNot;
            return std::nullopt;
        }
        session.transport = tcpTransport(session.server->port());
        // The client is created but not connected; each test calls connect itself with its own
        // quality.
        session.client = std::make_unique<RFBClient>(session.transport);
        return session;
    }
    RFBCredentials credentials() const {
        // Mirrors the password given to the server in startSession, so the client always offers
        // what the server expects.
        return withPassword() ? RFBCredentials{RFBCredentialsVNCPassword{testPassword}} : RFBCredentialsNone{};
    }
    std::string skipReason_;
};

// Produces names such as "XvncVncAuth" or "X11vncNoAuth".
std::string paramName(const ::testing::TestParamInfo<std::tuple<VNCServerKind, bool>>& info) {
    return std::string(std::get<0>(info.param) == VNCServerKind::xvnc ? "Xvnc" : "X11vnc") +
           (std::get<1>(info.param) ? "VncAuth" : "NoAuth");
}

} // namespace

// Each preset gets a picture that matches what the X server itself shows.
TEST_P(RFBClientRealServer, EveryPresetShowsTheScreen) {
    auto session = startSession();
    if (!session) {
        GTEST_SKIP() << skipReason_;
    }
    // The screenshot is taken once, after drawing, and every quality is compared against that same
    // picture.
    drawPattern(*session->server);
    const auto screen = session->server->screenshot();
    for (const auto quality : allCases<RemoteImageQuality>()) {
        SCOPED_TRACE(std::string(rawValue(quality)));
        // Each quality gets its own transport and client against the same server; the session's
        // own client is not used in this test.
        auto transport = tcpTransport(session->server->port());
        RFBClient client(transport);
        client.connect(credentials(), quality, connectTimeout);
        const auto connected = awaitEvent<RemoteSessionConnected>(client);
        ASSERT_TRUE(connected);
        EXPECT_EQ(connected->width, screen.width);
        EXPECT_EQ(connected->height, screen.height);
        EXPECT_EQ(connected->securityType, withPassword() ? "VNC Auth (DES)" : "None");
        // The first update must arrive before comparing, and the comparison still polls because
        // later updates may complete the picture.
        ASSERT_TRUE(awaitEvent<RemoteSessionFramebufferUpdated>(client));
        expectShowsScreen(client, screen);
        const auto metrics = client.currentMetrics();
        EXPECT_GE(metrics.totalFrames, 1);
        EXPECT_GT(metrics.bytesReceived, 0);
        EXPECT_TRUE(metrics.lastFrameLatencyMs.has_value());
        // Disconnecting before the next iteration leaves the server free for the next client.
        client.disconnect();
    }
}

TEST_P(RFBClientRealServer, PointerAndKeysReachTheDisplay) {
    auto session = startSession();
    if (!session) {
        GTEST_SKIP() << skipReason_;
    }
    auto& server = *session->server;
    // xev on the root window reports the keys the server injects.
    server.startOnDisplay({"xev", "-root", "-event", "keyboard"}, "xev.log");
    auto& client = *session->client;
    // connect is expected to return once the session is established, so input can be sent right
    // after it.
    client.connect(credentials(), RemoteImageQuality::balanced, connectTimeout);

    client.sendPointer(123, 45, {});
    EXPECT_TRUE(eventually([&] {
        // The trailing space stops a position such as "x:123 y:450" from matching.
        return server.runOnDisplay({"xdotool", "getmouselocation"}).output.starts_with("x:123 y:45 ");
    })) << server.runOnDisplay({"xdotool", "getmouselocation"}).output;
    client.sendPointerFast(200, 100, {});
    EXPECT_TRUE(eventually([&] {
        return server.runOnDisplay({"xdotool", "getmouselocation"}).output.starts_with("x:200 y:100 ");
    }));

    const auto xevLog = server.directory() / "xev.log";
    // The whole log is reread on each call because xev keeps appending to it.
    const auto logHas = [&](const std::string& needle) {
        std::ifstream in(xevLog);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find(needle) != std::string::npos;
    };
    // xev says nothing once it listens, so the combination is repeated until it is seen.
    EXPECT_TRUE(eventually([&] {
        // The combination is sent again on every poll, so the log may show it several times; only
        // its presence matters.
        client.sendKeyCombo({0xFFE1}, 0x71); // Shift+q
        return logHas("(keysym 0xffe1, Shift_L)") && (logHas("(keysym 0x51, Q)") || logHas("(keysym 0x71, q)")) &&
               logHas("KeyRelease event");
    }));
    // After the combination every modifier the client pressed has been released again.
    EXPECT_TRUE(client.activeModifiers().empty());
    client.disconnect();
}

INSTANTIATE_TEST_SUITE_P(Servers, RFBClientRealServer,
                         ::testing::Combine(::testing::Values(VNCServerKind::xvnc, VNCServerKind::x11vnc),
                                            ::testing::Bool()),
                         paramName);

// GTEST_SKIP ends the whole test, so if the first server cannot start, the second is not tried
// either.
TEST(RFBClientRealServerAuth, WrongPasswordGivesTheServersReason) {
    for (const auto kind : {VNCServerKind::xvnc, VNCServerKind::x11vnc}) {
        SCOPED_TRACE(kindName(kind));
        std::string whyNot;
        auto server = startServer(kind, testPassword, whyNot);
        if (!server) {
            GTEST_SKIP() << whyNot;
        }
        RFBClient client(tcpTransport(server->port()));
        try {
            client.connect(RFBCredentialsVNCPassword{"wrong"}, RemoteImageQuality::crisp, connectTimeout);
            ADD_FAILURE() << "a wrong password was accepted";
        } catch (const RFBError& e) {
            // A rejected password must surface as authenticationFailed carrying the server's own
            // text, not one of the client's generic messages.
            EXPECT_EQ(e.kind(), RFBError::Kind::authenticationFailed);
            EXPECT_NE(e.text(), "Invalid credentials") << "the server sends its own reason";
            EXPECT_NE(e.text(), "Rejected by server");
            EXPECT_FALSE(e.text().empty());
        }
        // Without any password the client says which one it needs.
        RFBClient bare(tcpTransport(server->port()));
        try {
            bare.connect(RFBCredentialsNone{}, RemoteImageQuality::crisp, connectTimeout);
            ADD_FAILURE() << "connected without a password";
        } catch (const RFBError& e) {
            // Connecting with no credentials to a server that asks for a password fails with
            // missingCredentials naming the kind of password needed.
            EXPECT_EQ(e, RFBError::missingCredentials("VNC Password"));
        }
    }
}

// One connected client on Xvnc without authentication, its first update received.
class RFBClientRealServerXvnc : public ::testing::Test {
protected:
    // If SetUp skips, TearDown still runs with a null client, which is why TearDown checks client
    // first.
    void SetUp() override {
        std::string whyNot;
        server = startServer(VNCServerKind::xvnc, "", whyNot);
        if (!server) {
            GTEST_SKIP() << whyNot;
        }
        client = std::make_unique<RFBClient>(tcpTransport(server->port()));
        client->connect(RFBCredentialsNone{}, RemoteImageQuality::crisp, connectTimeout);
        // Each test starts from a connected client that has already painted its first update.
        ASSERT_TRUE(awaitEvent<RemoteSessionFramebufferUpdated>(*client));
    }
    void TearDown() override {
        if (client) {
            client->disconnect();
        }
    }

    std::unique_ptr<VNCTestServer> server;
    std::unique_ptr<RFBClient> client;
};

TEST_F(RFBClientRealServerXvnc, DesktopResizeArrivesAsDesktopSize) {
    const auto resize = server->runOnDisplay({"xrandr", "--fb", "800x600"});
    if (resize.exitCode != 0) {
        GTEST_SKIP() << "xrandr cannot resize this server";
    }
    const auto resized = awaitEvent<RemoteSessionDesktopResized>(*client);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, 800);
    EXPECT_EQ(resized->height, 600);
    // By the time the resize event is seen, the framebuffer already has the new size.
    EXPECT_EQ(client->framebuffer()->dimensions(), (FramebufferDimensions{800, 600}));
    drawPattern(*server);
    // A fresh screenshot is needed because the resize changed the screen's size.
    expectShowsScreen(*client, server->screenshot());
    EXPECT_EQ(client->currentMetrics().width, 800);
}

TEST_F(RFBClientRealServerXvnc, CutTextBothWays) {
    if (!commandAvailable("xclip")) {
        GTEST_SKIP() << "xclip is not installed (scripts/install-deps)";
    }
    // ASCII: the classic message is Latin-1 to the server, while the client sends UTF-8 unconverted.
    const std::string toServer = "from the client";
    client->sendClientCutText(toServer);
    std::string seen;
    EXPECT_TRUE(eventually([&] {
        seen = server->runOnDisplay({"xclip", "-o", "-selection", "clipboard"}).output;
        return seen == toServer;
    })) << seen;

    const std::string fromServer = "from the server";
    const auto input = server->directory() / "clip.txt";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before xclip reads it.
    std::ofstream(input) << fromServer;
    // Once xclip owns the clipboard on the display, the server sends its content to the client as
    // ServerCutText, awaited next.
    server->startOnDisplay({"xclip", "-quiet", "-selection", "clipboard", "-i", input.string()}, "xclip.log");
    const auto received = awaitEvent<RemoteSessionServerCutText>(*client);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->text, fromServer);
}
