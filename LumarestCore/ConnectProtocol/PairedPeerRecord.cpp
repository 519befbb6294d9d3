/*
 * Holds what is kept about one paired device (id, display name, public key bytes and two dates)
 * and moves it to and from a JSON object. The constructor and setLastSeenAt both pass dates
 * through representableDate, so writeJson followed by readJson gives back an equal record. The
 * std::hash specialization mixes the same five fields that the defaulted equality compares, so
 * equal records always hash alike.
 */
#include "ConnectProtocol/PairedPeerRecord.hpp"

#include "ConnectProtocol/DeviceIdentity.hpp"

#include <string_view>

namespace lumarest {

namespace {

// Mixes value into the running seed using shifts of the seed itself, so the result depends on the
// order of calls: combining a then b generally differs from b then a.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

PairedPeerRecord::PairedPeerRecord(std::string deviceId, std::string displayName, Bytes publicKeyData, Date pairedAt,
                                   Date lastSeenAt)
    : deviceId_(std::move(deviceId)), displayName_(std::move(displayName)), publicKeyData_(std::move(publicKeyData)),
      pairedAt_(representableDate(pairedAt)), lastSeenAt_(representableDate(lastSeenAt)) {}

std::string PairedPeerRecord::fingerprint() const { return DeviceIdentity::fingerprint(publicKeyData_); }

// Trimmed like the constructor's dates, so a date set later also survives a write and read
// unchanged.
void PairedPeerRecord::setLastSeenAt(Date lastSeenAt) { lastSeenAt_ = representableDate(lastSeenAt); }

void PairedPeerRecord::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeString("deviceId", deviceId_);
    writer.writeString("displayName", displayName_);
    writer.writeBytes("publicKeyData", publicKeyData_);
    writer.writeDate("pairedAt", pairedAt_);
    writer.writeDate("lastSeenAt", lastSeenAt_);
    writer.endObject();
}

// Any require* call that throws ends the read with no record built; C++ leaves argument evaluation
// order open, so when several keys are bad, which one is reported is not fixed.
PairedPeerRecord PairedPeerRecord::readJson(const boost::json::object& object) {
    return PairedPeerRecord(json::requireString(object, "deviceId"), json::requireString(object, "displayName"),
                            json::requireBytes(object, "publicKeyData"), json::requireDate(object, "pairedAt"),
                            json::requireDate(object, "lastSeenAt"));
}

} // namespace lumarest

std::size_t std::hash<lumarest::PairedPeerRecord>::operator()(const lumarest::PairedPeerRecord& record) const noexcept {
    std::size_t seed = 0;
    const auto& key = record.publicKeyData();
    lumarest::combine(seed, std::hash<std::string>{}(record.deviceId()));
    lumarest::combine(seed, std::hash<std::string>{}(record.displayName()));
    // The key bytes are viewed as characters, so they are hashed by content without a copy.
    lumarest::combine(
        seed, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
    // Dates are hashed by their raw tick count.
    lumarest::combine(seed, std::hash<lumarest::Date::rep>{}(record.pairedAt().time_since_epoch().count()));
    lumarest::combine(seed, std::hash<lumarest::Date::rep>{}(record.lastSeenAt().time_since_epoch().count()));
    return seed;
}
