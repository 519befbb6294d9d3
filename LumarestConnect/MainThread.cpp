#include "LumarestConnect/MainThread.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace lumarest {

namespace {

struct Hop {
    enum class State { queued, running, ran, dropped };
    const std::function<void()>* body;
    State state = State::queued;
};

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;         // a hop ended, one was queued, or a server should look again
    QCoreApplication* application = nullptr; // while open
    std::thread::id mainThread;              // of the last opening
    bool everOpened = false;
    std::deque<std::shared_ptr<Hop>> pending;
};

// Never destroyed: a thread may still hop while the process exits.
Gate& gate() {
    static Gate* const instance = new Gate;
    return *instance;
}

// Set while this thread holds the gate's lock to queue a hop: an event that
// Qt destroys inside that call (it could not be posted) must not lock again.
thread_local bool queueingUnderLock = false;

// Runs a queued hop, the lock released while it runs.
void runQueued(Gate& g, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Hop>& hop) {
    hop->state = Hop::State::running;
    lock.unlock();
    bool ran = true;
    try {
        (*hop->body)();
    } catch (...) {
        // Its caller hears "unavailable"; the main thread goes on.
        ran = false;
    }
    lock.lock();
    hop->state = ran ? Hop::State::ran : Hop::State::dropped;
    g.changed.notify_all();
}

// Runs the oldest queued hop; false when none is queued.
bool runOnePending(Gate& g, std::unique_lock<std::mutex>& lock) {
    if (g.pending.empty())
        return false;
    const std::shared_ptr<Hop> hop = std::move(g.pending.front());
    g.pending.pop_front();
    runQueued(g, lock, hop);
    return true;
}

// Takes a hop out of the queue; false when it is no longer there (it ran, runs or was dropped).
bool unqueue(Gate& g, const std::shared_ptr<Hop>& hop) {
    if (hop->state != Hop::State::queued)
        return false;
    g.pending.erase(std::find(g.pending.begin(), g.pending.end(), hop));
    return true;
}

// The event that carries one hop to the main thread. It runs its hop unless a
// server ran it first; destroyed unrun (its events removed, the loop gone),
// it drops the hop, so the caller hears "unavailable" instead of waiting on.
class HopEvent {
public:
    explicit HopEvent(std::shared_ptr<Hop> hop) : hop_(std::move(hop)) {}
    HopEvent(HopEvent&&) noexcept = default;
    HopEvent(const HopEvent&) = delete;
    HopEvent& operator=(const HopEvent&) = delete;
    HopEvent& operator=(HopEvent&&) = delete;
    ~HopEvent() {
        if (!hop_)
            return;
        Gate& g = gate();
        if (queueingUnderLock) {
            drop(g);
            return;
        }
        std::lock_guard lock(g.mutex);
        drop(g);
    }

    void operator()() {
        const std::shared_ptr<Hop> hop = std::move(hop_);
        Gate& g = gate();
        std::unique_lock lock(g.mutex);
        if (unqueue(g, hop))
            runQueued(g, lock, hop);
    }

private:
    void drop(Gate& g) {
        if (unqueue(g, hop_)) {
            hop_->state = Hop::State::dropped;
            g.changed.notify_all();
        }
    }

    std::shared_ptr<Hop> hop_;
};

} // namespace

MainThreadGate::MainThreadGate(QCoreApplication& application) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    g.application = &application;
    g.mainThread = std::this_thread::get_id();
    g.everOpened = true;
}

void MainThreadGate::close() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.application == nullptr)
        return;
    g.application = nullptr;
    for (const auto& hop : g.pending)
        hop->state = Hop::State::dropped;
    g.pending.clear();
    g.changed.notify_all();
}

namespace mainThread {

bool run(const std::function<void()>& body) {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    const bool onMain = g.everOpened && std::this_thread::get_id() == g.mainThread;
    if (onMain || (!g.everOpened && QCoreApplication::instance() == nullptr)) {
        lock.unlock();
        body();
        return true;
    }
    if (g.application == nullptr)
        return false;
    auto hop = std::make_shared<Hop>(Hop{&body});
    g.pending.push_back(hop);
    // Queued while the lock keeps the gate open, so the application is there.
    {
        [[maybe_unused]] handOff::Queueing queueing;
        queueingUnderLock = true;
        try {
            // One hop per event: hops that keep coming cannot crowd out the
            // application's other events.
            QMetaObject::invokeMethod(g.application, HopEvent(hop), Qt::QueuedConnection);
        } catch (...) {
            // Not queued: the event that carried it has dropped it.
        }
        queueingUnderLock = false;
    }
    g.changed.notify_all();
    g.changed.wait(lock, [&] { return hop->state == Hop::State::ran || hop->state == Hop::State::dropped; });
    return hop->state == Hop::State::ran;
}

void serveHopsUntil(const std::function<bool()>& done) {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    for (;;) {
        if (g.application != nullptr && std::this_thread::get_id() == g.mainThread)
            while (runOnePending(g, lock)) {
            }
        if (done())
            return;
        g.changed.wait(lock);
    }
}

void wakeHopServer() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    g.changed.notify_all();
}

} // namespace mainThread

} // namespace lumarest
