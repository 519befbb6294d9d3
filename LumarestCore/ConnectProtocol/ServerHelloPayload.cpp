/*
 * Converts the server's hello to and from a JSON object with one key per field; readJson requires
 * all seven keys, and the four byte fields go through the writer's and reader's byte encoding.
 */
#include "ConnectProtocol/ServerHelloPayload.hpp"

namespace lumarest {

void ServerHelloPayload::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    writer.writeInt64("protocolVersion", protocolVersion);
    writer.writeString("serverDeviceId", serverDeviceId);
    writer.writeString("serverDisplayName", serverDisplayName);
    writer.writeBytes("serverStaticPublicKey", serverStaticPublicKey);
    writer.writeBytes("serverEphemeralPublicKey", serverEphemeralPublicKey);
    writer.writeBytes("serverNonce", serverNonce);
    writer.writeBytes("serverSignature", serverSignature);
    writer.endObject();
}

ServerHelloPayload ServerHelloPayload::readJson(const boost::json::object& object) {
    // Aggregate initialisation is positional, so these seven reads must stay in the struct's
    // declaration order or values land in the wrong fields, two strings or four byte arrays
    // silently swapped.
    return ServerHelloPayload{
        json::requireInt64(object, "protocolVersion"),          json::requireString(object, "serverDeviceId"),
        json::requireString(object, "serverDisplayName"),       json::requireBytes(object, "serverStaticPublicKey"),
        json::requireBytes(object, "serverEphemeralPublicKey"), json::requireBytes(object, "serverNonce"),
        json::requireBytes(object, "serverSignature"),
    };
}

} // namespace lumarest
