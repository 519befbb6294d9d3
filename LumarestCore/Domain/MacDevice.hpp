#pragma once

// A catalogued remote Mac: how to reach it, what it is, how to authenticate to
// its screen sharing, the remote-desktop preferences, the companion pairing
// learned for it, its focus zones and two timestamps. A value type; every field
// but the id may be changed. Its JSON form tolerates older or partial data:
// every key but id, name and host may be missing or null and then takes a
// fixed default; values that are present must be right.

#include "Domain/FocusZone.hpp"
#include "Support/Bytes.hpp"
#include "Support/Json.hpp"
#include "Support/Time.hpp"
#include "Support/Uuid.hpp"
#include "VNC/CommandKeyMapping.hpp"
#include "VNC/RFBTypes.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumarest {

// Raw value = display text = JSON form = id, for all three.
enum class MacHardwareKind { macBookPro, macStudio, macMini, iMac };
enum class MacNetworkRoute { tailscale, localNetwork, direct };
enum class MacAuthMode { macOSCredentials, vncPassword, none };

std::string_view rawValue(MacHardwareKind kind);
std::string_view rawValue(MacNetworkRoute route);
std::string_view rawValue(MacAuthMode mode);
inline std::string_view id(MacHardwareKind kind) { return rawValue(kind); }
inline std::string_view id(MacNetworkRoute route) { return rawValue(route); }
inline std::string_view id(MacAuthMode mode) { return rawValue(mode); }
// The system symbol image that shows the case.
std::string_view symbolName(MacHardwareKind kind);
std::string_view symbolName(MacNetworkRoute route);

namespace detail {
inline constexpr std::array<MacHardwareKind, 4> allHardwareKinds{
    MacHardwareKind::macBookPro, MacHardwareKind::macStudio, MacHardwareKind::macMini, MacHardwareKind::iMac};
inline constexpr std::array<MacNetworkRoute, 3> allNetworkRoutes{
    MacNetworkRoute::tailscale, MacNetworkRoute::localNetwork, MacNetworkRoute::direct};
inline constexpr std::array<MacAuthMode, 3> allAuthModes{MacAuthMode::macOSCredentials, MacAuthMode::vncPassword,
                                                         MacAuthMode::none};
} // namespace detail

template <std::same_as<MacHardwareKind> E> constexpr std::span<const E> allCases() { return detail::allHardwareKinds; }
template <std::same_as<MacNetworkRoute> E> constexpr std::span<const E> allCases() { return detail::allNetworkRoutes; }
template <std::same_as<MacAuthMode> E> constexpr std::span<const E> allCases() { return detail::allAuthModes; }
template <std::same_as<MacHardwareKind> E> std::optional<E> fromRawValue(std::string_view raw) {
    return detail::caseWithRawValue<E>(detail::allHardwareKinds, raw);
}
template <std::same_as<MacNetworkRoute> E> std::optional<E> fromRawValue(std::string_view raw) {
    return detail::caseWithRawValue<E>(detail::allNetworkRoutes, raw);
}
template <std::same_as<MacAuthMode> E> std::optional<E> fromRawValue(std::string_view raw) {
    return detail::caseWithRawValue<E>(detail::allAuthModes, raw);
}

class MacDevice {
public:
    static constexpr std::uint16_t defaultVNCPort = 5900;
    static constexpr std::uint16_t defaultConnectPort = 5940;

    // Stores every field as given. Dates are kept at the precision and within
    // the range of their JSON form (representableDate: dates past about 1747
    // or 2254 take those ends), so a record read back from its JSON equals the
    // original.
    MacDevice(Uuid id, std::string name, std::string host, std::uint16_t vncPort, std::uint16_t connectPort,
              MacHardwareKind hardwareKind, MacNetworkRoute networkRoute, MacAuthMode authMode, std::string username,
              bool isFavorite, bool showDesktopPreview, RemoteImageQuality imageQuality,
              CommandKeyMapping commandKeyMapping, std::optional<std::string> pairedServerFingerprint,
              std::optional<Bytes> pairedServerPublicKey, std::vector<FocusZone> focusZones,
              std::optional<Date> lastConnectedAt, Date createdAt);

    const Uuid& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& host() const { return host_; }
    std::uint16_t vncPort() const { return vncPort_; }
    std::uint16_t connectPort() const { return connectPort_; }
    MacHardwareKind hardwareKind() const { return hardwareKind_; }
    MacNetworkRoute networkRoute() const { return networkRoute_; }
    MacAuthMode authMode() const { return authMode_; }
    const std::string& username() const { return username_; }
    bool isFavorite() const { return isFavorite_; }
    bool showDesktopPreview() const { return showDesktopPreview_; }
    RemoteImageQuality imageQuality() const { return imageQuality_; }
    CommandKeyMapping commandKeyMapping() const { return commandKeyMapping_; }
    const std::optional<std::string>& pairedServerFingerprint() const { return pairedServerFingerprint_; }
    const std::optional<Bytes>& pairedServerPublicKey() const { return pairedServerPublicKey_; }
    const std::vector<FocusZone>& focusZones() const { return focusZones_; }
    const std::optional<Date>& lastConnectedAt() const { return lastConnectedAt_; }
    Date createdAt() const { return createdAt_; }

    void setName(std::string value) { name_ = std::move(value); }
    void setHost(std::string value) { host_ = std::move(value); }
    void setVNCPort(std::uint16_t value) { vncPort_ = value; }
    void setConnectPort(std::uint16_t value) { connectPort_ = value; }
    void setHardwareKind(MacHardwareKind value) { hardwareKind_ = value; }
    void setNetworkRoute(MacNetworkRoute value) { networkRoute_ = value; }
    void setAuthMode(MacAuthMode value) { authMode_ = value; }
    void setUsername(std::string value) { username_ = std::move(value); }
    void setIsFavorite(bool value) { isFavorite_ = value; }
    void setShowDesktopPreview(bool value) { showDesktopPreview_ = value; }
    void setImageQuality(RemoteImageQuality value) { imageQuality_ = value; }
    void setCommandKeyMapping(CommandKeyMapping value) { commandKeyMapping_ = value; }
    void setPairedServerFingerprint(std::optional<std::string> value) { pairedServerFingerprint_ = std::move(value); }
    void setPairedServerPublicKey(std::optional<Bytes> value) { pairedServerPublicKey_ = std::move(value); }
    void setFocusZones(std::vector<FocusZone> value) { focusZones_ = std::move(value); }
    void setLastConnectedAt(std::optional<Date> value);
    void setCreatedAt(Date value);

    // Both pairing fields present (empty ones count).
    bool isCompanionPaired() const { return pairedServerFingerprint_ && pairedServerPublicKey_; }

    // Keys in field order; absent optionals are left out. Throws EncodingError
    // when a focus zone holds a number that is not finite.
    void writeJson(json::JsonWriter& writer) const;
    // Throws DecodingError naming the first key that is wrong; createdAt is
    // read from the clock only when the key is missing or null.
    static MacDevice readJson(const boost::json::object& object);

    friend bool operator==(const MacDevice&, const MacDevice&) = default;

private:
    Uuid id_;
    std::string name_;
    std::string host_;
    std::uint16_t vncPort_;
    std::uint16_t connectPort_;
    MacHardwareKind hardwareKind_;
    MacNetworkRoute networkRoute_;
    MacAuthMode authMode_;
    std::string username_;
    bool isFavorite_;
    bool showDesktopPreview_;
    RemoteImageQuality imageQuality_;
    CommandKeyMapping commandKeyMapping_;
    std::optional<std::string> pairedServerFingerprint_;
    std::optional<Bytes> pairedServerPublicKey_;
    std::vector<FocusZone> focusZones_;
    std::optional<Date> lastConnectedAt_;
    Date createdAt_;
};

} // namespace lumarest

template <> struct std::hash<lumarest::MacDevice> {
    std::size_t operator()(const lumarest::MacDevice& device) const noexcept;
};
