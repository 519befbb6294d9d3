#pragma once

// The remote desktop client's value vocabulary: protocol numbers, the pixel
// format, credentials, quality presets, pointer buttons, rectangles, cursor
// images, session statistics and session events. All plain values, safe to
// copy between threads.
//
// Enumerations with raw values offer rawValue(x) and fromRawValue<E>(raw)
// (absent for a raw value that names no case); those with a fixed list offer
// allCases<E>().

#include "Support/Bytes.hpp"
#include "VNC/BigEndian.hpp"
#include "VNC/RFBError.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumarest {

// RFB security types; the raw value is the byte of the server's list.
enum class RFBSecurityType : std::uint8_t {
    invalid = 0,
    none = 1,
    vncAuth = 2,
    appleRemoteDesktop = 30,
    appleAuth33 = 33,
    appleAuth35 = 35,
    appleAuth36 = 36
};

// RFB encoding numbers. extendedDesktopSize is named only, never requested or decoded.
enum class RFBEncoding : std::int32_t {
    raw = 0,
    copyRect = 1,
    hextile = 5,
    zlib = 6,
    zrle = 16,
    richCursor = -239,
    desktopSize = -223,
    extendedDesktopSize = -308
};

// The user's quality preset; its raw value is its display text (also its id).
enum class RemoteImageQuality { crisp, balanced, lowLatencyLAN };

constexpr std::uint8_t rawValue(RFBSecurityType type) { return static_cast<std::uint8_t>(type); }
constexpr std::int32_t rawValue(RFBEncoding encoding) { return static_cast<std::int32_t>(encoding); }
std::string_view rawValue(RemoteImageQuality quality);
inline std::string_view id(RemoteImageQuality quality) { return rawValue(quality); }

// The encodings SetEncodings announces for a preset, most preferred first.
std::span<const RFBEncoding> encodings(RemoteImageQuality quality);

namespace detail {
inline constexpr std::array<RFBSecurityType, 7> allSecurityTypes{
    RFBSecurityType::invalid,     RFBSecurityType::none,
    RFBSecurityType::vncAuth,     RFBSecurityType::appleRemoteDesktop,
    RFBSecurityType::appleAuth33, RFBSecurityType::appleAuth35,
    RFBSecurityType::appleAuth36};
inline constexpr std::array<RFBEncoding, 8> allEncodings{
    RFBEncoding::raw,  RFBEncoding::copyRect,   RFBEncoding::hextile,     RFBEncoding::zlib,
    RFBEncoding::zrle, RFBEncoding::richCursor, RFBEncoding::desktopSize, RFBEncoding::extendedDesktopSize};
inline constexpr std::array<RemoteImageQuality, 3> allQualities{RemoteImageQuality::crisp, RemoteImageQuality::balanced,
                                                                RemoteImageQuality::lowLatencyLAN};

template <class E, class Raw> constexpr std::optional<E> caseWithRawValue(std::span<const E> cases, const Raw& raw) {
    for (E value : cases) {
        if (rawValue(value) == raw) {
            return value;
        }
    }
    return std::nullopt;
}
} // namespace detail

template <std::same_as<RFBSecurityType> E> constexpr std::span<const E> allCases() { return detail::allSecurityTypes; }
template <std::same_as<RemoteImageQuality> E> constexpr std::span<const E> allCases() { return detail::allQualities; }

template <std::same_as<RFBSecurityType> E> constexpr std::optional<E> fromRawValue(std::uint8_t raw) {
    return detail::caseWithRawValue<E>(detail::allSecurityTypes, raw);
}
template <std::same_as<RFBEncoding> E> constexpr std::optional<E> fromRawValue(std::int32_t raw) {
    return detail::caseWithRawValue<E>(detail::allEncodings, raw);
}
template <std::same_as<RemoteImageQuality> E> std::optional<E> fromRawValue(std::string_view raw) {
    return detail::caseWithRawValue<E>(detail::allQualities, raw);
}

// The RFB PIXEL_FORMAT record; 16 bytes on the wire.
struct RFBPixelFormat {
    static constexpr std::size_t wireSize = 16;

    std::uint8_t bitsPerPixel = 0;
    std::uint8_t depth = 0;
    std::uint8_t bigEndianFlag = 0; // non-zero: big-endian pixels
    std::uint8_t trueColorFlag = 0; // non-zero: true colour
    std::uint16_t redMax = 0;
    std::uint16_t greenMax = 0;
    std::uint16_t blueMax = 0;
    std::uint8_t redShift = 0;
    std::uint8_t greenShift = 0;
    std::uint8_t blueShift = 0;

    // The only format the client requests: B, G, R and an unused fourth byte in memory.
    static const RFBPixelFormat bgra8888;

    constexpr std::uint8_t bytesPerPixel() const { return static_cast<std::uint8_t>(bitsPerPixel / 8); }
    Bytes encode() const;
    // Reads the record whose wire form starts at offset; fewer than 16 bytes
    // from there throw RFBError::protocolViolation("Truncated PixelFormat").
    static RFBPixelFormat decode(ByteView bytes, std::size_t offset);

    friend bool operator==(const RFBPixelFormat&, const RFBPixelFormat&) = default;
};

inline constexpr RFBPixelFormat RFBPixelFormat::bgra8888{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

// What the user supplies to authenticate; equality compares case and texts.
struct RFBCredentialsVNCPassword {
    std::string password;
    friend bool operator==(const RFBCredentialsVNCPassword&, const RFBCredentialsVNCPassword&) = default;
};
struct RFBCredentialsMacOSUser {
    std::string username;
    std::string password;
    friend bool operator==(const RFBCredentialsMacOSUser&, const RFBCredentialsMacOSUser&) = default;
};
struct RFBCredentialsNone {
    friend bool operator==(const RFBCredentialsNone&, const RFBCredentialsNone&) = default;
};
using RFBCredentials = std::variant<RFBCredentialsVNCPassword, RFBCredentialsMacOSUser, RFBCredentialsNone>;

// Pointer buttons as the button-mask byte of a PointerEvent; set operations are bit operations.
struct RFBMouseButtons {
    std::uint8_t rawValue = 0;

    constexpr RFBMouseButtons() = default;
    constexpr explicit RFBMouseButtons(std::uint8_t raw) : rawValue(raw) {}
    constexpr RFBMouseButtons(std::initializer_list<RFBMouseButtons> members) {
        for (RFBMouseButtons member : members) {
            rawValue = static_cast<std::uint8_t>(rawValue | member.rawValue);
        }
    }

    static const RFBMouseButtons left;
    static const RFBMouseButtons middle;
    static const RFBMouseButtons right;
    static const RFBMouseButtons scrollUp;
    static const RFBMouseButtons scrollDown;
    static const RFBMouseButtons scrollLeft;
    static const RFBMouseButtons scrollRight;

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(RFBMouseButtons member) const { return (rawValue & member.rawValue) == member.rawValue; }
    constexpr bool isSubset(RFBMouseButtons of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isDisjoint(RFBMouseButtons with) const { return (rawValue & with.rawValue) == 0; }
    constexpr void insert(RFBMouseButtons member) { rawValue = static_cast<std::uint8_t>(rawValue | member.rawValue); }
    constexpr void remove(RFBMouseButtons member) { rawValue = static_cast<std::uint8_t>(rawValue & ~member.rawValue); }

    friend constexpr RFBMouseButtons operator|(RFBMouseButtons a, RFBMouseButtons b) {
        return RFBMouseButtons(static_cast<std::uint8_t>(a.rawValue | b.rawValue));
    }
    friend constexpr RFBMouseButtons operator&(RFBMouseButtons a, RFBMouseButtons b) {
        return RFBMouseButtons(static_cast<std::uint8_t>(a.rawValue & b.rawValue));
    }
    friend constexpr RFBMouseButtons operator^(RFBMouseButtons a, RFBMouseButtons b) {
        return RFBMouseButtons(static_cast<std::uint8_t>(a.rawValue ^ b.rawValue));
    }
    friend constexpr bool operator==(RFBMouseButtons, RFBMouseButtons) = default;
};

inline constexpr RFBMouseButtons RFBMouseButtons::left{std::uint8_t{1}};
inline constexpr RFBMouseButtons RFBMouseButtons::middle{std::uint8_t{2}};
inline constexpr RFBMouseButtons RFBMouseButtons::right{std::uint8_t{4}};
inline constexpr RFBMouseButtons RFBMouseButtons::scrollUp{std::uint8_t{8}};
inline constexpr RFBMouseButtons RFBMouseButtons::scrollDown{std::uint8_t{16}};
inline constexpr RFBMouseButtons RFBMouseButtons::scrollLeft{std::uint8_t{32}};
inline constexpr RFBMouseButtons RFBMouseButtons::scrollRight{std::uint8_t{64}};

// A framebuffer rectangle in pixels.
struct RFBRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const RFBRect&, const RFBRect&) = default;
};

// A cursor image from the server: width × height pixels of B, G, R, A (alpha
// 255 where the cursor's mask is set), rows top to bottom; the hot spot is
// relative to the top-left corner.
struct RemoteCursor {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t hotspotX = 0;
    std::int64_t hotspotY = 0;
    Bytes pixels;

    // Whether the image looks like the text-insertion I-beam: a tall, narrow
    // ink shape with the hot spot near its centre. A short buffer answers false.
    bool isTextIBeam() const;
};

// Live statistics of one session; the default value is the zero value.
struct RFBSessionMetrics {
    std::string desktopName;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string securityTypeName;
    double connectDurationMs = 0;
    double framesPerSecond = 0;
    std::int64_t totalFrames = 0;
    std::int64_t bytesReceived = 0;
    double bandwidthBytesPerSecond = 0;
    std::optional<double> lastFrameLatencyMs;

    friend bool operator==(const RFBSessionMetrics&, const RFBSessionMetrics&) = default;
};

// The events of a session's event stream, one struct per case.
struct RemoteSessionConnected {
    std::string desktopName;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string securityType; // the display name of the authentication used
};
struct RemoteSessionFramebufferUpdated {
    std::vector<RFBRect> dirtyRects;
};
struct RemoteSessionDesktopResized {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
struct RemoteSessionCursorUpdated {
    RemoteCursor cursor;
};
struct RemoteSessionServerCutText {
    std::string text;
};
struct RemoteSessionMetricsUpdated {
    RFBSessionMetrics metrics;
};
struct RemoteSessionDisconnected {
    std::optional<std::string> reason;
};
struct RemoteSessionBell {};

using RemoteSessionEvent =
    std::variant<RemoteSessionConnected, RemoteSessionFramebufferUpdated, RemoteSessionDesktopResized,
                 RemoteSessionCursorUpdated, RemoteSessionServerCutText, RemoteSessionMetricsUpdated,
                 RemoteSessionDisconnected, RemoteSessionBell>;

} // namespace lumarest

template <> struct std::hash<lumarest::RFBRect> {
    std::size_t operator()(const lumarest::RFBRect& rect) const noexcept {
        std::size_t seed = 0;
        for (std::int64_t field : {rect.x, rect.y, rect.width, rect.height}) {
            seed ^= std::hash<std::int64_t>{}(field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        }
        return seed;
    }
};
