#include "Support/Log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <memory>

namespace lumarest::log {

namespace {

constexpr const char* loggerName = "lumarest";
constexpr const char* linePattern = "%Y-%m-%d %H:%M:%S.%e %l: %v";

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
    static const std::shared_ptr<spdlog::logger> shared = makeLogger();
    return *shared;
}

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (bytes[i + k] & 0xC0) == 0x80;
        if (valid && length == 1 && c >= 0x20 && c != 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (valid && length > 1) {
            out.append(text.substr(i, length));
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            length = 1;
        }
        i += length;
    }
    return out;
}

} // namespace lumarest::log
