#pragma once

// Unicode text helpers over ICU. Text is UTF-8 std::string throughout;
// "characters" are extended grapheme clusters.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumarest::text {

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);
// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::u32string decodeUtf8Lossy(std::string_view bytes);
// The same replacement, re-encoded as valid UTF-8.
std::string sanitizeUtf8(std::string_view bytes);
std::string encodeUtf8(std::u32string_view scalars);

std::vector<std::string> graphemeClusters(std::string_view utf8);
std::size_t graphemeCount(std::string_view utf8);
// The first maxCount grapheme clusters (the whole text when it has no more).
std::string prefixGraphemes(std::string_view utf8, std::size_t maxCount);

// True when the scalar has a Unicode numeric type other than None.
bool hasNumericType(char32_t scalar);
// White space and line breaks in the Unicode sense.
bool isWhitespaceOrNewline(char32_t scalar);
std::string trimmingWhitespaceAndNewlines(std::string_view utf8);

// Localized case-insensitive comparison (collator at secondary strength):
// negative, zero or positive like strcmp.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

} // namespace lumarest::text
