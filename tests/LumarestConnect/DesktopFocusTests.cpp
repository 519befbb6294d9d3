// The focus state a paired device receives from a real desktop: an X server,
// the accessibility bus and registry, and a Qt application whose widgets take
// focus in turn, read through the platform backends and the real server.

#include "TestSupport/ControllerFixture.hpp"
#include "TestSupport/DesktopSession.hpp"
#include "TestSupport/StandInService.hpp"
#include "TestSupport/TestProcess.hpp"

#include "LumarestConnect/MacAccessibilityFocusProvider.hpp"
#include "LumarestConnect/Platform/AtSpiAccessibility.hpp"
#include "LumarestConnect/Platform/X11Cursor.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace lumarest;
using namespace lumarest::testing;
using namespace std::chrono_literals;

namespace {

// Builds one line from all three fields, for example "text input, role AXTextField, granted", or
// "role (absent)" when there is no role. The tests compare these strings instead of the states, so
// a failed EXPECT_EQ prints every field of both sides.
std::string describe(const RemoteFocusState& state) {
    return std::string(state.isTextInput ? "text input" : "no text input") + ", role " +
           state.role.value_or("(absent)") + (state.accessibilityGranted ? ", granted" : ", not granted");
}

// Members are destroyed in reverse order: the paired device first, then the controller fixture,
// then the desktop session whose bus and display both backends are using.
struct DesktopWithController {
    // accessibilityOn goes into the session's settings. It decides whether the desktop starts with
    // accessibility enabled, as the two tests built on this struct expect.
    explicit DesktopWithController(bool accessibilityOn) : desktop(DesktopSession::Settings{true, accessibilityOn}) {
        // If the session could not come up, fixture stays empty. Every test checks whyNot() and
        // skips before it touches fixture or device.
        if (!desktop.whyNot().empty())
            return;
        ControllerFixture::Settings settings;
        AtSpiAccessibility::Options options;
        options.sessionBusAddress = desktop.sessionBusAddress();
        // The accessibility backend is pointed at this session's bus and the cursor at its
        // display. The controller then reads the test desktop, not the desktop the test process
        // runs under.
        settings.accessibility = std::make_shared<AtSpiAccessibility>(options);
        settings.cursor = std::make_shared<X11Cursor>(desktop.displayName());
        fixture.emplace(settings);
    }

    // Pairs a device and parks the pointer away from the window.
    void connectDevice() {
        // Pairing must be started first, or activePairingCode() has no value to dereference.
        auto& c = fixture->controller();
        c.startPairing();
        device = fixture->pairDevice("Ada's iPhone", *c.activePairingCode());
        // Parks the pointer away from the widgets, so that any I-beam under it cannot decide the
        // text-input answer. The first test later moves it onto a widget on purpose.
        ASSERT_TRUE(desktop.movePointer({1000, 750}));
    }

    // Uses device, so connectDevice() must have run first.
    RemoteFocusState ask() {
        return ControllerFixture::offMain([&] { return device->queryFocusedTextInput(10s); });
    }

    // Focus events travel asynchronously: ask until the answer comes.
    RemoteFocusState askUntil(const RemoteFocusState& expected) {
        // last keeps the final answer even when waitFor times out. Its result is ignored here so
        // that the caller's EXPECT shows what came back instead of the expected state.
        RemoteFocusState last;
        ControllerFixture::waitFor([&] { return (last = ask()) == expected; }, 20s);
        return last;
    }

    DesktopSession desktop;
    std::optional<ControllerFixture> fixture;
    std::unique_ptr<LumarestConnectClient> device;
};

} // namespace

TEST(DesktopFocus, EachFocusedWidgetReachesTheDevice) {
    // Passing true starts the desktop with accessibility on.
    DesktopWithController session(true);
    if (!session.desktop.whyNot().empty())
        GTEST_SKIP() << session.desktop.whyNot();
    // The backend looks on its own thread; the controller follows.
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return session.fixture->controller().accessibilityTrusted(); }));
    session.connectDevice();

    // The button maps to its raw role name and is not text input. The last case returns to "line"
    // after the button, so the device must see focus come back, not keep an older answer.
    const struct {
        const char* widget;
        RemoteFocusState expected;
    } cases[] = {
        {"line", {true, "AXTextField", true}},    {"password", {true, "AXSecureTextField", true}},
        {"editor", {true, "AXTextArea", true}},   {"combo", {true, "AXComboBox", true}},
        {"button", {false, "push button", true}}, {"line", {true, "AXTextField", true}},
    };
    // focus() only moves keyboard focus. The answer arrives through focus events, so each case
    // polls with askUntil rather than asking once.
    for (const auto& c : cases) {
        ASSERT_TRUE(session.desktop.focus(c.widget)) << c.widget;
        EXPECT_EQ(describe(session.askUntil(c.expected)), describe(c.expected)) << c.widget;
    }

    // The I-beam under the pointer counts whatever has focus.
    ASSERT_TRUE(session.desktop.focus("button"));
    // Focus stays on the button, which is not text input. With the pointer over the line edit the
    // answer turns into text input with the role "NSCursor.iBeam", so the cursor shape wins over
    // the focused widget.
    const auto line = session.desktop.where("line");
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(session.desktop.movePointer(*line));
    const RemoteFocusState iBeam{true, "NSCursor.iBeam", true};
    EXPECT_EQ(describe(session.askUntil(iBeam)), describe(iBeam));
}

TEST(DesktopFocus, AccessibilityOffUntilEnable) {
    // The desktop starts with accessibility off, so the controller must not report trust yet.
    DesktopWithController session(false);
    if (!session.desktop.whyNot().empty())
        GTEST_SKIP() << session.desktop.whyNot();
    auto& c = session.fixture->controller();
    EXPECT_FALSE(c.accessibilityTrusted());
    session.connectDevice();
    ASSERT_TRUE(session.desktop.focus("line"));
    // Even with a text field focused, the answer has no text input and is not granted while
    // accessibility is off. The role shows the pointer's non-text cursor.
    const RemoteFocusState off{false, "NSCursor.nonText", false};
    EXPECT_EQ(describe(session.ask()), describe(off));

    // Enable switches the desktop's accessibility on without waiting; the controller follows.
    c.requestAccessibilityPermission();
    EXPECT_TRUE(ControllerFixture::waitFor([&] { return c.accessibilityTrusted(); }));
    ASSERT_TRUE(session.desktop.focus("password"));
    const RemoteFocusState on{true, "AXSecureTextField", true};
    EXPECT_EQ(describe(session.askUntil(on)), describe(on));
}

// No controller or device here: the provider is read directly, and it has no X display, so only
// the accessibility backend can supply the answer.
TEST(DesktopFocus, FocusHeldBeforeTheBackendStartsIsFound) {
    DesktopSession desktop(DesktopSession::Settings{true, true});
    if (!desktop.whyNot().empty())
        GTEST_SKIP() << desktop.whyNot();
    // No focus event comes after the backend starts: only its search can find the editor.
    ASSERT_TRUE(desktop.focus("editor"));
    AtSpiAccessibility::Options options;
    options.sessionBusAddress = desktop.sessionBusAddress();
    MacAccessibilityFocusProvider provider(std::make_shared<AtSpiAccessibility>(options),
                                           std::make_shared<X11Cursor>(std::nullopt));
    const RemoteFocusState editor{true, "AXTextArea", true};
    RemoteFocusState last;
    ControllerFixture::waitFor([&] { return (last = provider.currentFocusState()) == editor; }, 20s);
    EXPECT_EQ(describe(last), describe(editor));
}

// Runs once with the accessibility bus frozen and once with the launcher frozen. Each run gets a
// fresh session, so a part frozen in the first run cannot affect the second.
TEST(DesktopFocus, AStoppedServiceHoldsNothingUpAndIsPickedUpWhenItAnswers) {
    for (const auto part : {DesktopSession::Part::accessibilityBus, DesktopSession::Part::launcher}) {
        const char* what = part == DesktopSession::Part::launcher ? "launcher" : "accessibility bus";
        DesktopSession desktop(DesktopSession::Settings{false, true});
        if (!desktop.whyNot().empty())
            GTEST_SKIP() << desktop.whyNot();
        ASSERT_TRUE(desktop.freeze(part, true)) << what;

        const auto start = std::chrono::steady_clock::now();
        AtSpiAccessibility::Options options;
        options.sessionBusAddress = desktop.sessionBusAddress();
        auto accessibility = std::make_shared<AtSpiAccessibility>(options);
        // The 5 s bound below covers both constructing the backend and this call, both made while
        // the frozen part cannot answer.
        EXPECT_FALSE(accessibility->isProcessTrustedWithPrompt()) << what;
        // A stopped daemon once held the caller (the UI thread) for good.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << what;

        // Qt's one D-Bus thread stays free: a call of the session's own is answered.
        QDBusConnection session = QDBusConnection::connectToBus(desktop.sessionBusAddress(), "stopped-service-check");
        // Three calls 300 ms apart cover about a second of the backend's life with the service
        // frozen. Each call must get a real reply within its 5 s limit.
        for (int i = 0; i < 3; ++i) {
            const QDBusMessage reply =
                session.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                            "org.freedesktop.DBus", "GetId"),
                             QDBus::Block, 5000);
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << what << ": " << reply.errorMessage().toStdString();
            std::this_thread::sleep_for(300ms);
        }
        // Connections are shared by name in Qt. Without this, the next run's connectToBus with the
        // same name would get the old connection to the previous session's bus.
        QDBusConnection::disconnectFromBus("stopped-service-check");
        // Still not trusted while frozen: the frozen service never counts as answering.
        EXPECT_FALSE(accessibility->isProcessTrusted()) << what;

        ASSERT_TRUE(desktop.freeze(part, false)) << what;
        // After thawing, trust must appear without the backend being created again.
        EXPECT_TRUE(ControllerFixture::waitFor([&] { return accessibility->isProcessTrusted(); })) << what;
    }
}

// The service file makes the bus daemon run a shell that only appends a line to the starts file. A
// launcher started this way never registers its name, and the file records every activation.
TEST(DesktopFocus, OnlyEnableStartsTheAccessibilityBusLauncher) {
    // A session bus that can start a launcher, which only notes each start
    // (and so never comes up).
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkpath("services"));
    const QString starts = folder.filePath("starts");
    QFile service(folder.filePath("services/org.a11y.Bus.service"));
    ASSERT_TRUE(service.open(QIODevice::WriteOnly));
    // %1 is the path of the starts file, so every activation adds one line "started" to it.
    service.write(
        QString("[D-BUS Service]\nName=org.a11y.Bus\nExec=/bin/sh -c 'echo started >> %1'\n").arg(starts).toUtf8());
    service.close();
    // The private bus configuration is rewritten in place. A servicedir entry goes in just before
    // the closing tag so the daemon can activate org.a11y.Bus from the file written above.
    QFile config(writePrivateBusConfig(folder.path()));
    ASSERT_TRUE(config.open(QIODevice::ReadWrite));
    QByteArray text = config.readAll();
    text.replace("</busconfig>", "<servicedir>" + folder.filePath("services").toUtf8() + "</servicedir></busconfig>");
    // Truncates before writing, because the edited text replaces the whole file rather than being
    // appended to it.
    config.resize(0);
    config.write(text);
    config.close();
    QProcess busDaemon;
    const auto address = startBusDaemon(busDaemon, config.fileName());
    if (!address)
        GTEST_SKIP() << "dbus-daemon did not start a private bus";

    // A launcher is running, with accessibility off.
    auto running = std::make_unique<StandInService>(
        *address, "org.a11y.Bus", "/org/a11y/bus", [](const QDBusMessage& message, const QDBusConnection& connection) {
            // Get answers false (accessibility off) and GetAddress an empty address. Any other
            // member returns false, and no reply is sent.
            if (message.member() == "Get")
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(false))));
            else if (message.member() == "GetAddress")
                connection.send(message.createReply(QString()));
            else
                return false;
            return true;
        });
    ASSERT_TRUE(running->isRegistered());
    AtSpiAccessibility::Options options;
    options.sessionBusAddress = *address;
    AtSpiAccessibility accessibility(options);

    // It goes away (it crashed): looking again must not start another. Nothing
    // to wait for but time.
    std::this_thread::sleep_for(500ms);
    // Dropping the service releases the name. From now on only activation through the service file
    // could bring a launcher back.
    running.reset();
    std::this_thread::sleep_for(1500ms);
    // After 1.5 s without a launcher, merely checking trust must not have activated one.
    EXPECT_FALSE(QFile::exists(starts)) << "looking at the trust started the launcher";
    // The activated launcher never registers, so Enable itself still reports no trust. Its side
    // effect shows up in the starts file, checked next.
    EXPECT_FALSE(accessibility.isProcessTrustedWithPrompt());
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(starts); })) << "Enable did not start the launcher";
    stopProcess(busDaemon);
}

// Checks every way the backends can find nothing: a bus address with no daemon behind it, a bus
// where no launcher owns its name, no display at all, and a display that dies while in use.
TEST(DesktopFocus, NoAccessibilityBusOrDisplayIsNotTrustedAndNoCursor) {
    // A session bus that cannot be reached, and one where nobody owns the
    // accessibility bus's name.
    QTemporaryDir folder;
    QProcess bareBus;
    const auto bareAddress = startBusDaemon(bareBus, writePrivateBusConfig(folder.path()));
    if (!bareAddress)
        GTEST_SKIP() << "dbus-daemon did not start a private bus";
    // The first address names a socket path that the test never creates, so connecting fails. The
    // second is a live bus with nothing else on it.
    for (const QString& address : {QStringLiteral("unix:path=/nonexistent/lumarest-session-bus"), *bareAddress}) {
        AtSpiAccessibility::Options options;
        options.sessionBusAddress = address;
        AtSpiAccessibility accessibility(options);
        EXPECT_FALSE(accessibility.isProcessTrusted()) << address.toStdString();
        EXPECT_FALSE(accessibility.isProcessTrustedWithPrompt()) << address.toStdString();
        EXPECT_EQ(accessibility.focusedElement(), nullptr) << address.toStdString();
    }
    // The bare bus is stopped before the X part, which may end the test early by skipping.
    stopProcess(bareBus);

    // With no display name, neither the current cursor nor the I-beam can be read.
    X11Cursor noDisplay(std::nullopt);
    EXPECT_FALSE(noDisplay.currentSystemCursor().has_value());
    EXPECT_FALSE(noDisplay.iBeamCursor().has_value());
    X11Cursor unreachable(std::string(":4711"));
    EXPECT_FALSE(unreachable.currentSystemCursor().has_value());

    // A display that goes away: no cursor from then on, and the process lives on.
    const auto xvfb = findProgram("Xvfb");
    if (!xvfb)
        GTEST_SKIP() << "Xvfb is not installed";
    QProcess server;
    startChildProcess(server, *xvfb, {"-displayfd", "1", "-nolisten", "tcp"});
    ASSERT_TRUE(server.waitForReadyRead(20000));
    // With -displayfd 1 the server writes its display number on standard output when it is ready.
    // The ":" turns that number into a display name.
    X11Cursor cursor(":" + server.readLine().trimmed().toStdString());
    EXPECT_TRUE(cursor.currentSystemCursor().has_value());
    stopProcess(server);
    // The same X11Cursor object must cope with its server being gone. Both queries then return no
    // value, and the test process keeps running.
    EXPECT_FALSE(cursor.currentSystemCursor().has_value());
    EXPECT_FALSE(cursor.iBeamCursor().has_value());
}

TEST(AtSpiAccessibility, AttributeTable) {
    using Facts = AtSpiAccessibility::ElementFacts;
    // Builds ElementFacts with defaults: no EditableText interface, no parent role, and no
    // editable child.
    const auto facts = [](std::string role, std::uint64_t states, bool editableText = false,
                          std::optional<std::string> parent = {}, bool editableChild = false) {
        Facts f;
        f.roleName = std::move(role);
        f.states = states;
        f.implementsEditableText = editableText;
        f.parentRoleName = std::move(parent);
        f.hasEditableTextChild = editableChild;
        return f;
    };
    // states is a bit set indexed by AtSpiAccessibility's state constants, so each constant is
    // turned into its bit here.
    constexpr std::uint64_t editable = 1u << AtSpiAccessibility::editable;
    constexpr std::uint64_t multiLine = 1u << AtSpiAccessibility::multiLine;
    const struct {
        const char* name;
        Facts facts;
        std::optional<std::string> role;
    } cases[] = {
        {"entry", facts("entry", editable), "AXTextField"},
        {"single-line text", facts("text", editable), "AXTextField"},
        {"multi-line text", facts("text", editable | multiLine), "AXTextArea"},
        {"password", facts("password text", editable), "AXSecureTextField"},
        {"password named text",
         [&] {
             // The role name says "text", but the role is set to passwordTextRole. The expected
             // AXSecureTextField shows that this role decides over the name.
             auto f = facts("text", editable, true);
             f.role = AtSpiAccessibility::passwordTextRole;
             return f;
         }(),
         "AXSecureTextField"},
        {"paragraph", facts("paragraph", 0), "AXTextArea"},
        {"editable document", facts("document web", editable), "AXTextArea"},
        {"read-only document", facts("document web", 0), "document web"},
        {"terminal", facts("terminal", 0), "AXTextArea"},
        {"combo with editable text child", facts("combo box", 0, false, std::nullopt, true), "AXComboBox"},
        {"editable combo", facts("combo box", editable), "AXComboBox"},
        {"text inside a combo", facts("text", editable, true, "combo box"), "AXComboBox"},
        {"plain combo", facts("combo box", 0), "combo box"},
        {"button", facts("push button", 0), "push button"},
        {"unknown role name", facts("", editable), std::nullopt},
    };
    // The table covers several cases: paragraphs and terminals map to AXTextArea without the
    // editable bit; a read-only document keeps its raw role name; any combo with editable text,
    // itself or a child or as a text's parent, maps to AXComboBox; an empty role name gives no
    // role.
    for (const auto& c : cases)
        EXPECT_EQ(AtSpiAccessibility::attributesFor(c.facts).role, c.role) << c.name;

    // Editable state plus the EditableText interface makes both editable and valueSettable true. A
    // label with neither makes both false.
    const auto text = AtSpiAccessibility::attributesFor(facts("text", editable, true));
    EXPECT_TRUE(text.editable);
    EXPECT_TRUE(text.valueSettable);
    const auto label = AtSpiAccessibility::attributesFor(facts("label", 0));
    EXPECT_FALSE(label.editable);
    EXPECT_FALSE(label.valueSettable);
}

namespace {

// An application on the accessibility bus that misbehaves by path: its
// elements answer properly ("good"), slowly, with wrong types, or vanish with
// the whole application.
class FakeApplication : public QDBusVirtualObject {
public:
    // Elements live at /fake/<kind>/..., and the kind chooses how the element behaves.
    static constexpr const char* root = "/fake";

    // Returns no introspection data; callers here send method calls without introspecting.
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Section 2 of the path is the kind. For example, "/fake/wrong_state/e12" splits into "",
        // "fake", "wrong_state", "e12", which gives "wrong_state"; "/fake/good" gives "good".
        const QString kind = message.path().section('/', 2, 2);
        const QString member = message.member();
        // The disconnect is queued onto the application object's thread instead of run inside this
        // handler. No reply is sent, so the caller sees the whole connection vanish.
        if (kind == "vanish") {
            // Gone before it answers.
            QMetaObject::invokeMethod(QCoreApplication::instance(),
                                      [name = connection.name()] { QDBusConnection::disconnectFromBus(name); });
            return true;
        }
        const bool wrongState = kind == "wrong_state";
        const bool wrongRole = kind == "wrong_role";
        QVariant value;
        if (member == "GetState") {
            // Focused and editable, sent as GetState's two 32-bit halves, low word first.
            // wrong_state sends a string instead of that array.
            const std::uint64_t states = (1u << AtSpiAccessibility::focused) | (1u << AtSpiAccessibility::editable);
            value = wrongState ? QVariant(QStringLiteral("focused"))
                               : QVariant::fromValue(QList<uint>{uint(states), uint(states >> 32)});
        } else if (member == "GetRoleName") {
            // wrong_role answers with an integer where a role name string belongs.
            value = wrongRole ? QVariant(7) : QVariant(QStringLiteral("text"));
        } else if (member == "GetInterfaces") {
            value = QStringList{QStringLiteral("org.a11y.atspi.EditableText")};
        } else {
            // Only the three members above are answered. Anything else gets an UnknownMethod
            // error.
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
            return true;
        }
        const QDBusMessage reply = message.createReply(value);
        // setDelayedReply stops Qt from sending an automatic empty reply once the handler returns.
        // The reply waits in late until answerLate().
        if (kind == "slow") {
            // Answered only when the test is over, long after the caller gave up.
            message.setDelayedReply(true);
            // The handler runs on the object's thread while answerLate() runs on the test thread,
            // so late is guarded by the mutex.
            std::lock_guard lock(mutex);
            late.emplace_back(connection, reply);
        } else {
            connection.send(reply);
        }
        return true;
    }

    // Sends every held reply on the connection it came in on, then empties the list.
    void answerLate() {
        std::lock_guard lock(mutex);
        for (auto& [connection, reply] : late)
            connection.send(reply);
        late.clear();
    }

    std::mutex mutex;
    std::vector<std::pair<QDBusConnection, QDBusMessage>> late;
};

} // namespace

TEST(DesktopFocus, MisbehavingApplicationGivesNoTextInputWithinTheTimeout) {
    DesktopSession desktop(DesktopSession::Settings{false, true});
    if (!desktop.whyNot().empty())
        GTEST_SKIP() << desktop.whyNot();
    AtSpiAccessibility::Options options;
    options.sessionBusAddress = desktop.sessionBusAddress();
    auto accessibility = std::make_shared<AtSpiAccessibility>(options);
    // The provider is created only once the backend reports trust, so the states below all carry
    // granted = true.
    ASSERT_TRUE(ControllerFixture::waitFor([&] { return accessibility->isProcessTrusted(); }));
    MacAccessibilityFocusProvider provider(accessibility, std::make_shared<X11Cursor>(std::nullopt));

    // Registered before it moves: registering gives it a child on this thread.
    auto* application = new FakeApplication;
    const QString name = QStringLiteral("fake-application");
    QDBusConnection bus = QDBusConnection::connectToBus(desktop.accessibilityBusAddress(), name);
    // SubPath sends every path under /fake to this one object, so any kind or element name reaches
    // handleMessage.
    ASSERT_TRUE(bus.registerVirtualObject(FakeApplication::root, application, QDBusConnection::SubPath));
    QThread thread;
    // From here on the object's messages are handled on its own thread, not the test thread that
    // waits on the provider.
    application->moveToThread(&thread);
    thread.start();
    // Sends an AT-SPI StateChanged event for "focused" with detail 1 from the element's path.
    // Following the expected states below, the backend then asks that element for its state, role
    // name and interfaces.
    const auto focus = [&](const QString& kind) {
        QDBusMessage signal = QDBusMessage::createSignal(QString(FakeApplication::root) + '/' + kind,
                                                         "org.a11y.atspi.Event.Object", "StateChanged");
        signal << QStringLiteral("focused") << 1 << 0 << QVariant::fromValue(QDBusVariant(0)) << QVariantMap();
        bus.send(signal);
    };

    const RemoteFocusState good{true, "AXTextField", true};
    // The answer when the focused element yields nothing usable: not text input, no role, but
    // still granted.
    const RemoteFocusState none{false, std::nullopt, true};
    const auto answerBecomes = [&](const RemoteFocusState& expected) {
        return ControllerFixture::waitFor([&] { return provider.currentFocusState() == expected; }, 20s);
    };
    focus("good");
    ASSERT_TRUE(answerBecomes(good));

    // A busy desktop: many focus changes keep only the last one.
    for (int i = 0; i < 2000; ++i)
        focus(QStringLiteral("wrong_state/e%1").arg(i));
    focus("good");
    EXPECT_TRUE(answerBecomes(good));

    // Waits for the good answer to go away; that wait's result is ignored, and the EXPECT judges
    // the state. The clock then times the next read of the state, which must not wait on the
    // application.
    const auto expectNoTextInput = [&](const char* kind) {
        focus(kind);
        ControllerFixture::waitFor([&] { return !(provider.currentFocusState() == good); }, 20s);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(describe(provider.currentFocusState()), describe(none)) << kind;
        // Never the application's pace: the slow one answers only at the end,
        // and a call without its short timeout would wait D-Bus's 25 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << kind;
    };
    // Each of the three kinds must end in no text input: one never answers in time, and two answer
    // with wrong types.
    for (const char* kind : {"slow", "wrong_state", "wrong_role"})
        expectNoTextInput(kind);
    // Replies that come after their caller gave up change nothing.
    application->answerLate();
    focus("good");
    EXPECT_TRUE(answerBecomes(good));
    // vanish comes last because it closes the application's connection, and no focus signal can be
    // sent on it after that.
    expectNoTextInput("vanish");

    // Teardown order: drop the connection so no more messages reach the object, stop its thread,
    // then delete it.
    QDBusConnection::disconnectFromBus(name);
    thread.quit();
    thread.wait();
    delete application;
}

namespace {

// One element reference as the registry lists it.
struct ListedElement {
    // A bus name plus an object path, marshalled below as one D-Bus structure of a string and an
    // object path.
    QString service;
    QDBusObjectPath path;
};

QDBusArgument& operator<<(QDBusArgument& argument, const ListedElement& element) {
    argument.beginStructure();
    argument << element.service << element.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ListedElement& element) {
    argument.beginStructure();
    argument >> element.service >> element.path;
    argument.endStructure();
    return argument;
}

} // namespace

// Lets QVariant::fromValue hold a ListedElement. The D-Bus marshalling is registered separately in
// StandInDesktop.
Q_DECLARE_METATYPE(ListedElement)

namespace {

// Two private buses and a launcher that has accessibility on; the registry
// and the applications are the test's own.
class StandInDesktop {
public:
    StandInDesktop() {
        // Both the element and its list are registered, because the registries reply with a
        // QList<ListedElement>.
        qDBusRegisterMetaType<ListedElement>();
        qDBusRegisterMetaType<QList<ListedElement>>();
        session = startBusDaemon(sessionDaemon, writePrivateBusConfig(sessionFolder.path()));
        accessibilityBus = startBusDaemon(accessibilityDaemon, writePrivateBusConfig(accessibilityFolder.path()));
        // If either daemon failed, launcher stays empty and launcherReady() reports false.
        // Subclasses check launcher before adding their own services.
        if (!session || !accessibilityBus)
            return;
        // The launcher on the session bus reports accessibility on (Get) and hands out the
        // accessibility bus's address (GetAddress).
        launcher.emplace(*session, "org.a11y.Bus", "/org/a11y/bus",
                         [address = *accessibilityBus](const QDBusMessage& message, const QDBusConnection& connection) {
                             if (message.member() == "Get")
                                 connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
                             else if (message.member() == "GetAddress")
                                 connection.send(message.createReply(address));
                             else
                                 return false;
                             return true;
                         });
    }

    // The launcher's service is dropped before the daemons it is connected to are stopped.
    ~StandInDesktop() {
        launcher.reset();
        stopProcess(accessibilityDaemon);
        stopProcess(sessionDaemon);
    }
    StandInDesktop(const StandInDesktop&) = delete;
    StandInDesktop& operator=(const StandInDesktop&) = delete;

    // Dereferences session, so call it only when the desktop is ready.
    AtSpiAccessibility::Options options(std::chrono::milliseconds queryTimeout) const {
        AtSpiAccessibility::Options o;
        o.sessionBusAddress = *session;
        o.queryTimeout = queryTimeout;
        return o;
    }

protected:
    bool launcherReady() const { return launcher && launcher->isRegistered(); }

    QTemporaryDir sessionFolder;
    QTemporaryDir accessibilityFolder;
    QProcess sessionDaemon;
    QProcess accessibilityDaemon;
    // Each is empty when its bus daemon did not start.
    std::optional<QString> session;
    std::optional<QString> accessibilityBus;
    std::optional<StandInService> launcher;
};

// A desktop with accessibility on whose registry lists 64 applications that
// take every call and never answer: the search for the focused element meets
// one timeout per call it makes.
class SilentApplicationsDesktop : public StandInDesktop {
public:
    static constexpr int applications = 64;

    // Only the registry answers. It lists 64 applications, /app/0 to /app/63, all under one
    // service name.
    SilentApplicationsDesktop() {
        if (!launcher)
            return;
        registry.emplace(*accessibilityBus, "org.a11y.atspi.Registry", "/org/a11y/atspi",
                         [](const QDBusMessage& message, const QDBusConnection& connection) {
                             // Every member other than GetChildren gets an empty reply, so the
                             // registry itself never holds the search up.
                             if (message.member() != "GetChildren") {
                                 connection.send(message.createReply());
                                 return true;
                             }
                             QList<ListedElement> listed;
                             for (int i = 0; i < applications; ++i)
                                 listed.append({silentService, QDBusObjectPath(QStringLiteral("/app/%1").arg(i))});
                             connection.send(message.createReply(QVariant::fromValue(listed)));
                             return true;
                         });
        // Records the time of each call and sends no reply, so every call to an application runs
        // into the caller's timeout.
        silent.emplace(*accessibilityBus, silentService, "/app", [this](const QDBusMessage&, const QDBusConnection&) {
            std::lock_guard lock(mutex);
            calls.push_back(std::chrono::steady_clock::now());
            return true;
        });
    }

    // The counter connection opened by connectionsOnTheAccessibilityBus() is closed by name before
    // the services go.
    ~SilentApplicationsDesktop() {
        QDBusConnection::disconnectFromBus("silent-desktop-counter");
        silent.reset();
        registry.reset();
    }

    // registry and silent are dereferenced only after launcherReady(): they exist only when the
    // constructor got past its early return.
    bool ready() const { return launcherReady() && registry->isRegistered() && silent->isRegistered(); }

    // Returns a copy taken under the lock, because calls grows on the service's thread.
    std::vector<std::chrono::steady_clock::time_point> callTimes() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // Connections on the accessibility bus, the daemon's own name left out.
    int connectionsOnTheAccessibilityBus() {
        // Counts unique names, those starting with ":", one per connection. The counter connection
        // counts itself too, the same way each time, so counts taken before and after compare
        // directly.
        QDBusConnection bus = QDBusConnection::connectToBus(*accessibilityBus, "silent-desktop-counter");
        const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"));
        int count = 0;
        for (const QString& name : reply.arguments().value(0).toStringList())
            count += name.startsWith(':') ? 1 : 0;
        return count;
    }

private:
    static constexpr const char* silentService = "org.example.SilentApplications";
    std::optional<StandInService> registry;
    std::optional<StandInService> silent;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> calls;
};

} // namespace

// Calls that each run to their timeout: the search keeps to its 2 s budget
// (64 applications at 200 ms each would take 12.8 s).
TEST(DesktopFocus, ApplicationsThatNeverAnswerKeepTheSearchToItsBudget) {
    SilentApplicationsDesktop desktop;
    if (!desktop.ready())
        GTEST_SKIP() << "dbus-daemon did not start two private buses";
    AtSpiAccessibility accessibility(desktop.options(200ms));
    // With a 200 ms query timeout, up to 64 calls per search could take 12.8 s if nothing bounded
    // it.
    ASSERT_TRUE(waitUntil([&] { return !desktop.callTimes().empty(); })) << "the search never began";
    // The search is over once no call has come for a while.
    ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() - desktop.callTimes().back() > 1s; }, 60s));
    auto times = desktop.callTimes();
    // A search that met silent calls is made again a few seconds later: the
    // first one ends at the first pause, however late this thread looked.
    const auto pause = std::adjacent_find(times.begin(), times.end(), [](auto a, auto b) { return b - a > 1s; });
    if (pause != times.end())
        times.erase(std::next(pause), times.end());
    EXPECT_LT(times.back() - times.front(), 6s) << times.size() << " calls";
}

// The owner's end while the search waits on such calls: it waits for the
// backend's thread half a second at most, and a thread left in a call ends
// on its own and lets its connection go. With calls of 200 ms the thread
// ends in time; with calls of 1.5 s it is left to end on its own.
TEST(DesktopFocus, EndingDuringASearchWaitsHalfASecondAtMost) {
    SilentApplicationsDesktop desktop;
    if (!desktop.ready())
        GTEST_SKIP() << "dbus-daemon did not start two private buses";
    // Taken before any backend exists, so returning to this count means the backend's connection
    // has gone.
    const int before = desktop.connectionsOnTheAccessibilityBus();
    for (const auto queryTimeout : {200ms, 1500ms}) {
        // Calls from the previous run's backend may still be counted, so only calls after this
        // point show that the new search has begun.
        const std::size_t callsBefore = desktop.callTimes().size();
        auto accessibility = std::make_unique<AtSpiAccessibility>(desktop.options(queryTimeout));
        ASSERT_TRUE(waitUntil([&] { return desktop.callTimes().size() > callsBefore; })) << "the search never began";
        const auto ending = std::chrono::steady_clock::now();
        // Destroys the backend while its search waits on silent calls. Its destructor must return
        // within 3 s.
        accessibility.reset();
        // The search alone would hold it for 64 calls.
        EXPECT_LT(std::chrono::steady_clock::now() - ending, 3s) << queryTimeout.count() << " ms calls";
        // With 1.5 s calls the thread is still in a call after the destructor returns, but its
        // connection must still leave the bus once that call ends.
        EXPECT_TRUE(waitUntil([&] { return desktop.connectionsOnTheAccessibilityBus() == before; }))
            << "the backend's connection stayed (" << queryTimeout.count() << " ms calls)";
    }
}

namespace {

// A desktop whose registry, on a busy machine, misses its first calls: the
// registration for focus events and the first listing of applications. Its
// one application holds a focused text field and sends no focus event.
class BusyRegistryDesktop : public StandInDesktop {
public:
    // The focused text field sits at the bottom of root → app → window → field. Every path is
    // served by the registry's own service.
    static constexpr const char* fieldPath = "/org/a11y/atspi/app/window/field";

    BusyRegistryDesktop() {
        if (!launcher)
            return;
        registry.emplace(*accessibilityBus, "org.a11y.atspi.Registry", "/org/a11y/atspi",
                         [this](const QDBusMessage& message, const QDBusConnection& connection) {
                             return answer(message, connection);
                         });
    }

    ~BusyRegistryDesktop() { registry.reset(); }

    bool ready() const { return launcherReady() && registry->isRegistered(); }

    // Counts only RegisterEvent calls that were answered, so it stays 0 until a registration is
    // made a second time.
    int registrationsAnswered() {
        std::lock_guard lock(mutex);
        return registrations;
    }

private:
    bool answer(const QDBusMessage& message, const QDBusConnection& connection) {
        const QString member = message.member();
        const QString path = message.path();
        const bool registration = member == "RegisterEvent";
        // std::exchange sets the flag and returns its old value. The first RegisterEvent sees
        // false and is dropped without a reply; later ones see true, are answered and counted. The
        // first root listing is dropped in the same way.
        if (registration || (member == "GetChildren" && path.endsWith("/root"))) {
            // The first of each goes unanswered.
            std::lock_guard lock(mutex);
            if (!std::exchange(registration ? missedRegistration : missedListing, true))
                return true;
            registrations += registration ? 1 : 0;
        }
        // Each listing holds one child on the registry's own bus name, so the whole tree is
        // answered by answer().
        const auto listing = [&](const QString& child) {
            return QVariant::fromValue(
                QList<ListedElement>{{QStringLiteral("org.a11y.atspi.Registry"), QDBusObjectPath(child)}});
        };
        // Splits the state set into GetState's low and high 32-bit words.
        const auto states = [](std::uint64_t set) {
            return QVariant::fromValue(QList<uint>{uint(set), uint(set >> 32)});
        };
        QVariant value;
        if (registration) {
            connection.send(message.createReply());
            return true;
        }
        // The window is only active. The field is focused and editable, has the role name "text",
        // and has the EditableText interface, so a search that reaches it can map it to
        // AXTextField.
        if (member == "GetChildren" && path.endsWith("/root")) {
            value = listing("/org/a11y/atspi/app");
        } else if (member == "GetChildren" && path.endsWith("/app")) {
            value = listing("/org/a11y/atspi/app/window");
        } else if (member == "GetChildren" && path.endsWith("/window")) {
            value = listing(fieldPath);
        } else if (member == "GetState" && path.endsWith("/window")) {
            value = states(1u << AtSpiAccessibility::active);
        } else if (member == "GetState" && path == fieldPath) {
            value = states((1u << AtSpiAccessibility::focused) | (1u << AtSpiAccessibility::editable));
        } else if (member == "GetRoleName" && path == fieldPath) {
            value = QStringLiteral("text");
        } else if (member == "GetRole" && path == fieldPath) {
            value = 61u;
        } else if (member == "GetInterfaces" && path == fieldPath) {
            value = QStringList{QStringLiteral("org.a11y.atspi.EditableText")};
        } else {
            // Members or paths outside the tree get UnknownMethod.
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
            return true;
        }
        connection.send(message.createReply(value));
        return true;
    }

    std::optional<StandInService> registry;
    std::mutex mutex;
    bool missedRegistration = false;
    bool missedListing = false;
    int registrations = 0;
};

} // namespace

// A registration or a search that once met no answer is made again: focus is
// not left unknown for the rest of the session.
TEST(DesktopFocus, RegistrationAndSearchThatMetNoAnswerAreMadeAgain) {
    BusyRegistryDesktop desktop;
    if (!desktop.ready())
        GTEST_SKIP() << "dbus-daemon did not start two private buses";
    // A 50 ms timeout makes each dropped call end quickly, so the backend's second attempts come
    // within the test's waits.
    AtSpiAccessibility accessibility(desktop.options(50ms));
    EXPECT_TRUE(waitUntil([&] { return desktop.registrationsAnswered() > 0; }, 20s))
        << "the registration for focus events was not made again";
    std::optional<std::string> role;
    // Polls focusedElement() until it yields an AXRole. No focus event ever comes, so only a
    // repeated search can reach the field.
    waitUntil(
        [&] {
            const auto element = accessibility.focusedElement();
            role = element ? element->stringAttribute("AXRole") : std::nullopt;
            return role.has_value();
        },
        20s);
    EXPECT_EQ(role.value_or("(none)"), "AXTextField");
}
