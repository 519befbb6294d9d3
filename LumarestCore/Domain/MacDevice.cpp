/*
 * Gives the device enums their raw values and symbol names, and converts MacDevice to and from
 * JSON and a hash. writeJson emits the fields in declaration order, and readJson reads them in the
 * same order. Every key but id, name and host falls back to a fixed default. The constructor and
 * both date setters pass dates through representableDate, so a device read back from its JSON
 * compares equal to the one written. The hash folds in the same fields that operator== compares,
 * then each focus zone.
 */
#include "Domain/MacDevice.hpp"

#include "Domain/HashCombine.hpp"
#include "Domain/RawValueJson.hpp"

#include <limits>

namespace lumarest {

namespace {

// Defaults readJson uses when it finds no value for the key.
constexpr MacHardwareKind defaultHardwareKind = MacHardwareKind::macBookPro;
constexpr MacNetworkRoute defaultNetworkRoute = MacNetworkRoute::tailscale;
constexpr MacAuthMode defaultAuthMode = MacAuthMode::macOSCredentials;
constexpr RemoteImageQuality defaultImageQuality = RemoteImageQuality::crisp;
constexpr CommandKeyMapping defaultCommandKeyMapping = CommandKeyMapping::macOSMeta;

// Accepts only integers from 0 to 65535. Examples: 5901 passes, while -1 and 70000 fail at the
// key. A missing key gives the fallback.
std::uint16_t portOrDefault(const boost::json::object& object, std::string_view key, std::uint16_t fallback) {
    const auto value = json::optionalInt64(object, key);
    if (!value)
        return fallback;
    if (*value < 0 || *value > std::numeric_limits<std::uint16_t>::max())
        json::failAtKey(key, "port outside 0 to 65535");
    return static_cast<std::uint16_t>(*value);
}

// A present array is decoded zone by zone with FocusZone::readJson, and an empty array stays
// empty. With no array, the device gets a copy of the built-in zones, whose ids match within one
// run.
std::vector<FocusZone> zonesOrDefault(const boost::json::object& object, std::string_view key) {
    const auto* array = json::optionalArray(object, key);
    return array ? json::readObjects(*array, key, FocusZone::readJson) : FocusZone::defaults();
}

// Clamps a present date with representableDate; nullopt stays nullopt.
std::optional<Date> representable(const std::optional<Date>& date) {
    return date ? std::optional<Date>(representableDate(*date)) : std::nullopt;
}

} // namespace

// These strings are the stored JSON form, so changing one breaks reading records written with the
// old text.
std::string_view rawValue(MacHardwareKind kind) {
    switch (kind) {
    case MacHardwareKind::macBookPro: return "MacBook Pro";
    case MacHardwareKind::macStudio: return "Mac Studio";
    case MacHardwareKind::macMini: return "Mac mini";
    case MacHardwareKind::iMac: return "iMac";
    }
    // Reached only for a value outside the enum, which gives an empty view.
    return {};
}

// System symbol image names for each hardware kind.
std::string_view symbolName(MacHardwareKind kind) {
    switch (kind) {
    case MacHardwareKind::macBookPro: return "laptopcomputer";
    case MacHardwareKind::macStudio: return "macstudio";
    case MacHardwareKind::macMini: return "macmini";
    case MacHardwareKind::iMac: return "desktopcomputer";
    }
    return {};
}

std::string_view rawValue(MacNetworkRoute route) {
    switch (route) {
    case MacNetworkRoute::tailscale: return "Tailscale";
    case MacNetworkRoute::localNetwork: return "Local Network";
    case MacNetworkRoute::direct: return "Direct IP / Host";
    }
    return {};
}

// System symbol image names for each network route.
std::string_view symbolName(MacNetworkRoute route) {
    switch (route) {
    case MacNetworkRoute::tailscale: return "network.badge.shield.half.filled";
    case MacNetworkRoute::localNetwork: return "wifi";
    case MacNetworkRoute::direct: return "globe";
    }
    return {};
}

std::string_view rawValue(MacAuthMode mode) {
    switch (mode) {
    case MacAuthMode::macOSCredentials: return "macOS Login (ARD)";
    case MacAuthMode::vncPassword: return "VNC Password";
    case MacAuthMode::none: return "None";
    }
    return {};
}

// Every field is stored as given except the two dates, which are clamped.
MacDevice::MacDevice(Uuid id, std::string name, std::string host, std::uint16_t vncPort, std::uint16_t connectPort,
                     MacHardwareKind hardwareKind, MacNetworkRoute networkRoute, MacAuthMode authMode,
                     std::string username, bool isFavorite, bool showDesktopPreview, RemoteImageQuality imageQuality,
                     CommandKeyMapping commandKeyMapping, std::optional<std::string> pairedServerFingerprint,
                     std::optional<Bytes> pairedServerPublicKey, std::vector<FocusZone> focusZones,
                     std::optional<Date> lastConnectedAt, Date createdAt)
    : id_(id), name_(std::move(name)), host_(std::move(host)), vncPort_(vncPort), connectPort_(connectPort),
      hardwareKind_(hardwareKind), networkRoute_(networkRoute), authMode_(authMode), username_(std::move(username)),
      isFavorite_(isFavorite), showDesktopPreview_(showDesktopPreview), imageQuality_(imageQuality),
      commandKeyMapping_(commandKeyMapping), pairedServerFingerprint_(std::move(pairedServerFingerprint)),
      pairedServerPublicKey_(std::move(pairedServerPublicKey)), focusZones_(std::move(focusZones)),
      lastConnectedAt_(representable(lastConnectedAt)), createdAt_(representableDate(createdAt)) {}

// Clamps the same way the constructor does, so a changed device still compares equal after a JSON
// round trip.
void MacDevice::setLastConnectedAt(std::optional<Date> value) { lastConnectedAt_ = representable(value); }
void MacDevice::setCreatedAt(Date value) { createdAt_ = representableDate(value); }

void MacDevice::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeString("id", id_.toString());
    writer.writeString("name", name_);
    writer.writeString("host", host_);
    writer.writeInt64("vncPort", vncPort_);
    writer.writeInt64("connectPort", connectPort_);
    // Enum fields are written as their raw value text.
    json::writeCase(writer, "hardwareKind", hardwareKind_);
    json::writeCase(writer, "networkRoute", networkRoute_);
    json::writeCase(writer, "authMode", authMode_);
    writer.writeString("username", username_);
    writer.writeBool("isFavorite", isFavorite_);
    writer.writeBool("showDesktopPreview", showDesktopPreview_);
    json::writeCase(writer, "imageQuality", imageQuality_);
    json::writeCase(writer, "commandKeyMapping", commandKeyMapping_);
    // The optional writers leave out the key when the value is absent.
    writer.writeOptionalString("pairedServerFingerprint", pairedServerFingerprint_);
    writer.writeOptionalBytes("pairedServerPublicKey", pairedServerPublicKey_);
    // Zones are written as an array of objects, in their stored order.
    writer.beginArray("focusZones");
    for (const auto& zone : focusZones_)
        zone.writeJson(writer);
    writer.endArray();
    writer.writeOptionalDate("lastConnectedAt", lastConnectedAt_);
    writer.writeDate("createdAt", createdAt_);
    writer.endObject();
}

MacDevice MacDevice::readJson(const boost::json::object& object) {
    // Read in field order, each into its own variable: the first failure ends decoding.
    auto id = json::requireUuid(object, "id");
    auto name = json::requireString(object, "name");
    auto host = json::requireString(object, "host");
    // A missing port key gives 5900 or 5940.
    const auto vncPort = portOrDefault(object, "vncPort", defaultVNCPort);
    const auto connectPort = portOrDefault(object, "connectPort", defaultConnectPort);
    const auto hardwareKind =
        json::caseOrDefault(object, "hardwareKind", allCases<MacHardwareKind>(), defaultHardwareKind);
    const auto networkRoute =
        json::caseOrDefault(object, "networkRoute", allCases<MacNetworkRoute>(), defaultNetworkRoute);
    const auto authMode = json::caseOrDefault(object, "authMode", allCases<MacAuthMode>(), defaultAuthMode);
    // Missing flags and text default here: an empty username, isFavorite false, showDesktopPreview
    // true.
    auto username = json::optionalString(object, "username").value_or(std::string());
    const bool isFavorite = json::optionalBool(object, "isFavorite").value_or(false);
    const bool showDesktopPreview = json::optionalBool(object, "showDesktopPreview").value_or(true);
    const auto imageQuality =
        json::caseOrDefault(object, "imageQuality", allCases<RemoteImageQuality>(), defaultImageQuality);
    const auto commandKeyMapping =
        json::caseOrDefault(object, "commandKeyMapping", allCases<CommandKeyMapping>(), defaultCommandKeyMapping);
    // The fingerprint and the public key are read independently, so one may be present without the
    // other; isCompanionPaired then reports false.
    auto fingerprint = json::optionalString(object, "pairedServerFingerprint");
    auto publicKey = json::optionalBytes(object, "pairedServerPublicKey");
    auto focusZones = zonesOrDefault(object, "focusZones");
    const auto lastConnectedAt = json::optionalDate(object, "lastConnectedAt");
    const auto createdAt = json::optionalDate(object, "createdAt");
    // Reads the clock only when createdAt is missing, and the constructor then clamps that time
    // like any other date.
    return MacDevice(id, std::move(name), std::move(host), vncPort, connectPort, hardwareKind, networkRoute, authMode,
                     std::move(username), isFavorite, showDesktopPreview, imageQuality, commandKeyMapping,
                     std::move(fingerprint), std::move(publicKey), std::move(focusZones), lastConnectedAt,
                     createdAt ? *createdAt : std::chrono::system_clock::now());
}

} // namespace lumarest

// The public key is hashed as a string_view over its bytes, and dates are hashed by their tick
// count, so equal devices always hash equally. The zones are folded in afterwards, one by one, so
// reordering them changes the hash.
std::size_t std::hash<lumarest::MacDevice>::operator()(const lumarest::MacDevice& device) const noexcept {
    std::size_t seed = 0;
    const auto& key = device.pairedServerPublicKey();
    const auto lastConnected = device.lastConnectedAt();
    lumarest::detail::hashCombine(
        seed, device.id(), device.name(), device.host(), device.vncPort(), device.connectPort(), device.hardwareKind(),
        device.networkRoute(), device.authMode(), device.username(), device.isFavorite(), device.showDesktopPreview(),
        device.imageQuality(), device.commandKeyMapping(), device.pairedServerFingerprint(),
        key ? std::optional<std::string_view>(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()))
            : std::nullopt,
        lastConnected ? std::optional<lumarest::Date::rep>(lastConnected->time_since_epoch().count()) : std::nullopt,
        device.createdAt().time_since_epoch().count());
    for (const auto& zone : device.focusZones())
        lumarest::detail::hashCombine(seed, zone);
    return seed;
}
