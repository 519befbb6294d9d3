#pragma once

#include "Transport/RemoteByteTransport.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace lumarest {

struct NWTransportConfiguration {
    std::string host; // host name or address literal
    std::uint16_t port;
    bool useTLS;
    // With useTLS: accept any certificate chain; the application protocol authenticates the server.
    bool allowAppAuthenticatedTLS;
    bool enableTCPNoDelay;
    // PEM file of the certificate authorities that default verification trusts
    // in place of the system's store (tests point it at their own CA).
    std::optional<std::string> trustedCertificatesFile{};
};

// The client side of a TCP stream, optionally with TLS.
//
// Every connection runs its own I/O context on its own thread, started by
// connect() and ended by close(), by a failed connect or by the next
// connect(): a connection's life is then exactly its thread's, nothing of one
// connection ever waits behind another, and ending it needs no coordination
// with other transports. The one exception is a host-name lookup still in
// progress when the connection ends: the system resolver cannot be
// interrupted, so that thread finishes on its own once the lookup returns.
// TLS runs in OpenSSL on that thread, straight over the socket; without TLS a
// receive reads bytes already waiting in the socket on the caller's thread.
//
// Any thread may call any operation; send and sendImmediately bytes leave in
// the order of the calls. Should the I/O thread fail (say, out of memory), the
// connection ends: waiting and later sends and receives fail with
// connectionFailed. The destructor closes.
class NWByteTransport final : public RemoteByteTransport, public ImmediateSendCapable {
public:
    static constexpr std::size_t maxReceiveChunkBytes = 262144;
    // The consumed front of the read buffer is dropped once it reaches this size.
    static constexpr std::size_t compactionThresholdBytes = 65537;
    static constexpr int keepAliveIdleSeconds = 15;
    static constexpr int keepAliveIntervalSeconds = 5;
    static constexpr int keepAliveProbeCount = 3;
    static constexpr std::size_t maxHostNameBytes = 253;

    explicit NWByteTransport(NWTransportConfiguration configuration);
    ~NWByteTransport() override;

    NWByteTransport(const NWByteTransport&) = delete;
    NWByteTransport& operator=(const NWByteTransport&) = delete;

    const NWTransportConfiguration& configuration() const noexcept { return configuration_; }

    // Resolves, connects and (with useTLS) completes the handshake within the
    // timeout. A failed connect leaves the transport ready for another try;
    // connecting again while connected replaces the earlier connection.
    void connect(Duration timeout) override;
    // Waits until the bytes are written.
    void send(ByteView data) override;
    // The timeout bounds each wait for one chunk from the peer.
    Bytes receiveExact(std::int64_t count, OptionalDuration timeout) override;
    // Waits for at least one byte, then copies what is buffered, up to into.size().
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) override;
    // Takes no more sends, and a receive waiting at that moment ends with
    // connectionClosed at once. The bytes already taken (a waiting send's,
    // queued immediate sends) still go out, then the end of the stream (over
    // TLS after close_notify); what the peer still sends is read and dropped
    // until it has taken our bytes in and ended, all within
    // GracefulClose::bound, which is the longest the caller waits. A send
    // whose bytes are not out by then ends with connectionClosed. Any thread,
    // any number of times; a second call while one runs returns at once.
    void close() noexcept override;
    // Queues the bytes behind earlier sends and returns at once; never fails
    // (does nothing before connect, after close or for an empty buffer).
    // Replaceable bytes still last in the queue give way to newer replaceable ones.
    using ImmediateSendCapable::sendImmediately;
    void sendImmediately(Bytes data, ImmediateSendKind kind) override;

private:
    class Connection;

    // The connection to use, or nullptr when closed or not connected.
    std::shared_ptr<Connection> currentConnection();

    const NWTransportConfiguration configuration_;
    std::mutex connLock_; // guards connection_ and isClosed_
    std::shared_ptr<Connection> connection_;
    bool isClosed_ = false;
};

} // namespace lumarest
