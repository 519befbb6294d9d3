/*
 * Checks ConnectMenuPopover against a live controller built by ControllerFixture. Each test builds
 * a popover and finds its children by object name. It drives the controller by clicking those
 * children and waits on controller state with fixture.waitFor before reading labels. The static
 * helpers groupedPairingCode, menuBarSymbolName and hookCommand are called directly. Several tests
 * feed in outside text, such as device names and hook alert titles and bodies, to check that it
 * shows as plain text, stays within its line limits and cannot change the popover's size or push
 * controls out of view.
 */
#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "LumarestConnect/ConnectMenuPopover.hpp"
#include "LumarestConnect/LocalAgentHookServer.hpp"
#include "LumarestConnect/LumarestConnectApp.hpp"
#include "LumarestConnect/SymbolImage.hpp"

#include "TestSupport/ControllerFixture.hpp"

#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QToolTip>

#include <gtest/gtest.h>

#include <optional>

using namespace lumarest;
using namespace lumarest::testing;

namespace {

// Looks a child up by objectName and returns null when none matches; callers that dereference the
// result at once assume the child exists.
template <typename W> W* find(QWidget& root, const char* name) { return root.findChild<W*>(QString::fromLatin1(name)); }

// isVisibleTo asks whether the widget would be visible once root is shown, so this works before
// the popover is shown; a null widget counts as hidden.
bool shown(QWidget& root, QWidget* w) { return w != nullptr && w->isVisibleTo(&root); }

// A missing label yields an empty string, so the test fails on the comparison instead of crashing.
QString text(QWidget& root, const char* name) {
    auto* label = find<QLabel>(root, name);
    return label ? label->text() : QString();
}

// When the fixture never saw a layout, the failed expectation is recorded and an empty QSize is
// returned so the test can go on.
QSize laidOutSize(QWidget& popover) {
    const std::optional<QSize> size = ControllerFixture::laidOutSize(popover);
    EXPECT_TRUE(size) << "the popover was never laid out";
    return size.value_or(QSize());
}

} // namespace

// Grouping applies only to exactly six characters: "012345" becomes "012 345", while five or seven
// characters come back unchanged.
TEST(ConnectMenuPopover, PairingCodeGrouping) {
    EXPECT_EQ(ConnectMenuPopover::groupedPairingCode("012345"), "012 345");
    EXPECT_EQ(ConnectMenuPopover::groupedPairingCode("12345"), "12345");
    EXPECT_EQ(ConnectMenuPopover::groupedPairingCode("1234567"), "1234567");
    // Characters are user-perceived: six clusters group even when one takes two code units.
    EXPECT_EQ(ConnectMenuPopover::groupedPairingCode(QString::fromUtf8("12e\u03013456").left(7)),
              QString::fromUtf8("12e\u0301 345"));
}

// A nonzero connected count picks the filled symbol whatever the flag says; only at zero does the
// flag choose between the outline symbol (true) and the triangle (false).
TEST(ConnectMenuPopover, MenuBarSymbolRuleTestsConnectedCountFirst) {
    EXPECT_EQ(ConnectMenuPopover::menuBarSymbolName(1, false), "sparkles.tv.fill");
    EXPECT_EQ(ConnectMenuPopover::menuBarSymbolName(3, true), "sparkles.tv.fill");
    EXPECT_EQ(ConnectMenuPopover::menuBarSymbolName(0, true), "sparkles.tv");
    EXPECT_EQ(ConnectMenuPopover::menuBarSymbolName(0, false), "exclamationmark.triangle");
    // Every name SymbolImage knows must draw at least one pixel with nonzero alpha at size 24 in
    // black.
    for (const QString& name : SymbolImage::knownNames()) {
        const QImage image = SymbolImage::pixmap(name, Qt::black, 24).toImage();
        bool inked = false;
        // Both loops stop at the first inked pixel.
        for (int y = 0; y < image.height() && !inked; ++y)
            for (int x = 0; x < image.width() && !inked; ++x)
                inked = qAlpha(image.pixel(x, y)) > 0;
        EXPECT_TRUE(inked) << name.toStdString();
    }
}

// A fresh fixture has no paired devices and no pairing in progress, so every list and optional
// line starts out empty.
TEST(ConnectMenuPopover, EmptyStateShowsWhatTheControllerHolds) {
    ControllerFixture fixture;
    auto& controller = fixture.controller();
    ConnectMenuPopover popover(controller);

    // The width is fixed when the popover is built, before it is ever shown or laid out.
    EXPECT_EQ(popover.width(), ConnectMenuPopover::popoverWidth);
    EXPECT_EQ(text(popover, "titleLabel"), "Lumarest Connect");
    EXPECT_EQ(text(popover, "statusLabel"), controller.statusMessage());
    EXPECT_TRUE(text(popover, "statusLabel").startsWith("Listening on port "));
    // Colors are compared through QColor::name, the lowercase "#rrggbb" form.
    EXPECT_EQ(find<QLabel>(popover, "statusDot")->property("dotColor").toString(), QColor(52, 199, 89).name());
    EXPECT_EQ(text(popover, "fingerprintLabel"), controller.serverFingerprint());
    // The fingerprint label shows exactly 23 characters; device rows are held to the same length
    // below.
    EXPECT_EQ(text(popover, "fingerprintLabel").size(), 23);

    EXPECT_FALSE(shown(popover, find<QWidget>(popover, "transferRow")));
    EXPECT_FALSE(shown(popover, find<QWidget>(popover, "pairingBox")));
    EXPECT_TRUE(shown(popover, find<QWidget>(popover, "pairButton")));
    EXPECT_EQ(text(popover, "devicesHeader"), "Paired Devices (0)");
    EXPECT_FALSE(shown(popover, find<QWidget>(popover, "activeBadge")));
    EXPECT_TRUE(shown(popover, find<QWidget>(popover, "noDevicesLabel")));
    EXPECT_EQ(popover.findChildren<QWidget*>("deviceRow").size(), 0);
    EXPECT_FALSE(shown(popover, find<QWidget>(popover, "lastAlertLabel")));
    EXPECT_EQ(text(popover, "hookLabel"), QString("Agent Alert Hook (:%1)").arg(controller.hookPort()));
    EXPECT_EQ(text(popover, "accessibilityLabel"), "Auto-Keyboard (Accessibility)");
    EXPECT_TRUE(shown(popover, find<QWidget>(popover, "enableAccessibilityButton")));
    // Exactly four dividers separate the sections.
    EXPECT_EQ(popover.findChildren<QFrame*>("divider").size(), 4);

    const auto segments = popover.findChildren<QPushButton*>("keepAwakeSegment");
    // ASSERT stops the test here, so the indexing below never goes out of range.
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments[0]->text(), "Off");
    EXPECT_EQ(segments[1]->text(), "While Connected");
    EXPECT_EQ(segments[2]->text(), "Always Awake");
    // In this fixture the third segment starts out checked.
    EXPECT_TRUE(segments[2]->isChecked());
}

// The steps run in order and build on each other: the device paired here is revoked later through
// the row captured after pairing.
TEST(ConnectMenuPopover, BusyStateAndControlsDriveTheController) {
    ControllerFixture fixture;
    auto& controller = fixture.controller();
    ConnectMenuPopover popover(controller);

    // Pairing: the box replaces the button and shows the grouped code.
    find<QPushButton>(popover, "pairButton")->click();
    // The code arrives asynchronously after the click, so the test waits for it before checking
    // the box.
    ASSERT_TRUE(fixture.waitFor([&] { return controller.activePairingCode().has_value(); }));
    EXPECT_TRUE(shown(popover, find<QWidget>(popover, "pairingBox")));
    EXPECT_FALSE(shown(popover, find<QWidget>(popover, "pairButton")));
    EXPECT_EQ(text(popover, "pairingCodeLabel"),
              ConnectMenuPopover::groupedPairingCode(*controller.activePairingCode()));
    // Right after pairing starts, the expiry reads 120 seconds.
    EXPECT_EQ(text(popover, "pairingExpiryLabel"), "Expires in 120s");

    // A device pairs with the code and stays connected.
    auto device = fixture.pairDevice("Ada's iPhone", *controller.activePairingCode());
    ASSERT_TRUE(fixture.waitFor([&] { return controller.connectedDeviceCount() == 1; }));
    EXPECT_FALSE(shown(popover, find<QWidget>(popover, "pairingBox")));
    EXPECT_EQ(text(popover, "devicesHeader"), "Paired Devices (1)");
    EXPECT_EQ(text(popover, "activeBadge"), "1 Active");
    EXPECT_TRUE(shown(popover, find<QWidget>(popover, "activeBadge")));
    EXPECT_FALSE(shown(popover, find<QWidget>(popover, "noDevicesLabel")));
    const auto rows = popover.findChildren<QWidget*>("deviceRow");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->findChild<QLabel*>("deviceName")->text(), "Ada's iPhone");
    EXPECT_EQ(rows[0]->findChild<QLabel*>("deviceFingerprint")->text().size(), 23);

    // Keep-awake segment assigns the mode.
    popover.findChildren<QPushButton*>("keepAwakeSegment")[0]->click();
    EXPECT_EQ(controller.keepAwakeMode(), KeepAwakeMode::off);
    // Choosing a segment changes the mode but not the row's label.
    EXPECT_EQ(text(popover, "keepAwakeLabel"), "Keep Mac Awake");

    // Test alert.
    find<QPushButton>(popover, "testAlertButton")->click();
    EXPECT_TRUE(shown(popover, find<QWidget>(popover, "lastAlertLabel")));
    // The label may wrap with inserted line breaks, so these are turned into spaces before
    // comparing.
    EXPECT_EQ(text(popover, "lastAlertLabel").replace(QLatin1Char('\n'), QLatin1Char(' ')),
              "Lumarest Test Alert: Your remote AI coding agent is ready for review.");

    // Cancel pairing from a fresh code.
    find<QPushButton>(popover, "pairButton")->click();
    ASSERT_TRUE(fixture.waitFor([&] { return controller.activePairingCode().has_value(); }));
    find<QPushButton>(popover, "cancelPairingButton")->click();
    // Cancelling takes effect at once; no wait is needed.
    EXPECT_FALSE(controller.activePairingCode().has_value());
    EXPECT_TRUE(shown(popover, find<QWidget>(popover, "pairButton")));

    // Revoke from the row.
    rows[0]->findChild<QPushButton*>("revokeButton")->click();
    // Revoking is asynchronous, so the test waits until the controller's list is empty.
    ASSERT_TRUE(fixture.waitFor([&] { return controller.pairedDevices().empty(); }));
    EXPECT_EQ(text(popover, "devicesHeader"), "Paired Devices (0)");

    // Launch at login: the switch shows the controller's state after the call.
    auto* loginSwitch = find<QCheckBox>(popover, "launchAtLoginSwitch");
    // Each click must leave the switch matching the controller's state, not merely toggled.
    loginSwitch->click();
    EXPECT_EQ(loginSwitch->isChecked(), controller.launchAtLoginEnabled());
    EXPECT_TRUE(controller.launchAtLoginEnabled());
    loginSwitch->click();
    EXPECT_FALSE(controller.launchAtLoginEnabled());
    EXPECT_FALSE(loginSwitch->isChecked());

    // Enable asks for accessibility; still untrusted, so the button stays.
    find<QPushButton>(popover, "enableAccessibilityButton")->click();
    // The fixture's accessibility stub counts prompts and stays untrusted, so the enable button
    // must stay visible.
    EXPECT_EQ(fixture.accessibility_->prompts, 1);
    EXPECT_TRUE(shown(popover, find<QWidget>(popover, "enableAccessibilityButton")));

    // Quit runs the quit action.
    bool quit = false;
    // The quit button calls whatever action is set here.
    popover.setQuitAction([&] { quit = true; });
    find<QPushButton>(popover, "quitButton")->click();
    EXPECT_TRUE(quit);
}

// Copying the hook command must not depend on the hook server running.
TEST(ConnectMenuPopover, CopyHookPutsTheExactCommandEvenWithTheHookOffline) {
    ControllerFixture::Settings settings;
    // With the hook port already taken, the hook server cannot start, as the assertion below
    // confirms.
    settings.occupyHookPort = true;
    ControllerFixture fixture(settings);
    auto& controller = fixture.controller();
    ASSERT_FALSE(controller.hookServerRunning());
    ConnectMenuPopover popover(controller);
    EXPECT_EQ(text(popover, "hookLabel"), "Agent Hook Offline");

    // The clipboard gets the command for the configured port even while the hook is offline.
    find<QPushButton>(popover, "copyHookButton")->click();
    // Offline, the command names the port the hook was asked to use.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), ConnectMenuPopover::hookCommand(controller.hookPort()));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QString("127.0.0.1:%1/").arg(controller.hookPort())));
    // Copying also sets the last alert summary, which then appears on the alert line.
    EXPECT_EQ(controller.lastAlertSummary(), std::optional<QString>("Copied agent webhook command to clipboard"));
    EXPECT_EQ(text(popover, "lastAlertLabel"), "Copied agent webhook command to clipboard");
    // The command is pinned exactly for port 5941, and its length of 142 characters is pinned as
    // well.
    EXPECT_EQ(ConnectMenuPopover::hookCommand(5941),
              "curl -s -X POST http://127.0.0.1:5941/notify -H 'Content-Type: application/json' -d "
              "'{\"title\":\"Agent Ready\",\"body\":\"Waiting for your review\"}'");
    EXPECT_EQ(ConnectMenuPopover::hookCommand(5941).size(), 142);
}

TEST(ConnectMenuPopover, HookLineAndCopiedCommandNameThePortTheHookListensOn) {
    // The fixture's hook listens on a free port, never the default one.
    ControllerFixture fixture;
    auto& controller = fixture.controller();
    ASSERT_TRUE(controller.hookServerRunning());
    const std::uint16_t port = controller.hookPort();
    // A port other than the default catches any command built from the default constant instead of
    // the port the hook listens on.
    ASSERT_NE(port, ConnectCompanionController::defaultHookPort);
    ConnectMenuPopover popover(controller);
    EXPECT_EQ(text(popover, "hookLabel"), QString("Agent Alert Hook (:%1)").arg(port));

    find<QPushButton>(popover, "copyHookButton")->click();
    const QString command = QGuiApplication::clipboard()->text();
    EXPECT_EQ(command, ConnectMenuPopover::hookCommand(port));
    // The copied command reaches the hook: its URL names the listening port.
    const QRegularExpressionMatch url = QRegularExpression("http://127\\.0\\.0\\.1:(\\d+)/notify ").match(command);
    ASSERT_TRUE(url.hasMatch()) << command.toStdString();
    // The body is posted to the port read back out of the copied command; the hook's reply is 103
    // bytes long.
    EXPECT_EQ(ControllerFixture::postToHook(url.captured(1).toUShort(), R"({"title":"Agent Ready","body":"x"})").size(),
              103u);
    // An accepted post becomes a summary of the form "title: body".
    EXPECT_TRUE(fixture.waitFor([&] { return controller.lastAlertSummary() == QString("Agent Ready: x"); }));
}

TEST(ConnectMenuPopover, LongAlertIsCutToTwoLines) {
    ControllerFixture fixture;
    ConnectMenuPopover popover(fixture.controller());
    auto* label = find<QLabel>(popover, "lastAlertLabel");
    // Inserting a space after every nine x's turns 600 x's into 66 words and 665 characters, long
    // enough to wrap well past two lines.
    const QString words = QString(600, QLatin1Char('x')).replace(QRegularExpression("(x{9})"), "\\1 ");
    for (const QString& summary :
         {words, QString("Agent: one\ntwo\r\nthree\rfour\u2028five\n\n\nsix"), QString(words).replace(' ', '\n')}) {
        fixture.controller().setLastAlertSummary(summary);
        // Each summary must come out as at most two lines, with every \r and U+2028 removed.
        EXPECT_LE(label->text().count('\n'), 1) << label->text().toStdString();
        EXPECT_FALSE(label->text().contains(QChar(0x2028)));
        EXPECT_FALSE(label->text().contains('\r'));
    }
    // The last summary, 66 one-word lines, is cut and ends with an ellipsis.
    EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
    fixture.controller().setLastAlertSummary(QString("Agent: one\ntwo"));
    // A short two-line summary is joined onto one line with a single space.
    EXPECT_EQ(label->text(), "Agent: one two");
}

TEST(ConnectMenuPopover, SymbolRowsLineUpAndTheChosenSegmentStandsOut) {
    ControllerFixture fixture;
    ConnectMenuPopover popover(fixture.controller());
    // The popover is shown and laid out first, so the positions below are real.
    popover.show();
    laidOutSize(popover);
    // Positions are mapped into popover coordinates so that widgets in different rows compare
    // directly.
    const auto x = [&](const char* name) { return find<QWidget>(popover, name)->mapTo(&popover, QPoint()).x(); };
    EXPECT_EQ(x("accessibilitySymbol"), x("keepAwakeSymbol"));
    EXPECT_EQ(x("accessibilitySymbol"), x("hookSymbol"));
    EXPECT_EQ(x("accessibilityLabel"), x("keepAwakeLabel"));
    EXPECT_EQ(x("accessibilityLabel"), x("hookLabel"));

    // Symbols are drawn at the size of their text, and ink their square.
    const auto* label = find<QLabel>(popover, "keepAwakeLabel");
    const auto* symbol = find<QWidget>(popover, "keepAwakeSymbol");
    // A symbol must be at least as tall as its label's font.
    EXPECT_GE(symbol->height(), QFontMetrics(label->font()).height());

    // The chosen keep-awake segment is painted unlike the others.
    const auto segments = popover.findChildren<QPushButton*>("keepAwakeSegment");
    ASSERT_EQ(segments.size(), 3);
    // Samples the pixel four pixels in from the left edge, halfway down the grabbed segment.
    const auto middle = [](QWidget* w) { return w->grab().toImage().pixel(4, w->height() / 2); };
    EXPECT_TRUE(segments[2]->isChecked());
    // The checked segment must differ from an unchecked one, while the two unchecked segments must
    // match each other.
    EXPECT_NE(middle(segments[2]), middle(segments[0]));
    EXPECT_EQ(middle(segments[0]), middle(segments[1]));
}

TEST(ConnectMenuPopover, TextFromOutsideIsShownVerbatim) {
    ControllerFixture fixture;
    auto& controller = fixture.controller();
    ConnectMenuPopover popover(controller);
    // If read as rich text, this name would show as large green text instead of its literal
    // characters.
    const std::string markupName = "<font color=green size=6>Paired OK</font>";
    // What a reader of the label is told it shows (rich text comes out as its plain text).
    const auto shownText = [](QLabel* label) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(label);
        return accessible ? accessible->text(QAccessible::Name) : QString();
    };

    // A paired device's chosen name, and a refused device's name on the transfer line.
    find<QPushButton>(popover, "pairButton")->click();
    ASSERT_TRUE(fixture.waitFor([&] { return controller.activePairingCode().has_value(); }));
    auto device = fixture.pairDevice(markupName, *controller.activePairingCode());
    ASSERT_TRUE(fixture.waitFor([&] { return controller.pairedDevices().size() == 1; }));
    // The wrong code "000000" is refused with a thrown ConnectProtocolError, and the refusal is
    // then recorded as the transfer summary.
    EXPECT_THROW(fixture.pairDevice(markupName, "000000"), ConnectProtocolError);
    ASSERT_TRUE(fixture.waitFor([&] { return controller.lastTransferSummary().has_value(); }));

    auto* name = popover.findChild<QLabel*>("deviceName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(shownText(name), QString::fromStdString(markupName));
    // Large rich text would be taller than one line of the label's own font.
    EXPECT_LE(name->sizeHint().height(), QFontMetrics(name->font()).height() + 2);
    EXPECT_EQ(shownText(find<QLabel>(popover, "transferLabel")).replace(QLatin1Char('\n'), QLatin1Char(' ')),
              QString::fromStdString("Blocked unauthorized connection from " + markupName));

    // A hook alert's title and body, in the line and in its tooltip.
    const std::string reply = ControllerFixture::postToHook(
        controller.hookPort(), R"({"title":"<b>Build</b>","body":"<img src=x> & <i>done</i>"})");
    EXPECT_EQ(reply, LocalAgentHookServer::reply);
    ASSERT_TRUE(fixture.waitFor([&] { return controller.lastAlertSummary().has_value(); }));
    const QString summary = "<b>Build</b>: <img src=x> & <i>done</i>";
    auto* alert = find<QLabel>(popover, "lastAlertLabel");
    EXPECT_EQ(shownText(alert).replace(QLatin1Char('\n'), QLatin1Char(' ')), summary);
    QTextDocument tip;
    tip.setHtml(alert->toolTip());
    // The tooltip is rich text, so it is parsed with QTextDocument; its plain text must equal the
    // raw summary, which means the markup was escaped.
    EXPECT_TRUE(Qt::mightBeRichText(alert->toolTip()));
    EXPECT_EQ(tip.toPlainText(), summary);

    // No label of the popover takes markup.
    for (QLabel* label : popover.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
}

TEST(ConnectMenuPopover, TheWindowFollowsItsContentOnceItIsLaidOut) {
    ControllerFixture fixture;
    auto& controller = fixture.controller();
    ConnectMenuPopover popover(controller);
    popover.show();
    laidOutSize(popover);
    // Takes the latest laid-out size and waits until the window's height matches it; the width
    // must stay fixed.
    const auto windowFollows = [&](const char* change) {
        const QSize hint = laidOutSize(popover);
        EXPECT_TRUE(fixture.waitFor([&] { return popover.height() == hint.height(); }))
            << change << ": the window stays " << popover.height() << " px high against " << hint.height();
        EXPECT_EQ(popover.width(), ConnectMenuPopover::popoverWidth) << change;
    };
    // Lines that come and go after the popover was shown.
    EXPECT_THROW(
        fixture.pairDevice("A pad with a name long enough to fill the second line of the transfer line", "000000"),
        ConnectProtocolError);
    EXPECT_TRUE(fixture.waitFor([&] { return controller.lastTransferSummary().has_value(); }));
    windowFollows("a two-line transfer line");
    controller.setLastAlertSummary(QStringLiteral("Agent Ready: the session loop is done and waits for a review"));
    windowFollows("an alert line");
    // Clearing the summary removes the alert line, so the window must shrink again.
    controller.setLastAlertSummary(std::nullopt);
    windowFollows("no alert line");
}

TEST(ConnectMenuPopover, OutsideTextCannotGrowThePopoverOrHideItsControls) {
    ControllerFixture fixture;
    auto& controller = fixture.controller();
    ConnectMenuPopover popover(controller);
    popover.show();
    laidOutSize(popover);

    // What a stranger or a paired device may call itself: the handshake allows 64 KB.
    const std::string breaks(30000, '\n');
    // Both names, 30000 newlines and 63000 W's, stay under the 64 KB the handshake allows.
    const std::string wide(63000, 'W');
    const std::string twoLines = "Mallory's pad with a name long enough to fill the second line of the transfer line";

    const auto lines = [](const QString& text) { return text.count(QLatin1Char('\n')) + 1; };
    // What the popover sizes itself to once a change is laid out.
    const auto settledSize = [&] { return laidOutSize(popover); };
    // Returns the name of the first control that is hidden or not wholly inside the popover's
    // rectangle, or an empty string when all of them fit.
    const auto controlOutOfView = [&]() -> QString {
        QList<QWidget*> controls = popover.findChildren<QWidget*>("revokeButton");
        controls += popover.findChildren<QWidget*>("keepAwakeSegment");
        for (const char* name : {"pairButton", "copyHookButton", "testAlertButton", "enableAccessibilityButton",
                                 "launchAtLoginSwitch", "refreshAddressesButton", "quitButton"})
            controls += find<QWidget>(popover, name);
        for (QWidget* control : controls) {
            const QRect where(control->mapTo(&popover, QPoint()), control->size());
            if (!control->isVisibleTo(&popover) || !popover.rect().contains(where))
                return control->objectName();
        }
        return {};
    };
    // How wide the label's tooltip opens: a long word must not widen it past the screen.
    const auto toolTipWidth = [&](QLabel* label) {
        QToolTip::showText(label->mapToGlobal(QPoint()), label->toolTip(), label);
        int width = 0;
        // Waits until a visible top-level QTipLabel, Qt's tooltip window, reports a nonzero width.
        EXPECT_TRUE(fixture.waitFor([&] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window->inherits("QTipLabel") && window->isVisible())
                    width = window->width();
            return width > 0;
        })) << "no tooltip opened";
        QToolTip::hideText();
        return width;
    };
    // Pairs with a wrong code, expects the throw, then waits until the transfer summary names
    // exactly this device.
    const auto refuse = [&](const std::string& name) {
        const QString expected = "Blocked unauthorized connection from " + QString::fromStdString(name);
        EXPECT_THROW(fixture.pairDevice(name, "000000"), ConnectProtocolError);
        EXPECT_TRUE(fixture.waitFor([&] { return controller.lastTransferSummary() == expected; }));
    };
    // Leaves exactly one paired device with this name: it revokes all others, pairs, disconnects
    // at once and waits until nothing is connected, so the rows are in their final state.
    const auto pairOnly = [&](const std::string& name) {
        for (const auto& device : controller.pairedDevices())
            controller.revoke(device);
        EXPECT_TRUE(fixture.waitFor([&] { return controller.pairedDevices().empty(); }));
        controller.startPairing();
        EXPECT_TRUE(fixture.waitFor([&] { return controller.activePairingCode().has_value(); }));
        fixture.pairDevice(name, *controller.activePairingCode())->disconnect();
        EXPECT_TRUE(fixture.waitFor([&] { return controller.pairedDevices().size() == 1; }));
        // Its session has come and gone: the rows are rebuilt for the last time.
        EXPECT_TRUE(fixture.waitFor([&] { return controller.connectedDeviceCount() == 0; }));
    };

    // The transfer line: a refused device's name, at most two lines.
    refuse(twoLines);
    // The two-line refusal sets the size that longer names must not exceed.
    const QSize twoLineSize = settledSize();
    auto* transfer = find<QLabel>(popover, "transferLabel");
    EXPECT_EQ(lines(transfer->text()), 2);
    for (const std::string& name : {breaks, wide}) {
        refuse(name);
        EXPECT_EQ(settledSize(), twoLineSize);
        EXPECT_LE(lines(transfer->text()), 2);
        // The transfer label's height stays within two line spacings plus 4 pixels.
        EXPECT_LE(transfer->height(), 2 * QFontMetrics(transfer->font()).lineSpacing() + 4);
        EXPECT_LE(lines(transfer->toolTip()), 12);
        EXPECT_LT(transfer->toolTip().size(), 2000);
        // The tooltip must stay within 12 lines and 2000 characters, and at most twice the
        // popover's width.
        EXPECT_LE(toolTipWidth(transfer), 2 * ConnectMenuPopover::popoverWidth);
        EXPECT_EQ(controlOutOfView(), QString());
    }

    // A device row: one line for whatever name the device gives itself.
    pairOnly("Ada's iPhone");
    // One row with an ordinary name sets the size that hostile names must match.
    const QSize oneDeviceSize = settledSize();
    for (const std::string& name : {breaks, wide}) {
        pairOnly(name);
        auto* deviceName = popover.findChild<QLabel*>("deviceName");
        ASSERT_NE(deviceName, nullptr);
        EXPECT_EQ(lines(deviceName->text()), 1);
        // The name must fit its label's width, so an overlong one is cut to fit.
        EXPECT_LE(QFontMetrics(deviceName->font()).horizontalAdvance(deviceName->text()), deviceName->width());
        EXPECT_LE(toolTipWidth(deviceName), 2 * ConnectMenuPopover::popoverWidth);
        EXPECT_EQ(settledSize(), oneDeviceSize);
        EXPECT_EQ(controlOutOfView(), QString());
    }

    // The alert line and its tooltip, whatever the summary holds.
    controller.setLastAlertSummary(QString::fromStdString(breaks + wide));
    settledSize();
    auto* alert = find<QLabel>(popover, "lastAlertLabel");
    EXPECT_LE(lines(alert->text()), 2);
    EXPECT_LE(lines(alert->toolTip()), 12);
    EXPECT_LT(alert->toolTip().size(), 2000);
    EXPECT_EQ(controlOutOfView(), QString());
    EXPECT_EQ(popover.width(), ConnectMenuPopover::popoverWidth);
    // The height may grow by at most two alert lines plus 20 pixels over the two-line transfer
    // baseline.
    EXPECT_LE(popover.height(), twoLineSize.height() + 2 * QFontMetrics(alert->font()).lineSpacing() + 20);
}
