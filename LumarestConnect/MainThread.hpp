#pragma once

// Runs work on the Qt main thread and hands back its result: directly when
// already there (or when there is no application object), otherwise by a
// blocking hop. The main thread never waits on the threads that call this, so
// the hop cannot deadlock.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <optional>
#include <type_traits>

namespace lumarest {

template <typename F> auto onMainThread(F&& work) -> std::invoke_result_t<F&> {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread())
        return work();
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(
            app, [&] { work(); }, Qt::BlockingQueuedConnection);
    } else {
        std::optional<Result> result;
        QMetaObject::invokeMethod(
            app, [&] { result.emplace(work()); }, Qt::BlockingQueuedConnection);
        return std::move(*result);
    }
}

} // namespace lumarest
