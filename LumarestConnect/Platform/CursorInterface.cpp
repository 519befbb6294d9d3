#include "LumarestConnect/Platform/CursorInterface.hpp"

namespace lumarest {

namespace {

class UnavailableCursor final : public CursorInterface {
public:
    std::optional<CursorImage> currentSystemCursor() override { return std::nullopt; }
    std::optional<CursorImage> iBeamCursor() override { return std::nullopt; }
    std::optional<CursorImage> iBeamCursorForVerticalLayout() override { return std::nullopt; }
};

} // namespace

std::shared_ptr<CursorInterface> makePlatformCursor() { return std::make_shared<UnavailableCursor>(); }

} // namespace lumarest
