#pragma once

// Answers whether a text input has keyboard focus: first from the shape of the
// system cursor (an I-beam), then from the accessibility service's focused
// element. Any thread may call; the cursor test runs on the main thread, the
// accessibility queries on the caller's.

#include "ConnectProtocol/CompanionFocusStateProvider.hpp"
#include "LumarestConnect/Platform/AccessibilityInterface.hpp"
#include "LumarestConnect/Platform/CursorInterface.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumarest {

class MacAccessibilityFocusProvider final : public CompanionFocusStateProvider {
public:
    // Null backends use the platform's.
    explicit MacAccessibilityFocusProvider(std::shared_ptr<AccessibilityInterface> accessibility = nullptr,
                                           std::shared_ptr<CursorInterface> cursor = nullptr);

    RemoteFocusState currentFocusState() override;

    static const std::set<std::string>& textRoles();

private:
    bool isSystemCursorIBeam();
    bool isCurrentCursorIBeam(); // main thread

    std::shared_ptr<AccessibilityInterface> accessibility_;
    std::shared_ptr<CursorInterface> cursor_;
    std::mutex iBeamCacheLock_; // guards cachedIBeamImages_ only
    std::optional<std::vector<Bytes>> cachedIBeamImages_;
};

} // namespace lumarest
