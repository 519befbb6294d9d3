/*
 * The Mac side of the companion protocol. Each incoming connection is first admitted as a stranger
 * into a bounded table of places, where a newcomer may push out the oldest stranger. It then runs
 * the handshake under a watchdog deadline and, if accepted, leaves the table and runs a request
 * loop until a stop, revocation or I/O error. Paired devices, the pairing code, connected ids,
 * recent alerts, the strangers' table and the event handler live under mutex_. The watchdog has
 * its own lock and thread for deadlines and the strangers' log.
 */
#include "ConnectProtocol/LumarestConnectServer.hpp"

#include "ConnectProtocol/ClientAuthPayload.hpp"
#include "ConnectProtocol/ClientHelloPayload.hpp"
#include "ConnectProtocol/ClipboardDigest.hpp"
#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "ConnectProtocol/SecureSessionChannel.hpp"
#include "ConnectProtocol/ServerAuthResultPayload.hpp"
#include "ConnectProtocol/ServerHelloPayload.hpp"
#include "ConnectProtocol/StrangerLog.hpp"
#include "Support/Crypto.hpp"
#include "Support/Json.hpp"
#include "Support/Log.hpp"
#include "Support/ProcessMemory.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace lumarest {

namespace {

// Each of the two handshake reads (length and body apart) waits at most this
// long; the watchdog bounds the handshake as a whole.
constexpr auto handshakeReadTimeout = LumarestConnectServer::handshakeDeadline;

// These reasons are sent in rejection frames and also copied into the failure notes. The
// random-failure text becomes a handshakeFailed error.
constexpr std::string_view rejectInvalidSignature = "Invalid client signature";
constexpr std::string_view rejectNoPairingCode = "No active pairing code on Mac";
constexpr std::string_view rejectIncorrectCode = "Incorrect 6-digit pairing code";
constexpr std::string_view rejectNotPaired = "Device is not paired";
constexpr std::string_view randomFailureText = "SecRandomCopyBytes failed";

// Taking a 32-bit value modulo this bound leaves at most six decimal digits, which pairingCodeText
// pads with zeros: 42 becomes "000042".
constexpr std::uint32_t pairingCodeModulus = 1'000'000;

// The clipboard read's wait for a change: bounds of timeoutMs and the poll step.
constexpr std::int64_t minClipboardWaitMs = 100;
constexpr std::int64_t maxClipboardWaitMs = 10'000;
// This is the polling step of the clipboard wait. A change is seen about 25 ms after it happens at
// the latest, and a 100 ms wait polls about four times.
constexpr auto clipboardPollInterval = std::chrono::milliseconds(25);

// These errors go into a failed ClipboardSetAck. The session goes on after them, and the
// pasteboard is left unchanged.
constexpr std::string_view clipboardByteCountMismatch = "Byte count mismatch";
constexpr std::string_view clipboardDigestMismatch = "SHA-256 verification failed";
// The requestId of the answer to a message that only a server sends.
constexpr std::string_view unexpectedRequestId = "unexpected";

// Wall-clock time is used for pairing-code expiry and for the paired records' timestamps.
// Deadlines use the monotonic ContinuousClock instead.
Date now() { return std::chrono::system_clock::now(); }

} // namespace

// Ends the transport of every handshake that outlives its deadline, so a
// peer that feeds its hello a byte at a time cannot hold a connection, and
// keeps the strangers' log, whose summaries fall due in time. One thread for
// the whole server, started with the first handshake or outcome.
class LumarestConnectServer::HandshakeWatchdog {
public:
    HandshakeWatchdog() = default;
    HandshakeWatchdog(const HandshakeWatchdog&) = delete;
    HandshakeWatchdog& operator=(const HandshakeWatchdog&) = delete;
    // What was counted and not yet said is said as the server goes.
    ~HandshakeWatchdog() {
        // The thread is joined before the log is drained, so nothing else can take lines at the
        // same time. Outcomes that were counted but not yet summarised are written here as
        // warnings.
        thread_.request_stop();
        if (thread_.joinable())
            thread_.join();
        for (const std::string& line : log_.takeAll(ContinuousClock::now()))
            log::warn("{}", line);
    }

    // Closes the transport `within` from now unless disarmed first.
    std::uint64_t arm(std::shared_ptr<RemoteByteTransport> transport, Duration within) {
        std::lock_guard guard(mutex_);
        const std::uint64_t ticket = nextTicket_++;
        // Taken under the lock, so deadlines grow with the tickets.
        // A later deadline than one already waited for needs no wake-up.
        const bool wake = pending_.empty();
        // pending_ is ordered by ticket, and handleConnection always arms with the same
        // handshakeDeadline. So the first entry holds the earliest deadline, which run() relies
        // on.
        pending_.emplace(ticket, Entry{ContinuousClock::now() + within, std::move(transport)});
        startLocked(wake);
        return ticket;
    }

    void disarm(std::uint64_t ticket) {
        std::lock_guard guard(mutex_);
        // Disarming a ticket that run() has already expired and removed does nothing.
        pending_.erase(ticket);
    }

    // Counts a stranger's outcome and writes its address's line when one is due.
    void note(const std::string& address, StrangerLog::Outcome outcome, std::string_view reason) {
        std::optional<std::string> line;
        {
            std::lock_guard guard(mutex_);
            // A summary falls due a minute on, after anything already waited
            // for: only a thread that waits for nothing needs waking.
            const bool wake = pending_.empty() && log_.empty();
            // record() may return a line that is due now. Anything else it counted is written
            // later, by the thread through takeDue().
            line = log_.record(address, outcome, reason, ContinuousClock::now());
            startLocked(wake);
        }
        // The line is logged after mutex_ is released, so logging does not delay arms, disarms or
        // the thread.
        if (line)
            log::warn("{}", *line);
    }

    // These rate-limit checks are passed on to the strangers' log together with the current time.
    // They are taken under this lock because log_ is shared with the thread.
    bool mayReportDevice(const std::string& deviceId) {
        std::lock_guard guard(mutex_);
        return log_.mayReportDevice(deviceId, ContinuousClock::now());
    }

    bool mayReportTotalBound() {
        std::lock_guard guard(mutex_);
        return log_.mayReportTotalBound(ContinuousClock::now());
    }

private:
    struct Entry {
        ContinuousClock::time_point deadline;
        std::shared_ptr<RemoteByteTransport> transport;
    };

    // With mutex_ held.
    void startLocked(bool wake) {
        // Starting the thread also counts as a change. After that, a change is signalled only when
        // wake says the thread may be waiting on nothing or on a later time.
        if (!thread_.joinable())
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        else if (!wake)
            return;
        ++changes_;
        changed_.notify_all();
    }

    void run(const std::stop_token& stop) {
        // The lock is held throughout, except while expired transports are interrupted and due
        // lines are logged. So interrupt() and logging never run under mutex_.
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            const auto now = ContinuousClock::now();
            std::vector<std::shared_ptr<RemoteByteTransport>> expired;
            // The lowest ticket expires first.
            for (auto it = pending_.begin(); it != pending_.end() && it->second.deadline <= now;) {
                expired.push_back(std::move(it->second.transport));
                it = pending_.erase(it);
            }
            const std::vector<std::string> lines = log_.takeDue(now);
            if (!expired.empty() || !lines.empty()) {
                lock.unlock();
                // Each connection's own thread waits for its close.
                for (const auto& transport : expired)
                    transport->interrupt();
                expired.clear();
                for (const std::string& line : lines)
                    log::warn("{}", line);
                lock.lock();
                // The loop recomputes from a fresh time, because entries may have expired or been
                // added while the lock was released.
                continue;
            }
            // The thread sleeps until the earlier of the next summary and the first deadline, or
            // without a limit when neither exists. For example, a deadline 2 s away and a summary
            // 40 s away wake it in 2 s.
            std::optional<ContinuousClock::time_point> wake = log_.nextDue();
            if (!pending_.empty() && (!wake || pending_.begin()->second.deadline < *wake))
                wake = pending_.begin()->second.deadline;
            // A disarm only makes the next wake-up later: waking early is harmless.
            const std::uint64_t seen = changes_;
            const auto changed = [&] { return changes_ != seen; };
            if (wake)
                changed_.wait_until(lock, stop, *wake, changed);
            else
                changed_.wait(lock, stop, changed);
        }
    }

    std::mutex mutex_; // guards the fields below
    std::condition_variable_any changed_;
    // Entries are keyed by ticket, which is also deadline order (see arm).
    std::map<std::uint64_t, Entry> pending_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t changes_ = 0; // arms and notes, for the thread's wait
    StrangerLog log_;
    std::jthread thread_; // last: it ends before the rest goes
};

LumarestConnectServer::LumarestConnectServer(DeviceIdentity identity,
                                             std::shared_ptr<CompanionPasteboardProvider> pasteboard,
                                             std::shared_ptr<CompanionFocusStateProvider> focusProvider,
                                             const std::vector<PairedPeerRecord>& initialPairedDevices)
    : identity_(std::move(identity)), pasteboard_(std::move(pasteboard)), focusProvider_(std::move(focusProvider)),
      watchdog_(std::make_unique<HandshakeWatchdog>()) {
    // A later record with the same deviceId replaces an earlier one, so the table holds one record
    // per device.
    for (const PairedPeerRecord& record : initialPairedDevices)
        pairedDevices_.insert_or_assign(record.deviceId(), record);
}

LumarestConnectServer::~LumarestConnectServer() = default;

// The handler is stored under mutex_. emit() copies it out and calls it without the lock.
void LumarestConnectServer::setEventHandler(EventHandler handler) {
    std::lock_guard guard(mutex_);
    onEvent_ = std::move(handler);
}

std::string LumarestConnectServer::serverFingerprint() const { return identity_.fingerprint(); }

// The records are copied under the lock and sorted outside it, most recently paired first.
// stable_sort keeps the map's iteration order among records with equal pairedAt.
std::vector<PairedPeerRecord> LumarestConnectServer::listPairedDevices() const {
    std::vector<PairedPeerRecord> records;
    {
        std::lock_guard guard(mutex_);
        records.reserve(pairedDevices_.size());
        for (const auto& [id, record] : pairedDevices_)
            records.push_back(record);
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const PairedPeerRecord& a, const PairedPeerRecord& b) { return a.pairedAt() > b.pairedAt(); });
    return records;
}

std::int64_t LumarestConnectServer::connectedCount() const {
    std::lock_guard guard(mutex_);
    return static_cast<std::int64_t>(connectedDeviceIds_.size());
}

// Any 32-bit value is reduced to six digits, for example 4294967295 becomes "967295". The 8-byte
// buffer holds the six digits and the terminator.
std::string LumarestConnectServer::pairingCodeText(std::uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % pairingCodeModulus));
    return text;
}

// A new code replaces any active one and resets the wrong-proof counter. It expires validSeconds
// of wall-clock time from now.
LumarestConnectServer::ActivePairingCode LumarestConnectServer::generatePairingCode(double validSeconds) {
    const Bytes random = crypto::randomBytes(sizeof(std::uint32_t));
    std::uint32_t value = 0;
    // The four random bytes are read in host byte order. Since the bytes are random, the order
    // does not affect how the value is distributed.
    std::memcpy(&value, random.data(), sizeof value);
    const auto validFor = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(validSeconds));
    ActivePairingCode code{pairingCodeText(value), now() + validFor};

    std::lock_guard guard(mutex_);
    activePairing_ = code;
    pairingProofFailures_ = 0;
    return code;
}

std::optional<LumarestConnectServer::ActivePairingCode> LumarestConnectServer::currentPairingCode() {
    std::lock_guard guard(mutex_);
    return currentPairingCodeLocked(now());
}

// This clears an expired code as a side effect, so the caller must hold mutex_. A code is valid
// only strictly before expiresAt.
std::optional<LumarestConnectServer::ActivePairingCode> LumarestConnectServer::currentPairingCodeLocked(Date at) {
    if (activePairing_ && activePairing_->expiresAt > at)
        return activePairing_;
    activePairing_.reset();
    return std::nullopt;
}

void LumarestConnectServer::cancelPairingCode() {
    std::lock_guard guard(mutex_);
    activePairing_.reset();
}

// connectedCount drops at once. The device's running session checks the table at the top of each
// loop turn and ends at the next one.
void LumarestConnectServer::revokeDevice(const std::string& deviceId) {
    std::lock_guard guard(mutex_);
    pairedDevices_.erase(deviceId);
    connectedDeviceIds_.erase(deviceId);
}

// Only the newest maxRecentAlerts alerts are kept; older ones are dropped from the front.
void LumarestConnectServer::publishAgentAlert(AgentAlertItem alert) {
    std::lock_guard guard(mutex_);
    recentAlerts_.push_back(std::move(alert));
    while (recentAlerts_.size() > maxRecentAlerts)
        recentAlerts_.pop_front();
}

// The search runs from the newest end, so the last alert with that id counts, and everything after
// it is returned. For example, with alerts A, B, C, id B gives C. An absent or unknown id gives
// all the alerts held.
std::vector<AgentAlertItem> LumarestConnectServer::alertsSince(const std::optional<std::string>& id) const {
    std::lock_guard guard(mutex_);
    auto first = recentAlerts_.begin();
    if (id) {
        const auto newest = std::find_if(recentAlerts_.rbegin(), recentAlerts_.rend(),
                                         [&](const AgentAlertItem& alert) { return alert.id == *id; });
        if (newest != recentAlerts_.rend())
            first = newest.base();
    }
    return {first, recentAlerts_.end()};
}

// A failure of the random source becomes handshakeFailed, so callers see a protocol error and not
// a crypto error.
Bytes LumarestConnectServer::randomNonce(std::size_t count) {
    try {
        return crypto::randomBytes(count);
    } catch (const CryptoError&) {
        throw ConnectProtocolError::handshakeFailed(std::string(randomFailureText));
    }
}

// The handler is copied under the lock and called without it, so a handler can call server methods
// that take mutex_ without deadlocking.
void LumarestConnectServer::emit(ConnectServerEvent event) {
    EventHandler handler;
    {
        std::lock_guard guard(mutex_);
        handler = onEvent_;
    }
    if (!handler)
        return;
    try {
        handler(event);
    } catch (...) {
        // The owner's handler must not throw; a throw must not end a session.
    }
}

// A moved-from Admission has a null server_, so its destructor releases nothing. Ownership of the
// stranger place moves with the object.
LumarestConnectServer::Admission::Admission(Admission&& other) noexcept
    : server_(std::exchange(other.server_, nullptr)), id_(other.id_), transport_(std::move(other.transport_)),
      address_(std::move(other.address_)) {}

LumarestConnectServer::Admission& LumarestConnectServer::Admission::operator=(Admission&& other) noexcept {
    if (this != &other) {
        // Moving *this into a temporary first means the place this object held is released when
        // the temporary is destroyed at the end of the block.
        Admission old(std::move(*this));
        server_ = std::exchange(other.server_, nullptr);
        id_ = other.id_;
        transport_ = std::move(other.transport_);
        address_ = std::move(other.address_);
    }
    return *this;
}

LumarestConnectServer::Admission::~Admission() {
    if (server_)
        server_->releaseStranger(id_);
}

// admit() reserves a stranger place for a new connection. When the total, or the newcomer's
// address, is full, one existing stranger from that group is marked leaving to free a place. The
// newcomer is refused only when no candidate exists, or when the leaving counts are themselves at
// their bound. An empty peerAddress is counted only in the total.
LumarestConnectServer::Admission LumarestConnectServer::admit(std::shared_ptr<RemoteByteTransport> transport,
                                                              const std::string& peerAddress) {
    // A null transport yields an empty Admission, which handleConnection ignores.
    if (!transport)
        return {};
    std::shared_ptr<RemoteByteTransport> givesWay;
    bool refused = false;
    bool boundReached = false;
    std::uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        // operator[] creates the address's counters on first sight. The refused branch below
        // removes them again if they are still zero.
        Places* fromAddress = peerAddress.empty() ? nullptr : &placesByAddress_[peerAddress];
        const bool addressFull = fromAddress && fromAddress->held >= maxStrangersPerAddress;
        if (addressFull || places_.held >= maxStrangers) {
            // The oldest whose handshake has ended, else the oldest: of the
            // newcomer's address when that is full, else of all.
            auto victim = strangers_.end();
            // strangers_ is ordered by id, and ids grow with each admission, so the first match is
            // the oldest. The first stranger found in the closing state is taken at once.
            for (auto it = strangers_.begin(); it != strangers_.end(); ++it) {
                const Stranger& candidate = it->second;
                if (candidate.state == Stranger::State::leaving || (addressFull && candidate.address != peerAddress))
                    continue;
                if (victim == strangers_.end())
                    victim = it;
                if (candidate.state == Stranger::State::closing) {
                    victim = it;
                    break;
                }
            }
            Places* victimPlaces = victim == strangers_.end() || victim->second.address.empty()
                                       ? nullptr
                                       : &placesByAddress_[victim->second.address];
            // Leaving strangers still occupy their threads until those threads finish, so their
            // number is bounded too. When maxStrangers are already leaving, a newcomer is refused
            // instead of pushing out yet another.
            refused = victim == strangers_.end() || places_.leaving >= maxStrangers ||
                      (victimPlaces && victimPlaces->leaving >= maxStrangersPerAddress);
            if (!refused) {
                // The victim's place moves from held to leaving, which frees the held place the
                // newcomer takes below.
                victim->second.state = Stranger::State::leaving;
                givesWay = victim->second.transport;
                --places_.held;
                ++places_.leaving;
                if (victimPlaces) {
                    --victimPlaces->held;
                    ++victimPlaces->leaving;
                }
            }
        }
        if (!refused) {
            id = nextStrangerId_++;
            strangers_.emplace(id, Stranger{peerAddress, transport, Stranger::State::handshaking});
            ++places_.held;
            if (fromAddress)
                ++fromAddress->held;
            // This is true only for the admission that fills the last place. The warning below is
            // further limited by the watchdog's rate check.
            boundReached = places_.held == maxStrangers;
        } else if (fromAddress && fromAddress->held == 0 && fromAddress->leaving == 0) {
            placesByAddress_.erase(peerAddress);
        }
    }
    if (refused) {
        // It has sent nothing, so its close returns at once.
        transport->close();
        watchdog_->note(peerAddress, StrangerLog::Outcome::refusedAtBound, {});
        return {};
    }
    // Nothing more is owed to it: it goes without a closing wait, and its
    // own thread finds its place given away.
    if (givesWay)
        givesWay->abort();
    // mayReportTotalBound rate-limits this warning, so a steady stream of connections at the bound
    // does not flood the log.
    if (boundReached && watchdog_->mayReportTotalBound())
        log::warn("Strangers hold all {} places; the oldest now give way to new connections", maxStrangers);
    return Admission(this, id, std::move(transport), peerAddress);
}

// A stranger whose handshake ended without a session is marked closing, which makes admit prefer
// it as a victim. A stranger already leaving stays leaving.
void LumarestConnectServer::strangerClosing(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    const auto entry = strangers_.find(id);
    if (entry != strangers_.end() && entry->second.state == Stranger::State::handshaking)
        entry->second.state = Stranger::State::closing;
}

// This tells the connection's own thread, for its log line, whether admit gave its place away.
bool LumarestConnectServer::strangerGaveWay(std::uint64_t id) const {
    std::lock_guard guard(mutex_);
    const auto entry = strangers_.find(id);
    return entry != strangers_.end() && entry->second.state == Stranger::State::leaving;
}

// The counter the stranger occupies, held or leaving, is decremented both in the total and for its
// address, and the address entry is removed once both its counts reach zero. An id that was
// already released does nothing.
void LumarestConnectServer::releaseStranger(std::uint64_t id) noexcept {
    std::lock_guard guard(mutex_);
    const auto entry = strangers_.find(id);
    if (entry == strangers_.end())
        return;
    const bool leaving = entry->second.state == Stranger::State::leaving;
    // A pointer to member picks the counter once, so the total and the per-address update always
    // touch the same field.
    std::size_t Places::*count = leaving ? &Places::leaving : &Places::held;
    --(places_.*count);
    if (!entry->second.address.empty()) {
        const auto fromAddress = placesByAddress_.find(entry->second.address);
        if (fromAddress != placesByAddress_.end()) {
            --(fromAddress->second.*count);
            if (fromAddress->second.held == 0 && fromAddress->second.leaving == 0)
                placesByAddress_.erase(fromAddress);
        }
    }
    strangers_.erase(entry);
}

// This noexcept entry point admits the transport and then runs the whole connection on the calling
// thread until it ends.
void LumarestConnectServer::handleConnection(std::shared_ptr<RemoteByteTransport> transport, std::stop_token stop,
                                             const std::string& peerAddress) noexcept {
    try {
        handleConnection(admit(std::move(transport), peerAddress), std::move(stop));
    } catch (...) {
        // Out of memory while admitting: the connection goes with its transport.
    }
}

// Runs one connection to its end on the calling thread. The order is: handshake under the watchdog
// deadline, then the session if one was made, then close, logging and release of the place.
void LumarestConnectServer::handleConnection(Admission admission, std::stop_token stop) noexcept {
    if (!admission)
        return;
    // The transport is copied out so the stop callback and the final close do not depend on the
    // admission's state.
    const std::shared_ptr<RemoteByteTransport> transport = admission.transport_;
    const auto started = ContinuousClock::now();
    HandshakeNotes notes;
    // This stays false when something before the end of the handshake threw, such as arming the
    // deadline. In that case no end is logged.
    bool handshakeEnded = false; // with or without a session
    try {
        // A stop only wakes the connection; its close waits on this thread.
        std::stop_callback wakeOnStop(stop, [transport]() noexcept { transport->interrupt(); });
        std::optional<Session> session;
        try {
            // The handshake runs against its deadline.
            struct Deadline {
                HandshakeWatchdog& watchdog;
                std::uint64_t ticket;
                // The destructor disarms even when the handshake throws, so a handshake that ended
                // in time leaves no pending deadline behind.
                ~Deadline() { watchdog.disarm(ticket); }
            } deadline{*watchdog_, watchdog_->arm(transport, handshakeDeadline)};
            session = performHandshake(transport, notes);
        } catch (const std::exception& error) {
            // Every handshake error becomes the failure note, including decoding, crypto and
            // transport errors. printable() prepares the message text for the log.
            notes.failure = log::printable(error.what());
        }
        handshakeEnded = true;
        if (session) {
            // Made to give way meanwhile, the session finds its transport ended at once.
            releaseStranger(admission.id_);
            // Clearing server_ keeps the admission from releasing the same place again. A session
            // no longer occupies a stranger place, so newcomers cannot push it out.
            admission.server_ = nullptr;
            const std::string deviceId = session->record.deviceId();
            {
                std::lock_guard guard(mutex_);
                connectedDeviceIds_.insert(deviceId);
            }
            emit(ConnectServerEvent::ClientConnected{session->record});
            runSession(*session, stop);
            {
                std::lock_guard guard(mutex_);
                connectedDeviceIds_.erase(deviceId);
            }
            emit(ConnectServerEvent::ClientDisconnected{deviceId});
        } else {
            // Marking the stranger closing makes it admit's first choice as a victim while this
            // thread closes and logs.
            strangerClosing(admission.id_);
        }
    } catch (...) {
        // Out of memory on the way: the connection is simply closed.
    }
    // The close always runs on this thread. The watchdog and a stop request only interrupt the
    // transport.
    transport->close();
    if (!admission)
        return;
    // The place is held until the close has returned and the end is logged.
    if (handshakeEnded) {
        try {
            // The admission's address is the key for per-address counting and may be empty, while
            // the transport's peerAddress is what the line shows. pastDeadline comes from the
            // elapsed time, not from the watchdog.
            logHandshakeEnd(admission.address_, transport->peerAddress(), strangerGaveWay(admission.id_),
                            ContinuousClock::now() - started >= handshakeDeadline, notes);
        } catch (...) {
            // A log line that cannot be made is not a reason to fail.
        }
    }
    releaseStranger(admission.id_);
    admission.server_ = nullptr;
}

// One outcome is chosen: giving way ranks above passing the deadline, which ranks above an
// ordinary failure. A known paired device gets its own rate-limited line naming it. Every other
// outcome goes to the watchdog's per-address counting under peerHost.
void LumarestConnectServer::logHandshakeEnd(const std::string& peerHost, const std::string& peerAddress,
                                            bool madeToGiveWay, bool pastDeadline, const HandshakeNotes& notes) {
    using Outcome = StrangerLog::Outcome;
    if (notes.failure.empty() && !madeToGiveWay && !pastDeadline) {
        // Nothing was tried: a reachability probe, not a failed handshake.
        log::debug("Connection from {} closed before sending anything", peerAddress);
        return;
    }
    const Outcome outcome = madeToGiveWay  ? Outcome::madeToGiveWay
                            : pastDeadline ? Outcome::pastDeadline
                                           : Outcome::failedHandshake;
    if (notes.pairedDevice && watchdog_->mayReportDevice(*notes.pairedDevice)) {
        std::string name;
        {
            std::lock_guard guard(mutex_);
            if (const auto known = pairedDevices_.find(*notes.pairedDevice); known != pairedDevices_.end())
                name = known->second.displayName();
        }
        const std::string what = outcome == Outcome::madeToGiveWay  ? "was made to give way to newer connections"
                                 : outcome == Outcome::pastDeadline ? "ran past its deadline"
                                                                    : "failed: " + notes.failure;
        log::warn("Handshake of paired device \"{}\" from {} {}", log::printable(name), peerAddress, what);
        return;
    }
    watchdog_->note(peerHost, outcome, notes.failure);
}

// Returns a session only when the device proved its key and was accepted. Rejections, and a peer
// that closed early, return nullopt and leave a note. Decoding, crypto and transport errors throw
// to handleConnection.
std::optional<LumarestConnectServer::Session>
LumarestConnectServer::performHandshake(const std::shared_ptr<RemoteByteTransport>& transport, HandshakeNotes& notes) {
    const auto clientHello =
        SecureSessionChannel::readRawFrameUnlessClosed(*transport, handshakeReadTimeout, maxHandshakeFrameBytes);
    // A peer that closes before sending a frame returns nullopt without a failure note, which
    // logHandshakeEnd treats as a reachability probe.
    if (!clientHello)
        return std::nullopt;
    const Bytes& clientHelloBytes = *clientHello;
    const auto hello = json::decodeRecord<ClientHelloPayload>(clientHelloBytes);
    {
        std::lock_guard guard(mutex_);
        // The device is noted before any check, so a failed handshake from a paired device can be
        // logged by name.
        if (pairedDevices_.contains(hello.clientDeviceId))
            notes.pairedDevice = hello.clientDeviceId;
    }
    // A wrong version closes the connection without any reply, before any key is generated.
    if (hello.protocolVersion != SecureSessionChannel::protocolVersion) {
        notes.failure = "protocol version " + std::to_string(hello.protocolVersion);
        return std::nullopt;
    }

    // Made once a hello has come: a connection that dies before costs no key.
    // Their failures still count only where the handshake's order puts them.
    const auto ephemeralKey = crypto::X25519PrivateKey::generate();
    const Bytes serverNonce = randomNonce(handshakeNonceSize);

    ServerHelloPayload serverHello;
    serverHello.protocolVersion = SecureSessionChannel::protocolVersion;
    serverHello.serverDeviceId = identity_.deviceId();
    serverHello.serverDisplayName = identity_.displayName();
    serverHello.serverStaticPublicKey = identity_.publicKeyData();
    serverHello.serverEphemeralPublicKey = ephemeralKey.publicKeyRawRepresentation();
    serverHello.serverNonce = serverNonce;
    // The signature covers the client hello bytes exactly as received, which ties this reply to
    // that hello.
    serverHello.serverSignature = identity_.privateKey().sign(SecureSessionChannel::computeServerSignInput(
        clientHelloBytes, identity_.deviceId(), serverHello.serverStaticPublicKey, serverHello.serverEphemeralPublicKey,
        serverNonce));
    const Bytes serverHelloBytes = json::encodeRecord(serverHello);
    SecureSessionChannel::writeRawFrame(serverHelloBytes, *transport);

    const Bytes transcriptHash = SecureSessionChannel::computeTranscriptHash(clientHelloBytes, serverHelloBytes);
    std::shared_ptr<SecureSessionChannel> channel; // absent when the device's ephemeral key is unusable
    try {
        // A failure here is not reported yet. The device still gets its auth result, and the
        // missing channel ends the handshake only after acceptance.
        channel = std::make_shared<SecureSessionChannel>(
            transport, ephemeralKey.sharedSecret(hello.clientEphemeralPublicKey), transcriptHash, false);
    } catch (const CryptoError&) {
    }

    const auto auth = json::decodeRecord<ClientAuthPayload>(
        SecureSessionChannel::readRawFrame(*transport, handshakeReadTimeout, maxHandshakeFrameBytes));

    // A malformed key or signature closes without an answer. A signature that
    // verifies proves the key well formed, so the key is parsed on its own
    // only when verifying fails.
    if (auth.clientSignature.size() != rawSignatureSize) {
        notes.failure = "malformed signature";
        return std::nullopt;
    }
    // The device signs the transcript hash, so a valid signature proves it holds the static key
    // from its hello.
    if (!crypto::p256Verify(hello.clientStaticPublicKey, transcriptHash, auth.clientSignature)) {
        // This throws for a malformed key, which closes the connection without an answer. A
        // well-formed key with a bad signature gets an explicit rejection instead.
        crypto::p256ValidatePublicKey(hello.clientStaticPublicKey);
        notes.failure = rejectInvalidSignature;
        sendAuthResult(false, std::string(rejectInvalidSignature), *transport);
        return std::nullopt;
    }

    // Looking up and consuming the code, counting a wrong proof and updating
    // the table happen under one hold of the lock, so of two devices proving
    // the same code only the first pairs.
    std::optional<std::string_view> rejection;
    std::optional<PairedPeerRecord> record;
    const Date at = now();
    {
        std::lock_guard guard(mutex_);
        if (hello.isPairingRequest) {
            const auto code = currentPairingCodeLocked(at);
            // A pairing request with no unexpired code, or without a proof, is rejected and does
            // not count towards the failure limit.
            if (!code || !auth.pairingProof) {
                rejection = rejectNoPairingCode;
            } else if (!crypto::constantTimeEquals(
                           SecureSessionChannel::computePairingProof(code->code, transcriptHash), *auth.pairingProof)) {
                rejection = rejectIncorrectCode;
                // After maxPairingProofFailures wrong proofs against one code, the code is
                // cancelled, and a new one must be generated before anyone can pair.
                if (++pairingProofFailures_ >= maxPairingProofFailures)
                    activePairing_.reset();
            } else {
                // The code is consumed on success, so each code pairs at most one device. Pairing
                // an existing id replaces its record and its key.
                activePairing_.reset();
                record.emplace(hello.clientDeviceId, hello.clientDisplayName, hello.clientStaticPublicKey, at, at);
                pairedDevices_.insert_or_assign(record->deviceId(), *record);
            }
        } else {
            const auto known = pairedDevices_.find(hello.clientDeviceId);
            // A known id presented with a different static key is treated as unpaired. Holding the
            // id alone does not give a device that record.
            if (known == pairedDevices_.end() || known->second.publicKeyData() != hello.clientStaticPublicKey) {
                rejection = rejectNotPaired;
            } else {
                // The stored record is updated in place with the announced name and the current
                // time, and the session gets a copy of it.
                known->second.setDisplayName(hello.clientDisplayName);
                known->second.setLastSeenAt(at);
                record = known->second;
            }
        }
    }

    if (rejection) {
        notes.failure = std::string(*rejection) + " (device \"" + log::printable(hello.clientDisplayName) + "\")";
        sendAuthResult(false, std::string(*rejection), *transport);
        emit(ConnectServerEvent::UnauthorizedAttempt{hello.clientDeviceId, hello.clientDisplayName});
        return std::nullopt;
    }
    // DevicePaired is emitted before the acceptance frame is written. ClientConnected follows only
    // once the session starts.
    if (hello.isPairingRequest)
        emit(ConnectServerEvent::DevicePaired{*record});
    // The acceptance carries the Mac's current change count, which the client returns as
    // initialChangeCount.
    sendAuthResult(true, std::nullopt, *transport);

    // The device was accepted, but there is no channel to talk over, so the connection closes
    // right after the acceptance.
    if (!channel) {
        notes.failure = "unusable ephemeral key";
        return std::nullopt;
    }
    return Session{std::move(channel), std::move(*record)};
}

// Every auth result, accepted or rejected, carries the pasteboard's current change count.
void LumarestConnectServer::sendAuthResult(bool accepted, const std::optional<std::string>& reason,
                                           RemoteByteTransport& transport) {
    ServerAuthResultPayload result;
    result.accepted = accepted;
    result.reason = reason;
    result.currentChangeCount = pasteboard_->currentChangeCount();
    SecureSessionChannel::writeRawFrame(json::encodeRecord(result), transport);
}

// Each turn checks for a stop and for the device's pairing, may release buffers while idle, then
// blocks for one message and sends its answer. A stop interrupts the transport through
// handleConnection's callback, which makes the blocked receive fail and ends the loop.
void LumarestConnectServer::runSession(const Session& session, const std::stop_token& stop) {
    SecureSessionChannel& channel = *session.channel;
    try {
        for (;;) {
            if (stop.stop_requested())
                break;
            {
                std::lock_guard guard(mutex_);
                if (!pairedDevices_.contains(session.record.deviceId()))
                    break;
            }
            // A session that goes quiet after large transfers gives their
            // memory back, to the system too, and keeps only what idling needs.
            if (channel.carriedLargeFrames() && !channel.waitForMessage(idleBufferReleaseDelay)) {
                channel.releaseBuffers();
                memory::releaseFree();
            }
            // The receive has no timeout, so an idle session waits here until a message arrives,
            // an interrupt happens or the transport ends.
            channel.sendMessage(handleMessage(channel.receiveMessage(std::nullopt), stop));
        }
    } catch (...) {
        // Any receive, open, decode or send failure ends the session.
    }
    // Buffers are released once more on the way out if large frames were carried.
    if (channel.carriedLargeFrames()) {
        channel.releaseBuffers();
        memory::releaseFree();
    }
}

// Every request gets exactly one answer with its request id. A kind only a server sends gets a
// Pong with the fixed id "unexpected", which the client's id check rejects.
CompanionMessage LumarestConnectServer::handleMessage(CompanionMessage message, const std::stop_token& stop) {
    using M = CompanionMessage;
    return std::visit(
        [&](auto& request) -> CompanionMessage {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, M::Ping>) {
                return M::Pong{request.requestId, pasteboard_->currentChangeCount()};
            } else if constexpr (std::is_same_v<T, M::ClipboardMetaRequest>) {
                return M::ClipboardMetaResponse{request.requestId, pasteboard_->currentChangeCount()};
            } else if constexpr (std::is_same_v<T, M::ClipboardSetRequest>) {
                // The request is moved, so a large text reaches the pasteboard without a copy.
                return handleClipboardSet(std::move(request));
            } else if constexpr (std::is_same_v<T, M::ClipboardGetRequest>) {
                return handleClipboardGet(request, stop);
            } else if constexpr (std::is_same_v<T, M::FocusStateRequest>) {
                const RemoteFocusState state = focusProvider_->currentFocusState();
                return M::FocusStateResponse{request.requestId, state.isTextInput, state.role,
                                             state.accessibilityGranted};
            } else if constexpr (std::is_same_v<T, M::AgentAlertsRequest>) {
                return M::AgentAlertsResponse{request.requestId, alertsSince(request.sinceId)};
            } else {
                // Only a server sends this kind.
                return M::Pong{std::string(unexpectedRequestId), pasteboard_->currentChangeCount()};
            }
        },
        message.value);
}

// The declared byte count is checked first, then the digest, and only then is the text written.
// Any mismatch leaves the pasteboard unchanged and answers with the current count and an error.
// After a digest mismatch the ack carries the digest computed here; after a byte-count mismatch it
// carries none.
CompanionMessage LumarestConnectServer::handleClipboardSet(CompanionMessage::ClipboardSetRequest request) {
    CompanionMessage::ClipboardSetAck ack;
    ack.requestId = request.requestId;
    if (static_cast<std::int64_t>(request.text.size()) != request.utf8ByteCount) {
        ack.changeCount = pasteboard_->currentChangeCount();
        ack.error = std::string(clipboardByteCountMismatch);
        return ack;
    }
    ack.sha256Hex = ClipboardDigest::sha256Hex(request.text);
    if (ack.sha256Hex != request.sha256Hex) {
        ack.changeCount = pasteboard_->currentChangeCount();
        ack.error = std::string(clipboardDigestMismatch);
        return ack;
    }
    ack.changeCount = pasteboard_->writeString(std::move(request.text));
    ack.success = true;
    // The event reports the declared byte count, which equals the text's size because that was
    // checked above.
    emit(ConnectServerEvent::ClipboardTransferred{std::string(clipboardDirectionToMac), request.utf8ByteCount,
                                                  ack.changeCount});
    return ack;
}

// With waitAfterChangeCount, the Mac polls until the count rises above it, the clamped wait ends
// or a stop is requested, then answers with whatever is present. For example, timeoutMs 50 waits
// at most 100 ms, and 60000 waits at most 10000 ms.
CompanionMessage LumarestConnectServer::handleClipboardGet(const CompanionMessage::ClipboardGetRequest& request,
                                                           const std::stop_token& stop) {
    if (request.waitAfterChangeCount) {
        const auto waitMs = std::clamp(request.timeoutMs, minClipboardWaitMs, maxClipboardWaitMs);
        const auto deadline = ContinuousClock::now() + std::chrono::milliseconds(waitMs);
        while (pasteboard_->currentChangeCount() <= *request.waitAfterChangeCount &&
               ContinuousClock::now() < deadline && !stop.stop_requested())
            std::this_thread::sleep_until(ContinuousClock::now() + clipboardPollInterval);
    }

    CompanionMessage::ClipboardDataResponse response;
    response.requestId = request.requestId;
    response.changeCount = pasteboard_->currentChangeCount();
    response.text = pasteboard_->readString();
    // When the pasteboard holds no text, the response has no digest and no event is emitted; it
    // carries only the request id and the count.
    if (response.text) {
        // The digest covers the text as it goes out, with U+FFFD for bytes
        // that are not UTF-8.
        if (!text::isValidUtf8(*response.text))
            response.text = text::sanitizeUtf8(*response.text);
        response.sha256Hex = ClipboardDigest::sha256Hex(*response.text);
        emit(ConnectServerEvent::ClipboardTransferred{std::string(clipboardDirectionFromMac),
                                                      static_cast<std::int64_t>(response.text->size()),
                                                      response.changeCount});
    }
    return response;
}

} // namespace lumarest
