#pragma once

#include "Support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lumarest {

// First handshake message, client to server. The lengths of the keys and the
// nonce are checked by the handshake, not by the JSON reader.
struct ClientHelloPayload {
    std::int64_t protocolVersion = 0;
    std::string clientDeviceId;
    std::string clientDisplayName;
    Bytes clientStaticPublicKey;    // raw P-256, 64 bytes
    Bytes clientEphemeralPublicKey; // X25519, 32 bytes
    Bytes clientNonce;              // 16 random bytes
    bool isPairingRequest = false;

    void writeJson(json::JsonWriter& writer) const;
    static ClientHelloPayload readJson(const boost::json::object& object);

    friend bool operator==(const ClientHelloPayload&, const ClientHelloPayload&) = default;
};

} // namespace lumarest
