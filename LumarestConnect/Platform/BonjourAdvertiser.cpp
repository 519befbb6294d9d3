#include "LumarestConnect/Platform/BonjourAdvertiser.hpp"

#include "Transport/AvahiConnection.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <utility>

namespace lumarest {

namespace {
// Alternative names grow "#2", "#3", ...; give up rather than loop forever.
constexpr int maxNameAttempts = 100;
} // namespace

// The group is touched by Avahi's thread while the connection runs, and by
// the owner's thread only after it has stopped.
struct BonjourAdvertiser::Session {
    std::string name;
    std::uint16_t port = 0;
    AvahiEntryGroup* group = nullptr;
    AvahiConnection connection; // destroyed first, once the group is freed

    Session(std::string name, std::uint16_t port)
        : name(std::move(name)), port(port),
          connection([this](AvahiClient* client, AvahiClientState state) { clientChanged(client, state); }) {}

    ~Session() {
        connection.stop();
        // Freeing the group tells the daemon to withdraw the records at once.
        freeGroup();
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void freeGroup() {
        if (group != nullptr) {
            avahi_entry_group_free(group);
            group = nullptr;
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

    void clientChanged(AvahiClient* client, AvahiClientState state) {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: addService(client); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon is renaming the host; publish again once it runs.
            if (group != nullptr) {
                avahi_entry_group_reset(group);
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
        case AVAHI_CLIENT_FAILURE:
            // The daemon (or the bus) went away and took the group with it;
            // a new one is made when it runs again.
            freeGroup();
            break;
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
    auto session = std::make_unique<Session>(name_, port_);
    if (session->connection.start()) {
        session_ = std::move(session);
    }
}

void BonjourAdvertiser::stop() { session_.reset(); }

} // namespace lumarest
