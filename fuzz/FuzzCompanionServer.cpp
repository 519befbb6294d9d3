// Plays a device against the companion server over an in-memory pair.
//
// The first input byte picks what the rest means:
//   0: raw bytes of the handshake, sent as they are;
//   1: a correct ClientHello, then the rest as the ClientAuth frame;
//   otherwise: a correct handshake as a known device, then the rest as
//   session messages, one per line: a line that reads as a message is sealed
//   and sent, any other line goes out as a raw frame (which ends the session).

#include "../tests/ConnectProtocol/CompanionTestSupport.hpp"

#include "ConnectProtocol/InMemoryPasteboardProvider.hpp"
#include "ConnectProtocol/UnavailableFocusStateProvider.hpp"
#include "Transport/LoopbackByteTransport.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace {

using namespace lumarest;

constexpr auto answerTimeout = std::chrono::seconds(5);
constexpr std::size_t maxSessionMessages = 64;

struct Setup {
    DeviceIdentity device = testing::makeIdentity("FUZZ-DEVICE", "Fuzz iPhone");
    LumarestConnectServer server{
        testing::makeIdentity("FUZZ-MAC", "Fuzz Mac"),
        std::make_shared<InMemoryPasteboardProvider>(std::string("fuzz")),
        std::make_shared<UnavailableFocusStateProvider>(),
        {PairedPeerRecord("FUZZ-DEVICE", "Fuzz iPhone", device.publicKeyData(), std::chrono::system_clock::now(),
                          std::chrono::system_clock::now())}};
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

void playSession(const std::shared_ptr<SecureSessionChannel>& channel, lumarest::ByteView rest,
                 RemoteByteTransport& device) {
    std::size_t sent = 0;
    while (!rest.empty() && sent++ < maxSessionMessages) {
        const auto newline = std::find(rest.begin(), rest.end(), std::uint8_t('\n'));
        const lumarest::ByteView line(rest.begin(), newline);
        rest = newline == rest.end() ? lumarest::ByteView{} : lumarest::ByteView(newline + 1, rest.end());
        try {
            const CompanionMessage message = CompanionMessage::readJson(json::parseObject(line));
            channel->sendMessage(withoutWaiting(message));
            channel->receiveMessage(answerTimeout);
        } catch (const DecodingError&) {
            if (line.empty())
                continue;
            SecureSessionChannel::writeRawFrame(line, device);
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    Setup& s = setup();
    const lumarest::ByteView rest(data + 1, size - 1);
    auto [device, mac] = LoopbackByteTransport::makePair();
    std::thread connection([&s, mac = mac] { s.server.handleConnection(mac); });
    try {
        if (data[0] == 0) {
            device->send(rest);
        } else if (data[0] == 1) {
            const auto ephemeral = crypto::X25519PrivateKey::generate();
            ClientHelloPayload hello{1,
                                     s.device.deviceId(),
                                     s.device.displayName(),
                                     s.device.publicKeyData(),
                                     ephemeral.publicKeyRawRepresentation(),
                                     Bytes(16, 1),
                                     false};
            SecureSessionChannel::writeRawFrame(json::encodeRecord(hello), *device);
            SecureSessionChannel::readRawFrame(*device, answerTimeout);
            if (!rest.empty())
                SecureSessionChannel::writeRawFrame(rest, *device);
            SecureSessionChannel::readRawFrame(*device, answerTimeout);
        } else {
            const auto outcome = testing::runDeviceScript(device, s.device, testing::DeviceScript{});
            if (outcome.channel)
                playSession(outcome.channel, rest, *device);
        }
    } catch (const LumarestError&) {
        // The server may refuse or close at any point; that is its answer.
    }
    device->close();
    connection.join();
    return 0;
}
