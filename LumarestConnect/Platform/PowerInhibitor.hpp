#pragma once

// The locks that keep the machine awake. Desktops run their own idle-suspend
// logic and not all of them honour logind's inhibitors, so both are taken
// where they can be: the desktop's own through the portal
// (org.freedesktop.portal.Inhibit) on the session bus, and systemd-logind's
// idle inhibitor on the system bus. The machine counts as kept awake while at
// least one is held.
//
// The portal lock asks for suspend only: inhibiting idle would keep the
// session from going idle, so the screen would never blank or lock by itself.
//
// logind hands out a file descriptor whose lock lasts while it stays open;
// the portal hands out a request object that Close ends (and the lock ends
// with our bus connection too). Move-only; the destructor releases. Not
// thread-safe: one owner thread, the main thread.

#include <QString>

#include <functional>

class QObject;

namespace lumarest {

class PowerInhibitor {
public:
    static constexpr const char* what = "idle";
    static constexpr const char* who = "Lumarest Connect";
    static constexpr const char* why = "Lumarest Connect keeping Mac awake for remote AI coding";
    static constexpr const char* mode = "block";
    // The portal's flags: suspend (4).
    static constexpr unsigned portalFlags = 4;
    // How long each service's answer is awaited; nobody waits for it.
    static constexpr int callTimeoutMilliseconds = 5000;

    PowerInhibitor() = default;
    PowerInhibitor(const PowerInhibitor&) = delete;
    PowerInhibitor& operator=(const PowerInhibitor&) = delete;
    PowerInhibitor(PowerInhibitor&& other) noexcept;
    PowerInhibitor& operator=(PowerInhibitor&& other) noexcept;
    ~PowerInhibitor();

    // Asks the portal and logind for their locks and returns at once. Each
    // service's answer reaches `answered` on the thread of `context` (the
    // main thread): twice in all, each time with what that service gave
    // (nothing for a refusal, an error, a timeout or no bus). Answers that
    // come after `context` is gone are dropped, and so are their locks.
    static void take(QObject* context, std::function<void(PowerInhibitor)> answered);

    bool isHeld() const { return holdsLogindLock() || holdsPortalLock(); }
    bool holdsLogindLock() const { return fd_ >= 0; }
    bool holdsPortalLock() const { return !portalRequest_.isEmpty(); }
    // Takes over the other's locks; one it already holds of the same kind is let go.
    void add(PowerInhibitor&& other);
    // Ends both locks; nothing when none is held.
    void release();

private:
    int fd_ = -1;
    QString portalRequest_; // object path of the portal's request; empty when none
};

} // namespace lumarest
