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
    // Unserved (the event loop has ended): no cursor, so no I-beam.
    return onMainThread([this] { return isCurrentCursorIBeam(); }, false);
}

bool MacAccessibilityFocusProvider::isCurrentCursorIBeam() {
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
        std::vector<std::optional<CursorImage>> cursors{cursor_->iBeamCursor(),
                                                        cursor_->iBeamCursorForVerticalLayout()};
        for (auto& other : cursor_->otherIBeamCursors())
            cursors.emplace_back(std::move(other));
        for (const auto& cursor : cursors)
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
    // Where both images are at hand they have decided: the cursors of one
    // theme often share the I-beam's size and a centred hot spot, so a near
    // match is only a guess for a backend that gives no image.
    if (current->encodedImage && iBeam->encodedImage)
        return false;
    const auto close = [](double a, double b) { return std::fabs(a - b) <= cursorMatchTolerance; };
    if (close(current->width, iBeam->width) && close(current->height, iBeam->height) &&
        close(current->hotSpotX, iBeam->hotSpotX) && close(current->hotSpotY, iBeam->hotSpotY))
        return iBeam->width > 0;
    return false;
}

} // namespace lumarest
