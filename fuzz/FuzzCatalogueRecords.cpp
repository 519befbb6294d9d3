// Reads arbitrary JSON as each catalogue record: a refusal is a DecodingError
// and nothing else, and every record that decodes writes JSON that decodes to
// an equal record.

#include "Domain/DeveloperShortcutProfile.hpp"
#include "Domain/MacDevice.hpp"
#include "Domain/PromptTemplate.hpp"

#include <cstdlib>

using namespace lumarest;

namespace {

template <typename Record> void check(const boost::json::object& object) {
    try {
        const auto record = Record::readJson(object);
        if (!(json::decodeRecord<Record>(json::encodeRecord(record)) == record))
            std::abort();
    } catch (const DecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::json::object object;
    try {
        object = json::parseObject(ByteView(data, size));
    } catch (const DecodingError&) {
        return 0;
    }
    check<MacDevice>(object);
    check<FocusZone>(object);
    check<PromptTemplate>(object);
    check<DeveloperShortcutAction>(object);
    check<DeveloperShortcutProfile>(object);
    return 0;
}
