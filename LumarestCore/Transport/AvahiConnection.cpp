#include "Transport/AvahiConnection.hpp"

#include <avahi-common/timeval.h>

#include <utility>

namespace lumarest {

namespace {
// How long to wait before making a new client after the old one failed.
constexpr unsigned reconnectDelayMilliseconds = 2000;
} // namespace

AvahiConnection::AvahiConnection(StateHandler handler) : handler_(std::move(handler)) {}

AvahiConnection::~AvahiConnection() {
    if (poll_ == nullptr) {
        return;
    }
    stop();
    if (connect_ != nullptr) {
        api()->timeout_free(connect_);
    }
    if (client_ != nullptr) {
        avahi_client_free(client_);
    }
    avahi_threaded_poll_free(poll_);
}

const AvahiPoll* AvahiConnection::api() const { return avahi_threaded_poll_get(poll_); }

bool AvahiConnection::start() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
        return false;
    }
    connect_ = api()->timeout_new(api(), nullptr, &AvahiConnection::connectDue, this);
    if (connect_ == nullptr) {
        return false;
    }
    scheduleConnect(0);
    return avahi_threaded_poll_start(poll_) == 0;
}

void AvahiConnection::stop() {
    if (poll_ != nullptr) {
        avahi_threaded_poll_stop(poll_); // nothing when the thread is not running
    }
}

void AvahiConnection::scheduleConnect(unsigned delayMilliseconds) {
    timeval when{};
    api()->timeout_update(connect_, avahi_elapse_time(&when, delayMilliseconds, 0));
}

void AvahiConnection::connectDue(AvahiTimeout*, void* context) {
    auto* self = static_cast<AvahiConnection*>(context);
    self->pollThread_ = std::this_thread::get_id();
    self->api()->timeout_update(self->connect_, nullptr);
    if (self->client_ != nullptr) {
        avahi_client_free(self->client_);
        self->client_ = nullptr;
    }
    // NO_FAIL: a daemon that is missing or restarting leaves the client in
    // CONNECTING until it is back, instead of failing.
    int error = 0;
    self->client_ = avahi_client_new(self->api(), AVAHI_CLIENT_NO_FAIL, &AvahiConnection::clientChanged, self, &error);
    if (self->client_ == nullptr) {
        self->scheduleConnect(reconnectDelayMilliseconds);
    }
}

void AvahiConnection::clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiConnection*>(context);
    self->handler_(client, state);
    if (state == AVAHI_CLIENT_FAILURE) {
        // A client cannot be freed inside its own callback; a new one comes shortly.
        self->scheduleConnect(reconnectDelayMilliseconds);
    }
}

} // namespace lumarest
