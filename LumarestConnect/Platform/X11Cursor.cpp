/*
 * Supplies cursor images for X11 through a lazily opened XCB connection of its own. connection()
 * opens the display once, notes whether XFixes is usable, and yields null whenever the connection
 * is missing or broken. currentSystemCursor() reads the live cursor through XFixes; themeCursor()
 * loads named images through Xcursor at a theme and size read once over a short-lived Xlib
 * connection, and caches every result, failures included. Both pass the pixels through encodeImage
 * so images compare in one byte form.
 */
#include "LumarestConnect/Platform/X11Cursor.hpp"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>

namespace lumarest {

namespace {

// The XFixes version that reports cursor images.
constexpr std::uint32_t xfixesMajorVersion = 4;

// Least significant byte first: 0x11223344 is appended as 44 33 22 11.
void appendLittleEndian(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

} // namespace

X11Cursor::X11Cursor(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

X11Cursor::~X11Cursor() {
    if (connection_)
        xcb_disconnect(connection_);
}

Bytes X11Cursor::encodeImage(std::uint32_t width, std::uint32_t height, const std::uint32_t* argb) {
    Bytes out;
    // The product is taken in size_t so 32-bit width times height cannot overflow; a 32 × 32 image
    // gives 1024 pixels and 8 + 4096 = 4104 bytes.
    const std::size_t count = std::size_t(width) * height;
    out.reserve(8 + 4 * count);
    appendLittleEndian(out, width);
    appendLittleEndian(out, height);
    for (std::size_t i = 0; i < count; ++i)
        appendLittleEndian(out, argb[i]);
    return out;
}

xcb_connection_t* X11Cursor::connection() {
    // opened_ is set first, so a display that fails to connect is tried only once; an absent
    // display name never connects.
    if (!opened_ && displayName_) {
        opened_ = true;
        connection_ = xcb_connect(displayName_->c_str(), nullptr);
        // xcb_connect reports failure through xcb_connection_has_error rather than a null pointer,
        // so that is what is checked.
        const xcb_query_extension_reply_t* extension =
            xcb_connection_has_error(connection_) ? nullptr : xcb_get_extension_data(connection_, &xcb_xfixes_id);
        if (extension && extension->present) {
            // The version query tells the server the client's version 4.0; any server major
            // version of 1 or more counts as usable here.
            auto* version = xcb_xfixes_query_version_reply(
                connection_, xcb_xfixes_query_version(connection_, xfixesMajorVersion, 0), nullptr);
            hasXFixes_ = version && version->major_version >= 1;
            std::free(version);
        }
    }
    // Checked on every call, so a display lost after opening yields null and therefore no cursor.
    return connection_ && !xcb_connection_has_error(connection_) ? connection_ : nullptr;
}

std::optional<CursorImage> X11Cursor::currentSystemCursor() {
    xcb_connection_t* c = connection();
    if (!c || !hasXFixes_)
        return std::nullopt;
    auto* reply = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (!reply)
        return std::nullopt;
    std::optional<CursorImage> cursor;
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
    // The image is kept only when the pixel count equals width × height; otherwise the result is
    // empty, and the reply is freed either way.
    if (length >= 0 && std::size_t(length) == std::size_t(reply->width) * reply->height)
        cursor = CursorImage{encodeImage(reply->width, reply->height, xcb_xfixes_get_cursor_image_cursor_image(reply)),
                             double(reply->width), double(reply->height), double(reply->xhot), double(reply->yhot)};
    std::free(reply);
    return cursor;
}

std::optional<CursorImage> X11Cursor::themeCursor(const char* first, const char* second) {
    if (!connection())
        return std::nullopt;
    // A missing second name leaves a trailing slash, so "xterm/text" and "vertical-text/" stay
    // distinct keys.
    const std::string key = std::string(first) + '/' + (second ? second : "");
    if (const auto cached = themeImages_.find(key); cached != themeImages_.end())
        return cached->second;
    if (!theme_) {
        // Theme and size come from the display's resources, which only Xlib
        // reads; its connection is closed again at once.
        theme_.emplace(std::string(), 0);
        // displayName_ holds a value here, because connection() returned non-null only after
        // connecting with it.
        if (Display* dpy = XOpenDisplay(displayName_->c_str())) {
            if (const char* theme = XcursorGetTheme(dpy))
                theme_->first = theme;
            theme_->second = XcursorGetDefaultSize(dpy);
            XCloseDisplay(dpy);
        }
    }
    // An empty theme name is passed as null rather than as an empty string.
    const char* theme = theme_->first.empty() ? nullptr : theme_->first.c_str();
    std::optional<CursorImage> found;
    // The first name that loads wins: when "xterm" loads, "text" is not tried.
    for (const char* name : {first, second}) {
        if (!name)
            continue;
        if (XcursorImage* image = XcursorLibraryLoadImage(name, theme, theme_->second)) {
            found = CursorImage{encodeImage(image->width, image->height, image->pixels), double(image->width),
                                double(image->height), double(image->xhot), double(image->yhot)};
            XcursorImageDestroy(image);
            break;
        }
    }
    // Misses are cached as well, so a name the theme lacks is not searched for again.
    themeImages_.emplace(key, found);
    return found;
}

std::optional<CursorImage> X11Cursor::iBeamCursor() { return themeCursor("xterm", "text"); }

std::optional<CursorImage> X11Cursor::iBeamCursorForVerticalLayout() { return themeCursor("vertical-text", nullptr); }

std::vector<CursorImage> X11Cursor::otherIBeamCursors() {
    std::vector<CursorImage> others;
    if (auto text = themeCursor("text", nullptr))
        others.push_back(std::move(*text));
    return others;
}

} // namespace lumarest
