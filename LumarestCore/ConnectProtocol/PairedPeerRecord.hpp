#pragma once

// What a server remembers about a paired device; the element of the
// paired-devices file. A value type: equality and hashing cover all five fields.

#include "Support/Bytes.hpp"
#include "Support/Json.hpp"
#include "Support/Time.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace lumarest {

class PairedPeerRecord {
public:
    // Both dates are kept at the precision and within the range of their JSON
    // form (a double of seconds since 2001; representableDate), so a record
    // read back from its file equals the record that was written.
    PairedPeerRecord(std::string deviceId, std::string displayName, Bytes publicKeyData, Date pairedAt,
                     Date lastSeenAt);

    const std::string& deviceId() const { return deviceId_; }
    const std::string& displayName() const { return displayName_; }
    const Bytes& publicKeyData() const { return publicKeyData_; }
    Date pairedAt() const { return pairedAt_; }
    Date lastSeenAt() const { return lastSeenAt_; }
    std::string fingerprint() const;

    void setDisplayName(std::string displayName) { displayName_ = std::move(displayName); }
    void setLastSeenAt(Date lastSeenAt);

    void writeJson(json::JsonWriter& writer) const;
    // Throws DecodingError when a key is missing or a value has the wrong form.
    static PairedPeerRecord readJson(const boost::json::object& object);

    friend bool operator==(const PairedPeerRecord&, const PairedPeerRecord&) = default;

private:
    std::string deviceId_;
    std::string displayName_;
    Bytes publicKeyData_;
    Date pairedAt_;
    Date lastSeenAt_;
};

} // namespace lumarest

template <> struct std::hash<lumarest::PairedPeerRecord> {
    std::size_t operator()(const lumarest::PairedPeerRecord& record) const noexcept;
};
