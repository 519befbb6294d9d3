#pragma once

#include "ConnectProtocol/CompanionFocusStateProvider.hpp"

namespace lumarest {

// Always answers that no text input has focus and accessibility is not granted.
class UnavailableFocusStateProvider final : public CompanionFocusStateProvider {
public:
    RemoteFocusState currentFocusState() override { return RemoteFocusState{false, std::nullopt, false}; }
};

} // namespace lumarest
