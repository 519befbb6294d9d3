#include "LumarestConnect/Platform/BonjourAdvertiser.hpp"

#include "TestSupport/AvahiNamespace.hpp"
#include "TestSupport/ChildHelper.hpp"
#include "TestSupport/PrivateSystemBus.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace lumarest;
using namespace lumarest::testing;
using namespace lumarest::fixture;

namespace {

constexpr const char* advertiseRole = "bonjour-advertise";

// Runs inside the test's network namespace. Arguments are name/port pairs;
// each is published, then every input line names an advertiser to stop, and
// the end of input destroys the rest.
int advertiseHelper(int argc, char** argv) {
    std::vector<std::unique_ptr<BonjourAdvertiser>> advertisers;
    for (int i = 1; i + 1 < argc; i += 2) {
        advertisers.push_back(
            std::make_unique<BonjourAdvertiser>(argv[i], static_cast<std::uint16_t>(std::stoi(argv[i + 1]))));
        advertisers.back()->publish();
    }
    std::printf("published\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::size_t index = std::stoul(line);
        if (index < advertisers.size()) {
            advertisers[index]->stop();
        }
        std::printf("stopped %zu\n", index);
        std::fflush(stdout);
    }
    advertisers.clear();
    return 0;
}

const bool advertiseRoleRegistered = registerChildHelper(advertiseRole, advertiseHelper);

// The advertisers run in a helper process: this process's D-Bus library keeps
// the first system bus it is given, which other tests here point elsewhere.
class BonjourAdvertising : public AvahiNamespaceTest {
protected:
    void startHelper(const std::vector<std::string>& namesAndPorts) {
        std::vector<std::string> command{QCoreApplication::applicationFilePath().toStdString()};
        command.insert(command.end(), namesAndPorts.begin(), namesAndPorts.end());
        std::vector<std::string> environment = AvahiNamespace::environment();
        environment.push_back(std::string(childHelperVariable) + "=" + advertiseRole);
        ASSERT_TRUE(helper.start(avahi.inNamespace(command), environment));
        ASSERT_TRUE(helper.waitForOutput("published\n")) << helper.output();
    }

    bool browseShows(const AvahiNamespace::Services& expected) {
        return waitUntil([&] { return avahi.browse(BonjourAdvertiser::serviceType) == expected; },
                         std::chrono::seconds(30));
    }

    ChildProcess helper;
};

} // namespace

TEST_F(BonjourAdvertising, PublishesRenamesOnCollisionAndWithdraws) {
    // Both advertisers ask for the same name; whichever reaches the daemon
    // second takes the alternative.
    startHelper({"Lumarest Test", "5940", "Lumarest Test", "6001"});
    AvahiNamespace::Services both;
    EXPECT_TRUE(waitUntil(
        [&] {
            both = avahi.browse(BonjourAdvertiser::serviceType);
            return both.size() == 2;
        },
        std::chrono::seconds(30)));
    std::set<std::string> names;
    std::set<int> ports;
    for (const auto& [name, port] : both) {
        names.insert(name);
        ports.insert(port);
    }
    EXPECT_EQ(names, (std::set<std::string>{"Lumarest Test", "Lumarest Test #2"}));
    EXPECT_EQ(ports, (std::set<int>{5940, 6001}));

    helper.write("0\n");
    EXPECT_TRUE(helper.waitForOutput("stopped 0\n")) << helper.output();
    AvahiNamespace::Services second;
    std::copy_if(both.begin(), both.end(), std::inserter(second, second.end()),
                 [](const auto& service) { return service.second == 6001; });
    EXPECT_TRUE(browseShows(second));

    helper.closeInput();
    EXPECT_EQ(helper.waitForExit(), 0);
    EXPECT_TRUE(browseShows({}));
}

TEST_F(BonjourAdvertising, PublishesAgainWhenTheDaemonRestarts) {
    startHelper({"Lumarest Test", "5940"});
    EXPECT_TRUE(browseShows({{"Lumarest Test", 5940}}));

    avahi.stopDaemon();
    ASSERT_TRUE(avahi.startDaemon()) << avahi.daemonLog();
    EXPECT_TRUE(browseShows({{"Lumarest Test", 5940}}));

    helper.closeInput();
    EXPECT_EQ(helper.waitForExit(), 0);
    EXPECT_TRUE(browseShows({}));
}

TEST(BonjourAdvertiser, WithoutADaemonNothingHappens) {
    // The private bus has no Avahi on it (and keeps this test off the real one).
    std::string whyNot;
    if (PrivateSystemBus::shared(whyNot) == nullptr) {
        GTEST_SKIP() << "no private system bus: " << whyNot;
    }
    BonjourAdvertiser advertiser("Lumarest Test", 5940);
    advertiser.publish();
    advertiser.publish();
    advertiser.stop();
    advertiser.stop();
    BonjourAdvertiser unpublished("Never", 1);
}
