#include "Support/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <bit>
#include <cstring>
#include <memory>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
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

namespace {

// The length of the well-formed UTF-8 sequence at s, whose lead byte is not
// ASCII, ending by limit; 0 when there is none.
std::size_t utf8SequenceLength(const unsigned char* s, const unsigned char* limit) {
    const auto available = static_cast<std::size_t>(limit - s);
    if (available >= 4) {
        // Lead and continuation bits of all three forms from one load, then
        // the ranges: no overlong forms, no surrogates, nothing past U+10FFFF.
        std::uint32_t w;
        std::memcpy(&w, s, sizeof w);
        if (std::endian::native == std::endian::big)
            w = __builtin_bswap32(w);
        if ((w & 0xC0E0) == 0x80C0)
            return (w & 0x1E) != 0 ? 2 : 0;
        if ((w & 0xC0C0F0) == 0x8080E0) {
            const std::uint32_t scalar = (w & 0x0F) << 12 | (w >> 2 & 0x0FC0) | (w >> 16 & 0x3F);
            return scalar >= 0x800 && (scalar & 0xF800) != 0xD800 ? 3 : 0;
        }
        if ((w & 0xC0C0C0F8) == 0x808080F0) {
            const std::uint32_t scalar = (w & 0x07) << 18 | (w << 4 & 0x3F000) | (w >> 10 & 0x0FC0) | (w >> 24 & 0x3F);
            return scalar >= 0x10000 && scalar <= 0x10FFFF ? 4 : 0;
        }
        return 0;
    }
    const auto continuation = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return i < available && s[i] >= low && s[i] <= high;
    };
    const unsigned c = s[0];
    if (c >= 0xC2 && c <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (c == 0xE0)
        return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
    if (c == 0xED)
        return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF)
        return continuation(1) && continuation(2) ? 3 : 0;
    // Four-byte forms never fit in fewer than four bytes.
    return 0;
}

bool isValidUtf8Scalar(const std::uint8_t* s, const std::uint8_t* limit) {
    while (s < limit) {
        // Runs of ASCII, the bulk of most texts, eight bytes at a time.
        if (limit - s >= 8) {
            std::uint64_t block;
            std::memcpy(&block, s, sizeof block);
            const std::uint64_t nonAscii = block & 0x8080808080808080ULL;
            if (nonAscii == 0) {
                s += 8;
                continue;
            }
            if (std::endian::native == std::endian::little)
                s += std::countr_zero(nonAscii) / 8;
        }
        if (*s < 0x80) {
            ++s;
            continue;
        }
        const std::size_t length = utf8SequenceLength(s, limit);
        if (length == 0)
            return false;
        s += length;
    }
    return true;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMAREST_UTF8_AVX2 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

// 32 bytes at a time without a branch per character: each byte pair (the byte
// before and the byte) is classified by three 16-entry lookups on the
// nibbles, whose AND is non-zero exactly for a pair no well-formed text has;
// the bytes two and three after a three- and four-byte lead must be
// continuations, and those are the only continuations allowed in those
// places. A text that ends inside a sequence fails on the final check.
namespace avx2 {

constexpr std::uint8_t tooShort = 1 << 0;     // lead then no continuation
constexpr std::uint8_t tooLong = 1 << 1;      // ASCII then continuation
constexpr std::uint8_t overlong3 = 1 << 2;    // E0 80..9F
constexpr std::uint8_t tooLarge = 1 << 3;     // F4 90..BF, F5..FF
constexpr std::uint8_t surrogate = 1 << 4;    // ED A0..BF
constexpr std::uint8_t overlong2 = 1 << 5;    // C0, C1
constexpr std::uint8_t tooLarge1000 = 1 << 6; // F5..FF 80..8F
constexpr std::uint8_t overlong4 = 1 << 6;    // F0 80..8F
constexpr std::uint8_t twoContinuations = 1 << 7;
constexpr std::uint8_t carry = tooShort | tooLong | twoContinuations;

__m256i table(std::uint8_t t0, std::uint8_t t1, std::uint8_t t2, std::uint8_t t3, std::uint8_t t4, std::uint8_t t5,
              std::uint8_t t6, std::uint8_t t7, std::uint8_t t8, std::uint8_t t9, std::uint8_t t10, std::uint8_t t11,
              std::uint8_t t12, std::uint8_t t13, std::uint8_t t14, std::uint8_t t15) {
    return _mm256_setr_epi8(
        static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
        static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
        static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
        static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15),
        static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
        static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
        static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
        static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15));
}

struct Checker {
    Checker()
        : error(_mm256_setzero_si256()), previous(_mm256_setzero_si256()), previousIncomplete(_mm256_setzero_si256()) {}

    __m256i error;
    __m256i previous;
    __m256i previousIncomplete;

    static __m256i highNibbles(__m256i v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F)); }
    // The input moved on by n bytes, the first n taken from the end of the previous block.
    template <int n> __m256i before(__m256i input) const {
        return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - n);
    }

    void check(__m256i input) {
        if (_mm256_movemask_epi8(input) == 0) {
            // ASCII only: fine unless the previous block ended inside a sequence.
            error = _mm256_or_si256(error, previousIncomplete);
            previous = input;
            previousIncomplete = _mm256_setzero_si256();
            return;
        }
        const __m256i previous1 = before<1>(input);
        const __m256i byte1High = _mm256_shuffle_epi8(
            table(tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, twoContinuations,
                  twoContinuations, twoContinuations, twoContinuations, tooShort | overlong2, tooShort,
                  tooShort | overlong3 | surrogate, tooShort | tooLarge | tooLarge1000 | overlong4),
            highNibbles(previous1));
        constexpr std::uint8_t large = carry | tooLarge | tooLarge1000;
        const __m256i byte1Low = _mm256_shuffle_epi8(table(carry | overlong3 | overlong2 | overlong4, carry | overlong2,
                                                           carry, carry, carry | tooLarge, large, large, large, large,
                                                           large, large, large, large, large | surrogate, large, large),
                                                     _mm256_and_si256(previous1, _mm256_set1_epi8(0x0F)));
        constexpr std::uint8_t continuation = tooLong | overlong2 | twoContinuations;
        const __m256i byte2High =
            _mm256_shuffle_epi8(table(tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort,
                                      continuation | overlong3 | tooLarge1000 | overlong4,
                                      continuation | overlong3 | tooLarge, continuation | surrogate | tooLarge,
                                      continuation | surrogate | tooLarge, tooShort, tooShort, tooShort, tooShort),
                                highNibbles(input));
        const __m256i special = _mm256_and_si256(_mm256_and_si256(byte1High, byte1Low), byte2High);
        // Bytes two and three after a three- or four-byte lead.
        const __m256i third = _mm256_subs_epu8(before<2>(input), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
        const __m256i fourth = _mm256_subs_epu8(before<3>(input), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
        const __m256i mustContinue =
            _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
        error = _mm256_or_si256(error, _mm256_xor_si256(mustContinue, special));
        // A lead in the last three bytes that its block cannot complete.
        previousIncomplete = _mm256_subs_epu8(
            input, _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                    -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                    static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1)));
        previous = input;
    }
};

bool isValidUtf8(const std::uint8_t* s, const std::uint8_t* limit) {
    Checker checker;
    for (; limit - s >= 32; s += 32)
        checker.check(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
    // The rest padded with ASCII, which also settles a sequence left open.
    alignas(32) std::uint8_t tail[32] = {};
    std::memcpy(tail, s, static_cast<std::size_t>(limit - s));
    checker.check(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    checker.error = _mm256_or_si256(checker.error, checker.previousIncomplete);
    return _mm256_testz_si256(checker.error, checker.error) != 0;
}

} // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

} // namespace

bool isValidUtf8(std::string_view bytes) {
    const auto* s = bytesOf(bytes);
#if defined(LUMAREST_UTF8_AVX2)
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    if (hasAvx2 && bytes.size() >= 64)
        return avx2::isValidUtf8(s, s + bytes.size());
#endif
    return isValidUtf8Scalar(s, s + bytes.size());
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
