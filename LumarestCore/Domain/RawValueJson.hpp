#pragma once

// The JSON form of the enumerations that have a raw text (the remote-Mac
// record's kinds, routes and modes, the image quality preset, the Command-key
// mapping, the shortcut modifiers): the raw value as a JSON text, matched
// exactly and case-sensitively on reading.

#include "Support/Json.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string_view>

namespace lumarest::json {

// The case whose raw value is the JSON text value; a DecodingError naming key otherwise.
template <typename E>
E caseWithRawText(std::span<const E> cases, const boost::json::value& value, std::string_view key) {
    if (!value.is_string())
        failAtKey(key, "expected a text");
    const std::string_view text(value.get_string().data(), value.get_string().size());
    for (E candidate : cases) {
        if (rawValue(candidate) == text)
            return candidate;
    }
    failAtKey(key, fmt::format("\"{}\" is none of the allowed values", text));
}

// The case under key, or fallback when the key is missing or null.
template <typename E>
E caseOrDefault(const boost::json::object& object, std::string_view key, std::span<const E> cases, E fallback) {
    const auto* value = find(object, key);
    return value ? caseWithRawText(cases, *value, key) : fallback;
}

template <typename E> void writeCase(JsonWriter& writer, std::string_view key, E value) {
    writer.writeString(key, rawValue(value));
}

} // namespace lumarest::json
