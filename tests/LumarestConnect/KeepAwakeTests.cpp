#include "LumarestConnect/KeepAwakeController.hpp"
#include "LumarestConnect/KeepAwakeMode.hpp"
#include "LumarestConnect/Platform/PowerInhibitor.hpp"

#include "TestSupport/ControllerFixture.hpp"
#include "TestSupport/FakeLogin1.hpp"
#include "TestSupport/PrivateSystemBus.hpp"
#include "TestSupport/StandInService.hpp"
#include "TestSupport/TestProcess.hpp"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>

using namespace lumarest;
using namespace lumarest::testing;

TEST(KeepAwakeMode, RawValuesAreExact) {
    EXPECT_EQ(rawValue(KeepAwakeMode::off), "Off");
    EXPECT_EQ(rawValue(KeepAwakeMode::whileConnected), "While Connected");
    EXPECT_EQ(rawValue(KeepAwakeMode::alwaysOn), "Always Awake");
    for (KeepAwakeMode mode : allKeepAwakeModes) {
        EXPECT_EQ(keepAwakeModeFromRawValue(rawValue(mode)), mode);
    }
    for (const char* text : {"always awake", "Always  Awake", " Off", "Off ", "WhileConnected", ""}) {
        EXPECT_EQ(keepAwakeModeFromRawValue(text), std::nullopt) << text;
    }
}

TEST(KeepAwakeMode, SettingsKeepOnlyExactRawValues) {
    QTemporaryDir folder;
    QSettings settings(folder.filePath("settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(storedKeepAwakeMode(settings), std::nullopt);

    settings.setValue(keepAwakeModeSettingsKey, "always awake");
    EXPECT_EQ(storedKeepAwakeMode(settings), std::nullopt);
    settings.setValue(keepAwakeModeSettingsKey, QStringList{"Off", "Off"});
    EXPECT_EQ(storedKeepAwakeMode(settings), std::nullopt);

    storeKeepAwakeMode(settings, KeepAwakeMode::whileConnected);
    EXPECT_EQ(settings.value(keepAwakeModeSettingsKey).toString(), "While Connected");
    settings.sync();
    QSettings reread(folder.filePath("settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(storedKeepAwakeMode(reread), KeepAwakeMode::whileConnected);
}

TEST(KeepAwakeController, PolicyTable) {
    struct Case {
        KeepAwakeMode mode;
        bool connected;
        bool wanted;
    };
    for (const Case& c :
         {Case{KeepAwakeMode::off, false, false}, Case{KeepAwakeMode::off, true, false},
          Case{KeepAwakeMode::whileConnected, false, false}, Case{KeepAwakeMode::whileConnected, true, true},
          Case{KeepAwakeMode::alwaysOn, false, true}, Case{KeepAwakeMode::alwaysOn, true, true}}) {
        EXPECT_EQ(KeepAwakeController::isAssertionWanted(c.mode, c.connected), c.wanted)
            << rawValue(c.mode) << " connected=" << c.connected;
    }
}

class KeepAwakeWithLogind : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        // A session bus without a portal, so only logind answers.
        if (PrivateSystemBus::sharedSession(whyNot) == nullptr) {
            GTEST_SKIP() << "no private session bus: " << whyNot;
        }
        const PrivateSystemBus* bus = PrivateSystemBus::shared(whyNot);
        if (bus == nullptr) {
            GTEST_SKIP() << "no private system bus: " << whyNot;
        }
        login1 = std::make_unique<FakeLogin1>(bus->address());
        ASSERT_TRUE(login1->isRegistered());
    }

    bool releasedCountBecomes(int count) {
        return waitUntil([&] { return login1->inhibitorsReleased() == count; });
    }

    std::unique_ptr<FakeLogin1> login1;
};

TEST_F(KeepAwakeWithLogind, InhibitorCarriesItsNamesAndEndsWhenClosed) {
    PowerInhibitor inhibitor = PowerInhibitor::take();
    ASSERT_TRUE(inhibitor.isHeld());
    const auto calls = login1->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls.front();
    EXPECT_EQ(call[0], "idle");
    EXPECT_EQ(call[1], "Lumarest Connect");
    EXPECT_EQ(call[2], "Lumarest Connect keeping Mac awake for remote AI coding");
    EXPECT_EQ(call[3], "block");
    EXPECT_EQ(login1->inhibitorsReleased(), 0);

    PowerInhibitor moved = std::move(inhibitor);
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_EQ(login1->inhibitorsReleased(), 0);
    moved.release();
    EXPECT_FALSE(moved.isHeld());
    EXPECT_TRUE(releasedCountBecomes(1));
}

TEST_F(KeepAwakeWithLogind, RefusedCallHoldsNothing) {
    login1->setRefusing(true);
    EXPECT_FALSE(PowerInhibitor::take().isHeld());
    EXPECT_EQ(login1->inhibitorsTaken(), 0);
}

TEST_F(KeepAwakeWithLogind, WhileConnectedFollowsTheConnections) {
    KeepAwakeController keepAwake;
    keepAwake.update(KeepAwakeMode::whileConnected, false);
    EXPECT_FALSE(keepAwake.isAssertionActive());
    EXPECT_EQ(login1->inhibitorsTaken(), 0);

    keepAwake.update(KeepAwakeMode::whileConnected, true);
    EXPECT_TRUE(keepAwake.isAssertionActive());
    keepAwake.update(KeepAwakeMode::whileConnected, true);
    EXPECT_EQ(login1->inhibitorsTaken(), 1) << "a held lock is not taken twice";

    keepAwake.update(KeepAwakeMode::whileConnected, false);
    EXPECT_FALSE(keepAwake.isAssertionActive());
    EXPECT_TRUE(releasedCountBecomes(1));
}

TEST_F(KeepAwakeWithLogind, SwitchingModesReleasesAndTakesAgain) {
    KeepAwakeController keepAwake;
    keepAwake.update(KeepAwakeMode::alwaysOn, false);
    EXPECT_TRUE(keepAwake.isAssertionActive());
    keepAwake.update(KeepAwakeMode::off, true);
    EXPECT_FALSE(keepAwake.isAssertionActive());
    EXPECT_TRUE(releasedCountBecomes(1));
    keepAwake.update(KeepAwakeMode::alwaysOn, false);
    EXPECT_TRUE(keepAwake.isAssertionActive());
    EXPECT_EQ(login1->inhibitorsTaken(), 2);

    // The service stop lets go directly; the next application takes it again.
    keepAwake.releaseAssertion();
    EXPECT_FALSE(keepAwake.isAssertionActive());
    EXPECT_TRUE(releasedCountBecomes(2));
    keepAwake.update(KeepAwakeMode::alwaysOn, false);
    EXPECT_EQ(login1->inhibitorsTaken(), 3);
    EXPECT_EQ(login1->inhibitorsReleased(), 2);
}

TEST_F(KeepAwakeWithLogind, FailedTakeIsRetriedAtTheNextApplication) {
    KeepAwakeController keepAwake;
    login1->setRefusing(true);
    keepAwake.update(KeepAwakeMode::alwaysOn, false);
    EXPECT_FALSE(keepAwake.isAssertionActive());
    login1->setRefusing(false);
    keepAwake.update(KeepAwakeMode::alwaysOn, false);
    EXPECT_TRUE(keepAwake.isAssertionActive());
    EXPECT_EQ(login1->inhibitorsTaken(), 1);
}

TEST_F(KeepAwakeWithLogind, StartUpWithAStoredModeTakesTheInhibitorOnce) {
    ControllerFixture::Settings settings;
    const QString stored = QString::fromStdString(rawValue(KeepAwakeMode::alwaysOn));
    settings.storedMode = stored;
    ControllerFixture fixture(settings);
    EXPECT_TRUE(fixture.controller().isKeepAwakeActive());
    EXPECT_EQ(login1->inhibitorsTaken(), 1);
    EXPECT_EQ(login1->inhibitorsReleased(), 0);
}

namespace {

// The desktop portal's Inhibit on the private session bus: each call gets a
// request object of its own, which Close ends.
class FakeInhibitPortal {
public:
    explicit FakeInhibitPortal(const QString& busAddress)
        : service_(busAddress, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                   [this](const QDBusMessage& message, const QDBusConnection& connection) {
                       return handle(message, connection);
                   }) {}

    bool isRegistered() const { return service_.isRegistered(); }
    void setRefusing(bool refusing) {
        std::lock_guard lock(mutex_);
        refusing_ = refusing;
    }
    struct Call {
        QString window;
        uint flags;
        QVariantMap options;
    };
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::set<QString> held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    bool handle(const QDBusMessage& message, const QDBusConnection& connection) {
        std::unique_lock lock(mutex_);
        if (message.interface() == "org.freedesktop.portal.Inhibit" && message.member() == "Inhibit" &&
            message.signature() == "sua{sv}") {
            const auto arguments = message.arguments();
            calls_.push_back({arguments[0].toString(), arguments[1].toUInt(),
                              qdbus_cast<QVariantMap>(arguments[2].value<QDBusArgument>())});
            if (refusing_) {
                lock.unlock();
                connection.send(message.createErrorReply(QDBusError::AccessDenied, "refused by the test"));
                return true;
            }
            const QString request = QString("/org/freedesktop/portal/desktop/request/test/t%1").arg(calls_.size());
            held_.insert(request);
            lock.unlock();
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            return true;
        }
        if (message.interface() == "org.freedesktop.portal.Request" && message.member() == "Close") {
            held_.erase(message.path());
            lock.unlock();
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    mutable std::mutex mutex_;
    bool refusing_ = false;
    std::vector<Call> calls_;
    std::set<QString> held_;
    StandInService service_; // last: it serves calls until it is gone
};

} // namespace

class KeepAwakeWithPortal : public KeepAwakeWithLogind {
protected:
    void SetUp() override {
        KeepAwakeWithLogind::SetUp();
        if (IsSkipped())
            return;
        std::string whyNot;
        portal = std::make_unique<FakeInhibitPortal>(PrivateSystemBus::sharedSession(whyNot)->address());
        ASSERT_TRUE(portal->isRegistered());
    }

    std::unique_ptr<FakeInhibitPortal> portal;
};

TEST_F(KeepAwakeWithPortal, BothLocksAreTakenAndBothEnd) {
    PowerInhibitor inhibitor = PowerInhibitor::take();
    EXPECT_TRUE(inhibitor.holdsPortalLock());
    EXPECT_TRUE(inhibitor.holdsLogindLock());
    const auto calls = portal->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].window, "");
    EXPECT_EQ(calls[0].flags, 4u | 8u) << "suspend and idle";
    EXPECT_EQ(calls[0].options.value("reason").toString(), PowerInhibitor::why);
    EXPECT_EQ(portal->held().size(), 1u);

    inhibitor.release();
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(waitUntil([&] { return portal->held().empty(); })) << "the portal's request was not closed";
    EXPECT_TRUE(releasedCountBecomes(1));
}

TEST_F(KeepAwakeWithPortal, EitherLockAloneCountsAsActive) {
    struct Case {
        bool portalRefuses;
        bool logindRefuses;
        bool active;
    };
    for (const Case& c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
        portal->setRefusing(c.portalRefuses);
        login1->setRefusing(c.logindRefuses);
        KeepAwakeController keepAwake;
        keepAwake.update(KeepAwakeMode::alwaysOn, false);
        EXPECT_EQ(keepAwake.isAssertionActive(), c.active)
            << "portal refuses " << c.portalRefuses << ", logind refuses " << c.logindRefuses;
        keepAwake.update(KeepAwakeMode::off, false);
        EXPECT_FALSE(keepAwake.isAssertionActive());
        EXPECT_TRUE(waitUntil([&] { return portal->held().empty(); }));
    }
}
