#pragma once

// An idle-sleep inhibitor lock from systemd-logind on the system bus.
// logind hands out a file descriptor; the lock lasts while it stays open, so
// this object owns that descriptor and release() closes it. Move-only; the
// destructor releases. Not thread-safe: one owner thread.

namespace lumarest {

class PowerInhibitor {
public:
    static constexpr const char* what = "idle";
    static constexpr const char* who = "Lumarest Connect";
    static constexpr const char* why = "Lumarest Connect keeping Mac awake for remote AI coding";
    static constexpr const char* mode = "block";
    // The caller's thread waits this long at most for logind's answer.
    static constexpr int callTimeoutMilliseconds = 5000;

    PowerInhibitor() = default;
    PowerInhibitor(const PowerInhibitor&) = delete;
    PowerInhibitor& operator=(const PowerInhibitor&) = delete;
    PowerInhibitor(PowerInhibitor&& other) noexcept;
    PowerInhibitor& operator=(PowerInhibitor&& other) noexcept;
    ~PowerInhibitor();

    // Asks logind for the lock. When the bus, the service or the call fails the
    // result holds nothing; no exception.
    static PowerInhibitor take();

    bool isHeld() const { return fd_ >= 0; }
    // Closes the descriptor, which ends the lock; nothing when none is held.
    void release();

private:
    explicit PowerInhibitor(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace lumarest
