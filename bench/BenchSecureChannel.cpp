// Cost of one sealed clipboardSetRequest end to end (JSON writing, sealing in
// the frame buffer, the frame through an in-process pair, opening, JSON
// reading) next to bare AES-256-GCM sealing and opening of as many bytes.
// Goal: the channel within 6x of bare AES-GCM at 1 MiB and 12 MiB.

#include "ConnectProtocol/SecureSessionChannel.hpp"
#include "Support/Crypto.hpp"

#include <benchmark/benchmark.h>

#include <mutex>

using namespace lumarest;

namespace {

constexpr std::int64_t kib = 1024;
constexpr std::int64_t mib = 1024 * 1024;

// One direction of an in-process stream: the bytes are copied in on send and
// out on receive, as a socket would.
class Pipe final : public RemoteByteTransport {
public:
    void connect(Duration) override {}
    void send(ByteView data) override {
        std::lock_guard guard(lock_);
        if (offset_ == buffer_.size()) {
            buffer_.clear();
            offset_ = 0;
        }
        buffer_.insert(buffer_.end(), data.begin(), data.end());
    }
    Bytes receiveExact(std::int64_t count, OptionalDuration) override {
        std::lock_guard guard(lock_);
        const auto n = static_cast<std::size_t>(count);
        if (buffer_.size() - offset_ < n)
            throw TransportError::timeout();
        Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
        offset_ += n;
        return out;
    }
    void close() noexcept override {}

private:
    std::mutex lock_;
    Bytes buffer_;
    std::size_t offset_ = 0;
};

// Text shaped like source code: short lines, indentation with tabs, quotes,
// backslashes and some non-ASCII characters.
std::string sourceLikeText(std::size_t size) {
    static const char* const lines[] = {
        "\tlet name = \"Lumarest\" // naïve café\n", "\tif (count > 0) { return \"a\\tb\"; }\n",
        "for item in items { print(item) } → ok\n",  "\t\t// TODO: handle “smart quotes” 🙂\n",
        "    const value = data['key'] ?? null;\n",
    };
    std::string text;
    text.reserve(size + 64);
    for (std::size_t i = 0; text.size() < size; ++i)
        text += lines[i % std::size(lines)];
    // Cut back to a whole UTF-8 character at or below the size.
    text.resize(size);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0)
        text.pop_back();
    return text;
}

CompanionMessage setRequest(std::string text) {
    const auto count = static_cast<std::int64_t>(text.size());
    return CompanionMessage::ClipboardSetRequest{"6A3F2C1E-0000-4000-8000-000000000000", std::move(text), count,
                                                 std::string(64, 'a')};
}

// The text of the requested size, shortened where its escaped JSON would not
// fit in one frame (12 MiB of text grows by its escapes).
std::string benchText(std::size_t size) {
    std::string text = sourceLikeText(size);
    for (;;) {
        const std::size_t body = json::encodeRecord(setRequest(text)).size() + crypto::aesGcmTagSize;
        if (body <= SecureSessionChannel::maxFrameBytes)
            return text;
        text = sourceLikeText(text.size() - (body - SecureSessionChannel::maxFrameBytes));
    }
}

void BM_ChannelClipboardSet(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes secret(32, 1), transcript(32, 2);
    auto clientToServer = std::make_shared<Pipe>();
    SecureSessionChannel client(clientToServer, secret, transcript, true);
    SecureSessionChannel server(clientToServer, secret, transcript, false);
    const std::string text = benchText(size);
    const CompanionMessage message = setRequest(text);
    for (auto _ : state) {
        client.sendMessage(message);
        const CompanionMessage received = server.receiveMessage(std::nullopt);
        if (received.getIf<CompanionMessage::ClipboardSetRequest>()->text.size() != text.size()) {
            state.SkipWithError("text changed on the way");
        }
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["textBytes"] = static_cast<double>(text.size());
}

void BM_BareAesGcmSealOpen(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes key(32, 3), nonce(12, 4);
    const std::string text = benchText(size);
    Bytes buffer(text.begin(), text.end());
    Bytes tag(crypto::aesGcmTagSize);
    for (auto _ : state) {
        crypto::aes256GcmSeal(key, nonce, buffer, buffer.data(), tag.data());
        if (!crypto::aes256GcmOpen(key, nonce, buffer, tag, buffer.data()))
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["textBytes"] = static_cast<double>(text.size());
}

} // namespace

BENCHMARK(BM_ChannelClipboardSet)->Arg(kib)->Arg(mib)->Arg(12 * mib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAesGcmSealOpen)->Arg(kib)->Arg(mib)->Arg(12 * mib)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
