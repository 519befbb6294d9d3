#pragma once

// SIGTERM, SIGINT and SIGHUP (a logout, `systemctl --user stop`, Ctrl-C)
// quit the application the way its Quit does: the handler only writes the
// signal's number to a pipe, and the main thread reads it there and leaves
// the event loop, so the service stops in order. A second signal while it
// does ends the process at once by the signal's own action (one that comes
// during a stop that Quit began only lets it go on). A signal the process was
// started ignoring (nohup) stays ignored. No signal mask changes, so nothing
// the process starts inherits one.

#include <memory>

class QSocketNotifier;

namespace lumarest {

class QuitSignals {
public:
    // On the main thread, once the application object exists.
    QuitSignals();
    // Puts the default actions back (the pipe stays: a handler may still be writing to it).
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace lumarest
