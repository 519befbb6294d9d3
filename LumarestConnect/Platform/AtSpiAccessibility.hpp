#pragma once

// The accessibility backend over AT-SPI, the Linux desktop's accessibility
// service, spoken over D-Bus.
//
// Trust: the accessibility bus is reachable (org.a11y.Bus.GetAddress on the
// session bus) and accessibility is switched on (org.a11y.Status.IsEnabled);
// toolkits publish their trees only while it is on. Asking for trust switches
// it on, as the desktop's own accessibility switch does.
//
// Focus: AT-SPI has no query for the focused element, so the backend registers
// for object:state-changed:focused with the registry, keeps the last element
// that gained focus, and looks for the focused one whenever it becomes
// trusted or has (re)registered; a look that met a call that did not answer is
// made again a few times. A query reads that element's states (one round trip; role, parent
// and interfaces are read once per element): an element that has gone away or
// lost focus answers as no focused element.
//
// Every bus connection and every call that reads or switches the trust is
// made on a thread the backend owns, which also handles the events; the
// callers never wait for a bus (trust is read from what that thread saw last,
// and Enable only asks it to switch). The accessibility bus is connected to
// only while accessibility is on, and only once its daemon has been seen to
// answer: Qt waits for a new connection without a limit on its one D-Bus
// thread. Nothing but Enable starts the bus launcher. A launcher, bus or
// registry that does not answer counts as absent and is asked again a few
// seconds later.
// Without a session or accessibility bus the backend is simply not trusted.
// Focus queries carry a short timeout; any thread may call. Destroying the
// backend waits for its thread half a second at most: a thread still in a
// call then ends on its own.
//
// Attributes, from the element's role name, states and interfaces:
//
// | element                                                  | "AXRole"            |
// |----------------------------------------------------------|---------------------|
// | "entry"; "text" without MULTI_LINE                       | "AXTextField"       |
// | "password text" (by role number: Qt names it "text")     | "AXSecureTextField" |
// | "text" with MULTI_LINE; "paragraph"; a "document …" role  | "AXTextArea"        |
// |   with EDITABLE; "terminal"                              |                     |
// | "combo box" that is EDITABLE or has an EDITABLE text     | "AXComboBox"        |
// |   child; an "entry"/"text" inside a "combo box"          |                     |
// | any other role                                           | its role name       |
//
// "AXSubrole" is never given. "AXEditable" is the EDITABLE state.
// "AXSelectedTextRange" and "AXValue" are settable when the element
// implements org.a11y.atspi.EditableText.

#include "LumarestConnect/Platform/AccessibilityInterface.hpp"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lumarest {

class AtSpiAccessibility final : public AccessibilityInterface {
public:
    struct Options {
        // The session bus to find the accessibility bus on; absent uses the
        // process's session bus.
        std::optional<QString> sessionBusAddress;
        // Each call made for a focus query (a device waits on the answer).
        std::chrono::milliseconds queryTimeout{50};
        // Each call that reads or switches the trust, or registers for events,
        // and the wait for the accessibility bus daemon's greeting.
        std::chrono::milliseconds busTimeout{250};
    };

    // AT-SPI state bits used here (bit positions in the 64-bit state set).
    enum State : unsigned {
        active = 1,
        defunct = 6,
        editable = 7,
        focused = 12,
        multiLine = 17,
    };

    // The AT-SPI role number of a password field.
    static constexpr std::uint32_t passwordTextRole = 40;

    // What the table reads about an element.
    struct ElementFacts {
        std::string roleName;
        std::uint32_t role = 0;
        std::uint64_t states = 0;
        bool implementsEditableText = false;
        std::optional<std::string> parentRoleName;
        bool hasEditableTextChild = false;
    };
    struct Attributes {
        std::optional<std::string> role;
        bool editable = false;
        bool valueSettable = false;
    };
    // The table above.
    static Attributes attributesFor(const ElementFacts& facts);
    static bool hasState(std::uint64_t states, State state) { return (states >> state) & 1u; }

    explicit AtSpiAccessibility(Options options);
    ~AtSpiAccessibility() override;
    AtSpiAccessibility(const AtSpiAccessibility&) = delete;
    AtSpiAccessibility& operator=(const AtSpiAccessibility&) = delete;

    bool isProcessTrusted() override;
    bool isProcessTrustedWithPrompt() override;
    void setTrustChangeHandler(std::function<void()> handler) override;
    std::shared_ptr<AccessibilityElement> focusedElement() override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace lumarest
