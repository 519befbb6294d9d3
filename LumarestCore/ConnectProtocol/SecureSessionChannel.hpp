#pragma once

// Frames and the sealed session that follows the handshake.
//
// A frame is a 4-byte big-endian body length (1 to maxFrameBytes) and the
// body. After the handshake every body is a CompanionMessage as JSON, sealed
// with AES-256-GCM: ciphertext followed by the 16-byte tag. Each direction has
// its own key and 4-byte nonce prefix, derived from the X25519 shared secret
// and the transcript hash; the rest of the nonce is the direction's message
// counter, which both ends count and which is never transmitted.
//
// Thread use: keep at most one sendMessage and one receiveMessage (or
// waitForMessage) in progress at a time; a send may overlap a receive, and close() may come from any
// thread. The channel shares the transport with whoever made it.

#include "ConnectProtocol/CompanionMessage.hpp"
#include "Support/Bytes.hpp"
#include "Support/PageBuffer.hpp"
#include "Support/Time.hpp"
#include "Transport/RemoteByteTransport.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace lumarest {

class SecureSessionChannel {
public:
    static constexpr std::int64_t protocolVersion = 1;
    // The largest frame body written or accepted, and the largest JSON text sealed.
    static constexpr std::size_t maxFrameBytes = 12 * 1024 * 1024;
    static constexpr std::size_t frameHeaderBytes = 4;

    // Fixed labels of the key schedule, identical on both ends.
    static constexpr std::string_view transcriptLabel = "app.lumarest.connect.handshake";
    static constexpr std::string_view serverSignatureLabel = "app.lumarest.serversig";
    static constexpr std::string_view clientToServerKeyLabel = "app.lumarest.connect.c2skey";
    static constexpr std::string_view serverToClientKeyLabel = "app.lumarest.connect.s2ckey";
    static constexpr std::string_view clientToServerNonceLabel = "nonce.c2s";
    static constexpr std::string_view serverToClientNonceLabel = "nonce.s2c";

    // Derives both directions' keys and prefixes; the client passes true, the server false.
    SecureSessionChannel(std::shared_ptr<RemoteByteTransport> transport, ByteView sharedSecret, ByteView transcriptHash,
                         bool isClient);

    SecureSessionChannel(const SecureSessionChannel&) = delete;
    SecureSessionChannel& operator=(const SecureSessionChannel&) = delete;

    // Seals the message and writes it as one frame. Throws payloadTooLarge for
    // a JSON text or body over the maximum, the transport's error unchanged,
    // or invalidFrame once the sending counter is used up.
    void sendMessage(const CompanionMessage& message);
    void sendMessage(const ClipboardSetRequestView& message);
    // Reads, opens and decodes one frame; the timeout bounds the read of the
    // header and again the read of the body, each as a whole (none: no limit). Throws payloadTooLarge or invalidFrame
    // for bad frames, CryptoError when the tag does not verify, DecodingError for a plaintext that is not a message,
    // and the transport's errors unchanged. A frame cut short by a timeout is kept, and the next call goes on with it.
    CompanionMessage receiveMessage(OptionalDuration timeout);
    // Waits up to `wait` for the next frame to begin; false when none began.
    // A frame that began is read by the next receiveMessage.
    bool waitForMessage(Duration wait);
    // Whether a frame over 1 MiB went either way since the buffers were last
    // released, leaving memory worth giving back while the channel idles.
    bool carriedLargeFrames() const noexcept;
    // Gives the send and receive buffers back (the receive buffer only while
    // it holds no part of a frame). Not while a send or receive is in progress.
    void releaseBuffers() noexcept;
    // Closes the transport; never fails.
    void close() noexcept;

    // Hands the frame to the transport in one send. Throws payloadTooLarge
    // (nothing sent) for a payload over the maximum.
    static void writeRawFrame(ByteView payload, RemoteByteTransport& transport);
    // The next frame's body. A header announcing 0 or more than maxBytes
    // throws payloadTooLarge before any body byte is read. The timeout bounds
    // each of the two reads as a whole, so a frame takes at most twice the timeout.
    static Bytes readRawFrame(RemoteByteTransport& transport, OptionalDuration timeout,
                              std::size_t maxBytes = maxFrameBytes);
    // As readRawFrame, but nothing when the stream closes before its first
    // byte: a peer that connected only to see whether the port answers.
    static std::optional<Bytes> readRawFrameUnlessClosed(RemoteByteTransport& transport, OptionalDuration timeout,
                                                         std::size_t maxBytes = maxFrameBytes);

    // The digests binding the handshake; the hello bytes are the exact frame
    // bodies sent and received. Each returns 32 bytes.
    static Bytes computeTranscriptHash(ByteView clientHelloBytes, ByteView serverHelloBytes);
    static Bytes computeServerSignInput(ByteView clientHelloBytes, std::string_view serverDeviceId,
                                        ByteView serverStaticPublicKey, ByteView serverEphemeralPublicKey,
                                        ByteView serverNonce);
    // Only the characters of the code whose first code point is numeric count.
    static Bytes computePairingProof(std::string_view pairingCode, ByteView transcriptHash);

private:
    friend struct SecureSessionChannelTestAccess;

    static constexpr std::size_t noncePrefixBytes = 4;
    using Nonce = std::array<std::uint8_t, 12>;

    static Nonce makeNonce(ByteView prefix, std::uint64_t counter);
    // The body length a frame header announces; throws payloadTooLarge for 0 or above maxBytes.
    static std::uint32_t frameLength(ByteView header, std::size_t maxBytes);
    // The next frame's body, read into receiveBuffer_.
    std::span<std::uint8_t> receiveFrame(OptionalDuration timeout);
    // Seals whatever record.writeJson writes, as sendMessage does.
    template <typename Record> void sendRecord(const Record& record);
    // Moves the counter on by one and returns it; refuses to wrap to a used value.
    std::uint64_t advance(std::uint64_t& counter);

    const std::shared_ptr<RemoteByteTransport> transport_;
    Bytes sendKey_;
    Bytes receiveKey_;
    Bytes sendNoncePrefix_;
    Bytes receiveNoncePrefix_;

    // Used by one send at a time: the frame being sent, kept for the next.
    // A receive trades buffers with it only while no send holds the lock.
    std::mutex sendBufferLock_;
    PageBuffer sendBuffer_;
    // Used by one receive at a time: the header and body bytes of the frame
    // being read, kept across a timeout so none are lost. The body buffer is
    // reused from frame to frame and opened in place.
    std::array<std::uint8_t, frameHeaderBytes> pendingHeader_{};
    std::size_t pendingHeaderBytes_ = 0;
    std::size_t pendingBodyBytes_ = 0;
    PageBuffer receiveBuffer_;
    std::atomic<bool> carriedLargeFrames_{false};

    std::mutex countersLock_; // guards the two counters
    std::uint64_t sendCounter_ = 0;
    std::uint64_t receiveCounter_ = 0;
};

} // namespace lumarest
