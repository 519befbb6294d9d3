#include "LumarestConnect/MainThread.hpp"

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

// Runs the oldest queued hop, the lock released while it runs; false when none is queued.
bool runOnePending(Gate& g, std::unique_lock<std::mutex>& lock) {
    if (g.pending.empty())
        return false;
    {
        const std::shared_ptr<Hop> hop = std::move(g.pending.front());
        g.pending.pop_front();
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
    return true;
}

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
        QMetaObject::invokeMethod(
            g.application,
            // One hop per event: hops that keep coming cannot crowd out the
            // application's other events.
            [] {
                Gate& served = gate();
                std::unique_lock serving(served.mutex);
                runOnePending(served, serving);
            },
            Qt::QueuedConnection);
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
