#pragma once

// What the focus provider asks of the desktop's accessibility service: the
// process's trust (with or without asking the user), the focused element and
// its attributes. Called from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumarest {

class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;
    // The attribute's value when it can be read as text; absent otherwise.
    virtual std::optional<std::string> stringAttribute(const std::string& name) = 0;
    // The attribute's value when it can be read as a boolean; absent otherwise.
    virtual std::optional<bool> boolAttribute(const std::string& name) = 0;
    // Whether the attribute is settable; absent when the query fails.
    virtual std::optional<bool> isAttributeSettable(const std::string& name) = 0;
};

class AccessibilityInterface {
public:
    virtual ~AccessibilityInterface() = default;
    virtual bool isProcessTrusted() = 0;
    // Asks the user for trust where the desktop can; answers the trust as it
    // stands (a backend whose answer comes later reports it to the handler).
    virtual bool isProcessTrustedWithPrompt() = 0;
    // Called on any thread whenever the trust may have changed (for example
    // when a service answered at last); set before the trust is first read.
    virtual void setTrustChangeHandler(std::function<void()> handler) { (void)handler; }
    // The system-wide focused element; null when the query fails or finds none.
    virtual std::shared_ptr<AccessibilityElement> focusedElement() = 0;
};

// This desktop's backend: AT-SPI on the session bus.
std::shared_ptr<AccessibilityInterface> makePlatformAccessibility();

} // namespace lumarest
