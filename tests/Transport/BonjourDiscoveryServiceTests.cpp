#include "Transport/BonjourDiscoveryService.hpp"

#include "Support/Text.hpp"
#include "TestSupport/AvahiNamespace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace lumarest;
using namespace lumarest::fixture;
using namespace std::chrono_literals;

namespace {

using List = std::vector<DiscoveredMac>;

const char* const rfb = BonjourDiscoveryService::rfbServiceType;
const char* const connect = BonjourDiscoveryService::connectServiceType;
const std::string studio = "Studio\u2019s MacBook Pro";

// Every list the callback received, in order.
class Calls {
public:
    // alsoDo runs first, so a test that sees the call sees what it did.
    BonjourDiscoveryService::UpdateCallback callback(std::function<void()> alsoDo = {}) {
        return [this, alsoDo](const List& list) {
            if (alsoDo) {
                alsoDo();
            }
            {
                std::lock_guard<std::mutex> hold(mutex_);
                lists_.push_back(list);
            }
            changed_.notify_all();
        };
    }

    std::vector<List> lists() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lists_;
    }

    bool waitFor(const std::function<bool(const std::vector<List>&)>& condition, std::chrono::seconds deadline = 30s) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, deadline, [&] { return condition(lists_); });
    }

    bool lastHas(const std::string& name) {
        return waitFor([&](const std::vector<List>& lists) {
            return !lists.empty() && std::any_of(lists.back().begin(), lists.back().end(),
                                                 [&](const DiscoveredMac& mac) { return mac.name == name; });
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<List> lists_;
};

// Clients in this program reach the namespace's bus (or, between namespaces, none).
void useNamespaceBus() { setenv("DBUS_SYSTEM_BUS_ADDRESS", AvahiNamespace::busAddress().c_str(), 1); }

bool isSortedByName(const List& list) {
    for (std::size_t i = 1; i < list.size(); ++i) {
        if (text::localizedCaseInsensitiveCompare(list[i - 1].name, list[i].name) > 0) {
            return false;
        }
    }
    return true;
}

class BonjourDiscovery : public AvahiNamespaceTest {
protected:
    void SetUp() override {
        useNamespaceBus();
        AvahiNamespaceTest::SetUp();
    }

    void publish(ChildProcess& publisher, const std::string& name, const char* type, std::uint16_t port) {
        ASSERT_TRUE(avahi.publish(publisher, name, type, port)) << publisher.output();
    }
};

class BonjourDiscoveryWithoutDaemon : public BonjourDiscovery {
protected:
    bool startsDaemon() const override { return false; }
};

// Browsing starts before there is a bus: the first client fails.
class BonjourDiscoveryBeforeTheBus : public BonjourDiscovery {
protected:
    void SetUp() override {
        useNamespaceBus();
        service.start(calls.callback());
        // Time for a first try without a bus; one that comes later still
        // has to find the daemon.
        std::this_thread::sleep_for(300ms);
        BonjourDiscovery::SetUp();
    }

    Calls calls;
    BonjourDiscoveryService service;
};

} // namespace

TEST(BonjourDiscoveryService, DerivesTheEntryFromABrowseResult) {
    struct Case {
        const char* browserType;
        std::string name;
        const char* domain;
        std::string host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {rfb, studio, "local.", "Studios-MacBook-Pro.local", 5900},
        {connect, studio, "local.", "Studios-MacBook-Pro.local", 5940},
        {rfb, "Lab's Mac", "local.", "Labs-Mac.local", 5900},
        // Case and diacritics stay; every blank becomes a dash.
        {rfb, "Café  Ünter\u2019s 'Mac'", "local.", "Café--Ünters-Mac.local", 5900},
        // Another domain is appended as reported, a final dot included.
        {connect, "Lab's Mac", "example.com.", "Labs-Mac.example.com.", 5940},
        {rfb, "Lab Mac", "local", "Lab-Mac.local", 5900},
    };
    for (const Case& c : cases) {
        const DiscoveredMac mac =
            BonjourDiscoveryService::makeDiscoveredMac(c.browserType, c.browserType, c.name, c.domain);
        EXPECT_EQ(mac,
                  (DiscoveredMac{std::string(c.browserType) + "|" + c.name, c.name, c.host, c.port, c.browserType}))
            << c.name << " in " << c.domain;
    }
    // The id carries the type as reported, the port follows the browser's type.
    const DiscoveredMac mac = BonjourDiscoveryService::makeDiscoveredMac(connect, "_lumarest._tcp.", "Mac", "local.");
    EXPECT_EQ(mac.id, "_lumarest._tcp.|Mac");
    EXPECT_EQ(mac.port, 5940);
}

TEST(BonjourDiscoveryService, WithoutABusNothingArrivesAndStopReturns) {
    useNamespaceBus(); // no bus listens there outside a namespace test
    Calls calls;
    BonjourDiscoveryService service;
    service.start(calls.callback());
    service.start(calls.callback());
    std::this_thread::sleep_for(300ms); // a chance for a call that must not come
    service.stop();
    service.stop();
    EXPECT_TRUE(calls.lists().empty());
    BonjourDiscoveryService neverStarted;
}

TEST_F(BonjourDiscoveryBeforeTheBus, BrowsesOnceTheBusAndTheDaemonCome) {
    ChildProcess publisher;
    publish(publisher, "Late Mac", rfb, 5901);
    EXPECT_TRUE(calls.lastHas("Late Mac"));
}

TEST_F(BonjourDiscovery, ListsBothTypesSortedOneCallPerResult) {
    ChildProcess publishers[5];
    publish(publishers[0], studio, rfb, 5999);
    publish(publishers[1], studio, connect, 6001);
    publish(publishers[2], "Lab's Mac", rfb, 5901);
    publish(publishers[3], "alpha", connect, 6002);
    publish(publishers[4], "Beta", rfb, 5902);

    Calls calls;
    BonjourDiscoveryService service;
    service.start(calls.callback());
    ASSERT_TRUE(calls.waitFor([](const std::vector<List>& lists) {
        return !lists.empty() && lists.back().size() == 5;
    })) << calls.lists().size()
        << " calls";
    std::this_thread::sleep_for(1s); // nothing more may come
    service.stop();

    const std::vector<List> lists = calls.lists();
    // Each browser hands over its whole set on every change: 1+2+3 calls for
    // the three RFB services, 1+2 for the two companion services.
    EXPECT_EQ(lists.size(), 9U);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        EXPECT_TRUE(isSortedByName(lists[i])) << "call " << i;
        EXPECT_LE(i == 0 ? 1 : lists[i - 1].size(), lists[i].size()) << "call " << i;
    }
    const List& last = lists.back();
    ASSERT_EQ(last.size(), 5U);
    EXPECT_EQ(last[0], (DiscoveredMac{"_lumarest._tcp|alpha", "alpha", "alpha.local", 5940, connect}));
    EXPECT_EQ(last[1], (DiscoveredMac{"_rfb._tcp|Beta", "Beta", "Beta.local", 5900, rfb}));
    EXPECT_EQ(last[2], (DiscoveredMac{"_rfb._tcp|Lab's Mac", "Lab's Mac", "Labs-Mac.local", 5900, rfb}));
    // The same Mac twice, once per service; equal names keep no particular order.
    const std::vector<DiscoveredMac> studioEntries{last[3], last[4]};
    const DiscoveredMac studioRfb{"_rfb._tcp|" + studio, studio, "Studios-MacBook-Pro.local", 5900, rfb};
    const DiscoveredMac studioConnect{"_lumarest._tcp|" + studio, studio, "Studios-MacBook-Pro.local", 5940, connect};
    EXPECT_TRUE(std::find(studioEntries.begin(), studioEntries.end(), studioRfb) != studioEntries.end());
    EXPECT_TRUE(std::find(studioEntries.begin(), studioEntries.end(), studioConnect) != studioEntries.end());
}

TEST_F(BonjourDiscovery, StopEndsTheCallbacksAndANewStartBeginsEmpty) {
    ChildProcess alpha;
    ChildProcess beta;
    ChildProcess gamma;
    publish(alpha, "alpha", connect, 6001);
    BonjourDiscoveryService service;

    // A callback that stops the service from its own thread neither blocks
    // nor gets another call.
    Calls stoppedInside;
    service.start(stoppedInside.callback([&service] { service.stop(); }));
    ASSERT_TRUE(stoppedInside.lastHas("alpha"));
    publish(beta, "Beta", rfb, 5901);

    Calls restarted;
    service.start(restarted.callback());
    ASSERT_TRUE(restarted.lastHas("Beta"));
    ASSERT_TRUE(restarted.lastHas("alpha"));
    EXPECT_EQ(restarted.lists().front().size(), 1U);
    service.stop();
    const std::size_t callsAtStop = restarted.lists().size();

    publish(gamma, "Gamma", rfb, 5902);
    std::this_thread::sleep_for(2s); // a chance for calls that must not come
    EXPECT_EQ(stoppedInside.lists().size(), 1U);
    EXPECT_EQ(restarted.lists().size(), callsAtStop);
}

TEST_F(BonjourDiscoveryWithoutDaemon, FindsServicesOnceTheDaemonComesAndAfterItRestarts) {
    Calls calls;
    BonjourDiscoveryService service;
    service.start(calls.callback());

    ASSERT_TRUE(avahi.startDaemon()) << avahi.daemonLog();
    ChildProcess early;
    publish(early, "Early Mac", rfb, 5901);
    EXPECT_TRUE(calls.lastHas("Early Mac"));

    avahi.stopDaemon();
    ASSERT_TRUE(avahi.startDaemon()) << avahi.daemonLog();
    ChildProcess late;
    publish(late, "Late Mac", connect, 6001);
    EXPECT_TRUE(calls.lastHas("Late Mac"));
    EXPECT_TRUE(calls.lastHas("Early Mac")); // still listed
    service.stop();
}
