#pragma once

#include "Support/Time.hpp"
#include "VNC/RFBTypes.hpp"
#include "VNC/RemoteSessionEventStream.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumarest {

class Framebuffer;

// The remote desktop session contract (implemented by RFBClient). Held by
// std::shared_ptr. Every operation may be called from any thread and blocks
// the caller until done. The throwing input operations throw
// RFBError::notConnected() while no session is established and otherwise the
// byte transport's error.
class RemoteDesktopSessionProtocol {
public:
    virtual ~RemoteDesktopSessionProtocol() = default;

    // The same objects for the life of the session.
    virtual std::shared_ptr<Framebuffer> framebuffer() const = 0;
    virtual std::shared_ptr<RemoteSessionEventStream> events() const = 0;

    virtual void connect(const RFBCredentials& credentials, RemoteImageQuality quality, Duration timeout) = 0;
    // Never throws.
    virtual void disconnect() = 0;
    // Asks for a non-incremental update of the whole framebuffer.
    virtual void requestFullUpdate() = 0;
    virtual void sendKey(std::uint32_t keySym, bool down) = 0;
    virtual void sendKeyCombo(const std::vector<std::uint32_t>& modifiers, std::uint32_t keySym) = 0;
    // Never throws.
    virtual void releaseAllModifiers() = 0;
    // Coordinates in framebuffer pixels.
    virtual void sendPointer(std::uint16_t x, std::uint16_t y, RFBMouseButtons buttons) = 0;
    virtual void sendClientCutText(const std::string& text) = 0;
};

} // namespace lumarest
