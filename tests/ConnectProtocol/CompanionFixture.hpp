#pragma once

// The GoogleTest fixture of the companion tests: a server with in-memory
// providers and an event log, reached over a transport the subclass chooses.

#include "ConnectProtocol/CompanionTestSupport.hpp"

#include "ConnectProtocol/ClipboardDigest.hpp"
#include "ConnectProtocol/ConnectProtocolError.hpp"
#include "ConnectProtocol/InMemoryPasteboardProvider.hpp"
#include "ConnectProtocol/LumarestConnectClient.hpp"
#include "Transport/LoopbackByteTransport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lumarest {

inline void PrintTo(const ConnectProtocolError& error, std::ostream* os) { *os << error.description(); }
inline void PrintTo(const ConnectServerEvent& event, std::ostream* os) { *os << testing::EventLog::name(event); }

} // namespace lumarest

namespace lumarest::testing {

// Generous bound for every network wait of a test; only a hang reaches it.
inline constexpr auto kNetworkTimeout = std::chrono::seconds(30);

// A server with in-memory providers and an event log. Subclasses say how a
// device reaches it: openDeviceTransport() returns the device's end of a new
// connection that the server is already handling on its own thread.
class CompanionFixture : public ::testing::Test {
protected:
    void SetUp() override { makeServer({}); }
    void TearDown() override { stopConnections(); }

    virtual std::shared_ptr<RemoteByteTransport> openDeviceTransport() = 0;

    void makeServer(const std::vector<PairedPeerRecord>& records) {
        stopConnections();
        server = std::make_unique<LumarestConnectServer>(macIdentity, pasteboard, focus, records);
        server->setEventHandler(log.handler());
    }

    // Serves the Mac's end of a connection until it ends or the test does.
    // Connections that have ended are let go as new ones come, so a flood
    // leaves no threads behind.
    void serve(std::shared_ptr<RemoteByteTransport> macEnd, const std::string& peerAddress = {}) {
        auto connection = std::make_unique<ServerConnection>(*server, std::move(macEnd), peerAddress, &threads);
        std::vector<std::unique_ptr<ServerConnection>> ended;
        {
            std::lock_guard guard(connectionsMutex_);
            const auto finished = std::stable_partition(connections_.begin(), connections_.end(),
                                                        [](const auto& c) { return !c->finished(); });
            ended.assign(std::make_move_iterator(finished), std::make_move_iterator(connections_.end()));
            connections_.erase(finished, connections_.end());
            connections_.push_back(std::move(connection));
        }
    }

    // Asks every connection to stop, as the application's stop does, without waiting for them.
    void requestStops() {
        std::lock_guard guard(connectionsMutex_);
        for (auto& connection : connections_)
            connection->stop();
    }

    void stopConnections() {
        std::vector<std::unique_ptr<ServerConnection>> connections;
        {
            std::lock_guard guard(connectionsMutex_);
            connections.swap(connections_);
        }
        for (auto& connection : connections)
            connection->stop();
        connections.clear(); // joins
    }

    // A client of deviceIdentity (or the given one) that paired with a fresh code.
    std::unique_ptr<LumarestConnectClient> pairedClient(std::optional<DeviceIdentity> identity = std::nullopt) {
        auto client = std::make_unique<LumarestConnectClient>(identity.value_or(deviceIdentity));
        const auto code = server->generatePairingCode(120);
        client->connect(openDeviceTransport(), std::nullopt, code.code, kNetworkTimeout);
        return client;
    }

    // Pairs, reconnects as the known device and runs every request kind,
    // a text with non-ASCII characters and the largest text included.
    void pairReconnectAndRunEveryRequest() {
        const auto code = server->generatePairingCode(120);
        LumarestConnectClient client(deviceIdentity);
        const auto info = client.connect(openDeviceTransport(), std::nullopt, code.code, kNetworkTimeout);
        client.connect(openDeviceTransport(), info.serverPublicKeyData, std::nullopt, kNetworkTimeout);
        ASSERT_TRUE(client.isConnected());

        const auto pong = client.ping(kNetworkTimeout);
        EXPECT_EQ(pong.changeCount, 1);
        EXPECT_GT(pong.latencyMs, 0.0);
        EXPECT_EQ(client.fetchRemoteChangeCount(kNetworkTimeout), 1);

        const std::string text = "Gr\u00fc\u00dfe \u2013 \u65e5\u672c\u8a9e \U0001F600 caf\u00e9 \"quoted\"\n\ttab";
        EXPECT_EQ(client.setRemoteClipboard(text, kNetworkTimeout), 2);
        EXPECT_EQ(pasteboard->readString(), text);
        const auto read = client.getRemoteClipboard(std::nullopt, 0, kNetworkTimeout);
        EXPECT_EQ(read.text, text);
        EXPECT_EQ(read.changeCount, 2);

        focus->set(RemoteFocusState{true, "AXTextArea", true});
        EXPECT_EQ(client.queryFocusedTextInput(kNetworkTimeout), (RemoteFocusState{true, "AXTextArea", true}));

        const AgentAlertItem first{"A1", "Build done", "All green", "claude", dateFromSecondsSinceReferenceDate(1.5)};
        const AgentAlertItem second{"A2", "Needs input", "Approve?", "codex", dateFromSecondsSinceReferenceDate(2.25)};
        server->publishAgentAlert(first);
        server->publishAgentAlert(second);
        EXPECT_EQ(client.fetchAgentAlerts(std::nullopt, kNetworkTimeout), (std::vector{first, second}));
        EXPECT_EQ(client.fetchAgentAlerts("A1", kNetworkTimeout), std::vector{second});
        EXPECT_TRUE(client.fetchAgentAlerts("A2", kNetworkTimeout).empty());
        // A stamp finer than its JSON form still reads back equal.
        const AgentAlertItem stamped{"A3", "Stamped", "", "hook",
                                     Date(std::chrono::seconds(1'778'307'200)) + std::chrono::nanoseconds(123'456'789)};
        server->publishAgentAlert(stamped);
        EXPECT_EQ(client.fetchAgentAlerts("A2", kNetworkTimeout), std::vector{stamped});

        const std::string large = largeClipboardText();
        EXPECT_EQ(client.setRemoteClipboard(large, kNetworkTimeout), 3);
        EXPECT_EQ(ClipboardDigest::sha256Hex(pasteboard->readString().value_or("")), ClipboardDigest::sha256Hex(large));
        const auto largeRead = client.getRemoteClipboard(2, 1000, kNetworkTimeout);
        EXPECT_EQ(largeRead.changeCount, 3);
        EXPECT_TRUE(largeRead.text == large);

        std::vector<ConnectServerEvent> transfers;
        for (const auto& event : log.events())
            if (event.is<ConnectServerEvent::ClipboardTransferred>())
                transfers.push_back(event);
        using T = ConnectServerEvent::ClipboardTransferred;
        const auto toMac = std::string(clipboardDirectionToMac);
        const auto fromMac = std::string(clipboardDirectionFromMac);
        const auto textBytes = static_cast<std::int64_t>(text.size());
        const auto largeBytes = static_cast<std::int64_t>(large.size());
        EXPECT_EQ(transfers, (std::vector<ConnectServerEvent>{T{toMac, textBytes, 2}, T{fromMac, textBytes, 2},
                                                              T{toMac, largeBytes, 3}, T{fromMac, largeBytes, 3}}));
        client.disconnect();
        EXPECT_FALSE(client.isConnected());
        EXPECT_EQ(client.currentServerInfo(), std::nullopt);
    }

    std::vector<std::string> eventNames() const {
        std::vector<std::string> names;
        for (const auto& event : log.events())
            names.push_back(EventLog::name(event));
        return names;
    }

    DeviceIdentity macIdentity = makeIdentity("6F1C2B9A-0000-4000-8000-00000000AAAA", "Test Mac");
    DeviceIdentity deviceIdentity = makeIdentity("5D0E7C11-0000-4000-8000-00000000BBBB", "Test iPhone");
    std::shared_ptr<InMemoryPasteboardProvider> pasteboard =
        std::make_shared<InMemoryPasteboardProvider>(std::string("on the Mac"));
    std::shared_ptr<FixedFocusProvider> focus = std::make_shared<FixedFocusProvider>();
    EventLog log;
    std::unique_ptr<LumarestConnectServer> server;
    ServerConnection::ThreadCount threads; // of the connections served

private:
    std::mutex connectionsMutex_;
    std::vector<std::unique_ptr<ServerConnection>> connections_;
};

// The fixture over in-memory transport pairs.
class InMemoryCompanion : public CompanionFixture {
protected:
    std::shared_ptr<RemoteByteTransport> openDeviceTransport() override {
        auto [device, mac] = LoopbackByteTransport::makePair();
        serve(mac);
        return device;
    }
};

} // namespace lumarest::testing
