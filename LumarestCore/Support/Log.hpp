#pragma once

// The one log of the core libraries and the application: lines on standard
// error (the journal picks them up under a session manager), at the level the
// environment variable LUMAREST_LOG names (trace, debug, info, warn, error,
// critical, off; info when unset or unknown). Any thread may log.
//
// Never log pairing codes, keys or clipboard contents. Text that comes from
// outside (device names, peer reasons) goes through printable() so it cannot
// forge lines of its own.

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace lumarest::log {

inline constexpr const char* levelVariable = "LUMAREST_LOG";

// The shared logger, made on first use.
spdlog::logger& logger();

// The text with control characters (C1 and bidirectional controls included)
// and invalid UTF-8 bytes written as \xNN, one escape per byte; past its first
// 512 bytes only their count is written.
std::string printable(std::string_view text);

template <typename... Args> void debug(spdlog::format_string_t<Args...> format, Args&&... args) {
    logger().debug(format, std::forward<Args>(args)...);
}
template <typename... Args> void info(spdlog::format_string_t<Args...> format, Args&&... args) {
    logger().info(format, std::forward<Args>(args)...);
}
template <typename... Args> void warn(spdlog::format_string_t<Args...> format, Args&&... args) {
    logger().warn(format, std::forward<Args>(args)...);
}
template <typename... Args> void error(spdlog::format_string_t<Args...> format, Args&&... args) {
    logger().error(format, std::forward<Args>(args)...);
}

} // namespace lumarest::log
