/*
 * Builds the AT-SPI backend with default options as this desktop's accessibility service.
 */
#include "LumarestConnect/Platform/AccessibilityInterface.hpp"

#include "LumarestConnect/Platform/AtSpiAccessibility.hpp"

namespace lumarest {

std::shared_ptr<AccessibilityInterface> makePlatformAccessibility() {
    return std::make_shared<AtSpiAccessibility>(AtSpiAccessibility::Options{});
}

} // namespace lumarest
