// Reads arbitrary JSON as each catalogue record: a refusal is a DecodingError
// and nothing else, and every record that decodes writes JSON that decodes to
// an equal record. The input's first 16 bytes also give two dates of any value
// to a device record and a paired-peer record, which must read back equal too.

#include "ConnectProtocol/PairedPeerRecord.hpp"
#include "Domain/DeveloperShortcutProfile.hpp"
#include "Domain/MacDevice.hpp"
#include "Domain/PromptTemplate.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>

using namespace lumarest;

namespace {

// A record that encodes must read back equal; failing to read it is a fault.
template <typename Record> void expectRoundTrip(const Record& record) {
    try {
        if (json::decodeRecord<Record>(json::encodeRecord(record)) == record)
            return;
    } catch (const DecodingError&) {
    }
    std::abort();
}

template <typename Record> void check(const boost::json::object& object) {
    std::optional<Record> record;
    try {
        record.emplace(Record::readJson(object));
    } catch (const DecodingError&) {
        return;
    }
    expectRoundTrip(*record);
}

void checkDates(const std::uint8_t* data, std::size_t size) {
    std::int64_t ticks[2];
    if (size < sizeof ticks)
        return;
    std::memcpy(ticks, data, sizeof ticks);
    const Date first{Date::duration(ticks[0])};
    const Date second{Date::duration(ticks[1])};
    expectRoundTrip(MacDevice(*Uuid::fromString("6A1C2F34-9B7E-4D2A-8C11-0F3E5D7A9B21"), "Mac", "mac.local", 5900, 5940,
                              MacHardwareKind::macMini, MacNetworkRoute::direct, MacAuthMode::none, "", false, true,
                              RemoteImageQuality::crisp, CommandKeyMapping::macOSMeta, std::nullopt, std::nullopt, {},
                              first, second));
    expectRoundTrip(PairedPeerRecord("device", "Device", Bytes(64, 1), first, second));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkDates(data, size);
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
