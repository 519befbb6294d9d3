#include "LumarestConnect/KeepAwakeController.hpp"
#include "LumarestConnect/KeepAwakeMode.hpp"
#include "LumarestConnect/Platform/PowerInhibitor.hpp"
#include "Support/Log.hpp"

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
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <mutex>
#include <set>
#include <sstream>

using namespace lumarest;
using namespace lumarest::testing;

// Every mode round-trips through its raw text. Parsing is exact: a case change, a doubled or
// missing inner space, leading or trailing blanks and the empty string all give nullopt.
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

// A missing key, wrong-case text, and a string list, even one of valid values, all read as "no
// stored mode". A stored mode is written as its raw text and survives sync and a reread through a
// new QSettings object.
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

// isAssertionWanted is static and needs no bus. Off never wants the assertion, whileConnected
// wants it only while connected, and alwaysOn always wants it.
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
    // Skips rather than fails where the private buses cannot be started. The ASSERT ends the test
    // if the fake logind did not register.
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

    // The event loop runs meanwhile, as it does in the application: the
    // finished call that brought a lock keeps a copy of its descriptor until
    // the loop deletes it.
    bool releasedCountBecomes(int count) {
        // Passes on waitFor's result, so callers wrap it in EXPECT_TRUE. The release count only
        // moves once the loop has deleted the finished call that held the descriptor.
        return ControllerFixture::waitFor([&] { return login1->inhibitorsReleased() == count; });
    }

    // Both services' locks, once both have answered.
    static PowerInhibitor takeBoth() {
        // The callback captures these locals by reference, so the function must not return before
        // both answers are in. The logind-only fixture waits for two answers as well, so a missing
        // or refusing service still produces an answer.
        QObject context;
        PowerInhibitor taken;
        int answers = 0;
        PowerInhibitor::take(&context, [&](PowerInhibitor given) {
            taken.add(std::move(given));
            ++answers;
        });
        EXPECT_TRUE(ControllerFixture::waitFor([&] { return answers == 2; }));
        return taken;
    }

    // Applies the policy and lets the take it starts finish.
    static void apply(KeepAwakeController& keepAwake, KeepAwakeMode mode, bool connected) {
        // update may only start an asynchronous take. Waiting for it to finish lets the checks
        // that follow see its outcome.
        keepAwake.update(mode, connected);
        EXPECT_TRUE(ControllerFixture::waitFor([&] { return !keepAwake.isTakeInFlight(); }));
    }

    std::unique_ptr<FakeLogin1> login1;
};

// One Inhibit call reaches logind, and its four arguments are checked literally. Moving leaves the
// source not held and releases nothing. Only release() on the moved-to object ends the lock, and
// logind sees the release later.
TEST_F(KeepAwakeWithLogind, InhibitorCarriesItsNamesAndEndsWhenClosed) {
    PowerInhibitor inhibitor = takeBoth();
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

// A refused call yields an inhibitor that holds nothing, and logind counts no lock taken.
TEST_F(KeepAwakeWithLogind, RefusedCallHoldsNothing) {
    login1->setRefusing(true);
    EXPECT_FALSE(takeBoth().isHeld());
    EXPECT_EQ(login1->inhibitorsTaken(), 0);
}

// Disconnected means no take at all. Repeating the connected update while the lock is held takes
// nothing new. Disconnecting releases the lock.
TEST_F(KeepAwakeWithLogind, WhileConnectedFollowsTheConnections) {
    KeepAwakeController keepAwake;
    apply(keepAwake, KeepAwakeMode::whileConnected, false);
    EXPECT_FALSE(keepAwake.isAssertionActive());
    EXPECT_EQ(login1->inhibitorsTaken(), 0);

    apply(keepAwake, KeepAwakeMode::whileConnected, true);
    EXPECT_TRUE(keepAwake.isAssertionActive());
    apply(keepAwake, KeepAwakeMode::whileConnected, true);
    EXPECT_EQ(login1->inhibitorsTaken(), 1) << "a held lock is not taken twice";

    apply(keepAwake, KeepAwakeMode::whileConnected, false);
    EXPECT_FALSE(keepAwake.isAssertionActive());
    EXPECT_TRUE(releasedCountBecomes(1));
}

// alwaysOn, then off, then alwaysOn takes twice and releases once. releaseAssertion releases
// without going through update, and the next apply takes a third lock while the release count
// stays at 2.
TEST_F(KeepAwakeWithLogind, SwitchingModesReleasesAndTakesAgain) {
    KeepAwakeController keepAwake;
    apply(keepAwake, KeepAwakeMode::alwaysOn, false);
    EXPECT_TRUE(keepAwake.isAssertionActive());
    apply(keepAwake, KeepAwakeMode::off, true);
    EXPECT_FALSE(keepAwake.isAssertionActive());
    EXPECT_TRUE(releasedCountBecomes(1));
    apply(keepAwake, KeepAwakeMode::alwaysOn, false);
    EXPECT_TRUE(keepAwake.isAssertionActive());
    EXPECT_EQ(login1->inhibitorsTaken(), 2);

    // The service stop lets go directly; the next application takes it again.
    keepAwake.releaseAssertion();
    EXPECT_FALSE(keepAwake.isAssertionActive());
    EXPECT_TRUE(releasedCountBecomes(2));
    apply(keepAwake, KeepAwakeMode::alwaysOn, false);
    EXPECT_EQ(login1->inhibitorsTaken(), 3);
    EXPECT_EQ(login1->inhibitorsReleased(), 2);
}

// A refused take leaves nothing marked as done, so applying the same mode and connection again
// tries once more.
TEST_F(KeepAwakeWithLogind, FailedTakeIsRetriedAtTheNextApplication) {
    KeepAwakeController keepAwake;
    login1->setRefusing(true);
    apply(keepAwake, KeepAwakeMode::alwaysOn, false);
    EXPECT_FALSE(keepAwake.isAssertionActive());
    login1->setRefusing(false);
    apply(keepAwake, KeepAwakeMode::alwaysOn, false);
    EXPECT_TRUE(keepAwake.isAssertionActive());
    EXPECT_EQ(login1->inhibitorsTaken(), 1);
}

// Counts the refusal message in a sink appended to the shared logger. Only EXPECTs run before
// pop_back, so the sink is always removed. Five updates while refused: the three connected ones
// each call logind, but only the first refusal is logged. After a lock was held, the next refusal
// logs again, giving 2.
TEST_F(KeepAwakeWithLogind, ARefusalIsLoggedWhenItBeginsNotAtEveryConnection) {
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    log::logger().sinks().push_back(sink);
    const auto refusals = [&] {
        const std::string text = lines.str();
        int count = 0;
        for (auto at = text.find("Keep-awake wanted, but neither"); at != std::string::npos;
             at = text.find("Keep-awake wanted, but neither", at + 1))
            ++count;
        return count;
    };

    KeepAwakeController keepAwake;
    login1->setRefusing(true);
    for (bool connected : {true, false, true, false, true})
        apply(keepAwake, KeepAwakeMode::whileConnected, connected);
    EXPECT_EQ(login1->calls().size(), 3u) << "each connection tries again";
    EXPECT_EQ(refusals(), 1);

    // Held, then refused again: the refusal is news once more.
    login1->setRefusing(false);
    apply(keepAwake, KeepAwakeMode::whileConnected, true);
    EXPECT_TRUE(keepAwake.isAssertionActive());
    login1->setRefusing(true);
    apply(keepAwake, KeepAwakeMode::whileConnected, false);
    apply(keepAwake, KeepAwakeMode::whileConnected, true);
    EXPECT_EQ(refusals(), 2);
    log::logger().sinks().pop_back();
}

// Starting with alwaysOn stored in the settings takes the inhibitor exactly once and releases
// nothing.
TEST_F(KeepAwakeWithLogind, StartUpWithAStoredModeTakesTheInhibitorOnce) {
    ControllerFixture::Settings settings;
    const QString stored = QString::fromStdString(rawValue(KeepAwakeMode::alwaysOn));
    settings.storedMode = stored;
    ControllerFixture fixture(settings);
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return fixture.controller().isKeepAwakeActive(); }));
    EXPECT_EQ(login1->inhibitorsTaken(), 1);
    EXPECT_EQ(login1->inhibitorsReleased(), 0);
}

namespace {

// The desktop portal's Inhibit on the private session bus: each call gets a
// request object of its own, which Close ends. While holding its answers it
// accepts calls and answers none until told to (a hung portal).
class FakeInhibitPortal {
public:
    // The handler captures this. Since service_ is declared last, every member handle touches is
    // already built before the service starts answering.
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
    // Affects only calls arriving afterwards; replies already sent stay sent.
    void holdAnswers() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Sends the answers held back so far.
    void answerHeld() {
        // The replies are swapped out under the lock but sent after it is released, so handle,
        // which may run concurrently, is never kept waiting on a send.
        std::vector<std::pair<QDBusConnection, QDBusMessage>> answers;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            answers.swap(heldAnswers_);
        }
        for (auto& [connection, reply] : answers)
            connection.send(reply);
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
    // Handles Inhibit only when interface, member and the exact "sua{sv}" signature all match, and
    // records every such call, refused ones included. The request path is numbered by call count:
    // the first call gets ".../t1". The path enters held_ even while its reply is held back, so
    // held() includes requests whose answer has not been sent. Any other message returns false.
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
            const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusObjectPath(request)));
            if (holding_) {
                heldAnswers_.emplace_back(connection, reply);
                return true;
            }
            lock.unlock();
            connection.send(reply);
            return true;
        }
        // Erases by the message's object path and replies even when that path is not held.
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
    bool holding_ = false;
    std::vector<std::pair<QDBusConnection, QDBusMessage>> heldAnswers_;
    std::vector<Call> calls_;
    std::set<QString> held_;
    StandInService service_; // last: it serves calls until it is gone
};

} // namespace

class KeepAwakeWithPortal : public KeepAwakeWithLogind {
protected:
    // GTEST_SKIP in the base SetUp returns only from that function. Without this check, a skipped
    // run would go on to dereference a null session bus.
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

// The portal request carries an empty window, suspend-only flags and the inhibitor's own reason.
// Releasing clears the inhibitor at once, while the portal's Close and logind's release arrive
// later.
TEST_F(KeepAwakeWithPortal, BothLocksAreTakenAndBothEnd) {
    PowerInhibitor inhibitor = takeBoth();
    EXPECT_TRUE(inhibitor.holdsPortalLock());
    EXPECT_TRUE(inhibitor.holdsLogindLock());
    const auto calls = portal->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].window, "");
    EXPECT_EQ(calls[0].flags, 4u) << "suspend only: the screen still locks when the session goes idle";
    EXPECT_EQ(calls[0].options.value("reason").toString(), PowerInhibitor::why);
    EXPECT_EQ(portal->held().size(), 1u);

    inhibitor.release();
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return portal->held().empty(); }))
        << "the portal's request was not closed";
    EXPECT_TRUE(releasedCountBecomes(1));
}

TEST_F(KeepAwakeWithPortal, EitherLockAloneCountsAsActive) {
    struct Case {
        bool portalRefuses;
        bool logindRefuses;
        bool active;
    };
    // Each case builds a fresh controller and waits until the portal's request is closed. The next
    // case therefore starts with nothing held. Refusal by either service alone still leaves the
    // assertion active.
    for (const Case& c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
        portal->setRefusing(c.portalRefuses);
        login1->setRefusing(c.logindRefuses);
        KeepAwakeController keepAwake;
        apply(keepAwake, KeepAwakeMode::alwaysOn, false);
        EXPECT_EQ(keepAwake.isAssertionActive(), c.active)
            << "portal refuses " << c.portalRefuses << ", logind refuses " << c.logindRefuses;
        apply(keepAwake, KeepAwakeMode::off, false);
        EXPECT_FALSE(keepAwake.isAssertionActive());
        EXPECT_TRUE(ControllerFixture::waitFor([&] { return portal->held().empty(); }));
    }
}

// The update returns with the take still pending. The assertion becomes active once logind
// answers. A second update while pending starts no new call, so each service is asked once. After
// the portal's timeout the take ends, still active on logind's lock alone.
TEST_F(KeepAwakeWithPortal, AHungPortalHoldsNothingUp) {
    portal->holdAnswers();
    KeepAwakeController keepAwake;
    keepAwake.update(KeepAwakeMode::alwaysOn, false);
    EXPECT_TRUE(keepAwake.isTakeInFlight()) << "the update waited for an answer";
    // Active as soon as logind's lock is there, while the portal is still silent.
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return keepAwake.isAssertionActive(); }));
    EXPECT_TRUE(keepAwake.isTakeInFlight());

    // A take in flight is not started twice.
    keepAwake.update(KeepAwakeMode::alwaysOn, true);
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return !portal->calls().empty(); }));
    EXPECT_EQ(portal->calls().size(), 1u);
    EXPECT_EQ(login1->inhibitorsTaken(), 1);

    // The portal never answers: after its timeout the take ends with logind's lock alone.
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return !keepAwake.isTakeInFlight(); }));
    EXPECT_TRUE(keepAwake.isAssertionActive());
    portal->answerHeld();
}

// Disconnecting while the portal's answer is pending drops the assertion and releases logind's
// lock at once. The late portal lock is closed when it arrives. In the second part the want
// returns before the answer does. The pending take is reused, giving 2 portal calls in total and 1
// request held.
TEST_F(KeepAwakeWithPortal, ALockArrivingAfterTheReleaseIsLetGo) {
    portal->holdAnswers();
    KeepAwakeController keepAwake;
    keepAwake.update(KeepAwakeMode::whileConnected, true);
    ASSERT_TRUE(ControllerFixture::waitFor([&] { return keepAwake.isAssertionActive(); }));

    // The device leaves while the portal's answer is still on its way.
    keepAwake.update(KeepAwakeMode::whileConnected, false);
    EXPECT_FALSE(keepAwake.isAssertionActive());
    EXPECT_TRUE(releasedCountBecomes(1));
    portal->answerHeld();
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return !keepAwake.isTakeInFlight(); }));
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return portal->held().empty(); })) << "the late portal lock was kept";
    EXPECT_FALSE(keepAwake.isAssertionActive());

    // Wanted again before a late answer comes: that answer is kept, nothing is taken twice.
    portal->holdAnswers();
    keepAwake.update(KeepAwakeMode::whileConnected, true);
    ASSERT_TRUE(ControllerFixture::waitFor([&] { return keepAwake.isAssertionActive(); }));
    keepAwake.update(KeepAwakeMode::whileConnected, false);
    keepAwake.update(KeepAwakeMode::whileConnected, true);
    portal->answerHeld();
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return !keepAwake.isTakeInFlight(); }));
    EXPECT_TRUE(keepAwake.isAssertionActive());
    EXPECT_EQ(portal->calls().size(), 2u);
    EXPECT_EQ(portal->held().size(), 1u);
}

// logind refuses, so each connection asks again, and the portal never replies. The clipboard
// request, run off the main thread, must still finish within 2 seconds. Keep-awake stays inactive
// because neither service ever grants a lock.
TEST_F(KeepAwakeWithPortal, AHungPortalDelaysNoDeviceRequest) {
    // logind refuses, so each connection asks again; the portal never answers.
    login1->setRefusing(true);
    portal->holdAnswers();
    ControllerFixture fixture;
    auto& c = fixture.controller();
    c.startPairing();
    auto device = fixture.pairDevice("Ada's iPhone", *c.activePairingCode());
    // The connection's keep-awake update and this request reach the main thread together.
    const auto asked = std::chrono::steady_clock::now();
    ControllerFixture::offMain([&] { return device->getRemoteClipboard(std::nullopt, 100, std::chrono::seconds(10)); });
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << "the request waited for the portal";
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return c.connectedDeviceCount() == 1; }));
    // The call reaches the stand-in on the bus's own time.
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return !portal->calls().empty(); }));
    EXPECT_FALSE(c.isKeepAwakeActive());
    portal->answerHeld();
}
