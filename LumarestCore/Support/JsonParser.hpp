#pragma once

// A strict JSON reader producing Boost.JSON values, with the same results as
// boost::json::parse under its default options. It exists for speed: clipboard
// texts of several MiB are full of escapes (line breaks, tabs, quotes), which
// Boost 1.81 reads one character at a time once the first escape appears;
// this reader copies the runs between escapes in blocks.
//
// Strict: RFC 8259 grammar only, valid UTF-8 only, no lone surrogates, one
// value with nothing but white space after it, nesting up to maxDepth.
// Duplicate keys keep the last value. Numbers: integers that fit become int64
// (or uint64 above that range), everything else double; a number outside the
// range of double is refused. Failures throw DecodingError.

#include "Support/Bytes.hpp"
#include "Support/PageBuffer.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumarest::json {

// Appends text as a quoted JSON string: quote, backslash and control
// characters escaped, valid UTF-8 as it is, and each invalid sequence as
// U+FFFD, so what is written always reads back.
void appendQuoted(Bytes& out, std::string_view text);
// The same, written into storage at `at`, using the bytes storage already
// holds past it as room and growing it only when short; returns the end of the
// quoted text. Storage may be left longer than that end.
std::size_t writeQuoted(Bytes& storage, std::size_t at, std::string_view text);
std::size_t writeQuoted(PageBuffer& storage, std::size_t at, std::string_view text);

class JsonParser {
public:
    static boost::json::value parse(ByteView text, std::size_t maxDepth);

    // Reads a text of a known shape piece by piece, with no value tree, so a
    // long string is unescaped straight into its destination. Each call skips
    // white space first; failures throw DecodingError.
    explicit JsonParser(ByteView text);
    // Takes c when it comes next.
    bool consume(char c);
    bool atEnd();
    void readString(std::string& out);
    // Takes null when it comes next.
    bool readNull();
    // A number written as a plain integer in the 64-bit signed range;
    // nothing for any other number or text.
    std::optional<std::int64_t> readPlainInteger();

private:
    JsonParser(const char* begin, const char* end, std::size_t maxDepth)
        : begin_(begin), p_(begin), end_(end), maxDepth_(maxDepth) {}

    [[noreturn]] void fail(const char* problem) const;
    void skipWhitespace();
    void expect(char c, const char* problem);
    boost::json::value value(std::size_t depth);
    boost::json::value object(std::size_t depth);
    boost::json::value array(std::size_t depth);
    boost::json::value number();
    void literal(const char* word);
    // The closing quote of the string whose first character is at p_.
    const char* closingQuote() const;
    // With p_ on the opening quote: the string appended to out.
    void string(boost::json::string& out);
    void string(std::string& out);
    // With p_ after the opening quote: the unescaped, checked text written
    // from first on (room for close - p_ bytes); returns its end and leaves
    // p_ after the closing quote.
    char* unescape(char* first, const char* close);
    // After a backslash that string() did not resolve itself: a \u escape (or
    // pair) appended as UTF-8, anything else refused; limit is the closing quote.
    char* escape(char* out, const char* limit);
    unsigned hex4(const char* limit);

    const char* begin_;
    const char* p_;
    const char* end_;
    std::size_t maxDepth_;
};

} // namespace lumarest::json
