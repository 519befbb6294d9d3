#include "Support/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace lumarest::text {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;
constexpr std::string_view replacementUtf8 = "\xEF\xBF\xBD";

const std::uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

bool isScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void appendUtf8(std::string& out, char32_t scalar) {
    if (!isScalarValue(scalar))
        scalar = replacementCharacter;
    char buffer[U8_MAX_LENGTH];
    std::size_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(scalar));
    out.append(buffer, length);
}

// Calls visit(scalar, start, end) for every scalar; an ill-formed subpart arrives as U+FFFD
// spanning exactly its maximal subpart.
template <typename Visit> void forEachScalar(std::string_view text, Visit&& visit) {
    const std::uint8_t* s = bytesOf(text);
    const std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length) {
        const std::size_t start = i;
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(s, i, length, c);
        visit(static_cast<char32_t>(c), start, i);
    }
}

// The text itself when it is valid UTF-8, else its repaired copy kept in `storage`.
std::string_view validView(std::string_view text, std::string& storage) {
    if (isValidUtf8(text))
        return text;
    storage = sanitizeUtf8(text);
    return storage;
}

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status))
        throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// Break iterators and collators are costly to create and not thread-safe: one per thread.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "grapheme break iterator");
        return made;
    }();
    return *iterator;
}

icu::Collator& caseInsensitiveCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C/POSIX locale maps to ICU's en_US_POSIX, whose code-point tailoring tells cases apart
        // at primary strength; the root collation is the neutral choice there.
        const icu::Locale& current = icu::Locale::getDefault();
        const icu::Locale& locale =
            std::string_view(current.getVariant()) == "POSIX" ? icu::Locale::getRoot() : current;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        check(status, "collator");
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    return *collator;
}

// Calls visit(start, end) for each grapheme cluster of valid UTF-8 until it returns false.
template <typename Visit> void forEachGrapheme(std::string_view utf8, Visit&& visit) {
    if (utf8.empty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), &utext_close);
    check(status, "text access");
    icu::BreakIterator& iterator = characterIterator();
    iterator.setText(ut.get(), status);
    check(status, "grapheme break iterator");
    std::int32_t start = iterator.first();
    for (std::int32_t end = iterator.next(); end != icu::BreakIterator::DONE; start = end, end = iterator.next()) {
        if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end)))
            break;
    }
    // Detach so the thread's iterator never refers to freed text.
    iterator.setText(icu::UnicodeString());
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    const std::uint8_t* s = bytesOf(bytes);
    const std::size_t length = bytes.size();
    std::size_t i = 0;
    while (i < length) {
        // Runs of ASCII, the bulk of most texts, eight bytes at a time.
        if (length - i >= 8) {
            std::uint64_t block;
            std::memcpy(&block, s + i, sizeof block);
            if ((block & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::u32string decodeUtf8Lossy(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    forEachScalar(bytes, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
    return out;
}

std::string sanitizeUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    forEachScalar(bytes, [&](char32_t c, std::size_t start, std::size_t end) {
        // A well-formed U+FFFD in the input is copied like any other scalar.
        if (c == replacementCharacter && bytes.substr(start, end - start) != replacementUtf8)
            out.append(replacementUtf8);
        else
            out.append(bytes.substr(start, end - start));
    });
    return out;
}

std::string encodeUtf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars)
        appendUtf8(out, c);
    return out;
}

std::vector<std::string> graphemeClusters(std::string_view utf8) {
    std::string storage;
    const std::string_view text = validView(utf8, storage);
    std::vector<std::string> clusters;
    forEachGrapheme(text, [&](std::size_t start, std::size_t end) {
        clusters.emplace_back(text.substr(start, end - start));
        return true;
    });
    return clusters;
}

std::size_t graphemeCount(std::string_view utf8) {
    std::string storage;
    std::size_t count = 0;
    forEachGrapheme(validView(utf8, storage), [&](std::size_t, std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixGraphemes(std::string_view utf8, std::size_t maxCount) {
    std::string storage;
    const std::string_view text = validView(utf8, storage);
    std::size_t count = 0;
    std::size_t prefixEnd = 0;
    if (maxCount == 0)
        return {};
    forEachGrapheme(text, [&](std::size_t, std::size_t end) {
        prefixEnd = end;
        return ++count < maxCount;
    });
    return std::string(text.substr(0, prefixEnd));
}

bool hasNumericType(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhitespaceOrNewline(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

std::string trimmingWhitespaceAndNewlines(std::string_view utf8) {
    std::string storage;
    const std::string_view text = validView(utf8, storage);
    std::optional<std::size_t> first;
    std::size_t last = 0;
    forEachScalar(text, [&](char32_t c, std::size_t start, std::size_t end) {
        if (isWhitespaceOrNewline(c))
            return;
        if (!first)
            first = start;
        last = end;
    });
    if (!first)
        return {};
    return std::string(text.substr(*first, last - *first));
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        caseInsensitiveCollator().compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                              icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    check(status, "collation");
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

} // namespace lumarest::text
