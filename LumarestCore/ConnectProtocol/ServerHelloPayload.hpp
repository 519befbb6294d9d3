#pragma once

#include "Support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lumarest {

// Second handshake message, server to client.
struct ServerHelloPayload {
    std::int64_t protocolVersion = 0;
    std::string serverDeviceId;
    std::string serverDisplayName;
    Bytes serverStaticPublicKey;    // raw P-256, 64 bytes
    Bytes serverEphemeralPublicKey; // X25519, 32 bytes
    Bytes serverNonce;              // 16 random bytes
    Bytes serverSignature;          // raw ECDSA r||s, 64 bytes, over the server sign input

    void writeJson(json::JsonWriter& writer) const;
    static ServerHelloPayload readJson(const boost::json::object& object);

    friend bool operator==(const ServerHelloPayload&, const ServerHelloPayload&) = default;
};

} // namespace lumarest
