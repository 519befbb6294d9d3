#pragma once

#include <optional>
#include <string>

namespace lumarest {

// Whether a text input has keyboard focus, the accessibility role behind the
// answer, and whether the accessibility interface may be used. Travels only
// inside focusStateResponse.
struct RemoteFocusState {
    bool isTextInput = false;
    std::optional<std::string> role;
    bool accessibilityGranted = false;

    friend bool operator==(const RemoteFocusState&, const RemoteFocusState&) = default;
};

} // namespace lumarest
