/*
 * An RFB (VNC) client. connect runs the set-up on the caller's thread: protocol version, security
 * type, authentication, ServerInit, pixel format and encodings. It then starts a receive thread,
 * which reads server messages, decodes framebuffer updates into the shared Framebuffer, emits
 * session events and asks for the next incremental update after each one. Input calls are admitted
 * only while isConnected_ is set under mutex_, and they are counted, so a teardown can send
 * key-ups for held modifiers after every press already under way. Either disconnect() or the
 * receive loop ends the session, and whichever clears isConnected_ first owns the key-ups. Pointer
 * events can also take a non-blocking path that uses an immediate sender or a detached
 * queue-draining thread.
 */
#include "VNC/RFBClient.hpp"

#include "Support/Text.hpp"
#include "Transport/DeadlineReceive.hpp"
#include "VNC/BigEndian.hpp"
#include "VNC/CopyRectDecoder.hpp"
#include "VNC/Framebuffer.hpp"
#include "VNC/HextileDecoder.hpp"
#include "VNC/RFBCrypto.hpp"
#include "VNC/RawDecoder.hpp"
#include "VNC/RichCursorDecoder.hpp"
#include "VNC/X11KeySym.hpp"
#include "VNC/ZRLEDecoder.hpp"
#include "VNC/ZlibDecoder.hpp"
#include "VNC/ZlibStreamInflater.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <string_view>
#include <utility>

namespace lumarest {

namespace {

using namespace std::chrono_literals;

// A banner such as "RFB 003.008\n" is twelve characters long.
constexpr std::size_t protocolVersionLength = 12;
constexpr std::string_view bannerPrefix = "RFB ";
// "RFB 003." comes before the minor digits, which take positions 8 to 10.
constexpr std::size_t bannerMinorOffset = 8; // characters before the minor version
constexpr std::size_t bannerMinorLength = 3;
constexpr std::string_view protocolVersion38 = "RFB 003.008\n";
constexpr std::string_view protocolVersion37 = "RFB 003.007\n";
constexpr std::string_view protocolVersion33 = "RFB 003.003\n";

// A reason longer than this is not read, and a fixed text replaces it.
constexpr std::uint32_t maxReasonLength = 4095;
// A rejected SecurityResult's reason gets this long whatever the caller allows.
constexpr auto securityFailureReasonTimeout = 2s;
constexpr std::string_view rejectedByServer = "Rejected by server";
constexpr std::string_view invalidCredentials = "Invalid credentials";

constexpr std::string_view noneDisplayName = "None";
constexpr std::string_view vncAuthDisplayName = "VNC Auth (DES)";
constexpr std::string_view ardDisplayName = "Apple Remote Desktop (DH-AES128)";
constexpr std::string_view vncPasswordRequirement = "VNC Password";
constexpr std::string_view macOSUserRequirement = "macOS Username & Password";
constexpr std::string_view macOSUserForARDRequirement = "macOS Username & Password (Apple Remote Desktop)";
constexpr std::string_view macOSUserShortARDRequirement = "macOS Username & Password (ARD)";

// ServerInit fixed part: width (2), height (2), pixel format (16) and name length (4).
constexpr std::size_t serverInitFixedLength = 24;
// ClientInit's shared flag asks the server to keep other clients connected.
constexpr std::uint8_t sharedFlag = 1;

// Client message types.
constexpr std::uint8_t setPixelFormatType = 0;
constexpr std::uint8_t setEncodingsType = 2;
constexpr std::uint8_t framebufferUpdateRequestType = 3;
constexpr std::uint8_t keyEventType = 4;
constexpr std::uint8_t pointerEventType = 5;
constexpr std::uint8_t clientCutTextType = 6;

// Server message types.
constexpr std::uint8_t framebufferUpdateType = 0;
constexpr std::uint8_t setColourMapEntriesType = 1;
constexpr std::uint8_t bellType = 2;
constexpr std::uint8_t serverCutTextType = 3;

constexpr auto colourMapTimeout = 10s;
constexpr auto updatePartTimeout = 15s;
constexpr auto cutTextHeaderTimeout = 10s;
constexpr auto cutTextTimeout = 15s;

// Frame and bandwidth rates are recomputed once a window at least this long has passed.
constexpr auto rateWindow = 1s;

constexpr std::string_view eventsUnreadText = "The application stopped reading session events";

// Views the same bytes as characters without copying them.
std::string_view textOf(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// UTF-8 when the bytes are valid UTF-8, otherwise ISO Latin-1 (which every byte string is).
std::string decodeCutText(ByteView bytes) {
    auto utf8 = text::sanitizeUtf8(textOf(bytes));
    // The sanitizer changed nothing, so the bytes were already valid UTF-8.
    if (utf8 == textOf(bytes)) {
        return utf8;
    }
    // Each byte becomes the code point of the same value, which is the Latin-1 mapping: byte 0xE9
    // becomes U+00E9.
    std::u32string latin1(bytes.begin(), bytes.end());
    return text::encodeUtf8(latin1);
}

// The minor version the client answers with: 8, 7 or 3.
int chooseMinorVersion(const std::string& banner) {
    // The banner was checked to be twelve grapheme clusters, so positions are counted in clusters.
    const auto clusters = text::graphemeClusters(banner);
    std::string field;
    for (std::size_t i = bannerMinorOffset; i < clusters.size() && i < bannerMinorOffset + bannerMinorLength; ++i) {
        field += clusters[i];
    }
    // A signed decimal integer: an optional sign and at least one ASCII digit, nothing else.
    std::size_t digitsFrom = (!field.empty() && (field[0] == '+' || field[0] == '-')) ? 1 : 0;
    // A field that is not a number gets the newest version: "0x8" answers 8.
    if (field.size() == digitsFrom || !std::all_of(field.begin() + static_cast<std::ptrdiff_t>(digitsFrom), field.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; })) {
        return 8;
    }
    const int value = std::stoi(field);
    if (value >= 8) {
        return 8;
    }
    // "003" gives 3 and "007" gives 7. Minors 4 to 6, and negative ones, fall back to 3.
    return value == 7 ? 7 : 3;
}

// KeyEvent: type, down flag, two padding bytes and a 4-byte keysym, 8 bytes in all.
Bytes keyEvent(std::uint32_t keySym, bool down) {
    Bytes message{keyEventType, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
    appendBigEndian(message, keySym);
    return message;
}

// PointerEvent: type, button mask, x and y, 6 bytes in all.
Bytes pointerEvent(std::uint16_t x, std::uint16_t y, RFBMouseButtons buttons) {
    Bytes message{pointerEventType, buttons.rawValue};
    appendBigEndian(message, x);
    appendBigEndian(message, y);
    return message;
}

} // namespace

// Lets the detached fast-pointer sender reach the client only while it exists:
// the destructor clears `client` and waits until the counted sender has left.
struct RFBClient::FastPointerAnchor {
    struct Pending {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        RFBMouseButtons buttons;
        bool motion = false; // the same buttons as the event before it
    };
    std::mutex mutex;
    std::condition_variable idle;
    // Cleared by the destructor. A sender that finds it null stops.
    RFBClient* client = nullptr;
    // Counts drain threads that have been started or are being started. The destructor waits for
    // it to reach zero.
    int active = 0;
    // Allows only one drain thread at a time. Events that arrive while it runs are only queued.
    bool senderRunning = false;
    RFBMouseButtons lastButtons;
    std::deque<Pending> pending; // grows only by button changes; motions replace each other

    // Whether an event is a motion: the same buttons as the event before it. Under mutex.
    bool isMotion(RFBMouseButtons buttons) { return std::exchange(lastButtons, buttons).rawValue == buttons.rawValue; }
};

// Counts a key or pointer send from the check that lets it through until it
// returns, so that a teardown's key-ups can follow every press under way.
class RFBClient::InputSend {
public:
    // Fails with notConnected unless the session is connected; `admitted`
    // runs in the same hold of the lock as the check.
    template <class Admitted> InputSend(RFBClient& client, Admitted&& admitted) : client_(client) {
        std::lock_guard lock(client_.mutex_);
        if (!client_.isConnected_) {
            throw RFBError::notConnected();
        }
        admitted();
        ++client_.inputSendsInFlight_;
    }
    // Admits a send with no extra bookkeeping.
    explicit InputSend(RFBClient& client) : InputSend(client, [] {}) {}
    // Wakes a teardown waiting in releaseForTeardown once the last admitted send returns.
    ~InputSend() {
        std::lock_guard lock(client_.mutex_);
        if (--client_.inputSendsInFlight_ == 0) {
            client_.inputSendsIdle_.notify_all();
        }
    }
    InputSend(const InputSend&) = delete;
    InputSend& operator=(const InputSend&) = delete;

private:
    RFBClient& client_;
};

// immediateSender_ is null when the transport does not offer immediate sends. sendPointerFast then
// uses the queue instead.
RFBClient::RFBClient(std::shared_ptr<RemoteByteTransport> transport)
    : transport_(std::move(transport)), immediateSender_(dynamic_cast<ImmediateSendCapable*>(transport_.get())),
      framebuffer_(std::make_shared<Framebuffer>(0, 0)), events_(std::make_shared<RemoteSessionEventStream>()),
      fastPointerAnchor_(std::make_shared<FastPointerAnchor>()), keySender_(*transport_),
      fpsWindowStart_(ContinuousClock::now()) {
    fastPointerAnchor_->client = this;
}

RFBClient::~RFBClient() {
    std::vector<std::jthread> loops;
    {
        std::lock_guard lock(mutex_);
        isConnected_ = false;
        // Loops from earlier connects are joined here along with the current one.
        loops = std::move(replacedReceiveLoops_);
        if (receiveLoopTask_.joinable()) {
            loops.push_back(std::move(receiveLoopTask_));
        }
    }
    {
        std::lock_guard lock(fastConnectedMutex_);
        fastConnected_ = false;
    }
    // Closing the transport wakes loops blocked in a read. This is done only if there are loops to
    // wake.
    if (!loops.empty()) {
        for (auto& loop : loops) {
            loop.request_stop();
        }
        transport_->close();
    }
    {
        // Once client is cleared, no new drain step can reach this object, and the wait lets a
        // running one finish its current send.
        std::unique_lock lock(fastPointerAnchor_->mutex);
        fastPointerAnchor_->client = nullptr;
        fastPointerAnchor_->idle.wait(lock, [&] { return fastPointerAnchor_->active == 0; });
    }
    // Destroying each jthread joins it, after stop was requested above.
    loops.clear(); // joins
}

// MARK: - Set-up

void RFBClient::connect(const RFBCredentials& credentials, RemoteImageQuality quality, Duration timeout) {
    const auto start = ContinuousClock::now();
    {
        std::lock_guard lock(mutex_);
        // Marks the set-up as one that disconnect() can cancel.
        setUp_ = SetUpPhase::running;
    }
    EstablishedSetUp setUp;
    try {
        setUp = setUpSession(credentials, quality, timeout);
    } catch (...) {
        // Whatever the closed transport reported, the set-up was ended here.
        if (endSetUp()) {
            throw TransportError::cancelled();
        }
        throw;
    }
    const auto& [width, height, desktopName, securityTypeName] = setUp;

    const auto now = ContinuousClock::now();
    RFBSessionMetrics metrics;
    metrics.desktopName = desktopName;
    metrics.width = width;
    metrics.height = height;
    metrics.securityTypeName = securityTypeName;
    metrics.connectDurationMs = fractionalMilliseconds(now - start);
    {
        // One step, so no reader sees the session connected with the previous metrics.
        std::lock_guard lock(mutex_);
        // A disconnect that arrived after setUpSession returned still cancels, and the session is
        // never marked connected.
        if (std::exchange(setUp_, SetUpPhase::none) == SetUpPhase::cancelled) {
            throw TransportError::cancelled();
        }
        // Rate windows and counters restart for the new session.
        isConnected_ = true;
        loopReportedEnd_ = false;
        fpsWindowStart_ = now;
        fpsWindowFrames_ = 0;
        bandwidthWindowBytes_ = 0;
        metrics_ = metrics;
    }
    {
        std::lock_guard lock(fastConnectedMutex_);
        // A separate flag and mutex let sendPointerFast avoid mutex_.
        fastConnected_ = true;
    }
    events_->yield(RemoteSessionConnected{desktopName, width, height, securityTypeName});
    events_->yield(RemoteSessionMetricsUpdated{metrics});

    // A disconnect() from here until the loop starts ends the session itself;
    // connect then reports the cancellation, whatever the closed transport said.
    const auto endedByDisconnect = [this] {
        std::lock_guard lock(mutex_);
        return !isConnected_;
    };
    try {
        // The first request is for the whole screen, not an incremental one.
        sendUpdateRequest(false, width, height);
    } catch (...) {
        if (endedByDisconnect()) {
            throw TransportError::cancelled();
        }
        throw;
    }

    // The lock is held while the loop starts. The loop's first step takes mutex_, so it cannot run
    // before this check and the hand-over are done.
    std::lock_guard lock(mutex_);
    if (!isConnected_) {
        throw TransportError::cancelled();
    }
    if (receiveLoopTask_.joinable()) {
        // Moving over a joinable jthread would stop and join it with mutex_ held. The old loop is
        // parked for the destructor instead.
        replacedReceiveLoops_.push_back(std::move(receiveLoopTask_));
    }
    receiveLoopTask_ = std::jthread([this](std::stop_token stop) { runReceiveLoop(std::move(stop)); });
}

bool RFBClient::endSetUp() {
    std::lock_guard lock(mutex_);
    // Resets the phase and reports whether disconnect() had cancelled it.
    return std::exchange(setUp_, SetUpPhase::none) == SetUpPhase::cancelled;
}

RFBClient::EstablishedSetUp RFBClient::setUpSession(const RFBCredentials& credentials, RemoteImageQuality quality,
                                                    Duration timeout) {
    transport_->connect(timeout);
    // A server trickling bytes must not stretch the set-up: the timeout bounds
    // the whole exchange, not each wait.
    const Deadline deadline = deadlineAfter(timeout);

    const auto bannerBytes = receiveSetUp(protocolVersionLength, deadline);
    const auto banner = text::sanitizeUtf8(textOf(bannerBytes));
    // The banner must start with "RFB " and be exactly twelve grapheme clusters long.
    if (!banner.starts_with(bannerPrefix) || text::graphemeCount(banner) != protocolVersionLength) {
        throw RFBError::invalidProtocolVersion(banner);
    }
    const int minor = chooseMinorVersion(banner);
    // A server offering 3.889 is answered with 3.8, and one offering 3.5 with 3.3.
    transport_->send(viewOf(minor == 8 ? protocolVersion38 : minor == 7 ? protocolVersion37 : protocolVersion33));

    RFBSecurityType securityType = RFBSecurityType::none;
    if (minor >= 7) {
        // A count of zero means the server refuses, and a reason string follows.
        const auto count = receiveSetUp(1, deadline)[0];
        if (count == 0) {
            throw RFBError::authenticationFailed(readReasonString(deadline));
        }
        const auto offered = receiveSetUp(count, deadline);
        securityType = chooseSecurityType(offered, credentials);
        transport_->send(Bytes{rawValue(securityType)});
    } else {
        // A 3.3 server picks the type itself as a 32-bit value. Zero means failure, and only the
        // low byte names the type.
        const auto chosen = readUInt32BE(receiveSetUp(4, deadline), 0);
        if (chosen == 0) {
            throw RFBError::authenticationFailed(readReasonString(deadline));
        }
        const auto lowByte = static_cast<std::uint8_t>(chosen & 0xFF);
        const auto type = fromRawValue<RFBSecurityType>(lowByte);
        if (!type) {
            throw RFBError::unsupportedSecurityTypes({lowByte});
        }
        securityType = *type;
    }
    EstablishedSetUp setUp;
    setUp.securityTypeName = performAuthentication(securityType, credentials, minor, deadline);

    transport_->send(Bytes{sharedFlag});
    const auto serverInit = receiveSetUp(serverInitFixedLength, deadline);
    // Width is at offset 0, height at 2, and the name length at 20, after the 16-byte pixel
    // format.
    setUp.width = readUInt16BE(serverInit, 0);
    setUp.height = readUInt16BE(serverInit, 2);
    const auto nameLength = readUInt32BE(serverInit, 20);
    if (nameLength > maxDesktopNameBytes) {
        throw RFBError::protocolViolation("Desktop name length " + std::to_string(nameLength) +
                                          " exceeds the limit of " + std::to_string(maxDesktopNameBytes) + " bytes");
    }
    if (nameLength > 0) {
        setUp.desktopName = text::sanitizeUtf8(textOf(receiveSetUp(nameLength, deadline)));
    }

    // Only the pixel count is bounded: any 16-bit side is a desktop some server has.
    framebuffer_->resize(setUp.width, setUp.height);
    // Each session gets fresh inflaters, since RFB's zlib-based encodings keep one stream for the
    // whole connection. They are swapped in under mutex_ because the receive loop copies them from
    // there.
    auto zrle = std::make_shared<ZlibStreamInflater>();
    auto zlib = std::make_shared<ZlibStreamInflater>();
    {
        std::lock_guard lock(mutex_);
        zrleInflater_ = std::move(zrle);
        zlibInflater_ = std::move(zlib);
    }

    // SetPixelFormat: type, three padding bytes, then the 16-byte format.
    Bytes setPixelFormat{setPixelFormatType, 0, 0, 0};
    const auto format = RFBPixelFormat::bgra8888.encode();
    setPixelFormat.insert(setPixelFormat.end(), format.begin(), format.end());
    transport_->send(setPixelFormat);

    const auto wanted = encodings(quality);
    Bytes setEncodings{setEncodingsType, 0};
    // The encodings list is sent with a 16-bit count, then 4 bytes per encoding.
    appendBigEndian(setEncodings, static_cast<std::uint16_t>(wanted.size()));
    for (const auto encoding : wanted) {
        appendBigEndian(setEncodings, rawValue(encoding));
    }
    transport_->send(setEncodings);
    return setUp;
}

Bytes RFBClient::receiveSetUp(std::size_t count, const Deadline& deadline) {
    return receiveExactBy(*transport_, count, deadline);
}

RFBSecurityType RFBClient::chooseSecurityType(const Bytes& offered, const RFBCredentials& credentials) const {
    const auto isOffered = [&](RFBSecurityType type) {
        return std::find(offered.begin(), offered.end(), rawValue(type)) != offered.end();
    };
    if (std::holds_alternative<RFBCredentialsVNCPassword>(credentials)) {
        // With a VNC password the order is vncAuth, then none. An offer of only ARD asks for macOS
        // credentials.
        if (isOffered(RFBSecurityType::vncAuth)) {
            return RFBSecurityType::vncAuth;
        }
        if (isOffered(RFBSecurityType::none)) {
            return RFBSecurityType::none;
        }
        if (isOffered(RFBSecurityType::appleRemoteDesktop)) {
            throw RFBError::missingCredentials(std::string(macOSUserForARDRequirement));
        }
    } else if (std::holds_alternative<RFBCredentialsMacOSUser>(credentials)) {
        // macOS credentials prefer ARD, then vncAuth using the same password, then none.
        for (const auto type : {RFBSecurityType::appleRemoteDesktop, RFBSecurityType::vncAuth, RFBSecurityType::none}) {
            if (isOffered(type)) {
                return type;
            }
        }
    } else {
        // With no credentials only none can be used. Otherwise the error names what the server
        // needs.
        if (isOffered(RFBSecurityType::none)) {
            return RFBSecurityType::none;
        }
        if (isOffered(RFBSecurityType::appleRemoteDesktop)) {
            throw RFBError::missingCredentials(std::string(macOSUserRequirement));
        }
        if (isOffered(RFBSecurityType::vncAuth)) {
            throw RFBError::missingCredentials(std::string(vncPasswordRequirement));
        }
    }
    // Reached when nothing offered can be used with the given credentials.
    throw RFBError::unsupportedSecurityTypes(offered);
}

std::string RFBClient::performAuthentication(RFBSecurityType securityType, const RFBCredentials& credentials,
                                             int effectiveMinor, const Deadline& deadline) {
    switch (securityType) {
    case RFBSecurityType::none:
        // For security type None, only a 3.8 session sends a SecurityResult.
        if (effectiveMinor == 8) {
            verifySecurityResult(deadline);
        }
        return std::string(noneDisplayName);
    case RFBSecurityType::vncAuth: {
        std::string password;
        if (const auto* vnc = std::get_if<RFBCredentialsVNCPassword>(&credentials)) {
            password = vnc->password;
        } else if (const auto* user = std::get_if<RFBCredentialsMacOSUser>(&credentials)) {
            // A macOS user's password also serves as the VNC password.
            password = user->password;
        } else {
            throw RFBError::missingCredentials(std::string(vncPasswordRequirement));
        }
        // The server sends a 16-byte challenge, and the response is computed from the password.
        const auto challenge = receiveSetUp(16, deadline);
        transport_->send(RFBCrypto::vncDESResponse(password, challenge));
        verifySecurityResult(deadline);
        return std::string(vncAuthDisplayName);
    }
    case RFBSecurityType::appleRemoteDesktop: {
        const auto* user = std::get_if<RFBCredentialsMacOSUser>(&credentials);
        if (user == nullptr) {
            throw RFBError::missingCredentials(std::string(macOSUserShortARDRequirement));
        }
        // ARD sends a 16-bit generator and a 16-bit key length, then the prime and its public key,
        // keyLength bytes each.
        const auto parameters = receiveSetUp(4, deadline);
        const auto generator = readUInt16BE(parameters, 0);
        const auto keyLength = readUInt16BE(parameters, 2);
        const auto prime = receiveSetUp(keyLength, deadline);
        const auto serverPublicKey = receiveSetUp(keyLength, deadline);
        const auto response = RFBCrypto::ardResponse(generator, prime, serverPublicKey, user->username, user->password);
        // The reply is the encrypted credentials followed by the client's public key.
        Bytes reply = response.encryptedCredentials;
        reply.insert(reply.end(), response.clientPublicKey.begin(), response.clientPublicKey.end());
        transport_->send(reply);
        verifySecurityResult(deadline);
        return std::string(ardDisplayName);
    }
    // These types are recognised but not supported, so they fall through to the error below.
    case RFBSecurityType::invalid:
    case RFBSecurityType::appleAuth33:
    case RFBSecurityType::appleAuth35:
    case RFBSecurityType::appleAuth36: break;
    }
    throw RFBError::unsupportedSecurityTypes({rawValue(securityType)});
}

void RFBClient::verifySecurityResult(const Deadline& deadline) {
    // A result of zero means authentication succeeded.
    if (readUInt32BE(receiveSetUp(4, deadline), 0) == 0) {
        return;
    }
    std::string reason;
    try {
        // The reason is read under its own short deadline, not the set-up's. If it cannot be read,
        // a generic text is used.
        reason = readReasonString(deadlineAfter(securityFailureReasonTimeout));
    } catch (const std::exception&) {
        reason = invalidCredentials;
    }
    throw RFBError::authenticationFailed(reason);
}

std::string RFBClient::readReasonString(const Deadline& deadline) {
    const auto length = readUInt32BE(receiveSetUp(4, deadline), 0);
    // Zero or overlong lengths give a fixed text, and nothing further is read.
    if (length == 0 || length > maxReasonLength) {
        return std::string(rejectedByServer);
    }
    return text::sanitizeUtf8(textOf(receiveSetUp(length, deadline)));
}

// MARK: - Input

void RFBClient::requireConnected() const {
    std::lock_guard lock(mutex_);
    if (!isConnected_) {
        throw RFBError::notConnected();
    }
}

void RFBClient::sendKey(std::uint32_t keySym, bool down) {
    // The modifier bookkeeping runs in the same hold of mutex_ as the connected check. A teardown
    // that takes pressedModifiers_ therefore sees every press admitted before it.
    const InputSend admitted(*this, [&] {
        if (X11KeySym::allModifiers().contains(keySym)) {
            if (down) {
                pressedModifiers_.insert(keySym);
            } else {
                pressedModifiers_.erase(keySym);
            }
        }
    });
    // Sent outside the lock, counted by admitted until this returns.
    keySender_.send(keyEvent(keySym, down), keySendTimeout);
}

void RFBClient::sendKeyCombo(const std::vector<std::uint32_t>& modifiers, std::uint32_t keySym) {
    requireConnected();
    // Ctrl and Shift with C go out as Ctrl↓ Shift↓ C↓ C↑ Shift↑ Ctrl↑. Each sendKey rechecks the
    // connection, so a disconnect midway throws notConnected.
    for (const auto modifier : modifiers) {
        sendKey(modifier, true);
    }
    sendKey(keySym, true);
    sendKey(keySym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        sendKey(*it, false);
    }
}

void RFBClient::releaseAllModifiers() {
    std::set<std::uint32_t> taken;
    bool connected = false;
    {
        std::lock_guard lock(mutex_);
        // Taking the set under the lock means each held modifier's key-up is sent at most once.
        taken.swap(pressedModifiers_);
        connected = isConnected_;
    }
    if (connected) {
        sendKeyUps(taken);
    }
}

void RFBClient::sendKeyUps(const std::set<std::uint32_t>& held) {
    for (const auto keySym : held) {
        try {
            // Uses the release bound instead of keySendTimeout.
            keySender_.send(keyEvent(keySym, false), modifierReleaseTimeout);
        } catch (const std::exception&) {
            // A key-up that cannot be sent is dropped; the next one is still tried.
        }
    }
}

void RFBClient::releaseForTeardown(const std::set<std::uint32_t>& held) {
    {
        std::unique_lock lock(fastConnectedMutex_);
        // From here, sendPointerFast returns early. Immediate sends that have already passed their
        // check are waited for.
        fastConnected_ = false;
        // An immediate send never waits: this waits only for one already past its check.
        fastSendsIdle_.wait(lock, [&] { return fastSendsInFlight_ == 0; });
    }
    if (held.empty()) {
        return;
    }
    {
        // A press that passed its check before the teardown began goes out
        // first; one the server does not take within the bound holds the
        // key-ups up no longer.
        std::unique_lock lock(mutex_);
        // The wait is bounded: after modifierReleaseTimeout the key-ups go out even if a press is
        // still being sent.
        inputSendsIdle_.wait_for(lock, modifierReleaseTimeout, [&] { return inputSendsInFlight_ == 0; });
    }
    sendKeyUps(held);
}

void RFBClient::sendPointer(std::uint16_t x, std::uint16_t y, RFBMouseButtons buttons) {
    const InputSend admitted(*this);
    transport_->send(pointerEvent(x, y, buttons));
}

void RFBClient::sendPointerFast(std::uint16_t x, std::uint16_t y, RFBMouseButtons buttons) noexcept {
    {
        std::lock_guard lock(fastConnectedMutex_);
        if (!fastConnected_) {
            return;
        }
        if (immediateSender_ != nullptr) {
            // Only the immediate path is counted here. The queued path is tracked by anchor.active
            // instead.
            ++fastSendsInFlight_;
        }
    }
    try {
        // Only the latest position of a motion matters: a motion replaces the
        // motion queued before it. A button change is never replaced.
        auto& anchor = *fastPointerAnchor_;
        if (immediateSender_ != nullptr) {
            // Counted until handed over, so that a teardown's key-ups follow it.
            struct HandedOver {
                RFBClient& client;
                // Runs on return or throw, so the count always drops once the event is handed over
                // or abandoned.
                ~HandedOver() {
                    std::lock_guard lock(client.fastConnectedMutex_);
                    if (--client.fastSendsInFlight_ == 0) {
                        client.fastSendsIdle_.notify_all();
                    }
                }
            } handedOver{*this};
            bool motion = false;
            {
                std::lock_guard lock(anchor.mutex);
                motion = anchor.isMotion(buttons);
            }
            // Motions may be replaced by a later motion, while button changes keep their order.
            immediateSender_->sendImmediately(pointerEvent(x, y, buttons),
                                              motion ? ImmediateSendKind::replaceable : ImmediateSendKind::ordered);
            return;
        }
        {
            std::lock_guard lock(anchor.mutex);
            const bool motion = anchor.isMotion(buttons);
            // The queue [press, motion A] plus motion B becomes [press, B]. The queue [motion A]
            // plus a press becomes [A, press].
            if (motion && !anchor.pending.empty() && anchor.pending.back().motion) {
                anchor.pending.back() = {x, y, buttons, true};
            } else {
                anchor.pending.push_back({x, y, buttons, motion});
            }
            // A running drain thread will pick the event up.
            if (anchor.senderRunning) {
                return;
            }
            anchor.senderRunning = true;
            ++anchor.active;
        }
        try {
            // The thread owns a shared_ptr to the anchor, so the anchor outlives the client.
            std::thread([anchor = fastPointerAnchor_] { drainFastPointer(*anchor); }).detach();
        } catch (const std::exception&) {
            std::lock_guard lock(anchor.mutex);
            // Undone so a later event can start a sender again. The rethrow is swallowed by the
            // outer catch.
            anchor.senderRunning = false;
            --anchor.active;
            anchor.idle.notify_all();
            throw;
        }
    } catch (const std::exception&) {
        // Never fails: an event that cannot be handed on is dropped like one sent while disconnected.
    }
}

// One sender at a time sends the queued events in order, until none is left or the client is gone.
void RFBClient::drainFastPointer(FastPointerAnchor& anchor) {
    for (;;) {
        FastPointerAnchor::Pending next;
        RFBClient* client = nullptr;
        {
            std::lock_guard lock(anchor.mutex);
            // The thread stops when the client is gone or the queue is empty. Anything left is
            // discarded, and the destructor is woken.
            if (anchor.client == nullptr || anchor.pending.empty()) {
                anchor.pending.clear();
                anchor.senderRunning = false;
                --anchor.active;
                anchor.idle.notify_all();
                return;
            }
            // Takes one event at a time and sends it outside the anchor's lock, so new events can
            // queue meanwhile.
            next = anchor.pending.front();
            anchor.pending.pop_front();
            client = anchor.client;
        }
        try {
            // Once teardown begins this throws notConnected, which is ignored like any send
            // failure.
            client->sendPointer(next.x, next.y, next.buttons);
        } catch (const std::exception&) {
            // Fire-and-forget: the receive thread notices a broken connection on its own.
        }
    }
}

void RFBClient::sendClientCutText(const std::string& text) {
    requireConnected();
    // The length field is 32 bits, so longer text cannot be described.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw RFBError::protocolViolation("ClientCutText of " + std::to_string(text.size()) +
                                          " bytes exceeds its 32-bit length field");
    }
    // ClientCutText: type, three padding bytes, a 32-bit length, then the text bytes.
    Bytes message{clientCutTextType, 0, 0, 0};
    message.reserve(8 + text.size());
    appendBigEndian(message, static_cast<std::uint32_t>(text.size()));
    message.insert(message.end(), text.begin(), text.end());
    transport_->send(message);
}

RFBSessionMetrics RFBClient::currentMetrics() const {
    std::lock_guard lock(mutex_);
    return metrics_;
}

std::set<std::uint32_t> RFBClient::activeModifiers() const {
    std::lock_guard lock(mutex_);
    return pressedModifiers_;
}

void RFBClient::disconnect() {
    std::set<std::uint32_t> held;
    bool endsSession = false; // the session is connected, and its teardown is this call's
    bool report = false;
    std::jthread loop;
    {
        std::lock_guard lock(mutex_);
        // A disconnect already in progress owns the teardown, so a second call returns at once.
        if (disconnecting_) {
            return;
        }
        // A set-up in progress is ended by closing the transport it waits on;
        // its connect then fails as cancelled.
        if (setUp_ == SetUpPhase::running) {
            setUp_ = SetUpPhase::cancelled;
        }
        if (isConnected_) {
            // From here on input fails, so nothing is pressed after the key-ups.
            endsSession = true;
            report = true;
            isConnected_ = false;
            // Taking the held modifiers here leaves them for this call's key-ups alone.
            held.swap(pressedModifiers_);
        } else if (receiveLoopTask_.joinable()) {
            // The receive loop ended the session itself: its disconnected is
            // the session's one, unless it was out before this call.
            report = loopReportedEnd_;
        } else if (setUp_ == SetUpPhase::none) {
            // Not connected, no loop and no set-up: there is nothing to end.
            return;
        }
        // While set, the receive loop keeps reading (see runReceiveLoop), so the server can go on
        // taking input during the key-ups.
        disconnecting_ = endsSession || receiveLoopTask_.joinable();
        loop = std::move(receiveLoopTask_);
    }
    // Only a set-up to cancel. Closing the transport wakes its wait.
    if (!endsSession && !loop.joinable()) {
        // Only a set-up to end; no session was there to report.
        transport_->close();
        return;
    }
    if (endsSession) {
        // The loop reads on meanwhile, so a server that writes while it reads
        // takes the key-ups.
        releaseForTeardown(held);
        // Stop is requested before closing, so a read woken by the close ends as stopped and not
        // as a failure.
        loop.request_stop();
        transport_->close();
    }
    // The loop ends without a teardown of its own, or finishes the one it
    // began (its key-ups included) before the transport is closed again.
    if (loop.joinable()) {
        // Joined without mutex_ held, since the loop takes mutex_ itself.
        loop.join();
    }
    if (!endsSession) {
        transport_->close();
    }
    {
        std::lock_guard lock(mutex_);
        disconnecting_ = false;
    }
    if (report) {
        // A disconnect asked for by the client carries no reason.
        events_->yield(RemoteSessionDisconnected{std::nullopt});
    }
}

// MARK: - Receive loop

void RFBClient::runReceiveLoop(std::stop_token stop) {
    std::optional<std::string> reason;
    RFBInputStream in(*transport_, stop);
    try {
        while (true) {
            {
                std::lock_guard lock(mutex_);
                // The session ended with no disconnect under way, so the loop quits quietly.
                if (!isConnected_ && !disconnecting_) {
                    return;
                }
            }
            if (stop.stop_requested()) {
                break;
            }
            // Waits with no timeout, since a server may stay idle between messages.
            const auto type = in.readU8(std::nullopt);
            switch (type) {
            case framebufferUpdateType: handleFramebufferUpdate(in); break;
            case setColourMapEntriesType: {
                // The colour map is never used: the client's pixel format is true colour.
                const auto colours = readUInt16BE(in.read(5, colourMapTimeout), 3);
                if (colours != 0) {
                    in.discard(std::uint64_t{colours} * 6, colourMapTimeout);
                }
                break;
            }
            case bellType: emit(RemoteSessionBell{}); break;
            case serverCutTextType: handleServerCutText(in); break;
            // An unknown message type leaves no way to find the next message, so the session ends.
            default: throw RFBError::protocolViolation("Unknown server message type " + std::to_string(type));
            }
        }
    } catch (const RFBInputStopped&) {
    } catch (const std::exception& failure) {
        if (keySender_.tripped()) {
            // The read failed because the server stopped reading and its connection was closed for it.
            reason = TransportError::timeout().description();
        } else if (!stop.stop_requested()) {
            const auto* error = dynamic_cast<const LumarestError*>(&failure);
            reason = error != nullptr ? error->description() : std::string(failure.what());
        }
    }
    endSessionFromLoop(std::move(reason));
}

void RFBClient::endSessionFromLoop(std::optional<std::string> reason) {
    std::set<std::uint32_t> held;
    {
        std::lock_guard lock(mutex_);
        // Once disconnect() has begun, the teardown and its event are its own.
        if (!isConnected_) {
            return;
        }
        isConnected_ = false;
        held.swap(pressedModifiers_);
    }
    releaseForTeardown(held);
    transport_->close();
    {
        std::lock_guard lock(mutex_);
        // Recorded for disconnect(), which reads it when it finds the loop has ended the session.
        loopReportedEnd_ = true;
    }
    events_->yield(RemoteSessionDisconnected{std::move(reason)});
}

void RFBClient::emit(RemoteSessionEvent event) {
    // A full event stream makes the emit throw, which ends the receive loop and with it the
    // session.
    if (!events_->tryYield(std::move(event))) {
        // Not the server's fault: the session ends because nobody takes its events.
        throw LumarestError(std::string(eventsUnreadText) + " (more than " +
                            std::to_string(RemoteSessionEventStream::maxUnreadBytes) + " bytes of them unread).");
    }
}

void RFBClient::handleFramebufferUpdate(RFBInputStream& in) {
    // Three bytes follow the type: padding, then the 16-bit rectangle count at offset 1.
    const auto rectangleCount = readUInt16BE(in.read(3, updatePartTimeout), 1);
    // Counts the type, padding and count bytes.
    std::int64_t byteCount = 4;
    std::vector<RFBRect> dirtyRects;
    dirtyRects.reserve(rectangleCount);
    std::shared_ptr<ZlibStreamInflater> zlibInflater;
    std::shared_ptr<ZlibStreamInflater> zrleInflater;
    {
        std::lock_guard lock(mutex_);
        // Copied under mutex_, since setUpSession replaces them on each connect.
        zlibInflater = zlibInflater_;
        zrleInflater = zrleInflater_;
    }
    Framebuffer& framebuffer = *framebuffer_;

    for (std::uint16_t i = 0; i < rectangleCount; ++i) {
        in.throwIfStopped();
        const auto rectHeader = in.read(12, updatePartTimeout);
        byteCount += 12;
        // The 12-byte header holds x, y, width and height, 16 bits each, then a signed 32-bit
        // encoding.
        const RFBRect rect{readUInt16BE(rectHeader, 0), readUInt16BE(rectHeader, 2), readUInt16BE(rectHeader, 4),
                           readUInt16BE(rectHeader, 6)};
        const auto encodingNumber = readInt32BE(rectHeader, 8);
        const auto encoding = fromRawValue<RFBEncoding>(encodingNumber);
        // An unrecognised encoding number goes to the unsupported case and is reported as sent.
        switch (encoding.value_or(RFBEncoding::extendedDesktopSize)) {
        case RFBEncoding::raw: byteCount += RawDecoder::decode(in, framebuffer, rect); break;
        case RFBEncoding::copyRect: byteCount += CopyRectDecoder::decode(in, framebuffer, rect); break;
        case RFBEncoding::hextile: byteCount += HextileDecoder::decode(in, framebuffer, rect); break;
        case RFBEncoding::zlib: byteCount += ZlibDecoder::decode(in, framebuffer, rect, zlibInflater.get()); break;
        case RFBEncoding::zrle: byteCount += ZRLEDecoder::decode(in, framebuffer, rect, zrleInflater.get()); break;
        case RFBEncoding::richCursor:
            emit(RemoteSessionCursorUpdated{RichCursorDecoder::decode(in, rect, byteCount)});
            // Cursor and resize rectangles are not added to the dirty rectangles.
            continue;
        case RFBEncoding::desktopSize:
            framebuffer.resize(rect.width, rect.height);
            {
                std::lock_guard lock(mutex_);
                metrics_.width = rect.width;
                metrics_.height = rect.height;
            }
            emit(RemoteSessionDesktopResized{rect.width, rect.height});
            continue;
        case RFBEncoding::extendedDesktopSize: throw RFBError::unsupportedEncoding(encodingNumber);
        }
        // Reported as sent, whether or not anything was painted.
        dirtyRects.push_back(rect);
    }
    finishUpdate(byteCount, std::move(dirtyRects));
}

void RFBClient::finishUpdate(std::int64_t byteCount, std::vector<RFBRect> dirtyRects) {
    const auto now = ContinuousClock::now();
    std::optional<RFBSessionMetrics> rates;
    bool connected = false;
    {
        std::lock_guard lock(mutex_);
        if (lastUpdateRequestTime_) {
            // Latency is measured from the most recent update request.
            metrics_.lastFrameLatencyMs = fractionalMilliseconds(now - *lastUpdateRequestTime_);
        }
        metrics_.totalFrames += 1;
        metrics_.bytesReceived += byteCount;
        fpsWindowFrames_ += 1;
        bandwidthWindowBytes_ += byteCount;
        const auto elapsed = now - fpsWindowStart_;
        // With 30 frames over 1.2 s, the rate is 25 frames per second.
        if (elapsed >= rateWindow) {
            const double seconds = std::chrono::duration<double>(elapsed).count();
            metrics_.framesPerSecond = static_cast<double>(fpsWindowFrames_) / seconds;
            metrics_.bandwidthBytesPerSecond = static_cast<double>(bandwidthWindowBytes_) / seconds;
            fpsWindowStart_ = now;
            fpsWindowFrames_ = 0;
            bandwidthWindowBytes_ = 0;
            // A copy of the metrics is taken under the lock and emitted after it is released.
            rates = metrics_;
        }
        connected = isConnected_;
    }
    if (rates) {
        emit(RemoteSessionMetricsUpdated{std::move(*rates)});
    }
    const auto [width, height] = framebuffer_->dimensions();
    // Each update is followed by the next incremental request, which keeps updates coming. None is
    // sent while disconnected or while the desktop is empty.
    if (width > 0 && height > 0 && connected) {
        sendUpdateRequest(true, width, height);
    }
    if (!dirtyRects.empty()) {
        emit(RemoteSessionFramebufferUpdated{std::move(dirtyRects)});
    }
}

void RFBClient::handleServerCutText(RFBInputStream& in) {
    // Seven bytes follow the type: three padding bytes, then the 32-bit length at offset 3.
    const auto length = readUInt32BE(in.read(7, cutTextHeaderTimeout), 3);
    if (length > maxServerCutTextBytes) {
        throw RFBError::protocolViolation("Invalid ServerCutText length " + std::to_string(length));
    }
    const auto text = length > 0 ? in.read(length, cutTextTimeout) : ByteView{};
    emit(RemoteSessionServerCutText{decodeCutText(text)});
}

void RFBClient::requestFullUpdate() {
    requireConnected();
    const auto [width, height] = framebuffer_->dimensions();
    // With an empty desktop there is nothing to ask for.
    if (width == 0 || height == 0) {
        return;
    }
    sendUpdateRequest(false, width, height);
}

void RFBClient::sendUpdateRequest(bool incremental, std::int64_t width, std::int64_t height) {
    // FramebufferUpdateRequest: type, incremental flag, x = 0 and y = 0 (two bytes each), then
    // width and height.
    Bytes request{framebufferUpdateRequestType, static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0};
    appendBigEndian(request, static_cast<std::uint16_t>(width));
    appendBigEndian(request, static_cast<std::uint16_t>(height));
    {
        std::lock_guard lock(mutex_);
        // Stamped before sending, so the measured latency includes the send.
        lastUpdateRequestTime_ = ContinuousClock::now();
    }
    transport_->send(request);
}

} // namespace lumarest
