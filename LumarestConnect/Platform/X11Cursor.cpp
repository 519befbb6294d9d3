#include "LumarestConnect/Platform/X11Cursor.hpp"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <vector>

namespace lumarest {

namespace {

void appendLittleEndian(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A broken display connection must not end the process: the connection is
// marked lost and the backend answers no cursor from then on.
void markLost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

} // namespace

X11Cursor::X11Cursor(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

X11Cursor::~X11Cursor() {
    if (display_)
        XCloseDisplay(display_);
}

Bytes X11Cursor::encodeImage(std::uint32_t width, std::uint32_t height, const std::uint32_t* argb) {
    Bytes out;
    const std::size_t count = std::size_t(width) * height;
    out.reserve(8 + 4 * count);
    appendLittleEndian(out, width);
    appendLittleEndian(out, height);
    for (std::size_t i = 0; i < count; ++i)
        appendLittleEndian(out, argb[i]);
    return out;
}

Display* X11Cursor::display() {
    if (!opened_) {
        opened_ = true;
        if (displayName_)
            display_ = XOpenDisplay(displayName_->c_str());
        if (display_) {
            XSetIOErrorExitHandler(display_, markLost, &lost_);
            int eventBase = 0, errorBase = 0;
            hasXFixes_ = XFixesQueryExtension(display_, &eventBase, &errorBase);
        }
    }
    return lost_ ? nullptr : display_;
}

std::optional<CursorImage> X11Cursor::currentSystemCursor() {
    Display* dpy = display();
    if (!dpy || !hasXFixes_)
        return std::nullopt;
    XFixesCursorImage* image = XFixesGetCursorImage(dpy);
    if (!image)
        return std::nullopt;
    // XFixes hands each 32-bit pixel in an unsigned long.
    std::vector<std::uint32_t> pixels(std::size_t(image->width) * image->height);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint32_t>(image->pixels[i]);
    CursorImage cursor{encodeImage(image->width, image->height, pixels.data()), double(image->width),
                       double(image->height), double(image->xhot), double(image->yhot)};
    XFree(image);
    return cursor;
}

std::optional<CursorImage> X11Cursor::themeCursor(std::initializer_list<const char*> names) {
    Display* dpy = display();
    if (!dpy)
        return std::nullopt;
    const char* theme = XcursorGetTheme(dpy);
    const int size = XcursorGetDefaultSize(dpy);
    std::string key = std::string(theme ? theme : "") + '/' + std::to_string(size);
    for (const char* name : names)
        key += std::string("/") + name;
    if (const auto cached = themeImages_.find(key); cached != themeImages_.end())
        return cached->second;
    std::optional<CursorImage> found;
    for (const char* name : names) {
        if (XcursorImage* image = XcursorLibraryLoadImage(name, theme, size)) {
            found = CursorImage{encodeImage(image->width, image->height, image->pixels), double(image->width),
                                double(image->height), double(image->xhot), double(image->yhot)};
            XcursorImageDestroy(image);
            break;
        }
    }
    themeImages_.emplace(std::move(key), found);
    return found;
}

std::optional<CursorImage> X11Cursor::iBeamCursor() { return themeCursor({"xterm", "text"}); }

std::optional<CursorImage> X11Cursor::iBeamCursorForVerticalLayout() { return themeCursor({"vertical-text"}); }

} // namespace lumarest
