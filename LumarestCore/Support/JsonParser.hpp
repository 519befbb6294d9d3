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

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

namespace lumarest::json {

// Appends text as a quoted JSON string: quote, backslash and control
// characters escaped, everything else (UTF-8 included) as it is.
void appendQuoted(Bytes& out, std::string_view text);

class JsonParser {
public:
    static boost::json::value parse(ByteView text, std::size_t maxDepth);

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
    void string(boost::json::string& out);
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
