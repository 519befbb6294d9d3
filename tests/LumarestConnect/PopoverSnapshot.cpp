// Renders the popover in a busy state to a PNG, for people to look at:
//   LUMAREST_TEST_HELPER=popover-snapshot LumarestConnectTests out.png
// (scripts/screenshot-popover runs it). The state is reached the real way: a
// service on free ports, two devices paired over TCP (one still connected), a
// clipboard transfer, an alert posted to the hook and a pairing code on show.

#include "LumarestConnect/ConnectMenuPopover.hpp"
#include "LumarestConnect/MainThread.hpp"

#include "TestSupport/ChildHelper.hpp"
#include "TestSupport/ControllerFixture.hpp"

#include <QApplication>
#include <QPainter>

#include <cstdio>

namespace lumarest::testing {

namespace {

int snapshot(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: LUMAREST_TEST_HELPER=popover-snapshot %s OUT.png\n", argv[0]);
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    MainThreadGate gate(app);
    ControllerFixture fixture;
    auto& controller = fixture.controller();

    controller.startPairing();
    auto laptop = fixture.pairDevice("Ada's iPad", *controller.activePairingCode());
    laptop->disconnect();
    controller.startPairing();
    auto phone = fixture.pairDevice("Ada's iPhone", *controller.activePairingCode());
    ControllerFixture::waitFor([&] { return controller.connectedDeviceCount() == 1; });
    ControllerFixture::offMain(
        [&] { return phone->setRemoteClipboard(std::string(18432, 'x'), std::chrono::seconds(10)); });
    ControllerFixture::waitFor([&] { return controller.lastTransferSummary().has_value(); });
    ControllerFixture::postToHook(
        controller.hookPort(),
        R"({"title":"Agent Ready","body":"Refactor of the session loop is done; 14 files changed, all tests pass. Waiting for your review before pushing."})");
    ControllerFixture::waitFor([&] { return controller.lastAlertSummary().has_value(); });
    controller.startPairing();

    ConnectMenuPopover popover(controller);
    popover.adjustSize();
    popover.show();
    // Drawn once laid out for what it shows, the window grown to match.
    const std::optional<QSize> laidOut = ControllerFixture::laidOutSize(popover);
    ControllerFixture::waitFor([&] { return laidOut && popover.height() == laidOut->height(); });
    QImage image(popover.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(popover.palette().color(QPalette::Window));
    QPainter painter(&image);
    popover.render(&painter);
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s\n", argv[1]);
    phone->disconnect();
    return 0;
}

const bool registered = registerChildHelper("popover-snapshot", snapshot);

} // namespace

} // namespace lumarest::testing
