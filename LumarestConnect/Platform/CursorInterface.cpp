#include "LumarestConnect/Platform/CursorInterface.hpp"

#include "LumarestConnect/Platform/X11Cursor.hpp"

#include <cstdlib>
#include <string_view>

namespace lumarest {

std::shared_ptr<CursorInterface> makePlatformCursor() {
    // Under Wayland an X display serves only X clients: its cursor says
    // nothing about what the pointer is over.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("DISPLAY");
    const bool wayland = std::getenv("WAYLAND_DISPLAY") || (session && std::string_view(session) == "wayland");
    if (wayland || !display || !*display)
        return std::make_shared<X11Cursor>(std::nullopt);
    return std::make_shared<X11Cursor>(std::string(display));
}

} // namespace lumarest
