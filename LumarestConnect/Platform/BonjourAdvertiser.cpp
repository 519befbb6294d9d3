#include "LumarestConnect/Platform/BonjourAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

namespace lumarest {

namespace {
// Alternative names grow "#2", "#3", ...; give up rather than loop forever.
constexpr int maxNameAttempts = 100;
} // namespace

// Everything below is touched by Avahi's thread between start and stop of the
// poll, and by the owner's thread only while that thread is not running.
struct BonjourAdvertiser::Session {
    std::string name;
    std::uint16_t port = 0;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    ~Session() {
        if (poll != nullptr) {
            avahi_threaded_poll_stop(poll);
        }
        // Freeing the group tells the daemon to withdraw the records at once.
        if (group != nullptr) {
            avahi_entry_group_free(group);
        }
        if (client != nullptr) {
            avahi_client_free(client);
        }
        if (poll != nullptr) {
            avahi_threaded_poll_free(poll);
        }
    }

    void takeAlternativeName() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        if (alternative != nullptr) {
            name = alternative;
            avahi_free(alternative);
        }
    }

    // (Re)registers the service on a running client.
    void addService(AvahiClient* runningClient) {
        if (group == nullptr) {
            group = avahi_entry_group_new(runningClient, &Session::groupChanged, this);
            if (group == nullptr) {
                return;
            }
        }
        avahi_entry_group_reset(group);
        for (int attempt = 0; attempt < maxNameAttempts; ++attempt) {
            const int result = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                             static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                             serviceType, serviceDomain, nullptr, port, nullptr);
            if (result == AVAHI_ERR_COLLISION) {
                takeAlternativeName();
                avahi_entry_group_reset(group);
                continue;
            }
            if (result == AVAHI_OK) {
                avahi_entry_group_commit(group);
            }
            return;
        }
    }

    static void clientChanged(AvahiClient* changed, AvahiClientState state, void* context) {
        auto* self = static_cast<Session*>(context);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: self->addService(changed); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon is renaming the host; publish again once it runs.
            if (self->group != nullptr) {
                avahi_entry_group_reset(self->group);
            }
            break;
        case AVAHI_CLIENT_FAILURE:
        case AVAHI_CLIENT_CONNECTING: break;
        }
    }

    static void groupChanged(AvahiEntryGroup* changed, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<Session*>(context);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another host took the name after we published it.
            self->takeAlternativeName();
            self->addService(avahi_entry_group_get_client(changed));
        }
    }
};

BonjourAdvertiser::BonjourAdvertiser(std::string name, std::uint16_t port) : name_(std::move(name)), port_(port) {}

BonjourAdvertiser::~BonjourAdvertiser() { stop(); }

void BonjourAdvertiser::publish() {
    stop();
    auto session = std::make_unique<Session>();
    session->name = name_;
    session->port = port_;
    session->poll = avahi_threaded_poll_new();
    if (session->poll == nullptr) {
        return;
    }
    // The first state callbacks run inside avahi_client_new, on this thread,
    // before Avahi's thread starts.
    int error = 0;
    session->client = avahi_client_new(avahi_threaded_poll_get(session->poll), static_cast<AvahiClientFlags>(0),
                                       &Session::clientChanged, session.get(), &error);
    if (session->client == nullptr || avahi_threaded_poll_start(session->poll) < 0) {
        return;
    }
    session_ = std::move(session);
}

void BonjourAdvertiser::stop() { session_.reset(); }

} // namespace lumarest
