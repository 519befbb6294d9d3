#include "Transport/BonjourDiscoveryService.hpp"

#include "Support/Text.hpp"
#include "Transport/AvahiConnection.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace lumarest {

namespace {
constexpr std::string_view localDomain = "local.";
constexpr std::string_view idSeparator = "|";

std::string replacingAll(std::string text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}
} // namespace

struct BonjourDiscoveryService::State {
    std::mutex lock; // guards the fields below
    std::map<std::string, DiscoveredMac> discovered;
    UpdateCallback onUpdate;
    // Counts starts and stops, so results of a browsing that has been
    // stopped but not yet torn down are ignored.
    std::uint64_t generation = 0;
};

// The background thread with its client and the two browsers. The browsers
// are touched only on that thread, or by the owner after it has stopped.
struct BonjourDiscoveryService::Browsing {
    // One result as the browser sees it: the same service on several
    // interfaces or protocols is one result.
    struct Result {
        std::string name;
        std::string type;
        std::string domain;
        int instances = 0;
    };

    struct Browser {
        Browsing* owner = nullptr;
        const char* type = nullptr;
        AvahiServiceBrowser* browser = nullptr;
        std::vector<Result> results; // the current set, in arrival order
    };

    std::weak_ptr<State> state;
    std::uint64_t generation = 0;
    Browser rfbBrowser;
    Browser connectBrowser;
    AvahiConnection queue; // destroyed first, once the browsers are freed

    Browsing(std::weak_ptr<State> state, std::uint64_t generation)
        : state(std::move(state)), generation(generation), rfbBrowser{this, rfbServiceType, nullptr, {}},
          connectBrowser{this, connectServiceType, nullptr, {}},
          queue([this](AvahiClient* client, AvahiClientState clientState) { clientChanged(client, clientState); }) {}

    ~Browsing() {
        queue.stop();
        freeBrowsers();
    }

    Browsing(const Browsing&) = delete;
    Browsing& operator=(const Browsing&) = delete;

    void clientChanged(AvahiClient* client, AvahiClientState clientState) {
        switch (clientState) {
        case AVAHI_CLIENT_S_RUNNING:
            // Also after the daemon came back: the old browsers died with it.
            freeBrowsers();
            startBrowser(client, rfbBrowser);
            startBrowser(client, connectBrowser);
            break;
        case AVAHI_CLIENT_CONNECTING:
        case AVAHI_CLIENT_FAILURE: freeBrowsers(); break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION: break;
        }
    }

    void freeBrowsers() {
        for (Browser* browser : {&rfbBrowser, &connectBrowser}) {
            if (browser->browser != nullptr) {
                avahi_service_browser_free(browser->browser);
                browser->browser = nullptr;
            }
            browser->results.clear();
        }
    }

    static void startBrowser(AvahiClient* runningClient, Browser& browser) {
        browser.browser =
            avahi_service_browser_new(runningClient, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, browser.type, browseDomain,
                                      static_cast<AvahiLookupFlags>(0), &Browsing::browserEvent, &browser);
    }

    static void browserEvent(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                             const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                             void* context) {
        auto& browser = *static_cast<Browser*>(context);
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) {
            return;
        }
        if (name == nullptr || type == nullptr || domain == nullptr) {
            return;
        }
        auto found = std::find_if(browser.results.begin(), browser.results.end(), [&](const Result& result) {
            return result.name == name && result.type == type && result.domain == domain;
        });
        if (event == AVAHI_BROWSER_NEW) {
            if (found != browser.results.end()) {
                ++found->instances;
                return;
            }
            browser.results.push_back(Result{name, type, domain, 1});
        } else {
            if (found == browser.results.end() || --found->instances > 0) {
                return;
            }
            browser.results.erase(found);
        }
        browser.owner->handleResults(browser);
    }

    // Every result of the browser's current set, one after the other, each
    // followed by a call with the whole list.
    void handleResults(const Browser& browser) {
        const std::vector<Result> results = browser.results; // the callback may stop us
        for (const Result& result : results) {
            const std::shared_ptr<State> shared = state.lock();
            if (!shared) {
                return;
            }
            // Avahi reports domains without the final dot.
            const std::string domain = result.domain.ends_with('.') ? result.domain : result.domain + ".";
            DiscoveredMac mac = makeDiscoveredMac(browser.type, result.type, result.name, domain);
            std::vector<DiscoveredMac> list;
            UpdateCallback onUpdate;
            {
                std::lock_guard<std::mutex> hold(shared->lock);
                if (shared->generation != generation) {
                    return;
                }
                std::string id = mac.id;
                shared->discovered.insert_or_assign(std::move(id), std::move(mac));
                list.reserve(shared->discovered.size());
                for (const auto& entry : shared->discovered) {
                    list.push_back(entry.second);
                }
                onUpdate = shared->onUpdate;
            }
            std::sort(list.begin(), list.end(), [](const DiscoveredMac& a, const DiscoveredMac& b) {
                return text::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
            });
            if (onUpdate) {
                onUpdate(list);
            }
        }
    }
};

BonjourDiscoveryService::BonjourDiscoveryService() : state_(std::make_shared<State>()) {}

BonjourDiscoveryService::~BonjourDiscoveryService() { stop(); }

DiscoveredMac BonjourDiscoveryService::makeDiscoveredMac(std::string_view browserType, std::string_view reportedType,
                                                         std::string_view name, std::string_view domain) {
    std::string host = replacingAll(std::string(name), " ", "-");
    host = replacingAll(std::move(host), "\u2019", "");
    host = replacingAll(std::move(host), "'", "");
    if (domain == localDomain) {
        host += ".local";
    } else {
        host += ".";
        host += domain;
    }
    const bool isConnect = browserType == connectServiceType;
    return DiscoveredMac{std::string(reportedType) + std::string(idSeparator) + std::string(name), std::string(name),
                         std::move(host), isConnect ? connectPort : rfbPort, std::string(browserType)};
}

void BonjourDiscoveryService::start(UpdateCallback onUpdate) {
    stop();
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->onUpdate = std::move(onUpdate);
        state_->discovered.clear();
        generation = ++state_->generation;
    }
    // In place before the thread starts: its first callback may call stop().
    browsing_ = std::make_unique<Browsing>(state_, generation);
    if (!browsing_->queue.start()) {
        browsing_.reset(); // no thread was started
    }
}

void BonjourDiscoveryService::stop() {
    if (browsing_ != nullptr) {
        if (browsing_->queue.onPollThread()) {
            // Called from our own callback: the thread cannot wait for itself,
            // so another one tears the browsing down once the callback returns.
            std::thread([retired = std::move(browsing_)]() mutable { retired.reset(); }).detach();
        } else {
            browsing_.reset();
        }
    }
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->onUpdate = nullptr;
    ++state_->generation;
}

} // namespace lumarest
