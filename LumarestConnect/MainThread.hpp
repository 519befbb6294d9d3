#pragma once

// Runs work on the Qt main thread: onMainThread() hands back its result,
// directly when already there, otherwise by a blocking hop through the
// MainThreadGate; postToMainThread() queues it and returns at once. The main
// thread never waits on the threads that call these except through
// mainThread::serveHopsUntil(), which serves their hops meanwhile, so a hop
// cannot deadlock. A hop whose work never runs (the gate closed first, as
// when a device asks during shutdown) ends with the caller's answer for
// "unavailable".

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define LUMAREST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMAREST_TSAN 1
#endif
#endif

#ifdef LUMAREST_TSAN
extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}
#endif

namespace lumarest {

// Qt orders a queued call's two sides with futexes that ThreadSanitizer cannot see in
// a Qt built without it; these marks tell it that order, so it reports no
// races that cannot happen. They compile to nothing in other builds.
namespace handOff {
#ifdef LUMAREST_TSAN
inline void release(const void* token) { __tsan_release(const_cast<void*>(token)); }
inline void acquire(const void* token) { __tsan_acquire(const_cast<void*>(token)); }
// Qt's copy of the work is written before Qt queues it, after release():
// the side that queues keeps those writes out of the record.
struct Queueing {
    Queueing() { __tsan_ignore_thread_begin(); }
    ~Queueing() { __tsan_ignore_thread_end(); }
    Queueing(const Queueing&) = delete;
    Queueing& operator=(const Queueing&) = delete;
};
#else
inline void release(const void*) {}
inline void acquire(const void*) {}
struct Queueing {};
#endif

} // namespace handOff

// Open while the application object exists: made by its owner right after
// creating it, on its thread, and closed (at the latest by the destructor)
// before the object goes. Closing drops the hops still waiting, which then
// answer "unavailable"; so does every hop made while it is closed. The gate
// is checked and a hop queued under one lock, so no hop reaches an
// application that is being destroyed.
class MainThreadGate {
public:
    explicit MainThreadGate(QCoreApplication& application);
    ~MainThreadGate() { close(); }
    MainThreadGate(const MainThreadGate&) = delete;
    MainThreadGate& operator=(const MainThreadGate&) = delete;
    void close();
};

namespace mainThread {
// Runs body on the main thread and waits for it: directly when already
// there, or when no gate was ever opened and there is no application object;
// false when it cannot run (the gate is closed) or was dropped unrun.
bool run(const std::function<void()>& body);
// On the main thread: runs the hops that other threads queue until `done`
// holds (so threads that hop can be waited for there); elsewhere only waits.
// `done` is checked under the hops' lock: it must take no lock of its own.
void serveHopsUntil(const std::function<bool()>& done);
// Makes serveHopsUntil() look at its condition again.
void wakeHopServer();
} // namespace mainThread

template <typename F> void onMainThread(F&& work) {
    static_assert(std::is_void_v<std::invoke_result_t<F&>>, "work with a result needs an unavailable answer");
    mainThread::run([&] { work(); });
}

// The work's result, or `unavailable` when the work never ran.
template <typename F>
auto onMainThread(F&& work, std::type_identity_t<std::invoke_result_t<F&>> unavailable) -> std::invoke_result_t<F&> {
    std::optional<std::invoke_result_t<F&>> result;
    if (!mainThread::run([&] { result.emplace(work()); }) || !result)
        return unavailable;
    return std::move(*result);
}

// Queues work on the thread of `context`, an object of the main thread; Qt
// drops it if the object is gone before it runs.
template <typename F> void postToMainThread(QObject* context, F work) {
    handOff::release(context);
    [[maybe_unused]] handOff::Queueing queueing;
    QMetaObject::invokeMethod(
        context,
        [context, work = std::move(work)]() mutable {
            handOff::acquire(context);
            work();
        },
        Qt::QueuedConnection);
}

} // namespace lumarest
