#pragma once

// What the focus provider asks of the desktop's cursor service: the current
// system cursor and the I-beam cursors. Main thread only.

#include "Support/Bytes.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace lumarest {

struct CursorImage {
    // The image's pixels in one fixed encoding; absent when it has none.
    std::optional<Bytes> encodedImage;
    double width = 0;
    double height = 0;
    double hotSpotX = 0;
    double hotSpotY = 0;
};

class CursorInterface {
public:
    virtual ~CursorInterface() = default;
    virtual std::optional<CursorImage> currentSystemCursor() = 0;
    virtual std::optional<CursorImage> iBeamCursor() = 0;
    virtual std::optional<CursorImage> iBeamCursorForVerticalLayout() = 0;
    // Further I-beam images a theme draws under other names, compared by image
    // like the two above; none by default.
    virtual std::vector<CursorImage> otherIBeamCursors() { return {}; }
};

// This desktop's backend: X11 on the session's display; on Wayland or
// without a display it sees no system cursor.
std::shared_ptr<CursorInterface> makePlatformCursor();

} // namespace lumarest
