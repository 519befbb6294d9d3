#pragma once

// The Mac's end of the companion protocol: the paired-device table, the one
// pairing code on offer, the connected devices and the latest agent alerts,
// and one session per accepted connection answered from the two providers.
//
// Thread-safe: every member function may be called from any thread. One mutex
// guards the state and is held only to read or change it, never across I/O,
// provider calls, the event handler or a pause. The owner runs
// handleConnection() on a thread of its own per accepted connection; it
// returns when the connection has ended. The server's one thread of its own
// interrupts handshakes that overrun their deadline.
//
// Events go to the handler synchronously on the connection's thread; the
// handler must return quickly, must not throw and may call back into the
// server.

#include "ConnectProtocol/CompanionFocusStateProvider.hpp"
#include "ConnectProtocol/CompanionMessage.hpp"
#include "ConnectProtocol/CompanionPasteboardProvider.hpp"
#include "ConnectProtocol/ConnectServerEvent.hpp"
#include "ConnectProtocol/DeviceIdentity.hpp"
#include "ConnectProtocol/PairedPeerRecord.hpp"
#include "Transport/RemoteByteTransport.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace lumarest {

class SecureSessionChannel;

class LumarestConnectServer {
public:
    struct ActivePairingCode {
        std::string code; // six digits, leading zeros kept
        Date expiresAt;
        friend bool operator==(const ActivePairingCode&, const ActivePairingCode&) = default;
    };

    using EventHandler = std::function<void(const ConnectServerEvent&)>;

    // Sizes both ends of the handshake use: each side's nonce, and a raw
    // P-256 signature (r then s).
    static constexpr std::size_t handshakeNonceSize = 16;
    static constexpr std::size_t rawSignatureSize = 64;
    // The largest handshake frame the server reads. A real hello or auth is
    // well under 1 KiB; a peer not yet authenticated must not make the server
    // buffer and parse a session-sized frame on every connection.
    static constexpr std::size_t maxHandshakeFrameBytes = 64 * 1024;

    // Peers that have not finished the handshake are strangers: the handshake
    // as a whole must end within handshakeDeadline, and a new connection past
    // maxStrangersPerAddress from its peer's address or maxStrangers in all is
    // closed at once without a reply. A stranger counts until its socket is
    // closed. Sessions of paired devices never count.
    static constexpr auto handshakeDeadline = std::chrono::seconds(10);
    static constexpr std::size_t maxStrangersPerAddress = 8;
    static constexpr std::size_t maxStrangers = 128;

    // A session idle this long after large transfers gives their buffers back.
    static constexpr auto idleBufferReleaseDelay = std::chrono::seconds(2);

    // Alerts kept for alertsSince().
    static constexpr std::size_t maxRecentAlerts = 25;
    // Wrong proofs one pairing code survives; the last of them clears it, so
    // the code cannot be found by trying all of them.
    static constexpr int maxPairingProofFailures = 5;

    // Of two records with the same id, the later one in the list is kept.
    LumarestConnectServer(DeviceIdentity identity, std::shared_ptr<CompanionPasteboardProvider> pasteboard,
                          std::shared_ptr<CompanionFocusStateProvider> focusProvider,
                          const std::vector<PairedPeerRecord>& initialPairedDevices);

    ~LumarestConnectServer();

    LumarestConnectServer(const LumarestConnectServer&) = delete;
    LumarestConnectServer& operator=(const LumarestConnectServer&) = delete;

    // Replaces the handler; an empty function removes it.
    void setEventHandler(EventHandler handler);

    std::string serverFingerprint() const;
    // Newest pairedAt first.
    std::vector<PairedPeerRecord> listPairedDevices() const;
    std::int64_t connectedCount() const;

    // A new code from the secure random generator, replacing any previous one.
    // Throws CryptoError only if the generator fails; no code is issued then.
    ActivePairingCode generatePairingCode(double validSeconds);
    // The code while it has not expired; an expired code is cleared here.
    std::optional<ActivePairingCode> currentPairingCode();
    void cancelPairingCode();

    // Forgets the device. Closes nothing: a live session answers the request
    // it is waiting for and ends before reading the next one.
    void revokeDevice(const std::string& deviceId);

    void publishAgentAlert(AgentAlertItem alert);
    // Oldest first: all kept alerts without an id or when no kept alert has
    // it, else those after the newest alert with that id.
    std::vector<AgentAlertItem> alertsSince(const std::optional<std::string>& id) const;

    // Runs the handshake and then the session to their end; never throws, and
    // closes the transport on every way out, on this thread (the close's wait
    // for the peer included). A stop request interrupts the transport, which
    // ends whatever read the connection waits in; the session also checks the
    // token before each request. peerAddress names the peer for the
    // per-address bound on strangers; empty, only the total applies. A
    // connection that has not finished its handshake holds its stranger's
    // place until its close has returned.
    void handleConnection(std::shared_ptr<RemoteByteTransport> transport, std::stop_token stop = {},
                          const std::string& peerAddress = {}) noexcept;

    // `count` bytes of the secure random generator; throws
    // ConnectProtocolError::handshakeFailed when the generator fails.
    static Bytes randomNonce(std::size_t count);

    // "%06d" of value modulo 1,000,000.
    static std::string pairingCodeText(std::uint32_t value);

private:
    class HandshakeWatchdog;

    struct Session {
        std::shared_ptr<SecureSessionChannel> channel;
        PairedPeerRecord record;
    };

    std::optional<Session> performHandshake(const std::shared_ptr<RemoteByteTransport>& transport);
    void runSession(const Session& session, const std::stop_token& stop);
    void sendAuthResult(bool accepted, const std::optional<std::string>& reason, RemoteByteTransport& transport);
    CompanionMessage handleMessage(CompanionMessage message, const std::stop_token& stop);
    CompanionMessage handleClipboardSet(CompanionMessage::ClipboardSetRequest request);
    // A stop request ends a wait for a clipboard change early.
    CompanionMessage handleClipboardGet(const CompanionMessage::ClipboardGetRequest& request,
                                        const std::stop_token& stop);

    // Takes a stranger's place for the peer address; false when the bounds are reached.
    bool admitStranger(const std::string& peerAddress);
    void releaseStranger(const std::string& peerAddress);

    // Calls the handler outside the lock; its exceptions are dropped.
    void emit(ConnectServerEvent event);
    // With mutex_ held.
    std::optional<ActivePairingCode> currentPairingCodeLocked(Date now);

    const DeviceIdentity identity_;
    const std::shared_ptr<CompanionPasteboardProvider> pasteboard_;
    const std::shared_ptr<CompanionFocusStateProvider> focusProvider_;

    mutable std::mutex mutex_; // guards every field below
    std::map<std::string, PairedPeerRecord> pairedDevices_;
    std::optional<ActivePairingCode> activePairing_;
    int pairingProofFailures_ = 0; // wrong proofs against activePairing_
    std::set<std::string> connectedDeviceIds_;
    std::deque<AgentAlertItem> recentAlerts_; // oldest first
    EventHandler onEvent_;
    std::size_t strangers_ = 0;                             // connections still in the handshake
    std::map<std::string, std::size_t> strangersByAddress_; // of those, per known peer address

    const std::unique_ptr<HandshakeWatchdog> watchdog_;
};

} // namespace lumarest
