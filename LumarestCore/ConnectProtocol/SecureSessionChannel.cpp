/*
 * Seals and opens the framed session that follows the handshake, and also provides the unsealed
 * frame helpers and handshake digests used before it. The constructor derives a 32-byte key and a
 * 4-byte nonce prefix for each direction, then assigns them by role, so the client's send pair is
 * the server's receive pair. sendRecord writes JSON after room left for the header in a reused
 * buffer, seals it in place and sends one frame. receiveMessage reads the header and body through
 * receiveFrame, which keeps partial bytes across timeouts, then opens the body in place and
 * decodes it. Each sealed frame moves its direction's counter on by one at both ends, and that
 * counter forms the nonce tail.
 */
#include "ConnectProtocol/SecureSessionChannel.hpp"

#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "Support/Crypto.hpp"
#include "Support/Text.hpp"
#include "Transport/DeadlineReceive.hpp"

#include <limits>

namespace lumarest {

namespace {

// The AES-256 key size.
constexpr std::size_t keyBytes = 32;
constexpr std::string_view shortFrameText = "Encrypted frame shorter than GCM tag";
constexpr std::string_view counterExhaustedText = "Message counter exhausted; the session must be restarted";
constexpr std::string_view authenticationFailedText = "AES-GCM authentication failed";
// Frames past this size leave memory worth giving back when the session idles.
constexpr std::size_t largeFrameBytes = 1024 * 1024;

// Most significant byte first: 300 is written as 00 00 01 2C.
void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// Fills the header in front of a body of bodyLength bytes that follows it in
// frame; throws when the body is over the maximum.
void putFrameHeader(std::uint8_t* frame, std::size_t bodyLength) {
    // maxFrameBytes fits in 32 bits, so the cast below never truncates once this check passes.
    if (bodyLength > SecureSessionChannel::maxFrameBytes) {
        throw ConnectProtocolError::payloadTooLarge(static_cast<std::int64_t>(bodyLength));
    }
    putBigEndian32(frame, static_cast<std::uint32_t>(bodyLength));
}

// The first 4 bytes of an HMAC-SHA256 keyed with the direction's key over the label.
Bytes noncePrefix(ByteView key, std::string_view label) {
    Bytes mac = crypto::hmacSha256(key, viewOf(label));
    mac.resize(4);
    return mac;
}

// The sizes are summed first so the output is allocated once.
Bytes concatenated(std::initializer_list<ByteView> parts) {
    std::size_t size = 0;
    for (const auto part : parts)
        size += part.size();
    Bytes out;
    out.reserve(size);
    for (const auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace

SecureSessionChannel::SecureSessionChannel(std::shared_ptr<RemoteByteTransport> transport, ByteView sharedSecret,
                                           ByteView transcriptHash, bool isClient)
    : transport_(std::move(transport)) {
    // Both keys come from the same secret and transcript hash and differ only in label, so the two
    // directions never share a key.
    Bytes clientToServerKey =
        crypto::hkdfSha256(sharedSecret, transcriptHash, viewOf(clientToServerKeyLabel), keyBytes);
    Bytes serverToClientKey =
        crypto::hkdfSha256(sharedSecret, transcriptHash, viewOf(serverToClientKeyLabel), keyBytes);
    Bytes clientToServerPrefix = noncePrefix(clientToServerKey, clientToServerNonceLabel);
    Bytes serverToClientPrefix = noncePrefix(serverToClientKey, serverToClientNonceLabel);
    // The client sends with the client-to-server pair and the server receives with it; the other
    // pair works the same way in reverse.
    if (isClient) {
        sendKey_ = std::move(clientToServerKey);
        sendNoncePrefix_ = std::move(clientToServerPrefix);
        receiveKey_ = std::move(serverToClientKey);
        receiveNoncePrefix_ = std::move(serverToClientPrefix);
    } else {
        sendKey_ = std::move(serverToClientKey);
        sendNoncePrefix_ = std::move(serverToClientPrefix);
        receiveKey_ = std::move(clientToServerKey);
        receiveNoncePrefix_ = std::move(clientToServerPrefix);
    }
}

// 12 bytes: the 4-byte prefix, then the counter big-endian. Counter 1 gives prefix followed by 00
// 00 00 00 00 00 00 01.
SecureSessionChannel::Nonce SecureSessionChannel::makeNonce(ByteView prefix, std::uint64_t counter) {
    Nonce nonce{};
    std::copy_n(prefix.begin(), noncePrefixBytes, nonce.begin());
    for (std::size_t i = 0; i < 8; ++i)
        nonce[noncePrefixBytes + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return nonce;
}

// Pre-increments, so each direction's first message uses counter 1. At the maximum it throws
// without changing the counter, so every later call throws as well.
std::uint64_t SecureSessionChannel::advance(std::uint64_t& counter) {
    std::lock_guard guard(countersLock_);
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
        throw ConnectProtocolError::invalidFrame(std::string(counterExhaustedText));
    }
    return ++counter;
}

void SecureSessionChannel::sendMessage(const CompanionMessage& message) { sendRecord(message); }

void SecureSessionChannel::sendMessage(const ClipboardSetRequestView& message) { sendRecord(message); }

template <typename Record> void SecureSessionChannel::sendRecord(const Record& record) {
    // The frame is built in the channel's own buffer, reused from message to
    // message: header, JSON text sealed in place, then the tag.
    std::lock_guard guard(sendBufferLock_);
    // The writer starts after frameHeaderBytes, leaving room for the header that is filled once
    // the body length is known.
    json::JsonWriter writer(sendBuffer_, frameHeaderBytes);
    record.writeJson(writer);
    const std::size_t textLength = writer.size() - frameHeaderBytes;
    if (textLength > maxFrameBytes)
        throw ConnectProtocolError::payloadTooLarge(static_cast<std::int64_t>(textLength));

    const auto nonce = makeNonce(sendNoncePrefix_, advance(sendCounter_));
    // A text just under the maximum passes above, but its body does not.
    const std::size_t bodyLength = textLength + crypto::aesGcmTagSize;
    putFrameHeader(sendBuffer_.data(), bodyLength);
    // The buffer may already be larger from an earlier frame; it only grows here, to make room for
    // the tag after the text.
    if (sendBuffer_.size() < frameHeaderBytes + bodyLength)
        sendBuffer_.resize(frameHeaderBytes + bodyLength);
    std::uint8_t* text = sendBuffer_.data() + frameHeaderBytes;
    // The ciphertext overwrites the text, and the tag lands directly after it.
    crypto::aes256GcmSeal(sendKey_, nonce, ByteView(text, textLength), text, text + textLength);
    if (bodyLength > largeFrameBytes)
        carriedLargeFrames_ = true;
    // Only header plus body is sent, not any spare capacity left from earlier frames.
    transport_->send(ByteView(sendBuffer_.data(), frameHeaderBytes + bodyLength));
}

// Header bytes read here stay in pendingHeader_, and receiveFrame resumes from that count, so
// nothing read while waiting is lost.
bool SecureSessionChannel::waitForMessage(Duration wait) {
    if (pendingHeaderBytes_ > 0)
        return true;
    try {
        pendingHeaderBytes_ = transport_->receiveSome(pendingHeader_, wait);
        return true;
    } catch (const TransportError& error) {
        if (error.kind() == TransportError::Kind::timeout)
            return false;
        throw;
    }
}

bool SecureSessionChannel::carriedLargeFrames() const noexcept { return carriedLargeFrames_; }

// A receive buffer holding body bytes of an unfinished frame is kept, because the next
// receiveFrame resumes into it.
void SecureSessionChannel::releaseBuffers() noexcept {
    sendBuffer_.release();
    if (pendingBodyBytes_ == 0)
        receiveBuffer_.release();
    carriedLargeFrames_ = false;
}

std::span<std::uint8_t> SecureSessionChannel::receiveFrame(OptionalDuration timeout) {
    // The timeout bounds the header's read and then the body's, each as a
    // whole: a peer trickling bytes cannot stretch either.
    receiveExactBy(*transport_, pendingHeader_, pendingHeaderBytes_, deadlineAfter(timeout));
    std::uint32_t length = 0;
    try {
        length = frameLength(pendingHeader_, maxFrameBytes);
    } catch (...) {
        // The bad header is used up; the stream stays where it is.
        pendingHeaderBytes_ = 0;
        throw;
    }
    if (length > largeFrameBytes)
        carriedLargeFrames_ = true;
    // No body byte is held before the buffer fits, so growing or trading it
    // loses nothing. A send buffer that fits and is not in use serves before
    // fresh memory does.
    if (receiveBuffer_.capacity() < length) {
        // try_to_lock never waits for a send in progress; if a send holds the lock, the receive
        // grows its own buffer instead.
        std::unique_lock sendGuard(sendBufferLock_, std::try_to_lock);
        if (sendGuard && sendBuffer_.capacity() >= length)
            receiveBuffer_.swap(sendBuffer_);
    }
    if (receiveBuffer_.size() < length)
        receiveBuffer_.resize(length);
    // The span covers exactly this frame's body, even when the buffer is larger.
    const std::span<std::uint8_t> body(receiveBuffer_.data(), length);
    receiveExactBy(*transport_, body, pendingBodyBytes_, deadlineAfter(timeout));
    // Both counts are reset only after the whole body has arrived; a timeout in either read leaves
    // them in place for the next call.
    pendingHeaderBytes_ = 0;
    pendingBodyBytes_ = 0;
    return body;
}

CompanionMessage SecureSessionChannel::receiveMessage(OptionalDuration timeout) {
    const std::span<std::uint8_t> body = receiveFrame(timeout);
    // A body shorter than the 16-byte tag cannot be a sealed message.
    if (body.size() < crypto::aesGcmTagSize)
        throw ConnectProtocolError::invalidFrame(std::string(shortFrameText));
    // The counter moves for every frame of valid length, in step with the sender, which moved its
    // counter once per frame sent.
    const auto nonce = makeNonce(receiveNoncePrefix_, advance(receiveCounter_));
    const std::size_t textLength = body.size() - crypto::aesGcmTagSize;
    // Opened in place in the receive buffer.
    std::uint8_t* text = body.data();
    if (!crypto::aes256GcmOpen(receiveKey_, nonce, ByteView(text, textLength),
                               ByteView(text + textLength, crypto::aesGcmTagSize), text)) {
        throw CryptoError(std::string(authenticationFailedText));
    }
    CompanionMessage message = CompanionMessage::decode(ByteView(text, textLength));
    {
        // The larger buffer goes to the sending side, so a large answer to
        // this message is sealed in memory already touched: each end keeps
        // one large buffer, not two.
        std::unique_lock sendGuard(sendBufferLock_, std::try_to_lock);
        // Done after decoding, because the message no longer refers to the receive buffer's bytes.
        if (sendGuard && sendBuffer_.capacity() < receiveBuffer_.capacity())
            receiveBuffer_.swap(sendBuffer_);
    }
    return message;
}

void SecureSessionChannel::close() noexcept { transport_->close(); }

// The frame is built in one fresh buffer so the transport gets header and payload in one send; an
// oversized payload throws before anything is sent.
void SecureSessionChannel::writeRawFrame(ByteView payload, RemoteByteTransport& transport) {
    Bytes frame(frameHeaderBytes + payload.size());
    putFrameHeader(frame.data(), payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + frameHeaderBytes);
    transport.send(frame);
}

// Bytes 00 00 01 00 announce 256. A length of 0 is refused along with oversized ones.
std::uint32_t SecureSessionChannel::frameLength(ByteView header, std::size_t maxBytes) {
    const std::uint32_t length = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                                 std::uint32_t(header[2]) << 8 | std::uint32_t(header[3]);
    if (length == 0 || length > maxBytes)
        throw ConnectProtocolError::payloadTooLarge(length);
    return length;
}

Bytes SecureSessionChannel::readRawFrame(RemoteByteTransport& transport, OptionalDuration timeout,
                                         std::size_t maxBytes) {
    auto frame = readRawFrameUnlessClosed(transport, timeout, maxBytes);
    if (!frame)
        throw TransportError::connectionClosed();
    return std::move(*frame);
}

// Only the first read tells apart a stream that closes before any byte; once a byte has arrived,
// the rest is read by receiveExactBy.
std::optional<Bytes> SecureSessionChannel::readRawFrameUnlessClosed(RemoteByteTransport& transport,
                                                                    OptionalDuration timeout, std::size_t maxBytes) {
    std::array<std::uint8_t, frameHeaderBytes> header{};
    const Deadline headerDeadline = deadlineAfter(timeout);
    std::size_t received = 0;
    try {
        received = transport.receiveSome(header, remainingUntil(headerDeadline));
    } catch (const TransportError& error) {
        if (error.kind() == TransportError::Kind::connectionClosed)
            return std::nullopt;
        throw;
    }
    // The header is completed from the bytes already received, under the same deadline.
    receiveExactBy(transport, header, received, headerDeadline);
    // The body gets a fresh deadline, which is why a frame can take up to twice the timeout.
    return receiveExactBy(transport, frameLength(header, maxBytes), deadlineAfter(timeout));
}

// SHA-256 over the label, then the client hello, then the server hello, joined without length
// prefixes.
Bytes SecureSessionChannel::computeTranscriptHash(ByteView clientHelloBytes, ByteView serverHelloBytes) {
    return crypto::sha256(concatenated({viewOf(transcriptLabel), clientHelloBytes, serverHelloBytes}));
}

Bytes SecureSessionChannel::computeServerSignInput(ByteView clientHelloBytes, std::string_view serverDeviceId,
                                                   ByteView serverStaticPublicKey, ByteView serverEphemeralPublicKey,
                                                   ByteView serverNonce) {
    return crypto::sha256(concatenated({viewOf(serverSignatureLabel), clientHelloBytes, viewOf(serverDeviceId),
                                        serverStaticPublicKey, serverEphemeralPublicKey, serverNonce}));
}

// Keeps each grapheme cluster whose first scalar is numeric, so "123-456" becomes "123456".
Bytes SecureSessionChannel::computePairingProof(std::string_view pairingCode, ByteView transcriptHash) {
    std::string kept;
    for (const auto& character : text::graphemeClusters(pairingCode)) {
        const auto scalars = text::decodeUtf8Lossy(character);
        if (!scalars.empty() && text::hasNumericType(scalars.front()))
            kept += character;
    }
    // The key is the SHA-256 of the kept digits and the message is the transcript hash, so the
    // proof ties the code to this one handshake.
    return crypto::hmacSha256(crypto::sha256(viewOf(kept)), transcriptHash);
}

} // namespace lumarest
