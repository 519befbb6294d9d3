/*
 * Converts the client hello to and from a JSON object of seven fields, all of which are required
 * on reading. Key, nonce and version values pass through unchecked here.
 */
#include "ConnectProtocol/ClientHelloPayload.hpp"

namespace lumarest {

void ClientHelloPayload::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeInt64("protocolVersion", protocolVersion);
    writer.writeString("clientDeviceId", clientDeviceId);
    writer.writeString("clientDisplayName", clientDisplayName);
    writer.writeBytes("clientStaticPublicKey", clientStaticPublicKey);
    writer.writeBytes("clientEphemeralPublicKey", clientEphemeralPublicKey);
    writer.writeBytes("clientNonce", clientNonce);
    writer.writeBool("isPairingRequest", isPairingRequest);
    writer.endObject();
}

ClientHelloPayload ClientHelloPayload::readJson(const boost::json::object& object) {
    // Braced initialisation fills the members in declaration order, so these reads must stay in
    // that order: version, device id, display name, static key, ephemeral key, nonce, pairing
    // flag.
    return ClientHelloPayload{
        json::requireInt64(object, "protocolVersion"),          json::requireString(object, "clientDeviceId"),
        json::requireString(object, "clientDisplayName"),       json::requireBytes(object, "clientStaticPublicKey"),
        json::requireBytes(object, "clientEphemeralPublicKey"), json::requireBytes(object, "clientNonce"),
        json::requireBool(object, "isPairingRequest"),
    };
}

} // namespace lumarest
