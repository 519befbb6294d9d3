#include "LumarestConnect/MacAccessibilityFocusProvider.hpp"

#include "LumarestConnect/MainThread.hpp"

#include <algorithm>
#include <cmath>

namespace lumarest {

namespace {

constexpr const char* iBeamRole = "NSCursor.iBeam";
constexpr const char* nonTextRole = "NSCursor.nonText";
constexpr const char* editableAttribute = "AXEditable";
constexpr const char* textInputRole = "AXTextInput";
constexpr double cursorMatchTolerance = 1.0;

} // namespace

MacAccessibilityFocusProvider::MacAccessibilityFocusProvider(std::shared_ptr<AccessibilityInterface> accessibility,
                                                             std::shared_ptr<CursorInterface> cursor)
    : accessibility_(accessibility ? std::move(accessibility) : makePlatformAccessibility()),
      cursor_(cursor ? std::move(cursor) : makePlatformCursor()) {}

const std::set<std::string>& MacAccessibilityFocusProvider::textRoles() {
    static const std::set<std::string> roles = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField",
                                                "AXSecureTextField"};
    return roles;
}

RemoteFocusState MacAccessibilityFocusProvider::currentFocusState() {
    // The flag tells the device whether accessibility is granted, so the two
    // cursor-and-trust answers carry the real trust rather than a fixed true.
    if (isSystemCursorIBeam())
        return {true, iBeamRole, accessibility_->isProcessTrusted()};
    if (!accessibility_->isProcessTrusted())
        return {false, nonTextRole, false};

    const auto element = accessibility_->focusedElement();
    if (!element)
        return {false, std::nullopt, true};
    const auto role = element->stringAttribute("AXRole");
    const auto subrole = element->stringAttribute("AXSubrole");

    if (role && textRoles().count(*role))
        return {true, role, true};
    if (subrole && (*subrole == "AXSearchField" || *subrole == "AXSecureTextField"))
        return {true, subrole, true};
    if (element->boolAttribute(editableAttribute) == true)
        return {true, role ? role : std::optional<std::string>(editableAttribute), true};
    if (element->isAttributeSettable("AXSelectedTextRange") == true && element->isAttributeSettable("AXValue") == true)
        return {true, role ? role : std::optional<std::string>(textInputRole), true};
    return {false, role, true};
}

bool MacAccessibilityFocusProvider::isSystemCursorIBeam() {
    return onMainThread([this] {
        const auto current = cursor_->currentSystemCursor();
        if (!current)
            return false;

        std::optional<std::vector<Bytes>> images;
        {
            std::lock_guard lock(iBeamCacheLock_);
            images = cachedIBeamImages_;
        }
        if (!images) {
            // Built once; an empty list counts as built.
            images.emplace();
            for (const auto& cursor : {cursor_->iBeamCursor(), cursor_->iBeamCursorForVerticalLayout()})
                if (cursor && cursor->encodedImage)
                    images->push_back(*cursor->encodedImage);
            std::lock_guard lock(iBeamCacheLock_);
            cachedIBeamImages_ = images;
        }

        if (current->encodedImage && std::find(images->begin(), images->end(), *current->encodedImage) != images->end())
            return true;

        const auto iBeam = cursor_->iBeamCursor();
        if (!iBeam)
            return false;
        const auto close = [](double a, double b) { return std::fabs(a - b) <= cursorMatchTolerance; };
        if (close(current->width, iBeam->width) && close(current->height, iBeam->height) &&
            close(current->hotSpotX, iBeam->hotSpotX) && close(current->hotSpotY, iBeam->hotSpotY))
            return iBeam->width > 0;
        return false;
    });
}

} // namespace lumarest
