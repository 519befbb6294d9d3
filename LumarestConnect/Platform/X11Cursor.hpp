#pragma once

// The cursor backend for X11: the current cursor through the XFixes extension,
// the theme's I-beam cursors ("xterm", else "text"; "vertical-text"; "text"
// again on its own) through Xcursor at the display's cursor theme and size. Without a display, or when
// the display goes away, there is no current cursor. Main thread only (the
// provider hops there). The display connection is this object's own, opened
// on first use; it is an XCB one, since a lost Xlib connection ends the
// process.

#include "LumarestConnect/Platform/CursorInterface.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

struct xcb_connection_t;

namespace lumarest {

class X11Cursor final : public CursorInterface {
public:
    // The display to open; absent means none (no current cursor).
    explicit X11Cursor(std::optional<std::string> displayName);
    ~X11Cursor() override;
    X11Cursor(const X11Cursor&) = delete;
    X11Cursor& operator=(const X11Cursor&) = delete;

    std::optional<CursorImage> currentSystemCursor() override;
    std::optional<CursorImage> iBeamCursor() override;
    std::optional<CursorImage> iBeamCursorForVerticalLayout() override;
    // "text" where the theme has it: some draw it apart from "xterm".
    std::vector<CursorImage> otherIBeamCursors() override;

    // The one fixed form images are compared in: width and height, then each
    // pixel's premultiplied ARGB row by row, all as 32-bit little-endian.
    static Bytes encodeImage(std::uint32_t width, std::uint32_t height, const std::uint32_t* argb);

private:
    xcb_connection_t* connection();
    std::optional<CursorImage> themeCursor(const char* first, const char* second);

    std::optional<std::string> displayName_;
    xcb_connection_t* connection_ = nullptr;
    bool opened_ = false;
    bool hasXFixes_ = false;
    // The display's cursor theme and size, read once.
    std::optional<std::pair<std::string, int>> theme_;
    // Theme images by name: loading one reads files, and the provider asks
    // for the I-beam on every query.
    std::map<std::string, std::optional<CursorImage>> themeImages_;
};

} // namespace lumarest
