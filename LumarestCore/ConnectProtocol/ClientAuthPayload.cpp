/*
 * Converts the client's handshake authentication to and from JSON. The signature is required in
 * both directions, and the pairing proof goes through the optional byte helpers.
 */
#include "ConnectProtocol/ClientAuthPayload.hpp"

namespace lumarest {

void ClientAuthPayload::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeBytes("clientSignature", clientSignature);
    writer.writeOptionalBytes("pairingProof", pairingProof);
    writer.endObject();
}

ClientAuthPayload ClientAuthPayload::readJson(const boost::json::object& object) {
    return ClientAuthPayload{
        json::requireBytes(object, "clientSignature"),
        json::optionalBytes(object, "pairingProof"),
    };
}

} // namespace lumarest
