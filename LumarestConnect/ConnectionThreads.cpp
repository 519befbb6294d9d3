#include "LumarestConnect/ConnectionThreads.hpp"

#include "LumarestConnect/MainThread.hpp"

#include <utility>

namespace lumarest {

bool ConnectionThreads::start(std::function<void(std::stop_token)> body) {
    reapFinished();
    std::lock_guard lock(mutex_);
    if (stopping_)
        return false;
    const std::uint64_t id = nextId_++;
    // Made under the lock: the thread files itself as finished only after it is listed and counted.
    threads_.emplace(id, std::thread([this, id, body = std::move(body), stop = stops_.get_token()] {
                         body(stop);
                         {
                             std::lock_guard done(mutex_);
                             if (auto entry = threads_.find(id); entry != threads_.end()) {
                                 finished_.push_back(std::move(entry->second));
                                 threads_.erase(entry);
                             }
                             --running_;
                         }
                         mainThread::wakeHopServer();
                     }));
    ++running_;
    return true;
}

// Threads whose bodies have returned: joining them waits only for their exit.
void ConnectionThreads::reapFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        finished.swap(finished_);
    }
    for (auto& thread : finished)
        thread.join();
}

void ConnectionThreads::stopAndJoin() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stops_.request_stop();
    mainThread::serveHopsUntil([this] { return running_.load() == 0; });
    reapFinished();
}

} // namespace lumarest
