// Cost of one sealed clipboardSetRequest end to end (JSON writing, sealing in
// the frame buffer, the frame through the in-memory transport pair, opening,
// JSON reading) next to bare AES-256-GCM sealing and opening of as many bytes.
// Goal: the channel within 6x of bare AES-GCM at 1 MiB and 12 MiB.

#include "ConnectProtocol/SecureSessionChannel.hpp"
#include "Support/Crypto.hpp"
#include "Transport/LoopbackByteTransport.hpp"

#include <benchmark/benchmark.h>

using namespace lumarest;

namespace {

constexpr std::int64_t kib = 1024;
constexpr std::int64_t mib = 1024 * 1024;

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
    auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes secret(32, 1), transcript(32, 2);
    SecureSessionChannel client(std::move(clientEnd), secret, transcript, true);
    SecureSessionChannel server(std::move(serverEnd), secret, transcript, false);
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
