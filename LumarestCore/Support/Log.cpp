#include "Support/Log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace lumarest::log {

namespace {

constexpr const char* loggerName = "lumarest";
constexpr const char* linePattern = "%Y-%m-%d %H:%M:%S.%e %l: %v";
// Outside text beyond this many bytes is left out of a line, so no peer can
// make the log grow by more than this per line.
constexpr std::size_t maxPrintableBytes = 512;

std::shared_ptr<spdlog::logger> makeLogger() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>(loggerName, std::move(sink));
    made->set_pattern(linePattern);
    spdlog::level::level_enum level = spdlog::level::info;
    if (const char* named = std::getenv(levelVariable)) {
        const auto parsed = spdlog::level::from_str(named);
        // from_str answers "off" for names it does not know; only "off" itself means off.
        if (parsed != spdlog::level::off || std::string_view(named) == "off")
            level = parsed;
    }
    made->set_level(level);
    // Each line reaches the journal at once, whatever its level.
    made->flush_on(spdlog::level::trace);
    return made;
}

} // namespace

spdlog::logger& logger() {
    // Never destroyed: what goes at exit (a server saying what it counted,
    // say) may still log, whatever the order of destruction.
    static const auto* const shared = new std::shared_ptr<spdlog::logger>(makeLogger());
    return **shared;
}

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), maxPrintableBytes) + 32);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (start >= maxPrintableBytes) {
            out += fmt::format("\u2026 ({} more bytes)", text.size() - start);
            break;
        }
        UChar32 c = 0;
        U8_NEXT(bytes, i, text.size(), c);
        // C1 controls too: some terminals act on them as escapes. Bidirectional
        // embeddings, overrides and isolates would reorder the rest of the line.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '\\' || (c >= 0x202A && c <= 0x202E) ||
                             (c >= 0x2066 && c <= 0x2069);
        if (!control) {
            out.append(text.substr(start, i - start));
            continue;
        }
        // Byte by byte, so what follows a bad lead byte is judged on its own.
        const unsigned char byte = bytes[start];
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
        i = start + 1;
    }
    return out;
}

} // namespace lumarest::log
