// Feeds arbitrary bytes to everything that reads what a companion peer sends:
// frame reading, opening sealed frames, and decoding messages and handshake
// payloads. Any outcome other than a value or a described error is a bug.

#include "ConnectProtocol/AgentAlertItem.hpp"
#include "ConnectProtocol/ClientAuthPayload.hpp"
#include "ConnectProtocol/ClientHelloPayload.hpp"
#include "ConnectProtocol/CompanionMessage.hpp"
#include "ConnectProtocol/SecureSessionChannel.hpp"
#include "ConnectProtocol/ServerAuthResultPayload.hpp"
#include "ConnectProtocol/ServerHelloPayload.hpp"
#include "Support/Crypto.hpp"

#include <cstdlib>

using namespace lumarest;

namespace {

// Plays the given bytes as the incoming stream; sends go nowhere.
class ReplayTransport final : public RemoteByteTransport {
public:
    explicit ReplayTransport(ByteView data) : data_(data) {}
    void connect(Duration) override {}
    void send(ByteView) override {}
    Bytes receiveExact(std::int64_t count, OptionalDuration) override {
        if (count < 1)
            return {};
        const auto n = static_cast<std::size_t>(count);
        if (data_.size() - offset_ < n)
            throw TransportError::connectionClosed();
        Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(offset_),
                  data_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
        offset_ += n;
        return out;
    }
    std::size_t receiveSome(std::span<std::uint8_t> into, OptionalDuration) override {
        if (into.empty())
            return 0;
        if (offset_ == data_.size())
            throw TransportError::connectionClosed();
        const auto n = std::min(into.size(), data_.size() - offset_);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset_), n, into.begin());
        offset_ += n;
        return n;
    }
    void close() noexcept override {}

private:
    ByteView data_;
    std::size_t offset_ = 0;
};

template <typename Call> void expectDescribedFailure(Call&& call) {
    try {
        call();
    } catch (const LumarestError&) {
        // described failures are the expected outcome for most inputs
    }
}

template <typename Record> void decodeRecordRoundTrip(ByteView data) {
    expectDescribedFailure([&] {
        const auto record = json::decodeRecord<Record>(data);
        // What we read, we write back in a form that reads the same.
        const auto again = json::decodeRecord<Record>(json::encodeRecord(record));
        if (json::encodeRecord(again) != json::encodeRecord(record))
            std::abort();
    });
}

const Bytes fixedSecret(32, 0x42);
const Bytes fixedTranscript(32, 0x24);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0)
        return 0;
    const ByteView data(bytes + 1, size - 1);
    switch (bytes[0] % 5) {
    case 0: {
        auto transport = std::make_shared<ReplayTransport>(data);
        expectDescribedFailure([&] {
            for (;;)
                SecureSessionChannel::readRawFrame(*transport, std::nullopt);
        });
        break;
    }
    case 1: {
        // Frames whose tags cannot verify: every one must fail cleanly.
        auto transport = std::make_shared<ReplayTransport>(data);
        SecureSessionChannel channel(transport, fixedSecret, fixedTranscript, false);
        expectDescribedFailure([&] {
            for (;;)
                channel.receiveMessage(std::nullopt);
        });
        break;
    }
    case 2: {
        // The bytes as the plaintext of a correctly sealed first frame, as a
        // real peer would send it: opening must reach the decoder.
        if (data.size() + 16 > SecureSessionChannel::maxFrameBytes)
            break;
        const Bytes key =
            crypto::hkdfSha256(fixedSecret, fixedTranscript, viewOf(SecureSessionChannel::clientToServerKeyLabel), 32);
        Bytes nonce = crypto::hmacSha256(key, viewOf(SecureSessionChannel::clientToServerNonceLabel));
        nonce.resize(4);
        nonce.insert(nonce.end(), {0, 0, 0, 0, 0, 0, 0, 1});
        const auto length = static_cast<std::uint32_t>(data.size() + 16);
        Bytes frame{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                    std::uint8_t(length)};
        frame.resize(4 + length);
        crypto::aes256GcmSeal(key, nonce, data, frame.data() + 4, frame.data() + 4 + data.size());
        auto transport = std::make_shared<ReplayTransport>(frame);
        SecureSessionChannel server(transport, fixedSecret, fixedTranscript, false);
        expectDescribedFailure([&] { server.receiveMessage(std::nullopt); });
        decodeRecordRoundTrip<CompanionMessage>(data);
        break;
    }
    case 3:
        decodeRecordRoundTrip<ClientHelloPayload>(data);
        decodeRecordRoundTrip<ServerHelloPayload>(data);
        break;
    case 4:
        decodeRecordRoundTrip<ClientAuthPayload>(data);
        decodeRecordRoundTrip<ServerAuthResultPayload>(data);
        decodeRecordRoundTrip<AgentAlertItem>(data);
        break;
    }
    return 0;
}
