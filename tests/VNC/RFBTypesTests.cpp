/*
 * Checks value types of the RFB layer on their own, with no transport. Enumerations map to and
 * from raw values, quality presets map to ordered encoding lists, the pixel format encodes and
 * decodes at an offset, errors render fixed texts, and the big-endian helpers read and append.
 * Further tests cover the button bit set, text-cursor shape detection, the zero value of session
 * metrics and credential equality. Local helpers draw cursor images from text rows.
 */
#include "VNC/RFBTypes.hpp"

#include <gtest/gtest.h>

using namespace lumarest;

namespace {

TEST(RFBVocabulary, RawValuesMapToCasesOrAbsent) {
    // Unknown raw values map to nullopt, including the neighbours of a known one. The loops below
    // check that every case round-trips through its raw value.
    EXPECT_EQ(fromRawValue<RFBSecurityType>(30), RFBSecurityType::appleRemoteDesktop);
    EXPECT_EQ(fromRawValue<RFBSecurityType>(3), std::nullopt);
    EXPECT_EQ(fromRawValue<RFBSecurityType>(31), std::nullopt);
    EXPECT_EQ(fromRawValue<RFBEncoding>(-308), RFBEncoding::extendedDesktopSize);
    EXPECT_EQ(fromRawValue<RFBEncoding>(-224), std::nullopt);
    // A quality's raw value is its full label, and a prefix such as "Crisp" alone does not match.
    EXPECT_EQ(fromRawValue<RemoteImageQuality>("Crisp"), std::nullopt);
    EXPECT_EQ(fromRawValue<RemoteImageQuality>("LAN Fast (Hextile + Raw)"), RemoteImageQuality::lowLatencyLAN);
    EXPECT_EQ(encodings(RemoteImageQuality::lowLatencyLAN).front(), RFBEncoding::copyRect);

    for (RFBSecurityType type : allCases<RFBSecurityType>()) {
        EXPECT_EQ(fromRawValue<RFBSecurityType>(rawValue(type)), type);
    }
    for (RemoteImageQuality quality : allCases<RemoteImageQuality>()) {
        EXPECT_EQ(fromRawValue<RemoteImageQuality>(rawValue(quality)), quality);
    }
    EXPECT_EQ(allCases<RFBSecurityType>().size(), 7u);
}

// The lists are compared as sequences, so order counts as well as membership.
TEST(RFBVocabulary, QualityPresetsAnnounceTheirEncodingsInOrder) {
    using E = RFBEncoding;
    const std::vector<E> crisp{E::zrle, E::copyRect, E::hextile, E::zlib, E::raw, E::desktopSize, E::richCursor};
    const std::vector<E> balanced{E::zrle, E::copyRect, E::hextile, E::raw, E::desktopSize, E::richCursor};
    const std::vector<E> lan{E::copyRect, E::hextile, E::zrle, E::raw, E::desktopSize, E::richCursor};
    auto list = [](RemoteImageQuality q) {
        auto span = encodings(q);
        return std::vector<E>(span.begin(), span.end());
    };
    EXPECT_EQ(list(RemoteImageQuality::crisp), crisp);
    EXPECT_EQ(list(RemoteImageQuality::balanced), balanced);
    EXPECT_EQ(list(RemoteImageQuality::lowLatencyLAN), lan);
    EXPECT_EQ(rawValue(RemoteImageQuality::balanced), "Balanced (ZRLE + Hextile)");
}

TEST(RFBPixelFormat, WireFormRoundTripsAndChecksLength) {
    // The encoded format is 16 bytes, 32 hex digits.
    EXPECT_EQ(hexString(RFBPixelFormat::bgra8888.encode()), "2018000100ff00ff00ff100800000000");
    EXPECT_EQ(RFBPixelFormat::bgra8888.bytesPerPixel(), 4);
    EXPECT_EQ((RFBPixelFormat{12, 12, 0, 1, 15, 15, 15, 8, 4, 0}.bytesPerPixel()), 1);

    EXPECT_EQ(RFBPixelFormat::decode(RFBPixelFormat::bgra8888.encode(), 0), RFBPixelFormat::bgra8888);

    // The 4-byte prefix makes 20 bytes, so decoding at offset 4 reads exactly the 16 format bytes.
    const RFBPixelFormat odd{16, 15, 1, 0, 0x1F, 0x3F, 0x1F, 11, 5, 0};
    Bytes shifted = bytesFromHex("deadbeef");
    const Bytes wire = odd.encode();
    shifted.insert(shifted.end(), wire.begin(), wire.end());
    ASSERT_EQ(shifted.size(), 20u);
    EXPECT_EQ(RFBPixelFormat::decode(shifted, 4), odd);

    // From offset 5 only 15 bytes remain, and offset 21 is past the end. Both must raise the
    // Truncated PixelFormat error rather than read out of bounds.
    for (std::size_t offset : {std::size_t{5}, std::size_t{21}}) {
        try {
            RFBPixelFormat::decode(shifted, offset);
            FAIL() << "decoded past the end at offset " << offset;
        } catch (const RFBError& error) {
            EXPECT_EQ(error, RFBError::protocolViolation("Truncated PixelFormat"));
            EXPECT_EQ(error.description(), "RFB protocol error: Truncated PixelFormat");
        }
    }
    EXPECT_THROW(RFBPixelFormat::decode(ByteView(wire).first(15), 0), RFBError);
}

TEST(RFBError, DescriptionsCarryTheirPayload) {
    const std::pair<RFBError, std::string> cases[] = {
        {RFBError::invalidProtocolVersion("HTTP/1.1 400"), "Unsupported RFB server banner: HTTP/1.1 400"},
        {RFBError::unsupportedSecurityTypes({33, 35}),
         "Server offered unsupported authentication types: [33, 35]. Enable macOS Screen Sharing with macOS login "
         "or VNC password."},
        {RFBError::unsupportedSecurityTypes({}),
         "Server offered unsupported authentication types: []. Enable macOS Screen Sharing with macOS login or VNC "
         "password."},
        {RFBError::authenticationFailed("bad password"), "Authentication failed: bad password"},
        {RFBError::missingCredentials("VNC Password"), "Credentials required for VNC Password authentication."},
        {RFBError::protocolViolation("x"), "RFB protocol error: x"},
        {RFBError::decompressionFailed("y"), "Framebuffer decompression error: y"},
        {RFBError::unsupportedEncoding(-239), "Unsupported framebuffer encoding: -239"},
        {RFBError::notConnected(), "Not connected to remote Mac."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
    // Equality takes both the error kind and its payload into account.
    EXPECT_NE(RFBError::protocolViolation("a"), RFBError::decompressionFailed("a"));
    EXPECT_NE(RFBError::unsupportedSecurityTypes({1}), RFBError::unsupportedSecurityTypes({2}));
}

TEST(BigEndian, ReadsAndAppends) {
    // 0xffffff11 read as a signed 32-bit value is 0xffffff11 − 2³², which is −239.
    EXPECT_EQ(readInt32BE(bytesFromHex("ffffff11"), 0), -239);
    EXPECT_EQ(readUInt16BE(bytesFromHex("0102"), 0), 258);
    const Bytes whole = bytesFromHex("aabb0102c0ffee00");
    const ByteView slice = ByteView(whole).subspan(2);
    EXPECT_EQ(readUInt16BE(slice, 0), 0x0102);
    EXPECT_EQ(readUInt32BE(slice, 2), 0xc0ffee00u);
    // Offsets count from the start of the view. The slice holds six bytes, so a 4-byte read at
    // offset 3 would need a seventh and throws.
    EXPECT_THROW(readUInt32BE(slice, 3), std::out_of_range);

    Bytes out;
    appendBigEndian(out, std::uint16_t{0x1234});
    appendBigEndian(out, std::int32_t{-239});
    appendBigEndian(out, std::uint32_t{0xdeadbeef});
    EXPECT_EQ(hexString(out), "1234ffffff11deadbeef");
}

TEST(RFBMouseButtons, SetOperationsAreBitOperations) {
    // rawValue is the OR of the button bits, 17 here. Swapping scrollDown for scrollRight turns it
    // into 65.
    const RFBMouseButtons buttons{RFBMouseButtons::left, RFBMouseButtons::scrollDown};
    EXPECT_EQ(buttons.rawValue, 17);
    EXPECT_TRUE(buttons.contains(RFBMouseButtons::left));
    EXPECT_TRUE(RFBMouseButtons::left.isSubset(buttons));
    EXPECT_TRUE(buttons.isDisjoint(RFBMouseButtons::right | RFBMouseButtons::middle));
    EXPECT_EQ((buttons ^ RFBMouseButtons::left), RFBMouseButtons::scrollDown);
    RFBMouseButtons changing = buttons;
    changing.remove(RFBMouseButtons::scrollDown);
    changing.insert(RFBMouseButtons::scrollRight);
    EXPECT_EQ(changing.rawValue, 65);
    EXPECT_TRUE(RFBMouseButtons().isEmpty());
}

// Builds a cursor image from rows of '#' (ink) and '.' (transparent).
RemoteCursor cursorFrom(std::vector<std::string> rows, std::int64_t hotX, std::int64_t hotY) {
    // Width comes from the first row, and every row is assumed that long. Each character becomes
    // one black four-byte pixel, with alpha 255 for ink and 0 otherwise.
    RemoteCursor cursor;
    cursor.height = static_cast<std::int64_t>(rows.size());
    cursor.width = rows.empty() ? 0 : static_cast<std::int64_t>(rows[0].size());
    cursor.hotspotX = hotX;
    cursor.hotspotY = hotY;
    for (const auto& row : rows) {
        for (char c : row) {
            const std::uint8_t alpha = c == '#' ? 255 : 0;
            cursor.pixels.insert(cursor.pixels.end(), {0, 0, 0, alpha});
        }
    }
    return cursor;
}

std::vector<std::string> filled(std::size_t width, std::size_t height, std::string_view pattern) {
    // The pattern overwrites the row from the left and is cut off at the width. Every row is a
    // copy of that one row.
    std::string row(width, '.');
    for (std::size_t i = 0; i < pattern.size() && i < width; ++i) {
        row[i] = pattern[i];
    }
    return std::vector<std::string>(height, row);
}

TEST(RemoteCursor, TextIBeamShapes) {
    const auto beam = filled(9, 18, "...##....");
    std::vector<std::string> box = filled(12, 12, ".");
    // Rows 2–9 get ink in columns 2–9, an 8 × 8 square centred in 12 × 12.
    for (std::size_t y = 2; y < 10; ++y) {
        box[y] = "..########..";
    }
    auto serif = beam; // an I-beam with serifs at the top and bottom
    serif.front() = serif.back() = ".#######.";

    RemoteCursor shortBuffer = cursorFrom(beam, 4, 9);
    // A 9 × 18 image needs 648 bytes. One fewer must not count as an I-beam.
    shortBuffer.pixels.pop_back();

    const struct {
        const char* name;
        RemoteCursor cursor;
        bool isIBeam;
    } cases[] = {
        {"9x18 two-column beam", cursorFrom(beam, 4, 9), true},
        {"beam with serifs", cursorFrom(serif, 4, 9), true},
        {"hot spot at the top", cursorFrom(beam, 4, 0), false},
        {"3x20 image", cursorFrom(filled(3, 20, ".#."), 1, 10), false},
        {"20x9 image", cursorFrom(filled(20, 9, "#########"), 4, 4), false},
        {"fully transparent", cursorFrom(filled(9, 18, ""), 4, 9), false},
        {"8x8 ink box", cursorFrom(box, 5, 5), false},
        {"short pixel buffer", shortBuffer, false},
        {"empty image", RemoteCursor{}, false},
    };
    // Of these cases, only the two 9 × 18 beams with their hotspot at (4, 9) are expected to count
    // as a text I-beam.
    for (const auto& c : cases) {
        EXPECT_EQ(c.cursor.isTextIBeam(), c.isIBeam) << c.name;
    }
}

TEST(RFBSessionMetrics, ZeroValueAndEquality) {
    RFBSessionMetrics zero;
    EXPECT_EQ(zero.desktopName, "");
    EXPECT_EQ(zero.totalFrames, 0);
    EXPECT_FALSE(zero.lastFrameLatencyMs.has_value());
    RFBSessionMetrics other = zero;
    EXPECT_EQ(other, zero);
    // An explicit latency of 0 differs from no latency at all.
    other.lastFrameLatencyMs = 0;
    EXPECT_NE(other, zero);
}

TEST(RFBCredentials, EqualityComparesCaseAndTexts) {
    EXPECT_EQ(RFBCredentials(RFBCredentialsMacOSUser{"a", "b"}), RFBCredentials(RFBCredentialsMacOSUser{"a", "b"}));
    // Credentials of different kinds are unequal even when their texts agree.
    EXPECT_NE(RFBCredentials(RFBCredentialsVNCPassword{"a"}), RFBCredentials(RFBCredentialsMacOSUser{"a", ""}));
    EXPECT_NE(RFBCredentials(RFBCredentialsVNCPassword{"a"}), RFBCredentials(RFBCredentialsVNCPassword{"b"}));
    EXPECT_EQ(RFBCredentials(RFBCredentialsNone{}), RFBCredentials(RFBCredentialsNone{}));
}

} // namespace
