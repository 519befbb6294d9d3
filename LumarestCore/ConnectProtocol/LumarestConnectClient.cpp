/*
 * The device side of the companion protocol. connect() registers a cancellable handshake attempt,
 * handshake() runs the hello and auth exchange over raw frames and builds the encrypted channel,
 * and connect() then stores the channel and the server info under mutex_. Each request method
 * takes the stored channel through requireChannel(), sends one message through exchange(), and
 * checks the answer's kind and request id before reading it. disconnect() clears the stored state
 * under the lock and closes transports outside it, so no I/O runs while the mutex is held.
 */
#include "ConnectProtocol/LumarestConnectClient.hpp"

#include "ConnectProtocol/ClientAuthPayload.hpp"
#include "ConnectProtocol/ClientHelloPayload.hpp"
#include "ConnectProtocol/ClipboardDigest.hpp"
#include "ConnectProtocol/CompanionMessage.hpp"
#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "ConnectProtocol/LumarestConnectServer.hpp"
#include "ConnectProtocol/SecureSessionChannel.hpp"
#include "ConnectProtocol/ServerAuthResultPayload.hpp"
#include "ConnectProtocol/ServerHelloPayload.hpp"
#include "Support/Crypto.hpp"
#include "Support/Json.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"
#include "Transport/TransportError.hpp"

#include <exception>
#include <utility>

namespace lumarest {

namespace {

// These are the texts of the handshake and clipboard-write errors. The pairing and transfer
// defaults are used only when the Mac's answer carries no reason of its own.
constexpr std::string_view unsupportedVersionPrefix = "Unsupported protocol version ";
constexpr std::string_view invalidServerSignature = "Invalid server identity signature";
constexpr std::string_view defaultPairingRejection = "Invalid pairing code";
constexpr std::string_view defaultTransferFailure = "Remote Mac failed to update pasteboard";

// There is one mismatch text per request kind, so an invalidFrame error says which exchange got a
// wrong answer.
constexpr std::string_view unexpectedPing = "Unexpected ping response";
constexpr std::string_view unexpectedMetadata = "Unexpected metadata response";
constexpr std::string_view unexpectedClipboardSet = "Unexpected clipboardSet response";
constexpr std::string_view unexpectedClipboardGet = "Unexpected clipboardGet response";
constexpr std::string_view unexpectedFocusState = "Unexpected focusState response";
constexpr std::string_view unexpectedAgentAlerts = "Unexpected agentAlerts response";

// Sends one request and returns the answer when it is of kind Response and
// repeats the request id; otherwise fails with invalidFrame(mismatchText).
template <typename Response, typename Request>
Response exchange(SecureSessionChannel& channel, const Request& request, std::string_view requestId, Duration timeout,
                  std::string_view mismatchText) {
    // Nothing here serialises calls on the channel. The kind and request-id check below is the
    // only thing that ties the received answer to this request.
    channel.sendMessage(request);
    CompanionMessage answer = channel.receiveMessage(timeout);
    auto* response = answer.getIf<Response>();
    if (response == nullptr || response->requestId != requestId)
        throw ConnectProtocolError::invalidFrame(std::string(mismatchText));
    // Moving the response out of the received message avoids copying a possibly large clipboard
    // text or alert list.
    return std::move(*response);
}

// This overload reads the request id from the CompanionMessage itself. setRemoteClipboard uses the
// other overload, because it sends a view type and supplies the id separately.
template <typename Response>
Response exchange(SecureSessionChannel& channel, const CompanionMessage& request, Duration timeout,
                  std::string_view mismatchText) {
    return exchange<Response>(channel, request, request.requestId(), timeout, mismatchText);
}

// Each request gets a fresh random UUID string, which the Mac echoes back in its answer.
std::string newRequestId() { return Uuid::random().toString(); }

} // namespace

LumarestConnectClient::LumarestConnectClient(DeviceIdentity identity) : identity_(std::move(identity)) {}

LumarestConnectClient::~LumarestConnectClient() = default;

bool LumarestConnectClient::isConnected() const {
    std::lock_guard guard(mutex_);
    return channel_ != nullptr;
}

std::optional<LumarestConnectClient::ConnectionInfo> LumarestConnectClient::currentServerInfo() const {
    std::lock_guard guard(mutex_);
    return connectionInfo_;
}

// The channel and any pending attempt are taken out under the lock, and the attempt is marked
// cancelled there. Both transports are then closed outside the lock, so a blocking close never
// holds mutex_. Closing the attempt's transport ends handshake()'s blocked reads, and connect()
// then reports cancelled.
void LumarestConnectClient::disconnect() noexcept {
    std::shared_ptr<SecureSessionChannel> channel;
    std::shared_ptr<Handshake> handshake;
    {
        std::lock_guard guard(mutex_);
        channel = std::exchange(channel_, nullptr);
        connectionInfo_.reset();
        handshake = std::exchange(handshake_, nullptr);
        if (handshake)
            handshake->cancelled = true;
    }
    if (channel)
        channel->close();
    // The handshake's waits end on the closed transport.
    if (handshake)
        handshake->transport->close();
}

std::shared_ptr<SecureSessionChannel> LumarestConnectClient::requireChannel() const {
    std::lock_guard guard(mutex_);
    if (!channel_)
        throw ConnectProtocolError::notConnected();
    return channel_;
}

LumarestConnectClient::ConnectionInfo
LumarestConnectClient::connect(std::shared_ptr<RemoteByteTransport> transport,
                               const std::optional<Bytes>& expectedServerPublicKey,
                               const std::optional<std::string>& pairingCode, Duration timeout) {
    // Any earlier connection is dropped first. The new attempt is then registered, so a concurrent
    // disconnect() can find it and cancel it.
    disconnect();
    const auto attempt = std::make_shared<Handshake>(Handshake{transport});
    {
        std::lock_guard guard(mutex_);
        handshake_ = attempt;
    }
    // Forgets the attempt; throws cancelled when disconnect() ended it,
    // whatever the closed transport reported. Under mutex_.
    const auto endHandshake = [&] {
        // handshake_ may already hold a newer attempt made by another connect(), so only this
        // attempt is cleared.
        if (handshake_ == attempt)
            handshake_.reset();
        if (attempt->cancelled)
            throw TransportError::cancelled();
    };
    std::shared_ptr<SecureSessionChannel> channel;
    ConnectionInfo info;
    // A failed handshake leaves channel_ and connectionInfo_ empty, since disconnect() above
    // already cleared them. A cancellation replaces whatever error the closed transport produced.
    try {
        info = handshake(transport, expectedServerPublicKey, pairingCode, timeout, channel);
    } catch (...) {
        std::lock_guard guard(mutex_);
        endHandshake();
        throw;
    }
    // One step with keeping the channel, so that a disconnect() coming now
    // either cancels the attempt or finds the channel to close.
    std::lock_guard guard(mutex_);
    endHandshake();
    channel_ = std::move(channel);
    connectionInfo_ = info;
    return info;
}

// The client hello is encoded once and those exact bytes are reused. They are part of the server's
// signature input and of the transcript hash, so re-encoding could make both checks fail.
LumarestConnectClient::ConnectionInfo LumarestConnectClient::handshake(
    const std::shared_ptr<RemoteByteTransport>& transport, const std::optional<Bytes>& expectedServerPublicKey,
    const std::optional<std::string>& pairingCode, Duration timeout, std::shared_ptr<SecureSessionChannel>& channel) {
    transport->connect(timeout);

    const auto ephemeralKey = crypto::X25519PrivateKey::generate();
    ClientHelloPayload hello;
    hello.protocolVersion = SecureSessionChannel::protocolVersion;
    hello.clientDeviceId = identity_.deviceId();
    hello.clientDisplayName = identity_.displayName();
    hello.clientStaticPublicKey = identity_.publicKeyData();
    hello.clientEphemeralPublicKey = ephemeralKey.publicKeyRawRepresentation();
    hello.clientNonce = LumarestConnectServer::randomNonce(LumarestConnectServer::handshakeNonceSize);
    // The hello only announces a pairing attempt. The code itself is proven later, in the auth
    // frame, as a proof bound to the transcript hash.
    hello.isPairingRequest = pairingCode.has_value();
    const Bytes clientHelloBytes = json::encodeRecord(hello);
    SecureSessionChannel::writeRawFrame(clientHelloBytes, *transport);

    const Bytes serverHelloBytes = SecureSessionChannel::readRawFrame(*transport, timeout);
    const auto serverHello = json::decodeRecord<ServerHelloPayload>(serverHelloBytes);
    if (serverHello.protocolVersion != SecureSessionChannel::protocolVersion)
        throw ConnectProtocolError::handshakeFailed(std::string(unsupportedVersionPrefix) +
                                                    std::to_string(serverHello.protocolVersion));
    // This is checked before the signature, so a pinned Mac that presents a different key fails as
    // serverIdentityMismatch rather than as a signature error.
    if (expectedServerPublicKey && *expectedServerPublicKey != serverHello.serverStaticPublicKey)
        throw ConnectProtocolError::serverIdentityMismatch();

    // A malformed key or signature fails with the crypto error. A signature
    // that verifies proves the key well formed, so the key is parsed on its
    // own only when verifying fails.
    if (serverHello.serverSignature.size() != LumarestConnectServer::rawSignatureSize)
        throw CryptoError("Malformed P-256 signature: expected 64 raw bytes");
    // The Mac signs over the whole client hello plus its own id, keys and nonce, so a valid
    // signature ties this server hello to this client hello.
    const Bytes signInput = SecureSessionChannel::computeServerSignInput(
        clientHelloBytes, serverHello.serverDeviceId, serverHello.serverStaticPublicKey,
        serverHello.serverEphemeralPublicKey, serverHello.serverNonce);
    if (!crypto::p256Verify(serverHello.serverStaticPublicKey, signInput, serverHello.serverSignature)) {
        crypto::p256ValidatePublicKey(serverHello.serverStaticPublicKey);
        throw ConnectProtocolError::handshakeFailed(std::string(invalidServerSignature));
    }

    const Bytes transcriptHash = SecureSessionChannel::computeTranscriptHash(clientHelloBytes, serverHelloBytes);
    ClientAuthPayload auth;
    // The client signs the transcript hash of both hellos, which proves it holds the static key
    // that its hello announced.
    auth.clientSignature = identity_.privateKey().sign(transcriptHash);
    if (pairingCode)
        auth.pairingProof = SecureSessionChannel::computePairingProof(*pairingCode, transcriptHash);
    SecureSessionChannel::writeRawFrame(json::encodeRecord(auth), *transport);

    // The session keys are made while the Mac checks the auth; a failure
    // counts only once the Mac has accepted.
    std::exception_ptr agreementFailure;
    try {
        // Passing true selects the initiator's side of the session keys; the server builds its
        // channel with false.
        channel = std::make_shared<SecureSessionChannel>(
            transport, ephemeralKey.sharedSecret(serverHello.serverEphemeralPublicKey), transcriptHash, true);
    } catch (const CryptoError&) {
        agreementFailure = std::current_exception();
    }

    const auto result =
        json::decodeRecord<ServerAuthResultPayload>(SecureSessionChannel::readRawFrame(*transport, timeout));
    // A rejection becomes pairingRejected, carrying the Mac's reason, only when a pairing code was
    // given. Otherwise it is always unauthorizedDevice, whatever reason the Mac sent.
    if (!result.accepted) {
        if (pairingCode)
            throw ConnectProtocolError::pairingRejected(result.reason.value_or(std::string(defaultPairingRejection)));
        throw ConnectProtocolError::unauthorizedDevice();
    }

    if (agreementFailure)
        std::rethrow_exception(agreementFailure);
    // The Mac's change count at acceptance becomes initialChangeCount, a baseline that later
    // counts can be compared against.
    return {serverHello.serverDeviceId, serverHello.serverDisplayName, serverHello.serverStaticPublicKey,
            DeviceIdentity::fingerprint(serverHello.serverStaticPublicKey), result.currentChangeCount};
}

LumarestConnectClient::PingResult LumarestConnectClient::ping(Duration timeout) {
    const auto channel = requireChannel();
    // The latency covers the send, the Mac's handling and the receive, measured on a monotonic
    // clock. For example, a pong that arrives 12.5 ms after the ping was sent gives latencyMs
    // 12.5.
    const auto started = ContinuousClock::now();
    const auto pong =
        exchange<CompanionMessage::Pong>(*channel, CompanionMessage::Ping{newRequestId()}, timeout, unexpectedPing);
    const auto finished = ContinuousClock::now();
    return {fractionalMilliseconds(finished - started), pong.changeCount};
}

std::int64_t LumarestConnectClient::fetchRemoteChangeCount(Duration timeout) {
    const auto channel = requireChannel();
    return exchange<CompanionMessage::ClipboardMetaResponse>(
               *channel, CompanionMessage::ClipboardMetaRequest{newRequestId()}, timeout, unexpectedMetadata)
        .changeCount;
}

std::int64_t LumarestConnectClient::setRemoteClipboard(const std::string& text, Duration timeout) {
    const auto channel = requireChannel();
    // The count and digest cover the text as it goes out, with U+FFFD for
    // bytes that are not UTF-8; valid text goes out as it is, uncopied.
    std::string repaired;
    // For example, a text holding one stray 0xFF byte is sent with U+FFFD in that place. byteCount
    // then grows by 2, because U+FFFD takes 3 bytes in UTF-8, and the digest is taken over the
    // repaired bytes.
    const std::string_view sent = text::isValidUtf8(text) ? text : (repaired = text::sanitizeUtf8(text));
    const std::string digest = ClipboardDigest::sha256Hex(sent);
    const auto byteCount = static_cast<std::int64_t>(sent.size());
    const std::string requestId = newRequestId();
    const auto ack = exchange<CompanionMessage::ClipboardSetAck>(
        *channel, ClipboardSetRequestView{requestId, sent, byteCount, digest}, requestId, timeout,
        unexpectedClipboardSet);
    // A failure the Mac reports takes precedence. A successful ack must echo the digest computed
    // here, which catches a Mac that stored different bytes.
    if (!ack.success)
        throw ConnectProtocolError::transferFailed(ack.error.value_or(std::string(defaultTransferFailure)));
    if (ack.sha256Hex != digest)
        throw ConnectProtocolError::integrityMismatch();
    return ack.changeCount;
}

LumarestConnectClient::ClipboardContent
LumarestConnectClient::getRemoteClipboard(std::optional<std::int64_t> waitAfterChangeCount, std::int64_t waitTimeoutMs,
                                          Duration networkTimeout) {
    const auto channel = requireChannel();
    // The single receive is bounded by networkTimeout alone. If the Mac waits for a change longer
    // than networkTimeout, this call ends with the transport's timeout error.
    auto data = exchange<CompanionMessage::ClipboardDataResponse>(
        *channel, CompanionMessage::ClipboardGetRequest{newRequestId(), waitAfterChangeCount, waitTimeoutMs},
        networkTimeout, unexpectedClipboardGet);
    if (data.error)
        throw ConnectProtocolError::transferFailed(*data.error);
    // The digest is checked only when the Mac sent both the text and the digest. A response
    // lacking either is returned without a check.
    if (data.text && data.sha256Hex && ClipboardDigest::sha256Hex(*data.text) != *data.sha256Hex)
        throw ConnectProtocolError::integrityMismatch();
    return {std::move(data.text), data.changeCount};
}

RemoteFocusState LumarestConnectClient::queryFocusedTextInput(Duration timeout) {
    const auto channel = requireChannel();
    const auto focus = exchange<CompanionMessage::FocusStateResponse>(
        *channel, CompanionMessage::FocusStateRequest{newRequestId()}, timeout, unexpectedFocusState);
    return RemoteFocusState{focus.isTextInput, focus.role, focus.accessibilityGranted};
}

// The Mac returns the alerts after the newest one with sinceId. When sinceId is absent or no
// longer held, it returns all the alerts it still holds.
std::vector<AgentAlertItem> LumarestConnectClient::fetchAgentAlerts(const std::optional<std::string>& sinceId,
                                                                    Duration timeout) {
    const auto channel = requireChannel();
    return exchange<CompanionMessage::AgentAlertsResponse>(
               *channel, CompanionMessage::AgentAlertsRequest{newRequestId(), sinceId}, timeout, unexpectedAgentAlerts)
        .alerts;
}

} // namespace lumarest
