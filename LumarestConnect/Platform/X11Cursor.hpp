#pragma once

// The cursor backend for X11: the current cursor through the XFixes extension,
// the theme's I-beam cursors ("xterm", else "text"; "vertical-text") through
// Xcursor at the display's cursor theme and size. Without a display, or when
// the display goes away, there is no current cursor. Main thread only (the
// provider hops there); the display connection is this object's own, opened
// on first use.

#include "LumarestConnect/Platform/CursorInterface.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct _XDisplay;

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

    // The one fixed form images are compared in: width and height, then each
    // pixel's premultiplied ARGB row by row, all as 32-bit little-endian.
    static Bytes encodeImage(std::uint32_t width, std::uint32_t height, const std::uint32_t* argb);

private:
    _XDisplay* display();
    std::optional<CursorImage> themeCursor(std::initializer_list<const char*> names);

    std::optional<std::string> displayName_;
    _XDisplay* display_ = nullptr;
    bool opened_ = false;
    bool hasXFixes_ = false;
    bool lost_ = false;
    // Theme images by name, theme and size: loading one reads files, and the
    // provider asks for the I-beam on every query.
    std::map<std::string, std::optional<CursorImage>> themeImages_;
};

} // namespace lumarest
