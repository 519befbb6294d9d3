// The companion client against the real server over loopback TCP: the POSIX
// listener on a free port on the server side, the client TCP transport on the
// device side.

#include "ConnectProtocol/CompanionFixture.hpp"

#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "Transport/NWByteTransport.hpp"
#include "Transport/POSIXTCPListener.hpp"

#include <gtest/gtest.h>

namespace lumarest {
namespace {

using namespace std::chrono_literals;
using testing::DeviceScript;
using testing::kNetworkTimeout;

class TcpCompanion : public testing::CompanionFixture {
protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        listener = std::make_unique<POSIXTCPListener>(0);
        listener->start([this](std::shared_ptr<POSIXByteTransport> transport) { serve(std::move(transport)); });
    }
    void TearDown() override {
        listener->stop();
        CompanionFixture::TearDown();
    }

    // Not yet connected: the client connects it, as it would a real host.
    std::shared_ptr<RemoteByteTransport> openDeviceTransport() override {
        return std::make_shared<NWByteTransport>(
            NWTransportConfiguration{"127.0.0.1", listener->port(), false, false, true});
    }
    std::shared_ptr<RemoteByteTransport> connectedDeviceTransport() {
        auto transport = openDeviceTransport();
        transport->connect(kNetworkTimeout);
        return transport;
    }

    std::unique_ptr<POSIXTCPListener> listener;
};

TEST_F(TcpCompanion, PairsReconnectsAndServesEveryRequestKind) { pairReconnectAndRunEveryRequest(); }

TEST_F(TcpCompanion, RefusesAWrongCodeAndAnUnknownDevice) {
    const auto code = server->generatePairingCode(120);
    LumarestConnectClient client(deviceIdentity);
    std::string wrong = code.code;
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    try {
        client.connect(openDeviceTransport(), std::nullopt, wrong, kNetworkTimeout);
        FAIL() << "paired with a wrong code";
    } catch (const ConnectProtocolError& error) {
        EXPECT_EQ(error, ConnectProtocolError::pairingRejected("Incorrect 6-digit pairing code"));
    }
    try {
        client.connect(openDeviceTransport(), std::nullopt, std::nullopt, kNetworkTimeout);
        FAIL() << "an unpaired device was accepted";
    } catch (const ConnectProtocolError& error) {
        EXPECT_EQ(error, ConnectProtocolError::unauthorizedDevice());
    }
    ASSERT_TRUE(log.waitForEvents(2));
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"unauthorizedAttempt", "unauthorizedAttempt"}));
    EXPECT_EQ(server->currentPairingCode(), code);
}

TEST_F(TcpCompanion, ClosesOnAVersion2HelloAndDropsASilentDevice) {
    auto versionTwo = connectedDeviceTransport();
    EXPECT_FALSE(testing::runDeviceScript(versionTwo, deviceIdentity, DeviceScript{.protocolVersion = 2}).result);

    auto silent = connectedDeviceTransport();
    const auto started = ContinuousClock::now();
    try {
        silent->receiveExact(1, kNetworkTimeout);
        FAIL() << "the server sent something";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::connectionClosed);
    }
    const auto waited = ContinuousClock::now() - started;
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 25s);
    EXPECT_TRUE(log.events().empty());
}

} // namespace
} // namespace lumarest
