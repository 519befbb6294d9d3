/*
 * Checks the device, focus-zone, prompt-template and reachability types through their public API.
 * It covers enumeration raw values and exact-match parsing, JSON decoding that fills defaults for
 * missing or null optional keys, strict rejection of present values of the wrong type or range,
 * and encoding that writes keys in a fixed order and reads back equal. Helpers at the top build
 * JSON text around one fixed device id and one fixed zone id, decode it with each record's own
 * readJson, and round-trip records through encodeRecord and decodeRecord. The default focus zones
 * and prompt templates are checked for their contents, for being one shared list within a process,
 * and for getting different ids in each new process.
 */
#include "Domain/DeviceReachabilityState.hpp"
#include "Domain/MacDevice.hpp"
#include "Domain/PromptTemplate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <set>
#include <thread>
#include <unordered_set>

using namespace lumarest;
using namespace std::chrono_literals;

namespace {

constexpr const char* deviceId = "6A1C2F34-9B7E-4D2A-8C11-0F3E5D7A9B21";
constexpr const char* zoneId = "0C9E8B7A-6D5F-4E3C-9B2A-1F0E9D8C7B6A";
// The three keys every MacDevice needs, without braces; tests wrap it in braces and append
// optional keys, so each appended fragment must start with its own comma.
const std::string required = std::string(R"("id":")") + deviceId + R"(","name":"Studio","host":"studio.local")";

std::string textOf(const Bytes& bytes) { return stringFromBytes(bytes); }
boost::json::object objectOf(const std::string& text) { return json::parseObject(viewOf(text)); }

// Goes through the record's readJson directly, so a failing case surfaces exactly the
// DecodingError that readJson throws.
template <typename Record> Record decode(const std::string& text) { return Record::readJson(objectOf(text)); }
// Encodes to bytes and decodes them again; equality after this shows every field survives the JSON
// form.
template <typename Record> Record roundTrip(const Record& record) {
    return json::decodeRecord<Record>(json::encodeRecord(record));
}

// The keys of an encoded object, in the order they were written.
std::vector<std::string> keysOf(const Bytes& encoded) {
    std::vector<std::string> keys;
    // Iterating the parsed object yields members in stored order, which is what lets tests check
    // the order encoding wrote.
    for (const auto& member : json::parseObject(encoded))
        keys.emplace_back(member.key());
    return keys;
}

// Decoding must fail with a DecodingError whose text names key.
template <typename Record> void expectFailureNaming(const std::string& text, const std::string& key) {
    // Many cases share this helper, so the input is printed with any failure to tell them apart.
    SCOPED_TRACE(text);
    try {
        decode<Record>(text);
        // Reaching this line means decoding succeeded, which is itself the failure; an exception
        // of another type escapes and fails the test.
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        // Searching for the key in double quotes makes it match only as a whole quoted name, not
        // as part of a longer word in the message.
        EXPECT_NE(error.description().find("\"" + key + "\""), std::string::npos) << error.description();
    }
}

// Puts the fixed zone id first and the given fields after a comma, so fields must not begin with
// one.
std::string zoneJson(const std::string& fields) { return std::string(R"({"id":")") + zoneId + "\"," + fields + "}"; }

// Every optional field is set and most values differ from the defaults, so all eighteen keys get
// written. connectPort is 0, lastConnectedAt is three hours before createdAt, and the zone id is
// random, so two calls give unequal devices and tests copy one result instead.
MacDevice fullDevice() {
    return MacDevice(*Uuid::fromString(deviceId), "Studio", "100.64.0.7", 5901, 0, MacHardwareKind::macStudio,
                     MacNetworkRoute::direct, MacAuthMode::vncPassword, "dev", true, false,
                     RemoteImageQuality::lowLatencyLAN, CommandKeyMapping::standardSuper, "AB:CD", Bytes{0, 1, 0xFF},
                     {FocusZone(Uuid::random(), "Left", "rectangle.lefthalf.filled", 0.1, 0.5, 2.5)},
                     std::chrono::system_clock::now() - 3h, std::chrono::system_clock::now());
}

} // namespace

// allCases gives each enumeration's cases in a fixed order, and fromRawValue accepts only the
// exact raw string.
TEST(MacDeviceEnumerations, RawValuesSymbolsAndExactMatching) {
    EXPECT_THAT(std::vector(allCases<MacHardwareKind>().begin(), allCases<MacHardwareKind>().end()),
                ::testing::ElementsAre(MacHardwareKind::macBookPro, MacHardwareKind::macStudio,
                                       MacHardwareKind::macMini, MacHardwareKind::iMac));
    // Hardware kinds give their stored string through id(), the other enumerations through
    // rawValue().
    std::vector<std::pair<std::string_view, std::string_view>> kinds;
    for (auto kind : allCases<MacHardwareKind>())
        kinds.emplace_back(id(kind), symbolName(kind));
    EXPECT_THAT(kinds, ::testing::ElementsAre(
                           ::testing::Pair("MacBook Pro", "laptopcomputer"), ::testing::Pair("Mac Studio", "macstudio"),
                           ::testing::Pair("Mac mini", "macmini"), ::testing::Pair("iMac", "desktopcomputer")));
    std::vector<std::pair<std::string_view, std::string_view>> routes;
    for (auto route : allCases<MacNetworkRoute>())
        routes.emplace_back(rawValue(route), symbolName(route));
    EXPECT_THAT(routes, ::testing::ElementsAre(::testing::Pair("Tailscale", "network.badge.shield.half.filled"),
                                               ::testing::Pair("Local Network", "wifi"),
                                               ::testing::Pair("Direct IP / Host", "globe")));
    std::vector<std::string_view> modes;
    for (auto mode : allCases<MacAuthMode>())
        modes.push_back(rawValue(mode));
    EXPECT_THAT(modes, ::testing::ElementsAre("macOS Login (ARD)", "VNC Password", "None"));

    EXPECT_EQ(fromRawValue<MacHardwareKind>("Mac mini"), MacHardwareKind::macMini);
    // Matching is case-sensitive: this text differs from "MacBook Pro" only in letter case and
    // still gives nullopt.
    EXPECT_EQ(fromRawValue<MacHardwareKind>("macbook pro"), std::nullopt);
    EXPECT_EQ(fromRawValue<MacNetworkRoute>("Local Network"), MacNetworkRoute::localNetwork);
    EXPECT_EQ(fromRawValue<MacAuthMode>("none"), std::nullopt);
}

// The same required keys are decoded bare and then with every optional key set to null plus an
// unknown key; both must give identical defaults, so null counts as absent and unknown keys are
// ignored rather than rejected.
TEST(MacDeviceJson, MissingAndNullKeysTakeTheDefaults) {
    for (const std::string& extra :
         {std::string(), std::string(R"(,"vncPort":null,"connectPort":null,"hardwareKind":null,"networkRoute":null,)"
                                     R"("authMode":null,"username":null,"isFavorite":null,"showDesktopPreview":null,)"
                                     R"("imageQuality":null,"commandKeyMapping":null,"pairedServerFingerprint":null,)"
                                     R"("pairedServerPublicKey":null,"focusZones":null,"lastConnectedAt":null,)"
                                     R"("createdAt":null,"unknownKey":[1,2])")}) {
        SCOPED_TRACE(extra);
        // With createdAt absent or null, decoding reads the clock, so the value must fall between
        // this reading and the one just after decoding.
        const auto before = representableDate(std::chrono::system_clock::now());
        const auto device = decode<MacDevice>("{" + required + extra + "}");
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(device.id().toString(), deviceId);
        EXPECT_EQ(device.name(), "Studio");
        EXPECT_EQ(device.host(), "studio.local");
        EXPECT_EQ(device.vncPort(), 5900);
        EXPECT_EQ(device.connectPort(), 5940);
        EXPECT_EQ(device.hardwareKind(), MacHardwareKind::macBookPro);
        EXPECT_EQ(device.networkRoute(), MacNetworkRoute::tailscale);
        EXPECT_EQ(device.authMode(), MacAuthMode::macOSCredentials);
        EXPECT_EQ(device.username(), "");
        EXPECT_FALSE(device.isFavorite());
        EXPECT_TRUE(device.showDesktopPreview());
        EXPECT_EQ(device.imageQuality(), RemoteImageQuality::crisp);
        EXPECT_EQ(device.commandKeyMapping(), CommandKeyMapping::macOSMeta);
        // All three optional fields default to nullopt, which is why the next check finds no
        // companion pairing.
        EXPECT_FALSE(device.pairedServerFingerprint() || device.pairedServerPublicKey() || device.lastConnectedAt());
        EXPECT_FALSE(device.isCompanionPaired());
        // A missing or null zone list gives the built-in defaults, not an empty list.
        EXPECT_EQ(device.focusZones(), FocusZone::defaults());
        EXPECT_GE(device.createdAt(), before);
        EXPECT_LE(device.createdAt(), after + 1us);

        // Defaults are still written out; only the nullopt fields (fingerprint, public key,
        // lastConnectedAt) are omitted, leaving fifteen keys, and the clock-made createdAt is
        // written like any stored one.
        const auto encoded = json::encodeRecord(device);
        EXPECT_THAT(keysOf(encoded),
                    ::testing::ElementsAre("id", "name", "host", "vncPort", "connectPort", "hardwareKind",
                                           "networkRoute", "authMode", "username", "isFavorite", "showDesktopPreview",
                                           "imageQuality", "commandKeyMapping", "focusZones", "createdAt"));
        EXPECT_EQ(roundTrip(device), device);
    }
}

// Each case pairs bad JSON with the key the error must name. The cases cover a required key that
// is missing, null or of the wrong type; ports that are negative, above 65535, fractional or
// quoted; enum strings that differ from a raw value in any way; and wrong JSON types for optional
// fields. A zone missing zoomScale is reported under focusZones, so one bad element fails the
// whole device.
TEST(MacDeviceJson, PresentValuesMustBeRightOrTheWholeRecordFails) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"name":"a","host":"b"})", "id"},
        {R"({"id":null,"name":"a","host":"b"})", "id"},
        {R"({"id":"not-a-uuid","name":"a","host":"b"})", "id"},
        {std::string(R"({"id":")") + deviceId + R"(","host":"b"})", "name"},
        {std::string(R"({"id":")") + deviceId + R"(","name":"a","host":null})", "host"},
        {std::string(R"({"id":")") + deviceId + R"(","name":"a","host":7})", "host"},
        {"{" + required + R"(,"vncPort":70000})", "vncPort"},
        {"{" + required + R"(,"vncPort":-1})", "vncPort"},
        {"{" + required + R"(,"vncPort":"5900"})", "vncPort"},
        {"{" + required + R"(,"vncPort":5900.5})", "vncPort"},
        {"{" + required + R"(,"connectPort":65536})", "connectPort"},
        {"{" + required + R"(,"hardwareKind":"Mac Pro"})", "hardwareKind"},
        {"{" + required + R"(,"hardwareKind":"macbook pro"})", "hardwareKind"},
        {"{" + required + R"(,"networkRoute":"tailscale"})", "networkRoute"},
        {"{" + required + R"(,"authMode":0})", "authMode"},
        {"{" + required + R"(,"username":false})", "username"},
        {"{" + required + R"(,"isFavorite":"true"})", "isFavorite"},
        {"{" + required + R"(,"showDesktopPreview":1})", "showDesktopPreview"},
        {"{" + required + R"(,"imageQuality":"crisp"})", "imageQuality"},
        {"{" + required + R"(,"commandKeyMapping":"Meta"})", "commandKeyMapping"},
        {"{" + required + R"(,"pairedServerFingerprint":[]})", "pairedServerFingerprint"},
        {"{" + required + R"(,"pairedServerPublicKey":"abc"})", "pairedServerPublicKey"},
        {"{" + required + R"(,"focusZones":{}})", "focusZones"},
        {"{" + required + R"(,"focusZones":[7]})", "focusZones"},
        {"{" + required + R"(,"focusZones":[)" +
             zoneJson(R"("name":"a","symbolName":"b","normalizedX":0,)"
                      R"("normalizedY":0)") +
             "]}",
         "focusZones"},
        {"{" + required + R"(,"lastConnectedAt":"yesterday"})", "lastConnectedAt"},
        {"{" + required + R"(,"createdAt":true})", "createdAt"},
    };
    for (const auto& [text, key] : cases)
        expectFailureNaming<MacDevice>(text, key);
    // A top-level array already fails in asObject, before readJson is reached; the expectation
    // wraps both calls.
    EXPECT_THROW(MacDevice::readJson(json::asObject(json::parse(viewOf("[]")), "top")), DecodingError);
}

// fullDevice sets every field, so all eighteen keys appear in declaration order; enums are written
// as their raw strings and connectPort 0 is written as a number rather than dropped.
TEST(MacDeviceJson, EveryFieldRoundTripsInDeclarationOrder) {
    const auto device = fullDevice();
    const auto encoded = json::encodeRecord(device);
    EXPECT_THAT(keysOf(encoded),
                ::testing::ElementsAre("id", "name", "host", "vncPort", "connectPort", "hardwareKind", "networkRoute",
                                       "authMode", "username", "isFavorite", "showDesktopPreview", "imageQuality",
                                       "commandKeyMapping", "pairedServerFingerprint", "pairedServerPublicKey",
                                       "focusZones", "lastConnectedAt", "createdAt"));
    const auto object = json::parseObject(encoded);
    EXPECT_EQ(object.at("id").as_string(), deviceId);
    EXPECT_EQ(object.at("hardwareKind").as_string(), "Mac Studio");
    EXPECT_EQ(object.at("imageQuality").as_string(), "LAN Fast (Hextile + Raw)");
    EXPECT_EQ(object.at("commandKeyMapping").as_string(), "Standard VNC (Super)");
    // The public key bytes 0, 1, 0xFF are written as base64 text, which gives "AAH/".
    EXPECT_EQ(object.at("pairedServerPublicKey").as_string(), "AAH/");
    EXPECT_EQ(object.at("connectPort").as_int64(), 0);
    const auto decoded = roundTrip(device);
    EXPECT_EQ(decoded, device);
    // Equal records must hash equally, so the hash is compared on the decoded copy too.
    EXPECT_EQ(std::hash<MacDevice>{}(decoded), std::hash<MacDevice>{}(device));
    // A record with a present createdAt keeps it however often it is decoded.
    EXPECT_EQ(roundTrip(roundTrip(decoded)).createdAt(), device.createdAt());

    // An empty zone list is written as [] and reads back empty, unlike a missing or null key,
    // which would bring back the defaults.
    auto empty = device;
    empty.setFocusZones({});
    EXPECT_NE(textOf(json::encodeRecord(empty)).find(R"("focusZones":[])"), std::string::npos);
    EXPECT_TRUE(roundTrip(empty).focusZones().empty());

    // Every field takes part in equality.
    auto changed = device;
    // Changing one field at a time shows that connectPort, the key bytes and the presence of
    // lastConnectedAt each take part in equality.
    changed.setConnectPort(1);
    EXPECT_NE(changed, device);
    changed = device;
    changed.setPairedServerPublicKey(Bytes{0, 1, 0xFE});
    EXPECT_NE(changed, device);
    changed = device;
    changed.setLastConnectedAt(std::nullopt);
    EXPECT_NE(changed, device);
}

// Without createdAt, two decodes 2 ms apart get increasing clock times. With createdAt given, the
// stored seconds come back exactly and repeated decodes are equal.
TEST(MacDeviceJson, CreatedAtComesFromTheClockOnlyWhenAbsent) {
    const std::string text = "{" + required + "}";
    const auto first = decode<MacDevice>(text);
    std::this_thread::sleep_for(2ms);
    const auto second = decode<MacDevice>(text);
    EXPECT_LT(first.createdAt(), second.createdAt());

    const std::string stored = "{" + required + R"(,"createdAt":700000000.25})";
    // 700000000.25 is exactly representable as a double, so exact equality is a fair test of the
    // conversion back to seconds.
    EXPECT_EQ(secondsSinceReferenceDate(decode<MacDevice>(stored).createdAt()), 700000000.25);
    EXPECT_EQ(decode<MacDevice>(stored), decode<MacDevice>(stored));
}

// Whatever date the record is given, it writes JSON that reads back equal.
TEST(MacDeviceJson, DatesAtTheEndsOfTheirRangeRoundTrip) {
    // Each pair is createdAt and lastConnectedAt: the extreme Date values in both orders, one
    // nanosecond inside them, and a default-constructed Date with no lastConnectedAt.
    const std::pair<Date, std::optional<Date>> cases[] = {
        {Date::min(), Date::max()},
        {Date::max(), Date::min()},
        {Date::min() + 1ns, Date::max() - 1ns},
        {Date(), std::nullopt},
    };
    for (const auto& [createdAt, lastConnectedAt] : cases) {
        // The raw tick count names the failing case in the output.
        SCOPED_TRACE(createdAt.time_since_epoch().count());
        // A plain device with no zones and no pairing; the same dates are then set on fullDevice,
        // so they are checked both alone and beside every other field.
        const MacDevice made(*Uuid::fromString(deviceId), "Studio", "studio.local", 5900, 5940,
                             MacHardwareKind::macMini, MacNetworkRoute::tailscale, MacAuthMode::none, "", false, true,
                             RemoteImageQuality::crisp, CommandKeyMapping::macOSMeta, std::nullopt, std::nullopt, {},
                             lastConnectedAt, createdAt);
        EXPECT_EQ(roundTrip(made), made);
        auto changed = fullDevice();
        changed.setCreatedAt(createdAt);
        changed.setLastConnectedAt(lastConnectedAt);
        EXPECT_EQ(roundTrip(changed), changed);
    }
}

// Pairing needs only that both fields are present: empty values still count, and removing either
// one ends it.
TEST(MacDevice, CompanionPairingNeedsBothFields) {
    auto device = fullDevice();
    EXPECT_TRUE(device.isCompanionPaired());
    device.setPairedServerPublicKey(std::nullopt);
    EXPECT_FALSE(device.isCompanionPaired());
    device.setPairedServerPublicKey(Bytes{});
    device.setPairedServerFingerprint(std::string());
    EXPECT_TRUE(device.isCompanionPaired());
    device.setPairedServerFingerprint(std::nullopt);
    EXPECT_FALSE(device.isCompanionPaired());
}

// Construction clamps normalizedX and normalizedY into 0 to 1 and turns NaN into 0, while
// zoomScale is kept as given. Decoding and the setters keep every value as it comes.
TEST(FocusZone, InitialiserClampsDecodingAndSettersDoNot) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Input and clamped result: above 1 gives 1, below 0 gives 0, NaN gives 0, and values already
    // in range are unchanged.
    const std::tuple<double, double> clamps[] = {{1.7, 1}, {-0.2, 0}, {nan, 0}, {0, 0}, {1, 1}, {0.5, 0.5}};
    for (const auto& [in, out] : clamps) {
        const FocusZone zone(Uuid::random(), "z", "s", in, in, 12);
        EXPECT_EQ(zone.normalizedX(), out) << in;
        EXPECT_EQ(zone.normalizedY(), out) << in;
    }
    EXPECT_EQ(FocusZone(Uuid::random(), "z", "s", 0, 0, 0).zoomScale(), 0);

    // Out-of-range positions decode unchanged, and the extra key "x" is accepted but never written
    // back, as the key list below shows.
    const auto decoded = decode<FocusZone>(
        zoneJson(R"("name":"Wide","symbolName":"s","normalizedX":1.7,"normalizedY":-0.2,"zoomScale":12,"x":1)"));
    EXPECT_EQ(decoded.normalizedX(), 1.7);
    EXPECT_EQ(decoded.normalizedY(), -0.2);
    EXPECT_EQ(decoded.zoomScale(), 12);
    EXPECT_EQ(roundTrip(decoded), decoded);
    EXPECT_THAT(keysOf(json::encodeRecord(decoded)),
                ::testing::ElementsAre("id", "name", "symbolName", "normalizedX", "normalizedY", "zoomScale"));

    auto zone = decoded;
    zone.setNormalizedX(3);
    EXPECT_EQ(zone.normalizedX(), 3);
    // JSON has no infinity, so encoding a zone with an infinite zoomScale throws EncodingError
    // instead of writing bad text.
    zone.setZoomScale(std::numeric_limits<double>::infinity());
    EXPECT_THROW(json::encodeRecord(zone), EncodingError);
    zone.setZoomScale(nan);
    EXPECT_NE(zone, zone); // numbers compare as numbers
}

// Every FocusZone and PromptTemplate key is required: a missing, null or wrongly typed value fails
// and names the key, and an id that is not a UUID fails as id.
TEST(FocusZoneAndPromptJson, EveryKeyIsRequired) {
    const std::string zoneFields = R"("name":"a","symbolName":"b","normalizedX":0.5,"normalizedY":0.5)";
    expectFailureNaming<FocusZone>(zoneJson(zoneFields), "zoomScale");
    expectFailureNaming<FocusZone>(zoneJson(zoneFields + R"(,"zoomScale":null)"), "zoomScale");
    expectFailureNaming<FocusZone>(zoneJson(zoneFields + R"(,"zoomScale":"2")"), "zoomScale");
    expectFailureNaming<FocusZone>(
        R"({"id":"zone","name":"a","symbolName":"b","normalizedX":0,"normalizedY":0,"zoomScale":1})", "id");
    expectFailureNaming<FocusZone>(zoneJson(R"("name":"a","symbolName":1,"normalizedX":0,"normalizedY":0,)"
                                            R"("zoomScale":1)"),
                                   "symbolName");

    // The prompt fields without body and without a closing brace; each case below supplies the
    // rest.
    const std::string prompt = std::string(R"({"id":")") + zoneId + R"(","title":"t","category":"c")";
    expectFailureNaming<PromptTemplate>(prompt + R"(,"body":null})", "body");
    expectFailureNaming<PromptTemplate>(prompt + "}", "body");
    expectFailureNaming<PromptTemplate>(prompt + R"(,"body":["x"]})", "body");
    const auto decoded = decode<PromptTemplate>(prompt + R"(,"body":"b"})");
    EXPECT_EQ(decoded, PromptTemplate(*Uuid::fromString(zoneId), "t", "c", "b"));
    EXPECT_THAT(keysOf(json::encodeRecord(decoded)), ::testing::ElementsAre("id", "title", "category", "body"));
}

// There are three default zones and four default prompts, with fixed names, symbols, positions,
// zoom levels, titles and categories, and each one round-trips. The expected zone reuses the real
// zone's id, since ids are not fixed.
TEST(Defaults, ContentsAndRoundTrips) {
    const auto& zones = FocusZone::defaults();
    ASSERT_EQ(zones.size(), 3u);
    const std::tuple<std::string, std::string, double, double, double> expected[] = {
        {"Chat", "bubble.left.and.text.bubble.right", 0.84, 0.78, 1.85},
        {"Code", "chevron.left.forwardslash.chevron.right", 0.44, 0.42, 1.65},
        {"Terminal", "terminal", 0.44, 0.84, 1.75},
    };
    for (std::size_t i = 0; i < zones.size(); ++i) {
        const auto& [name, symbol, x, y, zoom] = expected[i];
        EXPECT_EQ(zones[i], FocusZone(zones[i].id(), name, symbol, x, y, zoom));
        EXPECT_EQ(roundTrip(zones[i]), zones[i]);
    }
    EXPECT_EQ(zones[2].symbolName().size(), 8u);

    const auto& prompts = PromptTemplate::defaults();
    ASSERT_EQ(prompts.size(), 4u);
    std::vector<std::pair<std::string, std::string>> titles;
    for (const auto& prompt : prompts) {
        titles.emplace_back(prompt.title(), prompt.category());
        EXPECT_EQ(roundTrip(prompt), prompt);
    }
    EXPECT_THAT(titles, ::testing::ElementsAre(::testing::Pair("Fix Build Error", "Debug"),
                                               ::testing::Pair("Code Review & Edge Cases", "Review"),
                                               ::testing::Pair("Write Unit Tests", "Testing"),
                                               ::testing::Pair("Summarize Progress", "Status")));
    EXPECT_EQ(prompts[3].body(), "Summarize what you changed so far, which tests passed or failed, and what the next "
                                 "concrete step is.");
}

// In a new process (the death-test child re-runs this binary), many threads
// race to the first use: all see one list, and its ids are new to that process.
TEST(Defaults, BuiltOncePerProcessOnFirstUseFromAnyThread) {
    // The threadsafe style makes the child re-run the binary, so neither defaults list has been
    // built when the threads below start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto firstUse = [] {
        // Sixteen slots: odd indices record the address of the zone list, even indices the address
        // of the prompt list.
        std::vector<const void*> seen(16);
        {
            // jthreads join when this block ends, so every slot is written before the checks below
            // read them.
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < seen.size(); ++i)
                threads.emplace_back([&seen, i] {
                    seen[i] = i % 2 ? static_cast<const void*>(&FocusZone::defaults())
                                    : static_cast<const void*>(&PromptTemplate::defaults());
                });
        }
        // Each slot from index 2 on is compared with slot 0 or 1 of the same parity; any mismatch
        // means a second list was built, reported as exit code 1.
        for (std::size_t i = 2; i < seen.size(); ++i) {
            if (seen[i] != seen[i % 2])
                std::_Exit(1);
        }
        // The first id of each list goes to stderr, which is the text the death-test matcher
        // receives.
        std::cerr << "ids " << FocusZone::defaults()[0].id().toString() << " "
                  << PromptTemplate::defaults()[0].id().toString() << "\n";
        // _Exit ends the child at once, without destructors or a return into the test framework.
        std::_Exit(0);
    };
    std::vector<std::string> outputs;
    // Keeps the output from "ids " onward and always accepts; the comparison is done afterwards on
    // the two captured strings.
    const auto capture = ::testing::Truly([&](const std::string& output) {
        outputs.push_back(output.substr(output.find("ids ")));
        return true;
    });
    EXPECT_EXIT(firstUse(), ::testing::ExitedWithCode(0), capture);
    EXPECT_EXIT(firstUse(), ::testing::ExitedWithCode(0), capture);
    ASSERT_EQ(outputs.size(), 2u);
    // The two children print different ids, so ids are made fresh in each process rather than
    // fixed.
    EXPECT_NE(outputs[0], outputs[1]);

    // In this process, every read gives the same values and ids.
    const auto copy = FocusZone::defaults();
    EXPECT_EQ(FocusZone::defaults(), copy);
    EXPECT_EQ(&PromptTemplate::defaults(), &PromptTemplate::defaults());
}

// An online label rounds the latency to the nearest whole millisecond (12.4 gives 12, 0.4 gives 0,
// 99.6 gives 100) whatever the flag; an offline label never shows its reason.
TEST(DeviceReachabilityState, LabelsAndEquality) {
    using namespace reachability;
    const std::pair<DeviceReachabilityState, std::string> labels[] = {
        {Online{12.4, true}, "Online \u00B7 12 ms"},
        {Online{0.4, false}, "Online \u00B7 0 ms"},
        {Online{99.6, false}, "Online \u00B7 100 ms"},
        {Offline{"refused"}, "Offline"},
        {Offline{}, "Offline"},
        {Unknown{}, "Unknown"},
        {Checking{}, "Checking\u2026"},
    };
    for (const auto& [state, text] : labels)
        EXPECT_EQ(label(state), text);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Equality compares the case and every field: the flag matters, a NaN latency never equals
    // itself, and Offline{} differs from an Offline with an empty reason.
    EXPECT_EQ(DeviceReachabilityState(Online{5, true}), DeviceReachabilityState(Online{5, true}));
    EXPECT_NE(DeviceReachabilityState(Online{5, true}), DeviceReachabilityState(Online{5, false}));
    EXPECT_NE(DeviceReachabilityState(Online{nan, true}), DeviceReachabilityState(Online{nan, true}));
    EXPECT_NE(DeviceReachabilityState(Offline{}), DeviceReachabilityState(Offline{""}));
    EXPECT_EQ(DeviceReachabilityState(Offline{"x"}), DeviceReachabilityState(Offline{"x"}));
    EXPECT_NE(DeviceReachabilityState(Unknown{}), DeviceReachabilityState(Checking{}));
}
