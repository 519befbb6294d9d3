#pragma once

// Runs work on the Qt main thread: onMainThread() hands back its result,
// directly when already there (or when there is no application object),
// otherwise by a blocking hop; postToMainThread() queues it and returns at
// once. The main thread never waits on the threads that call these, so the
// hop cannot deadlock. A hop whose work never runs (the event loop ended
// before it was delivered, as when a device asks during shutdown) ends with
// the caller's answer for "unavailable".

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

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

// Qt orders a hop's two sides with futexes that ThreadSanitizer cannot see in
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

// Runs body on the thread of `context` and waits until it has run, or until
// Qt dropped it unrun (its event loop is gone).
template <typename Body> void blockingHop(QObject* context, Body& body) {
    const int token = 0;
    release(&token);
    {
        [[maybe_unused]] Queueing queueing;
        QMetaObject::invokeMethod(
            context,
            [&] {
                acquire(&token);
                body();
                release(&token);
            },
            Qt::BlockingQueuedConnection);
    }
    acquire(&token);
}
} // namespace handOff

template <typename F> void onMainThread(F&& work) {
    static_assert(std::is_void_v<std::invoke_result_t<F&>>, "work with a result needs an unavailable answer");
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    auto body = [&] { work(); };
    handOff::blockingHop(app, body);
}

// The work's result, or `unavailable` when the work never ran.
template <typename F>
auto onMainThread(F&& work, std::type_identity_t<std::invoke_result_t<F&>> unavailable) -> std::invoke_result_t<F&> {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread())
        return work();
    std::optional<std::invoke_result_t<F&>> result;
    auto body = [&] { result.emplace(work()); };
    handOff::blockingHop(app, body);
    return result ? std::move(*result) : std::move(unavailable);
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
