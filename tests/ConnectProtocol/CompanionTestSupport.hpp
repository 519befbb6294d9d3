#pragma once

// Helpers for the companion server and client tests, the integration tests and
// the server fuzzer: identities, an event log, a server connection on its own
// thread, a scripted device that runs the handshake with deliberate faults,
// and a scripted Mac that accepts any device.

#include "../TestSupport/ForwardingTransport.hpp" // relative: the fuzzers include this header too
#include "ConnectProtocol/ClientAuthPayload.hpp"
#include "ConnectProtocol/ClientHelloPayload.hpp"
#include "ConnectProtocol/CompanionFocusStateProvider.hpp"
#include "ConnectProtocol/ConnectServerEvent.hpp"
#include "ConnectProtocol/DeviceIdentity.hpp"
#include "ConnectProtocol/LumarestConnectServer.hpp"
#include "ConnectProtocol/SecureSessionChannel.hpp"
#include "ConnectProtocol/ServerAuthResultPayload.hpp"
#include "ConnectProtocol/ServerHelloPayload.hpp"
#include "Support/Crypto.hpp"
#include "Support/Json.hpp"
#include "Transport/POSIXByteTransport.hpp"
#include "Transport/RemoteByteTransport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumarest::testing {

inline DeviceIdentity makeIdentity(std::string deviceId, std::string displayName) {
    return DeviceIdentity(std::move(deviceId), std::move(displayName), crypto::P256SigningKey::generate());
}

// Ordered log shared by the recorder and LoggingTransport, so a test can see
// whether an event came before or after a frame went out.
class EventLog {
public:
    void add(std::string entry) {
        {
            std::lock_guard guard(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    void record(const ConnectServerEvent& event) {
        {
            std::lock_guard guard(mutex_);
            events_.push_back(event);
            entries_.push_back(name(event));
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard guard(mutex_);
        events_.clear();
        entries_.clear();
    }
    std::vector<ConnectServerEvent> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    std::vector<std::string> entries() const {
        std::lock_guard guard(mutex_);
        return entries_;
    }
    // Waits until `count` events have arrived; false after the timeout.
    bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    // Waits until `count` entries equal to `entry` have been logged.
    bool waitForEntries(const std::string& entry, std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= count;
        });
    }
    LumarestConnectServer::EventHandler handler() {
        return [this](const ConnectServerEvent& event) { record(event); };
    }

    static std::string name(const ConnectServerEvent& event) {
        if (event.is<ConnectServerEvent::DevicePaired>())
            return "devicePaired";
        if (event.is<ConnectServerEvent::ClientConnected>())
            return "clientConnected";
        if (event.is<ConnectServerEvent::ClientDisconnected>())
            return "clientDisconnected";
        if (event.is<ConnectServerEvent::UnauthorizedAttempt>())
            return "unauthorizedAttempt";
        return "clipboardTransferred";
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ConnectServerEvent> events_;
    std::vector<std::string> entries_;
};

// Passes everything through and logs each send as "send" in an EventLog, and
// when asked each receive as "receive" as it begins.
class LoggingTransport final : public fixture::ForwardingTransport {
public:
    LoggingTransport(std::shared_ptr<RemoteByteTransport> inner, EventLog& log, bool logReceives = false)
        : ForwardingTransport(std::move(inner)), log_(log), logReceives_(logReceives) {}
    void send(ByteView data) override {
        ForwardingTransport::send(data);
        log_.add("send");
    }
    Bytes receiveExact(std::int64_t count, OptionalDuration timeout) override {
        if (logReceives_)
            log_.add("receive");
        return ForwardingTransport::receiveExact(count, timeout);
    }
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) override {
        if (logReceives_)
            log_.add("receive");
        return ForwardingTransport::receiveSome(into, timeout);
    }

private:
    EventLog& log_;
    const bool logReceives_;
};

// The connection admitted on the caller's thread, as the application's accept
// thread does, then handleConnection on a thread of its own; joining waits for
// the connection to end.
class ServerConnection {
public:
    // How many connection threads run at once, at most.
    struct ThreadCount {
        std::atomic<std::size_t> running{0};
        std::atomic<std::size_t> peak{0};
    };

    // No thread is started for a connection that admit() refuses.
    ServerConnection(LumarestConnectServer& server, std::shared_ptr<RemoteByteTransport> transport,
                     const std::string& peerAddress = {}, ThreadCount* count = nullptr) {
        auto admission =
            std::make_shared<LumarestConnectServer::Admission>(server.admit(std::move(transport), peerAddress));
        if (!*admission) {
            finished_ = true;
            return;
        }
        if (count) {
            const std::size_t now = ++count->running;
            std::size_t peak = count->peak;
            while (now > peak && !count->peak.compare_exchange_weak(peak, now)) {
            }
        }
        thread_ = std::jthread([this, &server, admission, count](std::stop_token stop) {
            server.handleConnection(std::move(*admission), stop);
            if (count)
                --count->running;
            finished_ = true;
        });
    }
    bool finished() const { return finished_; }
    void stop() { thread_.request_stop(); }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> finished_{false};
    std::jthread thread_;
};

// How a scripted device departs from a correct handshake.
struct DeviceScript {
    std::int64_t protocolVersion = 1;
    bool isPairingRequest = false;
    std::optional<std::string> pairingCode = std::nullopt; // the proof is computed from it when present
    bool corruptSignature = false;
    std::optional<Bytes> staticKeyOverride = std::nullopt;    // presented instead of the identity's key
    std::optional<Bytes> ephemeralKeyOverride = std::nullopt; // presented instead of a fresh X25519 key
};

struct ScriptedHandshake {
    std::optional<ServerAuthResultPayload> result; // absent when the server closed instead
    std::shared_ptr<SecureSessionChannel> channel; // set when accepted
};

// The device's half of the handshake, one step at a time, for a caller that
// must not wait between the steps (the server fuzzer plays it on the server's
// thread). The ephemeral key is the caller's, so one key can serve many runs.
class DeviceHandshake {
public:
    DeviceHandshake(DeviceIdentity identity, DeviceScript script, crypto::X25519PrivateKey ephemeral, Bytes nonce)
        : identity_(std::move(identity)), script_(std::move(script)), ephemeral_(std::move(ephemeral)) {
        ClientHelloPayload hello;
        hello.protocolVersion = script_.protocolVersion;
        hello.clientDeviceId = identity_.deviceId();
        hello.clientDisplayName = identity_.displayName();
        hello.clientStaticPublicKey = script_.staticKeyOverride.value_or(identity_.publicKeyData());
        hello.clientEphemeralPublicKey = script_.ephemeralKeyOverride.value_or(ephemeral_.publicKeyRawRepresentation());
        hello.clientNonce = std::move(nonce);
        hello.isPairingRequest = script_.isPairingRequest;
        helloBytes_ = json::encodeRecord(hello);
    }

    // The body of the hello frame.
    const Bytes& helloBytes() const { return helloBytes_; }

    // The body of the auth frame answering the server's hello.
    Bytes authBytes(ByteView serverHelloBytes) {
        serverEphemeralKey_ = json::decodeRecord<ServerHelloPayload>(serverHelloBytes).serverEphemeralPublicKey;
        transcript_ = SecureSessionChannel::computeTranscriptHash(helloBytes_, serverHelloBytes);
        ClientAuthPayload auth;
        auth.clientSignature = identity_.privateKey().sign(transcript_);
        if (script_.corruptSignature)
            auth.clientSignature[10] ^= 0x55;
        if (script_.pairingCode)
            auth.pairingProof = SecureSessionChannel::computePairingProof(*script_.pairingCode, transcript_);
        return json::encodeRecord(auth);
    }

    // The device's end of the session, once the server has accepted the auth.
    std::shared_ptr<SecureSessionChannel> openSession(std::shared_ptr<RemoteByteTransport> transport) const {
        return std::make_shared<SecureSessionChannel>(std::move(transport),
                                                      ephemeral_.sharedSecret(serverEphemeralKey_), transcript_, true);
    }

private:
    const DeviceIdentity identity_;
    const DeviceScript script_;
    const crypto::X25519PrivateKey ephemeral_;
    Bytes helloBytes_;
    Bytes serverEphemeralKey_;
    Bytes transcript_;
};

// Plays the device's half of the handshake by hand. Transport failures while
// waiting for the server's frames end the script with no result.
inline ScriptedHandshake runDeviceScript(const std::shared_ptr<RemoteByteTransport>& transport,
                                         const DeviceIdentity& identity, const DeviceScript& script) {
    DeviceHandshake handshake(identity, script, crypto::X25519PrivateKey::generate(), crypto::randomBytes(16));
    ScriptedHandshake outcome;
    try {
        SecureSessionChannel::writeRawFrame(handshake.helloBytes(), *transport);
        const Bytes authBytes =
            handshake.authBytes(SecureSessionChannel::readRawFrame(*transport, std::chrono::seconds(20)));
        SecureSessionChannel::writeRawFrame(authBytes, *transport);
        outcome.result = json::decodeRecord<ServerAuthResultPayload>(
            SecureSessionChannel::readRawFrame(*transport, std::chrono::seconds(20)));
        if (outcome.result->accepted)
            outcome.channel = handshake.openSession(transport);
    } catch (const TransportError&) {
    }
    return outcome;
}

// How a scripted Mac departs from a correct handshake.
struct MacScript {
    std::int64_t protocolVersion = 1;
    bool corruptSignature = false;
    std::optional<Bytes> staticKeyOverride = std::nullopt;    // presented instead of the identity's key
    std::optional<Bytes> signatureOverride = std::nullopt;    // sent instead of the signature
    std::optional<Bytes> ephemeralKeyOverride = std::nullopt; // presented instead of a fresh X25519 key
    bool accept = true;
    std::optional<std::string> reason = std::nullopt;
    std::int64_t changeCount = 7;
};

// Plays the Mac's half of the handshake by hand, accepting any device
// unless told otherwise; returns the session channel when it accepted.
inline std::shared_ptr<SecureSessionChannel> runMacScript(const std::shared_ptr<RemoteByteTransport>& transport,
                                                          const DeviceIdentity& identity, const MacScript& script) {
    const Bytes helloBytes = SecureSessionChannel::readRawFrame(*transport, std::chrono::seconds(20));
    const auto hello = json::decodeRecord<ClientHelloPayload>(helloBytes);
    const auto ephemeral = crypto::X25519PrivateKey::generate();
    ServerHelloPayload serverHello;
    serverHello.protocolVersion = script.protocolVersion;
    serverHello.serverDeviceId = identity.deviceId();
    serverHello.serverDisplayName = identity.displayName();
    serverHello.serverStaticPublicKey = script.staticKeyOverride.value_or(identity.publicKeyData());
    serverHello.serverEphemeralPublicKey = script.ephemeralKeyOverride.value_or(ephemeral.publicKeyRawRepresentation());
    serverHello.serverNonce = crypto::randomBytes(16);
    serverHello.serverSignature = identity.privateKey().sign(SecureSessionChannel::computeServerSignInput(
        helloBytes, serverHello.serverDeviceId, serverHello.serverStaticPublicKey, serverHello.serverEphemeralPublicKey,
        serverHello.serverNonce));
    if (script.corruptSignature)
        serverHello.serverSignature[5] ^= 0x21;
    if (script.signatureOverride)
        serverHello.serverSignature = *script.signatureOverride;
    const Bytes serverHelloBytes = json::encodeRecord(serverHello);
    SecureSessionChannel::writeRawFrame(serverHelloBytes, *transport);
    json::decodeRecord<ClientAuthPayload>(SecureSessionChannel::readRawFrame(*transport, std::chrono::seconds(20)));
    ServerAuthResultPayload result{script.accept, script.reason, script.changeCount};
    SecureSessionChannel::writeRawFrame(json::encodeRecord(result), *transport);
    if (!script.accept || script.ephemeralKeyOverride)
        return nullptr;
    return std::make_shared<SecureSessionChannel>(
        transport, ephemeral.sharedSecret(hello.clientEphemeralPublicKey),
        SecureSessionChannel::computeTranscriptHash(helloBytes, serverHelloBytes), false);
}

// Answers whatever state the test sets.
class FixedFocusProvider final : public CompanionFocusStateProvider {
public:
    RemoteFocusState currentFocusState() override {
        std::lock_guard guard(mutex_);
        return state_;
    }
    void set(RemoteFocusState state) {
        std::lock_guard guard(mutex_);
        state_ = std::move(state);
    }

private:
    std::mutex mutex_;
    RemoteFocusState state_;
};

// The largest clipboard text (about 12 MiB) whose messages still fit a frame,
// mixing multi-byte characters into ASCII.
inline std::string largeClipboardText() {
    constexpr std::size_t size = 12 * 1024 * 1024 - 1024;
    const std::string chunk =
        "Lumarest clipboard \u2013 gr\u00fc\u00dfe \u65e5\u672c\u8a9e \u2713 \U0001F600 0123456789 ";
    std::string text;
    text.reserve(size);
    while (text.size() + chunk.size() <= size)
        text += chunk;
    text.append(size - text.size(), 'x');
    return text;
}

// One hostile client's loop: connects (connect() answers a socket, or -1 to
// try again shortly), optionally runs a handshake that the server refuses
// (an unknown device), keeps its end open until the server closes it, and
// connects again, until flooding turns false. Counts every connection made.
inline void floodAsStranger(const std::function<int()>& connect, bool refusedHandshake,
                            const std::atomic<bool>& flooding, std::atomic<int>& connections) {
    const auto stranger = makeIdentity("STRANGER", "Stranger");
    while (flooding) {
        const int fd = connect();
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        auto transport = std::make_shared<POSIXByteTransport>(fd);
        ++connections;
        try {
            if (refusedHandshake)
                (void)runDeviceScript(transport, stranger, DeviceScript{});
            std::uint8_t byte;
            while (flooding) {
                try {
                    (void)transport->receiveSome({&byte, 1}, std::chrono::milliseconds(200));
                } catch (const TransportError& error) {
                    if (error.kind() != TransportError::Kind::timeout)
                        break;
                }
            }
        } catch (...) {
            // Whatever the server does to a stranger ends this connection.
        }
        transport->close();
    }
}

} // namespace lumarest::testing
