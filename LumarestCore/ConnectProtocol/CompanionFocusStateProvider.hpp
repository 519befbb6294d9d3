#pragma once

#include "ConnectProtocol/RemoteFocusState.hpp"

namespace lumarest {

// The server's way to the focus state; called from any thread, never fails.
class CompanionFocusStateProvider {
public:
    virtual ~CompanionFocusStateProvider() = default;
    virtual RemoteFocusState currentFocusState() = 0;
};

} // namespace lumarest
