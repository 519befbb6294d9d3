// Renders the popover in a busy state to a PNG, for people to look at:
//   LUMAREST_TEST_HELPER=popover-snapshot LumarestConnectTests out.png
// (scripts/screenshot-popover runs it). The state is reached the real way: a
// service on free ports, two devices paired over TCP (one still connected), a
// clipboard transfer, an alert posted to the hook and a pairing code on show.

#include "LumarestConnect/ConnectMenuPopover.hpp"

#include "TestSupport/ChildHelper.hpp"
#include "TestSupport/ControllerFixture.hpp"

#include <QApplication>
#include <QPainter>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace lumarest::testing {

namespace {

void postAlert(std::uint16_t port, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[256];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    ::close(fd);
}

int snapshot(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: LUMAREST_TEST_HELPER=popover-snapshot %s OUT.png\n", argv[0]);
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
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
    postAlert(
        controller.hookPort(),
        R"({"title":"Agent Ready","body":"Refactor of the session loop is done; 14 files changed, all tests pass. Waiting for your review before pushing."})");
    ControllerFixture::waitFor([&] { return controller.lastAlertSummary().has_value(); });
    controller.startPairing();

    ConnectMenuPopover popover(controller);
    popover.adjustSize();
    popover.show();
    QApplication::processEvents();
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
