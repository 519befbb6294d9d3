#pragma once

#include "Support/Time.hpp"
#include "Transport/RemoteByteTransport.hpp"
#include "VNC/RFBInputStream.hpp"
#include "VNC/RFBTypes.hpp"
#include "VNC/RemoteDesktopSessionProtocol.hpp"
#include "VNC/RemoteSessionEventStream.hpp"
#include "VNC/RichCursorDecoder.hpp"
#include "VNC/SendWatchdog.hpp"
#include "VNC/ZlibDecoder.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace lumarest {

class Framebuffer;
class ZlibStreamInflater;

// The client side of one RFB session over any byte transport.
//
// Threads: every operation may be called from any thread. connect() starts a
// receive thread owned by the client that decodes updates into framebuffer()
// and yields to events(); input operations send from the calling thread while
// that thread waits for the server. State is guarded by one mutex held only to
// read or change it, never across I/O. The first key event starts one more
// thread, which bounds how long key sends may wait (SendWatchdog).
//
// The client holds the transport it is given and closes it when a session
// ends (disconnect(), or the server's side failing). Destroying a client whose
// receive thread runs closes the transport too, so that the thread can end and
// be joined.
class RFBClient final : public RemoteDesktopSessionProtocol {
public:
    // Bounds on what a server may announce; anything over them ends the set-up
    // or the session with RFBError::protocolViolation before memory is taken for
    // it. The framebuffer's size is bounded by Framebuffer::maxPixelCount alone.
    static constexpr std::uint32_t maxDesktopNameBytes = 1u << 20;
    static constexpr std::int64_t maxCursorDimension = RichCursorDecoder::maxCursorDimension;
    // zlib and ZRLE data are read whole before inflating; Raw data is streamed
    // into the framebuffer and needs no bound.
    static constexpr std::uint64_t maxAnnouncedPayloadBytes = ZlibDecoder::maxCompressedBytes;
    // Longer ServerCutText ends the session.
    static constexpr std::uint32_t maxServerCutTextBytes = 16u << 20;
    // A key event not taken by the connection within this time means the
    // server stopped reading: the connection is closed and the send fails
    // with TransportError::timeout.
    static constexpr Duration keySendTimeout = std::chrono::seconds(5);
    // The same for the key-ups of held modifiers when a session ends, so that
    // ending it never waits longer.
    static constexpr Duration modifierReleaseTimeout = std::chrono::seconds(1);

    explicit RFBClient(std::shared_ptr<RemoteByteTransport> transport);
    ~RFBClient() override;

    RFBClient(const RFBClient&) = delete;
    RFBClient& operator=(const RFBClient&) = delete;

    std::shared_ptr<Framebuffer> framebuffer() const override { return framebuffer_; }
    std::shared_ptr<RemoteSessionEventStream> events() const override { return events_; }

    // Agrees the version, authenticates, initialises the session, requests the
    // first full update and starts the receive thread. The timeout bounds the
    // transport's connect, and again the whole exchange from the server's
    // banner to its ServerInit (a rejection's reason has its own 2 s). Fails
    // with TransportError::cancelled when disconnect() ends the set-up, also
    // after connected was yielded and before the receive thread started.
    void connect(const RFBCredentials& credentials, RemoteImageQuality quality, Duration timeout) override;
    // Ends a connected session: from its start every input operation fails as
    // not connected (the fast pointer path drops), so nothing is pressed after
    // the key-ups of held modifiers, which follow the input sends already under
    // way (waited for up to modifierReleaseTimeout) and are each bounded by
    // modifierReleaseTimeout. The receive thread goes on reading meanwhile;
    // then it is stopped, the transport closed, and disconnected yielded with
    // no reason: the session's one such event, since a receive loop failing
    // from then on ends quietly. When the receive loop is ending the session
    // itself, it waits for that teardown and yields nothing more; once the
    // loop has reported the end, it closes the transport again and yields one
    // more disconnected with no reason. During a connect's set-up it closes
    // the transport, so that connect fails as cancelled, and yields nothing.
    // Does nothing on a client that never connected, or while another
    // disconnect() ends the session.
    void disconnect() override;
    void requestFullUpdate() override;

    // Fails with TransportError::timeout, and ends the session, when the
    // connection does not take the event within keySendTimeout.
    void sendKey(std::uint32_t keySym, bool down) override;
    void sendKeyCombo(const std::vector<std::uint32_t>& modifiers, std::uint32_t keySym) override;
    void releaseAllModifiers() override;
    void sendPointer(std::uint16_t x, std::uint16_t y, RFBMouseButtons buttons) override;
    // For pointer motion at input rate: never waits and never fails. Dropped
    // when not connected; otherwise handed to the transport's immediate send
    // when it has one, else queued for one detached sender thread that sends
    // in call order. While sends wait, a motion replaces the motion queued
    // before it; button changes are all sent.
    void sendPointerFast(std::uint16_t x, std::uint16_t y, RFBMouseButtons buttons) noexcept;
    // The text's UTF-8 bytes, unconverted.
    void sendClientCutText(const std::string& text) override;

    RFBSessionMetrics currentMetrics() const;
    std::set<std::uint32_t> activeModifiers() const;

private:
    struct FastPointerAnchor;
    class InputSend;
    static void drainFastPointer(FastPointerAnchor& anchor);

    struct EstablishedSetUp {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::string desktopName;
        std::string securityTypeName;
    };
    // Everything of connect from the transport's connect to SetEncodings.
    EstablishedSetUp setUpSession(const RFBCredentials& credentials, RemoteImageQuality quality, Duration timeout);
    // Ends the set-up phase; answers whether disconnect() cancelled it.
    bool endSetUp();

    RFBSecurityType chooseSecurityType(const Bytes& offered, const RFBCredentials& credentials) const;
    std::string performAuthentication(RFBSecurityType securityType, const RFBCredentials& credentials,
                                      int effectiveMinor, const Deadline& deadline);
    void verifySecurityResult(const Deadline& deadline);
    std::string readReasonString(const Deadline& deadline);
    // The next count bytes of the set-up, all of them by the deadline.
    Bytes receiveSetUp(std::size_t count, const Deadline& deadline);

    void runReceiveLoop(std::stop_token stop);
    void endSessionFromLoop(std::optional<std::string> reason);
    // Turns the fast pointer path off, waits for input sends under way and
    // sends the key-ups of the held modifiers.
    void releaseForTeardown(const std::set<std::uint32_t>& held);
    // One key-up each, bounded; failures are ignored.
    void sendKeyUps(const std::set<std::uint32_t>& held);
    // Yields an event of the loop; past the event stream's bound the session ends.
    void emit(RemoteSessionEvent event);
    void handleFramebufferUpdate(RFBInputStream& in);
    void handleServerCutText(RFBInputStream& in);
    void finishUpdate(std::int64_t byteCount, std::vector<RFBRect> dirtyRects);
    void requireConnected() const;
    // Sends a FramebufferUpdateRequest for the whole framebuffer, noting its time.
    void sendUpdateRequest(bool incremental, std::int64_t width, std::int64_t height);

    const std::shared_ptr<RemoteByteTransport> transport_;
    ImmediateSendCapable* const immediateSender_; // the transport's immediate send, when it has one
    const std::shared_ptr<Framebuffer> framebuffer_;
    const std::shared_ptr<RemoteSessionEventStream> events_;
    const std::shared_ptr<FastPointerAnchor> fastPointerAnchor_;
    SendWatchdog keySender_; // key events go through it, bounded

    // Guards fastConnected_, the copy of isConnected_ the fast pointer path
    // reads, and the count of that path's immediate sends under way.
    mutable std::mutex fastConnectedMutex_;
    std::condition_variable fastSendsIdle_;
    bool fastConnected_ = false;
    int fastSendsInFlight_ = 0;

    mutable std::mutex mutex_; // guards every field below
    std::condition_variable inputSendsIdle_;
    std::jthread receiveLoopTask_;
    std::vector<std::jthread> replacedReceiveLoops_; // of earlier connects on the same client
    bool isConnected_ = false;                       // input is accepted
    // disconnect() is ending the session: it owns the teardown and its event,
    // and the receive loop reads on while the key-ups go out.
    bool disconnecting_ = false;
    // Key and pointer sends between their connected check and their return.
    int inputSendsInFlight_ = 0;
    // The receive loop's teardown is about to yield, or has yielded, the session's disconnected.
    bool loopReportedEnd_ = false;
    // Whether a connect is between its start and the session's establishment,
    // and whether disconnect() closed the transport under it.
    enum class SetUpPhase { none, running, cancelled } setUp_ = SetUpPhase::none;
    std::set<std::uint32_t> pressedModifiers_;
    std::shared_ptr<ZlibStreamInflater> zrleInflater_;
    std::shared_ptr<ZlibStreamInflater> zlibInflater_;
    RFBSessionMetrics metrics_;
    std::optional<ContinuousClock::time_point> lastUpdateRequestTime_;
    ContinuousClock::time_point fpsWindowStart_;
    std::int64_t fpsWindowFrames_ = 0;
    std::int64_t bandwidthWindowBytes_ = 0;
};

} // namespace lumarest
