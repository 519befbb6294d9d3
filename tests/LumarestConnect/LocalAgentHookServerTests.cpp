#include "LumarestConnect/LocalAgentHookServer.hpp"

#include "Support/Uuid.hpp"

#include "TestSupport/TestProcess.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using namespace lumarest;
using namespace lumarest::testing;

namespace {

constexpr timeval clientTimeout{20, 0};

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// Everything the server sends until it closes.
std::string readToEnd(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0) << "the hook did not close the connection";
    return out;
}

// Sends a whole request in one write and returns the answer.
std::string sendRequest(std::uint16_t port, std::string_view request) {
    const int fd = connectTo(port);
    if (fd < 0) {
        return {};
    }
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer = readToEnd(fd);
    ::close(fd);
    return answer;
}

std::string post(std::string_view body) {
    return "POST /notify HTTP/1.1\r\nHost: 127.0.0.1:5941\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

class HookTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hook.start([this](const AgentAlertItem& item) {
            std::lock_guard lock(mutex);
            alerts.push_back(item);
        }));
        ASSERT_NE(hook.boundPort(), 0);
    }

    std::vector<AgentAlertItem> received() {
        std::lock_guard lock(mutex);
        return alerts;
    }

    LocalAgentHookServer hook{0};
    std::mutex mutex;
    std::vector<AgentAlertItem> alerts;
};

} // namespace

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
        const auto before = received().size();
        EXPECT_EQ(sendRequest(hook.boundPort(), c.request), LocalAgentHookServer::reply);
        const auto alerts = received();
        ASSERT_EQ(alerts.size(), before + 1);
        EXPECT_EQ(alerts.back().title, c.title);
        EXPECT_EQ(alerts.back().body, c.body);
        EXPECT_EQ(alerts.back().source, c.source);
    }
}

TEST_F(HookTest, ReplyAndAlertIdentity) {
    EXPECT_EQ(LocalAgentHookServer::reply.size(), 103u);
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(sendRequest(hook.boundPort(), post("hello")), LocalAgentHookServer::reply);
    const auto first = received().at(0);
    EXPECT_EQ(Uuid::fromString(first.id).value().toString(), first.id) << "upper-case canonical UUID";
    EXPECT_GE(first.timestamp, before - std::chrono::seconds(1));
    EXPECT_LE(first.timestamp, std::chrono::system_clock::now() + std::chrono::seconds(1));
    sendRequest(hook.boundPort(), post("hello"));
    EXPECT_NE(received().at(1).id, first.id);
}

TEST_F(HookTest, OnlyTheFirst16384BytesCount) {
    // The blank line lies beyond the one read, so the body is never seen.
    const std::string request =
        "POST / HTTP/1.1\r\nX-Padding: " + repeated("p", 17000) + "\r\n\r\n{\"title\":\"late\",\"body\":\"late\"}";
    const int fd = connectTo(hook.boundPort());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The unread rest may turn the close into a reset; either way the answer was sent first or not at all.
    char buffer[256];
    (void)::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].title, "AI Agent Alert");
    EXPECT_EQ(received()[0].body, "Action needed on your Mac");
}

TEST_F(HookTest, SilentConnectionsGetNothing) {
    // Closed at once by the client.
    const int quitter = connectTo(hook.boundPort());
    ASSERT_GE(quitter, 0);
    ::close(quitter);
    // Connected but silent: closed by the hook after its receive timeout.
    const int silent = connectTo(hook.boundPort());
    ASSERT_GE(silent, 0);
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
        {"Host: 127.0.0.1:5941\r\nSec-Fetch-Mode: no-cors\r\n", false},
        {"Host: 127.0.0.1:5941\r\nsec-fetch-site: cross-site\r\n", false},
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
        EXPECT_EQ(answer, c.served ? std::string(LocalAgentHookServer::reply) : std::string());
        EXPECT_EQ(received().size(), before + (c.served ? 1 : 0));
    }
    // The same words in the body are just text.
    EXPECT_EQ(sendRequest(hook.boundPort(), "POST / HTTP/1.1\r\n\r\nOrigin: x\r\nSec-Fetch-Mode: cors"),
              LocalAgentHookServer::reply);
}

TEST_F(HookTest, CurlPostsAnAlert) {
    const auto curl = findProgram("curl");
    if (!curl) {
        GTEST_SKIP() << "curl is not installed";
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/notify").arg(hook.boundPort());
    const RunResult result =
        runProgram(*curl, {"-sS", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                           R"({"title":"Agent Ready","body":"Waiting for your review","source":"Script"})", url});
    EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    EXPECT_EQ(result.standardOutput.toStdString(), "{\"ok\":true}\r\n");
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].title, "Agent Ready");
    EXPECT_EQ(received()[0].body, "Waiting for your review");
    EXPECT_EQ(received()[0].source, "Script");
}

TEST(LocalAgentHookServer, StartStopAndATakenPort) {
    LocalAgentHookServer first(0);
    EXPECT_EQ(first.boundPort(), 0);
    first.stop(); // not started: nothing
    ASSERT_TRUE(first.start({}));
    const std::uint16_t port = first.boundPort();

    LocalAgentHookServer second(port);
    EXPECT_FALSE(second.start({}));
    EXPECT_EQ(second.boundPort(), 0);

    first.stop();
    EXPECT_EQ(first.boundPort(), 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << "still listening";
    ::close(fd);

    // Restarting takes the port again and serves; no callback is fine.
    ASSERT_TRUE(second.start({}));
    EXPECT_EQ(sendRequest(port, post("x")), LocalAgentHookServer::reply);
}
