#pragma once

// The locks that keep the machine awake. Desktops run their own idle-suspend
// logic and not all of them honour logind's inhibitors, so both are taken
// where they can be: the desktop's own through the portal
// (org.freedesktop.portal.Inhibit, suspend and idle) on the session bus, and
// systemd-logind's idle inhibitor on the system bus. The machine counts as
// kept awake while at least one is held.
//
// logind hands out a file descriptor whose lock lasts while it stays open;
// the portal hands out a request object that Close ends (and the lock ends
// with our bus connection too). Move-only; the destructor releases. Not
// thread-safe: one owner thread.

#include <QString>

namespace lumarest {

class PowerInhibitor {
public:
    static constexpr const char* what = "idle";
    static constexpr const char* who = "Lumarest Connect";
    static constexpr const char* why = "Lumarest Connect keeping Mac awake for remote AI coding";
    static constexpr const char* mode = "block";
    // The portal's flags: suspend (4) and idle (8).
    static constexpr unsigned portalFlags = 4 | 8;
    // The caller's thread waits this long at most for each service's answer.
    static constexpr int callTimeoutMilliseconds = 5000;

    PowerInhibitor() = default;
    PowerInhibitor(const PowerInhibitor&) = delete;
    PowerInhibitor& operator=(const PowerInhibitor&) = delete;
    PowerInhibitor(PowerInhibitor&& other) noexcept;
    PowerInhibitor& operator=(PowerInhibitor&& other) noexcept;
    ~PowerInhibitor();

    // Asks the portal and logind for their locks. What a bus, service or call
    // refuses is simply not held; no exception.
    static PowerInhibitor take();

    bool isHeld() const { return holdsLogindLock() || holdsPortalLock(); }
    bool holdsLogindLock() const { return fd_ >= 0; }
    bool holdsPortalLock() const { return !portalRequest_.isEmpty(); }
    // Ends both locks; nothing when none is held.
    void release();

private:
    int fd_ = -1;
    QString portalRequest_; // object path of the portal's request; empty when none
};

} // namespace lumarest
