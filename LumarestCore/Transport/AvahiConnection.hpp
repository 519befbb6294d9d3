#pragma once

// An Avahi client on a threaded poll that lives through daemon restarts: the
// client waits for a daemon that is not there yet (or has gone) instead of
// failing, and one that fails all the same (the system bus went away) is
// replaced after a short delay. The owner sees only the state changes.
//
// The client is made on the poll's thread, so start() never waits for D-Bus.
// The handler runs on that thread; objects it makes on the client (browsers,
// entry groups) belong to the owner, who frees them after stop() and before
// the connection is destroyed.

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <functional>
#include <thread>

namespace lumarest {

class AvahiConnection {
public:
    // Called with the client and its new state. S_RUNNING: the daemon is
    // (again) there and objects can be made; CONNECTING or FAILURE: the
    // daemon or the bus is gone and so are the objects made on the client.
    using StateHandler = std::function<void(AvahiClient* client, AvahiClientState state)>;

    explicit AvahiConnection(StateHandler handler);
    // Stops the thread and frees the client.
    ~AvahiConnection();
    AvahiConnection(const AvahiConnection&) = delete;
    AvahiConnection& operator=(const AvahiConnection&) = delete;

    // Starts the thread; false when Avahi could not make one.
    bool start();
    // Waits for a handler call in progress to return and ends the thread.
    // Not from the thread itself.
    void stop();
    bool onPollThread() const { return pollThread_.load() == std::this_thread::get_id(); }

private:
    const AvahiPoll* api() const;
    void scheduleConnect(unsigned delayMilliseconds);
    static void connectDue(AvahiTimeout* timeout, void* context);
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context);

    StateHandler handler_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiTimeout* connect_ = nullptr;
    std::atomic<std::thread::id> pollThread_{};
};

} // namespace lumarest
