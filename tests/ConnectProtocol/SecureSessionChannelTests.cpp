/*
 * Tests the encrypted, length-prefixed message channel and its static frame, digest and proof
 * helpers by running them over in-memory transports. PipeEnd pairs form a single-threaded pipe
 * whose inbox a test can read, cut, replay or alter between calls. TricklingTransport hands out
 * bytes slowly to check how timeouts apply to a whole read. LoopbackByteTransport carries the
 * threaded test. ChannelPair builds a client and a server channel over crossed pipe ends from one
 * secret and transcript, and SecureSessionChannelTestAccess moves the channel counters directly so
 * edge counter values can be reached in a single send.
 */
#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "ConnectProtocol/SecureSessionChannel.hpp"
#include "Support/Crypto.hpp"
#include "Transport/LoopbackByteTransport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

namespace lumarest {

// Writes a chosen value into a channel's send or receive counter. Tests use it to replay a frame
// by winding the receiver back, or to start a direction one step below the 64-bit maximum.
struct SecureSessionChannelTestAccess {
    static void setSendCounter(SecureSessionChannel& c, std::uint64_t value) { c.sendCounter_ = value; }
    static void setReceiveCounter(SecureSessionChannel& c, std::uint64_t value) { c.receiveCounter_ = value; }
};

} // namespace lumarest

using namespace lumarest;
using M = CompanionMessage;
using Channel = SecureSessionChannel;

namespace {

// One end of a single-threaded pipe: sends land in the peer's inbox; a receive
// that the inbox cannot satisfy fails with timeout and consumes nothing.
class PipeEnd final : public RemoteByteTransport {
public:
    // Each end holds a raw pointer to the other, while only the returned shared pointers own them,
    // so both ends must stay alive for as long as either one sends.
    static std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> makePair() {
        auto a = std::make_shared<PipeEnd>();
        auto b = std::make_shared<PipeEnd>();
        a->peer = b.get();
        b->peer = a.get();
        return {a, b};
    }

    void connect(Duration) override {}
    // The counter goes up before the closed check, so even a send that fails on a closed end is
    // counted. Tests compare it to tell a refused write apart from one that reached the transport.
    void send(ByteView data) override {
        ++sends;
        if (closed)
            throw TransportError::connectionClosed();
        peer->inbox.insert(peer->inbox.end(), data.begin(), data.end());
    }
    // All or nothing: when fewer than count bytes are unread, it throws timeout and leaves
    // readOffset where it was, so a later put can complete the same read. A count below 1 returns
    // empty without looking at closed.
    Bytes receiveExact(std::int64_t count, OptionalDuration) override {
        if (count < 1)
            return {};
        const auto n = static_cast<std::size_t>(count);
        if (closed)
            throw TransportError::connectionClosed();
        // readOffset only ever moves forward by bytes that were already there, so it never passes
        // inbox.size() and this subtraction cannot wrap.
        if (inbox.size() - readOffset < n)
            throw TransportError::timeout();
        Bytes out(inbox.begin() + static_cast<std::ptrdiff_t>(readOffset),
                  inbox.begin() + static_cast<std::ptrdiff_t>(readOffset + n));
        readOffset += n;
        return out;
    }
    // Returns whatever is unread, up to the span's size. For example, 3 unread bytes and an 8-byte
    // span give 3. With nothing unread it throws timeout instead of returning 0.
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration) override {
        if (into.empty())
            return 0;
        if (closed)
            throw TransportError::connectionClosed();
        if (inbox.size() == readOffset)
            throw TransportError::timeout();
        const auto n = std::min(into.size(), inbox.size() - readOffset);
        std::copy_n(inbox.begin() + static_cast<std::ptrdiff_t>(readOffset), n, into.begin());
        readOffset += n;
        return n;
    }
    void close() noexcept override { closed = true; }

    // Tests use this to prove that a reader stopped after the header and left the body alone.
    std::size_t unread() const { return inbox.size() - readOffset; }
    // Takes every byte not yet read, as another party on the wire would.
    Bytes takeAll() {
        Bytes out(inbox.begin() + static_cast<std::ptrdiff_t>(readOffset), inbox.end());
        // Clearing the inbox and resetting the offset together keeps readOffset within the inbox.
        inbox.clear();
        readOffset = 0;
        return out;
    }
    // Appends to this end's own inbox as if the peer had sent it, without counting a send. This is
    // how tests inject cut, replayed or hand-built frames.
    void put(ByteView data) { inbox.insert(inbox.end(), data.begin(), data.end()); }

    PipeEnd* peer = nullptr;
    Bytes inbox;
    std::size_t readOffset = 0;
    int sends = 0;
    bool closed = false;
};

// Hands out the given bytes one at a time, each after a short pause; a wait
// shorter than the pause times out. No single wait is ever long.
class TricklingTransport final : public RemoteByteTransport {
public:
    explicit TricklingTransport(Bytes bytes) : bytes_(std::move(bytes)) {}

    void connect(Duration) override {}
    void send(ByteView) override {}
    // Asks for one byte per receiveSome call and passes the same timeout to each call. Each single
    // 20 ms wait therefore fits inside a 200 ms timeout, and only a deadline that the caller keeps
    // across calls can stop the read.
    Bytes receiveExact(std::int64_t count, OptionalDuration timeout) override {
        Bytes out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
        for (auto& byte : out)
            receiveSome(std::span(&byte, 1), timeout);
        return out;
    }
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) override {
        if (into.empty())
            return 0;
        // A timeout shorter than the pause sleeps for that timeout and then throws, like a wait
        // that ran out. With no timeout it always waits out the pause.
        if (timeout && *timeout < pause) {
            std::this_thread::sleep_for(*timeout);
            throw TransportError::timeout();
        }
        std::this_thread::sleep_for(pause);
        // Once the given bytes are used up, it reports a closed connection rather than a timeout.
        if (next_ == bytes_.size())
            throw TransportError::connectionClosed();
        into[0] = bytes_[next_++];
        return 1;
    }
    void close() noexcept override {}

    // The trickled test frame has 4 + 300 = 304 bytes, so at 20 ms per byte the whole frame takes
    // about 6 s.
    static constexpr auto pause = std::chrono::milliseconds(20);

private:
    Bytes bytes_;
    std::size_t next_ = 0;
};

// Big-endian 4-byte length prefix. For example, 300 (0x012C) gives {0, 0, 1, 44}.
Bytes header(std::uint32_t length) {
    return Bytes{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                 std::uint8_t(length)};
}

// Fixed inputs shared by both ends, so a test can derive the same key and nonce on its own and
// compare.
const Bytes sharedSecret(32, 0x11);
const Bytes transcript(32, 0x22);

struct ChannelPair {
    std::shared_ptr<PipeEnd> clientEnd, serverEnd;
    std::unique_ptr<Channel> client, server;
    ChannelPair() {
        std::tie(clientEnd, serverEnd) = PipeEnd::makePair();
        client = std::make_unique<Channel>(clientEnd, sharedSecret, transcript, true);
        server = std::make_unique<Channel>(serverEnd, sharedSecret, transcript, false);
    }
};

// Runs call and returns the caught Error so the test can inspect it. If nothing is thrown, it
// records a failure and throws logic_error, because there is no value to return. Exceptions of
// other types pass through.
template <typename Error> Error thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "expected an error";
    throw std::logic_error("no error");
}

// A clipboardSetRequest whose JSON text is exactly `length` bytes.
M setRequestOfJsonLength(std::size_t length) {
    M::ClipboardSetRequest request{"r", "", 0, "h"};
    // overhead is the encoded size with an empty text. Each added 'a' needs no escaping and adds
    // exactly one byte, so the result encodes to exactly length bytes. length must be at least
    // overhead, or the unsigned subtraction wraps.
    const std::size_t overhead = json::encodeRecord(M(request)).size();
    request.text.assign(length - overhead, 'a');
    return request;
}

} // namespace

// The five cases straddle both bounds: 0 and maxFrameBytes + 1 or more are refused, while 1
// through maxFrameBytes are read. A refused case is given 8 body bytes, and finding all 8 still
// unread shows that only the 4 header bytes were consumed.
TEST(Frames, HeaderBoundsAreCheckedBeforeTheBody) {
    auto [a, b] = PipeEnd::makePair();
    struct Case {
        std::uint32_t announced;
        bool accepted;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{Channel::maxFrameBytes, true},
                         Case{Channel::maxFrameBytes + 1, false}, Case{0xFFFFFFFF, false}}) {
        SCOPED_TRACE(c.announced);
        // Clears what the previous case left, since a refused case leaves its 8 body bytes unread.
        b->takeAll();
        b->put(header(c.announced));
        b->put(Bytes(c.accepted ? c.announced : 8, 0x5a));
        if (c.accepted) {
            EXPECT_EQ(Channel::readRawFrame(*b, std::nullopt), Bytes(c.announced, 0x5a));
        } else {
            const auto error = thrown<ConnectProtocolError>([&] { Channel::readRawFrame(*b, std::nullopt); });
            EXPECT_EQ(error, ConnectProtocolError::payloadTooLarge(c.announced));
            EXPECT_EQ(b->unread(), 8u); // no body byte was read
        }
    }
    // A missing body surfaces as the transport's error.
    b->takeAll();
    // The header announces 10 bytes but no body follows. PipeEnd's all-or-nothing receiveExact
    // throws timeout, and readRawFrame lets that error out unchanged.
    b->put(header(10));
    EXPECT_EQ(thrown<TransportError>([&] { Channel::readRawFrame(*b, std::nullopt); }).kind(),
              TransportError::Kind::timeout);
}

// Header and payload go out in one send: {1,2,3} arrives as 0,0,0,3,1,2,3. An oversize payload is
// refused before any send, so the count stays at 1, and a payload of exactly maxFrameBytes still
// goes through.
TEST(Frames, WritingSendsOneBufferAndRefusesOversizePayloads) {
    auto [a, b] = PipeEnd::makePair();
    Channel::writeRawFrame(Bytes{1, 2, 3}, *a);
    EXPECT_EQ(a->sends, 1);
    EXPECT_EQ(b->takeAll(), (Bytes{0, 0, 0, 3, 1, 2, 3}));

    const Bytes big(Channel::maxFrameBytes + 1, 0);
    EXPECT_EQ(thrown<ConnectProtocolError>([&] { Channel::writeRawFrame(big, *a); }),
              ConnectProtocolError::payloadTooLarge(Channel::maxFrameBytes + 1));
    EXPECT_EQ(a->sends, 1);
    Channel::writeRawFrame(ByteView(big).first(Channel::maxFrameBytes), *a);
    EXPECT_EQ(Channel::readRawFrame(*b, std::nullopt).size(), Channel::maxFrameBytes);
}

TEST(SecureSessionChannel, LabelsHaveTheirFixedLengths) {
    // These are compile-time checks only. Distinct labels per direction give the two directions
    // different keys and nonce prefixes.
    static_assert(Channel::transcriptLabel.size() == 30);
    static_assert(Channel::serverSignatureLabel.size() == 22);
    static_assert(Channel::clientToServerKeyLabel.size() == 27);
    static_assert(Channel::serverToClientKeyLabel.size() == 27);
    static_assert(Channel::clientToServerNonceLabel.size() == 9);
    static_assert(Channel::serverToClientNonceLabel.size() == 9);
    static_assert(Channel::clientToServerKeyLabel != Channel::serverToClientKeyLabel);
    static_assert(Channel::clientToServerNonceLabel != Channel::serverToClientNonceLabel);
}

TEST(SecureSessionChannel, CrossedEndsTalkInBothDirections) {
    ChannelPair p;
    // The text mixes a tab, quotes, a non-ASCII letter and a newline, so escaping survives sealing
    // and opening unchanged.
    const M request = M::ClipboardSetRequest{"r1", "tab\there \"quoted\" é\n", 24, "abc"};
    p.client->sendMessage(request);
    EXPECT_EQ(p.clientEnd->sends, 1);
    EXPECT_EQ(p.server->receiveMessage(std::nullopt), request);
    const M answer = M::ClipboardSetAck{"r1", true, 2, "abc", std::nullopt};
    p.server->sendMessage(answer);
    EXPECT_EQ(p.client->receiveMessage(std::nullopt), answer);
    for (int i = 0; i < 3; ++i) {
        p.client->sendMessage(M::Ping{std::to_string(i)});
        EXPECT_EQ(p.server->receiveMessage(std::nullopt), M(M::Ping{std::to_string(i)}));
    }
}

TEST(SecureSessionChannel, AWaitedHeaderIsKeptForTheReceiveAndReleasedBuffersGrowAgain) {
    using namespace std::chrono_literals;
    ChannelPair p;
    // Nothing has been sent yet, so the 1 ms wait returns false.
    EXPECT_FALSE(p.server->waitForMessage(1ms));
    const M large = setRequestOfJsonLength(2 * 1024 * 1024);
    p.client->sendMessage(large);
    // A message of about 2 MiB marks the sender as having carried large frames, and releaseBuffers
    // clears that mark. The send after the release shows the buffers grow again when needed.
    EXPECT_TRUE(p.client->carriedLargeFrames());
    p.client->releaseBuffers();
    EXPECT_FALSE(p.client->carriedLargeFrames());
    p.client->sendMessage(M::Ping{"after"});
    EXPECT_TRUE(p.server->waitForMessage(1ms));
    // The first wait read and kept the large frame's header. If the second wait read again, it
    // would consume body bytes as a header and garble the receive.
    EXPECT_TRUE(p.server->waitForMessage(1ms)); // the header it holds is not read again
    EXPECT_EQ(p.server->receiveMessage(std::nullopt), large);
    EXPECT_EQ(p.server->receiveMessage(std::nullopt), M(M::Ping{"after"}));
    // Nothing left over means both frames were consumed exactly, with none of the held header read
    // twice.
    EXPECT_EQ(p.serverEnd->unread(), 0u);
}

// For each cut point, the first receive times out partway. releaseBuffers must not drop what was
// already read, and once the rest is put, the same message comes out whole.
TEST(SecureSessionChannel, AFrameCutShortByATimeoutIsKeptForTheNextReceive) {
    ChannelPair p;
    const M large = setRequestOfJsonLength(2 * 1024 * 1024);
    p.client->sendMessage(large);
    const Bytes frame = p.serverEnd->takeAll();
    // Cut in the header, right after it, inside the body, one byte short.
    for (const std::size_t cut : {std::size_t{2}, std::size_t{4}, std::size_t{4 + 1000}, frame.size() - 1}) {
        SCOPED_TRACE(cut);
        p.serverEnd->put(ByteView(frame).first(cut));
        EXPECT_EQ(thrown<TransportError>([&] { p.server->receiveMessage(std::nullopt); }).kind(),
                  TransportError::Kind::timeout);
        p.server->releaseBuffers(); // must not drop the part already read
        p.serverEnd->put(ByteView(frame).subspan(cut));
        EXPECT_EQ(p.server->receiveMessage(std::nullopt), large);
        // The frame was sealed at counter 1, so setting the receiver back to 0 lets the next cut
        // replay the same bytes.
        SecureSessionChannelTestAccess::setReceiveCounter(*p.server, 0); // the same frame again
    }
    // The kept buffer, larger than the next frame, gives that frame alone.
    SecureSessionChannelTestAccess::setReceiveCounter(*p.server, 1);
    p.client->sendMessage(M::Ping{"small"});
    EXPECT_EQ(p.server->receiveMessage(std::nullopt), M(M::Ping{"small"}));
    EXPECT_EQ(p.serverEnd->unread(), 0u);
}

// Rebuilds the first client frame by hand. The key comes from hkdfSha256 over the secret, the
// transcript and the client-to-server key label. The nonce is the first 4 bytes of an HMAC of the
// nonce label under that key, then the 8-byte big-endian counter 1, making 12 bytes. The body is
// ciphertext followed by a 16-byte tag.
TEST(SecureSessionChannel, FirstFrameUsesDerivedKeyAndCounterOne) {
    ChannelPair p;
    p.client->sendMessage(M::Ping{"x"});
    Bytes frame = p.serverEnd->takeAll();
    const Bytes key = crypto::hkdfSha256(sharedSecret, transcript, viewOf(Channel::clientToServerKeyLabel), 32);
    Bytes nonce = crypto::hmacSha256(key, viewOf(Channel::clientToServerNonceLabel));
    nonce.resize(4);
    nonce.insert(nonce.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    const ByteView body = ByteView(frame).subspan(4);
    const auto textLength = body.size() - 16;
    Bytes plain(textLength);
    ASSERT_TRUE(crypto::aes256GcmOpen(key, nonce, body.first(textLength), body.last(16), plain.data()));
    EXPECT_EQ(stringFromBytes(plain), R"({"ping":{"requestId":"x"}})");
    // Checking only the last header byte works here because this small body is under 256 bytes, so
    // the three higher header bytes are zero.
    EXPECT_EQ(frame[3], body.size());
}

// Four frames that must not open, each on a fresh pair. A replay fails because the receiver now
// expects counter 2. After a dropped frame, the next one is sealed at 2 while the receiver still
// expects 1. A client-role receiver opens with server-to-client keys. A flipped byte at index 6
// lies in the ciphertext, two bytes into the body.
TEST(SecureSessionChannel, ReplayedReorderedOrOwnFramesDoNotOpen) {
    {
        ChannelPair p;
        p.client->sendMessage(M::Ping{"1"});
        const Bytes first = p.serverEnd->takeAll();
        p.serverEnd->put(first);
        p.server->receiveMessage(std::nullopt);
        p.serverEnd->put(first); // replay
        EXPECT_THROW(p.server->receiveMessage(std::nullopt), CryptoError);
    }
    {
        ChannelPair p;
        p.client->sendMessage(M::Ping{"1"});
        p.serverEnd->takeAll(); // dropped
        p.client->sendMessage(M::Ping{"2"});
        const Bytes second = p.serverEnd->takeAll();
        p.serverEnd->put(second);
        EXPECT_THROW(p.server->receiveMessage(std::nullopt), CryptoError);
    }
    {
        // A frame sealed by an end cannot be opened by that same end's role.
        ChannelPair p;
        p.client->sendMessage(M::Ping{"1"});
        auto [x, y] = PipeEnd::makePair();
        Channel otherClient(y, sharedSecret, transcript, true);
        y->put(p.serverEnd->takeAll());
        EXPECT_THROW(otherClient.receiveMessage(std::nullopt), CryptoError);
    }
    {
        // A flipped ciphertext bit fails the tag.
        ChannelPair p;
        p.client->sendMessage(M::Ping{"1"});
        Bytes frame = p.serverEnd->takeAll();
        frame[6] ^= 1;
        p.serverEnd->put(frame);
        EXPECT_THROW(p.server->receiveMessage(std::nullopt), CryptoError);
    }
}

TEST(SecureSessionChannel, ShortAndEmptyBodies) {
    ChannelPair p;
    // 15 bytes: refused before the counter moves, so the next real frame still opens.
    p.serverEnd->put(header(15));
    p.serverEnd->put(Bytes(15, 0));
    EXPECT_EQ(thrown<ConnectProtocolError>([&] { p.server->receiveMessage(std::nullopt); }),
              ConnectProtocolError::invalidFrame("Encrypted frame shorter than GCM tag"));
    p.client->sendMessage(M::Ping{"after"});
    EXPECT_EQ(p.server->receiveMessage(std::nullopt), M(M::Ping{"after"}));

    // Exactly a tag over an empty text opens, then fails as JSON.
    const Bytes key = crypto::hkdfSha256(sharedSecret, transcript, viewOf(Channel::clientToServerKeyLabel), 32);
    Bytes nonce = crypto::hmacSha256(key, viewOf(Channel::clientToServerNonceLabel));
    nonce.resize(4);
    nonce.insert(nonce.end(), {0, 0, 0, 0, 0, 0, 0, 2});
    Bytes tag(16);
    crypto::aes256GcmSeal(key, nonce, {}, nullptr, tag.data());
    Channel::writeRawFrame(tag, *p.clientEnd);
    EXPECT_THROW(p.server->receiveMessage(std::nullopt), DecodingError);
}

// Counters in this test: "a" is sealed at 1 and the largest message at 2. justOver uses up counter
// 3 without sending anything, so "b" goes out at 4 while the server expects 3, and it fails to
// open.
TEST(SecureSessionChannel, OversizeMessages) {
    ChannelPair p;
    // A JSON text over the maximum: refused, nothing sent, counter unmoved.
    const M tooLong = setRequestOfJsonLength(Channel::maxFrameBytes + 1);
    EXPECT_EQ(thrown<ConnectProtocolError>([&] { p.client->sendMessage(tooLong); }),
              ConnectProtocolError::payloadTooLarge(Channel::maxFrameBytes + 1));
    EXPECT_EQ(p.clientEnd->sends, 0);
    p.client->sendMessage(M::Ping{"a"});
    EXPECT_EQ(p.server->receiveMessage(std::nullopt), M(M::Ping{"a"}));

    // The largest text whose body fits goes through.
    const M largest = setRequestOfJsonLength(Channel::maxFrameBytes - 16);
    p.client->sendMessage(largest);
    EXPECT_EQ(p.server->receiveMessage(std::nullopt), largest);

    // A text that fits but whose body does not: refused by the frame size,
    // after the counter moved, so the receiver no longer opens this direction.
    const M justOver = setRequestOfJsonLength(Channel::maxFrameBytes - 15);
    EXPECT_EQ(thrown<ConnectProtocolError>([&] { p.client->sendMessage(justOver); }),
              ConnectProtocolError::payloadTooLarge(Channel::maxFrameBytes + 1));
    EXPECT_EQ(p.serverEnd->unread(), 0u);
    p.client->sendMessage(M::Ping{"b"});
    EXPECT_THROW(p.server->receiveMessage(std::nullopt), CryptoError);
}

TEST(SecureSessionChannel, CountersNeverWrap) {
    ChannelPair p;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // The next send is sealed at max, and the one after would need max + 1, which wraps to 0. That
    // send is refused as invalidFrame and nothing reaches the server.
    SecureSessionChannelTestAccess::setSendCounter(*p.client, max - 1);
    SecureSessionChannelTestAccess::setReceiveCounter(*p.server, max - 1);
    p.client->sendMessage(M::Ping{"last"});
    EXPECT_EQ(p.server->receiveMessage(std::nullopt), M(M::Ping{"last"}));
    const auto error = thrown<ConnectProtocolError>([&] { p.client->sendMessage(M::Ping{"wrap"}); });
    EXPECT_EQ(error.kind(), ConnectProtocolError::Kind::invalidFrame);
    EXPECT_EQ(p.serverEnd->unread(), 0u);
    // The receiving side refuses as well rather than reuse counter 0 or 1.
    Channel::writeRawFrame(Bytes(32, 0), *p.clientEnd);
    EXPECT_EQ(thrown<ConnectProtocolError>([&] { p.server->receiveMessage(std::nullopt); }).kind(),
              ConnectProtocolError::Kind::invalidFrame);
}

// Every wait of a trickled frame is shorter than the timeout; the length and
// the body each get the timeout once, as a whole. The whole frame would take
// 6 s, well clear of the 0.4 s that the two timeouts take.
TEST(Frames, ATrickledFrameTimesOutInItsBody) {
    using namespace std::chrono_literals;
    // The frame carries a 300-byte body. The raw reader and a server channel each get 200 ms, with
    // one-byte reads of 20 ms each.
    Bytes frame = header(300);
    frame.resize(4 + 300, 0x5a);
    const std::function<void(RemoteByteTransport&)> reads[] = {
        [](RemoteByteTransport& t) { Channel::readRawFrame(t, 200ms); },
        [](RemoteByteTransport& t) {
            // The no-op deleter lets the channel borrow the stack transport without deleting it
            // when the channel goes away.
            Channel(std::shared_ptr<RemoteByteTransport>(&t, [](auto*) {}), sharedSecret, transcript, false)
                .receiveMessage(200ms);
        },
    };
    for (const auto& read : reads) {
        TricklingTransport transport(frame);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(thrown<TransportError>([&] { read(transport); }).kind(), TransportError::Kind::timeout);
        // Finishing in under 3 s shows the read stopped long before the roughly 6 s the full frame
        // needs.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the whole frame was read";
    }
}

TEST(SecureSessionChannel, TransportFailuresPassUnchangedAndCloseClosesTheTransport) {
    ChannelPair p;
    // Nothing was sent, so the 1 ms receive reaches PipeEnd's timeout, and the error kind passes
    // through unchanged.
    EXPECT_EQ(thrown<TransportError>([&] { p.server->receiveMessage(std::chrono::milliseconds(1)); }).kind(),
              TransportError::Kind::timeout);
    p.client->close();
    EXPECT_TRUE(p.clientEnd->closed);
    // The error comes from PipeEnd's closed flag, set by the channel's close.
    EXPECT_EQ(thrown<TransportError>([&] { p.client->sendMessage(M::Ping{"x"}); }).kind(),
              TransportError::Kind::connectionClosed);
}

TEST(SecureSessionChannel, SendsAndReceivesOverlapAcrossThreads) {
    // Each end sends on its own thread while its main thread receives, over
    // the in-memory pair: the two directions' counters stay independent.
    auto [a, b] = LoopbackByteTransport::makePair();
    Channel client(a, sharedSecret, transcript, true);
    Channel server(b, sharedSecret, transcript, false);
    constexpr int count = 200;
    // The jthreads join when the test body ends. Each direction stays in order, so the i-th
    // receive on each side must match the i-th send.
    std::jthread clientSender([&] {
        for (int i = 0; i < count; ++i)
            client.sendMessage(M::Ping{std::to_string(i)});
    });
    std::jthread serverSender([&] {
        for (int i = 0; i < count; ++i)
            server.sendMessage(M::Pong{std::to_string(i), i});
    });
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(server.receiveMessage(std::chrono::seconds(30)), M(M::Ping{std::to_string(i)}));
        EXPECT_EQ(client.receiveMessage(std::chrono::seconds(30)), M(M::Pong{std::to_string(i), i}));
    }
}

TEST(HandshakeDigests, BindEveryInputByte) {
    const Bytes client = bytesFromString(R"({"hello":1})");
    const Bytes server = bytesFromString(R"({"hello":2})");
    // The hash is SHA-256 over the transcript label, then the client hello bytes, then the server
    // hello bytes, as the comparison below spells out.
    const Bytes hash = Channel::computeTranscriptHash(client, server);
    EXPECT_EQ(hash.size(), 32u);
    EXPECT_EQ(hash,
              crypto::sha256(bytesFromString(std::string(Channel::transcriptLabel) + R"({"hello":1}{"hello":2})")));
    // Flipping any single byte of either input changes the hash. Swapping the two inputs also
    // gives a different hash, so the pairing proof and the channel keys differ, and a receiver
    // built with the other hash cannot open the frame.
    for (std::size_t i = 0; i < client.size(); ++i) {
        Bytes c = client, s = server;
        c[i] ^= 1;
        s[i] ^= 1;
        EXPECT_NE(Channel::computeTranscriptHash(c, server), hash);
        EXPECT_NE(Channel::computeTranscriptHash(client, s), hash);
    }
    // Different transcripts give different keys and proofs.
    const Bytes otherHash = Channel::computeTranscriptHash(server, client);
    EXPECT_NE(Channel::computePairingProof("123456", hash), Channel::computePairingProof("123456", otherHash));
    {
        auto [a, b] = PipeEnd::makePair();
        Channel sender(a, sharedSecret, hash, true);
        Channel receiver(b, sharedSecret, otherHash, false);
        sender.sendMessage(M::Ping{"x"});
        EXPECT_THROW(receiver.receiveMessage(std::nullopt), CryptoError);
    }

    // The sign input is a 32-byte digest that changes when the last byte buffer changes or when
    // the id changes case.
    const Bytes signInput = Channel::computeServerSignInput(client, "id", Bytes(64, 1), Bytes(32, 2), Bytes(16, 3));
    EXPECT_EQ(signInput.size(), 32u);
    EXPECT_NE(signInput, Channel::computeServerSignInput(client, "id", Bytes(64, 1), Bytes(32, 2), Bytes(16, 4)));
    EXPECT_NE(signInput, Channel::computeServerSignInput(client, "iD", Bytes(64, 1), Bytes(32, 2), Bytes(16, 3)));
}

// The proof is an HMAC-SHA256 keyed by the SHA-256 of the code's numeric characters, taken over
// the transcript hash. Spaces, dashes and letters are dropped, so "a1b2c3d4e5f6" gives the same
// proof as "123456". A code with no numeric characters hashes the empty string.
TEST(HandshakeDigests, PairingProofKeepsOnlyNumericCharacters) {
    const Bytes hash(32, 7);
    const Bytes proof = Channel::computePairingProof("123456", hash);
    EXPECT_EQ(proof, crypto::hmacSha256(crypto::sha256(bytesFromString("123456")), hash));
    for (const char* same : {"12 34-56", " 123456 ", "a1b2c3d4e5f6"}) {
        EXPECT_EQ(Channel::computePairingProof(same, hash), proof) << same;
    }
    EXPECT_NE(Channel::computePairingProof("123457", hash), proof);
    const Bytes empty = crypto::hmacSha256(crypto::sha256({}), hash);
    EXPECT_EQ(Channel::computePairingProof("", hash), empty);
    EXPECT_EQ(Channel::computePairingProof("abc - xyz", hash), empty);
    // Other scripts' digits and numeric characters are kept with their own bytes.
    EXPECT_EQ(Channel::computePairingProof("\u0661\u0662 x \u00bd", hash),
              crypto::hmacSha256(crypto::sha256(bytesFromString("\u0661\u0662\u00bd")), hash));
    // A kept character keeps its combining marks.
    EXPECT_EQ(Channel::computePairingProof("1\u0301-2", hash),
              crypto::hmacSha256(crypto::sha256(bytesFromString("1\u03012")), hash));
}
