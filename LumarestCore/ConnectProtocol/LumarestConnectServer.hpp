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
    // as a whole must end within handshakeDeadline, and strangers hold at most
    // maxStrangersPerAddress places per peer address and maxStrangers in all.
    // A place is taken at admit(), before anything else is spent on the
    // connection, and held until its socket is released. When a bound is
    // full, a newcomer makes room: the oldest stranger of that address (or of
    // all) whose handshake has already ended gives way first, else the oldest
    // one; it is closed at once, without waiting for its peer to take what was
    // sent. So keeping a device out takes a bound's worth of new connections
    // within one handshake of the device. Those made to give way count apart,
    // under the same bounds, until their sockets are released; a newcomer
    // that finds no room even there is closed at once. Sessions of paired
    // devices never count.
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

    // A stranger's place, taken by admit() for one connection. One that is
    // never handled gives the place back when it goes.
    class Admission {
    public:
        Admission() = default;
        Admission(Admission&& other) noexcept;
        Admission& operator=(Admission&& other) noexcept;
        ~Admission();
        // False when the connection was refused (and closed).
        explicit operator bool() const noexcept { return server_ != nullptr; }

    private:
        friend class LumarestConnectServer;
        Admission(LumarestConnectServer* server, std::uint64_t id, std::shared_ptr<RemoteByteTransport> transport,
                  std::string address)
            : server_(server), id_(id), transport_(std::move(transport)), address_(std::move(address)) {}

        LumarestConnectServer* server_ = nullptr;
        std::uint64_t id_ = 0;
        std::shared_ptr<RemoteByteTransport> transport_;
        std::string address_; // the peer's, as admitted
    };

    // Takes a stranger's place for a new connection from peerAddress (empty:
    // only the total applies), making room as the bounds above say. Meant for
    // the thread that accepted the connection, before a thread is started
    // for it: it never waits, and a connection refused here costs nothing more.
    [[nodiscard]] Admission admit(std::shared_ptr<RemoteByteTransport> transport, const std::string& peerAddress);

    // Runs the handshake and then the session to their end; never throws, and
    // closes the transport on every way out, on this thread (the close's wait
    // for the peer included). A stop request interrupts the transport, which
    // ends whatever read the connection waits in; the session also checks the
    // token before each request. The stranger's place is given back once the
    // handshake succeeds, or else once the close has returned.
    void handleConnection(Admission admission, std::stop_token stop = {}) noexcept;
    // admit(), then the above.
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

    // What the log says of a handshake that ended without a session.
    struct HandshakeNotes {
        std::string failure;                     // empty: the peer left before trying
        std::optional<std::string> pairedDevice; // the id, when the hello named a paired device
    };

    std::optional<Session> performHandshake(const std::shared_ptr<RemoteByteTransport>& transport,
                                            HandshakeNotes& notes);
    void runSession(const Session& session, const std::stop_token& stop);
    void sendAuthResult(bool accepted, const std::optional<std::string>& reason, RemoteByteTransport& transport);
    CompanionMessage handleMessage(CompanionMessage message, const std::stop_token& stop);
    CompanionMessage handleClipboardSet(CompanionMessage::ClipboardSetRequest request);
    // A stop request ends a wait for a clipboard change early.
    CompanionMessage handleClipboardGet(const CompanionMessage::ClipboardGetRequest& request,
                                        const std::stop_token& stop);

    // The stranger's handshake is over; only its close remains.
    void strangerClosing(std::uint64_t id);
    // Whether the stranger has been made to give way.
    bool strangerGaveWay(std::uint64_t id) const;
    void releaseStranger(std::uint64_t id) noexcept;
    // Logs how a stranger's handshake ended: a paired device's own line, or
    // its address's summary.
    void logHandshakeEnd(const std::string& peerHost, const std::string& peerAddress, bool madeToGiveWay,
                         bool pastDeadline, const HandshakeNotes& notes);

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
    struct Stranger {
        enum class State {
            handshaking,
            closing, // its handshake has ended: it gives way first
            leaving, // made to give way; counts apart until released
        };
        std::string address;
        std::shared_ptr<RemoteByteTransport> transport;
        State state = State::handshaking;
    };
    struct Places {
        std::size_t held = 0;
        std::size_t leaving = 0;
    };
    std::map<std::uint64_t, Stranger> strangers_; // by admission, oldest first
    std::map<std::string, Places> placesByAddress_;
    Places places_; // in all
    std::uint64_t nextStrangerId_ = 0;

    const std::unique_ptr<HandshakeWatchdog> watchdog_;
};

} // namespace lumarest
