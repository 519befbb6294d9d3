/*
 * Writes text as quoted JSON strings, and reads JSON either into a Boost.JSON value tree or piece
 * by piece through a cursor. Both directions test eight-byte blocks with bit masks for bytes that
 * need handling. Each block is stored whole, the output then advances only to the first flagged
 * byte, and that byte is handled alone through a lookup table. The tree reader descends
 * recursively from parse() through value(), object() and array(), all moving the one cursor p_
 * between begin_ and end_. Every error goes through fail(), which throws with p_'s byte offset.
 * Strings take two passes: closingQuote() finds the end first, so unescape() can write into room
 * sized by the raw length.
 */
#include "Support/JsonParser.hpp"

#include "Support/Error.hpp"
#include "Support/Text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace lumarest::json {

namespace {

// Eight bytes at a time: a mask flags the first byte of interest in a block,
// so runs of ordinary text are copied without looking at each byte. Only the
// lowest flagged byte is exact; bits above it may be set falsely.
static_assert(std::endian::native == std::endian::little, "the block scans read bytes little-endian");
// Multiplying ones by a byte repeats that byte in all eight lanes, so one subtraction or XOR acts
// on every lane at once; highs selects each lane's top bit.
constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store64(char* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
// A lane is flagged when subtracting n sets its top bit while the byte's own top bit was clear,
// that is when the byte is below n (n up to 0x80). For example 0x0A less 0x20 wraps to 0xEA, so a
// newline is flagged for n = 0x20. Bytes 0x80 and above are never flagged, so UTF-8 sequences pass
// through in blocks.
constexpr std::uint64_t hasByteBelow(std::uint64_t v, std::uint8_t n) { return (v - ones * n) & ~v & highs; }
// XOR turns each byte equal to c into zero, so asking for bytes below 1 finds the lanes holding c.
constexpr std::uint64_t hasByte(std::uint64_t v, char c) {
    return hasByteBelow(v ^ (ones * static_cast<std::uint8_t>(c)), 1);
}
// On a little-endian machine the lowest lane is the first byte in memory, so trailing zero bits
// divided by eight give its index: a mask of 0x800000 has 23 trailing zeros, which is byte 2.
std::size_t firstFlagged(std::uint64_t mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }

// How each byte is written inside a JSON string: itself, a two-character
// escape or \u00XX. Padded to 8 bytes so every entry is stored with one move.
struct EscapeEntry {
    // Only the first length bytes count; the rest are copied along and overwritten by the next
    // store.
    char text[8];
    std::uint8_t length;
};

constexpr std::array<EscapeEntry, 256> makeEscapeTable() {
    std::array<EscapeEntry, 256> table{};
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 256; ++c) {
        auto& entry = table[static_cast<std::size_t>(c)];
        if (c >= 0x20 && c != '"' && c != '\\') {
            entry.text[0] = static_cast<char>(c);
            entry.length = 1;
            continue;
        }
        // Pairs of a byte and the letter written after its backslash, read two at a time until the
        // terminating zero.
        const char* const shortForms = "\"\"\\\\\bb\ff\nn\rr\tt";
        entry.length = 6;
        entry.text[0] = '\\';
        entry.text[1] = 'u';
        entry.text[2] = '0';
        entry.text[3] = '0';
        entry.text[4] = hex[c >> 4];
        entry.text[5] = hex[c & 0xF];
        for (const char* f = shortForms; *f != '\0'; f += 2) {
            if (static_cast<unsigned char>(f[0]) == c) {
                entry.text[1] = f[1];
                entry.length = 2;
            }
        }
    }
    return table;
}
constexpr auto escapeTable = makeEscapeTable();
// Room kept free while escaping: one block or one padded escape, and the quote.
constexpr std::size_t escapeSlack = 16;

// The character a two-character escape stands for, or 0 (for \u and invalid ones).
constexpr std::array<char, 256> makeUnescapeTable() {
    // A zero entry means no simple escape: 'u' is among them, so unescape() hands it to escape().
    // The slash is accepted on reading, though escapeTable never writes it.
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['b'] = '\b';
    table['f'] = '\f';
    table['n'] = '\n';
    table['r'] = '\r';
    table['t'] = '\t';
    return table;
}
constexpr auto unescapeTable = makeUnescapeTable();

// Encodes one code point as one to four UTF-8 bytes and returns the new end; e.g. 0xE9 gives 0xC3
// (0xC0 | 3), then 0xA9 (0x80 | 0x29).
char* appendUtf8(char* out, unsigned codePoint) {
    if (codePoint < 0x80) {
        *out++ = static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *out++ = static_cast<char>(0xC0 | codePoint >> 6);
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *out++ = static_cast<char>(0xE0 | codePoint >> 12);
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | codePoint >> 18);
        *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

namespace {

template <typename Storage> std::size_t writeQuotedInto(Storage& storage, std::size_t at, std::string_view text) {
    // One pass into room for the text and an eighth more escapes, which
    // source-like text stays under; the room grows when it runs short. Bytes
    // already in storage past `at` are room too, so a reused buffer is not
    // filled with zeros before it is written. The text is checked whole
    // first, so non-ASCII characters are copied in blocks like the rest.
    std::string repaired;
    if (!text::isValidUtf8(text)) {
        // Never an invalid frame: it goes out with U+FFFD in place of each
        // invalid sequence, as text is read everywhere else.
        repaired = text::sanitizeUtf8(text);
        text = repaired;
    }
    const char* s = text.data();
    const char* end = s + text.size();
    // Example: 800 bytes written at 0 make room for 800 + 100 + 16 = 916 bytes; the loop below
    // grows it only once fewer than 16 bytes remain free.
    if (storage.size() < at + text.size() + text.size() / 8 + escapeSlack)
        storage.resize(at + text.size() + text.size() / 8 + escapeSlack);
    char* d = reinterpret_cast<char*>(storage.data() + at);
    char* limit = reinterpret_cast<char*>(storage.data() + storage.size());
    *d++ = '"';
    while (s < end) {
        // Blocks, escapes and characters are stored at most eight bytes at a time.
        if (limit - d < static_cast<std::ptrdiff_t>(escapeSlack)) {
            const auto used = static_cast<std::size_t>(d - reinterpret_cast<char*>(storage.data()));
            const auto rest = static_cast<std::size_t>(end - s);
            // Regrows from what is already written for the rest of the input plus half again, then
            // re-derives d and limit because resizing may move the storage.
            storage.resize(used + rest + rest / 2 + escapeSlack);
            d = reinterpret_cast<char*>(storage.data() + used);
            limit = reinterpret_cast<char*>(storage.data() + storage.size());
        }
        if (end - s >= 8) {
            const std::uint64_t block = load64(s);
            // The block is stored whole either way; when something is flagged, only the bytes
            // before the first flag are kept, and the rest are overwritten next.
            const std::uint64_t mask = hasByteBelow(block, 0x20) | hasByte(block, '"') | hasByte(block, '\\');
            store64(d, block);
            if (mask == 0) {
                s += 8;
                d += 8;
                continue;
            }
            s += firstFlagged(mask);
            d += firstFlagged(mask);
        }
        // Reached for the first flagged byte of a block, or for each byte of a tail shorter than
        // eight; all eight table bytes are copied and d moves by the entry's length.
        const auto& entry = escapeTable[static_cast<unsigned char>(*s)];
        std::memcpy(d, entry.text, sizeof entry.text);
        d += entry.length;
        ++s;
    }
    *d++ = '"';
    return static_cast<std::size_t>(d - reinterpret_cast<char*>(storage.data()));
}

} // namespace

std::size_t writeQuoted(Bytes& storage, std::size_t at, std::string_view text) {
    return writeQuotedInto(storage, at, text);
}

std::size_t writeQuoted(PageBuffer& storage, std::size_t at, std::string_view text) {
    return writeQuotedInto(storage, at, text);
}

// writeQuoted returns the end offset, so resizing to it drops any room left past the closing
// quote.
void appendQuoted(Bytes& out, std::string_view text) { out.resize(writeQuoted(out, out.size(), text)); }

// maxDepth counts containers: with 2, "[[[]]]" fails at the innermost array (depth 3); with 0 only
// a scalar is accepted. Empty text fails as an unexpected end.
boost::json::value JsonParser::parse(ByteView text, std::size_t maxDepth) {
    const auto* begin = reinterpret_cast<const char*>(text.data());
    JsonParser parser(begin, begin + text.size(), maxDepth);
    parser.skipWhitespace();
    auto result = parser.value(0);
    parser.skipWhitespace();
    if (parser.p_ != parser.end_)
        parser.fail("unexpected text after the value");
    return result;
}

void JsonParser::fail(const char* problem) const {
    throw DecodingError(fmt::format("Invalid JSON text: {} at offset {}", problem, p_ - begin_));
}

void JsonParser::skipWhitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
        ++p_;
}

void JsonParser::expect(char c, const char* problem) {
    if (p_ == end_ || *p_ != c)
        fail(problem);
    ++p_;
}

boost::json::value JsonParser::value(std::size_t depth) {
    if (p_ == end_)
        fail("unexpected end of text");
    switch (*p_) {
    // Each container is one level deeper; scalars keep the depth they were given.
    case '{': return object(depth + 1);
    case '[': return array(depth + 1);
    case '"': {
        boost::json::string s;
        string(s);
        return s;
    }
    case 't': literal("true"); return true;
    case 'f': literal("false"); return false;
    case 'n': literal("null"); return nullptr;
    // Anything else, an unexpected character included, is left for number() to refuse as an
    // invalid value.
    default: return number();
    }
}

boost::json::value JsonParser::object(std::size_t depth) {
    if (depth > maxDepth_)
        fail("nesting too deep");
    // The brace is skipped only after the depth check, so a depth failure reports the brace's
    // offset.
    ++p_;
    boost::json::object result;
    skipWhitespace();
    if (p_ != end_ && *p_ == '}') {
        ++p_;
        return result;
    }
    // One key buffer serves every member; insert_or_assign copies it in, and a repeated key
    // replaces the earlier value.
    boost::json::string key;
    for (;;) {
        if (p_ == end_ || *p_ != '"')
            fail("expected a key");
        key.clear();
        string(key);
        skipWhitespace();
        expect(':', "expected ':'");
        skipWhitespace();
        result.insert_or_assign(key, value(depth));
        skipWhitespace();
        if (p_ != end_ && *p_ == ',') {
            ++p_;
            skipWhitespace();
            continue;
        }
        expect('}', "expected ',' or '}'");
        return result;
    }
}

boost::json::value JsonParser::array(std::size_t depth) {
    if (depth > maxDepth_)
        fail("nesting too deep");
    ++p_;
    boost::json::array result;
    skipWhitespace();
    if (p_ != end_ && *p_ == ']') {
        ++p_;
        return result;
    }
    for (;;) {
        result.push_back(value(depth));
        skipWhitespace();
        if (p_ != end_ && *p_ == ',') {
            ++p_;
            skipWhitespace();
            continue;
        }
        expect(']', "expected ',' or ']'");
        return result;
    }
}

// The length is checked before comparing, so "tru" at the end of text fails without reading past
// end_; text after the word, as in "truex", is left for the caller to refuse.
void JsonParser::literal(const char* word) {
    const std::size_t length = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0)
        fail("invalid literal");
    p_ += length;
}

// Scans the RFC 8259 shape first and converts afterwards. A leading 0 takes no more digits, so
// "01" stops after the 0, and the 1 is refused by whatever reads next.
boost::json::value JsonParser::number() {
    const char* const start = p_;
    if (p_ != end_ && *p_ == '-')
        ++p_;
    if (p_ == end_ || !isDigit(*p_))
        fail("invalid value");
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ != end_ && isDigit(*p_))
            ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
        integer = false;
        ++p_;
        if (p_ == end_ || !isDigit(*p_))
            fail("invalid number");
        while (p_ != end_ && isDigit(*p_))
            ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integer = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
            ++p_;
        if (p_ == end_ || !isDigit(*p_))
            fail("invalid number");
        while (p_ != end_ && isDigit(*p_))
            ++p_;
    }
    // Whole numbers try int64, then uint64 when not negative, then double: 18446744073709551615
    // becomes uint64, while 18446744073709551616 and -9223372036854775809 become doubles.
    if (integer) {
        std::int64_t i = 0;
        if (std::from_chars(start, p_, i).ec == std::errc())
            return i;
        std::uint64_t u = 0;
        if (*start != '-' && std::from_chars(start, p_, u).ec == std::errc())
            return u;
    }
    double d = 0;
    // Magnitudes beyond double, such as 1e400, are reported by from_chars as out of range.
    if (std::from_chars(start, p_, d).ec != std::errc())
        fail("number out of range");
    return d;
}

// Reads exactly four hex digits of either case, first checking that they end before limit; "00e9"
// yields 0xE9.
unsigned JsonParser::hex4(const char* limit) {
    if (limit - p_ < 4)
        fail("invalid \\u escape");
    unsigned result = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *p_++;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            fail("invalid \\u escape");
        result = result << 4 | digit;
    }
    return result;
}

// Called with p_ just after a backslash. Six escape bytes give at most three UTF-8 bytes and a
// twelve-byte pair gives four, so the output never outgrows the raw text.
char* JsonParser::escape(char* out, const char* limit) {
    if (p_ == limit || *p_ != 'u')
        fail("invalid escape");
    ++p_;
    unsigned codePoint = hex4(limit);
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF)
        fail("lone low surrogate");
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
        if (limit - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            fail("lone high surrogate");
        p_ += 2;
        const unsigned low = hex4(limit);
        if (low < 0xDC00 || low > 0xDFFF)
            fail("lone high surrogate");
        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
    }
    return appendUtf8(out, codePoint);
}

const char* JsonParser::closingQuote() const {
    // The first quote after an even run of backslashes.
    const char* close = p_;
    for (;;) {
        close = static_cast<const char*>(std::memchr(close, '"', static_cast<std::size_t>(end_ - close)));
        if (close == nullptr)
            fail("unterminated string");
        const char* run = close;
        while (run > p_ && run[-1] == '\\')
            --run;
        // Backslashes are counted back only to p_: in a\\" the two backslashes pair up and the
        // quote closes, while in a\"b" the quote is escaped and the search goes on after it.
        if ((close - run) % 2 == 0)
            return close;
        ++close;
    }
}

void JsonParser::string(boost::json::string& out) {
    ++p_; // opening quote
    const char* const close = closingQuote();
    // Unescaping never makes text longer.
    out.reserve(out.size() + static_cast<std::size_t>(close - p_));
    char* const first = out.data() + out.size();
    out.grow(static_cast<std::size_t>(unescape(first, close) - first));
}

void JsonParser::string(std::string& out) {
    ++p_; // opening quote
    const char* const close = closingQuote();
    reserveText(out, static_cast<std::size_t>(close - p_));
    // Resizing to the raw length first makes every byte unescape() may write part of the string;
    // the second resize trims to the length produced.
    out.resize(static_cast<std::size_t>(close - p_));
    out.resize(static_cast<std::size_t>(unescape(out.data(), close) - out.data()));
}

char* JsonParser::unescape(char* const first, const char* close) {
    char* d = first;
    // Runs are copied until a backslash or a control character, whole blocks
    // at a time (the room left is never less than the input left, since
    // unescaping only shortens). UTF-8 is checked once over the result:
    // escapes only ever add whole, valid sequences, so this is the same as
    // checking the raw runs.
    while (p_ < close) {
        if (close - p_ >= 8) {
            const std::uint64_t block = load64(p_);
            const std::uint64_t mask = hasByteBelow(block, 0x20) | hasByte(block, '\\');
            store64(d, block);
            if (mask == 0) {
                d += 8;
                p_ += 8;
                continue;
            }
            d += firstFlagged(mask);
            p_ += firstFlagged(mask);
        }
        const char c = *p_;
        if (static_cast<unsigned char>(c) >= 0x20 && c != '\\') {
            *d++ = c;
            ++p_;
        } else if (c == '\\') {
            ++p_;
            // The two-character escapes inline; \u and errors in escape().
            const char simple = p_ < close ? unescapeTable[static_cast<unsigned char>(*p_)] : 0;
            if (simple != 0) {
                *d++ = simple;
                ++p_;
            } else {
                d = escape(d, close);
            }
        } else {
            // JSON allows bytes below 0x20 inside strings only as escapes.
            fail("control character in string");
        }
    }
    // When this fails, p_ is at the closing quote, so that offset is reported rather than the bad
    // byte's.
    if (!text::isValidUtf8(std::string_view(first, static_cast<std::size_t>(d - first))))
        fail("invalid UTF-8 in string");
    p_ = close + 1;
    return d;
}

// The depth limit of 0 is never consulted, because the piecewise readers do not call object() or
// array().
JsonParser::JsonParser(ByteView text)
    : JsonParser(reinterpret_cast<const char*>(text.data()), reinterpret_cast<const char*>(text.data()) + text.size(),
                 0) {}

bool JsonParser::consume(char c) {
    skipWhitespace();
    if (p_ == end_ || *p_ != c)
        return false;
    ++p_;
    return true;
}

bool JsonParser::atEnd() {
    skipWhitespace();
    return p_ == end_;
}

void JsonParser::readString(std::string& out) {
    skipWhitespace();
    if (p_ == end_ || *p_ != '"')
        fail("expected a string");
    string(out);
}

bool JsonParser::readNull() {
    skipWhitespace();
    // Only the four letters are compared; whatever follows is left for the next call.
    if (static_cast<std::size_t>(end_ - p_) < 4 || std::memcmp(p_, "null", 4) != 0)
        return false;
    p_ += 4;
    return true;
}

// On nullopt, p_ stays where scanning stopped instead of returning to the number's start. "007",
// "-", "1.5" and 9223372036854775808 all give nothing; "-0" gives 0.
std::optional<std::int64_t> JsonParser::readPlainInteger() {
    skipWhitespace();
    const char* const start = p_;
    if (p_ != end_ && *p_ == '-')
        ++p_;
    const char* const digits = p_;
    while (p_ != end_ && isDigit(*p_))
        ++p_;
    // JSON's integers: no leading zeros, no fraction or exponent.
    if (p_ == digits || (*digits == '0' && p_ - digits > 1))
        return std::nullopt;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))
        return std::nullopt;
    std::int64_t value = 0;
    if (std::from_chars(start, p_, value).ec != std::errc())
        return std::nullopt;
    return value;
}

} // namespace lumarest::json
