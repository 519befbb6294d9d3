/*
 * Exercises NWByteTransport against local peers that run on their own threads: endpoint checks and
 * connect failures, exact and partial receives, timeouts, close and cancellation, failures that
 * poison the connection, socket options, send ordering and TLS verification. Each test starts a
 * peer (usually a ScriptedPeer whose lambda drives the accepted socket, sometimes through a TLS
 * server session), builds a transport from a configuration, connects, exchanges bytes and closes.
 * failureOf turns a thrown TransportError into a value to compare. Promises shared between the
 * test and the peer thread fix the order of events, and blocking calls run through std::async so
 * close() can be issued from the test thread while they wait.
 */
#include "Transport/NWByteTransport.hpp"

#include "FailingAllocations.hpp"
#include "TCPTestPeers.hpp"
#include "TLSTestPeer.hpp"
#include "Transport/TransportTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <random>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

// Generous bound for connects that are expected to succeed, so a broken connect fails the test
// instead of stalling it.
constexpr auto kConnect = 10s;

// Configuration with the TLS switch (third entry) off. The last entry is the TCP no-delay setting
// that SocketOptionsFollowTheConfiguration reads back from the socket.
NWTransportConfiguration plain(std::uint16_t port, bool noDelay = true) {
    return {"127.0.0.1", port, false, false, noDelay};
}

// Shared ownership lets background lambdas capture the transport. A failing connect throws out of
// the calling test.
std::shared_ptr<NWByteTransport> connectedTo(std::uint16_t port) {
    auto transport = std::make_shared<NWByteTransport>(plain(port));
    transport->connect(kConnect);
    return transport;
}

// std::launch::async forces a new thread, so a blocking call runs while the test thread goes on.
// The returned future's destructor waits for that thread, which is why tests close the transport
// when an operation hangs.
template <class Operation> auto inBackground(Operation operation) {
    return std::async(std::launch::async, std::move(operation));
}

// The loop runs twice. In the first pass nothing was ever connected; at the end of that pass it
// connects and closes, so the second pass checks the closed state. In both states every call fails
// with connectionClosed, except sendImmediately, which neither throws nor reports anything.
TEST(NWByteTransport, BeforeConnectAndAfterCloseNothingWorks) {
    ScriptedPeer peer([](int fd) { readUpTo(fd, 1); });
    NWByteTransport transport(plain(peer.port()));
    const Bytes none;
    std::uint8_t buffer[4];
    const auto closed = TransportError::connectionClosed();
    for (const char* stage : {"never connected", "closed"}) {
        SCOPED_TRACE(stage);
        EXPECT_EQ(failureOf([&] { transport.send(viewOf("x")); }), closed);
        EXPECT_EQ(failureOf([&] { transport.send(none); }), closed);
        // Even zero-byte receives fail here, while a connected transport returns empty for them:
        // the state is checked before the count.
        EXPECT_EQ(failureOf([&] { transport.receiveExact(0, {}); }), closed);
        EXPECT_EQ(failureOf([&] { transport.receiveExact(1, 1s); }), closed);
        EXPECT_EQ(failureOf([&] { transport.receiveSome(std::span(buffer, 0), {}); }), closed);
        transport.sendImmediately(bytesFromString("dropped"));
        if (std::string(stage) == "never connected") {
            // Closing twice in a row must be harmless.
            transport.connect(kConnect);
            transport.close();
            transport.close();
        }
    }
    // Once closed, a transport does not reconnect: connect reports cancelled.
    EXPECT_EQ(failureOf([&] { transport.connect(kConnect); }), TransportError::cancelled());
}

// Each bad endpoint is rejected inside connect with invalidEndpoint and an exact message, before
// any network work.
TEST(NWByteTransport, BadEndpointsAreRefusedBeforeConnecting) {
    const struct {
        std::string host;
        std::uint16_t port;
        std::string description;
    } cases[] = {
        {"127.0.0.1", 0, "Invalid endpoint: Invalid port 0"},
        {"", 5900, "Invalid endpoint: Empty host name"},
        {std::string("local\0host", 10), 5900, "Invalid endpoint: Host name contains a NUL character"},
        {std::string(254, 'a'), 5900, "Invalid endpoint: Host name of 254 bytes is longer than 253"},
    };
    // The NUL case is built with an explicit length, since a plain literal would stop at the NUL.
    // The 254-byte name is one byte over the limit the message names.
    for (const auto& c : cases) {
        NWByteTransport transport({c.host, c.port, false, false, true});
        const auto failure = failureOf([&] { transport.connect(kConnect); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), TransportError::Kind::invalidEndpoint);
        EXPECT_EQ(failure->description(), c.description);
    }
}

TEST(NWByteTransport, UnreachableHostsFailWithTheReason) {
    // The listener is opened and destroyed in an inner scope, so its port was free a moment ago
    // and a connect to it should be refused.
    int freePort;
    {
        TestListener gone;
        freePort = gone.port();
    }
    const struct {
        std::string host;
        std::uint16_t port;
        std::string mentions;
    } cases[] = {
        {"127.0.0.1", static_cast<std::uint16_t>(freePort),
         "Cannot connect to 127.0.0.1:" + std::to_string(freePort) + ": Connection refused"},
        {"no-such-host.invalid", 5900, "Cannot resolve host name \"no-such-host.invalid\": "},
    };
    // Names under the .invalid domain never resolve. The resolver's own reason after the colon
    // varies, so only the prefix is matched.
    for (const auto& c : cases) {
        NWByteTransport transport({c.host, c.port, false, false, true});
        const auto failure = failureOf([&] { transport.connect(kConnect); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), TransportError::Kind::connectionFailed) << failure->description();
        EXPECT_NE(failure->description().find(c.mentions), std::string::npos) << failure->description();
        // A failed connect leaves the transport unconnected, so sends report connectionClosed
        // rather than the connect error.
        EXPECT_EQ(failureOf([&] { transport.send(viewOf("x")); }), TransportError::connectionClosed());
    }
}

// The silent listener's accept queue is filled so new connection attempts get no answer; without
// that the connect would succeed and the test has nothing to show.
TEST(NWByteTransport, ConnectTimesOutOnASilentListenerAndCanBeRetried) {
    SilentListener listener;
    if (!listener.full()) {
        GTEST_SKIP() << "the listener's accept queue could not be filled";
    }
    const auto threadsBefore = threadCount();
    NWByteTransport transport(plain(listener.port()));
    const auto started = ContinuousClock::now();
    // The elapsed time must reach the full 300 ms, so the timeout is not cut short.
    EXPECT_EQ(failureOf([&] { transport.connect(300ms); }), TransportError::timeout());
    EXPECT_GE(elapsedMilliseconds(started), 300);
    // The thread count must return to its earlier value, showing the abandoned attempt left no
    // thread behind.
    EXPECT_EQ(threadCountSettled(threadsBefore), threadsBefore) << "the failed connection's thread ended";

    // Unlike close, a timed-out connect leaves the same transport usable: after the queue drains
    // it connects and sends.
    listener.drain();
    transport.connect(kConnect);
    transport.send(viewOf("ok"));
    transport.close();
    EXPECT_EQ(threadCountSettled(threadsBefore), threadsBefore);
}

// Duration::max() is passed as a timeout both to connect and to the receives. A deadline computed
// from it would exceed the clock's range, and the test expects it to mean no limit.
TEST(NWByteTransport, ATimeoutPastTheClocksRangeIsNoLimit) {
    // The peer sends "a", pauses 200 ms, then sends "bc", so the first two bytes span two separate
    // arrivals.
    ScriptedPeer peer([](int fd) {
        writeAll(fd, viewOf("a"));
        std::this_thread::sleep_for(200ms);
        writeAll(fd, viewOf("bc"));
        readUpTo(fd, 1);
    });
    NWByteTransport transport(plain(peer.port()));
    transport.connect(Duration::max());
    // The second byte comes in a later chunk: the wait for it has no limit either.
    EXPECT_EQ(stringFromBytes(transport.receiveExact(2, Duration::max())), "ab");
    std::uint8_t some[4];
    // Only "c" is left, so receiveSome returns 1 although the buffer has room for 4.
    EXPECT_EQ(transport.receiveSome(some, Duration::max()), 1u);
    // This byte lets the peer's final read return.
    transport.send(viewOf("."));
    transport.close();
}

// A close from another thread must end a pending connect with cancelled, whether it is stuck in
// the TCP connect (silent listener) or in the TLS handshake (peer that accepts but never answers).
TEST(NWByteTransport, CloseDuringConnectIsACancellation) {
    SilentListener silent;
    std::promise<void> release;
    // Accepts and never answers the TLS handshake.
    ScriptedPeer mute([&](int) { release.get_future().wait_for(kNoHang); });
    const struct {
        const char* stage;
        std::uint16_t port;
        bool tls;
    } cases[] = {{"TCP connect", silent.port(), false}, {"TLS handshake", mute.port(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        if (!c.tls && !silent.full()) {
            // When the silent listener cannot block connects, the TCP case would just succeed, so
            // it is skipped.
            continue; // the silent listener's queue could not be filled
        }
        NWByteTransport transport({"127.0.0.1", c.port, c.tls, true, true});
        auto connecting = inBackground([&] { return failureOf([&] { transport.connect(kNoHang); }); });
        // Gives connect time to reach its waiting stage before close races it.
        std::this_thread::sleep_for(200ms);
        transport.close();
        ASSERT_TRUE(finishesPromptly(connecting));
        EXPECT_EQ(connecting.get(), TransportError::cancelled());
    }
    // Lets the mute peer return so its thread can end.
    release.set_value();
}

// Covers receiveExact gathering bytes across chunks, zero and negative counts, an empty send, a
// timeout that loses nothing, and an end of stream that keeps partial data.
TEST(NWByteTransport, ReceivesExactCountsAcrossChunksTimeoutsAndTheEnd) {
    std::promise<void> timedOut;
    ScriptedPeer peer([&](int fd) {
        writeAll(fd, viewOf("0123456789"));
        // The peer holds back "late" until the client has seen its timeout, so the two-byte
        // receive below has nothing to read.
        timedOut.get_future().wait();
        writeAll(fd, viewOf("late"));
        writeAll(fd, viewOf("abc"));
    });
    auto transport = connectedTo(peer.port());
    EXPECT_EQ(stringFromBytes(transport->receiveExact(4, kNoHang)), "0123");
    EXPECT_EQ(stringFromBytes(transport->receiveExact(6, kNoHang)), "456789");
    // Zero and negative counts return an empty result at once, even with an empty timeout.
    EXPECT_TRUE(transport->receiveExact(0, {}).empty());
    EXPECT_TRUE(transport->receiveExact(-3, {}).empty());
    // An empty send succeeds and puts nothing on the wire.
    transport->send(Bytes{});

    const auto started = ContinuousClock::now();
    EXPECT_EQ(failureOf([&] { transport->receiveExact(2, 200ms); }), TransportError::timeout());
    EXPECT_GE(elapsedMilliseconds(started), 200);
    timedOut.set_value();
    // The timed-out receive consumed nothing: the next four bytes are exactly "late".
    EXPECT_EQ(stringFromBytes(transport->receiveExact(4, kNoHang)), "late");

    // The peer closes after 3 more bytes: a receive of 5 ends, the 3 stay buffered.
    EXPECT_EQ(failureOf([&] { transport->receiveExact(5, kNoHang); }), TransportError::connectionClosed());
    // The three bytes kept after the failed five-byte receive are still delivered once a receive
    // asks for no more than what is buffered.
    EXPECT_EQ(stringFromBytes(transport->receiveExact(3, kNoHang)), "abc");
    EXPECT_EQ(failureOf([&] { transport->receiveExact(1, kNoHang); }), TransportError::connectionClosed());
    transport->close();
}

TEST(NWByteTransport, ChunkedStreamArrivesWholeThroughExactAndSomeReads) {
    // The stream is longer than three receive chunks. std::iota on uint8_t wraps, so byte k holds
    // k mod 256 and any loss or reorder shows up in the final comparison.
    Bytes stream(3 * NWByteTransport::maxReceiveChunkBytes + 12345);
    std::iota(stream.begin(), stream.end(), std::uint8_t{0});
    const TestCertificates certificates;
    const auto context = tlsServerContext(certificates);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "over TLS" : "over TCP");
        // A fixed seed makes the peer's piece sizes and pauses the same on every run.
        std::mt19937 random(7);
        ScriptedPeer peer([&](int fd) {
            SSL* ssl = nullptr;
            if (tls) {
                ssl = SSL_new(context.get());
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    return;
                }
            }
            for (std::size_t at = 0; at < stream.size();) {
                // Pieces are 1 to 70000 bytes long, so chunk edges fall at arbitrary offsets
                // relative to the client's requests.
                const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % 70000);
                const auto piece = ByteView(stream).subspan(at, n);
                if (ssl == nullptr) {
                    writeAll(fd, piece);
                } else if (SSL_write(ssl, piece.data(), static_cast<int>(n)) != static_cast<int>(n)) {
                    break;
                }
                at += n;
                if (random() % 4 == 0) {
                    std::this_thread::sleep_for(1ms);
                }
            }
            // The peer stays until the client closes, so the stream does not end early.
            readUpTo(fd, 1);
            SSL_free(ssl);
        });
        NWByteTransport transport({"127.0.0.1", peer.port(), tls, true, true});
        transport.connect(kConnect);
        Bytes received;
        // Request sizes follow request = request * 7 % 100003: 1, 7, 49, 343, 2401, 16807, 17646,
        // ... Since 7 leaves remainder 1 modulo 3, the first multiple of 3, and so the first
        // receiveSome, is 17646 (117649 - 100003). Every other request uses receiveExact.
        std::size_t request = 1;
        std::uint8_t some[5000];
        while (received.size() < stream.size()) {
            const auto wanted = std::min(request, stream.size() - received.size());
            if (request % 3 == 0) {
                // receiveSome is capped at the 5000-byte buffer and at what remains. With data
                // still to come it must return at least one byte within kNoHang.
                const auto n = transport.receiveSome(std::span(some, std::min(sizeof some, wanted)), kNoHang);
                ASSERT_GT(n, 0u);
                received.insert(received.end(), some, some + n);
            } else {
                const auto part = transport.receiveExact(static_cast<std::int64_t>(wanted), kNoHang);
                ASSERT_EQ(part.size(), wanted);
                received.insert(received.end(), part.begin(), part.end());
            }
            request = request * 7 % 100003;
        }
        EXPECT_TRUE(received == stream);
        // With the whole stream read, a zero-size receiveSome returns 0 at once rather than
        // waiting.
        EXPECT_EQ(transport.receiveSome(std::span(some, 0), {}), 0u);
        transport.close();
    }
}

// SO_LINGER with l_onoff 1 and l_linger 0 makes the peer's socket reset the connection when
// closed, instead of ending it cleanly.
TEST(NWByteTransport, APeerResetMidReceiveIsAConnectionFailure) {
    ScriptedPeer peer([](int fd) {
        writeAll(fd, viewOf("ab"));
        readUpTo(fd, 1);
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    });
    auto transport = connectedTo(peer.port());
    EXPECT_EQ(stringFromBytes(transport->receiveExact(1, kNoHang)), "a");
    // Only "b" remains, so this ten-byte receive is waiting when the reset arrives.
    auto receive = inBackground([&] { return failureOf([&] { transport->receiveExact(10, kNoHang); }); });
    // The byte releases the peer's read, which triggers the reset.
    transport->send(viewOf("!"));
    ASSERT_TRUE(finishesPromptly(receive));
    const auto failure = receive.get();
    ASSERT_TRUE(failure);
    // A reset is a connectionFailed with the system's reason, not the connectionClosed of a clean
    // end.
    EXPECT_EQ(failure->description(), "Connection failed: Connection reset by peer");
    transport->close();
}

// A close must wake both a receive and a send that are blocked, and leave the thread count as it
// was.
TEST(NWByteTransport, CloseEndsWaitingOperationsAndLeavesNoThread) {
    const auto threadsBefore = threadCount();
    std::promise<void> release;
    ScriptedPeer peer([&](int) { release.get_future().wait(); });
    auto transport = connectedTo(peer.port());
    // An empty timeout means no limit, so only close can end this receive.
    auto receive = inBackground([&] { return failureOf([&] { transport->receiveExact(1, {}); }); });
    // The peer does not read: a large send stays waiting on a full socket.
    auto send = inBackground([&] { return failureOf([&] { transport->send(Bytes(64 << 20, 1)); }); });
    std::this_thread::sleep_for(300ms);
    // Both calls are confirmed still waiting before close, so it is the close that ends them.
    EXPECT_EQ(receive.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(send.wait_for(0s), std::future_status::timeout);
    transport->close();
    ASSERT_TRUE(finishesPromptly(receive));
    ASSERT_TRUE(finishesPromptly(send));
    EXPECT_EQ(receive.get(), TransportError::connectionClosed());
    EXPECT_EQ(send.get(), TransportError::connectionClosed());
    release.set_value();
    // Once the peer returns, every thread started for the connection must be gone.
    EXPECT_EQ(threadCountSettled(threadsBefore), threadsBefore);
}

// The peer's window is small and it reads only after a while; it had sent a
// byte the client never read (over TLS also its session tickets), and it
// sends its next request after each read, before it has the whole reply.
// Closing right after the bytes are handed over (by a send that waits, or by
// an immediate send still on its way as the connection's first bytes) must
// neither drop the bytes still queued nor reset the connection: the peer
// reads them all, then a clean end.
TEST(NWByteTransport, CloseLetsTheBytesAlreadySentReachASlowPeer) {
    // The payload byte at position i is i * 7 mod 256; for example, position 40 holds 24 (280 -
    // 256).
    constexpr std::size_t sent = 256 * 1024;
    constexpr int smallWindow = 4096;
    const TestCertificates certificates;
    const auto context = tlsServerContext(certificates);
    for (const bool tls : {false, true}) {
        for (const bool immediate : {false, true}) {
            SCOPED_TRACE(std::string(tls ? "over TLS" : "over TCP") + (immediate ? ", immediate send" : ", send"));
            struct Outcome {
                std::size_t intact = 0; // bytes read before the first wrong one
                std::string end;
            };
            std::promise<Outcome> outcome;
            ScriptedPeer peer(
                [&](int fd) {
                    std::optional<TLSServerSession> session;
                    if (tls && !session.emplace(context.get(), fd).ok()) {
                        return;
                    }
                    const auto write = [&](const Bytes& bytes) {
                        session ? session->writeAll(bytes) : writeAll(fd, bytes);
                    };
                    // The byte sent first is never read by the client, so it is still unread when
                    // close runs.
                    write(Bytes{'!'});
                    // The peer waits before reading so the client closes while most of its bytes
                    // are still queued.
                    std::this_thread::sleep_for(700ms);
                    Outcome o;
                    std::uint8_t buffer[16384];
                    for (;;) {
                        const int n = session ? session->readSome(buffer, sizeof buffer)
                                              : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
                        if (n <= 0) {
                            // A zero return is the orderly end the test expects; otherwise the
                            // error text is recorded for the failure message.
                            o.end = n == 0 ? "clean end" : (session ? session->lastError() : std::strerror(errno));
                            break;
                        }
                        for (int i = 0; i < n && o.intact < sent; ++i) {
                            o.intact += buffer[i] == std::uint8_t(o.intact * 7) ? 1 : 0;
                        }
                        try {
                            // A request after each read keeps data flowing toward a client that is
                            // closing.
                            write(Bytes{'?'});
                        } catch (const std::exception&) {
                            // A reset: the next read says so.
                        }
                    }
                    outcome.set_value(o);
                },
                smallWindow);
            NWByteTransport transport({"127.0.0.1", peer.port(), tls, true, true});
            transport.connect(kConnect);
            Bytes data(sent);
            for (std::size_t i = 0; i < sent; ++i) {
                data[i] = std::uint8_t(i * 7);
            }
            // The immediate variant uses the ordered kind, so its bytes are the first on the
            // connection.
            immediate ? transport.sendImmediately(std::move(data), ImmediateSendKind::ordered) : transport.send(data);
            // close follows immediately, so it must hand over the queued bytes instead of dropping
            // them or resetting the connection.
            transport.close();
            auto result = outcome.get_future();
            ASSERT_EQ(result.wait_for(kNoHang), std::future_status::ready);
            const auto o = result.get();
            EXPECT_EQ(o.intact, sent);
            EXPECT_EQ(o.end, "clean end");
        }
    }
}

// A large receive's storage is given back once its bytes are handed out.
TEST(NWByteTransport, TheReadBufferShrinksOnceEmptied) {
    // 12 MiB is far more than the 2 MiB growth the check allows.
    constexpr std::size_t large = 12 << 20;
    const TestCertificates certificates;
    const auto context = tlsServerContext(certificates);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "over TLS" : "over TCP");
        ScriptedPeer peer([&](int fd) {
            const Bytes block(1 << 20, 7);
            std::optional<TLSServerSession> session;
            if (tls && !session.emplace(context.get(), fd).ok()) {
                return;
            }
            for (std::size_t sent = 0; sent < large; sent += block.size()) {
                session ? session->writeAll(block) : writeAll(fd, block);
            }
            session ? session->readUpTo(1) : readUpTo(fd, 1);
        });
        NWByteTransport transport({"127.0.0.1", peer.port(), tls, true, true});
        transport.connect(kConnect);
        // This first receive makes sure the receive storage exists before the baseline is taken.
        EXPECT_EQ(transport.receiveExact(1, kNoHang), Bytes{7});
        const auto before = heapBytesInUse();
        // The returned vector is destroyed at the end of this statement, before the second
        // measurement, so only memory the transport kept is counted.
        EXPECT_EQ(transport.receiveExact(large - 1, kNoHang).size(), large - 1);
        const auto after = heapBytesInUse();
        EXPECT_LT(after, before + (2 << 20)) << "the transport still holds " << (after - before) << " bytes more";
        transport.send(viewOf("."));
        transport.close();
    }
}

// An allocation failing on the I/O thread fails the connection: the waiting
// receive and later calls end with connectionFailed instead of hanging.
TEST(NWByteTransport, AFailureInsideTheIOThreadFailsTheConnection) {
    const TestCertificates certificates;
    const auto context = tlsServerContext(certificates);
    std::promise<void> done;
    ScriptedPeer peer([&](int fd) {
        TLSServerSession session(context.get(), fd);
        try {
            session.writeAll(Bytes(4 << 20, 1));
        } catch (const std::runtime_error&) {
            // the failed connection's socket is closed while this writes
        }
        done.get_future().wait_for(kNoHang);
    });
    // Over TLS the bytes are read into the buffer on the I/O thread.
    NWByteTransport transport({"127.0.0.1", peer.port(), true, true, true});
    transport.connect(kConnect);
    std::optional<TransportError> receiveFailure;
    {
        // The failures last only for this scope, so the calls after it run with normal allocation.
        const FailingAllocations failing("app.lumarest.tr", 1 << 20);
        // A 4 MiB receive with no limit makes the I/O thread fill the buffer while allocations
        // fail.
        auto receive = inBackground([&] { return failureOf([&] { transport.receiveExact(4 << 20, {}); }); });
        const bool ended = finishesPromptly(receive);
        if (!ended) {
            // Closing on a hang lets the future's destructor return, so the assertion is reported
            // instead of blocking.
            transport.close();
        }
        ASSERT_TRUE(ended) << "the receive hung";
        receiveFailure = receive.get();
    }
    const auto failed = TransportError::connectionFailed("std::bad_alloc");
    EXPECT_EQ(receiveFailure, failed);
    // Bytes buffered before the failure stay for a receive they satisfy, as after a receive error.
    EXPECT_EQ(failureOf([&] { transport.receiveExact(4 << 20, {}); }), failed);
    // An immediate send on a failed connection is dropped without throwing.
    transport.sendImmediately(bytesFromString("dropped"));
    EXPECT_EQ(failureOf([&] { transport.send(viewOf("x")); }), failed);
    done.set_value();
    transport.close();
}

// What an operation did: returned, failed with a transport error, or threw something else.
template <class Operation> std::string outcomeOf(Operation operation) {
    try {
        operation();
        return "returned";
    } catch (const TransportError& error) {
        return error.description();
    } catch (const std::exception& e) {
        return std::string("threw ") + e.what();
    }
}

// Handing work to the I/O thread can fail for want of memory on the caller's
// thread. Such a failure fails the connection like one on the I/O thread: the
// operation and every later one say so, bytes already taken are not lost, and
// close() returns.
TEST(NWByteTransport, AHandOverToTheIOThreadThatFailsFailsTheConnection) {
    constexpr std::size_t readAhead = 262144; // what TLS reads ahead of the receives
    const TestCertificates certificates;
    const auto context = tlsServerContext(certificates);
    const std::string failed = TransportError::connectionFailed("std::bad_alloc").description();
    const struct {
        const char* name;
        bool tls;
        std::size_t peerSends;
        // On a thread whose hand-overs fail, then what the next receive says.
        std::function<std::string(NWByteTransport&)> operation;
        std::string outcome;
    } cases[] = {
        {"a send", false, 1, [](NWByteTransport& t) { return outcomeOf([&] { t.send(viewOf("x")); }); }, failed},
        {"a receive that waits", false, 1,
         [](NWByteTransport& t) { return outcomeOf([&] { t.receiveExact(1, kNoHang); }); }, failed},
        // The bytes taken stay with the receive that took them.
        {"a receive taking what TLS read ahead", true, 1 + readAhead,
         [](NWByteTransport& t) {
             const auto got = t.receiveExact(readAhead, kNoHang);
             return got == Bytes(readAhead, 7) ? "returned" : "lost bytes";
         },
         "returned"},
        {"a close", false, 1, [](NWByteTransport& t) { return outcomeOf([&] { t.close(); }); }, "returned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> done;
        ScriptedPeer peer([&](int fd) {
            std::optional<TLSServerSession> session;
            if (c.tls && !session.emplace(context.get(), fd).ok()) {
                return;
            }
            const Bytes bytes(c.peerSends, 7);
            session ? session->writeAll(bytes) : writeAll(fd, bytes);
            done.get_future().wait_for(kNoHang);
        });
        NWByteTransport transport({"127.0.0.1", peer.port(), c.tls, true, true});
        transport.connect(kConnect);
        // Takes the first byte: the receive storage exists and, over TLS, the read-ahead runs.
        EXPECT_EQ(transport.receiveExact(1, kNoHang), Bytes{7});
        std::string outcome;
        {
            // The thread below gives itself the same name passed here, tying the failing
            // allocations to that thread only.
            const FailingAllocations failing("lumarest-test", 1, FailingAllocations::Kind::aligned);
            auto operation = inBackground([&] {
                ::pthread_setname_np(::pthread_self(), "lumarest-test");
                return c.operation(transport);
            });
            const bool ended = finishesPromptly(operation);
            if (!ended) {
                transport.close();
            }
            ASSERT_TRUE(ended) << "the operation hung";
            outcome = operation.get();
        }
        EXPECT_EQ(outcome, c.outcome);
        // A fresh, unnamed thread checks that both a receive and a send then report the stored
        // failure instead of hanging.
        auto later = inBackground([&] {
            return std::pair(outcomeOf([&] { transport.receiveExact(1, 2s); }),
                             outcomeOf([&] { transport.send(viewOf("y")); }));
        });
        const bool ended = finishesPromptly(later);
        if (!ended) {
            transport.close();
        }
        ASSERT_TRUE(ended) << "a later operation hung";
        const std::string after =
            std::string(c.name) == "a close" ? TransportError::connectionClosed().description() : failed;
        EXPECT_EQ(later.get(), std::pair(after, after));
        done.set_value();
        transport.close();
    }
}

// value starts at -1, which is what the caller sees if getsockopt does not fill it.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

TEST(NWByteTransport, SocketOptionsFollowTheConfiguration) {
    for (const bool noDelay : {true, false}) {
        ScriptedPeer peer([](int fd) { readUpTo(fd, 1); });
        NWByteTransport transport(plain(peer.port(), noDelay));
        transport.connect(kConnect);
        // The options are read from the descriptor that clientSocketTo returns for the peer's
        // port.
        const int fd = clientSocketTo(peer.port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY) != 0, noDelay);
        EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
        // Keepalive starts after 15 idle seconds and sends 3 probes 5 seconds apart, so a silent
        // dead peer is noticed after about 15 + 3 × 5 = 30 seconds.
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
        // This byte releases the peer's read so it can end.
        transport.send(viewOf("."));
        transport.close();
    }
}

// Several threads mix send and sendImmediately; each thread's messages arrive
// whole and in its call order.
TEST(NWByteTransport, SendAndSendImmediatelyKeepCallOrder) {
    // Totals 4 × 2000 × 8 = 64000 bytes, exactly what the peer reads.
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    constexpr std::size_t messageBytes = 8;
    std::promise<Bytes> read;
    auto receiving = read.get_future();
    ScriptedPeer peer([&](int fd) { read.set_value(readUpTo(fd, threads * perThread * messageBytes)); });
    auto transport = connectedTo(peer.port());
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < perThread; ++i) {
                // Each message is the thread number, three zero bytes, then i big-endian; for
                // example i = 258 ends in 0, 0, 1, 2.
                Bytes message{static_cast<std::uint8_t>(t), 0, 0, 0};
                for (int b = 3; b >= 0; --b) {
                    message.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
                }
                // One message in three goes through send and the rest through sendImmediately,
                // mixing both paths on each thread.
                if (i % 3 == 0) {
                    transport->send(message);
                } else {
                    transport->sendImmediately(message);
                }
            }
        });
    }
    for (auto& s : senders) {
        s.join();
    }
    ASSERT_EQ(receiving.wait_for(kNoHang), std::future_status::ready);
    const auto received = receiving.get();
    ASSERT_EQ(received.size(), threads * perThread * messageBytes);
    // Threads may interleave freely, but each thread's indices must appear as 0, 1, 2, ... with
    // none missing or swapped. next[t] starts at 0 for a thread not yet seen.
    std::map<int, std::uint32_t> next;
    for (std::size_t at = 0; at < received.size(); at += messageBytes) {
        const int t = received[at];
        const std::uint32_t i = (std::uint32_t(received[at + 4]) << 24) | (std::uint32_t(received[at + 5]) << 16) |
                                (std::uint32_t(received[at + 6]) << 8) | received[at + 7];
        ASSERT_EQ(i, next[t]++) << "thread " << t;
    }
    transport->close();
}

// OpenSSL completing writes and reads at once must not make the I/O thread
// recurse: on a small stack, a long stream of immediate sends and a bulk
// receive over TLS both go through.
TEST(NWByteTransport, TLSWritesAndReadsThatCompleteAtOnceDoNotNest) {
    // 200000 four-byte messages make 800000 bytes, and the 64 MiB bulk is received in 1024 reads
    // of 64 KiB.
    constexpr std::size_t messages = 200000;
    constexpr std::size_t bulk = 64 << 20;
    const TestCertificates certificates;
    const auto context = tlsServerContext(certificates);
    // Threads created while this is in scope get 256 KiB stacks, so nested completions would
    // overflow the stack instead of passing.
    const SmallThreadStacks smallStacks(256 * 1024);
    std::promise<Bytes> read;
    auto reading = read.get_future();
    ScriptedPeer peer([&](int fd) {
        TLSServerSession session(context.get(), fd);
        if (!session.ok()) {
            return;
        }
        // The peer reads every message before it starts the bulk write, so the two directions run
        // one after the other.
        read.set_value(session.readUpTo(messages * 4));
        const Bytes block(1 << 20, 3);
        for (std::size_t sent = 0; sent < bulk; sent += block.size()) {
            session.writeAll(block);
        }
        session.readUpTo(1);
    });
    NWByteTransport transport({"127.0.0.1", peer.port(), true, true, true});
    transport.connect(kConnect);
    for (std::uint32_t i = 0; i < messages; ++i) {
        transport.sendImmediately(
            Bytes{std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)});
    }
    ASSERT_EQ(reading.wait_for(kNoHang), std::future_status::ready);
    const auto received = reading.get();
    ASSERT_EQ(received.size(), messages * 4);
    for (std::uint32_t i = 0; i < messages; ++i) {
        const auto* m = &received[i * 4];
        ASSERT_EQ((std::uint32_t(m[0]) << 24) | (std::uint32_t(m[1]) << 16) | (std::uint32_t(m[2]) << 8) | m[3], i);
    }
    for (std::size_t got = 0; got < bulk; got += 65536) {
        ASSERT_EQ(transport.receiveExact(65536, kNoHang).size(), 65536u);
    }
    // Releases the peer's last read so it can finish.
    transport.send(viewOf("."));
    transport.close();
}

// Each test gets a fresh temporary directory holding the PEM file of its own CA and of an
// unrelated CA. mkdtemp fills in the XXXXXX part.
class NWByteTransportTLS : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumarest-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        certificates.writeCA(directory / "ca.pem");
        stranger.writeCA(directory / "other-ca.pem");
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Connects and echoes a message; the failure, if any.
    std::optional<TransportError> roundTrip(NWTransportConfiguration configuration) {
        return failureOf([&] {
            NWByteTransport transport(std::move(configuration));
            transport.connect(kConnect);
            transport.send(viewOf("over tls"));
            EXPECT_EQ(stringFromBytes(transport.receiveExact(8, kNoHang)), "over tls");
            transport.close();
        });
    }

    std::filesystem::path directory;
    TestCertificates certificates;
    // Its CA file cannot verify the chain of certificates, which gives a failure for an unknown
    // issuer.
    TestCertificates stranger{"Another Test CA"};
};

// With the fourth setting on and no CA file, the handshake completes against a chain from the test
// CA alone.
TEST_F(NWByteTransportTLS, AppAuthenticatedTLSAcceptsAnyChain) {
    TLSEchoPeer peer(certificates);
    EXPECT_EQ(roundTrip({"127.0.0.1", peer.port(), true, true, true}), std::nullopt);
    EXPECT_TRUE(peer.handshakeDone());
}

TEST_F(NWByteTransportTLS, DefaultVerificationTrustsTheStoreAndChecksTheName) {
    {
        TLSEchoPeer peer(certificates);
        // With the fourth setting off, the given CA file is trusted, and the peer's certificate
        // verifies for the name localhost.
        EXPECT_EQ(roundTrip({"localhost", peer.port(), true, false, true, (directory / "ca.pem").string()}),
                  std::nullopt);
    }
    const struct {
        std::string host;
        std::string caFile;
        std::string reason;
    } refusals[] = {
        {"localhost", "other-ca.pem", "(unable to get local issuer certificate)"},
        {"127.0.0.1", "ca.pem", "(IP address mismatch)"},
    };
    for (const auto& r : refusals) {
        TLSEchoPeer peer(certificates);
        const auto failure = roundTrip({r.host, peer.port(), true, false, true, (directory / r.caFile).string()});
        ASSERT_TRUE(failure) << r.host;
        EXPECT_EQ(failure->kind(), TransportError::Kind::connectionFailed);
        // The description must name the host and carry OpenSSL's verify failure and its reason in
        // parentheses.
        EXPECT_NE(failure->description().find("TLS handshake with " + r.host), std::string::npos)
            << failure->description();
        EXPECT_NE(failure->description().find("certificate verify failed"), std::string::npos);
        EXPECT_NE(failure->description().find(r.reason), std::string::npos) << failure->description();
    }
}

TEST_F(NWByteTransportTLS, APeerClosingAfterThreeBytesEndsTheStream) {
    // Both an orderly TLS shutdown and a bare socket close after the data are treated as the end
    // of stream (connectionClosed), not as a failure.
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "with close_notify" : "without close_notify");
        const auto context = tlsServerContext(certificates);
        ScriptedPeer peer([&](int fd) {
            SSL* ssl = SSL_new(context.get());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                SSL_write(ssl, "abc", 3);
                if (notify) {
                    SSL_shutdown(ssl);
                }
            }
            SSL_free(ssl);
        });
        NWByteTransport transport({"127.0.0.1", peer.port(), true, true, true});
        transport.connect(kConnect);
        // The five-byte receive fails at the end, but the three bytes stay buffered for the next
        // receive.
        EXPECT_EQ(failureOf([&] { transport.receiveExact(5, kNoHang); }), TransportError::connectionClosed());
        EXPECT_EQ(stringFromBytes(transport.receiveExact(3, kNoHang)), "abc");
        transport.close();
    }
}

// The peer keeps the connection open and quiet after three bytes: nothing but
// those bytes can end a receive without a timeout.
TEST_F(NWByteTransportTLS, AReceiveWithoutTimeoutReturnsOnceItsBytesAreThere) {
    const auto context = tlsServerContext(certificates);
    std::promise<void> done;
    ScriptedPeer peer([&](int fd) {
        SSL* ssl = SSL_new(context.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            SSL_write(ssl, "abc", 3);
            // The peer stays open and quiet until the test has checked the receive.
            done.get_future().wait_for(kNoHang);
        }
        SSL_free(ssl);
    });
    NWByteTransport transport({"127.0.0.1", peer.port(), true, true, true});
    transport.connect(kConnect);
    // An empty timeout means no limit, so the receive can only return because its three bytes
    // arrived.
    auto receiving = inBackground([&] { return transport.receiveExact(3, {}); });
    const bool returned = receiving.wait_for(kNoHang) == std::future_status::ready;
    done.set_value();
    transport.close(); // ends the receive should it still wait
    ASSERT_TRUE(returned);
    EXPECT_EQ(stringFromBytes(receiving.get()), "abc");
}

TEST_F(NWByteTransportTLS, AServerSpeakingGarbageFailsTheHandshake) {
    ScriptedPeer peer([](int fd) {
        // The peer reads the start of the ClientHello and answers with plain HTTP text, so the
        // handshake fails with connectionFailed naming the host and port.
        readUpTo(fd, 5);
        writeAll(fd, viewOf("HTTP/1.1 400 Bad Request\r\n\r\nthis is no TLS at all"));
    });
    const auto failure = roundTrip({"127.0.0.1", peer.port(), true, true, true});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), TransportError::Kind::connectionFailed);
    EXPECT_NE(failure->description().find("TLS handshake with 127.0.0.1:"), std::string::npos)
        << failure->description();
}

} // namespace
