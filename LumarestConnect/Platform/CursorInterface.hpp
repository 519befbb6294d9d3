#pragma once

// What the focus provider asks of the desktop's cursor service: the current
// system cursor and the two I-beam cursors. Main thread only.

#include "Support/Bytes.hpp"

#include <memory>
#include <optional>

namespace lumarest {

struct CursorImage {
    // The image's encoded (TIFF) representation; absent when it has none.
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
};

// This desktop's backend. The first Linux backend sees no system cursor.
std::shared_ptr<CursorInterface> makePlatformCursor();

} // namespace lumarest
