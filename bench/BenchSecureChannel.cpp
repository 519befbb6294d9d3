// Cost of one sealed clipboardSetRequest end to end (JSON writing, sealing in
// the frame buffer, the frame through the in-memory transport pair, opening,
// JSON reading) next to bare AES-256-GCM sealing and opening of as many bytes,
// both measured in the same iterations; the ratio counter is channel time over
// bare time. Goal: the channel within 4x of bare AES-GCM at 1 MiB and 12 MiB.
// "Warm" reuses one channel pair; "Fresh" gives every free page back to the
// system and makes a new pair and a new message before each iteration, as a
// transfer after an idle spell gets.

#include "ConnectProtocol/SecureSessionChannel.hpp"
#include "Support/Crypto.hpp"
#include "Support/ProcessMemory.hpp"
#include "Transport/LoopbackByteTransport.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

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

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void channelClipboardSet(benchmark::State& state, bool fresh) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes secret(32, 1), transcript(32, 2);
    const auto makeChannels = [&] {
        auto [clientEnd, serverEnd] = LoopbackByteTransport::makePair();
        return std::pair{std::make_unique<SecureSessionChannel>(std::move(clientEnd), secret, transcript, true),
                         std::make_unique<SecureSessionChannel>(std::move(serverEnd), secret, transcript, false)};
    };
    auto channels = makeChannels();
    const std::string text = benchText(size);
    auto message = std::make_unique<CompanionMessage>(setRequest(text));
    // The bare floor: the same JSON text sealed and opened.
    Bytes bare = json::encodeRecord(*message);
    const Bytes key(32, 3), nonce(12, 4);
    Bytes tag(crypto::aesGcmTagSize);
    double channelSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            channels = {};
            message.reset();
            memory::releaseFree();
            channels = makeChannels();
            message = std::make_unique<CompanionMessage>(setRequest(text));
            state.ResumeTiming();
        }
        const auto started = std::chrono::steady_clock::now();
        channels.first->sendMessage(*message);
        const CompanionMessage received = channels.second->receiveMessage(std::nullopt);
        channelSeconds += secondsSince(started);
        if (received.getIf<CompanionMessage::ClipboardSetRequest>()->text.size() != text.size()) {
            state.SkipWithError("text changed on the way");
        }
        benchmark::DoNotOptimize(received);

        state.PauseTiming();
        const auto bareStarted = std::chrono::steady_clock::now();
        crypto::aes256GcmSeal(key, nonce, bare, bare.data(), tag.data());
        if (!crypto::aes256GcmOpen(key, nonce, bare, tag, bare.data()))
            state.SkipWithError("open failed");
        bareSeconds += secondsSince(bareStarted);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["textBytes"] = static_cast<double>(text.size());
    state.counters["ratio"] = channelSeconds / bareSeconds;
}

void BM_ChannelClipboardSetWarm(benchmark::State& state) { channelClipboardSet(state, false); }
void BM_ChannelClipboardSetFresh(benchmark::State& state) { channelClipboardSet(state, true); }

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

BENCHMARK(BM_ChannelClipboardSetWarm)->Arg(kib)->Arg(mib)->Arg(12 * mib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelClipboardSetFresh)->Arg(kib)->Arg(mib)->Arg(12 * mib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAesGcmSealOpen)->Arg(kib)->Arg(mib)->Arg(12 * mib)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
