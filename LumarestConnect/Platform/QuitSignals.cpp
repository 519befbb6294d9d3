/*
 * Makes SIGTERM, SIGINT and SIGHUP quit through the event loop by way of a self-pipe. The handler
 * writes the signal's number as one byte into a non-blocking pipe; a QSocketNotifier on the read
 * end wakes the main thread, which logs the name and leaves the event loop. The pipe, the
 * handler's copy of its write end and the quit flag are file-level and shared by every instance.
 * The first signal takes the pipe path, and any later one restores the default action and raises
 * itself again.
 */
#include "LumarestConnect/Platform/QuitSignals.hpp"

#include "Support/Log.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace lumarest {

namespace {

struct Handled {
    int number;
    const char* name;
};
constexpr Handled handledSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Made once and never closed: a handler running on another thread as the
// object goes must not write into a descriptor that has been reused.
int pipeEnds[2] = {-1, -1};
// What the handler reads: set before it is installed, on another thread.
std::atomic<int> writeEnd{-1};
std::atomic<bool> quitAsked{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

// Async-signal-safe calls only.
extern "C" void onQuitSignal(int number) {
    const int savedErrno = errno;
    // exchange returns the old value, so only the first signal of any of the three reaches the
    // pipe; every one after it falls to the default action, since the flag is never cleared.
    if (quitAsked.exchange(true)) {
        constexpr char line[] = "Lumarest Connect: a second signal while quitting; ending at once\n";
        [[maybe_unused]] const ssize_t said = ::write(STDERR_FILENO, line, sizeof line - 1);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(number, &fallback, nullptr);
        // Blocked until this handler returns, then it ends the process.
        ::raise(number);
        errno = savedErrno;
        return;
    }
    // The three handled numbers fit in a byte, and signalName maps the byte back when the main
    // thread reads it.
    const auto byte = static_cast<unsigned char>(number);
    // The write end is non-blocking, so a full pipe drops the byte instead of stalling the
    // handler; a byte already waiting still wakes the reader.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd.load(std::memory_order_acquire), &byte, 1);
    errno = savedErrno;
}

const char* signalName(int number) {
    for (const Handled& handled : handledSignals)
        if (handled.number == number)
            return handled.name;
    return "a signal";
}

void setAction(int number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(number, &action, nullptr);
}

bool ignored(int number) {
    struct sigaction current {};
    return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

QuitSignals::QuitSignals() {
    // A second instance reuses the pipe the first one made, because it is never closed.
    if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        log::warn("Signals cannot be taken through the event loop ({}): they end the process at once",
                  std::strerror(errno));
        return;
    }
    writeEnd.store(pipeEnds[1], std::memory_order_release);
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
        unsigned char byte = 0;
        // The read end is non-blocking; a read that gets no byte leaves the application running.
        if (::read(pipeEnds[0], &byte, 1) != 1)
            return;
        log::info("Quitting on {}", signalName(byte));
        QCoreApplication::quit();
    });
    // The ignored check keeps a nohup-started process ignoring those signals rather than quitting
    // on them.
    for (const Handled& handled : handledSignals)
        if (!ignored(handled.number))
            setAction(handled.number, onQuitSignal);
}

QuitSignals::~QuitSignals() {
    // Without a notifier the pipe failed and no handler was set, so there is no action to put
    // back.
    if (!notifier_)
        return;
    for (const Handled& handled : handledSignals)
        if (!ignored(handled.number))
            setAction(handled.number, SIG_DFL);
}

} // namespace lumarest
