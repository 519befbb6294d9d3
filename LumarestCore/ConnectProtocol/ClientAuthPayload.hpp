#pragma once

#include "Support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lumarest {

// Third handshake message, client to server.
struct ClientAuthPayload {
    Bytes clientSignature;             // raw ECDSA r||s, 64 bytes, over the transcript hash
    std::optional<Bytes> pairingProof; // 32 bytes; absent without a pairing code

    void writeJson(json::JsonWriter& writer) const;
    static ClientAuthPayload readJson(const boost::json::object& object);

    friend bool operator==(const ClientAuthPayload&, const ClientAuthPayload&) = default;
};

} // namespace lumarest
