// Plays a device against the companion server over an in-memory pair, all on
// the fuzzer's thread: whenever the server would wait for the device, the
// device takes its next step, and once it has nothing more to send it closes
// its end. No input waits on the clock.
//
// The first input byte picks what the rest means:
//   0: raw bytes of the handshake, sent as they are;
//   1: a correct ClientHello, then the rest as the ClientAuth frame;
//   otherwise: a correct handshake as a known device, then the rest as
//   session messages, one per line and one per answer of the server: a line
//   that reads as a message is sealed and sent, any other line goes out as a
//   raw frame (which ends the session).
//
// Seeds, one per mode and one per request a device sends in a session, are in
// fuzz/corpus/FuzzCompanionServer.

#include "../tests/ConnectProtocol/CompanionTestSupport.hpp"

#include "ConnectProtocol/InMemoryPasteboardProvider.hpp"
#include "ConnectProtocol/UnavailableFocusStateProvider.hpp"
#include "Transport/LoopbackByteTransport.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

using namespace lumarest;

constexpr std::size_t maxSessionMessages = 64;
// The device reads only frames the server has already sent.
constexpr Duration noWait = Duration::zero();
constexpr std::string_view initialClipboard = "fuzz";

struct Setup {
    DeviceIdentity device = testing::makeIdentity("FUZZ-DEVICE", "Fuzz iPhone");
    // Made once: the server's half of each handshake is what is under test.
    crypto::X25519PrivateKey deviceEphemeralKey = crypto::X25519PrivateKey::generate();
    std::shared_ptr<InMemoryPasteboardProvider> pasteboard =
        std::make_shared<InMemoryPasteboardProvider>(std::string(initialClipboard));
    LumarestConnectServer server{
        testing::makeIdentity("FUZZ-MAC", "Fuzz Mac"),
        pasteboard,
        std::make_shared<UnavailableFocusStateProvider>(),
        {PairedPeerRecord("FUZZ-DEVICE", "Fuzz iPhone", device.publicKeyData(), std::chrono::system_clock::now(),
                          std::chrono::system_clock::now())}};

    // Alerts for agentAlertsRequest to look up by id.
    Setup() {
        for (const char* id : {"alert-1", "alert-2"})
            server.publishAgentAlert(
                AgentAlertItem(id, "Build finished", "All tests passed", "fuzz", std::chrono::system_clock::now()));
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// A request that waits for a clipboard change would hold the run for up to
// ten seconds; ask for the present content instead.
CompanionMessage withoutWaiting(CompanionMessage message) {
    if (auto* get = message.getIf<CompanionMessage::ClipboardGetRequest>())
        get->waitAfterChangeCount.reset();
    return message;
}

// The device's end of the pair, counting what the device has sent.
class DeviceEnd final : public fixture::ForwardingTransport {
public:
    using ForwardingTransport::ForwardingTransport;
    void send(ByteView data) override {
        ForwardingTransport::send(data);
        sent_ += data.size();
    }
    std::size_t sent() const { return sent_; }

private:
    std::size_t sent_ = 0;
};

// The device of one input, played a step at a time. A step reads only what the
// server has already sent and then sends the device's next piece; a step that
// has nothing to send closes the device's end instead.
class ScriptedDevice {
public:
    ScriptedDevice(const Setup& s, std::shared_ptr<DeviceEnd> end, std::uint8_t mode, ByteView rest)
        : end_(std::move(end)), mode_(mode), rest_(rest),
          handshake_(s.device, testing::DeviceScript{}, s.deviceEphemeralKey,
                     Bytes(LumarestConnectServer::handshakeNonceSize, 1)) {}

    std::size_t sent() const { return end_->sent(); }

    // False once the device has closed its end.
    bool step() {
        try {
            if (sendNext())
                return true;
        } catch (const LumarestError&) {
            // The server refused or closed; the device gives up.
        }
        end_->close();
        return false;
    }

private:
    enum class Stage { start, helloSent, authSent, session, done };

    bool sendNext() {
        // A step that throws leaves the device done.
        const Stage stage = std::exchange(stage_, Stage::done);
        if (stage == Stage::start) {
            if (mode_ == 0) {
                if (rest_.empty())
                    return false;
                end_->send(rest_);
                return true;
            }
            SecureSessionChannel::writeRawFrame(handshake_.helloBytes(), *end_);
            stage_ = Stage::helloSent;
            return true;
        }
        if (stage == Stage::helloSent) {
            if (mode_ == 1) {
                if (rest_.empty())
                    return false;
                SecureSessionChannel::writeRawFrame(rest_, *end_);
                return true;
            }
            const Bytes serverHello = SecureSessionChannel::readRawFrame(*end_, noWait);
            SecureSessionChannel::writeRawFrame(handshake_.authBytes(serverHello), *end_);
            stage_ = Stage::authSent;
            return true;
        }
        if (stage == Stage::authSent) {
            const Bytes result = SecureSessionChannel::readRawFrame(*end_, noWait);
            if (!json::decodeRecord<ServerAuthResultPayload>(result).accepted)
                return false;
            channel_ = handshake_.openSession(end_);
        } else if (stage != Stage::session) {
            return false;
        }
        stage_ = Stage::session;
        return sendNextLine();
    }

    // The next line of the input that is not empty, as a sealed message or a raw frame.
    bool sendNextLine() {
        while (!rest_.empty() && lines_++ < maxSessionMessages) {
            const auto newline = std::find(rest_.begin(), rest_.end(), std::uint8_t('\n'));
            const ByteView line(rest_.begin(), newline);
            rest_ = newline == rest_.end() ? ByteView{} : ByteView(newline + 1, rest_.end());
            try {
                channel_->sendMessage(withoutWaiting(CompanionMessage::readJson(json::parseObject(line))));
                return true;
            } catch (const DecodingError&) {
                if (line.empty())
                    continue;
                stage_ = Stage::done;
                SecureSessionChannel::writeRawFrame(line, *end_);
                return true;
            }
        }
        return false;
    }

    const std::shared_ptr<DeviceEnd> end_;
    const std::uint8_t mode_;
    ByteView rest_;
    testing::DeviceHandshake handshake_;
    Stage stage_ = Stage::start;
    std::shared_ptr<SecureSessionChannel> channel_;
    std::size_t lines_ = 0;
};

// The server's end: a receive that would have to wait first lets the device
// step until the bytes are there or the device has closed, so no receive waits.
class ServerEnd final : public fixture::ForwardingTransport {
public:
    ServerEnd(std::shared_ptr<RemoteByteTransport> inner, ScriptedDevice& device)
        : ForwardingTransport(std::move(inner)), device_(device) {}
    Bytes receiveExact(std::int64_t count, OptionalDuration timeout) override {
        if (count > 0)
            awaitDevice(static_cast<std::size_t>(count));
        Bytes bytes = ForwardingTransport::receiveExact(count, timeout);
        received_ += bytes.size();
        return bytes;
    }
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration timeout) override {
        if (!into.empty())
            awaitDevice(1);
        const std::size_t count = ForwardingTransport::receiveSome(into, timeout);
        received_ += count;
        return count;
    }

private:
    void awaitDevice(std::size_t count) {
        while (device_.sent() - received_ < count && device_.step()) {
        }
    }

    ScriptedDevice& device_;
    std::size_t received_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    Setup& s = setup();
    // Each input starts from the same clipboard text.
    s.pasteboard->writeString(std::string(initialClipboard));
    auto [deviceSide, macSide] = LoopbackByteTransport::makePair();
    const auto end = std::make_shared<DeviceEnd>(deviceSide);
    ScriptedDevice device(s, end, data[0], ByteView(data + 1, size - 1));
    s.server.handleConnection(std::make_shared<ServerEnd>(macSide, device));
    end->close();
    return 0;
}
