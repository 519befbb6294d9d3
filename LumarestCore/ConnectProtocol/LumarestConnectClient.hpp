#pragma once

// The device's end of the companion protocol: connects to a Mac over any byte
// transport, runs the handshake as initiator and then offers one blocking call
// per request kind, each one request and one response.
//
// Thread-safe: any thread may call. A mutex guards the held channel and
// server info and is never held across I/O. Calls are not serialised, so
// callers issue one request at a time per client. The caller owns the
// transport given to connect(); disconnect() closes it.

#include "ConnectProtocol/AgentAlertItem.hpp"
#include "ConnectProtocol/DeviceIdentity.hpp"
#include "ConnectProtocol/RemoteFocusState.hpp"
#include "Transport/RemoteByteTransport.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumarest {

class SecureSessionChannel;

class LumarestConnectClient {
public:
    struct ConnectionInfo {
        std::string serverDeviceId;
        std::string serverDisplayName;
        Bytes serverPublicKeyData; // raw P-256, 64 bytes; pass it as expectedServerPublicKey later
        std::string serverFingerprint;
        std::int64_t initialChangeCount = 0;
        friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
    };

    struct PingResult {
        double latencyMs = 0;
        std::int64_t changeCount = 0;
    };

    struct ClipboardContent {
        std::optional<std::string> text;
        std::int64_t changeCount = 0;
    };

    explicit LumarestConnectClient(DeviceIdentity identity);
    ~LumarestConnectClient();

    LumarestConnectClient(const LumarestConnectClient&) = delete;
    LumarestConnectClient& operator=(const LumarestConnectClient&) = delete;

    bool isConnected() const;
    std::optional<ConnectionInfo> currentServerInfo() const;

    // Replaces any previous connection. Pairs when pairingCode is given;
    // checks the Mac's key against expectedServerPublicKey when given. The
    // timeout bounds the transport's connect, and each of a frame's two reads
    // as a whole. Throws ConnectProtocolError, TransportError, DecodingError or
    // CryptoError; on failure nothing is kept and the transport is left open,
    // except that disconnect() during the handshake closes it and the connect
    // fails with TransportError::cancelled.
    ConnectionInfo connect(std::shared_ptr<RemoteByteTransport> transport,
                           const std::optional<Bytes>& expectedServerPublicKey,
                           const std::optional<std::string>& pairingCode, Duration timeout);

    // Each request throws notConnected without a connection, invalidFrame for
    // an answer of another kind or request id, and passes channel and
    // transport errors (the timeout included) on unchanged.
    PingResult ping(Duration timeout);
    std::int64_t fetchRemoteChangeCount(Duration timeout);
    // Returns the Mac's change count after the write.
    std::int64_t setRemoteClipboard(const std::string& text, Duration timeout);
    // With waitAfterChangeCount the Mac waits up to waitTimeoutMs (clamped by
    // the Mac to 100 ... 10000 ms) for a change; networkTimeout is not
    // lengthened for that wait.
    ClipboardContent getRemoteClipboard(std::optional<std::int64_t> waitAfterChangeCount, std::int64_t waitTimeoutMs,
                                        Duration networkTimeout);
    RemoteFocusState queryFocusedTextInput(Duration timeout);
    std::vector<AgentAlertItem> fetchAgentAlerts(const std::optional<std::string>& sinceId, Duration timeout);

    // Closes the held channel's transport and forgets the connection; ends a
    // handshake in progress.
    void disconnect() noexcept;

private:
    // A connect between its start and keeping the channel.
    struct Handshake {
        std::shared_ptr<RemoteByteTransport> transport;
        bool cancelled = false; // guarded by mutex_
    };

    std::shared_ptr<SecureSessionChannel> requireChannel() const;
    ConnectionInfo handshake(const std::shared_ptr<RemoteByteTransport>& transport,
                             const std::optional<Bytes>& expectedServerPublicKey,
                             const std::optional<std::string>& pairingCode, Duration timeout,
                             std::shared_ptr<SecureSessionChannel>& channel);

    const DeviceIdentity identity_;

    mutable std::mutex mutex_; // guards the fields below
    std::shared_ptr<SecureSessionChannel> channel_;
    std::optional<ConnectionInfo> connectionInfo_;
    std::shared_ptr<Handshake> handshake_;
};

} // namespace lumarest
