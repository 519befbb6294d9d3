/*
 * Tests a loopback HTTP hook server that turns each request it accepts into an alert item handed
 * to a callback, and answers every accepted request with one fixed reply. Raw-socket helpers
 * connect, send a request in timed parts, half-close, and read until the server ends the
 * connection. HookTest starts the server on an ephemeral port and gathers alerts under a mutex.
 * TearDown stops the server before those members are destroyed. The cases cover how title, body
 * and source are chosen, the byte cap and time limit, 100 Continue, dropping browser-style
 * requests, bounded concurrent connections, one-at-a-time alert delivery, and real clients run as
 * child processes. A dropped request shows up as an empty answer and no new alert.
 */
#include "LumarestConnect/LocalAgentHookServer.hpp"

#include "Support/Uuid.hpp"
#include "Transport/POSIXTCPListener.hpp"

#include "TestSupport/TestProcess.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace lumarest;
using namespace lumarest::testing;

namespace {

// A 20-second receive limit on client sockets. A test whose server never answers then gets recv
// returning -1 instead of blocking forever.
constexpr timeval clientTimeout{20, 0};

// Records a non-fatal gtest failure and returns -1 if the socket or the connect fails. Callers
// either check for a negative result or assert on it. SOCK_CLOEXEC keeps the descriptor out of any
// program the client tests start.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // fd is checked before connect is tried, so a failed socket() never reaches connect. A socket
    // that was created but did not connect is closed here.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to the hook";
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &clientTimeout, sizeof clientTimeout);
    return fd;
}

// Everything the server sends until it closes or resets the connection.
std::string readToEnd(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Stops on 0 (orderly close) or -1 (reset or the 20-second timeout). A timed-out read
    // therefore returns whatever arrived, which the drop tests compare against an empty string.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Failures are the hook closing early, which the answer shows.
void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a send on a connection the hook has already closed fail with EPIPE.
        // Without it, the send would raise SIGPIPE and end the whole test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Sends the parts with a pause between them, ends the stream and returns the answer.
std::string sendParts(std::uint16_t port, const std::vector<std::string>& parts,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(300)) {
    // A failed connect has already been reported by connectTo. The empty answer just lets the
    // caller's comparison fail as well.
    const int fd = connectTo(port);
    if (fd < 0) {
        return {};
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            // The pause comes only between parts, so a single-part request is sent at once. For
            // example, three parts take about 600 ms with the default pause.
            std::this_thread::sleep_for(pause);
        }
        sendAll(fd, parts[i]);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer = readToEnd(fd);
    ::close(fd);
    return answer;
}

std::string sendRequest(std::uint16_t port, const std::string& request) { return sendParts(port, {request}); }

// Content-Length is whatever the caller passes and need not match what is actually sent. For
// example, head(100) followed by 11 bytes models a body cut short. Each extra header must end in
// CRLF; the final CRLF added after them is the blank line.
std::string head(std::size_t contentLength, std::string_view extraHeaders = {}) {
    return "POST /notify HTTP/1.1\r\nHost: 127.0.0.1:5941\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(contentLength) + "\r\n" + std::string(extraHeaders) + "\r\n";
}

// A request whose length matches its body; post("hello") gives Content-Length: 5.
std::string post(std::string_view body) { return head(body.size()) + std::string(body); }

std::size_t openDescriptorCount() {
    // Counts the entries in /proc/self/fd, so it works only on Linux. The iterator's own directory
    // handle is counted on every call, so differences between calls are unaffected.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Whether this process still holds the hook's end of a client's connection.
bool hookEndIsOpen(int clientFd) {
    // The hook runs in this process, so its accepted socket appears among this process's
    // descriptors. That socket's peer port equals the client's local port found here.
    sockaddr_in client{};
    socklen_t size = sizeof client;
    if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &size) != 0) {
        return false;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        sockaddr_in peer{};
        size = sizeof peer;
        // getpeername fails for descriptors that are not connected sockets, so those are skipped.
        // Only the port is compared, which is enough because every connection here is on loopback.
        if (::getpeername(std::stoi(entry.path().filename()), reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == client.sin_port) {
            return true;
        }
    }
    return false;
}

// Concatenates count copies of piece, e.g. repeated("ab", 3) gives "ababab". A count of 0 gives an
// empty string.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

// Each test gets a fresh server on an ephemeral port, so alert counts start at zero.
class HookTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback runs on the hook's threads, so every access to alerts goes through mutex.
        ASSERT_TRUE(hook.start([this](const AgentAlertItem& item) {
            std::lock_guard lock(mutex);
            alerts.push_back(item);
        }));
        // Port 0 asks the system for a free port; after a successful start, boundPort reports the
        // real one.
        ASSERT_NE(hook.boundPort(), 0);
    }

    // Before the members the handler uses go.
    void TearDown() override { hook.stop(); }

    // Returns a copy taken under the lock, so callers can inspect it while the hook keeps adding
    // alerts.
    std::vector<AgentAlertItem> received() {
        std::lock_guard lock(mutex);
        return alerts;
    }

    // Members are destroyed in reverse order, so alerts and mutex go before hook. That is why the
    // hook must already be stopped by TearDown.
    LocalAgentHookServer hook{0};
    std::mutex mutex;
    std::vector<AgentAlertItem> alerts;
};

} // namespace

// Each case is one connection and must add exactly one alert. The defaults apply when there is no
// blank line, no body, or fields that are absent, null or empty. A body that is not an object with
// string fields is kept whole as text after trimming. Title, body and source are cut to 80, 240
// and 40 characters, counted as whole characters rather than bytes.
TEST_F(HookTest, RequestsBecomeAlerts) {
    struct Case {
        const char* name;
        std::string request;
        std::string title, body, source;
    };
    const std::string defaultTitle = "AI Agent Alert", defaultBody = "Action needed on your Mac",
                      defaultSource = "Local Hook";
    const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // one character of two scalars
    const std::string plain = repeated("abcdefghij", 30);
    // In "a number title makes it text", the surrounding spaces are trimmed from the body. In
    // "nothing after the blank line", a body of only whitespace falls back to the default.
    const std::vector<Case> cases = {
        {"no blank line", "GET / HTTP/1.1\r\nHost: localhost\r\n", defaultTitle, defaultBody, defaultSource},
        {"nothing after the blank line", "GET / HTTP/1.1\r\n\r\n  \r\n", defaultTitle, defaultBody, defaultSource},
        {"title and body", post(R"({"title":"Agent Ready","body":"Waiting for your review"})"), "Agent Ready",
         "Waiting for your review", defaultSource},
        {"message only", post(R"({"message":"Build finished","source":"CI"})"), defaultTitle, "Build finished", "CI"},
        {"empty body hides message", post(R"({"body":"","message":"not used"})"), defaultTitle, defaultBody,
         defaultSource},
        {"null counts as absent", post(R"({"title":null,"body":null,"message":"m","extra":5})"), defaultTitle, "m",
         defaultSource},
        {"empty title and source keep defaults", post(R"({"title":"","source":"","body":"b"})"), defaultTitle, "b",
         defaultSource},
        {"a number title makes it text", post(R"(  {"title":42,"body":"x"}  )"), defaultTitle,
         R"({"title":42,"body":"x"})", defaultSource},
        {"an array is text", post(R"(["a"])"), defaultTitle, R"(["a"])", defaultSource},
        {"plain text is cut to 240", post(plain), defaultTitle, plain.substr(0, 240), defaultSource},
        {"limits count characters",
         post(R"({"title":")" + repeated(thumbs, 100) + R"(","source":")" + repeated("s", 50) + R"(","body":")" +
              repeated(thumbs, 300) + R"("})"),
         repeated(thumbs, 80), repeated(thumbs, 240), repeated("s", 40)},
        {"only the first blank line separates", "PUT /x HTTP/1.1\r\n\r\nline one\r\n\r\nline two\r\n", defaultTitle,
         "line one\r\n\r\nline two", defaultSource},
        {"invalid UTF-8 is replaced", post("caf\xE9!"), defaultTitle, "caf\xEF\xBF\xBD!", defaultSource},
        {"any method and path", "DELETE /anything\r\n\r\n{\"title\":\"T\"}", "T", defaultBody, defaultSource},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting before each case lets every case check only the single alert it adds.
        const auto before = received().size();
        // Every accepted request gets the same fixed reply, whatever it contained.
        EXPECT_EQ(sendRequest(hook.boundPort(), c.request), LocalAgentHookServer::reply);
        const auto alerts = received();
        ASSERT_EQ(alerts.size(), before + 1);
        EXPECT_EQ(alerts.back().title, c.title);
        EXPECT_EQ(alerts.back().body, c.body);
        EXPECT_EQ(alerts.back().source, c.source);
    }
}

TEST_F(HookTest, ReplyAndAlertIdentity) {
    // Pins the exact size of the fixed reply, so any change to its text shows up here.
    EXPECT_EQ(LocalAgentHookServer::reply.size(), 103u);
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(sendRequest(hook.boundPort(), post("hello")), LocalAgentHookServer::reply);
    const auto first = received().at(0);
    // Parsing the id and printing it back must give the same string, which only holds when the id
    // is already in canonical form.
    EXPECT_EQ(Uuid::fromString(first.id).value().toString(), first.id) << "upper-case canonical UUID";
    // The one-second margin on either side allows for clock granularity around the request.
    EXPECT_GE(first.timestamp, before - std::chrono::seconds(1));
    EXPECT_LE(first.timestamp, std::chrono::system_clock::now() + std::chrono::seconds(1));
    sendRequest(hook.boundPort(), post("hello"));
    // A second identical request must still get a new id.
    EXPECT_NE(received().at(1).id, first.id);
}

TEST_F(HookTest, RequestsAreReadToTheirContentLengthWithinTheCap) {
    constexpr std::size_t cap = LocalAgentHookServer::requestCapBytes;
    // A body of about 20,000 bytes runs far past the cap, so this JSON arrives truncated.
    const std::string json = R"({"title":"Late","body":")" + repeated("b", 20000) + R"("})";
    // A header block ending exactly at the cap: its blank line is the cap's last four bytes.
    const std::string fitting = "GET /" + repeated("u", cap - 18) + " HTTP/1.1\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        bool served;
        std::string title, body;
    };
    // A header block that does not end within the cap is dropped. A body cut off by the cap is
    // still served, as text.
    const std::vector<Case> cases = {
        {"body in later writes",
         {head(40), R"({"title":"Split","body":)", R"("arrives later"})"},
         true,
         "Split",
         "arrives later"},
        {"header block ending at the cap", {fitting}, true, "AI Agent Alert", "Action needed on your Mac"},
        {"a JSON body cut by the cap is text", {post(json)}, true, "AI Agent Alert", json.substr(0, 240)},
        // A page makes its URL long so the headers that give it away lie beyond the cap.
        {"browser headers past the cap",
         {"POST /notify?" + repeated("a", 16400) +
          " HTTP/1.1\r\nHost: 127.0.0.1:5941\r\nOrigin: http://evil.example\r\n"
          "Sec-Fetch-Site: cross-site\r\nContent-Length: 18\r\n\r\n{\"title\":\"evil\"}"},
         false,
         "",
         ""},
        {"100 KB URL",
         {"POST /notify?" + repeated("a", 100000) + " HTTP/1.1\r\nOrigin: null\r\n\r\n{}"},
         false,
         "",
         ""},
        {"header block one byte past the cap",
         {"GET /" + repeated("u", cap - 17) + " HTTP/1.1\r\n\r\n"},
         false,
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = received().size();
        // An accepted request gets the fixed reply; a dropped one gets nothing before the
        // connection ends.
        EXPECT_EQ(sendParts(hook.boundPort(), c.parts), c.served ? std::string(LocalAgentHookServer::reply) : "");
        const auto alerts = received();
        ASSERT_EQ(alerts.size(), before + (c.served ? 1 : 0));
        if (c.served) {
            EXPECT_EQ(alerts.back().title, c.title);
            EXPECT_EQ(alerts.back().body, c.body);
        }
    }
    // "GET /" is 5 bytes and " HTTP/1.1\r\n\r\n" is 13, so 5 + (cap - 18) + 13 = cap. The
    // one-byte-past case uses cap - 17 to reach cap + 1.
    EXPECT_EQ(fitting.size(), cap);
}

// The hook must send its interim answer after headers that carry Expect: 100-continue, and before
// any body has arrived.
TEST_F(HookTest, AClientThatAsksForContinueGetsIt) {
    const int fd = connectTo(hook.boundPort());
    ASSERT_GE(fd, 0);
    const std::string body = R"({"title":"Waited","body":"for 100 Continue"})";
    sendAll(fd, head(body.size(), "Expect: 100-continue\r\n"));
    std::string interim(LocalAgentHookServer::continueReply.size(), '\0');
    // MSG_WAITALL reads exactly the interim answer's length, so none of the final reply is taken
    // here.
    ASSERT_EQ(::recv(fd, interim.data(), interim.size(), MSG_WAITALL), static_cast<ssize_t>(interim.size()));
    EXPECT_EQ(interim, LocalAgentHookServer::continueReply);
    sendAll(fd, body);
    // After the interim answer, the request completes normally and gets the usual reply.
    EXPECT_EQ(readToEnd(fd), LocalAgentHookServer::reply);
    ::close(fd);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].body, "for 100 Continue");
}

TEST_F(HookTest, ARequestCutByTheCapEndsRightAfterItsAnswer) {
    // The client sends past the cap, then reads to the end before it closes.
    const auto connected = std::chrono::steady_clock::now();
    const int fd = connectTo(hook.boundPort());
    ASSERT_GE(fd, 0);
    // The body is 20,000 bytes, far past the cap, and the client never half-closes.
    sendAll(fd, post(repeated("x", 20000)));
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    // A return of 0 means an orderly close. A close with unread request data still queued would
    // instead make recv fail, typically with a reset.
    EXPECT_EQ(n, 0) << "no clean end: " << std::strerror(errno);
    // Its end came with the answer, not after the request's time had run out.
    EXPECT_LT(std::chrono::steady_clock::now() - connected, LocalAgentHookServer::requestTimeout);
    ::close(fd);
    EXPECT_EQ(answer, LocalAgentHookServer::reply);
    // Even though it was cut by the cap, the request still yields one alert.
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(HookTest, TheTimeLimitCoversTheWholeRequest) {
    // Each line comes well within the limit, the whole header block does not.
    std::vector<std::string> trickle = {"POST /notify HTTP/1.1\r\n"};
    // The request line, nine header lines and a final part make 11 parts, so ten 300 ms pauses put
    // the blank line about 3 s after connecting. The test relies on requestTimeout being shorter
    // than that.
    for (int i = 0; i < 9; ++i) {
        trickle.push_back("X-Line: " + std::to_string(i) + "\r\n");
    }
    trickle.push_back("\r\n{\"title\":\"slow\"}");
    EXPECT_EQ(sendParts(hook.boundPort(), trickle), "");
    EXPECT_TRUE(received().empty());

    // Complete headers and part of the body: what arrived in time is the body.
    const int fd = connectTo(hook.boundPort());
    ASSERT_GE(fd, 0);
    // Content-Length promises 100 bytes but only 11 arrive and the client never half-closes. The
    // hook serves them as the body once its time limit runs out.
    sendAll(fd, head(100) + "first words");
    EXPECT_EQ(readToEnd(fd), LocalAgentHookServer::reply);
    ::close(fd);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].body, "first words");
}

TEST_F(HookTest, SilentConnectionsGetNothing) {
    // Closed at once by the client.
    const int quitter = connectTo(hook.boundPort());
    ASSERT_GE(quitter, 0);
    ::close(quitter);
    // Connected but silent: closed by the hook after its receive timeout.
    const int silent = connectTo(hook.boundPort());
    ASSERT_GE(silent, 0);
    // The read returns only when the hook ends the idle connection, and an empty answer shows it
    // was not served.
    EXPECT_EQ(readToEnd(silent), "");
    ::close(silent);
    EXPECT_TRUE(received().empty());
    // The hook still serves.
    EXPECT_EQ(sendRequest(hook.boundPort(), post("after")), LocalAgentHookServer::reply);
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(HookTest, RequestsAWebPageCouldSendAreDropped) {
    struct Case {
        std::string headers;
        bool served;
    };
    const std::vector<Case> cases = {
        {"Host: 127.0.0.1:5941\r\n", true},
        {"Host: 127.0.0.1\r\n", true},
        {"host:   LOCALHOST:5941\r\n", true},
        {"Host: [::1]:5941\r\n", true},
        {"Host: [::1]\r\n", true},
        {"User-Agent: curl/8\r\n", true},
        {"Host: 127.0.0.1:5941\r\nOrigin: https://example.com\r\n", false},
        {"Host: 127.0.0.1:5941\r\norigin: null\r\n", false},
        // Other clients send these too (fetch() outside a browser, for one).
        {"Host: 127.0.0.1:5941\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", true},
        {"Host: 127.0.0.1:5941\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", true},
        {"Host: 127.0.0.1:5941\r\nSec-Fetch-Mode: no-cors\r\nsec-fetch-site: cross-site\r\n", false},
        {"Host: 127.0.0.1:5941\r\nSec-Fetch-Site: same-site\r\n", false},
        {"Host: 127.0.0.1:5941\r\nSec-Fetch-Site: same-origin\r\n", false},
        {"Host: 127.0.0.1:5941\r\nSec-Fetch-Site:\r\n", false},
        {"Host: evil.example:5941\r\n", false},
        {"Host: 127.0.0.1.evil.example\r\n", false},
        {"Host: localhost:59x1\r\n", false},
        {"Host: \r\n", false},
        {"Host: localhost\r\nHost: attacker\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        const auto before = received().size();
        const std::string answer =
            sendRequest(hook.boundPort(), "POST /notify HTTP/1.1\r\n" + c.headers + "\r\n{\"title\":\"from page\"}");
        // A dropped request gets no answer at all and adds no alert.
        EXPECT_EQ(answer, c.served ? std::string(LocalAgentHookServer::reply) : std::string());
        EXPECT_EQ(received().size(), before + (c.served ? 1 : 0));
    }
    // The same words in the body are just text.
    EXPECT_EQ(sendRequest(hook.boundPort(), "POST / HTTP/1.1\r\n\r\nOrigin: x\r\nSec-Fetch-Mode: cors"),
              LocalAgentHookServer::reply);
}

TEST_F(HookTest, SilentClientsDoNotHoldUpAGoodOne) {
    const std::size_t descriptorsBefore = openDescriptorCount();
    std::vector<int> silent;
    const auto firstConnected = std::chrono::steady_clock::now();
    // Opens 200 connections that never send anything, which is more than maxConcurrentConnections.
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(hook.boundPort());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // The hook takes them all in and closes the oldest as newer ones come,
    // however long taking in 200 connections takes on this machine.
    const auto ended = [](int fd) {
        char byte;
        // With MSG_PEEK and MSG_DONTWAIT, recv returns 0 only on an orderly close by the hook. An
        // open idle connection gives -1 right away, so polling consumes nothing and never blocks.
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    };
    const auto endedBySilentClients = [&] { return std::count_if(silent.begin(), silent.end(), ended); };
    std::optional<std::chrono::steady_clock::time_point> firstEnded;
    // Succeeds once at least 200 minus maxConcurrentConnections connections have been closed by
    // the hook.
    ASSERT_TRUE(waitUntil([&] {
        // Records the moment the oldest connection ended, the first time a poll sees it closed.
        if (!firstEnded && ended(silent.front()))
            firstEnded = std::chrono::steady_clock::now();
        return endedBySilentClients() >=
               static_cast<std::ptrdiff_t>(silent.size() - LocalAgentHookServer::maxConcurrentConnections);
    })) << endedBySilentClients()
        << " of " << silent.size() << " closed by the hook";
    // The first one taken in made room for newer ones within a few dozen
    // connections, not when its time ran out.
    ASSERT_TRUE(firstEnded.has_value()) << "the oldest is still open";
    // Closing the oldest must come from newer connections needing room, well before its own time
    // limit would end it.
    EXPECT_LT(*firstEnded - firstConnected, LocalAgentHookServer::requestTimeout);
    // Only a bounded number of them are kept open on the hook's side, long
    // before any idle client's time runs out: each holds its socket and the
    // descriptor that wakes its receive, and the listener keeps one wake
    // descriptor ready for the next connection.
    EXPECT_TRUE(waitUntil(
        [&] {
            // The bound is this process's descriptors before, plus the 200 client sockets, plus
            // two per live hook connection, plus one wake descriptor kept by the listener.
            return openDescriptorCount() <=
                   descriptorsBefore + silent.size() + 2 * LocalAgentHookServer::maxConcurrentConnections + 1;
        },
        std::chrono::milliseconds(1000)))
        << openDescriptorCount() - descriptorsBefore - silent.size() << " open on the hook's side";
    // Served in its own round trip; held up, it would wait for an idle
    // client's time to run out.
    const auto start = std::chrono::steady_clock::now();
    // The live request must be served even though many idle connections are still open on the
    // client's side.
    EXPECT_EQ(sendRequest(hook.boundPort(), post("I am ready")), LocalAgentHookServer::reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, LocalAgentHookServer::requestTimeout);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].body, "I am ready");
    for (int fd : silent) {
        ::close(fd);
    }
}

// The handler blocks on the first alert until released, while requests 2 to 5 arrive 300 ms apart.
// The recorded order shows delivery by arrival, and mostInside of 1 shows that no two handler
// calls overlapped.
TEST(LocalAgentHookServer, AlertsGoOutOneAtATimeInArrivalOrder) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int inside = 0, mostInside = 0;
    std::vector<std::string> order;
    LocalAgentHookServer hook(0);
    ASSERT_TRUE(hook.start([&](const AgentAlertItem& item) {
        std::unique_lock lock(mutex);
        // inside counts the calls currently in the handler; mostInside keeps the highest value
        // seen.
        mostInside = std::max(mostInside, ++inside);
        order.push_back(item.title);
        changed.notify_all();
        // The first alert holds the turn until the others have arrived.
        changed.wait(lock, [&] { return released; });
        --inside;
    }));
    std::vector<std::future<std::string>> answers;
    const auto postTitled = [&](int n) {
        // Each request runs on its own thread because its answer may not come while the first
        // alert is held. The port is captured by value.
        answers.push_back(std::async(std::launch::async, [port = hook.boundPort(), n] {
            return sendRequest(port, post(R"({"title":")" + std::to_string(n) + R"("})"));
        }));
    };
    postTitled(1);
    {
        std::unique_lock lock(mutex);
        // Sending the others only after alert 1 is inside the handler makes "1" certain to come
        // first.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return order.size() == 1; }));
    }
    for (int n = 2; n <= 5; ++n) {
        postTitled(n);
        // The 300 ms gaps give each request a clearly separate arrival time.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    {
        std::lock_guard lock(mutex);
        // Set under the lock so the handler waiting on the condition sees it when notified.
        released = true;
    }
    changed.notify_all();
    for (auto& answer : answers) {
        // Every request gets the fixed reply once the first alert is released.
        EXPECT_EQ(answer.get(), LocalAgentHookServer::reply);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(mostInside, 1);
}

TEST(LocalAgentHookServer, ASlowCloseHoldsUpNoOtherConnection) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inAlert = false, released = false;
    LocalAgentHookServer hook(0);
    ASSERT_TRUE(hook.start([&](const AgentAlertItem&) {
        std::unique_lock lock(mutex);
        inAlert = true;
        changed.notify_all();
        // The 20-second bound lets the test end even if release never comes.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    }));
    const std::uint16_t port = hook.boundPort();
    // Had 100 Continue, then neither reads nor closes: closing its
    // connection waits for it (see GracefulClose).
    const int slow = connectTo(port);
    ASSERT_GE(slow, 0);
    const std::string body = R"({"title":"slow"})";
    // The slow client waits for 100 Continue, sends its body, and then neither reads nor closes.
    sendAll(slow, head(body.size(), "Expect: 100-continue\r\n"));
    std::string interim(LocalAgentHookServer::continueReply.size(), '\0');
    ASSERT_EQ(::recv(slow, interim.data(), interim.size(), MSG_WAITALL), static_cast<ssize_t>(interim.size()));
    sendAll(slow, body);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inAlert; }));
    }
    // Stopping while its alert goes out ends it: the client sees the end at
    // once, and its connection's thread closes it once the alert is out.
    auto stopped = std::async(std::launch::async, [&] { hook.stop(); });
    char byte;
    // The client sees the end at once, while its alert is still held inside the handler.
    EXPECT_EQ(::recv(slow, &byte, 1, 0), 0);
    // A client arriving meanwhile is turned away without waiting for that close.
    const int late = connectTo(port);
    ASSERT_GE(late, 0);
    // The late connection is accepted and then closed straight away with no answer.
    EXPECT_EQ(::recv(late, &byte, 1, 0), 0);
    // The hook's end of the slow connection must still be open, which shows the late client was
    // not made to wait for it.
    EXPECT_TRUE(hookEndIsOpen(slow)) << "the late client was turned away only after the slow close ended";
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // Waits for stop to finish, which it can do once the alert has been released.
    stopped.get();
    ::close(late);
    ::close(slow);
}

// Real HTTP clients, each run as its own program against the hook.
class HookClientsTest : public HookTest {
protected:
    struct Case {
        const char* name;
        QStringList arguments; // "{url}" and "{port}" are filled in
        std::string title, body;
    };

    // The whole test is skipped when the program is not installed. The default expected output is
    // the status followed by the reply body, as the Python and Node scripts print it.
    void runCases(const char* program, const std::vector<Case>& cases,
                  const std::string& expectedOutput = "200 {\"ok\":true}\r\n") {
        const auto path = findProgram(program);
        if (!path) {
            GTEST_SKIP() << program << " is not installed";
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            QStringList arguments = c.arguments;
            // "{url}" becomes the hook's /notify address on its bound port; "{port}" becomes just
            // the port number.
            arguments.replaceInStrings("{url}", QStringLiteral("http://127.0.0.1:%1/notify").arg(hook.boundPort()));
            arguments.replaceInStrings("{port}", QString::number(hook.boundPort()));
            const auto before = received().size();
            // Each case runs the program once and expects exactly one new alert from it.
            const RunResult result = runProgram(*path, arguments);
            EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
            EXPECT_EQ(result.standardOutput.toStdString(), expectedOutput);
            const auto alerts = received();
            ASSERT_EQ(alerts.size(), before + 1);
            EXPECT_EQ(alerts.back().title, c.title);
            EXPECT_EQ(alerts.back().body, c.body);
        }
    }
};

TEST_F(HookClientsTest, Curl) {
    const QString big = QString::fromStdString(R"({"title":"Big","body":")" + repeated("c", 3000) + R"("})");
    const QString huge = QString::fromStdString(R"({"title":"Huge","body":")" + repeated("h", 20000) + R"("})");
    // -w prints the status code after the body, which is why curl's expected output puts 200 last.
    const QStringList common = {"-sS", "-w", "%{http_code}", "-H", "Content-Type: application/json", "-d"};
    runCases(
        "curl",
        {
            {"small body", common + QStringList{R"({"title":"Agent Ready","body":"Waiting"})", "{url}"}, "Agent Ready",
             "Waiting"},
            // curl asks for 100 Continue before a large body, and here waits for it.
            {"body after 100 Continue", QStringList{"--expect100-timeout", "60"} + common + QStringList{big, "{url}"},
             "Big", repeated("c", 240)},
            {"body beyond the cap", common + QStringList{huge, "{url}"}, "AI Agent Alert",
             huge.left(240).toStdString()},
        },
        "{\"ok\":true}\r\n200");
}

TEST_F(HookClientsTest, Python) {
    const QString urllib = QStringLiteral(
        "import sys, urllib.request\n"
        "request = urllib.request.Request(sys.argv[1], data=b'{\"title\":\"From urllib\",\"body\":\"ok\"}',\n"
        "                                 headers={'Content-Type': 'application/json'})\n"
        "with urllib.request.urlopen(request, timeout=20) as answer:\n"
        "    print(answer.status, answer.read().decode(), end='')\n");
    // The body goes out in a write of its own, a moment after the headers.
    const QString httpClient =
        QStringLiteral("import sys, time, http.client\n"
                       "body = b'{\"title\":\"From http.client\",\"body\":\"split\"}'\n"
                       "connection = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                       "connection.putrequest('POST', '/notify')\n"
                       "connection.putheader('Content-Type', 'application/json')\n"
                       "connection.putheader('Content-Length', str(len(body)))\n"
                       "connection.endheaders()\n"
                       "time.sleep(0.3)\n"
                       "connection.send(body)\n"
                       "answer = connection.getresponse()\n"
                       "print(answer.status, answer.read().decode(), end='')\n");
    // urllib gets the full URL. The http.client script is given only the port and builds its own
    // connection to 127.0.0.1.
    runCases("python3", {
                            {"urllib", {"-c", urllib, "{url}"}, "From urllib", "ok"},
                            {"http.client", {"-c", httpClient, "{port}"}, "From http.client", "split"},
                        });
}

TEST_F(HookClientsTest, Node) {
    // Node's fetch() sends Sec-Fetch-Mode: cors, like a browser, but no Origin.
    const QString fetch =
        QStringLiteral("fetch(process.argv[1], {method: 'POST', headers: {'Content-Type': 'application/json'},\n"
                       "                        body: JSON.stringify({title: 'From fetch', body: 'ok'})})\n"
                       "  .then(async answer => process.stdout.write(answer.status + ' ' + await answer.text()))\n"
                       "  .catch(error => { console.error(error); process.exit(1); });\n");
    const QString request = QStringLiteral(
        "const http = require('http');\n"
        "const post = http.request(process.argv[1], {method: 'POST', headers: {'Content-Type': 'application/json'}},\n"
        "  answer => { let text = ''; answer.on('data', chunk => text += chunk);\n"
        "              answer.on('end', () => process.stdout.write(answer.statusCode + ' ' + text)); });\n"
        "post.on('error', error => { console.error(error); process.exit(1); });\n"
        "post.end(JSON.stringify({title: 'From http.request', message: 'ok'}));\n");
    // The http.request script sends message with no body, so "ok" becomes the body.
    runCases("node", {
                         {"fetch", {"-e", fetch, "{url}"}, "From fetch", "ok"},
                         {"http.request", {"-e", request, "{url}"}, "From http.request", "ok"},
                     });
}

namespace {

// Serves one page at "/" on a loopback port of its own and notes every other
// path asked for.
class PageServer {
public:
    // The listener binds an ephemeral loopback port. Each accepted connection is kept and served
    // on its own thread.
    explicit PageServer(std::string page) : page_(std::move(page)), listener_(0, POSIXTCPListener::Address::loopback) {
        listener_.start([this](std::shared_ptr<POSIXByteTransport> transport) {
            std::lock_guard lock(mutex_);
            connections_.push_back(transport);
            threads_.emplace_back([this, transport] { serve(*transport); });
        });
    }
    ~PageServer() {
        // Stopping the listener first means no new connections can join the lists while they are
        // torn down.
        listener_.stop();
        std::vector<std::shared_ptr<POSIXByteTransport>> connections;
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // The lists are swapped out under the lock, and the joins run without it. A thread
            // that finishes its serve still has to take mutex_, so joining while holding it could
            // deadlock.
            connections.swap(connections_);
            threads.swap(threads_);
        }
        for (const auto& connection : connections) {
            // Closing each transport ends a receive still waiting on it, so its thread can return
            // and be joined.
            connection->close();
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    std::uint16_t port() const { return listener_.port(); }

    // Returns true as soon as the path has been recorded, or false once the deadline passes
    // without it.
    bool waitForPath(const std::string& path, std::chrono::seconds deadline) {
        std::unique_lock lock(mutex_);
        return asked_.wait_for(lock, deadline,
                               [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
    }

private:
    void serve(POSIXByteTransport& transport) {
        std::string request;
        try {
            // Reads until the end of the header block, allowing up to 30 seconds for each chunk. A
            // transport error leaves without recording anything.
            while (request.find("\r\n\r\n") == std::string::npos) {
                Bytes chunk(4096);
                // receiveSome returns the number of bytes read, and the buffer is shrunk to match.
                chunk.resize(transport.receiveSome(chunk, std::chrono::seconds(30)));
                request.append(chunk.begin(), chunk.end());
            }
        } catch (const TransportError&) {
            return;
        }
        // The path is the text between the first and second spaces of the request line. For
        // example, "GET /fetch-done HTTP/1.1" gives "/fetch-done".
        const std::size_t pathStart = request.find(' ') + 1;
        const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
        const std::string answer =
            path == "/"
                ? "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page_.size()) +
                      "\r\nConnection: close\r\n\r\n" + page_
                : "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        try {
            transport.send(ByteView(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
        } catch (const TransportError&) {
        }
        transport.close();
        std::lock_guard lock(mutex_);
        // Recorded only after the answer has been sent and the connection closed.
        paths_.push_back(path);
        asked_.notify_all();
    }

    const std::string page_;
    POSIXTCPListener listener_;
    std::mutex mutex_;
    std::condition_variable asked_;
    std::vector<std::string> paths_;
    std::vector<std::shared_ptr<POSIXByteTransport>> connections_;
    std::vector<std::thread> threads_;
};

} // namespace

// The page tries two things: a no-cors fetch() to the hook, and a text/plain form posted into a
// frame. The form encodes its single field as name=value, giving a body that reads as a JSON
// object. Both come with browser headers, so neither may raise an alert.
TEST_F(HookClientsTest, APageInChromiumCannotPost) {
    const auto chromium = findProgram("chromium");
    if (!chromium) {
        GTEST_SKIP() << "chromium is not installed";
    }
    const std::string hookURL = "http://127.0.0.1:" + std::to_string(hook.boundPort()) + "/notify";
    // A fetch() in no-cors mode, then a form posted into a frame; the page
    // reports each step back to its own server once the browser is done with it.
    PageServer pages(R"(<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="form" method="POST" action=")" +
                     hookURL + R"(" enctype="text/plain" target="sink">
<input type="hidden" name='{"title":"From a form","x":"' value='"}'></form>
<script>
(async () => {
  try {
    await fetch(")" + hookURL +
                     R"(", {method: "POST", mode: "no-cors",
      headers: {"Content-Type": "text/plain"}, body: '{"title":"From fetch"}'});
  } catch (error) {}
  await fetch("/fetch-done");
  document.querySelector("iframe").onload = () => fetch("/form-done");
  document.getElementById("form").submit();
})();
</script></body></html>)");
    // A fresh temporary profile keeps runs from sharing browser state.
    QTemporaryDir profile;
    ASSERT_TRUE(profile.isValid());
    QProcess browser;
    browser.setStandardOutputFile(QProcess::nullDevice());
    browser.setStandardErrorFile(QProcess::nullDevice());
    startChildProcess(browser, *chromium,
                      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--user-data-dir=" + profile.path(), QStringLiteral("http://127.0.0.1:%1/").arg(pages.port())});
    // 120 seconds allows for the browser starting up before the page's first report.
    const bool fetched = pages.waitForPath("/fetch-done", std::chrono::seconds(120));
    // The form report is waited for only if the fetch finished, since the page submits the form
    // after its fetch.
    const bool formPosted = fetched && pages.waitForPath("/form-done", std::chrono::seconds(60));
    stopProcess(browser);
    EXPECT_TRUE(fetched) << "the page's fetch() did not finish";
    EXPECT_TRUE(formPosted) << "the page's form did not finish";
    // received().front() is evaluated only when the expectation fails, which means the list is not
    // empty.
    EXPECT_TRUE(received().empty()) << received().front().title;

    // The hook is still there for other clients.
    EXPECT_EQ(sendRequest(hook.boundPort(), post("after the page")), LocalAgentHookServer::reply);
}

TEST(LocalAgentHookServer, StartStopAndATakenPort) {
    LocalAgentHookServer first(0);
    // Before start, boundPort reports 0.
    EXPECT_EQ(first.boundPort(), 0);
    first.stop(); // not started: nothing
    // An empty callback is accepted.
    ASSERT_TRUE(first.start({}));
    const std::uint16_t port = first.boundPort();

    LocalAgentHookServer second(port);
    // Starting on a port already in use fails, and the server then reports 0.
    EXPECT_FALSE(second.start({}));
    EXPECT_EQ(second.boundPort(), 0);

    first.stop();
    EXPECT_EQ(first.boundPort(), 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After stop, nothing listens on the port any more, so connect must be refused.
    EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << "still listening";
    ::close(fd);

    // Restarting takes the port again and serves; no callback is fine.
    ASSERT_TRUE(second.start({}));
    // The server that failed before can start on the freed port and serves, even with no callback.
    EXPECT_EQ(sendRequest(port, post("x")), LocalAgentHookServer::reply);
}
