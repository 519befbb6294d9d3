#include "LumarestConnect/KeepAwakeController.hpp"
#include "LumarestConnect/KeepAwakeMode.hpp"
#include "LumarestConnect/Platform/PowerInhibitor.hpp"

#include "TestSupport/ControllerFixture.hpp"
#include "TestSupport/FakeLogin1.hpp"
#include "TestSupport/PrivateSystemBus.hpp"
#include "TestSupport/TestProcess.hpp"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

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
