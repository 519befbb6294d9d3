#include "LumarestConnect/Platform/AccessibilityInterface.hpp"

namespace lumarest {

namespace {

class UnavailableAccessibility final : public AccessibilityInterface {
public:
    bool isProcessTrusted() override { return false; }
    bool isProcessTrustedWithPrompt() override { return false; }
    std::shared_ptr<AccessibilityElement> focusedElement() override { return nullptr; }
};

} // namespace

std::shared_ptr<AccessibilityInterface> makePlatformAccessibility() {
    return std::make_shared<UnavailableAccessibility>();
}

} // namespace lumarest
