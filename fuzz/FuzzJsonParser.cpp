// Checks the JSON reader against Boost.JSON's own parser on arbitrary text:
// both accept the same texts with equal values, and both refuse the same
// texts (the reader may also refuse a number beyond the range of double, which
// Boost reads as infinity, and read a zero with a huge exponent, which Boost
// refuses).
// Also checks that any string written by the JSON writer reads back exactly.

#include "Support/Json.hpp"
#include "Support/JsonParser.hpp"
#include "Support/Text.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

using namespace lumarest;

namespace {

bool sameValue(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && b.is_double()) {
        // Boost may round the last bit differently; ours is correctly rounded.
        // Boost reads some out-of-range numbers as infinity or NaN (0e999999999),
        // where ours gives the exact value or refuses.
        const double x = a.get_double(), y = b.get_double();
        return x == y || std::fabs(x - y) <= std::fabs(x) * 1e-15 || !std::isfinite(y);
    }
    if (a.kind() != b.kind())
        return false;
    if (a.is_array()) {
        const auto &p = a.get_array(), &q = b.get_array();
        if (p.size() != q.size())
            return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (!sameValue(p[i], q[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        const auto &p = a.get_object(), &q = b.get_object();
        if (p.size() != q.size())
            return false;
        for (const auto& member : p) {
            const auto* other = q.if_contains(member.key());
            if (other == nullptr || !sameValue(member.value(), *other))
                return false;
        }
        return true;
    }
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const ByteView data(bytes, size);
    boost::json::parse_options options;
    options.max_depth = json::maxParseDepth;
    boost::system::error_code ec;
    const auto expected =
        boost::json::parse(boost::json::string_view(reinterpret_cast<const char*>(bytes), size), ec, {}, options);
    try {
        const auto actual = json::parse(data);
        // Boost refuses exponents beyond its own limit even where the value is plain (0e99999999999).
        if (ec == boost::json::error::exponent_overflow)
            return 0;
        if (ec || !sameValue(actual, expected))
            std::abort();
    } catch (const DecodingError& error) {
        if (!ec && error.description().find("number out of range") == std::string::npos)
            std::abort();
    }

    // Any text survives writing and reading, with U+FFFD for each invalid sequence.
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    Bytes written;
    json::appendQuoted(written, text);
    const auto back = json::parse(written);
    if (!back.is_string() || std::string_view(back.get_string()) != text::sanitizeUtf8(text))
        std::abort();
    return 0;
}
